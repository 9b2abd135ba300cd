/*
 * Host stand-in for the preemption word: one per host thread, with the
 * kernel's bit layout and context tests.
 */
#pragma once

#include <vexor/compiler.h>

#define PREEMPT_MASK   0x000000ffu
#define SOFTIRQ_MASK   0x0000ff00u
#define HARDIRQ_MASK   0x000f0000u
#define NMI_MASK       0x00100000u

#define PREEMPT_OFFSET         0x1u
#define SOFTIRQ_OFFSET         0x100u
#define SOFTIRQ_DISABLE_OFFSET 0x200u
#define HARDIRQ_OFFSET         0x10000u

inline thread_local unsigned int host_preempt_word;

static inline unsigned int preempt_count(void) { return host_preempt_word; }
static inline void __preempt_count_add(unsigned int val) { host_preempt_word += val; }
static inline void __preempt_count_sub(unsigned int val) { host_preempt_word -= val; }
static inline void preempt_disable(void) { host_preempt_word++; }
static inline void preempt_enable(void) { host_preempt_word--; }

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define in_irq()        (hardirq_count())
#define in_softirq()    (softirq_count())
#define in_serving_softirq() (softirq_count() & SOFTIRQ_OFFSET)
#define in_interrupt() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))
