/*
 * Page reclaim.  Every evictable page in use sits on one of the five LRU
 * lists of its zone; reclaim takes pages from the cold end of the inactive
 * lists, decides page by page whether to drop, write, keep or activate
 * it, keeps active and inactive lists in proportion and splits its
 * pressure between anonymous and file memory by what rotating pages have
 * shown to be in use.  One zone's pass (shrink_zone) also shrinks the
 * object caches in proportion.  Two drivers run it: an allocating task
 * that found no memory (try_to_free_pages) and the node's background
 * thread kswapd, woken when a zone falls below its low watermark.
 *
 * The zone's lru_lock (interrupts off) guards the lists, their counters
 * and the reclaim statistics; it is held only while pages are isolated or
 * put back, never across I/O, unmapping or freeing.  An isolated page has
 * lru clear and one extra reference, so it is private to its reclaimer.
 * Relies on the LRU batches of mm/swap.cpp, the reverse map, the page
 * cache and the shrinker registry.
 */
#include <vexor/backing-dev.h>
#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/freezer.h>
#include <vexor/fs.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/kthread.h>
#include <vexor/math64.h>
#include <vexor/mm.h>
#include <vexor/mm_init.h>
#include <vexor/mman.h>
#include <vexor/mmzone.h>
#include <vexor/notifier.h>
#include <vexor/page-flags.h>
#include <vexor/pagemap.h>
#include <vexor/printk.h>
#include <vexor/rmap.h>
#include <vexor/sched.h>
#include <vexor/shrinker.h>
#include <vexor/signal.h>
#include <vexor/start.h>
#include <vexor/swap.h>
#include <vexor/sysctl.h>
#include <vexor/vmstat.h>
#include <vexor/wait.h>
#include <vexor/writeback.h>
#include <asm/barrier.h>

#include "buddy_pending.h"
#include "pagecache_pending.h"
#include "reclaim_pending.h"
#include "swap_pending.h"
#include "memory_pending.h"

extern "C" {
int vm_swappiness = 60;
}

