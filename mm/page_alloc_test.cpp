/*
 * In-kernel tests of the buddy allocator, first over a private zone: 512
 * page frames of a static, suitably aligned buffer with their own
 * descriptors, put in place of the node's records and the buffer's memory
 * section for the duration of a test and restored afterwards; then over
 * the boot memory that mem_init handed to the real zones.
 */
#include <vexor/gfp.h>
#include <vexor/ktest.h>
#include <vexor/mm_init.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/string.h>
#include <vexor/vmstat.h>

namespace {

constexpr unsigned long NR_TEST_PAGES = 512;

alignas(NR_TEST_PAGES * PAGE_SIZE) unsigned char test_ram[NR_TEST_PAGES * PAGE_SIZE];
struct page test_map[NR_TEST_PAGES];
unsigned long test_blockflags[8];
struct per_cpu_pageset test_pcp[NR_CPUS];

struct saved_state {
	struct pglist_data pgdat;
	struct mem_section section;
	gfp_t allowed;
};
saved_state saved;

unsigned long first_pfn()
{
	return __pa(test_ram) >> PAGE_SHIFT;
}

/* One Normal zone over the buffer; every page handed to the allocator. */
void private_zone_begin()
{
	unsigned long start = first_pfn();
	struct mem_section *ms = __pfn_to_section(start);

	saved.pgdat = contig_page_data;
	saved.section = *ms;
	saved.allowed = gfp_allowed_mask;

	memset(&contig_page_data, 0, sizeof(contig_page_data));
	/* An allocation that fails its watermark wakes the node's reclaim thread through these. */
	init_waitqueue_head(&contig_page_data.kswapd_wait);
	init_waitqueue_head(&contig_page_data.pfmemalloc_wait);
	memset(test_map, 0, sizeof(test_map));
	memset(test_blockflags, 0, sizeof(test_blockflags));
	ms->section_mem_map = (reinterpret_cast<unsigned long>(test_map) - start * sizeof(struct page)) |
			      SECTION_MARKED_PRESENT | SECTION_HAS_MEM_MAP;
	ms->pageblock_flags = test_blockflags;
	gfp_allowed_mask = __GFP_BITS_MASK;

	struct zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
	z->zone_pgdat = &contig_page_data;
	z->name = "Normal";
	z->zone_start_pfn = start;
	z->spanned_pages = z->present_pages = z->managed_pages = NR_TEST_PAGES;
	for (auto &fa : z->free_area)
		for (auto &l : fa.free_list)
			INIT_LIST_HEAD(&l);
	spin_lock_init(&z->lock);
	for (auto &pcp : test_pcp) {
		memset(&pcp, 0, sizeof(pcp));
		pcp.batch = 1;
		for (auto &l : pcp.lists)
			INIT_LIST_HEAD(&l);
	}
	/* Per-CPU pointer: each CPU's offset leads to its own copy. */
	z->pageset = reinterpret_cast<struct per_cpu_pageset *>(
		reinterpret_cast<unsigned long>(&test_pcp[raw_smp_processor_id()]) -
		__per_cpu_offset[raw_smp_processor_id()]);
	atomic_set(&z->vm_stat[NR_ALLOC_BATCH], 1 << 20);
	contig_page_data.node_zonelists[0]._zonerefs[0] = {z, ZONE_NORMAL};

	for (unsigned long pfn = start; pfn < start + NR_TEST_PAGES; pfn++) {
		struct page *page = pfn_to_page(pfn);
		set_page_links(page, ZONE_NORMAL, 0, pfn);
		page_mapcount_reset(page);
		INIT_LIST_HEAD(&page->lru);
		if ((pfn & (pageblock_nr_pages - 1)) == 0 || pfn == start)
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
	}
	for (unsigned long pfn = start; pfn < start + NR_TEST_PAGES; pfn++) {
		set_page_count(pfn_to_page(pfn), 1);
		__free_pages(pfn_to_page(pfn), 0);
	}
}

void private_zone_end()
{
	/* The private zone's free pages were counted in the system's total too: take them out again. */
	atomic_sub(atomic_read(&contig_page_data.node_zones[ZONE_NORMAL].vm_stat[NR_FREE_PAGES]),
		   &vm_stat[NR_FREE_PAGES]);
	*__pfn_to_section(first_pfn()) = saved.section;
	contig_page_data = saved.pgdat;
	gfp_allowed_mask = saved.allowed;
}

long free_pages_now()
{
	return atomic_read(&contig_page_data.node_zones[ZONE_NORMAL].vm_stat[NR_FREE_PAGES]);
}

} // namespace

KTEST(page_alloc, split_and_merge_back, KTEST_STAGE_EARLY)
{
	private_zone_begin();
	struct zone *z = &contig_page_data.node_zones[ZONE_NORMAL];
	KT_EXPECT_EQ(t, z->free_area[9].nr_free, 1u);
	KT_EXPECT_EQ(t, free_pages_now(), 512);

	struct page *a = alloc_pages(GFP_KERNEL, 0);
	struct page *b = alloc_pages(GFP_KERNEL, 3);
	KT_ASSERT(t, a && b);
	KT_EXPECT_EQ(t, free_pages_now(), 512 - 9);
	KT_EXPECT_EQ(t, z->free_area[9].nr_free, 0u);
	__free_pages(b, 3);
	__free_pages(a, 0);
	KT_EXPECT_EQ(t, z->free_area[9].nr_free, 1u);
	KT_EXPECT_EQ(t, free_pages_now(), 512);
	private_zone_end();
}

