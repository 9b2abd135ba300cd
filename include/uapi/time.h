/*
 * The time records of the MIPS o32 ABI that the time and timer system
 * calls copy: timespec and timeval (include/vexor/time.h, 8 bytes each),
 * the interval records, the time zone, the POSIX timer's notification
 * request and the clock ids and flags user programs pass.
 */
#pragma once

#include <vexor/time.h>

struct itimerspec {
	struct timespec it_interval;
	struct timespec it_value;
};

struct itimerval {
	struct timeval it_interval;
	struct timeval it_value;
};

struct timezone {
	s32 tz_minuteswest;	/* minutes west of Greenwich */
	s32 tz_dsttime;		/* type of daylight-saving correction */
};

/* What a POSIX timer does at expiry; 64 bytes, the rest is padding. */
#define SIGEV_SIGNAL	0
#define SIGEV_NONE	1
#define SIGEV_THREAD	2
#define SIGEV_THREAD_ID	4

struct sigevent {
	s32 sigev_value;	/* sigval: an int or a user address */
	s32 sigev_signo;
	s32 sigev_notify;
	union {
		s32 _pad[13];
		s32 _tid;	/* SIGEV_THREAD_ID */
	} _sigev_un;
};

#define ITIMER_REAL	0
#define ITIMER_VIRTUAL	1
#define ITIMER_PROF	2

#define TIMER_ABSTIME	0x01

#define CLOCK_PROCESS_CPUTIME_ID	2
#define CLOCK_THREAD_CPUTIME_ID		3
#define CLOCK_MONOTONIC_RAW		4
#define CLOCK_REALTIME_COARSE		5
#define CLOCK_MONOTONIC_COARSE		6
#define CLOCK_REALTIME_ALARM		8
#define CLOCK_BOOTTIME_ALARM		9

static_assert(sizeof(struct itimerspec) == 16 && sizeof(struct itimerval) == 16, "o32 interval records");
static_assert(sizeof(struct timezone) == 8, "o32 time zone");
static_assert(sizeof(struct sigevent) == 64 && __builtin_offsetof(struct sigevent, _sigev_un) == 12,
	      "o32 sigevent: value, signal, notify, then the thread id");