namespace {

constexpr unsigned long SWAP_CLUSTER_MAX = 32;
constexpr int DEF_PRIORITY = 12;
/* Below this priority a request may write pages even in laptop mode. */
constexpr int WRITE_PRIORITY = DEF_PRIORITY - 3;

/* isolate_lru_pages modes. */
constexpr unsigned ISOLATE_CLEAN = 1;
constexpr unsigned ISOLATE_UNMAPPED = 2;

/* Results of pageout. */
enum class pageout_t { keep, activate, success, clean };

/* writepage's "declined, keep the page active". */
constexpr int AOP_WRITEPAGE_ACTIVATE = 0x80000;

/* The range of a reclaim write: the whole file. */
constexpr loff_t LLONG_MAX_OFF = 0x7fffffffffffffffLL;

/* Verdicts of the per-page decision step 9. */
enum class page_references { reclaim, reclaim_clean, keep, activate };

enum class scan_balance { equal, fract, anon, file };

bool zone_test_flag(const struct zone *zone, int bit) { return test_bit(bit, &zone->flags); }
void zone_set_flag(struct zone *zone, int bit) { set_bit(bit, &zone->flags); }
void zone_clear_flag(struct zone *zone, int bit) { clear_bit(bit, &zone->flags); }

bool current_is_kswapd() { return current->flags & PF_KSWAPD; }

long nr_free_swap() { long n = get_nr_swap_pages(); return n > 0 ? n : 0; }

enum zone_stat_item lru_stat(int lru)
{
	return static_cast<enum zone_stat_item>(static_cast<int>(NR_LRU_BASE) + lru);
}

unsigned long get_lru_size(struct zone *zone, int lru) { return zone_page_state(zone, lru_stat(lru)); }

bool inactive_file_is_low(struct zone *zone)
{
	return get_lru_size(zone, LRU_INACTIVE_FILE) < get_lru_size(zone, LRU_ACTIVE_FILE);
}

bool inactive_list_is_low(struct zone *zone, int lru)
{
	if (lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE)
		return inactive_file_is_low(zone);
	return inactive_anon_is_low(&zone->lruvec);
}

struct backing_dev_info *mapping_bdi(struct address_space *mapping)
{
	if (!mapping || !mapping->host || !mapping->host->i_sb)
		return nullptr;
	return mapping->host->i_sb->s_bdi;
}

bool mapping_write_congested(struct address_space *mapping)
{
	struct backing_dev_info *bdi = mapping_bdi(mapping);
	return bdi && bdi_write_congested(bdi);
}

bool may_write_to_queue(struct address_space *mapping)
{
	if (current->flags & PF_SWAPWRITE)
		return true;
	if (!mapping_write_congested(mapping))
		return true;
	struct backing_dev_info *bdi = mapping_bdi(mapping);
	return bdi && bdi == current->backing_dev_info;
}

bool is_page_cache_freeable(struct page *page)
{
	/* The caller's isolation reference and the cache's, plus one for private data. */
	return page_count(page) - (PagePrivate(page) ? 1 : 0) == 2;
}

void handle_write_error(struct address_space *mapping, struct page *page, int error)
{
	lock_page(page);
	if (page_mapping(page) == mapping)
		mapping_set_error(mapping, error);
	unlock_page(page);
}

pageout_t pageout(struct page *page, struct address_space *mapping, struct reclaim_control *rc)
{
	if (!is_page_cache_freeable(page))
		return pageout_t::keep;
	if (!mapping) {
		/* Buffers left behind by a truncation: drop them if they are clean. */
		if (PagePrivate(page) && try_to_free_buffers(page)) {
			ClearPageDirty(page);
			printk(KERN_INFO "vmscan: %s: orphaned page\n", "pageout");
			return pageout_t::clean;
		}
		return pageout_t::keep;
	}
	if (!mapping->a_ops->writepage)
		return pageout_t::activate;
	if (!may_write_to_queue(mapping))
		return pageout_t::keep;
	if (!clear_page_dirty_for_io(page))
		return pageout_t::clean;

	struct writeback_control wbc = {};
	wbc.nr_to_write = SWAP_CLUSTER_MAX;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX_OFF;
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.for_reclaim = 1;
	SetPageReclaim(page);
	int res = mapping->a_ops->writepage(page, &wbc);
	if (res < 0) {
		cond_resched();
		handle_write_error(mapping, page, res);
	}
	if (res == AOP_WRITEPAGE_ACTIVATE) {
		ClearPageReclaim(page);
		return pageout_t::activate;
	}
	if (!PageWriteback(page))
		ClearPageReclaim(page);
	inc_zone_page_state(page, NR_VMSCAN_WRITE);
	(void)rc;
	return pageout_t::success;
}

/*
 * Called with the page locked and belonging to mapping.  Freezes the
 * count at 0 so that no lock-free lookup takes a new reference while the
 * page leaves the cache.
 */
int __remove_mapping(struct address_space *mapping, struct page *page, bool reclaimed)
{
	BUG_ON(!PageLocked(page));
	BUG_ON(mapping != page_mapping(page));

	spin_lock_irq(&mapping->tree_lock);
	if (atomic_cmpxchg(&page->_count, 2, 0) != 2)
		goto cannot_free;
	if (unlikely(PageDirty(page))) {
		atomic_set(&page->_count, 2);
		goto cannot_free;
	}
	if (PageSwapCache(page)) {
		unsigned long entry = page_private(page);
		delete_from_swap_cache(page);
		spin_unlock_irq(&mapping->tree_lock);
		swapcache_free(entry);
	} else {
		void (*freepage)(struct page *) = mapping->a_ops->freepage;
		void *shadow = nullptr;
		if (reclaimed && page_is_file_cache(page) && !mapping_exiting(mapping))
			shadow = workingset_eviction(mapping, page);
		__delete_from_page_cache(page, shadow);
		spin_unlock_irq(&mapping->tree_lock);
		if (freepage)
			freepage(page);
	}
	return 1;

cannot_free:
	spin_unlock_irq(&mapping->tree_lock);
	return 0;
}

/*
 * Takes up to nr pages from the tail of one list onto dst.  Called with
 * the zone's lru_lock held.
 */
unsigned long isolate_lru_pages(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
				unsigned long *nr_scanned, unsigned mode, int lru)
	__requires(container_of(lruvec, struct zone, lruvec)->lru_lock)
{
	struct list_head *src = &lruvec->lists[lru];
	unsigned long nr_taken = 0;
	unsigned long scan;
	for (scan = 0; scan < nr_to_scan && !list_empty(src); scan++) {
		struct page *page = list_entry(src->prev, struct page, lru);
		bool busy = false;
		if ((mode & ISOLATE_CLEAN) && (PageWriteback(page) || PageDirty(page)))
			busy = true;
		else if ((mode & ISOLATE_UNMAPPED) && page_mapped(page))
			busy = true;
		/* A page whose count already fell to zero is being freed: not ours. */
		else if (!atomic_inc_not_zero(&page->_count))
			busy = true;
		if (busy) {
			list_move(&page->lru, src);
			continue;
		}
		ClearPageLRU(page);
		list_move(&page->lru, dst);
		nr_taken++;
	}
	*nr_scanned = scan;
	return nr_taken;
}

/* Whether the isolated pages of this type exceed what the inactive list holds. */
bool too_many_isolated(struct zone *zone, int file, struct reclaim_control *rc)
{
	if (current_is_kswapd())
		return false;
	unsigned long inactive = zone_page_state(zone, file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON);
	unsigned long isolated = zone_page_state(zone, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
	/* Requests that may do I/O and enter file systems get a smaller share. */
	if ((rc->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
		inactive >>= 3;
	return isolated > inactive;
}

bool may_enter_fs_for(struct page *page, gfp_t gfp)
{
	return (gfp & __GFP_FS) || (PageSwapCache(page) && (gfp & __GFP_IO));
}

page_references page_check_references(struct page *page, struct reclaim_control *rc)
{
	unsigned long vm_flags;
	int referenced_ptes = page_referenced(page, 1, nullptr, &vm_flags);
	bool referenced_page = PageReferenced(page);
	ClearPageReferenced(page);
	(void)rc;

	if (vm_flags & VM_LOCKED)
		return page_references::reclaim;
	if (referenced_ptes) {
		if (PageSwapBacked(page))
			return page_references::activate;
		/* A second look at a mapped file page promotes it; one touch only buys another trip. */
		SetPageReferenced(page);
		if (referenced_page || referenced_ptes > 1)
			return page_references::activate;
		if (vm_flags & VM_EXEC)
			return page_references::activate;
		return page_references::keep;
	}
	if (referenced_page && !PageSwapBacked(page))
		return page_references::reclaim_clean;
	return page_references::reclaim;
}

void page_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback)
{
	/* The flusher threads never write swap-backed pages. */
	if (!page_is_file_cache(page)) {
		*dirty = false;
		*writeback = false;
		return;
	}
	*dirty = PageDirty(page);
	*writeback = PageWriteback(page);
	if (!PagePrivate(page))
		return;
	struct address_space *mapping = page_mapping(page);
	if (mapping && mapping->a_ops->check_dirty_writeback)
		mapping->a_ops->check_dirty_writeback(page, dirty, writeback);
}

struct page_list_counts {
	unsigned long dirty;
	unsigned long unqueued_dirty;
	unsigned long congested;
	unsigned long writeback;
	unsigned long immediate;
};

unsigned long shrink_page_list(struct list_head *page_list, struct zone *zone, struct reclaim_control *rc,
			       enum ttu_flags ttu_flags, page_list_counts *out, bool force_reclaim)
{
	LIST_HEAD(ret_pages);
	LIST_HEAD(free_pages);
	unsigned long nr_reclaimed = 0;
	page_list_counts n = {};
	int pgactivate = 0;

	cond_resched();
	while (!list_empty(page_list)) {
		cond_resched();
		struct page *page = list_entry(page_list->prev, struct page, lru);
		list_del(&page->lru);
		struct address_space *mapping;
		bool may_enter_fs;
		bool dirty, writeback;
		page_references references = page_references::reclaim_clean;

		if (!trylock_page(page))
			goto keep;
		BUG_ON(PageActive(page));
		BUG_ON(page_zone(page) != zone);

		rc->nr_scanned++;
		if (unlikely(!page_evictable(page)))
			goto cull_mlocked;
		if (!rc->may_unmap && page_mapped(page))
			goto keep_locked;
		/* Mapped and swap-cache pages press the object caches twice. */
		if (page_mapped(page) || PageSwapCache(page))
			rc->nr_scanned++;
		may_enter_fs = may_enter_fs_for(page, rc->gfp_mask);

		page_check_dirty_writeback(page, &dirty, &writeback);
		if (dirty || writeback)
			n.dirty++;
		if (dirty && !writeback)
			n.unqueued_dirty++;
		mapping = page_mapping(page);
		if (((dirty || writeback) && mapping_write_congested(mapping)) ||
		    (writeback && PageReclaim(page)))
			n.congested++;

		/* Reclaim never waits for one page's write-back: the page is freed when it ends. */
		if (PageWriteback(page)) {
			if (current_is_kswapd() && PageReclaim(page) && zone_test_flag(zone, ZONE_WRITEBACK)) {
				n.immediate++;
				goto keep_locked;
			}
			SetPageReclaim(page);
			n.writeback++;
			goto keep_locked;
		}

		if (!force_reclaim)
			references = page_check_references(page, rc);
		switch (references) {
		case page_references::activate:
			goto activate_locked;
		case page_references::keep:
			goto keep_locked;
		case page_references::reclaim:
		case page_references::reclaim_clean:
			break;
		}

		/* Anonymous memory leaves only through swap. */
		if (PageAnon(page) && !PageSwapCache(page)) {
			if (!(rc->gfp_mask & __GFP_IO))
				goto keep_locked;
			if (!add_to_swap(page))
				goto activate_locked;
			may_enter_fs = true;
			mapping = page_mapping(page);
		}

		if (page_mapped(page) && mapping) {
			switch (try_to_unmap(page, ttu_flags)) {
			case SWAP_FAIL:
				goto activate_locked;
			case SWAP_AGAIN:
				goto keep_locked;
			case SWAP_MLOCK:
				goto cull_mlocked;
			case SWAP_SUCCESS:
				break;
			}
		}

		if (PageDirty(page)) {
			/*
			 * Only kswapd writes file pages, and only once the zone shows
			 * that the flushers are not keeping up: a direct reclaimer's
			 * stack is too deep and its writes too scattered.
			 */
			if (page_is_file_cache(page) && (!current_is_kswapd() || !zone_test_flag(zone, ZONE_DIRTY))) {
				inc_zone_page_state(page, NR_VMSCAN_IMMEDIATE);
				SetPageReclaim(page);
				goto keep_locked;
			}
			if (references == page_references::reclaim_clean)
				goto keep_locked;
			if (!may_enter_fs)
				goto keep_locked;
			if (!rc->may_writepage)
				goto keep_locked;
			switch (pageout(page, mapping, rc)) {
			case pageout_t::keep:
				goto keep_locked;
			case pageout_t::activate:
				goto activate_locked;
			case pageout_t::success:
				if (PageWriteback(page))
					goto keep;
				if (PageDirty(page))
					goto keep;
				/* A synchronous write: the page is unlocked and may be clean now. */
				if (!trylock_page(page))
					goto keep;
				if (PageDirty(page) || PageWriteback(page))
					goto keep_locked;
				mapping = page_mapping(page);
				break;
			case pageout_t::clean:
				break;
			}
		}

		if (PagePrivate(page)) {
			if (!try_to_release_page(page, rc->gfp_mask))
				goto activate_locked;
			if (!mapping && page_count(page) == 1) {
				unlock_page(page);
				if (put_page_testzero(page))
					goto free_it;
				/* A speculative holder has it and will free it. */
				nr_reclaimed++;
				continue;
			}
		}

		if (!mapping || !__remove_mapping(mapping, page, true))
			goto keep_locked;

		/* Nobody else can see the page now. */
		__ClearPageLocked(page);
free_it:
		nr_reclaimed++;
		list_add(&page->lru, &free_pages);
		continue;

cull_mlocked:
		if (PageSwapCache(page))
			(void)try_to_free_swap(page);
		unlock_page(page);
		putback_lru_page(page);
		continue;

activate_locked:
		if (PageSwapCache(page) && vm_swap_full())
			(void)try_to_free_swap(page);
		BUG_ON(PageActive(page));
		SetPageActive(page);
		pgactivate++;
keep_locked:
		unlock_page(page);
keep:
		list_add(&page->lru, &ret_pages);
		BUG_ON(PageLRU(page) || PageUnevictable(page));
	}

	free_hot_cold_page_list(&free_pages, true);
	list_splice(&ret_pages, page_list);
	count_vm_events(PGACTIVATE, pgactivate);
	out->dirty += n.dirty;
	out->unqueued_dirty += n.unqueued_dirty;
	out->congested += n.congested;
	out->writeback += n.writeback;
	out->immediate += n.immediate;
	return nr_reclaimed;
}

/*
 * Returns the survivors of shrink_page_list to their lists and leaves the
 * pages whose last reference went on page_list for the caller to free.
 * Entered and left with the zone's lru_lock held.
 */
void putback_inactive_pages(struct lruvec *lruvec, struct list_head *page_list)
	__no_thread_safety_because("drops and retakes the zone's lru_lock around putback_lru_page and destructors")
{
	struct zone *zone = container_of(lruvec, struct zone, lruvec);
	struct zone_reclaim_stat *stat = &lruvec->reclaim_stat;
	LIST_HEAD(pages_to_free);

	while (!list_empty(page_list)) {
		struct page *page = list_entry(page_list->prev, struct page, lru);
		BUG_ON(PageLRU(page));
		list_del(&page->lru);
		if (unlikely(!page_evictable(page))) {
			spin_unlock_irq(&zone->lru_lock);
			putback_lru_page(page);
			spin_lock_irq(&zone->lru_lock);
			continue;
		}
		SetPageLRU(page);
		enum lru_list lru = page_lru(page);
		add_page_to_lru_list(page, lruvec, lru);
		if (is_active_lru(lru))
			stat->recent_rotated[is_file_lru(lru)]++;
		if (put_page_testzero(page)) {
			__ClearPageLRU(page);
			__ClearPageActive(page);
			del_page_from_lru_list(page, lruvec, lru);
			if (unlikely(PageCompound(page))) {
				spin_unlock_irq(&zone->lru_lock);
				(*get_compound_page_dtor(page))(page);
				spin_lock_irq(&zone->lru_lock);
			} else {
				list_add(&page->lru, &pages_to_free);
			}
		}
	}
	list_splice(&pages_to_free, page_list);
}

/* Whether the current task may be made to wait for congestion. */
bool may_throttle()
{
	return !(current->flags & PF_LESS_THROTTLE) || !current->backing_dev_info ||
	       bdi_write_congested(current->backing_dev_info);
}

unsigned isolate_mode_for(struct reclaim_control *rc)
{
	unsigned mode = 0;
	if (!rc->may_unmap)
		mode |= ISOLATE_UNMAPPED;
	if (!rc->may_writepage)
		mode |= ISOLATE_CLEAN;
	return mode;
}

unsigned long shrink_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_control *rc,
				   int lru)
	__no_thread_safety_because("putback_inactive_pages drops and retakes the lru_lock")
{
	struct zone *zone = container_of(lruvec, struct zone, lruvec);
	struct zone_reclaim_stat *stat = &lruvec->reclaim_stat;
	const int file = is_file_lru(static_cast<enum lru_list>(lru));
	LIST_HEAD(page_list);
	unsigned long nr_scanned;
	page_list_counts n = {};

	while (unlikely(too_many_isolated(zone, file, rc))) {
		congestion_wait(BLK_RW_ASYNC, HZ / 10);
		/* A killed task leaves as if it had made progress, so that it exits quickly. */
		if (fatal_signal_pending(current))
			return SWAP_CLUSTER_MAX;
	}

	lru_add_drain();
	spin_lock_irq(&zone->lru_lock);
	unsigned long nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &page_list, &nr_scanned,
						   isolate_mode_for(rc), lru);
	__mod_zone_page_state(zone, lru_stat(lru), -(long)nr_taken);
	__mod_zone_page_state(zone, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, (long)nr_taken);
	__mod_zone_page_state(zone, NR_PAGES_SCANNED, (long)nr_scanned);
	if (current_is_kswapd())
		__count_zone_vm_events(PGSCAN_KSWAPD, zone, (long)nr_scanned);
	else
		__count_zone_vm_events(PGSCAN_DIRECT, zone, (long)nr_scanned);
	spin_unlock_irq(&zone->lru_lock);

	if (nr_taken == 0)
		return 0;

	unsigned long nr_reclaimed = shrink_page_list(&page_list, zone, rc, TTU_UNMAP, &n, false);

	spin_lock_irq(&zone->lru_lock);
	stat->recent_scanned[file] += nr_taken;
	if (current_is_kswapd())
		__count_zone_vm_events(PGSTEAL_KSWAPD, zone, (long)nr_reclaimed);
	else
		__count_zone_vm_events(PGSTEAL_DIRECT, zone, (long)nr_reclaimed);
	putback_inactive_pages(lruvec, &page_list);
	__mod_zone_page_state(zone, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -(long)nr_taken);
	spin_unlock_irq(&zone->lru_lock);
	free_hot_cold_page_list(&page_list, true);

	if (n.writeback && n.writeback == nr_taken)
		zone_set_flag(zone, ZONE_WRITEBACK);
	if (n.dirty && n.dirty == n.congested)
		zone_set_flag(zone, ZONE_CONGESTED);
	if (n.unqueued_dirty == nr_taken)
		zone_set_flag(zone, ZONE_DIRTY);
	if (n.immediate && may_throttle())
		congestion_wait(BLK_RW_ASYNC, HZ / 10);
	if (!current_is_kswapd() && may_throttle())
		wait_iff_congested(zone, BLK_RW_ASYNC, HZ / 10);
	return nr_reclaimed;
}

/*
 * Moves pages from list to the heads of their lists, drops the isolation
 * references and collects pages that lost their last one on pages_to_free.
 * Called with the zone's lru_lock held; the moved count.
 */
unsigned long move_active_pages_to_lru(struct lruvec *lruvec, struct list_head *list,
				       struct list_head *pages_to_free, int lru)
	__no_thread_safety_because("drops and retakes the zone's lru_lock around destructors")
{
	struct zone *zone = container_of(lruvec, struct zone, lruvec);
	unsigned long pgmoved = 0;
	while (!list_empty(list)) {
		struct page *page = list_entry(list->prev, struct page, lru);
		BUG_ON(PageLRU(page));
		SetPageLRU(page);
		list_move(&page->lru, &lruvec->lists[lru]);
		__mod_zone_page_state(zone, lru_stat(lru), 1);
		pgmoved++;
		if (put_page_testzero(page)) {
			__ClearPageLRU(page);
			__ClearPageActive(page);
			del_page_from_lru_list(page, lruvec, static_cast<enum lru_list>(lru));
			if (unlikely(PageCompound(page))) {
				spin_unlock_irq(&zone->lru_lock);
				(*get_compound_page_dtor(page))(page);
				spin_lock_irq(&zone->lru_lock);
			} else {
				list_add(&page->lru, pages_to_free);
			}
		}
	}
	if (!is_active_lru(static_cast<enum lru_list>(lru)))
		__count_vm_events(PGDEACTIVATE, (long)pgmoved);
	return pgmoved;
}

} // namespace

