/*
 * Tests of the real-time class and the priority control on the real class
 * chain: a real-time task preempting a normal one, round-robin rotation at
 * the end of a slice (and none for a task alone at its priority), the
 * bandwidth limit throttling the queue, and an rt-mutex owner running at
 * its waiter's priority.  Hand-made kernel tasks on static stacks; the
 * tests run as CPU 0's idle task.
 */
#include <vexor/ktest.h>
#include <vexor/irqflags.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/rtmutex.h>
#include <vexor/sched_policy.h>
#include "sched.h"
#include "test_task.h"

namespace {

__aligned(THREAD_SIZE) union thread_union stacks[3];
constinit struct task_struct tasks[3] = {};

/* A normal kernel task on static stack n, not yet queued. */
struct task_struct *make_task(int n, const char *name, void (*fn)(unsigned long), unsigned long arg)
{
	return ktest_init_normal_task(&tasks[n], &stacks[n], 9200 + n, name, fn, arg);
}

struct task_struct *make_rt_task(int n, const char *name, void (*fn)(unsigned long), unsigned long arg,
				 int policy, int prio)
{
	struct task_struct *p = make_task(n, name, fn, arg);
	struct sched_param param = { .sched_priority = prio };
	(void)sched_setscheduler_nocheck(p, policy, &param);
	return p;
}

/* Interrupts and the need-resched flag of the boot task put back. */
struct irq_fixture {
	unsigned long flags;
	irq_fixture() { local_irq_save(flags); }
	~irq_fixture()
	{
		local_irq_disable();
		clear_tsk_need_resched(current);
		local_irq_restore(flags);
	}
};

void rt_waker(unsigned long)
{
	ktest_trace_step('b');
	ktest_task_exit();
}

void normal_runner(unsigned long rt_task)
{
	ktest_trace_step('a');
	wake_up_new_task(reinterpret_cast<struct task_struct *>(rt_task));
	/* The real-time task asked for the CPU at once. */
	ktest_trace_step(need_resched() ? 'p' : 'n');
	schedule();
	ktest_trace_step('c');
	ktest_task_exit();
}

} // namespace

KTEST(sched_rt, rt_task_preempts_a_normal_one, KTEST_STAGE_EARLY)
{
	irq_fixture fx;
	ktest_trace_reset();
	struct task_struct *rt = make_rt_task(1, "rt-fifo", rt_waker, 0, SCHED_FIFO, 50);
	KT_EXPECT(t, rt->sched_class == &rt_sched_class);
	KT_EXPECT_EQ(t, rt->prio, 49);
	struct task_struct *normal = make_task(0, "rt-normal", normal_runner, (unsigned long)rt);
	wake_up_new_task(normal);
	schedule();
	KT_EXPECT_STREQ(t, ktest_trace(), "apbc");
	KT_EXPECT_EQ(t, this_rq()->rt.rt_nr_running, 0u);
	KT_EXPECT_EQ(t, this_rq()->rt.highest_prio.curr, MAX_RT_PRIO);
}

KTEST(sched_rt, policy_arguments_are_checked, KTEST_STAGE_EARLY)
{
	struct task_struct *p = make_task(0, "rt-args", nullptr, 0);
	struct policy_case {
		int policy, prio, ret;
	};
	const policy_case cases[] = {
		{SCHED_FIFO, 0, -EINVAL}, {SCHED_NORMAL, 1, -EINVAL}, {SCHED_RR, 100, -EINVAL},
		{7, 0, -EINVAL}, {SCHED_RR, 99, 0}, {SCHED_NORMAL, 0, 0},
	};
	for (const policy_case &c : cases) {
		struct sched_param param = { .sched_priority = c.prio };
		KT_EXPECT_EQ(t, sched_setscheduler_nocheck(p, c.policy, &param), c.ret);
	}
	/* The refused calls left the last accepted policy in place. */
	KT_EXPECT(t, p->policy == SCHED_NORMAL && p->prio == 120 && p->sched_class == &fair_sched_class);

	set_user_nice(p, -5);
	KT_EXPECT_EQ(t, task_nice(p), -5);
	KT_EXPECT_EQ(t, p->prio, 115);
	set_user_nice(p, 20); /* out of range: ignored */
	KT_EXPECT_EQ(t, task_nice(p), -5);
}

