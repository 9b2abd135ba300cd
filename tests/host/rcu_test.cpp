/*
 * The RCU grace-period state machine on the host over two simulated CPUs:
 * the test plays the grace-period thread (start, force passes, end), the
 * tick, the scheduler and the RCU softirq of each CPU in turn, and checks
 * quiescent-state reporting, the callback segments, counter wrap-around,
 * idle and holdout CPUs, hotplug orphans and barrier counting.  The kernel
 * file is compiled into this test so its internal steps can be called.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "time_services.h"
#include "host_rename.h"
#include "../../kernel/rcu/tree.cpp"

extern "C" struct cpumask cpu_possible_bits;
struct cpumask cpu_possible_bits = { { 3 } };
unsigned long __per_cpu_offset[NR_CPUS];

namespace {

std::vector<unsigned int> raised; /* CPUs that raised the RCU softirq */
std::vector<int> resched;
std::vector<void *> freed;
int wakeups;
int completions;
task_struct fake_thread;

std::vector<int> ran;
struct cb {
	rcu_head head;
	int id;
};

void record(rcu_head *h)
{
	ran.push_back(container_of(h, cb, head)->id);
}

} // namespace

extern "C" {
void raise_softirq(unsigned int nr)
{
	if (nr == RCU_SOFTIRQ)
		raised.push_back(tsvc::cpu);
}
void open_softirq(unsigned int, void (*)(struct softirq_action *)) {}
void __wake_up(struct waitqueue_head *, unsigned int, int, void *) { wakeups++; }
void __init_waitqueue_head(struct waitqueue_head *, const char *, void *) {}
void kfree(const void *p) { freed.push_back(const_cast<void *>(p)); }
void resched_cpu(int cpu) { resched.push_back(cpu); }
unsigned long long nr_context_switches(void) { return 0; }
void complete(struct completion *) { completions++; }
void check_cpu_stall(struct rcu_state *, struct rcu_data *) {}
unsigned long rcu_jiffies_till_stall_check(void) { return 21000; }
void rcu_register_pm_notifier(void) {}
}

namespace {

class Rcu : public ::testing::Test {
protected:
	/* CPU 1's copies of RCU's per-CPU variables, at one fixed offset from CPU 0's (the template). */
	static void setup_percpu()
	{
		static std::vector<unsigned char> cpu1_area;
		uintptr_t lo = UINTPTR_MAX, hi = 0;
		auto span = [&](const void *p, size_t n) {
			lo = std::min(lo, reinterpret_cast<uintptr_t>(p));
			hi = std::max(hi, reinterpret_cast<uintptr_t>(p) + n);
		};
		span(&rcu_sched_data, sizeof(rcu_sched_data));
		span(&rcu_bh_data, sizeof(rcu_bh_data));
		span(&rcu_dynticks, sizeof(rcu_dynticks));
		span(&rcu_qs_ctr, sizeof(rcu_qs_ctr));
		span(&rcu_sched_qs_mask, sizeof(rcu_sched_qs_mask));
		cpu1_area.assign(hi - lo, 0);
		__per_cpu_offset[0] = 0;
		__per_cpu_offset[1] = reinterpret_cast<uintptr_t>(cpu1_area.data()) - lo;
	}

	void SetUp() override
	{
		setup_percpu();
		tsvc::reset();
		tsvc::cpu = 0;
		host_preempt_word = 0;
		jiffies = 5000;
		raised.clear();
		resched.clear();
		freed.clear();
		ran.clear();
		wakeups = 0;
		completions = 0;
		for (struct rcu_state *rsp : { &rcu_sched_state, &rcu_bh_state }) {
			for (auto &n : rsp->node[0].need_future_gp)
				n = 0;
			rsp->gpnum = rsp->completed = RCU_GP_START_NUM;
			rsp->gp_flags = 0;
			rsp->node[0].qsmask = rsp->node[0].qsmaskinit = rsp->node[0].qsmaskinitnext = 0;
			rsp->n_force_qs = 0;
			for (int c = 0; c < NR_CPUS; c++)
				*per_cpu_ptr(rsp->rda, c) = {};
		}
		for (int c = 0; c < NR_CPUS; c++) {
			per_cpu(rcu_dynticks, c) = { DYNTICK_TASK_EXIT_IDLE, 0, ATOMIC_INIT(1) };
			per_cpu(rcu_qs_ctr, c) = 0;
			per_cpu(rcu_sched_qs_mask, c) = 0;
		}
		rcu_init();
		rcu_sched_state.gp_kthread = &fake_thread;
		rcu_bh_state.gp_kthread = &fake_thread;
		rcu_scheduler_fully_active = true;
		tsvc::self()->need_resched = false;
	}

