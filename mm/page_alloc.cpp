/*
 * The buddy page allocator: blocks of 2^order pages (order 0 to 10) from
 * the zones of the single node.  Order-0 pages come from and go back to
 * this CPU's page lists; larger blocks are split from and merged into the
 * zone's free lists under the zone lock.  Blocks are grouped by mobility
 * (migratetypes per 1024-page pageblock) with fallback and stealing when a
 * type runs out; watermarks and lower-zone reserves decide whether a zone
 * may serve a request; when none may, the slow path wakes reclaim,
 * reclaims directly and, last, calls the out-of-memory killer.
 * Relies on the zone records (mmzone.h), the per-CPU lists, watermark test
 * and drains (mm_init.h), the memory counters (vmstat.h), page reclaim
 * (swap.h), the out-of-memory killer (oom.h), the memory report
 * (show_mem.h) and the services listed in buddy_pending.h.
 */
#include <vexor/gfp.h>

#include <vexor/bug.h>
#include <vexor/dump_stack.h>
#include <vexor/irqflags.h>
#include <vexor/kernel.h>
#include <vexor/ktest_inject.h>
#include <vexor/list.h>
#include <vexor/jiffies.h>
#include <vexor/mm_init.h>
#include <vexor/mm.h>
#include <vexor/mmzone.h>
#include <vexor/mutex.h>
#include <vexor/oom.h>
#include <vexor/page-flags.h>
#include <vexor/panic.h>
#include <vexor/preempt.h>
#include <vexor/printk.h>
#include <vexor/ratelimit.h>
#include <vexor/sched.h>
#include <vexor/show_mem.h>
#include <vexor/spinlock.h>
#include <vexor/swap.h>
#include <vexor/vmstat.h>
#include <asm/page.h>

#include "buddy_pending.h"
#include "internal.h"

#include <stdarg.h>

/* Until process 1 starts its work nothing may sleep, start I/O or enter a file system. */
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;

namespace {

/* alloc_flags beyond the watermark test's own (mm_init.h). */
constexpr int ALLOC_WMARK_MIN = WMARK_MIN;
constexpr int ALLOC_WMARK_LOW = WMARK_LOW;
constexpr int ALLOC_WMARK_HIGH = WMARK_HIGH;
constexpr int ALLOC_CPUSET = 0x40;
constexpr int ALLOC_FAIR = 0x100;

static_assert(ALLOC_HIGH == __GFP_HIGH, "alloc_flags copies the high-priority bit from the mask");

/* Built on the stack by __alloc_pages_nodemask and passed down the paths. */
struct alloc_context {
	struct zonelist *zonelist;
	void *nodemask;
	struct zone *preferred_zone;
	int classzone_idx;
	int migratetype;
	enum zone_type high_zoneidx;
};

/* Types tried, in order, when a type's lists are empty; each row stops at Reserve. */
constexpr int fallbacks[MIGRATE_TYPES][3] = {
	/* Unmovable */ {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE},
	/* Reclaimable */ {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE},
	/* Movable */ {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_RESERVE},
	/* Reserve */ {MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE},
};

gfp_t saved_gfp_mask;

inline unsigned long buddy_order(struct page *page)
{
	return page_private(page);
}

inline void set_page_order(struct page *page, unsigned int order)
{
	set_page_private(page, order);
	__SetPageBuddy(page);
}

inline void rmv_page_order(struct page *page)
{
	__ClearPageBuddy(page);
	set_page_private(page, 0);
}

/*
 * The free block head of this order at buddy_pfn in the page's zone, or
 * NULL.  The pfn is checked first: no descriptor outside the zone is read.
 */
inline struct page *find_buddy(struct zone *zone, struct page *page, long offset, unsigned long buddy_pfn,
			       unsigned int order)
{
	if (!zone_spans_pfn(zone, buddy_pfn))
		return nullptr;
	struct page *buddy = page + offset;
	if (PageBuddy(buddy) && buddy_order(buddy) == order && page_zonenum(buddy) == page_zonenum(page))
		return buddy;
	return nullptr;
}

/* The upper halves of a block of order high cut down to low go back to the lists of the type. */
void expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high, struct free_area *area,
	    int migratetype)
{
	unsigned long size = 1UL << high;

	while (high > low) {
		area--;
		high--;
		size >>= 1;
		list_add(&page[size].lru, &area->free_list[migratetype]);
		area->nr_free++;
		set_page_order(&page[size], high);
	}
}

struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
{
	for (unsigned int current_order = order; current_order < MAX_ORDER; current_order++) {
		struct free_area *area = &zone->free_area[current_order];
		if (list_empty(&area->free_list[migratetype]))
			continue;
		struct page *page = list_first_entry(&area->free_list[migratetype], struct page, lru);
		list_del(&page->lru);
		rmv_page_order(page);
		area->nr_free--;
		expand(zone, page, order, current_order, area, migratetype);
		page->index = static_cast<unsigned long>(migratetype);
		return page;
	}
	return nullptr;
}

