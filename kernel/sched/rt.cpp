/*
 * The real-time class: SCHED_FIFO and SCHED_RR tasks on a per-CPU array of
 * 100 FIFO lists with a bitmap, round-robin slices, and the global
 * bandwidth limit (sysctl_sched_rt_runtime of every sysctl_sched_rt_period)
 * refilled by a period timer, with runtime borrowed between the CPUs of
 * a root domain.  Queued tasks that may run elsewhere are pushable: a CPU
 * with more than one queued real-time task (overloaded) pushes them to a
 * CPU running something less urgent, found through the root domain's CPU
 * priority map, and a CPU dropping to less urgent work asks the overloaded
 * CPUs, by an irq-work chain, to push to it.  Relies on the scheduler core
 * (sched.h), the root domains, irq-work and high-resolution timers.
 */
#include "sched.h"

#include <vexor/cputime.h>
#include <vexor/bug.h>
#include <vexor/printk.h>
#include <vexor/jiffies.h>
#include <vexor/hrtimer.h>
#include <vexor/signal.h>
#include <vexor/kernel.h>
#include <vexor/time.h>
#include <vexor/math64.h>
#include <vexor/rcupdate.h>

extern "C" {

int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
int sched_rr_timeslice = RR_TIMESLICE;


struct rt_bandwidth def_rt_bandwidth;

} // extern "C"

namespace {

constexpr unsigned int RLIMIT_RTTIME = 15;

/* Attempts to find and lock a target CPU for one push. */
constexpr int RT_MAX_TRIES = 3;

/* push_flags bits. */
constexpr unsigned int RT_PUSH_IPI_EXECUTING = 1;
constexpr unsigned int RT_PUSH_IPI_RESTART = 2;

/* Scratch of find_lowest_rq, and the balance-callback entries. */
DEFINE_PER_CPU(struct cpumask, local_cpu_mask);
DEFINE_PER_CPU(struct balance_callback, rt_push_head);
DEFINE_PER_CPU(struct balance_callback, rt_pull_head);

bool rt_prio_task(const struct task_struct *p) { return p->prio < MAX_RT_PRIO && p->prio >= 0; }
bool dl_prio_task(const struct task_struct *p) { return p->prio < 0; }

struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
	return container_of(rt_se, struct task_struct, rt);
}

struct rq *rq_of_rt_rq(struct rt_rq *rt_rq)
{
	return container_of(rt_rq, struct rq, rt);
}

bool rt_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }

/* The lowest set bit of the array's bitmap (bit 100 is always set). */
int first_prio(const struct rt_prio_array *array)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(array->bitmap); i++)
		if (array->bitmap[i])
			return (int)(i * 8 * sizeof(long)) + __builtin_ctzl(array->bitmap[i]);
	return MAX_RT_PRIO;
}

void bitmap_set_prio(struct rt_prio_array *array, int prio)
{
	array->bitmap[prio / (8 * sizeof(long))] |= 1UL << (prio % (8 * sizeof(long)));
}

void bitmap_clear_prio(struct rt_prio_array *array, int prio)
{
	array->bitmap[prio / (8 * sizeof(long))] &= ~(1UL << (prio % (8 * sizeof(long))));
}

/* ---- overload and pushable tasks ---- */

bool rt_overloaded(struct rq *rq)
{
	return atomic_read(&rq->rd->rto_count) != 0;
}

void rt_set_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	cpumask_set_cpu((unsigned int)rq->cpu, &rq->rd->rto_mask);
	/* A puller that sees the count must also see the bit. */
	smp_wmb();
	atomic_inc(&rq->rd->rto_count);
}

void rt_clear_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	atomic_dec(&rq->rd->rto_count);
	cpumask_clear_cpu((unsigned int)rq->cpu, &rq->rd->rto_mask);
}

void update_rt_migration(struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (rt_rq->rt_nr_migratory && rt_rq->rt_nr_total > 1) {
		if (!rt_rq->overloaded) {
			rt_set_overload(rq);
			rt_rq->overloaded = 1;
		}
	} else if (rt_rq->overloaded) {
		rt_clear_overload(rq);
		rt_rq->overloaded = 0;
	}
}

bool has_pushable_tasks(struct rq *rq)
{
	return !plist_head_empty(&rq->rt.pushable_tasks);
}

/* A callback record is on at most one list at a time. */
bool callback_queued(struct rq *rq, struct balance_callback *head)
{
	for (struct balance_callback *cb = rq->balance_callback; cb; cb = cb->next)
		if (cb == head)
			return true;
	return false;
}

void push_rt_tasks(struct rq *rq) __requires(rq->lock);
void pull_rt_task(struct rq *this_rq);

