/*
 * High-resolution timers in tick mode on the host: the per-clock queue
 * order and firing at the first tick after the soft expiry, saturating
 * additions and the division helper, forwarding and restart, cancelling
 * against a running callback, the next-event answer, wall-clock offsets,
 * moving between CPUs, and the sleeps built on them.  The clock is the
 * tick count (the weak stand-in), with a wall-clock offset the test sets.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "time_services.h"
#include "host_rename.h"
#include <vexor/cpu.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/hrtimer.h>
#include <vexor/jiffies.h>
#include <vexor/notifier.h>
#include <vexor/sched.h>
#include <vexor/softirq.h>
#include <vexor/time.h>
#include <vexor/timer.h>
#include <vexor/irqflags.h>
#include <vexor/preempt.h>
#include <vexor/timekeeping.h>
#include <asm/uaccess.h>

namespace {

ktime_t real_offset;
std::vector<std::pair<int, ktime_t>> fired;	/* (id, clock when run) */

struct probe {
	hrtimer timer;
	int id;
	enum hrtimer_restart (*then)(probe *p);
};

enum hrtimer_restart probe_fn(hrtimer *timer)
{
	probe *p = container_of(timer, probe, timer);
	fired.push_back({ p->id, ktime_get() });
	return p->then ? p->then(p) : HRTIMER_NORESTART;
}

constexpr ktime_t ms = NSEC_PER_MSEC;

class Hrtimer : public ::testing::Test {
protected:
	void SetUp() override
	{
		tsvc::reset();
		tsvc::cpu = 0;
		host_preempt_word = 0;
		host_irqs_off = 0;
		fired.clear();
		real_offset = 0;
		*tsvc::self() = {};
		set_now(1000 * ms);
		tsvc::cpu_notifiers.clear();
		hrtimers_init();
		ASSERT_EQ(tsvc::cpu_notifiers.size(), 1u);
		notify(CPU_UP_PREPARE, 1);
		for (unsigned int c = 0; c < NR_CPUS; c++) {
			hrtimer_cpu_base &b = per_cpu(hrtimer_bases, c);
			b.active_bases = 0;
			b.migration_enabled = b.nohz_active = false;
			b.running = nullptr;
		}
	}

	static void notify(unsigned long action, unsigned long cpu)
	{
		notifier *nb = tsvc::cpu_notifiers[0];
		EXPECT_EQ(nb->callback(nb, action, reinterpret_cast<void *>(cpu)), NOTIFY_OK);
	}

	/* The tick clock reads whole milliseconds since boot. */
	static void set_now(ktime_t t)
	{
		jiffies_64 = INITIAL_JIFFIES + static_cast<u64>(t / ms);
		jiffies = static_cast<unsigned long>(static_cast<u32>(jiffies_64));
	}

	/* One tick on the calling CPU, in hard-interrupt context. */
	static void tick()
	{
		set_now(ktime_get() + ms);
		host_preempt_word += HARDIRQ_OFFSET;
		local_irq_disable();
		hrtimer_run_queues();
		local_irq_enable();
		host_preempt_word -= HARDIRQ_OFFSET;
	}

	static void make(probe &p, int id, clockid_t clock = CLOCK_MONOTONIC,
			 enum hrtimer_mode mode = HRTIMER_MODE_ABS)
	{
		hrtimer_init(&p.timer, clock, mode);
		p.timer.function = probe_fn;
		p.id = id;
		p.then = nullptr;
	}

	static int queued(int cpu, int base)
	{
		int n = 0;
		for (timerqueue_entry *e = per_cpu(hrtimer_bases, cpu).clock_base[base].head.next; e; e = timerqueue_iterate_next(e))
			n++;
		return n;
	}
};

} // namespace

