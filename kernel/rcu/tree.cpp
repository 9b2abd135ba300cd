/*
 * RCU grace-period machinery for the rcu_sched and rcu_bh flavours: the
 * segmented per-CPU callback lists, quiescent-state reporting from the
 * scheduler, tick, idle loop and interrupts, the RCU softirq that notices
 * grace periods and invokes callbacks, the grace-period steps the
 * flavour's thread runs (tree_gp.cpp), CPU hotplug and boot set-up.
 * Relies on spin locks, the softirq core, wait queues, the scheduler's
 * resched_cpu and kfree for lazy callbacks.
 */
#include "tree.h"

#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/irqflags.h>
#include <vexor/interrupt.h>
#include <vexor/jiffies.h>
#include <vexor/panic.h>
#include <vexor/preempt.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/smp.h>

#define CPU_DYING_IDLE 11ul
#define CPU_UP_CANCELED 0x0004ul
#define CPU_UP_CANCELED_FROZEN (CPU_UP_CANCELED | CPU_TASKS_FROZEN)

namespace {

template <typename T> inline T rd(const T &x) { return __atomic_load_n(&x, __ATOMIC_RELAXED); }
template <typename T, typename U> inline void wr(T &x, U v) { __atomic_store_n(&x, static_cast<T>(v), __ATOMIC_RELAXED); }
inline void full_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

/* Grace-period numbers and tick counts wrap: compare by signed 32-bit difference. */
inline bool cmp_lt(u32 a, u32 b) { return static_cast<s32>(a - b) < 0; }
inline bool cmp_ge(u32 a, u32 b) { return static_cast<s32>(a - b) >= 0; }

inline struct rcu_node *rcu_get_root(struct rcu_state *rsp) { return &rsp->node[0]; }
inline struct rcu_data *this_rdp(struct rcu_state *rsp) { return this_cpu_ptr(rsp->rda); }

#define for_each_rcu_flavor(rsp) for (struct rcu_state *rsp = rcu_struct_flavors; rsp; rsp = rsp->next_flavor)

inline bool rcu_gp_in_progress(struct rcu_state *rsp) { return rd(rsp->completed) != rd(rsp->gpnum); }

} // namespace

extern "C" {

DEFINE_PER_CPU(struct rcu_data, rcu_sched_data);
DEFINE_PER_CPU(struct rcu_data, rcu_bh_data);
DEFINE_PER_CPU(struct rcu_dynticks, rcu_dynticks) = { DYNTICK_TASK_EXIT_IDLE, 0, ATOMIC_INIT(1) };
DEFINE_PER_CPU(unsigned long, rcu_qs_ctr);
DEFINE_PER_CPU(u32, rcu_sched_qs_mask);

struct rcu_state rcu_sched_state = {
	.node = { { .lock = __RAW_SPIN_LOCK_UNLOCKED(rcu_sched_state.node[0].lock),
		    .fqslock = __RAW_SPIN_LOCK_UNLOCKED(rcu_sched_state.node[0].fqslock) } },
	.rda = &rcu_sched_data,
	.call = call_rcu_sched,
	.gpnum = RCU_GP_START_NUM,
	.completed = RCU_GP_START_NUM,
	.gp_wq = __WAIT_QUEUE_HEAD_INITIALIZER(rcu_sched_state.gp_wq),
	.orphan_lock = __RAW_SPIN_LOCK_UNLOCKED(rcu_sched_state.orphan_lock),
	.orphan_nxttail = &rcu_sched_state.orphan_nxtlist,
	.orphan_donetail = &rcu_sched_state.orphan_donelist,
	.barrier_mutex = __MUTEX_INITIALIZER(rcu_sched_state.barrier_mutex),
	.name = "rcu_sched",
	.abbr = 's',
};

struct rcu_state rcu_bh_state = {
	.node = { { .lock = __RAW_SPIN_LOCK_UNLOCKED(rcu_bh_state.node[0].lock),
		    .fqslock = __RAW_SPIN_LOCK_UNLOCKED(rcu_bh_state.node[0].fqslock) } },
	.rda = &rcu_bh_data,
	.call = call_rcu_bh,
	.gpnum = RCU_GP_START_NUM,
	.completed = RCU_GP_START_NUM,
	.gp_wq = __WAIT_QUEUE_HEAD_INITIALIZER(rcu_bh_state.gp_wq),
	.orphan_lock = __RAW_SPIN_LOCK_UNLOCKED(rcu_bh_state.orphan_lock),
	.orphan_nxttail = &rcu_bh_state.orphan_nxtlist,
	.orphan_donetail = &rcu_bh_state.orphan_donelist,
	.barrier_mutex = __MUTEX_INITIALIZER(rcu_bh_state.barrier_mutex),
	.name = "rcu_bh",
	.abbr = 'b',
};

struct rcu_state *rcu_struct_flavors;
int rcu_scheduler_active;
bool rcu_scheduler_fully_active;

long blimit = 10;
long qhimark = 10000;
long qlowmark = 100;
unsigned long jiffies_till_first_fqs = ~0ul;
unsigned long jiffies_till_next_fqs = ~0ul;
unsigned long jiffies_till_sched_qs = 50;
int kthread_prio;
int rcu_fanout_leaf = 32;
bool rcu_fanout_exact;
bool dump_tree;

} // extern "C"

