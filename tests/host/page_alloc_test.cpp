/*
 * The buddy allocator over a fake machine: a memory map for a few
 * thousand page frames (RAM from the heap), one or two zones built by the
 * test, one CPU.  After every step the free lists are checked against a
 * model of which pages are handed out: every free block is aligned, marked
 * and counted, blocks cover exactly the pages not handed out, and no two
 * free buddies are left unmerged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <vexor/gfp.h>
#include <vexor/mm_init.h>
#include <vexor/mmzone.h>
#include <vexor/mutex.h>
#include <vexor/oom.h>
#include <vexor/page-flags.h>
#include <vexor/vmstat.h>

#include "../../mm/buddy_pending.h"
#include <vexor/jiffies.h>
#include "../../mm/internal.h"
#include "buddy_services.h"

extern "C" struct mem_section mem_section[NR_MEM_SECTIONS];

namespace {

constexpr unsigned long BASE_PFN = 2048; /* order-11 aligned, so buddy arithmetic stays inside the map */

struct Machine {
	unsigned long nr_pages = 0;
	std::vector<struct page> map;
	unsigned char *ram = nullptr;
	unsigned long blockflags[8] = {};
	struct per_cpu_pageset pcp[MAX_NR_ZONES] = {};
	std::set<unsigned long> handed_out; /* pfns not free in the model */

	~Machine()
	{
		free(ram);
		memset(&mem_section[0], 0, sizeof(mem_section[0]));
	}

	struct page *pfn(unsigned long p) { return pfn_to_page(p); }

	/* normal and movable in pages; every pageblock starts Movable, as at boot. */
	void build(unsigned long normal, unsigned long movable, int pcp_high = 0, int pcp_batch = 1,
		   std::vector<int> block_types = {})
	{
		nr_pages = normal + movable;
		map.assign(nr_pages, {});
		ram = static_cast<unsigned char *>(aligned_alloc(PAGE_SIZE, nr_pages * PAGE_SIZE));
		host_page_offset = reinterpret_cast<unsigned long>(ram) - BASE_PFN * PAGE_SIZE;

		mem_section[0].section_mem_map = (reinterpret_cast<unsigned long>(map.data()) -
						  BASE_PFN * sizeof(struct page)) |
						 SECTION_MARKED_PRESENT | SECTION_HAS_MEM_MAP;
		mem_section[0].pageblock_flags = blockflags;

		memset(&contig_page_data, 0, sizeof(contig_page_data));
		page_group_by_mobility_disabled = 0;
		gfp_allowed_mask = __GFP_BITS_MASK;
		unsigned long sizes[MAX_NR_ZONES] = {normal, movable};
		unsigned long start = BASE_PFN;
		int nz = 0;
		for (int i = MAX_NR_ZONES - 1; i >= 0; i--)
			if (sizes[i]) {
				contig_page_data.node_zonelists[0]._zonerefs[nz].zone = &contig_page_data.node_zones[i];
				contig_page_data.node_zonelists[0]._zonerefs[nz++].zone_idx = i;
			}
		for (int i = 0; i < MAX_NR_ZONES; i++) {
			struct zone *z = &contig_page_data.node_zones[i];
			z->zone_pgdat = &contig_page_data;
			z->name = i ? "Movable" : "Normal";
			z->zone_start_pfn = start;
			z->spanned_pages = z->present_pages = z->managed_pages = sizes[i];
			for (auto &fa : z->free_area) {
				for (auto &l : fa.free_list)
					INIT_LIST_HEAD(&l);
				fa.nr_free = 0;
			}
			spin_lock_init(&z->lock);
			pcp[i].high = 0; /* the hand-over goes straight to the buddy lists */
			pcp[i].batch = 1;
			for (auto &l : pcp[i].lists)
				INIT_LIST_HEAD(&l);
			z->pageset = &pcp[i];
			atomic_set(&z->vm_stat[NR_ALLOC_BATCH], 1 << 30);
			for (unsigned long p = start; p < start + sizes[i]; p++) {
				struct page *page = pfn(p);
				set_page_links(page, static_cast<enum zone_type>(i), 0, p);
				page_mapcount_reset(page);
				INIT_LIST_HEAD(&page->lru);
				if ((p & (pageblock_nr_pages - 1)) == 0) {
					size_t k = (p - BASE_PFN) / pageblock_nr_pages;
					set_pageblock_migratetype(page, k < block_types.size() ? block_types[k] : MIGRATE_MOVABLE);
				}
			}
			start += sizes[i];
		}
		/* Hand every page to the allocator, as the boot hand-over does. */
		for (unsigned long p = BASE_PFN; p < BASE_PFN + nr_pages; p++) {
			set_page_count(pfn(p), 1);
			__free_pages(pfn(p), 0);
		}
		for (auto &set : pcp) {
			set.high = pcp_high;
			set.batch = pcp_batch;
		}
	}

