/*
 * Tick and time-value conversions: the rounding and clamping edges of each
 * conversion as a table, and the calendar conversion against the host's
 * own calendar over a span of days.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <ctime>

#include "host_rename.h"
#include <vexor/jiffies.h>
#include <vexor/time.h>

namespace {

TEST(time_conv, msecs_and_usecs_to_jiffies)
{
	struct { unsigned int in; unsigned long ms, us; } cases[] = {
		{ 0, 0, 0 },
		{ 1, 1, 1 },
		{ 999, 999, 1 },
		{ 1000, 1000, 1 },
		{ 1001, 1001, 2 },
		{ 0x7FFFFFFFu, 0x7FFFFFFFul, 2147484 },
		{ 0x80000000u, MAX_JIFFY_OFFSET, 2147484 },
		{ 4294965296u, MAX_JIFFY_OFFSET, 4294966 },
		{ 4294965297u, MAX_JIFFY_OFFSET, MAX_JIFFY_OFFSET },
		{ 0xFFFFFFFFu, MAX_JIFFY_OFFSET, MAX_JIFFY_OFFSET },
	};
	for (auto &c : cases) {
		EXPECT_EQ(__msecs_to_jiffies(c.in), c.ms) << c.in;
		EXPECT_EQ(msecs_to_jiffies(c.in), c.ms) << c.in;
		EXPECT_EQ(__usecs_to_jiffies(c.in), c.us) << c.in;
	}
	EXPECT_EQ(jiffies_to_msecs(0x1234567890ul), 0x34567890u);
	EXPECT_EQ(jiffies_to_usecs(4294968ul), (u32)(4294968ull * 1000));
}

TEST(time_conv, timespec_and_timeval_to_jiffies)
{
	struct { s32 sec, nsec; unsigned long j; } cases[] = {
		{ 0, 0, 0 },
		{ 0, 1, 1 },
		{ 0, 1000000, 1 },
		{ 0, 1000001, 2 },
		{ 1, 0, 1000 },
		{ 1, 999999999, 2000 },
		{ 1073740, 999999999, 1073741000 },
		{ 1073741, 5, 1073741000 },
		{ 2000000, 0, 1073741000 },
	};
	for (auto &c : cases) {
		struct timespec ts = { c.sec, c.nsec };
		EXPECT_EQ(timespec_to_jiffies(&ts), c.j) << c.sec << "." << c.nsec;
	}
	struct timeval tv = { 2, 1001 };
	EXPECT_EQ(timeval_to_jiffies(&tv), 2002u);
	tv = { 0, 1 };
	EXPECT_EQ(timeval_to_jiffies(&tv), 1u);
}

TEST(time_conv, jiffies_to_values)
{
	struct timespec ts;
	jiffies_to_timespec(0xFFFFFFFFul, &ts);
	EXPECT_EQ(ts.tv_sec, 4294967);
	EXPECT_EQ(ts.tv_nsec, 295000000);
	struct timeval tv;
	jiffies_to_timeval(1234, &tv);
	EXPECT_EQ(tv.tv_sec, 1);
	EXPECT_EQ(tv.tv_usec, 234000);

	EXPECT_EQ(jiffies_to_clock_t(19), 1);
	EXPECT_EQ(jiffies_to_clock_t(0xFFFFFFFFul), 429496729);
	EXPECT_EQ(jiffies_64_to_clock_t(0x100000009ull), 0x100000009ull / 10);
	EXPECT_EQ(clock_t_to_jiffies(429496728), 4294967280ul);
	EXPECT_EQ(clock_t_to_jiffies(429496729), 0xFFFFFFFFul);
	EXPECT_EQ(nsec_to_clock_t(29999999), 2u);
	EXPECT_EQ(nsecs_to_jiffies64(5000000000000999999ll), 5000000000000ull);
	EXPECT_EQ(nsecs_to_jiffies(5000000000000999999ll), (unsigned long)(u32)5000000000000ull);
}

TEST(time_conv, ns_to_timespec_keeps_nanoseconds_non_negative)
{
	struct { s64 ns; s64 sec; s32 nsec; } cases[] = {
		{ 0, 0, 0 },
		{ 1, 0, 1 },
		{ -1, -1, 999999999 },
		{ -1000000000, -1, 0 },
		{ -1000000001, -2, 999999999 },
		{ 1999999999, 1, 999999999 },
		{ INT64_MAX, INT64_MAX / 1000000000, (s32)(INT64_MAX % 1000000000) },
	};
	for (auto &c : cases) {
		struct timespec64 t64 = ns_to_timespec64(c.ns);
		EXPECT_EQ(t64.tv_sec, c.sec) << c.ns;
		EXPECT_EQ(t64.tv_nsec, c.nsec) << c.ns;
	}
	struct timespec ts = ns_to_timespec(-1);
	EXPECT_EQ(ts.tv_sec, -1);
	EXPECT_EQ(ts.tv_nsec, 999999999);
	struct timeval tv = ns_to_timeval(-1);
	EXPECT_EQ(tv.tv_sec, -1);
	EXPECT_EQ(tv.tv_usec, 999999);
}

TEST(time_conv, normalise_add_and_truncate)
{
	struct timespec ts;
	set_normalized_timespec(&ts, 5, 2500000000ll);
	EXPECT_EQ(ts.tv_sec, 7);
	EXPECT_EQ(ts.tv_nsec, 500000000);
	set_normalized_timespec(&ts, 5, -1500000000ll);
	EXPECT_EQ(ts.tv_sec, 3);
	EXPECT_EQ(ts.tv_nsec, 500000000);
	struct timespec64 t64;
	set_normalized_timespec64(&t64, 0, -1);
	EXPECT_EQ(t64.tv_sec, -1);
	EXPECT_EQ(t64.tv_nsec, 999999999);

	ts = timespec_add_safe({ 1, 600000000 }, { 2, 700000000 });
	EXPECT_EQ(ts.tv_sec, 4);
	EXPECT_EQ(ts.tv_nsec, 300000000);
	ts = timespec_add_safe({ 0x7FFFFFF0, 0 }, { 0x20, 5 });
	EXPECT_EQ(ts.tv_sec, 0x7FFFFFFF);
	EXPECT_EQ(ts.tv_nsec, 5);
	/* The carry out of the nanoseconds alone overflows. */
	ts = timespec_add_safe({ 0x7FFFFFFF, 600000000 }, { 0, 600000000 });
	EXPECT_EQ(ts.tv_sec, 0x7FFFFFFF);

	struct { unsigned int gran; s32 nsec; } trunc[] = {
		{ 1, 123456789 }, { 1000, 123456789 }, { 1000000, 123456789 },
		{ 1000001, 123456789 - 123456789 % 1000001 }, { 10000000, 120000000 },
		{ 1000000000, 0 },
	};
	for (auto &c : trunc) {
		ts = timespec_trunc({ 5, 123456789 }, c.gran);
		EXPECT_EQ(ts.tv_sec, 5);
		EXPECT_EQ(ts.tv_nsec, c.nsec) << c.gran;
	}
}

TEST(time_conv, mktime64_matches_the_calendar)
{
	EXPECT_EQ(mktime64(1970, 1, 1, 0, 0, 0), 0);
	EXPECT_EQ(mktime64(2000, 3, 1, 0, 0, 0), 951868800);
	EXPECT_EQ(mktime64(2038, 1, 19, 3, 14, 8), 0x80000000ll);
	/* Every day from 1970 to beyond 2100 (not a leap year), at a time of day. */
	for (time_t t = 0; t < 4200000000ll * 2; t += 86400 + 3607) {
		struct tm tm;
		gmtime_r(&t, &tm);
		ASSERT_EQ(mktime64(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec), t);
	}
}

} // namespace
