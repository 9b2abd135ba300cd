/*
 * Seconds since 1970 to broken-down calendar time, for file systems that
 * keep local calendar time.  A pure computation, any context.
 */
#pragma once

#include <vexor/types.h>

#if defined(VEXOR_HOST_TEST)
/* Host tests link with the C library, whose struct tm differs. */
#define tm vx_tm
#endif

struct tm {
	int tm_sec;	/* 0..59 */
	int tm_min;	/* 0..59 */
	int tm_hour;	/* 0..23 */
	int tm_mday;	/* 1..31 */
	int tm_mon;	/* 0..11 */
	s32 tm_year;	/* years since 1900 */
	int tm_wday;	/* 0..6, 0 Sunday */
	int tm_yday;	/* 0..365 */
};

#ifdef __cplusplus
extern "C" {
#endif

/* totalsecs since 1970-01-01 00:00 UTC, plus offset seconds (a time zone). */
void time_to_tm(s32 totalsecs, int offset, struct tm *result);

#ifdef __cplusplus
}
#endif
