/*
 * Flow handlers and the chip side of a line: the setters by which a
 * controller driver attaches its irq_chip and a flow handler, the line
 * sequences (start, shutdown, enable, disable, mask, unmask, resend) that
 * keep LINE_DISABLED and LINE_MASKED true to the controller, the level,
 * edge, fast-EOI, simple, nested and per-CPU flow handlers, and the two
 * built-in chips.  Relies on handle.cpp for running the chain.
 */
#include "internals.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/printk.h>
#if !defined(VEXOR_HOST_TEST)
#include <vexor/percpu.h>
#endif

namespace {

unsigned int noop_ret(struct irq_data *)
{
	return 0;
}

void noop(struct irq_data *)
{
}

void ack_bad(struct irq_data *data)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	print_irq_desc(data->irq, desc);
	ack_bad_irq(data->irq);
}

void mask_ack_irq(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->irq_data);
	} else {
		if (chip->irq_mask)
			chip->irq_mask(&desc->irq_data);
		if (chip->irq_ack)
			chip->irq_ack(&desc->irq_data);
	}
	irqd_set(desc, LINE_MASKED);
}

/* The polling CPU wait is in spurious.cpp; this decides whether a flow may run. */
bool irq_may_run(struct irq_desc *desc)
{
	if (!irqd_test(desc, LINE_INPROGRESS | LINE_WAKEUP_ARMED))
		return true;
	if (irq_pm_check_wakeup(desc))
		return false;
	if (!istate_test(desc, IRQS_POLLING))
		return false;
	return irq_wait_for_poll(desc);
}

bool line_idle_or_disabled(struct irq_desc *desc)
{
	return !desc->action || irqd_test(desc, LINE_DISABLED);
}

void cond_unmask_irq(struct irq_desc *desc)
{
	if (!irqd_test(desc, LINE_DISABLED) && irqd_test(desc, LINE_MASKED) && !desc->threads_oneshot)
		unmask_irq(desc);
}

void cond_unmask_eoi_irq(const struct irq_chip *chip, struct irq_desc *desc)
{
	if (!istate_test(desc, IRQS_ONESHOT_MASK)) {
		chip->irq_eoi(&desc->irq_data);
		return;
	}
	if (!irqd_test(desc, LINE_DISABLED) && irqd_test(desc, LINE_MASKED) && !desc->threads_oneshot) {
		chip->irq_eoi(&desc->irq_data);
		unmask_irq(desc);
	} else if (!(chip->flags & CHIP_EOI_THREADED)) {
		chip->irq_eoi(&desc->irq_data);
	}
}

} // namespace

extern "C" {

constexpr struct irq_chip no_irq_chip = {
	.name = "none",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = ack_bad,
	.flags = CHIP_SKIP_SET_WAKE,
};

constexpr struct irq_chip dummy_irq_chip = {
	.name = "dummy",
	.irq_startup = noop_ret,
	.irq_shutdown = noop,
	.irq_enable = noop,
	.irq_disable = noop,
	.irq_ack = noop,
	.irq_mask = noop,
	.irq_unmask = noop,
	.flags = CHIP_SKIP_SET_WAKE,
};

/* Line sequences: called with the descriptor lock held. */

void check_irq_resend(struct irq_desc *desc)
{
	if (irq_settings_test(desc, IRQ_LEVEL)) {
		istate_clear(desc, IRQS_PENDING);
		return;
	}
	if (istate_test(desc, IRQS_REPLAY) || !istate_test(desc, IRQS_PENDING))
		return;
	istate_clear(desc, IRQS_PENDING);
	istate_set(desc, IRQS_REPLAY);
	if (desc->irq_data.chip->irq_retrigger)
		desc->irq_data.chip->irq_retrigger(&desc->irq_data);
}

void irq_enable(struct irq_desc *desc)
{
	irqd_clear(desc, LINE_DISABLED);
	const struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_enable)
		chip->irq_enable(&desc->irq_data);
	else if (chip->irq_unmask)
		chip->irq_unmask(&desc->irq_data);
	irqd_clear(desc, LINE_MASKED);
}

int irq_startup(struct irq_desc *desc, bool resend)
{
	int ret = 0;
	irqd_clear(desc, LINE_DISABLED);
	desc->depth = 0;
	if (desc->irq_data.chip->irq_startup) {
		ret = static_cast<int>(desc->irq_data.chip->irq_startup(&desc->irq_data));
		irqd_clear(desc, LINE_MASKED);
	} else {
		irq_enable(desc);
	}
	if (resend)
		check_irq_resend(desc);
	return ret;
}

