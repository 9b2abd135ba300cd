/*
 * Read-write semaphores on a spin lock: activity is a plain integer
 * changed only under wait_lock with interrupts disabled.  A writer queues
 * and takes the semaphore whenever it finds activity 0, so a writer can be
 * overtaken by a newcomer; readers are granted by the waker, which counts
 * them in activity before they run.  A granted reader learns of its grant
 * through its waiter's task field, cleared after a full barrier, and the
 * task reference it took keeps its record alive until the waker is done.
 * Relies on the spin lock, the scheduler and task references.
 */
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/compiler.h>
#include <asm/barrier.h>

namespace {

struct rwsem_waiter *first_waiter(struct rw_semaphore *sem) __requires(sem->wait_lock)
{
	return list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
}

/*
 * Called with wait_lock held, activity already set by the releaser and a
 * non-empty queue.  A writer at the head is only woken (it takes the
 * semaphore itself, if it still can); the readers at the head are granted.
 */
void __rwsem_do_wake(struct rw_semaphore *sem, bool wakewrite) __requires(sem->wait_lock)
{
	lockdep_assert_held(&sem->wait_lock);
	struct rwsem_waiter *waiter = first_waiter(sem);

	if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
		if (wakewrite)
			wake_up_process(waiter->task);
		return;
	}

	int woken = 0;
	do {
		struct task_struct *tsk = waiter->task;
		struct list_head *next = waiter->list.next;

		list_del(&waiter->list);
		/* Once task is null the reader may return and its waiter is gone. */
		smp_mb();
		__atomic_store_n(&waiter->task, nullptr, __ATOMIC_RELAXED);
		wake_up_process(tsk);
		put_task_struct(tsk);
		woken++;
		if (next == &sem->wait_list)
			break;
		waiter = list_entry(next, struct rwsem_waiter, list);
	} while (waiter->type != RWSEM_WAITING_FOR_WRITE);

	sem->activity += woken;
}

} // namespace

extern "C" {

void __init_rwsem(struct rw_semaphore *sem, const char *, struct lock_class_key *key)
{
	sem->activity = 0;
	spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->wait_list);
	lockdep_set_key(sem, key);
}

void __sched down_read(struct rw_semaphore *sem)
	__no_thread_safety_because("the primitive: activity decides ownership")
{
	struct task_struct *tsk = get_current();
	struct rwsem_waiter waiter;
	unsigned long flags;

	_cond_resched();
	/* Readers queue behind a waiting writer: a nested read take can deadlock, so it is an ordinary take. */
	lockdep_acquire(sem, 0);

	spin_lock_irqsave(&sem->wait_lock, flags);
	if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
		sem->activity++;
		spin_unlock_irqrestore(&sem->wait_lock, flags);
		return;
	}

	set_current_state(TASK_UNINTERRUPTIBLE);
	waiter.task = tsk;
	waiter.type = RWSEM_WAITING_FOR_READ;
	get_task_struct(tsk);
	list_add_tail(&waiter.list, &sem->wait_list);
	spin_unlock_irqrestore(&sem->wait_lock, flags);

	for (;;) {
		if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
			break;
		schedule();
		set_current_state(TASK_UNINTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
}

int down_read_trylock(struct rw_semaphore *sem)
{
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&sem->wait_lock, flags);
	if (sem->activity >= 0 && list_empty(&sem->wait_list)) {
		sem->activity++;
		ret = 1;
	}
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	if (ret)
		lockdep_acquire(sem, LOCKDEP_TRY);
	return ret;
}

/*
 * The waiter stays queued, whatever the state, until it finds activity 0:
 * a woken writer competes again on equal terms with newcomers.
 */
void __sched down_write(struct rw_semaphore *sem)
	__no_thread_safety_because("the primitive: activity decides ownership")
{
	struct rwsem_waiter waiter;
	unsigned long flags;

	_cond_resched();
	lockdep_acquire(sem, 0);

	spin_lock_irqsave(&sem->wait_lock, flags);
	waiter.task = get_current();
	waiter.type = RWSEM_WAITING_FOR_WRITE;
	list_add_tail(&waiter.list, &sem->wait_list);

	while (sem->activity != 0) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		spin_unlock_irqrestore(&sem->wait_lock, flags);
		schedule();
		spin_lock_irqsave(&sem->wait_lock, flags);
	}
	sem->activity = -1;
	list_del(&waiter.list);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
}

int down_write_trylock(struct rw_semaphore *sem)
{
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&sem->wait_lock, flags);
	if (sem->activity == 0) {
		sem->activity = -1;
		ret = 1;
	}
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	if (ret)
		lockdep_acquire(sem, LOCKDEP_TRY);
	return ret;
}

/* Readers never queue behind running readers unless a writer is ahead: the first waiter is a writer. */
void up_read(struct rw_semaphore *sem) __no_thread_safety_because("the primitive: activity decides ownership")
{
	unsigned long flags;

	lockdep_release_ip(sem, _RET_IP_);
	spin_lock_irqsave(&sem->wait_lock, flags);
	if (--sem->activity == 0 && !list_empty(&sem->wait_list))
		wake_up_process(first_waiter(sem)->task);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void up_write(struct rw_semaphore *sem)
	__no_thread_safety_because("the primitive: activity decides ownership")
{
	unsigned long flags;

	lockdep_release_ip(sem, _RET_IP_);
	spin_lock_irqsave(&sem->wait_lock, flags);
	sem->activity = 0;
	if (!list_empty(&sem->wait_list))
		__rwsem_do_wake(sem, true);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
}

void downgrade_write(struct rw_semaphore *sem)
	__no_thread_safety_because("the primitive: the write hold becomes a read hold")
{
	unsigned long flags;

	spin_lock_irqsave(&sem->wait_lock, flags);
	sem->activity = 1;
	if (!list_empty(&sem->wait_list))
		__rwsem_do_wake(sem, false);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
}

/* A busy wait lock means someone is changing the state: report it locked rather than wait. */
int rwsem_is_locked(struct rw_semaphore *sem)
{
	unsigned long flags = arch_local_irq_save();
	int ret = 1;

	if (spin_trylock(&sem->wait_lock)) {
		ret = sem->activity != 0;
		spin_unlock(&sem->wait_lock);
	}
	arch_local_irq_restore(flags);
	return ret;
}

} // extern "C"
