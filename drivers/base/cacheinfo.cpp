/*
 * The caches of each CPU under /sys/devices/system/cpu/cpuN/cache: one
 * "indexM" directory per leaf the architecture describes, with the files
 * that have a value.  Level-1 caches are private to their CPU; every
 * other level is shared by all online CPUs, and the shared maps say so.
 * The leaves come from the architecture's hooks at start-up and when a
 * CPU comes online, and go when it is dead; without a description the
 * initcall gives up and no directory exists.  Per-CPU data is changed
 * only with the CPU maps locked (start-up and the hotplug notifier).
 */
#include "base.h"

#include <vexor/bitmap.h>
#include <vexor/cacheinfo.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/notifier.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <asm/page.h>

namespace {

constinit struct cpu_cacheinfo ci_cpu_cacheinfo[NR_CPUS] = {};
constinit struct device *ci_cache_dev[NR_CPUS] = {};
/* An index device with the group list it was given, which must live as long as it does. */
struct index_slot {
	struct device *dev;
	const struct attribute_group *groups[3];
};
constinit struct index_slot *ci_index_dev[NR_CPUS] = {};
constinit struct cpumask cache_dev_map = {};

struct cacheinfo *leaf_of(unsigned int cpu, unsigned int index)
{
	return &ci_cpu_cacheinfo[cpu].info_list[index];
}

void shared_map_setup(unsigned int cpu)
{
	struct cpu_cacheinfo *this_cpu_ci = &ci_cpu_cacheinfo[cpu];
	for (unsigned int index = 0; index < this_cpu_ci->num_leaves; index++) {
		struct cacheinfo *leaf = leaf_of(cpu, index);
		if (!cpumask_empty(&leaf->shared_cpu_map))
			continue;
		cpumask_set_cpu(cpu, &leaf->shared_cpu_map);
		if (leaf->level == 1)
			continue;
		unsigned int i;
		for_each_online_cpu(i) {
			if (i == cpu || !ci_cpu_cacheinfo[i].info_list || index >= ci_cpu_cacheinfo[i].num_leaves)
				continue;
			cpumask_set_cpu(cpu, &leaf_of(i, index)->shared_cpu_map);
			cpumask_set_cpu(i, &leaf->shared_cpu_map);
		}
	}
}

void shared_map_remove(unsigned int cpu)
{
	struct cpu_cacheinfo *this_cpu_ci = &ci_cpu_cacheinfo[cpu];
	for (unsigned int index = 0; index < this_cpu_ci->num_leaves; index++) {
		struct cacheinfo *leaf = leaf_of(cpu, index);
		unsigned int sibling;
		for_each_cpu(sibling, &leaf->shared_cpu_map) {
			if (sibling == cpu || !ci_cpu_cacheinfo[sibling].info_list ||
			    index >= ci_cpu_cacheinfo[sibling].num_leaves)
				continue;
			cpumask_clear_cpu(cpu, &leaf_of(sibling, index)->shared_cpu_map);
			cpumask_clear_cpu(sibling, &leaf->shared_cpu_map);
		}
	}
}

/* --- the files of an index directory --- */

struct cacheinfo *leaf_of_dev(struct device *dev)
{
	return static_cast<struct cacheinfo *>(dev_get_drvdata(dev));
}

ssize_t level_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", leaf_of_dev(dev)->level);
}

ssize_t coherency_line_size_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", leaf_of_dev(dev)->coherency_line_size);
}

ssize_t ways_of_associativity_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", leaf_of_dev(dev)->ways_of_associativity);
}

ssize_t number_of_sets_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", leaf_of_dev(dev)->number_of_sets);
}

ssize_t physical_line_partition_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%u\n", leaf_of_dev(dev)->physical_line_partition);
}

ssize_t size_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%uK\n", leaf_of_dev(dev)->size >> 10);
}

ssize_t shared_cpu_map_show(struct device *dev, struct device_attribute *, char *buf)
{
	return bitmap_print_to_pagebuf(false, buf, cpumask_bits(&leaf_of_dev(dev)->shared_cpu_map), (int)nr_cpu_ids);
}

ssize_t shared_cpu_list_show(struct device *dev, struct device_attribute *, char *buf)
{
	return bitmap_print_to_pagebuf(true, buf, cpumask_bits(&leaf_of_dev(dev)->shared_cpu_map), (int)nr_cpu_ids);
}

ssize_t type_show(struct device *dev, struct device_attribute *, char *buf)
{
	switch (leaf_of_dev(dev)->type) {
	case CACHE_TYPE_INST:
		return snprintf(buf, PAGE_SIZE, "Instruction\n");
	case CACHE_TYPE_DATA:
		return snprintf(buf, PAGE_SIZE, "Data\n");
	case CACHE_TYPE_UNIFIED:
		return snprintf(buf, PAGE_SIZE, "Unified\n");
	default:
		return -EINVAL;
	}
}