/* Moves every free block between start and end (inclusive) to the type's lists. */
int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page, int migratetype)
{
	int pages_moved = 0;

	for (struct page *page = start_page; page <= end_page;) {
		if (!PageBuddy(page)) {
			page++;
			continue;
		}
		unsigned long order = buddy_order(page);
		list_move(&page->lru, &zone->free_area[order].free_list[migratetype]);
		page->index = static_cast<unsigned long>(migratetype);
		page += 1UL << order;
		pages_moved += 1 << order;
	}
	return pages_moved;
}

/* The pageblock of the page; a block that sticks out of the zone moves nothing. */
int move_freepages_block(struct zone *zone, struct page *page, int migratetype)
{
	unsigned long start_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
	unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;

	if (!zone_spans_pfn(zone, start_pfn) || !zone_spans_pfn(zone, end_pfn))
		return 0;
	struct page *start_page = pfn_to_page(start_pfn);
	return move_freepages(zone, start_page, start_page + pageblock_nr_pages - 1, migratetype);
}

void change_pageblock_range(struct page *pageblock_page, unsigned int start_order, int migratetype)
{
	unsigned long nr_pageblocks = 1UL << (start_order - pageblock_order);

	while (nr_pageblocks--) {
		set_pageblock_migratetype(pageblock_page, migratetype);
		pageblock_page += pageblock_nr_pages;
	}
}

/* Small blocks of Movable requests are taken without claiming the pageblock. */
inline bool can_steal_fallback(unsigned int current_order, int start_mt)
{
	return current_order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE ||
	       start_mt == MIGRATE_UNMOVABLE || page_group_by_mobility_disabled;
}

void steal_suitable_fallback(struct zone *zone, struct page *page, int start_type, unsigned int current_order)
{
	if (current_order >= pageblock_order) {
		change_pageblock_range(page, current_order, start_type);
		return;
	}
	int pages = move_freepages_block(zone, page, start_type);
	/* Claim the whole block when at least half of it was free, or when grouping is off. */
	if (pages >= static_cast<int>(1 << (pageblock_order - 1)) || page_group_by_mobility_disabled)
		set_pageblock_migratetype(page, start_type);
}

/* The first type of the row with a free block of this order, or -1. */
int find_suitable_fallback(struct free_area *area, int migratetype)
{
	if (area->nr_free == 0)
		return -1;
	for (int i = 0;; i++) {
		int fallback_mt = fallbacks[migratetype][i];
		if (fallback_mt == MIGRATE_RESERVE)
			return -1;
		if (!list_empty(&area->free_list[fallback_mt]))
			return fallback_mt;
	}
}

/* Largest blocks first, so that a stolen pageblock serves many later requests of the type. */
struct page *__rmqueue_fallback(struct zone *zone, unsigned int order, int start_migratetype)
{
	for (int current_order = MAX_ORDER - 1; current_order >= static_cast<int>(order); current_order--) {
		struct free_area *area = &zone->free_area[current_order];
		int fallback_mt = find_suitable_fallback(area, start_migratetype);
		if (fallback_mt == -1)
			continue;

		struct page *page = list_first_entry(&area->free_list[fallback_mt], struct page, lru);
		if (can_steal_fallback(static_cast<unsigned int>(current_order), start_migratetype))
			steal_suitable_fallback(zone, page, start_migratetype, static_cast<unsigned int>(current_order));

		list_del(&page->lru);
		area->nr_free--;
		rmv_page_order(page);
		expand(zone, page, order, static_cast<unsigned int>(current_order), area, start_migratetype);
		page->index = static_cast<unsigned long>(start_migratetype);
		return page;
	}
	return nullptr;
}

/* Zone lock held. */
struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype)
{
	struct page *page = __rmqueue_smallest(zone, order, migratetype);

	if (!page && migratetype != MIGRATE_RESERVE) {
		page = __rmqueue_fallback(zone, order, migratetype);
		if (!page)
			page = __rmqueue_smallest(zone, order, MIGRATE_RESERVE);
	}
	return page;
}

/* Refills a per-CPU list with up to count pages, each linked behind the previous one. */
int rmqueue_bulk(struct zone *zone, unsigned int count, struct list_head *list, int migratetype, bool cold)
{
	unsigned int i;

	spin_lock(&zone->lock);
	for (i = 0; i < count; i++) {
		struct page *page = __rmqueue(zone, 0, migratetype);
		if (!page)
			break;
		if (!cold)
			list_add(&page->lru, list);
		else
			list_add_tail(&page->lru, list);
		list = &page->lru;
	}
	__mod_zone_page_state(zone, NR_FREE_PAGES, -static_cast<long>(i));
	spin_unlock(&zone->lock);
	return static_cast<int>(i);
}

