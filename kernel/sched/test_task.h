/*
 * For in-kernel tests of the scheduler and the sleeping locks: a kernel task
 * made by hand on a static stack, of the given class, not yet queued.  With
 * a function it starts there when first switched to.  Include after the
 * scheduler's private header.
 */
#pragma once

#include <vexor/sched.h>
#include <vexor/string.h>
#include <asm/processor.h>

static inline struct task_struct *ktest_init_task(struct task_struct *p, union thread_union *stack, pid_t pid,
						  const char *name, const struct sched_class *cls,
						  void (*fn)(unsigned long), unsigned long arg)
{
	memset(p, 0, sizeof(*p));
	memset(stack, 0, sizeof(*stack));
	p->stack = stack;
	struct thread_info *ti = &stack->thread_info;
	ti->task = p;
	ti->cpu = smp_processor_id();
	ti->flags = current_thread_info()->flags & (1UL << TIF_FIXADE);
	*end_of_stack(p) = STACK_END_MAGIC;
	atomic_set(&p->usage, 2);
	p->flags = PF_KTHREAD;
	p->pid = pid;
	strlcpy(p->comm, name, sizeof(p->comm));
	p->static_prio = p->normal_prio = p->prio = 120;
	p->sched_class = cls;
	p->wake_cpu = (int)smp_processor_id();
	cpumask_set_cpu(smp_processor_id(), &p->cpus_allowed);
	p->nr_cpus_allowed = 1;
	raw_spin_lock_init(&p->pi_lock);
	p->pi_waiters = RB_ROOT;
	INIT_LIST_HEAD(&p->se.group_node);
	INIT_LIST_HEAD(&p->tasks);
	INIT_LIST_HEAD(&p->thread_group);
	/* The tick charges its time to a thread group: the creator's. */
	p->signal = current->signal;
	p->sighand = current->sighand;
	set_load_weight(p);
	if (fn)
		copy_thread(0, (unsigned long)fn, arg, p);
	return p;
}