namespace {

/* The number of the grace period whose end makes newly queued callbacks of rnp ready. */
u32 rcu_cbs_completed(struct rcu_state *rsp, struct rcu_node *rnp)
{
	if (rcu_get_root(rsp) == rnp && rnp->gpnum == rnp->completed)
		return rnp->completed + 1;
	return rnp->completed + 2;
}

bool rcu_future_needs_gp(struct rcu_state *rsp)
{
	struct rcu_node *rnp = rcu_get_root(rsp);
	return rd(rnp->need_future_gp[(rd(rnp->completed) + 1) & 1]) != 0;
}

/*
 * Callbacks waiting for nothing yet (the NEXT segment) need a grace period
 * as much as those already numbered: without the first test a CPU whose
 * only callbacks are new ones would never ask for one.
 */
bool cpu_needs_another_gp(struct rcu_state *rsp, struct rcu_data *rdp)
{
	if (rcu_gp_in_progress(rsp))
		return false;
	if (rcu_future_needs_gp(rsp))
		return true;
	if (!rdp->nxttail[RCU_NEXT_TAIL])
		return false;
	if (*rdp->nxttail[RCU_NEXT_READY_TAIL])
		return true;
	for (int i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++)
		if (rdp->nxttail[i - 1] != rdp->nxttail[i] && cmp_lt(rd(rsp->completed), rdp->nxtcompleted[i]))
			return true;
	return false;
}

/* Root lock held: asks for the thread to start a grace period if this CPU needs one. */
bool rcu_start_gp_advanced(struct rcu_state *rsp, struct rcu_data *rdp)
{
	if (!rsp->gp_kthread || !cpu_needs_another_gp(rsp, rdp))
		return false;
	wr(rsp->gp_flags, RCU_GP_FLAG_INIT);
	return true;
}

/* rnp lock held: records a request for the grace period that new callbacks need. */
bool rcu_start_future_gp(struct rcu_node *rnp, struct rcu_data *rdp)
{
	struct rcu_state *rsp = rdp->rsp;
	struct rcu_node *rnp_root = rcu_get_root(rsp);
	u32 c = rcu_cbs_completed(rsp, rnp);
	if (rnp->need_future_gp[c & 1])
		return false;
	if (rnp->gpnum != rnp->completed || rd(rnp_root->gpnum) != rd(rnp_root->completed)) {
		rnp->need_future_gp[c & 1]++;
		return false;
	}
	/* A single node: rnp is the root and its lock is already held. */
	c = rcu_cbs_completed(rsp, rnp_root);
	for (int i = RCU_DONE_TAIL; i < RCU_NEXT_TAIL; i++)
		if (cmp_lt(c, rdp->nxtcompleted[i]))
			rdp->nxtcompleted[i] = c;
	if (rnp_root->need_future_gp[c & 1])
		return false;
	rnp_root->need_future_gp[c & 1]++;
	return rcu_start_gp_advanced(rsp, rdp);
}

/* Clears the request for the grace period that just ended. */
void rcu_future_gp_cleanup(struct rcu_node *rnp)
{
	rnp->need_future_gp[rnp->completed & 1] = 0;
}

/* rnp lock held: assigns grace-period numbers to callbacks that have none. */
bool rcu_accelerate_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL])
		return false;
	u32 c = rcu_cbs_completed(rsp, rnp);
	int i;
	for (i = RCU_NEXT_TAIL - 1; i > RCU_DONE_TAIL; i--)
		if (rdp->nxttail[i] != rdp->nxttail[i - 1] && !cmp_ge(rdp->nxtcompleted[i], c))
			break;
	if (++i >= RCU_NEXT_TAIL)
		return false;
	/* Nothing unnumbered follows: asking again would only cost an empty grace period. */
	if (rdp->nxttail[i - 1] == rdp->nxttail[RCU_NEXT_TAIL])
		return false;
	for (; i <= RCU_NEXT_TAIL; i++) {
		rdp->nxttail[i] = rdp->nxttail[RCU_NEXT_TAIL];
		rdp->nxtcompleted[i] = c;
	}
	return rcu_start_future_gp(rnp, rdp);
}

/* rnp lock held: moves callbacks whose grace period has ended into DONE, then accelerates. */
bool rcu_advance_cbs(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
	if (!rdp->nxttail[RCU_NEXT_TAIL] || !*rdp->nxttail[RCU_DONE_TAIL])
		return false;
	int i, j;
	for (i = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++) {
		if (cmp_lt(rnp->completed, rdp->nxtcompleted[i]))
			break;
		rdp->nxttail[RCU_DONE_TAIL] = rdp->nxttail[i];
	}
	for (j = RCU_WAIT_TAIL; j < i; j++)
		rdp->nxttail[j] = rdp->nxttail[RCU_DONE_TAIL];
	for (j = RCU_WAIT_TAIL; i < RCU_NEXT_TAIL; i++, j++) {
		if (rdp->nxttail[j] == rdp->nxttail[RCU_NEXT_TAIL])
			break;
		rdp->nxttail[j] = rdp->nxttail[i];
		rdp->nxtcompleted[j] = rdp->nxtcompleted[i];
	}
	return rcu_accelerate_cbs(rsp, rnp, rdp);
}

/* Root lock held: advances this CPU's callbacks and asks for a grace period if needed. */
bool rcu_start_gp(struct rcu_state *rsp)
{
	struct rcu_data *rdp = this_rdp(rsp);
	bool ret = rcu_advance_cbs(rsp, rcu_get_root(rsp), rdp);
	return rcu_start_gp_advanced(rsp, rdp) || ret;
}

/* rnp lock held: brings this CPU's view of grace periods up to the node's. */
bool __note_gp_changes(struct rcu_state *rsp, struct rcu_node *rnp, struct rcu_data *rdp)
{
	bool ret;
	if (rdp->completed == rnp->completed && !rdp->gpwrap) {
		ret = rcu_accelerate_cbs(rsp, rnp, rdp);
	} else {
		ret = rcu_advance_cbs(rsp, rnp, rdp);
		rdp->completed = rnp->completed;
	}
	if (rdp->gpnum != rnp->gpnum || rdp->gpwrap) {
		rdp->gpnum = rnp->gpnum;
		rdp->passed_quiesce = false;
		rdp->rcu_qs_ctr_snap = rd(per_cpu(rcu_qs_ctr, rdp->cpu));
		rdp->qs_pending = (rnp->qsmask & rdp->grpmask) != 0;
		rdp->gpwrap = false;
	}
	return ret;
}

void note_gp_changes(struct rcu_state *rsp, struct rcu_data *rdp)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_node *rnp = rdp->mynode;
	if ((rdp->gpnum == rd(rnp->gpnum) && rdp->completed == rd(rnp->completed) && !rd(rdp->gpwrap)) ||
	    !raw_spin_trylock(&rnp->lock)) {
		local_irq_restore(flags);
		return;
	}
	bool needwake = __note_gp_changes(rsp, rnp, rdp);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	if (needwake)
		rcu_gp_kthread_wake(rsp);
}

