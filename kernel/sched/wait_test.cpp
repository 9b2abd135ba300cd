/*
 * Sleeping with real threads: timed waits run out or report the time that
 * was left, and wake-ups from this CPU reach sleepers bound to the other.
 */
#include <vexor/atomic.h>
#include <vexor/completion.h>
#include <vexor/cpumask.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/jiffies.h>
#include <vexor/ktest.h>
#include <vexor/kthread.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/wait.h>

namespace {

unsigned int other_cpu()
{
	return cpu_online(1) ? 1 : 0;
}

struct waker {
	struct waitqueue_head head;
	struct completion done;
	volatile bool cond;
};

int wake_later(void *data)
{
	auto *w = static_cast<waker *>(data);
	msleep(10);
	w->cond = true;
	wake_up(&w->head);
	complete(&w->done);
	ktest_wait_for_stop();
	return 0;
}

struct sleeper_set {
	struct waitqueue_head head;
	volatile bool go;
	atomic_t asleep;
	atomic_t woken;
	volatile int cpu_seen[3];
};

struct sleeper_arg {
	sleeper_set *set;
	int index;
};

int sleep_until_go(void *data)
{
	auto *a = static_cast<sleeper_arg *>(data);
	atomic_inc(&a->set->asleep);
	wait_event(a->set->head, a->set->go);
	a->set->cpu_seen[a->index] = (int)smp_processor_id();
	atomic_inc(&a->set->woken);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

KTEST(wait, timed_waits_expire_or_report_time_left, KTEST_STAGE_LATE)
{
	static waker w;
	init_waitqueue_head(&w.head);
	init_completion(&w.done);
	w.cond = false;

	/* Nobody wakes: the whole time-out passes and 0 comes back. */
	unsigned long start = jiffies;
	long left = wait_event_timeout(w.head, w.cond, 20);
	KT_EXPECT_EQ(t, left, 0L);
	KT_EXPECT(t, time_after_eq(jiffies, start + 20));

	start = jiffies;
	KT_EXPECT_EQ(t, wait_for_completion_timeout(&w.done, 15), 0ul);
	KT_EXPECT(t, time_after_eq(jiffies, start + 15));

	/* A waker on the other CPU: the condition holds and time is left over. */
	struct task_struct *p = ktest_kthread_on(wake_later, &w, other_cpu(), "ktest-waker");
	KT_ASSERT(t, !IS_ERR(p));
	left = wait_event_timeout(w.head, w.cond, 10 * HZ);
	KT_EXPECT(t, w.cond);
	KT_EXPECT(t, left > 0 && left <= 10 * HZ);
	const unsigned long done_left = wait_for_completion_timeout(&w.done, 10 * HZ);
	KT_EXPECT(t, done_left > 0);
	KT_EXPECT_EQ(t, kthread_stop(p), 0);
}

KTEST(wait, wake_all_reaches_sleepers_on_the_other_cpu, KTEST_STAGE_LATE)
{
	static sleeper_set s;
	static sleeper_arg args[3];
	struct task_struct *threads[3];
	init_waitqueue_head(&s.head);
	s.go = false;
	atomic_set(&s.asleep, 0);
	atomic_set(&s.woken, 0);
	const unsigned int cpu = other_cpu();

	for (int i = 0; i < 3; i++) {
		args[i] = {&s, i};
		s.cpu_seen[i] = -1;
		threads[i] = ktest_kthread_on(sleep_until_go, &args[i], cpu, "ktest-sleeper");
		KT_ASSERT(t, !IS_ERR(threads[i]));
	}
	/* All three on the queue and off the CPU before the wake-up. */
	for (int i = 0; i < 1000; i++) {
		bool all_asleep = atomic_read(&s.asleep) == 3;
		for (auto *p : threads)
			all_asleep = all_asleep && p->state == TASK_UNINTERRUPTIBLE && !p->on_cpu;
		if (all_asleep)
			break;
		msleep(5);
	}
	KT_EXPECT_EQ(t, atomic_read(&s.woken), 0);

	s.go = true;
	wake_up_all(&s.head);
	for (int i = 0; i < 1000 && atomic_read(&s.woken) < 3; i++)
		msleep(5);
	KT_EXPECT_EQ(t, atomic_read(&s.woken), 3);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(t, s.cpu_seen[i], (int)cpu);
		KT_EXPECT_EQ(t, kthread_stop(threads[i]), 0);
	}
	KT_EXPECT(t, !waitqueue_active(&s.head));
}

/*
 * Process 1 runs the tests as a kernel task that kthread() never set up:
 * waiting there asked for a stop record it does not have and oopsed.
 */
KTEST(wait, wait_woken_in_a_kernel_task_without_a_thread_record, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, (current->flags & PF_KTHREAD) != 0);
	KT_ASSERT(t, current->vfork_done == nullptr);
	DEFINE_WAIT_FUNC(entry, woken_wake_function);
	KT_EXPECT_EQ(t, wait_woken(&entry, TASK_INTERRUPTIBLE, 2), 0L);
	KT_EXPECT(t, !kthread_should_stop());
	entry.flags |= WQ_FLAG_WOKEN;
	KT_EXPECT_EQ(t, wait_woken(&entry, TASK_INTERRUPTIBLE, 50), 50L);
	KT_EXPECT_EQ(t, entry.flags & WQ_FLAG_WOKEN, 0u);
}
