/*
 * Tests of the per-CPU counters and reference counts: the batch rule and
 * the drift bound, the exact compare near the limit, the reference's modes
 * through init, kill and reinit, and both under fire from both CPUs, where
 * a lost update or a lost reference shows as a wrong final figure.
 */
#include <vexor/atomic.h>
#include <vexor/completion.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/jiffies.h>
#include <vexor/ktest.h>
#include <vexor/kthread.h>
#include <vexor/percpu-refcount.h>
#include <vexor/percpu_counter.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>

namespace {

s32 this_delta(percpu_counter *c)
{
	preempt_disable();
	s32 v = *this_cpu_ptr(c->counters);
	preempt_enable();
	return v;
}

} // namespace

KTEST(percpu_counter, batch_folds_at_the_limit, KTEST_STAGE_LATE)
{
	percpu_counter c;
	KT_ASSERT(t, percpu_counter_init(&c, 1000, GFP_KERNEL) == 0);
	__percpu_counter_add(&c, 31, 32);
	KT_EXPECT_EQ(t, percpu_counter_read(&c), 1000ll);
	KT_EXPECT_EQ(t, this_delta(&c), 31);
	KT_EXPECT_EQ(t, percpu_counter_sum(&c), 1031ll);
	__percpu_counter_add(&c, 1, 32);
	KT_EXPECT_EQ(t, percpu_counter_read(&c), 1032ll);
	KT_EXPECT_EQ(t, this_delta(&c), 0);
	__percpu_counter_add(&c, -31, 32);
	KT_EXPECT_EQ(t, percpu_counter_read(&c), 1032ll);
	__percpu_counter_add(&c, -1, 32);
	KT_EXPECT_EQ(t, percpu_counter_read(&c), 1000ll);

	/* Near the limit only the exact sum tells: the total alone says 1000. */
	__percpu_counter_add(&c, 5, 32);
	KT_EXPECT_EQ(t, __percpu_counter_compare(&c, 1003, 32), 1);
	KT_EXPECT_EQ(t, __percpu_counter_compare(&c, 1005, 32), 0);
	KT_EXPECT_EQ(t, __percpu_counter_compare(&c, 1007, 32), -1);
	/* Far from it the total answers, delta or not. */
	KT_EXPECT_EQ(t, __percpu_counter_compare(&c, 1000 - 1000, 32), 1);
	KT_EXPECT_EQ(t, __percpu_counter_compare(&c, 1000 + 1000, 32), -1);

	percpu_counter_set(&c, -7);
	KT_EXPECT_EQ(t, percpu_counter_sum(&c), -7ll);
	KT_EXPECT_EQ(t, this_delta(&c), 0);
	percpu_counter_destroy(&c);
	KT_EXPECT(t, !percpu_counter_initialized(&c));
	percpu_counter_destroy(&c);
}

