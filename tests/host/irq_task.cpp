/*
 * The task records of the interrupt-core host test: the current task and
 * the handler threads' tasks, and the wait-queue calls.  Kept apart from
 * the files that include the C library, whose signal types clash with the
 * kernel's task header.
 */
/* The kernel names that the C library also has, renamed as in the kernel sources. */
#include "host_rename.h"

#include <vexor/sched.h>
#include <vexor/mutex.h>
#include <vexor/wait.h>

#include "irq_task.h"

extern "C" {

int irqhost_waiter_wakeups;

namespace {
struct task_struct current_task;
}

struct task_struct *get_current(void)
{
	return &current_task;
}

struct task_struct *irqhost_task_new(void)
{
	return new task_struct();
}

void irqhost_task_delete(struct task_struct *t)
{
	delete t;
}

void __init_waitqueue_head(struct waitqueue_head *head, const char *, void *)
{
	INIT_LIST_HEAD(&head->task_list);
}

void __wake_up(struct waitqueue_head *, unsigned int, int, void *)
{
	irqhost_waiter_wakeups++;
}

void __put_task_struct(struct task_struct *)
{
}

/* Tests run one thread at a time: a mutex only has to be taken and released in turn. */
void mutex_lock(struct mutex *lock)
	__no_thread_safety_because("a stand-in that models the mutex by its count alone")
{
	atomic_set(&lock->count, 0);
}

void mutex_unlock(struct mutex *lock)
	__no_thread_safety_because("a stand-in that models the mutex by its count alone")
{
	atomic_set(&lock->count, 1);
}

/* Nothing may wait for handler threads in these tests: they run before the wait. */
long prepare_to_wait_event(struct waitqueue_head *, struct wait_queue_entry *, int)
{
	__builtin_trap();
}

void finish_wait(struct waitqueue_head *, struct wait_queue_entry *)
{
}

int autoremove_wake_function(struct wait_queue_entry *, unsigned int, int, void *)
{
	return 0;
}

} // extern "C"
