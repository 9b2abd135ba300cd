/*
 * Entering and leaving hard-interrupt context around one interrupt: the
 * hard-interrupt count in the preemption word, the tick's catch-up after
 * idle, and running the softirqs that the interrupt left pending on the
 * way out of the outermost level.  Relies on the softirq layer
 * (invoke_softirq) and, through hooks, on RCU and the tickless tick.
 */
#include "internals.h"

#include <vexor/bottom_half.h>
#include <vexor/irqflags.h>
#include <vexor/preempt.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/softirq.h>
#include <vexor/tick.h>

extern "C" {

void irq_enter(void)
{
	rcu_irq_enter();
	if (is_idle_task(current) && !in_interrupt()) {
		/* Softirqs raised while the tick catches up must not wake ksoftirqd. */
		local_bh_disable();
		tick_irq_enter();
		_local_bh_enable();
	}
	__preempt_count_add(HARDIRQ_OFFSET);
}

void irq_exit(void)
{
	local_irq_disable();
	__preempt_count_sub(HARDIRQ_OFFSET);
	if (!in_interrupt() && local_softirq_pending())
		invoke_softirq();

	int cpu = static_cast<int>(irq_this_cpu());
	if (idle_cpu(cpu) && !need_resched() && !in_interrupt())
		tick_nohz_irq_exit();

	unsigned long flags;
	local_irq_save(flags);
	rcu_irq_exit();
	local_irq_restore(flags);
}

} // extern "C"