void queue_push_tasks(struct rq *rq)
{
	struct balance_callback *head = &per_cpu(rt_push_head, rq->cpu);
	if (!has_pushable_tasks(rq) || callback_queued(rq, head))
		return;
	queue_balance_callback(rq, head, push_rt_tasks);
}

void queue_pull_task(struct rq *rq)
{
	struct balance_callback *head = &per_cpu(rt_pull_head, rq->cpu);
	if (callback_queued(rq, head))
		return;
	queue_balance_callback(rq, head, pull_rt_task);
}

void enqueue_pushable_task(struct rq *rq, struct task_struct *p)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	plist_node_init(&p->pushable_tasks, p->prio);
	plist_add(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (p->prio < rq->rt.highest_prio.next)
		rq->rt.highest_prio.next = p->prio;
}

void dequeue_pushable_task(struct rq *rq, struct task_struct *p)
{
	plist_del(&p->pushable_tasks, &rq->rt.pushable_tasks);
	if (!plist_head_empty(&rq->rt.pushable_tasks))
		rq->rt.highest_prio.next = plist_first(&rq->rt.pushable_tasks)->prio;
	else
		rq->rt.highest_prio.next = MAX_RT_PRIO;
}

/* ---- the runnable count ---- */

void dequeue_top_rt_rq(struct rt_rq *rt_rq)
{
	if (!rt_rq->rt_queued)
		return;
	sub_nr_running(rq_of_rt_rq(rt_rq), rt_rq->rt_nr_running);
	rt_rq->rt_queued = 0;
}

void enqueue_top_rt_rq(struct rt_rq *rt_rq)
{
	if (rt_rq->rt_queued || rt_rq->rt_throttled || !rt_rq->rt_nr_running)
		return;
	add_nr_running(rq_of_rt_rq(rt_rq), rt_rq->rt_nr_running);
	rt_rq->rt_queued = 1;
}

/* ---- bandwidth ---- */

void start_rt_bandwidth(struct rt_bandwidth *rt_b)
{
	if (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF)
		return;
	raw_spin_lock(&rt_b->rt_runtime_lock);
	if (!rt_b->rt_period_active) {
		rt_b->rt_period_active = 1;
		ktime_t now = rt_b->rt_period_timer.base->get_time();
		hrtimer_forward(&rt_b->rt_period_timer, now, rt_b->rt_period);
		hrtimer_start(&rt_b->rt_period_timer, hrtimer_get_expires(&rt_b->rt_period_timer),
			      HRTIMER_MODE_ABS_PINNED);
	}
	raw_spin_unlock(&rt_b->rt_runtime_lock);
}

/*
 * Takes spare runtime from the other CPUs of the root domain, a share of
 * each, until this queue has the whole period.  Called with neither the
 * queue's nor the global rt_runtime_lock held.
 */
void do_balance_runtime(struct rt_rq *rt_rq)
{
	struct rt_bandwidth *rt_b = &def_rt_bandwidth;
	struct root_domain *rd = rq_of_rt_rq(rt_rq)->rd;
	u32 weight = cpumask_weight(&rd->span);
	int i;

	raw_spin_lock(&rt_b->rt_runtime_lock);
	u64 rt_period = (u64)rt_b->rt_period;
	for_each_cpu(i, &rd->span) {
		struct rt_rq *iter = &cpu_rq(i)->rt;
		if (iter == rt_rq)
			continue;
		raw_spin_lock(&iter->rt_runtime_lock);
		if (iter->rt_runtime != RUNTIME_INF) {
			s64 diff = (s64)(iter->rt_runtime - iter->rt_time);
			if (diff > 0) {
				diff = (s64)div_u64((u64)diff, weight);
				if (rt_rq->rt_runtime + (u64)diff > rt_period)
					diff = (s64)(rt_period - rt_rq->rt_runtime);
				iter->rt_runtime -= (u64)diff;
				rt_rq->rt_runtime += (u64)diff;
				if (rt_rq->rt_runtime == rt_period) {
					raw_spin_unlock(&iter->rt_runtime_lock);
					break;
				}
			}
		}
		raw_spin_unlock(&iter->rt_runtime_lock);
	}
	raw_spin_unlock(&rt_b->rt_runtime_lock);
}

/* rt_runtime_lock held; dropped while borrowing. */
void balance_runtime(struct rt_rq *rt_rq) __requires(rt_rq->rt_runtime_lock)
{
	if (rt_rq->rt_time > rt_rq->rt_runtime) {
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
		do_balance_runtime(rt_rq);
		raw_spin_lock(&rt_rq->rt_runtime_lock);
	}
}

