/*
 * CPU stoppers and stop-machine.  Each CPU has a stopper thread
 * ("migration/%u") in the stop class, above every other class: work queued
 * to it runs at its CPU's next scheduling point, in queueing order, and
 * must not sleep.  stop_machine brings every online CPU into one function
 * at the same time with interrupts off on all of them, for changes that no
 * CPU may observe half done.
 */
#pragma once

#include <vexor/list.h>

struct cpumask;
struct cpu_stop_done;

typedef int (*cpu_stop_fn_t)(void *arg);

/*
 * A work item for one stopper.  The caller owns the record; it must stay
 * valid until the work has run or been refused (done signalled).
 */
struct cpu_stop_work {
	struct list_head list;		/* on the stopper's list, under its lock */
	cpu_stop_fn_t fn;
	void *arg;
	struct cpu_stop_done *done;	/* null: nobody waits for the result */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Set once the stopper threads exist; before, stop_machine runs fn locally. */
extern bool stop_machine_initialized;

/*
 * The requests below sleep until the work has run, except
 * stop_one_cpu_nowait and stop_machine_from_inactive_cpu; call them from
 * process context.  -ENOENT: the stopper was disabled (its CPU is going
 * down or is down) and fn did not run.
 */
[[nodiscard]] int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
[[nodiscard]] int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
/* The result of fn is lost; work_buf must stay valid until fn has run. */
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf);
[[nodiscard]] int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
/* As stop_cpus, but -EAGAIN at once while another multi-CPU stop runs. */
[[nodiscard]] int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);

/*
 * fn's result; cpus: the CPUs that run fn (nullptr: the first online CPU),
 * while every other online CPU spins with interrupts off.  __stop_machine
 * expects the caller to keep the online set from changing (get_online_cpus
 * or the hotplug writer).
 */
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
/* From a CPU being brought up and not yet active: busy-waits, never sleeps. */
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);

#ifdef __cplusplus
}
#endif
