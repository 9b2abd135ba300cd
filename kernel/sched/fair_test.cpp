/*
 * Tests of the fair class on a private run queue with hand-made tasks:
 * the time-ordered queue and its cached leftmost across the virtual-time
 * wrap, weighted charging and the min_vruntime floor, placement of waking
 * and new tasks, wake-up and tick preemption, the buddies, yield, the
 * tunables' scaling, and the load averages and load history.  The queue's
 * clock is moved by hand; interrupts stay off while a test owns the queue.
 */
#include <vexor/ktest.h>
#include <vexor/irqflags.h>
#include <vexor/string.h>
#include "fair.h"
#include "test_task.h"

namespace {

constexpr u64 MS = 1000000;

constinit struct rq trq = {};
__aligned(THREAD_SIZE) union thread_union fstacks[5];
constinit struct task_struct ftasks[5] = {};

const struct sched_class &fair = fair_sched_class;

struct fair_fixture {
	unsigned long flags;
	struct rq *rq = &trq;
	struct cfs_rq *cfs = &trq.cfs;

	fair_fixture()
	{
		local_irq_save(flags);
		memset(&trq, 0, sizeof(trq));
		raw_spin_lock_init(&trq.lock);
		init_cfs_rq(&trq.cfs);
		INIT_LIST_HEAD(&trq.cfs_tasks);
		trq.cpu = (int)smp_processor_id();
		trq.clock_task = 1000 * MS;
		update_sysctl();
	}
	~fair_fixture() { local_irq_restore(flags); }

	/* Queue p (its vruntime taken as relative to min_vruntime) and make it current. */
	void run(struct task_struct *p)
	{
		fair.enqueue_task(rq, p, 0);
		rq->curr = p;
		fair.set_curr_task(rq);
	}
};

struct task_struct *make(int n, int nice = 0, unsigned int policy = SCHED_NORMAL, u64 vruntime = 0)
{
	struct task_struct *p = &ftasks[n];
	memset(p, 0, sizeof(*p));
	memset(&fstacks[n].thread_info, 0, sizeof(fstacks[n].thread_info));
	ktest_init_fair_record(p, &fstacks[n].thread_info, nice, policy);
	p->se.vruntime = vruntime;
	return p;
}

struct task_struct *leftmost(struct cfs_rq *cfs)
{
	if (!cfs->rb_leftmost)
		return nullptr;
	return container_of(container_of(cfs->rb_leftmost, struct sched_entity, run_node),
			    struct task_struct, se);
}

bool near(u64 a, u64 b, u64 tol)
{
	return (a > b ? a - b : b - a) <= tol;
}

} // namespace

KTEST(fair, queue_order_across_the_vruntime_wrap, KTEST_STAGE_EARLY)
{
	fair_fixture fx;
	/* min_vruntime starts 2^20 below the wrap, so these straddle it. */
	struct task_struct *a = make(0, 0, SCHED_NORMAL, 3 * MS);
	struct task_struct *b = make(1, 0, SCHED_NORMAL, MS / 2);
	struct task_struct *c = make(2, 0, SCHED_NORMAL, 6 * MS / 5);
	struct task_struct *d = make(3, 0, SCHED_NORMAL, MS / 2);
	struct task_struct *idle = make(4);
	idle->sched_class = &idle_sched_class;
	fx.rq->curr = idle;

	struct task_struct *order[] = { a, b, c, d };
	for (struct task_struct *p : order)
		fair.enqueue_task(fx.rq, p, 0);
	KT_EXPECT_EQ(t, fx.cfs->nr_running, 4u);
	KT_EXPECT_EQ(t, fx.rq->nr_running, 4u);
	KT_EXPECT_EQ(t, fx.cfs->load.weight, 4096ul);
	KT_EXPECT_EQ(t, fx.rq->load.weight, 4096ul);
	KT_EXPECT(t, leftmost(fx.cfs) == b);
	KT_EXPECT(t, a->se.vruntime < b->se.vruntime); /* wrapped, yet after b */

	/* Equal keys keep their insertion order, also when the first is put back. */
	KT_EXPECT(t, fair.pick_next_task(fx.rq, idle) == b);
	fx.rq->curr = b;
	KT_EXPECT(t, fx.cfs->curr == &b->se && leftmost(fx.cfs) == d);
	KT_EXPECT(t, fair.pick_next_task(fx.rq, b) == d);
	fx.rq->curr = d;
	KT_EXPECT(t, leftmost(fx.cfs) == b);

	/* A sleeper keeps its absolute vruntime; a moved task carries it relative. */
	u64 c_abs = c->se.vruntime;
	fair.dequeue_task(fx.rq, c, DEQUEUE_SLEEP);
	KT_EXPECT_EQ(t, c->se.vruntime, c_abs);
	fair.dequeue_task(fx.rq, a, 0);
	KT_EXPECT_EQ(t, a->se.vruntime, 3 * MS - (fx.cfs->min_vruntime - (u64)(-(1LL << 20))));
	KT_EXPECT_EQ(t, fx.cfs->nr_running, 2u);
	KT_EXPECT_EQ(t, fx.cfs->load.weight, 2048ul);
	KT_EXPECT_EQ(t, fx.rq->nr_running, 2u);
	KT_EXPECT(t, a->se.on_rq == 0 && c->se.on_rq == 0 && d->se.on_rq == 1);
	/* Nothing left to queue: an empty queue picks nothing. */
	fair.put_prev_task(fx.rq, d);
	fair.dequeue_task(fx.rq, d, DEQUEUE_SLEEP);
	fair.dequeue_task(fx.rq, b, DEQUEUE_SLEEP);
	KT_EXPECT(t, fair.pick_next_task(fx.rq, idle) == nullptr);
	KT_EXPECT(t, list_empty(&fx.rq->cfs_tasks));
}

