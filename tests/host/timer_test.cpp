/*
 * The timer wheel on the host: bucket selection at every level boundary,
 * expiry at the exact tick across cascades and the jiffies wrap, the
 * slack and rounding rules, mod_timer/del_timer semantics, the next-event
 * search, base migration and CPU death, del_timer_sync against a running
 * callback, and the tick-based sleeps.  The kernel file is compiled into
 * this test so that the buckets can be inspected.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "time_services.h"
#include "host_rename.h"
#include "../../kernel/time/timer.cpp"

namespace {

std::vector<std::pair<unsigned long, u32>> fired;	/* (data, jiffies when run) */

void note(unsigned long data)
{
	fired.push_back({ data, static_cast<u32>(jiffies) });
}

class Wheel : public ::testing::Test {
protected:
	void SetUp() override
	{
		tsvc::reset();
		tsvc::cpu = 0;
		host_preempt_word = 0;
		host_irqs_off = 0;
		fired.clear();
		*tsvc::self() = {};
		set_jiffies(INITIAL_JIFFIES);
		for (unsigned int c = 0; c < NR_CPUS; c++)
			per_cpu(tvec_bases, c) = tvec_base{};
		sysctl_timer_migration = 1;
		timers_nohz_on = false;
		init_timers();
		hrtimers_init();
		for (unsigned int c = 0; c < NR_CPUS; c++)
			per_cpu(irq_stat, c).__softirq_pending = 0;
	}

	/* jiffies_64 counts on from its start value, so the tick clock never goes negative. */
	static void set_jiffies(u32 j)
	{
		jiffies = j;
		jiffies_64 = INITIAL_JIFFIES + static_cast<u32>(j - INITIAL_JIFFIES);
	}

	/* One tick on the calling CPU and its timer processing. */
	static void tick()
	{
		set_jiffies(static_cast<u32>(jiffies) + 1);
		run_timer_softirq(nullptr);
	}

	static void ticks(u32 n)
	{
		for (u32 i = 0; i < n; i++)
			tick();
	}

	static timer_list make(unsigned long data, u32 flags = 0)
	{
		timer_list t;
		init_timer_key(&t, flags, "t", nullptr);
		t.function = note;
		t.data = data;
		return t;
	}

	/* Level (1-5) and bucket holding a timer that is alone in it. */
	static std::pair<int, int> where(const timer_list &t, const tvec_base &b)
	{
		for (int i = 0; i < static_cast<int>(tvr_size); i++)
			if (t.entry.pprev == &b.tv1[i].first)
				return { 1, i };
		for (int l = 0; l < 4; l++)
			for (int i = 0; i < static_cast<int>(tvn_size); i++)
				if (t.entry.pprev == &b.tvn[l][i].first)
					return { l + 2, i };
		return { 0, -1 };
	}
};

TEST_F(Wheel, placement_at_every_level_boundary)
{
	const u32 T = 0x12345678;
	struct { u32 delta; int level; int bucket; } cases[] = {
		{ 0, 1, T & 255 },
		{ 255, 1, (T + 255) & 255 },
		{ 256, 2, ((T + 256) >> 8) & 63 },
		{ (1u << 14) - 1, 2, ((T + (1u << 14) - 1) >> 8) & 63 },
		{ 1u << 14, 3, ((T + (1u << 14)) >> 14) & 63 },
		{ (1u << 20) - 1, 3, ((T + (1u << 20) - 1) >> 14) & 63 },
		{ 1u << 20, 4, ((T + (1u << 20)) >> 20) & 63 },
		{ (1u << 26) - 1, 4, ((T + (1u << 26) - 1) >> 20) & 63 },
		{ 1u << 26, 5, (T + (1u << 26)) >> 26 },
		{ 0x7FFFFFFFu, 5, (T + 0x7FFFFFFFu) >> 26 },
		/* 2^31 and more ahead reads as past: the next processing step. */
		{ 0x80000000u, 1, T & 255 },
		{ 0xFFFFFFFFu, 1, T & 255 },
	};
	set_jiffies(T);
	for (auto &c : cases) {
		timer_list t = make(1);
		EXPECT_EQ(mod_timer_pinned(&t, T + c.delta), 0);
		EXPECT_EQ(where(t, per_cpu(tvec_bases, 0)), std::make_pair(c.level, c.bucket)) << std::hex << c.delta;
		EXPECT_EQ(per_cpu(tvec_bases, 0).all_timers, 1u);
		EXPECT_EQ(del_timer(&t), 1);
	}
}