	/* Every page, lowest pfn first. */
	std::vector<struct page *> take_all()
	{
		std::vector<struct page *> pages;
		while (struct page *p = alloc(__GFP_MEMALLOC | __GFP_NOWARN, 0))
			pages.push_back(p);
		std::sort(pages.begin(), pages.end());
		return pages;
	}

	struct zone *zone(int i) { return &contig_page_data.node_zones[i]; }
	long nr_free(int i) { return atomic_read(&zone(i)->vm_stat[NR_FREE_PAGES]); }

	void set_wmarks(int i, unsigned long min, unsigned long low, unsigned long high)
	{
		zone(i)->watermark[WMARK_MIN] = min;
		zone(i)->watermark[WMARK_LOW] = low;
		zone(i)->watermark[WMARK_HIGH] = high;
	}

	struct page *alloc(gfp_t gfp, unsigned int order)
	{
		struct page *page = alloc_pages(gfp, order);
		if (page) {
			for (unsigned long p = page_to_pfn(page); p < page_to_pfn(page) + (1UL << order); p++) {
				EXPECT_TRUE(handed_out.insert(p).second) << "pfn handed out twice: " << p;
			}
		}
		return page;
	}

	void release(struct page *page, unsigned int order)
	{
		for (unsigned long p = page_to_pfn(page); p < page_to_pfn(page) + (1UL << order); p++)
			handed_out.erase(p);
		__free_pages(page, order);
	}

	/* Per-order, per-type list lengths. */
	std::map<std::pair<int, int>, int> lists(int zi)
	{
		std::map<std::pair<int, int>, int> out;
		for (int o = 0; o < MAX_ORDER; o++)
			for (int t = 0; t < MIGRATE_TYPES; t++) {
				struct page *page;
				int n = 0;
				list_for_each_entry(page, &zone(zi)->free_area[o].free_list[t], lru) {
					n++;
				}
				if (n)
					out[{o, t}] = n;
			}
		return out;
	}

	/* The free lists against the model; pages on the per-CPU lists count as not free. */
	void check()
	{
		std::set<unsigned long> pcp_pages;
		for (int zi = 0; zi < MAX_NR_ZONES; zi++)
			for (auto &l : pcp[zi].lists) {
				struct page *page;
				list_for_each_entry(page, &l, lru) {
					pcp_pages.insert(page_to_pfn(page));
				}
			}
		std::vector<int> covered(nr_pages, 0);
		long total = 0;
		for (int zi = 0; zi < MAX_NR_ZONES; zi++) {
			struct zone *z = zone(zi);
			long zone_total = 0;
			for (unsigned int o = 0; o < MAX_ORDER; o++) {
				unsigned long n = 0;
				for (int t = 0; t < MIGRATE_TYPES; t++) {
					struct page *page;
					list_for_each_entry(page, &z->free_area[o].free_list[t], lru) {
						unsigned long p = page_to_pfn(page);
						ASSERT_TRUE(PageBuddy(page)) << p;
						ASSERT_EQ(page_private(page), o) << p;
						ASSERT_EQ(p % (1UL << o), 0u) << "misaligned block " << p;
						ASSERT_TRUE(zone_spans_pfn(z, p) && zone_spans_pfn(z, p + (1UL << o) - 1));
						for (unsigned long q = p; q < p + (1UL << o); q++)
							covered[q - BASE_PFN]++;
						if (o < MAX_ORDER - 1) {
							unsigned long b = p ^ (1UL << o);
							if (zone_spans_pfn(z, b)) {
								struct page *bp = pfn_to_page(b);
								ASSERT_FALSE(PageBuddy(bp) && page_private(bp) == o)
									<< "unmerged buddies " << p << " " << b;
							}
						}
						n++;
					}
				}
				ASSERT_EQ(z->free_area[o].nr_free, n);
				zone_total += static_cast<long>(n << o);
			}
			ASSERT_EQ(nr_free(zi), zone_total);
			total += zone_total;
		}
		for (unsigned long i = 0; i < nr_pages; i++) {
			unsigned long p = BASE_PFN + i;
			bool out = handed_out.count(p) || pcp_pages.count(p);
			ASSERT_EQ(covered[i], out ? 0 : 1) << "pfn " << p;
		}
	}
};

class PageAlloc : public ::testing::Test {
protected:
	void SetUp() override
	{
		buddy_host::reset();
		jiffies = jiffies + 1000 * HZ; /* a fresh bad-page report window */
	}
	Machine m;
};

/* First in the file: the report window is process-wide and starts with the first report. */
TEST_F(PageAlloc, BadPageReportsAreRateLimited)
{
	m.build(1024, 0);
	std::vector<struct page *> pages;
	for (int i = 0; i < 70; i++)
		pages.push_back(m.alloc(GFP_KERNEL, 0));
	for (int i = 0; i < 65; i++) {
		SetPageLocked(pages[static_cast<size_t>(i)]);
		__free_pages(pages[static_cast<size_t>(i)], 0);
	}
	EXPECT_EQ(buddy_host::log_count("BUG: Bad page state in process"), 60u);
	EXPECT_EQ(buddy_host::taints, 65) << "suppressed reports still taint";
	jiffies = jiffies + 59 * HZ;
	SetPageLocked(pages[65]);
	__free_pages(pages[65], 0);
	EXPECT_EQ(buddy_host::log_count("BUG: Bad page state in process"), 60u);
	jiffies = jiffies + 2 * HZ;
	SetPageLocked(pages[66]);
	__free_pages(pages[66], 0);
	EXPECT_EQ(buddy_host::log_count("BUG: Bad page state: 6 messages suppressed"), 1u);
	EXPECT_EQ(buddy_host::log_count("BUG: Bad page state in process"), 61u);
}

