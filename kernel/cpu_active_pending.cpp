/*
 * Stand-in, until the scheduler's hotplug notifiers are in the tree, for
 * the part of them that everything else relies on: a CPU that came online
 * (or failed to go down) is marked active, so that tasks can be given it
 * with set_cpus_allowed_ptr (the per-CPU kworkers are).  It runs first on
 * the chain, as the scheduler's own notifier does; once that one is
 * linked this file goes.
 */
#include <vexor/cpu.h>
#include <vexor/init.h>
#include <vexor/notifier.h>

namespace {

int cpu_active_standin(struct notifier *, unsigned long action, void *hcpu)
{
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
	case CPU_DOWN_FAILED:
		set_cpu_active((unsigned int)reinterpret_cast<unsigned long>(hcpu), true);
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

constinit struct notifier cpu_active_standin_nb = {
	.callback = cpu_active_standin,
	.next = nullptr,
	.priority = 0x7fffffff,
};

int __init cpu_active_standin_init(void)
{
	return register_cpu_notifier(&cpu_active_standin_nb);
}

} // namespace

early_initcall(cpu_active_standin_init);