void irq_shutdown(struct irq_desc *desc)
{
	irqd_set(desc, LINE_DISABLED);
	desc->depth = 1;
	const struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_shutdown)
		chip->irq_shutdown(&desc->irq_data);
	else if (chip->irq_disable)
		chip->irq_disable(&desc->irq_data);
	else if (chip->irq_mask)
		chip->irq_mask(&desc->irq_data);
	irqd_set(desc, LINE_MASKED);
}

void irq_disable(struct irq_desc *desc)
{
	irqd_set(desc, LINE_DISABLED);
	if (desc->irq_data.chip->irq_disable) {
		desc->irq_data.chip->irq_disable(&desc->irq_data);
		irqd_set(desc, LINE_MASKED);
	}
}

void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_enable)
		chip->irq_enable(&desc->irq_data);
	else if (chip->irq_unmask)
		chip->irq_unmask(&desc->irq_data);
	if (desc->percpu_enabled)
		cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	if (chip->irq_disable)
		chip->irq_disable(&desc->irq_data);
	else if (chip->irq_mask)
		chip->irq_mask(&desc->irq_data);
	if (desc->percpu_enabled)
		cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

void mask_irq(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_mask) {
		desc->irq_data.chip->irq_mask(&desc->irq_data);
		irqd_set(desc, LINE_MASKED);
	}
}

void unmask_irq(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_unmask) {
		desc->irq_data.chip->irq_unmask(&desc->irq_data);
		irqd_clear(desc, LINE_MASKED);
	}
}

void unmask_threaded_irq(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	if ((chip->flags & CHIP_EOI_THREADED) && chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
	unmask_irq(desc);
}

int __irq_set_trigger(struct irq_desc *desc, unsigned int irq, unsigned long flags)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	if (!chip->irq_set_type)
		return 0;

	bool unmask = false;
	if (chip->flags & CHIP_SET_TYPE_MASKED) {
		if (!irqd_test(desc, LINE_MASKED))
			mask_irq(desc);
		if (!irqd_test(desc, LINE_DISABLED))
			unmask = true;
	}

	unsigned int type = static_cast<unsigned int>(flags) & IRQ_TRIGGER_SENSE;
	int ret = chip->irq_set_type(&desc->irq_data, type);
	switch (ret) {
	case CHIP_SET_OK:
	case CHIP_SET_DONE:
		irqd_clear(desc, LINE_TRIGGER_MASK);
		irqd_set(desc, type);
		[[fallthrough]];
	case CHIP_SET_NOCOPY: {
		u32 trigger = irqd_state(desc) & LINE_TRIGGER_MASK;
		irq_settings_clear(desc, IRQ_TRIGGER_SENSE);
		irq_settings_set(desc, trigger);
		irqd_clear(desc, LINE_LEVEL);
		irq_settings_clear(desc, IRQ_LEVEL);
		if (trigger & IRQ_TRIGGER_LEVEL) {
			irq_settings_set(desc, IRQ_LEVEL);
			irqd_set(desc, LINE_LEVEL);
		}
		ret = 0;
		break;
	}
	default:
		printk(KERN_ERR "genirq: Setting trigger mode %lu for irq %u failed (%pF)\n", flags, irq,
		       reinterpret_cast<void *>(chip->irq_set_type));
		break;
	}
	if (unmask)
		unmask_irq(desc);
	return ret;
}

/* Called with the bus and descriptor locks held. */
void __irq_set_handler_locked(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained,
			      const char *name)
{
	if (!handle) {
		handle = handle_bad_irq;
	} else if (WARN(desc->irq_data.chip == &no_irq_chip,
			"enabling irq %u without a chip\n", desc->irq_data.irq)) {
		return;
	}

	if (handle == handle_bad_irq) {
		if (desc->irq_data.chip != &no_irq_chip)
			mask_ack_irq(desc);
		irqd_set(desc, LINE_DISABLED);
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;

	if (handle != handle_bad_irq && is_chained) {
		irq_settings_set(desc, IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD);
		irq_startup(desc, true);
	}
}

/* Setters. */

int irq_set_chip(unsigned int irq, const struct irq_chip *chip)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, 0);
	if (!desc)
		return -EINVAL;
	desc->irq_data.chip = chip ? chip : &no_irq_chip;
	__irq_put_desc_unlock(desc, flags, false);
	irq_mark_irq(irq);
	return 0;
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	int ret = __irq_set_trigger(desc, irq, type & IRQ_TRIGGER_SENSE);
	__irq_put_desc_unlock(desc, flags, true);
	return ret;
}