extern "C" {

void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_control *rc, int lru)
	__no_thread_safety_because("move_active_pages_to_lru drops and retakes the lru_lock")
{
	struct zone *zone = container_of(lruvec, struct zone, lruvec);
	struct zone_reclaim_stat *stat = &lruvec->reclaim_stat;
	const int file = is_file_lru(static_cast<enum lru_list>(lru));
	LIST_HEAD(l_hold);
	LIST_HEAD(l_active);
	LIST_HEAD(l_inactive);
	unsigned long nr_scanned;
	unsigned long nr_rotated = 0;

	lru_add_drain();
	spin_lock_irq(&zone->lru_lock);
	unsigned long nr_taken = isolate_lru_pages(nr_to_scan, lruvec, &l_hold, &nr_scanned,
						   isolate_mode_for(rc), lru);
	__mod_zone_page_state(zone, NR_PAGES_SCANNED, (long)nr_scanned);
	stat->recent_scanned[file] += nr_taken;
	__count_zone_vm_events(PGREFILL, zone, (long)nr_scanned);
	__mod_zone_page_state(zone, lru_stat(lru), -(long)nr_taken);
	__mod_zone_page_state(zone, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, (long)nr_taken);
	spin_unlock_irq(&zone->lru_lock);

	while (!list_empty(&l_hold)) {
		cond_resched();
		struct page *page = list_entry(l_hold.prev, struct page, lru);
		list_del(&page->lru);
		if (unlikely(!page_evictable(page))) {
			putback_lru_page(page);
			continue;
		}
		if (unlikely(buffer_heads_over_limit)) {
			if (PagePrivate(page) && trylock_page(page)) {
				if (PagePrivate(page))
					(void)try_to_release_page(page, 0);
				unlock_page(page);
			}
		}
		unsigned long vm_flags;
		if (page_referenced(page, 0, nullptr, &vm_flags)) {
			nr_rotated++;
			/*
			 * Executable file pages in use stay active: they are few and
			 * their loss stalls every task.  Referenced anonymous pages are
			 * aged like the rest, or the anonymous lists would never turn.
			 */
			if ((vm_flags & VM_EXEC) && page_is_file_cache(page)) {
				list_add(&page->lru, &l_active);
				continue;
			}
		}
		ClearPageActive(page);
		list_add(&page->lru, &l_inactive);
	}

	spin_lock_irq(&zone->lru_lock);
	stat->recent_rotated[file] += nr_rotated;
	const int base = lru - (is_active_lru(static_cast<enum lru_list>(lru)) ? 1 : 0);
	move_active_pages_to_lru(lruvec, &l_active, &l_hold, base + 1);
	move_active_pages_to_lru(lruvec, &l_inactive, &l_hold, base);
	__mod_zone_page_state(zone, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -(long)nr_taken);
	spin_unlock_irq(&zone->lru_lock);
	free_hot_cold_page_list(&l_hold, true);
}