TEST_F(Wheel, timers_run_at_their_tick_across_cascades_and_the_wrap)
{
	/* Start just short of the 32-bit wrap, so every cascade below crosses it. */
	const u32 T = 0xFFFFFF00u - 7;
	set_jiffies(T);
	const u32 deltas[] = { 1, 2, 7, 255, 256, 257, 300, 511, 512, 4096, 16383, 16384, 16385, 70000,
			       (1u << 20) + 5 };
	timer_list t[std::size(deltas)];
	for (size_t i = 0; i < std::size(deltas); i++) {
		t[i] = make(i);
		mod_timer_pinned(&t[i], T + deltas[i]);
	}
	/* Same expiry, added in other orders: all run in that tick. */
	timer_list same[3] = { make(100), make(101), make(102) };
	for (auto &s : same)
		mod_timer_pinned(&s, T + 300);

	ticks((1u << 20) + 10);
	ASSERT_EQ(fired.size(), std::size(deltas) + 3);
	for (auto &f : fired) {
		const u32 want = T + (f.first >= 100 ? 300 : deltas[f.first]);
		EXPECT_EQ(f.second, want) << "timer " << f.first;
	}
	for (auto &x : t)
		EXPECT_FALSE(timer_pending(&x));
	EXPECT_EQ(per_cpu(tvec_bases, 0).all_timers, 0u);
	EXPECT_EQ(per_cpu(tvec_bases, 0).active_timers, 0u);
}

TEST_F(Wheel, due_or_far_timers_run_at_the_next_step)
{
	const u32 T = 5000;
	set_jiffies(T);
	timer_list past = make(1), now = make(2), far = make(3);
	mod_timer_pinned(&past, T - 5);
	mod_timer_pinned(&now, T);
	mod_timer_pinned(&far, T + 0x80000000u);
	run_timer_softirq(nullptr);	/* no tick has passed */
	EXPECT_EQ(fired.size(), 3u);
	for (auto &f : fired)
		EXPECT_EQ(f.second, T);
	EXPECT_EQ(past.entry.next, reinterpret_cast<hlist_node *>(LIST_POISON2));
	EXPECT_FALSE(timer_pending(&past));
}

TEST_F(Wheel, slack_rounds_the_expiry)
{
	struct { u32 now, expires; int slack; u32 want; } cases[] = {
		{ 0, 255, -1, 255 },
		{ 0, 256, -1, 257 },
		{ 0, 1000, -1, 1002 },
		{ 0, 0x10000, -1, 0x10100 },
		{ 0xFFFFFF00u, 0xFFFFFF00u + 1000, -1, 0x2EA },
		{ 0, 0x12345, 0x100, 0x12400 },
		{ 0, 0x12345, 0, 0x12345 },
		/* Already due: delta negative, used unchanged. */
		{ 5000, 10, -1, 10 },
	};
	for (auto &c : cases) {
		set_jiffies(c.now);
		timer_list t = make(1);
		set_timer_slack(&t, c.slack);
		EXPECT_EQ(mod_timer(&t, c.expires), 0);
		EXPECT_EQ(static_cast<u32>(t.expires), c.want) << std::hex << c.expires;
		/* The same rounded expiry again: nothing moves. */
		hlist_node **pprev = t.entry.pprev;
		EXPECT_EQ(mod_timer(&t, c.expires), 1);
		EXPECT_EQ(t.entry.pprev, pprev);
		EXPECT_EQ(per_cpu(tvec_bases, 0).all_timers, 1u);
		del_timer(&t);
	}
}