/* rnp lock held and released here: clears mask for grace period gps; the last report wakes the thread. */
void rcu_report_qs_rnp(unsigned long mask, struct rcu_state *rsp, struct rcu_node *rnp, u32 gps,
		       unsigned long flags) __releases(rnp->lock)
{
	if (!(rnp->qsmask & mask) || rnp->gpnum != gps) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	wr(rnp->qsmask, rnp->qsmask & ~mask);
	if (rnp->qsmask) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	WARN_ON_ONCE(!rcu_gp_in_progress(rsp));
	wr(rsp->gp_flags, rd(rsp->gp_flags) | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	rcu_gp_kthread_wake(rsp);
}

void rcu_report_qs_rdp(int cpu, struct rcu_state *rsp, struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	if ((!rdp->passed_quiesce && rdp->rcu_qs_ctr_snap == rd(per_cpu(rcu_qs_ctr, cpu))) || rdp->gpnum != rnp->gpnum ||
	    rnp->completed == rnp->gpnum || rdp->gpwrap) {
		/* Stale: the quiescent state may predate the current grace period. */
		rdp->passed_quiesce = false;
		rdp->rcu_qs_ctr_snap = rd(per_cpu(rcu_qs_ctr, cpu));
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	unsigned long mask = rdp->grpmask;
	if (!(rnp->qsmask & mask)) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	rdp->qs_pending = false;
	bool needwake = rcu_accelerate_cbs(rsp, rnp, rdp);
	rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags);
	if (needwake)
		rcu_gp_kthread_wake(rsp);
}

void rcu_check_quiescent_state(struct rcu_state *rsp, struct rcu_data *rdp)
{
	note_gp_changes(rsp, rdp);
	if (!rdp->qs_pending)
		return;
	if (!rdp->passed_quiesce && rdp->rcu_qs_ctr_snap == rd(per_cpu(rcu_qs_ctr, rdp->cpu)))
		return;
	rcu_report_qs_rdp(rdp->cpu, rsp, rdp);
}

bool cpu_has_callbacks_ready_to_invoke(struct rcu_data *rdp)
{
	return rdp->nxttail[RCU_DONE_TAIL] && rdp->nxttail[RCU_DONE_TAIL] != &rdp->nxtlist;
}

void invoke_rcu_core(void)
{
	if (cpu_online(smp_processor_id()))
		raise_softirq(RCU_SOFTIRQ);
}

/* Runs one head: a small func value is the offset of the head in an object to kfree. */
bool __rcu_reclaim(struct rcu_head *head)
{
	unsigned long offset = reinterpret_cast<unsigned long>(head->func);
	if (offset < RCU_LAZY_LIMIT) {
		kfree(reinterpret_cast<char *>(head) - offset);
		return true;
	}
	head->func(head);
	return false;
}

void rcu_do_batch(struct rcu_state *rsp, struct rcu_data *rdp)
{
	unsigned long flags;
	local_irq_save(flags);
	WARN_ON_ONCE(!cpu_online(smp_processor_id()));
	long bl = rdp->blimit;
	struct rcu_head *list = rdp->nxtlist;
	rdp->nxtlist = *rdp->nxttail[RCU_DONE_TAIL];
	*rdp->nxttail[RCU_DONE_TAIL] = nullptr;
	struct rcu_head **tail = rdp->nxttail[RCU_DONE_TAIL];
	for (int i = RCU_NEXT_SIZE - 1; i >= 0; i--)
		if (rdp->nxttail[i] == rdp->nxttail[RCU_DONE_TAIL])
			rdp->nxttail[i] = &rdp->nxtlist;
	local_irq_restore(flags);

	long count = 0, count_lazy = 0;
	while (list) {
		struct rcu_head *next = list->next;
		__builtin_prefetch(next);
		if (__rcu_reclaim(list))
			count_lazy++;
		list = next;
		if (++count >= bl && (need_resched() || !is_idle_task(current)))
			break;
	}

	local_irq_save(flags);
	if (list) {
		*tail = rdp->nxtlist;
		rdp->nxtlist = list;
		for (int i = 0; i < RCU_NEXT_SIZE; i++) {
			if (&rdp->nxtlist != rdp->nxttail[i])
				break;
			rdp->nxttail[i] = tail;
		}
	}
	full_mb();
	rdp->qlen_lazy -= count_lazy;
	wr(rdp->qlen, rdp->qlen - count);
	rdp->n_cbs_invoked += static_cast<unsigned long>(count);
	if (rdp->blimit == RCU_BLIMIT_OVERLOAD && rdp->qlen <= qlowmark)
		rdp->blimit = blimit;
	if (rdp->qlen == 0 && rdp->qlen_last_fqs_check != 0) {
		rdp->qlen_last_fqs_check = 0;
		rdp->n_force_qs_snap = rsp->n_force_qs;
	} else if (rdp->qlen < rdp->qlen_last_fqs_check - qhimark) {
		rdp->qlen_last_fqs_check = rdp->qlen;
	}
	WARN_ON_ONCE((rdp->nxtlist == nullptr) != (rdp->qlen == 0));
	local_irq_restore(flags);
	if (cpu_has_callbacks_ready_to_invoke(rdp))
		invoke_rcu_core();
}

/*
 * orphan_lock held, interrupts off: moves the orphanage onto this CPU, its
 * ready callbacks right after DONE and the rest at the end of NEXT, so
 * that each keeps its order and its place before later callbacks.
 */
void rcu_adopt_orphan_cbs(struct rcu_state *rsp)
{
	struct rcu_data *me = this_rdp(rsp);
	me->qlen_lazy += rsp->qlen_lazy;
	wr(me->qlen, me->qlen + rsp->qlen);
	me->n_cbs_adopted += static_cast<unsigned long>(rsp->qlen);
	rsp->qlen_lazy = 0;
	rsp->qlen = 0;
	if (rsp->orphan_donelist) {
		*rsp->orphan_donetail = *me->nxttail[RCU_DONE_TAIL];
		*me->nxttail[RCU_DONE_TAIL] = rsp->orphan_donelist;
		for (int i = RCU_NEXT_SIZE - 1; i >= RCU_DONE_TAIL; i--)
			if (me->nxttail[i] == me->nxttail[RCU_DONE_TAIL])
				me->nxttail[i] = rsp->orphan_donetail;
		rsp->orphan_donelist = nullptr;
		rsp->orphan_donetail = &rsp->orphan_donelist;
	}
	if (rsp->orphan_nxtlist) {
		*me->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxtlist;
		me->nxttail[RCU_NEXT_TAIL] = rsp->orphan_nxttail;
		rsp->orphan_nxtlist = nullptr;
		rsp->orphan_nxttail = &rsp->orphan_nxtlist;
	}
}

bool rcu_has_orphans(struct rcu_state *rsp)
{
	return rd(rsp->orphan_nxtlist) || rd(rsp->orphan_donelist);
}

/* Interrupts off: takes in callbacks queued where nobody would run them. */
void rcu_adopt_stray_cbs(struct rcu_state *rsp)
{
	if (!rcu_has_orphans(rsp))
		return;
	raw_spin_lock(&rsp->orphan_lock);
	rcu_adopt_orphan_cbs(rsp);
	raw_spin_unlock(&rsp->orphan_lock);
}

void __rcu_process_callbacks(struct rcu_state *rsp)
{
	struct rcu_data *rdp = this_rdp(rsp);
	WARN_ON_ONCE(!rdp->beenonline);
	unsigned long flags;
	local_irq_save(flags);
	rcu_adopt_stray_cbs(rsp);
	local_irq_restore(flags);
	rcu_check_quiescent_state(rsp, rdp);
	local_irq_save(flags);
	if (cpu_needs_another_gp(rsp, rdp)) {
		raw_spin_lock(&rcu_get_root(rsp)->lock);
		bool needwake = rcu_start_gp(rsp);
		raw_spin_unlock_irqrestore(&rcu_get_root(rsp)->lock, flags);
		if (needwake)
			rcu_gp_kthread_wake(rsp);
	} else {
		local_irq_restore(flags);
	}
	if (cpu_has_callbacks_ready_to_invoke(rdp) && rcu_scheduler_fully_active) {
		if (!rsp->boost)
			rcu_do_batch(rsp, rdp);
		else
			WARN_ON_ONCE(1);
	}
}

/* Overload: many callbacks queued since the last check; push the grace period along. */
void __call_rcu_core(struct rcu_state *rsp, struct rcu_data *rdp, struct rcu_head *head,
		     bool irqs_were_off)
{
	if (!rcu_is_watching())
		invoke_rcu_core();
	if (irqs_were_off || !cpu_online(smp_processor_id()))
		return;
	if (rdp->qlen <= rdp->qlen_last_fqs_check + qhimark)
		return;
	note_gp_changes(rsp, rdp);
	if (!rcu_gp_in_progress(rsp)) {
		struct rcu_node *rnp_root = rcu_get_root(rsp);
		raw_spin_lock(&rnp_root->lock);
		bool needwake = rcu_start_gp(rsp);
		raw_spin_unlock(&rnp_root->lock);
		if (needwake)
			rcu_gp_kthread_wake(rsp);
	} else {
		rdp->blimit = RCU_BLIMIT_OVERLOAD;
		if (rsp->n_force_qs == rdp->n_force_qs_snap && *rdp->nxttail[RCU_DONE_TAIL] != head)
			force_quiescent_state(rsp);
		rdp->n_force_qs_snap = rsp->n_force_qs;
		rdp->qlen_last_fqs_check = rdp->qlen;
	}
}

void __call_rcu(struct rcu_head *head, rcu_callback_t func, struct rcu_state *rsp, bool lazy)
{
	WARN_ON_ONCE(reinterpret_cast<unsigned long>(head) & 1);
	head->func = func;
	head->next = nullptr;
	bool irqs_were_off = irqs_disabled();
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_data *rdp = this_rdp(rsp);
	if (unlikely(rdp->nxttail[RCU_NEXT_TAIL] == nullptr)) {
		if (rdp->mynode) {
			/*
			 * An offline CPU never runs its callbacks: dropping this one
			 * would leak its object or leave its waiter asleep for good.
			 * The orphanage keeps it until the next online CPU's tick
			 * finds it and that CPU's softirq adopts it.
			 */
			WARN_ON_ONCE(1);
			raw_spin_lock(&rsp->orphan_lock);
			rsp->qlen++;
			if (lazy)
				rsp->qlen_lazy++;
			*rsp->orphan_nxttail = head;
			rsp->orphan_nxttail = &head->next;
			raw_spin_unlock(&rsp->orphan_lock);
			local_irq_restore(flags);
			return;
		}
		/* Before rcu_init: the boot CPU queues on a list it sets up now. */
		WARN_ON_ONCE(!rcu_is_watching());
		if (!rdp->nxtlist)
			for (int i = 0; i < RCU_NEXT_SIZE; i++)
				rdp->nxttail[i] = &rdp->nxtlist;
	}
	wr(rdp->qlen, rdp->qlen + 1);
	if (lazy)
		rdp->qlen_lazy++;
	full_mb();
	*rdp->nxttail[RCU_NEXT_TAIL] = head;
	rdp->nxttail[RCU_NEXT_TAIL] = &head->next;
	__call_rcu_core(rsp, rdp, head, irqs_were_off);
	local_irq_restore(flags);
}

/* The per-tick question: does this flavour have work for the softirq on this CPU? */
bool __rcu_pending(struct rcu_state *rsp, struct rcu_data *rdp)
{
	struct rcu_node *rnp = rdp->mynode;
	rdp->n_rcu_pending++;
	check_cpu_stall(rsp, rdp);
	if (rcu_has_orphans(rsp))
		return true;
	if (rcu_scheduler_fully_active && rdp->qs_pending && !rdp->passed_quiesce &&
	    rdp->rcu_qs_ctr_snap == rd(per_cpu(rcu_qs_ctr, rdp->cpu))) {
		rdp->n_rp_qs_pending++;
	} else if (rdp->qs_pending &&
		   (rdp->passed_quiesce || rdp->rcu_qs_ctr_snap != rd(per_cpu(rcu_qs_ctr, rdp->cpu)))) {
		rdp->n_rp_report_qs++;
		return true;
	}
	if (cpu_has_callbacks_ready_to_invoke(rdp)) {
		rdp->n_rp_cb_ready++;
		return true;
	}
	if (cpu_needs_another_gp(rsp, rdp)) {
		rdp->n_rp_cpu_needs_gp++;
		return true;
	}
	if (rd(rnp->completed) != rdp->completed) {
		rdp->n_rp_gp_completed++;
		return true;
	}
	if (rd(rnp->gpnum) != rdp->gpnum || rd(rdp->gpwrap)) {
		rdp->n_rp_gp_started++;
		return true;
	}
	rdp->n_rp_need_nothing++;
	return false;
}

/* Looks, to the grace-period thread, like a quick pass through idle. */
void rcu_momentary_dyntick_idle(void)
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned int cpu = smp_processor_id();
	u32 resched_mask = per_cpu(rcu_sched_qs_mask, cpu);
	per_cpu(rcu_sched_qs_mask, cpu) = 0;
	for_each_rcu_flavor(rsp) {
		struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		if (!(resched_mask & rsp->flavor_mask))
			continue;
		full_mb();
		if (rd(rdp->mynode->completed) != rdp->cond_resched_completed)
			continue;
		atomic_add(2, &per_cpu(rcu_dynticks, cpu).dynticks);
		full_mb();
		break;
	}
	local_irq_restore(flags);
}

