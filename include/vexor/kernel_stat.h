/*
 * Per-CPU interrupt statistics: the count of all interrupts a CPU handled
 * and its count per softirq vector, and the per-line counts of the
 * interrupt core.  Also the per-CPU CPU-time totals and the charging
 * primitives of the tick-based CPU-time accounting.
 */
#pragma once

#include <vexor/cpumask.h>
#include <vexor/irqnr.h>
#include <vexor/percpu.h>
#include <vexor/types.h>

struct task_struct;

#define KSTAT_NR_SOFTIRQS 10

struct kernel_stat {
	unsigned int irqs_sum;
	unsigned int softirqs[KSTAT_NR_SOFTIRQS];
};

/* Indexes of a CPU's time totals, in ticks. */
enum cpu_usage_stat {
	CPUTIME_USER,
	CPUTIME_NICE,		/* user time of tasks with positive nice */
	CPUTIME_SYSTEM,
	CPUTIME_SOFTIRQ,
	CPUTIME_IRQ,
	CPUTIME_IDLE,
	CPUTIME_IOWAIT,
	CPUTIME_STEAL,
	CPUTIME_GUEST,
	CPUTIME_GUEST_NICE,
	NR_STATS,
};

/* Changed only by its own CPU with interrupts off; readers take it as they find it. */
struct kernel_cpustat {
	u64 cpustat[NR_STATS];
};

#ifdef __cplusplus
extern "C" {
#endif

/* A per-CPU variable, changed only by its own CPU with interrupts off. */
DECLARE_PER_CPU(struct kernel_stat, kstat);
/* A per-CPU variable (vexor/percpu.h): reach it through kcpustat_cpu. */
extern struct kernel_cpustat kernel_cpustat;

/*
 * CPU time is counted in ticks (cputime_t, vexor/sched.h).  Called from
 * the tick with interrupts off, or from the tickless code.
 */
void account_process_tick(struct task_struct *p, int user_tick);
void account_user_time(struct task_struct *p, unsigned long cputime, unsigned long cputime_scaled);
void account_system_time(struct task_struct *p, int hardirq_offset, unsigned long cputime,
			 unsigned long cputime_scaled);
void account_idle_time(unsigned long cputime);
void account_steal_time(unsigned long cputime);
void account_idle_ticks(unsigned long ticks);
void account_steal_ticks(unsigned long ticks);

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);
void kstat_incr_irq_this_cpu(unsigned int irq);

#ifdef __cplusplus
}
#endif

#define kstat_cpu(cpu) per_cpu(kstat, (cpu))
#define kstat_this_cpu this_cpu_ptr(&kstat)
#define kcpustat_cpu(cpu) per_cpu(kernel_cpustat, (cpu))
#define kcpustat_this_cpu this_cpu_ptr(&kernel_cpustat)
