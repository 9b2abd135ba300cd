/*
 * The least of the root domains and of the scheduler's CPU-hotplug steps
 * that the deadline class needs before the scheduling domains exist: the
 * default root domain every run queue joins at start, its set-up (deadline
 * bandwidth, deadline heap, priority map), attaching a run queue and
 * bringing it online or offline through the classes, and the CPU notifiers
 * that mark a CPU active and its run queue online when it comes up.  The
 * root-domain functions are weak: the scheduling-domain code defines the
 * full forms and replaces them.
 * FIXME: remove this file once the scheduling domains, root domains and
 * the scheduler's hotplug notifiers are linked (they repeat these steps).
 */
#include "sched.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/cpu.h>
#include <vexor/init.h>
#include <vexor/notifier.h>

extern "C" {

__weak struct root_domain def_root_domain;

__weak int init_rootdomain(struct root_domain *rd)
{
	atomic_set(&rd->refcount, 0);
	atomic_set(&rd->rto_count, 0);
	cpumask_clear(&rd->span);
	cpumask_clear(&rd->online);
	rd->overload = false;
	cpumask_clear(&rd->dlo_mask);
	atomic_set(&rd->dlo_count, 0);
	cpumask_clear(&rd->rto_mask);
	init_dl_bw(&rd->dl_bw);
	if (cpudl_init(&rd->cpudl) != 0)
		return -ENOMEM;
	if (cpupri_init(&rd->cpupri) != 0) {
		cpudl_cleanup(&rd->cpudl);
		return -ENOMEM;
	}
	return 0;
}

__weak void init_defrootdomain(void)
{
	BUG_ON(init_rootdomain(&def_root_domain) != 0);
	atomic_set(&def_root_domain.refcount, 1);
}

/* Run-queue lock held. */
__weak void set_rq_online(struct rq *rq)
{
	if (rq->online)
		return;
	cpumask_set_cpu((unsigned int)rq->cpu, &rq->rd->online);
	rq->online = 1;
	for_each_class(cls)
		if (cls->rq_online)
			cls->rq_online(rq);
}

/* Run-queue lock held. */
__weak void set_rq_offline(struct rq *rq)
{
	if (!rq->online)
		return;
	for_each_class(cls)
		if (cls->rq_offline)
			cls->rq_offline(rq);
	cpumask_clear_cpu((unsigned int)rq->cpu, &rq->rd->online);
	rq->online = 0;
}

/*
 * Only the default root domain exists until the domains are built, and it
 * holds a reference of its own, so no root domain is released here.
 */
__weak void rq_attach_root(struct rq *rq, struct root_domain *rd) __no_thread_safety
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	if (rq->rd) {
		struct root_domain *old_rd = rq->rd;
		if (cpumask_test_cpu((unsigned int)rq->cpu, &old_rd->online))
			set_rq_offline(rq);
		cpumask_clear_cpu((unsigned int)rq->cpu, &old_rd->span);
		WARN_ON(atomic_sub_return(1, &old_rd->refcount) == 0);
	}
	atomic_inc(&rd->refcount);
	rq->rd = rd;
	cpumask_set_cpu((unsigned int)rq->cpu, &rd->span);
	if (cpumask_test_cpu((unsigned int)rq->cpu, cpu_active_mask))
		set_rq_online(rq);
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

} // extern "C"

namespace {

/* A CPU that came up is active first (before the other online notifiers). */
int pending_sched_cpu_active(struct notifier *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
	case CPU_DOWN_FAILED:
		set_cpu_active(cpu, true);
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

int pending_sched_cpu_inactive(struct notifier *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	if ((action & ~CPU_TASKS_FROZEN) == CPU_DOWN_PREPARE) {
		set_cpu_active(cpu, false);
		return NOTIFY_OK;
	}
	return NOTIFY_DONE;
}

/* The run queue of a CPU that came up joins its root domain's online CPUs. */
int pending_migration_call(struct notifier *, unsigned long action, void *hcpu) __no_thread_safety
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	if ((action & ~CPU_TASKS_FROZEN) == CPU_ONLINE) {
		struct rq *rq = cpu_rq(cpu);
		unsigned long flags;
		raw_spin_lock_irqsave(&rq->lock, flags);
		if (rq->rd) {
			BUG_ON(!cpumask_test_cpu(cpu, &rq->rd->span));
			set_rq_online(rq);
		}
		raw_spin_unlock_irqrestore(&rq->lock, flags);
	}
	return NOTIFY_OK;
}

constinit struct notifier pending_active_nb = {
	.callback = pending_sched_cpu_active,
	.next = nullptr,
	.priority = 0x7fffffff,
};

constinit struct notifier pending_inactive_nb = {
	.callback = pending_sched_cpu_inactive,
	.next = nullptr,
	.priority = -2147483647,
};

constinit struct notifier pending_migration_nb = {
	.callback = pending_migration_call,
	.next = nullptr,
	.priority = 10,
};

int pending_sched_hotplug_init()
{
	(void)register_cpu_notifier(&pending_migration_nb);
	(void)register_cpu_notifier(&pending_active_nb);
	(void)register_cpu_notifier(&pending_inactive_nb);
	return 0;
}

} // namespace

early_initcall(pending_sched_hotplug_init);
