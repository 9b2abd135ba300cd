/* Media-memory regions: the option, the default, the carve-out and the lookups. */
#include <vexor/ktest.h>
#include <vexor/string.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/ioport.h>
#include <vexor/kernel.h>
#include <asm/qmem.h>
#include <asm/bootinfo.h>

namespace {

/* A private table and memory size for each test; the boot's are put back. */
struct qmem_guard {
	qmem_region regions[QMEM_MAX_REGIONS];
	int n, disabled, defaults;
	unsigned long dram0;
	qmem_guard(unsigned long dram0_mb)
	{
		memcpy(regions, qmem_regions, sizeof(regions));
		n = n_qmem_regions;
		disabled = qmem_disabled;
		defaults = qmem_defaults_set;
		dram0 = vtrl_dram0_size_mb;
		memset(qmem_regions, 0, sizeof(qmem_regions));
		n_qmem_regions = qmem_disabled = qmem_defaults_set = 0;
		vtrl_dram0_size_mb = dram0_mb;
	}
	~qmem_guard()
	{
		memcpy(qmem_regions, regions, sizeof(regions));
		n_qmem_regions = n;
		qmem_disabled = disabled;
		qmem_defaults_set = defaults;
		vtrl_dram0_size_mb = dram0;
	}
};

struct chunk {
	unsigned long start, size;
};
chunk released[8];
int n_released;

void record_release(unsigned long start, unsigned long size)
{
	if (n_released < 8)
		released[n_released] = { start, size };
	n_released++;
}

/* The record of that name in the tree below root, depth first. */
const resource *find_resource(const resource *root, const char *name)
{
	for (const resource *r = root->child; r; r = r->sibling) {
		if (r->name && strcmp(r->name, name) == 0)
			return r;
		if (const resource *inner = find_resource(r, name))
			return inner;
	}
	return nullptr;
}

void options(const char *text)
{
	static char line[256];
	strlcpy(line, text, sizeof(line));
	parse_early_options(line);
}

} // namespace

KTEST(qmem, default_region_follows_memory_size, KTEST_STAGE_EARLY)
{
	{
		qmem_guard g(512);
		n_released = 0;
		__vtrl_free_bootmem(0x01000000, 0x0f000000, record_release);
		KT_ASSERT(t, n_qmem_regions == 1);
		KT_EXPECT_EQ(t, qmem_regions[0].addr, 0x04000000u);
		KT_EXPECT_EQ(t, qmem_regions[0].size, 192u << 20);
		KT_EXPECT_EQ(t, qmem_regions[0].valid, 1u);
		KT_ASSERT(t, n_released == 1);
		KT_EXPECT_EQ(t, released[0].start, 0x01000000ul);
		KT_EXPECT_EQ(t, released[0].size, 0x03000000ul);
	}
	{
		qmem_guard g(64);
		n_released = 0;
		__vtrl_free_bootmem(0x01000000, 0x03000000, record_release);
		KT_EXPECT_EQ(t, n_qmem_regions, 0);
		KT_EXPECT_EQ(t, n_released, 1);
	}
}

KTEST(qmem, option_forms, KTEST_STAGE_EARLY)
{
	qmem_guard g(256);
	options("qmem=64M qmem=64M@0x8000000 qmem=100 qmem=2G qmem=300M");
	KT_ASSERT(t, n_qmem_regions == 2);
	KT_EXPECT_EQ(t, qmem_regions[0].addr, 0x0c000000u);   /* top 64 MiB of lower memory */
	KT_EXPECT_EQ(t, qmem_regions[0].size, 64u << 20);
	KT_EXPECT_EQ(t, qmem_regions[1].addr, 0x08000000u);
	KT_EXPECT_EQ(t, qmem_regions[1].valid, 1u);

	options("qmem=1M@0x1000000 qmem=1M@0x2000000 qmem=1M@0x3000000");
	KT_EXPECT_EQ(t, n_qmem_regions, QMEM_MAX_REGIONS);   /* the fifth is refused */

	options("qmem=0");
	KT_EXPECT_EQ(t, qmem_disabled, 1);
	__vtrl_free_bootmem(0x00100000, 0x00100000, record_release);
	KT_EXPECT_EQ(t, n_qmem_regions, 0);                  /* disabling drops the earlier ones */
}

