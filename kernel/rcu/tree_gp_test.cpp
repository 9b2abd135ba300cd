/*
 * Late in-kernel tests of grace periods on both CPUs, driven by the real
 * grace-period threads: every way of waiting (callbacks with a barrier,
 * synchronize, expedited) returns only after a reader on the other CPU
 * has left its section, from process 1 and from a thread on CPU 1;
 * barriers wait for callbacks queued on both CPUs; the threads sleep when
 * no grace period is wanted; an idle CPU is skipped by the expedited path.
 */
#include "tree.h"
#include "test_thread.h"

#include <vexor/delay.h>
#include <vexor/ktest.h>
#include <vexor/sched.h>

using namespace rcu_test;

namespace {

/* A reader held for this long also crosses the age at which holdouts are kicked. */
constexpr unsigned long hold_ticks = 60;

holder reader;
struct rcu_head wait_head;
atomic_t cb_ran;
volatile bool cb_saw_reader;

void note_reader(struct rcu_head *)
{
	cb_saw_reader = reader.inside;
	atomic_inc(&cb_ran);
}

void by_call_rcu_sched() { call_rcu_sched(&wait_head, note_reader); rcu_barrier(); }
void by_call_rcu_bh() { call_rcu_bh(&wait_head, note_reader); rcu_barrier_bh(); }

struct wait_case {
	const char *name;
	section kind;
	void (*wait)();
	bool callback;
};

const wait_case wait_cases[] = {
	{ "call_rcu_sched+rcu_barrier", section::sched, by_call_rcu_sched, true },
	{ "call_rcu_bh+rcu_barrier_bh", section::bh, by_call_rcu_bh, true },
	{ "synchronize_sched", section::sched, synchronize_sched, false },
	{ "synchronize_rcu_bh", section::bh, synchronize_rcu_bh, false },
	{ "synchronize_sched_expedited", section::sched, synchronize_sched_expedited, false },
	{ "synchronize_rcu_expedited", section::sched, synchronize_rcu_expedited, false },
};

struct wait_result {
	bool started_inside;
	bool returned_inside;
};

const wait_case *current_case;
wait_result result;

/* Lets the reader in, then waits it out with the case's primitive. */
int wait_out_reader(void *)
{
	complete(&reader.go);
	wait_until_inside(&reader);
	atomic_set(&cb_ran, 0);
	cb_saw_reader = false;
	result.started_inside = reader.inside;
	reader.waiter_started = true;
	current_case->wait();
	result.returned_inside = reader.inside;
	return 0;
}

cpu_thread reader_thread, waiter_thread;

} // namespace

KTEST(rcu, waiting_outlasts_a_reader_on_the_other_cpu, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, num_online_cpus() == 2);
	for (const wait_case &c : wait_cases) {
		current_case = &c;
		/* Round 0: process 1 waits, the reader holds CPU 1; round 1: the other way round. */
		for (int round = 0; round < 2; round++) {
			init_holder(&reader, c.kind, hold_ticks);
			reader.hold_for_waiter = true;
			result = {};
			unsigned int reader_cpu = round == 0 ? 1 : 0;
			KT_ASSERT(t, start_on_cpu(&reader_thread, reader_cpu, hold_cpu, &reader));
			if (round == 0) {
				(void)wait_out_reader(nullptr);
			} else {
				KT_ASSERT(t, start_on_cpu(&waiter_thread, 1, wait_out_reader, nullptr));
				(void)finish(&waiter_thread);
				KT_EXPECT_EQ(t, waiter_thread.ran_on, 1u);
			}
			(void)finish(&reader_thread);
			KT_EXPECT_EQ(t, reader_thread.ran_on, reader_cpu);
			if (!result.started_inside || result.returned_inside ||
			    (c.callback && (atomic_read(&cb_ran) != 1 || cb_saw_reader)))
				ktest_fail(t, __FILE__, __LINE__, "%s, waiter on %s: started inside %d, returned inside %d, callbacks %d saw reader %d",
					   c.name, round == 0 ? "process 1" : "CPU 1", result.started_inside,
					   result.returned_inside, atomic_read(&cb_ran), cb_saw_reader);
		}
	}
}

namespace {

constexpr int cbs_per_cpu = 5;
struct rcu_head sched_heads[2][cbs_per_cpu], bh_heads[2][cbs_per_cpu];
atomic_t sched_ran, bh_ran;

void count_sched(struct rcu_head *) { atomic_inc(&sched_ran); }
void count_bh(struct rcu_head *) { atomic_inc(&bh_ran); }

int queue_on_this_cpu(void *)
{
	unsigned int cpu = smp_processor_id();
	for (int i = 0; i < cbs_per_cpu; i++) {
		call_rcu_sched(&sched_heads[cpu][i], count_sched);
		call_rcu_bh(&bh_heads[cpu][i], count_bh);
	}
	return 0;
}

cpu_thread queue_thread;

} // namespace

