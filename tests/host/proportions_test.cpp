// Host tests of the estimators: floating proportions with their period
// aging (single and per-CPU local counters), the per-CPU counter's fold of
// a dead CPU's deltas, moving averages, dynamic queue limits and CPU
// reverse maps, against worked numbers.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>

#include "kernel_services_standin.h"
#include <vexor/average.h>
#include <vexor/cpu.h>
#include <vexor/cpu_rmap.h>
#include <vexor/cpumask.h>
#include <vexor/dynamic_queue_limits.h>
#include <vexor/flex_proportions.h>
#include <vexor/jiffies.h>
#include <vexor/notifier.h>
#include <vexor/percpu.h>
#include <vexor/percpu_counter.h>
#include <asm/smp.h>

extern "C" {
void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t) { return __alloc_percpu(size, align); }
volatile unsigned long jiffies;
struct cpumask cpu_sibling_map[NR_CPUS];
struct cpumask cpu_core_map[NR_CPUS];
int irq_set_affinity_notifier(unsigned int, struct irq_affinity_notify *) { return -EINVAL; }
int printk(const char *, ...) { return 0; }
int percpu_counter_hotcpu_callback(struct notifier *nb, unsigned long action, void *hcpu);
}

namespace {

struct two_cpus {
	two_cpus()
	{
		cpumask_set_cpu(0, &cpu_possible_bits);
		cpumask_set_cpu(1, &cpu_possible_bits);
		cpumask_set_cpu(0, &cpu_online_bits);
		cpumask_set_cpu(1, &cpu_online_bits);
		nr_cpu_ids = 2;
	}
};

class Props : public ::testing::Test, two_cpus {
protected:
	fprop_global p;
	void SetUp() override { ASSERT_EQ(fprop_global_init(&p, GFP_KERNEL), 0); }
	void TearDown() override { fprop_global_destroy(&p); }
	s64 global() { return percpu_counter_sum(&p.events); }
};

TEST_F(Props, NewPeriodHalvesTheGlobalEvents)
{
	EXPECT_EQ(global(), 1) << "a global count starts at 1";
	EXPECT_FALSE(fprop_new_period(&p, 1)) << "a sum of 1 is not aged";
	EXPECT_EQ(p.period, 0u);
	EXPECT_EQ(global(), 1);

	percpu_counter_add(&p.events, 100);	/* 101 */
	EXPECT_TRUE(fprop_new_period(&p, 1));
	EXPECT_EQ(global(), 50) << "half, rounded down";
	EXPECT_EQ(p.period, 1u);
	EXPECT_TRUE(fprop_new_period(&p, 3));
	EXPECT_EQ(global(), 6);
	EXPECT_EQ(p.period, 4u);
	EXPECT_TRUE(fprop_new_period(&p, 64));
	EXPECT_EQ(global(), 0) << "64 periods or more remove everything";
	EXPECT_EQ(p.period, 68u);
	EXPECT_FALSE(fprop_new_period(&p, 1));
}

TEST_F(Props, SingleCounterCatchesUpWithMissedPeriods)
{
	fprop_local_single l;
	ASSERT_EQ(fprop_local_init_single(&l), 0);
	for (int k = 0; k < 80; k++)
		__fprop_inc_single(&p, &l);
	EXPECT_EQ(l.events, 80ul);
	EXPECT_EQ(global(), 81);

	fprop_new_period(&p, 3);
	unsigned long num, den;
	fprop_fraction_single(&p, &l, &num, &den);
	EXPECT_EQ(l.events, 10ul) << "3 periods behind: divided by 8";
	EXPECT_EQ(l.period, 3u);
	EXPECT_EQ(num, 10ul);
	EXPECT_EQ(den, 10ul) << "the global total (10) is not above the local count";

	for (int k = 0; k < 9; k++)
		__fprop_inc_single(&p, &l);
	fprop_new_period(&p, 40);
	__fprop_inc_single(&p, &l);
	EXPECT_EQ(l.events, 1ul) << "40 periods behind: reset before the new event";
	EXPECT_EQ(l.period, 43u);
	fprop_local_destroy_single(&l);
}

// The numerator never exceeds the denominator and the denominator is never
// 0, although the approximate global count can fall below the local one.
TEST_F(Props, FractionIsAlwaysProper)
{
	fprop_local_single l;
	fprop_local_percpu lp;
	ASSERT_EQ(fprop_local_init_single(&l), 0);
	ASSERT_EQ(fprop_local_init_percpu(&lp, GFP_KERNEL), 0);
	unsigned long num, den;
	fprop_new_period(&p, 64);
	percpu_counter_set(&p.events, 0);
	fprop_fraction_single(&p, &l, &num, &den);
	EXPECT_EQ(num, 0ul);
	EXPECT_EQ(den, 1ul);
	fprop_fraction_percpu(&p, &lp, &num, &den);
	EXPECT_EQ(num, 0ul);
	EXPECT_EQ(den, 1ul);

	l.events = 50;
	percpu_counter_set(&p.events, 20);
	fprop_fraction_single(&p, &l, &num, &den);
	EXPECT_EQ(num, 50ul);
	EXPECT_EQ(den, 50ul);
	percpu_counter_set(&p.events, -5);
	fprop_fraction_single(&p, &l, &num, &den);
	EXPECT_EQ(den, 50ul);
	fprop_local_destroy_percpu(&lp);
}

TEST_F(Props, PercpuCounterAgesAndCapsItsShare)
{
	fprop_local_percpu a, b;
	ASSERT_EQ(fprop_local_init_percpu(&a, GFP_KERNEL), 0);
	ASSERT_EQ(fprop_local_init_percpu(&b, GFP_KERNEL), 0);
	for (int k = 0; k < 300; k++)
		__fprop_inc_percpu(&p, &a);
	for (int k = 0; k < 100; k++)
		__fprop_inc_percpu(&p, &b);
	EXPECT_EQ(percpu_counter_sum(&a.events), 300);
	/* The local batch is 16 on two CPU ids: the total lags by less than that. */
	EXPECT_GT(percpu_counter_read(&a.events), 300 - 16);

	fprop_new_period(&p, 2);
	unsigned long num, den;
	fprop_fraction_percpu(&p, &a, &num, &den);
	/*
	 * 300 events sit as a total of 288 and a delta of 12; a large count is
	 * aged from its total: 288 - 288 / 4 comes off, the delta stays.
	 */
	EXPECT_EQ(percpu_counter_sum(&a.events), 300 - (288 - 72));
	EXPECT_EQ(num, 84ul);
	EXPECT_EQ(den, 100ul);

	/* A type over its cap is not counted; under it, it is. */
	__fprop_inc_percpu_max(&p, &a, FPROP_FRAC_BASE / 2);
	EXPECT_EQ(percpu_counter_sum(&a.events), 84);
	fprop_fraction_percpu(&p, &b, &num, &den);
	EXPECT_EQ(percpu_counter_sum(&b.events), 100 - (96 - 24));
	__fprop_inc_percpu_max(&p, &b, FPROP_FRAC_BASE / 2);
	EXPECT_EQ(percpu_counter_sum(&b.events), 29);
	__fprop_inc_percpu_max(&p, &a, FPROP_FRAC_BASE);
	EXPECT_EQ(percpu_counter_sum(&a.events), 85);

	/* A small count (below CPU ids x batch) is halved from its exact sum. */
	fprop_new_period(&p, 1);
	fprop_fraction_percpu(&p, &b, &num, &den);
	EXPECT_EQ(percpu_counter_sum(&b.events), 14);
	fprop_new_period(&p, 33);
	fprop_fraction_percpu(&p, &b, &num, &den);
	EXPECT_EQ(percpu_counter_sum(&b.events), 0);
	fprop_local_destroy_percpu(&a);
	fprop_local_destroy_percpu(&b);
}

class Counter : public ::testing::Test, two_cpus {};

// A CPU going away leaves its delta in the total; nothing is lost or counted twice.
TEST_F(Counter, DeadCpuDeltaIsFolded)
{
	percpu_counter c;
	ASSERT_EQ(percpu_counter_init(&c, 10, GFP_KERNEL), 0);
	*per_cpu_ptr(c.counters, 1) = 7;
	EXPECT_EQ(percpu_counter_sum(&c), 17);
	cpumask_clear_cpu(1, &cpu_online_bits);
	EXPECT_EQ(percpu_counter_sum(&c), 10) << "offline CPUs are not summed";
	EXPECT_EQ(percpu_counter_hotcpu_callback(nullptr, CPU_DEAD, reinterpret_cast<void *>(1ul)), NOTIFY_OK);
	EXPECT_EQ(percpu_counter_read(&c), 17);
	EXPECT_EQ(*per_cpu_ptr(c.counters, 1), 0);
	EXPECT_EQ(percpu_counter_batch, 32);
	cpumask_set_cpu(1, &cpu_online_bits);
	*per_cpu_ptr(c.counters, 1) = -3;
	EXPECT_EQ(percpu_counter_hotcpu_callback(nullptr, CPU_DEAD_FROZEN, reinterpret_cast<void *>(1ul)), NOTIFY_OK);
	EXPECT_EQ(percpu_counter_read(&c), 14);
	EXPECT_EQ(percpu_counter_hotcpu_callback(nullptr, CPU_ONLINE, reinterpret_cast<void *>(1ul)), NOTIFY_OK);
	EXPECT_EQ(percpu_counter_read(&c), 14);
	percpu_counter_destroy(&c);
}

TEST(Ewma, WorkedNumbers)
{
	ewma avg;
	ewma_init(&avg, 1024, 8);
	EXPECT_EQ(avg.factor, 10ul);
	EXPECT_EQ(avg.weight, 3ul);
	for (int k = 0; k < 3; k++) {
		ewma_add(&avg, 100);
		EXPECT_EQ(avg.internal, 102400ul);
	}
	EXPECT_EQ(ewma_read(&avg), 100ul);
	ewma_add(&avg, 900);	/* an eighth of the way to 900 */
	EXPECT_EQ(ewma_read(&avg), 200ul);
	size_t warned = standin::warnings.size();
	ewma_init(&avg, 1000, 8);
	EXPECT_EQ(standin::warnings.size(), warned + 1);
}

TEST(Dql, StarvedQueueGrowsAndSlackShrinks)
{
	dql q;
	jiffies = 1000;
	ASSERT_EQ(dql_init(&q, 10), 0);
	EXPECT_EQ(q.max_limit, 0x70000000u);
	EXPECT_EQ(q.limit, 0u);
	EXPECT_EQ(dql_avail(&q), 0);

	/* Over a zero limit and then emptied: starved; the limit grows by what completed. */
	dql_queued(&q, 1000);
	dql_completed(&q, 1000);
	EXPECT_EQ(q.limit, 1000u);
	EXPECT_EQ(q.adj_limit, 2000u);
	EXPECT_EQ(dql_avail(&q), 1000);

	/* Again over the limit (by 500), and empty at completion: 1500 beyond the previous total. */
	dql_queued(&q, 1500);
	dql_completed(&q, 1500);
	EXPECT_EQ(q.limit, 1000u + 1500u);

	/* Busy and under the limit: the least slack over the hold time comes off. */
	dql_queued(&q, 400);
	dql_queued(&q, 400);
	dql_queued(&q, 400);
	dql_completed(&q, 400);	/* nothing was in progress before: no slack measured */
	EXPECT_EQ(q.lowest_slack, 0xffffffffu);
	dql_queued(&q, 400);
	jiffies = jiffies + 5;
	dql_completed(&q, 400);
	EXPECT_EQ(q.lowest_slack, 2500u - 2 * 400u);
	EXPECT_EQ(q.limit, 2500u) << "within the hold time";
	dql_queued(&q, 400);
	jiffies = jiffies + 20;
	dql_completed(&q, 400);
	EXPECT_EQ(q.limit, 2500u - 1700u);
	EXPECT_EQ(q.lowest_slack, 0xffffffffu);

	dql_reset(&q);
	EXPECT_EQ(q.num_queued, 0u);
	EXPECT_EQ(q.limit, 0u);
}

TEST(CpuRmap, RotaThenNearestByTopology)
{
	two_cpus cpus;
	cpumask_clear(&cpu_sibling_map[0]);
	cpumask_set_cpu(0, &cpu_sibling_map[0]);
	cpumask_set_cpu(1, &cpu_sibling_map[0]);
	cpu_sibling_map[1] = cpu_sibling_map[0];
	cpu_core_map[0] = cpu_core_map[1] = cpu_sibling_map[0];

	cpu_rmap *m = alloc_cpu_rmap(3, GFP_KERNEL);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->near[0].index, 0);
	EXPECT_EQ(m->near[1].index, 1);
	EXPECT_EQ(m->near[0].dist, CPU_RMAP_DIST_INF);
	EXPECT_EQ(m->near[1].dist, CPU_RMAP_DIST_INF);
	int objs[3];
	for (int k = 0; k < 3; k++)
		EXPECT_EQ(cpu_rmap_add(m, &objs[k]), k);

