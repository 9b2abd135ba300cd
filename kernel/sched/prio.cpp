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
#include <vexor/cred.h>
#include <vexor/signal.h>
#include <vexor/errno.h>
#include <vexor/bug.h>
#include <vexor/hardirq.h>

namespace {

constexpr unsigned int RLIMIT_NICE = 13;
constexpr unsigned int RLIMIT_RTPRIO = 14;
/* The least deadline runtime: 1 << 10 ns, the resolution of the bandwidth tests. */
constexpr unsigned int DL_SCALE_BITS = 10;

bool dl_bandwidth_enabled() { return sysctl_sched_rt_runtime >= 0; }

bool valid_policy(int policy)
{
	return policy == SCHED_NORMAL || policy == SCHED_FIFO || policy == SCHED_RR ||
	       policy == SCHED_BATCH || policy == SCHED_IDLE || policy == SCHED_DEADLINE;
}

bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }
bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }

int normal_prio(const struct task_struct *p)
{
	if (dl_policy((int)p->policy))
		return MAX_DL_PRIO - 1;
	if (rt_policy((int)p->policy))
		return MAX_RT_PRIO - 1 - (int)p->rt_priority;
	return p->static_prio;
}

const struct sched_class *class_of_prio(int prio)
{
	if (dl_prio(prio))
		return &dl_sched_class;
	return rt_prio(prio) ? &rt_sched_class : &fair_sched_class;
}

void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class,
			 int oldprio)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		p->sched_class->switched_to(rq, p);
	} else if (oldprio != p->prio || dl_task(p)) {
		p->sched_class->prio_changed(rq, p, oldprio);
	}
}

/* The deadline parameters a user may ask for. */
bool __checkparam_dl(const struct sched_attr *attr)
{
	if (attr->sched_deadline == 0)
		return false;
	if (attr->sched_runtime < (1ULL << DL_SCALE_BITS))
		return false;
	if (attr->sched_deadline & (1ULL << 63) || attr->sched_period & (1ULL << 63))
		return false;
	if (attr->sched_period && attr->sched_period < attr->sched_deadline)
		return false;
	if (attr->sched_deadline < attr->sched_runtime)
		return false;
	return true;
}

bool dl_param_changed(const struct task_struct *p, const struct sched_attr *attr)
{
	const struct sched_dl_entity *dl_se = &p->dl;
	return dl_se->dl_runtime != attr->sched_runtime || dl_se->dl_deadline != attr->sched_deadline ||
	       dl_se->dl_period != attr->sched_period || dl_se->flags != attr->sched_flags;
}

void __setparam_dl(struct task_struct *p, const struct sched_attr *attr)
{
	struct sched_dl_entity *dl_se = &p->dl;
	dl_se->dl_runtime = attr->sched_runtime;
	dl_se->dl_deadline = attr->sched_deadline;
	dl_se->dl_period = attr->sched_period ? attr->sched_period : dl_se->dl_deadline;
	dl_se->flags = (unsigned int)attr->sched_flags;
	dl_se->dl_bw = to_ratio(dl_se->dl_period, dl_se->dl_runtime);
	/* A new instance is set up at the next enqueue. */
	dl_se->dl_throttled = 0;
	dl_se->dl_new = 1;
	dl_se->dl_yielded = 0;
}

void setscheduler_params(struct task_struct *p, const struct sched_attr *attr)
{
	int policy = (int)attr->sched_policy;
	if (policy == -1)
		policy = (int)p->policy;
	p->policy = (unsigned int)policy;
	if (dl_policy(policy))
		__setparam_dl(p, attr);
	else if (fair_policy(policy))
		p->static_prio = (int)NICE_TO_PRIO(attr->sched_nice);
	p->rt_priority = attr->sched_priority;
	p->normal_prio = normal_prio(p);
	set_load_weight(p);
}

/*
 * The deadline bandwidth the root domain still has room for, per CPU
 * times its active CPUs: whether replacing old_bw by new_bw overflows it.
 */
bool __dl_overflow(struct dl_bw *dl_b, int cpus, u64 old_bw, u64 new_bw)
{
	return dl_b->bw != ~0ULL && dl_b->bw * (u64)cpus < dl_b->total_bw - old_bw + new_bw;
}

