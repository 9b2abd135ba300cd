/* Host stand-in for page-fault disabling: one count for the test program. */
#pragma once

inline int host_pagefault_disabled;

static inline void pagefault_disable(void) { host_pagefault_disabled++; }
static inline void pagefault_enable(void) { host_pagefault_disabled--; }
static inline bool pagefault_disabled(void) { return host_pagefault_disabled != 0; }