KTEST(sched_rt, round_robin_rotates_at_the_end_of_a_slice, KTEST_STAGE_EARLY)
{
	irq_fixture fx;
	struct rq *rq = this_rq();
	struct task_struct *a = make_rt_task(0, "rr-a", nullptr, 0, SCHED_RR, 10);
	struct task_struct *b = make_rt_task(1, "rr-b", nullptr, 0, SCHED_RR, 10);
	struct task_struct *f = make_rt_task(2, "fifo", nullptr, 0, SCHED_FIFO, 20);
	struct list_head *queue = &rq->rt.active.queue[a->prio];
	auto first = [&] { return list_first_entry(queue, struct task_struct, rt.run_list); };

	raw_spin_lock(&rq->lock);
	a->on_rq = b->on_rq = f->on_rq = TASK_ON_RQ_QUEUED;
	enqueue_task(rq, a, 0);
	KT_EXPECT_EQ(t, rq->rt.highest_prio.curr, a->prio);

	/* Alone at its priority: the slice is reloaded, nothing rotates. */
	for (int i = 0; i < sched_rr_timeslice; i++)
		rt_sched_class.task_tick(rq, a, 0);
	KT_EXPECT(t, first() == a);
	KT_EXPECT_EQ(t, a->rt.time_slice, (unsigned int)sched_rr_timeslice);
	KT_EXPECT(t, !test_tsk_need_resched(current));

	enqueue_task(rq, b, 0);
	for (int i = 0; i < sched_rr_timeslice - 1; i++)
		rt_sched_class.task_tick(rq, a, 0);
	KT_EXPECT(t, first() == a);
	rt_sched_class.task_tick(rq, a, 0);
	KT_EXPECT(t, first() == b);
	KT_EXPECT(t, test_tsk_need_resched(current));
	clear_tsk_need_resched(current);

	/* A FIFO task never rotates. */
	enqueue_task(rq, f, 0);
	for (int i = 0; i < 2 * sched_rr_timeslice; i++)
		rt_sched_class.task_tick(rq, f, 0);
	KT_EXPECT(t, list_first_entry(&rq->rt.active.queue[f->prio], struct task_struct,
				      rt.run_list) == f);
	KT_EXPECT_EQ(t, rq->rt.rt_nr_running, 3u);
	KT_EXPECT_EQ(t, rq->rt.highest_prio.curr, f->prio);

	dequeue_task(rq, f, 0);
	KT_EXPECT_EQ(t, rq->rt.highest_prio.curr, a->prio);
	dequeue_task(rq, a, 0);
	dequeue_task(rq, b, 0);
	a->on_rq = b->on_rq = f->on_rq = 0;
	KT_EXPECT_EQ(t, rq->rt.rt_nr_running, 0u);
	KT_EXPECT_EQ(t, rq->rt.highest_prio.curr, MAX_RT_PRIO);
	KT_EXPECT(t, list_empty(queue));
	raw_spin_unlock(&rq->lock);
}

