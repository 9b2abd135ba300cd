/*
 * Floating proportions with period aging.  fprop_new_period takes from
 * the global counter all but 1/2^periods of what it holds, by adding the
 * negated amount so that events counted meanwhile survive, and advances
 * the period under the sequence count.  A local counter that lags
 * behind the global period by d is divided by 2^d before it is used (set
 * to 0 when d reaches the word's width), under its own lock, once: the
 * first CPU to get there catches it up and the others see its period.
 * The fraction's denominator is never 0 and never below the numerator,
 * whatever the approximate per-CPU counts say.
 */
#include <vexor/flex_proportions.h>

#include <vexor/cpumask.h>
#include <vexor/irqflags.h>
#include <vexor/kernel.h>

namespace {

/* The per-CPU batch of local counters: 8 x (1 + log2 of the CPU ids). */
s32 prop_batch(void)
{
	return 8 * (1 + (31 - __builtin_clz(nr_cpu_ids | 1)));
}


void fprop_reflect_period_single(struct fprop_global *p, struct fprop_local_single *pl)
{
	unsigned int period = p->period;
	if (pl->period == period)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pl->lock, flags);
	/* Another CPU may have caught up meanwhile. */
	if (pl->period >= period) {
		raw_spin_unlock_irqrestore(&pl->lock, flags);
		return;
	}
	if (period - pl->period < 32)
		pl->events >>= period - pl->period;
	else
		pl->events = 0;
	pl->period = period;
	raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void fprop_reflect_period_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	unsigned int period = p->period;
	if (pl->period == period)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pl->lock, flags);
	if (pl->period >= period) {
		raw_spin_unlock_irqrestore(&pl->lock, flags);
		return;
	}
	if (period - pl->period < 32) {
		s64 val = percpu_counter_read(&pl->events);
		/* A small count is mostly in the deltas: halving the total alone would be noise. */
		if (val < static_cast<s64>(nr_cpu_ids) * prop_batch())
				val = percpu_counter_sum(&pl->events);
		__percpu_counter_add(&pl->events, -val + (val >> (period - pl->period)), prop_batch());
	} else {
		percpu_counter_set(&pl->events, 0);
	}
	pl->period = period;
	raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void clamp_fraction(s64 num, s64 den, unsigned long *numerator, unsigned long *denominator)
{
	if (den <= num)
		den = num ? num : 1;
	*denominator = static_cast<unsigned long>(den);
	*numerator = static_cast<unsigned long>(num);
}

} // namespace


extern "C" {

int fprop_global_init(struct fprop_global *p, gfp_t gfp)
{
	p->period = 0;
	/* One event from the start, so that no period ever has none. */
	int err = percpu_counter_init(&p->events, 1, gfp);
	if (err)
		return err;
	p->sequence.sequence = 0;
	return 0;
}

void fprop_global_destroy(struct fprop_global *p)
{
	percpu_counter_destroy(&p->events);
}

bool fprop_new_period(struct fprop_global *p, int periods)
{
	unsigned long flags;
	local_irq_save(flags);
	s64 events = percpu_counter_sum(&p->events);
	if (events <= 1) {
		local_irq_restore(flags);
		return false;
	}
	write_seqcount_begin(&p->sequence);
	if (periods < 64)
		events -= events >> periods;
	percpu_counter_add(&p->events, -events);
	p->period += static_cast<unsigned int>(periods);
	write_seqcount_end(&p->sequence);
	local_irq_restore(flags);
	return true;
}

int fprop_local_init_single(struct fprop_local_single *pl)
{
	pl->events = 0;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_single(struct fprop_local_single *pl)
{
}

void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl)
{
	fprop_reflect_period_single(p, pl);
	pl->events++;
	percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl, unsigned long *numerator,
			   unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;
	do {
		seq = read_seqcount_begin(&p->sequence);
		fprop_reflect_period_single(p, pl);
		num = static_cast<s64>(pl->events);
		den = percpu_counter_read_positive(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));
	clamp_fraction(num, den, numerator, denominator);
}

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp)
{
	int err = percpu_counter_init(&pl->events, 0, gfp);
	if (err)
		return err;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_percpu(struct fprop_local_percpu *pl)
{
	percpu_counter_destroy(&pl->events);
}

void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	fprop_reflect_period_percpu(p, pl);
	__percpu_counter_add(&pl->events, 1, prop_batch());
	percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long *numerator,
			   unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;
	do {
		seq = read_seqcount_begin(&p->sequence);
		fprop_reflect_period_percpu(p, pl);
		num = percpu_counter_read_positive(&pl->events);
		den = percpu_counter_read_positive(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));
	clamp_fraction(num, den, numerator, denominator);
}

/* Counts the event unless this type already holds more than max_frac / FPROP_FRAC_BASE. */
void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac)
{
	if (unlikely(max_frac < static_cast<int>(FPROP_FRAC_BASE))) {
		unsigned long numerator, denominator;
		fprop_fraction_percpu(p, pl, &numerator, &denominator);
		if (numerator > ((static_cast<u64>(denominator) * static_cast<u64>(max_frac)) >> FPROP_FRAC_SHIFT))
			return;
	} else {
		fprop_reflect_period_percpu(p, pl);
	}
	__percpu_counter_add(&pl->events, 1, prop_batch());
	percpu_counter_add(&p->events, 1);
}

} // extern "C"
