/*
 * Tests of the alarm timers: forwarding by whole intervals, and an alarm
 * on each clock firing, re-arming itself and being cancelled.
 */
#include <vexor/ktest.h>

#include <vexor/alarmtimer.h>
#include <vexor/atomic.h>
#include <vexor/delay.h>
#include <vexor/timekeeping.h>

namespace {

atomic_t alarm_runs;

enum alarmtimer_restart count_three(struct alarm *a, ktime_t now)
{
	if (atomic_inc_return(&alarm_runs) >= 3)
		return ALARMTIMER_NORESTART;
	(void)alarm_forward(a, now, 2000000);
	return ALARMTIMER_RESTART;
}

} // namespace

KTEST(alarmtimer, forward_moves_past_now_by_whole_intervals, KTEST_STAGE_LATE)
{
	struct alarm a;
	alarm_init(&a, ALARM_BOOTTIME, nullptr);
	static const struct {
		ktime_t expires, now, interval;
		u64 want;
		ktime_t want_expires;
	} cases[] = {
		{ 1000, 500, 100, 0, 1000 },		/* not yet due */
		{ 1000, 1000, 100, 1, 1100 },		/* due now: one interval */
		{ 1000, 1050, 100, 1, 1100 },
		{ 1000, 1100, 100, 2, 1200 },		/* one interval past: ends one interval after now */
		{ 1000, 1999, 100, 10, 2000 },
	};
	for (const auto &c : cases) {
		a.node.expires = c.expires;
		const u64 got = alarm_forward(&a, c.now, c.interval);
		if (got != c.want || a.node.expires != c.want_expires)
			ktest_fail(t, __FILE__, __LINE__, "%lld at %lld by %lld: %llu to %lld, want %llu to %lld",
				   c.expires, c.now, c.interval, got, a.node.expires, c.want, c.want_expires);
	}
}

KTEST(alarmtimer, alarms_fire_restart_and_cancel, KTEST_STAGE_LATE)
{
	static struct alarm a;
	for (int type = ALARM_REALTIME; type < ALARM_NUMTYPE; type++) {
		atomic_set(&alarm_runs, 0);
		alarm_init(&a, static_cast<enum alarmtimer_type>(type), count_three);
		const ktime_t before = ktime_get();
		alarm_start_relative(&a, 2000000);
		const ktime_t left = alarm_expires_remaining(&a);
		/* A host stall between the start and the read may eat the whole 2 ms. */
		KT_EXPECT(t, left <= 2000000 && (left > 0 || ktime_get() - before >= 2000000));
		msleep(40);
		KT_EXPECT_EQ(t, atomic_read(&alarm_runs), 3);
		KT_EXPECT_EQ(t, alarm_try_to_cancel(&a), 0);	/* done, not queued */
		KT_EXPECT_EQ(t, a.state, ALARMTIMER_STATE_INACTIVE);

		atomic_set(&alarm_runs, 0);
		alarm_start_relative(&a, 1000000000);
		KT_EXPECT_EQ(t, a.state, ALARMTIMER_STATE_ENQUEUED);
		KT_EXPECT_EQ(t, alarm_cancel(&a), 1);
		KT_EXPECT_EQ(t, a.state, ALARMTIMER_STATE_INACTIVE);
		msleep(5);
		KT_EXPECT_EQ(t, atomic_read(&alarm_runs), 0);
	}
	KT_EXPECT(t, alarmtimer_get_rtcdev() == nullptr);
}