KTEST(fair, charging_is_weighted_and_min_vruntime_never_falls, KTEST_STAGE_EARLY)
{
	fair_fixture fx;
	struct task_struct *heavy = make(0, -5);	/* weight 3121 */
	struct task_struct *light = make(1, 5);		/* weight 335 */
	struct task_struct *other = make(2, 0, SCHED_NORMAL, 40 * MS);
	fair.enqueue_task(fx.rq, other, 0);

	fx.run(light);
	u64 v0 = light->se.vruntime;
	fx.rq->clock_task += 3 * MS;
	fair.update_curr(fx.rq);
	KT_EXPECT_EQ(t, light->se.sum_exec_runtime, 3 * MS);
	/* 3 ms * 1024 / 335, within the inverse's truncation. */
	u64 dv = light->se.vruntime - v0;
	KT_EXPECT(t, dv >= 9170000 && dv <= 9170200);
	KT_EXPECT_EQ(t, fx.cfs->min_vruntime, light->se.vruntime);

	/* A clock that did not advance charges nothing. */
	fair.update_curr(fx.rq);
	KT_EXPECT_EQ(t, light->se.sum_exec_runtime, 3 * MS);

	fair.put_prev_task(fx.rq, light);
	fx.run(heavy);
	u64 floor = fx.cfs->min_vruntime;
	fx.rq->clock_task += 3 * MS;
	fair.update_curr(fx.rq);
	dv = heavy->se.vruntime - floor;
	/* heavy was placed at the floor (relative 0): 3 ms * 1024 / 3121. */
	KT_EXPECT(t, dv >= 984000 && dv <= 984400);
	/* light is leftmost now, but the floor does not move back to it. */
	KT_EXPECT(t, fx.cfs->min_vruntime >= floor);
	KT_EXPECT_EQ(t, fx.cfs->min_vruntime_copy, fx.cfs->min_vruntime);
}

KTEST(fair, placement_of_waking_and_new_tasks, KTEST_STAGE_EARLY)
{
	fair_fixture fx;
	struct task_struct *curr = make(0);
	fx.run(curr);
	fx.rq->clock_task += 500 * MS;
	fair.update_curr(fx.rq);
	u64 m = fx.cfs->min_vruntime;

	/* Slept for an hour: credit of half a latency, no more. */
	struct task_struct *sleeper = make(1, 0, SCHED_NORMAL, m - 3600000 * MS);
	fair.enqueue_task(fx.rq, sleeper, ENQUEUE_WAKEUP);
	KT_EXPECT_EQ(t, sleeper->se.vruntime, m - sysctl_sched_latency / 2);
	/* Slept a moment: keeps its own, larger value. */
	struct task_struct *napper = make(2, 0, SCHED_NORMAL, m - MS / 2);
	fair.enqueue_task(fx.rq, napper, ENQUEUE_WAKEUP);
	KT_EXPECT_EQ(t, napper->se.vruntime, m - MS / 2);

	/* A new task starts one virtual slice behind the floor. */
	struct task_struct *child = make(3, 0, SCHED_NORMAL, 0);
	child->se.vruntime = 0;
	place_entity(fx.cfs, &child->se, 1);
	/* Three queued plus the child: period = latency, a quarter of it each. */
	KT_EXPECT(t, near(child->se.vruntime, m + sysctl_sched_latency / 4, 4));

	/* The fork path on this CPU's own queue leaves it relative to that queue. */
	struct task_struct *forked = make(4);
	struct cfs_rq *own = &this_rq()->cfs;
	if (own->nr_running == 0 && own->curr == nullptr) {
		fair.task_fork(forked);
		KT_EXPECT(t, near(forked->se.vruntime, sysctl_sched_latency, 4));
		KT_EXPECT_EQ(t, task_cpu(forked), smp_processor_id());
	}
}

