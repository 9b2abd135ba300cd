/*
 * The in-kernel priority control: setting a task's policy and real-time
 * priority (sched_setscheduler and the unchecked form kernel threads use),
 * its nice value, and the effective priority the rt-mutex inheritance
 * boosts it to.  Each change takes the task's pi_lock and run-queue lock,
 * takes the task off its queue, changes class and priority, and puts it
 * back, telling the classes.  Relies on the scheduler core (sched.h), the
 * rt-mutex top-waiter queries and the capability test.
 */
#include "sched.h"

#include <vexor/sched_policy.h>
#include <vexor/rtmutex.h>
#include <vexor/capability.h>
#include <vexor/signal.h>
#include <vexor/errno.h>
#include <vexor/bug.h>
#include <vexor/hardirq.h>

namespace {

constexpr unsigned int RLIMIT_NICE = 13;
constexpr unsigned int RLIMIT_RTPRIO = 14;

bool valid_policy(int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_FIFO || policy == SCHED_RR ||
	       policy == SCHED_BATCH || policy == SCHED_IDLE;
}

bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

int normal_prio(const struct task_struct *p)
{
	if (rt_policy((int)p->policy))
		return MAX_RT_PRIO - 1 - (int)p->rt_priority;
	return p->static_prio;
}

const struct sched_class *class_of_prio(int prio)
{
	return rt_prio(prio) ? &rt_sched_class : &fair_sched_class;
}

void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class,
			 int oldprio)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		p->sched_class->switched_to(rq, p);
	} else if (oldprio != p->prio) {
		p->sched_class->prio_changed(rq, p, oldprio);
	}
}

void setscheduler_params(struct task_struct *p, int policy, int prio, long nice)
{
	if (policy == -1)
		policy = (int)p->policy;
	p->policy = (unsigned int)policy;
	if (!rt_policy(policy))
		p->static_prio = (int)NICE_TO_PRIO(nice);
	p->rt_priority = (unsigned int)prio;
	p->normal_prio = normal_prio(p);
	set_load_weight(p);
}

struct rq *lock_task(struct task_struct *p, unsigned long *flags) __no_thread_safety
{
	return task_rq_lock(p, flags);
}

/* Lock-free reads of the caller's limits (the leader's task lock is not needed for one word). */
unsigned long rlimit_of(const struct task_struct *p, unsigned int which)
{
	return p->signal ? task_rlimit(p, which) : RLIM_INFINITY;
}

int do_setscheduler(struct task_struct *p, int policy, int prio, long nice, bool reset_on_fork,
		    bool user, bool pi) __no_thread_safety
{
	BUG_ON(in_interrupt());
	bool keep_policy = policy < 0;
recheck:
	if (keep_policy) {
		policy = (int)p->policy;
		reset_on_fork = p->sched_reset_on_fork;
	} else if (!valid_policy(policy)) {
		return -EINVAL;
	}
	if (prio < 0 || prio > MAX_USER_RT_PRIO - 1)
		return -EINVAL;
	if (rt_policy(policy) != (prio != 0))
		return -EINVAL;

	if (user && !capable(CAP_SYS_NICE)) {
		if (!rt_policy(policy)) {
			if (nice < PRIO_TO_NICE(p->static_prio) && !can_nice(p, (int)nice))
				return -EPERM;
		} else {
			unsigned long limit = rlimit_of(p, RLIMIT_RTPRIO);
			if (policy != (int)p->policy && !limit)
				return -EPERM;
			if ((unsigned long)prio > p->rt_priority && (unsigned long)prio > limit)
				return -EPERM;
		}
		if (p->policy == SCHED_IDLE && policy != SCHED_IDLE &&
		    !can_nice(p, PRIO_TO_NICE(p->static_prio)))
			return -EPERM;
		/* FIXME: check_same_owner and cap_task_setscheduler, with credentials. */
		if (p->sched_reset_on_fork && !reset_on_fork)
			return -EPERM;
	}

	unsigned long flags;
	struct rq *rq = lock_task(p, &flags);
	if (p == rq->stop) {
		task_rq_unlock(rq, p, &flags);
		return -EINVAL;
	}
	if (policy == (int)p->policy) {
		bool same = rt_policy(policy) ? (unsigned int)prio == p->rt_priority
			  : (policy == SCHED_NORMAL || policy == SCHED_BATCH)
				? nice == PRIO_TO_NICE(p->static_prio)
				: true;
		if (same) {
			p->sched_reset_on_fork = reset_on_fork;
			task_rq_unlock(rq, p, &flags);
			return 0;
		}
	}
	if (keep_policy && policy != (int)p->policy) {
		task_rq_unlock(rq, p, &flags);
		goto recheck;
	}

	p->sched_reset_on_fork = reset_on_fork;
	int oldprio = p->prio;
	int newprio = MAX_RT_PRIO - 1 - prio;
	if (!rt_policy(policy))
		newprio = (int)NICE_TO_PRIO(nice);
	if (pi && rt_mutex_get_effective_prio(p, newprio) == oldprio) {
		/* A boosted task keeps running at its boost: only its parameters change. */
		setscheduler_params(p, policy, prio, nice);
		task_rq_unlock(rq, p, &flags);
		return 0;
	}

	bool queued = task_on_rq_queued(p);
	bool running = rq->curr == p;
	if (queued)
		dequeue_task(rq, p, 0);
	if (running)
		p->sched_class->put_prev_task(rq, p);

	const struct sched_class *prev_class = p->sched_class;
	setscheduler_params(p, policy, prio, nice);
	p->prio = pi ? rt_mutex_get_effective_prio(p, p->normal_prio) : p->normal_prio;
	p->sched_class = class_of_prio(p->prio);

	if (running)
		p->sched_class->set_curr_task(rq);
	if (queued)
		enqueue_task(rq, p, oldprio <= p->prio ? ENQUEUE_HEAD : 0);
	check_class_changed(rq, p, prev_class, oldprio);
	task_rq_unlock(rq, p, &flags);

	if (pi)
		rt_mutex_adjust_pi(p);
	if (rq->balance_callback)
		__balance_callback(rq);
	return 0;
}

