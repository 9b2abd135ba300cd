/*
 * Timer files (fs/timerfd.cpp): the system calls and the clock-change
 * notification that the timekeeping code sends after the real-time clock
 * was set.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Any context but a hard interrupt that holds a timer file's queue lock. */
void timerfd_clock_was_set(void);

long sys_timerfd_create(int clockid, int flags);
long sys_timerfd_settime(int ufd, int flags, unsigned long utmr, unsigned long otmr);
long SyS_timerfd_gettime(int ufd, unsigned long otmr);

#ifdef __cplusplus
}
#endif
