/*
 * Completions: complete/complete_all and the waiting forms, which share one
 * wait loop differing in sleep state, time-out and sleep call.  The count
 * and the waiter list change only under the wait-queue lock with
 * interrupts disabled, so complete may run in an interrupt handler on
 * either CPU.  Relies on the wait queues and the scheduler's sleeps.
 */
#include <vexor/completion.h>
#include <vexor/sched.h>
#include <vexor/spinlock.h>
#include <asm/barrier.h>

namespace {

using sleep_fn = long (*)(long);

/*
 * Called with the wait lock held and interrupts off (flags: the state
 * saved when it was taken, interrupts on); returns with them again.  Waiters queue at the tail, so complete wakes them in arrival
 * order; one that finds the count taken by someone else sleeps again.
 */
long do_wait_for_common(struct completion *x, sleep_fn sleep, long timeout, int state, unsigned long &flags)
	__requires(x->wait.lock)
{
	if (!x->done) {
		struct wait_queue_entry wait;

		init_waitqueue_entry(&wait, get_current());
		wait.flags |= WQ_FLAG_EXCLUSIVE;
		__add_wait_queue_tail(&x->wait, &wait);
		do {
			if (signal_pending_state(state, get_current())) {
				timeout = __WAIT_RESTARTSYS;
				break;
			}
			__set_current_state(state);
			spin_unlock_irqrestore(&x->wait.lock, flags);
			timeout = sleep(timeout);
			spin_lock_irqsave(&x->wait.lock, flags);
		} while (!x->done && timeout);
		__remove_wait_queue(&x->wait, &wait);
		if (!x->done)
			return timeout;
	}
	x->done--;
	return timeout ? timeout : 1;
}

long wait_for_common(struct completion *x, sleep_fn sleep, long timeout, int state)
{
	unsigned long flags;

	_cond_resched();

	spin_lock_irqsave(&x->wait.lock, flags);
	timeout = do_wait_for_common(x, sleep, timeout, state, flags);
	spin_unlock_irqrestore(&x->wait.lock, flags);
	return timeout;
}

long plain_sleep(long timeout)
{
	return schedule_timeout(timeout);
}

long io_sleep(long timeout)
{
	return io_schedule_timeout(timeout);
}

} // namespace

extern "C" {

void complete(struct completion *x)
{
	unsigned long flags;

	spin_lock_irqsave(&x->wait.lock, flags);
	x->done++;
	__wake_up_locked(&x->wait, __WAKE_NORMAL, 1);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete_all(struct completion *x)
{
	unsigned long flags;

	spin_lock_irqsave(&x->wait.lock, flags);
	x->done += 0x7fffffffu;
	__wake_up_locked(&x->wait, __WAKE_NORMAL, 0);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

/* Uninterruptible and without a time-out, the wait returns only once done: its result says nothing. */
void __sched wait_for_completion(struct completion *x)
{
	(void)wait_for_common(x, plain_sleep, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long __sched wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	return (unsigned long)wait_for_common(x, plain_sleep, (long)timeout, TASK_UNINTERRUPTIBLE);
}

/* As wait_for_completion, its result says nothing. */
void __sched wait_for_completion_io(struct completion *x)
{
	(void)wait_for_common(x, io_sleep, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

unsigned long __sched wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
	return (unsigned long)wait_for_common(x, io_sleep, (long)timeout, TASK_UNINTERRUPTIBLE);
}

int __sched wait_for_completion_interruptible(struct completion *x)
{
	long t = wait_for_common(x, plain_sleep, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	return t == __WAIT_RESTARTSYS ? (int)t : 0;
}

long __sched wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, plain_sleep, (long)timeout, TASK_INTERRUPTIBLE);
}

int __sched wait_for_completion_killable(struct completion *x)
{
	long t = wait_for_common(x, plain_sleep, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE);
	return t == __WAIT_RESTARTSYS ? (int)t : 0;
}

long __sched wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, plain_sleep, (long)timeout, TASK_KILLABLE);
}

bool try_wait_for_completion(struct completion *x)
{
	unsigned long flags;
	bool ret = true;

	/* An unlocked look first: a poller of an unsignalled completion takes no lock. */
	if (!__atomic_load_n(&x->done, __ATOMIC_RELAXED))
		return false;
	spin_lock_irqsave(&x->wait.lock, flags);
	if (!x->done)
		ret = false;
	else
		x->done--;
	spin_unlock_irqrestore(&x->wait.lock, flags);
	return ret;
}

/*
 * Once the count is seen, waits for the lock to be free so that a complete
 * on the other CPU has finished touching the structure before the caller
 * frees it.
 */
bool completion_done(struct completion *x)
{
	if (!__atomic_load_n(&x->done, __ATOMIC_RELAXED))
		return false;
	smp_rmb();
	spin_unlock_wait(&x->wait.lock);
	return true;
}

} // extern "C"
