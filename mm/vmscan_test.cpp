/*
 * Page reclaim's tests: the per-page decision over the cases that must
 * keep a page (locked by another, dirty in direct reclaim, under
 * write-back, held by someone else), cull it (mlocked) or drop it (clean,
 * even when once referenced); direct reclaim freeing clean page-cache
 * pages and leaving the rest intact; and kswapd, woken by the allocator
 * when a zone falls below its low watermark, bringing it back.
 */
#include <vexor/delay.h>
#include <vexor/jiffies.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/mm_init.h>
#include <vexor/mmzone.h>
#include <vexor/pagemap.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/shrinker.h>
#include <vexor/swap.h>
#include <vexor/vmstat.h>

#include "pagecache_ktest.h"

extern "C" unsigned long ktest_shrink_page_list(struct list_head *page_list, struct zone *zone,
						struct reclaim_control *rc, unsigned long counts[5]);

namespace {

constexpr struct address_space_operations vmscan_test_aops = {};

unsigned long event_count(enum vm_event_item item)
{
	static unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[item];
}

struct reclaim_control direct_request()
{
	struct reclaim_control rc = {};
	rc.nr_to_reclaim = 32;
	rc.gfp_mask = GFP_KERNEL;
	rc.priority = 12;
	rc.may_writepage = 1;
	rc.may_unmap = 1;
	rc.may_swap = 1;
	return rc;
}

/* Fills each page with its index, so that a page read back shows where it came from. */
void stamp(struct page *page, pgoff_t index)
{
	u32 *w = static_cast<u32 *>(page_address(page));
	for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
		w[i] = (u32)index * 0x9e3779b1u + i;
}

bool stamped(struct page *page, pgoff_t index)
{
	const u32 *w = static_cast<const u32 *>(page_address(page));
	for (unsigned i = 0; i < PAGE_SIZE / 4; i++)
		if (w[i] != (u32)index * 0x9e3779b1u + i)
			return false;
	return true;
}

enum class setup { clean, locked_by_other, dirty, writeback, extra_holder, mlocked, referenced };
enum class outcome { freed, kept, culled };

} // namespace

KTEST(vmscan, per_page_decisions, KTEST_STAGE_LATE)
{
	static const struct {
		const char *what;
		setup how;
		outcome expect;
		bool reclaim_flag;		/* kept with reclaim set: freed when its write ends */
		unsigned long counts[5];	/* dirty, unqueued, congested, writeback, immediate */
	} cases[] = {
		{ "clean page is dropped", setup::clean, outcome::freed, false, {0, 0, 0, 0, 0} },
		{ "page locked by another is kept", setup::locked_by_other, outcome::kept, false, {0, 0, 0, 0, 0} },
		{ "direct reclaim never writes a dirty file page", setup::dirty, outcome::kept, true, {1, 1, 0, 0, 0} },
		{ "page under write-back is kept, not waited for", setup::writeback, outcome::kept, true, {1, 0, 0, 1, 0} },
		{ "page someone else holds stays in the cache", setup::extra_holder, outcome::kept, false, {0, 0, 0, 0, 0} },
		{ "mlocked page goes to the unevictable list", setup::mlocked, outcome::culled, false, {0, 0, 0, 0, 0} },
		{ "once-referenced clean page is still dropped", setup::referenced, outcome::freed, false, {0, 0, 0, 0, 0} },
	};
	for (const auto &c : cases) {
		struct test_mapping *tm = tm_create(&vmscan_test_aops, true);
		KT_ASSERT(t, tm);
		struct page *page = tm_add(tm, 7);
		KT_ASSERT(t, page);
		lru_add_drain();
		KT_ASSERT(t, isolate_lru_page(page) == 0);
		struct zone *zone = page_zone(page);
		mod_zone_page_state(zone, NR_ISOLATED_FILE, 1);
		unsigned long immediate_before = zone_page_state_snapshot(zone, NR_VMSCAN_IMMEDIATE);

		switch (c.how) {
		case setup::locked_by_other:
			lock_page(page);
			break;
		case setup::dirty:
			SetPageDirty(page);
			break;
		case setup::writeback:
			SetPageWriteback(page);
			break;
		case setup::mlocked:
			SetPageMlocked(page);
			break;
		case setup::referenced:
			SetPageReferenced(page);
			break;
		default:
			break;
		}
		/* From here the isolation reference and the cache's are the only ones, unless a holder is wanted. */
		if (c.how != setup::extra_holder)
			put_page(page);

		LIST_HEAD(list);
		list_add(&page->lru, &list);
		struct reclaim_control rc = direct_request();
		unsigned long counts[5] = {};
		unsigned long reclaimed = ktest_shrink_page_list(&list, zone, &rc, counts);
		mod_zone_page_state(zone, NR_ISOLATED_FILE, -1);

		bool ok = true;
		switch (c.expect) {
		case outcome::freed:
			ok = reclaimed == 1 && list_empty(&list) && tm_mapping(tm)->nrpages == 0;
			break;
		case outcome::kept:
			ok = reclaimed == 0 && !list_empty(&list) && !PageActive(page) &&
			     PageReclaim(page) == c.reclaim_flag && tm_mapping(tm)->nrpages == 1;
			break;
		case outcome::culled:
			ok = reclaimed == 0 && list_empty(&list) && PageUnevictable(page) && PageLRU(page);
			break;
		}
		for (int i = 0; i < 5; i++)
			ok = ok && counts[i] == c.counts[i];
		if (c.how == setup::dirty)
			ok = ok && zone_page_state_snapshot(zone, NR_VMSCAN_IMMEDIATE) == immediate_before + 1;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: reclaimed %lu, counts %lu %lu %lu %lu %lu, flags %lx", c.what,
				   reclaimed, counts[0], counts[1], counts[2], counts[3], counts[4], page->flags);

		/* Undo the state and give the page back, so the mapping can be emptied. */
		if (c.expect == outcome::kept) {
			list_del(&page->lru);
			if (c.how == setup::locked_by_other)
				unlock_page(page);
			ClearPageDirty(page);
			ClearPageWriteback(page);
			ClearPageReclaim(page);
			putback_lru_page(page);
			if (c.how == setup::extra_holder)
				put_page(page);
		} else if (c.expect == outcome::culled) {
			KT_EXPECT(t, isolate_lru_page(page) == 0);
			ClearPageMlocked(page);
			putback_lru_page(page);
		}
		lru_add_drain();
		tm_destroy(tm);
	}
}

