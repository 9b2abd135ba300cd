/*
 * The deadline class: SCHED_DEADLINE tasks scheduled earliest deadline
 * first, each a constant-bandwidth server.  A task's budget (runtime) is
 * used while it runs; when it is gone the task is throttled and a per-task
 * timer refills it at the current deadline, moving the deadline one period
 * on.  A task waking after a long sleep gets a fresh instance instead of
 * stale budget.  Admission keeps a root domain's reserved bandwidth under
 * the real-time limit times its CPUs; the two CPUs push and pull tasks so
 * that the earliest deadlines run, asking the root domain's deadline heap.
 * Deadline run time also counts against the real-time budget of its CPU.
 * Relies on the scheduler core (sched.h), the root domain, the deadline
 * heap and high-resolution timers.
 */
#include "sched.h"

#include <vexor/cputime.h>
#include <vexor/bug.h>
#include <vexor/printk.h>
#include <vexor/hrtimer.h>
#include <vexor/kernel.h>
#include <vexor/rtmutex.h>
#include <vexor/time.h>
#include <vexor/math64.h>
#include <asm/barrier.h>

extern "C" {

struct dl_bandwidth def_dl_bandwidth;

} // extern "C"

namespace {

/* Both factors of the overflow test lose 10 bits: microsecond resolution. */
constexpr unsigned int DL_SCALE = 10;
constexpr int DL_MAX_TRIES = 3;
constexpr unsigned int BW_SHIFT = 20;

DEFINE_PER_CPU(struct cpumask, local_cpu_mask_dl);
DEFINE_PER_CPU(struct balance_callback, dl_push_head);
DEFINE_PER_CPU(struct balance_callback, dl_pull_head);

inline bool dl_time_before(u64 a, u64 b)
{
	return (s64)(a - b) < 0;
}

inline struct task_struct *dl_task_of(struct sched_dl_entity *dl_se)
{
	return container_of(dl_se, struct task_struct, dl);
}

inline struct rq *rq_of_dl_rq(struct dl_rq *dl_rq)
{
	return container_of(dl_rq, struct rq, dl);
}

inline struct dl_rq *dl_rq_of_se(struct sched_dl_entity *dl_se)
{
	return &task_rq(dl_task_of(dl_se))->dl;
}

inline bool on_dl_rq(const struct sched_dl_entity *dl_se)
{
	return !RB_EMPTY_NODE(&dl_se->rb_node);
}

inline bool dl_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }

inline bool dl_entity_preempt(const struct sched_dl_entity *a, const struct sched_dl_entity *b)
{
	return dl_time_before(a->deadline, b->deadline);
}

inline bool task_current_dl(struct rq *rq, struct task_struct *p)
{
	return rq->curr == p;
}

/* ---- overload marks in the root domain ---- */

inline int dl_overloaded(struct rq *rq)
{
	return atomic_read(&rq->rd->dlo_count);
}

void dl_set_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	cpumask_set_cpu((unsigned int)rq->cpu, &rq->rd->dlo_mask);
	/* The bit is visible before the count: a puller that sees the count finds it. */
	smp_wmb();
	atomic_inc(&rq->rd->dlo_count);
}

void dl_clear_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	atomic_dec(&rq->rd->dlo_count);
	cpumask_clear_cpu((unsigned int)rq->cpu, &rq->rd->dlo_mask);
}

void update_dl_migration(struct dl_rq *dl_rq)
{
	if (dl_rq->dl_nr_migratory && dl_rq->dl_nr_running > 1) {
		if (!dl_rq->overloaded) {
			dl_set_overload(rq_of_dl_rq(dl_rq));
			dl_rq->overloaded = 1;
		}
	} else if (dl_rq->overloaded) {
		dl_clear_overload(rq_of_dl_rq(dl_rq));
		dl_rq->overloaded = 0;
	}
}

void inc_dl_migration(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (dl_task_of(dl_se)->nr_cpus_allowed > 1)
		dl_rq->dl_nr_migratory++;
	update_dl_migration(dl_rq);
}

void dec_dl_migration(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	if (dl_task_of(dl_se)->nr_cpus_allowed > 1)
		dl_rq->dl_nr_migratory--;
	update_dl_migration(dl_rq);
}

/* ---- the pushable tree ---- */

void enqueue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
	struct dl_rq *dl_rq = &rq->dl;
	struct rb_node **link = &dl_rq->pushable_dl_tasks_root.node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	BUG_ON(!RB_EMPTY_NODE(&p->pushable_dl_tasks));
	while (*link) {
		parent = *link;
		struct task_struct *entry = rb_entry(parent, struct task_struct, pushable_dl_tasks);
		if (dl_entity_preempt(&p->dl, &entry->dl)) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	if (leftmost)
		dl_rq->pushable_dl_tasks_leftmost = &p->pushable_dl_tasks;
	rb_link_node(&p->pushable_dl_tasks, parent, link);
	rb_insert_color(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root);
}