int irq_set_handler_data(unsigned int irq, void *data)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, 0);
	if (!desc)
		return -EINVAL;
	desc->irq_data.handler_data = data;
	__irq_put_desc_unlock(desc, flags, false);
	return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, 0);
	if (!desc)
		return -EINVAL;
	desc->irq_data.chip_data = data;
	__irq_put_desc_unlock(desc, flags, false);
	return 0;
}

int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry)
{
	unsigned long flags;
	struct irq_desc *desc =
		__irq_get_desc_lock(irq_base + irq_offset, &flags, false, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	desc->irq_data.msi_desc = entry;
	/* The descriptor's first word is its interrupt number. */
	if (entry && !irq_offset)
		*reinterpret_cast<unsigned int *>(entry) = irq_base;
	__irq_put_desc_unlock(desc, flags, false);
	return 0;
}

int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry)
{
	return irq_set_msi_desc_off(irq, 0, entry);
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, 0);
	if (!desc)
		return;
	irq_settings_clear(desc, static_cast<u32>(clr) & IRQ_MODIFY_MASK);
	irq_settings_set(desc, static_cast<u32>(set) & IRQ_MODIFY_MASK);

	irqd_clear(desc, LINE_NOBALANCING | LINE_PER_CPU | LINE_MOVE_ANYCTX | LINE_LEVEL | LINE_TRIGGER_MASK);
	if (irq_settings_test(desc, IRQ_NOBALANCING))
		irqd_set(desc, LINE_NOBALANCING);
	if (irq_settings_test(desc, IRQ_PER_CPU))
		irqd_set(desc, LINE_PER_CPU);
	if (irq_settings_test(desc, IRQ_MOVE_ANYCTX))
		irqd_set(desc, LINE_MOVE_ANYCTX);
	if (irq_settings_test(desc, IRQ_LEVEL))
		irqd_set(desc, LINE_LEVEL);
	irqd_set(desc, irq_settings_trigger(desc));
	__irq_put_desc_unlock(desc, flags, false);
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, 0);
	if (!desc)
		return;
	__irq_set_handler_locked(desc, handle, is_chained, name);
	__irq_put_desc_unlock(desc, flags, true);
}

void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name)
{
	if (irq_set_chip(irq, chip)) {
		pr_err("genirq: no descriptor for IRQ %u\n", irq);
		return;
	}
	__irq_set_handler(irq, handle, 0, name);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, 0);
	if (!desc)
		return;
	__irq_set_handler_locked(desc, handle, 1, nullptr);
	desc->irq_data.handler_data = data;
	__irq_put_desc_unlock(desc, flags, true);
}

const struct irq_chip *irq_get_chip(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->chip : nullptr;
}

void *irq_get_chip_data(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->chip_data : nullptr;
}

void *irq_get_handler_data(unsigned int irq)
{
	struct irq_data *d = irq_get_irq_data(irq);
	return d ? d->handler_data : nullptr;
}

namespace {

void cpu_hook_all(bool online)
{
	for (unsigned int irq = irq_get_next_irq(0); irq < NR_IRQS; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = &irq_desc[irq];
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		const struct irq_chip *chip = desc->irq_data.chip;
		void (*hook)(struct irq_data *) = online ? chip->irq_cpu_online : chip->irq_cpu_offline;
		if (hook && (!(chip->flags & CHIP_ONOFFLINE_ENABLED) || !irqd_test(desc, LINE_DISABLED)))
			hook(&desc->irq_data);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	}
}

} // namespace

void irq_cpu_online(void)
{
	cpu_hook_all(true);
}

void irq_cpu_offline(void)
{
	cpu_hook_all(false);
}

int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg)
{
	if (!data->chip || !data->chip->irq_compose_msi_msg)
		return -ENOSYS;
	data->chip->irq_compose_msi_msg(data, msg);
	return 0;
}

int irq_get_irqchip_state(unsigned int irq, int which, bool *state)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, 0);
	if (!desc)
		return -EINVAL;
	int err = -EINVAL;
	if (desc->irq_data.chip->irq_get_irqchip_state)
		err = desc->irq_data.chip->irq_get_irqchip_state(&desc->irq_data, which, state);
	__irq_put_desc_unlock(desc, flags, true);
	return err;
}

int irq_set_irqchip_state(unsigned int irq, int which, bool val)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, 0);
	if (!desc)
		return -EINVAL;
	int err = -EINVAL;
	if (desc->irq_data.chip->irq_set_irqchip_state)
		err = desc->irq_data.chip->irq_set_irqchip_state(&desc->irq_data, which, val);
	__irq_put_desc_unlock(desc, flags, true);
	return err;
}

