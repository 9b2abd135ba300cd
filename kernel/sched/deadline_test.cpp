/*
 * Tests of the deadline class on the real class chain, run from process 1
 * with the tick and the high-resolution timers running: the parameter
 * checks and the admission arithmetic of the root domain, a deadline task
 * running before real-time and fair ones, a task that overruns its budget
 * throttled until its deadline and then refilled, and an rt-mutex owner
 * running on its deadline waiter's parameters.  Hand-made kernel tasks on
 * static stacks, all on the CPU of the test.
 */
#include <vexor/math64.h>
#include <vexor/ktest.h>
#include <vexor/irqflags.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/rtmutex.h>
#include <vexor/hrtimer.h>
#include <vexor/sched_policy.h>
#include "sched.h"
#include "test_task.h"

namespace {

constexpr int NR_TASKS = 5;
__aligned(THREAD_SIZE) union thread_union stacks[NR_TASKS];
constinit struct task_struct tasks[NR_TASKS] = {};

constexpr u64 MSEC = 1000000ULL;

/* A normal kernel task on static stack n, not yet queued, free to use every CPU of the root domain. */
struct task_struct *make_task(int n, const char *name, void (*fn)(unsigned long), unsigned long arg)
{
	struct task_struct *p = ktest_init_normal_task(&tasks[n], &stacks[n], 9300 + n, name, fn, arg);
	RB_CLEAR_NODE(&p->dl.rb_node);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
	init_dl_task_timer(&p->dl);
	__dl_clear_params(p);
	p->cpus_allowed = this_rq()->rd->span;
	p->nr_cpus_allowed = (int)cpumask_weight(&p->cpus_allowed);
	return p;
}

struct sched_attr dl_attr(u64 runtime, u64 deadline, u64 period)
{
	struct sched_attr attr = {};
	attr.size = SCHED_ATTR_SIZE_VER0;
	attr.sched_policy = SCHED_DEADLINE;
	attr.sched_runtime = runtime;
	attr.sched_deadline = deadline;
	attr.sched_period = period;
	return attr;
}

int set_normal(struct task_struct *p)
{
	struct sched_param param = { .sched_priority = 0 };
	return sched_setscheduler_nocheck(p, SCHED_NORMAL, &param);
}

/* A task struct is reused only once no replenishment timer refers to it. */
void drain_timer(struct task_struct *p)
{
	if (hrtimer_cancel(&p->dl.dl_timer))
		put_task_struct(p);
}

u64 total_bw()
{
	return this_rq()->rd->dl_bw.total_bw;
}

} // namespace

KTEST(sched_dl, attributes_are_checked, KTEST_STAGE_LATE)
{
	struct task_struct *p = make_task(0, "dl-args", nullptr, 0);
	u64 before = total_bw();
	struct attr_case {
		struct sched_attr attr;
		int ret;
	};
	struct sched_attr flags = dl_attr(1 * MSEC, 10 * MSEC, 0);
	flags.sched_flags = 2;
	struct sched_attr top_bit = dl_attr(1 * MSEC, 1ULL << 63, 0);
	struct sched_attr rt_prio = dl_attr(1 * MSEC, 10 * MSEC, 0);
	rt_prio.sched_priority = 5;
	const attr_case cases[] = {
		{dl_attr(1023, 2048, 0), -EINVAL},		/* below the least runtime */
		{dl_attr(1024, 0, 0), -EINVAL},			/* no deadline */
		{dl_attr(3 * MSEC, 2 * MSEC, 0), -EINVAL},	/* runtime beyond the deadline */
		{dl_attr(1 * MSEC, 5 * MSEC, 4 * MSEC), -EINVAL}, /* deadline beyond the period */
		{flags, -EINVAL},
		{top_bit, -EINVAL},
		{rt_prio, -EINVAL},
		{dl_attr(1024, 2048, 0), 0},			/* half a CPU, period = deadline */
	};
	for (const attr_case &c : cases)
		KT_EXPECT_EQ(t, sched_setattr(p, &c.attr), c.ret);

	KT_EXPECT(t, p->policy == SCHED_DEADLINE && p->prio == -1 && p->sched_class == &dl_sched_class);
	KT_EXPECT_EQ(t, p->dl.dl_period, 2048ULL);
	KT_EXPECT_EQ(t, p->dl.dl_bw, 1ULL << 19);
	KT_EXPECT_EQ(t, total_bw(), before + (1ULL << 19));
	/* The same parameters again change nothing; new ones move the reservation. */
	struct sched_attr same = dl_attr(1024, 2048, 0);
	KT_EXPECT_EQ(t, sched_setattr(p, &same), 0);
	KT_EXPECT_EQ(t, total_bw(), before + (1ULL << 19));
	struct sched_attr quarter = dl_attr(1 * MSEC, 4 * MSEC, 0);
	KT_EXPECT_EQ(t, sched_setattr(p, &quarter), 0);
	KT_EXPECT_EQ(t, total_bw(), before + (1ULL << 18));

	/* Leaving the class gives the bandwidth back. */
	KT_EXPECT_EQ(t, set_normal(p), 0);
	KT_EXPECT(t, p->sched_class == &fair_sched_class && p->prio == 120);
	KT_EXPECT_EQ(t, total_bw(), before);
	drain_timer(p);
}