KTEST(page_alloc, order_limits_compound_and_zero, KTEST_STAGE_EARLY)
{
	private_zone_begin();
	KT_EXPECT(t, alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER) == nullptr);
	KT_EXPECT(t, alloc_pages(GFP_KERNEL | __GFP_NOWARN, 10) == nullptr); /* more than the zone holds */

	memset(test_ram, 0x5a, sizeof(test_ram));
	struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP | __GFP_ZERO, 2);
	KT_ASSERT(t, head != nullptr);
	KT_EXPECT(t, PageHead(head));
	for (int i = 1; i < 4; i++)
		KT_EXPECT(t, PageTail(head + i) && compound_head(head + i) == head);
	const unsigned char *p = static_cast<const unsigned char *>(page_address(head));
	bool zero = true;
	for (unsigned long i = 0; i < 4 * PAGE_SIZE; i++)
		zero &= p[i] == 0;
	KT_EXPECT(t, zero);
	__free_pages(head, 2);
	KT_EXPECT_EQ(t, free_pages_now(), 512);

	unsigned long addr = __get_free_pages(GFP_KERNEL, 1);
	KT_EXPECT(t, addr >= reinterpret_cast<unsigned long>(test_ram) &&
			     addr < reinterpret_cast<unsigned long>(test_ram) + sizeof(test_ram));
	free_pages(addr, 1);
	KT_EXPECT_EQ(t, free_pages_now(), 512);
	private_zone_end();
}

/* The same allocator over the boot memory that mem_init handed over. */
namespace {

struct zone *normal_zone()
{
	return &contig_page_data.node_zones[ZONE_NORMAL];
}

long free_now()
{
	return static_cast<long>(zone_page_state_snapshot(normal_zone(), NR_FREE_PAGES));
}

unsigned long events(enum vm_event_item item)
{
	unsigned long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += per_cpu(vm_event_states, cpu).event[item];
	return sum;
}

bool all_bytes(const void *p, size_t n, unsigned char v)
{
	const unsigned char *b = static_cast<const unsigned char *>(p);
	for (size_t i = 0; i < n; i++)
		if (b[i] != v)
			return false;
	return true;
}

} // namespace

KTEST(page_alloc, boot_zones_serve_every_order, KTEST_STAGE_EARLY)
{
	KT_ASSERT(t, normal_zone()->managed_pages > 2048);
	struct page *blocks[MAX_ORDER];
	long before = free_now();
	unsigned long allocs = events(PGALLOC_NORMAL), frees = events(PGFREE);

	/* Hold all eleven at once: distinct, aligned, writable, counted exactly. */
	long taken = 0;
	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		blocks[order] = alloc_pages(GFP_KERNEL, order);
		KT_ASSERT(t, blocks[order] != nullptr);
		KT_EXPECT_EQ(t, page_to_pfn(blocks[order]) & ((1UL << order) - 1), 0u);
		KT_EXPECT(t, page_zone(blocks[order]) == normal_zone());
		memset(page_address(blocks[order]), static_cast<int>(order + 1), PAGE_SIZE << order);
		taken += 1L << order;
		KT_EXPECT_EQ(t, free_now(), before - taken);
	}
	for (unsigned int order = 0; order < MAX_ORDER; order++)
		KT_EXPECT(t, all_bytes(page_address(blocks[order]), PAGE_SIZE << order,
				       static_cast<unsigned char>(order + 1)));
	for (unsigned int order = 0; order < MAX_ORDER; order++)
		__free_pages(blocks[order], order);

	KT_EXPECT_EQ(t, free_now(), before);
	KT_EXPECT_EQ(t, events(PGALLOC_NORMAL) - allocs, 2047u);
	KT_EXPECT_EQ(t, events(PGFREE) - frees, 2047u);
}

KTEST(page_alloc, boot_zones_refuse_order_11, KTEST_STAGE_EARLY)
{
	long before = free_now();
	KT_EXPECT(t, alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER) == nullptr);
	KT_EXPECT(t, __get_free_pages(GFP_ATOMIC | __GFP_NOWARN, MAX_ORDER) == 0);
	KT_EXPECT_EQ(t, free_now(), before);
}

KTEST(page_alloc, boot_zones_zero_on_request, KTEST_STAGE_EARLY)
{
	static constexpr unsigned int orders[] = { 0, 3 };
	for (unsigned int order : orders) {
		unsigned long dirty = __get_free_pages(GFP_KERNEL, order);
		KT_ASSERT(t, dirty != 0);
		memset(reinterpret_cast<void *>(dirty), 0xa5, PAGE_SIZE << order);
		free_pages(dirty, order);
		/* The block just freed is the first candidate again. */
		unsigned long clean = __get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
		KT_ASSERT(t, clean != 0);
		KT_EXPECT(t, all_bytes(reinterpret_cast<void *>(clean), PAGE_SIZE << order, 0));
		free_pages(clean, order);
	}
}

KTEST(page_alloc, boot_zones_exact_size_returns_the_rest, KTEST_STAGE_EARLY)
{
	long before = free_now();
	size_t size = 5 * PAGE_SIZE - 100;
	void *p = alloc_pages_exact(size, GFP_KERNEL | __GFP_ZERO);
	KT_ASSERT(t, p != nullptr);
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(p) & (8 * PAGE_SIZE - 1), 0u);
	KT_EXPECT_EQ(t, free_now(), before - 5);
	KT_EXPECT(t, all_bytes(p, size, 0));
	free_pages_exact(p, size);
	KT_EXPECT_EQ(t, free_now(), before);
}
