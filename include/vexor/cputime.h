/*
 * Per-task and per-thread-group CPU time: the tick-sampled user and
 * system ticks of a group summed over its threads, and both split scaled
 * to the precise run time without ever going backwards between reports
 * (times, resource usage, /proc statistics, exit accounting).  The tick's
 * charging primitives are in kernel_stat.h.
 */
#pragma once

#include <vexor/types.h>

struct task_struct;
struct task_cputime;

#ifdef __cplusplus
extern "C" {
#endif

/* Sums the group's dead and live threads; any context that may take a run-queue lock. */
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
void task_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st);
void thread_group_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st);
/* Run time a scheduling class charged to p, added to its group's CPU timer while that runs. */
void account_group_exec_runtime(struct task_struct *p, unsigned long long ns);

#ifdef __cplusplus
}
#endif
