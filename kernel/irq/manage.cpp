/*
 * Installing and removing handlers, enabling and disabling lines, waiting
 * for running handlers, wake-up control and affinity.  A handler with a
 * thread function gets a kernel thread "irq/%d-%s" at real-time priority
 * 50 that sleeps until the primary handler wakes it; one-shot lines stay
 * masked until their last thread has run.  Relies on the line sequences of
 * chip.cpp, the allocator for actions, the scheduler and kernel threads.
 */
#include "internals.h"

#include <vexor/bitmap.h>
#include <vexor/bottom_half.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/sched_policy.h>
#include <vexor/slab.h>
#include <vexor/wait.h>
#include <vexor/workqueue.h>


extern "C" {

bool force_irqthreads;

} // extern "C"

namespace {

int __init setup_forced_irqthreads(char *)
{
	force_irqthreads = true;
	return 1;
}

bool test_and_clear_thread_bit(struct irqaction *action, unsigned int bit)
{
	unsigned long m = 1UL << bit;
	return __atomic_fetch_and(&action->thread_flags, ~m, __ATOMIC_SEQ_CST) & m;
}

bool test_thread_bit(struct irqaction *action, unsigned int bit)
{
	return __atomic_load_n(&action->thread_flags, __ATOMIC_SEQ_CST) & (1UL << bit);
}

void set_thread_bit(struct irqaction *action, unsigned int bit)
{
	__atomic_fetch_or(&action->thread_flags, 1UL << bit, __ATOMIC_SEQ_CST);
}

bool line_inprogress(struct irq_desc *desc)
{
	return __atomic_load_n(&desc->irq_common_data.state_use_accessors, __ATOMIC_ACQUIRE) & LINE_INPROGRESS;
}

void __synchronize_hardirq(struct irq_desc *desc)
{
	bool inprogress;
	do {
		while (line_inprogress(desc))
			;
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		inprogress = irqd_test(desc, LINE_INPROGRESS);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	} while (inprogress);
}

unsigned int threads_active(struct irq_desc *desc)
{
	return __atomic_load_n(&desc->threads_active, __ATOMIC_SEQ_CST);
}

irqreturn_t irq_default_primary_handler(int, void *)
{
	return IRQ_WAKE_THREAD;
}

irqreturn_t irq_nested_primary_handler(int irq, void *)
{
	WARN(1, "Primary handler called for nested irq %d\n", irq);
	return IRQ_UNHANDLED;
}

/* Asking the controller to change the line's wake-up state. Descriptor lock held. */
int set_irq_wake_real(struct irq_desc *desc, unsigned int on)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & CHIP_SKIP_SET_WAKE)
		return 0;
	if (!chip->irq_set_wake)
		return -ENXIO;
	return chip->irq_set_wake(&desc->irq_data, on);
}

int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force);

/* Finishing the one-shot: the last thread of the line unmasks it. */
void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action)
{
	if (!istate_test(desc, IRQS_ONESHOT_MASK))
		return;
	const struct irq_chip *chip = desc->irq_data.chip;
	unsigned long flags;
	for (;;) {
		if (chip->irq_bus_lock)
			chip->irq_bus_lock(&desc->irq_data);
		raw_spin_lock_irqsave(&desc->lock, flags);
		/* The primary handler runs on the other CPU and may yet mask or wake. */
		if (!irqd_test(desc, LINE_INPROGRESS))
			break;
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		if (chip->irq_bus_sync_unlock)
			chip->irq_bus_sync_unlock(&desc->irq_data);
		while (line_inprogress(desc))
			;
	}
	if (!test_thread_bit(action, IRQT_RUN)) {
		desc->threads_oneshot &= ~static_cast<unsigned int>(action->thread_mask);
		if (!desc->threads_oneshot && !irqd_test(desc, LINE_DISABLED) && irqd_test(desc, LINE_MASKED))
			unmask_threaded_irq(desc);
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (chip->irq_bus_sync_unlock)
		chip->irq_bus_sync_unlock(&desc->irq_data);
}

void irq_thread_check_affinity(struct irq_desc *desc, struct irqaction *action)
{
	if (!test_and_clear_thread_bit(action, IRQT_AFFINITY))
		return;
	struct cpumask mask;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	mask = desc->irq_data.affinity;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	/* A mask with no active CPU is refused, and the thread keeps the CPUs it has. */
	(void)set_cpus_allowed_ptr(action->thread, &mask);
}

irqreturn_t irq_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
	irqreturn_t ret = action->thread_fn(static_cast<int>(action->irq), action->dev_id);
	irq_finalize_oneshot(desc, action);
	return ret;
}

