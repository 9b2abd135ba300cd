/*
 * Host stand-in for the few scheduler services the I/O iterator and the
 * scatterlists use: the reschedule offer (counted) and the current task's
 * page-fault count.
 */
#pragma once

#include <vexor/uaccess.h>

inline int host_cond_resched_calls;

static inline int _cond_resched(void)
{
	host_cond_resched_calls++;
	return 0;
}

struct host_task {
	int &pagefault_disabled;
};
inline host_task host_current = { host_pagefault_disabled };
#define current (&host_current)