/* The wall clock stands this far from monotonic time. */
extern "C" ktime_t ktime_get_update_offsets_now(unsigned int *, ktime_t *offs_real, ktime_t *offs_boot,
						ktime_t *offs_tai)
{
	*offs_real = real_offset;
	*offs_boot = 0;
	*offs_tai = real_offset + 36 * NSEC_PER_SEC;
	return ktime_get();
}

extern "C" ktime_t ktime_get_real(void)
{
	return ktime_get() + real_offset;
}

namespace {

TEST_F(Hrtimer, clock_ids_choose_bases)
{
	struct { clockid_t clock; enum hrtimer_mode mode; int base; } cases[] = {
		{ CLOCK_MONOTONIC, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC },
		{ CLOCK_REALTIME, HRTIMER_MODE_ABS, HRTIMER_BASE_REALTIME },
		{ CLOCK_REALTIME, HRTIMER_MODE_REL, HRTIMER_BASE_MONOTONIC },
		{ CLOCK_REALTIME, HRTIMER_MODE_REL_PINNED, HRTIMER_BASE_MONOTONIC },
		{ CLOCK_BOOTTIME, HRTIMER_MODE_REL, HRTIMER_BASE_BOOTTIME },
		{ CLOCK_TAI, HRTIMER_MODE_ABS, HRTIMER_BASE_TAI },
		{ 5, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC },
	};
	for (auto &c : cases) {
		hrtimer t;
		hrtimer_init(&t, c.clock, c.mode);
		EXPECT_EQ(t.base, &per_cpu(hrtimer_bases, 0).clock_base[c.base]) << c.clock << " " << c.mode;
		EXPECT_FALSE(hrtimer_active(&t));
	}
}

TEST_F(Hrtimer, fire_at_the_first_tick_after_expiry_in_expiry_order)
{
	const ktime_t t0 = ktime_get();
	const ktime_t at[] = { 3 * ms + 1, 1 * ms, 3 * ms, 7 * ms - 1, 1, 3 * ms };
	probe p[std::size(at)];
	for (size_t i = 0; i < std::size(at); i++) {
		make(p[i], static_cast<int>(i));
		hrtimer_start(&p[i].timer, t0 + at[i], HRTIMER_MODE_ABS);
		EXPECT_TRUE(hrtimer_active(&p[i].timer));
	}
	EXPECT_EQ(queued(0, 0), 6);
	EXPECT_EQ(hrtimer_get_next_event(), t0 + 1);
	for (int i = 0; i < 8; i++)
		tick();
	const std::vector<std::pair<int, ktime_t>> want = {
		{ 4, t0 + 1 * ms }, { 1, t0 + 1 * ms }, { 2, t0 + 3 * ms }, { 5, t0 + 3 * ms },
		{ 0, t0 + 4 * ms }, { 3, t0 + 7 * ms },
	};
	EXPECT_EQ(fired, want);
	EXPECT_EQ(per_cpu(hrtimer_bases, 0).active_bases, 0u);
	EXPECT_EQ(hrtimer_get_next_event(), KTIME_MAX);
	for (auto &x : p)
		EXPECT_FALSE(hrtimer_active(&x.timer));
}

TEST_F(Hrtimer, relative_timer_of_one_ns_fires_at_the_next_tick)
{
	probe p;
	make(p, 1, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	const ktime_t t0 = ktime_get();
	hrtimer_start(&p.timer, 1, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_get_softexpires(&p.timer), t0 + 1);
	tick();
	ASSERT_EQ(fired.size(), 1u);
	EXPECT_EQ(fired[0].second, t0 + ms);
}

TEST_F(Hrtimer, saturating_addition_and_division)
{
	struct { ktime_t a, b, sum; } adds[] = {
		{ 1, 2, 3 },
		{ KTIME_MAX - 10, 10, KTIME_MAX },
		{ KTIME_MAX - 10, 11, KTIME_MAX },
		{ KTIME_MAX, KTIME_MAX, KTIME_MAX },
		{ -5, 3, KTIME_MAX },	/* a negative sum counts as overflow */
	};
	for (auto &c : adds)
		EXPECT_EQ(ktime_add_safe(c.a, c.b), c.sum) << c.a << " + " << c.b;

	struct { ktime_t kt; s64 div, q; } divs[] = {
		{ 3500, 1000, 3 },
		{ -3500, 1000, -3 },
		{ 10000000000000ll, 1000000, 10000000 },
		{ 0x7FFFFFFFFFFFFFFFll, 0x100000000ll, 0x7FFFFFFF },
		{ 0x7FFFFFFFFFFFFFFFll, 3000000000ll, 0x7FFFFFFFFFFFFFFFll / 3000000000ll },
		{ -0x7FFFFFFFFFFFFFFFll - 1, 1, -0x7FFFFFFFFFFFFFFFll - 1 },
	};
	for (auto &c : divs)
		EXPECT_EQ(__ktime_divns(c.kt, c.div), c.q) << c.kt << " / " << c.div;

	/* Near the end of time with a range: the hard expiry saturates. */
	probe p;
	make(p, 1);
	hrtimer_start_range_ns(&p.timer, KTIME_MAX - 10, 100, HRTIMER_MODE_ABS);
	EXPECT_EQ(hrtimer_get_expires(&p.timer), KTIME_MAX);
	EXPECT_EQ(hrtimer_get_softexpires(&p.timer), KTIME_MAX - 10);
	hrtimer_start_range_ns(&p.timer, KTIME_MAX - 10, 0, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_get_softexpires(&p.timer), KTIME_MAX);
	EXPECT_EQ(hrtimer_cancel(&p.timer), 1);
}

TEST_F(Hrtimer, forward_counts_overruns)
{
	struct { ktime_t expires, now, interval; u64 orun; ktime_t after; } cases[] = {
		{ 10 * ms, 5 * ms, ms, 0, 10 * ms },			/* not due */
		{ 10 * ms, 10 * ms + 1, 100, 1, 11 * ms },		/* below a tick: one tick */
		{ 10 * ms, 45 * ms, 10 * ms, 4, 50 * ms },		/* 3.5 intervals */
		{ 10 * ms, 40 * ms, 10 * ms, 4, 50 * ms },		/* exactly 3 */
		{ 10 * ms, 15 * ms, 10 * ms, 1, 20 * ms },
	};
	for (auto &c : cases) {
		probe p;
		make(p, 1);
		hrtimer_set_expires_range_ns(&p.timer, c.expires, 0);
		EXPECT_EQ(hrtimer_forward(&p.timer, c.now, c.interval), c.orun) << c.now;
		EXPECT_EQ(hrtimer_get_expires(&p.timer), c.after);
		EXPECT_EQ(hrtimer_get_softexpires(&p.timer), c.after);
	}
	probe q;
	make(q, 2);
	hrtimer_start(&q.timer, ktime_get() + ms, HRTIMER_MODE_ABS);
	EXPECT_EQ(hrtimer_forward(&q.timer, ktime_get() + 5 * ms, ms), 0u);
	EXPECT_EQ(tsvc::warnings, std::vector<std::string>{ "kernel/time/hrtimer:835" });
	hrtimer_cancel(&q.timer);
}

TEST_F(Hrtimer, restart_requeues_once)
{
	probe periodic, rearm;
	make(periodic, 1);
	periodic.then = [](probe *p) {
		hrtimer_forward(&p->timer, ktime_get(), 2 * ms);
		return fired.size() < 5 ? HRTIMER_RESTART : HRTIMER_NORESTART;
	};
	make(rearm, 2);
	rearm.then = [](probe *p) {
		if (fired.size() > 4)
			return HRTIMER_NORESTART;
		hrtimer_start(&p->timer, ktime_get() + 3 * ms, HRTIMER_MODE_ABS);
		return HRTIMER_RESTART;
	};
	const ktime_t t0 = ktime_get();
	hrtimer_start(&periodic.timer, t0 + ms, HRTIMER_MODE_ABS);
	hrtimer_start(&rearm.timer, t0 + ms, HRTIMER_MODE_ABS);
	tick();
	EXPECT_EQ(queued(0, 0), 2) << "re-armed and restarted: queued once";
	EXPECT_EQ(hrtimer_get_expires(&periodic.timer), t0 + 3 * ms);
	EXPECT_EQ(hrtimer_get_expires(&rearm.timer), t0 + 4 * ms);
	for (int i = 0; i < 10; i++)
		tick();
	EXPECT_EQ(queued(0, 0), 0);
	EXPECT_TRUE(tsvc::warnings.empty());
}

TEST_F(Hrtimer, cancel_against_a_running_callback)
{
	probe p;
	make(p, 1);
	EXPECT_EQ(hrtimer_try_to_cancel(&p.timer), 0);
	hrtimer_start(&p.timer, ktime_get() + 5 * ms, HRTIMER_MODE_ABS);
	EXPECT_EQ(hrtimer_get_remaining(&p.timer), 5 * ms);

	/* As if its callback ran on this record right now. */
	per_cpu(hrtimer_bases, 0).running = &p.timer;
	EXPECT_TRUE(hrtimer_active(&p.timer));
	EXPECT_EQ(hrtimer_try_to_cancel(&p.timer), -1);
	per_cpu(hrtimer_bases, 0).running = nullptr;
	EXPECT_EQ(hrtimer_try_to_cancel(&p.timer), 1);
	EXPECT_FALSE(hrtimer_active(&p.timer));
	EXPECT_EQ(hrtimer_cancel(&p.timer), 0);

	/* Inside its own callback it is active but not queued. */
	static bool active_inside, queued_inside;
	p.then = [](probe *q) {
		active_inside = hrtimer_active(&q->timer);
		queued_inside = hrtimer_is_queued(&q->timer);
		return HRTIMER_NORESTART;
	};
	hrtimer_start(&p.timer, ktime_get() + 1, HRTIMER_MODE_ABS);
	tick();
	EXPECT_TRUE(active_inside);
	EXPECT_FALSE(queued_inside);
}

TEST_F(Hrtimer, next_event_and_wall_clock_offsets)
{
	EXPECT_EQ(hrtimer_get_next_event(), KTIME_MAX);
	real_offset = 1000 * NSEC_PER_SEC;
	probe wall, mono;
	make(wall, 1, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	make(mono, 2);
	const ktime_t t0 = ktime_get();
	hrtimer_start(&wall.timer, ktime_get_real() + 10 * NSEC_PER_SEC, HRTIMER_MODE_ABS);
	hrtimer_start(&mono.timer, t0 + 20 * NSEC_PER_SEC, HRTIMER_MODE_ABS);
	tick();	/* refreshes the offsets */
	EXPECT_EQ(hrtimer_get_next_event(), t0 + 10 * NSEC_PER_SEC);

	/* The wall clock is set 10 s forward: the realtime timer is due at the next tick. */
	real_offset += 10 * NSEC_PER_SEC;
	tick();
	ASSERT_EQ(fired.size(), 1u);
	EXPECT_EQ(fired[0].first, 1);
	EXPECT_EQ(hrtimer_get_next_event(), t0 + 20 * NSEC_PER_SEC);

	/* An offset moved past a realtime expiry: the answer is 0, not negative. */
	hrtimer_start(&wall.timer, 5, HRTIMER_MODE_ABS);
	per_cpu(hrtimer_bases, 0).clock_base[HRTIMER_BASE_REALTIME].offset = 100;
	EXPECT_EQ(hrtimer_get_next_event(), 0);
	hrtimer_cancel(&wall.timer);
	hrtimer_cancel(&mono.timer);
}

TEST_F(Hrtimer, migration_nudges_and_cpu_death)
{
	for (unsigned int c = 0; c < NR_CPUS; c++) {
		hrtimer_cpu_base &x = per_cpu(hrtimer_bases, c);
		x.migration_enabled = x.nohz_active = true;
	}
	tsvc::nohz_target = 1;
	probe a, b, c;
	make(a, 1);
	make(b, 2, CLOCK_BOOTTIME);
	make(c, 3);
	hrtimer_start(&a.timer, ktime_get() + 5 * ms, HRTIMER_MODE_ABS);
	hrtimer_start(&b.timer, ktime_get() + 6 * ms, HRTIMER_MODE_ABS);
	hrtimer_start(&c.timer, ktime_get() + 7 * ms, HRTIMER_MODE_ABS_PINNED);
	EXPECT_EQ(a.timer.base, &per_cpu(hrtimer_bases, 1).clock_base[HRTIMER_BASE_MONOTONIC]);
	EXPECT_EQ(b.timer.base, &per_cpu(hrtimer_bases, 1).clock_base[HRTIMER_BASE_BOOTTIME]);
	EXPECT_EQ(c.timer.base, &per_cpu(hrtimer_bases, 0).clock_base[HRTIMER_BASE_MONOTONIC]);
	/* Each became the earliest of its base. */
	EXPECT_EQ(tsvc::nohz_kicked, (std::vector<int>{ 1, 1, 0 }));
	for (unsigned int c = 0; c < NR_CPUS; c++) {
		hrtimer_cpu_base &x = per_cpu(hrtimer_bases, c);
		x.migration_enabled = x.nohz_active = false;
	}

	EXPECT_THROW(notify(CPU_DEAD, 1), tsvc::host_bug) << "CPU 1 is still online";
	cpumask_clear_cpu(1, &cpu_online_bits);
	notify(CPU_DEAD, 1);
	cpumask_set_cpu(1, &cpu_online_bits);
	EXPECT_EQ(per_cpu(hrtimer_bases, 1).active_bases, 0u);
	EXPECT_EQ(a.timer.base, &per_cpu(hrtimer_bases, 0).clock_base[HRTIMER_BASE_MONOTONIC]);
	EXPECT_EQ(b.timer.base, &per_cpu(hrtimer_bases, 0).clock_base[HRTIMER_BASE_BOOTTIME]);
	EXPECT_EQ(hrtimer_get_expires(&a.timer), ktime_get() + 5 * ms);
	for (int i = 0; i < 7; i++)
		tick();
	EXPECT_EQ(fired.size(), 3u);
}

TEST_F(Hrtimer, sleeps)
{
	/* schedule() lets ticks pass until the sleeper is woken. */
	tsvc::on_schedule = [] {
		while (current->state != TASK_RUNNING)
			tick();
	};
	ktime_t zero = 0, in3 = 3 * ms;
	EXPECT_EQ(schedule_hrtimeout(&zero, HRTIMER_MODE_REL), 0);
	EXPECT_EQ(tsvc::schedule_calls, 0);

	const ktime_t t0 = ktime_get();
	__set_current_state(TASK_INTERRUPTIBLE);
	EXPECT_EQ(schedule_hrtimeout(&in3, HRTIMER_MODE_REL), 0);
	EXPECT_EQ(ktime_get(), t0 + 3 * ms);
	EXPECT_EQ(current->state, TASK_RUNNING);

	usleep_range(100, 200);
	EXPECT_EQ(ktime_get(), t0 + 4 * ms) << "the first tick after 100 us";

	/* Woken early: -EINTR, and the timer is gone. */
	tsvc::on_schedule = [] { current->state = TASK_RUNNING; };
	__set_current_state(TASK_INTERRUPTIBLE);
	EXPECT_EQ(schedule_hrtimeout_range(&in3, 1000, HRTIMER_MODE_REL), -EINTR);
	EXPECT_EQ(per_cpu(hrtimer_bases, 0).active_bases, 0u);
	EXPECT_EQ(schedule_hrtimeout(nullptr, HRTIMER_MODE_ABS), -EINTR);
	EXPECT_EQ(tsvc::schedule_calls, 4);
}

TEST_F(Hrtimer, resume_with_interrupts_enabled_warns_once)
{
	local_irq_disable();
	hrtimers_resume();
	local_irq_enable();
	EXPECT_TRUE(tsvc::warnings.empty());
	hrtimers_resume();
	hrtimers_resume();
	EXPECT_EQ(tsvc::warnings,
		  std::vector<std::string>{ "kernel/time/hrtimer:763: hrtimers_resume() called with IRQs enabled!" });
}

} // namespace

namespace {

TEST_F(Hrtimer, tasklet_hrtimer_runs_its_function_in_the_hi_softirq)
{
	softirq_init();
	static tasklet_hrtimer tt;
	static int runs;
	static bool in_hardirq;
	runs = 0;
	tasklet_hrtimer_init(&tt, [](hrtimer *timer) {
		runs++;
		in_hardirq = in_irq();
		hrtimer_forward(timer, ktime_get(), 2 * ms);
		return runs < 2 ? HRTIMER_RESTART : HRTIMER_NORESTART;
	}, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	const ktime_t t0 = ktime_get();
	hrtimer_start(&tt.timer, t0 + ms, HRTIMER_MODE_ABS);

	tick();
	EXPECT_EQ(runs, 0) << "the tick only schedules the tasklet";
	EXPECT_EQ(per_cpu(irq_stat, 0).__softirq_pending, 1u << HI_SOFTIRQ);
	do_softirq();
	EXPECT_EQ(runs, 1);
	EXPECT_FALSE(in_hardirq);
	/* Restart: queued again with the forwarded expiry. */
	EXPECT_TRUE(hrtimer_is_queued(&tt.timer));
	EXPECT_EQ(hrtimer_get_expires(&tt.timer), t0 + 3 * ms);
	tick();
	tick();
	do_softirq();
	EXPECT_EQ(runs, 2);
	EXPECT_FALSE(hrtimer_active(&tt.timer));
}

} // namespace

namespace {

class Nanosleep : public Hrtimer {
protected:
	void SetUp() override
	{
		Hrtimer::SetUp();
		tsvc::self()->prio = 120;
		uaccess_fault_at = UINTPTR_MAX;
	}
	void TearDown() override { uaccess_fault_at = UINTPTR_MAX; }

	/* schedule() lets ticks pass; after `signal_after` ticks a signal wakes the task. */
	static inline int signal_after;
	static void sleep_with_signal_after(int n)
	{
		signal_after = n;
		tsvc::on_schedule = [] {
			for (int i = 0; current->state != TASK_RUNNING; i++) {
				if (i == signal_after) {
					current->sigpending = true;
					current->state = TASK_RUNNING;
					return;
				}
				tick();
			}
		};
	}

	static unsigned long uaddr(const void *p) { return reinterpret_cast<unsigned long>(p); }
};

TEST_F(Nanosleep, checks_the_request)
{
	struct { timespec req; long ret; } cases[] = {
		{ { 0, 1000000000 }, -EINVAL },
		{ { -1, 0 }, -EINVAL },
		{ { 0, -1 }, -EINVAL },
		{ { 0, 0 }, 0 },
	};
	sleep_with_signal_after(100);
	for (auto &c : cases)
		EXPECT_EQ(sys_nanosleep(uaddr(&c.req), 0), c.ret) << c.req.tv_sec << "." << c.req.tv_nsec;
	timespec req = { 0, 5 };
	uaccess_fault_at = uaddr(&req);
	EXPECT_EQ(sys_nanosleep(uaddr(&req), 0), -EFAULT);
}

TEST_F(Nanosleep, relative_sleep_runs_out)
{
	sleep_with_signal_after(100);
	const ktime_t t0 = ktime_get();
	timespec req = { 0, 3 * NSEC_PER_MSEC }, rem = { 7, 7 };
	EXPECT_EQ(sys_nanosleep(uaddr(&req), uaddr(&rem)), 0);
	EXPECT_EQ(ktime_get(), t0 + 3 * ms);
	EXPECT_EQ(rem.tv_sec, 7) << "untouched when the time ran out";
	EXPECT_EQ(current->flags & PF_FREEZER_SKIP, 0u);
}

TEST_F(Nanosleep, interrupted_relative_sleep_stores_the_rest_and_restarts)
{
	tsvc::self()->timer_slack_ns = 50000;
	sleep_with_signal_after(2);
	const ktime_t t0 = ktime_get();
	timespec req = { 1, 0 }, rem = {};
	EXPECT_EQ(sys_nanosleep(uaddr(&req), uaddr(&rem)), -ERESTART_RESTARTBLOCK);
	/* The rest is counted to the hard expiry: the slack is in it. */
	const ktime_t left = t0 + NSEC_PER_SEC + 50000 - ktime_get();
	EXPECT_EQ(timespec_to_ns(&rem), left);
	restart_block *rb = &current->restart_block;
	ASSERT_EQ(rb->fn, hrtimer_nanosleep_restart);
	EXPECT_EQ(rb->arg[0], static_cast<unsigned long>(CLOCK_MONOTONIC));
	EXPECT_EQ(rb->arg[1], uaddr(&rem));
	EXPECT_EQ(rb->arg[2] | rb->arg[3] << 32, static_cast<unsigned long>(t0 + NSEC_PER_SEC + 50000));

	/* Interrupted again: same block, the rest updated. */
	current->sigpending = false;
	EXPECT_EQ(rb->fn(rb), -ERESTART_RESTARTBLOCK);
	EXPECT_EQ(timespec_to_ns(&rem), left - 2 * ms);

	/* The restart sleeps to the same absolute time. */
	current->sigpending = false;
	sleep_with_signal_after(100000);
	EXPECT_EQ(rb->fn(rb), 0);
	EXPECT_EQ(ktime_get(), t0 + NSEC_PER_SEC + ms);
}

TEST_F(Nanosleep, interruptions_without_a_restart_block)
{
	/* Absolute: restarted as it was, or EINTR once a handler ran. */
	sleep_with_signal_after(1);
	timespec at = ns_to_timespec(ktime_get() + 5 * ms);
	EXPECT_EQ(hrtimer_nanosleep(&at, user_ptr<timespec>(), HRTIMER_MODE_ABS, CLOCK_MONOTONIC), -ERESTARTNOHAND);
	EXPECT_EQ(current->restart_block.fn, nullptr);

	/* The remaining time cannot be stored. */
	current->sigpending = false;
	sleep_with_signal_after(1);
	timespec req = { 0, 5 * NSEC_PER_MSEC }, rem;
	uaccess_fault_at = uaddr(&rem);
	EXPECT_EQ(sys_nanosleep(uaddr(&req), uaddr(&rem)), -EFAULT);
	EXPECT_EQ(current->restart_block.fn, nullptr);

	/* Real-time tasks sleep without slack. */
	uaccess_fault_at = UINTPTR_MAX;
	current->sigpending = false;
	current->prio = 50;
	current->timer_slack_ns = 50000;
	sleep_with_signal_after(1);
	const ktime_t t0 = ktime_get();
	EXPECT_EQ(sys_nanosleep(uaddr(&req), 0), -ERESTART_RESTARTBLOCK);
	restart_block *rb = &current->restart_block;
	EXPECT_EQ(rb->arg[2] | rb->arg[3] << 32, static_cast<unsigned long>(t0 + 5 * ms));
}

} // namespace
