/*
 * Sleepable RCU domains: per-CPU reader counters under two indexes, the
 * two-step zero check that lets a grace period end, and the batches of
 * callbacks that move through it.  At most one context processes a
 * domain at a time (the running flag): a synchronous waiter on an idle
 * domain, otherwise the domain's delayed work item.  Relies on per-CPU
 * allocation, the power-efficient workqueue and completions.
 */
#include <vexor/srcu.h>

#include <vexor/bottom_half.h>
#include <vexor/bug.h>
#include <vexor/cpumask.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/percpu.h>
#include <vexor/sched.h>
#include <vexor/smp.h>

#include "tree.h"

#define SRCU_CALLBACK_BATCH 10
#define SRCU_INTERVAL 1
#define SYNCHRONIZE_SRCU_TRYCOUNT 2
#define SYNCHRONIZE_SRCU_EXP_TRYCOUNT 12
#define SRCU_RETRY_CHECK_DELAY 5

namespace {

inline void full_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
template <typename T> inline T rd(const T &x) { return __atomic_load_n(&x, __ATOMIC_RELAXED); }

inline struct srcu_struct_array *ref(struct srcu_struct *sp, int cpu)
{
	return per_cpu_ptr(sp->per_cpu_ref, cpu);
}

void rcu_batch_init(struct rcu_batch *b)
{
	b->head = nullptr;
	b->tail = &b->head;
}

void rcu_batch_queue(struct rcu_batch *b, struct rcu_head *head)
{
	*b->tail = head;
	b->tail = &head->next;
}

bool rcu_batch_empty(struct rcu_batch *b)
{
	return b->tail == &b->head;
}

struct rcu_head *rcu_batch_dequeue(struct rcu_batch *b)
{
	struct rcu_head *head;
	if (rcu_batch_empty(b))
		return nullptr;
	head = b->head;
	b->head = head->next;
	if (b->tail == &head->next)
		rcu_batch_init(b);
	return head;
}

void rcu_batch_move(struct rcu_batch *to, struct rcu_batch *from)
{
	if (!rcu_batch_empty(from)) {
		*to->tail = from->head;
		to->tail = from->tail;
		rcu_batch_init(from);
	}
}

u32 srcu_readers_seq_idx(struct srcu_struct *sp, int idx)
{
	u32 sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += rd(ref(sp, cpu)->seq[idx]);
	return sum;
}

u32 srcu_readers_active_idx(struct srcu_struct *sp, int idx)
{
	u32 sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += rd(ref(sp, cpu)->c[idx]);
	return sum;
}

/* A reader that came and went while we summed changes the seq sum, so a false zero is caught. */
bool srcu_readers_active_idx_check(struct srcu_struct *sp, int idx)
{
	u32 seq = srcu_readers_seq_idx(sp, idx);
	full_mb();
	if (srcu_readers_active_idx(sp, idx) != 0)
		return false;
	full_mb();
	return srcu_readers_seq_idx(sp, idx) == seq;
}

bool try_check_zero(struct srcu_struct *sp, int idx, int trycount)
{
	for (;;) {
		if (srcu_readers_active_idx_check(sp, idx))
			return true;
		if (--trycount <= 0)
			return false;
		udelay(SRCU_RETRY_CHECK_DELAY);
	}
}

void srcu_flip(struct srcu_struct *sp)
{
	__atomic_store_n(&sp->completed, sp->completed + 1, __ATOMIC_RELAXED);
}

void srcu_advance_batches(struct srcu_struct *sp, int trycount)
{
	int idx = 1 - static_cast<int>(rd(sp->completed) & 0x1);
	if (rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_check1))
		return;
	if (!try_check_zero(sp, idx, trycount))
		return;
	rcu_batch_move(&sp->batch_done, &sp->batch_check1);
	if (rcu_batch_empty(&sp->batch_check0))
		return;
	srcu_flip(sp);
	rcu_batch_move(&sp->batch_check1, &sp->batch_check0);
	trycount = trycount < 2 ? 2 : trycount;
	if (!try_check_zero(sp, idx ^ 1, trycount))
		return;
	rcu_batch_move(&sp->batch_done, &sp->batch_check1);
}

void srcu_invoke_callbacks(struct srcu_struct *sp)
{
	for (int i = 0; i < SRCU_CALLBACK_BATCH; i++) {
		struct rcu_head *head = rcu_batch_dequeue(&sp->batch_done);
		if (!head)
			break;
		local_bh_disable();
		head->func(head);
		local_bh_enable();
	}
}

void srcu_reschedule(struct srcu_struct *sp)
{
	bool pending = true;
	if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
	    rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
		unsigned long flags;
		spin_lock_irqsave(&sp->queue_lock, flags);
		if (rcu_batch_empty(&sp->batch_done) && rcu_batch_empty(&sp->batch_check1) &&
		    rcu_batch_empty(&sp->batch_check0) && rcu_batch_empty(&sp->batch_queue)) {
			sp->running = false;
			pending = false;
		}
		spin_unlock_irqrestore(&sp->queue_lock, flags);
	}
	if (pending)
		(void)queue_delayed_work(system_power_efficient_wq, &sp->work, SRCU_INTERVAL);
}

