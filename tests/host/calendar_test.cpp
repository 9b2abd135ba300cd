/*
 * Calendar conversions against the host's C library (gmtime_r, timegm)
 * over a table of edges and a sweep of the whole range, and the time
 * counter's accumulation and conversion of nearby counter values.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <ctime>

/* The C library's broken-down time; the kernel's is renamed by its header. */
using host_tm = struct tm;

#include "host_rename.h"
#include <vexor/errno.h>
#include <vexor/rtc.h>
#include <vexor/timeconv.h>
#include <vexor/timecounter.h>

namespace {

host_tm host_gmtime(int64_t secs)
{
	const time_t t = (time_t)secs;
	host_tm h{};
	gmtime_r(&t, &h);
	return h;
}

void expect_time_to_tm(int32_t secs, int offset)
{
	struct tm k {};
	time_to_tm(secs, offset, &k);
	const host_tm h = host_gmtime((int64_t)secs + offset);
	EXPECT_EQ(k.tm_sec, h.tm_sec) << secs << " " << offset;
	EXPECT_EQ(k.tm_min, h.tm_min) << secs << " " << offset;
	EXPECT_EQ(k.tm_hour, h.tm_hour) << secs << " " << offset;
	EXPECT_EQ(k.tm_mday, h.tm_mday) << secs << " " << offset;
	EXPECT_EQ(k.tm_mon, h.tm_mon) << secs << " " << offset;
	EXPECT_EQ(k.tm_year, h.tm_year) << secs << " " << offset;
	EXPECT_EQ(k.tm_wday, h.tm_wday) << secs << " " << offset;
	EXPECT_EQ(k.tm_yday, h.tm_yday) << secs << " " << offset;
}

/* rtc_time64_to_tm counts tm_yday from 1; the rest is gmtime's. */
void expect_rtc_round_trip(int64_t secs)
{
	struct rtc_time k {};
	rtc_time64_to_tm(secs, &k);
	const host_tm h = host_gmtime(secs);
	EXPECT_EQ(k.tm_sec, h.tm_sec) << secs;
	EXPECT_EQ(k.tm_min, h.tm_min) << secs;
	EXPECT_EQ(k.tm_hour, h.tm_hour) << secs;
	EXPECT_EQ(k.tm_mday, h.tm_mday) << secs;
	EXPECT_EQ(k.tm_mon, h.tm_mon) << secs;
	EXPECT_EQ(k.tm_year, h.tm_year) << secs;
	EXPECT_EQ(k.tm_wday, h.tm_wday) << secs;
	EXPECT_EQ(k.tm_yday, h.tm_yday + 1) << secs;
	EXPECT_EQ(k.tm_isdst, 0);
	EXPECT_EQ(rtc_valid_tm(&k), 0) << secs;
	EXPECT_EQ(rtc_tm_to_time64(&k), secs) << secs;
	host_tm back = h;
	EXPECT_EQ((int64_t)timegm(&back), secs);
}

TEST(calendar, time_to_tm_edges)
{
	const struct { int32_t secs; int offset; } cases[] = {
		{ 0, 0 },			/* 1970-01-01 Thursday */
		{ -1, 0 },			/* 1969-12-31 23:59:59 Wednesday */
		{ 86399, 0 }, { 86400, 0 },
		{ 951782400, 0 },		/* 2000-02-29 */
		{ 951868800, 0 },		/* 2000-03-01 */
		{ 946684799, 0 },		/* the last second of 1999 */
		{ 1078012800, 0 },		/* 2004-02-29 */
		{ 4107542400ll - 4294967296ll, 0 },
		{ INT32_MAX, 0 },		/* 2038-01-19 03:14:07 */
		{ INT32_MIN, 0 },		/* 1901-12-13 20:45:52 */
		{ 0, -1 },			/* a time zone west of UTC: the day before */
		{ 0, 3600 },
		{ 86399, 1 },			/* the offset carries into the next day */
		{ 951868799, 3600 },		/* across February 29 */
		{ -86401, -43200 },
		{ INT32_MAX, 86400 },		/* past 2038 through the offset */
		{ INT32_MIN, -86400 },
	};
	for (const auto &c : cases)
		expect_time_to_tm(c.secs, c.offset);

	struct tm k {};
	time_to_tm(0, 0, &k);
	EXPECT_EQ(k.tm_year, 70);
	EXPECT_EQ(k.tm_wday, 4);
	time_to_tm(-1, 0, &k);
	EXPECT_EQ(k.tm_year, 69);
	EXPECT_EQ(k.tm_wday, 3);
	EXPECT_EQ(k.tm_hour, 23);
}

TEST(calendar, time_to_tm_sweep)
{
	/* Every 7 hours 13 seconds over the whole 32-bit range, with time zones. */
	const int offsets[] = { 0, -12 * 3600, 14 * 3600 };
	for (int64_t s = INT32_MIN; s <= INT32_MAX; s += 7 * 3600 + 13)
		for (int off : offsets)
			expect_time_to_tm((int32_t)s, off);
}

TEST(calendar, rtc_conversions_match_the_host)
{
	const int64_t cases[] = {
		0, 59, 60, 86399, 86400, 951782400, 951868799, 951868800, 946684799,
		4102444800ll,			/* 2100-01-01: not a leap year */
		4107542399ll,			/* 2100-02-28 23:59:59 */
		4107542400ll,			/* 2100-03-01 */
		13569465600ll,			/* 2400-01-01 */
		32503680000ll,			/* 3000-01-01 */
		253402300799ll,			/* 9999-12-31 23:59:59: the year estimate is 5 ahead */
	};
	for (int64_t s : cases)
		expect_rtc_round_trip(s);
	/* Every 11 hours 7 minutes 3 seconds from 1970 to 2200. */
	for (int64_t s = 0; s < 7258118400ll; s += 11 * 3600 + 7 * 60 + 3)
		expect_rtc_round_trip(s);

	struct rtc_time leap {};
	rtc_time64_to_tm(951782400, &leap);
	EXPECT_EQ(leap.tm_mon, 1);
	EXPECT_EQ(leap.tm_mday, 29);
	EXPECT_EQ(leap.tm_yday, 60);
}

TEST(calendar, rtc_month_year_and_validity)
{
	EXPECT_EQ(rtc_month_days(1, 2000), 29);
	EXPECT_EQ(rtc_month_days(1, 1900), 28);
	EXPECT_EQ(rtc_month_days(1, 2004), 29);
	EXPECT_EQ(rtc_month_days(3, 2001), 30);
	EXPECT_EQ(rtc_month_days(11, 2001), 31);
	EXPECT_EQ(rtc_year_days(1, 0, 2001), 0);
	EXPECT_EQ(rtc_year_days(1, 2, 2000), 60);
	EXPECT_EQ(rtc_year_days(31, 11, 2001), 364);
	EXPECT_EQ(rtc_year_days(31, 11, 2000), 365);

	const struct { int year, mon, mday, hour, min, sec, result; } cases[] = {
		{ 100, 1, 29, 0, 0, 0, 0 },		/* 29 February 2000 */
		{ 0, 1, 29, 0, 0, 0, -EINVAL },		/* 29 February 1900 */
		{ 101, 1, 29, 0, 0, 0, -EINVAL },	/* 29 February 2001 */
		{ 101, 3, 31, 0, 0, 0, -EINVAL },	/* 31 April */
		{ 101, 3, 30, 23, 59, 59, 0 },
		{ 69, 11, 31, 23, 59, 59, -EINVAL },	/* before 1970 */
		{ 70, 0, 1, 0, 0, 0, 0 },
		{ 101, 12, 1, 0, 0, 0, -EINVAL },
		{ 101, -1, 1, 0, 0, 0, -EINVAL },
		{ 101, 0, 0, 0, 0, 0, -EINVAL },
		{ 101, 0, 1, 24, 0, 0, -EINVAL },
		{ 101, 0, 1, 0, 60, 0, -EINVAL },
		{ 101, 0, 1, 0, 0, 60, -EINVAL },
		{ 101, 0, 1, -1, 0, 0, -EINVAL },
	};
	for (const auto &c : cases) {
		struct rtc_time tm {};
		tm.tm_year = c.year;
		tm.tm_mon = c.mon;
		tm.tm_mday = c.mday;
		tm.tm_hour = c.hour;
		tm.tm_min = c.min;
		tm.tm_sec = c.sec;
		EXPECT_EQ(rtc_valid_tm(&tm), c.result) << c.year << "-" << c.mon << "-" << c.mday;
	}
}

TEST(calendar, rtc_ktime_conversions)
{
	struct rtc_time tm {};
	rtc_time64_to_tm(951782400, &tm);
	EXPECT_EQ(rtc_tm_to_ktime(tm), 951782400ll * 1000000000ll);

	/* A fraction of a second rounds up. */
	struct rtc_time up = rtc_ktime_to_tm(951782400ll * 1000000000ll + 1);
	EXPECT_EQ(up.tm_sec, 1);
	struct rtc_time exact = rtc_ktime_to_tm(951782400ll * 1000000000ll);
	EXPECT_EQ(exact.tm_sec, 0);
	EXPECT_EQ(exact.tm_mday, 29);

	/* Seconds from 9,223,372,036 on do not fit: the largest ktime. */
	struct rtc_time far {};
	rtc_time64_to_tm(9223372036ll, &far);
	EXPECT_EQ(rtc_tm_to_ktime(far), INT64_MAX);
	rtc_time64_to_tm(9223372035ll, &far);
	EXPECT_EQ(rtc_tm_to_ktime(far), 9223372035ll * 1000000000ll);
}

/* A hand-driven counter for the time counter. */
uint64_t counter_value;

u64 read_counter(const struct cyclecounter *)
{
	return counter_value;
}

TEST(timecounter, reads_carry_the_fraction)
{
	/* 3 cycles per 10 ns: mult/2^shift = 10/3 (not exact). */
	const struct cyclecounter cc = { .read = read_counter, .mask = 0xffffffffull, .mult = 3495253, .shift = 20 };
	struct timecounter a, b;
	counter_value = 0xfffff000u;
	timecounter_init(&a, &cc, 1000);
	timecounter_init(&b, &cc, 1000);
	EXPECT_EQ(a.mask, (1ull << 20) - 1);
	EXPECT_EQ(a.frac, 0u);

	/* Many short reads across the counter's wrap equal one long read. */
	for (int i = 0; i < 1000; i++) {
		counter_value = (counter_value + 7) & 0xffffffffull;
		(void)timecounter_read(&a);
	}
	const u64 one = timecounter_read(&b);
	EXPECT_EQ(timecounter_read(&a), one);
	EXPECT_EQ(one, 1000 + ((7000ull * 3495253) >> 20));
}

TEST(timecounter, cyc2time_before_and_after_the_last_read)
{
	const struct cyclecounter cc = { .read = read_counter, .mask = 0xffffull, .mult = 10 << 8, .shift = 8 };
	struct timecounter tc;
	counter_value = 100;
	timecounter_init(&tc, &cc, 1000000);
	counter_value = 0x20;	/* wrapped: 0xffff - 100 + 0x21 cycles later */
	const u64 now = timecounter_read(&tc);
	EXPECT_EQ(now, 1000000 + (0x10000ull - 100 + 0x20) * 10);
	EXPECT_EQ(timecounter_cyc2time(&tc, 0x25), now + 50);
	EXPECT_EQ(timecounter_cyc2time(&tc, 0x1b), now - 50);
	EXPECT_EQ(timecounter_cyc2time(&tc, 0xfff0), now - (0x20 + 0x10) * 10);
	EXPECT_EQ(tc.nsec, now);
}

/* Regression: on a counter faster than 1 GHz a value just before the last read wrapped far back. */
TEST(timecounter, cyc2time_just_before_a_read_on_a_fast_counter)
{
	/* 4 cycles per ns. */
	const struct cyclecounter cc = { .read = read_counter, .mask = 0xffffffffull, .mult = 1 << 6, .shift = 8 };
	struct timecounter tc;
	counter_value = 0;
	timecounter_init(&tc, &cc, 5000);
	counter_value = 7;	/* 1.75 ns: frac holds 0.75 ns */
	const u64 now = timecounter_read(&tc);
	EXPECT_EQ(now, 5001u);
	EXPECT_EQ(tc.frac, 192u);
	/* One cycle back is 1.5 ns: still within the same nanosecond. */
	EXPECT_EQ(timecounter_cyc2time(&tc, 6), 5001u);
	/* Seven back is the start. */
	EXPECT_EQ(timecounter_cyc2time(&tc, 0), 5000u);
}

} // namespace
