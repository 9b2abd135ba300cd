/*
 * The stop class, first in the class chain: its only task is the run
 * queue's stopper thread, which therefore preempts anything on its CPU at
 * the next scheduling point and never moves to another CPU.  To user space
 * the stopper looks like a FIFO task of the highest real-time priority.
 * Relies on the core's queue primitives and the in-kernel priority control.
 */
#include "sched.h"

#include <vexor/cputime.h>
#include <vexor/bug.h>
#include <vexor/sched_policy.h>

namespace {

int select_task_rq_stop(struct task_struct *p, int cpu, int sd_flag, int flags)
{
	return (int)task_cpu(p);
}

/* Nothing outranks the stopper; the core already preempted the others for it. */
void check_preempt_curr_stop(struct rq *rq, struct task_struct *p, int flags) {}

void put_prev_task_stop(struct rq *rq, struct task_struct *prev)
{
	struct task_struct *curr = rq->curr;
	s64 delta_exec = (s64)(rq->clock_task - curr->se.exec_start);
	if (unlikely(delta_exec < 0))
		delta_exec = 0;
	curr->se.sum_exec_runtime += (u64)delta_exec;
	account_group_exec_runtime(curr, (u64)delta_exec);
	curr->se.exec_start = rq->clock_task;
}

struct task_struct *pick_next_task_stop(struct rq *rq, struct task_struct *prev)
{
	struct task_struct *stop = rq->stop;
	if (!stop || !task_on_rq_queued(stop))
		return nullptr;
	prev->sched_class->put_prev_task(rq, prev);
	stop->se.exec_start = rq->clock_task;
	return stop;
}

void enqueue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
	add_nr_running(rq, 1);
}

void dequeue_task_stop(struct rq *rq, struct task_struct *p, int flags)
{
	sub_nr_running(rq, 1);
}

/* A stopper never yields, and no task changes into or within this class. */
void yield_task_stop(struct rq *rq)
{
	BUG();
}

void set_curr_task_stop(struct rq *rq)
{
	rq->stop->se.exec_start = rq->clock_task;
}

void task_tick_stop(struct rq *rq, struct task_struct *curr, int queued) {}

void switched_to_stop(struct rq *rq, struct task_struct *p)
{
	BUG();
}

void prio_changed_stop(struct rq *rq, struct task_struct *p, int oldprio)
{
	BUG();
}

unsigned int get_rr_interval_stop(struct rq *rq, struct task_struct *task)
{
	return 0;
}

void update_curr_stop(struct rq *rq) {}

} // namespace

extern "C" constexpr struct sched_class stop_sched_class = {
	.next = &dl_sched_class,
	.enqueue_task = enqueue_task_stop,
	.dequeue_task = dequeue_task_stop,
	.yield_task = yield_task_stop,
	.check_preempt_curr = check_preempt_curr_stop,
	.pick_next_task = pick_next_task_stop,
	.put_prev_task = put_prev_task_stop,
	.select_task_rq = select_task_rq_stop,
	.set_curr_task = set_curr_task_stop,
	.task_tick = task_tick_stop,
	.switched_to = switched_to_stop,
	.prio_changed = prio_changed_stop,
	.get_rr_interval = get_rr_interval_stop,
	.update_curr = update_curr_stop,
};

/*
 * Makes stop cpu's stopper.  Called while the task is parked, off its run
 * queue, so its class can change under no lock.  A previous stopper goes
 * back to being an ordinary real-time task.
 */
extern "C" void sched_set_stop_task(int cpu, struct task_struct *stop)
{
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *old_stop = rq->stop;
	if (stop) {
		const struct sched_param param = { .sched_priority = MAX_RT_PRIO - 1 };
		/* Seen from user space as a real-time task of the highest priority. */
		WARN_ON(sched_setscheduler_nocheck(stop, SCHED_FIFO, &param));
		stop->sched_class = &stop_sched_class;
	}
	rq->stop = stop;
	if (old_stop)
		old_stop->sched_class = &rt_sched_class;
}
