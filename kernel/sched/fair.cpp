/*
 * The fair scheduling class: each CPU's fair queue orders its runnable
 * tasks by virtual runtime (run time scaled inversely to the load weight)
 * in a red-black tree with a cached leftmost node, and the leftmost runs
 * next, bent by the next, last and skip buddies.  Also here: per-entity
 * load averages and the per-CPU load history (arithmetic in pelt.cpp), the
 * choice of CPU for waking and new tasks over the scheduling domains, and
 * load balancing: periodic from the scheduler softirq, new-idle when a CPU
 * runs out of fair work, on behalf of tickless-idle CPUs, and active
 * through the stopper when only a running task could move.  Every class slot runs with
 * the run-queue lock held and interrupts off unless its comment says not.
 * Relies on the core (sched.h) for the run queues, clocks and reschedule.
 */
#include "fair.h"
#include "pelt.h"

#include <vexor/cputime.h>
#include <vexor/kernel.h>
#include <vexor/bug.h>
#include <vexor/jiffies.h>
#include <vexor/irqflags.h>
#include <vexor/math64.h>
#include <vexor/time.h>
#include <vexor/cpu.h>
#include <vexor/notifier.h>
#include <vexor/rcupdate.h>
#include <vexor/sched_clock.h>
#include <vexor/softirq.h>
#include <vexor/spinlock.h>
#include <vexor/stop_machine.h>
#include <vexor/string.h>
#include <asm/barrier.h>
#include <asm/smp.h>

extern "C" {

/* Scaled tunables start at their one-CPU values; update_sysctl rescales them. */
unsigned int sysctl_sched_latency = 6000000U;
unsigned int normalized_sysctl_sched_latency = 6000000U;
unsigned int sysctl_sched_min_granularity = 750000U;
unsigned int normalized_sysctl_sched_min_granularity = 750000U;
unsigned int sysctl_sched_wakeup_granularity = 1000000U;
unsigned int normalized_sysctl_sched_wakeup_granularity = 1000000U;
unsigned int sysctl_sched_child_runs_first;
unsigned int sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;

} // extern "C"

namespace {

/* Entity count up to which the period is the latency. */
constexpr unsigned int sched_nr_latency = 8;

/* Initial min_vruntime: just below the wrap, so wrap-around is exercised early. */
constexpr u64 MIN_VRUNTIME_INIT = (u64)(-(1LL << 20));

struct task_struct *task_of(struct sched_entity *se)
{
	return container_of(se, struct task_struct, se);
}

struct rq *rq_of(struct cfs_rq *cfs_rq)
{
	return container_of(cfs_rq, struct rq, cfs);
}

struct sched_entity *entity_of(struct rb_node *node)
{
	return node ? container_of(node, struct sched_entity, run_node) : nullptr;
}

bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
	return (s64)(a->vruntime - b->vruntime) < 0;
}

u64 max_vruntime(u64 a, u64 b)
{
	/* b when b - a > 0; at 0 the two are equal, so the sign alone decides. */
	return (s64)(b - a) < 0 ? a : b;
}

u64 min_vruntime_of(u64 a, u64 b)
{
	return (s64)(b - a) < 0 ? b : a;
}

void update_load_add(struct load_weight *lw, unsigned long inc)
{
	lw->weight += inc;
	lw->inv_weight = 0;
}

void update_load_sub(struct load_weight *lw, unsigned long dec)
{
	lw->weight -= dec;
	lw->inv_weight = 0;
}

/* delta in virtual time for se. */
u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}

void update_min_vruntime(struct cfs_rq *cfs_rq)
{
	u64 vruntime = cfs_rq->min_vruntime;

	if (cfs_rq->curr)
		vruntime = cfs_rq->curr->vruntime;
	if (struct sched_entity *se = entity_of(cfs_rq->rb_leftmost))
		vruntime = cfs_rq->curr ? min_vruntime_of(vruntime, se->vruntime) : se->vruntime;

	cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, vruntime);
	smp_wmb();
	cfs_rq->min_vruntime_copy = cfs_rq->min_vruntime;
}

/* min_vruntime of a queue whose lock is not held. */
u64 read_min_vruntime(const struct cfs_rq *cfs_rq)
{
	u64 copy, val;
	do {
		copy = *(const volatile u64 *)&cfs_rq->min_vruntime_copy;
		smp_rmb();
		val = *(const volatile u64 *)&cfs_rq->min_vruntime;
	} while (val != copy);
	return val;
}

/* Into the tree by vruntime, the leftmost kept; equal keys go right, keeping insertion order. */
void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node **link = &cfs_rq->tasks_timeline.node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		if (entity_before(se, container_of(parent, struct sched_entity, run_node))) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	if (leftmost)
		cfs_rq->rb_leftmost = &se->run_node;
	rb_link_node(&se->run_node, parent, link);
	rb_insert_color(&se->run_node, &cfs_rq->tasks_timeline);
}

void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->rb_leftmost == &se->run_node)
		cfs_rq->rb_leftmost = rb_next(&se->run_node);
	rb_erase(&se->run_node, &cfs_rq->tasks_timeline);
}

struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
	return entity_of(cfs_rq->rb_leftmost);
}

struct sched_entity *__pick_next_entity(struct sched_entity *se)
{
	return entity_of(rb_next(&se->run_node));
}

u64 __sched_period(unsigned long nr_running)
{
	if (unlikely(nr_running > sched_nr_latency))
		return (u64)nr_running * sysctl_sched_min_granularity;
	return sysctl_sched_latency;
}

u64 sched_vslice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return calc_delta_fair(sched_slice(cfs_rq, se), se);
}

/* ---- load tracking ---- */

u64 cfs_clock(struct cfs_rq *cfs_rq)
{
	return rq_of(cfs_rq)->clock_task;
}

/* Both contribution updates return new minus old. */
long __update_entity_load_avg_contrib(struct sched_entity *se)
{
	long old = (long)se->avg.load_avg_contrib;
	se->avg.load_avg_contrib = (unsigned long)div_u64(
		(u64)se->avg.runnable_avg_sum * se->load.weight, se->avg.avg_period + 1);
	return (long)se->avg.load_avg_contrib - old;
}

long __update_entity_utilization_avg_contrib(struct sched_entity *se)
{
	long old = (long)se->avg.utilization_avg_contrib;
	se->avg.utilization_avg_contrib = (unsigned long)div_u64(
		(u64)se->avg.running_avg_sum * SCHED_CAPACITY_SCALE, se->avg.avg_period + 1);
	return (long)se->avg.utilization_avg_contrib - old;
}

void subtract_blocked_load_contrib(struct cfs_rq *cfs_rq, unsigned long load_contrib)
{
	if (likely(load_contrib < cfs_rq->blocked_load_avg))
		cfs_rq->blocked_load_avg -= load_contrib;
	else
		cfs_rq->blocked_load_avg = 0;
}

__noinline void __update_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, bool update_cfs_rq,
					 u64 now)
{
	if (!__update_entity_runnable_avg(now, &se->avg, se->on_rq, cfs_rq->curr == se))
		return;

	long contrib_delta = __update_entity_load_avg_contrib(se);
	long util_delta = __update_entity_utilization_avg_contrib(se);
	if (!update_cfs_rq)
		return;
	if (se->on_rq) {
		cfs_rq->runnable_load_avg += (unsigned long)contrib_delta;
		cfs_rq->utilization_load_avg += (unsigned long)util_delta;
	} else {
		subtract_blocked_load_contrib(cfs_rq, (unsigned long)-contrib_delta);
	}
}

/*
 * Nothing-elapsed exit: with now equal to the stamp the general update
 * (__update_entity_runnable_avg) finds a delta of 0 and returns without a
 * store, so the record stays as it is either way; the exit relies on
 * nothing else.  The scheduler clock moves in whole ticks, so most updates
 * of a switch or a wake-up take it.  fair.load_averages_follow_running_and_sleeping
 * drives both ways.
 */
__always_inline void update_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, bool update_cfs_rq)
{
	u64 now = cfs_clock(cfs_rq);
	if (likely(now == se->avg.last_runnable_update))
		return;
	__update_entity_load_avg(cfs_rq, se, update_cfs_rq, now);
}

/*
 * decay_counter is atomic for the migration path, which reads it without
 * the queue's lock; it changes only under that lock.  A reader that holds
 * the lock therefore cannot see it half-written and reads it plainly,
 * without the hashed lock of the 64-bit atomics.
 */
s64 decay_counter_locked(const struct cfs_rq *cfs_rq)
{
	return *(const volatile s64 *)&cfs_rq->decay_counter.counter;
}

/* Bring a sleeping entity's contributions up to the queue's decay count (counter, read by the caller). */
u64 sync_decayed_contrib(struct sched_entity *se, s64 counter)
{
	u64 decays = (u64)(counter - se->avg.decay_count);
	if (decays) {
		se->avg.load_avg_contrib = (unsigned long)decay_load(se->avg.load_avg_contrib, decays);
		se->avg.utilization_avg_contrib =
			(unsigned long)decay_load(se->avg.utilization_avg_contrib, decays);
	}
	se->avg.decay_count = 0;
	return decays;
}

void update_cfs_rq_blocked_load(struct cfs_rq *cfs_rq, bool force_update)
{
	u64 now = cfs_clock(cfs_rq) >> 20;
	u64 decays = now - cfs_rq->last_decay;
	if (!decays && !force_update)
		return;

	if (atomic64_read(&cfs_rq->removed_load)) {
		s64 removed = atomic64_xchg(&cfs_rq->removed_load, 0);
		subtract_blocked_load_contrib(cfs_rq, (unsigned long)removed);
	}
	if (decays) {
		cfs_rq->blocked_load_avg = (unsigned long)decay_load(cfs_rq->blocked_load_avg, decays);
		atomic64_add((s64)decays, &cfs_rq->decay_counter);
		cfs_rq->last_decay = now;
	}
}