bool inactive_anon_is_low(struct lruvec *lruvec)
{
	/* Without swap the anonymous lists are never scanned, so there is nothing to age. */
	if (!total_swap_pages)
		return false;
	struct zone *zone = container_of(lruvec, struct zone, lruvec);
	unsigned long inactive = get_lru_size(zone, LRU_INACTIVE_ANON);
	unsigned long active = get_lru_size(zone, LRU_ACTIVE_ANON);
	return inactive * zone->inactive_ratio < active;
}

unsigned long zone_reclaimable_pages(struct zone *zone)
{
	unsigned long nr = zone_page_state(zone, NR_ACTIVE_FILE) + zone_page_state(zone, NR_INACTIVE_FILE);
	if (nr_free_swap() > 0)
		nr += zone_page_state(zone, NR_ACTIVE_ANON) + zone_page_state(zone, NR_INACTIVE_ANON);
	return nr;
}

bool zone_reclaimable(struct zone *zone)
{
	return zone_page_state(zone, NR_PAGES_SCANNED) < zone_reclaimable_pages(zone) * 6;
}

int remove_mapping(struct address_space *mapping, struct page *page)
{
	if (__remove_mapping(mapping, page, false)) {
		/* The cache's reference went with the page; the caller keeps its own. */
		set_page_count(page, 1);
		return 1;
	}
	return 0;
}