	static void on(unsigned int cpu) { tsvc::cpu = cpu; }
	static void softirq(unsigned int cpu)
	{
		on(cpu);
		rcu_process_callbacks(nullptr);
	}
	/* A grace period whose holdout, CPU 1, has just been kicked (after the 10-jiffy pass found it too young). */
	static void kick_holdout_cpu1(cb *a)
	{
		on(0);
		call_rcu_sched(&a->head, record);
		softirq(0);
		ASSERT_TRUE(rcu_gp_init(&rcu_sched_state));
		on(0);
		rcu_note_context_switch();
		softirq(0);
		rcu_gp_fqs(&rcu_sched_state, true);
		jiffies = jiffies + 10;
		rcu_gp_fqs(&rcu_sched_state, false);
		EXPECT_TRUE(resched.empty()); /* too young to disturb CPU 1 */
		jiffies = jiffies + 45;
		rcu_gp_fqs(&rcu_sched_state, false);
		EXPECT_EQ(resched, std::vector<int>{ 1 });
		EXPECT_EQ(per_cpu(rcu_sched_qs_mask, 1), rcu_sched_state.flavor_mask);
	}
	/* The thread's work for one grace period, with quiescent states supplied by qs(). */
	template <typename F> static void grace_period(struct rcu_state *rsp, F qs)
	{
		ASSERT_TRUE(rcu_gp_init(rsp));
		qs();
		ASSERT_TRUE(rcu_gp_fqs_done(rsp));
		rcu_gp_cleanup(rsp);
	}
	static void both_switch_and_report()
	{
		for (unsigned int c = 0; c < 2; c++) {
			softirq(c); /* notices the new grace period: earlier quiescent states do not count */
			on(c);
			rcu_note_context_switch();
			softirq(c);
		}
	}
};

TEST_F(Rcu, callback_waits_for_both_cpus_quiescent_states)
{
	cb a{ {}, 1 };
	on(0);
	call_rcu_sched(&a.head, record);
	EXPECT_EQ(per_cpu(rcu_sched_data, 0).qlen, 1);

	softirq(0); /* notices it needs a grace period */
	EXPECT_EQ(rcu_sched_state.gp_flags, RCU_GP_FLAG_INIT);
	ASSERT_TRUE(rcu_gp_init(&rcu_sched_state));
	EXPECT_EQ(rcu_sched_state.node[0].qsmask, 3ul);
	EXPECT_EQ(rcu_sched_state.gpnum, RCU_GP_START_NUM + 1);

	/* A context switch on CPU 0 alone does not end it. */
	on(0);
	rcu_note_context_switch();
	softirq(0);
	EXPECT_EQ(rcu_sched_state.node[0].qsmask, 2ul);
	EXPECT_FALSE(rcu_gp_fqs_done(&rcu_sched_state));

	/* CPU 1 has not noticed the grace period: its tick raises the softirq that does. */
	on(1);
	rcu_check_callbacks(0);
	softirq(1);
	/* A user-mode tick there is a quiescent state, which the softirq reports. */
	raised.clear();
	rcu_check_callbacks(1);
	EXPECT_EQ(raised, std::vector<unsigned int>{ 1 });
	softirq(1);
	EXPECT_TRUE(rcu_gp_fqs_done(&rcu_sched_state));
	EXPECT_EQ(per_cpu(rcu_sched_data, 1).n_rp_gp_started, 1ul);
	EXPECT_TRUE(rcu_sched_state.gp_flags & RCU_GP_FLAG_FQS);
	EXPECT_TRUE(ran.empty());

	rcu_gp_cleanup(&rcu_sched_state);
	EXPECT_EQ(rcu_sched_state.completed, rcu_sched_state.gpnum);
	softirq(0);
	EXPECT_EQ(ran, std::vector<int>{ 1 });
	EXPECT_EQ(per_cpu(rcu_sched_data, 0).qlen, 0);
	EXPECT_EQ(per_cpu(rcu_sched_data, 0).n_cbs_invoked, 1ul);
}

TEST_F(Rcu, a_callback_queued_during_a_grace_period_needs_the_next_one)
{
	cb a{ {}, 1 }, b{ {}, 2 };
	on(0);
	call_rcu_sched(&a.head, record);
	softirq(0);
	ASSERT_TRUE(rcu_gp_init(&rcu_sched_state));
	on(0);
	call_rcu_sched(&b.head, record);
	both_switch_and_report();
	rcu_gp_cleanup(&rcu_sched_state);
	/* The end of the grace period finds b's request and asks for another at once. */
	EXPECT_EQ(rcu_sched_state.gp_flags, RCU_GP_FLAG_INIT);
	softirq(0);
	EXPECT_EQ(ran, std::vector<int>{ 1 });

	grace_period(&rcu_sched_state, both_switch_and_report);
	softirq(0);
	EXPECT_EQ(ran, (std::vector<int>{ 1, 2 }));
	EXPECT_FALSE(rcu_sched_state.gp_flags & RCU_GP_FLAG_INIT); /* no third grace period */
}

TEST_F(Rcu, counters_wrap_and_callbacks_keep_their_order)
{
	/* 0xfffffed4 wraps after 300 grace periods: run past it. */
	static cb cbs[400];
	for (int i = 0; i < 400; i++) {
		cbs[i] = { {}, i };
		on(static_cast<unsigned int>(i & 1));
		call_rcu_sched(&cbs[i].head, record);
		softirq(static_cast<unsigned int>(i & 1));
		grace_period(&rcu_sched_state, both_switch_and_report);
		softirq(0);
		softirq(1);
	}
	EXPECT_EQ(ran.size(), 400u);
	std::vector<int> even, odd;
	for (int id : ran)
		(id & 1 ? odd : even).push_back(id);
	EXPECT_TRUE(std::is_sorted(even.begin(), even.end()));
	EXPECT_TRUE(std::is_sorted(odd.begin(), odd.end()));
	EXPECT_LT(rcu_sched_state.completed, 200u);
	EXPECT_EQ(rcu_sched_state.completed, rcu_sched_state.gpnum);
}

TEST_F(Rcu, blimit_bounds_one_softirq_pass)
{
	static cb cbs[25];
	on(0);
	for (int i = 0; i < 25; i++) {
		cbs[i] = { {}, i };
		call_rcu_sched(&cbs[i].head, record);
	}
	softirq(0);
	grace_period(&rcu_sched_state, both_switch_and_report);
	raised.clear();
	softirq(0);
	EXPECT_EQ(ran.size(), 10u);
	EXPECT_EQ(raised, std::vector<unsigned int>{ 0 }); /* the rest wait for another pass */
	softirq(0);
	softirq(0);
	EXPECT_EQ(ran.size(), 25u);
	EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));
}

