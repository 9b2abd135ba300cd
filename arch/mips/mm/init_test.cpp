/*
 * In-kernel tests of the memory set-up and I/O remapping: the kernel page
 * directory, the zero page, the end of low memory, the RAM test over a
 * crafted boot memory map, the platform's direct I/O mappings and the
 * uncached rule of /dev/mem mappings.
 */
#include <asm/ioremap.h>
#include <vexor/vmalloc.h>
#include <asm/pgtable.h>

#include <vexor/bootmem.h>
#include <vexor/file.h>
#include <vexor/gfp.h>
#include <vexor/ktest.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/string.h>
#include <asm/bootinfo.h>
#include <asm/page.h>
#include <uapi/fcntl.h>

KTEST(meminit, directory_zero_page_and_low_memory_end, KTEST_STAGE_EARLY)
{
	bool all_invalid = true;
	for (pgd_t entry : swapper_pg_dir)
		all_invalid &= entry == reinterpret_cast<unsigned long>(invalid_pte_table);
	KT_EXPECT(t, all_invalid);

	KT_ASSERT(t, empty_zero_page != 0);
	const unsigned char *zero = reinterpret_cast<const unsigned char *>(empty_zero_page);
	bool clear = true;
	for (unsigned long i = 0; i < PAGE_SIZE + zero_page_mask; i++)
		clear &= zero[i] == 0;
	KT_EXPECT(t, clear);
	KT_EXPECT(t, PageReserved(virt_to_page(zero)));
	KT_EXPECT_EQ(t, zero_page_mask, 0u);

	KT_EXPECT_EQ(t, max_mapnr, max_low_pfn);
	KT_EXPECT(t, high_memory == __va(max_low_pfn << PAGE_SHIFT));
}

KTEST(meminit, page_is_ram_wants_whole_pages, KTEST_STAGE_EARLY)
{
	static struct boot_mem_map saved;
	saved = boot_mem_map;
	boot_mem_map.nr_map = 3;
	boot_mem_map.map[0] = { .addr = 0x0, .size = 0x2800, .type = BOOT_MEM_RAM };
	boot_mem_map.map[1] = { .addr = 0x10000, .size = 0x1000, .type = BOOT_MEM_RESERVED };
	boot_mem_map.map[2] = { .addr = 0x20800, .size = 0x3000, .type = BOOT_MEM_INIT_RAM };

	static constexpr struct {
		unsigned long pfn;
		int ram;
	} cases[] = {
		{ 0x0, 1 }, { 0x1, 1 }, { 0x2, 0 }, { 0x10, 0 }, { 0x20, 0 }, { 0x21, 1 }, { 0x22, 1 }, { 0x23, 0 },
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(t, page_is_ram(c.pfn), c.ram);
	boot_mem_map = saved;
	KT_EXPECT_EQ(t, page_is_ram(max_low_pfn - 1), 1);
}

KTEST(meminit, platform_maps_the_register_window_and_low_memory, KTEST_STAGE_EARLY)
{
	static constexpr struct {
		unsigned long phys, size, attr, want;
	} cases[] = {
		{ 0x10406800, 0x40, _CACHE_UNCACHED, 0x90406800 },
		{ 0x10406800, 0x40, _CACHE_CACHABLE_NONCOHERENT, 0x90406800 },
		{ 0x1ffff000, 0x2000, _CACHE_UNCACHED, 0 },		/* leaves the window */
		{ 0x20000000, 0x1000, _CACHE_UNCACHED, 0 },		/* needs page tables */
		{ 0x3ffff000, 0x1000, _CACHE_CACHABLE_NONCOHERENT, 0xbffff000 },
		{ 0x3ffff000, 0x2000, _CACHE_CACHABLE_NONCOHERENT, 0 },	/* crosses 1 GiB */
		{ 0x40001000, 0x1000, _CACHE_CACHABLE_NONCOHERENT, 0 },
		{ 0x10000000, 0, _CACHE_UNCACHED, 0 },
		{ 0xfffff000, 0x2000, _CACHE_UNCACHED, 0 },		/* wraps */
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(t, plat_ioremap(c.phys, c.size, c.attr), c.want);

	KT_EXPECT_EQ(t, plat_iounmap(reinterpret_cast<void *>(0x90406800)), 1);
	KT_EXPECT_EQ(t, plat_iounmap(reinterpret_cast<void *>(0xbfffffff)), 1);
	KT_EXPECT_EQ(t, plat_iounmap(reinterpret_cast<void *>(0xc0000000)), 0);
	KT_EXPECT(t, ioremap(0x10406800, 0x40) == reinterpret_cast<void *>(0x90406800));
	iounmap(reinterpret_cast<void *>(0x90406800));
}

KTEST(meminit, ioremap_refuses_ram_in_use_and_bad_ranges, KTEST_STAGE_EARLY)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, page != nullptr);
	phys_addr_t phys = page_to_pfn(page) << PAGE_SHIFT;
	KT_EXPECT(t, __ioremap(phys, PAGE_SIZE, _CACHE_UNCACHED) == nullptr);
	/* Beyond the low 1 GiB nothing is RAM: mapped through page tables in the vmalloc window. */
	void *io = ioremap(phys + 0x40000000, PAGE_SIZE);
	KT_EXPECT(t, is_vmalloc_addr(io));
	iounmap(io);
	__free_pages(page, 0);
	KT_EXPECT(t, __ioremap(0x50000000, 0, _CACHE_UNCACHED) == nullptr);
	KT_EXPECT(t, __ioremap(0xfffff000, 0x2000, _CACHE_UNCACHED) == nullptr);
}

namespace {

struct file uncached_probe;

} // namespace

/* /dev/mem maps device memory, and whatever a synchronous open asks for, uncached. */
KTEST(meminit, uncached_access_covers_registers_high_addresses_and_sync_opens, KTEST_STAGE_EARLY)
{
	static const struct {
		unsigned int flags;
		unsigned long phys;
		int uncached;
	} cases[] = {
		{ 0, 0x00000000, 0 }, { 0, 0x0fffffff, 0 }, { 0, 0x10000000, 1 }, { 0, 0x1fffffff, 1 },
		{ 0, 0x20000000, 0 }, { 0, 0x9fffffff, 0 }, { 0, 0xa0000000, 1 }, { 0, 0xffffffff, 1 },
		{ O_SYNC, 0x00001000, 1 }, { O_DSYNC, 0x00001000, 1 }, { O_NONBLOCK, 0x00001000, 0 },
	};
	for (const auto &c : cases) {
		uncached_probe.f_flags = c.flags;
		KT_EXPECT_EQ(t, __uncached_access(&uncached_probe, c.phys), c.uncached);
	}
}
