/*
 * Task work: callbacks a task runs when it next returns to user mode or
 * exits.  A record is embedded in its user's object.
 */
#pragma once

struct task_struct;

struct callback_head {
	struct callback_head *next;
	void (*func)(struct callback_head *head);
};

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or -ESRCH when the task no longer takes work (it is exiting). */
[[nodiscard]] int task_work_add(struct task_struct *task, struct callback_head *work, bool notify);
struct callback_head *task_work_cancel(struct task_struct *task, void (*func)(struct callback_head *));
void task_work_run(void);

#ifdef __cplusplus
}
#endif

static inline void init_task_work(struct callback_head *work, void (*func)(struct callback_head *))
{
	work->func = func;
}
