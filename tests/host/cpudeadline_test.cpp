// The deadline heap against a model: random inserts, moves and removals
// over many CPU numbers keep the max-heap order, the CPU-to-position index
// and the free mask; the search answers as the model does.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <signal.h>

#define sigset_t vx_sigset_t
#include <vexor/sched.h>
#include "../../kernel/sched/cpudeadline.h"
#include "host_kmalloc.h"

extern "C" [[noreturn]] void __vexor_bug(const char *file, int line)
{
	fprintf(stderr, "BUG at %s:%d\n", file, line);
	abort();
}

namespace {
int warnings;
}

extern "C" void warn_slowpath_null(const char *file, int line)
{
	fprintf(stderr, "WARNING: at %s:%d\n", file, line);
	warnings++;
}

extern "C" void warn_slowpath_fmt(const char *file, int line, const char *, ...)
{
	warn_slowpath_null(file, line);
}

namespace {

bool before(uint64_t a, uint64_t b) { return (int64_t)(a - b) < 0; }

// The host's CPU masks hold a whole word, so the heap can be tried on more
// CPU numbers than the two of the target.
constexpr unsigned int kCpus = 13;

struct CpuDl : ::testing::Test {
	struct cpudl cp;
	struct task_struct task {};
	std::map<int, uint64_t> model; // CPU -> earliest deadline

	void SetUp() override
	{
		nr_cpu_ids = kCpus;
		cpumask_clear(&cpu_possible_bits);
		cpumask_clear(&cpu_present_bits);
		for (unsigned int c = 0; c < kCpus; c++) {
			cpumask_set_cpu(c, &cpu_possible_bits);
			cpumask_set_cpu(c, &cpu_present_bits);
		}
		host_kmalloc::fail_after(-1);
		warnings = 0;
		ASSERT_EQ(cpudl_init(&cp), 0);
		for (unsigned int c = 0; c < kCpus; c++)
			cpudl_set_freecpu(&cp, (int)c);
		allow_all();
	}
	void TearDown() override
	{
		cpudl_cleanup(&cp);
		nr_cpu_ids = 2;
		EXPECT_EQ(warnings, 0);
	}

	void allow_all()
	{
		cpumask_clear(&task.cpus_allowed);
		for (unsigned int c = 0; c < kCpus; c++)
			cpumask_set_cpu(c, &task.cpus_allowed);
	}

	void set(int cpu, uint64_t dl)
	{
		cpudl_set(&cp, cpu, dl, 1);
		model[cpu] = dl;
	}
	void clear(int cpu)
	{
		cpudl_set(&cp, cpu, 0, 0);
		model.erase(cpu);
	}

	// Heap order, index consistency and the free mask against the model.
	void check()
	{
		ASSERT_EQ(cp.size, (int)model.size());
		for (int i = 1; i < cp.size; i++)
			ASSERT_FALSE(before(cp.elements[(i - 1) / 2].dl, cp.elements[i].dl)) << "position " << i;
		for (unsigned int c = 0; c < kCpus; c++) {
			auto it = model.find((int)c);
			if (it == model.end()) {
				ASSERT_EQ(cp.elements[c].idx, IDX_INVALID) << c;
				ASSERT_TRUE(cpumask_test_cpu(c, &cp.free_cpus)) << c;
				continue;
			}
			int idx = cp.elements[c].idx;
			ASSERT_TRUE(idx >= 0 && idx < cp.size) << c;
			ASSERT_EQ(cp.elements[idx].cpu, (int)c);
			ASSERT_EQ(cp.elements[idx].dl, it->second);
			ASSERT_FALSE(cpumask_test_cpu(c, &cp.free_cpus)) << c;
		}
	}

