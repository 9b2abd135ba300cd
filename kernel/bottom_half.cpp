/*
 * Re-enabling bottom halves: the preempt-count side of leaving a section
 * that local_bh_disable began.  The softirq machinery is not in the kernel
 * yet, so nothing can be pending and no softirqs are run here.
 * FIXME: run pending softirqs (do_softirq) between the two subtractions once
 * softirqs exist.
 */
#include <vexor/bottom_half.h>
#include <vexor/bug.h>
#include <vexor/irqflags.h>
#include <vexor/preempt.h>

extern "C" void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	(void)ip;
	WARN_ON_ONCE(in_irq() || irqs_disabled());
	/* The last 1 keeps preemption counted off while softirqs would run. */
	__preempt_count_sub(cnt - 1);
	__preempt_count_sub(1);
}

extern "C" void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_irq());
	WARN_ON_ONCE(!irqs_disabled());
	__preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}
