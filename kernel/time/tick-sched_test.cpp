/*
 * Tickless idle on the machine, in process 1 with both CPUs up and the
 * board's clock source current: every CPU runs in nohz mode, an idle CPU
 * takes (almost) no tick interrupts over a sleep and still has jiffies
 * right when it wakes, a wheel timer fires on a CPU whose tick is
 * stopped, the next-event search picks the earlier of the wheel and the
 * hrtimers, and the jiffies catch-up counts whole periods only.  The test
 * task pins itself to one CPU so that "this CPU" stays the same.
 */
#include "tick-internal.h"

#include <vexor/clockchips.h>
#include <vexor/completion.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/delay.h>
#include <vexor/hrtimer.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/kernel_stat.h>
#include <vexor/ktest.h>
#include <vexor/math64.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/timekeeping.h>
#include <vexor/timer.h>

namespace {

unsigned int tick_irqs(unsigned int cpu)
{
	return kstat_irqs_cpu((unsigned int)tick_get_device((int)cpu)->event_device->irq, (int)cpu);
}

/* jiffies_64 brought up to the monotonic clock, read with interrupts off. */
void jiffies_now(u64 *j, ktime_t *now)
{
	unsigned long flags;
	local_irq_save(flags);
	*now = ktime_get();
	tick_do_update_jiffies64(*now);
	*j = get_jiffies_64();
	local_irq_restore(flags);
}

struct fired {
	struct completion done;
	u64 at_jiffies;
	ktime_t at;
	unsigned int cpu;
};

fired timer_fired;

void note_fired(unsigned long)
{
	timer_fired.at_jiffies = get_jiffies_64();
	timer_fired.at = ktime_get();
	timer_fired.cpu = smp_processor_id();
	complete(&timer_fired.done);
}

enum hrtimer_restart hr_nothing(struct hrtimer *)
{
	return HRTIMER_NORESTART;
}

ktime_t round_up_to_tick(ktime_t t)
{
	return (ktime_t)div_u64((u64)t + NSEC_PER_MSEC - 1, NSEC_PER_MSEC) * (ktime_t)NSEC_PER_MSEC;
}

} // namespace

KTEST(tick, every_cpu_runs_tickless, KTEST_STAGE_LATE)
{
	KT_EXPECT(t, tick_nohz_active & 1);
	unsigned int cpu;
	/* Each CPU switches at one of its own ticks after the clock source allows it. */
	const ktime_t give_up = ktime_get() + 10 * (ktime_t)NSEC_PER_SEC;
	while (ktime_get() < give_up) {
		bool all = true;
		for_each_online_cpu(cpu)
			all = all && tick_get_tick_sched((int)cpu)->nohz_mode == (int)NOHZ_MODE_LOWRES;
		if (all)
			break;
		msleep(5);
	}
	for_each_online_cpu(cpu) {
		KT_EXPECT_EQ(t, tick_get_tick_sched((int)cpu)->nohz_mode, (int)NOHZ_MODE_LOWRES);
		KT_EXPECT(t, tick_get_device((int)cpu)->mode == TICKDEV_MODE_ONESHOT);
	}
	/* Idle statistics exist once nohz is active. */
	KT_EXPECT(t, get_cpu_idle_time_us(0, nullptr) != ~0ull);
}

KTEST(tick, idle_cpu_stops_its_tick_and_jiffies_catch_up, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	struct tick_sched *ts = tick_get_tick_sched((int)pin.cpu);

	/*
	 * Work left by earlier tests (RCU callbacks, kernel threads) may keep
	 * the tick running for a while: a few tries, one quiet sleep suffices.
	 */
	bool quiet = false;
	for (int attempt = 0; attempt < 10 && !quiet; attempt++) {
		u64 j0, j1;
		ktime_t t0, t1;
		const unsigned long sleeps = ts->idle_sleeps;
		const unsigned int irqs = tick_irqs(pin.cpu);
		jiffies_now(&j0, &t0);
		msleep(200);
		const u64 woke_at = get_jiffies_64();
		const unsigned int taken = tick_irqs(pin.cpu) - irqs;
		jiffies_now(&j1, &t1);

		/* The sleep itself ends on jiffies, counted while the tick was stopped. */
		KT_EXPECT(t, woke_at - j0 >= 200);
		/* Jiffies and the monotonic clock agree after the idle stretch (one period of rounding). */
		const s64 by_clock = (s64)div_u64((u64)(t1 - t0), NSEC_PER_MSEC);
		const s64 by_jiffies = (s64)(j1 - j0);
		KT_EXPECT(t, by_jiffies >= by_clock - 1 && by_jiffies <= by_clock + 1);
		/* A running tick would have interrupted about 200 times. */
		quiet = taken < 100 && ts->idle_sleeps > sleeps;
	}
	KT_EXPECT(t, quiet);
}

