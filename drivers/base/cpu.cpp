/*
 * CPU devices: each CPU is a device on the system bus "cpu"
 * (/sys/devices/system/cpu/cpuN) whose online file brings it up or takes
 * it down; the bus's root directory lists which CPUs are possible,
 * present, online, offline and isolated.  No driver binds to a CPU.
 */
#include "base.h"

#include <vexor/bitmap.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/panic.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/page.h>

extern "C" struct cpumask cpu_isolated_map;

namespace {

struct device *cpu_sys_devices[NR_CPUS];

int cpu_subsys_match(struct device *, struct device_driver *)
{
	return 0;
}

int cpu_subsys_online(struct device *dev)
{
	return cpu_up(dev->id);
}

int cpu_subsys_offline(struct device *dev)
{
	return cpu_down(dev->id);
}

/* The texts are kept a page less two, as the bitmap printer's callers have always done. */
constexpr size_t cpu_text_max = PAGE_SIZE - 2;

ssize_t print_mask_list(char *buf, const struct cpumask *mask)
{
	return scnprintf(buf, cpu_text_max, "%*pbl\n", nr_cpu_ids, cpumask_bits(mask));
}

ssize_t online_cpus_show(struct device *, struct device_attribute *, char *buf)
{
	return print_mask_list(buf, cpu_online_mask);
}

ssize_t possible_show(struct device *, struct device_attribute *, char *buf)
{
	return print_mask_list(buf, cpu_possible_mask);
}

ssize_t present_show(struct device *, struct device_attribute *, char *buf)
{
	return print_mask_list(buf, cpu_present_mask);
}

ssize_t kernel_max_show(struct device *, struct device_attribute *, char *buf)
{
	return scnprintf(buf, cpu_text_max, "%d\n", NR_CPUS - 1);
}

/* Possible but not online, below the CPU-id limit; the firmware never reports CPUs beyond it here. */
ssize_t offline_show(struct device *, struct device_attribute *, char *buf)
{
	struct cpumask offline;
	cpumask_andnot(&offline, cpu_possible_mask, cpu_online_mask);
	return print_mask_list(buf, &offline);
}

ssize_t isolated_show(struct device *, struct device_attribute *, char *buf)
{
	return print_mask_list(buf, &cpu_isolated_map);
}

struct device_attribute dev_attr_online_cpus = __ATTR(online, 0444, online_cpus_show, nullptr);
DEVICE_ATTR_RO(possible);
DEVICE_ATTR_RO(present);
DEVICE_ATTR_RO(kernel_max);
DEVICE_ATTR_RO(offline);
DEVICE_ATTR_RO(isolated);

struct attribute *cpu_root_attrs[] = {
	&dev_attr_online_cpus.attr,
	&dev_attr_possible.attr,
	&dev_attr_present.attr,
	&dev_attr_kernel_max.attr,
	&dev_attr_offline.attr,
	&dev_attr_isolated.attr,
	nullptr,
};

const struct attribute_group cpu_root_attr_group = {
	.attrs = cpu_root_attrs,
};

const struct attribute_group *cpu_root_attr_groups[] = {
	&cpu_root_attr_group,
	nullptr,
};

void cpu_device_release(struct device *) {}

void cpu_device_create_release(struct device *dev)
{
	kfree(dev);
}

} // namespace

struct bus_type cpu_subsys = {
	.name = "cpu",
	.dev_name = "cpu",
	.match = cpu_subsys_match,
	.online = cpu_subsys_online,
	.offline = cpu_subsys_offline,
};

int register_cpu(struct cpu_record *cpu, int num)
{
	cpu->node_id = 0;
	cpu->dev = {};
	cpu->dev.id = (u32)num;
	cpu->dev.bus = &cpu_subsys;
	cpu->dev.release = cpu_device_release;
	cpu->dev.offline_disabled = !cpu->hotpluggable;
	cpu->dev.offline = !cpu_online((unsigned int)num);
	int error = device_register(&cpu->dev);
	if (!error)
		cpu_sys_devices[num] = &cpu->dev;
	return error;
}

void unregister_cpu(struct cpu_record *cpu)
{
	unsigned int num = cpu->dev.id;
	device_unregister(&cpu->dev);
	cpu_sys_devices[num] = nullptr;
}

struct device *get_cpu_device(unsigned int cpu)
{
	if (cpu < nr_cpu_ids && cpu_possible(cpu))
		return cpu_sys_devices[cpu];
	return nullptr;
}

bool cpu_is_hotpluggable(unsigned int cpu)
{
	struct device *dev = get_cpu_device(cpu);
	return dev && container_of(dev, struct cpu_record, dev)->hotpluggable;
}

struct device *cpu_device_create(struct device *parent, void *drvdata, const struct attribute_group **groups,
				 const char *fmt, ...)
{
	auto *dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	if (!dev)
		return ERR_PTR<device>(-ENOMEM);
	device_initialize(dev);
	dev->parent = parent;
	dev->groups = groups;
	dev->release = cpu_device_create_release;
	dev_set_drvdata(dev, drvdata);
	va_list vargs;
	va_start(vargs, fmt);
	int retval = kobject_set_name_vargs(&dev->kobj, fmt, vargs);
	va_end(vargs);
	if (!retval)
		retval = device_add(dev);
	if (retval) {
		put_device(dev);
		return ERR_PTR<device>(retval);
	}
	return dev;
}

void cpu_dev_init(void)
{
	if (subsys_system_register(&cpu_subsys, cpu_root_attr_groups))
		panic("Failed to register CPU subsystem");
}