void rcu_eqs_enter_common(void)
{
	full_mb();
	atomic_inc(&this_cpu_ptr(&rcu_dynticks)->dynticks);
	full_mb();
	WARN_ON_ONCE(atomic_read(&this_cpu_ptr(&rcu_dynticks)->dynticks) & 1);
}

void rcu_eqs_exit_common(void)
{
	full_mb();
	atomic_inc(&this_cpu_ptr(&rcu_dynticks)->dynticks);
	full_mb();
	WARN_ON_ONCE(!(atomic_read(&this_cpu_ptr(&rcu_dynticks)->dynticks) & 1));
}

bool dyntick_save_progress_counter(struct rcu_data *rdp)
{
	rdp->dynticks_snap = atomic_add_return(0, &rdp->dynticks->dynticks);
	if ((rdp->dynticks_snap & 1) == 0)
		return true;
	if (cmp_lt(rdp->gpnum + 0x3fffffffu, rd(rdp->mynode->gpnum)))
		wr(rdp->gpwrap, true);
	return false;
}

bool rcu_implicit_dynticks_qs(struct rcu_data *rdp)
{
	struct rcu_state *rsp = rdp->rsp;
	int curr = atomic_add_return(0, &rdp->dynticks->dynticks);
	int snap = rdp->dynticks_snap;
	if ((curr & 1) == 0 || static_cast<u32>(curr) - static_cast<u32>(snap) >= 2) {
		rdp->dynticks_fqs++;
		return true;
	}
	u32 now = static_cast<u32>(jiffies);
	if (cmp_ge(static_cast<u32>(rsp->gp_start) + 2, now))
		return false;
	if (!cpu_online(static_cast<unsigned int>(rdp->cpu))) {
		rdp->offline_fqs++;
		return true;
	}
	bool resched_due = cmp_ge(now, static_cast<u32>(rsp->jiffies_resched));
	if (cmp_ge(now, static_cast<u32>(rsp->gp_start + jiffies_till_sched_qs)) || resched_due) {
		if (!(rd(per_cpu(rcu_sched_qs_mask, rdp->cpu)) & rsp->flavor_mask)) {
			wr(rdp->cond_resched_completed, rd(rdp->mynode->completed));
			full_mb();
			wr(per_cpu(rcu_sched_qs_mask, rdp->cpu), rd(per_cpu(rcu_sched_qs_mask, rdp->cpu)) | rsp->flavor_mask);
			resched_cpu(rdp->cpu);
			rsp->jiffies_resched += 5;
		} else if (resched_due) {
			resched_cpu(rdp->cpu);
			rsp->jiffies_resched += 5;
		}
	}
	return false;
}

