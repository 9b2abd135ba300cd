/*
 * Wait queues: a list of entries, each naming a sleeping task and the
 * function that wakes it.
 * FIXME: declarations only, for code written ahead of the scheduler;
 * nothing that uses them is linked until the scheduler provides them.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/spinlock.h>

struct task_struct;
struct wait_queue_entry;

typedef int (*wait_queue_func_t)(struct wait_queue_entry *entry, unsigned int mode, int flags, void *key);

#define WQ_FLAG_EXCLUSIVE 0x01u

struct wait_queue_entry {
	unsigned int flags;
	struct task_struct *task;
	wait_queue_func_t func;
	struct list_head entry;
};

struct waitqueue_head {
	raw_spinlock_t lock;
	struct list_head task_list;
};

#ifdef __cplusplus
extern "C" {
#endif

void __init_waitqueue_head(struct waitqueue_head *head, const char *name, void *key);
void prepare_to_wait(struct waitqueue_head *head, struct wait_queue_entry *entry, int state);
void finish_wait(struct waitqueue_head *head, struct wait_queue_entry *entry);
void __wake_up(struct waitqueue_head *head, unsigned int mode, int nr_exclusive, void *key);
int autoremove_wake_function(struct wait_queue_entry *entry, unsigned int mode, int sync, void *key);

#ifdef __cplusplus
}
#endif

/* Mode 3: interruptible and uninterruptible sleepers. */
#define wake_up(head) __wake_up((head), 3, 1, nullptr)
