/*
 * Media-memory regions.  The table is filled during early boot: from the
 * "qmem" option (early pass), with a default at the first release of boot
 * memory, and with the second memory controller's reserved part at the
 * core initcall level; it is read without locks afterwards.  A region is
 * reserved by not releasing it: vtrl_free_bootmem hands the page
 * allocator everything of a boot-memory range except the regions inside it.
 * The valid regions are published in the resource tree as "qmem.N" at the
 * arch initcall level.
 */
#include <asm/qmem.h>
#include <asm/bootinfo.h>
#include <vexor/bootmem.h>
#include <vexor/init.h>
#include <vexor/cmdline.h>
#include <vexor/errno.h>
#include <vexor/ioport.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/slab.h>

extern "C" {
struct qmem_region qmem_regions[QMEM_MAX_REGIONS];
int n_qmem_regions;
int qmem_disabled;
int qmem_defaults_set;
}

namespace {

unsigned long lower_memory()
{
	unsigned long mb = vtrl_dram0_size_mb < 256 ? vtrl_dram0_size_mb : 256;
	return mb << 20;
}

int __init qmem_setup(char *str)
{
	if (!str)
		return 0;
	char *p = str;
	unsigned long long size = memparse(str, &p);
	unsigned long long start = 0;
	if (*p == '@')
		start = memparse(p + 1, &p);

	if (size > 0x40000000ULL || start > 0x80000000ULL) {
		pr_warn("qmem: argument '%s' is out of range, ignoring\n", str);
		return 0;
	}
	if (size == 0) {
		pr_info("qmem: disabling reserved memory\n");
		qmem_disabled = 1;
		return 0;
	}
	if ((size & 4095) || (start & 4095)) {
		pr_warn("qmem: ignoring invalid range '%s' (is it missing an 'M' suffix?)\n", str);
		return 0;
	}
	if (start == 0) {
		if (size >= lower_memory()) {
			pr_warn("qmem: '%s' is larger than lower memory (%lu MB), ignoring\n", str,
				vtrl_dram0_size_mb);
			return 0;
		}
		start = lower_memory() - size;
	}
	if (n_qmem_regions == QMEM_MAX_REGIONS) {
		pr_warn("qmem: too many regions, ignoring extras\n");
		return 0;
	}
	qmem_regions[n_qmem_regions++] = { .addr = (u32)start, .size = (u32)size, .valid = 1 };
	return 0;
}
early_param("qmem", qmem_setup);

void apply_defaults()
{
	if (qmem_defaults_set)
		return;
	qmem_defaults_set = 1;
	if (qmem_disabled) {
		n_qmem_regions = 0;
	} else if (n_qmem_regions == 0 && vtrl_dram0_size_mb > 64) {
		unsigned long mb = (vtrl_dram0_size_mb < 256 ? vtrl_dram0_size_mb : 256) - 64;
		qmem_regions[n_qmem_regions++] = { .addr = 0x04000000, .size = (u32)(mb << 20), .valid = 0 };
	}
}

int __init vtrl_memc1_qmem()
{
	if (vtrl_dram1_size_mb && vtrl_dram1_vexor_mb < vtrl_dram1_size_mb &&
	    n_qmem_regions < QMEM_MAX_REGIONS) {
		unsigned long start = vtrl_dram1_start + (vtrl_dram1_vexor_mb << 20);
		unsigned long size = (vtrl_dram1_size_mb - vtrl_dram1_vexor_mb) << 20;
		qmem_regions[n_qmem_regions++] = { .addr = (u32)start, .size = (u32)size, .valid = 1 };
		pr_info("qmem: adding extra %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n",
			size >> 20, start >> 20, size, start);
	}
	return 0;
}
core_initcall(vtrl_memc1_qmem);

int __init qmem_region_setup()
{
	int index = 0;
	for (int i = 0; i < n_qmem_regions; i++) {
		const qmem_region &r = qmem_regions[i];
		if (!r.valid)
			continue;
		struct resource *res = (struct resource *)kzalloc(sizeof(*res), GFP_KERNEL);
		char *name = (char *)kzalloc(128, GFP_KERNEL);
		if (!res || !name) {
			kfree(res);
			kfree(name);
			return 0;
		}
		snprintf(name, 128, "qmem.%d", index++);
		res->name = name;
		res->start = r.addr;
		res->end = r.addr + r.size - 1;
		res->flags = IORESOURCE_MEM;
		/* A region that straddles a range already in the tree stays unpublished. */
		if (insert_resource(&iomem_resource, res)) {
			kfree(name);
			kfree(res);
		}
	}
	return 0;
}
arch_initcall(qmem_region_setup);

} // namespace

extern "C" void __vtrl_free_bootmem(unsigned long start, unsigned long size,
				    void (*release)(unsigned long start, unsigned long size))
{
	apply_defaults();

	while (size > 0) {
		/* The lowest region lying wholly inside what is left. */
		qmem_region *next = nullptr;
		for (int i = 0; i < n_qmem_regions; i++) {
			qmem_region &r = qmem_regions[i];
			if (r.addr >= start && (unsigned long long)r.addr + r.size <= (unsigned long long)start + size &&
			    (!next || r.addr < next->addr))
				next = &r;
		}
		if (next && next->addr == start) {
			pr_info("qmem: adding %lu MB RESERVED region at %lu MB (0x%08lx@0x%08lx)\n",
				(unsigned long)next->size >> 20, start >> 20, (unsigned long)next->size, start);
			next->valid = 1;
			start += next->size;
			size -= next->size;
			continue;
		}
		unsigned long chunk = next ? next->addr - start : size;
		pr_debug("qmem: adding %lu MB VEXOR region at %lu MB (0x%08lx@0x%08lx)\n", chunk >> 20,
			 start >> 20, chunk, start);
		release(start, chunk);
		start += chunk;
		size -= chunk;
	}
}

namespace {

void __init release_to_bootmem(unsigned long start, unsigned long size)
{
	free_bootmem(start, size);
}

} // namespace

extern "C" void __init vtrl_free_bootmem(unsigned long start, unsigned long size)
{
	__vtrl_free_bootmem(start, size, release_to_bootmem);
}

extern "C" int qmem_find_region(unsigned long addr, unsigned long size)
{
	int index = 0;
	for (int i = 0; i < n_qmem_regions; i++) {
		const qmem_region &r = qmem_regions[i];
		if (!r.valid)
			continue;
		if (addr >= r.addr && (unsigned long long)addr + size <= (unsigned long long)r.addr + r.size)
			return index;
		index++;
	}
	return -ENOENT;
}

extern "C" int qmem_region_info(int index, unsigned long *addr, unsigned long *size)
{
	for (int i = 0; i < n_qmem_regions; i++) {
		const qmem_region &r = qmem_regions[i];
		if (!r.valid)
			continue;
		if (index-- == 0) {
			*addr = r.addr;
			*size = r.size;
			return 0;
		}
	}
	return -ENOENT;
}
