/*
 * Pushing a queued task to another CPU, shared by the real-time and the
 * deadline classes: each keeps its own list of pushable tasks and its own
 * idea of a CPU where a task would run sooner (push_class), and this file
 * takes the run-queue locks in their order, checks again what a dropped
 * lock may have changed, and moves the task.  Relies on the queue
 * primitives of the core (sched.h).
 */
#include "sched.h"

#include <vexor/bug.h>
#include <vexor/cpumask.h>

extern "C" {

int double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
	if (likely(raw_spin_trylock(&busiest->lock)))
		return 0;
	if (busiest < this_rq) {
		raw_spin_unlock(&this_rq->lock);
		raw_spin_lock(&busiest->lock);
		raw_spin_lock(&this_rq->lock);
		return 1;
	}
	raw_spin_lock(&busiest->lock);
	return 0;
}

void double_unlock_balance(struct rq *this_rq, struct rq *busiest)
{
	raw_spin_unlock(&busiest->lock);
}

struct rq *find_lock_push_target(struct task_struct *task, struct rq *rq, const struct push_class *pc)
	__no_thread_safety_because("returns the target's run queue locked, or null")
{
	struct rq *target = nullptr;

	for (int tries = 0; tries < pc->max_tries; tries++) {
		int cpu = pc->find_cpu(task);
		if (cpu == -1 || cpu == rq->cpu)
			break;
		target = cpu_rq(cpu);
		if (pc->refuse_unlocked && !pc->takes(target, task)) {
			/* Its queue became as urgent meanwhile: no point in retrying. */
			target = nullptr;
			break;
		}
		if (double_lock_balance(rq, target)) {
			/* rq was dropped: the task may have moved, run or gone. */
			if (unlikely(task_rq(task) != rq ||
				     !cpumask_test_cpu((unsigned int)target->cpu, &task->cpus_allowed) ||
				     task_running(rq, task) || !task_on_rq_queued(task))) {
				double_unlock_balance(rq, target);
				target = nullptr;
				break;
			}
		}
		if (pc->takes(target, task))
			break;
		double_unlock_balance(rq, target);
		target = nullptr;
	}
	return target;
}

int push_one_task(struct rq *rq, const struct push_class *pc)
{
	if (!pc->overloaded(rq))
		return 0;
	struct task_struct *next_task = pc->pick_pushable(rq);
	if (!next_task)
		return 0;
	int ret = 0;

retry:
	if (WARN_ON(next_task == rq->curr))
		return 0;
	/* It runs before the current task here: it runs here, soon. */
	if (pc->runs_here_first(rq, next_task)) {
		resched_curr(rq);
		return 0;
	}

	get_task_struct(next_task);
	{
		struct rq *target = find_lock_push_target(next_task, rq, pc);
		if (!target) {
			struct task_struct *task = pc->pick_pushable(rq);
			if (task_cpu(next_task) == (unsigned int)rq->cpu && task == next_task)
				goto out;	/* still first and nowhere to go */
			if (!task)
				goto out;
			put_task_struct(next_task);
			next_task = task;
			goto retry;
		}
		rq_lock_held(target);
		deactivate_task(rq, next_task, 0);
		set_task_cpu(next_task, (unsigned int)target->cpu);
		activate_task(target, next_task, 0);
		ret = 1;
		resched_curr(target);
		double_unlock_balance(rq, target);
	}
out:
	put_task_struct(next_task);
	return ret;
}

} // extern "C"
