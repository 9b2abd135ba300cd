/*
 * Per-CPU tag allocator: integer tags 0 .. nr_tags - 1 handed out from
 * per-CPU free lists, which trade batches of tags with a global list, so
 * allocation and release rarely touch shared state.  A caller may sleep
 * until a tag is free.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/cpumask.h>
#include <vexor/spinlock.h>
#include <vexor/types.h>
#include <vexor/wait.h>

/* One CPU's free list; lock is also taken by other CPUs that steal from it. */
struct percpu_ida_cpu {
	raw_spinlock_t lock;
	unsigned int nr_free;   /* guarded by lock */
	unsigned int freelist[]; /* percpu_max_size tags, a stack; guarded by lock */
};

struct percpu_ida {
	unsigned int nr_tags;
	unsigned int percpu_max_size;
	unsigned int percpu_batch_size;
	struct percpu_ida_cpu *tag_cpu; /* per-CPU */
	/* CPUs whose free list may hold tags; set whenever it does. */
	struct cpumask cpus_have_tags;

	/* The global group, on a cache line of its own; guarded by lock. */
	alignas(32) raw_spinlock_t lock;
	unsigned int cpu_last_stolen;
	struct waitqueue_head wait;
	unsigned int nr_free;
	unsigned int *freelist; /* nr_tags words from whole pages, a stack */
};

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int __percpu_ida_init(struct percpu_ida *pool, unsigned long nr_tags, unsigned long max_size,
				    unsigned long batch_size);
/* state: the task state to sleep in; TASK_RUNNING never sleeps (any context). */
int percpu_ida_alloc(struct percpu_ida *pool, int state);
void percpu_ida_free(struct percpu_ida *pool, unsigned int tag);
void percpu_ida_destroy(struct percpu_ida *pool);
int percpu_ida_for_each_free(struct percpu_ida *pool, int (*fn)(unsigned int tag, void *data), void *data);
unsigned int percpu_ida_free_tags(struct percpu_ida *pool, int cpu);

#ifdef __cplusplus
}
#endif
