/*
 * Tests of the time system calls: setting the wall clock (the right to,
 * and its effect on the realtime but not the monotonic clock), the time
 * zone, adjtimex's modes and results, and the sleeps: absolute against
 * relative, and a relative sleep that a signal interrupts.
 */
#include <vexor/ktest.h>
#include "ktest_timer_signals.h"

#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/kthread.h>
#include <vexor/timekeeping.h>
#include <vexor/timex.h>
#include <uapi/timex.h>

using namespace ktest_timers;

namespace {

/* The caller's credentials without CAP_SYS_TIME while it lives. */
struct without_settime {
	struct cred *n = prepare_creds();
	const struct cred *old = nullptr;
	without_settime()
	{
		if (n) {
			cap_lower(&n->cap_effective, CAP_SYS_TIME);
			old = override_creds(n);
		}
	}
	~without_settime()
	{
		if (n) {
			revert_creds(old);
			put_cred(n);
		}
	}
};

s64 clock_ns(clockid_t clock)
{
	struct timespec ts;
	if (sys_clock_gettime(clock, uaddr(&ts)))
		return -1;
	return ts_ns(ts);
}

} // namespace

KTEST(time, settimeofday_needs_the_right_and_moves_realtime_only, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	struct timeval tv;
	struct timezone tz;
	struct timespec ts;
	KT_ASSERT(t, sys_gettimeofday(uaddr(&tv), uaddr(&tz)) == 0);
	const s64 real0 = tv_ns(tv), mono0 = clock_ns(CLOCK_MONOTONIC);
	constexpr s64 half_jump = 500ll * NSEC_PER_SEC;

	{
		without_settime no_right;
		KT_ASSERT(t, no_right.n != nullptr);
		tv.tv_sec += 1000;
		KT_EXPECT_EQ(t, sys_settimeofday(uaddr(&tv), 0), (long)-EPERM);
		s32 sec = tv.tv_sec;
		KT_EXPECT_EQ(t, sys_stime(uaddr(&sec)), (long)-EPERM);
		ts = { tv.tv_sec, 0 };
		KT_EXPECT_EQ(t, sys_clock_settime(CLOCK_REALTIME, uaddr(&ts)), (long)-EPERM);
		struct timex tx = {};
		tx.modes = ADJ_MAXERROR;
		KT_EXPECT_EQ(t, sys_adjtimex(uaddr(&tx)), (long)-EPERM);
		tx.modes = ADJ_OFFSET_SS_READ;	/* reading the old adjtime offset needs no right */
		KT_EXPECT(t, sys_adjtimex(uaddr(&tx)) >= 0);
		tx.modes = 0;
		KT_EXPECT(t, sys_adjtimex(uaddr(&tx)) >= 0);
	}
	/*
	 * Nothing moved.  Every jump here is 1000 s: whatever is less than half
	 * of one is only time the run took, which a loaded host stretches.
	 */
	KT_EXPECT(t, clock_ns(CLOCK_REALTIME) - real0 < half_jump);

	/* Checked before the right: a bad value is -EINVAL either way. */
	tv = { 100, 1000000 };
	KT_EXPECT_EQ(t, sys_settimeofday(uaddr(&tv), 0), (long)-EINVAL);
	tv = { -1, 0 };
	KT_EXPECT_EQ(t, sys_settimeofday(uaddr(&tv), 0), (long)-EINVAL);
	ts = { 1, 1000000000 };
	KT_EXPECT_EQ(t, sys_clock_settime(CLOCK_REALTIME, uaddr(&ts)), (long)-EINVAL);

	/* A jump of 1000 s moves realtime and leaves monotonic alone. */
	tv = ns_to_timeval(real0 + 1000ll * NSEC_PER_SEC);
	KT_ASSERT(t, sys_settimeofday(uaddr(&tv), 0) == 0);
	const s64 real1 = clock_ns(CLOCK_REALTIME), mono1 = clock_ns(CLOCK_MONOTONIC);
	KT_EXPECT(t, real1 - real0 >= 1000ll * NSEC_PER_SEC && real1 - real0 < 1000ll * NSEC_PER_SEC + half_jump);
	KT_EXPECT(t, mono1 - mono0 >= 0 && mono1 - mono0 < half_jump);
	KT_EXPECT(t, sys_time(0) >= tv.tv_sec);

	/* stime sets whole seconds; put the clock back where it would be. */
	s32 sec = ns_to_timespec(real0 + (mono1 - mono0)).tv_sec;
	KT_EXPECT_EQ(t, sys_stime(uaddr(&sec)), 0l);
	const s32 after_stime = static_cast<s32>(sys_time(0));
	KT_EXPECT(t, after_stime >= sec && after_stime - sec < half_jump / NSEC_PER_SEC);
	KT_EXPECT(t, clock_ns(CLOCK_MONOTONIC) - mono1 < half_jump);
	tv = ns_to_timeval(real0 + (clock_ns(CLOCK_MONOTONIC) - mono0));
	KT_EXPECT_EQ(t, sys_settimeofday(uaddr(&tv), 0), 0l);
}