	struct cpumask only1;
	cpumask_clear(&only1);
	cpumask_set_cpu(1, &only1);
	EXPECT_EQ(cpu_rmap_update(m, 2, &only1), 0);
	EXPECT_EQ(m->near[1].index, 2);
	EXPECT_EQ(m->near[1].dist, 0);
	EXPECT_EQ(m->near[0].index, 2) << "the sibling thread takes it at distance 1";
	EXPECT_EQ(m->near[0].dist, 1);
	EXPECT_EQ(cpu_rmap_lookup_obj(m, 0), &objs[2]);

	struct cpumask only0;
	cpumask_clear(&only0);
	cpumask_set_cpu(0, &only0);
	EXPECT_EQ(cpu_rmap_update(m, 0, &only0), 0);
	EXPECT_EQ(m->near[0].index, 0);
	EXPECT_EQ(m->near[0].dist, 0);
	EXPECT_EQ(m->near[1].index, 2);
	EXPECT_EQ(m->near[1].dist, 0);

	EXPECT_EQ(alloc_cpu_rmap(0x10000, GFP_KERNEL), nullptr);
	EXPECT_EQ(cpu_rmap_put(m), 1);
}

// Regression: a glue whose notifier could not be registered stayed in the
// map after it was freed, and freeing the map then read it.
TEST(CpuRmap, FailedIrqAddLeavesNoFreedGlue)
{
	two_cpus cpus;
	cpu_rmap *m = alloc_irq_cpu_rmap(2);
	ASSERT_NE(m, nullptr);
	long live = standin::live_objects;
	EXPECT_EQ(irq_cpu_rmap_add(m, 5), -EINVAL);
	EXPECT_EQ(m->used, 0);
	EXPECT_EQ(atomic_read(&m->refcount), 1);
	EXPECT_EQ(standin::live_objects, live);
	free_irq_cpu_rmap(m);
}

} // namespace
