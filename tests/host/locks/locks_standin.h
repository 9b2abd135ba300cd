/*
 * The scheduler as the sleeping-lock host tests see it: task records from
 * a pool, a settable current task, and sleeps that call back into the
 * test, which plays the other tasks (switching current, releasing locks,
 * raising signals) before the sleeper resumes.  Wake-ups are recorded.
 *
 * The kernel's task header cannot share a translation unit with the C++
 * library (its `current` and sigset_t collide), so the tests reach task
 * fields through the accessors here; locks_sched_standin.cpp holds the
 * kernel side.
 */
#pragma once

#include <vexor/types.h>

#include <functional>
#include <string>
#include <vector>

struct task_struct;
struct rt_mutex_waiter;
struct hrtimer_sleeper;

extern "C" {
struct task_struct *get_current(void);
void schedule(void);
long schedule_timeout(long timeout);
}

/* Task states as the locks use them. */
constexpr long HOST_TASK_RUNNING = 0;
constexpr long HOST_TASK_INTERRUPTIBLE = 1;
constexpr long HOST_TASK_UNINTERRUPTIBLE = 2;
constexpr long HOST_TASK_KILLABLE = 130;
constexpr long HOST_TASK_NORMAL = 3;
constexpr long HOST_MAX_SCHEDULE_TIMEOUT = 0x7fffffffffffffffL;

/* Kernel side (locks_sched_standin.cpp). */
struct task_struct *host_task_new(const char *name, int prio, int pid);
void host_task_signal(struct task_struct *t, bool fatal);
long host_task_state(const struct task_struct *t);
void host_task_set_state(struct task_struct *t, long state);
int host_task_prio(const struct task_struct *t);
void host_task_set_deadline(struct task_struct *t, u64 deadline);
int host_task_usage(const struct task_struct *t);
void host_task_get(struct task_struct *t);
struct rt_mutex_waiter *host_task_blocked_on(const struct task_struct *t);
bool host_task_has_pi_waiters(const struct task_struct *t);
const char *host_task_comm(const struct task_struct *t);
void host_set_current(struct task_struct *t);
/* A sleeper timer for task, and its expiry. */
struct hrtimer_sleeper *host_sleeper_new(struct task_struct *t);
void host_sleeper_fire(struct hrtimer_sleeper *sl);

class host_task {
public:
	explicit host_task(const char *name, int prio = 120, int pid = 100) : t_(host_task_new(name, prio, pid)) {}
	host_task(const host_task &) = delete;
	host_task &operator=(const host_task &) = delete;

	struct task_struct *p() const { return t_; }
	void signal(bool fatal = false) { host_task_signal(t_, fatal); }
	long state() const { return host_task_state(t_); }
	void set_state(long s) { host_task_set_state(t_, s); }
	int prio() const { return host_task_prio(t_); }
	int usage() const { return host_task_usage(t_); }
	struct rt_mutex_waiter *blocked_on() const { return host_task_blocked_on(t_); }

private:
	struct task_struct *t_;
};

namespace host_sched {

/* Called on every sleep with the sleeping task and its time-out. */
extern std::function<void(struct task_struct *, long)> on_sleep;
/* What the next timed sleeps return; negative: the time-out they were given. */
extern long timeout_left;
extern int sleeps;
extern std::vector<struct task_struct *> woken;
extern std::string log;		/* printk output and warnings */

void reset();
inline void set_current(struct task_struct *t) { host_set_current(t); }
/* Runs fn as task, then makes the previous task current again. */
void as(struct task_struct *task, const std::function<void()> &fn);

} // namespace host_sched
