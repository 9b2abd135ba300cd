/*
 * Conversions between ticks, clock ticks, nanoseconds, timespec and timeval,
 * and the calendar conversion mktime64.  Pure arithmetic: callable from any
 * context.  Tick values are 32 bits wide whatever the width of long, so the
 * results are the same wherever this file is built.  64-bit divisions go
 * through the division helpers, the processor has no 64-bit divide.
 *
 * Also the time system calls (time, stime, gettimeofday, settimeofday,
 * adjtimex) and the system time zone.
 */
#include <vexor/jiffies.h>
#include <vexor/math64.h>
#include <vexor/time.h>

#ifndef VEXOR_HOST_TEST
#include <vexor/capability.h>
#include <vexor/errno.h>
#include <vexor/timekeeping.h>
#include <vexor/timex.h>
#include <uapi/time.h>
#include <uapi/timex.h>
#include <asm/uaccess.h>
#endif

namespace {

constexpr u32 max_sec_in_jiffies = 1073741;	/* whole seconds that fit in the longest time-out */

} // namespace

extern "C" {

unsigned int jiffies_to_msecs(unsigned long j)
{
	return static_cast<u32>(j);
}

unsigned int jiffies_to_usecs(unsigned long j)
{
	return static_cast<u32>(j) * 1000u;
}

unsigned long __msecs_to_jiffies(unsigned int m)
{
	/* Negative as a signed value: a caller's mistake, clamp it to the longest wait. */
	if (static_cast<s32>(m) < 0)
		return MAX_JIFFY_OFFSET;
	return m;
}

unsigned long __usecs_to_jiffies(unsigned int u)
{
	if (u > static_cast<u32>(MAX_JIFFY_OFFSET * 1000u))
		return MAX_JIFFY_OFFSET;
	return (u + 999u) / 1000u;
}

unsigned long timespec_to_jiffies(const struct timespec *value)
{
	u32 sec = static_cast<u32>(value->tv_sec);
	if (value->tv_sec >= static_cast<s32>(max_sec_in_jiffies))
		return max_sec_in_jiffies * 1000u;
	u32 nsec = static_cast<u32>(value->tv_nsec);
	return static_cast<u32>(sec * 1000u + (nsec + 999999u) / 1000000u);
}

unsigned long timeval_to_jiffies(const struct timeval *value)
{
	struct timespec ts = { value->tv_sec, static_cast<s32>(static_cast<u32>(value->tv_usec) * 1000u) };
	return timespec_to_jiffies(&ts);
}

void jiffies_to_timespec(unsigned long j, struct timespec *value)
{
	u32 rem;
	u64 sec = div_u64_rem(static_cast<u64>(static_cast<u32>(j)) * NSEC_PER_MSEC, NSEC_PER_SEC, &rem);
	value->tv_sec = static_cast<s32>(sec);
	value->tv_nsec = static_cast<s32>(rem);
}

void jiffies_to_timeval(unsigned long j, struct timeval *value)
{
	struct timespec ts;
	jiffies_to_timespec(j, &ts);
	value->tv_sec = ts.tv_sec;
	value->tv_usec = ts.tv_nsec / static_cast<s32>(NSEC_PER_USEC);
}

long jiffies_to_clock_t(unsigned long x)
{
	return static_cast<long>(static_cast<u32>(div_u64(static_cast<u32>(x), HZ / USER_HZ)));
}

unsigned long clock_t_to_jiffies(unsigned long x)
{
	u32 c = static_cast<u32>(x);
	if (c >= 0xFFFFFFFFu / (HZ / USER_HZ))
		return 0xFFFFFFFFul;
	return c * (HZ / USER_HZ);
}

u64 jiffies_64_to_clock_t(u64 x)
{
	return div_u64(x, HZ / USER_HZ);
}

u64 nsec_to_clock_t(u64 x)
{
	return div_u64(x, NSEC_PER_SEC / USER_HZ);
}

u64 nsecs_to_jiffies64(s64 n)
{
	return div_u64(static_cast<u64>(n), NSEC_PER_SEC / HZ);
}

unsigned long nsecs_to_jiffies(s64 n)
{
	return static_cast<u32>(nsecs_to_jiffies64(n));
}

struct timespec64 ns_to_timespec64(s64 nsec)
{
	if (!nsec)
		return { 0, 0 };
	s32 rem;
	s64 sec = div_s64_rem(nsec, NSEC_PER_SEC, &rem);
	/* Seconds round towards minus infinity, so the nanoseconds stay non-negative. */
	if (rem < 0) {
		sec--;
		rem += NSEC_PER_SEC;
	}
	return { sec, rem };
}

struct timespec ns_to_timespec(s64 nsec)
{
	struct timespec64 ts = ns_to_timespec64(nsec);
	return { static_cast<s32>(ts.tv_sec), ts.tv_nsec };
}

struct timeval ns_to_timeval(s64 nsec)
{
	struct timespec ts = ns_to_timespec(nsec);
	return { ts.tv_sec, ts.tv_nsec / static_cast<s32>(NSEC_PER_USEC) };
}

void set_normalized_timespec(struct timespec *ts, s32 sec, s64 nsec)
{
	struct timespec64 carry = ns_to_timespec64(nsec);
	/* Seconds wrap like the 32-bit word they are; timespec_add_safe relies on it. */
	ts->tv_sec = static_cast<s32>(static_cast<u32>(sec) + static_cast<u32>(carry.tv_sec));
	ts->tv_nsec = carry.tv_nsec;
}

void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec)
{
	struct timespec64 carry = ns_to_timespec64(nsec);
	ts->tv_sec = static_cast<time64_t>(static_cast<u64>(sec) + static_cast<u64>(carry.tv_sec));
	ts->tv_nsec = carry.tv_nsec;
}