/* One scan: reports every CPU still owing a quiescent state for which f says it has passed one. */
void force_qs_rnp(struct rcu_state *rsp, bool (*f)(struct rcu_data *rdp))
{
	struct rcu_node *rnp = rcu_get_root(rsp);
	rcu_voluntary_qs();
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	if (!rnp->qsmask) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	unsigned long mask = 0, bit = 1;
	for (int cpu = rnp->grplo; cpu <= rnp->grphi; cpu++, bit <<= 1)
		if ((rnp->qsmask & bit) && f(per_cpu_ptr(rsp->rda, cpu)))
			mask |= bit;
	if (mask)
		rcu_report_qs_rnp(mask, rsp, rnp, rnp->gpnum, flags);
	else
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

void rcu_init_one(struct rcu_state *rsp)
{
	/* Flavour bits in initialisation order: rcu_bh 1, rcu_sched 2. */
	rsp->flavor_mask = static_cast<u8>(rcu_struct_flavors ? rcu_struct_flavors->flavor_mask << 1 : 1);
	rsp->levelcnt[0] = 1;
	int spread = rcu_fanout_exact ? rcu_fanout_leaf : static_cast<int>(nr_cpu_ids);
	rsp->levelspread[0] = spread;
	rsp->level[0] = &rsp->node[0];
	struct rcu_node *rnp = &rsp->node[0];
	raw_spin_lock_init(&rnp->lock);
	raw_spin_lock_init(&rnp->fqslock);
	rnp->gpnum = rsp->gpnum;
	rnp->completed = rsp->completed;
	rnp->qsmask = rnp->qsmaskinit = rnp->qsmaskinitnext = 0;
	rnp->grpmask = 0;
	rnp->grplo = 0;
	rnp->grphi = spread - 1;
	if (rnp->grphi >= static_cast<int>(nr_cpu_ids))
		rnp->grphi = static_cast<int>(nr_cpu_ids) - 1;
	rnp->grpnum = 0;
	rnp->level = 0;
	rnp->parent = nullptr;
	init_waitqueue_head(&rsp->gp_wq);
	int cpu;
	for_each_possible_cpu(cpu) {
		struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
		rdp->mynode = rnp;
		rdp->grpmask = 1ul << (cpu - rnp->grplo);
		rdp->dynticks = &per_cpu(rcu_dynticks, cpu);
		rdp->cpu = cpu;
		rdp->rsp = rsp;
		WARN_ON_ONCE(rdp->dynticks->dynticks_nesting != DYNTICK_TASK_EXIT_IDLE);
		WARN_ON_ONCE(atomic_read(&rdp->dynticks->dynticks) != 1);
	}
	rsp->next_flavor = rcu_struct_flavors;
	rcu_struct_flavors = rsp;
}

void rcu_init_percpu_data(int cpu, struct rcu_state *rsp)
{
	struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
	struct rcu_node *rnp = rcu_get_root(rsp);
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	rdp->beenonline = true;
	rdp->qlen_last_fqs_check = 0;
	rdp->n_force_qs_snap = rsp->n_force_qs;
	rdp->blimit = blimit;
	if (!rdp->nxtlist)
		for (int i = 0; i < RCU_NEXT_SIZE; i++)
			rdp->nxttail[i] = &rdp->nxtlist;
	rdp->dynticks->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
	atomic_set(&rdp->dynticks->dynticks, atomic_read(&rdp->dynticks->dynticks) | 1);
	rnp->qsmaskinitnext |= rdp->grpmask;
	rdp->gpnum = rnp->completed;
	rdp->completed = rnp->completed;
	rdp->passed_quiesce = false;
	rdp->rcu_qs_ctr_snap = per_cpu(rcu_qs_ctr, cpu);
	rdp->qs_pending = false;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

struct notifier rcu_cpu_nb = { .callback = rcu_cpu_notify, .next = nullptr, .priority = 0 };

} // namespace

extern "C" {

/* Called without node locks: the thread may be woken through run-queue locks. */
void rcu_gp_kthread_wake(struct rcu_state *rsp)
{
	if (current == rsp->gp_kthread || !rd(rsp->gp_flags) || !rsp->gp_kthread)
		return;
	wake_up(&rsp->gp_wq);
}

/* Barrier heads: the last of the CPUs' heads (or the caller's own reference) completes the barrier. */
void rcu_barrier_callback(struct rcu_head *rhp)
{
	struct rcu_data *rdp = container_of(rhp, struct rcu_data, barrier_head);
	struct rcu_state *rsp = rdp->rsp;
	if (atomic_dec_and_test(&rsp->barrier_cpu_count))
		complete(&rsp->barrier_completion);
}

void rcu_barrier_func(void *type)
{
	struct rcu_state *rsp = static_cast<struct rcu_state *>(type);
	struct rcu_data *rdp = this_cpu_ptr(rsp->rda);
	atomic_inc(&rsp->barrier_cpu_count);
	rsp->call(&rdp->barrier_head, rcu_barrier_callback);
}

void call_rcu_sched(struct rcu_head *head, rcu_callback_t func)
{
	__call_rcu(head, func, &rcu_sched_state, false);
}

void call_rcu_bh(struct rcu_head *head, rcu_callback_t func)
{
	__call_rcu(head, func, &rcu_bh_state, false);
}

void kfree_call_rcu(struct rcu_head *head, rcu_callback_t offset)
{
	__call_rcu(head, offset, &rcu_sched_state, true);
}

void rcu_sched_qs(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_sched_data);
	if (!rdp->passed_quiesce)
		rdp->passed_quiesce = true;
}

void rcu_bh_qs(void)
{
	struct rcu_data *rdp = this_rdp(&rcu_bh_state);
	if (!rdp->passed_quiesce)
		rdp->passed_quiesce = true;
}

/* Every context switch passes here; a momentary idle report only when a grace period asked this CPU. */
void rcu_note_context_switch(void)
{
	rcu_sched_qs();
	if (unlikely(rd(per_cpu(rcu_sched_qs_mask, smp_processor_id()))))
		rcu_momentary_dyntick_idle();
}

void rcu_all_qs(void)
{
	if (unlikely(rd(per_cpu(rcu_sched_qs_mask, smp_processor_id()))))
		rcu_momentary_dyntick_idle();
	unsigned long flags;
	local_irq_save(flags);
	per_cpu(rcu_qs_ctr, smp_processor_id())++;
	local_irq_restore(flags);
}

bool rcu_voluntary_qs(void)
{
	if (_cond_resched())
		return true;
	rcu_all_qs();
	return false;
}

void rcu_check_callbacks(int user)
{
	if (user || per_cpu(rcu_dynticks, smp_processor_id()).dynticks_nesting <= 1) {
		rcu_sched_qs();
		rcu_bh_qs();
	} else if (!in_softirq()) {
		rcu_bh_qs();
	}
	for_each_rcu_flavor(rsp) {
		if (__rcu_pending(rsp, this_rdp(rsp))) {
			invoke_rcu_core();
			break;
		}
	}
	if (user)
		rcu_all_qs();
}

void rcu_process_callbacks(struct softirq_action *)
{
	if (!cpu_online(smp_processor_id()))
		return;
	for_each_rcu_flavor(rsp)
		__rcu_process_callbacks(rsp);
}

void force_quiescent_state(struct rcu_state *rsp)
{
	struct rcu_node *rnp = rcu_get_root(rsp);
	if (rd(rsp->gp_flags) & RCU_GP_FLAG_FQS || !raw_spin_trylock(&rnp->fqslock)) {
		rsp->n_force_qs_lh++;
		return;
	}
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	raw_spin_unlock(&rnp->fqslock);
	if (rd(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
		rsp->n_force_qs_lh++;
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return;
	}
	wr(rsp->gp_flags, rd(rsp->gp_flags) | RCU_GP_FLAG_FQS);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	rcu_gp_kthread_wake(rsp);
}

/* Grace-period start; false when there was no request (or one is already running). */
bool rcu_gp_init(struct rcu_state *rsp)
{
	unsigned long flags;
	struct rcu_node *rnp = rcu_get_root(rsp);
	wr(rsp->gp_activity, jiffies);
	raw_spin_lock_irqsave(&rnp->lock, flags);
	if (!rd(rsp->gp_flags)) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return false;
	}
	wr(rsp->gp_flags, 0);
	if (WARN_ON_ONCE(rcu_gp_in_progress(rsp))) {
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
		return false;
	}
	rsp->gp_start = jiffies;
	unsigned long timeout = rcu_jiffies_till_stall_check();
	rsp->jiffies_stall = jiffies + timeout;
	rsp->jiffies_resched = jiffies + timeout / 2;
	rsp->n_force_qs_gpstart = rsp->n_force_qs;
	__atomic_store_n(&rsp->gpnum, rsp->gpnum + 1, __ATOMIC_RELEASE);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);

	/* The leaf: CPUs that came or went since the last grace period take part from now on. */
	raw_spin_lock_irqsave(&rnp->lock, flags);
	if (rnp->qsmaskinit != rnp->qsmaskinitnext || rnp->wait_blkd_tasks) {
		rnp->qsmaskinit = rnp->qsmaskinitnext;
		rnp->wait_blkd_tasks = false;
	}
	raw_spin_unlock_irqrestore(&rnp->lock, flags);

	raw_spin_lock_irqsave(&rnp->lock, flags);
	WARN_ON_ONCE(rnp->qsmask);
	wr(rnp->qsmask, rnp->qsmaskinit);
	wr(rnp->gpnum, rsp->gpnum);
	if (WARN_ON_ONCE(rnp->completed != rsp->completed))
		wr(rnp->completed, rsp->completed);
	struct rcu_data *rdp = this_rdp(rsp);
	if (rnp == rdp->mynode)
		(void)__note_gp_changes(rsp, rnp, rdp);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	rcu_voluntary_qs();
	wr(rsp->gp_activity, jiffies);
	return true;
}