KTEST(fair, wakeup_preemption_rules, KTEST_STAGE_EARLY)
{
	fair_fixture fx;
	u64 gran = sysctl_sched_wakeup_granularity;
	struct task_struct *curr = make(0, 0, SCHED_NORMAL, 10 * MS);
	fx.run(curr);
	u64 v = curr->se.vruntime;

	struct {
		unsigned int curr_policy, policy;
		s64 lead;	/* how far the waker is behind curr in virtual time */
		bool preempts;
	} cases[] = {
		{ SCHED_NORMAL, SCHED_NORMAL, (s64)gran + 1000, true },
		{ SCHED_NORMAL, SCHED_NORMAL, (s64)gran / 2, false },
		{ SCHED_NORMAL, SCHED_NORMAL, -(s64)MS, false },
		{ SCHED_NORMAL, SCHED_BATCH, 100 * (s64)MS, false },
		{ SCHED_NORMAL, SCHED_IDLE, 100 * (s64)MS, false },
		{ SCHED_IDLE, SCHED_NORMAL, -100 * (s64)MS, true },
	};
	for (auto &c : cases) {
		curr->policy = c.curr_policy;
		clear_tsk_need_resched(curr);
		fx.cfs->next = fx.cfs->last = nullptr;
		struct task_struct *p = make(1, 0, c.policy);
		p->se.vruntime = v - (u64)c.lead;
		fair.check_preempt_curr(fx.rq, p, 0);
		KT_EXPECT_EQ(t, test_tsk_need_resched(curr), c.preempts);
		/* The waker that won on virtual time is the next buddy. */
		if (c.preempts && c.curr_policy == SCHED_NORMAL)
			KT_EXPECT(t, fx.cfs->next == &p->se);
	}
	clear_tsk_need_resched(curr);
}

KTEST(fair, tick_preemption_waits_for_min_granularity, KTEST_STAGE_EARLY)
{
	fair_fixture fx;
	struct task_struct *curr = make(0, 0, SCHED_NORMAL, 20 * MS);
	struct task_struct *waiting = make(1);
	fair.enqueue_task(fx.rq, waiting, 0);
	/* curr is far ahead of the waiting task in virtual time. */
	fx.run(curr);
	u64 min_gran = sysctl_sched_min_granularity;
	KT_EXPECT(t, near(sched_slice(fx.cfs, &curr->se), sysctl_sched_latency / 2, 4));

	fx.rq->clock_task += min_gran / 2;
	fair.task_tick(fx.rq, curr, 0);
	KT_EXPECT(t, !test_tsk_need_resched(curr));
	fx.rq->clock_task += min_gran;
	fair.task_tick(fx.rq, curr, 0);
	KT_EXPECT(t, test_tsk_need_resched(curr));
	clear_tsk_need_resched(curr);
}

KTEST(fair, tick_preemption_at_end_of_slice, KTEST_STAGE_EARLY)
{
	fair_fixture fx;
	/* curr stays behind the waiting task: only the slice rule can fire. */
	struct task_struct *curr = make(0);
	struct task_struct *waiting = make(1, 0, SCHED_NORMAL, 100 * MS);
	fair.enqueue_task(fx.rq, waiting, 0);
	fx.run(curr);
	u64 slice = sched_slice(fx.cfs, &curr->se);

	fx.rq->clock_task += slice - MS / 10;
	fair.task_tick(fx.rq, curr, 0);
	KT_EXPECT(t, !test_tsk_need_resched(curr));
	fx.cfs->next = &curr->se;
	fx.rq->clock_task += MS / 5;
	fair.task_tick(fx.rq, curr, 0);
	KT_EXPECT(t, test_tsk_need_resched(curr));
	KT_EXPECT(t, fx.cfs->next == nullptr);
	clear_tsk_need_resched(curr);

	/* Alone on the queue it runs on whatever it used. */
	fair.dequeue_task(fx.rq, waiting, DEQUEUE_SLEEP);
	fx.rq->clock_task += 10 * slice;
	fair.task_tick(fx.rq, curr, 0);
	KT_EXPECT(t, !test_tsk_need_resched(curr));
}

KTEST(fair, buddies_bend_the_pick, KTEST_STAGE_EARLY)
{
	fair_fixture fx;
	struct task_struct *idle = make(4);
	idle->sched_class = &idle_sched_class;
	u64 gran = sysctl_sched_wakeup_granularity;
	struct task_struct *a = make(0, 0, SCHED_NORMAL, 0);
	struct task_struct *b = make(1, 0, SCHED_NORMAL, gran / 4);
	struct task_struct *c = make(2, 0, SCHED_NORMAL, gran / 2);
	struct task_struct *far = make(3, 0, SCHED_NORMAL, 3 * gran);
	struct task_struct *order[] = { a, b, c, far };
	for (struct task_struct *p : order)
		fair.enqueue_task(fx.rq, p, 0);

	struct {
		struct task_struct *skip, *last, *next, *want;
	} cases[] = {
		{ a, nullptr, nullptr, b },	/* skip the leftmost for a close second */
		{ nullptr, b, nullptr, b },
		{ nullptr, b, c, c },		/* next beats last */
		{ nullptr, nullptr, far, a },	/* too far behind to be preferred */
		{ nullptr, nullptr, nullptr, a },
	};
	for (auto &c : cases) {
		fx.cfs->skip = c.skip ? &c.skip->se : nullptr;
		fx.cfs->last = c.last ? &c.last->se : nullptr;
		fx.cfs->next = c.next ? &c.next->se : nullptr;
		fx.rq->curr = idle;
		struct task_struct *got = fair.pick_next_task(fx.rq, idle);
		KT_EXPECT(t, got == c.want);
		/* The pick clears the buddies naming it, and goes back to the tree. */
		KT_EXPECT(t, fx.cfs->next != &got->se && fx.cfs->last != &got->se &&
			     fx.cfs->skip != &got->se);
		fair.put_prev_task(fx.rq, got);
	}
}