TEST_F(Wheel, arm_rearm_and_delete_results)
{
	set_jiffies(100);
	timer_list t = make(1);
	EXPECT_EQ(mod_timer_pending(&t, 150), 0);
	EXPECT_FALSE(timer_pending(&t));
	EXPECT_EQ(del_timer(&t), 0);
	EXPECT_EQ(try_to_del_timer_sync(&t), 0);

	t.expires = 150;
	add_timer(&t);
	EXPECT_TRUE(timer_pending(&t));
	EXPECT_THROW(add_timer(&t), tsvc::host_bug);
	EXPECT_EQ(mod_timer_pending(&t, 160), 1);
	EXPECT_EQ(t.expires, 160u);
	EXPECT_EQ(mod_timer(&t, 170), 1);
	EXPECT_EQ(mod_timer_pinned(&t, 170), 1);
	EXPECT_EQ(per_cpu(tvec_bases, 0).all_timers, 1u);
	EXPECT_EQ(per_cpu(tvec_bases, 0).active_timers, 1u);
	EXPECT_EQ(del_timer(&t), 1);
	EXPECT_EQ(del_timer_sync(&t), 0);
	EXPECT_EQ(per_cpu(tvec_bases, 0).all_timers, 0u);

	timer_list nofn = make(2);
	nofn.function = nullptr;
	EXPECT_THROW(mod_timer(&nofn, 200), tsvc::host_bug);

	/* A callback that runs now cannot be deleted without waiting. */
	per_cpu(tvec_bases, 0).running_timer = &t;
	EXPECT_EQ(try_to_del_timer_sync(&t), -1);
	per_cpu(tvec_bases, 0).running_timer = nullptr;

	/* From hard interrupt only for irq-safe timers. */
	host_preempt_word = HARDIRQ_OFFSET;
	del_timer_sync(&t);
	EXPECT_EQ(tsvc::warnings, std::vector<std::string>{ "kernel/time/timer:1098" });
	timer_list safe = make(3, TIMER_IRQSAFE);
	del_timer_sync(&safe);
	EXPECT_EQ(tsvc::warnings.size(), 1u);
}

TEST_F(Wheel, deleted_timer_does_not_run_and_empty_base_catches_up)
{
	set_jiffies(10);
	timer_list a = make(1), b = make(2);
	mod_timer_pinned(&a, 20);
	mod_timer_pinned(&b, 30);
	del_timer(&a);
	ticks(25);
	ASSERT_EQ(fired.size(), 1u);
	EXPECT_EQ(fired[0], std::make_pair(2ul, 30u));
	/* Nothing pending: a long idle stretch costs one step. */
	set_jiffies(1000000);
	run_timer_softirq(nullptr);
	EXPECT_EQ(per_cpu(tvec_bases, 0).timer_jiffies, 1000000u);
}

void leak(unsigned long)
{
	__preempt_count_add(1);
}

TEST_F(Wheel, callback_preempt_leak_warns_once_and_is_repaired)
{
	set_jiffies(10);
	timer_list a, b;
	setup_timer(&a, leak, 0);
	setup_timer(&b, leak, 0);
	mod_timer_pinned(&a, 11);
	mod_timer_pinned(&b, 12);
	ticks(2);
	EXPECT_EQ(preempt_count(), 0u);
	ASSERT_EQ(tsvc::warnings.size(), 1u);
	EXPECT_EQ(tsvc::warnings[0].rfind("kernel/time/timer:1162: timer: ", 0), 0u) << tsvc::warnings[0];
	EXPECT_NE(tsvc::warnings[0].find(" preempt leak: 00000000 -> 00000001\n"), std::string::npos);
}

TEST_F(Wheel, irqsafe_callbacks_run_with_interrupts_disabled)
{
	set_jiffies(10);
	static bool disabled[2];
	timer_list a = make(0), b = make(1, TIMER_IRQSAFE);
	a.function = b.function = [](unsigned long d) { disabled[d] = irqs_disabled(); };
	mod_timer_pinned(&a, 11);
	mod_timer_pinned(&b, 11);
	tick();
	EXPECT_FALSE(disabled[0]);
	EXPECT_TRUE(disabled[1]);
	EXPECT_FALSE(irqs_disabled());
}

