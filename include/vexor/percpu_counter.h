/*
 * Approximate 64-bit counters with per-CPU 32-bit deltas.  An update
 * touches only this CPU's delta until the delta reaches the batch, then
 * folds it into the shared total under the counter's lock; so the total
 * is off by less than batch per online CPU, and an exact value costs the
 * lock and a sum over the CPUs.  A CPU that goes offline has its delta
 * folded in by the hot-plug notifier (every counter is on one list for it).
 */
#pragma once

#include <vexor/types.h>
#include <vexor/gfp.h>
#include <vexor/list.h>
#include <vexor/spinlock.h>

struct lock_class_key;

struct percpu_counter {
	raw_spinlock_t lock;		/* guards count and the fold of the deltas */
	s64 count;			/* (l) the total */
	struct list_head list;		/* on percpu_counters, under percpu_counters_lock */
	s32 *counters;			/* per-CPU deltas; null when destroyed */
};

#ifdef __cplusplus
extern "C" {
#endif

/* The default batch: max(32, 2 x online CPUs), kept up to date on hot-plug. */
extern int percpu_counter_batch;

[[nodiscard]] int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp,
					struct lock_class_key *key);
void percpu_counter_destroy(struct percpu_counter *fbc);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch);

#ifdef __cplusplus
}
#endif

#define percpu_counter_init(fbc, value, gfp) __percpu_counter_init((fbc), (value), (gfp), nullptr)

static inline int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
	return __percpu_counter_compare(fbc, rhs, percpu_counter_batch);
}

static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
	__percpu_counter_add(fbc, amount, percpu_counter_batch);
}

static inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount) { percpu_counter_add(fbc, -amount); }

/* The exact value, negative values included. */
static inline s64 percpu_counter_sum(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc); }

/* The exact value, never below 0. */
static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
	s64 ret = __percpu_counter_sum(fbc);
	return ret < 0 ? 0 : ret;
}

/* The shared total alone: cheap, off by the unfolded deltas. */
/* A 64-bit total may be read torn while another CPU folds into it: the value is approximate anyway. */
static inline s64 percpu_counter_read(struct percpu_counter *fbc) { return *static_cast<volatile s64 *>(&fbc->count); }

/* As percpu_counter_read, never below 0 (the deltas can make the total dip). */
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
	s64 ret = percpu_counter_read(fbc);
	return ret < 0 ? 0 : ret;
}

static inline bool percpu_counter_initialized(struct percpu_counter *fbc) { return fbc->counters != nullptr; }
