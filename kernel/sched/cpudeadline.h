/*
 * The deadline heap of a root domain: a max-heap of the CPUs that run
 * deadline tasks, keyed by the earliest deadline queued on each, and the
 * mask of CPUs free of deadline tasks, so that the deadline class can ask
 * where a task with a given deadline could run next.  Relies on the spin
 * locks, the atomic CPU-mask bit operations and kmalloc.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/spinlock.h>
#include <vexor/cpumask.h>

struct task_struct;

#define IDX_INVALID	-1

/*
 * Position i of the heap is elements[i].dl/.cpu; elements[c].idx is the
 * heap position of CPU c (IDX_INVALID when c is not in the heap).
 */
struct cpudl_item {
	u64 dl;
	int cpu;
	int idx;
};

/* lock serialises heap changes; cpudl_find reads without it (a hint). */
struct cpudl {
	raw_spinlock_t lock;
	int size;
	struct cpumask free_cpus;	/* atomic bit operations */
	struct cpudl_item *elements;	/* nr_cpu_ids items */
};

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int cpudl_init(struct cpudl *cp);
void cpudl_cleanup(struct cpudl *cp);
/* Called with the CPU's run-queue lock held; is_valid 0 removes the CPU. */
void cpudl_set(struct cpudl *cp, int cpu, u64 dl, int is_valid);
/* The best CPU for p, or -1; later_mask (may be null) gets the candidates. */
int cpudl_find(struct cpudl *cp, struct task_struct *p, struct cpumask *later_mask);
void cpudl_set_freecpu(struct cpudl *cp, int cpu);
void cpudl_clear_freecpu(struct cpudl *cp, int cpu);

#ifdef __cplusplus
}
#endif
