/*
 * The global load average: three exponentially decayed averages of the
 * number of runnable and uninterruptible tasks, sampled every 5 seconds,
 * in fixed point with 11 fraction bits.
 */
#pragma once

#include <vexor/atomic.h>

#define FSHIFT   11
#define FIXED_1  (1 << FSHIFT)
#define LOAD_FREQ (5 * 1000 + 1)
#define EXP_1    1884
#define EXP_5    2014
#define EXP_15   2037

struct rq;

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned long avenrun[3];
extern atomic_t calc_load_tasks;
extern unsigned long calc_load_update;

void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
void calc_global_load(unsigned long ticks);
void calc_global_load_tick(struct rq *this_rq);
void calc_load_enter_idle(void);
void calc_load_exit_idle(void);

#ifdef __cplusplus
}
#endif