namespace {

int throttled_seen, not_throttled_seen, borrowed_seen;
unsigned int nr_running_throttled;

/* Charges 2 ms beyond the runtime; unthrottles by hand, as the period timer would. */
void charge(struct rq *rq, u64 runtime, u64 used)
{
	rq->rt.rt_runtime = runtime;
	rq->rt.rt_time = used;
	current->se.exec_start = rq->clock_task - 2000000;
	rt_sched_class.update_curr(rq);
}

void rt_hog(unsigned long)
{
	struct rq *rq = this_rq();
	raw_spin_lock_irq(&rq->lock);
	u64 saved_runtime = rq->rt.rt_runtime;

	/* A queue with the whole period (runtime lent to it) is never throttled. */
	charge(rq, (u64)def_rt_bandwidth.rt_period, 2000000000ULL);
	not_throttled_seen = !rq->rt.rt_throttled && rq->rt.rt_queued;

	/* Beyond its runtime, it borrows the partner's spare time up to the whole period. */
	struct rt_rq *other = &cpu_rq(1 - rq->cpu)->rt;
	raw_spin_lock(&other->rt_runtime_lock);
	u64 other_runtime = other->rt_runtime, other_time = other->rt_time;
	other->rt_runtime = 950000000ULL;
	other->rt_time = 0;
	raw_spin_unlock(&other->rt_runtime_lock);
	charge(rq, 950000000ULL, 950000000ULL);
	borrowed_seen = !rq->rt.rt_throttled && rq->rt.rt_runtime == (u64)def_rt_bandwidth.rt_period &&
			other->rt_runtime == 900000000ULL;

	/* A partner that lends nothing (its queue unlimited) leaves it throttled. */
	raw_spin_lock(&other->rt_runtime_lock);
	other->rt_runtime = RUNTIME_INF;
	raw_spin_unlock(&other->rt_runtime_lock);

	charge(rq, 950000000ULL, 950000000ULL);
	raw_spin_lock(&other->rt_runtime_lock);
	other->rt_runtime = other_runtime;
	other->rt_time = other_time;
	raw_spin_unlock(&other->rt_runtime_lock);
	throttled_seen = rq->rt.rt_throttled && !rq->rt.rt_queued && test_tsk_need_resched(current);
	nr_running_throttled = rq->nr_running;

	rq->rt.rt_throttled = 0;
	rq->rt.rt_time = 0;
	rq->rt.rt_runtime = saved_runtime;
	add_nr_running(rq, rq->rt.rt_nr_running);
	rq->rt.rt_queued = 1;
	clear_tsk_need_resched(current);
	raw_spin_unlock_irq(&rq->lock);
	ktest_task_exit();
}

} // namespace

KTEST(sched_rt, runtime_beyond_the_limit_throttles_the_queue, KTEST_STAGE_EARLY)
{
	irq_fixture fx;
	throttled_seen = not_throttled_seen = borrowed_seen = 0;
	unsigned int before = this_rq()->nr_running;
	struct task_struct *hog = make_rt_task(0, "rt-hog", rt_hog, 0, SCHED_FIFO, 1);
	wake_up_new_task(hog);
	schedule();
	KT_EXPECT(t, not_throttled_seen);
	KT_EXPECT(t, borrowed_seen);
	KT_EXPECT(t, throttled_seen);
	/* Throttled, the queue's task no longer counts as runnable. */
	KT_EXPECT_EQ(t, nr_running_throttled, before);
	KT_EXPECT(t, ktest_log_contains("sched: RT throttling activated"));
}

namespace {

constinit DEFINE_RT_MUTEX(test_rt);
int prio_while_blocked;
const struct sched_class *class_while_blocked;

void rt_high_waiter(unsigned long)
{
	ktest_trace_step('c');
	rt_mutex_lock(&test_rt);
	ktest_trace_step('e');
	rt_mutex_unlock(&test_rt);
	ktest_task_exit();
}

void rt_low_owner(unsigned long peer)
{
	rt_mutex_lock(&test_rt);
	ktest_trace_step('a');
	wake_up_new_task(reinterpret_cast<struct task_struct *>(peer));
	ktest_trace_step('b');
	schedule();	/* the waiter runs and blocks, boosting us */
	prio_while_blocked = current->prio;
	class_while_blocked = current->sched_class;
	ktest_trace_step('d');
	rt_mutex_unlock(&test_rt);
	schedule();	/* the waiter, more urgent again, runs first */
	ktest_trace_step(current->prio == 120 && current->sched_class == &fair_sched_class ? 'f' : 'X');
	ktest_task_exit();
}

} // namespace

