/*
 * CPU masks: bitmaps of NR_CPUS bits, one per CPU number, and the system
 * masks of possible, present, online and active CPUs.  Iteration stops at
 * nr_cpu_ids, the number of CPU numbers in use.
 */
#pragma once

#include <vexor/bitmap.h>
#ifndef VEXOR_HOST_TEST
#include <vexor/bitops.h>
#endif

#define NR_CPUS 2

struct cpumask {
	DECLARE_BITMAP(bits, NR_CPUS);
};

#define cpumask_bits(maskp) ((maskp)->bits)

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned int nr_cpu_ids;

extern struct cpumask cpu_possible_bits;
extern struct cpumask cpu_online_bits;
extern struct cpumask cpu_present_bits;
extern struct cpumask cpu_active_bits;
/* Every CPU number, and for each CPU the mask of that CPU alone. */
extern const struct cpumask cpu_all_bits;
extern const struct cpumask cpu_single_bits[NR_CPUS];

/* Each returns a value >= nr_cpu_ids when there is no such CPU. */
int cpumask_next_and(int n, const struct cpumask *src1p, const struct cpumask *src2p);
int cpumask_any_but(const struct cpumask *mask, unsigned int cpu);
unsigned int cpumask_local_spread(unsigned int i, int node);

#ifdef __cplusplus
}
#endif

#define cpu_possible_mask (static_cast<const struct cpumask *>(&cpu_possible_bits))
#define cpu_online_mask   (static_cast<const struct cpumask *>(&cpu_online_bits))
#define cpu_present_mask  (static_cast<const struct cpumask *>(&cpu_present_bits))
#define cpu_active_mask   (static_cast<const struct cpumask *>(&cpu_active_bits))
#define cpu_all_mask      (&cpu_all_bits)
#define cpumask_of(cpu)   (&cpu_single_bits[(cpu)])


/* Atomic, with the processor's bit operations (host tests of pure code: the compiler's atomics). */
static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp)
{
#ifndef VEXOR_HOST_TEST
	set_bit(cpu, dstp->bits);
#else
	__atomic_fetch_or(&dstp->bits[cpu / BITS_PER_LONG], 1UL << (cpu % BITS_PER_LONG), __ATOMIC_RELAXED);
#endif
}

static inline void cpumask_clear_cpu(unsigned int cpu, struct cpumask *dstp)
{
#ifndef VEXOR_HOST_TEST
	clear_bit(cpu, dstp->bits);
#else
	__atomic_fetch_and(&dstp->bits[cpu / BITS_PER_LONG], ~(1UL << (cpu % BITS_PER_LONG)),
			   __ATOMIC_RELAXED);
#endif
}

static inline bool cpumask_test_cpu(unsigned int cpu, const struct cpumask *cpumask)
{
	return (cpumask->bits[cpu / BITS_PER_LONG] >> (cpu % BITS_PER_LONG)) & 1;
}

static inline void cpumask_clear(struct cpumask *dstp)
{
	bitmap_zero(dstp->bits, NR_CPUS);
}

static inline unsigned int cpumask_first(const struct cpumask *srcp)
{
	return static_cast<unsigned int>(find_first_bit(srcp->bits, nr_cpu_ids));
}

/* The first CPU above n (n = -1 starts the walk). */
static inline unsigned int cpumask_next(int n, const struct cpumask *srcp)
{
	return static_cast<unsigned int>(find_next_bit(srcp->bits, nr_cpu_ids, static_cast<unsigned long>(n + 1)));
}

static inline unsigned int cpumask_weight(const struct cpumask *srcp)
{
	return static_cast<unsigned int>(bitmap_weight(srcp->bits, nr_cpu_ids));
}

static inline bool cpumask_empty(const struct cpumask *srcp)
{
	return bitmap_empty(srcp->bits, nr_cpu_ids);
}

static inline void cpumask_setall(struct cpumask *dstp)
{
	bitmap_fill(dstp->bits, nr_cpu_ids);
}

static inline void cpumask_copy(struct cpumask *dstp, const struct cpumask *srcp)
{
	bitmap_copy(dstp->bits, srcp->bits, NR_CPUS);
}

/* The and/andnot forms return whether the result has a CPU. */
static inline bool cpumask_and(struct cpumask *dstp, const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_and(dstp->bits, src1p->bits, src2p->bits, nr_cpu_ids) != 0;
}

static inline void cpumask_or(struct cpumask *dstp, const struct cpumask *src1p, const struct cpumask *src2p)
{
	bitmap_or(dstp->bits, src1p->bits, src2p->bits, nr_cpu_ids);
}

static inline bool cpumask_andnot(struct cpumask *dstp, const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_andnot(dstp->bits, src1p->bits, src2p->bits, nr_cpu_ids) != 0;
}

static inline bool cpumask_equal(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_equal(src1p->bits, src2p->bits, nr_cpu_ids) != 0;
}

static inline bool cpumask_intersects(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_intersects(src1p->bits, src2p->bits, nr_cpu_ids) != 0;
}

/* Every CPU of src1p is in src2p. */
static inline bool cpumask_subset(const struct cpumask *src1p, const struct cpumask *src2p)
{
	return bitmap_subset(src1p->bits, src2p->bits, nr_cpu_ids) != 0;
}

#define for_each_cpu(cpu, mask)                                         \
	for ((cpu) = -1; (cpu) = static_cast<int>(cpumask_next((cpu), (mask))), \
	     static_cast<unsigned int>(cpu) < nr_cpu_ids;)

#define for_each_cpu_and(cpu, mask, and_mask)                                 \
	for ((cpu) = -1; (cpu) = cpumask_next_and((cpu), (mask), (and_mask)), \
	     static_cast<unsigned int>(cpu) < nr_cpu_ids;)

#define for_each_possible_cpu(cpu) for_each_cpu((cpu), cpu_possible_mask)
#define for_each_online_cpu(cpu)   for_each_cpu((cpu), cpu_online_mask)
#define for_each_present_cpu(cpu)  for_each_cpu((cpu), cpu_present_mask)

static inline unsigned int num_online_cpus(void)
{
	return cpumask_weight(cpu_online_mask);
}

static inline bool cpu_online(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_online_mask);
}

static inline bool cpu_possible(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_possible_mask);
}

static inline bool cpu_active(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_active_mask);
}

static inline unsigned int num_active_cpus(void)
{
	return cpumask_weight(cpu_active_mask);
}
