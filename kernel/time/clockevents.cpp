/*
 * The clock-event framework: converts nanosecond deltas into device ticks,
 * programs the devices, moves them between their states and keeps the
 * lists of registered and released devices, offering each new one to the
 * tick layer.  A CPU's tick device is programmed only by that CPU with
 * interrupts off; the lists are guarded by clockevents_lock.
 */
#include <vexor/clockchips.h>

#include <vexor/bug.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/math64.h>
#include <vexor/printk.h>
#include <vexor/smp.h>
#include <vexor/spinlock.h>
#include <vexor/tick.h>
#include <vexor/timekeeping.h>

namespace {

LIST_HEAD(clockevent_devices);
LIST_HEAD(clockevents_released);
DEFINE_RAW_SPINLOCK(clockevents_lock);

u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
	if (WARN_ON(!evt->mult))
		evt->mult = 1;
	u64 clc = (u64)latch << evt->shift;
	if ((clc >> evt->shift) != (u64)latch)
		clc = ~0ULL;
	const u64 rnd = (u64)evt->mult - 1;
	/*
	 * Round up so that converting back never falls short of latch, unless
	 * that overflows or, for the upper limit of a device faster than 1 GHz,
	 * would exceed what the device can take.
	 */
	if ((clc >> evt->shift) == (u64)latch && (!ismax || evt->mult <= (1ULL << evt->shift)) &&
	    clc + rnd >= clc)
		clc += rnd;
	clc = div_u64(clc, evt->mult);
	return clc > 1000 ? clc : 1000;
}

/*
 * A forced event must not be lost: a device that refuses a delta (the time
 * passed before it was armed, as when the emulator's CPU is held up) would
 * otherwise stay silent until its counter wraps, which for a tickless CPU
 * is a wait of many seconds.  So retry, doubling the delta for this event
 * every three refusals, up to the device's maximum.
 */
int clockevents_program_min_delta(struct clock_event_device *dev)
{
	u64 delta = dev->min_delta_ns;
	for (int tries = 0;;) {
		dev->next_event = ktime_get() + (ktime_t)delta;
		if (dev->state == CLOCK_EVT_STATE_SHUTDOWN)
			return 0;
		dev->retries++;
		const u64 clc = (delta * dev->mult) >> dev->shift;
		const int rc = dev->set_next_event((unsigned long)clc, dev);
		if (!rc)
			return 0;
		if (++tries < 3)
			continue;
		if (delta >= dev->max_delta_ns)
			return rc;
		tries = 0;
		delta = delta ? delta * 2 : NSEC_PER_USEC;
		if (delta > dev->max_delta_ns)
			delta = dev->max_delta_ns;
	}
}

int set_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (dev->set_mode) {
		if (state > CLOCK_EVT_STATE_ONESHOT)
			return -ENOSYS;
		dev->set_mode((enum clock_event_mode)state, dev);
		dev->mode = (enum clock_event_mode)state;
		return 0;
	}
	if (dev->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;

	switch (state) {
	case CLOCK_EVT_STATE_DETACHED:
	case CLOCK_EVT_STATE_SHUTDOWN:
		return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
	case CLOCK_EVT_STATE_PERIODIC:
		if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
			return -ENOSYS;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
	case CLOCK_EVT_STATE_ONESHOT:
		if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
			return -ENOSYS;
		return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
	case CLOCK_EVT_STATE_ONESHOT_STOPPED:
		if (WARN_ONCE(dev->state != CLOCK_EVT_STATE_ONESHOT, "Current state: %d\n", (int)dev->state))
			return -EINVAL;
		return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
	}
	return -ENOSYS;
}

/* Released devices are offered again, since a new one may have changed the picture. */
void clockevents_notify_released()
{
	while (!list_empty(&clockevents_released)) {
		struct clock_event_device *dev =
			container_of(clockevents_released.next, struct clock_event_device, list);
		list_del(&dev->list);
		list_add(&dev->list, &clockevent_devices);
		tick_check_new_device(dev);
	}
}

} // namespace

extern "C" {

u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
	return cev_delta2ns(latch, evt, false);
}

void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (dev->state == state)
		return;
	if (set_state(dev, state))
		return;
	dev->state = state;
	if (state == CLOCK_EVT_STATE_ONESHOT && WARN_ONCE(!dev->mult, "Current state: %d\n", (int)state))
		dev->mult = 1;
}

void clockevents_shutdown(struct clock_event_device *dev)
{
	clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
	dev->next_event = KTIME_MAX;
}

void clockevents_tick_resume(struct clock_event_device *dev)
{
	if (dev->set_mode) {
		dev->set_mode(CLOCK_EVT_MODE_RESUME, dev);
		dev->mode = CLOCK_EVT_MODE_RESUME;
	} else if (dev->tick_resume) {
		(void)dev->tick_resume(dev);
	}
}

