/*
 * Mutexes, wound/wait mutexes, semaphores and read-write semaphores on the
 * host: the count arithmetic of the fast and slow paths, the hand-shake
 * with sleepers played by the test, the wound/wait stamp rules, and the
 * grant rules of the semaphores over hand-built queues.
 */
#include "locks_standin.h"

#include <vexor/errno.h>
#include <vexor/mutex.h>
#include <vexor/rwsem.h>
#include <vexor/semaphore.h>
#include <vexor/ww_mutex.h>

#include <gtest/gtest.h>

namespace {

class Locks : public ::testing::Test {
protected:
	void SetUp() override
	{
		host_sched::reset();
		host_sched::set_current(me.p());
	}

	host_task me{ "me" }, other{ "other" }, third{ "third" };
};

using MutexTest = Locks;

TEST_F(MutexTest, UncontendedPairNeverTouchesTheWaitLock)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	EXPECT_EQ(atomic_read(&m.count), 0);
	EXPECT_TRUE(mutex_is_locked(&m));
	mutex_unlock(&m);
	EXPECT_EQ(atomic_read(&m.count), 1);
	EXPECT_EQ(m.wait_lock.raw_lock.slock, 0u);
}

TEST_F(MutexTest, SleeperIsWokenByUnlockAndResetsTheCount)
{
	DEFINE_MUTEX(m);
	host_sched::as(other.p(), [&] { mutex_lock(&m); });
	int count_while_asleep = 0;
	host_sched::on_sleep = [&](struct task_struct *sleeper, long) {
		EXPECT_EQ(sleeper, me.p());
		EXPECT_EQ(host_task_state(sleeper), HOST_TASK_UNINTERRUPTIBLE);
		count_while_asleep = atomic_read(&m.count);
		host_sched::as(other.p(), [&] { mutex_unlock(&m); });
		EXPECT_EQ(atomic_read(&m.count), 1);
	};

	mutex_lock(&m);

	EXPECT_EQ(count_while_asleep, -1);
	ASSERT_EQ(host_sched::woken.size(), 1u);
	EXPECT_EQ(host_sched::woken[0], me.p());
	EXPECT_EQ(atomic_read(&m.count), 0);
	EXPECT_TRUE(list_empty(&m.wait_list));
	mutex_unlock(&m);
	EXPECT_EQ(atomic_read(&m.count), 1);
}

TEST_F(MutexTest, NewcomerTakesTheLockBeforeTheWokenWaiterRuns)
{
	DEFINE_MUTEX(m);
	host_sched::as(other.p(), [&] { mutex_lock(&m); });
	int round = 0;
	host_sched::on_sleep = [&](struct task_struct *, long) {
		if (round++ == 0) {
			host_sched::as(other.p(), [&] { mutex_unlock(&m); });
			/* Woken but not yet running: a third task takes it on the fast path. */
			host_sched::as(third.p(), [&] { mutex_lock(&m); });
			EXPECT_EQ(atomic_read(&m.count), 0);
		} else {
			EXPECT_EQ(atomic_read(&m.count), -1);
			host_sched::as(third.p(), [&] { mutex_unlock(&m); });
		}
	};

	mutex_lock(&m);

	EXPECT_EQ(round, 2);
	EXPECT_EQ(atomic_read(&m.count), 0);
	mutex_unlock(&m);
}

TEST_F(MutexTest, SignalsEndOnlyTheWaitsTheyInterrupt)
{
	DEFINE_MUTEX(m);
	host_sched::as(other.p(), [&] { mutex_lock(&m); });

	me.signal();
	EXPECT_EQ(mutex_lock_interruptible(&m), -EINTR);
	EXPECT_EQ(host_sched::sleeps, 0);
	EXPECT_EQ(atomic_read(&m.count), -1);
	EXPECT_TRUE(list_empty(&m.wait_list));

	/* An ordinary signal does not stop a killable wait. */
	host_sched::on_sleep = [&](struct task_struct *, long) {
		host_sched::as(other.p(), [&] { mutex_unlock(&m); });
	};
	EXPECT_EQ(mutex_lock_killable(&m), 0);
	EXPECT_EQ(host_sched::sleeps, 1);

	host_sched::as(other.p(), [&] { EXPECT_EQ(mutex_trylock(&m), 0); });
	mutex_unlock(&m);
	/* The release after a given-up wait went through the slow path to an empty queue. */
	host_sched::as(other.p(), [&] { mutex_lock(&m); });
	me.signal(true);
	EXPECT_EQ(mutex_lock_killable(&m), -EINTR);
	EXPECT_EQ(host_sched::sleeps, 1);
	host_sched::woken.clear();
	host_sched::as(other.p(), [&] { mutex_unlock(&m); });
	EXPECT_TRUE(host_sched::woken.empty());
	EXPECT_EQ(atomic_read(&m.count), 1);
}