/* Forced threading: bottom halves off, so softirqs raised by the handler run when it ends. */
irqreturn_t irq_forced_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
	local_bh_disable();
	irqreturn_t ret = irq_thread_fn(desc, action);
	__local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_DISABLE_OFFSET);
	return ret;
}

/* Sleeps until the action has work (true) or the thread is asked to stop (false). */
bool irq_wait_for_interrupt(struct irqaction *action)
{
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		if (test_and_clear_thread_bit(action, IRQT_RUN)) {
			__set_current_state(TASK_RUNNING);
			return true;
		}
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return false;
}

int irq_thread(void *data)
{
	struct irqaction *action = static_cast<struct irqaction *>(data);
	struct irq_desc *desc = irq_to_desc(action->irq);
	irqreturn_t (*step)(struct irq_desc *, struct irqaction *) =
		force_irqthreads && test_thread_bit(action, IRQT_FORCED) ? irq_forced_thread_fn : irq_thread_fn;

	irq_thread_check_affinity(desc, action);
	while (irq_wait_for_interrupt(action)) {
		irq_thread_check_affinity(desc, action);
		if (step(desc, action) == IRQ_CLAIMED)
			__atomic_fetch_add(&desc->threads_handled, 1u, __ATOMIC_SEQ_CST);
		if (__atomic_sub_fetch(&desc->threads_active, 1u, __ATOMIC_SEQ_CST) == 0)
			wake_up_all(&desc->wait_for_threads);
	}
	return 0;
}

void irq_setup_forced_threading(struct irqaction *action)
{
	if (!force_irqthreads)
		return;
	if (action->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT))
		return;
	action->flags |= IRQ_REQ_ONESHOT;
	if (!action->thread_fn) {
		set_thread_bit(action, IRQT_FORCED);
		action->thread_fn = action->handler;
		action->handler = irq_default_primary_handler;
	}
}

void stop_thread(struct irqaction *action)
{
	if (!action->thread)
		return;
	kthread_stop(action->thread);
	put_task_struct(action->thread);
	action->thread = nullptr;
}

