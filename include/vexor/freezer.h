/*
 * What threads need of the task freezer of suspend: whether a freeze is
 * under way for a task, and entering the frozen state.
 * No freeze can be under way until system sleep exists: kernel/freezer.cpp
 * holds the fast path for that, and __refrigerator is a stand-in.
 */
#pragma once

#include <vexor/atomic.h>

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero while a freeze is under way anywhere in the system. */
extern atomic_t system_freezing_cnt;
bool freezing_slow_path(struct task_struct *p);
/* Enters the frozen state; true when the task was frozen. */
bool __refrigerator(bool check_kthr_stop);
bool set_freezable(void);

#ifdef __cplusplus
}
#endif

static inline bool freezing(struct task_struct *p)
{
	if (likely(!atomic_read(&system_freezing_cnt)))
		return false;
	return freezing_slow_path(p);
}