/*
 * The root domain admits bandwidth up to its limit (95 % of a CPU) times
 * its active CPUs: with two CPUs 1,992,294 units, so three half-CPU tasks
 * (1,572,864) fit and a fourth (2,097,152) does not; with one CPU only one.
 */
KTEST(sched_dl, admission_stops_at_the_limit_times_the_cpus, KTEST_STAGE_LATE)
{
	int cpus = dl_bw_cpus((int)smp_processor_id());
	/* Both CPUs are up and active in the root domain by now. */
	KT_EXPECT_EQ(t, cpus, (int)num_online_cpus());
	KT_EXPECT_EQ(t, this_rq()->rd->dl_bw.bw, 996147ULL);
	u64 before = total_bw();
	KT_ASSERT(t, before == 0);
	const int expected = cpus == 2 ? 3 : 1;

	int admitted = 0, refused = 0;
	for (int i = 0; i < NR_TASKS; i++) {
		struct task_struct *p = make_task(i, "dl-half", nullptr, 0);
		struct sched_attr half = dl_attr(5 * MSEC, 10 * MSEC, 10 * MSEC);
		int ret = sched_setattr(p, &half);
		if (ret == 0)
			admitted++;
		else if (ret == -EBUSY && p->sched_class == &fair_sched_class && p->dl.dl_bw == 0)
			refused++;
	}
	KT_EXPECT_EQ(t, admitted, expected);
	KT_EXPECT_EQ(t, refused, NR_TASKS - expected);
	KT_EXPECT_EQ(t, total_bw(), (u64)expected << 19);

	/* A refused task may still take what is left: a growth that does not fit is refused too. */
	struct task_struct *last = &tasks[expected];
	struct sched_attr small = dl_attr(1 * MSEC, 10 * MSEC, 0);
	KT_EXPECT_EQ(t, sched_setattr(last, &small), 0);
	struct sched_attr huge = dl_attr(9 * MSEC, 10 * MSEC, 0);
	KT_EXPECT_EQ(t, sched_setattr(last, &huge), -EBUSY);
	KT_EXPECT_EQ(t, last->dl.dl_runtime, 1 * MSEC);

	for (int i = 0; i < NR_TASKS; i++) {
		KT_EXPECT_EQ(t, set_normal(&tasks[i]), 0);
		drain_timer(&tasks[i]);
	}
	KT_EXPECT_EQ(t, total_bw(), before);
}

namespace {

void tracer(unsigned long c)
{
	ktest_trace_step((char)c);
	ktest_task_exit();
}

} // namespace