KTEST(sched_rt, rt_mutex_owner_runs_at_the_waiter_priority, KTEST_STAGE_EARLY)
{
	irq_fixture fx;
	ktest_trace_reset();
	prio_while_blocked = 0;
	struct task_struct *high = make_rt_task(1, "rt-high", rt_high_waiter, 0, SCHED_FIFO, 89);
	struct task_struct *low = make_task(0, "rt-low", rt_low_owner, (unsigned long)high);
	wake_up_new_task(low);
	schedule();

	KT_EXPECT_EQ(t, prio_while_blocked, 10);
	KT_EXPECT(t, class_while_blocked == &rt_sched_class);
	KT_EXPECT_STREQ(t, ktest_trace(), "abcdef");
	KT_EXPECT(t, test_rt.owner == nullptr);
}

/*
 * Push and pull between the two CPUs, with real-time kernel threads.  The
 * threads spin with cond_resched (no kernel preemption) and give up after
 * a few seconds whatever happens, so a failure cannot starve the machine.
 */
#include <vexor/kthread.h>
#include <vexor/completion.h>
#include <vexor/kernel.h>

namespace {

struct push_ctl {
	struct task_struct *a, *b, *c;
	volatile int a_cpu;		/* where A last ran */
	volatile int pushed;		/* A ran on CPU 1 while B held CPU 0 */
	volatile int pulled;		/* A ran on CPU 0 again after B left */
	volatile int b_gone, c_running, stop;
	unsigned long deadline;
	struct completion done;
};

push_ctl pctl;

bool timed_out()
{
	return time_after(jiffies, pctl.deadline);
}

/* A: the least urgent, free to move; started on CPU 0. */
int rt_a(void *)
{
	/* Every mask with an active CPU is taken: it cannot fail. */
	(void)set_cpus_allowed_ptr(current, cpu_all_mask);
	wake_up_process(pctl.b);
	while (!pctl.stop && !timed_out()) {
		pctl.a_cpu = (int)smp_processor_id();
		cond_resched();
	}
	complete(&pctl.done);
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

/* B: more urgent, pinned to CPU 0: takes A's CPU, so A is pushed. */
int rt_b(void *)
{
	while (pctl.a_cpu != 1 && !timed_out())
		cond_resched();
	pctl.pushed = pctl.a_cpu == 1;
	/* C takes CPU 1 from A; with B still here A has nowhere to go. */
	wake_up_process(pctl.c);
	while (!pctl.c_running && !timed_out())
		cond_resched();
	pctl.b_gone = 1;
	/* B leaves CPU 0: CPU 0 asks the overloaded CPU 1 to push A back. */
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

/* C: the most urgent, pinned to CPU 1. */
int rt_c(void *)
{
	pctl.c_running = 1;
	while (!(pctl.b_gone && pctl.a_cpu == 0) && !timed_out())
		cond_resched();
	/* a_cpu reads 0 again only once A ran on CPU 0 after the push to CPU 1. */
	pctl.pulled = pctl.pushed && pctl.a_cpu == 0;
	pctl.stop = 1;
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

} // namespace

KTEST(sched_rt, pushed_off_by_a_more_urgent_task_and_pulled_back, KTEST_STAGE_LATE)
{
	memset(&pctl, 0, sizeof(pctl));
	pctl.a_cpu = -1;
	init_completion(&pctl.done);
	pctl.a = ktest_kthread_create_on(rt_a, nullptr, 0, SCHED_FIFO, 10, "rt-push-a");
	pctl.b = ktest_kthread_create_on(rt_b, nullptr, 0, SCHED_FIFO, 20, "rt-push-b");
	pctl.c = ktest_kthread_create_on(rt_c, nullptr, 1, SCHED_FIFO, 30, "rt-push-c");
	KT_ASSERT(t, !IS_ERR(pctl.a) && !IS_ERR(pctl.b) && !IS_ERR(pctl.c));
	pctl.deadline = jiffies + 5 * HZ;
	wake_up_process(pctl.a);
	/* The waiter may be starved while the spinners hold both CPUs: generous bound. */
	KT_EXPECT(t, wait_for_completion_timeout(&pctl.done, 30 * HZ) != 0);
	KT_EXPECT(t, pctl.pushed);
	KT_EXPECT(t, pctl.pulled);
	kthread_stop(pctl.b);
	kthread_stop(pctl.c);
	kthread_stop(pctl.a);
}