TEST_F(MutexTest, TrylockSucceedsOnlyOnAFreeLock)
{
	DEFINE_MUTEX(m);
	for (int count : { 0, -1, -5 }) {
		atomic_set(&m.count, count);
		EXPECT_EQ(mutex_trylock(&m), 0);
		EXPECT_EQ(atomic_read(&m.count), count);
	}
	atomic_set(&m.count, 1);
	EXPECT_EQ(mutex_trylock(&m), 1);
	EXPECT_EQ(atomic_read(&m.count), 0);
}

TEST_F(MutexTest, DecAndLockTakesTheLockOnlyForTheLastReference)
{
	DEFINE_MUTEX(m);
	atomic_t refs = ATOMIC_INIT(5);
	EXPECT_EQ(atomic_dec_and_mutex_lock(&refs, &m), 0);
	EXPECT_EQ(atomic_read(&refs), 4);
	EXPECT_FALSE(mutex_is_locked(&m));

	atomic_set(&refs, 1);
	EXPECT_EQ(atomic_dec_and_mutex_lock(&refs, &m), 1);
	EXPECT_EQ(atomic_read(&refs), 0);
	EXPECT_TRUE(mutex_is_locked(&m));
	mutex_unlock(&m);
}

class WwMutex : public Locks {
protected:
	void SetUp() override
	{
		Locks::SetUp();
		ww_mutex_init(&lock, &cls);
	}

	/* other holds lock through a context with this stamp. */
	void held_by_other(struct ww_acquire_ctx *hold, unsigned int stamp)
	{
		host_sched::as(other.p(), [&] {
			ww_acquire_init(hold, &cls);
			hold->stamp = stamp;
			ASSERT_EQ(ww_mutex_lock(&lock, hold), 0);
		});
	}

	void release_on_sleep(struct ww_acquire_ctx *hold)
	{
		host_sched::on_sleep = [this, hold](struct task_struct *, long) {
			host_sched::as(other.p(), [&] { ww_mutex_unlock(&lock); });
			EXPECT_EQ(hold->acquired, 0u);
		};
	}

	struct ww_class cls = { .stamp = ATOMIC_INIT(0) };
	struct ww_mutex lock;
};

TEST_F(WwMutex, StampDecidesBetweenWaitingAndBackingOff)
{
	struct Case {
		unsigned int holder, mine;
		bool holder_lower_address;
		int ret;	/* 1: waits, then gets it */
	} cases[] = {
		{ 10, 20, true, -EDEADLK },	/* younger backs off */
		{ 20, 10, true, 1 },		/* older waits */
		{ 0xfffffff0u, 5, true, -EDEADLK },	/* 5 came after the wrap */
		{ 5, 0xfffffff0u, true, 1 },
		{ 7, 7, true, -EDEADLK },	/* equal: the record at the lower address wins */
		{ 7, 7, false, 1 },
	};
	for (const Case &c : cases) {
		struct ww_acquire_ctx ctxs[2];
		struct ww_acquire_ctx *hold = c.holder_lower_address ? &ctxs[0] : &ctxs[1];
		struct ww_acquire_ctx *mine = c.holder_lower_address ? &ctxs[1] : &ctxs[0];
		host_sched::sleeps = 0;
		held_by_other(hold, c.holder);
		ww_acquire_init(mine, &cls);
		mine->stamp = c.mine;
		mine->acquired = 1;	/* holds another lock of the class */
		release_on_sleep(hold);

		int ret = ww_mutex_lock(&lock, mine);

		if (c.ret == 1) {
			EXPECT_EQ(ret, 0) << c.holder << " vs " << c.mine;
			EXPECT_EQ(host_sched::sleeps, 1);
			EXPECT_EQ(lock.ctx, mine);
			EXPECT_EQ(mine->acquired, 2u);
			ww_mutex_unlock(&lock);
			EXPECT_EQ(lock.ctx, nullptr);
			EXPECT_EQ(mine->acquired, 1u);
		} else {
			EXPECT_EQ(ret, c.ret) << c.holder << " vs " << c.mine;
			EXPECT_EQ(host_sched::sleeps, 0);
			EXPECT_EQ(mine->acquired, 1u);
			EXPECT_TRUE(list_empty(&lock.base.wait_list));
			host_sched::as(other.p(), [&] { ww_mutex_unlock(&lock); });
		}
	}
}

