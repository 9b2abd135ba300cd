/*
 * The scheduler clock: a cheap monotonic nanosecond count from the fastest
 * registered counter (the jiffies counter on this system), renewed before
 * the counter can wrap.  Lock-free for readers in any context.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

#ifdef __cplusplus
extern "C" {
#endif

u64 sched_clock(void);
void sched_clock_register(u64 (*read)(void), int bits, unsigned long rate);
void sched_clock_postinit(void);
int sched_clock_suspend(void);
void sched_clock_resume(void);

/* Entry points the scheduler and the log read the clock through. */
extern int sched_clock_running;
void sched_clock_init(void);
u64 cpu_clock(int cpu);
u64 local_clock(void);
u64 running_clock(void);

/* The scheduler's clock of CPU cpu (one clock serves both): 0 until sched_clock_init.  Any context. */
u64 sched_clock_cpu(int cpu);

#ifdef __cplusplus
}
#endif