/* Installs an action on a line. Called with the chip's bus lock held. */
int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *act)
{
	if (!desc)
		return -EINVAL;
	if (desc->irq_data.chip == &no_irq_chip)
		return -ENOSYS;

	bool nested = irq_settings_test(desc, IRQ_NESTED);
	if (nested) {
		if (!act->thread_fn)
			return -EINVAL;
		act->handler = irq_nested_primary_handler;
	} else if (!irq_settings_test(desc, IRQ_NOTHREAD)) {
		irq_setup_forced_threading(act);
	}

	if (act->thread_fn && !nested) {
		struct task_struct *t = kthread_create_on_node(irq_thread, act, -1, "irq/%d-%s", irq, act->name);
		if (IS_ERR(t))
			return static_cast<int>(PTR_ERR(t));
		struct sched_param param = { .sched_priority = 50 };
		sched_setscheduler_nocheck(t, SCHED_FIFO, &param);
		get_task_struct(t);
		act->thread = t;
		set_thread_bit(act, IRQT_AFFINITY);
	}

	if (desc->irq_data.chip->flags & CHIP_ONESHOT_SAFE)
		act->flags &= ~IRQ_REQ_ONESHOT;

	int ret = 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);

	struct irqaction *old = desc->action;
	bool shared = false;
	unsigned long thread_mask = 0;
	struct irqaction **link = &desc->action;
	if (old) {
		if (!((old->flags & act->flags) & IRQ_REQ_SHARED) ||
		    ((old->flags ^ act->flags) & (IRQ_REQ_TRIGGER_MASK | IRQ_REQ_ONESHOT | IRQ_REQ_PERCPU))) {
			if (!(act->flags & IRQ_REQ_PROBE_SHARED))
				printk(KERN_ERR "genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq,
				       act->flags, act->name, old->flags, old->name);
			ret = -EBUSY;
			goto out_unlock;
		}
		for (struct irqaction *a = old; a; a = a->next) {
			thread_mask |= a->thread_mask;
			link = &a->next;
		}
		shared = true;
	}

	if (act->flags & IRQ_REQ_ONESHOT) {
		if (static_cast<u32>(thread_mask) == ~0u) {
			ret = -EBUSY;
			goto out_unlock;
		}
		act->thread_mask = 1UL << __builtin_ctz(~static_cast<u32>(thread_mask));
	} else if (act->handler == irq_default_primary_handler &&
		   !(desc->irq_data.chip->flags & CHIP_ONESHOT_SAFE)) {
		printk(KERN_ERR "genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", irq);
		ret = -EINVAL;
		goto out_unlock;
	}

	if (!shared) {
		const struct irq_chip *chip = desc->irq_data.chip;
		if (chip->irq_request_resources) {
			ret = chip->irq_request_resources(&desc->irq_data);
			if (ret) {
				printk(KERN_ERR "genirq: Failed to request resources for %s (irq %d) on irqchip %s\n",
				       act->name, irq, chip->name);
				goto out_unlock;
			}
		}
		if (act->flags & IRQ_REQ_TRIGGER_MASK) {
			ret = __irq_set_trigger(desc, irq, act->flags & IRQ_REQ_TRIGGER_MASK);
			if (ret) {
				if (chip->irq_release_resources)
					chip->irq_release_resources(&desc->irq_data);
				goto out_unlock;
			}
		}
		istate_clear(desc, IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT_MASK | IRQS_WAITING);
		irqd_clear(desc, LINE_INPROGRESS);
		if (act->flags & IRQ_REQ_PERCPU) {
			irqd_set(desc, LINE_PER_CPU);
			irq_settings_set(desc, IRQ_PER_CPU);
		}
		if (act->flags & IRQ_REQ_ONESHOT)
			istate_set(desc, IRQS_ONESHOT_MASK);
		if (!irq_settings_test(desc, IRQ_NOAUTOEN))
			irq_startup(desc, true);
		else
			desc->depth = 1;
		if (act->flags & IRQ_REQ_NOBALANCING) {
			irq_settings_set(desc, IRQ_NOBALANCING);
			irqd_set(desc, LINE_NOBALANCING);
		}
		struct cpumask scratch;
		irq_setup_affinity(irq, desc, &scratch);
	} else if ((act->flags & IRQ_REQ_TRIGGER_MASK) &&
		   (act->flags & IRQ_REQ_TRIGGER_MASK) != irq_settings_trigger(desc)) {
		printk(KERN_WARNING "genirq: irq %d uses trigger mode %u; requested %u\n", irq,
		       irq_settings_trigger(desc), act->flags & IRQ_REQ_TRIGGER_MASK);
	}

	act->irq = irq;
	*link = act;
	irq_pm_install_action(desc, act);
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;

	/* A sharer gives a line the spurious detector had disabled another chance. */
	if (shared && istate_test(desc, IRQS_SPURIOUS_OFF)) {
		istate_clear(desc, IRQS_SPURIOUS_OFF);
		__enable_irq(desc, irq);
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	register_irq_proc(irq, desc);
	act->dir = nullptr;
	register_handler_proc(irq, act);
	if (act->thread)
		wake_up_process(act->thread);
	return 0;

out_unlock:
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	stop_thread(act);
	return ret;
}

