/*
 * The scheduler's entry points used by code that may give up the CPU.
 * FIXME: declarations only, for code written ahead of the scheduler.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int _cond_resched(void);

#ifdef __cplusplus
}
#endif

#define cond_resched() _cond_resched()
