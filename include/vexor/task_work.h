/*
 * Task work: callbacks a task runs on its way back to user mode or at
 * exit, queued by itself or by others.
 */
#pragma once

#include <vexor/types.h>

struct task_struct;

struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
};

typedef void (*task_work_func_t)(struct callback_head *head);

static inline void init_task_work(struct callback_head *twork, task_work_func_t func) { twork->func = func; }

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Queues twork on task (notify: make it look at its work before it returns
 * to user mode); 0, or -ESRCH once the task no longer runs task work.
 */
int task_work_add(struct task_struct *task, struct callback_head *twork, bool notify);

#ifdef __cplusplus
}
#endif