void check_move_unevictable_pages(struct page **pages, int nr_pages)
	__no_thread_safety_because("changes between zones' lru_locks as the pages' zones change")
{
	struct zone *zone = nullptr;
	int pgrescued = 0;
	for (int i = 0; i < nr_pages; i++) {
		struct page *page = pages[i];
		struct zone *pagezone = page_zone(page);
		if (pagezone != zone) {
			if (zone)
				spin_unlock_irq(&zone->lru_lock);
			zone = pagezone;
			spin_lock_irq(&zone->lru_lock);
		}
		if (!PageLRU(page) || !PageUnevictable(page))
			continue;
		if (page_evictable(page)) {
			enum lru_list lru = page_lru_base_type(page);
			ClearPageUnevictable(page);
			del_page_from_lru_list(page, &zone->lruvec, LRU_UNEVICTABLE);
			add_page_to_lru_list(page, &zone->lruvec, lru);
			pgrescued++;
		}
	}
	if (zone) {
		__count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
		__count_vm_events(UNEVICTABLE_PGSCANNED, nr_pages);
		spin_unlock_irq(&zone->lru_lock);
	}
}

unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *page_list)
{
	struct reclaim_control rc = {};
	rc.gfp_mask = GFP_KERNEL;
	rc.priority = DEF_PRIORITY;
	rc.may_unmap = 1;
	LIST_HEAD(clean_pages);
	struct page *page, *next;
	list_for_each_entry_safe(page, next, page_list, lru) {
		if (page_is_file_cache(page) && !PageDirty(page)) {
			ClearPageActive(page);
			list_move(&page->lru, &clean_pages);
		}
	}
	page_list_counts n = {};
	unsigned long ret = shrink_page_list(&clean_pages, zone, &rc,
					     static_cast<enum ttu_flags>(TTU_UNMAP | TTU_IGNORE_ACCESS), &n, true);
	list_splice(&clean_pages, page_list);
	mod_zone_page_state(zone, NR_ISOLATED_FILE, -(long)ret);
	return ret;
}

} // extern "C"
extern "C" {

int page_evictable(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	if (mapping && mapping_unevictable(mapping))
		return 0;
	return !PageMlocked(page);
}

int isolate_lru_page(struct page *page)
{
	int ret = -EBUSY;
	BUG_ON(!page_count(page));
	if (PageLRU(page)) {
		struct zone *zone = page_zone(page);
		spin_lock_irq(&zone->lru_lock);
		if (PageLRU(page)) {
			struct lruvec *lruvec = page_lruvec(page, zone);
			get_page(page);
			ClearPageLRU(page);
			del_page_from_lru_list(page, lruvec, page_lru(page));
			ret = 0;
		}
		spin_unlock_irq(&zone->lru_lock);
	}
	return ret;
}

void putback_lru_page(struct page *page)
{
	bool was_unevictable = PageUnevictable(page);
	bool is_unevictable;
	BUG_ON(PageLRU(page));
redo:
	ClearPageUnevictable(page);
	if (page_evictable(page)) {
		/* The batch's own reference keeps the page until it is on its list. */
		is_unevictable = false;
		lru_cache_add(page);
	} else {
		is_unevictable = true;
		add_page_to_unevictable_list(page);
		/*
		 * An munlock may have cleared mlocked between the test and the
		 * insertion; after the barrier a page that became evictable is
		 * taken off again, so it cannot be stranded on the wrong list.
		 */
		smp_mb();
	}
	if (is_unevictable && page_evictable(page)) {
		if (!isolate_lru_page(page)) {
			put_page(page);
			goto redo;
		}
	}
	if (was_unevictable && !is_unevictable)
		count_vm_event(UNEVICTABLE_PGRESCUED);
	else if (!was_unevictable && is_unevictable)
		count_vm_event(UNEVICTABLE_PGCULLED);
	put_page(page);
}

} // extern "C"

namespace {

/*
 * How many pages of each evictable list this pass scans, and how many
 * pages the object caches weigh their share against.
 */
void get_scan_count(struct lruvec *lruvec, struct reclaim_control *rc, unsigned long *nr,
		    unsigned long *lru_pages)
{
	struct zone *zone = container_of(lruvec, struct zone, lruvec);
	struct zone_reclaim_stat *stat = &lruvec->reclaim_stat;
	u64 fraction[2] = {0, 0};
	u64 denominator = 0;
	scan_balance balance;
	const bool force_scan = current_is_kswapd() && !zone_reclaimable(zone);
	const int swappiness = vm_swappiness;

	if (!rc->may_swap || nr_free_swap() <= 0) {
		balance = scan_balance::file;
		goto out;
	}
	if (!rc->priority && swappiness) {
		balance = scan_balance::equal;
		goto out;
	}
	{
		unsigned long zonefree = zone_page_state(zone, NR_FREE_PAGES);
		unsigned long zonefile = get_lru_size(zone, LRU_ACTIVE_FILE) + get_lru_size(zone, LRU_INACTIVE_FILE);
		/* A file cache this small would not help: the pressure goes to anonymous memory. */
		if (zonefile + zonefree <= high_wmark_pages(zone)) {
			balance = scan_balance::anon;
			goto out;
		}
	}
	if (!inactive_file_is_low(zone)) {
		balance = scan_balance::file;
		goto out;
	}
	{
		balance = scan_balance::fract;
		const u64 anon_prio = (u64)swappiness;
		const u64 file_prio = 200 - anon_prio;
		unsigned long anon = get_lru_size(zone, LRU_ACTIVE_ANON) + get_lru_size(zone, LRU_INACTIVE_ANON);
		unsigned long file = get_lru_size(zone, LRU_ACTIVE_FILE) + get_lru_size(zone, LRU_INACTIVE_FILE);
		spin_lock_irq(&zone->lru_lock);
		/* Old history fades: the statistics halve once they cover a quarter of the lists. */
		if (unlikely(stat->recent_scanned[0] > anon / 4)) {
			stat->recent_scanned[0] /= 2;
			stat->recent_rotated[0] /= 2;
		}
		if (unlikely(stat->recent_scanned[1] > file / 4)) {
			stat->recent_scanned[1] /= 2;
			stat->recent_rotated[1] /= 2;
		}
		u64 ap = anon_prio * (stat->recent_scanned[0] + 1);
		ap = div64_u64(ap, (u64)stat->recent_rotated[0] + 1);
		u64 fp = file_prio * (stat->recent_scanned[1] + 1);
		fp = div64_u64(fp, (u64)stat->recent_rotated[1] + 1);
		spin_unlock_irq(&zone->lru_lock);
		fraction[0] = ap;
		fraction[1] = fp;
		denominator = ap + fp + 1;
	}
out:
	bool some_scanned = false;
	for (int pass = 0; !some_scanned && pass < 2; pass++) {
		*lru_pages = 0;
		for (int lru = 0; lru < LRU_UNEVICTABLE; lru++) {
			const int file = is_file_lru(static_cast<enum lru_list>(lru));
			unsigned long size = get_lru_size(zone, lru);
			unsigned long scan = size >> rc->priority;
			if (!scan && pass && force_scan)
				scan = size < SWAP_CLUSTER_MAX ? size : SWAP_CLUSTER_MAX;
			switch (balance) {
			case scan_balance::equal:
				break;
			case scan_balance::fract:
				scan = (unsigned long)div64_u64((u64)scan * fraction[file], denominator);
				break;
			case scan_balance::file:
			case scan_balance::anon:
				if ((balance == scan_balance::file) != (file != 0)) {
					size = 0;
					scan = 0;
				}
				break;
			}
			*lru_pages += size;
			nr[lru] = scan;
			some_scanned |= !!scan;
		}
	}
}

void shrink_lruvec(struct lruvec *lruvec, struct reclaim_control *rc, unsigned long *lru_pages)
{
	struct zone *zone = container_of(lruvec, struct zone, lruvec);
	unsigned long nr[NR_LRU_LISTS - 1];
	unsigned long targets[NR_LRU_LISTS - 1];
	unsigned long nr_reclaimed = 0;
	const unsigned long nr_to_reclaim = rc->nr_to_reclaim;

	get_scan_count(lruvec, rc, nr, lru_pages);
	for (int i = 0; i < LRU_UNEVICTABLE; i++)
		targets[i] = nr[i];

	/* A direct reclaimer's first, lightest pass always scans its whole targets. */
	bool scan_adjusted = !current_is_kswapd() && rc->priority == DEF_PRIORITY;

	while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
		for (int lru = 0; lru < LRU_UNEVICTABLE; lru++) {
			if (!nr[lru])
				continue;
			unsigned long nr_to_scan = nr[lru] < SWAP_CLUSTER_MAX ? nr[lru] : SWAP_CLUSTER_MAX;
			nr[lru] -= nr_to_scan;
			if (is_active_lru(static_cast<enum lru_list>(lru))) {
				if (inactive_list_is_low(zone, lru))
					shrink_active_list(nr_to_scan, lruvec, rc, lru);
			} else {
				nr_reclaimed += shrink_inactive_list(nr_to_scan, lruvec, rc, lru);
			}
		}
		if (nr_reclaimed < nr_to_reclaim || scan_adjusted)
			continue;

		/*
		 * Enough is reclaimed: stop the type with less left to scan and
		 * trim the other to the share of its targets that the stopped
		 * type had reached, so that the balance of the pass holds.
		 */
		unsigned long nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
		unsigned long nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
		if (!nr_file || !nr_anon)
			break;
		int lru;
		unsigned long percentage;
		if (nr_file > nr_anon) {
			unsigned long scan_target = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON] + 1;
			lru = LRU_INACTIVE_ANON;
			percentage = nr_anon * 100 / scan_target;
		} else {
			unsigned long scan_target = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE] + 1;
			lru = LRU_INACTIVE_FILE;
			percentage = nr_file * 100 / scan_target;
		}
		nr[lru] = 0;
		nr[lru + 1] = 0;
		lru = lru == LRU_INACTIVE_FILE ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
		for (int l = lru; l <= lru + 1; l++) {
			unsigned long scanned = targets[l] - nr[l];
			unsigned long want = targets[l] * (100 - percentage) / 100;
			nr[l] = want > scanned ? want - scanned : 0;
		}
		scan_adjusted = true;
	}
	rc->nr_reclaimed += nr_reclaimed;

	/* Anonymous pages keep ageing even in passes that only scanned file pages. */
	if (inactive_anon_is_low(lruvec))
		shrink_active_list(SWAP_CLUSTER_MAX, lruvec, rc, LRU_ACTIVE_ANON);
	throttle_vm_writeout(rc->gfp_mask);
}

} // namespace