bool rcu_gp_fqs_done(struct rcu_state *rsp)
{
	return rd(rcu_get_root(rsp)->qsmask) == 0;
}

void rcu_gp_fqs(struct rcu_state *rsp, bool first_time)
{
	unsigned long flags;
	struct rcu_node *rnp = rcu_get_root(rsp);
	wr(rsp->gp_activity, jiffies);
	rsp->n_force_qs++;
	force_qs_rnp(rsp, first_time ? dyntick_save_progress_counter : rcu_implicit_dynticks_qs);
	if (rd(rsp->gp_flags) & RCU_GP_FLAG_FQS) {
		raw_spin_lock_irqsave(&rnp->lock, flags);
		wr(rsp->gp_flags, rd(rsp->gp_flags) & ~RCU_GP_FLAG_FQS);
		raw_spin_unlock_irqrestore(&rnp->lock, flags);
	}
}

void rcu_gp_cleanup(struct rcu_state *rsp)
{
	unsigned long flags;
	struct rcu_node *rnp = rcu_get_root(rsp);
	wr(rsp->gp_activity, jiffies);
	raw_spin_lock_irqsave(&rnp->lock, flags);
	unsigned long duration = jiffies - rsp->gp_start;
	if (duration > rsp->gp_max)
		rsp->gp_max = duration;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);

	bool needgp = false;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	WARN_ON_ONCE(rnp->qsmask);
	wr(rnp->completed, rsp->gpnum);
	struct rcu_data *rdp = this_rdp(rsp);
	if (rnp == rdp->mynode)
		needgp = __note_gp_changes(rsp, rnp, rdp);
	rcu_future_gp_cleanup(rnp);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
	rcu_voluntary_qs();
	wr(rsp->gp_activity, jiffies);

	raw_spin_lock_irqsave(&rnp->lock, flags);
	__atomic_store_n(&rsp->completed, rsp->gpnum, __ATOMIC_RELEASE);
	rdp = this_rdp(rsp);
	needgp = rcu_advance_cbs(rsp, rnp, rdp) || needgp;
	if (needgp || cpu_needs_another_gp(rsp, rdp))
		wr(rsp->gp_flags, RCU_GP_FLAG_INIT);
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

