/*
 * The periodic tick: installs each CPU's best clock-event device as its
 * tick device, drives it at 1000 Hz (emulating the period with one-shot
 * programming where the device has no periodic mode), and on the CPU with
 * the jiffies duty advances jiffies_64 and the wall time.  Also the local
 * tick's suspend, resume and suspend-to-idle freezing.  Relies on the
 * clock-event framework, timekeeping and update_process_times; the switch
 * to tickless mode is tick-sched.cpp's.
 */
#include "tick-internal.h"

#include <asm/irq_regs.h>

#include <vexor/atomic.h>
#include <vexor/bug.h>
#include <vexor/clockchips.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/interrupt.h>
#include <vexor/irqflags.h>
#include <vexor/smp.h>
#include <vexor/timekeeping.h>
#include <vexor/timer.h>

extern "C" {
DEFINE_PER_CPU(struct tick_device, tick_cpu_device);
}

namespace {

/* CPUs frozen by suspend-to-idle. */
unsigned int tick_freeze_depth;
DEFINE_RAW_SPINLOCK(tick_freeze_lock);

struct tick_device *this_tick_device()
{
	return this_cpu_ptr(&tick_cpu_device);
}

bool mask_is_only(const struct cpumask *mask, unsigned int cpu)
{
	return cpumask_weight(mask) == 1 && cpumask_test_cpu(cpu, mask);
}

bool masks_equal(const struct cpumask *a, const struct cpumask *b)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, a) != cpumask_test_cpu(cpu, b))
			return false;
	return true;
}

void tick_periodic(unsigned int cpu)
{
	/*
	 * A duty left by a CPU that stopped its tick is taken by whichever CPU
	 * ticks next, periodic ones too: a CPU still periodic (just started,
	 * or brought back up) must not wait with frozen jiffies until the
	 * tickless one wakes.
	 */
	if (tick_do_timer_cpu == TICK_DO_TIMER_NONE)
		tick_do_timer_cpu = (int)cpu;
	if (tick_do_timer_cpu == (int)cpu) {
		write_seqlock(&jiffies_lock);
		tick_next_period += tick_period;
		/* Once tickless CPUs count from it, this tick is one of theirs too. */
		if (last_jiffies_update)
			last_jiffies_update += tick_period;
		do_timer(1);
		write_sequnlock(&jiffies_lock);
		update_wall_time();
	}
	update_process_times(tick_user_tick());
}

bool tick_check_percpu(struct clock_event_device *curdev, struct clock_event_device *newdev,
		       unsigned int cpu)
{
	if (!cpumask_test_cpu(cpu, newdev->cpus))
		return false;
	if (mask_is_only(newdev->cpus, cpu))
		return true;
	if (curdev && mask_is_only(curdev->cpus, cpu))
		return false;
	return true;
}

bool tick_check_preferred(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
		if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT))
			return false;
		if (tick_oneshot_mode_active())
			return false;
	}
	return !curdev || newdev->rating > curdev->rating || !masks_equal(curdev->cpus, newdev->cpus);
}

void tick_setup_device(struct tick_device *td, struct clock_event_device *newdev, unsigned int cpu)
{
	void (*handler)(struct clock_event_device *) = nullptr;
	ktime_t next_event = 0;

	if (!td->event_device) {
		if (tick_do_timer_cpu == TICK_DO_TIMER_BOOT) {
			tick_do_timer_cpu = (int)cpu;
			tick_next_period = ktime_get();
			tick_period = NSEC_PER_MSEC;
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		handler = td->event_device->event_handler;
		next_event = td->event_device->next_event;
		td->event_device->event_handler = clockevents_handle_noop;
	}

	td->event_device = newdev;
	if (!mask_is_only(newdev->cpus, cpu) && newdev->irq >= 0)
		(void)__irq_set_affinity((unsigned int)newdev->irq, cpumask_of(cpu), false);

	if (td->mode == TICKDEV_MODE_PERIODIC) {
		newdev->event_handler = tick_handle_periodic;
		tick_setup_periodic(newdev);
	} else {
		newdev->event_handler = handler;
		clockevents_switch_state(newdev, CLOCK_EVT_STATE_ONESHOT);
		(void)clockevents_program_event(newdev, next_event, true);
	}
}

} // namespace