void enqueue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, bool wakeup)
{
	if (unlikely(se->avg.decay_count <= 0)) {
		/* New, or migrated here: its history starts on this queue's clock. */
		se->avg.last_runnable_update = cfs_clock(cfs_rq);
		if (se->avg.decay_count) {
			/* Asleep when it migrated: age it by the periods it missed. */
			se->avg.last_runnable_update -= (u64)(-se->avg.decay_count) << 20;
			update_entity_load_avg(cfs_rq, se, false);
			se->avg.decay_count = 0;
		}
		wakeup = false;
	} else {
		sync_decayed_contrib(se, decay_counter_locked(cfs_rq));
	}

	if (wakeup) {
		subtract_blocked_load_contrib(cfs_rq, se->avg.load_avg_contrib);
		update_entity_load_avg(cfs_rq, se, false);
	}

	cfs_rq->runnable_load_avg += se->avg.load_avg_contrib;
	cfs_rq->utilization_load_avg += se->avg.utilization_avg_contrib;
	update_cfs_rq_blocked_load(cfs_rq, !wakeup);
}

void dequeue_entity_load_avg(struct cfs_rq *cfs_rq, struct sched_entity *se, bool sleep)
{
	update_entity_load_avg(cfs_rq, se, true);
	update_cfs_rq_blocked_load(cfs_rq, !sleep);

	cfs_rq->runnable_load_avg -= se->avg.load_avg_contrib;
	cfs_rq->utilization_load_avg -= se->avg.utilization_avg_contrib;
	if (sleep) {
		cfs_rq->blocked_load_avg += se->avg.load_avg_contrib;
		se->avg.decay_count = decay_counter_locked(cfs_rq);
	}
}

/* ---- accounting, placement in virtual time, queueing ---- */

__noinline void __update_curr(struct cfs_rq *cfs_rq, struct sched_entity *curr, u64 now, s64 delta_exec)
{
	curr->exec_start = now;
	curr->sum_exec_runtime += (u64)delta_exec;
	curr->vruntime += calc_delta_fair((u64)delta_exec, curr);
	update_min_vruntime(cfs_rq);
	account_group_exec_runtime(task_of(curr), (u64)delta_exec);
}

/*
 * Nothing-elapsed exit: a delta of 0 or less charges nothing, and the
 * general step (__update_curr) is only taken for time that passed.  The
 * exit relies on exec_start being the clock at which the entity was last
 * charged or set running (set_next_entity, __update_curr); the scheduler
 * clock moves in whole ticks, so most calls take it.
 * fair.charging_is_weighted_and_min_vruntime_never_falls drives both ways.
 */
__always_inline void update_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	if (unlikely(!curr))
		return;

	u64 now = cfs_clock(cfs_rq);
	s64 delta_exec = (s64)(now - curr->exec_start);
	if (likely(delta_exec <= 0))
		return;
	__update_curr(cfs_rq, curr, now, delta_exec);
}

void set_next_buddy(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (task_of(se)->policy != SCHED_IDLE)
		cfs_rq->next = se;
}

void set_last_buddy(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (task_of(se)->policy != SCHED_IDLE)
		cfs_rq->last = se;
}

void set_skip_buddy(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	cfs_rq->skip = se;
}

void clear_buddies(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->last == se)
		cfs_rq->last = nullptr;
	if (cfs_rq->next == se)
		cfs_rq->next = nullptr;
	if (cfs_rq->skip == se)
		cfs_rq->skip = nullptr;
}

/* Should curr yield to se?  1 yes, 0 within the granularity, -1 se is not ahead. */
int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se)
{
	s64 vdiff = (s64)(curr->vruntime - se->vruntime);
	if (vdiff <= 0)
		return -1;
	u64 gran = calc_delta_fair(sysctl_sched_wakeup_granularity, se);
	return vdiff > (s64)gran ? 1 : 0;
}

void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (se->on_rq) {
		__dequeue_entity(cfs_rq, se);
		update_entity_load_avg(cfs_rq, se, true);
	}
	/* Its accounting interval starts now, not when it last ran. */
	se->exec_start = cfs_clock(cfs_rq);
	cfs_rq->curr = se;
	se->prev_sum_exec_runtime = se->sum_exec_runtime;
}

void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev)
{
	if (prev->on_rq) {
		update_curr(cfs_rq);
		__enqueue_entity(cfs_rq, prev);
		update_entity_load_avg(cfs_rq, prev, true);
	}
	cfs_rq->curr = nullptr;
}

struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq)
{
	struct sched_entity *left = __pick_first_entity(cfs_rq);
	struct sched_entity *se = left;

	if (cfs_rq->skip == se) {
		struct sched_entity *second = __pick_next_entity(se);
		if (second && wakeup_preempt_entity(second, left) < 1)
			se = second;
	}
	if (cfs_rq->last && wakeup_preempt_entity(cfs_rq->last, left) < 1)
		se = cfs_rq->last;
	if (cfs_rq->next && wakeup_preempt_entity(cfs_rq->next, left) < 1)
		se = cfs_rq->next;

	clear_buddies(cfs_rq, se);
	return se;
}

void check_preempt_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
	u64 ideal_runtime = sched_slice(cfs_rq, curr);
	u32 delta_exec = (u32)curr->sum_exec_runtime - (u32)curr->prev_sum_exec_runtime;
	if (delta_exec > ideal_runtime) {
		resched_curr(rq_of(cfs_rq));
		clear_buddies(cfs_rq, curr);
		return;
	}
	if (delta_exec < sysctl_sched_min_granularity)
		return;

	struct sched_entity *se = __pick_first_entity(cfs_rq);
	if (!se)
		return;
	s64 delta = (s64)(curr->vruntime - se->vruntime);
	if (delta < 0)
		return;
	if ((u64)delta > ideal_runtime)
		resched_curr(rq_of(cfs_rq));
}

/* ---- class slots ---- */

void enqueue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &p->se;
	if (se->on_rq)
		return;

	/* Plain wake-ups keep their absolute vruntime; all else was made relative. */
	if (!(flags & ENQUEUE_WAKEUP) || (flags & ENQUEUE_WAKING))
		se->vruntime += cfs_rq->min_vruntime;

	update_curr(cfs_rq);
	enqueue_entity_load_avg(cfs_rq, se, flags & ENQUEUE_WAKEUP);

	update_load_add(&cfs_rq->load, se->load.weight);
	update_load_add(&rq->load, se->load.weight);
	list_add(&se->group_node, &rq->cfs_tasks);
	cfs_rq->nr_running++;

	if (flags & ENQUEUE_WAKEUP)
		place_entity(cfs_rq, se, 0);
	if (se != cfs_rq->curr)
		__enqueue_entity(cfs_rq, se);
	se->on_rq = 1;
	cfs_rq->h_nr_running++;

	/* The second runnable task marks the root domain overloaded (add_nr_running). */
	add_nr_running(rq, 1);
}

void dequeue_task_fair(struct rq *rq, struct task_struct *p, int flags)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &p->se;
	if (!se->on_rq)
		return;
	bool sleep = flags & DEQUEUE_SLEEP;

	update_curr(cfs_rq);
	dequeue_entity_load_avg(cfs_rq, se, sleep);
	clear_buddies(cfs_rq, se);
	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	se->on_rq = 0;

	update_load_sub(&cfs_rq->load, se->load.weight);
	update_load_sub(&rq->load, se->load.weight);
	list_del_init(&se->group_node);
	cfs_rq->nr_running--;

	/* Moved, not sleeping: carry the vruntime relative to this queue. */
	if (!sleep)
		se->vruntime -= cfs_rq->min_vruntime;
	update_min_vruntime(cfs_rq);

	cfs_rq->h_nr_running--;
	sub_nr_running(rq, 1);
}

void yield_task_fair(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &curr->se;

	if (unlikely(rq->nr_running == 1))
		return;
	clear_buddies(cfs_rq, se);
	if (curr->policy != SCHED_BATCH) {
		update_rq_clock(rq);
		update_curr(cfs_rq);
		/* The clock was just updated; __schedule need not do it again. */
		rq->clock_skip_update |= RQCF_REQ_SKIP;
	}
	set_skip_buddy(cfs_rq, se);
}

bool yield_to_task_fair(struct rq *rq, struct task_struct *p, bool)
{
	struct sched_entity *se = &p->se;
	if (!se->on_rq)
		return false;
	set_next_buddy(&rq->cfs, se);
	yield_task_fair(rq);
	return true;
}

void check_preempt_wakeup(struct rq *rq, struct task_struct *p, int)
{
	struct task_struct *curr = rq->curr;
	struct sched_entity *se = &curr->se, *pse = &p->se;

	if (unlikely(se == pse))
		return;
	if (test_tsk_need_resched(curr))
		return;

	if (unlikely(curr->policy == SCHED_IDLE) && likely(p->policy != SCHED_IDLE))
		goto preempt;
	if (unlikely(p->policy != SCHED_NORMAL))
		return;

	update_curr(&rq->cfs);
	if (wakeup_preempt_entity(se, pse) == 1) {
		set_next_buddy(&rq->cfs, pse);
		goto preempt;
	}
	return;

preempt:
	resched_curr(rq);
	/* On a crowded queue let curr have the CPU back right after the waker. */
	if (unlikely(!se->on_rq || curr == rq->idle))
		return;
	if (rq->cfs.nr_running >= sched_nr_latency && curr->policy != SCHED_IDLE)
		set_last_buddy(&rq->cfs, se);
}

void put_prev_task_fair(struct rq *rq, struct task_struct *prev)
{
	put_prev_entity(&rq->cfs, &prev->se);
}