/*
 * Direct reclaim takes clean page-cache pages from the cold end and
 * leaves the pages it keeps untouched; the pages it drops leave shadow
 * entries behind and are counted as stolen.
 */
KTEST(vmscan, direct_reclaim_frees_clean_cache_pages, KTEST_STAGE_LATE)
{
	constexpr pgoff_t nr = 2048;
	struct test_mapping *tm = tm_create(&vmscan_test_aops, true);
	KT_ASSERT(t, tm);
	pgoff_t added = 0;
	for (; added < nr; added++) {
		struct page *page = tm_add(tm, added);
		if (!page)
			break;
		stamp(page, added);
		put_page(page);
	}
	KT_ASSERT(t, added == nr);
	lru_add_drain();

	unsigned long stolen_before = event_count(PGSTEAL_DIRECT_NORMAL) + event_count(PGSTEAL_DIRECT_MOVABLE);
	unsigned long stalls_before = event_count(ALLOCSTALL);
	struct reclaim_state rs = {};
	current->reclaim_state = &rs;
	unsigned long reclaimed = 0;
	for (int round = 0; round < 64 && tm_mapping(tm)->nrpages > nr / 2; round++)
		reclaimed += try_to_free_pages(node_zonelist(0, GFP_KERNEL), 0, GFP_KERNEL, nullptr);
	current->reclaim_state = nullptr;
	unsigned long stolen = event_count(PGSTEAL_DIRECT_NORMAL) + event_count(PGSTEAL_DIRECT_MOVABLE) - stolen_before;

	KT_EXPECT(t, reclaimed >= 32);
	KT_EXPECT(t, stolen >= 32);
	KT_EXPECT(t, event_count(ALLOCSTALL) > stalls_before);
	KT_EXPECT(t, tm_mapping(tm)->nrpages < nr);
	KT_EXPECT(t, tm_mapping(tm)->nrshadows > 0);

	unsigned long intact = 0, wrong = 0;
	for (pgoff_t i = 0; i < nr; i++) {
		struct page *page = find_get_page(tm_mapping(tm), i);
		if (!page)
			continue;
		if (stamped(page, i))
			intact++;
		else
			wrong++;
		put_page(page);
	}
	KT_EXPECT_EQ(t, wrong, 0ul);
	KT_EXPECT_EQ(t, intact, tm_mapping(tm)->nrpages);
	tm_destroy(tm);
}

/*
 * Filling the page cache past a zone's low watermark wakes kswapd, which
 * balances the zone again by reclaiming the clean pages.
 */