/* Gives back what this queue lent or borrowed, then leaves it unlimited (its CPU goes away). */
void __disable_runtime(struct rq *rq)
{
	struct root_domain *rd = rq->rd;
	struct rt_rq *rt_rq = &rq->rt;
	struct rt_bandwidth *rt_b = &def_rt_bandwidth;

	raw_spin_lock(&rt_b->rt_runtime_lock);
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	if (rt_rq->rt_runtime != RUNTIME_INF && rt_rq->rt_runtime != rt_b->rt_runtime) {
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
		s64 want = (s64)(rt_b->rt_runtime - rt_rq->rt_runtime);
		int i;
		for_each_cpu(i, &rd->span) {
			struct rt_rq *iter = &cpu_rq(i)->rt;
			if (iter == rt_rq || iter->rt_runtime == RUNTIME_INF)
				continue;
			raw_spin_lock(&iter->rt_runtime_lock);
			if (want > 0) {
				s64 diff = min((s64)iter->rt_runtime, want);
				iter->rt_runtime -= (u64)diff;
				want -= diff;
			} else {
				iter->rt_runtime -= (u64)want;
				want = 0;
			}
			raw_spin_unlock(&iter->rt_runtime_lock);
			if (!want)
				break;
		}
		raw_spin_lock(&rt_rq->rt_runtime_lock);
		/* The runtime of a root domain's CPUs adds up to their share; nothing can be missing. */
		WARN_ON_ONCE(want);
	}
	rt_rq->rt_runtime = RUNTIME_INF;
	rt_rq->rt_throttled = 0;
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
	raw_spin_unlock(&rt_b->rt_runtime_lock);
}

/* rt_runtime_lock held. */
int sched_rt_runtime_exceeded(struct rt_rq *rt_rq) __requires(rt_rq->rt_runtime_lock)
{
	if (rt_rq->rt_throttled)
		return 1;
	if (rt_rq->rt_runtime >= (u64)def_rt_bandwidth.rt_period)
		return 0;
	balance_runtime(rt_rq);
	if (rt_rq->rt_runtime == RUNTIME_INF)
		return 0;
	if (rt_rq->rt_time > rt_rq->rt_runtime) {
		if (likely(def_rt_bandwidth.rt_runtime)) {
			static bool once;
			rt_rq->rt_throttled = 1;
			if (!once) {
				once = true;
				printk("sched: RT throttling activated\n");
			}
		} else {
			rt_rq->rt_time = 0;
		}
		if (rt_rq->rt_throttled) {
			dequeue_top_rt_rq(rt_rq);
			return 1;
		}
	}
	return 0;
}

/* One period (or overrun periods) passed: refill every run queue. */
int do_sched_rt_period_timer(struct rt_bandwidth *rt_b, int overrun)
{
	int idle = 1, throttled = 0;
	int i;
	/* The CPUs balancing with this one share the global bandwidth. */
	const struct cpumask *span = &cpu_rq((int)smp_processor_id())->rd->span;
	for_each_cpu(i, span) {
		struct rq *rq = cpu_rq(i);
		struct rt_rq *rt_rq = &rq->rt;
		int enqueue = 0;

		raw_spin_lock(&rq->lock);
		if (rt_rq->rt_time) {
			raw_spin_lock(&rt_rq->rt_runtime_lock);
			if (rt_rq->rt_throttled)
				balance_runtime(rt_rq);
			u64 runtime = rt_rq->rt_runtime;
			rt_rq->rt_time -= min(rt_rq->rt_time, (u64)overrun * runtime);
			if (rt_rq->rt_throttled && rt_rq->rt_time < runtime) {
				rt_rq->rt_throttled = 0;
				enqueue = 1;
				if (rt_rq->rt_nr_running && rq->curr == rq->idle)
					rq->clock_skip_update &= ~RQCF_REQ_SKIP;
			}
			if (rt_rq->rt_time || rt_rq->rt_nr_running)
				idle = 0;
			raw_spin_unlock(&rt_rq->rt_runtime_lock);
		} else if (rt_rq->rt_nr_running) {
			idle = 0;
			if (!rt_rq->rt_throttled)
				enqueue = 1;
		}
		if (rt_rq->rt_throttled)
			throttled = 1;
		if (enqueue) {
			enqueue_top_rt_rq(rt_rq);
			resched_curr(rq);
		}
		raw_spin_unlock(&rq->lock);
	}
	if (!throttled && (!rt_bandwidth_enabled() || rt_b->rt_runtime == RUNTIME_INF))
		return 1;
	return idle;
}

enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer)
{
	struct rt_bandwidth *rt_b = container_of(timer, struct rt_bandwidth, rt_period_timer);
	int idle = 0;

	raw_spin_lock(&rt_b->rt_runtime_lock);
	for (;;) {
		u64 overrun = hrtimer_forward(timer, timer->base->get_time(), rt_b->rt_period);
		if (!overrun)
			break;
		raw_spin_unlock(&rt_b->rt_runtime_lock);
		idle = do_sched_rt_period_timer(rt_b, (int)overrun);
		raw_spin_lock(&rt_b->rt_runtime_lock);
	}
	if (idle)
		rt_b->rt_period_active = 0;
	raw_spin_unlock(&rt_b->rt_runtime_lock);
	return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

/* ---- charging ---- */

void update_curr_rt(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	if (curr->sched_class != &rt_sched_class)
		return;
	s64 delta = (s64)(rq->clock_task - curr->se.exec_start);
	if (delta <= 0)
		return;

	curr->se.sum_exec_runtime += (u64)delta;
	account_group_exec_runtime(curr, (u64)delta);
	curr->se.exec_start = rq->clock_task;
	rq->rt_avg += (u64)delta * SCHED_CAPACITY_SCALE;
	sched_avg_update(rq);

	if (!rt_bandwidth_enabled())
		return;
	struct rt_rq *rt_rq = &rq->rt;
	if (rt_rq->rt_runtime == RUNTIME_INF)
		return;
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	rt_rq->rt_time += (u64)delta;
	if (sched_rt_runtime_exceeded(rt_rq))
		resched_curr(rq);
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
}

/* ---- queueing ---- */

void inc_rt_tasks(struct rt_rq *rt_rq, struct task_struct *p)
{
	rt_rq->rt_nr_running++;
	if (p->prio < rt_rq->highest_prio.curr) {
		rt_rq->highest_prio.curr = p->prio;
		struct rq *rq = rq_of_rt_rq(rt_rq);
		if (rq->online)
			cpupri_set(&rq->rd->cpupri, rq->cpu, p->prio);
	}
	rt_rq->rt_nr_total++;
	if (p->nr_cpus_allowed > 1)
		rt_rq->rt_nr_migratory++;
	update_rt_migration(rt_rq);
	start_rt_bandwidth(&def_rt_bandwidth);
}

void dec_rt_tasks(struct rt_rq *rt_rq, struct task_struct *p)
{
	WARN_ON(!rt_rq->rt_nr_running);
	rt_rq->rt_nr_running--;
	int prev_prio = rt_rq->highest_prio.curr;
	rt_rq->highest_prio.curr = rt_rq->rt_nr_running ? first_prio(&rt_rq->active) : MAX_RT_PRIO;
	struct rq *rq = rq_of_rt_rq(rt_rq);
	if (rt_rq->highest_prio.curr != prev_prio && rq->online)
		cpupri_set(&rq->rd->cpupri, rq->cpu, rt_rq->highest_prio.curr);
	rt_rq->rt_nr_total--;
	if (p->nr_cpus_allowed > 1)
		rt_rq->rt_nr_migratory--;
	update_rt_migration(rt_rq);
}

void enqueue_entity(struct rt_rq *rt_rq, struct task_struct *p, bool head)
{
	struct sched_rt_entity *rt_se = &p->rt;
	struct rt_prio_array *array = &rt_rq->active;

	dequeue_top_rt_rq(rt_rq);
	if (!list_empty(&rt_se->run_list)) {
		list_del_init(&rt_se->run_list);
		if (list_empty(array->queue + p->prio))
			bitmap_clear_prio(array, p->prio);
		rt_rq->rt_nr_running--;
		rt_rq->rt_nr_total--;
		if (p->nr_cpus_allowed > 1)
			rt_rq->rt_nr_migratory--;
	}
	if (WARN_ON(p->prio >= MAX_RT_PRIO))
		return;
	if (head)
		list_add(&rt_se->run_list, array->queue + p->prio);
	else
		list_add_tail(&rt_se->run_list, array->queue + p->prio);
	bitmap_set_prio(array, p->prio);
	inc_rt_tasks(rt_rq, p);
	enqueue_top_rt_rq(rt_rq);
}

void dequeue_entity(struct rt_rq *rt_rq, struct task_struct *p)
{
	struct sched_rt_entity *rt_se = &p->rt;
	struct rt_prio_array *array = &rt_rq->active;

	dequeue_top_rt_rq(rt_rq);
	if (!list_empty(&rt_se->run_list)) {
		list_del_init(&rt_se->run_list);
		if (list_empty(array->queue + p->prio))
			bitmap_clear_prio(array, p->prio);
		dec_rt_tasks(rt_rq, p);
	}
	enqueue_top_rt_rq(rt_rq);
}

void enqueue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	if (flags & ENQUEUE_WAKEUP)
		p->rt.timeout = 0;
	enqueue_entity(&rq->rt, p, flags & ENQUEUE_HEAD);
	if (rq->curr != p && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

void dequeue_task_rt(struct rq *rq, struct task_struct *p, int flags)
{
	update_curr_rt(rq);
	dequeue_entity(&rq->rt, p);
	dequeue_pushable_task(rq, p);
}

void requeue_task_rt(struct rq *rq, struct task_struct *p, bool head)
{
	struct sched_rt_entity *rt_se = &p->rt;
	if (list_empty(&rt_se->run_list))
		return;
	struct list_head *queue = rq->rt.active.queue + p->prio;
	if (head)
		list_move(&rt_se->run_list, queue);
	else
		list_move_tail(&rt_se->run_list, queue);
}

void yield_task_rt(struct rq *rq)
{
	requeue_task_rt(rq, rq->curr, false);
}

/* ---- push and pull between CPUs ---- */

/* The CPU to push task to: one running something less urgent, preferring nearby ones; -1 none. */
int find_lowest_rq(struct task_struct *task)
{
	struct cpumask *lowest_mask = this_cpu_ptr(&local_cpu_mask);
	int this_cpu = (int)smp_processor_id();
	int cpu = (int)task_cpu(task);

	if (task->nr_cpus_allowed == 1)
		return -1;
	if (!cpupri_find(&task_rq(task)->rd->cpupri, task, lowest_mask))
		return -1;
	if (cpumask_test_cpu((unsigned int)cpu, lowest_mask))
		return cpu;
	if (!cpumask_test_cpu((unsigned int)this_cpu, lowest_mask))
		this_cpu = -1;

	struct sched_domain *sd;
	rcu_read_lock();
	for_each_domain(cpu, sd) {
		if (!(sd->flags & SD_WAKE_AFFINE))
			continue;
		if (this_cpu != -1 && cpumask_test_cpu((unsigned int)this_cpu, sched_domain_span(sd))) {
			rcu_read_unlock();
			return this_cpu;
		}
		struct cpumask both;
		if (cpumask_and(&both, lowest_mask, sched_domain_span(sd))) {
			rcu_read_unlock();
			return (int)cpumask_first(&both);
		}
	}
	rcu_read_unlock();

	if (this_cpu != -1)
		return this_cpu;
	cpu = (int)cpumask_first(lowest_mask);
	return cpu < (int)nr_cpu_ids ? cpu : -1;
}

bool rt_rq_overloaded(const struct rq *rq)
{
	return rq->rt.overloaded;
}

struct task_struct *pick_next_pushable_task(struct rq *rq)
{
	if (!has_pushable_tasks(rq))
		return nullptr;
	struct task_struct *p =
		container_of(plist_first(&rq->rt.pushable_tasks), struct task_struct, pushable_tasks);
	BUG_ON(rq->cpu != (int)task_cpu(p));
	BUG_ON(rq->curr == p);
	BUG_ON(p->nr_cpus_allowed <= 1);
	BUG_ON(!task_on_rq_queued(p));
	BUG_ON(!rt_prio_task(p));
	return p;
}

/* More urgent than what runs here. */
bool rt_runs_here_first(const struct rq *rq, const struct task_struct *p)
{
	return p->prio < rq->curr->prio;
}

/* The target's most urgent queued task is less urgent than p. */
bool rt_takes(const struct rq *target, const struct task_struct *p)
{
	return target->rt.highest_prio.curr > p->prio;
}

constexpr struct push_class rt_push_class = {
	.max_tries = RT_MAX_TRIES,
	.refuse_unlocked = true,
	.overloaded = rt_rq_overloaded,
	.pick_pushable = pick_next_pushable_task,
	.runs_here_first = rt_runs_here_first,
	.find_cpu = find_lowest_rq,
	.takes = rt_takes,
};

void push_rt_tasks(struct rq *rq) __requires(rq->lock)
{
	while (push_one_task(rq, &rt_push_class))
		;
}

/*
 * The next overloaded CPU of the request chain after push_cpu, going once
 * round and stopping before this CPU; nr_cpu_ids when there is none.
 */
int rto_next_cpu(struct rq *rq)
{
	int prev_cpu = rq->rt.push_cpu;
	int cpu = (int)cpumask_next(prev_cpu, &rq->rd->rto_mask);

	if (prev_cpu < rq->cpu) {
		if (cpu >= rq->cpu)
			return (int)nr_cpu_ids;
	} else if (cpu >= (int)nr_cpu_ids) {
		cpu = (int)cpumask_first(&rq->rd->rto_mask);
		if (cpu >= rq->cpu)
			return (int)nr_cpu_ids;
	}
	rq->rt.push_cpu = cpu;
	return cpu;
}

/* The next overloaded CPU with a pushable task more urgent than what rq runs. */
int find_next_push_cpu(struct rq *rq)
{
	for (;;) {
		int cpu = rto_next_cpu(rq);
		if (cpu >= (int)nr_cpu_ids)
			return cpu;
		if (cpu_rq(cpu)->rt.highest_prio.next < rq->rt.highest_prio.curr)
			return cpu;
	}
}

/* Starts (or restarts) the chain of push requests on behalf of rq's CPU. */
void tell_cpu_to_push(struct rq *rq)
{
	if (rq->rt.push_flags & RT_PUSH_IPI_EXECUTING) {
		raw_spin_lock(&rq->rt.push_lock);
		if (rq->rt.push_flags & RT_PUSH_IPI_EXECUTING) {
			/* The running chain goes round once more when it sees this. */
			rq->rt.push_flags |= RT_PUSH_IPI_RESTART;
			raw_spin_unlock(&rq->rt.push_lock);
			return;
		}
		raw_spin_unlock(&rq->rt.push_lock);
	}
	rq->rt.push_cpu = rq->cpu;
	int cpu = find_next_push_cpu(rq);
	if (cpu >= (int)nr_cpu_ids)
		return;
	rq->rt.push_flags = RT_PUSH_IPI_EXECUTING;
	/* Not pending anywhere: only the holder of the chain (EXECUTING) queues the work, once a step. */
	(void)irq_work_queue_on(&rq->rt.push_work, cpu);
}

/* Runs in hard-interrupt context on the CPU asked to push; work is the requester's. */
void push_irq_work_func(struct irq_work *work)
{
	struct rt_rq *rt_rq = container_of(work, struct rt_rq, push_work);
	struct rq *src_rq = rq_of_rt_rq(rt_rq);
	struct rq *rq = this_rq();
	int cpu;

again:
	if (has_pushable_tasks(rq)) {
		raw_spin_lock(&rq->lock);
		push_rt_tasks(rq);
		raw_spin_unlock(&rq->lock);
	}

	raw_spin_lock(&rt_rq->push_lock);
	if (rt_rq->push_flags & RT_PUSH_IPI_RESTART) {
		rt_rq->push_flags &= ~RT_PUSH_IPI_RESTART;
		rt_rq->push_cpu = src_rq->cpu;
	}
	cpu = find_next_push_cpu(src_rq);
	if (cpu >= (int)nr_cpu_ids)
		rt_rq->push_flags &= ~RT_PUSH_IPI_EXECUTING;
	raw_spin_unlock(&rt_rq->push_lock);

	if (cpu >= (int)nr_cpu_ids)
		return;
	if (unlikely(cpu == rq->cpu))
		goto again;
	/* The running work is no longer pending: queued again for the next step of the chain. */
	(void)irq_work_queue_on(&rt_rq->push_work, cpu);
}

/* This CPU drops to less urgent work: ask the overloaded CPUs to push here. */
void pull_rt_task(struct rq *this_rq)
{
	if (likely(!rt_overloaded(this_rq)))
		return;
	/* The count was seen: the mask bits set before it are seen too. */
	smp_rmb();
	tell_cpu_to_push(this_rq);
}

/* Equal priorities: p goes first only when the current task has somewhere else to go. */
void check_preempt_equal_prio(struct rq *rq, struct task_struct *p)
{
	if (rq->curr->nr_cpus_allowed == 1 || !cpupri_find(&rq->rd->cpupri, rq->curr, nullptr))
		return;
	if (p->nr_cpus_allowed != 1 && cpupri_find(&rq->rd->cpupri, p, nullptr))
		return;
	requeue_task_rt(rq, p, true);
	resched_curr(rq);
}

void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int flags)
{
	if (p->prio < rq->curr->prio) {
		resched_curr(rq);
		return;
	}
	if (p->prio == rq->curr->prio && !test_tsk_need_resched(rq->curr))
		check_preempt_equal_prio(rq, p);
}

struct task_struct *pick_next_task_rt(struct rq *rq, struct task_struct *prev)
{
	struct rt_rq *rt_rq = &rq->rt;

	/* Dropping to less urgent work than prev's: something queued elsewhere may do. */
	if (prev->prio < rq->rt.highest_prio.curr) {
		pull_rt_task(rq);
		if (unlikely((rq->stop && task_on_rq_queued(rq->stop)) || rq->dl.dl_nr_running))
			return RETRY_TASK;
	}
	if (prev->sched_class == &rt_sched_class)
		update_curr_rt(rq);
	if (!rt_rq->rt_queued)
		return nullptr;

	prev->sched_class->put_prev_task(rq, prev);

	int idx = first_prio(&rt_rq->active);
	BUG_ON(idx >= MAX_RT_PRIO);
	struct sched_rt_entity *rt_se =
		list_first_entry(rt_rq->active.queue + idx, struct sched_rt_entity, run_list);
	struct task_struct *p = rt_task_of(rt_se);
	p->se.exec_start = rq->clock_task;
	/* The running task is never pushable. */
	dequeue_pushable_task(rq, p);
	queue_push_tasks(rq);
	return p;
}

void put_prev_task_rt(struct rq *rq, struct task_struct *p)
{
	update_curr_rt(rq);
	if (task_on_rq_queued(p) && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

/* Called with p's pi_lock held and no run-queue lock. */
int select_task_rq_rt(struct task_struct *p, int cpu, int sd_flag, int flags)
{
	if (sd_flag != SD_BALANCE_WAKE && sd_flag != SD_BALANCE_FORK)
		return cpu;
	struct rq *rq = cpu_rq(cpu);
	rcu_read_lock();
	struct task_struct *curr = __atomic_load_n(&rq->curr, __ATOMIC_RELAXED);
	/* Leave a CPU whose real-time task will not make room. */
	if (curr && unlikely(rt_prio_task(curr)) && (curr->nr_cpus_allowed < 2 || curr->prio <= p->prio)) {
		int target = find_lowest_rq(p);
		if (target != -1 && p->prio < cpu_rq(target)->rt.highest_prio.curr)
			cpu = target;
	}
	rcu_read_unlock();
	return cpu;
}

void task_woken_rt(struct rq *rq, struct task_struct *p) __requires(rq->lock)
{
	if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && has_pushable_tasks(rq) &&
	    p->nr_cpus_allowed > 1 && (dl_prio_task(rq->curr) || rt_prio_task(rq->curr)) &&
	    (rq->curr->nr_cpus_allowed < 2 || rq->curr->prio <= p->prio))
		push_rt_tasks(rq);
}

void set_cpus_allowed_rt(struct task_struct *p, const struct cpumask *new_mask)
{
	if (!task_on_rq_queued(p))
		return;
	int weight = (int)cpumask_weight(new_mask);
	if ((p->nr_cpus_allowed > 1) == (weight > 1))
		return;
	struct rq *rq = task_rq(p);
	if (weight <= 1) {
		if (rq->curr != p)
			dequeue_pushable_task(rq, p);
		rq->rt.rt_nr_migratory--;
	} else {
		if (rq->curr != p)
			enqueue_pushable_task(rq, p);
		rq->rt.rt_nr_migratory++;
	}
	update_rt_migration(&rq->rt);
}

void rq_online_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_set_overload(rq);
	if (scheduler_running) {
		struct rt_rq *rt_rq = &rq->rt;
	raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
	raw_spin_lock(&rt_rq->rt_runtime_lock);
		rt_rq->rt_runtime = def_rt_bandwidth.rt_runtime;
		rt_rq->rt_time = 0;
		rt_rq->rt_throttled = 0;
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
		raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
	}
	cpupri_set(&rq->rd->cpupri, rq->cpu, rq->rt.highest_prio.curr);
}

void rq_offline_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_clear_overload(rq);
	__disable_runtime(rq);
	struct rt_rq *rt_rq = &rq->rt;
	enqueue_top_rt_rq(rt_rq);
	if (rt_rq->rt_nr_running)
		resched_curr(rq);
	cpupri_set(&rq->rd->cpupri, rq->cpu, CPUPRI_INVALID);
}