void dequeue_pushable_dl_task(struct rq *rq, struct task_struct *p)
{
	struct dl_rq *dl_rq = &rq->dl;
	if (RB_EMPTY_NODE(&p->pushable_dl_tasks))
		return;
	if (dl_rq->pushable_dl_tasks_leftmost == &p->pushable_dl_tasks)
		dl_rq->pushable_dl_tasks_leftmost = rb_next(&p->pushable_dl_tasks);
	rb_erase(&p->pushable_dl_tasks, &dl_rq->pushable_dl_tasks_root);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
}

inline bool has_pushable_dl_tasks(struct rq *rq)
{
	return rq->dl.pushable_dl_tasks_root.node != nullptr;
}

/* ---- earliest deadlines and the heap ---- */

/* The earliest queued task after the leftmost that is not running and may run on cpu. */
bool pick_dl_task(struct rq *rq, struct task_struct *p, int cpu)
{
	return !task_running(rq, p) && cpumask_test_cpu((unsigned int)cpu, &p->cpus_allowed) &&
	       p->nr_cpus_allowed > 1;
}

struct task_struct *pick_next_earliest_dl_task(struct rq *rq, int cpu)
{
	struct rb_node *next_node = rq->dl.rb_leftmost;
	while (next_node) {
		struct task_struct *p = rb_entry(next_node, struct task_struct, dl.rb_node);
		if (pick_dl_task(rq, p, cpu))
			return p;
		next_node = rb_next(next_node);
	}
	return nullptr;
}

void recompute_next(struct dl_rq *dl_rq)
{
	struct rq *rq = rq_of_dl_rq(dl_rq);
	dl_rq->earliest_dl.next = 0;
	if (!dl_rq->rb_leftmost)
		return;
	for (struct rb_node *n = rb_next(dl_rq->rb_leftmost); n; n = rb_next(n)) {
		struct task_struct *p = rb_entry(n, struct task_struct, dl.rb_node);
		if (pick_dl_task(rq, p, rq->cpu)) {
			dl_rq->earliest_dl.next = p->dl.deadline;
			return;
		}
	}
}

void inc_dl_deadline(struct dl_rq *dl_rq, u64 deadline)
{
	struct rq *rq = rq_of_dl_rq(dl_rq);
	if (dl_rq->earliest_dl.curr == 0 || dl_time_before(deadline, dl_rq->earliest_dl.curr)) {
		dl_rq->earliest_dl.next = dl_rq->earliest_dl.curr;
		dl_rq->earliest_dl.curr = deadline;
		cpudl_set(&rq->rd->cpudl, rq->cpu, deadline, 1);
	} else if (dl_rq->earliest_dl.next == 0 || dl_time_before(deadline, dl_rq->earliest_dl.next)) {
		recompute_next(dl_rq);
	}
}

void dec_dl_deadline(struct dl_rq *dl_rq, u64)
{
	struct rq *rq = rq_of_dl_rq(dl_rq);
	if (dl_rq->dl_nr_running == 0) {
		dl_rq->earliest_dl.curr = 0;
		dl_rq->earliest_dl.next = 0;
		cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
	} else {
		struct sched_dl_entity *entry = rb_entry(dl_rq->rb_leftmost, struct sched_dl_entity, rb_node);
		dl_rq->earliest_dl.curr = entry->deadline;
		recompute_next(dl_rq);
		cpudl_set(&rq->rd->cpudl, rq->cpu, entry->deadline, 1);
	}
}

void inc_dl_tasks(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	WARN_ON(!dl_prio(dl_task_of(dl_se)->prio));
	dl_rq->dl_nr_running++;
	add_nr_running(rq_of_dl_rq(dl_rq), 1);
	inc_dl_deadline(dl_rq, dl_se->deadline);
	inc_dl_migration(dl_se, dl_rq);
}

void dec_dl_tasks(struct sched_dl_entity *dl_se, struct dl_rq *dl_rq)
{
	WARN_ON(!dl_prio(dl_task_of(dl_se)->prio));
	WARN_ON(!dl_rq->dl_nr_running);
	dl_rq->dl_nr_running--;
	sub_nr_running(rq_of_dl_rq(dl_rq), 1);
	dec_dl_deadline(dl_rq, dl_se->deadline);
	dec_dl_migration(dl_se, dl_rq);
}

/* ---- the deadline tree ---- */