void rcu_prepare_cpu(int cpu)
{
	for_each_rcu_flavor(rsp)
		rcu_init_percpu_data(cpu, rsp);
}

void rcu_cleanup_dying_idle_cpu(int cpu, struct rcu_state *rsp)
{
	struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
	struct rcu_node *rnp = rdp->mynode;
	unsigned long flags;
	raw_spin_lock_irqsave(&rnp->lock, flags);
	rnp->qsmaskinitnext &= ~rdp->grpmask;
	raw_spin_unlock_irqrestore(&rnp->lock, flags);
}

/* Moves a dead CPU's callbacks to the CPU running the notifier, ready ones first, in order. */
void rcu_cleanup_dead_cpu(int cpu, struct rcu_state *rsp)
{
	struct rcu_data *rdp = per_cpu_ptr(rsp->rda, cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(&rsp->orphan_lock, flags);

	/* Send the dead CPU's callbacks to the orphanage. */
	rsp->qlen_lazy += rdp->qlen_lazy;
	rsp->qlen += rdp->qlen;
	rdp->n_cbs_orphaned += static_cast<unsigned long>(rdp->qlen);
	rdp->qlen_lazy = 0;
	wr(rdp->qlen, 0);
	if (rdp->nxttail[RCU_NEXT_TAIL] && *rdp->nxttail[RCU_DONE_TAIL]) {
		*rsp->orphan_nxttail = *rdp->nxttail[RCU_DONE_TAIL];
		rsp->orphan_nxttail = rdp->nxttail[RCU_NEXT_TAIL];
		*rdp->nxttail[RCU_DONE_TAIL] = nullptr;
	}
	if (rdp->nxttail[RCU_NEXT_TAIL] && rdp->nxttail[RCU_DONE_TAIL] != &rdp->nxtlist) {
		*rsp->orphan_donetail = rdp->nxtlist;
		rsp->orphan_donetail = rdp->nxttail[RCU_DONE_TAIL];
	}
	rdp->nxtlist = nullptr;
	for (int i = 0; i < RCU_NEXT_SIZE; i++)
		rdp->nxttail[i] = &rdp->nxtlist;
	rdp->nxttail[RCU_NEXT_TAIL] = nullptr;

	/* Adopt them here. */
	rcu_adopt_orphan_cbs(rsp);
	raw_spin_unlock_irqrestore(&rsp->orphan_lock, flags);
	WARN_ONCE(rdp->qlen != 0 || rdp->nxtlist != nullptr,
		  "rcu_cleanup_dead_cpu: Callbacks on offline CPU %d: qlen=%lu, nxtlist=%p\n", cpu,
		  static_cast<unsigned long>(rdp->qlen), static_cast<void *>(rdp->nxtlist));
}

int rcu_cpu_notify(struct notifier *, unsigned long action, void *hcpu)
{
	int cpu = static_cast<int>(reinterpret_cast<unsigned long>(hcpu));
	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN:
		rcu_prepare_cpu(cpu);
		break;
	case CPU_DYING_IDLE:
		for_each_rcu_flavor(rsp)
			rcu_cleanup_dying_idle_cpu(cpu, rsp);
		break;
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
		for_each_rcu_flavor(rsp)
			rcu_cleanup_dead_cpu(cpu, rsp);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

void rcu_idle_enter(void)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	if ((rdtp->dynticks_nesting & DYNTICK_TASK_NEST_MASK) == DYNTICK_TASK_NEST_VALUE) {
		rdtp->dynticks_nesting = 0;
		rcu_eqs_enter_common();
	} else {
		rdtp->dynticks_nesting -= DYNTICK_TASK_NEST_VALUE;
	}
	local_irq_restore(flags);
}

void rcu_idle_exit(void)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	if ((rdtp->dynticks_nesting & DYNTICK_TASK_NEST_MASK) == 0) {
		rdtp->dynticks_nesting = DYNTICK_TASK_EXIT_IDLE;
		rcu_eqs_exit_common();
	} else {
		rdtp->dynticks_nesting += DYNTICK_TASK_NEST_VALUE;
	}
	local_irq_restore(flags);
}

void rcu_irq_enter(void)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	if (rdtp->dynticks_nesting++ == 0)
		rcu_eqs_exit_common();
	local_irq_restore(flags);
}

void rcu_irq_exit(void)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	if (--rdtp->dynticks_nesting == 0)
		rcu_eqs_enter_common();
	local_irq_restore(flags);
}