KTEST(sched_dl, deadline_task_runs_before_rt_and_fair, KTEST_STAGE_LATE)
{
	ktest_trace_reset();
	struct task_struct *f = make_task(0, "dl-fair", tracer, 'f');
	struct task_struct *r = make_task(1, "dl-rt", tracer, 'r');
	struct task_struct *d = make_task(2, "dl-dl", tracer, 'd');
	/* All three on this CPU, so the order is the class order. */
	struct task_struct *const all[] = {f, r, d};
	for (struct task_struct *p : all) {
		p->cpus_allowed = *cpumask_of(smp_processor_id());
		p->nr_cpus_allowed = 1;
	}
	struct sched_param param = { .sched_priority = 50 };
	KT_EXPECT_EQ(t, sched_setscheduler_nocheck(r, SCHED_FIFO, &param), 0);
	struct sched_attr attr = dl_attr(10 * MSEC, 30 * MSEC, 30 * MSEC);
	/* Pinned: admission without the checks that ask for the whole root domain. */
	KT_EXPECT_EQ(t, sched_setattr(d, &attr), -EPERM);
	d->cpus_allowed = this_rq()->rd->span;
	KT_EXPECT_EQ(t, sched_setattr(d, &attr), 0);
	d->cpus_allowed = *cpumask_of(smp_processor_id());
	u64 before = total_bw(), dbw = d->dl.dl_bw;
	KT_EXPECT_EQ(t, dbw, (10ULL << 20) / 30);

	unsigned long flags;
	local_irq_save(flags);
	wake_up_new_task(f);
	wake_up_new_task(r);
	wake_up_new_task(d);
	local_irq_restore(flags);
	ktest_run_until_traced(3);
	KT_EXPECT_STREQ(t, ktest_trace(), "drf");
	/* The dead deadline task gave its bandwidth back. */
	KT_EXPECT_EQ(t, total_bw(), before - dbw);
	KT_EXPECT_EQ(t, this_rq()->dl.dl_nr_running, 0ul);
	KT_EXPECT_EQ(t, this_rq()->dl.earliest_dl.curr, 0ULL);
	drain_timer(d);
}

namespace {

struct cbs_result {
	u64 first_deadline, next_deadline;
	s64 runtime_after;
	u64 clock_after;
	u64 exec_before, exec_after;	/* run time charged before and after the refill */
	int throttled_seen;
	int done;
};
cbs_result cbs;

/* Spins through its budget; when it runs again its instance has moved on. */
void overrunner(unsigned long)
{
	struct task_struct *self = current;
	unsigned long flags;
	cbs.first_deadline = self->dl.deadline;
	for (;;) {
		/* The tick updates these: read them whole. */
		local_irq_save(flags);
		const bool moved_on = self->dl.deadline != cbs.first_deadline;
		if (moved_on)
			break;
		cbs.exec_before = self->se.sum_exec_runtime;
		local_irq_restore(flags);
		cpu_relax();
		if (need_resched())
			schedule();
	}
	cbs.next_deadline = self->dl.deadline;
	cbs.runtime_after = self->dl.runtime;
	cbs.exec_after = self->se.sum_exec_runtime;
	cbs.clock_after = this_rq()->clock;
	local_irq_restore(flags);
	__atomic_store_n(&cbs.done, 1, __ATOMIC_RELEASE);
	ktest_task_exit();
}

} // namespace

