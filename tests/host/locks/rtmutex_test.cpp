/*
 * Rt-mutexes on the host, over hand-built task records: the waiter order,
 * boosting along a chain of owners and back, deadlock detection, the
 * depth limit, the hand-over that keeps lower-priority newcomers out, and
 * the has-waiters bit.  Waiters are queued through the proxy entry points,
 * which block a task without putting the caller to sleep.
 */
#include "locks_standin.h"

#include <vexor/errno.h>
#include <vexor/rtmutex.h>

#include <gtest/gtest.h>

namespace {

unsigned long owner_word(const struct rt_mutex &lock)
{
	return (unsigned long)lock.owner;
}

class RtMutex : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_sched::reset();
		max_lock_depth = 1024;
		rt_mutex_init(&l1);
		rt_mutex_init(&l2);
	}

	struct rt_mutex l1, l2;
	host_task a{ "a", 10, 1 }, b{ "b", 120, 2 }, c{ "c", 120, 3 };
};

TEST_F(RtMutex, WaitersAreOrderedByPriorityThenDeadlineThenArrival)
{
	host_task owner("owner", 120), p50("p50", 50), p50b("p50b", 50), p90("p90", 90);
	host_task dl_late("dl_late", -1), dl_early("dl_early", -1);
	host_task_set_deadline(dl_late.p(), 2000);
	host_task_set_deadline(dl_early.p(), 1000);
	rt_mutex_init_proxy_locked(&l1, owner.p());

	struct rt_mutex_waiter w[5];
	host_task *order[] = { &p90, &p50, &p50b, &dl_late, &dl_early };
	for (int i = 0; i < 5; i++)
		ASSERT_EQ(rt_mutex_start_proxy_lock(&l1, &w[i], order[i]->p()), 0);

	host_task *expect[] = { &dl_early, &dl_late, &p50, &p50b, &p90 };
	struct rb_node *n = rb_first(&l1.waiters);
	EXPECT_EQ(l1.waiters_leftmost, n);
	for (host_task *t : expect) {
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(rb_entry(n, struct rt_mutex_waiter, tree_entry)->task, t->p()) << host_task_comm(t->p());
		n = rb_next(n);
	}
	EXPECT_EQ(n, nullptr);
	EXPECT_EQ(rt_mutex_next_owner(&l1), dl_early.p());
	/* The owner runs at the top waiter's priority. */
	EXPECT_EQ(owner.prio(), -1);
}

TEST_F(RtMutex, BoostFollowsTheChainAndUnlockDropsIt)
{
	/* b owns l1 and waits for l2, which c owns. */
	rt_mutex_init_proxy_locked(&l1, b.p());
	rt_mutex_init_proxy_locked(&l2, c.p());
	struct rt_mutex_waiter wb, wa;
	ASSERT_EQ(rt_mutex_start_proxy_lock(&l2, &wb, b.p()), 0);
	EXPECT_EQ(b.blocked_on(), &wb);
	EXPECT_EQ(owner_word(l2) & RT_MUTEX_HAS_WAITERS, RT_MUTEX_HAS_WAITERS);

	ASSERT_EQ(rt_mutex_start_proxy_lock(&l1, &wa, a.p()), 0);
	EXPECT_EQ(b.prio(), 10);
	EXPECT_EQ(c.prio(), 10);
	EXPECT_EQ(wb.prio, 10);
	EXPECT_EQ(rt_mutex_get_top_task(c.p()), b.p());
	EXPECT_EQ(rt_mutex_getprio(c.p()), 10);
	EXPECT_EQ(rt_mutex_get_effective_prio(c.p(), 130), 10);
	EXPECT_EQ(rt_mutex_get_effective_prio(c.p(), 5), 5);

	/* c releases l2: b is the next owner, c drops back once b is woken. */
	b.set_state(HOST_TASK_INTERRUPTIBLE);
	host_sched::as(c.p(), [&] { rt_mutex_unlock(&l2); });
	EXPECT_EQ(c.prio(), 120);
	ASSERT_EQ(host_sched::woken.size(), 1u);
	EXPECT_EQ(host_sched::woken[0], b.p());
	EXPECT_EQ(owner_word(l2), RT_MUTEX_HAS_WAITERS);

	/* A lower-priority newcomer cannot steal the handed-on lock; b takes it. */
	host_task d("d", 110);
	host_sched::as(d.p(), [&] { EXPECT_EQ(rt_mutex_trylock(&l2), 0); });
	host_sched::as(b.p(), [&] { EXPECT_EQ(rt_mutex_finish_proxy_lock(&l2, nullptr, &wb), 0); });
	EXPECT_EQ(owner_word(l2), (unsigned long)b.p());
	EXPECT_EQ(b.blocked_on(), nullptr);
	EXPECT_EQ(b.prio(), 10);

	/* With no waiter left the unlock is the plain exchange. */
	host_sched::as(b.p(), [&] { rt_mutex_unlock(&l2); });
	EXPECT_EQ(owner_word(l2), 0u);
}