struct task_struct *pick_next_task_fair(struct rq *rq, struct task_struct *prev)
{
	struct cfs_rq *cfs_rq = &rq->cfs;

again:
	if (!cfs_rq->nr_running) {
		int new_tasks = idle_balance(rq);
		/* A task of a higher class appeared while the lock was dropped. */
		if (new_tasks < 0)
			return RETRY_TASK;
		if (new_tasks > 0)
			goto again;
		return nullptr;
	}

	prev->sched_class->put_prev_task(rq, prev);

	struct sched_entity *se = pick_next_entity(cfs_rq);
	set_next_entity(cfs_rq, se);
	return task_of(se);
}

void set_curr_task_fair(struct rq *rq)
{
	set_next_entity(&rq->cfs, &rq->curr->se);
}

void task_tick_fair(struct rq *rq, struct task_struct *curr, int)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &curr->se;

	update_curr(cfs_rq);
	update_entity_load_avg(cfs_rq, se, true);
	update_cfs_rq_blocked_load(cfs_rq, true);
	if (cfs_rq->nr_running > 1)
		check_preempt_tick(cfs_rq, se);
}

void task_fork_fair(struct task_struct *p)
{
	struct rq *rq = this_rq();
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &p->se;
	unsigned long flags;

	raw_spin_lock_irqsave(&rq->lock, flags);
	update_rq_clock(rq);

	/* The child starts on this CPU; its first wake-up may choose another. */
	smp_wmb();
	task_thread_info(p)->cpu = smp_processor_id();
	p->wake_cpu = (int)smp_processor_id();

	struct sched_entity *curr = cfs_rq->curr;
	update_curr(cfs_rq);
	if (curr)
		se->vruntime = curr->vruntime;
	place_entity(cfs_rq, se, 1);

	if (sysctl_sched_child_runs_first && curr && entity_before(curr, se)) {
		u64 tmp = curr->vruntime;
		curr->vruntime = se->vruntime;
		se->vruntime = tmp;
		resched_curr(rq);
	}

	se->vruntime -= cfs_rq->min_vruntime;
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

/* Called under p->pi_lock, without the queue lock of p's CPU. */
void task_waking_fair(struct task_struct *p)
{
	u64 min_vruntime = read_min_vruntime(&task_rq(p)->cfs);

	p->se.vruntime -= min_vruntime;

	/* The waker's own wakee record: only the waker writes it. */
	struct task_struct *waker = current;
	if (time_after(jiffies, waker->wakee_flip_decay_ts + HZ)) {
		waker->wakee_flips >>= 1;
		waker->wakee_flip_decay_ts = jiffies;
	}
	if (waker->last_wakee != p) {
		waker->last_wakee = p;
		waker->wakee_flips++;
	}
}

/* Called under p->pi_lock before p moves to another CPU. */
void migrate_task_rq_fair(struct task_struct *p, int)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = &task_rq(p)->cfs;

	if (se->avg.decay_count) {
		se->avg.decay_count = -(s64)sync_decayed_contrib(se, atomic64_read(&cfs_rq->decay_counter));
		atomic64_add((s64)se->avg.load_avg_contrib, &cfs_rq->removed_load);
	}
	se->exec_start = 0;
}

void rq_online_fair(struct rq *)
{
	update_sysctl();
}

void rq_offline_fair(struct rq *)
{
	update_sysctl();
}

void switched_from_fair(struct rq *rq, struct task_struct *p)
{
	struct sched_entity *se = &p->se;
	struct cfs_rq *cfs_rq = &rq->cfs;

	/* A sleeper leaving the class must not keep unbounded credit for later. */
	if (!task_on_rq_queued(p) && p->state != TASK_RUNNING) {
		place_entity(cfs_rq, se, 0);
		se->vruntime -= cfs_rq->min_vruntime;
	}
	if (se->avg.decay_count) {
		sync_decayed_contrib(se, decay_counter_locked(cfs_rq));
		subtract_blocked_load_contrib(cfs_rq, se->avg.load_avg_contrib);
	}
}

void switched_to_fair(struct rq *rq, struct task_struct *p)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p)
		resched_curr(rq);
	else
		check_preempt_curr(rq, p, 0);
}

void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p) {
		if (p->prio > oldprio)
			resched_curr(rq);
	} else {
		check_preempt_curr(rq, p, 0);
	}
}

unsigned int get_rr_interval_fair(struct rq *rq, struct task_struct *task)
{
	if (!rq->cfs.load.weight)
		return 0;
	return (unsigned int)div_u64(sched_slice(&rq->cfs, &task->se), NSEC_PER_SEC / HZ);
}

void update_curr_fair(struct rq *rq)
{
	update_curr(&rq->cfs);
}

/* ---- load balancing ---- */

/* The weighted load of a CPU: its fair queue's runnable average. */
unsigned long weighted_cpuload(int cpu)
{
	return cpu_rq(cpu)->cfs.runnable_load_avg;
}

unsigned long capacity_of(int cpu)
{
	return cpu_rq(cpu)->cpu_capacity;
}

unsigned long capacity_orig_of(int cpu)
{
	return cpu_rq(cpu)->cpu_capacity_orig;
}

unsigned long cpu_avg_load_per_task(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long nr = __atomic_load_n(&rq->cfs.h_nr_running, __ATOMIC_RELAXED);
	return nr ? weighted_cpuload(cpu) / nr : 0;
}

/* Utilisation scaled to the CPU's original capacity, at most that capacity. */
unsigned long get_cpu_usage(int cpu)
{
	unsigned long usage = cpu_rq(cpu)->cfs.utilization_load_avg;
	unsigned long capacity = capacity_orig_of(cpu);
	if (usage >= SCHED_CAPACITY_SCALE)
		return capacity;
	return (usage * capacity) >> 10;
}

/* The capacity left to fair tasks after the recent real-time run time. */
unsigned long scale_rt_capacity(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	/* Read without the lock: a torn value only skews one capacity estimate. */
	u64 age_stamp = *(volatile u64 *)&rq->age_stamp;
	u64 avg = *(volatile u64 *)&rq->rt_avg;
	s64 delta = (s64)(rq->clock - age_stamp);
	if (unlikely(delta < 0))
		delta = 0;
	u64 total = 500000000ULL + (u64)delta;
	u64 used = div_u64(avg, (u32)min(total, (u64)0xffffffffULL));
	if (likely(used < SCHED_CAPACITY_SCALE))
		return SCHED_CAPACITY_SCALE - (unsigned long)used;
	return 1;
}

void update_cpu_capacity(struct sched_domain *sd, int cpu)
{
	unsigned long capacity = arch_scale_cpu_capacity(sd, cpu);
	cpu_rq(cpu)->cpu_capacity_orig = capacity;
	capacity = (capacity * scale_rt_capacity(cpu)) >> 10;
	if (!capacity)
		capacity = 1;
	cpu_rq(cpu)->cpu_capacity = capacity;
	sd->groups->sgc->capacity = (unsigned int)capacity;
}

unsigned long get_sd_balance_interval(struct sched_domain *sd, int cpu_busy)
{
	unsigned long interval = sd->balance_interval;
	if (cpu_busy)
		interval *= sd->busy_factor;
	interval = msecs_to_jiffies((unsigned int)interval);
	return clamp(interval, 1UL, max_load_balance_interval);
}

/* One balance attempt. */
struct lb_env {
	struct sched_domain *sd;
	struct rq *src_rq;
	int src_cpu;
	int dst_cpu;
	struct rq *dst_rq;
	struct cpumask *dst_grpmask;
	int new_dst_cpu;
	enum cpu_idle_type idle;
	long imbalance;
	struct cpumask *cpus;
	unsigned int flags;
	unsigned int loop;
	unsigned int loop_break;
	unsigned int loop_max;
	struct list_head tasks;
};

constexpr unsigned int LBF_ALL_PINNED = 0x01;
constexpr unsigned int LBF_NEED_BREAK = 0x02;
constexpr unsigned int LBF_DST_PINNED = 0x04;
constexpr unsigned int LBF_SOME_PINNED = 0x08;

constexpr unsigned int sched_nr_migrate_break = 32;
constexpr unsigned int sysctl_sched_nr_migrate = 32;
constexpr unsigned int MAX_PINNED_INTERVAL = 512;

/* Guards the balance passes of SD_SERIALIZE domains. */
DEFINE_SPINLOCK(balancing);

/* Scratch of load_balance, per CPU. */
DEFINE_PER_CPU(struct cpumask, load_balance_mask);

/* Recently run on its CPU, so moving it costs its cache. */
bool task_hot(struct task_struct *p, struct lb_env *env)
{
	if (p->sched_class != &fair_sched_class)
		return false;
	if (unlikely(p->policy == SCHED_IDLE))
		return false;
	if (env->dst_rq->nr_running && (&p->se == env->src_rq->cfs.next || &p->se == env->src_rq->cfs.last))
		return true;
	s64 delta = (s64)(env->src_rq->clock_task - p->se.exec_start);
	return delta < (s64)sysctl_sched_migration_cost;
}

/* src_rq locked. */
bool can_migrate_task(struct task_struct *p, struct lb_env *env)
{
	if (!cpumask_test_cpu((unsigned int)env->dst_cpu, &p->cpus_allowed)) {
		env->flags |= LBF_SOME_PINNED;
		/* Another CPU of the local group may take it instead. */
		if (!env->dst_grpmask || (env->flags & LBF_DST_PINNED))
			return false;
		int cpu;
		for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
			if (cpumask_test_cpu((unsigned int)cpu, &p->cpus_allowed)) {
				env->flags |= LBF_DST_PINNED;
				env->new_dst_cpu = cpu;
				break;
			}
		}
		return false;
	}
	env->flags &= ~LBF_ALL_PINNED;
	if (task_running(env->src_rq, p))
		return false;
	return !task_hot(p, env) || env->sd->nr_balance_failed > env->sd->cache_nice_tries;
}