namespace {

struct counter_arena {
	percpu_counter counter;
	percpu_ref ref;
	atomic_t releases;
	atomic_t finished;
	int finished_at_release;
	volatile bool killed;
	unsigned int rounds;
	struct completion done[2];
	struct completion released;
};

counter_arena arena;

void ref_release(percpu_ref *ref)
{
	arena.finished_at_release = atomic_read(&arena.finished);
	atomic_inc(&arena.releases);
	complete(&arena.released);
}

/* Each round adds 3 and takes 1 from the counter, and takes and drops references. */
void hammer(void)
{
	percpu_ref_get(&arena.ref);	/* held across the kill */
	for (unsigned int i = 0; i < arena.rounds; i++) {
		__percpu_counter_add(&arena.counter, 3, 32);
		__percpu_counter_add(&arena.counter, -1, 32);
		percpu_ref_get(&arena.ref);
		percpu_ref_get(&arena.ref);
		percpu_ref_put(&arena.ref);
		percpu_ref_put(&arena.ref);
		if (!(i & 63))
			cond_resched();
	}
	atomic_inc(&arena.finished);
	percpu_ref_put(&arena.ref);
}

int hammer_thread(void *data)
{
	hammer();
	complete(&arena.done[reinterpret_cast<unsigned long>(data)]);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * Two threads bound to the two CPUs, and the test's own task on CPU 0,
 * add to one counter and take and drop references on one per-CPU
 * reference; the reference is killed halfway.  The sum must be exact,
 * the total within the drift bound, and release must run exactly once,
 * after the last thread's final put.
 */
KTEST(percpu_counter, two_cpus_end_exact, KTEST_STAGE_LATE)
{
	arena.rounds = 20000;
	atomic_set(&arena.releases, 0);
	atomic_set(&arena.finished, 0);
	arena.finished_at_release = -1;
	init_completion(&arena.released);
	KT_ASSERT(t, percpu_counter_init(&arena.counter, 0, GFP_KERNEL) == 0);
	KT_ASSERT(t, percpu_ref_init(&arena.ref, ref_release, 0, GFP_KERNEL) == 0);

	struct task_struct *threads[2];
	for (unsigned long i = 0; i < 2; i++) {
		init_completion(&arena.done[i]);
		threads[i] = kthread_create(hammer_thread, reinterpret_cast<void *>(i), "ktest-pcpu/%lu", i);
		KT_ASSERT(t, !IS_ERR(threads[i]));
		kthread_bind(threads[i], cpu_online(1) ? (unsigned int)i : 0);
	}
	for (auto *p : threads)
		wake_up_process(p);

	/* Our own share, with the kill in the middle of it. */
	percpu_ref_get(&arena.ref);
	for (unsigned int i = 0; i < arena.rounds; i++) {
		__percpu_counter_add(&arena.counter, 3, 32);
		__percpu_counter_add(&arena.counter, -1, 32);
		if (i == arena.rounds / 4)
			percpu_ref_kill(&arena.ref);
		percpu_ref_get(&arena.ref);
		percpu_ref_put(&arena.ref);
		if (!(i & 63))
			cond_resched();
	}
	KT_EXPECT(t, percpu_ref_is_dying(&arena.ref));
	KT_EXPECT(t, !percpu_ref_tryget_live(&arena.ref));

	for (int i = 0; i < 2; i++) {
		wait_for_completion(&arena.done[i]);
		KT_EXPECT_EQ(t, kthread_stop(threads[i]), 0);
	}
	KT_EXPECT_EQ(t, atomic_read(&arena.releases), 0);
	percpu_ref_put(&arena.ref);
	KT_EXPECT(t, wait_for_completion_timeout(&arena.released, msecs_to_jiffies(5000)) != 0);
	KT_EXPECT_EQ(t, atomic_read(&arena.releases), 1);
	KT_EXPECT_EQ(t, arena.finished_at_release, 2);
	KT_EXPECT(t, percpu_ref_is_zero(&arena.ref));
	percpu_ref_exit(&arena.ref);

	const s64 expect = 3ll * 2 * arena.rounds;
	KT_EXPECT_EQ(t, percpu_counter_sum(&arena.counter), expect);
	s64 drift = expect - percpu_counter_read(&arena.counter);
	KT_EXPECT(t, drift < 32ll * num_online_cpus() && drift > -32ll * num_online_cpus());
	KT_EXPECT_EQ(t, __percpu_counter_compare(&arena.counter, expect, 32), 0);
	percpu_counter_destroy(&arena.counter);
}

namespace {

int confirmed;
unsigned long mode_at_confirm;
int released_once;

void count_release(percpu_ref *) { released_once++; }

void record_confirm(percpu_ref *ref)
{
	confirmed++;
	mode_at_confirm = ref->percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD;
}

} // namespace

KTEST(percpu_ref, modes_through_kill_and_reinit, KTEST_STAGE_LATE)
{
	percpu_ref ref;
	released_once = 0;
	confirmed = 0;

	/* Born dead: count 0, atomic and dead; reinit makes it live, 1, per-CPU. */
	KT_ASSERT(t, percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL) == 0);
	KT_EXPECT_EQ(t, atomic_read(&ref.count), 0);
	KT_EXPECT_EQ(t, ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, __PERCPU_REF_ATOMIC_DEAD);
	KT_EXPECT(t, percpu_ref_is_zero(&ref));
	percpu_ref_reinit(&ref);
	KT_EXPECT_EQ(t, ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, 0ul);
	KT_EXPECT_EQ(t, (unsigned long)atomic_read(&ref.count), PERCPU_COUNT_BIAS + 1);

	/* Killed with one outstanding get: count 1 after the grace period, the put releases. */
	percpu_ref_get(&ref);
	percpu_ref_kill_and_confirm(&ref, record_confirm);
	rcu_barrier_sched();
	KT_EXPECT_EQ(t, confirmed, 1);
	KT_EXPECT_EQ(t, mode_at_confirm, __PERCPU_REF_ATOMIC_DEAD);
	KT_EXPECT_EQ(t, atomic_read(&ref.count), 1);
	KT_EXPECT_EQ(t, released_once, 0);
	KT_EXPECT(t, !percpu_ref_tryget_live(&ref));
	percpu_ref_put(&ref);
	KT_EXPECT_EQ(t, released_once, 1);
	KT_EXPECT(t, percpu_ref_is_zero(&ref));
	KT_EXPECT(t, !percpu_ref_tryget(&ref));

	/* Forced atomic: stays atomic across reinit until switched back. */
	percpu_ref_switch_to_atomic(&ref, nullptr);
	percpu_ref_reinit(&ref);
	KT_EXPECT_EQ(t, ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, __PERCPU_REF_ATOMIC);
	KT_EXPECT_EQ(t, atomic_read(&ref.count), 1);
	percpu_ref_get(&ref);
	KT_EXPECT_EQ(t, atomic_read(&ref.count), 2);
	percpu_ref_switch_to_percpu(&ref);
	KT_EXPECT_EQ(t, ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD, 0ul);
	percpu_ref_put(&ref);
	percpu_ref_switch_to_atomic(&ref, record_confirm);
	rcu_barrier_sched();
	KT_EXPECT_EQ(t, confirmed, 2);
	/* The put in per-CPU mode is in the count now; the last one releases. */
	KT_EXPECT_EQ(t, atomic_read(&ref.count), 1);
	KT_EXPECT_EQ(t, released_once, 1);
	percpu_ref_put(&ref);
	KT_EXPECT_EQ(t, released_once, 2);
	percpu_ref_exit(&ref);
	KT_EXPECT_EQ(t, ref.percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);
}
