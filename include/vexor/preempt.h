/*
 * The preemption word of the running thread (thread_info's preempt_count)
 * and the context tests built on it.  Bits 0-7 count preemption-disabled
 * sections, 8-15 softirqs (0x100 while serving, 0x200 per bottom-half
 * disable), 16-19 hard-interrupt nesting, bit 20 NMI.  Without kernel
 * preemption, disabling it only counts.  Host tests supply the word
 * themselves.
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

#if defined(VEXOR_HOST_TEST)
#ifdef __cplusplus
extern "C" {
#endif

unsigned int preempt_count(void);
void preempt_disable(void);
void preempt_enable(void);

#ifdef __cplusplus
}
#endif
#else
#include <asm/thread_info.h>

static __always_inline unsigned int preempt_count(void)
{
	return (unsigned int)current_thread_info()->preempt_count;
}

static __always_inline void __preempt_count_add(unsigned int val)
{
	current_thread_info()->preempt_count += (int)val;
}

static __always_inline void __preempt_count_sub(unsigned int val)
{
	current_thread_info()->preempt_count -= (int)val;
}

static __always_inline void preempt_disable(void)
{
	__preempt_count_add(PREEMPT_OFFSET);
	barrier();
}

static __always_inline void preempt_enable(void)
{
	barrier();
	__preempt_count_sub(PREEMPT_OFFSET);
}
#endif

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define in_irq()        (hardirq_count())
#define in_softirq()    (softirq_count())
#define in_serving_softirq() (softirq_count() & SOFTIRQ_OFFSET)
#define in_interrupt() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))
