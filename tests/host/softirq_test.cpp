/*
 * Softirq processing and tasklets on the host: the pending word and the
 * order and count of handler calls, the restart budget and the hand-over
 * to ksoftirqd, bottom-half enabling, and the tasklet state machine with
 * its requeueing, killing and CPU-death paths.  The kernel file is
 * compiled into this test so that its per-CPU lists can be inspected.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "time_services.h"
#include "host_rename.h"
#include "../../kernel/softirq.cpp"

namespace {

std::vector<unsigned int> calls;
task_struct ksoftirqd_task[NR_CPUS];
smp_hotplug_thread *registered;

class Softirq : public ::testing::Test {
protected:
	void SetUp() override
	{
		tsvc::reset();
		tsvc::cpu = 0;
		calls.clear();
		host_preempt_word = 0;
		host_irqs_off = 0;
		force_irqthreads = false;
		jiffies = 1000;
		for (unsigned int c = 0; c < NR_CPUS; c++) {
			per_cpu(irq_stat, c).__softirq_pending = 0;
			per_cpu(kstat, c) = {};
		}
		for (auto &v : softirq_vec)
			v.action = nullptr;
		softirq_init();
		for (unsigned int c = 0; c < NR_CPUS; c++) {
			ksoftirqd_task[c] = {};
			ksoftirqd_task[c].state = TASK_INTERRUPTIBLE;
			ksoftirqd[c] = nullptr;
		}
		*tsvc::self() = {};
	}

	/* The CPU's thread exists and sleeps. */
	void start_ksoftirqd()
	{
		ASSERT_EQ(spawn_ksoftirqd(), 0);
		ASSERT_EQ(registered, &softirq_threads);
		EXPECT_STREQ(registered->thread_comm, "ksoftirqd/%u");
		for (unsigned int c = 0; c < NR_CPUS; c++)
			registered->store[c] = &ksoftirqd_task[c];
	}

	bool ksoftirqd_woken(unsigned int c)
	{
		for (task_struct *t : tsvc::woken)
			if (t == &ksoftirqd_task[c])
				return true;
		return false;
	}
};

template <unsigned int N>
void record(softirq_action *h)
{
	EXPECT_EQ(h, &softirq_vec[N]);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_TRUE(in_serving_softirq());
	calls.push_back(N);
}

TEST_F(Softirq, pending_vectors_run_lowest_first_once_per_pass)
{
	open_softirq(3, record<3>);
	open_softirq(5, record<5>);
	raise_softirq(5);
	raise_softirq(3);
	raise_softirq(3);
	EXPECT_EQ(per_cpu(irq_stat, 0).__softirq_pending, (1u << 3) | (1u << 5));
	EXPECT_EQ(per_cpu(irq_stat, 1).__softirq_pending, 0u);

	tsvc::self()->flags = PF_MEMALLOC;
	open_softirq(4, [](softirq_action *) { EXPECT_FALSE(current->flags & PF_MEMALLOC); });
	raise_softirq(4);
	do_softirq();

	EXPECT_EQ(calls, (std::vector<unsigned int>{ 3, 5 }));
	EXPECT_EQ(per_cpu(kstat, 0).softirqs[3], 1u);
	EXPECT_EQ(per_cpu(kstat, 0).softirqs[4], 1u);
	EXPECT_EQ(per_cpu(kstat, 0).softirqs[5], 1u);
	EXPECT_EQ(per_cpu(irq_stat, 0).__softirq_pending, 0u);
	EXPECT_EQ(preempt_count(), 0u);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(tsvc::self()->flags, PF_MEMALLOC);
}

TEST_F(Softirq, do_softirq_waits_while_in_interrupt)
{
	open_softirq(2, record<2>);
	raise_softirq(2);
	for (unsigned int ctx : { HARDIRQ_OFFSET, SOFTIRQ_OFFSET, SOFTIRQ_DISABLE_OFFSET }) {
		host_preempt_word = ctx;
		do_softirq();
		EXPECT_TRUE(calls.empty());
	}
	host_preempt_word = 0;
	do_softirq();
	EXPECT_EQ(calls.size(), 1u);
}

unsigned int self_raises;

void raise_again(softirq_action *)
{
	self_raises++;
	raise_softirq(7);
}