struct page *buffered_rmqueue(struct zone *zone, unsigned int order, gfp_t gfp_flags, int migratetype)
{
	unsigned long flags;
	struct page *page;
	const bool cold = gfp_flags & __GFP_COLD;

	if (order == 0) {
		local_irq_save(flags);
		struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
		struct list_head *list = &pcp->lists[migratetype];
		if (list_empty(list)) {
			pcp->count += rmqueue_bulk(zone, static_cast<unsigned int>(pcp->batch), list, migratetype, cold);
			if (list_empty(list))
				goto failed;
		}
		if (cold)
			page = list_last_entry(list, struct page, lru);
		else
			page = list_first_entry(list, struct page, lru);
		list_del(&page->lru);
		pcp->count--;
	} else {
		/* Callers should not rely on never-fail for multi-page blocks. */
		WARN_ON_ONCE((gfp_flags & __GFP_NOFAIL) && order > 1);
		spin_lock_irqsave(&zone->lock, flags);
		page = __rmqueue(zone, order, migratetype);
		spin_unlock(&zone->lock);
		if (!page)
			goto failed;
		__mod_zone_freepage_state(zone, -(1 << order), migratetype);
	}

	__mod_zone_page_state(zone, NR_ALLOC_BATCH, -(1L << order));
	if (atomic_read(&zone->vm_stat[NR_ALLOC_BATCH]) <= 0 && !test_bit(ZONE_FAIR_DEPLETED, &zone->flags))
		set_bit(ZONE_FAIR_DEPLETED, &zone->flags);
	__count_zone_vm_events(PGALLOC, zone, 1L << order);
	local_irq_restore(flags);
	return page;

failed:
	local_irq_restore(flags);
	return nullptr;
}

/* The later of several faults is the one reported. */
__attribute__((noinline, cold)) bool report_new_page(struct page *page)
{
	const char *bad_reason = nullptr;
	unsigned long bad_flags = 0;

	if (page_mapcount(page) != 0)
		bad_reason = "nonzero mapcount";
	if (page->mapping != nullptr)
		bad_reason = "non-NULL mapping";
	if (atomic_read(&page->_count) != 0)
		bad_reason = "nonzero _count";
	if (page->flags & PAGE_FLAGS_CHECK_AT_PREP) {
		bad_reason = "PAGE_FLAGS_CHECK_AT_PREP flag set";
		bad_flags = PAGE_FLAGS_CHECK_AT_PREP;
	}
	if (bad_reason) {
		bad_page(page, bad_reason, bad_flags);
		return true;
	}
	return false;
}

/* The test of every allocated page, with the report out of line. */
inline bool check_new_page(struct page *page)
{
	if (likely(page_mapcount(page) == 0 && page->mapping == nullptr && atomic_read(&page->_count) == 0 &&
		   !(page->flags & PAGE_FLAGS_CHECK_AT_PREP)))
		return false;
	return report_new_page(page);
}

/* false: a page of the block is bad and the block is abandoned. */
bool prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags, int alloc_flags)
{
	for (unsigned long i = 0; i < (1UL << order); i++)
		if (check_new_page(page + i))
			return false;

	set_page_private(page, 0);
	init_page_count(page);

	if (gfp_flags & __GFP_ZERO)
		for (unsigned long i = 0; i < (1UL << order); i++)
			clear_page(page_address(page + i));

	if (order && (gfp_flags & __GFP_COMP))
		prep_compound_page(page, order);

	/* Remembers that the page came from the emergency reserves. */
	page->index = (alloc_flags & ALLOC_NO_WATERMARKS) ? ~0UL : 0;
	return true;
}

void reset_alloc_batches(struct zone *preferred_zone)
{
	struct zone *zone = preferred_zone->zone_pgdat->node_zones;

	do {
		mod_zone_page_state(zone, NR_ALLOC_BATCH,
				    static_cast<long>(high_wmark_pages(zone) - low_wmark_pages(zone)) -
					    atomic_read(&zone->vm_stat[NR_ALLOC_BATCH]));
		clear_bit(ZONE_FAIR_DEPLETED, &zone->flags);
	} while (zone++ != preferred_zone);
}

struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, int alloc_flags,
				    const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;
	const bool consider_zone_dirty =
		(alloc_flags & ALLOC_WMARK_MASK) == ALLOC_WMARK_LOW && (gfp_mask & __GFP_WRITE);

	for (;;) {
		int nr_fair_skipped = 0;

		for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->high_zoneidx, ac->nodemask) {
			if ((alloc_flags & ALLOC_FAIR) && test_bit(ZONE_FAIR_DEPLETED, &zone->flags)) {
				nr_fair_skipped++;
				continue;
			}
			if (consider_zone_dirty && !zone_dirty_ok(zone))
				continue;

			unsigned long mark = zone->watermark[alloc_flags & ALLOC_WMARK_MASK];
			if (!zone_watermark_ok(zone, order, mark, ac->classzone_idx, alloc_flags) &&
			    !(alloc_flags & ALLOC_NO_WATERMARKS))
				continue;

			/* A block that fails its checks is dropped and the zone asked again. */
			for (;;) {
				struct page *page = buffered_rmqueue(zone, order, gfp_mask, ac->migratetype);
				if (!page)
					break;
				if (prep_new_page(page, order, gfp_mask, alloc_flags))
					return page;
			}
		}

		if (!(alloc_flags & ALLOC_FAIR))
			return nullptr;
		alloc_flags &= ~ALLOC_FAIR;
		if (!nr_fair_skipped)
			return nullptr;
		reset_alloc_batches(ac->preferred_zone);
	}
}

/* TIF_MEMDIE is set by the out-of-memory killer on the task it chose. */
inline bool in_oom_victim(void)
{
	return task_thread_info(current)->flags & (1UL << TIF_MEMDIE);
}

int gfp_to_alloc_flags(gfp_t gfp_mask)
{
	int alloc_flags = ALLOC_WMARK_MIN | ALLOC_CPUSET;
	const bool atomic = !(gfp_mask & (__GFP_WAIT | __GFP_NO_KSWAPD));

	alloc_flags |= static_cast<int>(gfp_mask & __GFP_HIGH);

	if (atomic) {
		/* Not for callers that promised to stay out of the reserves. */
		if (!(gfp_mask & __GFP_NOMEMALLOC))
			alloc_flags |= ALLOC_HARDER;
		alloc_flags &= ~ALLOC_CPUSET;
	} else if (current->prio < MAX_RT_PRIO && !in_interrupt()) {
		alloc_flags |= ALLOC_HARDER;
	}

	if (!(gfp_mask & __GFP_NOMEMALLOC)) {
		if (gfp_mask & __GFP_MEMALLOC)
			alloc_flags |= ALLOC_NO_WATERMARKS;
		else if (in_serving_softirq() && (current->flags & PF_MEMALLOC))
			alloc_flags |= ALLOC_NO_WATERMARKS;
		else if (!in_interrupt() && ((current->flags & PF_MEMALLOC) || in_oom_victim()))
			alloc_flags |= ALLOC_NO_WATERMARKS;
	}
	return alloc_flags;
}

/* Congestion waits are 20 ms. */
constexpr long CONGESTION_WAIT = HZ / 50;

struct page *__alloc_pages_high_priority(gfp_t gfp_mask, unsigned int order, const struct alloc_context *ac)
{
	struct page *page;

	do {
		page = get_page_from_freelist(gfp_mask, order, ALLOC_NO_WATERMARKS, ac);
		if (!page && (gfp_mask & __GFP_NOFAIL))
			wait_iff_congested(ac->preferred_zone, BLK_RW_ASYNC, CONGESTION_WAIT);
	} while (!page && (gfp_mask & __GFP_NOFAIL));
	return page;
}

struct page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order, int alloc_flags,
					  const struct alloc_context *ac, unsigned long *did_some_progress)
{
	struct reclaim_state reclaim_state = {};
	struct task_struct *task = current;
	const unsigned int was_memalloc = task->flags & PF_MEMALLOC;

	cond_resched();
	task->flags |= PF_MEMALLOC;
	task->reclaim_state = &reclaim_state;
	*did_some_progress = try_to_free_pages(ac->zonelist, static_cast<int>(order), gfp_mask, ac->nodemask);
	task->reclaim_state = nullptr;
	task->flags = (task->flags & ~PF_MEMALLOC) | was_memalloc;
	cond_resched();

	if (!*did_some_progress)
		return nullptr;

	struct page *page = get_page_from_freelist(gfp_mask, order, alloc_flags & ~ALLOC_NO_WATERMARKS, ac);
	if (!page) {
		/* Pages freed by reclaim may sit on other CPUs' lists. */
		drain_all_pages(nullptr);
		page = get_page_from_freelist(gfp_mask, order, alloc_flags & ~ALLOC_NO_WATERMARKS, ac);
	}
	return page;
}

/* The out-of-memory stage: *progress tells the caller whether to retry. */
struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order, const struct alloc_context *ac,
				   bool *progress, bool *lock_busy)
{
	*progress = false;
	*lock_busy = false;
	if (!mutex_trylock(&oom_lock)) {
		*lock_busy = true;
		return nullptr;
	}

	/* Someone may have freed memory meanwhile; a high mark keeps us from racing a kill. */
	struct page *page = get_page_from_freelist(gfp_mask | __GFP_HARDWALL, order, ALLOC_WMARK_HIGH | ALLOC_CPUSET, ac);
	if (page)
		goto out;

	if (!(gfp_mask & __GFP_NOFAIL)) {
		if (current->flags & PF_DUMPCORE)
			goto out;
		if (order > PAGE_ALLOC_COSTLY_ORDER)
			goto out;
		if (pm_suspended_storage())
			goto out;
		if (gfp_mask & __GFP_THISNODE)
			goto out;
		/* Without file-system access reclaim had little to work with: retry rather than kill. */
		if (!(gfp_mask & __GFP_FS)) {
			*progress = true;
			goto out;
		}
	}
	if (out_of_memory(ac->zonelist, gfp_mask, static_cast<int>(order), ac->nodemask, false) ||
	    WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL))
		*progress = true;