TEST_F(WwMutex, OwnContextIsAlreadyAndFirstLockAlwaysWaits)
{
	struct ww_acquire_ctx ctx;
	ww_acquire_init(&ctx, &cls);
	ASSERT_EQ(ww_mutex_lock(&lock, &ctx), 0);
	EXPECT_EQ(ww_mutex_lock(&lock, &ctx), -EALREADY);
	EXPECT_EQ(ctx.acquired, 1u);
	ww_mutex_unlock(&lock);
	EXPECT_EQ(ctx.acquired, 0u);

	/* A context holding nothing waits even for an older holder. */
	struct ww_acquire_ctx older;
	held_by_other(&older, 1);
	ctx.stamp = 1000;
	release_on_sleep(&older);
	EXPECT_EQ(ww_mutex_lock_interruptible(&lock, &ctx), 0);
	EXPECT_EQ(host_sched::sleeps, 1);
	ww_mutex_unlock(&lock);
}

using Semaphore = Locks;

TEST_F(Semaphore, TrylockSenseAndTimeOutWithoutUnits)
{
	struct semaphore sem = __SEMAPHORE_INITIALIZER(sem, 1);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1);
	EXPECT_EQ(down_timeout(&sem, 0), -ETIME);
	EXPECT_EQ(down_timeout(&sem, -3), -ETIME);
	EXPECT_EQ(host_sched::sleeps, 0);
	up(&sem);
	EXPECT_EQ(down_timeout(&sem, 0), 0);
	EXPECT_EQ(sem.count, 0u);
}

TEST_F(Semaphore, UpHandsTheUnitToTheOldestSleeper)
{
	struct semaphore sem = __SEMAPHORE_INITIALIZER(sem, 0);
	struct semaphore_waiter older = { .list = {}, .task = other.p(), .up = false };
	list_add_tail(&older.list, &sem.wait_list);
	host_sched::on_sleep = [&](struct task_struct *, long) {
		up(&sem);
		EXPECT_TRUE(older.up);
		EXPECT_EQ(sem.count, 0u);
		up(&sem);
	};
	other.set_state(HOST_TASK_UNINTERRUPTIBLE);

	down(&sem);

	ASSERT_EQ(host_sched::woken.size(), 2u);
	EXPECT_EQ(host_sched::woken[0], other.p());
	EXPECT_EQ(host_sched::woken[1], me.p());
	EXPECT_EQ(sem.count, 0u);
	EXPECT_TRUE(list_empty(&sem.wait_list));
}

TEST_F(Semaphore, GivingUpLeavesTheQueueAndLaterUnitsCount)
{
	struct semaphore sem = __SEMAPHORE_INITIALIZER(sem, 0);
	host_sched::on_sleep = [&](struct task_struct *, long) { me.signal(); };
	EXPECT_EQ(down_interruptible(&sem), -EINTR);
	EXPECT_TRUE(list_empty(&sem.wait_list));
	up(&sem);
	EXPECT_EQ(sem.count, 1u);
	EXPECT_TRUE(host_sched::woken.empty());

	/* A unit handed over while the signal arrives wins: the waiter has it. */
	sem.count = 0;
	host_sched::on_sleep = [&](struct task_struct *, long) {
		other.signal();
		up(&sem);
	};
	host_sched::as(other.p(), [&] { EXPECT_EQ(down_interruptible(&sem), 0); });
	EXPECT_EQ(sem.count, 0u);

	/* me still has its ordinary signal pending. */
	/* Killable: an ordinary signal is slept through, the time-out is not. */
	sem.count = 0;
	int rounds = 0;
	host_sched::on_sleep = [&](struct task_struct *, long) {
		if (++rounds == 2)
			up(&sem);
	};
	EXPECT_EQ(down_killable(&sem), 0);
	EXPECT_EQ(rounds, 2);

	host_sched::on_sleep = [](struct task_struct *, long) {};
	host_sched::timeout_left = 0;
	EXPECT_EQ(down_timeout(&sem, 10), -ETIME);
	EXPECT_TRUE(list_empty(&sem.wait_list));
}

class RwSem : public Locks {
protected:
	void SetUp() override
	{
		Locks::SetUp();
		init_rwsem(&sem);
	}

	/* A queued sleeper; readers hold a reference on their task as down_read takes it. */
	void queue(struct rwsem_waiter *w, host_task &t, int type)
	{
		w->task = t.p();
		w->type = type;
		t.set_state(HOST_TASK_UNINTERRUPTIBLE);
		if (type == RWSEM_WAITING_FOR_READ)
			host_task_get(t.p());
		list_add_tail(&w->list, &sem.wait_list);
	}

	struct rw_semaphore sem;
	host_task r1{ "r1" }, r2{ "r2" }, w1{ "w1" }, r3{ "r3" };
};