KTEST(fair, yield_marks_skip_only_with_company, KTEST_STAGE_EARLY)
{
	fair_fixture fx;
	struct task_struct *curr = make(0);
	fx.run(curr);
	fair.yield_task(fx.rq);
	KT_EXPECT(t, fx.cfs->skip == nullptr);

	struct task_struct *other = make(1);
	fair.enqueue_task(fx.rq, other, 0);
	fair.yield_task(fx.rq);
	KT_EXPECT(t, fx.cfs->skip == &curr->se);
	KT_EXPECT(t, fair.yield_to_task(fx.rq, other, false));
	KT_EXPECT(t, fx.cfs->next == &other->se);
	fair.dequeue_task(fx.rq, other, DEQUEUE_SLEEP);
	KT_EXPECT(t, !fair.yield_to_task(fx.rq, other, false));
	KT_EXPECT(t, fx.cfs->next == nullptr);
}

KTEST(fair, tunables_scale_with_online_cpus, KTEST_STAGE_EARLY)
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned int saved_mode = sysctl_sched_tunable_scaling;
	bool one_online = !cpu_online(1);

	struct {
		unsigned int mode;
		bool two;
		unsigned int latency, min_gran, wakeup_gran;
	} cases[] = {
		{ SCHED_TUNABLESCALING_LOG, false, 6000000, 750000, 1000000 },
		{ SCHED_TUNABLESCALING_LOG, true, 12000000, 1500000, 2000000 },
		{ SCHED_TUNABLESCALING_NONE, true, 6000000, 750000, 1000000 },
		{ SCHED_TUNABLESCALING_LINEAR, true, 12000000, 1500000, 2000000 },
	};
	for (auto &c : cases) {
		if (c.two)
			cpumask_set_cpu(1, &cpu_online_bits);
		else
			cpumask_clear_cpu(1, &cpu_online_bits);
		sysctl_sched_tunable_scaling = c.mode;
		update_sysctl();
		KT_EXPECT_EQ(t, sysctl_sched_latency, c.latency);
		KT_EXPECT_EQ(t, sysctl_sched_min_granularity, c.min_gran);
		KT_EXPECT_EQ(t, sysctl_sched_wakeup_granularity, c.wakeup_gran);
	}

	/* Nine entities: the period grows past the latency. */
	sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;
	cpumask_clear_cpu(1, &cpu_online_bits);
	update_sysctl();
	{
		struct cfs_rq q;
		memset(&q, 0, sizeof(q));
		init_cfs_rq(&q);
		q.nr_running = 8;
		q.load.weight = 8 * 1024;
		struct task_struct *p = make(0);
		KT_EXPECT(t, near(sched_slice(&q, &p->se), 750000, 4));
		q.nr_running = 15;
		q.load.weight = 15 * 1024;
		KT_EXPECT(t, near(sched_slice(&q, &p->se), 750000, 4));
		q.nr_running = 7;
		q.load.weight = 7 * 1024;
		KT_EXPECT(t, near(sched_slice(&q, &p->se), 6000000 / 8, 4));
	}

	if (!one_online)
		cpumask_set_cpu(1, &cpu_online_bits);
	sysctl_sched_tunable_scaling = saved_mode;
	update_sysctl();
	local_irq_restore(flags);
}

KTEST(fair, load_averages_follow_running_and_sleeping, KTEST_STAGE_EARLY)
{
	fair_fixture fx;
	struct task_struct *busy = make(0);
	fx.run(busy);
	/* Three seconds of 1 ms ticks, always running. */
	for (int i = 0; i < 3000; i++) {
		fx.rq->clock_task += MS;
		fair.task_tick(fx.rq, busy, 0);
		update_cpu_load_active(fx.rq);
	}
	unsigned long contrib = busy->se.avg.load_avg_contrib;
	KT_EXPECT(t, contrib >= 1000 && contrib <= 1024);
	KT_EXPECT(t, busy->se.avg.utilization_avg_contrib >= 1000);
	KT_EXPECT_EQ(t, fx.cfs->runnable_load_avg, contrib);
	KT_EXPECT(t, fx.rq->cpu_load[4] >= 990 && fx.rq->cpu_load[4] <= 1024);
	KT_EXPECT_EQ(t, fx.rq->cpu_load[0], contrib);

	/* Going to sleep moves the contribution to the blocked load. */
	fair.put_prev_task(fx.rq, busy);
	fair.dequeue_task(fx.rq, busy, DEQUEUE_SLEEP);
	KT_EXPECT_EQ(t, fx.cfs->runnable_load_avg, 0ul);
	KT_EXPECT_EQ(t, fx.cfs->blocked_load_avg, busy->se.avg.load_avg_contrib);
	KT_EXPECT(t, busy->se.avg.decay_count > 0);

	/* Asleep for more than 2016 periods: it comes back with nothing. */
	fx.rq->clock_task += 2200 * MS;
	fair.enqueue_task(fx.rq, busy, ENQUEUE_WAKEUP);
	KT_EXPECT_EQ(t, busy->se.avg.load_avg_contrib, 0ul);
	KT_EXPECT_EQ(t, fx.cfs->runnable_load_avg, 0ul);
	KT_EXPECT_EQ(t, fx.cfs->blocked_load_avg, 0ul);

	/* History: rounding up while rising, and decay over missed ticks. */
	fx.rq->cpu_load[1] = 9;
	__update_cpu_load(fx.rq, 10, 1);
	KT_EXPECT_EQ(t, fx.rq->cpu_load[1], 10ul);
	for (unsigned long &l : fx.rq->cpu_load)
		l = 1000;
	__update_cpu_load(fx.rq, 0, 9);
	KT_EXPECT_EQ(t, fx.rq->cpu_load[1], 0ul);
	KT_EXPECT(t, fx.rq->cpu_load[4] > 0);
	__update_cpu_load(fx.rq, 0, 129);
	KT_EXPECT_EQ(t, fx.rq->cpu_load[4], 0ul);
}

