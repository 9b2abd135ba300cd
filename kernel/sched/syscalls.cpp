/*
 * The scheduler's system calls: nice, the policy and parameter calls, the
 * attribute calls with their versioned record, affinity, yield, the
 * priority ranges and the round-robin interval; and the handlers of the
 * real-time bandwidth and round-robin slice sysctls.  The permission
 * rules and the changes themselves are the in-kernel priority control's
 * (prio.cpp); here are the copies across the user boundary and the task
 * look-up.
 */
#include "sched.h"

#include <vexor/sched_policy.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/mutex.h>
#include <vexor/pid.h>
#include <vexor/rcupdate.h>
#include <vexor/sysctl.h>
#include <vexor/time.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned int max_attr_size = 4096;	/* a page: the most a later version may add */

/* pid 0 is the caller.  Called under the RCU read lock. */
struct task_struct *find_process_by_pid(int pid)
{
	return pid ? find_task_by_vpid(pid) : current;
}

/* The task, with a reference, or null. */
struct task_struct *get_process(int pid)
{
	rcu_read_lock();
	struct task_struct *p = find_process_by_pid(pid);
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	return p;
}

class task_ref {
public:
	explicit task_ref(struct task_struct *p) : p_(p) {}
	~task_ref()
	{
		if (p_)
			put_task_struct(p_);
	}
	task_ref(const task_ref &) = delete;
	task_ref &operator=(const task_ref &) = delete;
	struct task_struct *get() const { return p_; }

private:
	struct task_struct *p_;
};

bool same_owner(struct task_struct *p)
{
	const struct cred *cred = current_cred(), *pcred = get_task_cred(p);
	bool match = uid_eq(cred->euid, pcred->euid) || uid_eq(cred->euid, pcred->uid);
	put_cred(pcred);
	return match;
}

long do_sched_setscheduler(int pid, int policy, unsigned long uparam)
{
	if (!uparam || pid < 0)
		return -EINVAL;
	struct sched_param lparam;
	if (copy_from_user(&lparam, user_ptr<struct sched_param>(uparam), sizeof(lparam)))
		return -EFAULT;
	task_ref p(get_process(pid));
	if (!p.get())
		return -ESRCH;
	return sched_setscheduler(p.get(), policy, &lparam);
}

/*
 * The attribute record of whatever version the caller knows: larger ones
 * must carry zeroes past ours; on refusal the caller learns our size.
 */
long sched_copy_attr(unsigned long uattr, struct sched_attr *attr)
{
	if (!access_ok(user_ptr<void>(uattr), SCHED_ATTR_SIZE_VER0))
		return -EFAULT;
	u32 size;
	if (copy_from_user(&size, user_ptr<u32>(uattr), sizeof(size)))
		return -EFAULT;
	if (size > max_attr_size)
		goto err_size;
	if (!size)
		size = SCHED_ATTR_SIZE_VER0;
	if (size < SCHED_ATTR_SIZE_VER0)
		goto err_size;
	for (u32 off = SCHED_ATTR_SIZE_VER0; off < size; off++) {
		u8 byte;
		if (copy_from_user(&byte, user_ptr<u8>(uattr + off), 1))
			return -EFAULT;
		if (byte)
			goto err_size;
	}
	if (copy_from_user(attr, user_ptr<struct sched_attr>(uattr), SCHED_ATTR_SIZE_VER0))
		return -EFAULT;
	attr->sched_nice = clamp_t(s32, attr->sched_nice, MIN_NICE, MAX_NICE);
	return 0;

err_size: {
	u32 ours = SCHED_ATTR_SIZE_VER0;
	(void)copy_to_user(user_ptr<u32>(uattr), &ours, sizeof(ours));
	return -E2BIG;
}
}

bool dl_bandwidth_on() { return sysctl_sched_rt_runtime >= 0; }

