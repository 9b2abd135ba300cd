/*
 * The fair scheduling class: each CPU's fair queue orders its runnable
 * tasks by virtual runtime (run time scaled inversely to the load weight)
 * in a red-black tree with a cached leftmost node, and the leftmost runs
 * next, bent by the next, last and skip buddies.  Also here: per-entity
 * load averages and the per-CPU load history (arithmetic in pelt.cpp) and
 * the choice of CPU for waking and new tasks over the scheduling domains;
 * load balancing is in load_balance.cpp.  Every class slot runs with the
 * run-queue lock held and interrupts off unless its comment says not.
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
#include <vexor/rcupdate.h>
#include <vexor/sched_clock.h>
#include <vexor/spinlock.h>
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

void yield_task_fair(struct rq *rq) __requires(rq->lock)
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

bool yield_to_task_fair(struct rq *rq, struct task_struct *p, bool) __requires(rq->lock)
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

void switched_to_fair(struct rq *rq, struct task_struct *p) __requires(rq->lock)
{
	if (!task_on_rq_queued(p))
		return;
	if (rq->curr == p)
		resched_curr(rq);
	else
		check_preempt_curr(rq, p, 0);
}

void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio) __requires(rq->lock)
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