void __enqueue_dl_entity(struct sched_dl_entity *dl_se)
{
	struct dl_rq *dl_rq = dl_rq_of_se(dl_se);
	struct rb_node **link = &dl_rq->rb_root.node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	BUG_ON(!RB_EMPTY_NODE(&dl_se->rb_node));
	/* Equal deadlines keep their order of arrival: they go right. */
	while (*link) {
		parent = *link;
		struct sched_dl_entity *entry = rb_entry(parent, struct sched_dl_entity, rb_node);
		if (dl_time_before(dl_se->deadline, entry->deadline)) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	if (leftmost)
		dl_rq->rb_leftmost = &dl_se->rb_node;
	rb_link_node(&dl_se->rb_node, parent, link);
	rb_insert_color(&dl_se->rb_node, &dl_rq->rb_root);
	inc_dl_tasks(dl_se, dl_rq);
}

void __dequeue_dl_entity(struct sched_dl_entity *dl_se)
{
	struct dl_rq *dl_rq = dl_rq_of_se(dl_se);
	if (RB_EMPTY_NODE(&dl_se->rb_node))
		return;
	if (dl_rq->rb_leftmost == &dl_se->rb_node)
		dl_rq->rb_leftmost = rb_next(&dl_se->rb_node);
	rb_erase(&dl_se->rb_node, &dl_rq->rb_root);
	RB_CLEAR_NODE(&dl_se->rb_node);
	dec_dl_tasks(dl_se, dl_rq);
}

/* ---- the constant-bandwidth server ---- */

/* A new instance: a full budget and the deadline one relative deadline away. */
void setup_new_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
	struct rq *rq = rq_of_dl_rq(dl_rq_of_se(dl_se));
	WARN_ON(!dl_se->dl_new || dl_se->dl_throttled);
	dl_se->deadline = rq->clock + pi_se->dl_deadline;
	dl_se->runtime = (s64)pi_se->dl_runtime;
	dl_se->dl_new = 0;
}

void replenish_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
	struct rq *rq = rq_of_dl_rq(dl_rq_of_se(dl_se));
	BUG_ON(pi_se->dl_runtime <= 0);

	/* A task boosted into the class without parameters of its own takes the lender's. */
	if (dl_se->dl_deadline == 0) {
		dl_se->deadline = rq->clock + pi_se->dl_deadline;
		dl_se->runtime = (s64)pi_se->dl_runtime;
	}
	while (dl_se->runtime <= 0) {
		dl_se->deadline += pi_se->dl_period;
		dl_se->runtime += (s64)pi_se->dl_runtime;
	}
	if (dl_time_before(dl_se->deadline, rq->clock)) {
		static bool lag_once;
		if (!lag_once) {
			lag_once = true;
			/* Under the run-queue lock: printk wakes nobody here. */
			printk("sched: DL replenish lagged to much\n");
		}
		dl_se->deadline = rq->clock + pi_se->dl_deadline;
		dl_se->runtime = (s64)pi_se->dl_runtime;
	}
	if (dl_se->dl_yielded)
		dl_se->dl_yielded = 0;
	if (dl_se->dl_throttled)
		dl_se->dl_throttled = 0;
}

/*
 * Whether keeping the current budget up to the current deadline would use
 * more than the reserved bandwidth: runtime / (deadline - t) > dl_runtime /
 * dl_period, cross-multiplied on microsecond-scaled values.
 */
bool dl_entity_overflow(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, u64 t)
{
	u64 left = (pi_se->dl_period >> DL_SCALE) * ((u64)dl_se->runtime >> DL_SCALE);
	u64 right = ((dl_se->deadline - t) >> DL_SCALE) * (pi_se->dl_runtime >> DL_SCALE);
	return dl_time_before(right, left);
}

void update_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se)
{
	struct rq *rq = rq_of_dl_rq(dl_rq_of_se(dl_se));
	if (dl_se->dl_new) {
		setup_new_dl_entity(dl_se, pi_se);
		return;
	}
	if (dl_time_before(dl_se->deadline, rq->clock) || dl_entity_overflow(dl_se, pi_se, rq->clock)) {
		dl_se->deadline = rq->clock + pi_se->dl_deadline;
		dl_se->runtime = (s64)pi_se->dl_runtime;
	}
}

/*
 * Arms the replenishment timer for the current deadline, which is a
 * run-queue clock value: the timer's clock is offset by the difference.
 * 0 when that instant has already passed.
 */
int start_dl_timer(struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;
	struct hrtimer *timer = &dl_se->dl_timer;
	struct rq *rq = task_rq(p);

	ktime_t now = timer->base->get_time();
	ktime_t act = (ktime_t)dl_se->deadline + (now - (ktime_t)rq->clock);
	/* Already past, to the microsecond. */
	if ((act - now) / (ktime_t)NSEC_PER_USEC < 0)
		return 0;
	if (!hrtimer_is_queued(timer)) {
		get_task_struct(p);
		hrtimer_start(timer, act, HRTIMER_MODE_ABS);
	}
	return 1;
}

void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags);
void dequeue_dl_entity(struct sched_dl_entity *dl_se);
void enqueue_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, int flags);
void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags);
extern const struct push_class dl_push_class;

/* ---- charging ---- */

