/*
 * Weak stand-ins for the services of pending_time.h; the real definitions
 * replace them at link time.
 */
#include "pending_time.h"

extern "C" {

/* Stands in for the CPU-time timers: with none armed, a tick has nothing to expire. */
__attribute__((weak)) void run_posix_cpu_timers(struct task_struct *)
{
}

/* Stands in for timerfd: without it no file waits to hear that the clock was set. */
__attribute__((weak)) void timerfd_clock_was_set(void)
{
}

} // extern "C"