long sched_setaffinity_task(struct task_struct *p, const struct cpumask *in_mask)
{
	if (p->flags & PF_NO_SETAFFINITY)
		return -EINVAL;
	if (!same_owner(p)) {
		const struct cred *pcred = get_task_cred(p);
		bool may = ns_capable(pcred->user_ns, CAP_SYS_NICE);
		put_cred(pcred);
		if (!may)
			return -EPERM;
	}
	int hook = cap_task_setscheduler(p);
	if (hook)
		return hook;
	struct cpumask cpus_allowed, new_mask;
	cpumask_copy(&cpus_allowed, cpu_possible_mask);
	cpumask_and(&new_mask, in_mask, &cpus_allowed);

	/* A deadline task's bandwidth was admitted for its whole root domain. */
	if (dl_task(p) && dl_bandwidth_on()) {
		rcu_read_lock();
		bool covers = cpumask_subset(&task_rq(p)->rd->span, &new_mask);
		rcu_read_unlock();
		if (!covers)
			return -EBUSY;
	}
	for (;;) {
		int ret = set_cpus_allowed_ptr(p, &new_mask);
		if (ret)
			return ret;
		struct cpumask now;
		cpumask_copy(&now, cpu_possible_mask);
		if (cpumask_subset(&new_mask, &now))
			return 0;
		/* The possible CPUs changed meanwhile: restrict again. */
		cpumask_copy(&new_mask, &now);
	}
}

} // namespace

extern "C" {

long sched_setaffinity(int pid, const struct cpumask *in_mask)
{
	task_ref p(get_process(pid));
	if (!p.get())
		return -ESRCH;
	return sched_setaffinity_task(p.get(), in_mask);
}

long sched_getaffinity(int pid, struct cpumask *mask)
{
	rcu_read_lock();
	struct task_struct *p = find_process_by_pid(pid);
	if (!p) {
		rcu_read_unlock();
		return -ESRCH;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	cpumask_and(mask, &p->cpus_allowed, cpu_active_mask);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	rcu_read_unlock();
	return 0;
}

long SyS_nice(int increment)
{
	increment = clamp_t(int, increment, -40, 40);
	int nice = clamp_t(int, task_nice(current) + increment, MIN_NICE, MAX_NICE);
	if (increment < 0 && !can_nice(current, nice))
		return -EPERM;
	int hook = cap_task_setnice(current, nice);
	if (hook)
		return hook;
	set_user_nice(current, nice);
	return 0;
}

long SyS_sched_setscheduler(int pid, int policy, unsigned long param)
{
	if (policy < 0)
		return -EINVAL;
	return do_sched_setscheduler(pid, policy, param);
}

long SyS_sched_setparam(int pid, unsigned long param)
{
	return do_sched_setscheduler(pid, -1, param);
}

long SyS_sched_getscheduler(int pid)
{
	if (pid < 0)
		return -EINVAL;
	rcu_read_lock();
	struct task_struct *p = find_process_by_pid(pid);
	long ret = -ESRCH;
	if (p)
		ret = (long)p->policy | (p->sched_reset_on_fork ? SCHED_RESET_ON_FORK : 0);
	rcu_read_unlock();
	return ret;
}

long SyS_sched_getparam(int pid, unsigned long param)
{
	if (!param || pid < 0)
		return -EINVAL;
	struct sched_param lp = {};
	rcu_read_lock();
	struct task_struct *p = find_process_by_pid(pid);
	if (!p) {
		rcu_read_unlock();
		return -ESRCH;
	}
	if (p->policy == SCHED_FIFO || p->policy == SCHED_RR)
		lp.sched_priority = (int)p->rt_priority;
	rcu_read_unlock();
	return copy_to_user(user_ptr<struct sched_param>(param), &lp, sizeof(lp)) ? -EFAULT : 0;
}

long sys_sched_setattr(int pid, unsigned long uattr, unsigned int flags)
{
	if (!uattr || pid < 0 || flags)
		return -EINVAL;
	struct sched_attr attr;
	long ret = sched_copy_attr(uattr, &attr);
	if (ret)
		return ret;
	if ((int)attr.sched_policy < 0)
		return -EINVAL;
	task_ref p(get_process(pid));
	if (!p.get())
		return -ESRCH;
	return sched_setattr(p.get(), &attr);
}

long SyS_sched_getattr(int pid, unsigned long uattr, unsigned int size, unsigned int flags)
{
	if (!uattr || pid < 0 || size > max_attr_size || size < SCHED_ATTR_SIZE_VER0 || flags)
		return -EINVAL;
	struct sched_attr attr = {};
	attr.size = SCHED_ATTR_SIZE_VER0;
	rcu_read_lock();
	struct task_struct *p = find_process_by_pid(pid);
	if (!p) {
		rcu_read_unlock();
		return -ESRCH;
	}
	attr.sched_policy = p->policy;
	if (p->sched_reset_on_fork)
		attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
	if (p->policy == SCHED_DEADLINE) {
		attr.sched_priority = p->rt_priority;
		attr.sched_runtime = p->dl.dl_runtime;
		attr.sched_deadline = p->dl.dl_deadline;
		attr.sched_period = p->dl.dl_period;
		attr.sched_flags = p->dl.flags;
	} else if (p->policy == SCHED_FIFO || p->policy == SCHED_RR) {
		attr.sched_priority = p->rt_priority;
	} else {
		attr.sched_nice = task_nice(p);
	}
	rcu_read_unlock();
	if (!access_ok(user_ptr<void>(uattr), size))
		return -EFAULT;
	if (copy_to_user(user_ptr<struct sched_attr>(uattr), &attr, sizeof(attr)))
		return -EFAULT;
	return 0;
}

long sys_sched_setaffinity(int pid, unsigned int len, unsigned long user_mask)
{
	struct cpumask mask;
	cpumask_clear(&mask);
	unsigned int n = len < sizeof(mask.bits[0]) ? len : (unsigned int)sizeof(mask.bits[0]);
	if (copy_from_user(&mask.bits[0], user_ptr<void>(user_mask), n))
		return -EFAULT;
	return sched_setaffinity(pid, &mask);
}

long sys_sched_getaffinity(int pid, unsigned int len, unsigned long user_mask)
{
	if ((u64)len * 8 < nr_cpu_ids || (len & (sizeof(unsigned long) - 1)))
		return -EINVAL;
	struct cpumask mask;
	cpumask_clear(&mask);
	long ret = sched_getaffinity(pid, &mask);
	if (ret)
		return ret;
	unsigned int n = len < sizeof(mask.bits[0]) ? len : (unsigned int)sizeof(mask.bits[0]);
	if (copy_to_user(user_ptr<void>(user_mask), &mask.bits[0], n))
		return -EFAULT;
	return n;
}

/* The class's yield, then a switch: yield() is exactly that. */
long sys_sched_yield(void)
{
	yield();
	return 0;
}

long SyS_sched_get_priority_max(int policy)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return MAX_USER_RT_PRIO - 1;
	case SCHED_DEADLINE:
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
		return 0;
	}
	return -EINVAL;
}

