/*
 * Wait queues and completions on the host: queue order, exclusive wake-up
 * counts, the wake functions, the signal checks before queueing, the
 * hand-on of an aborted exclusive wait, and the completion count with
 * sleeps played by the test.
 */
#include "locks_standin.h"

#include <vexor/completion.h>
#include <vexor/wait.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

class WaitQueue : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_sched::reset();
		init_waitqueue_head(&head);
		host_sched::set_current(me.p());
	}

	struct wait_queue_entry entry_for(host_task &t)
	{
		struct wait_queue_entry e;
		init_waitqueue_entry(&e, t.p());
		return e;
	}

	struct waitqueue_head head;
	host_task me{ "me" };
};

TEST_F(WaitQueue, ExclusiveCountWakesEveryNonExclusiveAndThatManyExclusive)
{
	struct Case {
		int nr_exclusive;
		size_t woken;
	} cases[] = { { 1, 3 }, { 2, 4 }, { 0, 4 } };

	for (const Case &c : cases) {
		host_task a("a"), b("b"), x("x"), y("y");
		host_task *all[] = { &a, &b, &x, &y };
		struct wait_queue_entry ea = entry_for(a), eb = entry_for(b), ex = entry_for(x), ey = entry_for(y);
		/* Exclusive entries added first still end up behind the others. */
		add_wait_queue_exclusive(&head, &ex);
		add_wait_queue_exclusive(&head, &ey);
		add_wait_queue(&head, &ea);
		add_wait_queue(&head, &eb);
		for (host_task *t : all)
			t->set_state(HOST_TASK_INTERRUPTIBLE);
		host_sched::woken.clear();

		__wake_up(&head, HOST_TASK_NORMAL, c.nr_exclusive, nullptr);

		EXPECT_EQ(host_sched::woken.size(), c.woken) << "count " << c.nr_exclusive;
		ASSERT_GE(host_sched::woken.size(), 3u);
		EXPECT_EQ(host_sched::woken[0], b.p());
		EXPECT_EQ(host_sched::woken[1], a.p());
		EXPECT_EQ(host_sched::woken[2], x.p());
		remove_wait_queue(&head, &ea);
		remove_wait_queue(&head, &eb);
		remove_wait_queue(&head, &ex);
		remove_wait_queue(&head, &ey);
	}
}

TEST_F(WaitQueue, ExclusiveWaiterThatWasNotWokenDoesNotUseUpTheCount)
{
	host_task x("x"), y("y");
	struct wait_queue_entry ex = entry_for(x), ey = entry_for(y);
	add_wait_queue_exclusive(&head, &ex);
	add_wait_queue_exclusive(&head, &ey);
	x.set_state(HOST_TASK_RUNNING);
	y.set_state(HOST_TASK_UNINTERRUPTIBLE);

	wake_up(&head);

	ASSERT_EQ(host_sched::woken.size(), 1u);
	EXPECT_EQ(host_sched::woken[0], y.p());
}

TEST_F(WaitQueue, InterruptibleWakeUpLeavesUninterruptibleSleepers)
{
	host_task a("a");
	struct wait_queue_entry ea = entry_for(a);
	add_wait_queue(&head, &ea);
	a.set_state(HOST_TASK_UNINTERRUPTIBLE);

	wake_up_interruptible_all(&head);
	EXPECT_TRUE(host_sched::woken.empty());
	wake_up_all(&head);
	EXPECT_EQ(host_sched::woken.size(), 1u);
}

