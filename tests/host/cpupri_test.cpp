// The CPU priority map over two CPUs: level conversion, search order, and
// the counts a set keeps (including the no-change and removal cases).
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <signal.h>

#define sigset_t vx_sigset_t
#include <vexor/sched.h>
#include "../../kernel/sched/cpupri.h"
#include "host_kmalloc.h"

extern "C" [[noreturn]] void __vexor_bug(const char *file, int line)
{
	fprintf(stderr, "BUG at %s:%d\n", file, line);
	abort();
}

namespace {

struct CpuPri : ::testing::Test {
	struct cpupri cp;
	struct task_struct task {};

	void SetUp() override
	{
		cpumask_clear(&cpu_possible_bits);
		cpumask_set_cpu(0, &cpu_possible_bits);
		cpumask_set_cpu(1, &cpu_possible_bits);
		host_kmalloc::fail_after(-1);
		ASSERT_EQ(cpupri_init(&cp), 0);
		cpumask_set_cpu(0, &task.cpus_allowed);
		cpumask_set_cpu(1, &task.cpus_allowed);
	}
	void TearDown() override { cpupri_cleanup(&cp); }

	int count(int level) { return atomic_read(&cp.pri_to_cpu[level].count); }
	int find(int prio, struct cpumask *mask)
	{
		task.prio = prio;
		return cpupri_find(&cp, &task, mask);
	}
};

TEST_F(CpuPri, StartsEmptyAndFindsNothing)
{
	EXPECT_EQ(cp.cpu_to_pri[0], CPUPRI_INVALID);
	EXPECT_EQ(cp.cpu_to_pri[1], CPUPRI_INVALID);
	for (int level = 0; level < CPUPRI_NR_PRIORITIES; level++)
		EXPECT_EQ(count(level), 0) << level;
	struct cpumask m;
	EXPECT_EQ(find(0, &m), 0);
	EXPECT_EQ(find(120, &m), 0);
}

TEST_F(CpuPri, LevelsOfTaskPriorities)
{
	const struct { int prio, level; } cases[] = {
		{MAX_PRIO, 0}, {139, 1}, {100, 1}, {99, 2}, {10, 91}, {0, 101},
	};
	for (auto c : cases) {
		cpupri_set(&cp, 0, c.prio);
		EXPECT_EQ(cp.cpu_to_pri[0], c.level) << c.prio;
		EXPECT_EQ(count(c.level), 1) << c.prio;
		EXPECT_TRUE(cpumask_test_cpu(0, &cp.pri_to_cpu[c.level].mask)) << c.prio;
	}
	cpupri_set(&cp, 0, CPUPRI_INVALID);
	EXPECT_EQ(cp.cpu_to_pri[0], CPUPRI_INVALID);
	EXPECT_EQ(count(101), 0);
	EXPECT_FALSE(cpumask_test_cpu(0, &cp.pri_to_cpu[101].mask));
}

TEST_F(CpuPri, IdleCpuIsFoundBeforeANormalOne)
{
	cpupri_set(&cp, 0, 120);	// normal
	cpupri_set(&cp, 1, MAX_PRIO);	// idle
	struct cpumask m;
	ASSERT_EQ(find(10, &m), 1);
	EXPECT_FALSE(cpumask_test_cpu(0, &m));
	EXPECT_TRUE(cpumask_test_cpu(1, &m));

	// A normal task (level 1) sees only the idle CPU; an idle-level one sees nothing.
	ASSERT_EQ(find(120, &m), 1);
	EXPECT_TRUE(cpumask_test_cpu(1, &m) && !cpumask_test_cpu(0, &m));
	EXPECT_EQ(find(MAX_PRIO, &m), 0);

	// The task's allowed CPUs restrict the answer: pinned to 0, it gets the normal CPU.
	cpumask_clear_cpu(1, &task.cpus_allowed);
	ASSERT_EQ(find(10, &m), 1);
	EXPECT_TRUE(cpumask_test_cpu(0, &m) && !cpumask_test_cpu(1, &m));
	// A CPU at the task's own level or above is never offered.
	cpupri_set(&cp, 0, 10);
	EXPECT_EQ(find(10, nullptr), 0);
	EXPECT_EQ(find(5, nullptr), 1);
}

TEST_F(CpuPri, RepeatedSetKeepsCountsAndMovesBetweenLevels)
{
	cpupri_set(&cp, 1, 50);
	cpupri_set(&cp, 1, 50);
	EXPECT_EQ(count(51), 1);
	cpupri_set(&cp, 0, 50);
	EXPECT_EQ(count(51), 2);
	cpupri_set(&cp, 1, 120);
	EXPECT_EQ(count(51), 1);
	EXPECT_EQ(count(1), 1);
	EXPECT_FALSE(cpumask_test_cpu(1, &cp.pri_to_cpu[51].mask));
	EXPECT_TRUE(cpumask_test_cpu(0, &cp.pri_to_cpu[51].mask));
}

TEST(CpuPriInit, AllocationFailureReportsNoMemory)
{
	struct cpupri cp;
	host_kmalloc::fail_after(0);
	EXPECT_EQ(cpupri_init(&cp), -ENOMEM);
	host_kmalloc::fail_after(-1);
}

} // namespace
