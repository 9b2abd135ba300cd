/*
 * Host stand-in for the scheduler's interface as RCU uses it: the time
 * tests' task and calls, plus the idle-task test and the calls RCU makes
 * to force a CPU through the scheduler or dump it.
 */
#pragma once

#include "../../time_standin/vexor/sched.h"

extern "C" {
void resched_cpu(int cpu);
unsigned long long nr_context_switches(void);
void sched_show_task(struct task_struct *p);
void dump_cpu_task(int cpu);
}

/* No host thread is an idle task. */
static inline bool is_idle_task(const struct task_struct *) { return false; }