/* src_rq locked: take p off it, bound for dst_cpu. */
void detach_task(struct task_struct *p, struct lb_env *env)
{
	deactivate_task(env->src_rq, p, 0);
	p->on_rq = TASK_ON_RQ_MIGRATING;
	set_task_cpu(p, (unsigned int)env->dst_cpu);
}

/* The first task active balancing may move; src_rq locked. */
struct task_struct *detach_one_task(struct lb_env *env)
{
	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, &env->src_rq->cfs_tasks, se.group_node) {
		if (!can_migrate_task(p, env))
			continue;
		detach_task(p, env);
		return p;
	}
	return nullptr;
}

/* Takes up to imbalance worth of load off src_rq (locked); returns how many tasks. */
int detach_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->src_rq->cfs_tasks;
	int detached = 0;

	if (env->imbalance <= 0)
		return 0;

	while (!list_empty(tasks)) {
		struct task_struct *p = list_first_entry(tasks, struct task_struct, se.group_node);

		env->loop++;
		if (env->loop > env->loop_max)
			break;
		if (env->loop > env->loop_break) {
			env->loop_break += sched_nr_migrate_break;
			env->flags |= LBF_NEED_BREAK;
			break;
		}

		if (!can_migrate_task(p, env) || (long)(p->se.avg.load_avg_contrib / 2) > env->imbalance) {
			list_move_tail(&p->se.group_node, tasks);
			continue;
		}

		detach_task(p, env);
		list_add(&p->se.group_node, &env->tasks);
		detached++;
		env->imbalance -= (long)p->se.avg.load_avg_contrib;
		if (env->imbalance <= 0)
			break;
	}
	return detached;
}

/* rq locked. */
void attach_task(struct rq *rq, struct task_struct *p)
{
	BUG_ON((int)task_cpu(p) != cpu_of(rq));
	p->on_rq = TASK_ON_RQ_QUEUED;
	activate_task(rq, p, 0);
	check_preempt_curr(rq, p, 0);
}

void attach_one_task(struct rq *rq, struct task_struct *p) __no_thread_safety
{
	raw_spin_lock(&rq->lock);
	attach_task(rq, p);
	raw_spin_unlock(&rq->lock);
}

void attach_tasks(struct lb_env *env) __no_thread_safety
{
	struct list_head *tasks = &env->tasks;
	raw_spin_lock(&env->dst_rq->lock);
	while (!list_empty(tasks)) {
		struct task_struct *p = list_first_entry(tasks, struct task_struct, se.group_node);
		list_del_init(&p->se.group_node);
		attach_task(env->dst_rq, p);
	}
	raw_spin_unlock(&env->dst_rq->lock);
}

/* ---- statistics ---- */

enum group_type {
	group_other = 0,
	group_imbalanced,
	group_overloaded,
};

struct sg_lb_stats {
	unsigned long avg_load;
	unsigned long group_load;
	unsigned long sum_weighted_load;
	unsigned long load_per_task;
	unsigned long group_capacity;
	unsigned long group_usage;
	unsigned int sum_nr_running;
	unsigned int idle_cpus;
	unsigned int group_weight;
	enum group_type group_type;
	int group_no_capacity;
};

struct sd_lb_stats {
	struct sched_group *busiest;
	struct sched_group *local;
	unsigned long total_load;
	unsigned long total_capacity;
	unsigned long avg_load;
	struct sg_lb_stats busiest_stat;
	struct sg_lb_stats local_stat;
};

void init_sd_lb_stats(struct sd_lb_stats *sds)
{
	memset(sds, 0, sizeof(*sds));
	sds->busiest_stat.group_type = group_other;
}

int get_sd_load_idx(struct sched_domain *sd, enum cpu_idle_type idle)
{
	switch (idle) {
	case CPU_NOT_IDLE:
		return (int)sd->busy_idx;
	case CPU_NEWLY_IDLE:
		return (int)sd->newidle_idx;
	default:
		return (int)sd->idle_idx;
	}
}

bool group_has_capacity(struct lb_env *env, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running < sgs->group_weight)
		return true;
	return sgs->group_capacity * 100 > sgs->group_usage * env->sd->imbalance_pct;
}

bool group_is_overloaded(struct lb_env *env, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running <= sgs->group_weight)
		return false;
	return sgs->group_capacity * 100 < sgs->group_usage * env->sd->imbalance_pct;
}

enum group_type group_classify(struct sched_group *group, struct sg_lb_stats *sgs)
{
	if (sgs->group_no_capacity)
		return group_overloaded;
	if (group->sgc->imbalance)
		return group_imbalanced;
	return group_other;
}

void update_sg_lb_stats(struct lb_env *env, struct sched_group *group, int load_idx, int local_group,
			struct sg_lb_stats *sgs, bool *overload)
{
	memset(sgs, 0, sizeof(*sgs));
	int i;
	for_each_cpu_and(i, sched_group_cpus(group), env->cpus) {
		struct rq *rq = cpu_rq(i);
		unsigned long load = local_group ? target_load(i, load_idx) : source_load(i, load_idx);
		sgs->group_load += load;
		sgs->group_usage += get_cpu_usage(i);
		sgs->sum_nr_running += rq->cfs.h_nr_running;
		if (rq->nr_running > 1)
			*overload = true;
		sgs->sum_weighted_load += weighted_cpuload(i);
		if (idle_cpu(i))
			sgs->idle_cpus++;
	}
	sgs->group_capacity = group->sgc->capacity;
	sgs->avg_load = (sgs->group_load * SCHED_CAPACITY_SCALE) / sgs->group_capacity;
	if (sgs->sum_nr_running)
		sgs->load_per_task = sgs->sum_weighted_load / sgs->sum_nr_running;
	sgs->group_weight = group->group_weight;
	sgs->group_no_capacity = group_is_overloaded(env, sgs);
	sgs->group_type = group_classify(group, sgs);
}

bool update_sd_pick_busiest(struct lb_env *env, struct sd_lb_stats *sds, struct sched_group *sg,
			    struct sg_lb_stats *sgs)
{
	struct sg_lb_stats *busiest = &sds->busiest_stat;
	if (sgs->group_type > busiest->group_type)
		return true;
	if (sgs->group_type < busiest->group_type)
		return false;
	if (sgs->avg_load <= busiest->avg_load)
		return false;
	if (!(env->sd->flags & SD_ASYM_PACKING))
		return true;
	/* Asymmetric packing moves work to the lower-numbered CPUs. */
	if (sgs->sum_nr_running && env->dst_cpu < (int)group_first_cpu(sg)) {
		if (!sds->busiest)
			return true;
		if ((int)group_first_cpu(sds->busiest) > (int)group_first_cpu(sg))
			return true;
	}
	return false;
}

void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sched_domain *child = env->sd->child;
	struct sched_group *sg = env->sd->groups;
	int load_idx = get_sd_load_idx(env->sd, env->idle);
	bool overload = false;
	bool prefer_sibling = child && (child->flags & SD_PREFER_SIBLING);

	do {
		struct sg_lb_stats tmp_sgs;
		struct sg_lb_stats *sgs = &tmp_sgs;
		int local_group = cpumask_test_cpu((unsigned int)env->dst_cpu, sched_group_cpus(sg));
		if (local_group) {
			sds->local = sg;
			sgs = &sds->local_stat;
			if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->sgc->next_update))
				update_group_capacity(env->sd, env->dst_cpu);
		}
		update_sg_lb_stats(env, sg, load_idx, local_group, sgs, &overload);
		if (!local_group) {
			/* Spread over siblings first: a group running more than one task gives one away. */
			if (prefer_sibling && sds->local && group_has_capacity(env, &sds->local_stat) &&
			    sgs->sum_nr_running > 1) {
				sgs->group_no_capacity = 1;
				sgs->group_type = group_overloaded;
			}
			if (update_sd_pick_busiest(env, sds, sg, sgs)) {
				sds->busiest = sg;
				sds->busiest_stat = *sgs;
			}
		}
		sds->total_load += sgs->group_load;
		sds->total_capacity += sgs->group_capacity;
		sg = sg->next;
	} while (sg != env->sd->groups);

	if (!env->sd->parent) {
		if (env->dst_rq->rd->overload != overload)
			env->dst_rq->rd->overload = overload;
	}
}

bool check_asym_packing(struct lb_env *env, struct sd_lb_stats *sds)
{
	if (!(env->sd->flags & SD_ASYM_PACKING))
		return false;
	if (!sds->busiest)
		return false;
	if (env->dst_cpu > (int)group_first_cpu(sds->busiest))
		return false;
	env->imbalance = (long)((sds->busiest_stat.avg_load * sds->busiest_stat.group_capacity +
				 SCHED_CAPACITY_SCALE / 2) / SCHED_CAPACITY_SCALE);
	return true;
}

void fix_small_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;
	unsigned long imbn = 2;

	if (!local->sum_nr_running)
		local->load_per_task = cpu_avg_load_per_task(env->dst_cpu);
	else if (busiest->load_per_task > local->load_per_task)
		imbn = 1;

	unsigned long scaled_busy_load_per_task =
		(busiest->load_per_task * SCHED_CAPACITY_SCALE) / busiest->group_capacity;

	if (busiest->avg_load + scaled_busy_load_per_task >= local->avg_load + scaled_busy_load_per_task * imbn) {
		env->imbalance = (long)busiest->load_per_task;
		return;
	}

	/* Would moving one task raise the throughput of the two groups? */
	unsigned long capa_now = busiest->group_capacity * min(busiest->load_per_task, busiest->avg_load);
	capa_now += local->group_capacity * min(local->load_per_task, local->avg_load);
	capa_now /= SCHED_CAPACITY_SCALE;

	unsigned long capa_move = 0;
	if (busiest->avg_load > scaled_busy_load_per_task)
		capa_move += busiest->group_capacity *
			     min(busiest->load_per_task, busiest->avg_load - scaled_busy_load_per_task);
	unsigned long tmp;
	if (busiest->avg_load * busiest->group_capacity < busiest->load_per_task * SCHED_CAPACITY_SCALE)
		tmp = (busiest->avg_load * busiest->group_capacity) / local->group_capacity;
	else
		tmp = (busiest->load_per_task * SCHED_CAPACITY_SCALE) / local->group_capacity;
	capa_move += local->group_capacity * min(local->load_per_task, local->avg_load + tmp);
	capa_move /= SCHED_CAPACITY_SCALE;

	if (capa_move > capa_now)
		env->imbalance = (long)busiest->load_per_task;
}