TEST_F(PageAlloc, BootHandOverMergesUpToOrderTenAndNeverAcrossZones)
{
	/* Zone boundary at pfn 4608: the order-9 blocks on either side must stay apart. */
	m.build(2560, 1536);
	m.check();
	auto normal = m.lists(ZONE_NORMAL);
	EXPECT_EQ(normal[std::make_pair(10, MIGRATE_MOVABLE)], 2);
	EXPECT_EQ(normal[std::make_pair(9, MIGRATE_MOVABLE)], 1);
	auto movable = m.lists(ZONE_MOVABLE);
	EXPECT_EQ(movable[std::make_pair(9, MIGRATE_MOVABLE)], 1);
	EXPECT_EQ(movable[std::make_pair(10, MIGRATE_MOVABLE)], 1);
	EXPECT_EQ(m.nr_free(ZONE_NORMAL), 2560);
	EXPECT_EQ(m.nr_free(ZONE_MOVABLE), 1536);
}

TEST_F(PageAlloc, TwoFreedBuddiesMergeIntoOneBlock)
{
	m.build(2048, 0);
	struct page *a = m.alloc(GFP_KERNEL | __GFP_MOVABLE, 0);
	struct page *b = m.alloc(GFP_KERNEL | __GFP_MOVABLE, 0);
	ASSERT_TRUE(a && b);
	ASSERT_EQ(page_to_pfn(a) ^ page_to_pfn(b), 1u) << "consecutive splits give buddies";
	m.check();
	m.release(a, 0);
	m.check();
	m.release(b, 0);
	m.check();
	EXPECT_EQ(m.lists(ZONE_NORMAL)[std::make_pair(10, MIGRATE_MOVABLE)], 2);
}

TEST_F(PageAlloc, RandomSequencesKeepTheFreeListsExact)
{
	m.build(3072, 1024);
	std::mt19937 rng(12345);
	std::vector<std::pair<struct page *, unsigned int>> live;
	const gfp_t kinds[] = {0, __GFP_MOVABLE, __GFP_RECLAIMABLE, __GFP_HIGHMEM | __GFP_MOVABLE,
			       __GFP_NO_KSWAPD | __GFP_MOVABLE};
	for (int step = 0; step < 3000; step++) {
		if (live.empty() || rng() % 3 != 0) {
			unsigned int order = rng() % 4 == 0 ? rng() % MAX_ORDER : rng() % 3;
			gfp_t gfp = kinds[rng() % 5] | __GFP_NOWARN | __GFP_NO_KSWAPD;
			struct page *page = m.alloc(gfp, order);
			if (page) {
				EXPECT_EQ(page_count(page), 1);
				EXPECT_EQ(page_mapcount(page), 0);
				live.push_back({page, order});
			}
		} else {
			size_t i = rng() % live.size();
			m.release(live[i].first, live[i].second);
			live.erase(live.begin() + static_cast<long>(i));
		}
		if (step % 50 == 0)
			m.check();
		if (HasFatalFailure())
			return;
	}
	for (auto &[page, order] : live)
		m.release(page, order);
	m.check();
	EXPECT_EQ(m.nr_free(ZONE_NORMAL) + m.nr_free(ZONE_MOVABLE), 4096);
}

TEST_F(PageAlloc, ZoneChoiceFollowsTheLowNibble)
{
	m.build(1024, 1024);
	struct {
		gfp_t gfp;
		int zone;
		int type;
	} cases[] = {
		{0, ZONE_NORMAL, MIGRATE_UNMOVABLE},
		{__GFP_MOVABLE, ZONE_NORMAL, MIGRATE_MOVABLE},
		{__GFP_HIGHMEM | __GFP_MOVABLE, ZONE_MOVABLE, MIGRATE_MOVABLE},
		{__GFP_DMA | __GFP_HIGHMEM | __GFP_MOVABLE, ZONE_NORMAL, MIGRATE_MOVABLE},
		{__GFP_RECLAIMABLE, ZONE_NORMAL, MIGRATE_RECLAIMABLE},
	};
	for (auto &c : cases) {
		EXPECT_EQ(gfp_zone(c.gfp), c.zone) << std::hex << c.gfp;
		EXPECT_EQ(gfpflags_to_migratetype(c.gfp), c.type) << std::hex << c.gfp;
		struct page *page = m.alloc(c.gfp | __GFP_NO_KSWAPD, 0);
		ASSERT_TRUE(page);
		EXPECT_EQ(page_zonenum(page), c.zone) << std::hex << c.gfp;
		m.release(page, 0);
	}
	EXPECT_EQ(buddy_host::warnings, 0);
	gfpflags_to_migratetype(__GFP_MOVABLE | __GFP_RECLAIMABLE);
	EXPECT_EQ(buddy_host::warnings, 1) << "both mobility bits draw a warning";

	/* Movable-capable requests fall back to Normal once Movable is empty. */
	for (int i = 0; i < 1024; i++)
		ASSERT_EQ(page_zonenum(m.alloc(__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_NO_KSWAPD, 0)), ZONE_MOVABLE);
	EXPECT_EQ(page_zonenum(m.alloc(__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_NO_KSWAPD, 0)), ZONE_NORMAL);
	m.check();
}