/* Removes the action with that cookie and returns it, or null. Called with the bus lock held. */
struct irqaction *__free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);

	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	struct irqaction **link = &desc->action;
	struct irqaction *action;
	for (;;) {
		action = *link;
		if (!action) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			raw_spin_unlock_irqrestore(&desc->lock, flags);
			return nullptr;
		}
		if (action->dev_id == dev_id)
			break;
		link = &action->next;
	}
	*link = action->next;
	irq_pm_remove_action(desc, action);
	if (!desc->action) {
		irq_shutdown(desc);
		if (desc->irq_data.chip->irq_release_resources)
			desc->irq_data.chip->irq_release_resources(&desc->irq_data);
	}
	if (WARN_ON_ONCE(desc->affinity_hint))
		desc->affinity_hint = nullptr;
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	unregister_handler_proc(irq, action);
	synchronize_irq(irq);
	stop_thread(action);
	return action;
}

struct irqaction *__free_percpu_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);

	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	struct irqaction *action = desc->action;
	if (!action || action->percpu_dev_id != dev_id) {
		WARN(1, "Trying to free already-free IRQ %d\n", irq);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		return nullptr;
	}
	if (desc->percpu_enabled && !cpumask_empty(desc->percpu_enabled)) {
		WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->percpu_enabled));
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		return nullptr;
	}
	desc->action = nullptr;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return action;
}

void chip_bus_lock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}

void chip_bus_sync_unlock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

void irq_affinity_notify_work(struct work_item *work)
{
	struct irq_affinity_notify *notify = container_of(work, struct irq_affinity_notify, work);
	struct irq_desc *desc = irq_to_desc(notify->irq);
	if (desc) {
		struct cpumask mask;
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		mask = desc->irq_data.affinity;
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		notify->notify(notify, &mask);
	}
	irq_affinity_notify_put(notify);
}

} // namespace

__setup("threadirqs", setup_forced_irqthreads);

extern "C" {

void irq_affinity_notify_put(struct irq_affinity_notify *notify)
{
	if (__atomic_sub_fetch(&notify->refcount, 1u, __ATOMIC_SEQ_CST))
		return;
	if (!WARN_ON(!notify->release))
		notify->release(&notify->refcount);
}

bool synchronize_hardirq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return true;
	__synchronize_hardirq(desc);
	return !threads_active(desc);
}

void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	__synchronize_hardirq(desc);
	if (threads_active(desc))
		wait_event(desc->wait_for_threads, !threads_active(desc));
}

/* Affinity. */

bool irq_can_set_affinity(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || irqd_test(desc, LINE_PER_CPU | LINE_NOBALANCING))
		return false;
	return desc->irq_data.chip && desc->irq_data.chip->irq_set_affinity;
}

int irq_setup_affinity(unsigned int irq, struct irq_desc *desc, struct cpumask *mask)
{
	if (!irq_can_set_affinity(irq))
		return 0;
	const struct cpumask *candidate = &irq_default_affinity;
	if (irqd_test(desc, LINE_AFFINITY_SET)) {
		if (__bitmap_intersects(desc->irq_data.affinity.bits, cpu_online_mask->bits, NR_CPUS))
			candidate = &desc->irq_data.affinity;
		else
			irqd_clear(desc, LINE_AFFINITY_SET);
	}
	bitmap_and(mask->bits, candidate->bits, cpu_online_mask->bits, NR_CPUS);
	return irq_set_affinity_locked(&desc->irq_data, mask, false);
}

int irq_select_affinity_usr(unsigned int irq, struct cpumask *mask)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return 0;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	(void)irq_setup_affinity(irq, desc, mask);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return 0;
}

int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	int ret = irq_set_affinity_locked(&desc->irq_data, mask, force);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return ret;
}

