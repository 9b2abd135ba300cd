/*
 * Interrupt autoprobing: a driver whose device's line is unknown starts
 * every free line that may be probed, makes the device interrupt and asks
 * which line fired.  One probe runs at a time (probing_active, held from
 * probe_irq_on to probe_irq_off or probe_irq_mask).  Relies on the line
 * sequences and on sleeping for the settling waits.
 */
#include "internals.h"

#include <vexor/delay.h>
#include <vexor/mutex.h>

namespace {

DEFINE_MUTEX(probing_active);

bool probe_candidate(struct irq_desc *desc)
{
	return !desc->action && !irq_settings_test(desc, IRQ_NOPROBE);
}

/* Ends the probe of one line; returns whether it fired. Takes the descriptor lock. */
bool finish_line(struct irq_desc *desc)
{
	bool fired = false;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	if (istate_test(desc, IRQS_AUTODETECT)) {
		fired = !istate_test(desc, IRQS_WAITING);
		istate_clear(desc, IRQS_AUTODETECT);
		irq_shutdown(desc);
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return fired;
}

} // namespace

extern "C" {

unsigned long probe_irq_on(void) __acquires(probing_active)
{
	async_synchronize_full();
	mutex_lock(&probing_active);

	/* Let long-pending interrupts fire first. */
	for (int i = NR_IRQS - 1; i >= 0; i--) {
		struct irq_desc *desc = &irq_desc[i];
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		if (probe_candidate(desc)) {
			if (desc->irq_data.chip->irq_set_type)
				desc->irq_data.chip->irq_set_type(&desc->irq_data, IRQ_TRIGGER_PROBE);
			irq_startup(desc, false);
		}
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	}
	msleep(20);

	for (int i = NR_IRQS - 1; i >= 0; i--) {
		struct irq_desc *desc = &irq_desc[i];
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		if (probe_candidate(desc)) {
			istate_set(desc, IRQS_AUTODETECT | IRQS_WAITING);
			if (irq_startup(desc, false))
				istate_set(desc, IRQS_PENDING);
		}
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	}
	/* Lines that fire now are spurious. */
	msleep(100);

	unsigned long mask = 0;
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		struct irq_desc *desc = &irq_desc[i];
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		if (istate_test(desc, IRQS_AUTODETECT)) {
			if (!istate_test(desc, IRQS_WAITING)) {
				istate_clear(desc, IRQS_AUTODETECT);
				irq_shutdown(desc);
			} else if (i < 32) {
				mask |= 1UL << i;
			}
		}
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	}
	return mask;
}

unsigned int probe_irq_mask(unsigned long val) __releases(probing_active)
{
	unsigned int mask = 0;
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		if (finish_line(&irq_desc[i]) && i < 16)
			mask |= 1u << i;
	}
	mutex_unlock(&probing_active);
	return mask & static_cast<unsigned int>(val);
}

int probe_irq_off(unsigned long) __releases(probing_active)
{
	int found = 0;
	int nr_of_irqs = 0;
	for (unsigned int i = 0; i < NR_IRQS; i++) {
		if (finish_line(&irq_desc[i])) {
			if (!nr_of_irqs)
				found = static_cast<int>(i);
			nr_of_irqs++;
		}
	}
	mutex_unlock(&probing_active);
	return nr_of_irqs > 1 ? -found : found;
}

} // extern "C"
