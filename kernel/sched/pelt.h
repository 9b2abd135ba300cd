/*
 * The arithmetic of per-entity load tracking and of the per-CPU load
 * history, kept apart from the fair class so it can be checked on its own:
 * geometric decay in 1024-unit periods (y^32 = 1/2), the sums of runs of
 * whole periods, the entity-average step, the missed-tick decay of the load
 * history, and the weight scaling of virtual time.  Pure functions on the
 * records of vexor/sched.h; no locks.
 */
#pragma once

#include <vexor/types.h>

struct sched_avg;
struct load_weight;

#define LOAD_AVG_PERIOD	32
#define LOAD_AVG_MAX	47742
#define LOAD_AVG_MAX_N	345

#ifdef __cplusplus
extern "C" {
#endif

extern const u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD];
extern const u32 runnable_avg_yN_sum[LOAD_AVG_PERIOD + 1];

/* val * y^n. */
u64 decay_load(u64 val, u64 n);
/* The sum over k = 1..n of 1024 * y^k. */
u32 __compute_runnable_contrib(u64 n);
/* Advance sa to now (ns); true when a period boundary was crossed. */
bool __update_entity_runnable_avg(u64 now, struct sched_avg *sa, bool runnable, bool running);
/* The history value load at index idx after missed ticks of decay. */
unsigned long decay_load_missed(unsigned long load, unsigned long missed, int idx);
/* delta * weight / lw->weight without a division (refreshes lw->inv_weight). */
u64 __calc_delta(u64 delta, unsigned long weight, struct load_weight *lw);

#ifdef __cplusplus
}
#endif
