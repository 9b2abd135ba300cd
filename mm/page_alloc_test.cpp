/*
 * In-kernel tests of the buddy allocator over a private zone: 512 page
 * frames of a static, suitably aligned buffer with their own descriptors,
 * put in place of the node's records and the buffer's memory section for
 * the duration of a test and restored afterwards.  Real RAM is never
 * handed to the allocator here.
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
