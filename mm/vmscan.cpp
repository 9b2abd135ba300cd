/*
 * The LRU side of reclaim that memory locking needs: whether a page may
 * be reclaimed at all, taking one page off its LRU list, and putting an
 * isolated page back on the list its state asks for (the unevictable
 * list for mlocked pages and pages of unevictable mappings).  Relies on
 * the LRU batches and lists of mm/swap.cpp.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/mm.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/pagemap.h>
#include <vexor/swap.h>
#include <vexor/vmstat.h>
#include <asm/barrier.h>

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
