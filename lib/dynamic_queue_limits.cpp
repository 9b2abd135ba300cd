/*
 * Dynamic queue limits.  All arithmetic is modulo 2^32: the totals wrap,
 * and differences are read as signed.  A queue counts as starved when it
 * went empty while over its limit (or the previous completion saw it over
 * and everything queued then has now completed): the limit then grows by
 * what completed beyond the previous total plus the previous excess.
 * Otherwise, while the queue stays busy, the smallest unused slack over a
 * hold time is taken off the limit.
 */
#include <vexor/dynamic_queue_limits.h>

#include <vexor/bug.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>

namespace {

inline unsigned int posdiff(unsigned int a, unsigned int b)
{
	return static_cast<int>(a - b) > 0 ? a - b : 0;
}

} // namespace

extern "C" {

/* Called by the queue's one completion context. */
void dql_completed(struct dql *dql, unsigned int count)
{
	unsigned int num_queued = *static_cast<volatile unsigned int *>(&dql->num_queued);

	/* Completing more than is outstanding is a driver's bookkeeping fault. */
	BUG_ON(count > num_queued - dql->num_completed);

	unsigned int completed = dql->num_completed + count;
	unsigned int limit = dql->limit;
	unsigned int ovlimit = posdiff(num_queued - dql->num_completed, limit);
	unsigned int inprogress = num_queued - completed;
	unsigned int prev_inprogress = dql->prev_num_queued - dql->num_completed;
	bool all_prev_completed = static_cast<int>(completed - dql->prev_num_queued) >= 0;

	if ((ovlimit && !inprogress) || (dql->prev_ovlimit && all_prev_completed)) {
		/* Starved: the limit held data back and the device ran dry. */
		limit += posdiff(completed, dql->prev_num_queued) + dql->prev_ovlimit;
		dql->slack_start_time = jiffies;
		dql->lowest_slack = 0xffffffff;
	} else if (inprogress && prev_inprogress && !all_prev_completed) {
		/* Busy throughout: measure how much of the limit went unused. */
		unsigned int slack = posdiff(limit + dql->prev_ovlimit, 2 * (completed - dql->num_completed));
		unsigned int slack_last_objs =
			dql->prev_ovlimit ? posdiff(dql->prev_last_obj_cnt, dql->prev_ovlimit) : 0;
		slack = max(slack, slack_last_objs);
		if (slack < dql->lowest_slack)
			dql->lowest_slack = slack;
		if (time_after(jiffies, dql->slack_start_time + dql->slack_hold_time)) {
			limit = posdiff(limit, dql->lowest_slack);
			dql->slack_start_time = jiffies;
			dql->lowest_slack = 0xffffffff;
		}
	}

	limit = clamp(limit, dql->min_limit, dql->max_limit);
	if (limit != dql->limit) {
		dql->limit = limit;
		ovlimit = 0;
	}

	dql->adj_limit = limit + completed;
	dql->prev_ovlimit = ovlimit;
	dql->prev_last_obj_cnt = dql->last_obj_cnt;
	dql->num_completed = completed;
	dql->prev_num_queued = num_queued;
}

void dql_reset(struct dql *dql)
{
	dql->limit = 0;
	dql->num_queued = 0;
	dql->num_completed = 0;
	dql->last_obj_cnt = 0;
	dql->prev_num_queued = 0;
	dql->prev_last_obj_cnt = 0;
	dql->prev_ovlimit = 0;
	dql->lowest_slack = 0xffffffff;
	dql->slack_start_time = jiffies;
	/* dql_avail reads it: a queue just reset offers exactly its limit. */
	dql->adj_limit = 0;
}

int dql_init(struct dql *dql, unsigned hold_time)
{
	dql->max_limit = 0x70000000;
	dql->min_limit = 0;
	dql->slack_hold_time = hold_time;
	dql_reset(dql);
	return 0;
}

} // extern "C"
