/*
 * The discipline semaphore: a reader-writer semaphore whose waits time
 * out, so that a discipline switch can give up on a reader that holds on
 * for too long.  The count's low 16 bits are the active holders; every
 * waiter adds LDSEM_WAIT_BIAS.  The releaser grants: it wakes the first
 * queued writer, which then takes the lock itself, or grants all queued
 * readers at once by adding their biases back.
 */
#include <vexor/bug.h>
#include <vexor/sched.h>
#include <vexor/spinlock.h>
#include <vexor/tty_ldisc.h>

namespace {

/* A queued waiter, on its own stack; task is cleared by the waker to grant a reader. */
struct ldsem_waiter {
	struct list_head list;
	struct task_struct *task;
};

/* Swap count from *old to n; on failure *old becomes the value found. */
inline bool ldsem_cmpxchg(int *old, int n, struct ldsem *sem)
{
	int found = atomic_cmpxchg(&sem->count, *old, n);

	if (found == *old) {
		*old = n;
		return true;
	}
	*old = found;
	return false;
}

void __ldsem_wake_readers(struct ldsem *sem)
{
	struct ldsem_waiter *waiter, *next;
	int adjust = (int)sem->queued_readers * (int)(LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
	int count = atomic_add_return(adjust, &sem->count);

	/* A writer became active meanwhile: take the grant back; its release wakes them. */
	while (count <= 0) {
		if (ldsem_cmpxchg(&count, count - adjust, sem))
			return;
	}

	list_for_each_entry_safe(waiter, next, &sem->read_waiters, list)
	{
		struct task_struct *tsk = waiter->task;

		smp_mb();
		waiter->task = nullptr;
		wake_up_process(tsk);
		put_task_struct(tsk);
	}
	INIT_LIST_HEAD(&sem->read_waiters);
	sem->queued_readers = 0;
}

void __ldsem_wake(struct ldsem *sem)
{
	if (!list_empty(&sem->write_waiters)) {
		auto *waiter = list_first_entry(&sem->write_waiters, struct ldsem_waiter, list);

		wake_up_process(waiter->task);
	} else if (!list_empty(&sem->read_waiters)) {
		__ldsem_wake_readers(sem);
	}
}

void ldsem_wake(struct ldsem *sem)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	__ldsem_wake(sem);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int down_read_failed(struct ldsem *sem, int count, long timeout)
{
	int adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
	struct ldsem_waiter waiter;

	raw_spin_lock_irq(&sem->wait_lock);
	/* Trade the active bias for a wait bias, unless the lock became free meanwhile. */
	for (;;) {
		if (ldsem_cmpxchg(&count, count + adjust, sem))
			break;
		if (count > 0) {
			raw_spin_unlock_irq(&sem->wait_lock);
			return 1;
		}
	}

	list_add_tail(&waiter.list, &sem->read_waiters);
	sem->queued_readers++;
	waiter.task = current;
	get_task_struct(current);

	/* No active holder is left to wake anybody. */
	if ((count & LDSEM_ACTIVE_MASK) == 0)
		__ldsem_wake(sem);
	raw_spin_unlock_irq(&sem->wait_lock);

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
			break;
		if (!timeout)
			break;
		timeout = schedule_timeout(timeout);
	}
	__set_current_state(TASK_RUNNING);

	if (!timeout) {
		raw_spin_lock_irq(&sem->wait_lock);
		if (waiter.task) {
			/*
			 * Leave the queue and its count: a grant after this one
			 * must add biases only for the readers still queued.
			 */
			atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
			list_del(&waiter.list);
			sem->queued_readers--;
			raw_spin_unlock_irq(&sem->wait_lock);
			put_task_struct(waiter.task);
			return 0;
		}
		raw_spin_unlock_irq(&sem->wait_lock);
	}
	return 1;
}

/* Become the single active holder: 1 when taken. */
bool writer_trylock(struct ldsem *sem)
{
	int count = atomic_add_return(LDSEM_ACTIVE_BIAS, &sem->count);

	do {
		if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
			return true;
	} while (!ldsem_cmpxchg(&count, count - LDSEM_ACTIVE_BIAS, sem));
	return false;
}

int down_write_failed(struct ldsem *sem, int count, long timeout)
{
	int adjust = -LDSEM_ACTIVE_BIAS;
	struct ldsem_waiter waiter;
	bool locked = false;

	raw_spin_lock_irq(&sem->wait_lock);
	/* Give the active bias back and keep the wait bias, unless we became the only holder. */
	for (;;) {
		if (ldsem_cmpxchg(&count, count + adjust, sem))
			break;
		if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
			raw_spin_unlock_irq(&sem->wait_lock);
			return 1;
		}
	}

	list_add_tail(&waiter.list, &sem->write_waiters);
	waiter.task = current;
	set_current_state(TASK_UNINTERRUPTIBLE);
	for (;;) {
		if (!timeout)
			break;
		raw_spin_unlock_irq(&sem->wait_lock);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irq(&sem->wait_lock);
		set_current_state(TASK_UNINTERRUPTIBLE);
		locked = writer_trylock(sem);
		if (locked)
			break;
	}

	if (!locked)
		atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
	list_del(&waiter.list);
	/*
	 * Readers that queued behind this writer while other readers held
	 * the lock would otherwise sleep until those readers leave.
	 */
	if (!locked && list_empty(&sem->write_waiters))
		__ldsem_wake_readers(sem);
	raw_spin_unlock_irq(&sem->wait_lock);
	__set_current_state(TASK_RUNNING);
	return locked;
}

} // namespace

extern "C" {

void __init_ldsem(struct ldsem *sem)
{
	atomic_set(&sem->count, LDSEM_UNLOCKED);
	sem->queued_readers = 0;
	raw_spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->read_waiters);
	INIT_LIST_HEAD(&sem->write_waiters);
}

int ldsem_down_read(struct ldsem *sem, long timeout)
{
	int count;

	count = atomic_add_return(LDSEM_READ_BIAS, &sem->count);
	if (count > 0)
		return 1;
	return down_read_failed(sem, count, timeout);
}

int ldsem_down_write(struct ldsem *sem, long timeout)
{
	int count;

	count = atomic_add_return(LDSEM_WRITE_BIAS, &sem->count);
	if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
		return 1;
	return down_write_failed(sem, count, timeout);
}

int ldsem_down_read_trylock(struct ldsem *sem)
{
	int count = atomic_read(&sem->count);

	while (count >= 0) {
		if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem))
			return 1;
	}
	return 0;
}

int ldsem_down_write_trylock(struct ldsem *sem)
{
	int count = atomic_read(&sem->count);

	while ((count & LDSEM_ACTIVE_MASK) == 0) {
		if (ldsem_cmpxchg(&count, count + LDSEM_WRITE_BIAS, sem))
			return 1;
	}
	return 0;
}

void ldsem_up_read(struct ldsem *sem)
{
	int count = atomic_sub_return(LDSEM_READ_BIAS, &sem->count);

	if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0)
		ldsem_wake(sem);
}

void ldsem_up_write(struct ldsem *sem)
{
	int count = atomic_sub_return(LDSEM_WRITE_BIAS, &sem->count);

	if (count < 0)
		ldsem_wake(sem);
}

}
