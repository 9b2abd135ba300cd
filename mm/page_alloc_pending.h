/*
 * Services that the page allocator's tuning and start-up code calls but
 * whose owners are not in the tree yet: the page cache's per-CPU LRU
 * batches and four image boundaries of the link script.  Declared with
 * their owners' names; each declaration goes when its owner's header lands.
 */
#pragma once

#include <vexor/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The page cache's per-CPU LRU batches of a dead CPU. */
void lru_add_drain_cpu(int cpu);

/* Image boundaries not yet in sections.h. */
extern char __init_begin[], __init_end[];
extern char __bss_start[], __bss_stop[];

#ifdef __cplusplus
}
#endif