void update_curr_dl(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct sched_dl_entity *dl_se = &curr->dl;

	if (!dl_task(curr) || !on_dl_rq(dl_se))
		return;
	s64 delta_exec = (s64)(rq->clock_task - curr->se.exec_start);
	if (delta_exec <= 0) {
		/*
		 * The scheduler clock counts in ticks here, so a task that yields
		 * soon after a charge has used no measurable time: its emptied
		 * budget must still end the instance, or it would run on.
		 */
		if (!dl_se->dl_yielded)
			return;
		delta_exec = 0;
	}

	curr->se.sum_exec_runtime += (u64)delta_exec;
	account_group_exec_runtime(curr, (u64)delta_exec);
	curr->se.exec_start = rq->clock_task;
	rq->rt_avg += (u64)delta_exec * SCHED_CAPACITY_SCALE;
	sched_avg_update(rq);

	if (!dl_se->dl_yielded)
		dl_se->runtime -= delta_exec;
	if (dl_se->runtime <= 0) {
		dl_se->dl_throttled = 1;
		__dequeue_dl_entity(dl_se);
		/*
		 * A boosted task is replenished at once: the timer leaves boosted
		 * tasks alone, and the owner of a lock a deadline task waits for
		 * must not stay off the queue.
		 */
		if (unlikely(dl_se->dl_boosted || !start_dl_timer(curr)))
			enqueue_task_dl(rq, curr, ENQUEUE_REPLENISH);
		if (rq->dl.rb_leftmost != &dl_se->rb_node)
			resched_curr(rq);
	}

	/* Deadline and real-time tasks share the real-time limit of the CPU. */
	if (dl_bandwidth_enabled()) {
		struct rt_rq *rt_rq = &rq->rt;
		raw_spin_lock(&rt_rq->rt_runtime_lock);
		if (sched_rt_bandwidth_account(rt_rq))
			rt_rq->rt_time += (u64)delta_exec;
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
	}
}

/* ---- the replenishment timer ---- */

enum hrtimer_restart dl_task_timer(struct hrtimer *timer)
{
	struct sched_dl_entity *dl_se = container_of(timer, struct sched_dl_entity, dl_timer);
	struct task_struct *p = dl_task_of(dl_se);
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	rq_lock_held(rq);

	if (!dl_task(p)) {
		/* It left the class while throttled: its parameters go now. */
		__dl_clear_params(p);
		goto unlock;
	}
	/* Its parameters changed, or a boost replenished it already. */
	if (dl_se->dl_new || dl_se->dl_boosted || !dl_se->dl_throttled)
		goto unlock;

	update_rq_clock(rq);
	if (!task_on_rq_queued(p)) {
		/* It blocked while throttled: the wake-up will queue it. */
		replenish_dl_entity(dl_se, dl_se);
		goto unlock;
	}
	enqueue_task_dl(rq, p, ENQUEUE_REPLENISH);
	if (dl_task(rq->curr))
		check_preempt_curr_dl(rq, p, 0);
	else
		resched_curr(rq);

	if (unlikely(!rq->online)) {
		/* The CPU left its root domain: the task moves to a CPU that can run it. */
		struct rq *later_rq = find_lock_push_target(p, rq, &dl_push_class);
		bool found = later_rq != nullptr;
		if (later_rq) {
			rq_lock_held(later_rq);
		} else {
			struct cpumask active;
			active.bits[0] = p->cpus_allowed.bits[0] & cpu_active_mask->bits[0];
			unsigned int cpu = cpumask_first(&active);
			if (cpu >= nr_cpu_ids)
				cpu = cpumask_first(cpu_active_mask);
			later_rq = cpu_rq(cpu);
			/*
			 * Whether rq was dropped is not asked: p's pi_lock is held and an
			 * offline queue is in no overload mask, so nothing moved p meanwhile.
			 */
			(void)double_lock_balance(rq, later_rq);
		}
		deactivate_task(rq, p, 0);
		set_task_cpu(p, (unsigned int)later_rq->cpu);
		activate_task(later_rq, p, 0);
		if (found)
			resched_curr(later_rq);
		raw_spin_unlock(&later_rq->lock);
	}

	if (has_pushable_dl_tasks(rq))
		(void)push_one_task(rq, &dl_push_class);
unlock:
	task_rq_unlock(rq, p, &flags);
	put_task_struct(p);
	return HRTIMER_NORESTART;
}

/* ---- queueing ---- */

void enqueue_dl_entity(struct sched_dl_entity *dl_se, struct sched_dl_entity *pi_se, int flags)
{
	BUG_ON(on_dl_rq(dl_se));
	if (dl_se->dl_new || (flags & ENQUEUE_WAKEUP))
		update_dl_entity(dl_se, pi_se);
	else if (flags & ENQUEUE_REPLENISH)
		replenish_dl_entity(dl_se, pi_se);
	__enqueue_dl_entity(dl_se);
}

void dequeue_dl_entity(struct sched_dl_entity *dl_se)
{
	__dequeue_dl_entity(dl_se);
}

