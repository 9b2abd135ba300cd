/*
 * Host stand-ins for what the interrupt core calls outside itself: a
 * printk that records the log, the scheduler and kernel-thread calls of
 * the handler threads (a thread is a record whose function the test runs
 * by hand), the tick counter and the poll timer, the softirq and
 * workqueue hooks, and the sleeps of autoprobing.  The rest (allocator,
 * warnings, preemption word) comes from kernel_services_standin.cpp.
 */
#include "irq_services.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <vexor/errno.h>
#include <vexor/moduleparam.h>
#include <vexor/syscore_ops.h>
#include <vexor/timer.h>
#include <vexor/workqueue.h>

extern "C" int vx_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);

namespace irqhost {
std::string log;
std::vector<fake_thread *> threads;
std::vector<struct task_struct *> woken;
int thread_create_error;
int system_wakeups;
int timer_arms;
std::vector<struct work_item *> work;
std::function<void(unsigned int)> on_msleep;

void run_work()
{
	std::vector<struct work_item *> batch;
	batch.swap(work);
	for (auto *w : batch)
		w->func(w);
}
} // namespace irqhost

extern "C" {

volatile unsigned long jiffies;
u64 jiffies_64;
struct workqueue *system_wq;
constexpr struct param_ops param_ops_int = {};
constexpr struct param_ops param_ops_bool = {};

int printk(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = vx_vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	const char *s = buf;
	/* Level prefixes are not part of the recorded text. */
	while (s[0] == '\001' && s[1])
		s += 2;
	irqhost::log += s;
	return n;
}

void __print_symbol(const char *fmt, unsigned long address)
{
	printk(fmt, "sym");
	(void)address;
}

int sprint_symbol(char *buffer, unsigned long address)
{
	return sprintf(buffer, "sym_%lx", address);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return sprint_symbol(buffer, address);
}

int sprint_backtrace(char *buffer, unsigned long address)
{
	return sprint_symbol(buffer, address);
}

void dump_stack(void)
{
	irqhost::log += "<stack>\n";
}

void ack_bad_irq(unsigned int irq)
{
	printk("unexpected IRQ # %d\n", irq);
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int, const char namefmt[], ...)
{
	if (irqhost::thread_create_error)
		return static_cast<struct task_struct *>(ERR_PTR(irqhost::thread_create_error));
	auto *t = new irqhost::fake_thread();
	t->task = irqhost_task_new();
	t->fn = threadfn;
	t->data = data;
	va_list ap;
	va_start(ap, namefmt);
	char name[64];
	vsnprintf(name, sizeof(name), namefmt, ap);
	va_end(ap);
	t->name = name;
	irqhost::threads.push_back(t);
	return t->task;
}

int kthread_stop(struct task_struct *k)
{
	for (auto *t : irqhost::threads)
		if (t->task == k)
			t->stopped = true;
	return 0;
}

bool kthread_should_stop(void)
{
	return irqhost::thread_should_stop();
}

void schedule(void)
{
	irqhost::thread_scheduled();
}

int wake_up_process(struct task_struct *p)
{
	irqhost::woken.push_back(p);
	return 1;
}


int sched_setscheduler_nocheck(struct task_struct *, int, const struct sched_param *)
{
	return 0;
}

int set_cpus_allowed_ptr(struct task_struct *, const struct cpumask *)
{
	return 0;
}

int idle_cpu(int)
{
	return 0;
}

int mod_timer(struct timer_list *, unsigned long)
{
	irqhost::timer_arms++;
	return 0;
}

bool queue_work_on(int, struct workqueue *, struct work_item *work)
{
	for (auto *w : irqhost::work)
		if (w == work)
			return false;
	irqhost::work.push_back(work);
	return true;
}

void msleep(unsigned int msecs)
{
	if (irqhost::on_msleep)
		irqhost::on_msleep(msecs);
}

void pm_system_wakeup(void)
{
	irqhost::system_wakeups++;
}

void add_interrupt_randomness(int, int)
{
}

void async_synchronize_full(void)
{
}

void __local_bh_enable_ip(unsigned long, unsigned int)
{
}

/* The core's system-core hooks are registered by initcalls, which host tests never run. */
void register_syscore_ops(const struct syscore_ops *)
{
}

/* No /proc on the host: the line and handler files are not made. */
void register_irq_proc(unsigned int, struct irq_desc *) {}
void unregister_irq_proc(unsigned int, struct irq_desc *) {}
void register_handler_proc(unsigned int, struct irqaction *) {}
void unregister_handler_proc(unsigned int, struct irqaction *) {}

} // extern "C"
