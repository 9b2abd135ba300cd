/*
 * Calendar arithmetic for real-time-clock drivers: month and year
 * lengths, validation of a broken-down time, and conversion between it,
 * 64-bit seconds since 1970 and ktime.  Pure computations, any context.
 */
#pragma once

#include <vexor/ktime.h>
#include <vexor/time.h>
#include <vexor/types.h>

/* As struct tm, but tm_yday counts from 1 when filled by rtc_time64_to_tm. */
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;	/* years since 1900 */
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

static inline bool is_leap_year(unsigned int year)
{
	return (!(year % 4) && (year % 100)) || !(year % 400);
}

#ifdef __cplusplus
extern "C" {
#endif

/* month 0..11 */
int rtc_month_days(unsigned int month, unsigned int year);
/* Day of the year from 0; day 1..31, month 0..11. */
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
/* 0 for a valid time from 1970 on, else -EINVAL. */
int rtc_valid_tm(struct rtc_time *tm);
/* time must not be negative. */
void rtc_time64_to_tm(time64_t time, struct rtc_time *tm);
time64_t rtc_tm_to_time64(struct rtc_time *tm);
/* The largest ktime from second 9,223,372,036 on. */
ktime_t rtc_tm_to_ktime(struct rtc_time tm);
/* A fraction of a second rounds up to the next second. */
struct rtc_time rtc_ktime_to_tm(ktime_t kt);

#ifdef __cplusplus
}
#endif