TEST_F(WaitQueue, PrepareTwiceQueuesOnceAndFinishUnlinks)
{
	DEFINE_WAIT(w);
	prepare_to_wait(&head, &w, HOST_TASK_INTERRUPTIBLE);
	prepare_to_wait(&head, &w, HOST_TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(me.state(), HOST_TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(head.task_list.next, &w.entry);
	EXPECT_EQ(head.task_list.prev, &w.entry);

	finish_wait(&head, &w);
	EXPECT_EQ(me.state(), HOST_TASK_RUNNING);
	EXPECT_TRUE(list_empty(&head.task_list));
	EXPECT_TRUE(list_empty(&w.entry));
}

TEST_F(WaitQueue, AutoremoveTakesTheWokenEntryOffTheQueue)
{
	DEFINE_WAIT(w);
	prepare_to_wait_exclusive(&head, &w, HOST_TASK_INTERRUPTIBLE);
	wake_up(&head);
	EXPECT_EQ(me.state(), HOST_TASK_RUNNING);
	EXPECT_TRUE(list_empty(&w.entry));
	EXPECT_TRUE(list_empty(&head.task_list));
	finish_wait(&head, &w);
}

TEST_F(WaitQueue, PrepareToWaitEventChecksSignalsForTheSleepState)
{
	struct Case {
		int state;
		bool signal, fatal;
		long ret;
	} cases[] = {
		{ HOST_TASK_INTERRUPTIBLE, true, false, -512 },
		{ HOST_TASK_KILLABLE, true, false, 0 },
		{ HOST_TASK_KILLABLE, true, true, -512 },
		{ HOST_TASK_UNINTERRUPTIBLE, true, true, 0 },
		{ HOST_TASK_INTERRUPTIBLE, false, false, 0 },
	};
	for (const Case &c : cases) {
		host_task t("t");
		if (c.signal)
			t.signal(c.fatal);
		host_sched::set_current(t.p());
		struct wait_queue_entry w = { .flags = 0, .task = nullptr, .func = nullptr,
					      .entry = LIST_HEAD_INIT(w.entry) };

		long ret = prepare_to_wait_event(&head, &w, c.state);

		EXPECT_EQ(ret, c.ret) << "state " << c.state;
		if (ret) {
			EXPECT_TRUE(list_empty(&w.entry));
			EXPECT_EQ(t.state(), HOST_TASK_RUNNING);
		} else {
			EXPECT_FALSE(list_empty(&w.entry));
			EXPECT_EQ(t.state(), c.state);
			EXPECT_EQ(w.task, t.p());
			EXPECT_EQ(w.func, autoremove_wake_function);
		}
		finish_wait(&head, &w);
	}
}

TEST_F(WaitQueue, AbortedExclusiveWaitPassesItsWakeUpOn)
{
	host_task x("x"), y("y");
	struct wait_queue_entry ex = { .flags = 0, .task = x.p(), .func = autoremove_wake_function,
				       .entry = LIST_HEAD_INIT(ex.entry) };
	struct wait_queue_entry ey = { .flags = 0, .task = y.p(), .func = autoremove_wake_function,
				       .entry = LIST_HEAD_INIT(ey.entry) };
	host_sched::set_current(x.p());
	prepare_to_wait_exclusive(&head, &ex, HOST_TASK_INTERRUPTIBLE);
	host_sched::set_current(y.p());
	prepare_to_wait_exclusive(&head, &ey, HOST_TASK_INTERRUPTIBLE);

	/* Nobody woke x yet: giving up only unlinks it. */
	host_sched::set_current(x.p());
	abort_exclusive_wait(&head, &ex, HOST_TASK_NORMAL, nullptr);
	EXPECT_TRUE(host_sched::woken.empty());
	EXPECT_TRUE(list_empty(&ex.entry));

	/* x queues again behind y, is woken, then gives up after all. */
	y.set_state(HOST_TASK_RUNNING);
	prepare_to_wait_exclusive(&head, &ex, HOST_TASK_INTERRUPTIBLE);
	wake_up(&head);
	ASSERT_EQ(host_sched::woken.size(), 1u);
	EXPECT_EQ(host_sched::woken[0], x.p());
	y.set_state(HOST_TASK_INTERRUPTIBLE);
	abort_exclusive_wait(&head, &ex, HOST_TASK_NORMAL, nullptr);
	ASSERT_EQ(host_sched::woken.size(), 2u);
	EXPECT_EQ(host_sched::woken[1], y.p());
}

int recorded_flags = -1;
int recording_wake(struct wait_queue_entry *, unsigned int, int flags, void *)
{
	recorded_flags = flags;
	return 1;
}

TEST_F(WaitQueue, SyncWakeUpIsSynchronousOnlyForOneWaiter)
{
	struct wait_queue_entry e;
	init_waitqueue_func_entry(&e, recording_wake);
	add_wait_queue_exclusive(&head, &e);

	__wake_up_sync_key(&head, HOST_TASK_NORMAL, 1, nullptr);
	EXPECT_EQ(recorded_flags, 1);
	__wake_up_sync_key(&head, HOST_TASK_NORMAL, 2, nullptr);
	EXPECT_EQ(recorded_flags, 0);
	__wake_up_sync_key(nullptr, HOST_TASK_NORMAL, 1, nullptr);
	remove_wait_queue(&head, &e);
}

TEST_F(WaitQueue, WaitWokenDoesNotSleepOnceWoken)
{
	DEFINE_WAIT_FUNC(w, woken_wake_function);
	add_wait_queue(&head, &w);
	me.set_state(HOST_TASK_INTERRUPTIBLE);
	wake_up(&head);
	EXPECT_TRUE(w.flags & WQ_FLAG_WOKEN);

	EXPECT_EQ(wait_woken(&w, HOST_TASK_INTERRUPTIBLE, 77), 77);
	EXPECT_EQ(host_sched::sleeps, 0);
	EXPECT_FALSE(w.flags & WQ_FLAG_WOKEN);
	EXPECT_EQ(me.state(), HOST_TASK_RUNNING);

	/* Not woken: it sleeps for the time-out. */
	host_sched::on_sleep = [](struct task_struct *, long) {};
	host_sched::timeout_left = 5;
	EXPECT_EQ(wait_woken(&w, HOST_TASK_INTERRUPTIBLE, 77), 5);
	EXPECT_EQ(host_sched::sleeps, 1);
	remove_wait_queue(&head, &w);
}

TEST_F(WaitQueue, WaitEventFormsEndOnConditionSignalOrTimeOut)
{
	bool cond = false;
	host_task waker("waker");
	host_sched::on_sleep = [&](struct task_struct *, long) {
		host_sched::as(waker.p(), [&] {
			cond = true;
			wake_up(&head);
		});
	};
	EXPECT_EQ(wait_event_interruptible(head, cond), 0);
	EXPECT_EQ(host_sched::sleeps, 1);
	EXPECT_TRUE(list_empty(&head.task_list));

	/* Already true: no sleep, at least one tick left even from a zero time-out. */
	EXPECT_EQ(wait_event_timeout(head, cond, 0), 1);
	EXPECT_EQ(host_sched::sleeps, 1);

	cond = false;
	host_sched::on_sleep = [](struct task_struct *, long) {};
	host_sched::timeout_left = 0;
	EXPECT_EQ(wait_event_timeout(head, cond, 10), 0);
	EXPECT_EQ(host_sched::sleeps, 2);

	me.signal();
	EXPECT_EQ(wait_event_interruptible(head, cond), -512);
	EXPECT_EQ(host_sched::sleeps, 2);
	/* An ordinary signal does not end a killable wait. */
	host_sched::on_sleep = [&](struct task_struct *, long) { cond = true; };
	EXPECT_EQ(wait_event_killable(head, cond), 0);
	EXPECT_EQ(host_sched::sleeps, 3);
	EXPECT_TRUE(list_empty(&head.task_list));
}

class Completion : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_sched::reset();
		init_completion(&done);
		host_sched::set_current(me.p());
	}

	/* Each sleep of the waiter: the signaller runs complete once. */
	void complete_on_sleep()
	{
		host_sched::on_sleep = [this](struct task_struct *, long) {
			host_sched::as(signaller.p(), [this] { complete(&done); });
		};
	}

	struct completion done;
	host_task me{ "me" }, signaller{ "signaller" };
};

