/*
 * The host stand-ins declared in time_services.h.
 */
#include "time_services.h"

#include <cstdarg>
#include <cstdio>

namespace {

std::string vformat(const char *fmt, va_list ap)
{
	char buf[512];
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	return buf;
}

} // namespace

#include "host_rename.h"
#include <vexor/cpumask.h>
#include <vexor/jiffies.h>
#include <vexor/kernel_stat.h>
#include <vexor/notifier.h>
#include <vexor/sched.h>
#include <vexor/time.h>
#include <vexor/timekeeping.h>

namespace tsvc {

thread_local unsigned int cpu;
thread_local task_struct thread_task;
std::vector<task_struct *> woken;
std::vector<int> nohz_kicked;
int nohz_target;
int schedule_calls;
int yield_calls;
std::function<void()> on_schedule;
std::vector<std::string> warnings;
std::string log;
std::vector<notifier *> cpu_notifiers;

task_struct *self()
{
	return &thread_task;
}

void reset()
{
	woken.clear();
	nohz_kicked.clear();
	nohz_target = 0;
	schedule_calls = 0;
	yield_calls = 0;
	on_schedule = nullptr;
	warnings.clear();
	log.clear();
}

} // namespace tsvc

extern "C" {

/* No timer files on the host: a clock change has nobody to tell. */
void timerfd_clock_was_set(void) {}

volatile unsigned long jiffies;
u64 jiffies_64;
DEFINE_PER_CPU(struct kernel_stat, kstat);
bool force_irqthreads;
struct cpumask cpu_online_bits = { { 3 } };
unsigned int nr_cpu_ids = NR_CPUS;

unsigned int raw_smp_processor_id(void)
{
	return tsvc::cpu;
}

struct task_struct *get_current(void)
{
	return tsvc::self();
}

void schedule(void)
{
	tsvc::schedule_calls++;
	if (tsvc::on_schedule)
		tsvc::on_schedule();
}

int _cond_resched(void)
{
	return 0;
}

void yield(void)
{
	tsvc::yield_calls++;
	if (tsvc::on_schedule)
		tsvc::on_schedule();
}

int wake_up_process(struct task_struct *p)
{
	tsvc::woken.push_back(p);
	p->state = TASK_RUNNING;
	return 1;
}

int get_nohz_timer_target(void)
{
	return tsvc::nohz_target;
}

void wake_up_nohz_cpu(int cpu)
{
	tsvc::nohz_kicked.push_back(cpu);
}

void scheduler_tick(void)
{
}

int register_cpu_notifier(struct notifier *nb)
{
	tsvc::cpu_notifiers.push_back(nb);
	return 0;
}

int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	tsvc::log += vformat(fmt, ap);
	va_end(ap);
	return 0;
}

void warn_slowpath_null(const char *file, int line)
{
	tsvc::warnings.push_back(std::string(file) + ":" + std::to_string(line));
}

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	tsvc::warnings.push_back(std::string(file) + ":" + std::to_string(line) + ": " + vformat(fmt, ap));
	va_end(ap);
}

void warn_slowpath_fmt_taint(const char *file, int line, unsigned int, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	tsvc::warnings.push_back(std::string(file) + ":" + std::to_string(line) + ": " + vformat(fmt, ap));
	va_end(ap);
}

void __vexor_bug(const char *file, int line)
{
	throw tsvc::host_bug{ std::string(file) + ":" + std::to_string(line) };
}

void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::string msg = vformat(fmt, ap);
	va_end(ap);
	throw tsvc::host_bug{ "panic: " + msg };
}

void dump_stack(void)
{
	tsvc::log += "<stack>\n";
}

/* The tick of the host tests runs periodically, never stops and charges nothing. */
__attribute__((weak)) int tick_check_oneshot_change(int)
{
	return 0;
}

__attribute__((weak)) bool tick_nohz_tick_stopped(void)
{
	return false;
}

__attribute__((weak)) void tick_cancel_sched_timer(int)
{
}

__attribute__((weak)) void account_process_tick(struct task_struct *, int)
{
}

/* The clock of the host tests is the tick count; the wall clock was never set. */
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

__attribute__((weak)) ktime_t ktime_get_update_offsets_now(unsigned int *, ktime_t *offs_real, ktime_t *offs_boot,
							   ktime_t *offs_tai)
{
	*offs_real = 0;
	*offs_boot = 0;
	*offs_tai = 0;
	return ktime_get();
}

/* No RCU in the tests that tick or run softirqs without it; a test that needs another CPU interrupted supplies the IPI. */
__attribute__((weak)) void rcu_check_callbacks(int)
{
}

__attribute__((weak)) void rcu_bh_qs(void)
{
}

__attribute__((weak)) void arch_send_call_function_single_ipi(int cpu)
{
	panic("arch_send_call_function_single_ipi: CPU %d to be interrupted, but the test has no IPI", cpu);
}

} // extern "C"