KTEST(time, first_time_zone_shifts_the_clock_once, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	struct timezone tz = { 901, 0 };
	KT_EXPECT_EQ(t, sys_settimeofday(0, uaddr(&tz)), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_tz.tz_minuteswest, 0);

	/* The first zone setting without a time: the persistent clock kept local time. */
	const s64 real0 = clock_ns(CLOCK_REALTIME);
	tz = { 60, 0 };
	KT_ASSERT(t, sys_settimeofday(0, uaddr(&tz)) == 0);
	const s64 real1 = clock_ns(CLOCK_REALTIME);
	KT_EXPECT(t, real1 - real0 >= 3600ll * NSEC_PER_SEC && real1 - real0 < 3601ll * NSEC_PER_SEC);
	KT_EXPECT_EQ(t, persistent_clock_is_local, 1);
	/* The second only stores the zone. */
	tz = { -120, 1 };
	KT_ASSERT(t, sys_settimeofday(0, uaddr(&tz)) == 0);
	KT_EXPECT(t, clock_ns(CLOCK_REALTIME) - real1 < NSEC_PER_SEC);
	struct timezone got = {};
	KT_EXPECT_EQ(t, sys_gettimeofday(0, uaddr(&got)), 0l);
	KT_EXPECT(t, got.tz_minuteswest == -120 && got.tz_dsttime == 1);

	tz = { 0, 0 };
	KT_EXPECT_EQ(t, sys_settimeofday(0, uaddr(&tz)), 0l);
	struct timespec back = ns_to_timespec(clock_ns(CLOCK_REALTIME) - 3600ll * NSEC_PER_SEC);
	KT_EXPECT_EQ(t, sys_clock_settime(CLOCK_REALTIME, uaddr(&back)), 0l);
	persistent_clock_is_local = 0;
}