TEST_F(RwSem, UpWriteGrantsTheLeadingReadersOnly)
{
	sem.activity = -1;
	struct rwsem_waiter a, b, c, d;
	queue(&a, r1, RWSEM_WAITING_FOR_READ);
	queue(&b, r2, RWSEM_WAITING_FOR_READ);
	queue(&c, w1, RWSEM_WAITING_FOR_WRITE);
	queue(&d, r3, RWSEM_WAITING_FOR_READ);

	up_write(&sem);

	EXPECT_EQ(sem.activity, 2);
	EXPECT_EQ(a.task, nullptr);
	EXPECT_EQ(b.task, nullptr);
	EXPECT_EQ(r1.usage(), 2);
	ASSERT_EQ(host_sched::woken.size(), 2u);
	EXPECT_EQ(sem.wait_list.next, &c.list);
	EXPECT_EQ(c.list.next, &d.list);
	EXPECT_EQ(d.task, r3.p());
	/* Arriving readers queue behind the writer instead of joining. */
	EXPECT_EQ(down_read_trylock(&sem), 0);

	/* The last reader out wakes the writer without granting it anything. */
	up_read(&sem);
	EXPECT_EQ(host_sched::woken.size(), 2u);
	up_read(&sem);
	ASSERT_EQ(host_sched::woken.size(), 3u);
	EXPECT_EQ(host_sched::woken[2], w1.p());
	EXPECT_EQ(sem.activity, 0);
	EXPECT_EQ(sem.wait_list.next, &c.list);
}

TEST_F(RwSem, WokenWriterCanBeOvertaken)
{
	struct rwsem_waiter c;
	sem.activity = -1;
	queue(&c, w1, RWSEM_WAITING_FOR_WRITE);
	up_write(&sem);
	EXPECT_EQ(sem.activity, 0);
	ASSERT_EQ(host_sched::woken.size(), 1u);
	EXPECT_EQ(down_write_trylock(&sem), 1);
	EXPECT_EQ(sem.activity, -1);
	list_del(&c.list);
	up_write(&sem);
	EXPECT_EQ(sem.activity, 0);
}

TEST_F(RwSem, DowngradeGrantsReadersButNeverWakesAWriter)
{
	struct rwsem_waiter a, b, c;
	sem.activity = -1;
	queue(&c, w1, RWSEM_WAITING_FOR_WRITE);
	downgrade_write(&sem);
	EXPECT_EQ(sem.activity, 1);
	EXPECT_TRUE(host_sched::woken.empty());
	up_read(&sem);
	list_del(&c.list);

	sem.activity = -1;
	queue(&a, r1, RWSEM_WAITING_FOR_READ);
	queue(&b, r2, RWSEM_WAITING_FOR_READ);
	downgrade_write(&sem);
	EXPECT_EQ(sem.activity, 3);
	EXPECT_TRUE(list_empty(&sem.wait_list));
}

TEST_F(RwSem, SleepingReaderReturnsOnceGranted)
{
	host_sched::as(other.p(), [&] { down_write(&sem); });
	host_sched::on_sleep = [&](struct task_struct *sleeper, long) {
		EXPECT_EQ(host_task_state(sleeper), HOST_TASK_UNINTERRUPTIBLE);
		EXPECT_EQ(me.usage(), 3);
		host_sched::as(other.p(), [&] { up_write(&sem); });
	};

	down_read(&sem);

	EXPECT_EQ(sem.activity, 1);
	EXPECT_EQ(me.state(), HOST_TASK_RUNNING);
	EXPECT_EQ(me.usage(), 2);
	up_read(&sem);
	EXPECT_EQ(host_sched::woken.size(), 1u);
}

TEST_F(RwSem, SleepingWriterTakesItWhenTheReadersLeave)
{
	host_sched::as(other.p(), [&] { down_read(&sem); });
	host_sched::as(third.p(), [&] { down_read(&sem); });
	int rounds = 0;
	host_sched::on_sleep = [&](struct task_struct *, long) {
		rounds++;
		host_sched::as(rounds == 1 ? other.p() : third.p(), [&] { up_read(&sem); });
	};

	down_write(&sem);

	EXPECT_EQ(rounds, 2);
	EXPECT_EQ(sem.activity, -1);
	EXPECT_TRUE(list_empty(&sem.wait_list));
	EXPECT_EQ(rwsem_is_locked(&sem), 1);
	up_write(&sem);
	EXPECT_EQ(rwsem_is_locked(&sem), 0);

	/* A busy wait lock reads as locked without looking. */
	spin_lock(&sem.wait_lock);
	EXPECT_EQ(rwsem_is_locked(&sem), 1);
	spin_unlock(&sem.wait_lock);
}

} // namespace
