/*
 * The idle class, last in the class chain: it always has a task, the run
 * queue's idle task, which is never enqueued and must never sleep.  Any
 * other task preempts it.  Relies on the core's queue primitives and the
 * fair class's idle-exit hook.
 */
#include "sched.h"
#include "fair.h"

#include <vexor/bug.h>
#include <vexor/dump_stack.h>
#include <vexor/printk.h>

namespace {

int select_task_rq_idle(struct task_struct *p, int cpu, int sd_flag, int flags)
{
	return (int)task_cpu(p);
}

void check_preempt_curr_idle(struct rq *rq, struct task_struct *p, int flags)
{
	resched_curr(rq);
}

struct task_struct *pick_next_task_idle(struct rq *rq, struct task_struct *prev)
{
	prev->sched_class->put_prev_task(rq, prev);
	return rq->idle;
}

/* The idle task tried to sleep; it keeps running. */
void dequeue_task_idle(struct rq *rq, struct task_struct *p, int flags) __requires(rq->lock)
{
	raw_spin_unlock_irq(&rq->lock);
	printk(KERN_ERR "bad: scheduling from the idle thread!\n");
	dump_stack();
	raw_spin_lock_irq(&rq->lock);
}

void put_prev_task_idle(struct rq *rq, struct task_struct *prev)
{
	idle_exit_fair(rq);
}

void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued) {}

void set_curr_task_idle(struct rq *rq) {}

/* No task joins the idle class or changes priority in it. */
void switched_to_idle(struct rq *rq, struct task_struct *p)
{
	BUG();
}

void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio)
{
	BUG();
}

unsigned int get_rr_interval_idle(struct rq *rq, struct task_struct *task)
{
	return 0;
}

void update_curr_idle(struct rq *rq) {}

} // namespace

extern "C" constexpr struct sched_class idle_sched_class = {
	.next = nullptr,
	.dequeue_task = dequeue_task_idle,
	.check_preempt_curr = check_preempt_curr_idle,
	.pick_next_task = pick_next_task_idle,
	.put_prev_task = put_prev_task_idle,
	.select_task_rq = select_task_rq_idle,
	.set_curr_task = set_curr_task_idle,
	.task_tick = task_tick_idle,
	.switched_to = switched_to_idle,
	.prio_changed = prio_changed_idle,
	.get_rr_interval = get_rr_interval_idle,
	.update_curr = update_curr_idle,
};