void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;

	if (busiest->group_type == group_imbalanced)
		busiest->load_per_task = min(busiest->load_per_task, sds->avg_load);

	if (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load) {
		env->imbalance = 0;
		fix_small_imbalance(env, sds);
		return;
	}

	unsigned long load_above_capacity = ~0UL;
	if (busiest->group_type == group_overloaded && local->group_type == group_overloaded) {
		long above = (long)busiest->sum_nr_running * SCHED_CAPACITY_SCALE - (long)busiest->group_capacity;
		if (above > 0)
			load_above_capacity = (unsigned long)above;
	}
	unsigned long max_pull = min(busiest->avg_load - sds->avg_load, load_above_capacity);

	env->imbalance = (long)(min(max_pull * busiest->group_capacity,
				    (sds->avg_load - local->avg_load) * local->group_capacity) /
				SCHED_CAPACITY_SCALE);

	if ((unsigned long)env->imbalance < busiest->load_per_task)
		fix_small_imbalance(env, sds);
}

/* The busiest group of env's domain and how much load to move from it, or none. */
struct sched_group *find_busiest_group(struct lb_env *env)
{
	struct sd_lb_stats sds;
	init_sd_lb_stats(&sds);
	update_sd_lb_stats(env, &sds);
	struct sg_lb_stats *local = &sds.local_stat, *busiest = &sds.busiest_stat;

	if ((env->idle == CPU_IDLE || env->idle == CPU_NEWLY_IDLE) && check_asym_packing(env, &sds))
		return sds.busiest;

	if (!sds.busiest || busiest->sum_nr_running == 0)
		goto out_balanced;

	sds.avg_load = (SCHED_CAPACITY_SCALE * sds.total_load) / sds.total_capacity;

	if (busiest->group_type == group_imbalanced)
		goto force_balance;
	if (env->idle == CPU_NEWLY_IDLE && group_has_capacity(env, local) && busiest->group_no_capacity)
		goto force_balance;

	if (local->avg_load >= busiest->avg_load)
		goto out_balanced;
	if (local->avg_load >= sds.avg_load)
		goto out_balanced;

	if (env->idle == CPU_IDLE) {
		if (busiest->group_type != group_overloaded && local->idle_cpus <= busiest->idle_cpus + 1)
			goto out_balanced;
	} else {
		if (100 * busiest->avg_load <= env->sd->imbalance_pct * local->avg_load)
			goto out_balanced;
	}

force_balance:
	calculate_imbalance(env, &sds);
	return sds.busiest;

out_balanced:
	env->imbalance = 0;
	return nullptr;
}

struct rq *find_busiest_queue(struct lb_env *env, struct sched_group *group)
{
	struct rq *busiest = nullptr;
	unsigned long busiest_load = 0, busiest_capacity = 1;
	int i;

	for_each_cpu_and(i, sched_group_cpus(group), env->cpus) {
		struct rq *rq = cpu_rq(i);
		unsigned long capacity = capacity_of(i);
		unsigned long wl = weighted_cpuload(i);

		/* A lone task too heavy for the imbalance stays, unless its CPU is short of capacity. */
		if (rq->nr_running == 1 && wl > (unsigned long)env->imbalance &&
		    !(capacity * env->sd->imbalance_pct < capacity_orig_of(i) * 100))
			continue;

		if (wl * busiest_capacity > busiest_load * capacity) {
			busiest_load = wl;
			busiest_capacity = capacity;
			busiest = rq;
		}
	}
	return busiest;
}

bool need_active_balance(struct lb_env *env)
{
	struct sched_domain *sd = env->sd;

	if (env->idle == CPU_NEWLY_IDLE && (sd->flags & SD_ASYM_PACKING) && env->src_cpu > env->dst_cpu)
		return true;

	/* A lone fair task on a CPU eaten by higher classes goes where more capacity is. */
	if (env->idle != CPU_NOT_IDLE && env->src_rq->cfs.h_nr_running == 1 &&
	    capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_orig_of(env->src_cpu) * 100 &&
	    capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_of(env->dst_cpu) * 100)
		return true;

	return sd->nr_balance_failed > sd->cache_nice_tries + 2;
}

/* Only one CPU of the local group balances for it: the first idle one, else the balance CPU. */
bool should_we_balance(struct lb_env *env)
{
	struct sched_group *sg = env->sd->groups;
	if (env->idle == CPU_NEWLY_IDLE)
		return true;

	struct cpumask *sg_cpus = sched_group_cpus(sg), *sg_mask = sched_group_mask(sg);
	int balance_cpu = -1, cpu;
	for_each_cpu_and(cpu, sg_cpus, env->cpus) {
		if (!cpumask_test_cpu((unsigned int)cpu, sg_mask) || !idle_cpu(cpu))
			continue;
		balance_cpu = cpu;
		break;
	}
	if (balance_cpu == -1)
		balance_cpu = group_balance_cpu(sg);
	return balance_cpu == env->dst_cpu;
}

/*
 * Pulls load from the busiest queue of sd into this_rq.  Called without
 * run-queue locks, interrupts on, from the softirq or (new-idle) the
 * scheduler with this_rq's lock dropped.
 */