KTEST(time, adjtimex_modes_status_and_results, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	struct timex tx;
	/* Each row is applied in turn; the discipline's state carries on to the next. */
	static const struct {
		const char *what;
		u32 modes;
		s32 offset, freq, status, constant, tick;
		long want;	/* the result, or an error */
		s32 want_offset, want_freq, want_constant;	/* checked when not -1 */
	} cases[] = {
		{ "read", 0, 0, 0, 0, 0, 0, TIME_ERROR, -1, -1, -1 },
		{ "tick too short", ADJ_TICK, 0, 0, 0, 0, 8999, -EINVAL, -1, -1, -1 },
		{ "tick too long", ADJ_TICK, 0, 0, 0, 0, 11001, -EINVAL, -1, -1, -1 },
		{ "old adjtime without the offset bit", 0x8000, 0, 0, 0, 0, 0, -EINVAL, -1, -1, -1 },
		{ "frequency at the limit", ADJ_FREQUENCY, 0, 32768000, 0, 0, 0, TIME_ERROR, -1, 32768000, -1 },
		{ "frequency over it is clamped", ADJ_FREQUENCY, 0, 40000000, 0, 0, 0, TIME_ERROR, -1, 32768000, -1 },
		{ "frequency back", ADJ_FREQUENCY, 0, 0, 0, 0, 0, TIME_ERROR, -1, 0, -1 },
		{ "offset without PLL is dropped", ADJ_OFFSET, 1000, 0, 0, 0, 0, TIME_ERROR, 0, -1, -1 },
		{ "PLL on, synchronised", ADJ_STATUS | ADJ_MAXERROR, 0, 0, STA_PLL, 0, 0, TIME_OK, -1, -1, -1 },
		{ "offset of 2 s clamped to 0.5 s", ADJ_OFFSET, 2000000, 0, 0, 0, 0, TIME_OK, 500000, -1, -1 },
		{ "offset back to 0", ADJ_OFFSET, 0, 0, 0, 0, 0, TIME_OK, 0, -1, -1 },
		{ "frequency the offsets moved back to 0", ADJ_FREQUENCY, 0, 0, 0, 0, 0, TIME_OK, -1, 0, -1 },
		{ "status bits above 0xff are the kernel's", ADJ_STATUS, 0, 0, STA_PLL | STA_CLOCKERR, 0, 0, TIME_OK, -1, -1, -1 },
		{ "time constant plus 4 in us mode", ADJ_TIMECONST, 0, 0, 0, 3, 0, TIME_OK, -1, -1, 7 },
		{ "nanosecond mode takes it as it is", ADJ_NANO | ADJ_TIMECONST, 0, 0, 0, 3, 0, TIME_OK, -1, -1, 3 },
		{ "back to us and the first constant", ADJ_MICRO | ADJ_TIMECONST, 0, 0, 0, -2, 0, TIME_OK, -1, -1, 2 },
		{ "PLL off, the caller's status says unsynchronised", ADJ_STATUS, 0, 0, STA_UNSYNC, 0, 0, TIME_ERROR, -1, -1, -1 },
		{ "old adjtime sets, returns the previous", ADJ_OFFSET_SINGLESHOT, 1200, 0, 0, 0, 0, TIME_ERROR, 0, -1, -1 },
		{ "old adjtime read back", ADJ_OFFSET_SS_READ, 0, 0, 0, 0, 0, TIME_ERROR, -2, -1, -1 },
		{ "old adjtime cleared", ADJ_OFFSET_SINGLESHOT, 0, 0, 0, 0, 0, TIME_ERROR, -2, -1, -1 },
	};
	for (const auto &c : cases) {
		memset(&tx, 0, sizeof(tx));
		tx.modes = c.modes;
		tx.offset = c.offset;
		tx.freq = c.freq;
		tx.status = c.status;
		tx.constant = c.constant;
		tx.tick = c.tick;
		tx.maxerror = 1000;
		const long got = sys_adjtimex(uaddr(&tx));
		bool ok = got == c.want;
		if (got >= 0) {
			/* -2: what the slewing (500 us a second) left of 1200 us. */
			ok = ok && (c.want_offset == -1 || tx.offset == c.want_offset ||
				    (c.want_offset == -2 && (tx.offset == 1200 || tx.offset == 700 || tx.offset == 200)));
			ok = ok && (c.want_freq == -1 || tx.freq == c.want_freq);
			ok = ok && (c.want_constant == -1 || tx.constant == c.want_constant);
			ok = ok && tx.precision == 1 && tx.tolerance == 32768000 && tx.tick == 10000;
		}
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld (offset %d freq %d constant %d status %x), want %ld",
				   c.what, got, tx.offset, tx.freq, tx.constant, tx.status, c.want);
	}
	/* Left unsynchronised with no frequency, phase or adjtime correction, as at boot. */
	memset(&tx, 0, sizeof(tx));
	KT_EXPECT_EQ(t, sys_adjtimex(uaddr(&tx)), (long)TIME_ERROR);
	KT_EXPECT(t, tx.freq == 0 && tx.offset == 0 && (tx.status & STA_UNSYNC) && !(tx.status & STA_NANO));
	KT_EXPECT_EQ(t, tx.constant, 2);
}