/* Admission of p's new parameters; 0 or -EBUSY.  p's pi_lock and run-queue lock held. */
int dl_overflow(struct task_struct *p, int policy, const struct sched_attr *attr)
{
	struct dl_bw *dl_b = dl_bw_of((int)task_cpu(p));
	u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
	u64 runtime = attr->sched_runtime;
	u64 new_bw = dl_policy(policy) ? to_ratio(period, runtime) : 0;
	int err = -EBUSY;

	if (new_bw == p->dl.dl_bw)
		return 0;
	raw_spin_lock(&dl_b->lock);
	int cpus = dl_bw_cpus((int)task_cpu(p));
	if (dl_policy(policy) && !dl_task(p) && !__dl_overflow(dl_b, cpus, 0, new_bw)) {
		dl_b->total_bw += new_bw;
		err = 0;
	} else if (dl_policy(policy) && dl_task(p) && !__dl_overflow(dl_b, cpus, p->dl.dl_bw, new_bw)) {
		dl_b->total_bw = dl_b->total_bw - p->dl.dl_bw + new_bw;
		err = 0;
	} else if (!dl_policy(policy) && dl_task(p)) {
		dl_b->total_bw -= p->dl.dl_bw;
		err = 0;
	}
	raw_spin_unlock(&dl_b->lock);
	return err;
}

struct rq *lock_task(struct task_struct *p, unsigned long *flags) __acquires(p->pi_lock)
{
	return task_rq_lock(p, flags);
}

/* The caller acts as the target's owner: its effective uid is the target's effective or real one. */
bool check_same_owner(struct task_struct *p)
{
	const struct cred *cred = current_cred(), *pcred = get_task_cred(p);
	bool match = uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid);
	put_cred(pcred);
	return match;
}

/* Lock-free reads of the caller's limits (the leader's task lock is not needed for one word). */
unsigned long rlimit_of(const struct task_struct *p, unsigned int which)
{
	return p->signal ? task_rlimit(p, which) : RLIM_INFINITY;
}