TEST_F(RtMutex, HigherPriorityNewcomerTakesAFreedLockAheadOfTheQueue)
{
	host_task owner("owner", 120), waiter("waiter", 100);
	rt_mutex_init_proxy_locked(&l1, owner.p());
	struct rt_mutex_waiter w;
	ASSERT_EQ(rt_mutex_start_proxy_lock(&l1, &w, waiter.p()), 0);
	waiter.set_state(HOST_TASK_INTERRUPTIBLE);
	host_sched::as(owner.p(), [&] { rt_mutex_unlock(&l1); });

	host_sched::as(a.p(), [&] { EXPECT_EQ(rt_mutex_trylock(&l1), 1); });
	EXPECT_EQ(owner_word(l1), (unsigned long)a.p() | RT_MUTEX_HAS_WAITERS);
	EXPECT_EQ(rt_mutex_get_top_task(a.p()), waiter.p());
	EXPECT_EQ(a.prio(), 10);
}

TEST_F(RtMutex, CycleIsReportedAsDeadlock)
{
	/* b owns l1 and waits for l2; c owns l2 and now asks for l1. */
	rt_mutex_init_proxy_locked(&l1, b.p());
	rt_mutex_init_proxy_locked(&l2, c.p());
	struct rt_mutex_waiter wb, wc;
	ASSERT_EQ(rt_mutex_start_proxy_lock(&l2, &wb, b.p()), 0);

	EXPECT_EQ(rt_mutex_start_proxy_lock(&l1, &wc, c.p()), -EDEADLK);
	EXPECT_EQ(c.blocked_on(), nullptr);
	EXPECT_EQ(rt_mutex_next_owner(&l1), nullptr);
	EXPECT_EQ(owner_word(l1), (unsigned long)b.p() | RT_MUTEX_HAS_WAITERS);
}

TEST_F(RtMutex, OwnLockIsADeadlockForTheFutexForm)
{
	host_sched::set_current(b.p());
	rt_mutex_lock(&l1);
	EXPECT_EQ(owner_word(l1), (unsigned long)b.p());
	EXPECT_EQ(rt_mutex_timed_futex_lock(&l1, nullptr), -EDEADLK);
	EXPECT_EQ(host_sched::sleeps, 0);
	EXPECT_EQ(b.state(), HOST_TASK_RUNNING);
	/* The bit set on the way in is cleared again: the unlock is the fast path. */
	EXPECT_EQ(owner_word(l1), (unsigned long)b.p());
	rt_mutex_unlock(&l1);
	EXPECT_EQ(owner_word(l1), 0u);
	rt_mutex_destroy(&l1);
	EXPECT_EQ(host_sched::log, "");
}