void set_curr_task_rt(struct rq *rq)
{
	struct task_struct *p = rq->curr;
	p->se.exec_start = rq->clock_task;
	dequeue_pushable_task(rq, p);
}

void watchdog(struct task_struct *p)
{
	if (!p->signal)
		return;
	unsigned long soft = task_rlimit(p, RLIMIT_RTTIME);
	if (soft == RLIM_INFINITY)
		return;
	unsigned long hard = __atomic_load_n(&p->signal->rlim[RLIMIT_RTTIME].rlim_max, __ATOMIC_RELAXED);
	if (p->rt.watchdog_stamp != jiffies) {
		p->rt.timeout++;
		p->rt.watchdog_stamp = jiffies;
	}
	unsigned long next = DIV_ROUND_UP(min(soft, hard), USEC_PER_SEC / HZ);
	if (p->rt.timeout > next)
		p->cputime_expires.sum_exec_runtime = p->se.sum_exec_runtime;
}

void task_tick_rt(struct rq *rq, struct task_struct *p, int queued)
{
	update_curr_rt(rq);
	watchdog(p);

	if (p->policy != SCHED_RR)
		return;
	if (--p->rt.time_slice)
		return;
	p->rt.time_slice = (unsigned int)sched_rr_timeslice;
	/* Alone in its list, it keeps running. */
	if (p->rt.run_list.prev != p->rt.run_list.next) {
		requeue_task_rt(rq, p, false);
		resched_curr(rq);
	}
}

