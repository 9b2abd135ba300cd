/*
 * In-kernel tests of the sleeping locks, completions and wait queues: the
 * non-sleeping paths on this processor's atomics, and real sleeps of
 * hand-made kernel tasks on static stacks, queued in a first-in first-out
 * test class put at the top of the class chain.  The tests run as the
 * boot task (CPU 0's idle task), so a schedule() here returns once every
 * test task has slept or ended.  Each test puts the interrupt state and
 * the class chain back.
 */
#include <vexor/ktest.h>
#include <vexor/bug.h>
#include <vexor/completion.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/mutex.h>
#include <vexor/rtmutex.h>
#include <vexor/rwsem.h>
#include <vexor/semaphore.h>
#include <vexor/string.h>
#include <vexor/wait.h>
#include <vexor/ww_mutex.h>
#include "../sched/sched.h"
#include "../sched/test_task.h"
#include "../sched/test_class.h"

namespace {

__aligned(THREAD_SIZE) union thread_union stacks[2];
constinit struct task_struct tasks[2] = {};

/* A kernel task of the test class on static stack n, not yet queued. */
struct task_struct *make_task(int n, const char *name, void (*fn)(unsigned long), unsigned long arg)
{
	return ktest_init_task(&tasks[n], &stacks[n], 9100 + n, name, &test_sched_class, fn, arg);
}

/* Runs the test tasks until all have slept or ended. */
void run_tasks()
{
	schedule();
}

constinit DEFINE_MUTEX(test_mutex);
constinit DECLARE_COMPLETION(test_done);
constinit struct semaphore test_sem = __SEMAPHORE_INITIALIZER(test_sem, 0);
constinit DECLARE_RWSEM(test_rwsem);
constinit DEFINE_RT_MUTEX(test_rt);
constinit DECLARE_WAIT_QUEUE_HEAD(test_wq);
int test_cond;

void mutex_taker(unsigned long)
{
	ktest_trace_step('a');
	mutex_lock(&test_mutex);
	ktest_trace_step('c');
	mutex_unlock(&test_mutex);
	ktest_task_exit();
}

void completion_waiter(unsigned long)
{
	ktest_trace_step('a');
	wait_for_completion(&test_done);
	ktest_trace_step('c');
	ktest_task_exit();
}

void sem_downer(unsigned long)
{
	ktest_trace_step('a');
	down(&test_sem);
	ktest_trace_step('c');
	ktest_task_exit();
}

void rwsem_reader(unsigned long)
{
	ktest_trace_step('a');
	down_read(&test_rwsem);
	ktest_trace_step('c');
	up_read(&test_rwsem);
	ktest_task_exit();
}

void event_waiter(unsigned long)
{
	ktest_trace_step('a');
	wait_event(test_wq, test_cond != 0);
	ktest_trace_step('c');
	ktest_task_exit();
}

} // namespace

namespace {

/* The lock calls do not pair up as the lock analysis wants: the failed tries are the point. */
void uncontended_checks(struct ktest *t)
	__no_thread_safety_because("a test: takes and releases in separate steps")
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	KT_EXPECT_EQ(t, atomic_read(&m.count), 0);
	KT_EXPECT_EQ(t, mutex_trylock(&m), 0);
	mutex_unlock(&m);
	KT_EXPECT_EQ(t, atomic_read(&m.count), 1);
	KT_EXPECT_EQ(t, m.wait_lock.raw_lock.slock, 0u);

