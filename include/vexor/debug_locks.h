/*
 * Oops-time switches: lock debugging is switched off for good when the
 * kernel reports a fatal error (debug_locks_off), and bust_spinlocks marks
 * the time an oops report is being printed (oops_in_progress, consulted by
 * the log and console code).
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
/* 1 at start-up; 0 once lock debugging has been switched off. */
extern int debug_locks;
/* Non-zero: switching lock debugging off does not make the console verbose. */
extern int debug_locks_silent;

/* 1 when this call switched lock debugging off and is not silent, else 0. */
int debug_locks_off(void);
/* yes != 0 enters oops printing, 0 leaves it. */
void bust_spinlocks(int yes);
#ifdef __cplusplus
}
#endif
