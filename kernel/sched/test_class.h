/*
 * For in-kernel tests that switch between hand-made tasks without the real
 * classes: a first-in first-out test class put at the top of the class
 * chain by test_class_fixture.  Queued tasks wait on tq.tasks through
 * se.group_node, and picking moves a queued previous task to the back, so
 * a yield lets the others run; the queue counts its calls.  Each test file
 * gets a class of its own: include in one source file, after the
 * scheduler's private header.
 */
#pragma once

#include <vexor/irqflags.h>
#include <vexor/panic.h>

namespace {

struct test_queue {
	struct list_head tasks;
	int enqueues, dequeues, yields;
	struct task_struct *enqueued[8];	/* the first enqueues, in order */
};

constinit test_queue tq = { .tasks = { &tq.tasks, &tq.tasks } };

extern const struct sched_class test_sched_class;

void tc_enqueue(struct rq *rq, struct task_struct *p, int)
{
	list_add_tail(&p->se.group_node, &tq.tasks);
	if (tq.enqueues < (int)ARRAY_SIZE(tq.enqueued))
		tq.enqueued[tq.enqueues] = p;
	tq.enqueues++;
	add_nr_running(rq, 1);
}

void tc_dequeue(struct rq *rq, struct task_struct *p, int)
{
	list_del_init(&p->se.group_node);
	tq.dequeues++;
	sub_nr_running(rq, 1);
}

void tc_yield(struct rq *) { tq.yields++; }

struct task_struct *tc_pick(struct rq *rq, struct task_struct *prev)
{
	if (prev->sched_class == &test_sched_class && task_on_rq_queued(prev))
		list_move_tail(&prev->se.group_node, &tq.tasks);
	if (list_empty(&tq.tasks))
		return nullptr;
	if (prev->sched_class != &test_sched_class)
		prev->sched_class->put_prev_task(rq, prev);
	return list_first_entry(&tq.tasks, struct task_struct, se.group_node);
}

void tc_check_preempt(struct rq *, struct task_struct *, int) {}
void tc_put_prev(struct rq *, struct task_struct *) {}
int tc_select(struct task_struct *, int cpu, int, int) { return cpu; }
void tc_set_curr(struct rq *) {}
void tc_tick(struct rq *, struct task_struct *, int) {}
void tc_switched_to(struct rq *, struct task_struct *) {}
void tc_prio_changed(struct rq *, struct task_struct *, int) {}

constexpr struct sched_class test_sched_class = {
	.next = &idle_sched_class,
	.enqueue_task = tc_enqueue,
	.dequeue_task = tc_dequeue,
	.yield_task = tc_yield,
	.check_preempt_curr = tc_check_preempt,
	.pick_next_task = tc_pick,
	.put_prev_task = tc_put_prev,
	.select_task_rq = tc_select,
	.set_curr_task = tc_set_curr,
	.task_tick = tc_tick,
	.switched_to = tc_switched_to,
	.prio_changed = tc_prio_changed,
};

/* The test class on top, with an empty queue; puts the chain, the interrupt state and the taint mask back. */
struct test_class_fixture {
	const struct sched_class *saved_highest;
	unsigned long flags;
	u32 saved_taint;

	test_class_fixture()
	{
		local_irq_save(flags);
		saved_highest = sched_class_highest;
		saved_taint = tainted_mask;
		sched_class_highest = &test_sched_class;
		INIT_LIST_HEAD(&tq.tasks);
		tq.enqueues = tq.dequeues = tq.yields = 0;
	}
	~test_class_fixture()
	{
		local_irq_disable();
		sched_class_highest = saved_highest;
		tainted_mask = saved_taint;
		clear_tsk_need_resched(current);
		local_irq_restore(flags);
	}
};

} // namespace