extern "C" {

bool shrink_zone(struct zone *zone, struct reclaim_control *rc, bool is_classzone)
{
	struct reclaim_state *reclaim_state = current->reclaim_state;
	const unsigned long nr_reclaimed = rc->nr_reclaimed;
	const unsigned long nr_scanned = rc->nr_scanned;
	unsigned long lru_pages = 0;

	shrink_lruvec(&zone->lruvec, rc, &lru_pages);
	if (is_classzone)
		shrink_slab(rc->gfp_mask, 0, rc->nr_scanned - nr_scanned, lru_pages);
	if (reclaim_state) {
		rc->nr_reclaimed += reclaim_state->reclaimed_slab;
		reclaim_state->reclaimed_slab = 0;
	}
	return rc->nr_reclaimed > nr_reclaimed;
}

} // extern "C"

/*
 * The drivers: direct reclaim by an allocating task and the node's
 * kswapd.  They meet only on the zones' LRU locks, the zone flag bits
 * and the node's two wait queues; the node's pending request (order,
 * class zone) is written by wakers without a lock and consumed by kswapd.
 */
namespace {

bool zone_balanced(struct zone *zone, int order, unsigned long balance_gap, int classzone_idx)
{
	return zone_watermark_ok_safe(zone, (unsigned)order, high_wmark_pages(zone) + balance_gap, classzone_idx, 0);
}

bool pgdat_balanced(pg_data_t *pgdat, int order, int classzone_idx)
{
	unsigned long managed_pages = 0;
	unsigned long balanced_pages = 0;
	for (int i = 0; i <= classzone_idx; i++) {
		struct zone *zone = pgdat->node_zones + i;
		if (!populated_zone(zone))
			continue;
		managed_pages += zone->managed_pages;
		/* A zone reclaim cannot help counts as balanced, or kswapd would never sleep. */
		if (!zone_reclaimable(zone)) {
			balanced_pages += zone->managed_pages;
			continue;
		}
		if (zone_balanced(zone, order, 0, i))
			balanced_pages += zone->managed_pages;
		else if (!order)
			return false;
	}
	if (order)
		return balanced_pages >= managed_pages / 4;
	return true;
}

bool pfmemalloc_watermark_ok(pg_data_t *pgdat)
{
	struct zone *zone = &pgdat->node_zones[ZONE_NORMAL];
	if (!populated_zone(zone) || !zone_reclaimable_pages(zone))
		return true;
	unsigned long pfmemalloc_reserve = min_wmark_pages(zone);
	if (!pfmemalloc_reserve)
		return true;
	unsigned long free_pages = zone_page_state(zone, NR_FREE_PAGES);
	bool wmark_ok = free_pages > pfmemalloc_reserve / 2;
	if (!wmark_ok && waitqueue_active(&pgdat->kswapd_wait)) {
		pgdat->classzone_idx = ZONE_NORMAL;
		wake_up_interruptible(&pgdat->kswapd_wait);
	}
	return wmark_ok;
}

/*
 * Throttles a direct reclaimer while the node's minimum reserve is half
 * used up, so that kswapd can catch up.  true when a kill arrived meanwhile.
 */
bool throttle_direct_reclaim(gfp_t gfp_mask, struct zonelist *zonelist, void *nodemask)
{
	if (current->flags & PF_KTHREAD)
		return false;
	if (fatal_signal_pending(current))
		return false;

	pg_data_t *pgdat = nullptr;
	struct zoneref *z;
	struct zone *zone;
	for_each_zone_zonelist_nodemask(zone, z, zonelist, gfp_zone(gfp_mask), nodemask) {
		if (zone_idx(zone) > ZONE_NORMAL)
			continue;
		pgdat = zone->zone_pgdat;
		if (pfmemalloc_watermark_ok(pgdat))
			return false;
		break;
	}
	if (!pgdat)
		return false;

	count_vm_event(PGSCAN_DIRECT_THROTTLE);
	if (!(gfp_mask & __GFP_FS)) {
		/* A task that cannot enter file systems may hold what kswapd needs: bounded wait. */
		(void)wait_event_interruptible_timeout(pgdat->pfmemalloc_wait, pfmemalloc_watermark_ok(pgdat), HZ);
	} else {
		(void)wait_event_killable(pgdat->pfmemalloc_wait, pfmemalloc_watermark_ok(pgdat));
	}
	return fatal_signal_pending(current);
}

/* One pass of direct reclaim over the zone list; whether any zone is still reclaimable. */
bool shrink_zones(struct zonelist *zonelist, struct reclaim_control *rc, void *nodemask)
{
	const gfp_t orig_mask = rc->gfp_mask;
	bool reclaimable = false;
	const enum zone_type requested_highidx = gfp_zone(rc->gfp_mask);

	if (buffer_heads_over_limit)
		rc->gfp_mask |= __GFP_HIGHMEM;

	struct zoneref *z;
	struct zone *zone;
	for_each_zone_zonelist_nodemask(zone, z, zonelist, requested_highidx, nodemask) {
		if (!populated_zone(zone))
			continue;
		int classzone_idx = requested_highidx;
		while (!populated_zone(zone->zone_pgdat->node_zones + classzone_idx))
			classzone_idx--;
		if (rc->priority != DEF_PRIORITY && !zone_reclaimable(zone))
			continue;
		if (shrink_zone(zone, rc, zone_idx(zone) == classzone_idx))
			reclaimable = true;
		if (!reclaimable && zone_reclaimable(zone))
			reclaimable = true;
	}
	rc->gfp_mask = orig_mask;
	return reclaimable;
}

unsigned long do_try_to_free_pages(struct zonelist *zonelist, struct reclaim_control *rc, void *nodemask)
{
	unsigned long total_scanned = 0;
	bool zones_reclaimable = false;
retry:
	count_vm_event(ALLOCSTALL);
	do {
		rc->nr_scanned = 0;
		zones_reclaimable = shrink_zones(zonelist, rc, nodemask);
		total_scanned += rc->nr_scanned;
		if (rc->nr_reclaimed >= rc->nr_to_reclaim)
			break;
		if (rc->priority < WRITE_PRIORITY)
			rc->may_writepage = 1;
		/* Much scanned and little freed: dirty pages are in the way, so start their write-out. */
		unsigned long writeback_threshold = rc->nr_to_reclaim + rc->nr_to_reclaim / 2;
		if (total_scanned > writeback_threshold) {
			wakeup_flusher_threads(laptop_mode ? 0 : (long)total_scanned, WB_REASON_TRY_TO_FREE_PAGES);
			rc->may_writepage = 1;
		}
	} while (--rc->priority >= 0);

	if (rc->nr_reclaimed)
		return rc->nr_reclaimed;
	if (!rc->second_descent) {
		rc->second_descent = 1;
		rc->priority = DEF_PRIORITY;
		goto retry;
	}
	return zones_reclaimable ? 1 : 0;
}

} // namespace