KTEST(vmscan, kswapd_restores_the_watermark, KTEST_STAGE_LATE)
{
	pg_data_t *pgdat = &contig_page_data;
	KT_ASSERT(t, pgdat->kswapd);
	KT_EXPECT_STREQ(t, pgdat->kswapd->comm, "kswapd0");

	struct zone *zone = &pgdat->node_zones[ZONE_NORMAL];
	struct test_mapping *tm = tm_create(&vmscan_test_aops, true);
	KT_ASSERT(t, tm);
	unsigned long runs_before = event_count(PAGEOUTRUN);
	unsigned long stolen_before = event_count(PGSTEAL_KSWAPD_NORMAL) + event_count(PGSTEAL_KSWAPD_MOVABLE);

	/* Twice the free memory goes through the cache, so the allocator must have woken kswapd. */
	unsigned long budget = 2 * zone_page_state(zone, NR_FREE_PAGES);
	pgoff_t index = 0;
	for (; index < budget; index++) {
		struct page *page = tm_add(tm, index);
		if (!page)
			break;
		put_page(page);
	}
	lru_add_drain();
	KT_EXPECT_EQ(t, index, (pgoff_t)budget);

	unsigned long deadline = jiffies + 5 * HZ;
	while (time_before(jiffies, deadline) &&
	       (event_count(PAGEOUTRUN) == runs_before ||
		zone_page_state(zone, NR_FREE_PAGES) < low_wmark_pages(zone)))
		msleep(20);
	unsigned long stolen = event_count(PGSTEAL_KSWAPD_NORMAL) + event_count(PGSTEAL_KSWAPD_MOVABLE) - stolen_before;
	KT_EXPECT(t, event_count(PAGEOUTRUN) > runs_before);
	KT_EXPECT(t, stolen > 0);
	KT_EXPECT(t, zone_page_state(zone, NR_FREE_PAGES) >= low_wmark_pages(zone));
	tm_destroy(tm);
	/* Balanced again, it goes back to sleep. */
	deadline = jiffies + 2 * HZ;
	while (time_before(jiffies, deadline) && !waitqueue_active(&pgdat->kswapd_wait))
		msleep(10);
	KT_EXPECT(t, waitqueue_active(&pgdat->kswapd_wait));
}

namespace {

/* A cache of a fixed size that records what reclaim asks of it. */
struct recording_cache {
	struct shrinker s;
	unsigned long freeable;
	unsigned long counts, scans, scanned;
};

recording_cache rec_cache;

unsigned long rec_count(struct shrinker *, struct shrink_control *) { return rec_cache.counts++, rec_cache.freeable; }

unsigned long rec_scan(struct shrinker *, struct shrink_control *sc)
{
	rec_cache.scans++;
	rec_cache.scanned += sc->nr_to_scan;
	/* What it frees is credited to the reclaimer, as the slab allocator does. */
	if (current->reclaim_state)
		current->reclaim_state->reclaimed_slab += sc->nr_to_scan;
	return sc->nr_to_scan;
}

} // namespace

/*
 * A zone pass presses the object caches in proportion to the pages it
 * scanned: a cache as large as the page cache is scanned, and what it
 * frees counts as reclaimed.
 */
KTEST(vmscan, zone_pass_shrinks_object_caches, KTEST_STAGE_LATE)
{
	constexpr pgoff_t nr = 1024;
	struct test_mapping *tm = tm_create(&vmscan_test_aops, true);
	KT_ASSERT(t, tm);
	for (pgoff_t i = 0; i < nr; i++) {
		struct page *page = tm_add(tm, i);
		KT_ASSERT(t, page);
		put_page(page);
	}
	lru_add_drain();

	memset(&rec_cache, 0, sizeof(rec_cache));
	rec_cache.s.count_objects = rec_count;
	rec_cache.s.scan_objects = rec_scan;
	rec_cache.s.seeks = DEFAULT_SEEKS;
	rec_cache.freeable = 1 << 20;
	KT_ASSERT(t, register_shrinker(&rec_cache.s) == 0);

	struct reclaim_state rs = {};
	current->reclaim_state = &rs;
	struct zone *zone = &contig_page_data.node_zones[ZONE_NORMAL];
	struct reclaim_control rc = direct_request();
	rc.priority = 0;
	bool progress = shrink_zone(zone, &rc, true);
	current->reclaim_state = nullptr;
	unregister_shrinker(&rec_cache.s);

	KT_EXPECT(t, progress);
	KT_EXPECT(t, rec_cache.counts >= 1);
	KT_EXPECT(t, rec_cache.scans >= 1);
	/* The slab credit went into the request and the task's record was emptied. */
	KT_EXPECT(t, rc.nr_reclaimed >= rec_cache.scanned);
	KT_EXPECT_EQ(t, rs.reclaimed_slab, 0ul);
	tm_destroy(tm);
}