void switched_from_rt(struct rq *rq, struct task_struct *p)
{
	/* The last real-time task left: pull one from an overloaded CPU. */
	if (!task_on_rq_queued(p) || rq->rt.rt_nr_running)
		return;
	queue_pull_task(rq);
}

void switched_to_rt(struct rq *rq, struct task_struct *p)
{
	if (!task_on_rq_queued(p) || rq->curr == p)
		return;
	if (p->nr_cpus_allowed > 1 && rq->rt.overloaded)
		queue_push_tasks(rq);
	/* A queued, not running task more urgent than the current one preempts it. */
	if (p->prio < rq->curr->prio)
		resched_curr(rq);
}

void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p) {
		if (oldprio < p->prio)
			queue_pull_task(rq);
		if (p->prio > rq->rt.highest_prio.curr)
			resched_curr(rq);
	} else if (p->prio < rq->curr->prio) {
		resched_curr(rq);
	}
}

unsigned int get_rr_interval_rt(struct rq *rq, struct task_struct *task)
{
	return task->policy == SCHED_RR ? (unsigned int)sched_rr_timeslice : 0;
}

} // namespace

extern "C" const struct sched_class rt_sched_class = {
	.next = &fair_sched_class,
	.enqueue_task = enqueue_task_rt,
	.dequeue_task = dequeue_task_rt,
	.yield_task = yield_task_rt,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_rt,
	.pick_next_task = pick_next_task_rt,
	.put_prev_task = put_prev_task_rt,
	.select_task_rq = select_task_rq_rt,
	.migrate_task_rq = nullptr,
	.task_waking = nullptr,
	.task_woken = task_woken_rt,
	.set_cpus_allowed = set_cpus_allowed_rt,
	.rq_online = rq_online_rt,
	.rq_offline = rq_offline_rt,
	.set_curr_task = set_curr_task_rt,
	.task_tick = task_tick_rt,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = switched_from_rt,
	.switched_to = switched_to_rt,
	.prio_changed = prio_changed_rt,
	.get_rr_interval = get_rr_interval_rt,
	.update_curr = update_curr_rt,
};

