/*
 * Bit locks with real sleepers on the other CPU: a waiter that is
 * signalled gives up without taking the lock, and the unlock still reaches
 * the waiter behind it, also when the signal and the unlock come together
 * while that CPU cannot run either of them yet.
 */
#include <vexor/bitops.h>
#include <vexor/cpumask.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/kthread.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/wait_bit.h>

namespace {

unsigned int other_cpu()
{
	return cpu_online(1) ? 1 : 0;
}

struct bit_lock {
	unsigned long word;
};

struct locker {
	bit_lock *lock;
	unsigned int mode;
	volatile int result;
	volatile bool done;
	volatile bool got_lock;
};

constexpr int not_yet = 1000;

int take_and_release(void *data)
{
	auto *l = static_cast<locker *>(data);
	const int r = out_of_line_wait_on_bit_lock(&l->lock->word, 0, bit_wait, l->mode);
	if (r == 0) {
		l->got_lock = true;
		msleep(2);
		clear_bit_unlock(0, &l->lock->word);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		wake_up_bit(&l->lock->word, 0);
	}
	/* The stand-in signal is this test's: clear it before sleeping again. */
	clear_tsk_thread_flag(get_current(), TIF_SIGPENDING);
	l->result = r;
	__atomic_store_n(&l->done, true, __ATOMIC_RELEASE);
	ktest_wait_for_stop();
	return 0;
}

bool wait_done(const locker &l)
{
	for (int i = 0; i < 2000 && !__atomic_load_n(&l.done, __ATOMIC_ACQUIRE); i++)
		msleep(5);
	return l.done;
}

void start(locker &l, bit_lock *lock, unsigned int mode)
{
	l.lock = lock;
	l.mode = mode;
	l.result = not_yet;
	l.done = false;
	l.got_lock = false;
}

/* What a signal does to a sleeper, without a sender. */
void fake_signal(struct task_struct *p)
{
	set_tsk_thread_flag(p, TIF_SIGPENDING);
	(void)wake_up_state(p, TASK_INTERRUPTIBLE);
}

void unlock(bit_lock *lock)
{
	clear_bit_unlock(0, &lock->word);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_bit(&lock->word, 0);
}

} // namespace

KTEST(wait_bit, signalled_lock_waiter_gives_up_and_the_next_one_gets_the_lock, KTEST_STAGE_LATE)
{
	static bit_lock lock;
	static locker first, second;
	lock.word = 0;
	KT_ASSERT(t, !test_and_set_bit(0, &lock.word));

	start(first, &lock, TASK_INTERRUPTIBLE);
	struct task_struct *a = ktest_kthread_on(take_and_release, &first, other_cpu(), "ktest-bitlock-a");
	KT_ASSERT(t, !IS_ERR(a));
	KT_EXPECT(t, ktest_wait_asleep(a, TASK_INTERRUPTIBLE));
	start(second, &lock, TASK_UNINTERRUPTIBLE);
	struct task_struct *b = ktest_kthread_on(take_and_release, &second, other_cpu(), "ktest-bitlock-b");
	KT_ASSERT(t, !IS_ERR(b));
	KT_EXPECT(t, ktest_wait_asleep(b, TASK_UNINTERRUPTIBLE));

	/* The first waiter is signalled while the lock is held: it gives up. */
	fake_signal(a);
	KT_EXPECT(t, wait_done(first));
	KT_EXPECT(t, first.result != 0 && first.result != not_yet);
	KT_EXPECT(t, !first.got_lock);
	KT_EXPECT(t, !second.done);

	/* The unlock finds the one still waiting. */
	unlock(&lock);
	KT_EXPECT(t, wait_done(second));
	KT_EXPECT_EQ(t, second.result, 0);
	KT_EXPECT(t, second.got_lock);
	KT_EXPECT(t, !test_bit(0, &lock.word));
	KT_EXPECT_EQ(t, kthread_stop(a), 0);
	KT_EXPECT_EQ(t, kthread_stop(b), 0);
}

KTEST(wait_bit, signal_and_unlock_together_lose_no_wake_up, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest:   needs the second CPU\n");
		return;
	}
	static bit_lock lock;
	static locker first, second;
	lock.word = 0;
	KT_ASSERT(t, !test_and_set_bit(0, &lock.word));

	start(first, &lock, TASK_INTERRUPTIBLE);
	struct task_struct *a = ktest_kthread_on(take_and_release, &first, 1, "ktest-bitlock-a");
	KT_ASSERT(t, !IS_ERR(a));
	KT_EXPECT(t, ktest_wait_asleep(a, TASK_INTERRUPTIBLE));
	start(second, &lock, TASK_UNINTERRUPTIBLE);
	struct task_struct *b = ktest_kthread_on(take_and_release, &second, 1, "ktest-bitlock-b");
	KT_ASSERT(t, !IS_ERR(b));
	KT_EXPECT(t, ktest_wait_asleep(b, TASK_UNINTERRUPTIBLE));

	/*
	 * With CPU 1 held in an interrupt, the signal and the unlock both land
	 * before either waiter runs: the unlock's wake-up must not be spent on
	 * the signalled waiter alone.
	 */
	KT_ASSERT(t, ktest_hold_cpu(1));
	fake_signal(a);
	unlock(&lock);
	KT_EXPECT(t, ktest_release_cpu());

	KT_EXPECT(t, wait_done(first));
	KT_EXPECT(t, wait_done(second));
	/* The signalled one may still have won the free lock; the other always gets it. */
	KT_EXPECT_EQ(t, first.got_lock, first.result == 0);
	KT_EXPECT_EQ(t, second.result, 0);
	KT_EXPECT(t, second.got_lock);
	KT_EXPECT(t, !test_bit(0, &lock.word));
	KT_EXPECT_EQ(t, kthread_stop(a), 0);
	KT_EXPECT_EQ(t, kthread_stop(b), 0);
}