TEST_F(Rcu, idle_cpu_is_reported_by_the_first_force_pass)
{
	on(1);
	rcu_idle_enter();
	EXPECT_FALSE(rcu_is_watching());
	cb a{ {}, 1 };
	on(0);
	call_rcu_sched(&a.head, record);
	softirq(0);
	ASSERT_TRUE(rcu_gp_init(&rcu_sched_state));
	on(0);
	rcu_note_context_switch();
	softirq(0);
	EXPECT_EQ(rcu_sched_state.node[0].qsmask, 2ul);
	rcu_gp_fqs(&rcu_sched_state, true);
	EXPECT_TRUE(rcu_gp_fqs_done(&rcu_sched_state));
	EXPECT_TRUE(resched.empty());
}

TEST_F(Rcu, holdout_cpu_is_kicked_after_jiffies_till_sched_qs)
{
	cb a{ {}, 1 };
	kick_holdout_cpu1(&a);
	/* CPU 1 reaches a reschedule point: the momentary idle report satisfies the next pass. */
	on(1);
	rcu_all_qs();
	EXPECT_EQ(per_cpu(rcu_sched_qs_mask, 1), 0u);
	rcu_gp_fqs(&rcu_sched_state, false);
	EXPECT_TRUE(rcu_gp_fqs_done(&rcu_sched_state));
}