int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
		 int *continue_balancing) __no_thread_safety
{
	int ld_moved = 0, cur_ld_moved, active_balance = 0;
	struct sched_domain *sd_parent = sd->parent;
	struct sched_group *group;
	struct rq *busiest;
	unsigned long flags;
	struct cpumask *cpus = this_cpu_ptr(&load_balance_mask);

	struct lb_env env = {
		.sd = sd,
		.src_rq = nullptr,
		.src_cpu = 0,
		.dst_cpu = this_cpu,
		.dst_rq = this_rq,
		.dst_grpmask = idle == CPU_NEWLY_IDLE ? nullptr : sched_group_cpus(sd->groups),
		.new_dst_cpu = 0,
		.idle = idle,
		.imbalance = 0,
		.cpus = cpus,
		.flags = 0,
		.loop = 0,
		.loop_break = sched_nr_migrate_break,
		.loop_max = 0,
		.tasks = {},
	};
	INIT_LIST_HEAD(&env.tasks);
	cpumask_copy(cpus, cpu_active_mask);

redo:
	if (!should_we_balance(&env)) {
		*continue_balancing = 0;
		goto out_balanced;
	}
	group = find_busiest_group(&env);
	if (!group)
		goto out_balanced;
	busiest = find_busiest_queue(&env, group);
	if (!busiest)
		goto out_balanced;
	BUG_ON(busiest == env.dst_rq);

	env.src_cpu = busiest->cpu;
	env.src_rq = busiest;

	if (busiest->nr_running > 1) {
		env.flags |= LBF_ALL_PINNED;
		env.loop_max = min(sysctl_sched_nr_migrate, busiest->nr_running);
more_balance:
		raw_spin_lock_irqsave(&busiest->lock, flags);
		cur_ld_moved = detach_tasks(&env);
		raw_spin_unlock(&busiest->lock);
		if (cur_ld_moved) {
			attach_tasks(&env);
			ld_moved += cur_ld_moved;
		}
		local_irq_restore(flags);

		if (env.flags & LBF_NEED_BREAK) {
			env.flags &= ~LBF_NEED_BREAK;
			goto more_balance;
		}

		if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
			/* Another CPU of the local group may take what this one may not. */
			cpumask_clear_cpu((unsigned int)env.dst_cpu, env.cpus);
			env.dst_rq = cpu_rq(env.new_dst_cpu);
			env.dst_cpu = env.new_dst_cpu;
			env.flags &= ~LBF_DST_PINNED;
			env.loop = 0;
			env.loop_break = sched_nr_migrate_break;
			goto more_balance;
		}

		if (sd_parent) {
			int *group_imbalance = &sd_parent->groups->sgc->imbalance;
			if ((env.flags & LBF_SOME_PINNED) && env.imbalance > 0)
				*group_imbalance = 1;
		}

		if (unlikely(env.flags & LBF_ALL_PINNED)) {
			cpumask_clear_cpu((unsigned int)cpu_of(busiest), cpus);
			if (!cpumask_empty(cpus)) {
				env.loop = 0;
				env.loop_break = sched_nr_migrate_break;
				goto redo;
			}
			goto out_all_pinned;
		}
	}

	if (!ld_moved) {
		if (idle != CPU_NEWLY_IDLE)
			sd->nr_balance_failed++;

		if (need_active_balance(&env)) {
			raw_spin_lock_irqsave(&busiest->lock, flags);
			if (!cpumask_test_cpu((unsigned int)this_cpu, &busiest->curr->cpus_allowed)) {
				raw_spin_unlock_irqrestore(&busiest->lock, flags);
				env.flags |= LBF_ALL_PINNED;
				goto out_one_pinned;
			}
			if (!busiest->active_balance) {
				busiest->active_balance = 1;
				busiest->push_cpu = this_cpu;
				active_balance = 1;
			}
			raw_spin_unlock_irqrestore(&busiest->lock, flags);
			if (active_balance)
				stop_one_cpu_nowait((unsigned int)cpu_of(busiest), active_load_balance_cpu_stop,
						    busiest, &busiest->active_balance_work);
			sd->nr_balance_failed = sd->cache_nice_tries + 1;
		}
	} else {
		sd->nr_balance_failed = 0;
	}

	if (likely(!active_balance))
		sd->balance_interval = (unsigned int)sd->min_interval;
	else if (sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
	return ld_moved;

out_balanced:
	if (sd_parent) {
		int *group_imbalance = &sd_parent->groups->sgc->imbalance;
		if (*group_imbalance)
			*group_imbalance = 0;
	}
	sd->nr_balance_failed = 0;
	goto out_one_pinned;

out_all_pinned:
	sd->nr_balance_failed = 0;

out_one_pinned:
	if (((env.flags & LBF_ALL_PINNED) && sd->balance_interval < MAX_PINNED_INTERVAL) ||
	    sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
	return 0;
}

/* The next balance time of sd folded into *next_balance. */
void update_next_balance(struct sched_domain *sd, int cpu_busy, unsigned long *next_balance)
{
	unsigned long next = sd->last_balance + get_sd_balance_interval(sd, cpu_busy);
	if (time_after(*next_balance, next))
		*next_balance = next;
}

/* ---- nohz balancing ---- */

struct {
	struct cpumask idle_cpus_mask;
	atomic_t nr_cpus;
	unsigned long next_balance;
} nohz;

void set_cpu_sd_state_busy()
{
	int cpu = (int)smp_processor_id();
	rcu_read_lock();
	struct sched_domain *sd = rcu_dereference(per_cpu(sd_busy, cpu));
	if (sd && sd->nohz_idle) {
		sd->nohz_idle = 0;
		atomic_inc(&sd->groups->sgc->nr_busy_cpus);
	}
	rcu_read_unlock();
}

void nohz_balance_exit_idle(int cpu)
{
	unsigned long *flags = &cpu_rq(cpu)->nohz_flags;
	if (unlikely(test_bit(NOHZ_TICK_STOPPED, flags))) {
		if (likely(cpumask_test_cpu((unsigned int)cpu, &nohz.idle_cpus_mask))) {
			cpumask_clear_cpu((unsigned int)cpu, &nohz.idle_cpus_mask);
			atomic_dec(&nohz.nr_cpus);
		}
		clear_bit(NOHZ_TICK_STOPPED, flags);
	}
}

int find_new_ilb()
{
	int ilb = (int)cpumask_first(&nohz.idle_cpus_mask);
	if (ilb < (int)nr_cpu_ids && idle_cpu(ilb))
		return ilb;
	return (int)nr_cpu_ids;
}

void nohz_balancer_kick()
{
	nohz.next_balance++;
	int ilb_cpu = find_new_ilb();
	if (ilb_cpu >= (int)nr_cpu_ids)
		return;
	if (test_and_set_bit(NOHZ_BALANCE_KICK, &cpu_rq(ilb_cpu)->nohz_flags))
		return;
	/* The reschedule IPI makes the idle CPU look at the kick. */
	smp_send_reschedule(ilb_cpu);
}

bool nohz_kick_needed(struct rq *rq)
{
	unsigned long now = jiffies;
	int cpu = rq->cpu;
	bool kick = false;

	if (unlikely(rq->idle_balance))
		return false;
	set_cpu_sd_state_busy();
	nohz_balance_exit_idle(cpu);

	if (likely(!atomic_read(&nohz.nr_cpus)))
		return false;
	if (time_before(now, nohz.next_balance))
		return false;
	if (rq->nr_running >= 2)
		return true;

	rcu_read_lock();
	struct sched_domain *sd = rcu_dereference(per_cpu(sd_busy, cpu));
	if (sd && atomic_read(&sd->groups->sgc->nr_busy_cpus) > 1) {
		kick = true;
		goto unlock;
	}
	sd = rcu_dereference(rq->sd);
	if (sd && rq->cfs.h_nr_running >= 1 &&
	    capacity_of(cpu) * sd->imbalance_pct < capacity_orig_of(cpu) * 100) {
		kick = true;
		goto unlock;
	}
	sd = rcu_dereference(per_cpu(sd_asym, cpu));
	if (sd) {
		int i;
		for_each_cpu_and(i, sched_domain_span(sd), &nohz.idle_cpus_mask) {
			if (i < cpu) {
				kick = true;
				break;
			}
		}
	}
unlock:
	rcu_read_unlock();
	return kick;
}

void rebalance_domains(struct rq *rq, enum cpu_idle_type idle);

/* On an idle CPU that was kicked: balance for every tickless-idle CPU. */
void nohz_idle_balance(struct rq *this_rq, enum cpu_idle_type idle) __no_thread_safety
{
	int this_cpu = this_rq->cpu;
	unsigned long next_balance = jiffies + 60 * HZ;
	int update_next_balance_flag = 0;

	if (idle != CPU_IDLE || !test_bit(NOHZ_BALANCE_KICK, &this_rq->nohz_flags))
		goto end;

	int balance_cpu;
	for_each_cpu(balance_cpu, &nohz.idle_cpus_mask) {
		if (balance_cpu == this_cpu || !idle_cpu(balance_cpu))
			continue;
		/* Work arrived here meanwhile: stop and let it run. */
		if (need_resched())
			break;
		struct rq *rq = cpu_rq(balance_cpu);
		if (time_after_eq(jiffies, rq->next_balance)) {
			raw_spin_lock_irq(&rq->lock);
			update_rq_clock(rq);
			if (!rq->cfs.runnable_load_avg) {
				unsigned long pending = jiffies - rq->last_load_update_tick;
				if (pending) {
					rq->last_load_update_tick = jiffies;
					__update_cpu_load(rq, 0, pending);
				}
			}
			raw_spin_unlock_irq(&rq->lock);
			rebalance_domains(rq, CPU_IDLE);
		}
		if (time_after(next_balance, rq->next_balance)) {
			next_balance = rq->next_balance;
			update_next_balance_flag = 1;
		}
	}
	if (likely(update_next_balance_flag))
		nohz.next_balance = next_balance;
end:
	clear_bit(NOHZ_BALANCE_KICK, &this_rq->nohz_flags);
}

/* Periodic balancing of rq's CPU over its domains; from the scheduler softirq. */
void rebalance_domains(struct rq *rq, enum cpu_idle_type idle) __no_thread_safety
{
	int continue_balancing = 1;
	int cpu = rq->cpu;
	unsigned long next_balance = jiffies + 60 * HZ;
	int update_next_balance_flag = 0;
	bool need_decay = false;
	u64 max_cost = 0;
	struct sched_domain *sd;

	rcu_read_lock();
	for_each_domain(cpu, sd) {
		if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
			sd->max_newidle_lb_cost = (sd->max_newidle_lb_cost * 253) / 256;
			sd->next_decay_max_lb_cost = jiffies + HZ;
			need_decay = true;
		}
		if (sd->max_newidle_lb_cost > max_cost)
			max_cost = sd->max_newidle_lb_cost;

		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		if (!continue_balancing) {
			if (need_decay)
				continue;
			break;
		}

		unsigned long interval = get_sd_balance_interval(sd, idle != CPU_IDLE);
		bool need_serialize = sd->flags & SD_SERIALIZE;
		if (need_serialize && !spin_trylock(&balancing))
			goto out;

		if (time_after_eq(jiffies, sd->last_balance + interval)) {
			if (load_balance(cpu, rq, sd, idle, &continue_balancing)) {
				/* Tasks arrived: the CPU is no longer idle. */
				idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
			}
			sd->last_balance = jiffies;
			interval = get_sd_balance_interval(sd, idle != CPU_IDLE);
		}
		if (need_serialize)
			spin_unlock(&balancing);
out:
		if (time_after(next_balance, sd->last_balance + interval)) {
			next_balance = sd->last_balance + interval;
			update_next_balance_flag = 1;
		}
	}
	if (need_decay)
		rq->max_idle_balance_cost = max((u64)sysctl_sched_migration_cost, max_cost);
	rcu_read_unlock();

	if (likely(update_next_balance_flag))
		rq->next_balance = next_balance;
}

/* The scheduler softirq. */
void run_rebalance_domains(struct softirq_action *)
{
	struct rq *this_rq = this_rq();
	enum cpu_idle_type idle = this_rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE;

	/* Balance for the tickless-idle CPUs first: they may then pull from this one. */
	nohz_idle_balance(this_rq, idle);
	rebalance_domains(this_rq, idle);
}

