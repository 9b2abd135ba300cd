/*
 * Floating proportions: the share of events of each type (a local counter)
 * in all events (the global counter), where old events count less.  Time
 * is cut into periods by the user (fprop_new_period); each new period
 * halves the weight of everything counted before it, so after k periods an
 * event counts 1/2^k.  A local counter catches up lazily: before each use
 * it is divided by 2 for every period it missed.  Used by the writeback
 * throttling to share dirty limits among devices and tasks.
 *
 * Locking: fprop_new_period is serialised by its caller; readers retry
 * through the global sequence count; each local counter reflects missed
 * periods under its own lock.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/gfp.h>
#include <vexor/irqflags.h>
#include <vexor/percpu_counter.h>
#include <vexor/seqlock.h>
#include <vexor/spinlock.h>

/* Fractions for __fprop_inc_percpu_max are parts of FPROP_FRAC_BASE. */
#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
	struct percpu_counter events;	/* all events, aged; never below 1 after a new period */
	unsigned int period;		/* aging periods so far */
	seqcount_t sequence;		/* readers retry across a new period */
};

struct fprop_local_single {
	unsigned long events;
	unsigned int period;		/* the last global period reflected in events */
	raw_spinlock_t lock;		/* guards the catching up */
};

struct fprop_local_percpu {
	struct percpu_counter events;
	unsigned int period;
	raw_spinlock_t lock;
};

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int fprop_global_init(struct fprop_global *p, gfp_t gfp);
void fprop_global_destroy(struct fprop_global *p);
bool fprop_new_period(struct fprop_global *p, int periods);

int fprop_local_init_single(struct fprop_local_single *pl);
void fprop_local_destroy_single(struct fprop_local_single *pl);
void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl);
void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl, unsigned long *numerator,
			   unsigned long *denominator);

[[nodiscard]] int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl);
void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long *numerator,
			   unsigned long *denominator);

#ifdef __cplusplus
}
#endif

/* As the __ forms, with interrupts off around them. */
static inline void fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl)
{
	unsigned long flags;
	local_irq_save(flags);
	__fprop_inc_single(p, pl);
	local_irq_restore(flags);
}

static inline void fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	unsigned long flags;
	local_irq_save(flags);
	__fprop_inc_percpu(p, pl);
	local_irq_restore(flags);
}
