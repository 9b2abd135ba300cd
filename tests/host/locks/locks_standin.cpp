/*
 * The test side of the scheduler stand-in: the sleep hook, the record of
 * wake-ups, and printk and the warnings collected into a log.
 */
#include "locks_standin.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace host_sched {

std::function<void(struct task_struct *, long)> on_sleep;
long timeout_left = -1;
int sleeps;
std::vector<struct task_struct *> woken;
std::string log;

void reset()
{
	on_sleep = nullptr;
	timeout_left = -1;
	sleeps = 0;
	woken.clear();
	log.clear();
	host_set_current(nullptr);
}

void as(struct task_struct *task, const std::function<void()> &fn)
{
	struct task_struct *prev = get_current();
	host_set_current(task);
	fn();
	host_set_current(prev);
}

} // namespace host_sched

/* Called by the kernel side for every sleep; returns the time left. */
long host_sleep(struct task_struct *task, long timeout)
{
	host_sched::sleeps++;
	if (!host_sched::on_sleep) {
		fprintf(stderr, "task %s sleeps and no test wakes it\n", host_task_comm(task));
		abort();
	}
	host_sched::on_sleep(task, timeout);
	host_set_current(task);
	if (timeout == HOST_MAX_SCHEDULE_TIMEOUT || host_sched::timeout_left < 0)
		return timeout;
	return host_sched::timeout_left;
}

void host_woke(struct task_struct *task)
{
	host_sched::woken.push_back(task);
}

extern "C" {

int vprintk(const char *fmt, va_list args)
{
	char buf[512];
	int n = vsnprintf(buf, sizeof(buf), fmt, args);
	host_sched::log += buf;
	return n;
}

int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

void warn_slowpath_null(const char *, int)
{
	host_sched::log += "WARNING\n";
}

void warn_slowpath_fmt(const char *, int, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	host_sched::log += "WARNING: ";
	vprintk(fmt, ap);
	va_end(ap);
}

[[noreturn]] void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}

} // extern "C"
