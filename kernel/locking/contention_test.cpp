/*
 * Locks under contention from both CPUs: a thread bound to each CPU and
 * the test's own task hammer one lock, each critical section checks that
 * it is alone (or, for readers, that no writer is inside) and bumps a
 * plain counter.  A lost update or an overlap is a broken lock.
 */
#include <vexor/atomic.h>
#include <vexor/bitops.h>
#include <vexor/completion.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/kthread.h>
#include <vexor/mutex.h>
#include <vexor/rtmutex.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/semaphore.h>
#include <vexor/smp.h>
#include <vexor/spinlock.h>

namespace {

struct arena {
	volatile unsigned int counter;
	volatile int writers_inside;
	atomic_t readers_inside;
	atomic_t overlaps;
	unsigned long cpus_seen;
	unsigned int rounds;
	void (*round)(arena *a, unsigned int i);
	struct completion done[2];
};

/*
 * One exclusive section: alone inside, one increment that must not be
 * lost.  A sleeping lock's holder may nap inside, so that its waiters
 * really sleep and an overlap has time to show.
 */
void exclusive_section(arena *a, bool nap = false)
{
	if (a->writers_inside || atomic_read(&a->readers_inside))
		atomic_inc(&a->overlaps);
	a->writers_inside = 1;
	const unsigned int v = a->counter;
	if (nap)
		schedule_timeout_uninterruptible(1);
	for (int k = 0; k < 32; k++)
		cpu_relax();
	if (a->writers_inside != 1 || atomic_read(&a->readers_inside))
		atomic_inc(&a->overlaps);
	a->counter = v + 1;
	a->writers_inside = 0;
}

void shared_section(arena *a)
{
	atomic_inc(&a->readers_inside);
	if (a->writers_inside)
		atomic_inc(&a->overlaps);
	for (int k = 0; k < 8; k++)
		cpu_relax();
	atomic_dec(&a->readers_inside);
}

void run_rounds(arena *a)
{
	set_bit(smp_processor_id(), &a->cpus_seen);
	for (unsigned int i = 0; i < a->rounds; i++)
		a->round(a, i);
}

struct worker_arg {
	arena *a;
	int slot;
};

int worker(void *data)
{
	auto *w = static_cast<worker_arg *>(data);
	run_rounds(w->a);
	complete(&w->a->done[w->slot]);
	ktest_wait_for_stop();
	return 0;
}

/* Runs the rounds on a thread per CPU and on the calling task. */
void contend(ktest *t, arena *a)
{
	static worker_arg args[2];
	struct task_struct *threads[2];
	a->counter = 0;
	a->writers_inside = 0;
	atomic_set(&a->readers_inside, 0);
	atomic_set(&a->overlaps, 0);
	a->cpus_seen = 0;
	for (int i = 0; i < 2; i++) {
		init_completion(&a->done[i]);
		args[i] = {a, i};
		threads[i] = kthread_create(worker, &args[i], "ktest-lock/%d", i);
		KT_ASSERT(t, !IS_ERR(threads[i]));
		kthread_bind(threads[i], cpu_online(1) ? (unsigned int)i : 0);
	}
	for (auto *p : threads)
		wake_up_process(p);
	run_rounds(a);
	for (int i = 0; i < 2; i++) {
		wait_for_completion(&a->done[i]);
		KT_EXPECT_EQ(t, kthread_stop(threads[i]), 0);
	}
	KT_EXPECT_EQ(t, atomic_read(&a->overlaps), 0);
	if (cpu_online(1))
		KT_EXPECT_EQ(t, a->cpus_seen, 3ul);
}

DEFINE_SPINLOCK(spin);
DEFINE_RWLOCK(rwl);
DEFINE_MUTEX(mtx);
DECLARE_RWSEM(rwsem);
struct semaphore sem;
struct rt_mutex rtm;

void spin_round(arena *a, unsigned int)
{
	spin_lock_irq(&spin);
	exclusive_section(a);
	spin_unlock_irq(&spin);
}

/* Every fourth section writes; the rest read. */
void rwlock_round(arena *a, unsigned int i)
{
	if (i % 4 == 0) {
		write_lock(&rwl);
		exclusive_section(a);
		write_unlock(&rwl);
	} else {
		read_lock(&rwl);
		shared_section(a);
		read_unlock(&rwl);
	}
}

/* Sleeping locks: sometimes give the CPU away inside, so waiters really sleep. */
void mutex_round(arena *a, unsigned int i)
{
	mutex_lock(&mtx);
	exclusive_section(a, i % 16 == 0);
	mutex_unlock(&mtx);
}

void rwsem_round(arena *a, unsigned int i)
{
	if (i % 4 == 0) {
		down_write(&rwsem);
		exclusive_section(a, i % 16 == 0);
		up_write(&rwsem);
	} else {
		down_read(&rwsem);
		shared_section(a);
		up_read(&rwsem);
	}
}

void sem_round(arena *a, unsigned int i)
{
	down(&sem);
	exclusive_section(a, i % 16 == 0);
	up(&sem);
}

void rt_mutex_round(arena *a, unsigned int i)
{
	rt_mutex_lock(&rtm);
	exclusive_section(a, i % 16 == 0);
	rt_mutex_unlock(&rtm);
}

arena the_arena;

} // namespace

KTEST(locks, spinning_locks_hold_under_contention_from_both_cpus, KTEST_STAGE_LATE)
{
	the_arena.rounds = 20000;
	the_arena.round = spin_round;
	contend(t, &the_arena);
	KT_EXPECT_EQ(t, the_arena.counter, 3u * 20000);

	the_arena.round = rwlock_round;
	contend(t, &the_arena);
	KT_EXPECT_EQ(t, the_arena.counter, 3u * 5000);
}

KTEST(locks, sleeping_locks_hold_under_contention_from_both_cpus, KTEST_STAGE_LATE)
{
	sema_init(&sem, 1);
	rt_mutex_init(&rtm);
	struct {
		void (*round)(arena *, unsigned int);
		unsigned int writes;
	} const cases[] = {
		{mutex_round, 3 * 2000},
		{rwsem_round, 3 * 500},
		{sem_round, 3 * 2000},
		{rt_mutex_round, 3 * 2000},
	};
	for (const auto &c : cases) {
		the_arena.rounds = 2000;
		the_arena.round = c.round;
		contend(t, &the_arena);
		KT_EXPECT_EQ(t, the_arena.counter, c.writes);
	}
	KT_EXPECT(t, !mutex_is_locked(&mtx));
	KT_EXPECT(t, !rt_mutex_is_locked(&rtm));
}