	atomic_t refs = ATOMIC_INIT(2);
	KT_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&refs, &m), 0);
	KT_EXPECT_EQ(t, atomic_dec_and_mutex_lock(&refs, &m), 1);
	KT_EXPECT(t, mutex_is_locked(&m));
	mutex_unlock(&m);

	struct semaphore sem = __SEMAPHORE_INITIALIZER(sem, 1);
	KT_EXPECT_EQ(t, down_trylock(&sem), 0);
	KT_EXPECT_EQ(t, down_trylock(&sem), 1);
	KT_EXPECT_EQ(t, down_timeout(&sem, 0), -ETIME);
	up(&sem);
	KT_EXPECT_EQ(t, sem.count, 1u);

	DECLARE_RWSEM(rw);
	KT_EXPECT_EQ(t, down_read_trylock(&rw), 1);
	KT_EXPECT_EQ(t, down_write_trylock(&rw), 0);
	up_read(&rw);
	down_write(&rw);
	KT_EXPECT_EQ(t, rw.activity, -1);
	downgrade_write(&rw);
	KT_EXPECT_EQ(t, rw.activity, 1);
	up_read(&rw);
	KT_EXPECT_EQ(t, rwsem_is_locked(&rw), 0);

	DEFINE_RT_MUTEX(rt);
	rt_mutex_lock(&rt);
	KT_EXPECT(t, rt.owner == current);
	KT_EXPECT_EQ(t, rt_mutex_timed_futex_lock(&rt, nullptr), -EDEADLK);
	KT_EXPECT(t, rt.owner == current);
	rt_mutex_unlock(&rt);
	KT_EXPECT(t, rt.owner == nullptr);

	DECLARE_COMPLETION(done);
	complete(&done);
	KT_EXPECT(t, completion_done(&done));
	KT_EXPECT_EQ(t, wait_for_completion_timeout(&done, 0), 1ul);
	KT_EXPECT(t, !try_wait_for_completion(&done));
}

} // namespace

KTEST(locks, uncontended_paths_touch_only_the_counters, KTEST_STAGE_EARLY)
{
	uncontended_checks(t);
}

KTEST(locks, ww_stamps_decide_back_off, KTEST_STAGE_EARLY)
{
	DEFINE_WW_CLASS(cls);
	DEFINE_WW_MUTEX(a, cls);
	struct ww_acquire_ctx old_ctx, young_ctx;
	ww_acquire_init(&old_ctx, &cls);
	ww_acquire_init(&young_ctx, &cls);
	KT_EXPECT_EQ(t, ww_mutex_lock(&a, &old_ctx), 0);
	KT_EXPECT_EQ(t, ww_mutex_lock(&a, &old_ctx), -EALREADY);
	/* The younger context already holds a lock of the class: it must back off. */
	young_ctx.acquired = 1;
	KT_EXPECT_EQ(t, ww_mutex_lock(&a, &young_ctx), -EDEADLK);
	ww_mutex_unlock(&a);
	KT_EXPECT_EQ(t, old_ctx.acquired, 0u);
	KT_EXPECT_EQ(t, atomic_read(&a.base.count), 1);
}

KTEST(locks, bit_waits_hash_by_word_and_bit, KTEST_STAGE_EARLY)
	__no_thread_safety_because("a test: takes and releases in separate steps")
{
	static unsigned long word;
	KT_EXPECT(t, bit_waitqueue(&word, 3) == bit_waitqueue(&word, 3));
	/* Nobody waits: the wake-up looks at the empty bucket only. */
	wake_up_bit(&word, 3);
	struct wait_bit_key key = __WAIT_BIT_KEY_INITIALIZER(&word, 0);
	key.timeout = jiffies - 1;
	KT_EXPECT_EQ(t, bit_wait_timeout(&key), -EAGAIN);
	KT_EXPECT_EQ(t, out_of_line_wait_on_bit(&word, 3, bit_wait, TASK_UNINTERRUPTIBLE), 0);
	KT_EXPECT_EQ(t, out_of_line_wait_on_bit_lock(&word, 3, bit_wait, TASK_UNINTERRUPTIBLE), 0);
	KT_EXPECT_EQ(t, word, 1ul << 3);
}

