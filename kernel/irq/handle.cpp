/*
 * Running a line's handler chain: the core that every flow handler calls,
 * the wake-up of handler threads from it, the default flow handler of a
 * line nobody set up, and the descriptor dump.  Relies on the spurious
 * detector (note_interrupt) and the entropy pool for what follows a chain.
 */
#include "internals.h"

#include <vexor/irqflags.h>
#include <vexor/kallsyms.h>
#include <vexor/printk.h>
#include <vexor/random.h>
#include <vexor/sched.h>

namespace {

/* Reports are rare: one per boot for all lines together. */
bool warned_irqs_enabled;

/* Atomic bit operations on an action's thread flags. */
bool test_and_set_thread_bit(struct irqaction *action, unsigned int bit)
{
	unsigned long m = 1UL << bit;
	return __atomic_fetch_or(&action->thread_flags, m, __ATOMIC_SEQ_CST) & m;
}

void warn_no_thread(unsigned int irq, struct irqaction *action)
{
	if (test_and_set_thread_bit(action, IRQT_WARNED))
		return;
	printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.",
	       irq, action->name);
}

struct state_name {
	u32 bit;
	bool core;
	const char *name;
};

constexpr state_name dump_names[] = {
	{ IRQ_LEVEL, false, "IRQ_LEVEL" },
	{ IRQ_PER_CPU, false, "IRQ_PER_CPU" },
	{ IRQ_NOPROBE, false, "IRQ_NOPROBE" },
	{ IRQ_NOREQUEST, false, "IRQ_NOREQUEST" },
	{ IRQ_NOTHREAD, false, "IRQ_NOTHREAD" },
	{ IRQ_NOAUTOEN, false, "IRQ_NOAUTOEN" },
	{ IRQS_AUTODETECT, true, "IRQS_AUTODETECT" },
	{ IRQS_REPLAY, true, "IRQS_REPLAY" },
	{ IRQS_WAITING, true, "IRQS_WAITING" },
	{ IRQS_PENDING, true, "IRQS_PENDING" },
};

} // namespace

extern "C" {

void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, static_cast<void *>(desc),
	       desc->depth, desc->irq_count, desc->irqs_unhandled);
	printk("->handle_irq():  %p, ", reinterpret_cast<void *>(desc->handle_irq));
	__print_symbol("%s\n", reinterpret_cast<unsigned long>(desc->handle_irq));
	printk("->irq_data.chip(): %p, ", static_cast<const void *>(desc->irq_data.chip));
	__print_symbol("%s\n", reinterpret_cast<unsigned long>(desc->irq_data.chip));
	printk("->action(): %p\n", static_cast<void *>(desc->action));
	if (desc->action) {
		printk("->action->handler(): %p, ", reinterpret_cast<void *>(desc->action->handler));
		__print_symbol("%s\n", reinterpret_cast<unsigned long>(desc->action->handler));
	}
	for (const state_name &n : dump_names) {
		bool set = n.core ? istate_test(desc, n.bit) : irq_settings_test(desc, n.bit);
		if (set)
			printk("%14s set\n", n.name);
	}
}

void handle_bad_irq(unsigned int irq, struct irq_desc *desc)
{
	print_irq_desc(irq, desc);
	kstat_incr_irqs_this_cpu(irq, desc);
	ack_bad_irq(irq);
}

irqreturn_t no_action(int, void *)
{
	return IRQ_UNHANDLED;
}

/* Called from the chain's run without the descriptor lock, or from irq_wake_thread with it. */
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
	if (action->thread->flags & PF_EXITING)
		return;
	if (test_and_set_thread_bit(action, IRQT_RUN))
		return;
	desc->threads_oneshot |= static_cast<unsigned int>(action->thread_mask);
	__atomic_fetch_add(&desc->threads_active, 1u, __ATOMIC_SEQ_CST);
	wake_up_process(action->thread);
}

irqreturn_t handle_irq_event_percpu(struct irq_desc *desc, struct irqaction *action)
{
	unsigned int irq = desc->irq_data.irq;
	unsigned int retval = IRQ_UNHANDLED;
	unsigned int flags = 0;

	for (; action; action = action->next) {
		irqreturn_t res = action->handler(static_cast<int>(irq), action->dev_id);
		if (!irqs_disabled()) {
			if (!warned_irqs_enabled) {
				warned_irqs_enabled = true;
				printk(KERN_WARNING "irq %u handler %pF enabled interrupts\n", irq,
				       reinterpret_cast<void *>(action->handler));
			}
			unsigned long discard;
			local_irq_save(discard);
			(void)discard;
		}
		switch (res) {
		case IRQ_WAKE_THREAD:
			if (!action->thread_fn) {
				warn_no_thread(irq, action);
				break;
			}
			__irq_wake_thread(desc, action);
			flags |= action->flags;
			break;
		case IRQ_CLAIMED:
			flags |= action->flags;
			break;
		default:
			break;
		}
		retval |= res;
	}

	add_interrupt_randomness(static_cast<int>(irq), static_cast<int>(flags));
	if (!noirqdebug)
		note_interrupt(irq, desc, static_cast<irqreturn_t>(retval));
	return static_cast<irqreturn_t>(retval);
}

irqreturn_t handle_irq_event(struct irq_desc *desc) __requires(desc->lock)
{
	struct irqaction *action = desc->action;
	istate_clear(desc, IRQS_PENDING);
	irqd_set(desc, LINE_INPROGRESS);
	raw_spin_unlock(&desc->lock);

	irqreturn_t ret = handle_irq_event_percpu(desc, action);

	raw_spin_lock(&desc->lock);
	irqd_clear(desc, LINE_INPROGRESS);
	return ret;
}

} // extern "C"