void enqueue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	struct task_struct *pi_task = rt_mutex_get_top_task(p);
	struct sched_dl_entity *pi_se = &p->dl;

	/*
	 * A boosted task runs with its top waiter's parameters when that
	 * waiter is a deadline task.  A task that is not of the policy itself
	 * (boosted into the class) with nothing to inherit is being
	 * de-boosted after overrunning: nothing is queued.
	 */
	if (pi_task && p->dl.dl_boosted && dl_prio(pi_task->normal_prio)) {
		pi_se = &pi_task->dl;
	} else if (!dl_prio(p->normal_prio)) {
		BUG_ON(!p->dl.dl_boosted || flags != ENQUEUE_REPLENISH);
		return;
	}

	/* Throttled: the timer queues it at the replenishment. */
	if (p->dl.dl_throttled && !(flags & ENQUEUE_REPLENISH))
		return;

	enqueue_dl_entity(&p->dl, pi_se, flags);
	if (rq->curr != p && p->nr_cpus_allowed > 1)
		enqueue_pushable_dl_task(rq, p);
}

void __dequeue_task_dl(struct rq *rq, struct task_struct *p, int)
{
	dequeue_dl_entity(&p->dl);
	dequeue_pushable_dl_task(rq, p);
}

void dequeue_task_dl(struct rq *rq, struct task_struct *p, int flags)
{
	update_curr_dl(rq);
	__dequeue_task_dl(rq, p, flags);
}

/*
 * The current task gives up the rest of this instance: it waits for its
 * deadline and then starts a new one with a full budget.
 */
void yield_task_dl(struct rq *rq) __requires(rq->lock)
{
	struct task_struct *p = rq->curr;
	if (p->dl.runtime > 0) {
		rq->curr->dl.dl_yielded = 1;
		p->dl.runtime = 0;
	}
	update_rq_clock(rq);
	update_curr_dl(rq);
	/* The switch that follows need not read the clock again. */
	rq->clock_skip_update |= RQCF_REQ_SKIP;
}

/* ---- choosing CPUs ---- */

int find_later_rq(struct task_struct *task)
{
	struct cpumask *later_mask = this_cpu_ptr(&local_cpu_mask_dl);
	int this_cpu = (int)smp_processor_id();
	int cpu = (int)task_cpu(task);

	if (task->nr_cpus_allowed == 1)
		return -1;
	int best_cpu = cpudl_find(&task_rq(task)->rd->cpudl, task, later_mask);
	if (best_cpu == -1)
		return -1;

	/* The CPU the task last ran on is the cheapest target. */
	if (cpumask_test_cpu((unsigned int)cpu, later_mask))
		return cpu;
	/*
	 * FIXME: walk the task CPU's scheduling domains for the first
	 * wake-affine one, with the domains.  With this system's one domain
	 * spanning both CPUs, that walk answers this CPU when it is in the
	 * mask and else the heap's best CPU, which is then the mask's only or
	 * first CPU: the same answers as below.
	 */
	if (cpumask_test_cpu((unsigned int)this_cpu, later_mask))
		return this_cpu;
	cpu = (int)cpumask_first(later_mask);
	if ((unsigned int)cpu < nr_cpu_ids)
		return cpu;
	return -1;
}

int select_task_rq_dl(struct task_struct *p, int cpu, int sd_flag, int flags)
{
	if (sd_flag != SD_BALANCE_WAKE)
		return cpu;

	struct rq *rq = cpu_rq(cpu);
	rcu_read_lock();
	struct task_struct *curr = __atomic_load_n(&rq->curr, __ATOMIC_RELAXED);
	/* The target runs a deadline task that will not give way to p, or cannot move. */
	if (unlikely(dl_task(curr)) &&
	    (curr->nr_cpus_allowed < 2 || !dl_entity_preempt(&p->dl, &curr->dl)) &&
	    p->nr_cpus_allowed > 1) {
		int target = find_later_rq(p);
		if (target != -1 && dl_time_before(p->dl.deadline, cpu_rq(target)->dl.earliest_dl.curr))
			cpu = target;
	}
	rcu_read_unlock();
	return cpu;
}

void check_preempt_equal_dl(struct rq *rq, struct task_struct *p)
{
	/* The current task cannot go elsewhere: let p wait or go. */
	if (rq->curr->nr_cpus_allowed == 1 || cpudl_find(&rq->rd->cpudl, rq->curr, nullptr) == -1)
		return;
	/* p can go elsewhere. */
	if (p->nr_cpus_allowed != 1 && cpudl_find(&rq->rd->cpudl, p, nullptr) != -1)
		return;
	resched_curr(rq);
}

void check_preempt_curr_dl(struct rq *rq, struct task_struct *p, int flags)
{
	if (dl_entity_preempt(&p->dl, &rq->curr->dl)) {
		resched_curr(rq);
		return;
	}
	/* Equal deadlines: the one that can move elsewhere gives way. */
	if (p->dl.deadline == rq->curr->dl.deadline && !test_tsk_need_resched(rq->curr))
		check_preempt_equal_dl(rq, p);
}