int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	desc->affinity_hint = m;
	__irq_put_desc_unlock(desc, flags, false);
	if (m)
		(void)__irq_set_affinity(irq, m, false);
	return 0;
}

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (notify) {
		notify->irq = irq;
		notify->refcount = 1;
		INIT_WORK(&notify->work, irq_affinity_notify_work);
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	struct irq_affinity_notify *old = desc->affinity_notify;
	desc->affinity_notify = notify;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (old)
		irq_affinity_notify_put(old);
	return 0;
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, 0);
	if (!desc)
		return -EINVAL;
	int ret = -ENOSYS;
	if (desc->irq_data.chip->irq_set_vcpu_affinity)
		ret = desc->irq_data.chip->irq_set_vcpu_affinity(&desc->irq_data, vcpu_info);
	__irq_put_desc_unlock(desc, flags, false);
	return ret;
}

/* Disabling and enabling. */

void __disable_irq(struct irq_desc *desc, unsigned int)
{
	if (!desc->depth++)
		irq_disable(desc);
}

void __enable_irq(struct irq_desc *desc, unsigned int irq)
{
	switch (desc->depth) {
	case 0:
	err_out:
		WARN(1, "Unbalanced enable for IRQ %d\n", irq);
		break;
	case 1:
		if (istate_test(desc, IRQS_SUSPENDED))
			goto err_out;
		irq_settings_set(desc, IRQ_NOPROBE);
		irq_enable(desc);
		check_irq_resend(desc);
		desc->depth = 0;
		break;
	default:
		desc->depth--;
	}
}

int disable_irq_nosync(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	__disable_irq(desc, irq);
	__irq_put_desc_unlock(desc, flags, true);
	return 0;
}

void disable_irq(unsigned int irq)
{
	if (!disable_irq_nosync(irq))
		synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
	if (!disable_irq_nosync(irq))
		return synchronize_hardirq(irq);
	return false;
}

void enable_irq(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return;
	__enable_irq(desc, irq);
	__irq_put_desc_unlock(desc, flags, true);
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, true, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	int ret = 0;
	if (on) {
		if (desc->wake_depth++ == 0) {
			ret = set_irq_wake_real(desc, on);
			if (ret)
				desc->wake_depth = 0;
			else
				irqd_set(desc, LINE_WAKEUP_STATE);
		}
	} else if (desc->wake_depth == 0) {
		WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
	} else if (--desc->wake_depth == 0) {
		ret = set_irq_wake_real(desc, on);
		if (ret)
			desc->wake_depth = 1;
		else
			irqd_clear(desc, LINE_WAKEUP_STATE);
	}
	__irq_put_desc_unlock(desc, flags, true);
	return ret;
}

bool can_request_irq(unsigned int irq, unsigned long irqflags)
{
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, 0);
	if (!desc)
		return false;
	bool can = false;
	if (!irq_settings_test(desc, IRQ_NOREQUEST)) {
		if (!desc->action)
			can = true;
		else if (irqflags & desc->action->flags & IRQ_REQ_SHARED)
			can = true;
	}
	__irq_put_desc_unlock(desc, flags, false);
	return can;
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_desc_is_percpu_devid(desc)))
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action->dev_id == dev_id) {
			if (action->thread)
				__irq_wake_thread(desc, action);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
}

/* Requesting and freeing. */

int setup_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (WARN_ON(irq_desc_is_percpu_devid(desc)))
		return -EINVAL;
	chip_bus_lock(desc);
	int ret = __setup_irq(irq, desc, act);
	chip_bus_sync_unlock(desc);
	return ret;
}

void remove_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc && !WARN_ON(irq_desc_is_percpu_devid(desc)))
		(void)__free_irq(irq, act->dev_id);
}