TEST_F(PageAlloc, OrderElevenFailsAtOnceWarningOnce)
{
	m.build(2048, 0);
	EXPECT_EQ(m.alloc(GFP_KERNEL, MAX_ORDER), nullptr);
	EXPECT_EQ(m.alloc(GFP_KERNEL, MAX_ORDER), nullptr);
	EXPECT_EQ(m.alloc(GFP_KERNEL, 40), nullptr);
	EXPECT_EQ(buddy_host::warnings, 1);
	EXPECT_EQ(buddy_host::reclaim_calls, 0);
	EXPECT_EQ(buddy_host::failure_reports, 0);
	EXPECT_NE(m.alloc(GFP_KERNEL, MAX_ORDER - 1), nullptr);
}

/* Allocates order-0 pages from Normal until refused; returns the free pages left. */
long drain_until_refused(Machine &m, gfp_t gfp)
{
	for (int i = 0; i < 100000; i++)
		if (!m.alloc(gfp, 0))
			return m.nr_free(ZONE_NORMAL);
	return -1;
}

TEST_F(PageAlloc, WatermarksByRequestKind)
{
	struct {
		const char *what;
		gfp_t gfp;
		int prio;
		long left;
	} cases[] = {
		{"atomic: half, then a quarter less (3/8 of MIN)", GFP_ATOMIC, 120, 24},
		{"atomic without reserves: half", GFP_ATOMIC | __GFP_NOMEMALLOC, 120, 32},
		{"not sleeping, not high: a quarter off", 0, 120, 48},
		{"no kswapd wake-up: not atomic, plain MIN", __GFP_NO_KSWAPD, 120, 64},
		{"sleeping: MIN after reclaim and OOM fail", GFP_KERNEL, 120, 64},
		{"sleeping real-time task: harder", GFP_KERNEL, 50, 48},
		{"emergency reserves: everything", __GFP_MEMALLOC, 120, 0},
	};
	for (auto &c : cases) {
		Machine mm;
		buddy_host::reset();
		buddy_host::set_task_prio(c.prio);
		mm.build(1024, 0);
		mm.set_wmarks(ZONE_NORMAL, 64, 80, 96);
		EXPECT_EQ(drain_until_refused(mm, c.gfp | __GFP_NOWARN), c.left) << c.what;
	}
}

TEST_F(PageAlloc, SleepingFailureReclaimsThenAsksTheKiller)
{
	m.build(1024, 0);
	m.set_wmarks(ZONE_NORMAL, 64, 80, 96);
	std::vector<struct page *> victims;
	for (int i = 0; i < 3; i++)
		victims.push_back(m.alloc(GFP_KERNEL, 0));
	EXPECT_EQ(drain_until_refused(m, GFP_KERNEL), 64);
	EXPECT_EQ(buddy_host::reclaim_calls, 1);
	EXPECT_EQ(buddy_host::oom_calls, 1);
	EXPECT_GE(buddy_host::kswapd_wakeups, 1);
	EXPECT_EQ(buddy_host::log_count("test: page allocation failure: order:0, mode:0xd0"), 1u);
	EXPECT_EQ(buddy_host::failure_reports, 1);

	buddy_host::reset();
	EXPECT_EQ(m.alloc(GFP_KERNEL | __GFP_NORETRY, 0), nullptr);
	EXPECT_EQ(buddy_host::reclaim_calls, 1) << "no retry after one reclaim pass";
	EXPECT_EQ(buddy_host::oom_calls, 0);

	buddy_host::reset();
	EXPECT_EQ(m.alloc(__GFP_NOMEMALLOC | __GFP_NOFAIL | __GFP_NOWARN, 0), nullptr) << "atomic never-fail fails";
	EXPECT_EQ(buddy_host::reclaim_calls, 0);

	/* Never-fail while sleeping: loops until the killer has freed something. */
	buddy_host::reset();
	buddy_host::on_oom = [&] {
		if (buddy_host::oom_calls == 3)
			for (auto *v : victims)
				m.release(v, 0);
		return true;
	};
	struct page *page = m.alloc(GFP_KERNEL | __GFP_NOFAIL, 0);
	EXPECT_NE(page, nullptr);
	EXPECT_EQ(buddy_host::oom_calls, 3);
	EXPECT_EQ(buddy_host::failure_reports, 0);

	/* While the killer's mutex is held by someone else, the allocator sleeps a tick and retries. */
	drain_until_refused(m, __GFP_NO_KSWAPD | __GFP_NOWARN);
	buddy_host::reset();
	ASSERT_TRUE(mutex_trylock(&oom_lock));
	unsigned long before = jiffies;
	buddy_host::on_reclaim = [&] {
		if (buddy_host::reclaim_calls == 2)
			mutex_unlock(&oom_lock);
		return 0UL;
	};
	EXPECT_EQ(m.alloc(GFP_KERNEL | __GFP_NOWARN, 0), nullptr);
	EXPECT_EQ(jiffies - before, 1u);
	EXPECT_EQ(buddy_host::oom_calls, 1);
}

