/*
 * Services the timer code calls that belong to layers not fully built:
 * the CPU-time timers (posix-cpu-timers.cpp, their tick's fast path so
 * far).
 * FIXME: each declaration moves to its owner's header when that lands.
 */
#pragma once

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif

void run_posix_cpu_timers(struct task_struct *tsk);

#ifdef __cplusplus
}
#endif
