/*
 * Spurious-interrupt detection: after every chain run note_interrupt counts
 * unhandled interrupts, reports bogus handler results and disables a line
 * on which 99900 of the last 100000 interrupts were unhandled; a timer then
 * polls disabled lines.  With "irqfixup"/"irqpoll" it also searches the
 * other shared lines for the owner of an unhandled interrupt.  Relies on
 * the tick counter and the timer wheel for the poll.
 */
#define MODULE_PARAM_PREFIX "spurious."

#include "internals.h"

#include <vexor/dump_stack.h>
#include <vexor/init.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/moduleparam.h>
#include <vexor/printk.h>
#include <vexor/timer.h>

extern "C" {

int irqfixup;
bool noirqdebug;
int irq_poll_cpu;

} // extern "C"

namespace {

/* Number of polls and searches in progress; only the one that raised it to 1 runs. */
unsigned int irq_poll_active;
/* Bogus-result reports left for this boot. */
int bogus_reports_left = 100;
bool warned_poll_in_progress;

/* Polls the lines disabled as spurious, every 0.1 s once the first one is. */
struct timer_list poll_spurious_irq_timer = {
	.entry = {},
	.expires = 0,
	.function = poll_spurious_irqs,
	.data = 0,
	.flags = 0,
	.slack = -1,
};

constexpr unsigned int SPURIOUS_DEFERRED = 0x80000000u;
constexpr unsigned long POLL_SPURIOUS_IRQ_INTERVAL = HZ / 10;

bool poll_active_enter()
{
	return __atomic_add_fetch(&irq_poll_active, 1u, __ATOMIC_SEQ_CST) == 1;
}

void poll_active_leave()
{
	__atomic_sub_fetch(&irq_poll_active, 1u, __ATOMIC_SEQ_CST);
}

/* Interrupts are off. */
bool try_one_irq(struct irq_desc *desc, bool force)
{
	bool ok = false;
	raw_spin_lock(&desc->lock);
	struct irqaction *action = desc->action;
	if (irq_settings_test(desc, IRQ_PER_CPU | IRQ_NESTED | IRQ_POLLED))
		goto out;
	if (irqd_test(desc, LINE_DISABLED) && !force)
		goto out;
	if (!action || !(action->flags & IRQ_REQ_SHARED) || (action->flags & IRQ_REQ_TIMER))
		goto out;
	if (irqd_test(desc, LINE_INPROGRESS)) {
		/* The running CPU runs the chain once more. */
		istate_set(desc, IRQS_PENDING);
		goto out;
	}
	istate_set(desc, IRQS_POLLING);
	do {
		if (handle_irq_event(desc) == IRQ_CLAIMED)
			ok = true;
	} while (istate_test(desc, IRQS_PENDING) && desc->action);
	istate_clear(desc, IRQS_POLLING);
out:
	raw_spin_unlock(&desc->lock);
	return ok;
}

bool misrouted_irq(unsigned int irq)
{
	bool ok = false;
	if (poll_active_enter()) {
		irq_poll_cpu = static_cast<int>(irq_this_cpu());
		for (unsigned int i = 1; i < NR_IRQS; i++) {
			if (i == irq)
				continue;
			if (try_one_irq(&irq_desc[i], false))
				ok = true;
		}
	}
	poll_active_leave();
	return ok;
}

int __init irqfixup_setup(char *)
{
	irqfixup = 1;
	printk(KERN_WARNING "Misrouted IRQ fixup support enabled.\n");
	printk(KERN_WARNING "This may impact system performance.\n");
	return 1;
}

int __init irqpoll_setup(char *)
{
	irqfixup = 2;
	printk(KERN_WARNING "Misrouted IRQ fixup and polling support enabled\n");
	printk(KERN_WARNING "This may significantly impact system performance\n");
	return 1;
}

int __init noirqdebug_setup(char *)
{
	noirqdebug = true;
	printk(KERN_INFO "IRQ lockup detection disabled\n");
	return 1;
}

} // namespace

__setup("irqfixup", irqfixup_setup);
__setup("irqpoll", irqpoll_setup);
__setup("noirqdebug", noirqdebug_setup);
module_param(irqfixup, int, 0644);
module_param(noirqdebug, bool, 0644);

