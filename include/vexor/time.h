/*
 * Time values as the system's interfaces carry them: timespec and timeval
 * with 32-bit fields (the user ABI), timespec64 for kernel-internal wall
 * time, and the conversions between them, nanoseconds and ticks.  All are
 * pure computations, safe in any context.
 */
#pragma once

#include <vexor/jiffies.h>
#include <vexor/types.h>

#define MSEC_PER_SEC  1000l
#define USEC_PER_MSEC 1000l
#define NSEC_PER_USEC 1000l
#define NSEC_PER_MSEC 1000000l
#define USEC_PER_SEC  1000000l
#define NSEC_PER_SEC  1000000000l

typedef s64 time64_t;

struct timespec {
	s32 tv_sec;
	s32 tv_nsec;	/* 0..999,999,999 when normalised */
};

struct timeval {
	s32 tv_sec;
	s32 tv_usec;
};

struct timespec64 {
	time64_t tv_sec;
	s32 tv_nsec;
};

#ifdef __cplusplus
extern "C" {
#endif

unsigned long timespec_to_jiffies(const struct timespec *value);
unsigned long timeval_to_jiffies(const struct timeval *value);
void jiffies_to_timespec(unsigned long j, struct timespec *value);
void jiffies_to_timeval(unsigned long j, struct timeval *value);
struct timespec ns_to_timespec(s64 nsec);
struct timespec64 ns_to_timespec64(s64 nsec);
struct timeval ns_to_timeval(s64 nsec);
void set_normalized_timespec(struct timespec *ts, s32 sec, s64 nsec);
void set_normalized_timespec64(struct timespec64 *ts, time64_t sec, s64 nsec);
struct timespec timespec_add_safe(struct timespec lhs, struct timespec rhs);
struct timespec timespec_trunc(struct timespec t, unsigned int gran);
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
		  unsigned int min, unsigned int sec);

#ifndef VEXOR_HOST_TEST
struct timezone;
/* settimeofday's common part: either may be null; checks, the right, the zone, then the time. */
int do_sys_settimeofday(const struct timespec *tv, const struct timezone *tz);
long sys_time(unsigned long tloc);
long sys_stime(unsigned long tptr);
long sys_gettimeofday(unsigned long tv, unsigned long tz);
long sys_settimeofday(unsigned long tv, unsigned long tz);
long sys_adjtimex(unsigned long txc_p);
#endif

#ifdef __cplusplus
}
#endif

static inline s64 timespec_to_ns(const struct timespec *ts)
{
	return static_cast<s64>(ts->tv_sec) * NSEC_PER_SEC + ts->tv_nsec;
}

/* Clock ids of the clocks high-resolution timers run on. */
typedef int clockid_t;
#define CLOCK_REALTIME  0
#define CLOCK_MONOTONIC 1
#define CLOCK_BOOTTIME  7
#define CLOCK_TAI       11
