/*
 * Sleepable RCU on the real workqueues: a grace period waits for a reader
 * that sleeps inside its read-side section on another thread, and callbacks
 * run once the readers before them are gone.
 */
#include <vexor/atomic.h>
#include <vexor/completion.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/sched.h>
#include <vexor/srcu.h>

namespace {

constexpr unsigned long WAIT = 10 * HZ;

struct srcu_fixture {
	struct srcu_struct sp;
	struct completion locked, go, synced, cb_done;
	atomic_t reader_done, sync_done;
	struct rcu_head head;
};

srcu_fixture sf;

int srcu_reader(void *)
{
	int idx = srcu_read_lock(&sf.sp);
	complete(&sf.locked);
	/* A sleeping reader: what plain RCU would not allow. */
	wait_for_completion(&sf.go);
	atomic_set(&sf.reader_done, 1);
	srcu_read_unlock(&sf.sp, idx);
	return 0;
}

int srcu_syncer(void *)
{
	synchronize_srcu(&sf.sp);
	atomic_set(&sf.sync_done, 1);
	complete(&sf.synced);
	return 0;
}

KTEST(srcu, synchronize_waits_for_a_sleeping_reader, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, init_srcu_struct(&sf.sp) == 0);
	init_completion(&sf.locked);
	init_completion(&sf.go);
	init_completion(&sf.synced);
	init_completion(&sf.cb_done);
	atomic_set(&sf.reader_done, 0);
	atomic_set(&sf.sync_done, 0);

	KT_ASSERT(t, !IS_ERR(kthread_run(srcu_reader, nullptr, "srcureader")));
	KT_EXPECT(t, wait_for_completion_timeout(&sf.locked, WAIT) > 0);
	KT_ASSERT(t, !IS_ERR(kthread_run(srcu_syncer, nullptr, "srcusync")));

	/* The callback, queued behind the same reader, must not run before it either. */
	call_srcu(&sf.sp, &sf.head, [](struct rcu_head *) { complete(&sf.cb_done); });
	msleep(100);
	KT_EXPECT_EQ(t, atomic_read(&sf.sync_done), 0);
	KT_EXPECT(t, !completion_done(&sf.cb_done));

	complete(&sf.go);
	KT_EXPECT(t, wait_for_completion_timeout(&sf.synced, WAIT) > 0);
	KT_EXPECT_EQ(t, atomic_read(&sf.reader_done), 1);
	KT_EXPECT(t, wait_for_completion_timeout(&sf.cb_done, WAIT) > 0);

	/* With no reader a grace period ends by itself. */
	synchronize_srcu(&sf.sp);
	srcu_barrier(&sf.sp);
	cleanup_srcu_struct(&sf.sp);
}

} // namespace