TEST_F(RtMutex, DepthLimitStopsTheWalkAndSaysSoOncePerLimit)
{
	/* b owns l1 and waits for l2; c owns l2 and waits for l3, which d owns. */
	struct rt_mutex l3;
	rt_mutex_init(&l3);
	host_task d("d", 120, 4);
	rt_mutex_init_proxy_locked(&l1, b.p());
	rt_mutex_init_proxy_locked(&l2, c.p());
	rt_mutex_init_proxy_locked(&l3, d.p());
	struct rt_mutex_waiter wb, wc, wa;
	ASSERT_EQ(rt_mutex_start_proxy_lock(&l2, &wb, b.p()), 0);
	ASSERT_EQ(rt_mutex_start_proxy_lock(&l3, &wc, c.p()), 0);

	max_lock_depth = 1;
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l1, &wa, a.p()), -EDEADLK);
	EXPECT_EQ(host_sched::log, "\001" "4" "Maximum lock depth 1 reached task: a (1)\n");
	EXPECT_EQ(d.prio(), 120);
	/* a left again: what its boost reached is dropped. */
	EXPECT_EQ(b.prio(), 120);
	EXPECT_EQ(c.prio(), 120);
	EXPECT_EQ(a.blocked_on(), nullptr);

	host_sched::log.clear();
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l1, &wa, a.p()), -EDEADLK);
	EXPECT_EQ(host_sched::log, "");

	/* Without the limit the boost reaches the end of the chain. */
	max_lock_depth = 1024;
	EXPECT_EQ(rt_mutex_start_proxy_lock(&l1, &wa, a.p()), 0);
	EXPECT_EQ(d.prio(), 10);
}

TEST_F(RtMutex, SlowLockWaitsForTheTopWaiterTurn)
{
	host_sched::as(c.p(), [&] { rt_mutex_lock(&l1); });
	host_sched::set_current(a.p());
	host_sched::on_sleep = [&](struct task_struct *sleeper, long) {
		EXPECT_EQ(sleeper, a.p());
		EXPECT_EQ(c.prio(), 10);
		host_sched::as(c.p(), [&] { rt_mutex_unlock(&l1); });
		EXPECT_EQ(c.prio(), 120);
	};

	rt_mutex_lock(&l1);

	EXPECT_EQ(host_sched::sleeps, 1);
	EXPECT_EQ(owner_word(l1), (unsigned long)a.p());
	EXPECT_EQ(a.blocked_on(), nullptr);
	EXPECT_TRUE(!host_task_has_pi_waiters(c.p()));

	/* A signal ends the interruptible wait and the waiter leaves, un-boosting the owner. */
	host_sched::set_current(b.p());
	host_sched::on_sleep = [&](struct task_struct *, long) {
		EXPECT_EQ(owner_word(l1), (unsigned long)a.p() | RT_MUTEX_HAS_WAITERS);
		b.signal();
	};
	EXPECT_EQ(rt_mutex_lock_interruptible(&l1), -EINTR);
	EXPECT_EQ(owner_word(l1), (unsigned long)a.p());
	EXPECT_EQ(b.blocked_on(), nullptr);
}

TEST_F(RtMutex, TimeOutWinsOverASignalAndClearsTheWaitersBit)
{
	host_sched::as(c.p(), [&] { rt_mutex_lock(&l1); });
	host_sched::set_current(b.p());
	struct hrtimer_sleeper *timer = host_sleeper_new(b.p());
	host_sched::on_sleep = [&](struct task_struct *, long) {
		b.signal();
		host_sleeper_fire(timer);
	};

	EXPECT_EQ(rt_mutex_timed_lock(&l1, timer), -ETIMEDOUT);

	EXPECT_EQ(host_sched::sleeps, 1);
	EXPECT_EQ(b.blocked_on(), nullptr);
	EXPECT_EQ(owner_word(l1), (unsigned long)c.p());
	/* The owner's release is the plain exchange again. */
	host_sched::woken.clear();
	host_sched::as(c.p(), [&] { rt_mutex_unlock(&l1); });
	EXPECT_EQ(owner_word(l1), 0u);
	EXPECT_TRUE(host_sched::woken.empty());
}

} // namespace