extern "C" {

void tick_setup_periodic(struct clock_event_device *dev)
{
	if (dev->features & CLOCK_EVT_FEAT_DUMMY)
		return;
	if (dev->features & CLOCK_EVT_FEAT_PERIODIC) {
		clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
		return;
	}
	ktime_t next;
	unsigned int seq;
	do {
		seq = read_seqbegin(&jiffies_lock);
		next = tick_next_period;
	} while (read_seqretry(&jiffies_lock, seq));

	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	for (;;) {
		if (!clockevents_program_event(dev, next, false))
			return;
		next += tick_period;
	}
}

/* A tick called outside an interrupt (no frame) is charged to the kernel. */
int tick_user_tick(void)
{
	const struct pt_regs *regs = get_irq_regs();
	return regs && user_mode(regs);
}

seqlock_t jiffies_lock = { SEQCNT_ZERO, __RAW_SPIN_LOCK_UNLOCKED(jiffies_lock.lock) };
ktime_t tick_period;
ktime_t tick_next_period;
int tick_do_timer_cpu = TICK_DO_TIMER_BOOT;

u64 get_jiffies_64(void)
{
	u64 ret;
	unsigned int seq;
	do {
		seq = read_seqbegin(&jiffies_lock);
		ret = jiffies_64;
	} while (read_seqretry(&jiffies_lock, seq));
	return ret;
}

void tick_init(void)
{
}

struct tick_device *tick_get_device(int cpu)
{
	return &per_cpu(tick_cpu_device, cpu);
}

int tick_is_oneshot_available(void)
{
	const struct clock_event_device *dev = this_tick_device()->event_device;
	return dev && (dev->features & CLOCK_EVT_FEAT_ONESHOT);
}

int tick_oneshot_mode_active(void)
{
	unsigned long flags;
	local_irq_save(flags);
	const int ret = this_tick_device()->mode == TICKDEV_MODE_ONESHOT;
	local_irq_restore(flags);
	return ret;
}

void tick_handle_periodic(struct clock_event_device *dev)
{
	const unsigned int cpu = smp_processor_id();
	ktime_t next = dev->next_event;

	tick_periodic(cpu);

	if (dev->event_handler != tick_handle_periodic || dev->state != CLOCK_EVT_STATE_ONESHOT)
		return;
	for (;;) {
		next += tick_period;
		if (!clockevents_program_event(dev, next, false))
			return;
		/*
		 * Missed: with a clock source that runs by itself, account the
		 * missed tick; with the jiffies source only the tick moves time,
		 * so the loop would never catch up.
		 */
		if (timekeeping_valid_for_hres())
			tick_periodic(cpu);
	}
}

bool tick_check_replacement(struct clock_event_device *curdev, struct clock_event_device *newdev)
{
	if (!tick_check_percpu(curdev, newdev, smp_processor_id()))
		return false;
	return tick_check_preferred(curdev, newdev);
}

void tick_check_new_device(struct clock_event_device *newdev)
{
	const unsigned int cpu = smp_processor_id();
	if (!cpumask_test_cpu(cpu, newdev->cpus))
		return;
	struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
	struct clock_event_device *curdev = td->event_device;

	if (!tick_check_percpu(curdev, newdev, cpu))
		return;
	if (!tick_check_preferred(curdev, newdev))
		return;

	clockevents_exchange_device(curdev, newdev);
	tick_setup_device(td, newdev, cpu);
	if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
		tick_oneshot_notify();
}

void tick_install_replacement(struct clock_event_device *newdev)
{
	const unsigned int cpu = smp_processor_id();
	struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
	clockevents_exchange_device(td->event_device, newdev);
	tick_setup_device(td, newdev, cpu);
	if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
		tick_oneshot_notify();
}

void tick_clock_notify(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		__atomic_fetch_or(&per_cpu(tick_cpu_sched, cpu).clocks_changed, 1ul, __ATOMIC_SEQ_CST);
}

void tick_oneshot_notify(void)
{
	__atomic_fetch_or(&this_cpu_ptr(&tick_cpu_sched)->clocks_changed, 1ul, __ATOMIC_SEQ_CST);
}

int tick_program_event(ktime_t expires, int force)
{
	struct clock_event_device *dev = this_tick_device()->event_device;
	if (expires == KTIME_MAX) {
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
		return 0;
	}
	if (dev->state == CLOCK_EVT_STATE_ONESHOT_STOPPED)
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	return clockevents_program_event(dev, expires, force != 0);
}

void tick_handover_do_timer(void)
{
	if (tick_do_timer_cpu == (int)smp_processor_id()) {
		const unsigned int cpu = cpumask_first(cpu_online_mask);
		tick_do_timer_cpu = cpu < NR_CPUS ? (int)cpu : TICK_DO_TIMER_NONE;
	}
}

void tick_shutdown(unsigned int cpu)
{
	struct tick_device *td = &per_cpu(tick_cpu_device, cpu);
	struct clock_event_device *dev = td->event_device;
	td->mode = TICKDEV_MODE_PERIODIC;
	if (dev) {
		/* The CPU is gone: mark the device detached without touching it. */
		dev->mode = CLOCK_EVT_MODE_UNUSED;
		dev->state = CLOCK_EVT_STATE_DETACHED;
		clockevents_exchange_device(dev, nullptr);
		dev->event_handler = clockevents_handle_noop;
		td->event_device = nullptr;
	}
}

void tick_suspend(void)
{
	struct clock_event_device *dev = this_tick_device()->event_device;
	if (dev)
		clockevents_shutdown(dev);
}

void tick_resume(void)
{
	struct tick_device *td = this_tick_device();
	struct clock_event_device *dev = td->event_device;
	if (!dev)
		return;
	clockevents_tick_resume(dev);
	if (td->mode == TICKDEV_MODE_PERIODIC) {
		tick_setup_periodic(dev);
	} else {
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
		(void)clockevents_program_event(dev, ktime_get(), true);
	}
}

int tick_broadcast_oneshot_control(int)
{
	/* No broadcast device: a device that stops in deep idle cannot be covered. */
	const struct clock_event_device *dev = this_tick_device()->event_device;
	return dev && (dev->features & CLOCK_EVT_FEAT_C3STOP) ? -EBUSY : 0;
}

/* Suspend-to-idle: the last CPU to freeze suspends timekeeping, the others only their tick. */
void tick_freeze(void)
{
	raw_spin_lock(&tick_freeze_lock);
	tick_freeze_depth++;
	if (tick_freeze_depth == num_online_cpus())
		timekeeping_suspend();
	else
		tick_suspend();
	raw_spin_unlock(&tick_freeze_lock);
}

void tick_unfreeze(void)
{
	raw_spin_lock(&tick_freeze_lock);
	if (tick_freeze_depth == num_online_cpus())
		timekeeping_resume();
	else
		tick_resume();
	tick_freeze_depth--;
	raw_spin_unlock(&tick_freeze_lock);
}

} // extern "C"