int sched_ilb_notifier(struct notifier *, unsigned long action, void *)
{
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_DYING:
		nohz_balance_exit_idle((int)smp_processor_id());
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

constinit struct notifier sched_ilb_nb = { .callback = sched_ilb_notifier, .next = nullptr, .priority = 0 };

/* ---- placement over the domains ---- */

/* Should p, woken by current on this CPU, move here from its previous CPU? */
bool wake_affine(struct sched_domain *sd, struct task_struct *p, int sync)
{
	int idx = (int)sd->wake_idx;
	int this_cpu = (int)smp_processor_id();
	int prev_cpu = (int)task_cpu(p);

	/* A waker of many different tasks does not pull them all to itself. */
	unsigned int factor = (unsigned int)per_cpu(sd_llc_size, this_cpu);
	if (p->wakee_flips > factor && current->wakee_flips > factor * p->wakee_flips)
		return false;

	unsigned long load = source_load(prev_cpu, idx);
	long this_load = (long)target_load(this_cpu, idx);
	if (sync)
		this_load -= (long)current->se.load.weight;

	s64 this_eff_load = 100 * (s64)capacity_of(prev_cpu);
	s64 prev_eff_load = (100 + ((s64)sd->imbalance_pct - 100) / 2) * (s64)capacity_of(this_cpu);
	if (this_load > 0) {
		this_eff_load *= this_load + (s64)p->se.load.weight;
		prev_eff_load *= (s64)load;
	}
	return this_eff_load <= prev_eff_load;
}

struct sched_group *find_idlest_group(struct sched_domain *sd, struct task_struct *p, int this_cpu,
				      int sd_flag)
{
	struct sched_group *idlest = nullptr, *group = sd->groups;
	unsigned long min_load = ~0UL, this_load = 0;
	int load_idx = (int)sd->forkexec_idx;
	int imbalance = 100 + ((int)sd->imbalance_pct - 100) / 2;

	if (sd_flag & SD_BALANCE_WAKE)
		load_idx = (int)sd->wake_idx;

	do {
		if (!cpumask_intersects(sched_group_cpus(group), &p->cpus_allowed))
			continue;
		bool local_group = cpumask_test_cpu((unsigned int)this_cpu, sched_group_cpus(group));
		unsigned long avg_load = 0;
		int i;
		for_each_cpu(i, sched_group_cpus(group))
			avg_load += local_group ? source_load(i, load_idx) : target_load(i, load_idx);
		avg_load = (avg_load * SCHED_CAPACITY_SCALE) / group->sgc->capacity;
		if (local_group) {
			this_load = avg_load;
		} else if (avg_load < min_load) {
			min_load = avg_load;
			idlest = group;
		}
	} while (group = group->next, group != sd->groups);

	if (!idlest || 100 * this_load < (unsigned long)imbalance * min_load)
		return nullptr;
	return idlest;
}

int find_idlest_cpu(struct sched_group *group, struct task_struct *p, int this_cpu)
{
	unsigned long min_load = ~0UL;
	u64 latest_idle_timestamp = 0;
	int least_loaded_cpu = this_cpu, shallowest_idle_cpu = -1;
	int i;

	for_each_cpu_and(i, sched_group_cpus(group), &p->cpus_allowed) {
		if (idle_cpu(i)) {
			/* The most recently idle CPU has the warmest cache. */
			u64 stamp = cpu_rq(i)->idle_stamp;
			if (stamp > latest_idle_timestamp) {
				latest_idle_timestamp = stamp;
				shallowest_idle_cpu = i;
			}
		} else if (shallowest_idle_cpu == -1) {
			unsigned long load = weighted_cpuload(i);
			if (load < min_load || (load == min_load && i == this_cpu)) {
				min_load = load;
				least_loaded_cpu = i;
			}
		}
	}
	return shallowest_idle_cpu != -1 ? shallowest_idle_cpu : least_loaded_cpu;
}

/* An idle CPU near target for p: target itself, p's CPU, or a wholly idle group of the cache domain. */
int select_idle_sibling(struct task_struct *p, int target)
{
	int i = (int)task_cpu(p);
	if (idle_cpu(target))
		return target;
	if (i != target && cpus_share_cache(i, target) && idle_cpu(i))
		return i;

	struct sched_domain *sd = rcu_dereference(per_cpu(sd_llc, target));
	for_each_lower_domain(sd) {
		struct sched_group *sg = sd->groups;
		do {
			if (!cpumask_intersects(sched_group_cpus(sg), &p->cpus_allowed))
				goto next;
			for_each_cpu(i, sched_group_cpus(sg)) {
				if (i == target || !idle_cpu(i))
					goto next;
			}
			{
				struct cpumask both;
				cpumask_and(&both, sched_group_cpus(sg), &p->cpus_allowed);
				return (int)cpumask_first(&both);
			}
next:
			sg = sg->next;
		} while (sg != sd->groups);
	}
	return target;
}

/* Called with p->pi_lock held and no run-queue lock. */
int select_task_rq_fair(struct task_struct *p, int prev_cpu, int sd_flag, int wake_flags)
{
	struct sched_domain *tmp, *affine_sd = nullptr, *sd = nullptr;
	int cpu = (int)smp_processor_id();
	int new_cpu = prev_cpu;
	int want_affine = 0;
	int sync = wake_flags & WF_SYNC;

	if (sd_flag & SD_BALANCE_WAKE)
		want_affine = cpumask_test_cpu((unsigned int)cpu, &p->cpus_allowed);

	rcu_read_lock();
	for_each_domain(cpu, tmp) {
		if (!(tmp->flags & SD_LOAD_BALANCE))
			continue;
		if (want_affine && (tmp->flags & SD_WAKE_AFFINE) &&
		    cpumask_test_cpu((unsigned int)prev_cpu, sched_domain_span(tmp))) {
			affine_sd = tmp;
			break;
		}
		if (tmp->flags & sd_flag)
			sd = tmp;
	}

	if (affine_sd && cpu != prev_cpu && wake_affine(affine_sd, p, sync))
		prev_cpu = cpu;

	if (sd_flag & SD_BALANCE_WAKE) {
		new_cpu = select_idle_sibling(p, prev_cpu);
		goto unlock;
	}

	while (sd) {
		if (!(sd->flags & sd_flag)) {
			sd = sd->child;
			continue;
		}
		struct sched_group *group = find_idlest_group(sd, p, cpu, sd_flag);
		if (!group) {
			sd = sd->child;
			continue;
		}
		new_cpu = find_idlest_cpu(group, p, cpu);
		if (new_cpu == -1 || new_cpu == cpu) {
			sd = sd->child;
			continue;
		}
		/* Go on inside the largest smaller domain of the CPU found. */
		cpu = new_cpu;
		unsigned int weight = sd->span_weight;
		sd = nullptr;
		for_each_domain(cpu, tmp) {
			if (weight <= tmp->span_weight)
				break;
			if (tmp->flags & sd_flag)
				sd = tmp;
		}
	}
unlock:
	rcu_read_unlock();
	return new_cpu;
}

} // namespace

extern "C" {

u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	unsigned long nr = cfs_rq->nr_running + !se->on_rq;
	u64 slice = __sched_period(nr);

	struct load_weight load = cfs_rq->load;
	if (unlikely(!se->on_rq))
		update_load_add(&load, se->load.weight);
	return __calc_delta(slice, se->load.weight, &load);
}

void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial)
{
	u64 vruntime = cfs_rq->min_vruntime;

	if (initial)
		vruntime += sched_vslice(cfs_rq, se);
	else
		vruntime -= sysctl_sched_latency >> 1;	/* sleeper credit, at most half a period */

	se->vruntime = max_vruntime(se->vruntime, vruntime);
}

void update_sysctl(void)
{
	unsigned int cpus = min(num_online_cpus(), 8U);
	unsigned int factor;

	switch (sysctl_sched_tunable_scaling) {
	case SCHED_TUNABLESCALING_NONE:
		factor = 1;
		break;
	case SCHED_TUNABLESCALING_LINEAR:
		factor = cpus;
		break;
	default:
		factor = 1;
		for (unsigned int n = cpus; n > 1; n >>= 1)
			factor++;
		break;
	}
	/* No CPU online yet (start-up): keep the one-CPU values. */
	if (!factor)
		factor = 1;

	sysctl_sched_latency = factor * normalized_sysctl_sched_latency;
	sysctl_sched_min_granularity = factor * normalized_sysctl_sched_min_granularity;
	sysctl_sched_wakeup_granularity = factor * normalized_sysctl_sched_wakeup_granularity;
}

void sched_init_granularity(void)
{
	update_sysctl();
}

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	cfs_rq->load.weight = 0;
	cfs_rq->load.inv_weight = 0;
	cfs_rq->nr_running = cfs_rq->h_nr_running = 0;
	cfs_rq->tasks_timeline = RB_ROOT;
	cfs_rq->rb_leftmost = nullptr;
	cfs_rq->min_vruntime = MIN_VRUNTIME_INIT;
	cfs_rq->min_vruntime_copy = cfs_rq->min_vruntime;
	cfs_rq->curr = cfs_rq->next = cfs_rq->last = cfs_rq->skip = nullptr;
	cfs_rq->runnable_load_avg = cfs_rq->blocked_load_avg = cfs_rq->utilization_load_avg = 0;
	atomic64_set(&cfs_rq->decay_counter, 1);
	cfs_rq->last_decay = 0;
	atomic64_set(&cfs_rq->removed_load, 0);
}

/* ---- load balancing: entry points ---- */

unsigned long max_load_balance_interval = HZ / 10;

unsigned long arch_scale_cpu_capacity(struct sched_domain *sd, int cpu)
{
	(void)cpu;
	if (sd && (sd->flags & SD_SHARE_CPUCAPACITY) && sd->span_weight > 1)
		return sd->smt_gain / sd->span_weight;
	return SCHED_CAPACITY_SCALE;
}

void update_max_interval(void)
{
	max_load_balance_interval = HZ * num_online_cpus() / 10;
}

void update_group_capacity(struct sched_domain *sd, int cpu)
{
	struct sched_domain *child = sd->child;
	struct sched_group *group, *sdg = sd->groups;

	unsigned long interval = msecs_to_jiffies(sd->balance_interval);
	interval = clamp(interval, 1UL, max_load_balance_interval);
	sdg->sgc->next_update = jiffies + interval;

	if (!child) {
		update_cpu_capacity(sd, cpu);
		return;
	}

	unsigned long capacity = 0;
	if (child->flags & SD_OVERLAP) {
		int i;
		for_each_cpu(i, sched_group_cpus(sdg)) {
			struct rq *rq = cpu_rq(i);
			struct sched_domain *base = rcu_dereference(rq->sd);
			/* Not attached yet: its own capacity stands in. */
			if (unlikely(!base)) {
				capacity += capacity_of(i);
				continue;
			}
			capacity += base->groups->sgc->capacity;
		}
	} else {
		group = child->groups;
		do {
			capacity += group->sgc->capacity;
			group = group->next;
		} while (group != child->groups);
	}
	sdg->sgc->capacity = (unsigned int)capacity;
}

/*
 * Called as the CPU is about to go idle, from pick_next_task_fair with
 * this_rq locked (dropped while balancing).  Returns the number of tasks
 * pulled, or -1 when a task of a higher class appeared meanwhile.
 */