TEST_F(Wheel, round_jiffies_to_whole_seconds)
{
	struct { u32 now, j; int cpu; bool up; u32 want; } cases[] = {
		{ 4000, 5100, 0, false, 5000 },
		{ 4000, 5249, 0, false, 5000 },
		{ 4000, 5250, 0, false, 6000 },
		{ 4000, 5100, 0, true, 6000 },
		{ 4000, 5000, 0, true, 6000 },
		{ 5050, 5100, 0, false, 5100 },	/* not after now: unchanged */
		{ 4000, 5102, 1, false, 4997 },
		{ 4000, 5246, 1, false, 4997 },
		{ 4000, 5247, 1, false, 5997 },
	};
	for (auto &c : cases) {
		set_jiffies(c.now);
		unsigned long got = c.up ? __round_jiffies_up(c.j, c.cpu) : __round_jiffies(c.j, c.cpu);
		EXPECT_EQ(got, c.want) << c.j << " cpu " << c.cpu;
		unsigned long rel = c.up ? __round_jiffies_up_relative(c.j - c.now, c.cpu)
					 : __round_jiffies_relative(c.j - c.now, c.cpu);
		EXPECT_EQ(static_cast<u32>(rel), c.want - c.now);
	}
	set_jiffies(4000);
	tsvc::cpu = 1;
	EXPECT_EQ(round_jiffies(5102), 4997u);
	EXPECT_EQ(round_jiffies_up(5102), 5997u);
	EXPECT_EQ(round_jiffies_relative(1102), 997u);
	EXPECT_EQ(round_jiffies_up_relative(1102), 1997u);
}