KTEST(sched_dl, overrunning_task_is_throttled_until_its_deadline, KTEST_STAGE_LATE)
{
	cbs = {};
	struct task_struct *p = make_task(0, "dl-cbs", overrunner, 0);
	p->cpus_allowed = this_rq()->rd->span;
	constexpr u64 runtime = 4 * MSEC, period = 60 * MSEC;
	struct sched_attr attr = dl_attr(runtime, period, period);
	KT_ASSERT(t, sched_setattr(p, &attr) == 0);
	p->cpus_allowed = *cpumask_of(smp_processor_id());
	p->nr_cpus_allowed = 1;

	wake_up_new_task(p);
	/* This task runs only while the deadline task is off the queue. */
	ktest_run_until([p] {
		if (p->dl.dl_throttled && RB_EMPTY_NODE(&p->dl.rb_node))
			cbs.throttled_seen = 1;
		return __atomic_load_n(&cbs.done, __ATOMIC_ACQUIRE) != 0;
	});
	KT_ASSERT(t, cbs.done);
	KT_EXPECT(t, cbs.throttled_seen);
	/*
	 * Refilled at the old deadline for the next period, or several if a late
	 * tick let it overrun by more than a budget (or afresh if the timer lagged).
	 */
	u64 rem;
	const u64 periods = div64_u64_rem(cbs.next_deadline - cbs.first_deadline, period, &rem);
	KT_EXPECT(t, (periods >= 1 && rem == 0) || ktest_log_contains("sched: DL replenish lagged to much"));
	KT_EXPECT(t, cbs.runtime_after <= (s64)runtime);
	/*
	 * The refill gave a positive budget; when the host held the CPU back
	 * after the refill, the budget may already be used up again, but then
	 * by the time charged since.
	 */
	const u64 charged_since = cbs.exec_after - cbs.exec_before;
	KT_EXPECT(t, cbs.runtime_after > 0 || charged_since >= runtime);
	/* It did not run again before its deadline (a tick of slack between the clocks). */
	KT_EXPECT(t, cbs.clock_after + 2 * MSEC >= cbs.first_deadline);
	drain_timer(p);
}

namespace {

constinit DEFINE_RT_MUTEX(dl_test_lock);
int prio_while_blocked, boosted_while_blocked;
const struct sched_class *class_while_blocked;
u64 deadline_while_blocked;
bool waiter_throttled;

void dl_waiter(unsigned long)
{
	ktest_trace_step('c');
	rt_mutex_lock(&dl_test_lock);
	ktest_trace_step('e');
	rt_mutex_unlock(&dl_test_lock);
	ktest_task_exit();
}

void fair_owner(unsigned long peer)
{
	struct task_struct *waiter = reinterpret_cast<struct task_struct *>(peer);
	rt_mutex_lock(&dl_test_lock);
	ktest_trace_step('a');
	wake_up_new_task(waiter);
	ktest_trace_step('b');
	schedule();	/* the deadline waiter runs and blocks, boosting us */
	/* Off the queue until its replenishment: then it need not run first. */
	waiter_throttled = waiter->dl.dl_throttled;
	prio_while_blocked = current->prio;
	class_while_blocked = current->sched_class;
	boosted_while_blocked = current->dl.dl_boosted;
	deadline_while_blocked = current->dl.deadline;
	ktest_trace_step('d');
	rt_mutex_unlock(&dl_test_lock);
	schedule();	/* the waiter, a deadline task again above us, runs first */
	ktest_trace_step(current->prio == 120 && current->sched_class == &fair_sched_class && !current->dl.dl_boosted
				 ? 'f' : 'X');
	ktest_task_exit();
}

bool dead(const struct task_struct *p)
{
	return __atomic_load_n(&p->state, __ATOMIC_ACQUIRE) == TASK_DEAD && !__atomic_load_n(&p->on_cpu, __ATOMIC_ACQUIRE);
}

} // namespace

/*
 * The waiter runs for microseconds, but a stop of the emulator or a late
 * tick while it runs charges it the whole gap: past its budget it is
 * throttled, sleeps through the unlock and rightly runs after the owner.
 * Such a round proves nothing about the boost and is run again; the
 * budget is large so that it takes a long stall.
 */
