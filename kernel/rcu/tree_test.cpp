/*
 * In-kernel tests of RCU on the boot CPU after rcu_init: a call_rcu_sched
 * callback runs only after a full grace period whose quiescent state comes
 * from the tick.  The grace-period threads cannot run yet (no kthreads
 * this early), so the test takes the thread's steps itself and puts the
 * flavour back as it found it.
 */
#include "tree.h"

#include <vexor/interrupt.h>
#include <vexor/ktest.h>
#include <vexor/smp.h>

namespace {

int ran;
struct rcu_head head;

void count_cb(struct rcu_head *h)
{
	if (h == &head)
		ran++;
}

/* Stands for the thread in gp_kthread; only its address is looked at. */
struct {
	long state;
} stand_in_thread;

} // namespace

KTEST(rcu, call_rcu_sched_runs_after_a_tick_grace_period, KTEST_STAGE_EARLY)
{
	struct rcu_state *rsp = &rcu_sched_state;
	unsigned int cpu = smp_processor_id();
	struct task_struct *saved_thread = rsp->gp_kthread;
	bool saved_active = rcu_scheduler_fully_active;
	rsp->gp_kthread = reinterpret_cast<struct task_struct *>(&stand_in_thread);
	rcu_scheduler_fully_active = true;
	u32 completed = rsp->completed;
	ran = 0;

	call_rcu_sched(&head, count_cb);
	KT_EXPECT_EQ(t, per_cpu_ptr(rsp->rda, cpu)->qlen, 1);
	rcu_process_callbacks(nullptr);
	KT_ASSERT(t, rsp->gp_flags & RCU_GP_FLAG_INIT);
	KT_ASSERT(t, rcu_gp_init(rsp));
	KT_EXPECT_EQ(t, rsp->node[0].qsmask, 1ul << cpu);

	/* The thread's own reschedule point was this CPU's quiescent state; a tick reports it. */
	rcu_check_callbacks(1);
	KT_EXPECT(t, local_softirq_pending() & (1u << RCU_SOFTIRQ));
	local_softirq_pending() &= ~(1u << RCU_SOFTIRQ); /* run by hand below */
	rcu_process_callbacks(nullptr);
	KT_EXPECT_EQ(t, ran, 0);
	KT_ASSERT(t, rcu_gp_fqs_done(rsp));
	rcu_gp_cleanup(rsp);
	KT_EXPECT_EQ(t, rsp->completed, completed + 1);
	rcu_process_callbacks(nullptr);
	KT_EXPECT_EQ(t, ran, 1);
	KT_EXPECT_EQ(t, per_cpu_ptr(rsp->rda, cpu)->qlen, 0);

	rsp->gp_flags = 0;
	rsp->gp_kthread = saved_thread;
	rcu_scheduler_fully_active = saved_active;
}

KTEST(rcu, synchronize_sched_with_one_cpu_returns_at_once, KTEST_STAGE_EARLY)
{
	u32 gpnum = rcu_sched_state.gpnum;
	synchronize_sched();
	synchronize_rcu_bh();
	KT_EXPECT_EQ(t, rcu_sched_state.gpnum, gpnum);
	unsigned long cookie = get_state_synchronize_rcu();
	KT_EXPECT_EQ(t, cookie, static_cast<unsigned long>(gpnum));
}
