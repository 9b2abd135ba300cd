/*
 * Host stand-ins for the services the softirq, irq-work, timer-wheel and
 * hrtimer code call: the current task and CPU of each host thread, the
 * scheduler calls (recorded; schedule runs a test-supplied hook), kernel
 * messages and warnings (recorded), fatal traps (thrown as host_bug), the
 * tick counter, the interrupt statistics, and a tick that stays periodic
 * and charges no CPU time, and a timer-file clock-change notification with
 * no files to tell.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

struct task_struct;
struct notifier;

namespace tsvc {

struct host_bug {
	std::string where;
};

/* The CPU the calling host thread pretends to run on. */
extern thread_local unsigned int cpu;
/* The task schedule, wake_up_process and current see; each thread starts with its own. */
task_struct *self();
extern std::vector<task_struct *> woken;
extern std::vector<int> nohz_kicked;
extern int nohz_target;
extern int schedule_calls;
extern int yield_calls;
/* Run by schedule() (null: return at once). */
extern std::function<void()> on_schedule;
extern std::vector<std::string> warnings;
extern std::string log;
extern std::vector<notifier *> cpu_notifiers;

/* Clears the records above (not the kernel state). */
void reset();

} // namespace tsvc
