/*
 * CPU-time accounting on the machine: a CPU-bound kernel thread is
 * charged system time, an idle CPU idle time (ticks and the tickless
 * measurement), the tick lands in the counter its interrupt nesting
 * names, the adjusted user/system split follows the precise run time
 * without going backwards, and the run-queue clock moves.
 */
#include <vexor/cputime.h>

#include <vexor/cpumask.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/kernel_stat.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/percpu.h>
#include <vexor/preempt.h>
#include <vexor/sched.h>
#include <vexor/sched_policy.h>
#include <vexor/signal.h>
#include <vexor/string.h>
#include <vexor/tick.h>
#include <vexor/timekeeping.h>

#include "sched.h"

namespace {

volatile bool spin_done;

int spinner(void *)
{
	/* No kernel preemption: let the test task in when the slice is over. */
	while (!__atomic_load_n(&spin_done, __ATOMIC_ACQUIRE))
		cond_resched();
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

/* A task record for the pure accounting rules; it never runs. */
constinit struct task_struct fake_task = {};

struct task_struct *fresh_fake()
{
	memset(&fake_task, 0, sizeof(fake_task));
	fake_task.static_prio = fake_task.normal_prio = fake_task.prio = 120;
	fake_task.signal = &init_signals;
	return &fake_task;
}

} // namespace

KTEST(cputime, busy_kernel_thread_accumulates_system_time, KTEST_STAGE_LATE)
{
	spin_done = false;
	/* On the other CPU, so that it does not share its ticks with this task. */
	struct task_struct *p = kthread_create(spinner, nullptr, "cputime-spin");
	KT_ASSERT(t, !IS_ERR(p));
	kthread_bind(p, cpu_online(1) ? 1 : 0);
	get_task_struct(p);
	wake_up_process(p);

	/* However slowly the ticks come on a loaded host, they come. */
	const ktime_t give_up = ktime_get() + 20 * (ktime_t)NSEC_PER_SEC;
	while (__atomic_load_n(&p->stime, __ATOMIC_RELAXED) < 20 && ktime_get() < give_up)
		msleep(10);
	__atomic_store_n(&spin_done, true, __ATOMIC_RELEASE);

	KT_EXPECT(t, p->stime >= 20);
	KT_EXPECT_EQ(t, p->utime, 0ul);
	/*
	 * The adjusted split follows the measured run time, which the 1 kHz
	 * scheduler clock may put a little under the tick count: all of it is
	 * system time, and it is not far from the ticks.
	 */
	unsigned long ut, st;
	const unsigned long ticks = p->stime;
	task_cputime_adjusted(p, &ut, &st);
	KT_EXPECT_EQ(t, ut, 0ul);
	KT_EXPECT(t, st >= ticks / 2);
	(void)kthread_stop(p);
	put_task_struct(p);
}

/* An idle CPU's ticks and its measured idle time both grow while it sleeps. */
KTEST(cputime, idle_cpu_accumulates_idle_time, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	const u64 idle_ticks = kcpustat_cpu(pin.cpu).cpustat[CPUTIME_IDLE];
	const u64 idle_us = get_cpu_idle_time_us((int)pin.cpu, nullptr);
	KT_ASSERT(t, idle_us != ~0ull);
	/* Other work may share the CPU: sleep until 100 ms of idle have gathered, for up to 10 s. */
	bool gathered = false;
	for (int i = 0; i < 100 && !gathered; i++) {
		msleep(100);
		gathered = kcpustat_cpu(pin.cpu).cpustat[CPUTIME_IDLE] - idle_ticks >= 100 &&
			   get_cpu_idle_time_us((int)pin.cpu, nullptr) - idle_us >= 100000;
	}
	KT_EXPECT(t, gathered);
}

/* Regression: a tick on the idle task inside a softirq or a nested interrupt is not idle time. */
KTEST(cputime, tick_counter_follows_interrupt_nesting, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned int nesting;
		enum cpu_usage_stat counter;
	} cases[] = {
		{ HARDIRQ_OFFSET, CPUTIME_IDLE },
		{ HARDIRQ_OFFSET + SOFTIRQ_OFFSET, CPUTIME_SOFTIRQ },
		{ 2 * HARDIRQ_OFFSET, CPUTIME_IRQ },
	};
	for (const auto &c : cases) {
		unsigned long flags;
		local_irq_save(flags);
		struct kernel_cpustat *stat = kcpustat_this_cpu;
		struct task_struct *idle = this_rq()->idle;
		const u64 before = stat->cpustat[c.counter];
		const u64 idle_before = stat->cpustat[CPUTIME_IDLE];
		__preempt_count_add(c.nesting);
		account_process_tick(idle, 0);
		__preempt_count_sub(c.nesting);
		const u64 after = stat->cpustat[c.counter];
		const u64 idle_after = stat->cpustat[CPUTIME_IDLE];
		local_irq_restore(flags);
		KT_EXPECT_EQ(t, after - before, 1ull);
		if (c.counter != CPUTIME_IDLE)
			KT_EXPECT_EQ(t, idle_after, idle_before);
	}