/* Flow handlers: in hard-interrupt context with interrupts disabled. */

void handle_level_irq(unsigned int irq, struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	mask_ack_irq(desc);
	if (!irq_may_run(desc))
		goto out;
	istate_clear(desc, IRQS_REPLAY | IRQS_WAITING);
	kstat_incr_irqs_this_cpu(irq, desc);
	if (line_idle_or_disabled(desc)) {
		istate_set(desc, IRQS_PENDING);
		goto out;
	}
	handle_irq_event(desc);
	cond_unmask_irq(desc);
out:
	raw_spin_unlock(&desc->lock);
}

void handle_edge_irq(unsigned int irq, struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	istate_clear(desc, IRQS_REPLAY | IRQS_WAITING);
	if (!irq_may_run(desc) || line_idle_or_disabled(desc)) {
		istate_set(desc, IRQS_PENDING);
		mask_ack_irq(desc);
		goto out;
	}
	kstat_incr_irqs_this_cpu(irq, desc);
	desc->irq_data.chip->irq_ack(&desc->irq_data);
	do {
		if (unlikely(!desc->action)) {
			mask_irq(desc);
			goto out;
		}
		/* An edge that arrived while the chain ran masked the line. */
		if (unlikely(istate_test(desc, IRQS_PENDING)) && !irqd_test(desc, LINE_DISABLED) &&
		    irqd_test(desc, LINE_MASKED))
			unmask_irq(desc);
		handle_irq_event(desc);
	} while (istate_test(desc, IRQS_PENDING) && !irqd_test(desc, LINE_DISABLED));
out:
	raw_spin_unlock(&desc->lock);
}

void handle_fasteoi_irq(unsigned int irq, struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	raw_spin_lock(&desc->lock);
	if (!irq_may_run(desc))
		goto out;
	istate_clear(desc, IRQS_REPLAY | IRQS_WAITING);
	kstat_incr_irqs_this_cpu(irq, desc);
	if (line_idle_or_disabled(desc)) {
		istate_set(desc, IRQS_PENDING);
		mask_irq(desc);
		goto out;
	}
	if (istate_test(desc, IRQS_ONESHOT_MASK))
		mask_irq(desc);
	handle_irq_event(desc);
	cond_unmask_eoi_irq(chip, desc);
	raw_spin_unlock(&desc->lock);
	return;
out:
	if (!(chip->flags & CHIP_EOI_IF_HANDLED))
		chip->irq_eoi(&desc->irq_data);
	raw_spin_unlock(&desc->lock);
}

void handle_simple_irq(unsigned int irq, struct irq_desc *desc)
{
	raw_spin_lock(&desc->lock);
	if (!irq_may_run(desc))
		goto out;
	istate_clear(desc, IRQS_REPLAY | IRQS_WAITING);
	kstat_incr_irqs_this_cpu(irq, desc);
	if (line_idle_or_disabled(desc)) {
		istate_set(desc, IRQS_PENDING);
		goto out;
	}
	handle_irq_event(desc);
out:
	raw_spin_unlock(&desc->lock);
}

void handle_nested_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	istate_clear(desc, IRQS_REPLAY | IRQS_WAITING);
	kstat_incr_irqs_this_cpu(irq, desc);
	struct irqaction *action = desc->action;
	if (!action || irqd_test(desc, LINE_DISABLED)) {
		istate_set(desc, IRQS_PENDING);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		return;
	}
	irqd_set(desc, LINE_INPROGRESS);
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	irqreturn_t ret = action->thread_fn(static_cast<int>(action->irq), action->dev_id);
	if (!noirqdebug)
		note_interrupt(irq, desc, ret);

	raw_spin_lock_irqsave(&desc->lock, flags);
	irqd_clear(desc, LINE_INPROGRESS);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

void handle_percpu_irq(unsigned int irq, struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	kstat_incr_irqs_this_cpu(irq, desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	handle_irq_event_percpu(desc, desc->action);
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

void handle_percpu_devid_irq(unsigned int irq, struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	struct irqaction *action = desc->action;
	kstat_incr_irqs_this_cpu(irq, desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
	if (action) {
		/* The per-CPU cookie is a per-CPU pointer: one instance per CPU, at the CPU's offset. */
		void *dev_id = action->percpu_dev_id;
#if !defined(VEXOR_HOST_TEST)
		dev_id = per_cpu_ptr(dev_id, irq_this_cpu());
#endif
		(void)action->handler(static_cast<int>(irq), dev_id);
	}
	if (chip->irq_eoi)
		chip->irq_eoi(&desc->irq_data);
}

} // extern "C"