TEST_F(Softirq, restart_budget_hands_the_rest_to_ksoftirqd)
{
	start_ksoftirqd();
	open_softirq(7, raise_again);

	struct {
		const char *why;
		void (*setup)();
		unsigned int passes;
	} cases[] = {
		{ "ten passes", [] {}, 10 },
		{ "two jiffies", [] { open_softirq(7, [](softirq_action *h) { jiffies = jiffies + 1; raise_again(h); }); }, 2 },
		{ "reschedule due", [] { tsvc::self()->need_resched = true; }, 1 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.why);
		self_raises = 0;
		tsvc::woken.clear();
		ksoftirqd_task[0].state = TASK_INTERRUPTIBLE;
		c.setup();
		host_preempt_word = HARDIRQ_OFFSET;
		raise_softirq(7);
		host_preempt_word = 0;
		do_softirq();
		EXPECT_EQ(self_raises, c.passes);
		EXPECT_TRUE(ksoftirqd_woken(0));
		EXPECT_NE(per_cpu(irq_stat, 0).__softirq_pending, 0u);

		/* The thread's run step goes on from where the budget ended. */
		EXPECT_TRUE(ksoftirqd_should_run(0));
		per_cpu(irq_stat, 0).__softirq_pending = 0;
		EXPECT_FALSE(ksoftirqd_should_run(0));
		tsvc::self()->need_resched = false;
	}
}

TEST_F(Softirq, raising_wakes_ksoftirqd_only_outside_interrupts)
{
	start_ksoftirqd();
	host_preempt_word = HARDIRQ_OFFSET;
	raise_softirq(TIMER_SOFTIRQ);
	EXPECT_TRUE(tsvc::woken.empty());

	host_preempt_word = 0;
	raise_softirq(TIMER_SOFTIRQ);
	EXPECT_TRUE(ksoftirqd_woken(0));

	/* A running thread will look at the word anyway. */
	tsvc::woken.clear();
	ksoftirqd_task[0].state = TASK_RUNNING;
	raise_softirq(TIMER_SOFTIRQ);
	EXPECT_TRUE(tsvc::woken.empty());

	/* Only the pending bit, never a wake-up. */
	ksoftirqd_task[0].state = TASK_INTERRUPTIBLE;
	local_irq_disable();
	__raise_softirq_irqoff(NET_RX_SOFTIRQ);
	local_irq_enable();
	EXPECT_TRUE(tsvc::woken.empty());
	EXPECT_EQ(per_cpu(irq_stat, 0).__softirq_pending, (1u << TIMER_SOFTIRQ) | (1u << NET_RX_SOFTIRQ));
}

TEST_F(Softirq, bh_enable_runs_pending_softirqs)
{
	open_softirq(1, [](softirq_action *) {
		/* The last 1 of the enable stays counted while handlers run. */
		EXPECT_EQ(preempt_count(), SOFTIRQ_OFFSET + 1);
		calls.push_back(1);
	});
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	raise_softirq(1);
	EXPECT_TRUE(calls.empty());
	__local_bh_enable_ip(0, SOFTIRQ_DISABLE_OFFSET);
	EXPECT_EQ(calls.size(), 1u);
	EXPECT_EQ(preempt_count(), 0u);

	/* Nested sections run nothing until the outermost ends. */
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	raise_softirq(1);
	__local_bh_enable_ip(0, SOFTIRQ_DISABLE_OFFSET);
	EXPECT_EQ(calls.size(), 1u);
	__local_bh_enable_ip(0, SOFTIRQ_DISABLE_OFFSET);
	EXPECT_EQ(calls.size(), 2u);
	EXPECT_TRUE(tsvc::warnings.empty());

	/* _local_bh_enable never runs them. */
	raise_softirq(1);
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	local_irq_disable();
	_local_bh_enable();
	local_irq_enable();
	EXPECT_EQ(calls.size(), 2u);
	EXPECT_EQ(preempt_count(), 0u);
}

TEST_F(Softirq, handler_preempt_leak_is_reported_and_repaired)
{
	open_softirq(BLOCK_SOFTIRQ, [](softirq_action *) { __preempt_count_add(3); });
	open_softirq(SCHED_SOFTIRQ, [](softirq_action *) { EXPECT_EQ(preempt_count(), SOFTIRQ_OFFSET); calls.push_back(7); });
	raise_softirq(BLOCK_SOFTIRQ);
	raise_softirq(SCHED_SOFTIRQ);
	do_softirq();
	EXPECT_NE(tsvc::log.find("softirq: huh, entered softirq 4 BLOCK "), std::string::npos) << tsvc::log;
	EXPECT_NE(tsvc::log.find("with preempt_count 00000100, exited with 00000103?"), std::string::npos) << tsvc::log;
	EXPECT_EQ(calls.size(), 1u);
	EXPECT_EQ(preempt_count(), 0u);
}