TEST_F(Completion, CountedSignalsLetThatManyWaitsPass)
{
	complete(&done);
	complete(&done);
	complete(&done);
	for (int i = 0; i < 3; i++)
		wait_for_completion(&done);
	EXPECT_EQ(host_sched::sleeps, 0);

	complete_on_sleep();
	wait_for_completion(&done);
	EXPECT_EQ(host_sched::sleeps, 1);
	EXPECT_EQ(done.done, 0u);
	EXPECT_TRUE(list_empty(&done.wait.task_list));
}

TEST_F(Completion, CompleteAllLetsEveryWaitPassUntilReinitialised)
{
	complete_all(&done);
	for (int i = 0; i < 100; i++)
		wait_for_completion(&done);
	EXPECT_EQ(done.done, 0x7fffffffu - 100);
	EXPECT_EQ(host_sched::sleeps, 0);
	reinit_completion(&done);
	EXPECT_FALSE(try_wait_for_completion(&done));
}

TEST_F(Completion, TimedWaitReportsTicksLeftOrTimeOut)
{
	complete(&done);
	EXPECT_EQ(wait_for_completion_timeout(&done, 0), 1u);
	complete(&done);
	EXPECT_EQ(wait_for_completion_timeout(&done, 50), 50u);
	EXPECT_EQ(host_sched::sleeps, 0);

	host_sched::on_sleep = [](struct task_struct *, long) {};
	host_sched::timeout_left = 0;
	EXPECT_EQ(wait_for_completion_timeout(&done, 50), 0u);
	EXPECT_EQ(host_sched::sleeps, 1);
	EXPECT_TRUE(list_empty(&done.wait.task_list));

	/* The event arrives exactly as time runs out: still a success. */
	complete_on_sleep();
	EXPECT_EQ(wait_for_completion_io_timeout(&done, 50), 1u);
}