void free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_desc_is_percpu_devid(desc)))
		return;
	if (WARN_ON(desc->affinity_notify))
		desc->affinity_notify = nullptr;
	chip_bus_lock(desc);
	struct irqaction *action = __free_irq(irq, dev_id);
	kfree(action);
	chip_bus_sync_unlock(desc);
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long irqflags, const char *devname, void *dev_id)
{
	if (((irqflags & IRQ_REQ_SHARED) && !dev_id) ||
	    ((irqflags & IRQ_REQ_COND_SUSPEND) && !(irqflags & IRQ_REQ_SHARED)) ||
	    ((irqflags & IRQ_REQ_COND_SUSPEND) && (irqflags & IRQ_REQ_NO_SUSPEND)))
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || irq_settings_test(desc, IRQ_NOREQUEST))
		return -EINVAL;
	if (WARN_ON(irq_desc_is_percpu_devid(desc)))
		return -EINVAL;
	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}

	struct irqaction *action = static_cast<struct irqaction *>(kzalloc(sizeof(*action), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = static_cast<unsigned int>(irqflags);
	action->name = devname;
	action->dev_id = dev_id;

	chip_bus_lock(desc);
	int ret = __setup_irq(irq, desc, action);
	chip_bus_sync_unlock(desc);
	if (ret)
		kfree(action);
	return ret;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
			    void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (irq_settings_test(desc, IRQ_NESTED)) {
		int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return ret ? ret : 1;
	}
	return request_irq(irq, handler, flags, name, dev_id);
}

/* Per-CPU lines with per-CPU cookies. */

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	unsigned int cpu = irq_this_cpu();
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	type &= IRQ_TRIGGER_SENSE;
	if (type != IRQ_TRIGGER_NONE) {
		int ret = __irq_set_trigger(desc, irq, type);
		if (ret) {
			WARN(1, "failed to set type for IRQ%d\n", irq);
			goto out;
		}
	}
	irq_percpu_enable(desc, cpu);
out:
	__irq_put_desc_unlock(desc, flags, false);
}

void disable_percpu_irq(unsigned int irq)
{
	unsigned int cpu = irq_this_cpu();
	unsigned long flags;
	struct irq_desc *desc = __irq_get_desc_lock(irq, &flags, false, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	irq_percpu_disable(desc, cpu);
	__irq_put_desc_unlock(desc, flags, false);
}

void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc && irq_desc_is_percpu_devid(desc))
		(void)__free_percpu_irq(irq, act->percpu_dev_id);
}

void free_percpu_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_desc_is_percpu_devid(desc))
		return;
	chip_bus_lock(desc);
	kfree(__free_percpu_irq(irq, dev_id));
	chip_bus_sync_unlock(desc);
}

int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_desc_is_percpu_devid(desc))
		return -EINVAL;
	chip_bus_lock(desc);
	int ret = __setup_irq(irq, desc, act);
	chip_bus_sync_unlock(desc);
	return ret;
}

int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname, void *dev_id)
{
	if (!dev_id)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || irq_settings_test(desc, IRQ_NOREQUEST) || !irq_desc_is_percpu_devid(desc))
		return -EINVAL;
	struct irqaction *action = static_cast<struct irqaction *>(kzalloc(sizeof(*action), GFP_KERNEL));
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND;
	action->name = devname;
	action->percpu_dev_id = dev_id;

	chip_bus_lock(desc);
	int ret = __setup_irq(irq, desc, action);
	chip_bus_sync_unlock(desc);
	if (ret)
		kfree(action);
	return ret;
}

} // extern "C"

namespace {

int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	const struct irq_chip *chip = data->chip;
	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;
	int ret = chip->irq_set_affinity(data, mask, force);
	switch (ret) {
	case CHIP_SET_OK:
	case CHIP_SET_DONE:
		data->affinity = *mask;
		[[fallthrough]];
	case CHIP_SET_NOCOPY:
		for (struct irqaction *a = desc->action; a; a = a->next)
			if (a->thread)
				set_thread_bit(a, IRQT_AFFINITY);
		ret = 0;
		break;
	default:
		break;
	}
	if (desc->affinity_notify) {
		__atomic_fetch_add(&desc->affinity_notify->refcount, 1u, __ATOMIC_SEQ_CST);
		/* Already queued: that run drops one reference, this one is dropped here. */
		if (!schedule_work(&desc->affinity_notify->work))
			irq_affinity_notify_put(desc->affinity_notify);
	}
	irqd_set(desc, LINE_AFFINITY_SET);
	return ret;
}

} // namespace