namespace {

struct sender_ctl {
	struct task_struct *target;
	int delay_ms;
	int sig;
};

int sender_fn(void *arg)
{
	auto *s = static_cast<sender_ctl *>(arg);
	msleep(s->delay_ms);
	(void)send_sig_info(s->sig, SEND_SIG_PRIV, s->target);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

KTEST(time, nanosleep_absolute_relative_and_interrupted, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	own_signals own;
	struct timespec req, rem;

	/* Absolute: until the time on the clock; a time passed returns at once. */
	const s64 start = clock_ns(CLOCK_MONOTONIC);
	req = ns_to_timespec(start + 30 * NSEC_PER_MSEC);
	KT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, uaddr(&req), 0), 0l);
	KT_EXPECT(t, clock_ns(CLOCK_MONOTONIC) >= start + 30 * NSEC_PER_MSEC);
	const s64 before = clock_ns(CLOCK_MONOTONIC);
	req = ns_to_timespec(start);
	KT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, uaddr(&req), 0), 0l);
	KT_EXPECT(t, clock_ns(CLOCK_MONOTONIC) - before < 100 * NSEC_PER_MSEC);
	/* Relative: at least that long. */
	req = ms_ts(20);
	const s64 rel0 = clock_ns(CLOCK_MONOTONIC);
	KT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC, 0, uaddr(&req), 0), 0l);
	KT_EXPECT(t, clock_ns(CLOCK_MONOTONIC) - rel0 >= 20 * NSEC_PER_MSEC);
	req = { 0, 1000000000 };
	KT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC, 0, uaddr(&req), 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_nanosleep(uaddr(&req), 0), (long)-EINVAL);

	/* A signal from the other CPU ends a relative sleep with the time left and a restart block. */
	sigset_t usr1;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	KT_ASSERT(t, sigprocmask(SIG_UNBLOCK, &usr1, nullptr) == 0);
	static sender_ctl s;
	s = { current, 30, SIGUSR1 };
	struct task_struct *k = ktest_kthread_on(sender_fn, &s, 1, "sleep-breaker");
	KT_ASSERT(t, !IS_ERR(k));
	req = { 1, 0 };
	memset(&rem, 0, sizeof(rem));
	KT_EXPECT_EQ(t, sys_nanosleep(uaddr(&req), uaddr(&rem)), (long)-ERESTART_RESTARTBLOCK);
	(void)kthread_stop(k);
	KT_EXPECT(t, ts_ns(rem) > 500 * NSEC_PER_MSEC && ts_ns(rem) < 980 * NSEC_PER_MSEC);
	KT_EXPECT(t, current->restart_block.fn == hrtimer_nanosleep_restart);
	siginfo_t info;
	KT_EXPECT_EQ(t, own_signals::take(&info), SIGUSR1);

	/* The restart sleeps on to the same end; broken again, it reports less. */
	const s64 first_rem = ts_ns(rem);
	s = { current, 30, SIGUSR1 };
	k = ktest_kthread_on(sender_fn, &s, 1, "sleep-breaker");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT_EQ(t, current->restart_block.fn(&current->restart_block), (long)-ERESTART_RESTARTBLOCK);
	(void)kthread_stop(k);
	KT_EXPECT(t, ts_ns(rem) > 0 && ts_ns(rem) <= first_rem - 30 * NSEC_PER_MSEC);
	KT_EXPECT_EQ(t, own_signals::take(&info), SIGUSR1);

	/* Interrupted, an absolute sleep is restarted as it is, and writes nothing. */
	s = { current, 30, SIGUSR1 };
	k = ktest_kthread_on(sender_fn, &s, 1, "sleep-breaker");
	KT_ASSERT(t, !IS_ERR(k));
	req = ns_to_timespec(clock_ns(CLOCK_MONOTONIC) + NSEC_PER_SEC);
	rem = { 7, 7 };
	KT_EXPECT_EQ(t, sys_clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, uaddr(&req), uaddr(&rem)),
		     (long)-ERESTARTNOHAND);
	(void)kthread_stop(k);
	KT_EXPECT(t, rem.tv_sec == 7 && rem.tv_nsec == 7);
	KT_EXPECT_EQ(t, own_signals::take(&info), SIGUSR1);
}