KTEST(sched_dl, rt_mutex_owner_runs_on_the_waiter_deadline, KTEST_STAGE_LATE)
{
	constexpr int rounds = 3;
	int round;
	for (round = 0; round < rounds; round++) {
		ktest_trace_reset();
		prio_while_blocked = 0;
		class_while_blocked = nullptr;
		waiter_throttled = false;
		struct task_struct *high = make_task(1, "dl-waiter", dl_waiter, 0);
		struct sched_attr attr = dl_attr(200 * MSEC, 1000 * MSEC, 1000 * MSEC);
		KT_ASSERT(t, sched_setattr(high, &attr) == 0);
		struct task_struct *low = make_task(0, "dl-owner", fair_owner, (unsigned long)high);
		struct task_struct *const both[] = {high, low};
		for (struct task_struct *p : both) {
			p->cpus_allowed = *cpumask_of(smp_processor_id());
			p->nr_cpus_allowed = 1;
		}
		wake_up_new_task(low);
		KT_EXPECT(t, ktest_run_until_traced(6, 30));
		/* Both switched out for good before their structs are used again. */
		KT_EXPECT(t, ktest_run_until([high, low] { return dead(high) && dead(low); }));
		drain_timer(low);
		drain_timer(high);
		KT_EXPECT(t, dl_test_lock.owner == nullptr);
		KT_EXPECT_EQ(t, total_bw(), 0ULL);
		if (t->failures)
			return;
		if (!waiter_throttled)
			break;
		/* Whatever the order, the owner was put back afterwards. */
		KT_EXPECT(t, !strchr(ktest_trace(), 'X'));
		ktest_printf("ktest: the waiter ran out of budget in round %d, again\n", round + 1);
	}
	if (round == rounds) {
		ktest_printf("ktest: the waiter ran out of budget in every round: order not checked\n");
		return;
	}

	KT_EXPECT_STREQ(t, ktest_trace(), "abcdef");
	KT_EXPECT_EQ(t, prio_while_blocked, -1);
	KT_EXPECT(t, class_while_blocked == &dl_sched_class);
	KT_EXPECT_EQ(t, boosted_while_blocked, 1);
	/* Its instance was set up from the waiter's relative deadline. */
	KT_EXPECT(t, deadline_while_blocked != 0);
}

/*
 * A wake-up keeps the current instance only while its deadline is ahead
 * and the remaining budget fits the reserved bandwidth until then; else
 * the task gets a fresh deadline and a full budget.
 */
KTEST(sched_dl, wakeup_keeps_or_renews_the_instance, KTEST_STAGE_LATE)
{
	struct task_struct *p = make_task(0, "dl-wake", nullptr, 0);
	constexpr u64 runtime = 10 * MSEC, period = 100 * MSEC;
	struct sched_attr attr = dl_attr(runtime, period, period);
	KT_ASSERT(t, sched_setattr(p, &attr) == 0);
	p->cpus_allowed = *cpumask_of(smp_processor_id());
	p->nr_cpus_allowed = 1;

	struct wake_case {
		s64 deadline_from_now;	/* ns */
		s64 runtime_left;
		bool renewed;
	};
	const wake_case cases[] = {
		{-1 * (s64)MSEC, 5 * MSEC, true},	/* slept past the deadline */
		{50 * (s64)MSEC, 2 * MSEC, false},	/* 2 ms in 50 ms: below 10 % */
		{50 * (s64)MSEC, 8 * MSEC, true},	/* 8 ms in 50 ms: above 10 % */
		{95 * (s64)MSEC, 9 * MSEC, false},	/* 9 ms in 95 ms: just below */
		{85 * (s64)MSEC, 9 * MSEC, true},	/* 9 ms in 85 ms: just above */
	};
	struct rq *rq = this_rq();
	for (const wake_case &c : cases) {
		raw_spin_lock_irq(&rq->lock);
		update_rq_clock(rq);
		u64 now = rq->clock;
		p->dl.dl_new = 0;
		p->dl.deadline = now + (u64)c.deadline_from_now;
		p->dl.runtime = c.runtime_left;
		p->on_rq = TASK_ON_RQ_QUEUED;
		enqueue_task(rq, p, ENQUEUE_WAKEUP);
		u64 deadline = p->dl.deadline, clock = rq->clock;
		s64 left = p->dl.runtime;
		bool queued = !RB_EMPTY_NODE(&p->dl.rb_node) && rq->dl.earliest_dl.curr == deadline;
		dequeue_task(rq, p, DEQUEUE_SLEEP);
		p->on_rq = 0;
		raw_spin_unlock_irq(&rq->lock);

		KT_EXPECT(t, queued);
		if (c.renewed) {
			KT_EXPECT_EQ(t, deadline, clock + period);
			KT_EXPECT_EQ(t, left, (s64)runtime);
		} else {
			KT_EXPECT_EQ(t, deadline, now + (u64)c.deadline_from_now);
			KT_EXPECT_EQ(t, left, c.runtime_left);
		}
	}
	KT_EXPECT_EQ(t, rq->dl.dl_nr_running, 0ul);
	KT_EXPECT_EQ(t, set_normal(p), 0);
	drain_timer(p);
}

