/*
 * Host stand-in for the scheduler's interface as the per-CPU tag allocator
 * uses it: the task states, the current task, schedule and the
 * pending-signal test, all defined by the test (the kernel's test reads
 * the task's signal state; the test's, a signal it posts itself).
 */
#pragma once

#include <vexor/types.h>

#define TASK_RUNNING		0
#define TASK_INTERRUPTIBLE	1
#define TASK_UNINTERRUPTIBLE	2
#define TASK_WAKEKILL		128
#define TASK_KILLABLE		(TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)

struct task_struct;

extern "C" {
struct task_struct *get_current(void);
void schedule(void);
bool signal_pending_state(long state, const struct task_struct *p);
}

#define current get_current()