namespace {

/* The holds and releases of the cases below; each is half of a pair. */
void hold_mutex() __acquires(test_mutex) { mutex_lock(&test_mutex); }
void release_mutex() __releases(test_mutex) { mutex_unlock(&test_mutex); }
bool mutex_queued() { return atomic_read(&test_mutex.count) == -1 && !list_empty(&test_mutex.wait_list); }
void hold_completion() { reinit_completion(&test_done); }
void release_completion() { complete(&test_done); }
bool completion_queued() { return waitqueue_active(&test_done.wait); }
void hold_sem() {}
void release_sem() __releases(test_sem) { up(&test_sem); }
bool sem_queued() { return !list_empty(&test_sem.wait_list); }
void hold_rwsem() __acquires(test_rwsem) { down_write(&test_rwsem); }
void release_rwsem() __releases(test_rwsem) { up_write(&test_rwsem); }
bool rwsem_queued() { return !list_empty(&test_rwsem.wait_list); }
void hold_event() { test_cond = 0; }
void release_event()
{
	test_cond = 1;
	wake_up(&test_wq);
}
bool event_queued() { return waitqueue_active(&test_wq); }

struct sleep_case {
	const char *name;
	void (*fn)(unsigned long);
	void (*hold)();
	bool (*queued)();
	void (*release)();
};

constexpr sleep_case sleep_cases[] = {
	{ "mutex", mutex_taker, hold_mutex, mutex_queued, release_mutex },
	{ "completion", completion_waiter, hold_completion, completion_queued, release_completion },
	{ "semaphore", sem_downer, hold_sem, sem_queued, release_sem },
	{ "rwsem", rwsem_reader, hold_rwsem, rwsem_queued, release_rwsem },
	{ "wait_event", event_waiter, hold_event, event_queued, release_event },
};

} // namespace

/* Each case: the boot task (which never sleeps here) holds the primitive, a test task
 * sleeps on it, and the release by the boot task lets it go on. */
KTEST(locks, sleepers_are_woken_by_the_release, KTEST_STAGE_EARLY)
{
	for (const sleep_case &c : sleep_cases) {
		test_class_fixture fx;
		ktest_trace_reset();
		c.hold();
		struct task_struct *p = make_task(0, c.name, c.fn, 0);
		wake_up_new_task(p);

		run_tasks();
		ktest_trace_step('b');
		KT_EXPECT(t, c.queued());
		c.release();
		run_tasks();

		KT_EXPECT_STREQ(t, ktest_trace(), "abc");
		KT_EXPECT(t, !p->on_rq && !task_stack_end_corrupted(p));
	}
	KT_EXPECT_EQ(t, atomic_read(&test_mutex.count), 1);
	KT_EXPECT_EQ(t, test_rwsem.activity, 0);
	KT_EXPECT_EQ(t, test_sem.count, 0u);
}

namespace {

int prio_while_blocked;

/* A priority-10 task blocking on a lock that a priority-120 task owns raises the owner. */
void rt_high_waiter(unsigned long)
{
	rt_mutex_lock(&test_rt);
	ktest_trace_step('c');
	rt_mutex_unlock(&test_rt);
	ktest_task_exit();
}

void rt_low_owner(unsigned long peer)
{
	rt_mutex_lock(&test_rt);
	ktest_trace_step('a');
	wake_up_new_task(reinterpret_cast<struct task_struct *>(peer));
	schedule();	/* the waiter runs and blocks */
	prio_while_blocked = current->prio;
	ktest_trace_step('b');
	rt_mutex_unlock(&test_rt);
	ktest_trace_step(current->prio == 120 ? 'd' : 'X');
	ktest_task_exit();
}

} // namespace

/* Manual until the scheduler's priority control (rt_mutex_setprio) exists. */
KTEST_MANUAL(locks, rt_mutex_owner_runs_at_the_waiter_priority, KTEST_STAGE_EARLY)
{
	test_class_fixture fx;
	ktest_trace_reset();
	struct task_struct *high = make_task(1, "rt-high", rt_high_waiter, 0);
	high->prio = high->normal_prio = 10;
	struct task_struct *low = make_task(0, "rt-low", rt_low_owner, (unsigned long)high);
	wake_up_new_task(low);

	run_tasks();

	KT_EXPECT_EQ(t, prio_while_blocked, 10);
	KT_EXPECT_STREQ(t, ktest_trace(), "abdc");
	KT_EXPECT(t, test_rt.owner == nullptr);
}
