/*
 * One CPU device per present CPU, each of which may be taken offline.
 */
#include <vexor/cpumask.h>
#include <vexor/device.h>
#include <vexor/init.h>
#include <vexor/printk.h>

namespace {

struct cpu_record cpu_devices[NR_CPUS];

int topology_init(void)
{
	unsigned int i;
	for_each_present_cpu(i) {
		cpu_devices[i].hotpluggable = 1;
		int ret = register_cpu(&cpu_devices[i], (int)i);
		if (ret)
			pr_warn("topology_init: register_cpu %u failed (%d)\n", i, ret);
	}
	return 0;
}
subsys_initcall(topology_init);

} // namespace
