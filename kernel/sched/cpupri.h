/*
 * The CPU priority map of a root domain: for each of the 102 levels the
 * CPUs running at it and how many, so that the real-time class can find,
 * without locks, the CPUs running something less urgent than a task.
 * Relies on the atomic counters and CPU masks.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/cpumask.h>

struct task_struct;

#define CPUPRI_NR_PRIORITIES	102	/* MAX_RT_PRIO + 2 */

#define CPUPRI_INVALID	-1
#define CPUPRI_IDLE	0
#define CPUPRI_NORMAL	1
/* Levels 2..101: real-time priority numbers 99..0. */

struct cpupri_vec {
	atomic_t count;
	struct cpumask mask;
};

struct cpupri {
	struct cpupri_vec pri_to_cpu[CPUPRI_NR_PRIORITIES];
	int *cpu_to_pri;
};

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int cpupri_init(struct cpupri *cp);
void cpupri_cleanup(struct cpupri *cp);
void cpupri_set(struct cpupri *cp, int cpu, int pri);
int cpupri_find(struct cpupri *cp, struct task_struct *p, struct cpumask *lowest_mask);

#ifdef __cplusplus
}
#endif