extern "C" {

void poll_spurious_irqs(unsigned long)
{
	if (poll_active_enter()) {
		irq_poll_cpu = static_cast<int>(irq_this_cpu());
		for (unsigned int i = 1; i < NR_IRQS; i++) {
			struct irq_desc *desc = &irq_desc[i];
			if (!istate_test(desc, IRQS_SPURIOUS_OFF))
				continue;
			unsigned long flags;
			local_irq_save(flags);
			try_one_irq(desc, true);
			local_irq_restore(flags);
		}
	}
	poll_active_leave();
	mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

bool irq_wait_for_poll(struct irq_desc *desc) __requires(desc->lock)
{
	if (static_cast<int>(irq_this_cpu()) == irq_poll_cpu) {
		if (!warned_poll_in_progress) {
			warned_poll_in_progress = true;
			printk(KERN_WARNING "irq poll in progress on cpu %d for irq %d\n", irq_poll_cpu,
			       desc->irq_data.irq);
		}
		return false;
	}
	do {
		raw_spin_unlock(&desc->lock);
		while (__atomic_load_n(&desc->irq_common_data.state_use_accessors, __ATOMIC_ACQUIRE) &
		       LINE_INPROGRESS)
			;
		raw_spin_lock(&desc->lock);
	} while (irqd_test(desc, LINE_INPROGRESS));
	return !irqd_test(desc, LINE_DISABLED) && desc->action;
}

void __report_bad_irq(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
	if (action_ret != IRQ_UNHANDLED && action_ret != IRQ_CLAIMED)
		printk(KERN_ERR "irq event %d: bogus return value %x\n", irq, static_cast<unsigned int>(action_ret));
	else
		printk(KERN_ERR "irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	printk(KERN_ERR "handlers:\n");

	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		void *h = reinterpret_cast<void *>(action->handler);
		printk(KERN_ERR "[<%p>] %pf", h, h);
		if (action->thread_fn) {
			void *t = reinterpret_cast<void *>(action->thread_fn);
			printk(KERN_CONT " threaded [<%p>] %pf", t, t);
		}
		printk(KERN_CONT "\n");
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

void note_interrupt(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret)
{
	if (istate_test(desc, IRQS_POLLING) || irq_settings_test(desc, IRQ_POLLED))
		return;

	unsigned int ret = static_cast<unsigned int>(action_ret);
	if (ret > (IRQ_CLAIMED | IRQ_WAKE_THREAD)) {
		if (bogus_reports_left > 0) {
			bogus_reports_left--;
			__report_bad_irq(irq, desc, action_ret);
		}
		return;
	}

	if (ret & IRQ_WAKE_THREAD) {
		if (ret == IRQ_WAKE_THREAD) {
			/* Only the threads know: judge this interrupt when the next one comes. */
			if (!(desc->threads_handled_last & SPURIOUS_DEFERRED)) {
				desc->threads_handled_last |= SPURIOUS_DEFERRED;
				return;
			}
			unsigned int handled = __atomic_load_n(&desc->threads_handled, __ATOMIC_SEQ_CST) |
					       SPURIOUS_DEFERRED;
			if (handled != desc->threads_handled_last) {
				ret = IRQ_CLAIMED;
				desc->threads_handled_last = handled;
			} else {
				ret = IRQ_UNHANDLED;
			}
		} else {
			desc->threads_handled_last &= ~SPURIOUS_DEFERRED;
		}
	}

	if (ret == IRQ_UNHANDLED) {
		if (time_after(jiffies, desc->last_unhandled + HZ / 10))
			desc->irqs_unhandled = 1;
		else
			desc->irqs_unhandled++;
		desc->last_unhandled = jiffies;
	}

	if (irqfixup) {
		bool unhandled = ret == IRQ_UNHANDLED;
		bool poll = irqfixup == 2 && (irq == 0 || (desc->action && (desc->action->flags & IRQ_REQ_POLL)));
		if ((unhandled || poll) && misrouted_irq(irq) && unhandled)
			desc->irqs_unhandled--;
	}

	desc->irq_count++;
	if (desc->irq_count < 100000)
		return;
	desc->irq_count = 0;
	if (desc->irqs_unhandled > 99900) {
		__report_bad_irq(irq, desc, static_cast<irqreturn_t>(ret));
		printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
		/* The depth and line state belong to the lock, which the chain's run does not hold. */
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		istate_set(desc, IRQS_SPURIOUS_OFF);
		desc->depth++;
		irq_disable(desc);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
	}
	desc->irqs_unhandled = 0;
}

} // extern "C"
