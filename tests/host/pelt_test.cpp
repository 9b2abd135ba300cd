// Load-tracking and virtual-time arithmetic against a floating-point model.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <signal.h>

#define sigset_t vx_sigset_t
#include <vexor/sched.h>
#include "../../kernel/sched/pelt.h"

namespace {

const double y = std::pow(0.5, 1.0 / 32);

TEST(Pelt, TablesMatchTheGeometricSeries)
{
	for (int n = 0; n < LOAD_AVG_PERIOD; n++) {
		double want = std::pow(y, n) * 4294967296.0;
		EXPECT_NEAR(runnable_avg_yN_inv[n], want, 2.0) << n;
	}
	// Each sum is the previous one plus a full period, decayed and truncated.
	double sum = 0;
	for (int n = 0; n <= LOAD_AVG_PERIOD; n++) {
		EXPECT_EQ(runnable_avg_yN_sum[n], (u32)sum) << n;
		sum = std::floor(((u32)sum + 1024) * y);
	}
}

TEST(Pelt, DecayLoadFollowsYToTheN)
{
	const uint64_t vals[] = { 1, 1024, 47742, 88761, 0xFFFFFFFFu };
	const uint64_t ns[] = { 0, 1, 5, 31, 32, 33, 64, 100, 345, 1000, 2016 };
	for (uint64_t v : vals)
		for (uint64_t n : ns) {
			double want = (double)v * std::pow(y, (double)n);
			double got = (double)decay_load(v, n);
			// Truncation at the shift and the table's rounding: a few units at most.
			EXPECT_LE(got, want + 1.0) << v << " " << n;
			EXPECT_GE(got, want * (1 - 1e-6) - 3.0) << v << " " << n;
		}
	EXPECT_EQ(decay_load(12345, 0), 12345u);
	EXPECT_EQ(decay_load(0xFFFFFFFFu, 2017), 0u);
	EXPECT_EQ(decay_load(1000, 32), 499u);
	EXPECT_EQ(decay_load(1u << 20, 64), (1u << 18) - 1);
}

TEST(Pelt, RunnableContribSumsWholePeriods)
{
	for (uint64_t n : { 0, 1, 10, 32, 33, 40, 63, 64, 65, 100, 200, 344 }) {
		double sum = 0;
		for (uint64_t k = 1; k <= n; k++)
			sum += 1024 * std::pow(y, (double)k);
		EXPECT_NEAR(__compute_runnable_contrib(n), sum, sum * 0.002 + 2) << n;
	}
	EXPECT_EQ(__compute_runnable_contrib(345), (u32)LOAD_AVG_MAX);
	EXPECT_EQ(__compute_runnable_contrib(100000), (u32)LOAD_AVG_MAX);
	// Monotonic up to the limit.
	for (uint64_t n = 1; n < 400; n++)
		EXPECT_GE(__compute_runnable_contrib(n), __compute_runnable_contrib(n - 1)) << n;
}

struct sched_avg fresh_avg()
{
	struct sched_avg sa = {};
	return sa;
}

TEST(Pelt, AlwaysRunnableTaskApproachesTheMaximum)
{
	struct sched_avg sa = fresh_avg();
	uint64_t now = 0;
	// 2 s in irregular steps, crossing many period boundaries.
	for (int i = 0; i < 4000; i++) {
		now += 500000 + (uint64_t)(i % 7) * 1000;
		__update_entity_runnable_avg(now, &sa, true, true);
	}
	EXPECT_NEAR(sa.runnable_avg_sum, LOAD_AVG_MAX, 1100);
	EXPECT_EQ(sa.runnable_avg_sum, sa.avg_period);
	EXPECT_EQ(sa.running_avg_sum, sa.avg_period);
	uint64_t contrib = (uint64_t)sa.runnable_avg_sum * 1024 / (sa.avg_period + 1);
	EXPECT_GE(contrib, 1023u);
}

TEST(Pelt, EntityStepMatchesFloatModel)
{
	// Runnable half the time in 4 ms bursts; the float model sums units with y per period.
	struct sched_avg sa = fresh_avg();
	double runnable = 0, period = 0;
	uint64_t now = 0, unit = 0;
	for (int step = 0; step < 400; step++) {
		bool run = (step / 4) % 2 == 0;
		now += 1048576; // one period of 1024 units
		__update_entity_runnable_avg(now, &sa, run, false);
		// A period's units are added, then decayed once the period is over.
		for (int u = 0; u < 1024; u++, unit++) {
			runnable += run ? 1 : 0;
			period += 1;
			if (unit % 1024 == 1023) {
				runnable *= y;
				period *= y;
			}
		}
	}
	EXPECT_NEAR(sa.avg_period, period, period * 0.005);
	EXPECT_NEAR(sa.runnable_avg_sum, runnable, period * 0.005);
	EXPECT_EQ(sa.running_avg_sum, 0u);
}

// Regression: updates far more often than once a period must not decay the
// history at every step (a busy task would show a fraction of its load).
TEST(Pelt, FrequentUpdatesOfABusyTaskStillReachTheMaximum)
{
	for (uint64_t step : { 1000ull, 100000ull, 500000ull, 1000000ull, 4000000ull, 10000000ull }) {
		struct sched_avg sa = fresh_avg();
		for (uint64_t now = step; now <= 2000000000ull; now += step)
			__update_entity_runnable_avg(now, &sa, true, true);
		EXPECT_NEAR(sa.runnable_avg_sum, LOAD_AVG_MAX, 1100) << step;
		EXPECT_NEAR(sa.running_avg_sum, LOAD_AVG_MAX, 1100) << step;
	}
}

TEST(Pelt, ClockGoingBackOnlyRestartsTheInterval)
{
	struct sched_avg sa = fresh_avg();
	sa.last_runnable_update = 5000000;
	sa.runnable_avg_sum = 700;
	sa.avg_period = 900;
	EXPECT_FALSE(__update_entity_runnable_avg(4000000, &sa, true, true));
	EXPECT_EQ(sa.last_runnable_update, 4000000u);
	EXPECT_EQ(sa.runnable_avg_sum, 700u);
	EXPECT_EQ(sa.avg_period, 900u);
	// Less than one unit: nothing moves, not even the stamp.
	EXPECT_FALSE(__update_entity_runnable_avg(4000500, &sa, true, true));
	EXPECT_EQ(sa.last_runnable_update, 4000000u);
}

TEST(Pelt, LongSleepDecaysToZero)
{
	struct sched_avg sa = fresh_avg();
	sa.runnable_avg_sum = sa.avg_period = LOAD_AVG_MAX;
	sa.running_avg_sum = LOAD_AVG_MAX;
	EXPECT_TRUE(__update_entity_runnable_avg(2017ull * 1048576, &sa, false, false));
	EXPECT_EQ(sa.runnable_avg_sum, 0u);
	EXPECT_EQ(sa.running_avg_sum, 0u);
}

TEST(CpuLoad, MissedTickDecay)
{
	struct { unsigned long load, missed; int idx; unsigned long want; } cases[] = {
		{ 1000, 0, 1, 1000 }, { 1000, 3, 1, 125 }, { 1000, 8, 1, 0 },
		{ 1000, 32, 2, 0 },   { 1000, 1, 2, 750 }, { 1000, 3, 2, 421 },
		{ 1000, 127, 4, 0 },  { 1000, 128, 4, 0 }, { 1000, 2, 4, 875 },
		{ 1000, 64, 3, 0 },   { 1000, 5, 3, 512 },
	};
	for (auto &c : cases)
		EXPECT_EQ(decay_load_missed(c.load, c.missed, c.idx), c.want)
			<< c.load << " " << c.missed << " " << c.idx;
}

// The nice-level weights and their inverses.
const unsigned long weights[40] = {
	88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
	9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
	1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
	110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

TEST(CalcDelta, ScalesByWeightRatioForEveryNiceLevel)
{
	const uint64_t deltas[] = { 1, 1000, 1000000, 6000000, 4000000000ull, 1ull << 40 };
	for (unsigned long w : weights) {
		for (uint64_t d : deltas) {
			struct load_weight lw = { w, 0 };
			// 2^32 / weight is truncated: results sit a few parts in 10^5 low.
			long double want = (long double)d * 1024 / w;
			long double got = (long double)__calc_delta(d, 1024, &lw);
			EXPECT_NEAR((double)got, (double)want, (double)(want * 3e-5L + 2)) << w << " " << d;
			EXPECT_EQ(lw.inv_weight, (u32)(0xFFFFFFFFu / w));
		}
	}
	// A share of a summed queue weight, and a numerator heavier than the
	// denominator, whose product with the inverse overflows 32 bits.
	struct load_weight total = { 3 * 88761, 0 };
	EXPECT_NEAR((double)__calc_delta(12000000, 88761, &total), 4000000.0, 150.0);
	struct load_weight light = { 1024, 0 };
	EXPECT_NEAR((double)__calc_delta(1000000, 88761, &light), 86680664.0, 100.0);
	EXPECT_NEAR((double)__calc_delta(1ull << 40, 88761, &light), 88761.0 * (1ull << 30), 1e8);
	// A zero weight gets the largest inverse rather than a division by zero.
	struct load_weight zero = { 0, 0 };
	__calc_delta(10, 1024, &zero);
	EXPECT_EQ(zero.inv_weight, 0xFFFFFFFFu);
}

} // namespace
