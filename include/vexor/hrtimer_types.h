/*
 * The high-resolution timer record alone, for records that embed one (the
 * task record's deadline timer) without the rest of the timer interface
 * and the time types it brings.  vexor/hrtimer.h has the operations.
 */
#pragma once

#include <vexor/ktime.h>
#include <vexor/timerqueue.h>
#include <vexor/types.h>

struct hrtimer_clock_base;

enum hrtimer_restart {
	HRTIMER_NORESTART,
	HRTIMER_RESTART,
};

/*
 * A timer, embedded by its user and set up by hrtimer_init.  node holds the
 * hard expiry; everything but function changes under the CPU record's lock
 * of its base.
 */
struct hrtimer {
	struct timerqueue_entry node;
	ktime_t _softexpires;
	enum hrtimer_restart (*function)(struct hrtimer *timer);
	struct hrtimer_clock_base *base;
	u8 state;
};