struct timespec timespec_add_safe(struct timespec lhs, struct timespec rhs)
{
	struct timespec res;
	s32 sec = static_cast<s32>(static_cast<u32>(lhs.tv_sec) + static_cast<u32>(rhs.tv_sec));
	set_normalized_timespec(&res, sec, static_cast<s64>(lhs.tv_nsec) + rhs.tv_nsec);
	if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)
		res.tv_sec = 0x7FFFFFFF;
	return res;
}

struct timespec timespec_trunc(struct timespec t, unsigned int gran)
{
	/* The coarse clock never resolves better than a tick. */
	if (gran <= NSEC_PER_MSEC)
		return t;
	if (gran == NSEC_PER_SEC)
		t.tv_nsec = 0;
	else
		t.tv_nsec -= static_cast<s32>(static_cast<u32>(t.tv_nsec) % gran);
	return t;
}

time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
		  unsigned int min, unsigned int sec)
{
	/* Counting from March puts the leap day at the end of the year. */
	if (static_cast<int>(mon -= 2) <= 0) {
		mon += 12;
		year -= 1;
	}
	u32 days = year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day + year * 365 - 719499;
	return ((static_cast<time64_t>(days) * 24 + hour) * 60 + min) * 60 + sec;
}

#ifndef VEXOR_HOST_TEST

struct timezone sys_tz;
/* The persistent clock keeps local time: set by the first zone setting that shifts the clock. */
int persistent_clock_is_local;

} // extern "C"

namespace {

bool firsttime = true;

/* The right to set the system time. */
int cap_settime_check()
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

} // namespace

extern "C" {

int do_sys_settimeofday(const struct timespec *tv, const struct timezone *tz)
{
	if (tv && (tv->tv_sec < 0 || static_cast<u32>(tv->tv_nsec) >= static_cast<u32>(NSEC_PER_SEC)))
		return -EINVAL;
	int error = cap_settime_check();
	if (error)
		return error;

	if (tz) {
		/* More than 15 hours from Greenwich is no zone. */
		if (tz->tz_minuteswest > 15 * 60 || tz->tz_minuteswest < -15 * 60)
			return -EINVAL;
		sys_tz = *tz;
		if (firsttime) {
			firsttime = false;
			/* A clock that keeps local time is put right once, by the first zone setting. */
			if (!tv && tz->tz_minuteswest) {
				persistent_clock_is_local = 1;
				struct timespec adjust = { tz->tz_minuteswest * 60, 0 };
				(void)timekeeping_inject_offset(&adjust);
				return 0;
			}
		}
	}
	if (tv) {
		const struct timespec64 ts = { tv->tv_sec, tv->tv_nsec };
		return do_settimeofday64(&ts);
	}
	return 0;
}

long sys_time(unsigned long tloc)
{
	const s32 i = static_cast<s32>(get_seconds());
	if (tloc && copy_to_user(user_ptr<s32>(tloc), &i, sizeof(i)))
		return -EFAULT;
	return i;
}

long sys_stime(unsigned long tptr)
{
	s32 sec;
	if (copy_from_user(&sec, user_ptr<s32>(tptr), sizeof(sec)))
		return -EFAULT;
	int err = cap_settime_check();
	if (err)
		return err;
	const struct timespec64 tv = { sec, 0 };
	return do_settimeofday64(&tv);
}

long sys_gettimeofday(unsigned long tv, unsigned long tz)
{
	if (tv) {
		struct timeval ktv;
		do_gettimeofday(&ktv);
		if (copy_to_user(user_ptr<struct timeval>(tv), &ktv, sizeof(ktv)))
			return -EFAULT;
	}
	if (tz && copy_to_user(user_ptr<struct timezone>(tz), &sys_tz, sizeof(sys_tz)))
		return -EFAULT;
	return 0;
}

long sys_settimeofday(unsigned long tv, unsigned long tz)
{
	struct timeval user_tv;
	struct timespec new_ts;
	struct timezone new_tz;
	if (tv) {
		if (copy_from_user(&user_tv, user_ptr<struct timeval>(tv), sizeof(user_tv)))
			return -EFAULT;
		if (user_tv.tv_sec < 0 || static_cast<u32>(user_tv.tv_usec) >= static_cast<u32>(USEC_PER_SEC))
			return -EINVAL;
		new_ts = { user_tv.tv_sec, user_tv.tv_usec * static_cast<s32>(NSEC_PER_USEC) };
	}
	if (tz && copy_from_user(&new_tz, user_ptr<struct timezone>(tz), sizeof(new_tz)))
		return -EFAULT;
	return do_sys_settimeofday(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

long sys_adjtimex(unsigned long txc_p)
{
	struct timex txc;
	if (copy_from_user(&txc, user_ptr<struct timex>(txc_p), sizeof(txc)))
		return -EFAULT;
	const int ret = do_adjtimex(&txc);
	return copy_to_user(user_ptr<struct timex>(txc_p), &txc, sizeof(txc)) ? -EFAULT : ret;
}

#endif

} // extern "C"