TEST_F(Completion, SignalsEndOnlyTheWaitsThatTheyInterrupt)
{
	me.signal();
	EXPECT_EQ(wait_for_completion_interruptible(&done), -512);
	EXPECT_EQ(wait_for_completion_interruptible_timeout(&done, 9), -512);
	EXPECT_EQ(host_sched::sleeps, 0);
	EXPECT_TRUE(list_empty(&done.wait.task_list));

	complete(&done);
	EXPECT_EQ(wait_for_completion_interruptible(&done), 0);

	/* An ordinary signal does not end a killable wait. */
	complete_on_sleep();
	EXPECT_EQ(wait_for_completion_killable(&done), 0);
	EXPECT_EQ(host_sched::sleeps, 1);

	me.signal(true);
	EXPECT_EQ(wait_for_completion_killable(&done), -512);
	EXPECT_EQ(host_sched::sleeps, 1);
}

TEST_F(Completion, WaitersAreWokenInArrivalOrderOnePerComplete)
{
	host_task second("second");
	std::vector<struct task_struct *> woken_by_first, woken_by_second;
	host_sched::on_sleep = [&](struct task_struct *sleeper, long) {
		if (sleeper == me.p()) {
			host_sched::as(second.p(), [&] { wait_for_completion(&done); });
		} else {
			host_sched::as(signaller.p(), [&] {
				complete(&done);
				woken_by_first = host_sched::woken;
				/* me is running now: this one must reach the second waiter. */
				complete(&done);
				woken_by_second = host_sched::woken;
			});
		}
	};

	wait_for_completion(&done);

	ASSERT_EQ(woken_by_first.size(), 1u);
	EXPECT_EQ(woken_by_first[0], me.p());
	ASSERT_EQ(woken_by_second.size(), 2u);
	EXPECT_EQ(woken_by_second[1], second.p());
	EXPECT_EQ(done.done, 0u);
}

TEST_F(Completion, PollingFormsNeverSleep)
{
	EXPECT_FALSE(completion_done(&done));
	EXPECT_FALSE(try_wait_for_completion(&done));
	complete(&done);
	EXPECT_TRUE(completion_done(&done));
	EXPECT_TRUE(try_wait_for_completion(&done));
	EXPECT_FALSE(try_wait_for_completion(&done));
	EXPECT_EQ(host_sched::sleeps, 0);
}

} // namespace