int _sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param, bool check)
{
	bool reset = false;
	if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
		reset = true;
		policy &= ~SCHED_RESET_ON_FORK;
	}
	return do_setscheduler(p, policy, param->sched_priority, PRIO_TO_NICE(p->static_prio), reset,
			       check, true);
}

} // namespace

extern "C" int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param, true);
}

extern "C" int sched_setscheduler_nocheck(struct task_struct *p, int policy,
					  const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param, false);
}

extern "C" bool can_nice(const struct task_struct *p, int nice)
{
	unsigned long limit = 20 - nice;
	return limit <= rlimit_of(p, RLIMIT_NICE) || capable(CAP_SYS_NICE);
}

extern "C" int task_nice(const struct task_struct *p)
{
	return PRIO_TO_NICE(p->static_prio);
}

extern "C" void set_user_nice(struct task_struct *p, long nice) __no_thread_safety
{
	if (task_nice(p) == nice || nice < MIN_NICE || nice > MAX_NICE)
		return;
	unsigned long flags;
	struct rq *rq = lock_task(p, &flags);
	if (rt_policy((int)p->policy)) {
		p->static_prio = (int)NICE_TO_PRIO(nice);
		task_rq_unlock(rq, p, &flags);
		return;
	}
	bool queued = task_on_rq_queued(p);
	if (queued)
		dequeue_task(rq, p, 0);
	p->static_prio = (int)NICE_TO_PRIO(nice);
	set_load_weight(p);
	int old_prio = p->prio;
	p->normal_prio = normal_prio(p);
	/* A task boosted into the real-time range keeps its boost. */
	if (!rt_prio(p->prio))
		p->prio = p->normal_prio;
	int delta = p->prio - old_prio;
	if (queued) {
		enqueue_task(rq, p, 0);
		if (delta < 0 || (delta > 0 && rq->curr == p))
			resched_curr(rq);
	}
	task_rq_unlock(rq, p, &flags);
}

/* Caller holds p->pi_lock. */
extern "C" void rt_mutex_setprio(struct task_struct *p, int prio) __no_thread_safety
{
	BUG_ON(prio > MAX_PRIO);
	struct rq *rq = __task_rq_lock(p);

	if (unlikely(p == rq->idle)) {
		WARN_ON(p != rq->curr);
		WARN_ON(p->pi_blocked_on);
		__task_rq_unlock(rq);
		return;
	}

	int oldprio = p->prio;
	const struct sched_class *prev_class = p->sched_class;
	bool queued = task_on_rq_queued(p);
	bool running = rq->curr == p;
	if (queued)
		dequeue_task(rq, p, 0);
	if (running)
		p->sched_class->put_prev_task(rq, p);

	int enqueue_flag = 0;
	if (rt_prio(prio)) {
		/* Being de-boosted within the real-time range: at the head of its list. */
		if (oldprio < prio)
			enqueue_flag = ENQUEUE_HEAD;
		p->sched_class = &rt_sched_class;
	} else {
		if (rt_prio(oldprio))
			p->rt.timeout = 0;
		p->sched_class = &fair_sched_class;
	}
	p->prio = prio;

	if (running)
		p->sched_class->set_curr_task(rq);
	if (queued)
		enqueue_task(rq, p, enqueue_flag);
	check_class_changed(rq, p, prev_class, oldprio);
	__task_rq_unlock(rq);
	if (rq->balance_callback)
		__balance_callback(rq);
}
