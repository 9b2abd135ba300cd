/*
 * The "topology" directory of every online CPU: its package and core ids
 * and the sibling maps in mask and list form.  The directory comes with
 * the CPU's up-prepare and goes when the CPU is dead or its bring-up is
 * cancelled.
 */
#include "base.h"

#include <vexor/bitmap.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/notifier.h>
#include <asm/cpu-info.h>
#include <asm/page.h>
#include <asm/smp.h>

namespace {

ssize_t physical_package_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", (int)cpu_data[dev->id].package);
}

ssize_t core_id_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", (int)cpu_data[dev->id].core);
}

ssize_t map_show(const struct cpumask *mask, bool list, char *buf)
{
	return bitmap_print_to_pagebuf(list, buf, cpumask_bits(mask), (int)nr_cpu_ids);
}

ssize_t thread_siblings_show(struct device *dev, struct device_attribute *, char *buf)
{
	return map_show(&cpu_sibling_map[dev->id], false, buf);
}

ssize_t thread_siblings_list_show(struct device *dev, struct device_attribute *, char *buf)
{
	return map_show(&cpu_sibling_map[dev->id], true, buf);
}

ssize_t core_siblings_show(struct device *dev, struct device_attribute *, char *buf)
{
	return map_show(&cpu_core_map[dev->id], false, buf);
}

ssize_t core_siblings_list_show(struct device *dev, struct device_attribute *, char *buf)
{
	return map_show(&cpu_core_map[dev->id], true, buf);
}

DEVICE_ATTR_RO(physical_package_id);
DEVICE_ATTR_RO(core_id);
DEVICE_ATTR_RO(thread_siblings);
DEVICE_ATTR_RO(thread_siblings_list);
DEVICE_ATTR_RO(core_siblings);
DEVICE_ATTR_RO(core_siblings_list);

struct attribute *default_attrs[] = {
	&dev_attr_physical_package_id.attr,
	&dev_attr_core_id.attr,
	&dev_attr_thread_siblings.attr,
	&dev_attr_thread_siblings_list.attr,
	&dev_attr_core_siblings.attr,
	&dev_attr_core_siblings_list.attr,
	nullptr,
};

const struct attribute_group topology_attr_group = {
	.name = "topology",
	.attrs = default_attrs,
};

int topology_add_dev(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);
	return dev ? sysfs_create_group(&dev->kobj, &topology_attr_group) : 0;
}

void topology_remove_dev(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);
	if (dev)
		sysfs_remove_group(&dev->kobj, &topology_attr_group);
}

int topology_cpu_callback(struct notifier *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	int rc = 0;
	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE_FROZEN:
		rc = topology_add_dev(cpu);
		break;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED_FROZEN:
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		topology_remove_dev(cpu);
		break;
	}
	return notifier_from_errno(rc);
}

constinit struct notifier topology_cpu_notifier = { .callback = topology_cpu_callback, .next = nullptr, .priority = 0 };

int topology_sysfs_init(void)
{
	int rc = 0;
	cpu_maps_update_begin();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		rc = topology_add_dev(cpu);
		if (rc)
			goto out;
	}
	(void)__register_cpu_notifier(&topology_cpu_notifier);
out:
	cpu_maps_update_done();
	return rc;
}
device_initcall(topology_sysfs_init);

} // namespace