long sys_sched_get_priority_min(int policy)
{
	switch (policy) {
	case SCHED_FIFO:
	case SCHED_RR:
		return 1;
	case SCHED_DEADLINE:
	case SCHED_NORMAL:
	case SCHED_BATCH:
	case SCHED_IDLE:
		return 0;
	}
	return -EINVAL;
}

long sys_sched_rr_get_interval(int pid, unsigned long interval)
{
	if (pid < 0)
		return -EINVAL;
	rcu_read_lock();
	struct task_struct *p = find_process_by_pid(pid);
	if (!p) {
		rcu_read_unlock();
		return -ESRCH;
	}
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	rq_lock_held(rq);
	unsigned int time_slice = p->sched_class->get_rr_interval ? p->sched_class->get_rr_interval(rq, p) : 0;
	task_rq_unlock(rq, p, &flags);
	rcu_read_unlock();
	struct timespec t;
	jiffies_to_timespec(time_slice, &t);
	return copy_to_user(user_ptr<struct timespec>(interval), &t, sizeof(t)) ? -EFAULT : 0;
}

long sys_nice(int increment) __attribute__((alias("SyS_nice")));
long sys_sched_setscheduler(int pid, int policy, unsigned long param) __attribute__((alias("SyS_sched_setscheduler")));
long sys_sched_setparam(int pid, unsigned long param) __attribute__((alias("SyS_sched_setparam")));
long sys_sched_getscheduler(int pid) __attribute__((alias("SyS_sched_getscheduler")));
long sys_sched_getparam(int pid, unsigned long param) __attribute__((alias("SyS_sched_getparam")));
long sys_sched_getattr(int pid, unsigned long uattr, unsigned int size, unsigned int flags)
	__attribute__((alias("SyS_sched_getattr")));
