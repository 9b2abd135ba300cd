/*
 * Services that lib/percpu_ida.cpp is written against and whose headers
 * (sched.h, percpu.h) do not offer yet: the task states, the current task,
 * schedule and the pending-signal test, and per-CPU allocation.  Declared
 * here with their owners' interfaces until they land there; until then
 * the file is built but not linked into the kernel.
 */
#pragma once

#include <vexor/types.h>

#define TASK_RUNNING         0
#define TASK_INTERRUPTIBLE   1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_WAKEKILL        128
#define TASK_KILLABLE        (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif

struct task_struct *get_current(void);
void schedule(void);
int signal_pending_state(long state, struct task_struct *p);

void *__alloc_percpu(size_t size, size_t align);
void free_percpu(void *ptr);

#ifdef __cplusplus
}
#endif
