/*
 * The blocking side of RCU and its threads: the grace-period thread of
 * each flavour (spawned by an early initcall), synchronize_sched and
 * friends, expedited grace periods, barriers, the suspend notifier and
 * the "rcutree." parameters.  Relies on kthreads, wait queues,
 * completions, mutexes, the CPU-hotplug lock, cross-CPU calls and the
 * CPU stopper.  The power-management notifier chain is reached through a
 * weak reference until its owner is linked: without the chain nothing
 * ever sends suspend notifications.
 */
#define MODULE_PARAM_PREFIX "rcutree."
#include "tree.h"

#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/kthread.h>
#include <vexor/moduleparam.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/sched_policy.h>
#include <vexor/smp.h>
#include <vexor/stop_machine.h>

#define PM_HIBERNATION_PREPARE 0x0001ul
#define PM_POST_HIBERNATION 0x0002ul
#define PM_SUSPEND_PREPARE 0x0003ul
#define PM_POST_SUSPEND 0x0004ul

extern "C" {
int register_pm_notifier(struct notifier *nb);
int rcu_pm_notify(struct notifier *self, unsigned long action, void *hcpu);
int rcu_spawn_gp_kthread(void);
}

module_param(blimit, long, 0444);
module_param(qhimark, long, 0444);
module_param(qlowmark, long, 0444);
module_param(jiffies_till_first_fqs, ulong, 0644);
module_param(jiffies_till_next_fqs, ulong, 0644);
module_param(jiffies_till_sched_qs, ulong, 0644);
module_param(kthread_prio, int, 0644);
module_param(rcu_fanout_leaf, int, 0444);
module_param(rcu_fanout_exact, bool, 0444);
module_param(dump_tree, bool, 0444);

extern "C" {
atomic_t rcu_expedited_nesting = ATOMIC_INIT(0);
}

namespace {

template <typename T> inline T rd(const T &x) { return __atomic_load_n(&x, __ATOMIC_RELAXED); }
inline void full_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline bool cmp_ge(u32 a, u32 b) { return static_cast<s32>(a - b) >= 0; }

int rcu_gp_kthread(void *arg)
{
	struct rcu_state *rsp = static_cast<struct rcu_state *>(arg);
	struct rcu_node *rnp = &rsp->node[0];
	for (;;) {
		for (;;) {
			__atomic_store_n(&rsp->gp_state, RCU_GP_WAIT_GPS, __ATOMIC_RELAXED);
			(void)_cond_resched();
			(void)wait_event_interruptible(rsp->gp_wq, rd(rsp->gp_flags) & RCU_GP_FLAG_INIT);
			if (rcu_gp_init(rsp))
				break;
			(void)rcu_voluntary_qs();
			rsp->gp_activity = jiffies;
			WARN_ON(signal_pending(current));
		}
		bool first = true;
		if (jiffies_till_first_fqs > 1000)
			jiffies_till_first_fqs = 1000;
		unsigned long j = jiffies_till_first_fqs;
		long ret = 0;
		for (;;) {
			if (!ret)
				rsp->jiffies_force_qs = jiffies + j;
			__atomic_store_n(&rsp->gp_state, RCU_GP_WAIT_FQS, __ATOMIC_RELAXED);
			(void)_cond_resched();
			ret = wait_event_interruptible_timeout(rsp->gp_wq,
							       (rd(rsp->gp_flags) & RCU_GP_FLAG_FQS) || !rd(rnp->qsmask),
							       static_cast<long>(j));
			if (rcu_gp_fqs_done(rsp))
				break;
			if (cmp_ge(static_cast<u32>(jiffies), static_cast<u32>(rsp->jiffies_force_qs)) ||
			    (rd(rsp->gp_flags) & RCU_GP_FLAG_FQS)) {
				rcu_gp_fqs(rsp, first);
				first = false;
				(void)rcu_voluntary_qs();
				rsp->gp_activity = jiffies;
			} else {
				(void)rcu_voluntary_qs();
				rsp->gp_activity = jiffies;
				WARN_ON(signal_pending(current));
			}
			if (jiffies_till_next_fqs > 1000)
				jiffies_till_next_fqs = 1000;
			else if (jiffies_till_next_fqs < 1)
				jiffies_till_next_fqs = 1;
			j = jiffies_till_next_fqs;
		}
		rcu_gp_cleanup(rsp);
	}
	return 0;
}

int synchronize_sched_expedited_cpu_stop(void *)
{
	full_mb();
	return 0;
}

void _rcu_barrier(struct rcu_state *rsp)
{
	u32 snap = rd(rsp->n_barrier_done);
	mutex_lock(&rsp->barrier_mutex);
	full_mb();
	/* A whole barrier began and ended while we waited: it covers our callbacks too. */
	if (cmp_ge(rd(rsp->n_barrier_done), (snap + 3) & ~1u)) {
		full_mb();
		mutex_unlock(&rsp->barrier_mutex);
		return;
	}
	__atomic_store_n(&rsp->n_barrier_done, rsp->n_barrier_done + 1, __ATOMIC_RELAXED);
	WARN_ON_ONCE((rsp->n_barrier_done & 1) != 1);
	full_mb();
	init_completion(&rsp->barrier_completion);
	atomic_set(&rsp->barrier_cpu_count, 1);
	get_online_cpus();
	int cpu;
	for_each_possible_cpu(cpu) {
		if (!cpu_online(static_cast<unsigned int>(cpu)))
			continue;
		/* The CPU is online and held so by the hotplug lock: the call cannot fail. */
		if (rd(per_cpu_ptr(rsp->rda, cpu)->qlen))
			WARN_ON_ONCE(smp_call_function_single(cpu, rcu_barrier_func, rsp, 1));
	}
	put_online_cpus();
	if (atomic_dec_and_test(&rsp->barrier_cpu_count))
		complete(&rsp->barrier_completion);
	full_mb();
	__atomic_store_n(&rsp->n_barrier_done, rsp->n_barrier_done + 1, __ATOMIC_RELAXED);
	WARN_ON_ONCE((rsp->n_barrier_done & 1) != 0);
	full_mb();
	wait_for_completion(&rsp->barrier_completion);
	mutex_unlock(&rsp->barrier_mutex);
}

void sync_common(call_rcu_func_t crf)
{
	(void)_cond_resched();
	if (num_online_cpus() <= 1)
		return;
	if (rcu_gp_is_expedited())
		synchronize_sched_expedited();
	else
		wait_rcu_gp(crf);
}

struct notifier rcu_pm_nb = { .callback = rcu_pm_notify, .next = nullptr, .priority = 0 };

} // namespace