TEST_F(Softirq, invoke_softirq_runs_at_the_outermost_exit_or_defers_to_the_thread)
{
	start_ksoftirqd();
	open_softirq(2, record<2>);
	local_irq_disable();
	__raise_softirq_irqoff(2);

	host_preempt_word = HARDIRQ_OFFSET;	/* a nested interrupt is still in progress */
	invoke_softirq();
	EXPECT_TRUE(calls.empty());

	host_preempt_word = 0;
	force_irqthreads = true;
	invoke_softirq();
	EXPECT_TRUE(calls.empty());
	EXPECT_TRUE(ksoftirqd_woken(0));

	force_irqthreads = false;
	invoke_softirq();
	EXPECT_EQ(calls.size(), 1u);
	EXPECT_TRUE(irqs_disabled());
	local_irq_enable();
}

/* Tasklets. */

std::vector<unsigned long> ran;

void note(unsigned long data)
{
	ran.push_back(data);
}

class Tasklet : public Softirq {
protected:
	void SetUp() override
	{
		Softirq::SetUp();
		ran.clear();
	}
};

TEST_F(Tasklet, scheduled_twice_runs_once_in_queue_order)
{
	tasklet a, b, h;
	tasklet_init(&a, note, 1);
	tasklet_init(&b, note, 2);
	tasklet_init(&h, note, 3);
	tasklet_schedule(&a);
	tasklet_schedule(&b);
	tasklet_schedule(&a);
	tasklet_hi_schedule(&h);
	EXPECT_EQ(per_cpu(irq_stat, 0).__softirq_pending, (1u << HI_SOFTIRQ) | (1u << TASKLET_SOFTIRQ));
	do_softirq();
	EXPECT_EQ(ran, (std::vector<unsigned long>{ 3, 1, 2 }));
	EXPECT_EQ(a.state, 0u);
	EXPECT_EQ(per_cpu(tasklet_vec, 0).head, nullptr);
	EXPECT_EQ(per_cpu(tasklet_vec, 0).tail, &per_cpu(tasklet_vec, 0).head);
}

TEST_F(Tasklet, disabled_or_running_elsewhere_is_requeued_not_lost)
{
	tasklet t, u;
	tasklet_init(&t, note, 1);
	tasklet_init(&u, note, 2);
	tasklet_disable(&t);
	tasklet_schedule(&t);
	/* u runs on the other CPU: its running bit is held there. */
	u.state |= 1ul << TASKLET_STATE_RUN;
	tasklet_schedule(&u);

	do_softirq();
	EXPECT_TRUE(ran.empty());
	EXPECT_EQ(per_cpu(tasklet_vec, 0).head, &t);
	/* Requeued only: the pending bit is set again, nothing was woken. */
	EXPECT_EQ(per_cpu(irq_stat, 0).__softirq_pending, 1u << TASKLET_SOFTIRQ);

	tasklet_enable(&t);
	u.state &= ~(1ul << TASKLET_STATE_RUN);
	do_softirq();
	EXPECT_EQ(ran, (std::vector<unsigned long>{ 1, 2 }));
	EXPECT_EQ(t.state | u.state, 0u);
}

tasklet self_t;
int self_left;

void reschedule_self(unsigned long data)
{
	ran.push_back(data);
	if (self_left-- > 0)
		tasklet_schedule(&self_t);
}

TEST_F(Tasklet, rescheduled_while_running_runs_again_after)
{
	tasklet_init(&self_t, reschedule_self, 9);
	self_left = 1;
	tasklet_schedule(&self_t);
	do_softirq();
	/* The second run came from the restart of the same pass. */
	EXPECT_EQ(ran, (std::vector<unsigned long>{ 9, 9 }));
	EXPECT_EQ(self_t.state, 0u);
}

