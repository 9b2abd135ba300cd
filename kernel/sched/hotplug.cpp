/*
 * The scheduler's side of CPU hotplug: run queues go online in their root
 * domain when their CPU comes up and offline when it goes down, the tasks
 * of a dying CPU move to the others, its load-average share is folded into
 * the global count, and the active mask follows the up and down requests.
 * migration_init registers the handlers as an early initcall.  Relies on
 * the run queues and root domains (sched.h, topology.cpp) and the CPU
 * notifier chain.
 */
#include "sched.h"
#include "fair.h"

#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/init.h>
#include <vexor/loadavg.h>
#include <vexor/notifier.h>
#include <vexor/sched_clock.h>
#include <vexor/string.h>

namespace {

/* The previous task handed to the pick while a dying CPU is emptied: it has nothing to put back. */
void put_prev_task_fake(struct rq *, struct task_struct *) {}

constinit const struct sched_class fake_sched_class = {
	.next = nullptr,
	.enqueue_task = nullptr,
	.dequeue_task = nullptr,
	.yield_task = nullptr,
	.yield_to_task = nullptr,
	.check_preempt_curr = nullptr,
	.pick_next_task = nullptr,
	.put_prev_task = put_prev_task_fake,
	.select_task_rq = nullptr,
	.migrate_task_rq = nullptr,
	.task_waking = nullptr,
	.task_woken = nullptr,
	.set_cpus_allowed = nullptr,
	.rq_online = nullptr,
	.rq_offline = nullptr,
	.set_curr_task = nullptr,
	.task_tick = nullptr,
	.task_fork = nullptr,
	.task_dead = nullptr,
	.switched_from = nullptr,
	.switched_to = nullptr,
	.prio_changed = nullptr,
	.get_rr_interval = nullptr,
	.update_curr = nullptr,
};

/* Only its class and priority are read; guarded by the dying run queue's lock. */
alignas(struct task_struct) unsigned char fake_task_storage[sizeof(struct task_struct)];

struct task_struct *fake_task()
{
	return reinterpret_cast<struct task_struct *>(fake_task_storage);
}

/* The class chain's pick, which always finds at least the stopper or the idle task. */
struct task_struct *pick_any(struct rq *rq, struct task_struct *prev)
{
again:
	for_each_class(cls) {
		struct task_struct *p = cls->pick_next_task(rq, prev);
		if (p == RETRY_TASK)
			goto again;
		if (p)
			return p;
	}
	BUG();
}

/*
 * Moves every task but the stopper off a dying CPU.  Called on that CPU
 * with its run-queue lock held and interrupts off, while stop-machine
 * holds the other CPU.
 */
void migrate_tasks(struct rq *rq) __requires(rq->lock)
	__no_thread_safety_because("__migrate_task may hand back another CPU's run queue locked in place of rq's")
{
	struct task_struct *stop = rq->stop;
	int dead_cpu = rq->cpu;

	/* The stopper runs this; hidden, it is not picked and moved. */
	rq->stop = nullptr;
	struct task_struct *fake = fake_task();
	fake->sched_class = &fake_sched_class;
	/* Less urgent than anything: the real-time pick must not try to pull for it. */
	fake->prio = MAX_PRIO;
	update_rq_clock(rq);

	while (rq->nr_running > 1) {
		struct task_struct *next = pick_any(rq, fake);
		BUG_ON(!next);
		next->sched_class->put_prev_task(rq, next);

		int dest_cpu = select_fallback_rq(dead_cpu, next);
		struct rq *rq2 = __migrate_task(rq, next, dest_cpu);
		if (rq2 != rq) {
			raw_spin_unlock(&rq2->lock);
			raw_spin_lock(&rq->lock);
		}
	}
	rq->stop = stop;
}

/* The dead CPU's last change of its active count, folded into the global one. */
void calc_load_migrate(struct rq *rq)
{
	long nr_active = (long)rq->nr_running + rq->nr_uninterruptible;
	long delta = nr_active - rq->calc_load_active;
	rq->calc_load_active = nr_active;
	if (delta)
		atomic_add((int)delta, &calc_load_tasks);
}

int migration_call(struct notifier *, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		rq->calc_load_update = calc_load_update;
		break;
	case CPU_ONLINE:
		raw_spin_lock_irqsave(&rq->lock, flags);
		if (rq->rd) {
			BUG_ON(!cpumask_test_cpu((unsigned int)cpu, &rq->rd->span));
			set_rq_online(rq);
		}
		raw_spin_unlock_irqrestore(&rq->lock, flags);
		break;
	case CPU_DYING:
		sched_ttwu_pending();
		raw_spin_lock_irqsave(&rq->lock, flags);
		if (rq->rd) {
			BUG_ON(!cpumask_test_cpu((unsigned int)cpu, &rq->rd->span));
			set_rq_offline(rq);
		}
		migrate_tasks(rq);
		BUG_ON(rq->nr_running != 1);
		raw_spin_unlock_irqrestore(&rq->lock, flags);
		break;
	case CPU_DEAD:
		calc_load_migrate(rq);
		break;
	default:
		break;
	}
	update_max_interval();
	return NOTIFY_OK;
}

int sched_cpu_active(struct notifier *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_STARTING:
		cpu_rq((int)cpu)->age_stamp = sched_clock_cpu((int)cpu);
		return NOTIFY_OK;
	case CPU_ONLINE:
	case CPU_DOWN_FAILED:
		set_cpu_active(cpu, true);
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

int sched_cpu_inactive(struct notifier *, unsigned long action, void *hcpu)
{
	if ((action & ~CPU_TASKS_FROZEN) != CPU_DOWN_PREPARE)
		return NOTIFY_DONE;
	set_cpu_active((unsigned int)(unsigned long)hcpu, false);
	return NOTIFY_OK;
}

constinit struct notifier migration_notifier = { .callback = migration_call, .next = nullptr, .priority = 10 };
constinit struct notifier sched_cpu_active_nb = { .callback = sched_cpu_active, .next = nullptr,
						  .priority = 0x7fffffff };
constinit struct notifier sched_cpu_inactive_nb = { .callback = sched_cpu_inactive, .next = nullptr,
						    .priority = -2147483647 };

int __init migration_init()
{
	void *cpu = reinterpret_cast<void *>((unsigned long)smp_processor_id());
	int err = migration_call(&migration_notifier, CPU_UP_PREPARE, cpu);
	BUG_ON(err == NOTIFY_BAD);
	/* Always NOTIFY_OK; registering links a block into a chain and cannot fail. */
	(void)migration_call(&migration_notifier, CPU_ONLINE, cpu);
	(void)register_cpu_notifier(&migration_notifier);
	(void)register_cpu_notifier(&sched_cpu_active_nb);
	(void)register_cpu_notifier(&sched_cpu_inactive_nb);
	return 0;
}

} // namespace

early_initcall(migration_init);