/*
 * On this CPU and on the other one, which sleeps with its tick stopped
 * meanwhile and must be told about a timer queued from here; one jiffy
 * (due within the period that stays ticking) and a longer wait.
 */
KTEST(tick, timer_fires_on_a_tickless_cpu, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	static timer_list timer;
	static const unsigned long delays[] = { 1, 50 };
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		for (const unsigned long delay : delays) {
			msleep(20);	/* time for the target to go idle again */
			init_completion(&timer_fired.done);
			setup_timer(&timer, note_fired, 0);
			/*
			 * The jiffy counted from began at the last update: jiffies
			 * lag the clock when a loaded host delays the ticks, so a
			 * clock read here may lie well into the jiffy.
			 */
			u64 start;
			ktime_t jiffy_began;
			unsigned int seq;
			do {
				seq = read_seqbegin(&jiffies_lock);
				start = get_jiffies_64();
				jiffy_began = last_jiffies_update;
			} while (read_seqretry(&jiffies_lock, seq));
			const ktime_t started = ktime_get();
			timer.expires = (unsigned long)start + delay;
			add_timer_on(&timer, (int)cpu);
			KT_EXPECT(t, wait_for_completion_timeout(&timer_fired.done, 30 * HZ) != 0);

			KT_EXPECT_EQ(t, timer_fired.cpu, cpu);
			KT_EXPECT(t, timer_fired.at_jiffies >= start + delay);
			KT_EXPECT(t, timer_fired.at - jiffy_began >= (ktime_t)delay * (ktime_t)(NSEC_PER_SEC / HZ));
			/*
			 * Not held back by a stopped tick to a far deadline: the
			 * device's longest delta (about 13 s) or the counter's wrap.
			 */
			KT_EXPECT(t, timer_fired.at - started < 6 * (ktime_t)NSEC_PER_SEC);
			(void)del_timer_sync(&timer);
		}
	}
}

KTEST(tick, next_event_is_the_earlier_of_wheel_and_hrtimer, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	static timer_list wheel;
	static struct hrtimer hr;
	setup_timer(&wheel, note_fired, 0);
	hrtimer_init(&hr, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_PINNED);
	hr.function = hr_nothing;

	/* With interrupts off nothing expires or moves while the events are compared. */
	unsigned long flags;
	local_irq_save(flags);
	const u64 basem = (u64)ktime_get();
	const unsigned long basej = jiffies;
	const u64 before = get_next_timer_interrupt(basej, basem);

	wheel.expires = basej + 100;
	add_timer_on(&wheel, (int)pin.cpu);
	const ktime_t wheel_at = (ktime_t)basem + 100 * (ktime_t)NSEC_PER_MSEC;
	const ktime_t hr_near = (ktime_t)basem + 30 * (ktime_t)NSEC_PER_MSEC + 123;
	hrtimer_start(&hr, hr_near, HRTIMER_MODE_ABS_PINNED);
	const u64 with_near_hr = get_next_timer_interrupt(basej, basem);

	hrtimer_start(&hr, (ktime_t)basem + 300 * (ktime_t)NSEC_PER_MSEC, HRTIMER_MODE_ABS_PINNED);
	const u64 with_far_hr = get_next_timer_interrupt(basej, basem);

	(void)hrtimer_try_to_cancel(&hr);
	(void)del_timer(&wheel);
	local_irq_restore(flags);

	/* The hrtimer's expiry is rounded up to the tick that can run it. */
	const u64 near = (u64)round_up_to_tick(hr_near);
	KT_EXPECT_EQ(t, with_near_hr, before < near ? before : near);
	KT_EXPECT_EQ(t, with_far_hr, before < (u64)wheel_at ? before : (u64)wheel_at);
}

/* Regression: a catch-up over 2.5 periods must count 2 and keep the half period for later. */
KTEST(tick, jiffies_catch_up_counts_whole_periods, KTEST_STAGE_LATE)
{
	bool checked = false;
	/* Another CPU's catch-up may slip in between: retry until one pass ran alone. */
	for (int attempt = 0; attempt < 20 && !checked; attempt++) {
		unsigned long flags;
		local_irq_save(flags);
		const unsigned int seq = read_seqbegin(&jiffies_lock);
		const ktime_t last = last_jiffies_update;
		const u64 j = jiffies_64;
		tick_do_update_jiffies64(last + 5 * tick_period / 2);
		const ktime_t last_after = last_jiffies_update;
		const u64 j_after = jiffies_64;
		const ktime_t next_period = tick_next_period;
		const bool alone = jiffies_lock.seqcount.sequence == seq + 2;
		local_irq_restore(flags);
		if (!alone)
			continue;
		KT_EXPECT_EQ(t, j_after - j, 2ull);
		KT_EXPECT_EQ(t, last_after - last, 2 * tick_period);
		KT_EXPECT_EQ(t, next_period, last_after + tick_period);
		checked = true;
	}
	KT_EXPECT(t, checked);
}