out:
	mutex_unlock(&oom_lock);
	return page;
}

void wake_all_kswapds(unsigned int order, const struct alloc_context *ac)
{
	struct zoneref *z;
	struct zone *zone;

	for_each_zone_zonelist_nodemask(zone, z, ac->zonelist, ac->high_zoneidx, ac->nodemask)
		wakeup_kswapd(zone, static_cast<int>(order), static_cast<enum zone_type>(zone_idx(ac->preferred_zone)));
}

struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct alloc_context *ac)
{
	const bool wait = gfp_mask & __GFP_WAIT;
	unsigned long pages_reclaimed = 0;
	struct page *page = nullptr;

	if (current->flags & PF_MEMALLOC_NOIO)
		gfp_mask &= ~(__GFP_IO | __GFP_FS);

	for (;;) {
		if (!(gfp_mask & __GFP_NO_KSWAPD))
			wake_all_kswapds(order, ac);

		int alloc_flags = gfp_to_alloc_flags(gfp_mask);

		/* Without cpuset limits the preferred zone is recomputed: with one node it stays. */
		if (!(alloc_flags & ALLOC_CPUSET) && !ac->nodemask)
			first_zones_zonelist(ac->zonelist, ac->high_zoneidx, nullptr, &ac->preferred_zone);

		page = get_page_from_freelist(gfp_mask, order, alloc_flags & ~ALLOC_NO_WATERMARKS, ac);
		if (page)
			return page;

		if (alloc_flags & ALLOC_NO_WATERMARKS) {
			ac->zonelist = node_zonelist(0, gfp_mask);
			page = __alloc_pages_high_priority(gfp_mask, order, ac);
			if (page)
				return page;
		}

		if (!wait) {
			/* Never-fail cannot be honoured without sleeping. */
			WARN_ON_ONCE(gfp_mask & __GFP_NOFAIL);
			break;
		}
		if (current->flags & PF_MEMALLOC)
			break; /* reclaim recursing into the allocator */
		if (in_oom_victim() && !(gfp_mask & __GFP_NOFAIL))
			break; /* a victim exits with what it has */

		unsigned long did_some_progress;
		page = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
		if (page)
			return page;
		if (gfp_mask & __GFP_NORETRY)
			break;
		pages_reclaimed += did_some_progress;

		if ((did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER) ||
		    ((gfp_mask & __GFP_REPEAT) && pages_reclaimed < (1UL << order))) {
			wait_iff_congested(ac->preferred_zone, BLK_RW_ASYNC, CONGESTION_WAIT);
			continue;
		}

		bool progress, lock_busy;
		page = __alloc_pages_may_oom(gfp_mask, order, ac, &progress, &lock_busy);
		if (page)
			return page;
		if (lock_busy) {
			schedule_timeout_uninterruptible(1);
			continue;
		}
		if (!progress)
			break;
	}

	warn_alloc_failed(gfp_mask, static_cast<int>(order), nullptr);
	return nullptr;
}

void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
	if (addr) {
		unsigned long alloc_end = addr + (PAGE_SIZE << order);
		unsigned long used = addr + ((size + PAGE_SIZE - 1) & PAGE_MASK);

		split_page(virt_to_page(reinterpret_cast<void *>(addr)), order);
		for (; used < alloc_end; used += PAGE_SIZE)
			free_page(used);
	}
	return reinterpret_cast<void *>(addr);
}

