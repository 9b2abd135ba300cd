/*
 * Seconds since 1970 to broken-down calendar time in the Gregorian
 * calendar, for file systems that store local calendar time (FAT).  Works
 * for the whole signed 32-bit range, before 1970 too.
 */
#include <vexor/timeconv.h>

namespace {

constexpr long SECS_PER_HOUR = 60 * 60;
constexpr long SECS_PER_DAY = SECS_PER_HOUR * 24;

/* Days before each month, common and leap year. */
constexpr unsigned short mon_yday[2][13] = {
	{ 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365 },
	{ 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366 },
};

bool is_leap(long year)
{
	return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

/* Division rounding towards minus infinity. */
long floor_div(long a, long b)
{
	return a / b - (a % b < 0);
}

long leaps_before(long year)
{
	return floor_div(year - 1, 4) - floor_div(year - 1, 100) + floor_div(year - 1, 400);
}

} // namespace

extern "C" void time_to_tm(s32 totalsecs, int offset, struct tm *result)
{
	long days = totalsecs / SECS_PER_DAY;
	long rem = totalsecs % SECS_PER_DAY + offset;
	while (rem < 0) {
		rem += SECS_PER_DAY;
		--days;
	}
	while (rem >= SECS_PER_DAY) {
		rem -= SECS_PER_DAY;
		++days;
	}

	result->tm_hour = (int)(rem / SECS_PER_HOUR);
	rem %= SECS_PER_HOUR;
	result->tm_min = (int)(rem / 60);
	result->tm_sec = (int)(rem % 60);

	/* 1970-01-01 was a Thursday. */
	result->tm_wday = (int)((4 + days) % 7);
	if (result->tm_wday < 0)
		result->tm_wday += 7;

	long y = 1970;
	while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
		/* Guess by 365-day years, then correct for the leap days in between. */
		const long yg = y + floor_div(days, 365);
		days -= (yg - y) * 365 + leaps_before(yg) - leaps_before(y);
		y = yg;
	}
	result->tm_year = (s32)(y - 1900);
	result->tm_yday = (int)days;

	const unsigned short *ip = mon_yday[is_leap(y)];
	int mon = 11;
	while (days < ip[mon])
		mon--;
	result->tm_mon = mon;
	result->tm_mday = (int)(days - ip[mon]) + 1;
}
