/*
 * In-kernel tests of the message rate limiter: the burst per interval, the
 * count of refusals and its report when the next interval opens.
 */
#include <vexor/ratelimit.h>

#include <vexor/ktest.h>

KTEST(ratelimit, burst_then_refusals_then_a_new_interval, KTEST_STAGE_EARLY)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 3);
	for (int i = 0; i < 3; i++)
		KT_EXPECT_EQ(t, ___ratelimit(&rs, "test"), 1);
	KT_EXPECT_EQ(t, ___ratelimit(&rs, "test"), 0);
	KT_EXPECT_EQ(t, ___ratelimit(&rs, "test"), 0);
	KT_EXPECT_EQ(t, rs.missed, 2);
	KT_EXPECT(t, rs.begin != 0);

	/* Once the interval is over the counts start again. */
	rs.begin = jiffies - 5 * HZ - 1;
	KT_EXPECT_EQ(t, ___ratelimit(&rs, "test"), 1);
	KT_EXPECT_EQ(t, rs.missed, 0);
	KT_EXPECT_EQ(t, rs.printed, 1);
}

KTEST(ratelimit, no_interval_always_allows_and_no_burst_never, KTEST_STAGE_EARLY)
{
	static DEFINE_RATELIMIT_STATE(open, 0, 0);
	static DEFINE_RATELIMIT_STATE(shut, 5 * HZ, 0);
	for (int i = 0; i < 20; i++) {
		KT_EXPECT_EQ(t, ___ratelimit(&open, "test"), 1);
		KT_EXPECT_EQ(t, ___ratelimit(&shut, "test"), 0);
	}
	KT_EXPECT_EQ(t, shut.missed, 20);
}

KTEST(ratelimit, contended_state_refuses_without_counting, KTEST_STAGE_EARLY)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	raw_spin_lock(&rs.lock);
	KT_EXPECT_EQ(t, ___ratelimit(&rs, "test"), 0);
	raw_spin_unlock(&rs.lock);
	KT_EXPECT_EQ(t, rs.missed, 0);
	KT_EXPECT_EQ(t, ___ratelimit(&rs, "test"), 1);
}