/*
 * The context-switch note (expanded inline) marks the rcu_sched flavour of
 * the CPU it runs on, and only that: not the other CPU, not rcu_bh, and
 * without a momentary idle report nobody asked for.
 */
TEST_F(Rcu, context_switch_marks_only_this_cpus_sched_flavour)
{
	for (unsigned int c = 0; c < 2; c++) {
		SCOPED_TRACE(c);
		const int dynticks = atomic_read(&per_cpu(rcu_dynticks, c).dynticks);
		on(c);
		rcu_note_context_switch();
		EXPECT_TRUE(per_cpu(rcu_sched_data, c).passed_quiesce);
		EXPECT_FALSE(per_cpu(rcu_sched_data, 1 - c).passed_quiesce);
		EXPECT_FALSE(per_cpu(rcu_bh_data, c).passed_quiesce);
		EXPECT_EQ(atomic_read(&per_cpu(rcu_dynticks, c).dynticks), dynticks);
		/* A second switch finds it marked and leaves it so. */
		rcu_note_context_switch();
		EXPECT_TRUE(per_cpu(rcu_sched_data, c).passed_quiesce);
		per_cpu(rcu_sched_data, c).passed_quiesce = false;
	}
}

/* A context switch, like a reschedule point, answers the kick with the momentary idle report. */
TEST_F(Rcu, context_switch_of_a_kicked_cpu_reports_momentary_idle)
{
	cb a{ {}, 1 };
	kick_holdout_cpu1(&a);
	const int dynticks = atomic_read(&per_cpu(rcu_dynticks, 1).dynticks);
	on(1);
	rcu_note_context_switch();
	EXPECT_EQ(per_cpu(rcu_sched_qs_mask, 1), 0u);
	EXPECT_EQ(atomic_read(&per_cpu(rcu_dynticks, 1).dynticks), dynticks + 2);
	EXPECT_TRUE(per_cpu(rcu_sched_data, 1).passed_quiesce);
	EXPECT_FALSE(per_cpu(rcu_bh_data, 1).passed_quiesce);
	rcu_gp_fqs(&rcu_sched_state, false);
	EXPECT_TRUE(rcu_gp_fqs_done(&rcu_sched_state));
}

TEST_F(Rcu, bh_quiescent_states_from_the_tick)
{
	cb a{ {}, 1 };
	on(0);
	call_rcu_bh(&a.head, record);
	softirq(0);
	/* The thread runs on CPU 0: its own reschedule points are CPU 0's quiescent state. */
	ASSERT_TRUE(rcu_gp_init(&rcu_bh_state));
	softirq(0);
	EXPECT_EQ(rcu_bh_state.node[0].qsmask, 2ul);
	softirq(1);
	/* A tick inside softirq processing gives rcu_bh nothing. */
	on(1);
	host_preempt_word = SOFTIRQ_OFFSET;
	rcu_check_callbacks(0);
	host_preempt_word = 0;
	softirq(1);
	EXPECT_EQ(rcu_bh_state.node[0].qsmask, 2ul);
	/* A kernel-mode tick outside softirqs does, but is no rcu_sched quiescent state. */
	rcu_check_callbacks(0);
	EXPECT_FALSE(per_cpu(rcu_sched_data, 1).passed_quiesce);
	softirq(1);
	EXPECT_TRUE(rcu_gp_fqs_done(&rcu_bh_state));
	rcu_gp_cleanup(&rcu_bh_state);
	softirq(0);
	EXPECT_EQ(ran, std::vector<int>{ 1 });
}

TEST_F(Rcu, lazy_callback_frees_the_enclosing_object)
{
	struct obj {
		long pad[3];
		rcu_head rh;
	} o;
	on(0);
	kfree_rcu(&o, rh);
	EXPECT_EQ(per_cpu(rcu_sched_data, 0).qlen_lazy, 1);
	softirq(0);
	grace_period(&rcu_sched_state, both_switch_and_report);
	softirq(0);
	EXPECT_EQ(freed, std::vector<void *>{ &o });
	EXPECT_EQ(per_cpu(rcu_sched_data, 0).qlen_lazy, 0);
}

