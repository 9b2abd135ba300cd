/*
 * Services the timer code calls that belong to layers not in the tree yet:
 * the platform's IPIs, timekeeping, RCU, the CPU-time timers and timerfd;
 * the tick layer's and CPU-time accounting's calls are declared here for
 * the timer code as well (their owners are tick.h and kernel_stat.h).  Each has a weak stand-in in pending_time.cpp that does what the
 * missing layer would do when it has nothing to do, or reports and stops
 * where nothing can stand in for it.
 * FIXME: each declaration moves to its owner's header when that lands.
 */
#pragma once

#include <vexor/ktime.h>
#include <vexor/types.h>

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif

/* The platform's call-function IPI to one CPU (its IPI send operation). */
void arch_send_call_function_single_ipi(int cpu);
void account_process_tick(struct task_struct *p, int user_tick);
void rcu_check_callbacks(int user);
void run_posix_cpu_timers(struct task_struct *tsk);
int tick_check_oneshot_change(int allow_nohz);
bool tick_nohz_tick_stopped(void);
void tick_cancel_sched_timer(int cpu);
void timerfd_clock_was_set(void);
ktime_t ktime_get(void);
ktime_t ktime_get_real(void);
ktime_t ktime_get_boottime(void);
ktime_t ktime_get_clocktai(void);
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai);

#ifdef __cplusplus
}
#endif
