/*
 * The CPU-time timers, as the tick runs them for the current task.  No
 * timer can be armed yet (the calls that arm them come with the timers
 * themselves), so the tick's check finds nothing: the fast path of a task
 * without CPU timers, which is all there is so far.
 */
#include "pending_time.h"

extern "C" void run_posix_cpu_timers(struct task_struct *)
{
}
