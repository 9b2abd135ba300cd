/*
 * Weak stand-ins for the services of pending_time.h.  Without timekeeping
 * the monotonic clock is the tick count (as the jiffies clock source gives
 * it before a better one is chosen) and the wall clock has not been set, so
 * every offset is 0; without RCU, CPU-time timers and timerfd there is
 * nothing to check or tell.  Only an IPI cannot
 * be stood in for: that one reports and stops.  The real definitions
 * replace these.
 */
#include "pending_time.h"
#include <vexor/jiffies.h>
#include <vexor/panic.h>
#include <vexor/time.h>

extern "C" {

__attribute__((weak)) void arch_send_call_function_single_ipi(int cpu)
{
	panic("arch_send_call_function_single_ipi: CPU %d to be interrupted, but there are no IPIs", cpu);
}

__attribute__((weak)) void rcu_check_callbacks(int)
{
}

__attribute__((weak)) void run_posix_cpu_timers(struct task_struct *)
{
}

__attribute__((weak)) void timerfd_clock_was_set(void)
{
}

__attribute__((weak)) ktime_t ktime_get(void)
{
	return static_cast<ktime_t>(jiffies_64 - INITIAL_JIFFIES) * NSEC_PER_MSEC;
}

__attribute__((weak)) ktime_t ktime_get_real(void)
{
	return ktime_get();
}

__attribute__((weak)) ktime_t ktime_get_boottime(void)
{
	return ktime_get();
}

__attribute__((weak)) ktime_t ktime_get_clocktai(void)
{
	return ktime_get();
}

__attribute__((weak)) ktime_t ktime_get_update_offsets_now(unsigned int *, ktime_t *offs_real,
							   ktime_t *offs_boot, ktime_t *offs_tai)
{
	*offs_real = 0;
	*offs_boot = 0;
	*offs_tai = 0;
	return ktime_get();
}

} // extern "C"