unsigned int get_order(size_t size)
{
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

/* 60 reports per 60 seconds; the window starts at the first report. */
struct {
	unsigned long resume;
	unsigned long nr_shown;
	unsigned long nr_unshown;
} bad_page_limit;

DEFINE_RATELIMIT_STATE(nopage_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

} // namespace

int gfpflags_to_migratetype(gfp_t gfp_flags)
{
	WARN_ON((gfp_flags & GFP_MOVABLE_MASK) == GFP_MOVABLE_MASK);

	if (page_group_by_mobility_disabled)
		return MIGRATE_UNMOVABLE;
	if (gfp_flags & __GFP_MOVABLE)
		return MIGRATE_MOVABLE;
	if (gfp_flags & __GFP_RECLAIMABLE)
		return MIGRATE_RECLAIMABLE;
	return MIGRATE_UNMOVABLE;
}

void bad_page(struct page *page, const char *reason, unsigned long bad_flags)
{
	if (bad_page_limit.nr_shown == 60) {
		if (static_cast<long>(jiffies - bad_page_limit.resume) < 0) {
			bad_page_limit.nr_unshown++;
			goto out;
		}
		if (bad_page_limit.nr_unshown) {
			pr_alert("BUG: Bad page state: %lu messages suppressed\n", bad_page_limit.nr_unshown);
			bad_page_limit.nr_unshown = 0;
		}
		bad_page_limit.nr_shown = 0;
	}
	if (bad_page_limit.nr_shown++ == 0)
		bad_page_limit.resume = jiffies + 60 * HZ;

	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current->comm, page_to_pfn(page));
	dump_page_badflags(page, reason, bad_flags);
	print_modules();
	dump_stack();
out:
	/* Leave the other fields for the post-mortem, but never let the page look free. */
	page_mapcount_reset(page);
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

void prep_compound_page(struct page *page, unsigned long order)
{
	unsigned long nr_pages = 1UL << order;

	set_compound_page_dtor(page, free_compound_page);
	set_compound_order(page, order);
	__SetPageHead(page);
	for (unsigned long i = 1; i < nr_pages; i++) {
		struct page *p = page + i;
		set_page_count(p, 0);
		p->first_page = page;
		/* first_page before the tail bits: a reader that sees a tail finds its head. */
		__atomic_thread_fence(__ATOMIC_RELEASE);
		__SetPageTail(p);
	}
}

void free_compound_page(struct page *page)
{
	__free_pages_ok(page, compound_order(page));
}

void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order, int migratetype)
{
	const unsigned long max_idx = (1UL << MAX_ORDER) - 1;
	unsigned long page_idx = pfn & max_idx;

	__mod_zone_freepage_state(zone, 1 << order, migratetype);

	while (order < MAX_ORDER - 1) {
		long offset = static_cast<long>(page_idx ^ (1UL << order)) - static_cast<long>(page_idx);
		struct page *buddy = find_buddy(zone, page, offset, pfn + static_cast<unsigned long>(offset), order);
		if (!buddy)
			break;
		list_del(&buddy->lru);
		zone->free_area[order].nr_free--;
		rmv_page_order(buddy);
		/* The merged block starts at the lower of the two. */
		if (offset < 0) {
			page = buddy;
			pfn += static_cast<unsigned long>(offset);
			page_idx += static_cast<unsigned long>(offset);
		}
		order++;
	}
	set_page_order(page, order);

	/*
	 * When the next larger block's buddy is free, this block is likely to
	 * merge soon: keep it at the tail, away from the allocations at the head.
	 */
	if (order < MAX_ORDER - 2) {
		unsigned long combined_idx = page_idx & ~(1UL << order);
		unsigned long higher_buddy_idx = combined_idx ^ (1UL << (order + 1));
		long offset = static_cast<long>(higher_buddy_idx) - static_cast<long>(page_idx);
		if (find_buddy(zone, page, offset, pfn + static_cast<unsigned long>(offset), order + 1)) {
			list_add_tail(&page->lru, &zone->free_area[order].free_list[migratetype]);
			goto out;
		}
	}
	list_add(&page->lru, &zone->free_area[order].free_list[migratetype]);
out:
	zone->free_area[order].nr_free++;
}

namespace {

__attribute__((noinline, cold)) bool report_freed_page(struct page *page)
{
	const char *bad_reason = nullptr;
	unsigned long bad_flags = 0;

	if (page_mapcount(page) != 0)
		bad_reason = "nonzero mapcount";
	if (page->mapping != nullptr)
		bad_reason = "non-NULL mapping";
	if (atomic_read(&page->_count) != 0)
		bad_reason = "nonzero _count";
	if (page->flags & PAGE_FLAGS_CHECK_AT_FREE) {
		bad_reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
		bad_flags = PAGE_FLAGS_CHECK_AT_FREE;
	}
	if (bad_reason) {
		bad_page(page, bad_reason, bad_flags);
		return true;
	}
	page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	return false;
}

/* The test of every freed page, with the report out of line. */
inline bool free_pages_check(struct page *page)
{
	if (unlikely(page_mapcount(page) != 0 || page->mapping != nullptr || atomic_read(&page->_count) != 0 ||
		     (page->flags & PAGE_FLAGS_CHECK_AT_FREE)))
		return report_freed_page(page);
	page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
	return false;
}

/* false: a page of the block is bad and the whole block stays out of circulation. */
bool free_pages_prepare(struct page *page, unsigned int order)
{
	bool bad = false;

	if (PageAnon(page))
		page->mapping = nullptr;
	for (unsigned long i = 0; i < (1UL << order); i++)
		bad |= free_pages_check(page + i);
	return !bad;
}

void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order, int migratetype)
{
	spin_lock(&zone->lock);
	/* Freeing shows reclaim the zone is not stuck. */
	long nr_scanned = static_cast<long>(zone_page_state(zone, NR_PAGES_SCANNED));
	if (nr_scanned)
		__mod_zone_page_state(zone, NR_PAGES_SCANNED, -nr_scanned);
	__free_one_page(page, pfn, zone, order, migratetype);
	spin_unlock(&zone->lock);
}

} // namespace

