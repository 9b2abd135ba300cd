/*
 * The NTP discipline's kernel half: the tick length the timekeeping core
 * steers towards, the once-a-second work (leap seconds, phase and adjtime
 * slewing, error growth) and its reset.  All of it runs under the
 * timekeeper lock with interrupts off.
 */
#pragma once

#include <vexor/ktime.h>
#include <vexor/types.h>

struct timex;
struct timezone;
struct timespec;
struct timespec64;

#define STA_PLL       0x0001
#define STA_FLL       0x0008
#define STA_INS       0x0010
#define STA_DEL       0x0020
#define STA_UNSYNC    0x0040
#define STA_FREQHOLD  0x0080
#define STA_CLOCKERR  0x1000
#define STA_NANO      0x2000
#define STA_MODE      0x4000

#define TIME_OK    0
#define TIME_INS   1
#define TIME_DEL   2
#define TIME_OOP   3
#define TIME_WAIT  4
#define TIME_ERROR 5

#ifdef __cplusplus
extern "C" {
#endif

extern long tick_usec;
extern unsigned long tick_nsec;

void ntp_init(void);
void ntp_clear(void);
u64 ntp_tick_length(void);
ktime_t ntp_get_next_leap(void);
int second_overflow(unsigned long secs);
#ifndef VEXOR_HOST_TEST
/* Checks a request before anything is locked: 0, -EINVAL or -EPERM. */
int ntp_validate_timex(struct timex *txc);
/* Timekeeper lock held: applies a validated request, fills the reply; the clock state. */
int __do_adjtimex(struct timex *txc, struct timespec64 *ts, s32 *time_tai);
void ntp_notify_cmos_timer(void);
int update_persistent_clock(struct timespec now);
int update_persistent_clock64(struct timespec64 now);
/* The adjtimex entry of timekeeping: validation, ADJ_SETOFFSET, then the discipline. */
int do_adjtimex(struct timex *txc);

/* The system time zone (settimeofday) and whether the persistent clock keeps local time. */
extern struct timezone sys_tz;
extern int persistent_clock_is_local;
#endif

#ifdef __cplusplus
}
#endif
