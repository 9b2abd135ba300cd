/*
 * Changing a task's scheduling policy and priority from inside the kernel:
 * policy and real-time priority (with or without the permission checks),
 * the nice value, and the boost the rt-mutexes apply.  Process context.
 */
#pragma once

#include <uapi/sched_attr.h>

struct task_struct;

struct sched_param {
	int sched_priority;
};

/* In a policy argument: the children start as normal tasks at nice >= 0. */
#define SCHED_RESET_ON_FORK	0x40000000

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
/* As the system call, without the permission checks. */
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
/* Policy, priority, nice and deadline parameters at once, with the permission checks. */
[[nodiscard]] int sched_setattr(struct task_struct *p, const struct sched_attr *attr);
void set_user_nice(struct task_struct *p, long nice);
int task_nice(const struct task_struct *p);
bool can_nice(const struct task_struct *p, int nice);

#ifdef __cplusplus
}
#endif