TEST_F(PageAlloc, LowmemReserveGuardsNormalAgainstMovableCapableRequests)
{
	m.build(1024, 1024);
	m.set_wmarks(ZONE_NORMAL, 64, 80, 96);
	m.zone(ZONE_NORMAL)->lowmem_reserve[ZONE_MOVABLE] = 100;
	const gfp_t movable = __GFP_HIGHMEM | __GFP_MOVABLE | __GFP_NO_KSWAPD | __GFP_NOWARN;
	for (int i = 0; i < 1024; i++)
		ASSERT_TRUE(m.alloc(movable, 0));
	EXPECT_EQ(m.nr_free(ZONE_MOVABLE), 0);
	EXPECT_EQ(drain_until_refused(m, movable), 164) << "MIN + the reserve for class zone Movable";
	EXPECT_EQ(drain_until_refused(m, __GFP_NO_KSWAPD | __GFP_NOWARN), 64) << "Normal requests see no reserve";
	m.check();
}

TEST_F(PageAlloc, HigherOrderWatermarkCountsOnlyLargeEnoughBlocks)
{
	m.build(1024, 0);
	m.set_wmarks(ZONE_NORMAL, 16, 16, 16);
	/* Fragment: take every page, give back every other one (512 free pages, all order 0). */
	std::vector<struct page *> pages = m.take_all();
	for (size_t i = 0; i < pages.size(); i += 2)
		m.release(pages[i], 0);
	m.check();
	EXPECT_EQ(m.nr_free(ZONE_NORMAL), 512);
	EXPECT_EQ(m.alloc(__GFP_NO_KSWAPD | __GFP_NOWARN, 1), nullptr) << "no order-1 block exists";
	EXPECT_NE(m.alloc(__GFP_NO_KSWAPD | __GFP_NOWARN, 0), nullptr);
}

TEST_F(PageAlloc, FallbackOrderAndStealing)
{
	/* Blocks at pfn 2048, 3072, 4096, 5120: Unmovable, Reclaimable, Movable, Movable. */
	m.build(4096, 0, 0, 1, {MIGRATE_UNMOVABLE, MIGRATE_RECLAIMABLE});
	auto l = m.lists(ZONE_NORMAL);
	EXPECT_EQ(l[std::make_pair(10, MIGRATE_UNMOVABLE)], 1);
	EXPECT_EQ(l[std::make_pair(10, MIGRATE_RECLAIMABLE)], 1);
	EXPECT_EQ(l[std::make_pair(10, MIGRATE_MOVABLE)], 2);

	const gfp_t nowake = __GFP_NO_KSWAPD | __GFP_NOWARN;
	/* Unmovable uses its own block first. */
	struct page *u = m.alloc(nowake, 10);
	ASSERT_TRUE(u);
	EXPECT_EQ(page_to_pfn(u), 2048u);
	/* Then falls back to Reclaimable before Movable, and claims the whole block. */
	struct page *u2 = m.alloc(nowake, 3);
	ASSERT_TRUE(u2);
	EXPECT_EQ(page_to_pfn(u2) & ~1023UL, 3072u);
	EXPECT_EQ(get_pageblock_migratetype(m.pfn(3072)), MIGRATE_UNMOVABLE);
	EXPECT_EQ(m.lists(ZONE_NORMAL)[std::make_pair(3, MIGRATE_UNMOVABLE)], 1) << "the rest split into Unmovable lists";
	EXPECT_EQ(u2->index, 0u);
	/* Reclaimable, with its block gone, looks at the largest blocks first: a whole Movable block. */
	struct page *r = m.alloc(__GFP_RECLAIMABLE | nowake, 0);
	ASSERT_TRUE(r);
	unsigned long rblock = page_to_pfn(r) & ~1023UL;
	EXPECT_TRUE(rblock == 4096 || rblock == 5120) << rblock;
	EXPECT_EQ(get_pageblock_migratetype(m.pfn(rblock)), MIGRATE_RECLAIMABLE);
	/* An order-10 request finds no Unmovable block of that order left: the other Movable one. */
	struct page *r2 = m.alloc(__GFP_RECLAIMABLE | nowake, 10);
	ASSERT_TRUE(r2);
	EXPECT_EQ(page_to_pfn(r2), 9216u - rblock) << "the remaining whole block";
	m.check();

	/* Movable small requests take from another type's lists without claiming the block. */
	Machine f;
	f.build(2048, 0, 0, 1, {MIGRATE_UNMOVABLE});
	std::vector<struct page *> pages = f.take_all();
	/* 100 scattered free pages in block 0 (Unmovable), none anywhere else. */
	for (size_t i = 0; i < 100; i++)
		f.release(pages[i * 4], 0);
	EXPECT_NE(f.alloc(__GFP_MOVABLE | nowake, 0), nullptr);
	EXPECT_EQ(get_pageblock_migratetype(f.pfn(2048)), MIGRATE_UNMOVABLE) << "Movable order 0 does not steal";

	/* A Reclaimable request steals: the free pages move, the block keeps its type below half free. */
	EXPECT_NE(f.alloc(__GFP_RECLAIMABLE | nowake, 0), nullptr);
	EXPECT_EQ(get_pageblock_migratetype(f.pfn(2048)), MIGRATE_UNMOVABLE);
	EXPECT_EQ(f.lists(ZONE_NORMAL)[std::make_pair(0, MIGRATE_RECLAIMABLE)], 98) << "every free page of the block moved";
	f.check();
}