ssize_t allocation_policy_show(struct device *dev, struct device_attribute *, char *buf)
{
	unsigned int ci_attr = leaf_of_dev(dev)->attributes;
	if ((ci_attr & CACHE_ALLOCATE_POLICY_MASK) == CACHE_ALLOCATE_POLICY_MASK)
		return snprintf(buf, PAGE_SIZE, "ReadWriteAllocate\n");
	if (ci_attr & CACHE_READ_ALLOCATE)
		return snprintf(buf, PAGE_SIZE, "ReadAllocate\n");
	if (ci_attr & CACHE_WRITE_ALLOCATE)
		return snprintf(buf, PAGE_SIZE, "WriteAllocate\n");
	return 0;
}

ssize_t write_policy_show(struct device *dev, struct device_attribute *, char *buf)
{
	unsigned int ci_attr = leaf_of_dev(dev)->attributes;
	if (ci_attr & CACHE_WRITE_THROUGH)
		return snprintf(buf, PAGE_SIZE, "WriteThrough\n");
	if (ci_attr & CACHE_WRITE_BACK)
		return snprintf(buf, PAGE_SIZE, "WriteBack\n");
	return 0;
}

DEVICE_ATTR_RO(level);
DEVICE_ATTR_RO(shared_cpu_map);
DEVICE_ATTR_RO(shared_cpu_list);
DEVICE_ATTR_RO(coherency_line_size);
DEVICE_ATTR_RO(ways_of_associativity);
DEVICE_ATTR_RO(number_of_sets);
DEVICE_ATTR_RO(size);
DEVICE_ATTR_RO(allocation_policy);
DEVICE_ATTR_RO(write_policy);
DEVICE_ATTR_RO(physical_line_partition);
/* "type" is also the name of a device's type record: spelled out to keep the names apart. */
struct device_attribute dev_attr_type = __ATTR(type, 0444, type_show, nullptr);

struct attribute *cache_default_attrs[] = {
	&dev_attr_type.attr,
	&dev_attr_level.attr,
	&dev_attr_shared_cpu_map.attr,
	&dev_attr_shared_cpu_list.attr,
	&dev_attr_coherency_line_size.attr,
	&dev_attr_ways_of_associativity.attr,
	&dev_attr_number_of_sets.attr,
	&dev_attr_size.attr,
	&dev_attr_allocation_policy.attr,
	&dev_attr_write_policy.attr,
	&dev_attr_physical_line_partition.attr,
	nullptr,
};

/* A file is shown only when its value is there. */
unsigned short cache_default_attrs_is_visible(struct kobject *kobj, struct attribute *attr, int)
{
	struct device *dev = kobj_to_dev(kobj);
	struct cacheinfo *leaf = leaf_of_dev(dev);
	const unsigned short mode = attr->mode;
	if (attr == &dev_attr_type.attr && leaf->type)
		return mode;
	if (attr == &dev_attr_level.attr && leaf->level)
		return mode;
	if ((attr == &dev_attr_shared_cpu_map.attr || attr == &dev_attr_shared_cpu_list.attr) &&
	    !cpumask_empty(&leaf->shared_cpu_map))
		return mode;
	if (attr == &dev_attr_coherency_line_size.attr && leaf->coherency_line_size)
		return mode;
	/* 0 ways is a fully associative cache: shown whenever there is a size. */
	if (attr == &dev_attr_ways_of_associativity.attr && leaf->size)
		return mode;
	if (attr == &dev_attr_number_of_sets.attr && leaf->number_of_sets)
		return mode;
	if (attr == &dev_attr_size.attr && leaf->size)
		return mode;
	if (attr == &dev_attr_allocation_policy.attr && (leaf->attributes & CACHE_ALLOCATE_POLICY_MASK))
		return mode;
	if (attr == &dev_attr_write_policy.attr && (leaf->attributes & CACHE_WRITE_POLICY_MASK))
		return mode;
	if (attr == &dev_attr_physical_line_partition.attr && leaf->physical_line_partition)
		return mode;
	return 0;
}

const struct attribute_group cache_default_group = {
	.name = nullptr,
	.is_visible = cache_default_attrs_is_visible,
	.attrs = cache_default_attrs,
	.bin_attrs = nullptr,
};

/* The default group, then the architecture's private group of the leaf when it has one. */
void cache_groups_of(struct cacheinfo *leaf, struct index_slot *slot)
{
	slot->groups[0] = &cache_default_group;
	slot->groups[1] = cache_get_priv_group(leaf);
	slot->groups[2] = nullptr;
}