/* Booted with "nohz=off" (a boot of its own): every CPU stays periodic and the tick never stops. */
KTEST_MANUAL(tick, nohz_off_keeps_every_cpu_periodic, KTEST_STAGE_LATE)
{
	KT_EXPECT_EQ(t, tick_nohz_enabled, 0);
	KT_EXPECT_EQ(t, tick_nohz_active, 0ul);
	KT_EXPECT_EQ(t, get_cpu_idle_time_us(0, nullptr), ~0ull);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		KT_EXPECT_EQ(t, tick_get_tick_sched((int)cpu)->nohz_mode, (int)NOHZ_MODE_INACTIVE);
		KT_EXPECT(t, tick_get_device((int)cpu)->mode == TICKDEV_MODE_PERIODIC);
	}

	/* The CPU with the jiffies duty keeps ticking through a sleep. */
	const int duty = tick_do_timer_cpu;
	KT_ASSERT(t, duty >= 0);
	const struct cpumask saved = current->cpus_allowed;
	KT_ASSERT(t, set_cpus_allowed_ptr(current, cpumask_of((unsigned int)duty)) == 0);
	/*
	 * A stopped tick would take one or two interrupts for the whole sleep.
	 * The sleep is long: a host that holds the board back makes one late
	 * tick advance jiffies by several, so a short one may see few ticks.
	 */
	const unsigned int irqs = tick_irqs((unsigned int)duty);
	msleep(1000);
	KT_EXPECT(t, tick_irqs((unsigned int)duty) - irqs >= 10);
	KT_EXPECT_EQ(t, tick_get_tick_sched(duty)->tick_stopped, 0);
	KT_EXPECT(t, set_cpus_allowed_ptr(current, &saved) == 0);
}

/*
 * CPU 1 down and up twice (in the hotplug boot): the dead CPU's device is
 * released and registered again at up, not left installed (a second
 * registration would link it twice); the CPU starts periodic, goes
 * tickless again, serves its timers and lets grace periods end.  The up
 * follows the down at once: it must not reset the idle task while the
 * dying CPU still runs on it.
 */
KTEST_MANUAL(tick, cpu1_down_and_up_reinstalls_its_tick_device, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, cpu_online(1));
	static timer_list timer;
	for (int round = 0; round < 2; round++) {
		KT_ASSERT(t, cpu_down(1) == 0);
		KT_EXPECT(t, tick_get_device(1)->event_device == nullptr);
		KT_EXPECT(t, tick_get_tick_sched(1)->nohz_mode == (int)NOHZ_MODE_INACTIVE);
		KT_EXPECT(t, tick_do_timer_cpu != 1);
		KT_ASSERT(t, cpu_up(1) == 0);

		const struct clock_event_device *dev = tick_get_device(1)->event_device;
		KT_ASSERT(t, dev != nullptr);
		KT_EXPECT_STREQ(t, dev->name, "MIPS");
		KT_EXPECT(t, cpumask_test_cpu(1, dev->cpus) && cpumask_weight(dev->cpus) == 1);

		const ktime_t give_up = ktime_get() + 10 * (ktime_t)NSEC_PER_SEC;
		while (tick_get_tick_sched(1)->nohz_mode != (int)NOHZ_MODE_LOWRES && ktime_get() < give_up)
			msleep(5);
		KT_EXPECT_EQ(t, tick_get_tick_sched(1)->nohz_mode, (int)NOHZ_MODE_LOWRES);
		KT_EXPECT(t, tick_get_device(1)->mode == TICKDEV_MODE_ONESHOT);

		init_completion(&timer_fired.done);
		setup_timer(&timer, note_fired, 0);
		const ktime_t started = ktime_get();
		timer.expires = jiffies + 20;
		add_timer_on(&timer, 1);
		const unsigned long left = wait_for_completion_timeout(&timer_fired.done, 30 * HZ);
		KT_EXPECT(t, left != 0);
		KT_EXPECT_EQ(t, timer_fired.cpu, 1u);
		KT_EXPECT(t, timer_fired.at - started < 6 * (ktime_t)NSEC_PER_SEC);
		(void)del_timer_sync(&timer);

		/* CPU 1 takes part in grace periods again. */
		synchronize_sched();
	}
}