void __free_pages_ok(struct page *page, unsigned int order)
{
	unsigned long flags;
	unsigned long pfn = page_to_pfn(page);

	if (!free_pages_prepare(page, order))
		return;

	int migratetype = get_pfnblock_migratetype(page, pfn);
	local_irq_save(flags);
	__count_vm_events(PGFREE, 1L << order);
	page->index = static_cast<unsigned long>(migratetype);
	free_one_page(page_zone(page), page, pfn, order, migratetype);
	local_irq_restore(flags);
}

void free_hot_cold_page(struct page *page, bool cold)
{
	struct zone *zone = page_zone(page);
	unsigned long pfn = page_to_pfn(page);
	unsigned long flags;

	if (!free_pages_prepare(page, 0))
		return;

	int migratetype = get_pfnblock_migratetype(page, pfn);
	page->index = static_cast<unsigned long>(migratetype);
	local_irq_save(flags);
	__count_vm_event(PGFREE);

	/* Only three types have per-CPU lists; Reserve pages wait on the Movable one. */
	if (migratetype >= MIGRATE_PCPTYPES)
		migratetype = MIGRATE_MOVABLE;

	struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
	if (!cold)
		list_add(&page->lru, &pcp->lists[migratetype]);
	else
		list_add_tail(&page->lru, &pcp->lists[migratetype]);
	pcp->count++;
	if (pcp->count >= pcp->high) {
		int batch = __atomic_load_n(&pcp->batch, __ATOMIC_RELAXED);
		free_pcppages_bulk(zone, batch, pcp);
		pcp->count -= batch;
	}
	local_irq_restore(flags);
}

void free_hot_cold_page_list(struct list_head *list, bool cold)
{
	struct page *page, *next;

	list_for_each_entry_safe(page, next, list, lru)
		free_hot_cold_page(page, cold);
}

void __free_pages(struct page *page, unsigned int order)
{
	if (put_page_testzero(page)) {
		if (order == 0)
			free_hot_cold_page(page, false);
		else
			__free_pages_ok(page, order);
	}
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr != 0)
		__free_pages(virt_to_page(reinterpret_cast<void *>(addr)), order);
}

void __free_kmem_pages(struct page *page, unsigned int order)
{
	__free_pages(page, order);
}

void free_kmem_pages(unsigned long addr, unsigned int order)
{
	free_pages(addr, order);
}

struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist, void *nodemask)
{
	struct alloc_context ac = {
		.zonelist = zonelist,
		.nodemask = nodemask,
		.preferred_zone = nullptr,
		.classzone_idx = 0,
		.migratetype = gfpflags_to_migratetype(gfp_mask),
		.high_zoneidx = gfp_zone(gfp_mask),
	};

	gfp_mask &= gfp_allowed_mask;
	if (gfp_mask & __GFP_WAIT)
		cond_resched();
	if (ktest_alloc_fails(gfp_mask))
		return nullptr;

	/* Orders beyond the free areas fail before any watermark arithmetic sees them. */
	if (order >= MAX_ORDER) {
		WARN_ON_ONCE(!(gfp_mask & __GFP_NOWARN));
		return nullptr;
	}
	if (!zonelist->_zonerefs->zone)
		return nullptr;

	struct zoneref *preferred_zoneref = first_zones_zonelist(ac.zonelist, ac.high_zoneidx, nodemask, &ac.preferred_zone);
	if (!ac.preferred_zone)
		return nullptr;
	ac.classzone_idx = zonelist_zone_idx(preferred_zoneref);

	struct page *page = get_page_from_freelist(gfp_mask | __GFP_HARDWALL, order,
						   ALLOC_WMARK_LOW | ALLOC_CPUSET | ALLOC_FAIR, &ac);
	if (page)
		return page;
	return __alloc_pages_slowpath(gfp_mask, order, &ac);
}

struct page *alloc_kmem_pages(gfp_t gfp_mask, unsigned int order)
{
	return alloc_pages(gfp_mask, order);
}

struct page *alloc_kmem_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
	return alloc_pages_node(nid, gfp_mask, order);
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
	struct page *page = alloc_pages(gfp_mask, order);

	return page ? reinterpret_cast<unsigned long>(page_address(page)) : 0;
}

unsigned long get_zeroed_page(gfp_t gfp_mask)
{
	return __get_free_pages(gfp_mask | __GFP_ZERO, 0);
}

void split_page(struct page *page, unsigned int order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		set_page_count(page + i, 1);
}