void __synchronize_srcu(struct srcu_struct *sp, int trycount)
{
	struct rcu_synchronize rcu;
	struct rcu_head *head = &rcu.head;
	bool done = false;
	(void)_cond_resched();
	init_completion(&rcu.completion);
	head->next = nullptr;
	head->func = wakeme_after_rcu;
	unsigned long flags;
	spin_lock_irqsave(&sp->queue_lock, flags);
	if (!sp->running) {
		/* The domain is idle: do the work here, in our own context. */
		sp->running = true;
		rcu_batch_queue(&sp->batch_check0, head);
		spin_unlock_irqrestore(&sp->queue_lock, flags);
		srcu_advance_batches(sp, trycount);
		if (!rcu_batch_empty(&sp->batch_done)) {
			BUG_ON(sp->batch_done.head != head);
			(void)rcu_batch_dequeue(&sp->batch_done);
			done = true;
		}
		srcu_reschedule(sp);
	} else {
		rcu_batch_queue(&sp->batch_queue, head);
		spin_unlock_irqrestore(&sp->queue_lock, flags);
	}
	if (!done)
		wait_for_completion(&rcu.completion);
}

} // namespace

extern "C" {

int init_srcu_struct(struct srcu_struct *sp)
{
	sp->completed = 0;
	spin_lock_init(&sp->queue_lock);
	sp->running = false;
	rcu_batch_init(&sp->batch_queue);
	rcu_batch_init(&sp->batch_check0);
	rcu_batch_init(&sp->batch_check1);
	rcu_batch_init(&sp->batch_done);
	INIT_DELAYED_WORK_IRQSAFE(&sp->work, process_srcu);
	sp->per_cpu_ref = static_cast<struct srcu_struct_array *>(
		__alloc_percpu(sizeof(struct srcu_struct_array), alignof(struct srcu_struct_array)));
	return sp->per_cpu_ref ? 0 : -ENOMEM;
}

void cleanup_srcu_struct(struct srcu_struct *sp)
{
	if (WARN_ON(srcu_readers_active_idx(sp, 0) + srcu_readers_active_idx(sp, 1)))
		return; /* a reader still holds it: leaking beats freeing under it */
	free_percpu(sp->per_cpu_ref);
	sp->per_cpu_ref = nullptr;
}

int __srcu_read_lock(struct srcu_struct *sp)
{
	int idx = static_cast<int>(rd(sp->completed) & 0x1);
	preempt_disable();
	struct srcu_struct_array *r = ref(sp, static_cast<int>(smp_processor_id()));
	__atomic_store_n(&r->c[idx], r->c[idx] + 1, __ATOMIC_RELAXED);
	full_mb();
	__atomic_store_n(&r->seq[idx], r->seq[idx] + 1, __ATOMIC_RELAXED);
	preempt_enable();
	return idx;
}

void __srcu_read_unlock(struct srcu_struct *sp, int idx)
{
	full_mb();
	unsigned long flags;
	local_irq_save(flags);
	struct srcu_struct_array *r = ref(sp, static_cast<int>(smp_processor_id()));
	__atomic_store_n(&r->c[idx], r->c[idx] - 1, __ATOMIC_RELAXED);
	local_irq_restore(flags);
}

void call_srcu(struct srcu_struct *sp, struct rcu_head *head, rcu_callback_t func)
{
	head->next = nullptr;
	head->func = func;
	unsigned long flags;
	spin_lock_irqsave(&sp->queue_lock, flags);
	rcu_batch_queue(&sp->batch_queue, head);
	if (!sp->running) {
		sp->running = true;
		(void)queue_delayed_work(system_power_efficient_wq, &sp->work, 0);
	}
	spin_unlock_irqrestore(&sp->queue_lock, flags);
}

void synchronize_srcu(struct srcu_struct *sp)
{
	__synchronize_srcu(sp, rcu_gp_is_expedited() ? SYNCHRONIZE_SRCU_EXP_TRYCOUNT : SYNCHRONIZE_SRCU_TRYCOUNT);
}

void synchronize_srcu_expedited(struct srcu_struct *sp)
{
	__synchronize_srcu(sp, SYNCHRONIZE_SRCU_EXP_TRYCOUNT);
}

void srcu_barrier(struct srcu_struct *sp)
{
	synchronize_srcu(sp);
}

unsigned long srcu_batches_completed(struct srcu_struct *sp)
{
	return rd(sp->completed);
}

void process_srcu(struct work_item *work)
{
	struct srcu_struct *sp = container_of(work, struct srcu_struct, work.work);
	unsigned long flags;
	spin_lock_irqsave(&sp->queue_lock, flags);
	rcu_batch_move(&sp->batch_check0, &sp->batch_queue);
	spin_unlock_irqrestore(&sp->queue_lock, flags);
	srcu_advance_batches(sp, 1);
	srcu_invoke_callbacks(sp);
	srcu_reschedule(sp);
}

} // extern "C"
