/*
 * Per-CPU interrupt statistics: the count of all interrupts a CPU handled
 * and its count per softirq vector, and the per-line counts of the
 * interrupt core.
 * FIXME: kstat becomes a per-CPU variable when the per-CPU areas exist;
 * until then it is indexed by CPU number.
 */
#pragma once

#include <vexor/cpumask.h>
#include <vexor/irqnr.h>

#define KSTAT_NR_SOFTIRQS 10

struct kernel_stat {
	unsigned int irqs_sum;
	unsigned int softirqs[KSTAT_NR_SOFTIRQS];
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct kernel_stat kstat[NR_CPUS];

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);
void kstat_incr_irq_this_cpu(unsigned int irq);

#ifdef __cplusplus
}
#endif
