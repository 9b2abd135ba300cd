/*
 * Counting semaphores.  Every look at count and the queue happens under
 * the semaphore's lock with interrupts disabled, so up and down_trylock
 * work from any context.  A release while tasks wait hands the unit to
 * the oldest sleeper through its up flag; count is never raised for it,
 * so no newcomer can take the unit first.  A sleeper that gives up
 * (signal, time-out) unlinks itself under the lock, so no unit is ever
 * handed to a waiter that left.  Relies on the spin lock and the
 * scheduler's timed sleep and wake-up.
 */
#include <vexor/semaphore.h>
#include <vexor/sched.h>
#include <vexor/errno.h>
#include <vexor/compiler.h>

namespace {

/*
 * Called with the lock held, interrupts off (flags: saved when it was
 * taken, interrupts on) and count 0; returns with them again, having
 * released them only while asleep.
 */
int __sched __down_common(struct semaphore *sem, long state, long timeout, unsigned long &flags)
	__requires(sem->lock)
{
	struct task_struct *task = get_current();
	struct semaphore_waiter waiter;

	lockdep_assert_held(&sem->lock);
	list_add_tail(&waiter.list, &sem->wait_list);
	waiter.task = task;
	waiter.up = false;

	for (;;) {
		if (signal_pending_state(state, task))
			goto interrupted;
		if (unlikely(timeout <= 0))
			goto timed_out;
		__set_current_state(state);
		spin_unlock_irqrestore(&sem->lock, flags);
		timeout = schedule_timeout(timeout);
		spin_lock_irqsave(&sem->lock, flags);
		if (waiter.up)
			return 0;
	}

timed_out:
	list_del(&waiter.list);
	return -ETIME;

interrupted:
	list_del(&waiter.list);
	return -EINTR;
}

/* The sleeping acquisitions: a free unit at once, else the queue. */
int __sched down_state(struct semaphore *sem, long state, long timeout)
{
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0))
		sem->count--;
	else
		ret = __down_common(sem, state, timeout, flags);
	spin_unlock_irqrestore(&sem->lock, flags);
	return ret;
}

} // namespace

extern "C" {

void __sched down(struct semaphore *sem) __no_thread_safety_because("the primitive: count decides ownership")
{
	(void)down_state(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int __sched down_interruptible(struct semaphore *sem)
{
	return down_state(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

int __sched down_killable(struct semaphore *sem)
{
	return down_state(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

int __sched down_timeout(struct semaphore *sem, long timeout)
{
	return down_state(sem, TASK_UNINTERRUPTIBLE, timeout);
}

int down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	int busy = 1;

	spin_lock_irqsave(&sem->lock, flags);
	if (likely(sem->count > 0)) {
		sem->count--;
		busy = 0;
	}
	spin_unlock_irqrestore(&sem->lock, flags);
	return busy;
}

void up(struct semaphore *sem) __no_thread_safety_because("the primitive: count decides ownership")
{
	unsigned long flags;

	spin_lock_irqsave(&sem->lock, flags);
	if (likely(list_empty(&sem->wait_list))) {
		sem->count++;
	} else {
		struct semaphore_waiter *w = list_first_entry(&sem->wait_list, struct semaphore_waiter, list);
		list_del(&w->list);
		w->up = true;
		wake_up_process(w->task);
	}
	spin_unlock_irqrestore(&sem->lock, flags);
}

} // extern "C"