extern "C" {

void wakeme_after_rcu(struct rcu_head *head)
{
	complete(&container_of(head, struct rcu_synchronize, head)->completion);
}

void wait_rcu_gp(call_rcu_func_t crf)
{
	struct rcu_synchronize rcu;
	init_completion(&rcu.completion);
	crf(&rcu.head, wakeme_after_rcu);
	wait_for_completion(&rcu.completion);
}

void synchronize_sched(void) { sync_common(call_rcu_sched); }
void synchronize_rcu_bh(void) { sync_common(call_rcu_bh); }
void synchronize_rcu_expedited(void) { synchronize_sched_expedited(); }
void rcu_barrier(void) { _rcu_barrier(&rcu_sched_state); }
void rcu_barrier_sched(void) { _rcu_barrier(&rcu_sched_state); }
void rcu_barrier_bh(void) { _rcu_barrier(&rcu_bh_state); }

unsigned long get_state_synchronize_rcu(void)
{
	full_mb();
	return __atomic_load_n(&rcu_sched_state.gpnum, __ATOMIC_ACQUIRE);
}

void cond_synchronize_rcu(unsigned long oldstate)
{
	u32 newstate = __atomic_load_n(&rcu_sched_state.completed, __ATOMIC_ACQUIRE);
	if (static_cast<s32>(static_cast<u32>(oldstate) - newstate) < 0)
		return;
	synchronize_sched();
}

bool rcu_gp_is_expedited(void)
{
	return rd(rcu_expedited) || atomic_read(&rcu_expedited_nesting);
}

void rcu_expedite_gp(void) { atomic_inc(&rcu_expedited_nesting); }
void rcu_unexpedite_gp(void) { atomic_dec(&rcu_expedited_nesting); }

void synchronize_sched_expedited(void)
{
	struct rcu_state *rsp = &rcu_sched_state;
	if (static_cast<s32>(atomic_read(&rsp->expedited_start) - atomic_read(&rsp->expedited_done)) >=
	    0x1fffffff) {
		wait_rcu_gp(call_rcu_sched);
		atomic_inc(&rsp->expedited_wrap);
		return;
	}
	int snap = atomic_inc_return(&rsp->expedited_start);
	int firstsnap = snap;
	if (!try_get_online_cpus()) {
		wait_rcu_gp(call_rcu_sched);
		atomic_inc(&rsp->expedited_normal);
		return;
	}
	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	struct cpumask cm = {};
	int cpu;
	for_each_online_cpu(cpu) {
		if (static_cast<unsigned int>(cpu) == smp_processor_id())
			continue;
		if (atomic_add_return(0, &per_cpu(rcu_dynticks, cpu).dynticks) & 1)
			cpumask_set_cpu(static_cast<unsigned int>(cpu), &cm);
	}
	if (!cpumask_empty(&cm)) {
		int trycount = 0;
		while (try_stop_cpus(&cm, synchronize_sched_expedited_cpu_stop, nullptr) == -EAGAIN) {
			put_online_cpus();
			atomic_inc(&rsp->expedited_tryfail);
			if (static_cast<s32>(atomic_read(&rsp->expedited_done) - firstsnap) >= 0) {
				full_mb();
				atomic_inc(&rsp->expedited_workdone1);
				return;
			}
			if (trycount++ < 10) {
				udelay(static_cast<unsigned long>(trycount) * num_online_cpus());
			} else {
				wait_rcu_gp(call_rcu_sched);
				atomic_inc(&rsp->expedited_normal);
				return;
			}
			if (static_cast<s32>(atomic_read(&rsp->expedited_done) - firstsnap) >= 0) {
				full_mb();
				atomic_inc(&rsp->expedited_workdone2);
				return;
			}
			if (!try_get_online_cpus()) {
				wait_rcu_gp(call_rcu_sched);
				atomic_inc(&rsp->expedited_normal);
				return;
			}
			snap = atomic_read(&rsp->expedited_start);
			full_mb();
		}
		atomic_inc(&rsp->expedited_stoppedcpus);
	}
	int s;
	do {
		atomic_inc(&rsp->expedited_done_tries);
		s = atomic_read(&rsp->expedited_done);
		if (static_cast<s32>(s - snap) >= 0) {
			full_mb();
			atomic_inc(&rsp->expedited_done_lost);
			break;
		}
	} while (atomic_cmpxchg(&rsp->expedited_done, s, snap) != s);
	atomic_inc(&rsp->expedited_done_exit);
	put_online_cpus();
}

int rcu_pm_notify(struct notifier *, unsigned long action, void *)
{
	switch (action) {
	case PM_HIBERNATION_PREPARE:
	case PM_SUSPEND_PREPARE:
		if (nr_cpu_ids <= 256)
			rcu_expedite_gp();
		break;
	case PM_POST_HIBERNATION:
	case PM_POST_SUSPEND:
		if (nr_cpu_ids <= 256)
			rcu_unexpedite_gp();
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

void rcu_register_pm_notifier(void)
{
	(void)register_pm_notifier(&rcu_pm_nb);
}

int rcu_spawn_gp_kthread(void)
{
	int kthread_prio_in = kthread_prio;
	if (kthread_prio < 0)
		kthread_prio = 0;
	else if (kthread_prio > 99)
		kthread_prio = 99;
	if (kthread_prio != kthread_prio_in)
		pr_alert("rcu_spawn_gp_kthread(): Limited prio to %d from %d\n", kthread_prio, kthread_prio_in);
	rcu_scheduler_fully_active = true;
	for (struct rcu_state *rsp = rcu_struct_flavors; rsp; rsp = rsp->next_flavor) {
		struct task_struct *t = kthread_create_on_node(rcu_gp_kthread, rsp, -1, "%s", rsp->name);
		BUG_ON(IS_ERR(t));
		unsigned long flags;
		raw_spin_lock_irqsave(&rsp->node[0].lock, flags);
		rsp->gp_kthread = t;
		if (kthread_prio) {
			struct sched_param sp = { .sched_priority = kthread_prio };
			(void)sched_setscheduler_nocheck(t, SCHED_FIFO, &sp);
		}
		raw_spin_unlock_irqrestore(&rsp->node[0].lock, flags);
		wake_up_process(t);
	}
	return 0;
}
early_initcall(rcu_spawn_gp_kthread);

} // extern "C"