KTEST(qmem, range_with_two_regions_is_released_around_them, KTEST_STAGE_EARLY)
{
	qmem_guard g(256);
	options("qmem=16M@0x6000000 qmem=16M@0x2000000 qmem=16M@0xf800000");
	n_released = 0;
	__vtrl_free_bootmem(0x01000000, 0x07000000, record_release);
	KT_ASSERT(t, n_released == 3);
	KT_EXPECT_EQ(t, released[0].start, 0x01000000ul);
	KT_EXPECT_EQ(t, released[0].size, 0x01000000ul);
	KT_EXPECT_EQ(t, released[1].start, 0x03000000ul);
	KT_EXPECT_EQ(t, released[1].size, 0x03000000ul);
	KT_EXPECT_EQ(t, released[2].start, 0x07000000ul);
	KT_EXPECT_EQ(t, released[2].size, 0x01000000ul);
	/* The third region only partly overlaps nothing here; it is not inside the range. */

	unsigned long addr, size;
	KT_EXPECT_EQ(t, qmem_find_region(0x02000000, 0x1000), 1);
	KT_EXPECT_EQ(t, qmem_find_region(0x02fff000, 0x2000), -ENOENT);   /* runs past the end */
	KT_EXPECT_EQ(t, qmem_region_info(1, &addr, &size), 0);
	KT_EXPECT_EQ(t, addr, 0x02000000ul);
	KT_EXPECT_EQ(t, qmem_region_info(3, &addr, &size), -ENOENT);
}

KTEST(qmem, lookups_count_valid_regions_only, KTEST_STAGE_EARLY)
{
	qmem_guard g(256);
	qmem_regions[0] = { .addr = 0x01000000, .size = 0x100000, .valid = 1 };
	qmem_regions[1] = { .addr = 0x02000000, .size = 0x100000, .valid = 0 };
	qmem_regions[2] = { .addr = 0x03000000, .size = 0x100000, .valid = 1 };
	n_qmem_regions = 3;
	unsigned long addr = 0, size = 0;
	KT_EXPECT_EQ(t, qmem_region_info(1, &addr, &size), 0);
	KT_EXPECT_EQ(t, addr, 0x03000000ul);
	KT_EXPECT_EQ(t, qmem_find_region(0x02000000, 0x1000), -ENOENT);
	KT_EXPECT_EQ(t, qmem_find_region(0x03000000, 0x100000), 1);
}

/* After the arch initcalls: every region of this boot as "qmem.N", inside the RAM that holds it. */
KTEST(qmem, boot_regions_are_in_the_resource_tree, KTEST_STAGE_LATE)
{
	unsigned long addr, size;
	int i = 0;
	for (; qmem_region_info(i, &addr, &size) == 0; i++) {
		char name[16];
		snprintf(name, sizeof(name), "qmem.%d", i);
		const resource *r = find_resource(&iomem_resource, name);
		KT_ASSERT(t, r);
		KT_EXPECT_EQ(t, r->start, addr);
		KT_EXPECT_EQ(t, r->end, addr + size - 1);
		KT_EXPECT_EQ(t, r->flags, (unsigned long)IORESOURCE_MEM);
		if (addr + size <= (vtrl_dram0_size_mb < 256 ? vtrl_dram0_size_mb : 256) << 20) {
			KT_ASSERT(t, r->parent);
			KT_EXPECT_STREQ(t, r->parent->name, "System RAM");
		}
	}
	char name[16];
	snprintf(name, sizeof(name), "qmem.%d", i);
	KT_EXPECT(t, !find_resource(&iomem_resource, name));
}
