/*
 * Tests of the root domains and scheduling domains on the running system
 * (both CPUs up): the domain each CPU got at start-up, a partition that
 * leaves CPU 1 out and the rebuild that brings it back, and the relax
 * level of a partition's attributes.
 */
#include <vexor/ktest.h>
#include <vexor/slab.h>
#include "sched.h"

namespace {

/* Both CPUs share one root domain and one two-group domain of the expected shape. */
void expect_default_domains(struct ktest *t, int flags)
{
	struct root_domain *rd = cpu_rq(0)->rd;
	KT_EXPECT(t, rd != &def_root_domain);
	KT_EXPECT(t, cpu_rq(1)->rd == rd);
	KT_EXPECT_EQ(t, rd->span.bits[0], 3ul);
	KT_EXPECT_EQ(t, rd->online.bits[0], 3ul);
	KT_EXPECT_EQ(t, atomic_read(&rd->refcount), 2);

	for (int cpu = 0; cpu < 2; cpu++) {
		struct sched_domain *sd = cpu_rq(cpu)->sd;
		KT_ASSERT(t, sd != nullptr);
		KT_EXPECT_EQ(t, sd->flags, flags);
		KT_EXPECT_EQ(t, sd->span.bits[0], 3ul);
		KT_EXPECT_EQ(t, sd->span_weight, 2u);
		KT_EXPECT_EQ(t, sd->min_interval, 2ul);
		KT_EXPECT_EQ(t, sd->max_interval, 4ul);
		KT_EXPECT_EQ(t, sd->imbalance_pct, 125u);
		KT_EXPECT_EQ(t, sd->busy_factor, 32u);
		KT_EXPECT_EQ(t, sd->cache_nice_tries, 1u);
		KT_EXPECT_EQ(t, sd->busy_idx, 2u);
		KT_EXPECT_EQ(t, sd->idle_idx, 1u);
		KT_EXPECT(t, sd->parent == nullptr && sd->child == nullptr);

		/* The ring starts at the CPU's own group; one group per CPU. */
		struct sched_group *sg = sd->groups;
		KT_EXPECT_EQ(t, sg->cpumask.bits[0], 1ul << cpu);
		KT_EXPECT_EQ(t, sg->next->cpumask.bits[0], 1ul << (1 - cpu));
		KT_EXPECT(t, sg->next->next == sg);
		KT_EXPECT_EQ(t, sg->group_weight, 1u);
		KT_EXPECT(t, sg->sgc->capacity > 0);

		/* No domain shares a cache, so each CPU is its own cache domain. */
		KT_EXPECT(t, per_cpu(sd_llc, cpu) == nullptr);
		KT_EXPECT_EQ(t, per_cpu(sd_llc_id, cpu), cpu);
	}
	/* The other domain's groups are the same two records in the other order. */
	KT_EXPECT(t, cpu_rq(0)->sd->groups == cpu_rq(1)->sd->groups->next);
	KT_EXPECT(t, !cpus_share_cache(0, 1));
}

} // namespace

KTEST(sched_domains, both_cpus_balance_in_one_domain, KTEST_STAGE_LATE)
{
	expect_default_domains(t, 0x102f);
}

KTEST(sched_domains, partition_without_cpu1_and_back, KTEST_STAGE_LATE)
{
	struct cpumask *doms = alloc_sched_domains(1);
	KT_ASSERT(t, doms != nullptr);
	cpumask_clear(&doms[0]);
	cpumask_set_cpu(0, &doms[0]);
	partition_sched_domains(1, doms, nullptr);

	/* CPU 1 is left in the default root domain; CPU 0's lone domain is degenerate and dropped. */
	KT_EXPECT(t, cpu_rq(1)->rd == &def_root_domain);
	KT_EXPECT(t, cpu_rq(1)->sd == nullptr);
	KT_EXPECT(t, cpumask_test_cpu(1, &def_root_domain.online));
	KT_EXPECT(t, cpu_rq(0)->sd == nullptr);
	KT_EXPECT(t, cpu_rq(0)->rd != &def_root_domain);
	KT_EXPECT_EQ(t, cpu_rq(0)->rd->span.bits[0], 1ul);
	KT_EXPECT_EQ(t, cpu_rq(0)->rd->online.bits[0], 1ul);
	KT_EXPECT_EQ(t, per_cpu(sd_llc_id, 1), 1);

	partition_sched_domains(1, nullptr, nullptr);
	KT_EXPECT(t, !cpumask_test_cpu(0, &def_root_domain.online));
	KT_EXPECT(t, !cpumask_test_cpu(1, &def_root_domain.online));
	expect_default_domains(t, 0x102f);
}

KTEST(sched_domains, relax_level_sets_or_keeps_the_wake_flags, KTEST_STAGE_LATE)
{
	static const struct {
		int relax_level;
		int flags;
	} cases[] = {
		{ 0, 0x103f },	/* not below the domain's level 0: wake and new-idle balancing on */
		{ -1, 0x102f },	/* the default: the flags stay as built */
	};
	for (const auto &c : cases) {
		struct cpumask *doms = alloc_sched_domains(1);
		auto *attr = static_cast<struct sched_domain_attr *>(kmalloc(sizeof(struct sched_domain_attr), GFP_KERNEL));
		KT_ASSERT(t, doms != nullptr && attr != nullptr);
		cpumask_copy(&doms[0], cpu_active_mask);
		attr->relax_domain_level = c.relax_level;
		partition_sched_domains(1, doms, attr);
		expect_default_domains(t, c.flags);
	}
	partition_sched_domains(1, nullptr, nullptr);
	expect_default_domains(t, 0x102f);
}