extern "C" {

unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, void *nodemask)
{
	struct reclaim_control rc = {};
	rc.nr_to_reclaim = SWAP_CLUSTER_MAX;
	rc.gfp_mask = (current->flags & PF_MEMALLOC_NOIO) ? gfp_mask & ~(__GFP_IO | __GFP_FS) : gfp_mask;
	rc.order = order;
	rc.nodemask = nodemask;
	rc.priority = DEF_PRIORITY;
	rc.may_writepage = !laptop_mode;
	rc.may_unmap = 1;
	rc.may_swap = 1;

	if (throttle_direct_reclaim(rc.gfp_mask, zonelist, nodemask))
		return 1;
	return do_try_to_free_pages(zonelist, &rc, nodemask);
}

bool current_may_throttle(void) { return may_throttle(); }

void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx)
{
	if (!populated_zone(zone))
		return;
	pg_data_t *pgdat = zone->zone_pgdat;
	if (pgdat->kswapd_max_order < order) {
		pgdat->kswapd_max_order = order;
		if (classzone_idx < pgdat->classzone_idx)
			pgdat->classzone_idx = classzone_idx;
	}
	if (!waitqueue_active(&pgdat->kswapd_wait))
		return;
	if (zone_balanced(zone, order, 0, 0))
		return;
	wake_up_interruptible(&pgdat->kswapd_wait);
}

} // extern "C"

namespace {

/*
 * kswapd's pass over one zone; whether it scanned enough at this priority
 * for the balancing loop to keep it.
 */
bool kswapd_shrink_zone(struct zone *zone, int classzone_idx, struct reclaim_control *rc)
{
	rc->nr_to_reclaim = high_wmark_pages(zone) > SWAP_CLUSTER_MAX ? high_wmark_pages(zone) : SWAP_CLUSTER_MAX;
	unsigned long gap = (zone->managed_pages + 99) / 100;
	if (low_wmark_pages(zone) < gap)
		gap = low_wmark_pages(zone);
	/* A zone with this much free memory is left alone. */
	if (zone_balanced(zone, rc->order, gap, classzone_idx))
		return true;

	shrink_zone(zone, rc, zone_idx(zone) == classzone_idx);
	zone_clear_flag(zone, ZONE_WRITEBACK);
	if (zone_reclaimable(zone) && zone_balanced(zone, rc->order, 0, classzone_idx)) {
		zone_clear_flag(zone, ZONE_CONGESTED);
		zone_clear_flag(zone, ZONE_DIRTY);
	}
	return rc->nr_scanned >= rc->nr_to_reclaim;
}

int balance_pgdat(pg_data_t *pgdat, int order, int *classzone_idx)
{
	int end_zone = 0;
	struct reclaim_control rc = {};
	rc.gfp_mask = GFP_KERNEL;
	rc.order = order;
	rc.priority = DEF_PRIORITY;
	rc.may_writepage = !laptop_mode;
	rc.may_unmap = 1;
	rc.may_swap = 1;
	count_vm_event(PAGEOUTRUN);

	do {
		bool raise_priority = true;
		rc.nr_reclaimed = 0;

		int i;
		for (i = pgdat->nr_zones - 1; i >= 0; i--) {
			struct zone *zone = pgdat->node_zones + i;
			if (!populated_zone(zone))
				continue;
			if (rc.priority != DEF_PRIORITY && !zone_reclaimable(zone))
				continue;
			if (total_swap_pages && inactive_anon_is_low(&zone->lruvec))
				shrink_active_list(SWAP_CLUSTER_MAX, &zone->lruvec, &rc, LRU_ACTIVE_ANON);
			if (!zone_balanced(zone, order, 0, 0)) {
				end_zone = i;
				break;
			}
			zone_clear_flag(zone, ZONE_CONGESTED);
			zone_clear_flag(zone, ZONE_DIRTY);
		}
		if (i < 0)
			goto out;

		if (rc.priority < WRITE_PRIORITY)
			rc.may_writepage = 1;

		for (i = 0; i <= end_zone; i++) {
			struct zone *zone = pgdat->node_zones + i;
			if (!populated_zone(zone))
				continue;
			if (rc.priority != DEF_PRIORITY && !zone_reclaimable(zone))
				continue;
			rc.nr_scanned = 0;
			if (kswapd_shrink_zone(zone, end_zone, &rc))
				raise_priority = false;
		}

		if (waitqueue_active(&pgdat->pfmemalloc_wait) && pfmemalloc_watermark_ok(pgdat))
			wake_up_all(&pgdat->pfmemalloc_wait);

		/* Twice the allocation's size is enough for a high order: balance at order 0 from now on. */
		if (order && rc.nr_reclaimed >= (2UL << order))
			order = rc.order = 0;

		if (freezing(current) || kthread_should_stop())
			break;

		if (raise_priority || !rc.nr_reclaimed)
			rc.priority--;
	} while (rc.priority >= 1 && !pgdat_balanced(pgdat, order, *classzone_idx));

out:
	*classzone_idx = end_zone;
	return order;
}

bool prepare_kswapd_sleep(pg_data_t *pgdat, int order, long remaining, int classzone_idx)
{
	if (remaining)
		return false;
	/* Throttled reclaimers must not wait on a kswapd that is going to sleep. */
	if (waitqueue_active(&pgdat->pfmemalloc_wait))
		wake_up_all(&pgdat->pfmemalloc_wait);
	return pgdat_balanced(pgdat, order, classzone_idx);
}

void kswapd_try_to_sleep(pg_data_t *pgdat, int order, int classzone_idx)
{
	if (freezing(current) || kthread_should_stop())
		return;

	long remaining = 0;
	DEFINE_WAIT(wait);
	prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);