/* ---- picking ---- */

void pull_dl_task(struct rq *this_rq) __requires(this_rq->lock);
void push_dl_tasks(struct rq *rq) __requires(rq->lock);

void queue_push_tasks(struct rq *rq)
{
	if (!has_pushable_dl_tasks(rq))
		return;
	queue_balance_callback(rq, &per_cpu(dl_push_head, rq->cpu), push_dl_tasks);
}

void queue_pull_task(struct rq *rq)
{
	queue_balance_callback(rq, &per_cpu(dl_pull_head, rq->cpu), pull_dl_task);
}

struct task_struct *pick_next_task_dl(struct rq *rq, struct task_struct *prev) __requires(rq->lock)
{
	struct dl_rq *dl_rq = &rq->dl;

	if (prev->sched_class == &dl_sched_class) {
		/*
		 * The pull drops this run queue's lock: a stop task that came
		 * meanwhile goes first.
		 */
		pull_dl_task(rq);
		if (rq->stop && task_on_rq_queued(rq->stop))
			return RETRY_TASK;
	}
	if (prev->sched_class == &dl_sched_class)
		update_curr_dl(rq);

	if (unlikely(!dl_rq->dl_nr_running))
		return nullptr;

	prev->sched_class->put_prev_task(rq, prev);

	BUG_ON(!dl_rq->rb_leftmost);
	struct sched_dl_entity *dl_se = rb_entry(dl_rq->rb_leftmost, struct sched_dl_entity, rb_node);
	struct task_struct *p = dl_task_of(dl_se);
	p->se.exec_start = rq->clock_task;
	/* The running task is never pushable. */
	dequeue_pushable_dl_task(rq, p);
	queue_push_tasks(rq);
	return p;
}

void put_prev_task_dl(struct rq *rq, struct task_struct *p)
{
	update_curr_dl(rq);
	if (on_dl_rq(&p->dl) && p->nr_cpus_allowed > 1)
		enqueue_pushable_dl_task(rq, p);
}

void set_curr_task_dl(struct rq *rq)
{
	struct task_struct *p = rq->curr;
	p->se.exec_start = rq->clock_task;
	dequeue_pushable_dl_task(rq, p);
}

void task_tick_dl(struct rq *rq, struct task_struct *p, int queued)
{
	update_curr_dl(rq);
}

void task_fork_dl(struct task_struct *p) {}

void task_dead_dl(struct task_struct *p)
{
	struct dl_bw *dl_b = dl_bw_of((int)task_cpu(p));
	unsigned long flags;
	raw_spin_lock_irqsave(&dl_b->lock, flags);
	dl_b->total_bw -= p->dl.dl_bw;
	raw_spin_unlock_irqrestore(&dl_b->lock, flags);
}

/* ---- push and pull ---- */

struct task_struct *pick_next_pushable_dl_task(struct rq *rq)
{
	if (!has_pushable_dl_tasks(rq))
		return nullptr;
	struct task_struct *p = rb_entry(rq->dl.pushable_dl_tasks_leftmost, struct task_struct,
					 pushable_dl_tasks);
	BUG_ON(rq->cpu != (int)task_cpu(p));
	BUG_ON(task_current_dl(rq, p));
	BUG_ON(p->nr_cpus_allowed <= 1);
	BUG_ON(!task_on_rq_queued(p));
	BUG_ON(!dl_task(p));
	return p;
}

bool dl_rq_overloaded(const struct rq *rq)
{
	return rq->dl.overloaded;
}

/* Earlier than the deadline task that runs here, which could go elsewhere. */
bool dl_runs_here_first(const struct rq *rq, const struct task_struct *p)
{
	return dl_task(rq->curr) && dl_time_before(p->dl.deadline, rq->curr->dl.deadline) &&
	       rq->curr->nr_cpus_allowed > 1;
}

/* The target runs no deadline task, or only later ones. */
bool dl_takes(const struct rq *target, const struct task_struct *p)
{
	return !target->dl.dl_nr_running || dl_time_before(p->dl.deadline, target->dl.earliest_dl.curr);
}

constinit const struct push_class dl_push_class = {
	.max_tries = DL_MAX_TRIES,
	.refuse_unlocked = false,
	.overloaded = dl_rq_overloaded,
	.pick_pushable = pick_next_pushable_dl_task,
	.runs_here_first = dl_runs_here_first,
	.find_cpu = find_later_rq,
	.takes = dl_takes,
};

void push_dl_tasks(struct rq *rq) __requires(rq->lock)
{
	while (push_one_task(rq, &dl_push_class))
		;
}

