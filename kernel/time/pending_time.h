/*
 * Services the timer code calls that belong to layers not in the tree yet:
 * the CPU-time timers and timerfd.  Each has a weak stand-in in
 * pending_time.cpp that does what the missing layer would do when it has
 * nothing to do.
 * FIXME: each declaration moves to its owner's header when that lands.
 */
#pragma once

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif

void run_posix_cpu_timers(struct task_struct *tsk);
void timerfd_clock_was_set(void);

#ifdef __cplusplus
}
#endif