TEST_F(Tasklet, kill_waits_until_a_run_ends_without_rescheduling)
{
	tasklet_init(&self_t, reschedule_self, 5);
	self_left = 3;
	tasklet_schedule(&self_t);
	/* Each yield lets the softirq run once more (as another task would). */
	tsvc::on_schedule = [] {
		__raise_softirq_irqoff(TASKLET_SOFTIRQ);
		self_left = self_left > 0 ? self_left : 0;
		do_softirq();
	};
	/* One pass per yield: a self-raising pass would otherwise go on restarting. */
	tasklet_kill(&self_t);
	EXPECT_GE(tsvc::yield_calls, 1);
	EXPECT_EQ(ran.size(), 4u);
	EXPECT_EQ(self_t.state, 0u);
	EXPECT_EQ(per_cpu(tasklet_vec, 0).head, nullptr);

	/* Killed: it can be scheduled anew and runs. */
	tsvc::on_schedule = nullptr;
	tasklet_schedule(&self_t);
	do_softirq();
	EXPECT_EQ(ran.size(), 5u);

	host_preempt_word = SOFTIRQ_OFFSET;
	tasklet_kill(&self_t);
	EXPECT_NE(tsvc::log.find("softirq: Attempt to kill tasklet from interrupt\n"), std::string::npos);
}

TEST_F(Tasklet, hi_schedule_first_on_empty_list_keeps_later_appends)
{
	tasklet first, later;
	tasklet_init(&first, note, 1);
	tasklet_init(&later, note, 2);
	local_irq_disable();
	tasklet_hi_schedule_first(&first);
	local_irq_enable();
	tasklet_hi_schedule(&later);
	do_softirq();
	EXPECT_EQ(ran, (std::vector<unsigned long>{ 1, 2 }));

	/* Only with interrupts disabled. */
	first.state = 1ul << TASKLET_STATE_SCHED;
	EXPECT_THROW(__tasklet_hi_schedule_first(&first), tsvc::host_bug);
}

TEST_F(Tasklet, dead_cpu_tasklets_move_to_the_notified_cpu)
{
	tasklet a, b, c;
	tasklet_init(&a, note, 1);
	tasklet_init(&b, note, 2);
	tasklet_init(&c, note, 3);
	tasklet_schedule(&a);
	tsvc::cpu = 1;
	tasklet_schedule(&b);
	tasklet_hi_schedule(&c);
	per_cpu(irq_stat, 1).__softirq_pending = 0;	/* CPU 1 died before running them */
	tsvc::cpu = 0;

	start_ksoftirqd();
	ASSERT_EQ(cpu_callback(&cpu_nfb, CPU_DEAD, reinterpret_cast<void *>(1ul)), NOTIFY_OK);
	EXPECT_EQ(per_cpu(tasklet_vec, 1).head, nullptr);
	EXPECT_EQ(per_cpu(tasklet_vec, 1).tail, &per_cpu(tasklet_vec, 1).head);
	do_softirq();
	EXPECT_EQ(ran, (std::vector<unsigned long>{ 3, 1, 2 }));

	/* Other notifications leave the lists alone. */
	tsvc::cpu = 1;
	tasklet_schedule(&a);
	tsvc::cpu = 0;
	cpu_callback(&cpu_nfb, CPU_UP_PREPARE, reinterpret_cast<void *>(1ul));
	EXPECT_EQ(per_cpu(tasklet_vec, 1).head, &a);
}

TEST_F(Tasklet, kill_immediate_unlinks_from_an_offline_cpu)
{
	tasklet t[3];
	for (unsigned long i = 0; i < 3; i++)
		tasklet_init(&t[i], note, i);
	tsvc::cpu = 1;
	for (auto &x : t)
		tasklet_schedule(&x);
	tsvc::cpu = 0;

	EXPECT_THROW(tasklet_kill_immediate(&t[2], 1), tsvc::host_bug) << "CPU 1 is online";
	cpumask_clear_cpu(1, &cpu_online_bits);
	tasklet_kill_immediate(&t[2], 1);	/* the last: the tail moves back */
	tasklet_kill_immediate(&t[0], 1);
	tasklet extra;
	tasklet_init(&extra, note, 7);
	tsvc::cpu = 1;
	tasklet_schedule(&extra);
	tsvc::cpu = 0;
	cpu_callback(&cpu_nfb, CPU_DEAD, reinterpret_cast<void *>(1ul));
	cpumask_set_cpu(1, &cpu_online_bits);
	do_softirq();
	EXPECT_EQ(ran, (std::vector<unsigned long>{ 1, 7 }));
}

} // namespace

extern "C" int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	registered = plug_thread;
	return 0;
}