void pull_dl_task(struct rq *this_rq) __requires(this_rq->lock)
{
	int this_cpu = this_rq->cpu;
	bool resched = false;
	u64 dmin = ~0ULL;
	bool have_dmin = false;

	if (likely(!dl_overloaded(this_rq)))
		return;
	/* The count before the mask (the pusher sets them the other way round). */
	smp_rmb();

	unsigned int cpu;
	for_each_cpu(cpu, &this_rq->rd->dlo_mask) {
		if ((int)cpu == this_cpu)
			continue;
		struct rq *src_rq = cpu_rq(cpu);

		/* Nothing there is earlier than what runs here. */
		if (this_rq->dl.dl_nr_running &&
		    dl_time_before(this_rq->dl.earliest_dl.curr, src_rq->dl.earliest_dl.next))
			continue;

		/*
		 * Whether this_rq was dropped does not matter: what the test
		 * above read of it is read again under both locks below.
		 */
		(void)double_lock_balance(this_rq, src_rq);
		if (src_rq->dl.dl_nr_running <= 1)
			goto skip;
		{
			struct task_struct *p = pick_next_earliest_dl_task(src_rq, this_cpu);
			if (p && (!have_dmin || dl_time_before(p->dl.deadline, dmin)) &&
			    (!this_rq->dl.dl_nr_running ||
			     dl_time_before(p->dl.deadline, this_rq->dl.earliest_dl.curr))) {
				WARN_ON(p == src_rq->curr);
				WARN_ON(!task_on_rq_queued(p));
				/* Earlier than what runs there: that CPU will run it itself. */
				if (dl_time_before(p->dl.deadline, src_rq->curr->dl.deadline))
					goto skip;
				resched = true;
				deactivate_task(src_rq, p, 0);
				set_task_cpu(p, (unsigned int)this_cpu);
				activate_task(this_rq, p, 0);
				dmin = p->dl.deadline;
				have_dmin = true;
			}
		}
skip:
		double_unlock_balance(this_rq, src_rq);
	}
	if (resched)
		resched_curr(this_rq);
}

void task_woken_dl(struct rq *rq, struct task_struct *p) __requires(rq->lock)
{
	if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && has_pushable_dl_tasks(rq) &&
	    p->nr_cpus_allowed > 1 && dl_task(rq->curr) &&
	    (rq->curr->nr_cpus_allowed < 2 || !dl_entity_preempt(&p->dl, &rq->curr->dl)))
		push_dl_tasks(rq);
}

/* ---- affinity and root domains ---- */

void set_cpus_allowed_dl(struct task_struct *p, const struct cpumask *new_mask)
{
	BUG_ON(!dl_task(p));
	struct rq *rq = task_rq(p);
	struct root_domain *src_rd = rq->rd;

	/* Leaving the root domain: its bandwidth goes with the task. */
	if (!(src_rd->span.bits[0] & new_mask->bits[0])) {
		struct dl_bw *src_dl_b = &src_rd->dl_bw;
		raw_spin_lock(&src_dl_b->lock);
		src_dl_b->total_bw -= p->dl.dl_bw;
		raw_spin_unlock(&src_dl_b->lock);
	}

	if (!on_dl_rq(&p->dl))
		return;
	int weight = (int)cpumask_weight(new_mask);
	if ((p->nr_cpus_allowed > 1) == (weight > 1))
		return;
	if (weight <= 1) {
		if (!task_current_dl(rq, p))
			dequeue_pushable_dl_task(rq, p);
		BUG_ON(!rq->dl.dl_nr_migratory);
		rq->dl.dl_nr_migratory--;
	} else {
		if (!task_current_dl(rq, p))
			enqueue_pushable_dl_task(rq, p);
		rq->dl.dl_nr_migratory++;
	}
	update_dl_migration(&rq->dl);
}

void rq_online_dl(struct rq *rq)
{
	if (rq->dl.overloaded)
		dl_set_overload(rq);
	cpudl_set_freecpu(&rq->rd->cpudl, rq->cpu);
	if (rq->dl.dl_nr_running > 0)
		cpudl_set(&rq->rd->cpudl, rq->cpu, rq->dl.earliest_dl.curr, 1);
}

void rq_offline_dl(struct rq *rq)
{
	if (rq->dl.overloaded)
		dl_clear_overload(rq);
	cpudl_set(&rq->rd->cpudl, rq->cpu, 0, 0);
	cpudl_clear_freecpu(&rq->rd->cpudl, rq->cpu);
}

/* ---- class and priority changes ---- */

void switched_from_dl(struct rq *rq, struct task_struct *p)
{
	/*
	 * The bandwidth stays reserved until the current instance's deadline:
	 * the timer clears the parameters then, so a task that comes back
	 * before continues its instance.
	 */
	if (!start_dl_timer(p))
		__dl_clear_params(p);
	if (!task_on_rq_queued(p) || rq->dl.dl_nr_running)
		return;
	queue_pull_task(rq);
}

