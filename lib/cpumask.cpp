/*
 * The system CPU masks and the CPU-mask searches that are not one bitmap
 * call.  nr_cpu_ids starts at the configured maximum; start-up lowers it
 * when fewer CPU numbers exist.
 */
#include <vexor/cpumask.h>

unsigned int nr_cpu_ids = NR_CPUS;

struct cpumask cpu_possible_bits;
struct cpumask cpu_online_bits;
struct cpumask cpu_present_bits;
struct cpumask cpu_active_bits;

const struct cpumask cpu_all_bits = { { (1UL << NR_CPUS) - 1 } };
const struct cpumask cpu_single_bits[NR_CPUS] = { { { 1UL << 0 } }, { { 1UL << 1 } } };
static_assert(NR_CPUS == 2, "one single-CPU mask per CPU");

int cpumask_next_and(int n, const struct cpumask *src1p, const struct cpumask *src2p)
{
	while ((n = static_cast<int>(cpumask_next(n, src1p))) < static_cast<int>(nr_cpu_ids))
		if (cpumask_test_cpu(static_cast<unsigned int>(n), src2p))
			break;
	return n;
}

int cpumask_any_but(const struct cpumask *mask, unsigned int cpu)
{
	unsigned int i;

	for (i = cpumask_first(mask); i < nr_cpu_ids; i = cpumask_next(static_cast<int>(i), mask))
		if (i != cpu)
			break;
	return static_cast<int>(i);
}

/* One memory node here, so node selects nothing: the i-th online CPU, wrapping. */
unsigned int cpumask_local_spread(unsigned int i, int node)
{
	unsigned int online = num_online_cpus();
	int cpu;

	if (!online)
		return 0;
	i %= online;
	for_each_online_cpu(cpu)
		if (i-- == 0)
			return static_cast<unsigned int>(cpu);
	return 0;
}