int idle_balance(struct rq *this_rq) __no_thread_safety
{
	unsigned long next_balance = jiffies + HZ;
	int this_cpu = this_rq->cpu;
	struct sched_domain *sd;
	int pulled_task = 0;
	u64 curr_cost = 0;

	idle_enter_fair(this_rq);
	this_rq->idle_stamp = this_rq->clock;

	if (this_rq->avg_idle < sysctl_sched_migration_cost || !this_rq->rd->overload) {
		rcu_read_lock();
		sd = rcu_dereference(this_rq->sd);
		if (sd)
			update_next_balance(sd, 0, &next_balance);
		rcu_read_unlock();
		goto out;
	}

	raw_spin_unlock(&this_rq->lock);

	rcu_read_lock();
	for_each_domain(this_cpu, sd) {
		int continue_balancing = 1;
		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		/* Balancing would cost more than the idle time is likely to be. */
		if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost) {
			update_next_balance(sd, 0, &next_balance);
			break;
		}
		if (sd->flags & SD_BALANCE_NEWIDLE) {
			u64 t0 = sched_clock_cpu(this_cpu);
			pulled_task = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
			u64 domain_cost = sched_clock_cpu(this_cpu) - t0;
			if (domain_cost > sd->max_newidle_lb_cost)
				sd->max_newidle_lb_cost = domain_cost;
			curr_cost += domain_cost;
		}
		update_next_balance(sd, 0, &next_balance);
		if (pulled_task || this_rq->nr_running > 0)
			break;
	}
	rcu_read_unlock();

	raw_spin_lock(&this_rq->lock);
	if (curr_cost > this_rq->max_idle_balance_cost)
		this_rq->max_idle_balance_cost = curr_cost;
	/* Something was queued while the lock was dropped: run it. */
	if (this_rq->cfs.h_nr_running && !pulled_task)
		pulled_task = 1;

out:
	if (time_after(this_rq->next_balance, next_balance))
		this_rq->next_balance = next_balance;
	if (this_rq->nr_running != this_rq->cfs.h_nr_running)
		pulled_task = -1;
	if (pulled_task) {
		idle_exit_fair(this_rq);
		this_rq->idle_stamp = 0;
	}
	return pulled_task;
}

/* The stopper of the busiest CPU pushes one running-queue task to push_cpu. */
int active_load_balance_cpu_stop(void *data) __no_thread_safety
{
	struct rq *busiest_rq = static_cast<struct rq *>(data);
	int busiest_cpu = cpu_of(busiest_rq);
	int target_cpu = busiest_rq->push_cpu;
	struct rq *target_rq = cpu_rq(target_cpu);
	struct task_struct *p = nullptr;
	struct sched_domain *sd;

	raw_spin_lock_irq(&busiest_rq->lock);
	if (unlikely(busiest_cpu != (int)smp_processor_id() || !busiest_rq->active_balance))
		goto out_unlock;
	if (busiest_rq->nr_running <= 1)
		goto out_unlock;
	BUG_ON(busiest_rq == target_rq);

	rcu_read_lock();
	for_each_domain(target_cpu, sd) {
		if ((sd->flags & SD_LOAD_BALANCE) &&
		    cpumask_test_cpu((unsigned int)busiest_cpu, sched_domain_span(sd)))
			break;
	}
	if (likely(sd)) {
		struct lb_env env = {
			.sd = sd,
			.src_rq = busiest_rq,
			.src_cpu = busiest_rq->cpu,
			.dst_cpu = target_cpu,
			.dst_rq = target_rq,
			.dst_grpmask = nullptr,
			.new_dst_cpu = 0,
			.idle = CPU_IDLE,
			.imbalance = 0,
			.cpus = nullptr,
			.flags = 0,
			.loop = 0,
			.loop_break = 0,
			.loop_max = 0,
			.tasks = {},
		};
		INIT_LIST_HEAD(&env.tasks);
		p = detach_one_task(&env);
	}
	rcu_read_unlock();
out_unlock:
	busiest_rq->active_balance = 0;
	raw_spin_unlock(&busiest_rq->lock);
	if (p)
		attach_one_task(target_rq, p);
	local_irq_enable();
	return 0;
}

/* From the scheduler tick. */
void trigger_load_balance(struct rq *rq)
{
	if (unlikely(!rcu_dereference(rq->sd)))
		return;
	if (time_after_eq(jiffies, rq->next_balance))
		raise_softirq(SCHED_SOFTIRQ);
	if (nohz_kick_needed(rq))
		nohz_balancer_kick();
}

/* The tickless-idle code stops this CPU's tick: it joins the CPUs balanced for by others. */
void nohz_balance_enter_idle(int cpu)
{
	if (!cpumask_test_cpu((unsigned int)cpu, cpu_active_mask))
		return;
	if (test_bit(NOHZ_TICK_STOPPED, &cpu_rq(cpu)->nohz_flags))
		return;
	if (!rcu_dereference(cpu_rq(cpu)->sd))
		return;
	cpumask_set_cpu((unsigned int)cpu, &nohz.idle_cpus_mask);
	atomic_inc(&nohz.nr_cpus);
	set_bit(NOHZ_TICK_STOPPED, &cpu_rq(cpu)->nohz_flags);
}

void set_cpu_sd_state_idle(void)
{
	int cpu = (int)smp_processor_id();
	rcu_read_lock();
	struct sched_domain *sd = rcu_dereference(per_cpu(sd_busy, cpu));
	if (sd && !sd->nohz_idle) {
		sd->nohz_idle = 1;
		atomic_dec(&sd->groups->sgc->nr_busy_cpus);
	}
	rcu_read_unlock();
}

void init_sched_fair_class(void)
{
	open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
	nohz.next_balance = jiffies;
	cpumask_clear(&nohz.idle_cpus_mask);
	(void)register_cpu_notifier(&sched_ilb_nb);
}

void init_task_runnable_average(struct task_struct *p)
{
	struct sched_avg *sa = &p->se.avg;
	u32 slice = (u32)(sched_slice(&task_rq(p)->cfs, &p->se) >> 10);

	sa->last_runnable_update = 0;
	sa->decay_count = 0;
	sa->runnable_avg_sum = sa->running_avg_sum = sa->avg_period = slice;
	sa->load_avg_contrib = sa->utilization_avg_contrib = 0;
	/* A new task counts as fully busy for its first slice. */
	__update_entity_load_avg_contrib(&p->se);
	__update_entity_utilization_avg_contrib(&p->se);
}

void __update_cpu_load(struct rq *this_rq, unsigned long this_load, unsigned long pending_updates)
{
	this_rq->nr_load_updates++;
	this_rq->cpu_load[0] = this_load;
	for (int i = 1, scale = 2; i < CPU_LOAD_IDX_MAX; i++, scale += scale) {
		unsigned long old_load =
			decay_load_missed(this_rq->cpu_load[i], pending_updates - 1, i);
		unsigned long new_load = this_load;
		/* Round up while rising, or a steady load would never be reached. */
		if (new_load > old_load)
			new_load += (unsigned long)scale - 1;
		this_rq->cpu_load[i] =
			(unsigned long)(((u64)old_load * (unsigned long)(scale - 1) + new_load) >> i);
	}
	sched_avg_update(this_rq);
}

void update_cpu_load_active(struct rq *this_rq)
{
	this_rq->last_load_update_tick = jiffies;
	__update_cpu_load(this_rq, this_rq->cfs.runnable_load_avg, 1);
}

void update_cpu_load_nohz(void)
{
	struct rq *this_rq = this_rq();
	unsigned long curr_jiffies = jiffies;

	if (curr_jiffies == this_rq->last_load_update_tick)
		return;

	unsigned long flags;
	raw_spin_lock_irqsave(&this_rq->lock, flags);
	unsigned long pending = curr_jiffies - this_rq->last_load_update_tick;
	if (pending) {
		this_rq->last_load_update_tick = curr_jiffies;
		/* The CPU was idle, so its load was 0 throughout. */
		__update_cpu_load(this_rq, 0, pending);
	}
	raw_spin_unlock_irqrestore(&this_rq->lock, flags);
}

unsigned long source_load(int cpu, int type)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long total = rq->cfs.runnable_load_avg;
	if (type == 0)
		return total;
	return min(rq->cpu_load[type - 1], total);
}

unsigned long target_load(int cpu, int type)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long total = rq->cfs.runnable_load_avg;
	if (type == 0)
		return total;
	return max(rq->cpu_load[type - 1], total);
}

void init_cfs_bandwidth(void) {}
void free_fair_sched_group(void) {}
void unregister_fair_sched_group(void) {}
int alloc_fair_sched_group(void) { return 1; }
void idle_enter_fair(struct rq *) {}
void idle_exit_fair(struct rq *) {}

const struct sched_class fair_sched_class = {
	.next = &idle_sched_class,
	.enqueue_task = enqueue_task_fair,
	.dequeue_task = dequeue_task_fair,
	.yield_task = yield_task_fair,
	.yield_to_task = yield_to_task_fair,
	.check_preempt_curr = check_preempt_wakeup,
	.pick_next_task = pick_next_task_fair,
	.put_prev_task = put_prev_task_fair,
	.select_task_rq = select_task_rq_fair,
	.migrate_task_rq = migrate_task_rq_fair,
	.task_waking = task_waking_fair,
	.task_woken = nullptr,
	.set_cpus_allowed = nullptr,
	.rq_online = rq_online_fair,
	.rq_offline = rq_offline_fair,
	.set_curr_task = set_curr_task_fair,
	.task_tick = task_tick_fair,
	.task_fork = task_fork_fair,
	.task_dead = nullptr,
	.switched_from = switched_from_fair,
	.switched_to = switched_to_fair,
	.prio_changed = prio_changed_fair,
	.get_rr_interval = get_rr_interval_fair,
	.update_curr = update_curr_fair,
};


} // extern "C"