void switched_to_dl(struct rq *rq, struct task_struct *p)
{
	if (task_on_rq_queued(p) && rq->curr != p) {
		if (p->nr_cpus_allowed > 1 && rq->dl.overloaded && has_pushable_dl_tasks(rq))
			queue_push_tasks(rq);
		/*
		 * Only queueing a push would leave p waiting behind a running
		 * task of a lower class on a CPU with nowhere to push to.
		 */
		if (dl_task(rq->curr))
			check_preempt_curr_dl(rq, p, 0);
		else
			resched_curr(rq);
	}
}

void prio_changed_dl(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (task_on_rq_queued(p) || rq->curr == p) {
		if (!rq->dl.overloaded)
			queue_pull_task(rq);
		/* Something queued here is now more urgent than p. */
		if (dl_time_before(rq->dl.earliest_dl.curr, p->dl.deadline))
			resched_curr(rq);
	} else {
		switched_to_dl(rq, p);
	}
}

} // namespace

extern "C" const struct sched_class dl_sched_class = {
	.next = &rt_sched_class,
	.enqueue_task = enqueue_task_dl,
	.dequeue_task = dequeue_task_dl,
	.yield_task = yield_task_dl,
	.yield_to_task = nullptr,
	.check_preempt_curr = check_preempt_curr_dl,
	.pick_next_task = pick_next_task_dl,
	.put_prev_task = put_prev_task_dl,
	.select_task_rq = select_task_rq_dl,
	.migrate_task_rq = nullptr,
	.task_waking = nullptr,
	.task_woken = task_woken_dl,
	.set_cpus_allowed = set_cpus_allowed_dl,
	.rq_online = rq_online_dl,
	.rq_offline = rq_offline_dl,
	.set_curr_task = set_curr_task_dl,
	.task_tick = task_tick_dl,
	.task_fork = task_fork_dl,
	.task_dead = task_dead_dl,
	.switched_from = switched_from_dl,
	.switched_to = switched_to_dl,
	.prio_changed = prio_changed_dl,
	.get_rr_interval = nullptr,
	.update_curr = update_curr_dl,
};

extern "C" void init_dl_rq(struct dl_rq *dl_rq)
{
	dl_rq->rb_root = RB_ROOT;
	dl_rq->rb_leftmost = nullptr;
	dl_rq->dl_nr_running = 0;
	dl_rq->earliest_dl.curr = dl_rq->earliest_dl.next = 0;
	dl_rq->dl_nr_migratory = 0;
	dl_rq->overloaded = 0;
	dl_rq->pushable_dl_tasks_root = RB_ROOT;
	dl_rq->pushable_dl_tasks_leftmost = nullptr;
}

extern "C" void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime)
{
	raw_spin_lock_init(&dl_b->dl_runtime_lock);
	dl_b->dl_period = period;
	dl_b->dl_runtime = runtime;
}

extern "C" u64 to_ratio(u64 period, u64 runtime)
{
	if (runtime == RUNTIME_INF)
		return 1ULL << BW_SHIFT;
	if (period == 0)
		return 0;
	/* Kept as a 32-bit value. */
	return (u32)div64_u64(runtime << BW_SHIFT, period);
}

extern "C" void init_dl_bw(struct dl_bw *dl_b)
{
	raw_spin_lock_init(&dl_b->lock);
	raw_spin_lock(&def_dl_bandwidth.dl_runtime_lock);
	if (sysctl_sched_rt_runtime < 0)
		dl_b->bw = ~0ULL;
	else
		dl_b->bw = to_ratio((u64)sysctl_sched_rt_period * NSEC_PER_USEC,
				    (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC);
	raw_spin_unlock(&def_dl_bandwidth.dl_runtime_lock);
	dl_b->total_bw = 0;
}

extern "C" void init_dl_task_timer(struct sched_dl_entity *dl_se)
{
	hrtimer_init(&dl_se->dl_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	dl_se->dl_timer.function = dl_task_timer;
}

extern "C" void init_sched_dl_class(void)
{
	unsigned int i;
	for_each_possible_cpu(i)
		cpumask_clear(&per_cpu(local_cpu_mask_dl, i));
}

extern "C" struct dl_bw *dl_bw_of(int cpu)
{
	return &cpu_rq(cpu)->rd->dl_bw;
}

extern "C" int dl_bw_cpus(int cpu)
{
	struct root_domain *rd = cpu_rq(cpu)->rd;
	struct cpumask m;
	m.bits[0] = rd->span.bits[0] & cpu_active_mask->bits[0];
	return (int)cpumask_weight(&m);
}

extern "C" void __dl_clear_params(struct task_struct *p)
{
	struct sched_dl_entity *dl_se = &p->dl;
	dl_se->dl_runtime = 0;
	dl_se->dl_deadline = 0;
	dl_se->dl_period = 0;
	dl_se->flags = 0;
	dl_se->dl_bw = 0;
	dl_se->dl_throttled = 0;
	dl_se->dl_new = 1;
	dl_se->dl_yielded = 0;
}