extern "C" void init_rt_rq(struct rt_rq *rt_rq)
{
	struct rt_prio_array *array = &rt_rq->active;
	for (int i = 0; i < MAX_RT_PRIO; i++) {
		INIT_LIST_HEAD(array->queue + i);
		bitmap_clear_prio(array, i);
	}
	bitmap_set_prio(array, MAX_RT_PRIO);
	rt_rq->rt_nr_running = 0;
	rt_rq->highest_prio.curr = MAX_RT_PRIO;
	rt_rq->highest_prio.next = MAX_RT_PRIO;
	rt_rq->rt_nr_migratory = 0;
	rt_rq->rt_nr_total = 0;
	rt_rq->overloaded = 0;
	plist_head_init(&rt_rq->pushable_tasks);
	rt_rq->push_flags = 0;
	rt_rq->push_cpu = (int)nr_cpu_ids;
	raw_spin_lock_init(&rt_rq->push_lock);
	init_irq_work(&rt_rq->push_work, push_irq_work_func);
	rt_rq->rt_queued = 0;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
	rt_rq->rt_runtime = 0;
	raw_spin_lock_init(&rt_rq->rt_runtime_lock);
}

extern "C" void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime)
{
	rt_b->rt_period = (ktime_t)period;
	rt_b->rt_runtime = runtime;
	raw_spin_lock_init(&rt_b->rt_runtime_lock);
	hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rt_b->rt_period_timer.function = sched_rt_period_timer;
	rt_b->rt_period_active = 0;
}

extern "C" void init_sched_rt_class(void)
{
	unsigned int i;
	for_each_possible_cpu(i)
		cpumask_clear(&per_cpu(local_cpu_mask, i));
}

extern "C" bool sched_rt_bandwidth_account(struct rt_rq *rt_rq)
{
	return hrtimer_active(&def_rt_bandwidth.rt_period_timer) ||
	       rt_rq->rt_time < def_rt_bandwidth.rt_runtime;
}

extern "C" void free_rt_sched_group(void) {}
extern "C" int alloc_rt_sched_group(void) { return 1; }
