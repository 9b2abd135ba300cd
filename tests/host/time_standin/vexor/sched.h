/*
 * Host stand-in for the scheduler's interface as the softirq, timer and
 * hrtimer code use it: a task with its state, flags and need-resched bit,
 * the current task of each host thread, and the wake-up and scheduling
 * calls, which time_services.cpp records.
 */
#pragma once

#include <limits.h>
#include <vexor/compiler.h>
#include <vexor/types.h>

#define TASK_RUNNING		0
#define TASK_INTERRUPTIBLE	1
#define TASK_UNINTERRUPTIBLE	2
#define TASK_WAKEKILL		128
#define TASK_KILLABLE		(TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define PF_MEMALLOC		0x00000800u
#define PF_FREEZER_SKIP		0x40000000u
#define MAX_RT_PRIO		100
#define MAX_SCHEDULE_TIMEOUT	0x7FFFFFFFl

struct restart_block {
	long (*fn)(struct restart_block *);
	unsigned long arg[6];
};

struct task_struct {
	volatile long state;
	unsigned int flags;
	pid_t pid;
	int prio;
	bool need_resched;
	bool sigpending;
	unsigned long timer_slack_ns;
	struct restart_block restart_block;
};

extern "C" {
struct task_struct *get_current(void);
void schedule(void);
int _cond_resched(void);
void yield(void);
int wake_up_process(struct task_struct *p);
int get_nohz_timer_target(void);
void wake_up_nohz_cpu(int cpu);
void scheduler_tick(void);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
}

#define current get_current()
#define __set_current_state(s) do { current->state = (s); } while (0)
#define set_current_state(s) do { __atomic_store_n(&current->state, (s), __ATOMIC_SEQ_CST); } while (0)

static inline bool need_resched(void)
{
	return current->need_resched;
}

static inline bool signal_pending(const struct task_struct *p)
{
	return p->sigpending;
}
