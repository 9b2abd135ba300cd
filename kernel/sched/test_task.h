/*
 * For in-kernel tests of the scheduler and the sleeping locks: a kernel task
 * made by hand on a static stack, of the given class, not yet queued.  With
 * a function it starts there when first switched to, and ends through
 * ktest_task_exit.  Include after the scheduler's private header.
 */
#pragma once

#include <vexor/bug.h>
#include <vexor/cred.h>
#include <vexor/jiffies.h>
#include <vexor/ktest.h>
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
	task_pi_init(p);
	INIT_LIST_HEAD(&p->se.group_node);
	INIT_LIST_HEAD(&p->tasks);
	INIT_LIST_HEAD(&p->thread_group);
	/* The tick charges its time to a thread group: the creator's. */
	p->signal = current->signal;
	p->sighand = current->sighand;
	/* Permission rules read a task's credentials: the creator's, for good (the task is never freed). */
	p->real_cred = get_cred(current->real_cred);
	p->cred = get_cred(current->cred);
	set_load_weight(p);
	if (fn)
		copy_thread(0, (unsigned long)fn, arg, p);
	return p;
}

/*
 * A normal task for the real class chain, with what the fair and the
 * real-time class look at set up as a fork would; bound to this CPU like
 * every hand-made task.
 */
static inline struct task_struct *ktest_init_normal_task(struct task_struct *p, union thread_union *stack, pid_t pid,
							 const char *name, void (*fn)(unsigned long), unsigned long arg)
{
	ktest_init_task(p, stack, pid, name, &fair_sched_class, fn, arg);
	p->policy = SCHED_NORMAL;
	RB_CLEAR_NODE(&p->se.run_node);
	INIT_LIST_HEAD(&p->rt.run_list);
	p->rt.time_slice = (unsigned int)sched_rr_timeslice;
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	return p;
}

/*
 * A fair task record for tests that drive the class's slots on a queue of
 * their own: it never runs, so only its thread_info (ti, zeroed like p by
 * the caller) stands for a stack.
 */
static inline void ktest_init_fair_record(struct task_struct *p, struct thread_info *ti, int nice,
					  unsigned int policy)
{
	p->stack = ti;
	ti->task = p;
	ti->cpu = smp_processor_id();
	p->static_prio = p->normal_prio = p->prio = 120 + nice;
	p->policy = policy;
	p->sched_class = &fair_sched_class;
	p->state = TASK_RUNNING;
	/* Charging adds to a thread group's timer: the creator's, as for a real task. */
	p->signal = current->signal;
	p->sighand = current->sighand;
	INIT_LIST_HEAD(&p->se.group_node);
	RB_CLEAR_NODE(&p->se.run_node);
	set_load_weight(p);
}

/* Ends the calling hand-made task: its last switch drops the scheduler's reference. */
[[noreturn]] static inline void ktest_task_exit(void)
{
	set_current_state(TASK_DEAD);
	schedule();
	BUG();
}

/*
 * From process 1: lets the hand-made tasks run until done() holds, or
 * secs seconds passed; whether done() held.
 */
template <typename Done> static inline bool ktest_run_until(Done done, unsigned int secs = 10)
{
	const unsigned long end = jiffies + secs * HZ;
	while (!done()) {
		if (!time_before(jiffies, end))
			return false;
		schedule();
	}
	return true;
}

/* Until at least n steps are in the trace, as ktest_run_until. */
static inline bool ktest_run_until_traced(unsigned int n, unsigned int secs = 10)
{
	return ktest_run_until([n] { return ktest_trace_len() >= n; }, secs);
}