	/* A short nap first: a wake-up within it means the watermark was hit again quickly. */
	if (prepare_kswapd_sleep(pgdat, order, remaining, classzone_idx)) {
		remaining = schedule_timeout(HZ / 10);
		finish_wait(&pgdat->kswapd_wait, &wait);
		prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
	}

	if (prepare_kswapd_sleep(pgdat, order, remaining, classzone_idx)) {
		/* While asleep the per-CPU counter drift may be large again. */
		set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
		if (!kthread_should_stop())
			schedule();
		set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
	} else {
		if (remaining)
			count_vm_event(KSWAPD_LOW_WMARK_HIT_QUICKLY);
		else
			count_vm_event(KSWAPD_HIGH_WMARK_HIT_QUICKLY);
	}
	finish_wait(&pgdat->kswapd_wait, &wait);
}

int kswapd(void *p)
{
	pg_data_t *pgdat = static_cast<pg_data_t *>(p);
	struct task_struct *tsk = current;
	struct reclaim_state reclaim_state = {};
	int order = 0, new_order = 0, balanced_order = 0;
	int classzone_idx = pgdat->nr_zones - 1;
	int new_classzone_idx = classzone_idx, balanced_classzone_idx = classzone_idx;

	if (cpumask_weight(cpu_online_mask))
		(void)set_cpus_allowed_ptr(tsk, cpu_online_mask);
	tsk->reclaim_state = &reclaim_state;
	tsk->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
	set_freezable();

	for (;;) {
		if (balanced_classzone_idx >= new_classzone_idx && balanced_order == new_order) {
			new_order = pgdat->kswapd_max_order;
			new_classzone_idx = pgdat->classzone_idx;
			pgdat->kswapd_max_order = 0;
			pgdat->classzone_idx = static_cast<enum zone_type>(pgdat->nr_zones - 1);
		}
		if (order < new_order || classzone_idx > new_classzone_idx) {
			/* A harder request arrived while balancing: take it without sleeping. */
			order = new_order;
			classzone_idx = new_classzone_idx;
		} else {
			kswapd_try_to_sleep(pgdat, balanced_order, balanced_classzone_idx);
			order = pgdat->kswapd_max_order;
			classzone_idx = pgdat->classzone_idx;
			new_order = order;
			new_classzone_idx = classzone_idx;
			pgdat->kswapd_max_order = 0;
			pgdat->classzone_idx = static_cast<enum zone_type>(pgdat->nr_zones - 1);
		}

		bool was_frozen = false;
		bool ret = kthread_freezable_should_stop(&was_frozen);
		if (ret)
			break;
		if (!was_frozen) {
			balanced_classzone_idx = classzone_idx;
			balanced_order = balance_pgdat(pgdat, order, &balanced_classzone_idx);
		}
	}

	tsk->flags &= ~(PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD);
	tsk->reclaim_state = nullptr;
	return 0;
}

int cpu_callback(struct notifier *, unsigned long action, void *)
{
	if (action == CPU_ONLINE || action == CPU_ONLINE_FROZEN) {
		pg_data_t *pgdat = &contig_page_data;
		if (pgdat->kswapd && cpumask_weight(cpu_online_mask))
			(void)set_cpus_allowed_ptr(pgdat->kswapd, cpu_online_mask);
	}
	return NOTIFY_OK;
}

constinit struct notifier kswapd_cpu_notifier = {
	.callback = cpu_callback,
	.next = nullptr,
	.priority = 0,
};

constinit int swappiness_min = 0;
constinit int swappiness_max = 100;

constinit struct ctl_table vmscan_sysctl_table[] = {
	{
		.procname = "swappiness",
		.data = &vm_swappiness,
		.maxlen = sizeof(vm_swappiness),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &swappiness_min,
		.extra2 = &swappiness_max,
	},
	{},
};

} // namespace

extern "C" {

int kswapd_run(int nid)
{
	pg_data_t *pgdat = &contig_page_data;
	(void)nid;
	if (pgdat->kswapd)
		return 0;
	struct task_struct *t = kthread_run(kswapd, pgdat, "kswapd%d", nid);
	if (IS_ERR(t)) {
		/* Without kswapd at boot, memory pressure could never be relieved in the background. */
		BUG_ON(system_state == SYSTEM_BOOTING);
		printk(KERN_ERR "vmscan: Failed to start kswapd on node %d\n", nid);
		pgdat->kswapd = nullptr;
		return (int)PTR_ERR(t);
	}
	pgdat->kswapd = t;
	return 0;
}

void kswapd_stop(int nid)
{
	(void)nid;
	pg_data_t *pgdat = &contig_page_data;
	struct task_struct *t = pgdat->kswapd;
	if (t) {
		(void)kthread_stop(t);
		pgdat->kswapd = nullptr;
	}
}

} // extern "C"

static int __init kswapd_init(void)
{
	swap_setup();
	int err = kswapd_run(0);
	if (err)
		return err;
	if (!register_sysctl("vm", vmscan_sysctl_table))
		pr_err("vmscan: cannot register the vm.swappiness setting\n");
	(void)register_cpu_notifier(&kswapd_cpu_notifier);
	return 0;
}
device_initcall(kswapd_init);

#ifdef CONFIG_KTEST
/* The per-page decision on a caller's isolated list, for the tests; counts: dirty, unqueued, congested, writeback, immediate. */
extern "C" unsigned long ktest_shrink_page_list(struct list_head *page_list, struct zone *zone,
						struct reclaim_control *rc, unsigned long counts[5])
{
	page_list_counts n = {};
	unsigned long ret = shrink_page_list(page_list, zone, rc, TTU_UNMAP, &n, false);
	counts[0] = n.dirty;
	counts[1] = n.unqueued_dirty;
	counts[2] = n.congested;
	counts[3] = n.writeback;
	counts[4] = n.immediate;
	return ret;
}
#endif