TEST_F(PageAlloc, StealingReTypesABlockWithAtLeastHalfFree)
{
	m.build(2048, 0);
	std::vector<struct page *> pages = m.take_all();
	/* Block 1 (pfn 3072) is Movable; free 600 of its pages. */
	for (size_t i = 0; i < 600; i++)
		m.release(pages[1024 + i], 0);
	EXPECT_NE(m.alloc(__GFP_NO_KSWAPD | __GFP_NOWARN, 0), nullptr);
	EXPECT_EQ(get_pageblock_migratetype(m.pfn(3072)), MIGRATE_UNMOVABLE);
	m.check();
}

TEST_F(PageAlloc, APageblockStickingOutOfTheZoneIsNeverClaimed)
{
	/* The zone ends at pfn 3584, half-way through the pageblock at 3072. */
	m.build(1536, 0);
	std::vector<struct page *> pages = m.take_all();
	for (size_t i = 1024; i < 1536; i++)
		m.release(pages[i], 0);
	EXPECT_NE(m.alloc(__GFP_NO_KSWAPD | __GFP_NOWARN, 0), nullptr);
	EXPECT_EQ(get_pageblock_migratetype(m.pfn(3072)), MIGRATE_MOVABLE);
	m.check();
}

TEST_F(PageAlloc, CompoundPagesAndZeroing)
{
	m.build(2048, 0);
	memset(m.ram, 0xaa, m.nr_pages * PAGE_SIZE);
	struct page *head = m.alloc(GFP_KERNEL | __GFP_COMP | __GFP_ZERO, 3);
	ASSERT_TRUE(head);
	EXPECT_TRUE(PageHead(head));
	EXPECT_FALSE(PageTail(head));
	EXPECT_EQ(compound_head(head), head);
	EXPECT_EQ(compound_order(head), 3u);
	EXPECT_EQ(get_compound_page_dtor(head), &free_compound_page);
	for (int i = 1; i < 8; i++) {
		EXPECT_TRUE(PageTail(head + i));
		EXPECT_EQ(compound_head(head + i), head);
		EXPECT_EQ(atomic_read(&head[i]._count), 0);
		EXPECT_EQ(page_count(head + i), 1) << "a tail reports its head's count";
	}
	const unsigned char *data = static_cast<unsigned char *>(page_address(head));
	for (unsigned long i = 0; i < 8 * PAGE_SIZE; i++)
		ASSERT_EQ(data[i], 0) << i;
	EXPECT_EQ(data[8 * PAGE_SIZE], 0xaa) << "only the block is zeroed";

	long before = m.nr_free(ZONE_NORMAL);
	m.release(head, 3);
	EXPECT_EQ(m.nr_free(ZONE_NORMAL), before + 8);
	EXPECT_TRUE(buddy_host::bad_reasons.empty());
	m.check();

	struct page *plain = m.alloc(GFP_KERNEL, 2);
	EXPECT_FALSE(PageCompound(plain));
	EXPECT_EQ(compound_order(plain), 0u);
	m.release(plain, 2);
}