KTEST(rcu, barrier_waits_for_callbacks_queued_on_both_cpus, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, num_online_cpus() == 2);
	atomic_set(&sched_ran, 0);
	atomic_set(&bh_ran, 0);
	u32 sched_barriers = rcu_sched_state.n_barrier_done;
	KT_ASSERT(t, start_on_cpu(&queue_thread, 1, queue_on_this_cpu, nullptr));
	(void)finish(&queue_thread);
	KT_ASSERT(t, start_on_cpu(&queue_thread, 0, queue_on_this_cpu, nullptr));
	(void)finish(&queue_thread);

	rcu_barrier();
	KT_EXPECT_EQ(t, atomic_read(&sched_ran), 2 * cbs_per_cpu);
	/* One barrier, counted once on entry and once on exit. */
	KT_EXPECT_EQ(t, rcu_sched_state.n_barrier_done, sched_barriers + 2);
	rcu_barrier_bh();
	KT_EXPECT_EQ(t, atomic_read(&bh_ran), 2 * cbs_per_cpu);
}

namespace {

bool thread_sleeps_idle(struct rcu_state *rsp)
{
	struct task_struct *k = rsp->gp_kthread;
	/* A force request left from the last grace period's end is cleared by the next start. */
	return rsp->gpnum == rsp->completed && !(rsp->gp_flags & RCU_GP_FLAG_INIT) && rsp->gp_state == RCU_GP_WAIT_GPS &&
	       k->state == TASK_INTERRUPTIBLE;
}

} // namespace

KTEST(rcu, grace_period_threads_exist_and_sleep_when_idle, KTEST_STAGE_LATE)
{
	struct rcu_state *flavours[] = { &rcu_sched_state, &rcu_bh_state };
	KT_EXPECT(t, rcu_struct_flavors == &rcu_sched_state && rcu_sched_state.next_flavor == &rcu_bh_state);
	KT_EXPECT(t, rcu_scheduler_fully_active);
	for (struct rcu_state *rsp : flavours) {
		struct task_struct *k = rsp->gp_kthread;
		KT_ASSERT(t, k != nullptr);
		KT_EXPECT_STREQ(t, k->comm, rsp->name);
		if (kthread_prio) {
			KT_EXPECT_EQ(t, k->policy, static_cast<unsigned int>(SCHED_FIFO));
			KT_EXPECT_EQ(t, k->rt_priority, static_cast<unsigned int>(kthread_prio));
		} else {
			KT_EXPECT_EQ(t, k->policy, static_cast<unsigned int>(SCHED_NORMAL));
		}
		/* Other work may still ask for grace periods: wait for a quiet spell, then watch it. */
		bool quiet = false;
		for (int tries = 0; tries < 200 && !quiet; tries++) {
			if (!thread_sleeps_idle(rsp)) {
				msleep(5);
				continue;
			}
			u32 gpnum = rsp->gpnum;
			unsigned long switches = k->nvcsw + k->nivcsw;
			msleep(30);
			/* With nothing to do the thread is not woken by ticks or force passes. */
			if (rsp->gpnum == gpnum && thread_sleeps_idle(rsp)) {
				KT_EXPECT_EQ(t, k->nvcsw + k->nivcsw, switches);
				quiet = true;
			}
		}
		KT_EXPECT(t, quiet);
	}
}

KTEST(rcu, expedited_grace_period_skips_an_idle_cpu, KTEST_STAGE_LATE)
{
	struct rcu_state *rsp = &rcu_sched_state;
	bool skipped = false;
	/* CPU 1 is idle most of the time here; try until it was idle when looked at. */
	for (int tries = 0; tries < 50 && !skipped; tries++) {
		int start = atomic_read(&rsp->expedited_start);
		int stopped = atomic_read(&rsp->expedited_stoppedcpus);
		int normal = atomic_read(&rsp->expedited_normal);
		synchronize_sched_expedited();
		if (atomic_read(&rsp->expedited_stoppedcpus) == stopped && atomic_read(&rsp->expedited_normal) == normal) {
			/* No stop, no normal grace period: the ticket was published as done. */
			KT_EXPECT(t, static_cast<s32>(atomic_read(&rsp->expedited_done) - (start + 1)) >= 0);
			skipped = true;
		} else {
			msleep(2);
		}
	}
	KT_EXPECT(t, skipped);
	/* A synchronous grace period ends after the one a cookie taken before it names. */
	unsigned long cookie = get_state_synchronize_rcu();
	synchronize_sched();
	KT_EXPECT(t, static_cast<s32>(static_cast<u32>(cookie) - rsp->completed) < 0);
}
