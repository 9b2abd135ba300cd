/*
 * Tests of the interval timers and alarm through their system calls:
 * ITIMER_REAL runs on only as its SIGALRM is taken, getitimer reports the
 * time left, alarm rounds what was left of the previous alarm.  The CPU
 * interval timers are tested with a spinning process in
 * posix-cpu-timers_test.cpp.
 */
#include <vexor/ktest.h>
#include "ktest_timer_signals.h"

#include <vexor/errno.h>

using namespace ktest_timers;

namespace {

struct itimerval real_timer()
{
	struct itimerval it;
	memset(&it, 0xee, sizeof(it));
	(void)sys_getitimer(ITIMER_REAL, uaddr(&it));
	return it;
}

long set_real(long value_us, long interval_us, struct itimerval *old = nullptr)
{
	struct itimerval it = { { static_cast<s32>(interval_us / 1000000), static_cast<s32>(interval_us % 1000000) },
				{ static_cast<s32>(value_us / 1000000), static_cast<s32>(value_us % 1000000) } };
	return sys_setitimer(ITIMER_REAL, uaddr(&it), old ? uaddr(old) : 0);
}

} // namespace

KTEST(itimer, real_timer_rearms_as_sigalrm_is_taken, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	own_signals own;
	KT_ASSERT(t, set_real(30000, 10000) == 0);
	struct itimerval it = real_timer();
	/* What is left; or none, if a loaded host held this CPU past the expiry and the signal waits. */
	KT_EXPECT(t, tv_ns(it.it_value) > 0 ? tv_ns(it.it_value) <= 30 * NSEC_PER_MSEC : own_signals::pending(SIGALRM));
	KT_EXPECT_EQ(t, tv_ns(it.it_interval), 10 * NSEC_PER_MSEC);

	/* Fired once; while its SIGALRM waits it stays unarmed and counts nothing. */
	msleep(60);
	KT_EXPECT(t, own_signals::pending(SIGALRM));
	it = real_timer();
	KT_EXPECT_EQ(t, tv_ns(it.it_value), 0ll);
	KT_EXPECT_EQ(t, tv_ns(it.it_interval), 10 * NSEC_PER_MSEC);
	siginfo_t info;
	KT_EXPECT_EQ(t, own_signals::take(&info), SIGALRM);
	KT_EXPECT_EQ(t, info.si_code, SI_KERNEL);
	/* Taken: a period later again (or already, as above). */
	it = real_timer();
	KT_EXPECT(t, tv_ns(it.it_value) > 0 ? tv_ns(it.it_value) <= 10 * NSEC_PER_MSEC : own_signals::pending(SIGALRM));
	KT_EXPECT(t, eventually([] { return own_signals::pending(SIGALRM); }));

	/* A zero value cancels, and hands back the old setting. */
	struct itimerval old;
	KT_EXPECT_EQ(t, set_real(0, 0, &old), 0l);
	KT_EXPECT_EQ(t, tv_ns(old.it_interval), 10 * NSEC_PER_MSEC);
	it = real_timer();
	KT_EXPECT(t, !tv_ns(it.it_value) && !tv_ns(it.it_interval));
	(void)own_signals::take(&info);
	msleep(20);
	KT_EXPECT(t, !own_signals::pending(SIGALRM));

	/* The checks. */
	KT_EXPECT_EQ(t, set_real(1000000 - 1 + 1, 0), 0l);	/* 1 s is fine */
	struct itimerval bad = { { 0, 0 }, { 0, 1000000 } };
	KT_EXPECT_EQ(t, sys_setitimer(ITIMER_REAL, uaddr(&bad), 0), (long)-EINVAL);
	bad = { { 0, -1 }, { 1, 0 } };
	KT_EXPECT_EQ(t, sys_setitimer(ITIMER_PROF, uaddr(&bad), 0), (long)-EINVAL);
	bad = { { 0, 0 }, { 1, 0 } };
	KT_EXPECT_EQ(t, sys_setitimer(3, uaddr(&bad), 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_getitimer(3, uaddr(&bad)), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_getitimer(ITIMER_REAL, 0), (long)-EFAULT);
	/* A null new value disarms, as an all-zero one. */
	KT_EXPECT_EQ(t, sys_setitimer(ITIMER_REAL, 0, 0), 0l);
	it = real_timer();
	KT_EXPECT(t, !tv_ns(it.it_value));
}

KTEST(itimer, alarm_returns_what_was_left_rounded, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	own_signals own;
	/* The value the real timer had left, and what alarm reports for it. */
	static const struct {
		long left_us;
		long want;
	} cases[] = {
		{ 0, 0 },
		{ 200000, 1 },		/* a pending alarm never reads as 0 */
		{ 600000, 1 },
		{ 1400000, 1 },
		{ 9700000, 10 },	/* rounded to the nearest second */
		{ 7400000, 7 },
	};
	for (const auto &c : cases) {
		if (c.left_us)
			KT_ASSERT(t, set_real(c.left_us + 2000, 0) == 0);	/* a little for the time to get there */
		else
			KT_ASSERT(t, set_real(0, 0) == 0);
		long got = sys_alarm(0);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%ld us left: alarm gives %ld, want %ld", c.left_us, got, c.want);
	}
	KT_EXPECT_EQ(t, sys_alarm(10), 0l);
	KT_EXPECT_EQ(t, sys_alarm(5), 10l);
	struct itimerval it = real_timer();
	KT_EXPECT(t, tv_ns(it.it_value) > 4900ll * NSEC_PER_MSEC && !tv_ns(it.it_interval));
	KT_EXPECT_EQ(t, sys_alarm(0), 5l);
	/* Above the largest signed value it is clamped, not negative. */
	KT_EXPECT_EQ(t, sys_alarm(0xFFFFFFFFu), 0l);
	it = real_timer();
	KT_EXPECT_EQ(t, it.it_value.tv_sec, 0x7FFFFFFF - 1);
	KT_EXPECT_EQ(t, sys_alarm(0), (long)0x7FFFFFFF);
}