void rcu_nmi_enter(void)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	int incby = 2;
	WARN_ON_ONCE(rdtp->dynticks_nmi_nesting < 0);
	if (!(atomic_read(&rdtp->dynticks) & 1)) {
		full_mb();
		atomic_inc(&rdtp->dynticks);
		full_mb();
		WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 1));
		incby = 1;
	}
	rdtp->dynticks_nmi_nesting += incby;
	barrier();
}

void rcu_nmi_exit(void)
{
	struct rcu_dynticks *rdtp = this_cpu_ptr(&rcu_dynticks);
	WARN_ON_ONCE(rdtp->dynticks_nmi_nesting <= 0);
	WARN_ON_ONCE(!(atomic_read(&rdtp->dynticks) & 1));
	if (rdtp->dynticks_nmi_nesting != 1) {
		rdtp->dynticks_nmi_nesting -= 2;
		return;
	}
	rdtp->dynticks_nmi_nesting = 0;
	full_mb();
	atomic_inc(&rdtp->dynticks);
	full_mb();
	WARN_ON_ONCE(atomic_read(&rdtp->dynticks) & 1);
}

bool __rcu_is_watching(void)
{
	return atomic_read(&raw_cpu_ptr(&rcu_dynticks)->dynticks) & 1;
}

bool rcu_is_watching(void)
{
	return __rcu_is_watching();
}

int rcu_needs_cpu(u64, u64 *nextevt)
{
	for_each_rcu_flavor(rsp) {
		if (this_cpu_ptr(rsp->rda)->nxtlist) {
			*nextevt = 0x7fffffffffffffffull;
			return 1;
		}
	}
	return 0;
}

void rcu_scheduler_starting(void)
{
	WARN_ON(num_online_cpus() != 1);
	WARN_ON(nr_context_switches() > 0);
	rcu_scheduler_active = 1;
}

void rcu_init(void)
{
	pr_info("Hierarchical RCU implementation.\n");
	if (rcu_fanout_exact)
		pr_info("\tHierarchical RCU autobalancing is disabled.\n");
	pr_info("\tBuild-time adjustment of leaf fanout to %d.\n", 32);
	if (rcu_fanout_leaf != 32)
		pr_info("\tBoot-time adjustment of leaf fanout to %d.\n", rcu_fanout_leaf);
	if (nr_cpu_ids != NR_CPUS)
		pr_info("\tRCU restricting CPUs from NR_CPUS=%d to nr_cpu_ids=%d.\n", NR_CPUS, nr_cpu_ids);

	if (jiffies_till_first_fqs == ~0ul)
		jiffies_till_first_fqs = 3 + nr_cpu_ids / 256;
	if (jiffies_till_next_fqs == ~0ul)
		jiffies_till_next_fqs = 3 + nr_cpu_ids / 256;
	if (rcu_fanout_leaf != 32 || nr_cpu_ids != NR_CPUS) {
		pr_info("RCU: Adjusting geometry for rcu_fanout_leaf=%d, nr_cpu_ids=%d\n", rcu_fanout_leaf,
			nr_cpu_ids);
		/* Only one level is built for two CPUs: any other leaf fanout is ignored. */
		WARN_ON(rcu_fanout_leaf != 32);
		rcu_fanout_leaf = 32;
	}

	rcu_struct_flavors = nullptr;
	rcu_init_one(&rcu_bh_state);
	rcu_init_one(&rcu_sched_state);
	if (dump_tree) {
		pr_info("rcu_node tree layout dump\n");
		pr_info(" ");
		pr_cont("%d:%d ^%d  ", rcu_sched_state.node[0].grplo, rcu_sched_state.node[0].grphi,
			rcu_sched_state.node[0].grpnum);
		pr_cont("\n");
	}
	open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);
	(void)register_cpu_notifier(&rcu_cpu_nb);
	rcu_register_pm_notifier();
	int cpu;
	for_each_online_cpu(cpu)
		rcu_prepare_cpu(cpu);
}

void rcu_force_quiescent_state(void) { force_quiescent_state(&rcu_sched_state); }
void rcu_sched_force_quiescent_state(void) { force_quiescent_state(&rcu_sched_state); }
void rcu_bh_force_quiescent_state(void) { force_quiescent_state(&rcu_bh_state); }
unsigned long rcu_batches_started(void) { return rd(rcu_sched_state.gpnum); }
unsigned long rcu_batches_started_sched(void) { return rd(rcu_sched_state.gpnum); }
unsigned long rcu_batches_started_bh(void) { return rd(rcu_bh_state.gpnum); }
unsigned long rcu_batches_completed(void) { return rd(rcu_sched_state.completed); }
unsigned long rcu_batches_completed_sched(void) { return rd(rcu_sched_state.completed); }
unsigned long rcu_batches_completed_bh(void) { return rd(rcu_bh_state.completed); }

unsigned long rcu_rnp_online_cpus(struct rcu_node *rnp)
{
	return rd(rnp->qsmaskinitnext);
}

void show_rcu_gp_kthreads(void)
{
	for_each_rcu_flavor(rsp) {
		struct task_struct *t = rsp->gp_kthread;
		pr_info("%s: wait state: %d ->state: %#lx\n", rsp->name, rsp->gp_state,
			t ? static_cast<unsigned long>(t->state) : ~0ul);
	}
}

void rcutorture_get_gp_data(int test_type, int *flags, unsigned long *gpnum, unsigned long *completed)
{
	struct rcu_state *rsp = nullptr;
	if (test_type == 0 || test_type == 2)
		rsp = &rcu_sched_state;
	else if (test_type == 1)
		rsp = &rcu_bh_state;
	*flags = rsp ? rd(rsp->gp_flags) : 0;
	*gpnum = rsp ? rd(rsp->gpnum) : 0;
	*completed = rsp ? rd(rsp->completed) : 0;
}

namespace {
unsigned long rcutorture_testseq;
unsigned long rcutorture_vernum;
} // namespace

void rcutorture_record_test_transition(void)
{
	rcutorture_testseq++;
	rcutorture_vernum = 0;
}

void rcutorture_record_progress(unsigned long)
{
	rcutorture_vernum++;
}

void exit_rcu(void) {}
void do_trace_rcu_torture_read(const char *, struct rcu_head *, unsigned long, unsigned long, unsigned long) {}
void rcu_end_inkernel_boot(void) {}
void rcu_early_boot_tests(void) {}

} // extern "C"
