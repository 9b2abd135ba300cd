/*
 * Which system call a task is in: its number, its first arguments and the
 * user stack pointer and PC, as /proc/PID/syscall shows them.
 */
#pragma once

#include <vexor/types.h>

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif

/*
 * 0 and the fields filled; -EINVAL for more than 6 arguments; -EAGAIN
 * when another task is running, or ran while it was looked at.  callno is
 * -1 when the task is not in a system call (and args are not filled).
 */
[[nodiscard]] int task_current_syscall(struct task_struct *target, long *callno, unsigned long args[6],
				       unsigned int maxargs, unsigned long *sp, unsigned long *pc);

#ifdef __cplusplus
}
#endif
