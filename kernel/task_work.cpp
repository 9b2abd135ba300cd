/*
 * Task work: callbacks queued on a task that it runs itself, on its next
 * return to user mode, in get_signal, or at exit.  The queue is a single
 * pointer, newest first, changed only by compare-and-swap; once the
 * exiting task has run its last callbacks the head is the sentinel
 * work_exited and the queue takes no more.  A cancel walks the list under
 * the task's pi_lock, which the runner waits out before it touches the
 * records it took.
 */
#include <vexor/task_work.h>
#include <vexor/errno.h>
#include <vexor/sched.h>
#include <vexor/spinlock.h>
#include <asm/bitops.h>
#include <asm/cmpxchg.h>

namespace {

/* The closed queue's head: an address no record has. */
constinit struct callback_head work_exited = {};

struct callback_head *load_head(struct callback_head *const *p)
{
	return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

} // namespace

extern "C" {

int task_work_add(struct task_struct *task, struct callback_head *work, bool notify)
{
	struct callback_head *head;
	do {
		head = load_head(&task->task_works);
		if (head == &work_exited)
			return -ESRCH;
		work->next = head;
	} while (cmpxchg(&task->task_works, head, work) != head);

	if (notify && !test_and_set_bit(TIF_NOTIFY_RESUME, &task_thread_info(task)->flags))
		kick_process(task);
	return 0;
}

struct callback_head *task_work_cancel(struct task_struct *task, void (*func)(struct callback_head *))
{
	struct callback_head **pprev = &task->task_works;
	struct callback_head *work;
	unsigned long flags;

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	while ((work = load_head(pprev)) != nullptr) {
		if (work == &work_exited)
			break;
		if (work->func != func)
			pprev = &work->next;
		else if (cmpxchg(pprev, work, work->next) == work)
			break;
		/* A failed swap re-reads the same link: a newer record was pushed in front. */
	}
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	return work == &work_exited ? nullptr : work;
}

void task_work_run(void)
{
	struct task_struct *task = current;
	for (;;) {
		struct callback_head *work, *closed;
		do {
			work = load_head(&task->task_works);
			closed = nullptr;
			if (!work) {
				if (!(task->flags & PF_EXITING))
					return;
				closed = &work_exited;
			}
		} while (cmpxchg(&task->task_works, work, closed) != work);
		if (!work)
			return;

		/* A cancel may still be looking at the records just taken. */
		raw_spin_unlock_wait(&task->pi_lock);

		/* Oldest first: the list is newest first. */
		struct callback_head *prev = nullptr;
		while (work) {
			struct callback_head *next = work->next;
			work->next = prev;
			prev = work;
			work = next;
		}
		while (prev) {
			struct callback_head *next = prev->next;
			prev->func(prev);
			prev = next;
			cond_resched();
		}
	}
}

} // extern "C"
