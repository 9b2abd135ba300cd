/* Sizes shared by the entry code and C: the saved-register frame and stacks. */
#pragma once

#define PT_SIZE          184     /* struct pt_regs: 46 words */
#define THREAD_SIZE      8192    /* kernel stack, with thread_info at its base */
#define THREAD_MASK      (THREAD_SIZE - 1)