TEST_F(Wheel, next_event_search)
{
	const u64 basem = 7000000000ull;
	set_jiffies(0x100);
	EXPECT_EQ(get_next_timer_interrupt(0x100, basem), ktime_max);

	timer_list d = make(1, TIMER_DEFERRABLE);
	mod_timer_pinned(&d, 0x105);
	EXPECT_EQ(get_next_timer_interrupt(0x100, basem), ktime_max) << "deferrable timers never count";

	for (u32 delta : { 1u, 255u, 256u, 300u, 5000u, 20000u, (1u << 21) + 3 }) {
		timer_list t = make(2);
		mod_timer_pinned(&t, 0x100 + delta);
		EXPECT_EQ(get_next_timer_interrupt(0x100, basem), basem + u64(delta) * 1000000) << delta;
		del_timer(&t);
	}

	/* A wrapped level-1 hit may be later than a level-2 timer: the search goes on. */
	timer_list x = make(3), y = make(4);
	mod_timer_pinned(&x, 0x100 + 258);
	ticks(250);
	mod_timer_pinned(&y, 0x100 + 260);
	EXPECT_EQ(get_next_timer_interrupt(0x1FA, basem), basem + 8 * 1000000ull);
	/* Past the due time the answer is the base time itself. */
	EXPECT_EQ(get_next_timer_interrupt(0x300, basem), basem);
	del_timer(&x);
	del_timer(&y);

	/* An earlier hrtimer wins, rounded up to the tick that expires it. */
	timer_list z = make(5);
	mod_timer_pinned(&z, 0x1FA + 100);
	hrtimer h;
	hrtimer_init(&h, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	h.function = [](hrtimer *) { return HRTIMER_NORESTART; };
	hrtimer_start(&h, basem + 1500000, HRTIMER_MODE_ABS);
	EXPECT_EQ(get_next_timer_interrupt(0x1FA, basem), basem + 2000000);
	EXPECT_EQ(get_next_timer_interrupt(0x1FA, basem + 1600000), basem + 1600000);
	hrtimer_cancel(&h);
	del_timer(&z);
	del_timer(&d);
	EXPECT_TRUE(tsvc::warnings.empty());
}

TEST_F(Wheel, migration_and_nohz_nudges)
{
	set_jiffies(100);
	timers_update_migration(true);
	EXPECT_TRUE(per_cpu(tvec_bases, 0).migration_enabled && per_cpu(tvec_bases, 1).nohz_active);
	EXPECT_TRUE(per_cpu(hrtimer_bases, 1).migration_enabled && per_cpu(hrtimer_bases, 0).nohz_active);

	tsvc::nohz_target = 1;
	timer_list t = make(1), p = make(2);
	mod_timer(&t, 150);
	EXPECT_EQ(t.flags & TIMER_CPUMASK, 1u);
	EXPECT_EQ(per_cpu(tvec_bases, 1).all_timers, 1u);
	EXPECT_EQ(tsvc::nohz_kicked, std::vector<int>{ 1 });
	mod_timer_pinned(&p, 150);
	EXPECT_EQ(p.flags & TIMER_CPUMASK, 0u);

	/* A timer whose callback runs on its base stays there. */
	tsvc::nohz_target = 0;
	per_cpu(tvec_bases, 1).running_timer = &t;
	mod_timer(&t, 160);
	EXPECT_EQ(t.flags & TIMER_CPUMASK, 1u);
	per_cpu(tvec_bases, 1).running_timer = nullptr;
	mod_timer(&t, 170);
	EXPECT_EQ(t.flags & TIMER_CPUMASK, 0u);
	EXPECT_EQ(per_cpu(tvec_bases, 1).all_timers, 0u);

	sysctl_timer_migration = 0;
	timers_update_migration(false);
	EXPECT_FALSE(per_cpu(tvec_bases, 0).migration_enabled || per_cpu(hrtimer_bases, 1).migration_enabled);
	del_timer(&t);
	del_timer(&p);
}

TEST_F(Wheel, nohz_start_with_migration_off_still_nudges_idle_cpus)
{
	sysctl_timer_migration = 0;
	timers_update_migration(true);
	EXPECT_TRUE(per_cpu(tvec_bases, 1).nohz_active);
	EXPECT_TRUE(per_cpu(hrtimer_bases, 1).nohz_active);
	timer_list t = make(1);
	set_jiffies(100);
	add_timer_on(&t, 1);
	EXPECT_EQ(tsvc::nohz_kicked, std::vector<int>{ 1 });
	del_timer(&t);
}

TEST_F(Wheel, dead_cpu_timers_continue_here_with_their_expiry)
{
	set_jiffies(1000);
	tsvc::cpu = 1;
	timer_list t[4] = { make(0), make(1), make(2), make(3, TIMER_DEFERRABLE) };
	const u32 delta[4] = { 5, 400, 20000, 7 };
	for (int i = 0; i < 4; i++)
		mod_timer_pinned(&t[i], 1000 + delta[i]);
	tsvc::cpu = 0;

	EXPECT_THROW(timer_cpu_notify(&timers_nb, CPU_DEAD, reinterpret_cast<void *>(1ul)), tsvc::host_bug)
		<< "CPU 1 is still online";
	cpumask_clear_cpu(1, &cpu_online_bits);
	EXPECT_EQ(timer_cpu_notify(&timers_nb, CPU_DEAD, reinterpret_cast<void *>(1ul)), NOTIFY_OK);
	cpumask_set_cpu(1, &cpu_online_bits);
	EXPECT_EQ(per_cpu(tvec_bases, 1).all_timers, 0u);
	EXPECT_EQ(per_cpu(tvec_bases, 0).all_timers, 4u);
	EXPECT_EQ(per_cpu(tvec_bases, 0).active_timers, 3u);
	for (auto &x : t)
		EXPECT_EQ(x.flags & TIMER_CPUMASK, 0u);
	ticks(20000);
	ASSERT_EQ(fired.size(), 4u);
	for (auto &f : fired)
		EXPECT_EQ(f.second, 1000 + delta[f.first]);
}

std::atomic<bool> cb_entered, cb_release, cb_done;
timer_list *rearm;

void slow(unsigned long)
{
	cb_entered = true;
	while (!cb_release)
		std::this_thread::yield();
	if (rearm)
		mod_timer_pinned(rearm, jiffies + 10);
	cb_done = true;
}

TEST_F(Wheel, del_timer_sync_waits_for_the_callback_on_the_other_cpu)
{
	for (bool re : { false, true }) {
		SCOPED_TRACE(re ? "callback re-arms" : "plain");
		set_jiffies(50);
		cb_entered = cb_release = cb_done = false;
		static timer_list t;
		setup_timer(&t, slow, 0);
		rearm = re ? &t : nullptr;
		std::thread other([] {
			tsvc::cpu = 1;
			mod_timer_pinned(&t, 51);
			jiffies = 51;
			run_timer_softirq(nullptr);
		});
		while (!cb_entered)
			std::this_thread::yield();
		std::thread releaser([] {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			cb_release = true;
		});
		EXPECT_EQ(try_to_del_timer_sync(&t), -1);
		int ret = del_timer_sync(&t);
		EXPECT_TRUE(cb_done);
		EXPECT_EQ(ret, re ? 1 : 0);
		EXPECT_FALSE(timer_pending(&t));
		other.join();
		releaser.join();
	}
}

TEST_F(Wheel, schedule_timeout_family)
{
	set_jiffies(100);
	tsvc::on_schedule = [] {
		while (current->state != TASK_RUNNING) {
			jiffies = jiffies + 1;
			run_timer_softirq(nullptr);
		}
	};
	EXPECT_EQ(schedule_timeout_uninterruptible(5), 0);
	EXPECT_EQ(static_cast<u32>(jiffies), 105u);
	EXPECT_EQ(per_cpu(tvec_bases, 0).all_timers, 0u);

	/* Due at once: returns after at most one tick. */
	EXPECT_EQ(schedule_timeout_uninterruptible(0), 0);
	EXPECT_LE(static_cast<u32>(jiffies), 106u);

	set_jiffies(200);
	EXPECT_EQ(msleep_interruptible(0), 0u);
	set_jiffies(200);
	msleep(10);
	EXPECT_EQ(static_cast<u32>(jiffies), 211u) << "one tick more than asked";

	/* Woken early: the ticks left, and the timer is gone. */
	tsvc::on_schedule = [] {
		jiffies = jiffies + 2;
		run_timer_softirq(nullptr);
		current->state = TASK_RUNNING;
	};
	EXPECT_EQ(schedule_timeout_interruptible(10), 8);
	EXPECT_EQ(per_cpu(tvec_bases, 0).all_timers, 0u);

	tsvc::self()->sigpending = true;
	EXPECT_EQ(msleep_interruptible(20), 21u);
	tsvc::self()->sigpending = false;

	tsvc::on_schedule = nullptr;
	EXPECT_EQ(schedule_timeout(MAX_SCHEDULE_TIMEOUT), MAX_SCHEDULE_TIMEOUT);
	current->state = TASK_INTERRUPTIBLE;
	EXPECT_EQ(schedule_timeout(-5), 0);
	EXPECT_EQ(current->state, TASK_RUNNING);
	EXPECT_NE(tsvc::log.find("schedule_timeout: wrong timeout value "), std::string::npos) << tsvc::log;
	EXPECT_NE(tsvc::log.find("<stack>"), std::string::npos);
}

TEST_F(Wheel, tick_runs_hrtimers_now_and_wheel_timers_in_the_softirq)
{
	set_jiffies(10);
	timer_list t = make(1);
	mod_timer_pinned(&t, 11);
	static int hr_runs;
	hrtimer h;
	hrtimer_init(&h, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	h.function = [](hrtimer *) { hr_runs++; return HRTIMER_NORESTART; };
	hrtimer_start(&h, 1, HRTIMER_MODE_REL);

	set_jiffies(11);
	host_preempt_word = HARDIRQ_OFFSET;
	local_irq_disable();
	update_process_times(0);
	local_irq_enable();
	host_preempt_word = 0;
	EXPECT_EQ(hr_runs, 1);
	EXPECT_TRUE(fired.empty());
	EXPECT_EQ(per_cpu(irq_stat, 0).__softirq_pending, 1u << TIMER_SOFTIRQ);
	do_softirq();
	EXPECT_EQ(fired.size(), 1u);
}

} // namespace