int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
	if (WARN_ON_ONCE(expires < 0))
		return -ETIME;
	dev->next_event = expires;
	if (dev->state == CLOCK_EVT_STATE_SHUTDOWN)
		return 0;
	WARN_ONCE(dev->state != CLOCK_EVT_STATE_ONESHOT, "Current state: %d\n", (int)dev->state);

	if (dev->features & CLOCK_EVT_FEAT_KTIME)
		return dev->set_next_ktime(expires, dev);

	s64 delta = expires - ktime_get();
	if (delta <= 0)
		return force ? clockevents_program_min_delta(dev) : -ETIME;

	u64 d = (u64)delta;
	if (d > dev->max_delta_ns)
		d = dev->max_delta_ns;
	if (d < dev->min_delta_ns)
		d = dev->min_delta_ns;
	const u64 clc = (d * dev->mult) >> dev->shift;
	const int rc = dev->set_next_event((unsigned long)clc, dev);
	return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

void clockevents_register_device(struct clock_event_device *dev)
{
	if (dev->set_mode) {
		WARN_ON(dev->set_state_periodic || dev->set_state_oneshot || dev->set_state_shutdown ||
			dev->tick_resume || dev->set_state_oneshot_stopped);
		WARN_ON(dev->mode);
	}
	dev->state = CLOCK_EVT_STATE_DETACHED;
	if (!dev->cpus) {
		WARN_ON(cpumask_weight(cpu_possible_mask) > 1);
		dev->cpus = cpumask_of(smp_processor_id());
	}

	unsigned long flags;
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	list_add(&dev->list, &clockevent_devices);
	tick_check_new_device(dev);
	clockevents_notify_released();
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_config(struct clock_event_device *dev, u32 freq)
{
	if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return;
	u64 sec = dev->max_delta_ticks / freq;
	if (!sec)
		sec = 1;
	else if (sec > 600 && dev->max_delta_ticks > 0xffffffffUL)
		sec = 600;
	clocks_calc_mult_shift(&dev->mult, &dev->shift, (u32)NSEC_PER_SEC, freq, (u32)sec);
	dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
	dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta)
{
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	clockevents_config(dev, freq);
	clockevents_register_device(dev);
}

int clockevents_update_freq(struct clock_event_device *dev, u32 freq)
{
	unsigned long flags;
	int ret = 0;
	local_irq_save(flags);
	clockevents_config(dev, freq);
	if (dev->state == CLOCK_EVT_STATE_ONESHOT) {
		ret = clockevents_program_event(dev, dev->next_event, false);
	} else if (dev->state == CLOCK_EVT_STATE_PERIODIC && !(dev->features & CLOCK_EVT_FEAT_DUMMY)) {
		if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
			ret = -ENOSYS;
		else
			ret = set_state(dev, CLOCK_EVT_STATE_PERIODIC);
	}
	local_irq_restore(flags);
	return ret;
}

void clockevents_handle_noop(struct clock_event_device *)
{
}

void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_dev)
{
	if (old) {
		clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
		list_del(&old->list);
		list_add(&old->list, &clockevents_released);
	}
	if (new_dev) {
		WARN_ON(new_dev->state != CLOCK_EVT_STATE_DETACHED);
		clockevents_shutdown(new_dev);
	}
}

void tick_cleanup_dead_cpu(int cpu)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&clockevents_lock, flags);
	tick_shutdown((unsigned int)cpu);
	/* Released devices are forgotten; the dead CPU's own ones register again when it comes up. */
	while (!list_empty(&clockevents_released))
		list_del(clockevents_released.next);
	for (struct list_head *pos = clockevent_devices.next, *n = pos->next; pos != &clockevent_devices;
	     pos = n, n = pos->next) {
		struct clock_event_device *dev = container_of(pos, struct clock_event_device, list);
		if (cpumask_test_cpu((unsigned int)cpu, dev->cpus) && cpumask_weight(dev->cpus) == 1) {
			BUG_ON(dev->state != CLOCK_EVT_STATE_DETACHED);
			list_del(&dev->list);
		}
	}
	raw_spin_unlock_irqrestore(&clockevents_lock, flags);
}

void clockevents_suspend(void)
{
	for (struct list_head *pos = clockevent_devices.prev; pos != &clockevent_devices; pos = pos->prev) {
		struct clock_event_device *dev = container_of(pos, struct clock_event_device, list);
		if (dev->suspend && dev->state != CLOCK_EVT_STATE_DETACHED)
			dev->suspend(dev);
	}
}

void clockevents_resume(void)
{
	for (struct list_head *pos = clockevent_devices.next; pos != &clockevent_devices; pos = pos->next) {
		struct clock_event_device *dev = container_of(pos, struct clock_event_device, list);
		if (dev->resume && dev->state != CLOCK_EVT_STATE_DETACHED)
			dev->resume(dev);
	}
}

} // extern "C"
