/*
 * Load-tracking arithmetic: decay by y^n through a table of y^n * 2^32 and
 * a halving shift per 32 periods, precomputed sums of whole-period runs,
 * the per-entity average step, the missed-tick decay of the CPU load
 * history and the division-free weight scaling of virtual time.  Relies
 * only on the records of vexor/sched.h.
 */
#include "pelt.h"

#include <vexor/sched.h>

extern "C" {

const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD] = {
	4294967295u, 4202935002u, 4112874772u, 4024744346u, 3938502374u, 3854108390u,
	3771522795u, 3690706838u, 3611622601u, 3534232977u, 3458501652u, 3384393093u,
	3311872528u, 3240905929u, 3171459998u, 3103502150u, 3037000499u, 2971923841u,
	2908241641u, 2845924020u, 2784941737u, 2725266178u, 2666869343u, 2609723833u,
	2553802832u, 2499080104u, 2445529971u, 2393127306u, 2341847523u, 2291666560u,
	2242560871u, 2194507416u,
};

const u32 runnable_avg_yN_sum[LOAD_AVG_PERIOD + 1] = {
	0,     1002,  1982,  2941,  3880,  4798,  5697,  6576,  7437,  8279,  9103,
	9909,  10698, 11470, 12226, 12966, 13690, 14398, 15091, 15769, 16433, 17082,
	17718, 18340, 18949, 19545, 20128, 20698, 21256, 21802, 22336, 22859, 23371,
};

u64 decay_load(u64 val, u64 n)
{
	if (n == 0)
		return val;
	/* Past 63 halvings nothing of a 64-bit value is left. */
	if (n > LOAD_AVG_PERIOD * 63)
		return 0;
	if (n >= LOAD_AVG_PERIOD) {
		val >>= n / LOAD_AVG_PERIOD;
		n %= LOAD_AVG_PERIOD;
	}
	/* val < 2^32 here in every use, so the product fits. */
	return (val * runnable_avg_yN_inv[n]) >> 32;
}

u32 __compute_runnable_contrib(u64 n)
{
	if (n <= LOAD_AVG_PERIOD)
		return runnable_avg_yN_sum[n];
	if (n >= LOAD_AVG_MAX_N)
		return LOAD_AVG_MAX;

	/* Each further 32 periods halve what came before and add a full run. */
	u32 contrib = 0;
	do {
		contrib /= 2;
		contrib += runnable_avg_yN_sum[LOAD_AVG_PERIOD];
		n -= LOAD_AVG_PERIOD;
	} while (n > LOAD_AVG_PERIOD);

	return (u32)decay_load(contrib, n) + runnable_avg_yN_sum[n];
}

bool __update_entity_runnable_avg(u64 now, struct sched_avg *sa, bool runnable, bool running)
{
	s64 sdelta = (s64)(now - sa->last_runnable_update);
	/* A clock that went back only restarts the interval. */
	if (sdelta < 0) {
		sa->last_runnable_update = now;
		return false;
	}
	/*
	 * Periods are fixed 2^20-ns slots of the clock, so the units already
	 * in the current period come from the stamp.  avg_period mod 1024
	 * cannot tell that once the sums have decayed: frequent updates would
	 * then see a period boundary at nearly every step and decay a busy
	 * task's history to a fraction of its load.
	 */
	u64 delta = (now >> 10) - (sa->last_runnable_update >> 10);
	if (!delta)
		return false;
	u32 delta_w = (u32)((sa->last_runnable_update >> 10) % 1024);
	sa->last_runnable_update = now;

	bool decayed = false;
	if (delta + delta_w >= 1024) {
		decayed = true;
		/* Finish the period in progress, then decay it with the others. */
		delta_w = 1024 - delta_w;
		if (runnable)
			sa->runnable_avg_sum += delta_w;
		if (running)
			sa->running_avg_sum += delta_w;
		sa->avg_period += delta_w;
		delta -= delta_w;

		u64 periods = delta / 1024;
		delta %= 1024;
		sa->runnable_avg_sum = (u32)decay_load(sa->runnable_avg_sum, periods + 1);
		sa->running_avg_sum = (u32)decay_load(sa->running_avg_sum, periods + 1);
		sa->avg_period = (u32)decay_load(sa->avg_period, periods + 1);

		u32 contrib = __compute_runnable_contrib(periods);
		if (runnable)
			sa->runnable_avg_sum += contrib;
		if (running)
			sa->running_avg_sum += contrib;
		sa->avg_period += contrib;
	}

	if (runnable)
		sa->runnable_avg_sum += (u32)delta;
	if (running)
		sa->running_avg_sum += (u32)delta;
	sa->avg_period += (u32)delta;
	return decayed;
}

} // extern "C"

namespace {

/* Missed ticks after which each history index has decayed to nothing. */
constexpr u8 degrade_zero_ticks[5] = { 0, 8, 32, 64, 128 };

/* Factors in 1/128 for 1, 2, 4, ... 128 missed ticks, per history index. */
constexpr u8 degrade_factor[5][8] = {
	{ 0, 0, 0, 0, 0, 0, 0, 0 },
	{ 64, 32, 8, 0, 0, 0, 0, 0 },
	{ 96, 72, 40, 12, 1, 0, 0, 0 },
	{ 112, 98, 75, 43, 15, 1, 0, 0 },
	{ 120, 112, 98, 76, 45, 16, 2, 0 },
};

constexpr int WMULT_SHIFT = 32;
constexpr u64 WMULT_CONST = 0xFFFFFFFFu;

void update_inv_weight(struct load_weight *lw)
{
	if (lw->inv_weight)
		return;
	u64 w = lw->weight;
	lw->inv_weight = w ? (u32)(WMULT_CONST / w) : (u32)WMULT_CONST;
}

/* The high bits of a 64-bit value above 32, as a shift count. */
int fls64_over32(u64 v)
{
	int n = 0;
	for (u32 hi = (u32)(v >> 32); hi; hi >>= 1)
		n++;
	return n;
}

} // namespace

extern "C" {

unsigned long decay_load_missed(unsigned long load, unsigned long missed, int idx)
{
	if (!missed)
		return load;
	if (missed >= degrade_zero_ticks[idx])
		return 0;
	if (idx == 1)
		return load >> missed;

	for (int j = 0; missed; j++, missed >>= 1) {
		if (missed & 1)
			load = (unsigned long)(((u64)load * degrade_factor[idx][j]) >> 7);
	}
	return load;
}

u64 __calc_delta(u64 delta, unsigned long weight, struct load_weight *lw)
{
	u64 fact = weight;
	int shift = WMULT_SHIFT;

	update_inv_weight(lw);

	int over = fls64_over32(fact);
	fact >>= over;
	shift -= over;

	fact *= lw->inv_weight;
	over = fls64_over32(fact);
	fact >>= over;
	shift -= over;

	/* delta * fact >> shift, as two 32x32 products so nothing overflows. */
	u64 lo = (delta & 0xFFFFFFFFu) * fact;
	u64 hi = (delta >> 32) * fact;
	return (lo >> shift) + (shift >= 32 ? hi >> (shift - 32) : hi << (32 - shift));
}

} // extern "C"