TEST_F(PageAlloc, BadPagesAtFreeAreReportedAndNeverReused)
{
	struct {
		const char *reason;
		void (*spoil)(struct page *);
	} cases[] = {
		{"nonzero mapcount", [](struct page *p) { atomic_set(&p->_mapcount, 0); }},
		{"non-NULL mapping", [](struct page *p) { p->mapping = reinterpret_cast<struct address_space *>(0x1000); }},
		{"PAGE_FLAGS_CHECK_AT_FREE flag(s) set", [](struct page *p) { SetPageLocked(p); }},
		{"PAGE_FLAGS_CHECK_AT_FREE flag(s) set", [](struct page *p) {
			 p->mapping = reinterpret_cast<struct address_space *>(0x1000);
			 SetPageMlocked(p);
		 }},
	};
	for (auto &c : cases) {
		Machine mm;
		buddy_host::reset();
		jiffies = jiffies + 1000 * HZ;
		mm.build(1024, 0);
		struct page *page = mm.alloc(GFP_KERNEL, 0);
		c.spoil(page);
		long before = mm.nr_free(ZONE_NORMAL);
		__free_pages(page, 0);
		ASSERT_EQ(buddy_host::bad_reasons.size(), 1u) << c.reason;
		EXPECT_EQ(buddy_host::bad_reasons[0], c.reason);
		EXPECT_EQ(buddy_host::taints, 1);
		EXPECT_EQ(buddy_host::log_count("BUG: Bad page state in process test  pfn:00800"), 1u);
		EXPECT_EQ(mm.nr_free(ZONE_NORMAL), before);
		EXPECT_EQ(page_mapcount(page), 0) << "the report never leaves a page looking free";
		/* The page stays handed out in the model: every other page can still be allocated. */
		while (mm.alloc(__GFP_MEMALLOC | __GFP_NOWARN, 0))
			;
		mm.check();
	}
	EXPECT_EQ(buddy_host::bad_flags[0], PAGE_FLAGS_CHECK_AT_FREE);
}

TEST_F(PageAlloc, BadPageAtAllocationDropsTheBlockAndTakesAnother)
{
	m.build(1024, 0);
	/* A page inside a free block carries a flag it must not. */
	SetPageDirty(m.pfn(2048 + 5));
	struct page *page = m.alloc(GFP_KERNEL, 3);
	ASSERT_TRUE(page);
	EXPECT_EQ(page_to_pfn(page), 2048u + 8) << "the first block was abandoned";
	ASSERT_EQ(buddy_host::bad_reasons.size(), 1u);
	EXPECT_EQ(buddy_host::bad_reasons[0], "PAGE_FLAGS_CHECK_AT_PREP flag set");
	EXPECT_EQ(buddy_host::bad_flags[0], PAGE_FLAGS_CHECK_AT_PREP);
	for (unsigned long p = 2048; p < 2056; p++)
		m.handed_out.insert(p);
	m.check();
}

TEST_F(PageAlloc, PerCpuListsRefillByBatchAndKeepColdPagesAtTheTail)
{
	m.build(1024, 0, 1000, 4);
	struct page *hot = m.alloc(GFP_KERNEL, 0);
	ASSERT_TRUE(hot);
	EXPECT_EQ(m.pcp[0].count, 3);
	EXPECT_EQ(m.nr_free(ZONE_NORMAL), 1020);
	struct page *cold = m.alloc(GFP_KERNEL | __GFP_COLD, 0);
	struct page *next = m.alloc(GFP_KERNEL, 0);
	EXPECT_EQ(page_to_pfn(hot) + 1, page_to_pfn(next)) << "hot requests take from the head";
	EXPECT_EQ(page_to_pfn(cold), page_to_pfn(hot) + 3) << "cold requests take from the tail";
	m.handed_out.erase(page_to_pfn(cold));
	ASSERT_TRUE(put_page_testzero(cold));
	free_hot_cold_page(cold, true);
	m.handed_out.erase(page_to_pfn(next));
	__free_pages(next, 0);
	EXPECT_EQ(m.pcp[0].count, 3);
	EXPECT_EQ(m.alloc(GFP_KERNEL, 0), next) << "a hot free is reused first";
	m.check();
}

TEST_F(PageAlloc, FreeAddressFormsAndExactBlocks)
{
	m.build(1024, 0);
	unsigned long addr = __get_free_pages(GFP_KERNEL, 2);
	ASSERT_NE(addr, 0u);
	EXPECT_EQ(virt_to_page(reinterpret_cast<void *>(addr)), pfn_to_page(__pa(addr) >> PAGE_SHIFT));
	EXPECT_EQ(m.nr_free(ZONE_NORMAL), 1020);
	free_pages(addr, 2);
	free_pages(0, 3);
	EXPECT_EQ(m.nr_free(ZONE_NORMAL), 1024);

	memset(m.ram, 0x55, PAGE_SIZE * 8);
	unsigned long z = get_zeroed_page(GFP_KERNEL);
	EXPECT_EQ(static_cast<unsigned char *>(reinterpret_cast<void *>(z))[100], 0);
	free_page(z);

	void *exact = alloc_pages_exact(5 * PAGE_SIZE + 1, GFP_KERNEL | __GFP_COMP);
	ASSERT_TRUE(exact);
	EXPECT_EQ(m.nr_free(ZONE_NORMAL), 1024 - 6) << "order 3 taken, the two pages past the size returned";
	EXPECT_FALSE(PageCompound(virt_to_page(exact)));
	free_pages_exact(exact, 5 * PAGE_SIZE + 1);
	EXPECT_EQ(m.nr_free(ZONE_NORMAL), 1024);
	m.check();
	EXPECT_TRUE(buddy_host::bad_reasons.empty());
}

