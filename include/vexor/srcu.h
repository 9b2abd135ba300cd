/*
 * Sleepable RCU: independent domains whose readers may sleep.  Readers
 * count themselves in per-CPU counters under one of two indexes; a grace
 * period flips the index and waits until the old index's counters sum to
 * zero.  The waiting updater does the work itself when the domain is
 * idle, otherwise a delayed work item on the power-efficient workqueue.
 */
#pragma once

#include <vexor/rcupdate.h>
#include <vexor/spinlock.h>
#include <vexor/types.h>
#include <vexor/workqueue.h>

struct srcu_struct_array {
	u32 c[2];   /* readers inside, per index */
	u32 seq[2]; /* readers that ever entered, per index */
};

struct rcu_batch {
	struct rcu_head *head;
	struct rcu_head **tail;
};

struct srcu_struct {
	u32 completed;
	struct srcu_struct_array *per_cpu_ref;
	spinlock_t queue_lock;
	bool running;
	struct rcu_batch batch_queue;
	struct rcu_batch batch_check0;
	struct rcu_batch batch_check1;
	struct rcu_batch batch_done;
	struct delayed_work work;
};

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int init_srcu_struct(struct srcu_struct *sp);
void cleanup_srcu_struct(struct srcu_struct *sp);
int __srcu_read_lock(struct srcu_struct *sp);
void __srcu_read_unlock(struct srcu_struct *sp, int idx);
void call_srcu(struct srcu_struct *sp, struct rcu_head *head, rcu_callback_t func);
void synchronize_srcu(struct srcu_struct *sp);
void synchronize_srcu_expedited(struct srcu_struct *sp);
void srcu_barrier(struct srcu_struct *sp);
unsigned long srcu_batches_completed(struct srcu_struct *sp);
void process_srcu(struct work_item *work);

#ifdef __cplusplus
}
#endif

static inline int srcu_read_lock(struct srcu_struct *sp) { return __srcu_read_lock(sp); }
static inline void srcu_read_unlock(struct srcu_struct *sp, int idx) { __srcu_read_unlock(sp, idx); }
#define srcu_dereference(p, sp) rcu_dereference_raw(p)