int cacheinfo_cpu_callback(struct notifier *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(unsigned long)hcpu;
	int rc = 0;
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
		rc = detect_cache_attributes(cpu);
		if (!rc)
			rc = cache_add_dev(cpu);
		break;
	case CPU_DEAD:
		if (cpumask_test_cpu(cpu, &cache_dev_map)) {
			cpumask_clear_cpu(cpu, &cache_dev_map);
			cache_remove_dev(cpu);
		}
		free_cache_attributes(cpu);
		break;
	}
	return notifier_from_errno(rc);
}

constinit struct notifier cacheinfo_cpu_notifier = { .callback = cacheinfo_cpu_callback, .next = nullptr, .priority = 0 };

} // namespace

extern "C" {

struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu)
{
	return &ci_cpu_cacheinfo[cpu];
}

int detect_cache_attributes(unsigned int cpu)
{
	struct cpu_cacheinfo *this_cpu_ci = &ci_cpu_cacheinfo[cpu];
	if (init_cache_level(cpu) || !this_cpu_ci->num_leaves)
		return -ENOENT;
	this_cpu_ci->info_list =
		static_cast<struct cacheinfo *>(kzalloc(this_cpu_ci->num_leaves * sizeof(struct cacheinfo), GFP_KERNEL));
	if (!this_cpu_ci->info_list)
		return -ENOMEM;
	int ret = populate_cache_leaves(cpu);
	if (ret) {
		kfree(this_cpu_ci->info_list);
		this_cpu_ci->info_list = nullptr;
		return ret;
	}
	shared_map_setup(cpu);
	return 0;
}

void free_cache_attributes(unsigned int cpu)
{
	struct cpu_cacheinfo *this_cpu_ci = &ci_cpu_cacheinfo[cpu];
	if (!this_cpu_ci->info_list)
		return;
	shared_map_remove(cpu);
	kfree(this_cpu_ci->info_list);
	this_cpu_ci->info_list = nullptr;
}

void cache_remove_dev(unsigned int cpu)
{
	struct index_slot *index = ci_index_dev[cpu];
	if (index) {
		for (unsigned int i = 0; i < ci_cpu_cacheinfo[cpu].num_leaves; i++)
			if (index[i].dev)
				device_unregister(index[i].dev);
		kfree(index);
		ci_index_dev[cpu] = nullptr;
	}
	if (ci_cache_dev[cpu]) {
		device_unregister(ci_cache_dev[cpu]);
		ci_cache_dev[cpu] = nullptr;
	}
}

int cache_add_dev(unsigned int cpu)
{
	struct cpu_cacheinfo *this_cpu_ci = &ci_cpu_cacheinfo[cpu];
	if (!this_cpu_ci->info_list)
		return -ENOENT;
	struct device *cache = cpu_device_create(get_cpu_device(cpu), nullptr, nullptr, "cache");
	if (IS_ERR(cache))
		return (int)PTR_ERR(cache);
	ci_cache_dev[cpu] = cache;

	ci_index_dev[cpu] =
		static_cast<struct index_slot *>(kzalloc(this_cpu_ci->num_leaves * sizeof(struct index_slot), GFP_KERNEL));
	if (!ci_index_dev[cpu]) {
		cache_remove_dev(cpu);
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < this_cpu_ci->num_leaves; i++) {
		struct cacheinfo *leaf = leaf_of(cpu, i);
		if (leaf->disable_sysfs)
			continue;
		struct index_slot *slot = &ci_index_dev[cpu][i];
		cache_groups_of(leaf, slot);
		struct device *index = cpu_device_create(cache, leaf, slot->groups, "index%1u", i);
		if (IS_ERR(index)) {
			cache_remove_dev(cpu);
			return (int)PTR_ERR(index);
		}
		slot->dev = index;
	}
	cpumask_set_cpu(cpu, &cache_dev_map);
	return 0;
}

} // extern "C"

namespace {

int __init cacheinfo_sysfs_init(void)
{
	int rc = 0;
	cpu_maps_update_begin();
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		rc = detect_cache_attributes(cpu);
		if (rc)
			goto out;
		rc = cache_add_dev(cpu);
		if (rc) {
			free_cache_attributes(cpu);
			pr_err("error populating cacheinfo..cpu%d\n", cpu);
			goto out;
		}
	}
	(void)__register_cpu_notifier(&cacheinfo_cpu_notifier);
out:
	cpu_maps_update_done();
	return rc;
}
device_initcall(cacheinfo_sysfs_init);

} // namespace