int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user, bool pi)
{
	BUG_ON(in_interrupt());
	int policy = (int)attr->sched_policy;
	bool reset_on_fork;
	bool keep_policy = policy < 0;
recheck:
	if (keep_policy) {
		policy = (int)p->policy;
		reset_on_fork = p->sched_reset_on_fork;
	} else {
		reset_on_fork = (attr->sched_flags & SCHED_FLAG_RESET_ON_FORK) != 0;
		if (!valid_policy(policy))
			return -EINVAL;
	}
	if (attr->sched_flags & ~(u64)SCHED_FLAG_RESET_ON_FORK)
		return -EINVAL;
	if (attr->sched_priority > MAX_USER_RT_PRIO - 1)
		return -EINVAL;
	if (dl_policy(policy) && !__checkparam_dl(attr))
		return -EINVAL;
	if (rt_policy(policy) != (attr->sched_priority != 0))
		return -EINVAL;

	if (user && !capable(CAP_SYS_NICE)) {
		if (fair_policy(policy)) {
			if (attr->sched_nice < PRIO_TO_NICE(p->static_prio) && !can_nice(p, attr->sched_nice))
				return -EPERM;
		}
		if (rt_policy(policy)) {
			unsigned long limit = rlimit_of(p, RLIMIT_RTPRIO);
			if (policy != (int)p->policy && !limit)
				return -EPERM;
			if (attr->sched_priority > p->rt_priority && attr->sched_priority > limit)
				return -EPERM;
		}
		/* Reserving bandwidth takes the nice capability. */
		if (dl_policy(policy))
			return -EPERM;
		if (p->policy == SCHED_IDLE && policy != SCHED_IDLE &&
		    !can_nice(p, PRIO_TO_NICE(p->static_prio)))
			return -EPERM;
		if (!check_same_owner(p))
			return -EPERM;
		if (p->sched_reset_on_fork && !reset_on_fork)
			return -EPERM;
	}
	/* The capability rule binds the privileged caller too. */
	if (user) {
		int hook = cap_task_setscheduler(p);
		if (hook)
			return hook;
	}

	unsigned long flags;
	struct rq *rq = lock_task(p, &flags);
	rq_lock_held(rq);
	if (p == rq->stop) {
		task_rq_unlock(rq, p, &flags);
		return -EINVAL;
	}
	if (policy == (int)p->policy) {
		bool same = true;
		if (fair_policy(policy) && attr->sched_nice != PRIO_TO_NICE(p->static_prio))
			same = false;
		if (rt_policy(policy) && attr->sched_priority != p->rt_priority)
			same = false;
		if (dl_policy(policy) && dl_param_changed(p, attr))
			same = false;
		if (same) {
			p->sched_reset_on_fork = reset_on_fork;
			task_rq_unlock(rq, p, &flags);
			return 0;
		}
	}
	if (user && dl_bandwidth_enabled() && dl_policy(policy)) {
		/* Admission is per root domain: the task must be free to use all of it. */
		const struct cpumask *span = &rq->rd->span;
		if ((span->bits[0] & ~p->cpus_allowed.bits[0]) || rq->rd->dl_bw.bw == 0) {
			task_rq_unlock(rq, p, &flags);
			return -EPERM;
		}
	}
	if (keep_policy && policy != (int)p->policy) {
		task_rq_unlock(rq, p, &flags);
		goto recheck;
	}
	if ((dl_policy(policy) || dl_task(p)) && dl_overflow(p, policy, attr)) {
		task_rq_unlock(rq, p, &flags);
		return -EBUSY;
	}

	p->sched_reset_on_fork = reset_on_fork;
	int oldprio = p->prio;
	struct sched_attr params = *attr;
	params.sched_policy = (u32)policy;
	int newprio = dl_policy(policy) ? MAX_DL_PRIO - 1 : MAX_RT_PRIO - 1 - (int)attr->sched_priority;
	if (pi && rt_mutex_get_effective_prio(p, newprio) == oldprio) {
		/* A boosted task keeps running at its boost: only its parameters change. */
		setscheduler_params(p, &params);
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
	setscheduler_params(p, &params);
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
	struct sched_attr attr = {
		.size = SCHED_ATTR_SIZE_VER0,
		.sched_policy = (u32)policy,
		.sched_flags = 0,
		.sched_nice = PRIO_TO_NICE(p->static_prio),
		.sched_priority = (u32)param->sched_priority,
		.sched_runtime = 0,
		.sched_deadline = 0,
		.sched_period = 0,
	};
	if (param->sched_priority < 0)
		return -EINVAL;
	if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
		policy &= ~SCHED_RESET_ON_FORK;
		attr.sched_policy = (u32)policy;
	}
	return __sched_setscheduler(p, &attr, check, true);
}

} // namespace

extern "C" int sched_setattr(struct task_struct *p, const struct sched_attr *attr)
{
	return __sched_setscheduler(p, attr, true, true);
}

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

extern "C" void set_user_nice(struct task_struct *p, long nice)
{
	if (task_nice(p) == nice || nice < MIN_NICE || nice > MAX_NICE)
		return;
	unsigned long flags;
	struct rq *rq = lock_task(p, &flags);
	rq_lock_held(rq);
	if (rt_policy((int)p->policy) || dl_policy((int)p->policy)) {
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
extern "C" void rt_mutex_setprio(struct task_struct *p, int prio) __requires(p->pi_lock)
{
	BUG_ON(prio > MAX_PRIO);
	struct rq *rq = __task_rq_lock(p);
	rq_lock_held(rq);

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
	if (dl_prio(prio)) {
		/*
		 * Boosted when it is no deadline task itself, or its top waiter's
		 * deadline is earlier: it then runs on the waiter's parameters.
		 */
		struct task_struct *pi_task = rt_mutex_get_top_task(p);
		if (!dl_prio(p->normal_prio) ||
		    (pi_task && (s64)(pi_task->dl.deadline - p->dl.deadline) < 0)) {
			p->dl.dl_boosted = 1;
			enqueue_flag = ENQUEUE_REPLENISH;
		} else {
			p->dl.dl_boosted = 0;
		}
		p->sched_class = &dl_sched_class;
	} else if (rt_prio(prio)) {
		if (dl_prio(oldprio))
			p->dl.dl_boosted = 0;
		/* Being de-boosted within the real-time range: at the head of its list. */
		if (oldprio < prio)
			enqueue_flag = ENQUEUE_HEAD;
		p->sched_class = &rt_sched_class;
	} else {
		if (dl_prio(oldprio))
			p->dl.dl_boosted = 0;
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
