/*
 * Message rate limits: at most burst events per interval of jiffies; the
 * events refused meanwhile are counted and reported when the next
 * interval opens.
 */
#pragma once

#include <vexor/jiffies.h>
#include <vexor/spinlock.h>

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

struct ratelimit_state {
	raw_spinlock_t lock;	/* guards the other fields */
	int interval;		/* jiffies; 0: no limit */
	int burst;		/* events allowed per interval */
	int printed;		/* events allowed in this interval */
	int missed;		/* events refused */
	unsigned long begin;	/* jiffies at the interval's start; 0: not started */
};

#define RATELIMIT_STATE_INIT(name, interval_init, burst_init) \
	{                                                                \
		.lock = __RAW_SPIN_LOCK_UNLOCKED(name.lock),             \
		.interval = (interval_init),                             \
		.burst = (burst_init),                                   \
		.printed = 0,                                            \
		.missed = 0,                                             \
		.begin = 0,                                              \
	}

#define DEFINE_RATELIMIT_STATE(name, interval_init, burst_init) \
	struct ratelimit_state name = RATELIMIT_STATE_INIT(name, interval_init, burst_init)

#ifdef __cplusplus
extern "C" {
#endif

/* 1: the event may be reported; 0: suppressed.  func names the caller. */
int ___ratelimit(struct ratelimit_state *rs, const char *func);

#ifdef __cplusplus
}
#endif

#define __ratelimit(state) ___ratelimit((state), __func__)