long sys_sched_get_priority_max(int policy) __attribute__((alias("SyS_sched_get_priority_max")));

} // extern "C"

namespace {

DEFINE_MUTEX(rt_sysctl_mutex);
DEFINE_MUTEX(rr_sysctl_mutex);

u64 global_rt_runtime_ns()
{
	return sysctl_sched_rt_runtime < 0 ? RUNTIME_INF : (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC;
}

u64 global_rt_period_ns() { return (u64)sysctl_sched_rt_period * NSEC_PER_USEC; }

int rt_global_validate()
{
	if (sysctl_sched_rt_period <= 0)
		return -EINVAL;
	if (sysctl_sched_rt_runtime != -1 &&
	    (unsigned int)sysctl_sched_rt_runtime > (unsigned int)sysctl_sched_rt_period)
		return -EINVAL;
	return 0;
}

/* The admitted deadline tasks must still fit under the new limit on every root domain. */
int dl_global_validate()
{
	u64 new_bw = to_ratio(global_rt_period_ns(), global_rt_runtime_ns());
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct dl_bw *dl_b = dl_bw_of((int)cpu);
		unsigned long flags;
		raw_spin_lock_irqsave(&dl_b->lock, flags);
		bool fits = new_bw >= dl_b->total_bw;
		raw_spin_unlock_irqrestore(&dl_b->lock, flags);
		if (!fits)
			return -EBUSY;
	}
	return 0;
}

void rt_do_global()
{
	u64 runtime = global_rt_runtime_ns();
	unsigned long flags;
	raw_spin_lock_irqsave(&def_rt_bandwidth.rt_runtime_lock, flags);
	def_rt_bandwidth.rt_runtime = runtime;
	def_rt_bandwidth.rt_period = (ktime_t)global_rt_period_ns();
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct rt_rq *rt_rq = &cpu_rq(cpu)->rt;
		raw_spin_lock(&rt_rq->rt_runtime_lock);
		rt_rq->rt_runtime = runtime;
		raw_spin_unlock(&rt_rq->rt_runtime_lock);
	}
	raw_spin_unlock_irqrestore(&def_rt_bandwidth.rt_runtime_lock, flags);
}

void dl_do_global()
{
	u64 period = global_rt_period_ns(), runtime = global_rt_runtime_ns();
	raw_spin_lock_irq(&def_dl_bandwidth.dl_runtime_lock);
	def_dl_bandwidth.dl_period = period;
	def_dl_bandwidth.dl_runtime = runtime;
	raw_spin_unlock_irq(&def_dl_bandwidth.dl_runtime_lock);

	u64 new_bw = runtime == RUNTIME_INF ? ~0ULL : to_ratio(period, runtime);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct dl_bw *dl_b = dl_bw_of((int)cpu);
		unsigned long flags;
		raw_spin_lock_irqsave(&dl_b->lock, flags);
		dl_b->bw = new_bw;
		raw_spin_unlock_irqrestore(&dl_b->lock, flags);
	}
}

} // namespace

extern "C" {

int sched_rt_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&rt_sysctl_mutex);
	int old_period = sysctl_sched_rt_period;
	int old_runtime = sysctl_sched_rt_runtime;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write) {
		ret = rt_global_validate();
		if (!ret)
			ret = dl_global_validate();
		if (!ret) {
			rt_do_global();
			dl_do_global();
		}
	}
	if (ret) {
		sysctl_sched_rt_period = old_period;
		sysctl_sched_rt_runtime = old_runtime;
	}
	mutex_unlock(&rt_sysctl_mutex);
	return ret;
}

/* Written in milliseconds, kept in ticks; 0 or less is the default slice. */
int sched_rr_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	mutex_lock(&rr_sysctl_mutex);
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write)
		sched_rr_timeslice = sched_rr_timeslice <= 0 ? RR_TIMESLICE
							     : (int)__msecs_to_jiffies((unsigned int)sched_rr_timeslice);
	mutex_unlock(&rr_sysctl_mutex);
	return ret;
}

} // extern "C"