TEST_F(PageAlloc, PageblockBitsAndMobilityGroupingOff)
{
	m.build(8192 - 2048, 0);
	const int types[] = {1, 2, 3, 0, 2, 1, 3, 2};
	for (int k = 0; k < 6; k++)
		set_pageblock_migratetype(m.pfn(BASE_PFN + static_cast<unsigned long>(k) * 1024), types[k]);
	for (int k = 0; k < 6; k++)
		EXPECT_EQ(get_pageblock_migratetype(m.pfn(BASE_PFN + static_cast<unsigned long>(k) * 1024 + 7)), types[k]);
	/* Block k = (pfn/1024) mod 8 owns bits 31-4k down to 28-4k, type in the top three. */
	u32 word = static_cast<u32>(m.blockflags[0]);
	EXPECT_EQ((word >> (31 - 4 * 2 - 2)) & 7, 1u) << "pfn 2048 is block 2 of the word";
	EXPECT_EQ((word >> (31 - 4 * 3 - 2)) & 7, 2u);

	page_group_by_mobility_disabled = 1;
	set_pageblock_migratetype(m.pfn(BASE_PFN), MIGRATE_RECLAIMABLE);
	EXPECT_EQ(get_pageblock_migratetype(m.pfn(BASE_PFN)), MIGRATE_UNMOVABLE);
	set_pageblock_migratetype(m.pfn(BASE_PFN), MIGRATE_RESERVE);
	EXPECT_EQ(get_pageblock_migratetype(m.pfn(BASE_PFN)), MIGRATE_RESERVE);
	EXPECT_EQ(gfpflags_to_migratetype(__GFP_MOVABLE), MIGRATE_UNMOVABLE);
	page_group_by_mobility_disabled = 0;
}

TEST_F(PageAlloc, SuspendMaskAndBootMask)
{
	EXPECT_EQ(GFP_BOOT_MASK, 0x1ffff2fu);
	gfp_allowed_mask = __GFP_BITS_MASK;
	EXPECT_FALSE(pm_suspended_storage());
	ASSERT_TRUE(mutex_trylock(&pm_mutex));
	pm_restrict_gfp_mask();
	EXPECT_TRUE(pm_suspended_storage());
	EXPECT_EQ(gfp_allowed_mask, __GFP_BITS_MASK & ~(__GFP_IO | __GFP_FS));
	pm_restore_gfp_mask();
	EXPECT_EQ(gfp_allowed_mask, __GFP_BITS_MASK);
	pm_restore_gfp_mask();
	EXPECT_EQ(buddy_host::warnings, 0);
	mutex_unlock(&pm_mutex);
	pm_restore_gfp_mask();
	EXPECT_EQ(buddy_host::warnings, 1) << "the suspend mutex must be held";

	/* While booting, a sleeping request does not sleep: it fails without reclaim. */
	m.build(1024, 0);
	m.set_wmarks(ZONE_NORMAL, 64, 80, 96);
	gfp_allowed_mask = GFP_BOOT_MASK;
	EXPECT_EQ(drain_until_refused(m, GFP_KERNEL | __GFP_NOWARN), 48) << "not sleeping: a quarter off MIN";
	EXPECT_EQ(buddy_host::reclaim_calls, 0);
	gfp_allowed_mask = __GFP_BITS_MASK;
}

TEST_F(PageAlloc, ZoneWalkers)
{
	m.build(1024, 1024);
	EXPECT_EQ(first_online_pgdat(), &contig_page_data);
	EXPECT_EQ(next_online_pgdat(&contig_page_data), nullptr);
	EXPECT_EQ(next_zone(m.zone(0)), m.zone(1));
	EXPECT_EQ(next_zone(m.zone(1)), nullptr);
	struct zone *z;
	struct zoneref *zr = first_zones_zonelist(contig_page_data.node_zonelists, ZONE_NORMAL, nullptr, &z);
	EXPECT_EQ(z, m.zone(0));
	zr = next_zones_zonelist(zr + 1, ZONE_NORMAL, nullptr);
	EXPECT_EQ(zr->zone, nullptr) << "the terminator stops every walk";
	first_zones_zonelist(contig_page_data.node_zonelists, ZONE_MOVABLE, nullptr, &z);
	EXPECT_EQ(z, m.zone(1));
	EXPECT_EQ(page_zone(m.pfn(3072)), m.zone(1));
	EXPECT_EQ(page_to_pfn(m.pfn(3000)), 3000u);
	EXPECT_EQ(page_address(m.pfn(2049)), m.ram + PAGE_SIZE);
	EXPECT_STREQ(pageflag_names[PG_locked], "locked");
	EXPECT_STREQ(pageflag_names[PG_compound], "compound");
	EXPECT_STREQ(pageflag_names[PG_mlocked], "mlocked");
	EXPECT_EQ(PAGE_FLAGS_CHECK_AT_FREE, 0x18bce1UL);
	EXPECT_EQ(PG_head_tail_mask, 0x24000UL);
}

} // namespace