	/* A user tick goes to user time, or to nice time with a positive nice. */
	struct task_struct *p = fresh_fake();
	unsigned long flags;
	local_irq_save(flags);
	struct kernel_cpustat *stat = kcpustat_this_cpu;
	const u64 user = stat->cpustat[CPUTIME_USER];
	const u64 nice = stat->cpustat[CPUTIME_NICE];
	account_process_tick(p, 1);
	p->static_prio = 125;
	account_process_tick(p, 1);
	const u64 user_after = stat->cpustat[CPUTIME_USER];
	const u64 nice_after = stat->cpustat[CPUTIME_NICE];
	local_irq_restore(flags);
	KT_EXPECT_EQ(t, user_after - user, 1ull);
	KT_EXPECT_EQ(t, nice_after - nice, 1ull);
	KT_EXPECT_EQ(t, p->utime, 2ul);
	KT_EXPECT_EQ(t, p->stime, 0ul);
}

KTEST(cputime, adjusted_split_follows_run_time_and_never_falls, KTEST_STAGE_LATE)
{
	struct task_struct *p = fresh_fake();
	unsigned long ut, st;

	/* No user ticks: the whole run time is system time. */
	p->stime = 2;
	p->se.sum_exec_runtime = 5 * NSEC_PER_MSEC;
	task_cputime_adjusted(p, &ut, &st);
	KT_EXPECT_EQ(t, ut, 0ul);
	KT_EXPECT_EQ(t, st, 5ul);

	/* Scaled in the sampled proportion. */
	p = fresh_fake();
	p->utime = 7;
	p->stime = 3;
	p->se.sum_exec_runtime = 20 * NSEC_PER_MSEC;
	task_cputime_adjusted(p, &ut, &st);
	KT_EXPECT_EQ(t, ut, 14ul);
	KT_EXPECT_EQ(t, st, 6ul);

	/* The samples turn towards system time: user time must not go back. */
	p->utime = 7;
	p->stime = 30;
	p->se.sum_exec_runtime = 22 * NSEC_PER_MSEC;
	task_cputime_adjusted(p, &ut, &st);
	KT_EXPECT_EQ(t, ut, 14ul);
	KT_EXPECT_EQ(t, st, 17ul);

	/* Ticks ahead of the precise time: the last report stands. */
	p->se.sum_exec_runtime = 10 * NSEC_PER_MSEC;
	unsigned long ut2, st2;
	task_cputime_adjusted(p, &ut2, &st2);
	KT_EXPECT_EQ(t, ut2, ut);
	KT_EXPECT_EQ(t, st2, st);
}

KTEST(cputime, group_time_sums_the_threads, KTEST_STAGE_LATE)
{
	struct task_cputime times;
	/* Process 1 runs alone in its group: the group is the task plus its dead threads. */
	const unsigned long stime_before = current->stime;
	const u64 runtime_before = current->se.sum_exec_runtime;
	thread_group_cputime(current, &times);
	const unsigned long stime_after = current->stime;
	const unsigned long dead_stime = current->signal->stime;
	KT_EXPECT_EQ(t, times.utime, current->signal->utime + current->utime);
	KT_EXPECT(t, times.stime >= dead_stime + stime_before && times.stime <= dead_stime + stime_after);
	KT_EXPECT(t, times.sum_exec_runtime >= current->signal->sum_sched_runtime + runtime_before);
}

KTEST(sched_clock, run_queue_clock_advances, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	struct rq *rq = cpu_rq((int)pin.cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	update_rq_clock(rq);
	const u64 before = rq->clock;
	raw_spin_unlock_irqrestore(&rq->lock, flags);
	msleep(20);
	raw_spin_lock_irqsave(&rq->lock, flags);
	update_rq_clock(rq);
	const u64 after = rq->clock;
	raw_spin_unlock_irqrestore(&rq->lock, flags);
	KT_EXPECT(t, after - before >= 20 * NSEC_PER_MSEC);
	KT_EXPECT(t, current->se.sum_exec_runtime > 0);
}

/*
 * While the group CPU timer runs, the scheduling classes charge every
 * nanosecond they add to a task's run time to its group's run-time total
 * too: a fair and a FIFO spinner, each alone in its group, end with a
 * group total close to their own run time.
 */
KTEST(cputime, classes_charge_the_running_group_timer, KTEST_STAGE_LATE)
{
	static const struct {
		unsigned int policy;
		int priority;
	} cases[] = {
		{ SCHED_NORMAL, 0 },
		{ SCHED_FIFO, 10 },
	};
	for (const auto &c : cases) {
		spin_done = false;
		struct task_struct *p = ktest_kthread_create_on(spinner, nullptr, cpu_online(1) ? 1 : 0, (int)c.policy,
								c.priority, "cputime-group");
		KT_ASSERT(t, !IS_ERR(p));
		get_task_struct(p);
		struct thread_group_cputimer *timer = &p->signal->cputimer;
		__atomic_store_n(&timer->running, 1, __ATOMIC_RELAXED);
		wake_up_process(p);

		const u64 want = 20 * NSEC_PER_MSEC;
		const ktime_t give_up = ktime_get() + 20 * (ktime_t)NSEC_PER_SEC;
		while ((u64)atomic64_read(&timer->cputime_atomic.sum_exec_runtime) < want && ktime_get() < give_up)
			msleep(10);
		__atomic_store_n(&spin_done, true, __ATOMIC_RELEASE);

		/* Charges add to the task first: read the group first, and it cannot be ahead. */
		const u64 group = (u64)atomic64_read(&timer->cputime_atomic.sum_exec_runtime);
		const u64 own = p->se.sum_exec_runtime;
		KT_EXPECT(t, group >= want);
		/* The timer ran from before the first charge, so the two hardly differ. */
		KT_EXPECT(t, group <= own && group >= own / 2);
		(void)kthread_stop(p);
		put_task_struct(p);
	}
}