TEST_F(Rcu, dead_cpu_callbacks_are_adopted_ready_first_and_offline_queueing_is_handed_on)
{
	cb a{ {}, 1 }, b{ {}, 2 }, c{ {}, 3 };
	on(1);
	call_rcu_sched(&a.head, record);
	softirq(1);
	grace_period(&rcu_sched_state, both_switch_and_report);
	on(1);
	call_rcu_sched(&b.head, record);
	softirq(0);
	/* CPU 1 now holds a ready callback (a) and a waiting one (b); CPU 0 one waiting (c). */
	on(0);
	call_rcu_sched(&c.head, record);
	on(0);
	rcu_cpu_notify(nullptr, CPU_DEAD, reinterpret_cast<void *>(1ul));
	EXPECT_EQ(per_cpu(rcu_sched_data, 1).qlen, 0);
	EXPECT_EQ(per_cpu(rcu_sched_data, 0).qlen, 3);
	softirq(0);
	EXPECT_EQ(ran, std::vector<int>{ 1 });

	cb d{ {}, 4 };
	on(1);
	size_t warned = tsvc::warnings.size();
	call_rcu_sched(&d.head, record);
	EXPECT_GT(tsvc::warnings.size(), warned);
	EXPECT_EQ(per_cpu(rcu_sched_data, 1).qlen, 0);
	/* Kept in the orphanage until an online CPU's tick finds it and its softirq adopts it. */
	EXPECT_EQ(rcu_sched_state.qlen, 1);
	on(0);
	raised.clear();
	rcu_check_callbacks(0);
	EXPECT_EQ(raised, std::vector<unsigned int>{ 0 });
	softirq(0);
	EXPECT_EQ(rcu_sched_state.qlen, 0);
	EXPECT_EQ(rcu_sched_state.orphan_nxtlist, nullptr);
	EXPECT_EQ(per_cpu(rcu_sched_data, 0).qlen, 3);
	for (int i = 0; i < 4 && ran.size() < 4; i++) {
		if (rcu_sched_state.gp_flags & RCU_GP_FLAG_INIT)
			grace_period(&rcu_sched_state, both_switch_and_report);
		softirq(0);
	}
	std::vector<int> sorted = ran;
	std::sort(sorted.begin(), sorted.end());
	EXPECT_EQ(sorted, (std::vector<int>{ 1, 2, 3, 4 }));
	EXPECT_EQ(ran.back(), 4);
}

TEST_F(Rcu, barrier_heads_count_down_to_the_completion)
{
	cb a{ {}, 1 };
	on(1);
	call_rcu_sched(&a.head, record);
	atomic_set(&rcu_sched_state.barrier_cpu_count, 1); /* the caller's own reference */
	on(1);
	rcu_barrier_func(&rcu_sched_state);
	EXPECT_EQ(atomic_read(&rcu_sched_state.barrier_cpu_count), 2);
	if (atomic_dec_and_test(&rcu_sched_state.barrier_cpu_count))
		complete(&rcu_sched_state.barrier_completion);
	EXPECT_EQ(completions, 0);
	softirq(1);
	grace_period(&rcu_sched_state, both_switch_and_report);
	softirq(1);
	/* The barrier head ran after the callback queued before it, and completed the barrier. */
	EXPECT_EQ(ran, std::vector<int>{ 1 });
	EXPECT_EQ(completions, 1);
}

TEST_F(Rcu, dynticks_nesting_through_idle_and_interrupts)
{
	on(0);
	EXPECT_TRUE(rcu_is_watching());
	rcu_idle_enter();
	EXPECT_FALSE(rcu_is_watching());
	rcu_irq_enter();
	EXPECT_TRUE(rcu_is_watching());
	rcu_irq_exit();
	EXPECT_FALSE(rcu_is_watching());
	rcu_idle_exit();
	EXPECT_TRUE(rcu_is_watching());
	EXPECT_EQ(per_cpu(rcu_dynticks, 0).dynticks_nesting, DYNTICK_TASK_EXIT_IDLE);
	EXPECT_EQ(atomic_read(&per_cpu(rcu_dynticks, 0).dynticks), 5);
	u64 next = 0;
	EXPECT_EQ(rcu_needs_cpu(0, &next), 0);
	cb a{ {}, 1 };
	call_rcu_sched(&a.head, record);
	EXPECT_EQ(rcu_needs_cpu(0, &next), 1);
	EXPECT_EQ(next, 0x7fffffffffffffffull);
}

} // namespace
