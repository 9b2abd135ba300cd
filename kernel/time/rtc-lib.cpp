/*
 * The calendar of real-time-clock drivers: days per month and per year
 * in the Gregorian calendar, the range check of a broken-down time, and
 * the conversions to and from seconds since 1970 and ktime.
 */
#include <vexor/rtc.h>

#include <vexor/errno.h>
#include <vexor/math64.h>

namespace {

constexpr unsigned char rtc_days_in_month[12] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };

constexpr unsigned short rtc_ydays[2][13] = {
	{ 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
	{ 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};

/* The last ktime second: beyond it nanoseconds overflow 63 bits. */
constexpr s64 KTIME_SEC_MAX = 9223372036ll;

constexpr unsigned int leaps_thru_end_of(unsigned int y)
{
	return y / 4 - y / 100 + y / 400;
}

} // namespace

extern "C" {

int rtc_month_days(unsigned int month, unsigned int year)
{
	return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
	return rtc_ydays[is_leap_year(year)][month] + (int)day - 1;
}

int rtc_valid_tm(struct rtc_time *tm)
{
	if (tm->tm_year < 70 || (unsigned int)tm->tm_mon >= 12 || tm->tm_mday < 1 ||
	    tm->tm_mday > rtc_month_days((unsigned int)tm->tm_mon, (unsigned int)tm->tm_year + 1900) ||
	    (unsigned int)tm->tm_hour >= 24 || (unsigned int)tm->tm_min >= 60 || (unsigned int)tm->tm_sec >= 60)
		return -EINVAL;
	return 0;
}

void rtc_time64_to_tm(time64_t time, struct rtc_time *tm)
{
	s32 rem;
	int days = (int)div_s64_rem(time, 86400, &rem);
	unsigned int secs = (unsigned int)rem;

	/* 1970-01-01 was a Thursday. */
	tm->tm_wday = (days + 4) % 7;

	unsigned int year = 1970 + (unsigned int)days / 365;
	days -= (int)((year - 1970) * 365 + leaps_thru_end_of(year - 1) - leaps_thru_end_of(1970 - 1));
	/*
	 * The 365-day estimate runs ahead by one year in about 1,500: far
	 * enough out one step back is not enough.
	 */
	while (days < 0) {
		year -= 1;
		days += 365 + is_leap_year(year);
	}
	tm->tm_year = (int)year - 1900;
	tm->tm_yday = days + 1;

	unsigned int month;
	for (month = 0; month < 11; month++) {
		const int newdays = days - rtc_month_days(month, year);
		if (newdays < 0)
			break;
		days = newdays;
	}
	tm->tm_mon = (int)month;
	tm->tm_mday = days + 1;

	tm->tm_hour = (int)(secs / 3600);
	secs -= (unsigned int)tm->tm_hour * 3600;
	tm->tm_min = (int)(secs / 60);
	tm->tm_sec = (int)(secs - (unsigned int)tm->tm_min * 60);
	tm->tm_isdst = 0;
}

time64_t rtc_tm_to_time64(struct rtc_time *tm)
{
	return mktime64((unsigned int)tm->tm_year + 1900, (unsigned int)tm->tm_mon + 1, (unsigned int)tm->tm_mday,
			(unsigned int)tm->tm_hour, (unsigned int)tm->tm_min, (unsigned int)tm->tm_sec);
}

ktime_t rtc_tm_to_ktime(struct rtc_time tm)
{
	const time64_t secs = rtc_tm_to_time64(&tm);
	if (secs >= KTIME_SEC_MAX)
		return (ktime_t)0x7fffffffffffffffll;
	return (ktime_t)secs * (ktime_t)NSEC_PER_SEC;
}

struct rtc_time rtc_ktime_to_tm(ktime_t kt)
{
	struct timespec64 ts = ns_to_timespec64(kt);
	if (ts.tv_nsec)
		ts.tv_sec++;
	struct rtc_time ret;
	rtc_time64_to_tm(ts.tv_sec, &ret);
	return ret;
}

} // extern "C"
