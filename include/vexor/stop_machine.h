/*
 * Running a function while every other CPU is held still with interrupts
 * off, for changes that no CPU may observe half done; and the per-CPU
 * stopper threads that run single work items above every other task.
 */
#pragma once

#include <vexor/list.h>

struct cpumask;
struct cpu_stop_done;

typedef int (*cpu_stop_fn_t)(void *arg);

/* A work item for a CPU's stopper; done is null when nobody waits for it. */
struct cpu_stop_work {
	struct list_head list;
	cpu_stop_fn_t fn;
	void *arg;
	struct cpu_stop_done *done;
};

#ifdef __cplusplus
extern "C" {
#endif

/* fn's result; cpus: where fn may run (nullptr: any one CPU). */
int stop_machine(int (*fn)(void *data), void *data, const struct cpumask *cpus);

/* Runs fn(arg) on cpu's stopper and waits: its result, or -ENOENT if it did not run. */
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);

/* Queues fn(arg) on cpu's stopper in work_buf, which must live until it ran; no wait. */
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf);

#ifdef __cplusplus
}
#endif
