/*
 * Wait queues: queue membership, the sleeping side (prepare, finish,
 * abort) and the waking walk.  Every list change happens under the queue
 * lock with interrupts saved and disabled, so wake-ups may come from
 * interrupt handlers; wake functions run with that lock held.  Relies on
 * the scheduler for the task state, try_to_wake_up and the sleeps.
 */
#include <vexor/wait.h>
#include <vexor/kthread.h>
#include <vexor/sched.h>
#include <vexor/compiler.h>
#include <asm/barrier.h>

namespace {

/* Both links: an entry being unlinked on another CPU may have changed one. */
bool list_empty_careful(const struct list_head *head)
{
	const struct list_head *next = head->next;
	return next == head && next == head->prev;
}

/*
 * Called with head->lock held.  The walk tolerates an entry removing
 * itself; the exclusive bit is read before the call because a wake
 * function may release the entry's memory once the sleeper runs.
 */
void __wake_up_common(struct waitqueue_head *head, unsigned int mode, int nr_exclusive, int wake_flags,
		      void *key) __requires(head->lock)
{
	struct wait_queue_entry *curr, *next;

	list_for_each_entry_safe (curr, next, &head->task_list, entry) {
		unsigned int flags = curr->flags;
		if (curr->func(curr, mode, wake_flags, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
}

} // namespace

extern "C" {

/*
 * FIXME: the wake-up code's; this weak copy of its one line stands in
 * until it is defined there.
 */
__weak int default_wake_function(struct wait_queue_entry *entry, unsigned int mode, int flags, void *)
{
	return try_to_wake_up(entry->task, mode, flags);
}

void __init_waitqueue_head(struct waitqueue_head *head, const char *, void *)
{
	spin_lock_init(&head->lock);
	INIT_LIST_HEAD(&head->task_list);
}

void add_wait_queue(struct waitqueue_head *head, struct wait_queue_entry *entry)
{
	unsigned long flags;

	entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&head->lock, flags);
	__add_wait_queue(head, entry);
	spin_unlock_irqrestore(&head->lock, flags);
}

void add_wait_queue_exclusive(struct waitqueue_head *head, struct wait_queue_entry *entry)
{
	unsigned long flags;

	entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&head->lock, flags);
	__add_wait_queue_tail(head, entry);
	spin_unlock_irqrestore(&head->lock, flags);
}

void remove_wait_queue(struct waitqueue_head *head, struct wait_queue_entry *entry)
{
	unsigned long flags;

	spin_lock_irqsave(&head->lock, flags);
	__remove_wait_queue(head, entry);
	spin_unlock_irqrestore(&head->lock, flags);
}

/*
 * The state is published after the entry is queued and before the caller
 * tests its condition: a waker that changed the condition afterwards finds
 * the entry and the sleep state.
 */
void prepare_to_wait(struct waitqueue_head *head, struct wait_queue_entry *entry, int state)
{
	unsigned long flags;

	entry->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&head->lock, flags);
	if (list_empty(&entry->entry))
		__add_wait_queue(head, entry);
	set_current_state(state);
	spin_unlock_irqrestore(&head->lock, flags);
}

void prepare_to_wait_exclusive(struct waitqueue_head *head, struct wait_queue_entry *entry, int state)
{
	unsigned long flags;

	entry->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&head->lock, flags);
	if (list_empty(&entry->entry))
		__add_wait_queue_tail(head, entry);
	set_current_state(state);
	spin_unlock_irqrestore(&head->lock, flags);
}

long prepare_to_wait_event(struct waitqueue_head *head, struct wait_queue_entry *entry, int state)
{
	unsigned long flags;

	if (signal_pending_state(state, get_current()))
		return __WAIT_RESTARTSYS;

	entry->task = get_current();
	entry->func = autoremove_wake_function;

	spin_lock_irqsave(&head->lock, flags);
	if (list_empty(&entry->entry)) {
		if (entry->flags & WQ_FLAG_EXCLUSIVE)
			__add_wait_queue_tail(head, entry);
		else
			__add_wait_queue(head, entry);
	}
	set_current_state(state);
	spin_unlock_irqrestore(&head->lock, flags);
	return 0;
}

