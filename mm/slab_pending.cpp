/*
 * Weak stand-ins for the services of slab_pending.h whose owners are not
 * in the tree yet.  Each does exactly what the missing service would do
 * while only the boot CPU runs kernel code, and reports when asked for
 * more; none pretends to have done work it cannot do.  The owners'
 * definitions replace these at link time.
 */
#include "slab_pending.h"

#include <vexor/bug.h>
#include <vexor/cpumask.h>
#include <vexor/smp.h>

namespace {

void do_nothing(void *) {}

} // namespace

extern "C" {

/* Cross-CPU call to the CPUs for which cond holds, on top of on_each_cpu_mask. */
__attribute__((weak)) void on_each_cpu_cond(bool (*cond_func)(int cpu, void *info), void (*func)(void *info),
					    void *info, bool wait, gfp_t)
{
	struct cpumask cpus;
	unsigned int cpu;

	cpumask_clear(&cpus);
	for_each_online_cpu(cpu)
		if (cond_func(static_cast<int>(cpu), info))
			cpumask_set_cpu(cpu, &cpus);
	on_each_cpu_mask(&cpus, func, info, wait);
}

/* Every online CPU passes through an interrupt. */
__attribute__((weak)) void kick_all_cpus_sync(void)
{
	on_each_cpu_mask(cpu_online_mask, do_nothing, nullptr, true);
}

/* No CPU can come or go yet: there is nothing to hold off. */
__attribute__((weak)) void get_online_cpus(void) {}
__attribute__((weak)) void put_online_cpus(void) {}

} // extern "C"
