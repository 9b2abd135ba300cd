/*
 * The page-state side of write-out, as far as the page cache needs it
 * before backing devices and the flushers exist: the writeback bit of a
 * page together with its tree tag and the zone counters, the dirty
 * accounting a truncated page gives back, dirtying through the mapping's
 * operation, and do_writepages, which hands a mapping to its file
 * system's writer.  Backing devices are not in the kernel yet: a mapping
 * with a host is treated as on a device that accounts dirty pages and
 * writes them back, one without a host as on the no-op device.
 * FIXME: the host's backing device decides once devices exist; its
 * per-device counters and the writeout proportions come with it.
 */
#include <vexor/bug.h>
#include <vexor/fs.h>
#include <vexor/pagemap.h>
#include <vexor/printk.h>
#include <vexor/spinlock.h>
#include <vexor/vmstat.h>
#include <vexor/writeback.h>
#include <vexor/shmem_fs.h>

#include "pagecache_pending.h"

extern "C" {

/*
 * Until backing devices exist: a mapping whose pages are never written
 * back (an unevictable one, such as ramfs's, or tmpfs's, whose pages
 * leave only to swap under reclaim) counts no dirty pages, so cleaning
 * them must not count either.
 */
bool mapping_cap_account_dirty(struct address_space *mapping)
{
	return mapping->host != nullptr && !mapping_unevictable(mapping) && !shmem_mapping(mapping);
}

bool mapping_cap_writeback_dirty(struct address_space *mapping)
{
	return mapping->host != nullptr && !shmem_mapping(mapping);
}

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (wbc->nr_to_write <= 0)
		return 0;
	if (mapping->a_ops->writepages)
		return mapping->a_ops->writepages(mapping, wbc);
	return generic_writepages(mapping, wbc);
}

int __test_set_page_writeback(struct page *page, bool keep_write)
{
	struct address_space *mapping = page_mapping(page);
	int ret;

	if (mapping) {
		unsigned long flags;
		spin_lock_irqsave(&mapping->tree_lock, flags);
		ret = test_and_set_bit(PG_writeback, &page->flags);
		if (!ret)
			(void)radix_tree_tag_set(&mapping->page_tree, static_cast<u32>(page->index),
						 PAGECACHE_TAG_WRITEBACK);
		if (!PageDirty(page))
			(void)radix_tree_tag_clear(&mapping->page_tree, static_cast<u32>(page->index),
						   PAGECACHE_TAG_DIRTY);
		if (!keep_write)
			(void)radix_tree_tag_clear(&mapping->page_tree, static_cast<u32>(page->index),
						   PAGECACHE_TAG_TOWRITE);
		spin_unlock_irqrestore(&mapping->tree_lock, flags);
	} else {
		ret = test_and_set_bit(PG_writeback, &page->flags);
	}
	if (!ret)
		inc_zone_page_state(page, NR_WRITEBACK);
	return ret;
}

/* May be called from interrupts: the tree lock is taken with them saved. */
int test_clear_page_writeback(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	int ret;

	if (mapping) {
		unsigned long flags;
		spin_lock_irqsave(&mapping->tree_lock, flags);
		ret = test_and_clear_bit(PG_writeback, &page->flags);
		if (ret)
			(void)radix_tree_tag_clear(&mapping->page_tree, static_cast<u32>(page->index),
						   PAGECACHE_TAG_WRITEBACK);
		spin_unlock_irqrestore(&mapping->tree_lock, flags);
	} else {
		ret = test_and_clear_bit(PG_writeback, &page->flags);
	}
	if (ret) {
		dec_zone_page_state(page, NR_WRITEBACK);
		inc_zone_page_state(page, NR_WRITTEN);
	}
	return ret;
}

void account_page_cleaned(struct page *page, struct address_space *mapping)
{
	if (mapping_cap_account_dirty(mapping))
		dec_zone_page_state(page, NR_FILE_DIRTY);
}

void cancel_dirty_page(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	if (mapping && mapping_cap_account_dirty(mapping)) {
		if (test_and_clear_bit(PG_dirty, &page->flags))
			account_page_cleaned(page, mapping);
	} else {
		ClearPageDirty(page);
	}
}

int __set_page_dirty_no_writeback(struct page *page)
{
	/* No dirty accounting: the mapping has no backing store to write to. */
	if (!PageDirty(page))
		return !test_and_set_bit(PG_dirty, &page->flags);
	return 0;
}

int set_page_dirty(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	if (mapping) {
		/* A page dirtied again must not be rotated for reclaim when its writeback ends. */
		if (PageReclaim(page))
			ClearPageReclaim(page);
		if (mapping->a_ops->set_page_dirty)
			return mapping->a_ops->set_page_dirty(page);
		return __set_page_dirty_buffers(page);
	}
	return !test_and_set_bit(PG_dirty, &page->flags);
}

} // extern "C"