	// What the search must answer with no free CPU allowed: the CPU with the
	// latest deadline if the task may run there and is earlier than it.
	int model_find(uint64_t deadline)
	{
		if (model.empty())
			return -1;
		uint64_t latest = 0;
		bool first = true;
		for (auto [cpu, dl] : model)
			if (first || before(latest, dl)) {
				latest = dl;
				first = false;
			}
		int top = cp.elements[0].cpu;
		EXPECT_EQ(model[top], latest);
		if (!cpumask_test_cpu((unsigned int)top, &task.cpus_allowed) || !before(deadline, latest))
			return -1;
		return top;
	}
};

TEST_F(CpuDl, RandomOperationsKeepTheHeapAgainstAModel)
{
	std::mt19937 rng(1234);
	// Deadlines near the wrap of the 64-bit clock: the order is by difference.
	const uint64_t base = ~0ULL - 5000;
	for (int step = 0; step < 20000; step++) {
		int cpu = (int)(rng() % kCpus);
		unsigned int op = rng() % 4;
		if (op == 0)
			clear(cpu);
		else
			set(cpu, base + rng() % 10000);
		ASSERT_NO_FATAL_FAILURE(check()) << "step " << step;

		uint64_t dl = base + rng() % 10000;
		task.dl.deadline = dl;
		// Without a mask only the heap answers.
		ASSERT_EQ(cpudl_find(&cp, &task, nullptr), model_find(dl)) << "step " << step;
		// With a mask a free allowed CPU wins: the first one.
		struct cpumask later;
		int got = cpudl_find(&cp, &task, &later);
		if (model.size() < kCpus) {
			int first_free = -1;
			for (unsigned int c = 0; c < kCpus && first_free < 0; c++)
				if (!model.count((int)c))
					first_free = (int)c;
			ASSERT_EQ(got, first_free);
			for (unsigned int c = 0; c < kCpus; c++)
				ASSERT_EQ(cpumask_test_cpu(c, &later), !model.count((int)c)) << c;
		} else {
			ASSERT_EQ(got, model_find(dl));
			if (got >= 0) {
				ASSERT_TRUE(cpumask_test_cpu((unsigned int)got, &later));
			}
		}
	}
}

TEST_F(CpuDl, TwoCpusLatestDeadlineOnTop)
{
	nr_cpu_ids = 2;
	set(0, 100);
	set(1, 200);
	for (unsigned int c = 2; c < kCpus; c++)
		cpudl_clear_freecpu(&cp, (int)c);
	EXPECT_EQ(cp.elements[0].cpu, 1);
	task.dl.deadline = 150;
	struct cpumask later;
	EXPECT_EQ(cpudl_find(&cp, &task, &later), 1);
	EXPECT_TRUE(cpumask_test_cpu(1, &later));
	task.dl.deadline = 250;
	EXPECT_EQ(cpudl_find(&cp, &task, &later), -1);
	// Not allowed on CPU 1: nothing, even for an early task.
	cpumask_clear_cpu(1, &task.cpus_allowed);
	task.dl.deadline = 50;
	EXPECT_EQ(cpudl_find(&cp, &task, nullptr), -1);
	model.clear();
	cpudl_set(&cp, 0, 0, 0);
	cpudl_set(&cp, 1, 0, 0);
}

TEST_F(CpuDl, BothCpusFreeGivesTheFirstAllowedOne)
{
	nr_cpu_ids = 2;
	struct cpumask later;
	task.dl.deadline = 10;
	EXPECT_EQ(cpudl_find(&cp, &task, &later), 0);
	cpumask_clear_cpu(0, &task.cpus_allowed);
	EXPECT_EQ(cpudl_find(&cp, &task, &later), 1);
}

TEST_F(CpuDl, RemovingAnAbsentCpuChangesNothing)
{
	set(3, 70);
	clear(5);
	ASSERT_NO_FATAL_FAILURE(check());
	EXPECT_EQ(cp.size, 1);
}

// The last removal leaves its entry at position 0 of an empty heap: the
// search must not offer that CPU.
TEST_F(CpuDl, EmptiedHeapOffersNoCpu)
{
	set(4, 900);
	clear(4);
	ASSERT_NO_FATAL_FAILURE(check());
	task.dl.deadline = 10;
	EXPECT_EQ(cpudl_find(&cp, &task, nullptr), -1);
}

TEST(CpuDlInit, AllocationFailureReportsNoMemory)
{
	struct cpudl cp;
	host_kmalloc::fail_after(0);
	EXPECT_EQ(cpudl_init(&cp), -ENOMEM);
	host_kmalloc::fail_after(-1);
}

} // namespace