KTEST(fair, new_task_seeded_busy_for_one_slice, KTEST_STAGE_EARLY)
{
	unsigned long flags;
	local_irq_save(flags);
	struct task_struct *p = make(0);
	init_task_runnable_average(p);
	u32 s = (u32)(sched_slice(&this_rq()->cfs, &p->se) >> 10);
	KT_EXPECT_EQ(t, p->se.avg.runnable_avg_sum, s);
	KT_EXPECT_EQ(t, p->se.avg.avg_period, s);
	KT_EXPECT_EQ(t, p->se.avg.load_avg_contrib, (unsigned long)(s * 1024 / (s + 1)));
	local_irq_restore(flags);
}

/*
 * Balancing and placement on the real run queues of both CPUs, with kernel
 * threads.  The spinners are CPU-bound but yield often, so that the tests
 * do not depend on tick preemption; no other test thread shares a CPU
 * with them (a yield need not let a task with more virtual runtime run).
 * Waits are bounded in seconds.
 */
#include <vexor/kthread.h>
#include <vexor/math64.h>
#include <vexor/sched_policy.h>
#include <vexor/delay.h>
#include <vexor/completion.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <asm/smp.h>
#include <vexor/tick.h>

extern "C" void ktest_print_nohz_state(void);

namespace {

/*
 * Set before the spinners are stopped: they sleep instead, so that each
 * gets the CPU to see its stop request (a yield need not hand the CPU to
 * a task with more virtual runtime).
 */
volatile int spin_stop;

int spin_yielding(void *)
{
	while (!kthread_should_stop()) {
		if (spin_stop) {
			msleep(1);
			continue;
		}
		for (int i = 0; i < 2000; i++)
			barrier();
		yield();
	}
	return 0;
}

/* n spinners bound to cpu, all created before any runs (a new thread queued behind one could wait). */
bool start_spinners(struct task_struct **k, int n, int first, unsigned int cpu)
{
	spin_stop = 0;
	for (int i = 0; i < n; i++) {
		k[i] = kthread_create(spin_yielding, nullptr, "lb-spin/%d", first + i);
		if (IS_ERR(k[i]))
			return false;
		kthread_bind(k[i], cpu);
	}
	for (int i = 0; i < n; i++)
		wake_up_process(k[i]);
	return true;
}

void stop_spinners(struct task_struct **k, int n)
{
	spin_stop = 1;
	for (int i = 0; i < n; i++)
		kthread_stop(k[i]);
}

int on_cpu_count(struct task_struct *const *k, int n, unsigned int cpu)
{
	int c = 0;
	for (int i = 0; i < n; i++)
		c += task_cpu(k[i]) == cpu;
	return c;
}

/* Polls cond every 10 ms for at most secs seconds. */
template <typename F>
bool wait_for(unsigned int secs, F cond)
{
	unsigned long end = jiffies + secs * HZ;
	while (!cond()) {
		if (time_after(jiffies, end))
			return false;
		msleep(10);
	}
	return true;
}

} // namespace

KTEST(fair_balance, four_tasks_started_on_cpu0_spread_two_per_cpu, KTEST_STAGE_LATE)
{
	struct task_struct *k[4];
	KT_ASSERT(t, start_spinners(k, 4, 0, 0));
	KT_EXPECT_EQ(t, on_cpu_count(k, 4, 0), 4);
	/* They stay where they are queued; from now on the balancer may move them. */
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ(t, set_cpus_allowed_ptr(k[i], cpu_all_mask), 0);

	bool spread = wait_for(20, [&] { return on_cpu_count(k, 4, 0) == 2 && on_cpu_count(k, 4, 1) == 2; });
	KT_EXPECT(t, spread);
	stop_spinners(k, 4);
}

