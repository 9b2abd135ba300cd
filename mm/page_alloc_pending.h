/*
 * Services that the page allocator's tuning and start-up code is written
 * against but that are not in the tree yet: the per-CPU allocator,
 * cross-CPU calls, stop-machine, the LRU drain of a dead CPU, the object
 * allocator's start-up state and four image boundaries.  Declared with
 * their owners' names so that the files compile; not linked until these
 * exist.  Each declaration goes when its owner's header lands.
 */
#pragma once

#include <vexor/types.h>

struct cpumask;

#ifdef __cplusplus
extern "C" {
#endif

/* FIXME: per-CPU allocator. */
void *__alloc_percpu(size_t size, size_t align);
void free_percpu(void *ptr);

/* FIXME: cross-CPU function calls and stop-machine. */
void on_each_cpu_mask(const struct cpumask *mask, void (*func)(void *info), void *info, bool wait);
int stop_machine(int (*fn)(void *data), void *data, const struct cpumask *cpus);

/* FIXME: the page cache's per-CPU LRU batches. */
void lru_add_drain_cpu(int cpu);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif


/* FIXME: the object allocator's start-up state. */
bool slab_is_available(void);

/* FIXME: image boundaries of the link script not yet in sections.h. */
extern char __init_begin[], __init_end[];
extern char __bss_start[], __bss_stop[];

#ifdef __cplusplus
}
#endif