/*
 * The unlocked look is safe: an entry is taken off only under the lock and
 * re-initialised there, and both links are checked, so an entry that looks
 * unlinked here really is.
 */
void finish_wait(struct waitqueue_head *head, struct wait_queue_entry *entry)
{
	unsigned long flags;

	__set_current_state(TASK_RUNNING);
	if (!list_empty_careful(&entry->entry)) {
		spin_lock_irqsave(&head->lock, flags);
		list_del_init(&entry->entry);
		spin_unlock_irqrestore(&head->lock, flags);
	}
}

/*
 * An exclusive waiter that gives up after a wake-up already took it off the
 * queue passes that wake-up to the next waiter, so it is not lost.
 */
void abort_exclusive_wait(struct waitqueue_head *head, struct wait_queue_entry *entry, unsigned int mode,
			  void *key)
{
	unsigned long flags;

	__set_current_state(TASK_RUNNING);
	spin_lock_irqsave(&head->lock, flags);
	if (!list_empty(&entry->entry))
		list_del_init(&entry->entry);
	else if (waitqueue_active(head))
		__wake_up_locked_key(head, mode, key);
	spin_unlock_irqrestore(&head->lock, flags);
}

/*
 * Paired with woken_wake_function: the waker sets the woken bit after a
 * write barrier, the sleeper publishes its state and clears the bit with
 * full barriers, so it sees either the bit or the caller's condition.
 */
long wait_woken(struct wait_queue_entry *entry, unsigned int mode, long timeout)
{
	set_current_state((int)mode);
	if (!(entry->flags & WQ_FLAG_WOKEN) && !((get_current()->flags & PF_KTHREAD) && kthread_should_stop()))
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);

	entry->flags &= ~WQ_FLAG_WOKEN;
	smp_mb();
	return timeout;
}

void __wake_up(struct waitqueue_head *head, unsigned int mode, int nr_exclusive, void *key)
{
	unsigned long flags;

	spin_lock_irqsave(&head->lock, flags);
	__wake_up_common(head, mode, nr_exclusive, 0, key);
	spin_unlock_irqrestore(&head->lock, flags);
}

void __wake_up_locked(struct waitqueue_head *head, unsigned int mode, int nr) __requires(head->lock)
{
	__wake_up_common(head, mode, nr, 0, nullptr);
}

void __wake_up_locked_key(struct waitqueue_head *head, unsigned int mode, void *key) __requires(head->lock)
{
	__wake_up_common(head, mode, 1, 0, key);
}

/* A synchronous wake-up tells the scheduler the waker is about to sleep. */
void __wake_up_sync_key(struct waitqueue_head *head, unsigned int mode, int nr_exclusive, void *key)
{
	unsigned long flags;

	if (unlikely(!head))
		return;
	int wake_flags = nr_exclusive == 1 ? 1 : 0;
	spin_lock_irqsave(&head->lock, flags);
	__wake_up_common(head, mode, nr_exclusive, wake_flags, key);
	spin_unlock_irqrestore(&head->lock, flags);
}

void __wake_up_sync(struct waitqueue_head *head, unsigned int mode, int nr_exclusive)
{
	__wake_up_sync_key(head, mode, nr_exclusive, nullptr);
}

/* The sleeper then finds its entry off the queue and need not take the lock. */
int autoremove_wake_function(struct wait_queue_entry *entry, unsigned int mode, int flags, void *key)
{
	int ret = default_wake_function(entry, mode, flags, key);
	if (ret)
		list_del_init(&entry->entry);
	return ret;
}

int woken_wake_function(struct wait_queue_entry *entry, unsigned int mode, int flags, void *key)
{
	smp_wmb();
	entry->flags |= WQ_FLAG_WOKEN;
	return default_wake_function(entry, mode, flags, key);
}

} // extern "C"
