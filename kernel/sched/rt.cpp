/*
 * The real-time class: SCHED_FIFO and SCHED_RR tasks on a per-CPU array of
 * 100 FIFO lists with a bitmap, round-robin slices, and the global
 * bandwidth limit (sysctl_sched_rt_runtime of every sysctl_sched_rt_period)
 * refilled by a period timer.  The list of pushable tasks and the
 * migratory/total counts that decide overload are kept here; the push and
 * pull between CPUs, the CPU priority map updates and the borrowing of
 * runtime need the root domain, which run queues do not have yet.
 * Relies on the scheduler core (sched.h) and high-resolution timers.
 */
#include "sched.h"

#include <vexor/bug.h>
#include <vexor/printk.h>
#include <vexor/jiffies.h>
#include <vexor/hrtimer.h>
#include <vexor/signal.h>
#include <vexor/kernel.h>
#include <vexor/time.h>

extern "C" {

int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;
int sched_rr_timeslice = RR_TIMESLICE;


struct rt_bandwidth def_rt_bandwidth;

} // extern "C"

namespace {

constexpr unsigned int RLIMIT_RTTIME = 15;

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

void update_rt_migration(struct rt_rq *rt_rq)
{
	/* FIXME: the root domain's rto_mask/rto_count, with root domains. */
	rt_rq->overloaded = rt_rq->rt_nr_migratory && rt_rq->rt_nr_total > 1;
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

/* rt_runtime_lock held. */
int sched_rt_runtime_exceeded(struct rt_rq *rt_rq)
{
	if (rt_rq->rt_throttled)
		return 1;
	if (rt_rq->rt_runtime >= (u64)def_rt_bandwidth.rt_period)
		return 0;
	/* FIXME: borrow from the other CPUs of the root domain (balance_runtime). */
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
int do_sched_rt_period_timer(struct rt_bandwidth *rt_b, int overrun) __no_thread_safety
{
	int idle = 1, throttled = 0;
	unsigned int i;
	/* FIXME: the root domain's span; until then every online CPU. */
	for_each_online_cpu(i) {
		struct rq *rq = cpu_rq(i);
		struct rt_rq *rt_rq = &rq->rt;
		int enqueue = 0;

		raw_spin_lock(&rq->lock);
		if (rt_rq->rt_time) {
			raw_spin_lock(&rt_rq->rt_runtime_lock);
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

enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer) __no_thread_safety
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

void update_curr_rt(struct rq *rq) __no_thread_safety
{
	struct task_struct *curr = rq->curr;
	if (curr->sched_class != &rt_sched_class)
		return;
	s64 delta = (s64)(rq->clock_task - curr->se.exec_start);
	if (delta <= 0)
		return;

	curr->se.sum_exec_runtime += (u64)delta;
	/* FIXME: the thread group's CPU-timer sum, with the CPU-time clocks. */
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
		/* FIXME: cpupri_set of the root domain, when the run queue is online. */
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
	rt_rq->highest_prio.curr = rt_rq->rt_nr_running ? first_prio(&rt_rq->active) : MAX_RT_PRIO;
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

void check_preempt_curr_rt(struct rq *rq, struct task_struct *p, int flags)
{
	if (p->prio < rq->curr->prio) {
		resched_curr(rq);
		return;
	}
	/*
	 * FIXME: an equal-priority waker moves to the head when the current
	 * task could be pushed elsewhere; that asks the CPU priority map of
	 * the root domain.
	 */
}

struct task_struct *pick_next_task_rt(struct rq *rq, struct task_struct *prev)
{
	struct rt_rq *rt_rq = &rq->rt;

	/* FIXME: pull from an overloaded CPU when prev was more urgent (root domains). */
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
	/* FIXME: queue push_rt_tasks as a balance callback once pushing exists. */
	return p;
}

void put_prev_task_rt(struct rq *rq, struct task_struct *p)
{
	update_curr_rt(rq);
	if (task_on_rq_queued(p) && p->nr_cpus_allowed > 1)
		enqueue_pushable_task(rq, p);
}

/* FIXME: find_lowest_rq needs the CPU priority map of the root domain: keep the CPU. */
int select_task_rq_rt(struct task_struct *p, int cpu, int sd_flag, int flags)
{
	return cpu;
}

void task_woken_rt(struct rq *rq, struct task_struct *p) {}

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

void rq_online_rt(struct rq *rq) __no_thread_safety
{
	if (!scheduler_running)
		return;
	struct rt_rq *rt_rq = &rq->rt;
	raw_spin_lock(&def_rt_bandwidth.rt_runtime_lock);
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	rt_rq->rt_runtime = def_rt_bandwidth.rt_runtime;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
	raw_spin_unlock(&def_rt_bandwidth.rt_runtime_lock);
}

void rq_offline_rt(struct rq *rq) __no_thread_safety
{
	/* FIXME: reclaim lent or borrowed runtime from the root domain's span. */
	struct rt_rq *rt_rq = &rq->rt;
	raw_spin_lock(&rt_rq->rt_runtime_lock);
	rt_rq->rt_runtime = RUNTIME_INF;
	rt_rq->rt_throttled = 0;
	raw_spin_unlock(&rt_rq->rt_runtime_lock);
	enqueue_top_rt_rq(rt_rq);
	if (rt_rq->rt_nr_running)
		resched_curr(rq);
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
	/* FIXME: queue a pull when no real-time task remains (root domains). */
}

void switched_to_rt(struct rq *rq, struct task_struct *p)
{
	/* A queued, not running task more urgent than the current one preempts it. */
	if (task_on_rq_queued(p) && rq->curr != p && p->prio < rq->curr->prio)
		resched_curr(rq);
}

void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p) {
		/* FIXME: queue a pull when the priority number rose (root domains). */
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
	init_irq_work(&rt_rq->push_work, nullptr); /* FIXME: push_irq_work_func, with root domains */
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

extern "C" void init_sched_rt_class(void) {}

extern "C" bool sched_rt_bandwidth_account(struct rt_rq *rt_rq)
{
	return hrtimer_active(&def_rt_bandwidth.rt_period_timer) ||
	       rt_rq->rt_time < def_rt_bandwidth.rt_runtime;
}

extern "C" void free_rt_sched_group(void) {}
extern "C" int alloc_rt_sched_group(void) { return 1; }