namespace {

struct newidle_ctl {
	struct task_struct *spin[3];
	volatile int armed;
};

/*
 * On CPU 1: make its periodic balancing wait (the last balance lies in the
 * future), forget earlier balance costs, let the spinners on CPU 0 move,
 * and go to sleep, so that only new-idle balancing can pull one here.
 * The failure count lets cache-hot tasks go, as after failed attempts.
 */
int newidle_sleeper(void *data)
{
	auto *ctl = static_cast<newidle_ctl *>(data);
	while (!kthread_should_stop()) {
		struct rq *rq = this_rq();
		raw_spin_lock_irq(&rq->lock);
		struct sched_domain *sd = rq->sd;
		if (sd) {
			sd->last_balance = jiffies + 60 * HZ;
			sd->max_newidle_lb_cost = 0;
			sd->nr_balance_failed = sd->cache_nice_tries + 1;
		}
		rq->avg_idle = max(rq->avg_idle, 4 * (u64)sysctl_sched_migration_cost);
		raw_spin_unlock_irq(&rq->lock);
		/* Every mask with an active CPU is taken: it cannot fail. */
		for (struct task_struct *p : ctl->spin)
			(void)set_cpus_allowed_ptr(p, cpu_all_mask);
		ctl->armed = 1;

		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

} // namespace

KTEST(fair_balance, new_idle_balancing_pulls_a_queued_task, KTEST_STAGE_LATE)
{
	static newidle_ctl ctl;
	ctl.armed = 0;
	struct task_struct *sleeper = kthread_create(newidle_sleeper, &ctl, "lb-newidle");
	KT_ASSERT(t, !IS_ERR(sleeper));
	kthread_bind(sleeper, 1);
	KT_ASSERT(t, start_spinners(ctl.spin, 3, 10, 0));

	/* Another task waking on CPU 1 at that moment may spoil one try; a few are allowed. */
	bool pulled = false;
	for (int attempt = 0; attempt < 5 && !pulled; attempt++) {
		ctl.armed = 0;
		wake_up_process(sleeper);
		(void)wait_for(2, [&] { return ctl.armed != 0; });
		pulled = wait_for(1, [&] { return on_cpu_count(ctl.spin, 3, 1) > 0; });
	}
	KT_EXPECT(t, pulled);

	/* The spinners first: pulled to CPU 1, they could keep the sleeper from its stop request. */
	stop_spinners(ctl.spin, 3);
	kthread_stop(sleeper);
	/* Periodic balancing on CPU 1 resumes now. */
	struct sched_domain *sd = cpu_rq(1)->sd;
	if (sd)
		sd->last_balance = jiffies;
}

namespace {

struct wake_ctl {
	struct task_struct *sleeper;
	int sync;
	/* The wakee-flip counts the sleeper and the waker have when the wake-up starts. */
	unsigned int sleeper_flips, waker_flips;
	volatile int placed;
	volatile int done;
	/* The inputs of the placement, read just before the wake-up. */
	unsigned long prev_load, this_load;
	int prev_idle;
};

int sleep_until_stopped(void *)
{
	ktest_wait_for_stop();
	return 0;
}

/* Sets p's wakee-flip count, with no halving due before the wake-up. */
void set_wakee_flips(struct task_struct *p, unsigned int flips)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	p->wakee_flips = flips;
	p->wakee_flip_decay_ts = jiffies;
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
}

int waker(void *data)
{
	auto *ctl = static_cast<wake_ctl *>(data);
	const int prev = (int)task_cpu(ctl->sleeper);
	/*
	 * Each new thread has woken its creator already, which counts as a
	 * flip; with no shared cache the wide-wake factor is 1, so those
	 * alone could refuse the affine wake.  The case decides them.
	 */
	set_wakee_flips(ctl->sleeper, ctl->sleeper_flips);
	set_wakee_flips(current, ctl->waker_flips);
	ctl->prev_idle = idle_cpu(prev);
	ctl->prev_load = cpu_rq(prev)->cfs.runnable_load_avg;
	ctl->this_load = this_rq()->cfs.runnable_load_avg;
	(void)try_to_wake_up(ctl->sleeper, TASK_NORMAL, ctl->sync ? WF_SYNC : 0);
	ctl->placed = (int)task_cpu(ctl->sleeper);
	ctl->done = 1;
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

struct wake_case {
	unsigned int prev_cpu, waker_cpu;
	int sync;
	bool prev_busy;
	unsigned int sleeper_flips, waker_flips;
	/* The previous CPU, else the waker's; -1: the previous one only if it shares the waker's cache. */
	int expect_prev;
};

/*
 * Where a task last run on prev_cpu lands when woken from waker_cpu; -1
 * when a step timed out.  A placement other than expect prints the inputs.
 */
int placement_of_wake(const wake_case &c, unsigned int expect)
{
	static wake_ctl ctl;
	ctl.placed = -1;
	ctl.done = 0;
	ctl.sync = c.sync;
	ctl.sleeper_flips = c.sleeper_flips;
	ctl.waker_flips = c.waker_flips;
	ctl.sleeper = kthread_create(sleep_until_stopped, nullptr, "lb-sleeper");
	if (IS_ERR(ctl.sleeper))
		return -1;
	kthread_bind(ctl.sleeper, c.prev_cpu);
	wake_up_process(ctl.sleeper);
	/* Asleep again on its CPU; then it may be woken anywhere. */
	bool asleep = wait_for(5, [&] { return ctl.sleeper->state == TASK_INTERRUPTIBLE && !ctl.sleeper->on_rq; });
	if (asleep && task_cpu(ctl.sleeper) == c.prev_cpu && set_cpus_allowed_ptr(ctl.sleeper, cpu_all_mask) == 0) {
		struct task_struct *w = kthread_create(waker, &ctl, "lb-waker");
		if (!IS_ERR(w)) {
			kthread_bind(w, c.waker_cpu);
			wake_up_process(w);
			(void)wait_for(5, [&] { return ctl.done != 0; });
			kthread_stop(w);
		}
	}
	kthread_stop(ctl.sleeper);
	if (ctl.placed != (int)expect && ctl.done)
		ktest_printf("ktest: woken from cpu%u, prev cpu%u %s with load %lu, waker's load %lu: placed on %d\n",
			     c.waker_cpu, c.prev_cpu, ctl.prev_idle ? "idle" : "busy", ctl.prev_load, ctl.this_load,
			     ctl.placed);
	return ctl.placed;
}

} // namespace

/*
 * The placement of a waking task: an idle previous CPU keeps it, wherever
 * the waker runs; a synchronous wake-up pulls it to the waker's CPU, unless
 * the previous CPU is idle and shares the waker's cache (the board's
 * topology has no such level, but a rebuilt one may); a waker that keeps
 * waking other tasks pulls none.  A busy previous CPU runs a spinner at
 * nice -5: its load outweighs the waker's by far more than the imbalance
 * margin, and a stopped host, charged to whichever thread ran, inflates
 * neither load past its weight.  Another task on the CPUs at that moment
 * can still spoil a try: a few are allowed.
 */
KTEST(fair_balance, waking_task_goes_to_idle_prev_cpu_or_affine_to_the_waker, KTEST_STAGE_LATE)
{
	static const wake_case cases[] = {
		/* The previous CPU is idle: it gets the task, although the waker runs elsewhere. */
		{ 1, 0, 0, false, 0, 0, 1 },
		/* The waker is about to sleep: affine, unless the idle previous CPU shares its cache. */
		{ 0, 1, 1, false, 0, 0, -1 },
		/* The previous CPU is busy and the waker about to sleep: the task moves to the waker. */
		{ 0, 1, 1, true, 0, 0, 0 },
		/* The same from a waker that has switched wakees far more often: it stays. */
		{ 0, 1, 1, true, 4, 100, 1 },
	};
	for (const wake_case &c : cases) {
		struct task_struct *hog = nullptr;
		if (c.prev_busy) {
			KT_ASSERT(t, start_spinners(&hog, 1, 9, c.prev_cpu));
			set_user_nice(hog, -5);
		}
		const bool prev = c.expect_prev == 1 ||
				  (c.expect_prev == -1 && cpus_share_cache((int)c.prev_cpu, (int)c.waker_cpu));
		const unsigned int expect = prev ? c.prev_cpu : c.waker_cpu;
		int placed = -1;
		for (int attempt = 0; attempt < 20 && placed != (int)expect; attempt++) {
			if (attempt)
				msleep(20);
			placed = placement_of_wake(c, expect);
		}
		if (hog)
			stop_spinners(&hog, 1);
		KT_EXPECT_EQ(t, placed, (int)expect);
	}
}

namespace {

volatile int share_stop;

/* CPU-bound: gives the CPU up only where the tick asked for it. */
int spin_until_share_stop(void *)
{
	while (!__atomic_load_n(&share_stop, __ATOMIC_ACQUIRE))
		cond_resched();
	ktest_wait_for_stop();
	return 0;
}

struct run_sample {
	u64 exec, vruntime;
};

run_sample sample(struct task_struct *p)
{
	unsigned long flags;
	/* The running one's last tick or so is not charged yet: nothing against seconds. */
	struct rq *rq = task_rq_lock(p, &flags);
	rq_lock_held(rq);
	run_sample s = { p->se.sum_exec_runtime, p->se.vruntime };
	task_rq_unlock(rq, p, &flags);
	return s;
}

/* The two virtual runtimes within 50 ms of each other: a few slices, as the fair class keeps them. */
bool together(const run_sample &a, const run_sample &b)
{
	const s64 gap = (s64)(a.vruntime - b.vruntime);
	return (gap < 0 ? -gap : gap) <= 50 * (s64)NSEC_PER_MSEC;
}

} // namespace

/*
 * Two CPU-bound threads on one CPU at nice 0 and nice 5 share it by their
 * weights, 1024 : 335 (three quarters for the first), while their virtual
 * runtimes advance together.  The budget is CPU time, however slowly the
 * host lends it; the band is wide, for the other tasks of that CPU.
 *
 * Run time is clock time while current, so a host that stops the emulator
 * (a loaded machine) charges the whole stop to whichever thread was
 * running, and the other then runs alone until its virtual runtime has
 * caught up.  Measured over a window cut in the middle of that, the shares
 * were as far out as 9 : 1; so each end of the window is a moment when
 * the virtual runtimes are together again, which the fair class must reach.
 */
KTEST(fair_balance, nice_0_and_nice_5_share_a_cpu_by_weight, KTEST_STAGE_LATE)
{
	const unsigned int cpu = cpu_online(1) ? 1 : 0;
	share_stop = 0;
	struct task_struct *k[2];
	for (int i = 0; i < 2; i++) {
		k[i] = kthread_create(spin_until_share_stop, nullptr, "fair-share/%d", i * 5);
		KT_ASSERT(t, !IS_ERR(k[i]));
		kthread_bind(k[i], cpu);
	}
	set_user_nice(k[1], 5);
	KT_EXPECT_EQ(t, k[1]->se.load.weight, (unsigned long)prio_to_weight[25]);
	KT_EXPECT_EQ(t, prio_to_weight[25], 335);
	/*
	 * Each has run already, in its start-up before it first slept: the
	 * window opens once both have run again since this wake-up (until
	 * then one may still be waking, its virtual runtime relative to no
	 * queue).
	 */
	const u64 created_exec[2] = { sample(k[0]).exec, sample(k[1]).exec };
	for (struct task_struct *p : k)
		wake_up_process(p);

	/* From when both have run, for two seconds of their CPU time. */
	run_sample a0, b0, a1, b1;
	bool started = wait_for(20, [&] {
		a0 = sample(k[0]);
		b0 = sample(k[1]);
		return a0.exec > created_exec[0] && b0.exec > created_exec[1] && together(a0, b0);
	});
	bool done = wait_for(120, [&] {
		a1 = sample(k[0]);
		b1 = sample(k[1]);
		return a1.exec - a0.exec + b1.exec - b0.exec >= 2 * NSEC_PER_SEC && together(a1, b1);
	});
	__atomic_store_n(&share_stop, 1, __ATOMIC_RELEASE);
	for (struct task_struct *p : k)
		(void)kthread_stop(p);

	KT_EXPECT(t, started && done);
	const u64 da = a1.exec - a0.exec, db = b1.exec - b0.exec;
	const u64 permille = div64_u64(1000 * da, da + db ? da + db : 1);
	/* 1024 / (1024 + 335) is 754 per mille. */
	const s64 dva = (s64)(a1.vruntime - a0.vruntime), dvb = (s64)(b1.vruntime - b0.vruntime);
	if (permille < 650 || permille > 850)
		ktest_printf("ktest: nice 0 got %llu ns, nice 5 %llu ns; virtual %lld ns and %lld ns\n",
			     (unsigned long long)da, (unsigned long long)db, (long long)dva, (long long)dvb);
	KT_EXPECT(t, permille >= 650 && permille <= 850);
	/* Virtual time runs at the same pace for both: within a fifth of each other. */
	KT_EXPECT(t, dva > 0 && dvb > 0);
	KT_EXPECT(t, 5 * (dva > dvb ? dva - dvb : dvb - dva) <= (dva > dvb ? dva : dvb));
}

/*
 * CPU 0 runs two tasks it may not hand over while CPU 1 idles with its
 * tick stopped: CPU 0's tick kicks CPU 1 to balance for the tickless CPUs,
 * and that balance must set the next kick at CPU 1's own next balance,
 * though it examined no other tickless CPU.  The kicks then come at the
 * balance interval (at most 200 ms with two CPUs), a few a second, not at
 * every tick of CPU 0.
 */
KTEST(fair_balance, tickless_cpu_is_kicked_at_its_balance_interval_not_every_tick, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest: CPU 1 offline, skipped\n");
		return;
	}
	struct task_struct *k[2];
	KT_ASSERT(t, start_spinners(k, 2, 20, 0));
	/*
	 * CPU 1's next busy tick (a loaded host delays its kick handling into
	 * one) clears the flag again, so a sample may miss it; a kick goes
	 * only to a CPU on the tickless list, and its count does not.
	 */
	ktest_ipi_count_start();
	const unsigned int first = ktest_ipis_sent(1, SMP_RESCHEDULE_YOURSELF);
	bool tickless = wait_for(5, [first] {
		return test_bit(NOHZ_TICK_STOPPED, &cpu_rq(1)->nohz_flags) ||
		       ktest_ipis_sent(1, SMP_RESCHEDULE_YOURSELF) != first;
	});
	if (!tickless) {
		/* What kept CPU 1's tick going. */
		const struct tick_sched *ts = tick_get_tick_sched(1);
		ktest_printf("ktest: CPU 1 runs %s, %u queued; tick stopped %d, idle calls %lu, sleeps %lu\n",
			     cpu_curr(1)->comm, cpu_rq(1)->nr_running, ts->tick_stopped, ts->idle_calls,
			     ts->idle_sleeps);
		ktest_print_nohz_state();
	}
	/* Some kicks first, so that the first intervals have grown. */
	msleep(100);

	const unsigned int before = ktest_ipis_sent(1, SMP_RESCHEDULE_YOURSELF);
	const unsigned long start = jiffies;
	msleep(1000);
	const unsigned long elapsed = jiffies - start;
	const unsigned int kicks = ktest_ipis_sent(1, SMP_RESCHEDULE_YOURSELF) - before;
	ktest_ipi_count_stop();
	/* While the spinners still run: what kept the kicks away. */
	if (kicks == 0)
		ktest_print_nohz_state();
	stop_spinners(k, 2);

	KT_EXPECT(t, tickless);
	ktest_printf("ktest: %u reschedule IPIs to CPU 1 in %lu ticks\n", kicks, elapsed);
	KT_EXPECT(t, kicks >= 1);
	KT_EXPECT(t, kicks <= 50);
}