void *alloc_pages_exact(size_t size, gfp_t gfp_mask)
{
	unsigned int order = get_order(size);

	/* The block is split into single pages: it must not be set up as one object. */
	gfp_mask &= ~__GFP_COMP;
	return make_alloc_exact(__get_free_pages(gfp_mask, order), order, size);
}

void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask)
{
	unsigned int order = get_order(size);
	struct page *page = alloc_pages_node(nid, gfp_mask & ~__GFP_COMP, order);

	if (!page)
		return nullptr;
	return make_alloc_exact(reinterpret_cast<unsigned long>(page_address(page)), order, size);
}

void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = reinterpret_cast<unsigned long>(virt);
	unsigned long end = addr + ((size + PAGE_SIZE - 1) & PAGE_MASK);

	for (; addr < end; addr += PAGE_SIZE)
		free_page(addr);
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
	return gfp_to_alloc_flags(gfp_mask) & ALLOC_NO_WATERMARKS;
}

void warn_alloc_failed(gfp_t gfp_mask, int order, const char *fmt, ...)
{
	unsigned int filter = SHOW_MEM_FILTER_NODES;

	if ((gfp_mask & __GFP_NOWARN) || !___ratelimit(&nopage_rs, __func__))
		return;

	/* Exiting and reclaiming tasks may use every node's reserves: show them all. */
	if (!(gfp_mask & __GFP_NOMEMALLOC))
		if (in_oom_victim() || (current->flags & (PF_MEMALLOC | PF_EXITING)))
			filter &= ~SHOW_MEM_FILTER_NODES;
	if (in_interrupt() || !(gfp_mask & __GFP_WAIT))
		filter &= ~SHOW_MEM_FILTER_NODES;

	if (fmt) {
		struct va_format vaf;
		va_list args;
		va_start(args, fmt);
		vaf.fmt = fmt;
		vaf.va = &args;
		printk(KERN_WARNING "%pV", &vaf);
		va_end(args);
	}
	pr_warn("%s: page allocation failure: order:%d, mode:0x%x\n", current->comm, order, gfp_mask);
	dump_stack();
	show_mem(filter);
}

unsigned long __isolate_free_page(struct page *page, unsigned int order)
{
	struct zone *zone = page_zone(page);
	int mt = get_pageblock_migratetype(page);

	if (!zone_watermark_ok(zone, 0, low_wmark_pages(zone) + (1UL << order), 0, 0))
		return 0;
	__mod_zone_freepage_state(zone, -(1 << order), mt);

	list_del(&page->lru);
	zone->free_area[order].nr_free--;
	rmv_page_order(page);

	/* A block of half a pageblock or more is taken for movable use. */
	if (order >= pageblock_order - 1) {
		struct page *endpage = page + (1UL << order) - 1;
		for (; page < endpage; page += pageblock_nr_pages)
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
	}
	return 1UL << order;
}

unsigned long split_free_page(struct page *page)
{
	unsigned int order = static_cast<unsigned int>(buddy_order(page));
	unsigned long nr_pages = __isolate_free_page(page, order);

	if (!nr_pages)
		return 0;
	init_page_count(page);
	split_page(page, order);
	return nr_pages;
}

bool has_unmovable_pages(struct zone *zone, struct page *page, int count, bool skip_hwpoisoned)
{
	if (zone_idx(zone) == ZONE_MOVABLE)
		return false;
	if (get_pageblock_migratetype(page) == MIGRATE_MOVABLE)
		return false;

	unsigned long pfn = page_to_pfn(page);
	int found = 0;
	for (unsigned long iter = 0; iter < pageblock_nr_pages; iter++) {
		struct page *p = pfn_to_page(pfn + iter);
		if (atomic_read(&p->_count) == 0) {
			if (PageBuddy(p))
				iter += (1UL << buddy_order(p)) - 1;
			continue;
		}
		if (PageLRU(p))
			continue;
		if (++found > count)
			return true;
	}
	return false;
}

bool is_pageblock_removable_nolock(struct page *page)
{
	struct zone *zone = page_zone(page);

	if (!zone_spans_pfn(zone, page_to_pfn(page)))
		return false;
	return !has_unmovable_pages(zone, page, 0, true);
}

void pm_restrict_gfp_mask(void)
{
	WARN_ON(!mutex_is_locked(&pm_mutex));
	WARN_ON(saved_gfp_mask);
	saved_gfp_mask = gfp_allowed_mask;
	gfp_allowed_mask &= ~(__GFP_IO | __GFP_FS);
}

void pm_restore_gfp_mask(void)
{
	WARN_ON(!mutex_is_locked(&pm_mutex));
	if (saved_gfp_mask) {
		gfp_allowed_mask = saved_gfp_mask;
		saved_gfp_mask = 0;
	}
}

bool pm_suspended_storage(void)
{
	return (gfp_allowed_mask & (__GFP_IO | __GFP_FS)) != (__GFP_IO | __GFP_FS);
}