namespace {

int ran_on[2];

void record_cpu(unsigned long n)
{
	__atomic_store_n(&ran_on[n], (int)smp_processor_id() + 1, __ATOMIC_RELEASE);
	ktest_task_exit();
}

} // namespace

/*
 * Two deadline tasks queued on one CPU while the other has none: the one
 * that does not run is pushed to the free CPU through the deadline heap.
 */
KTEST(sched_dl, second_task_is_pushed_to_the_free_cpu, KTEST_STAGE_LATE)
{
	if (num_online_cpus() < 2 || !cpu_rq(1 - smp_processor_id())->online) {
		KT_EXPECT(t, false);
		return;
	}
	ran_on[0] = ran_on[1] = 0;
	struct task_struct *a = make_task(0, "dl-push-a", record_cpu, 0);
	struct task_struct *b = make_task(1, "dl-push-b", record_cpu, 1);
	struct sched_attr attr = dl_attr(20 * MSEC, 100 * MSEC, 100 * MSEC);
	KT_ASSERT(t, sched_setattr(a, &attr) == 0);
	KT_ASSERT(t, sched_setattr(b, &attr) == 0);
	unsigned long flags;
	local_irq_save(flags);
	wake_up_new_task(a);
	wake_up_new_task(b);
	local_irq_restore(flags);
	ktest_run_until([] {
		return __atomic_load_n(&ran_on[0], __ATOMIC_ACQUIRE) && __atomic_load_n(&ran_on[1], __ATOMIC_ACQUIRE);
	});
	/* Equal deadlines: either may stay, but the two end up on different CPUs. */
	KT_EXPECT(t, ran_on[0] != ran_on[1]);
	KT_EXPECT(t, ran_on[0] + ran_on[1] == 3);
	/* Both gave their bandwidth back where they died. */
	unsigned long end = jiffies + 10 * HZ;
	while (total_bw() && time_before(jiffies, end))
		schedule();
	KT_EXPECT_EQ(t, total_bw(), 0ULL);
	drain_timer(a);
	drain_timer(b);
}

namespace {

struct yield_result {
	u64 first_deadline, next_deadline, clock_after;
	s64 runtime_after;
	int done;
};
yield_result yr;

/* Gives up the rest of its budget: it runs again only at its deadline, on a new instance. */
void yielder(unsigned long)
{
	yr.first_deadline = current->dl.deadline;
	yield();
	yr.next_deadline = current->dl.deadline;
	yr.runtime_after = current->dl.runtime;
	yr.clock_after = this_rq()->clock;
	__atomic_store_n(&yr.done, 1, __ATOMIC_RELEASE);
	ktest_task_exit();
}

} // namespace

KTEST(sched_dl, yield_soon_after_a_charge_still_waits_for_the_deadline, KTEST_STAGE_LATE)
{
	yr = {};
	struct task_struct *p = make_task(0, "dl-yield", yielder, 0);
	constexpr u64 runtime = 10 * MSEC, period = 50 * MSEC;
	struct sched_attr attr = dl_attr(runtime, period, period);
	KT_ASSERT(t, sched_setattr(p, &attr) == 0);
	p->cpus_allowed = *cpumask_of(smp_processor_id());
	p->nr_cpus_allowed = 1;
	wake_up_new_task(p);
	ktest_run_until([] { return __atomic_load_n(&yr.done, __ATOMIC_ACQUIRE) != 0; });
	KT_ASSERT(t, yr.done);
	KT_EXPECT(t, yr.next_deadline == yr.first_deadline + period ||
			     ktest_log_contains("sched: DL replenish lagged to much"));
	/* The yielded budget was not charged: the new instance starts full. */
	KT_EXPECT(t, yr.runtime_after > 0 && yr.runtime_after <= (s64)runtime);
	KT_EXPECT(t, yr.clock_after + 2 * MSEC >= yr.first_deadline);
	drain_timer(p);
}
