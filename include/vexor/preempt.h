/*
 * The preemption word of the running thread and the context tests built on
 * it.  Without kernel preemption, disabling it only counts.
 * FIXME: declarations only, for code written ahead of the scheduler.
 */
#pragma once

#define SOFTIRQ_MASK 0x0000ff00u
#define HARDIRQ_MASK 0x000f0000u
#define NMI_MASK     0x00100000u

#ifdef __cplusplus
extern "C" {
#endif

unsigned int preempt_count(void);
void preempt_disable(void);
void preempt_enable(void);

#ifdef __cplusplus
}
#endif

#define in_interrupt() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))
