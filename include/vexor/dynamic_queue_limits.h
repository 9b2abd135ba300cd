/*
 * Dynamic queue limits: how many bytes a transmit queue may hold so that
 * the device never starves and no more is queued than it needs.  The
 * enqueue side adds to num_queued (dql_queued); the completion side
 * (dql_completed) raises the limit when the queue ran dry while the
 * limit held data back, and lowers it by the slack it saw stay unused
 * over a hold time.  One completion context per queue; the enqueue side
 * touches only the first three fields, which the completion fields follow
 * on a cache line of their own.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/compiler.h>

#define DQL_MAX_OBJECT (0x7FFFFFFF / 16)
#define DQL_MAX_LIMIT ((0x7FFFFFFF / 2) - DQL_MAX_OBJECT)

struct dql {
	/* The enqueue side. */
	unsigned int num_queued;	/* bytes ever queued */
	unsigned int adj_limit;		/* limit + num_completed */
	unsigned int last_obj_cnt;	/* bytes of the last queuing */

	/* The completion side. */
	alignas(64) unsigned int limit;
	unsigned int num_completed;	/* bytes ever completed */
	unsigned int prev_ovlimit;	/* the previous over-limit */
	unsigned int prev_num_queued;	/* num_queued at the previous completion */
	unsigned int prev_last_obj_cnt;	/* last_obj_cnt at the previous completion */
	unsigned int lowest_slack;	/* the least slack seen since slack_start_time */
	unsigned long slack_start_time;	/* jiffies */

	/* Configuration. */
	unsigned int max_limit;
	unsigned int min_limit;
	unsigned int slack_hold_time;	/* jiffies */
};

/* Records count bytes handed to the device. */
static inline void dql_queued(struct dql *dql, unsigned int count)
{
	dql->last_obj_cnt = count;
	__atomic_signal_fence(__ATOMIC_SEQ_CST);
	dql->num_queued += count;
}

/* Bytes that may still be queued (negative: over the limit). */
static inline int dql_avail(const struct dql *dql)
{
	return static_cast<int>(*static_cast<const volatile unsigned int *>(&dql->adj_limit) -
				*static_cast<const volatile unsigned int *>(&dql->num_queued));
}

#ifdef __cplusplus
extern "C" {
#endif

void dql_completed(struct dql *dql, unsigned int count);
void dql_reset(struct dql *dql);
int dql_init(struct dql *dql, unsigned hold_time);

#ifdef __cplusplus
}
#endif
