/*
 * Interrupts across system suspend: every device line is disabled before
 * the devices' no-interrupt suspend step and enabled again afterwards,
 * except lines whose handlers asked to stay on and lines armed as wake-up
 * sources; an interrupt on an armed line ends the suspend.  Keeps per line
 * the counts of handlers by suspend behaviour that this relies on.
 */
#include "internals.h"

#include <vexor/bug.h>
#include <vexor/init.h>
#include <vexor/syscore_ops.h>

namespace {

bool suspend_one(struct irq_desc *desc) __requires(desc->lock)
{
	if (!desc->action || desc->no_suspend_depth)
		return false;
	if (irqd_test(desc, LINE_WAKEUP_STATE)) {
		irqd_set(desc, LINE_WAKEUP_ARMED);
		return true;
	}
	istate_set(desc, IRQS_SUSPENDED);
	__disable_irq(desc, desc->irq_data.irq);
	if (desc->irq_data.chip->flags & CHIP_MASK_ON_SUSPEND)
		mask_irq(desc);
	return true;
}

void resume_one(struct irq_desc *desc) __requires(desc->lock)
{
	irqd_clear(desc, LINE_WAKEUP_ARMED);
	if (!istate_test(desc, IRQS_SUSPENDED)) {
		if (!desc->force_resume_depth)
			return;
		/* Pretend that suspend disabled it, so the enable below takes. */
		desc->depth++;
	}
	istate_clear(desc, IRQS_SUSPENDED);
	__enable_irq(desc, desc->irq_data.irq);
}

void resume_irqs(bool want_early)
{
	for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
		struct irq_desc *desc = &irq_desc[irq];
		if (irq_settings_test(desc, IRQ_NESTED))
			continue;
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		bool is_early = desc->action && (desc->action->flags & IRQ_REQ_EARLY_RESUME);
		if (!want_early || is_early)
			resume_one(desc);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	}
}

} // namespace

extern "C" {

void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action)
{
	desc->nr_actions++;
	if (action->flags & IRQ_REQ_FORCE_RESUME)
		desc->force_resume_depth++;
	WARN_ONCE(desc->force_resume_depth && desc->force_resume_depth != desc->nr_actions,
		  "Misconfigured IRQ %u: force resume set on some users only\n", desc->irq_data.irq);
	if (action->flags & IRQ_REQ_NO_SUSPEND)
		desc->no_suspend_depth++;
	else if (action->flags & IRQ_REQ_COND_SUSPEND)
		desc->cond_suspend_depth++;
	WARN_ONCE(desc->no_suspend_depth && desc->no_suspend_depth + desc->cond_suspend_depth != desc->nr_actions,
		  "Misconfigured IRQ %u: no-suspend set on some users only\n", desc->irq_data.irq);
}

void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action)
{
	desc->nr_actions--;
	if (action->flags & IRQ_REQ_FORCE_RESUME)
		desc->force_resume_depth--;
	if (action->flags & IRQ_REQ_NO_SUSPEND)
		desc->no_suspend_depth--;
	else if (action->flags & IRQ_REQ_COND_SUSPEND)
		desc->cond_suspend_depth--;
}

bool irq_pm_check_wakeup(struct irq_desc *desc)
{
	if (!irqd_test(desc, LINE_WAKEUP_ARMED))
		return false;
	irqd_clear(desc, LINE_WAKEUP_ARMED);
	istate_set(desc, IRQS_SUSPENDED | IRQS_PENDING);
	desc->depth++;
	irq_disable(desc);
	pm_system_wakeup();
	return true;
}

void suspend_device_irqs(void)
{
	for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
		struct irq_desc *desc = &irq_desc[irq];
		if (irq_settings_test(desc, IRQ_NESTED))
			continue;
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		bool sync = suspend_one(desc);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		if (sync)
			synchronize_irq(irq);
	}
}

void resume_device_irqs(void)
{
	resume_irqs(false);
}

void irq_pm_syscore_resume(void)
{
	resume_irqs(true);
}

} // extern "C"

namespace {

/* Lines that asked for early resume come back before the devices do. */
constexpr struct syscore_ops irq_pm_syscore_ops = {
	.suspend = nullptr,
	.resume = irq_pm_syscore_resume,
	.shutdown = nullptr,
};

int __init irq_pm_init_ops(void)
{
	register_syscore_ops(&irq_pm_syscore_ops);
	return 0;
}

} // namespace

device_initcall(irq_pm_init_ops);
