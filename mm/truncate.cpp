/*
 * Truncation and invalidation of a file's page cache.  Truncation removes
 * everything in a byte range unconditionally: it waits for writeback,
 * cancels dirty state, zeroes the covered part of the partial pages at the
 * edges and goes over the range again until nothing is left, since reads
 * and faults may insert pages behind it.  Invalidation removes only what
 * can go without losing data: best effort (clean, unmapped, unlocked
 * pages), or strictly before direct I/O (writing back through
 * launder_page, else EBUSY).  Shadow entries in the range go as well.
 *
 * Each page is removed under its page lock and the tree lock (inside the
 * deletion); callers serialise truncation of a file (the inode mutex for
 * size changes).  Relies on the page-cache index, the LRU batches, the
 * page-state side of write-out and the unmapping of file ranges.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/kernel.h>
#include <vexor/list_lru.h>
#include <vexor/mm.h>
#include <vexor/pagemap.h>
#include <vexor/pagevec.h>
#include <vexor/rmap.h>
#include <vexor/sched.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <vexor/swap.h>
#include <vexor/writeback.h>
#include <asm/cacheflush.h>

#include "pagecache_pending.h"

namespace {

constexpr u16 mode_type_mask = 0170000;
constexpr u16 mode_regular = 0100000;

inline unsigned long read_once_ul(const unsigned long &x)
{
	return __atomic_load_n(&x, __ATOMIC_RELAXED);
}

inline bool page_has_private(const struct page *page)
{
	return PagePrivate(page) || PagePrivate2(page);
}

inline loff_t round_up_page(loff_t pos)
{
	return (pos + static_cast<loff_t>(PAGE_CACHE_SIZE) - 1) & ~static_cast<loff_t>(PAGE_CACHE_SIZE - 1);
}

/* Zeroes bytes [from, to) of a page and writes the data-cache lines back. */
void zero_page_range(struct page *page, unsigned int from, unsigned int to)
{
	memset(static_cast<char *>(page_address(page)) + from, 0, to - from);
	flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(page)));
}

/*
 * Empties the slot of a shadow entry met at index, if it still holds it.
 * FIXME: shared-memory mappings keep swap entries in these slots and clear
 * them themselves; they skip this once they exist.
 */
void clear_exceptional_entry(struct address_space *mapping, pgoff_t index, void *entry)
{
	struct radix_tree_node *node;
	void **slot;

	spin_lock_irq(&mapping->tree_lock);
	if (!__radix_tree_lookup(&mapping->page_tree, static_cast<u32>(index), &node, &slot) || *slot != entry)
		goto unlock;
	radix_tree_replace_slot(slot, nullptr);
	mapping->nrshadows--;
	if (!node)
		goto unlock;
	workingset_node_shadows_dec(node);
	/* A node without pages is listed only while it holds shadows. */
	if (!workingset_node_shadows(node) && !list_empty(&node->private_list))
		list_lru_del(&workingset_shadow_nodes, &node->private_list);
	(void)__radix_tree_delete_node(&mapping->page_tree, node);
unlock:
	spin_unlock_irq(&mapping->tree_lock);
}

/* Called with the page locked. */
int truncate_complete_page(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return -EIO;
	if (page_has_private(page))
		do_invalidatepage(page, 0, PAGE_CACHE_SIZE);
	/* After the invalidation: some file systems dirty the page again in it. */
	cancel_dirty_page(page);
	ClearPageMappedToDisk(page);
	delete_from_page_cache(page);
	return 0;
}

/* A clean locked page that nobody else references leaves the cache; 1 when it did. */
int invalidate_complete_page(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return 0;
	if (page_has_private(page) && !try_to_release_page(page, 0))
		return 0;
	return remove_mapping(mapping, page);
}

/* The strict form: only the page's dirty bit (checked under the tree lock) keeps it. */
int invalidate_complete_page2(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return 0;
	if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL))
		return 0;

	spin_lock_irq(&mapping->tree_lock);
	if (PageDirty(page)) {
		spin_unlock_irq(&mapping->tree_lock);
		return 0;
	}
	BUG_ON(page_has_private(page));
	__delete_from_page_cache(page, nullptr);
	spin_unlock_irq(&mapping->tree_lock);

	if (mapping->a_ops->freepage)
		mapping->a_ops->freepage(page);
	page_cache_release(page);
	return 1;
}

int do_launder_page(struct address_space *mapping, struct page *page)
{
	if (!PageDirty(page))
		return 0;
	if (page->mapping != mapping || !mapping->a_ops->launder_page)
		return 0;
	return mapping->a_ops->launder_page(page);
}

/* Entries to ask for from index up to the inclusive last index: at most one batch. */
unsigned int batch_upto(pgoff_t index, pgoff_t last)
{
	return static_cast<unsigned int>(min(last - index, (pgoff_t)PAGEVEC_SIZE - 1)) + 1;
}

/* Entries to ask for from index below the exclusive end: at most one batch. */
unsigned int batch_below(pgoff_t index, pgoff_t end)
{
	return static_cast<unsigned int>(min(end - index, (pgoff_t)PAGEVEC_SIZE));
}

} // namespace

extern "C" {

void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
	void (*invalidatepage)(struct page *, unsigned int, unsigned int) = page->mapping->a_ops->invalidatepage;

	if (!invalidatepage)
		invalidatepage = block_invalidatepage;
	invalidatepage(page, offset, length);
}

int truncate_inode_page(struct address_space *mapping, struct page *page)
{
	if (page_mapped(page))
		unmap_mapping_range(mapping, static_cast<loff_t>(page->index) << PAGE_CACHE_SHIFT, PAGE_CACHE_SIZE, 0);
	return truncate_complete_page(mapping, page);
}

int generic_error_remove_page(struct address_space *mapping, struct page *page)
{
	if (!mapping)
		return -EINVAL;
	/* Only regular files: a directory's pages may hold what the file system still needs. */
	if ((mapping->host->i_mode & mode_type_mask) != mode_regular)
		return -EIO;
	return truncate_inode_page(mapping, page);
}

int invalidate_inode_page(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	if (!mapping)
		return 0;
	if (PageDirty(page) || PageWriteback(page))
		return 0;
	if (page_mapped(page))
		return 0;
	return invalidate_complete_page(mapping, page);
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	struct pagevec pvec;
	pgoff_t indices[PAGEVEC_SIZE];
	pgoff_t index;

	if (mapping->nrpages == 0 && mapping->nrshadows == 0)
		return;

	/* Offsets inside the edge pages, and the whole pages in between. */
	unsigned int partial_start = static_cast<unsigned int>(lstart & (PAGE_CACHE_SIZE - 1));
	unsigned int partial_end = static_cast<unsigned int>((lend + 1) & (PAGE_CACHE_SIZE - 1));
	const pgoff_t start = static_cast<pgoff_t>((lstart + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
	const pgoff_t end = lend == -1 ? ~0UL : static_cast<pgoff_t>((lend + 1) >> PAGE_CACHE_SHIFT);

	/* First pass: what can go without waiting. */
	pagevec_init(&pvec, 0);
	index = start;
	while (index < end && pagevec_lookup_entries(&pvec, mapping, index, batch_below(index, end), indices)) {
		for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			index = indices[i];
			if (index >= end)
				break;
			if (radix_tree_exceptional_entry(page)) {
				clear_exceptional_entry(mapping, index, page);
				continue;
			}
			if (!trylock_page(page))
				continue;
			WARN_ON(page->index != index);
			if (PageWriteback(page)) {
				unlock_page(page);
				continue;
			}
			(void)truncate_inode_page(mapping, page);
			unlock_page(page);
		}
		pagevec_remove_exceptionals(&pvec);
		pagevec_release(&pvec);
		cond_resched();
		index++;
	}

	if (partial_start) {
		struct page *page = find_lock_page(mapping, start - 1);
		if (page) {
			unsigned int top = PAGE_CACHE_SIZE;
			/* The whole range lies in this one page. */
			if (start > end) {
				top = partial_end;
				partial_end = 0;
			}
			wait_on_page_writeback(page);
			zero_page_range(page, partial_start, top);
			if (page_has_private(page))
				do_invalidatepage(page, partial_start, top - partial_start);
			unlock_page(page);
			page_cache_release(page);
		}
	}
	if (partial_end) {
		struct page *page = find_lock_page(mapping, end);
		if (page) {
			wait_on_page_writeback(page);
			zero_page_range(page, 0, partial_end);
			if (page_has_private(page))
				do_invalidatepage(page, 0, partial_end);
			unlock_page(page);
			page_cache_release(page);
		}
	}
	/* The range lay within one or two partial pages. */
	if (start >= end)
		return;

	/*
	 * Second pass, until nothing is left: pages skipped above (locked or
	 * under writeback) and pages a racing read or fault inserted.
	 */
	index = start;
	for (;;) {
		cond_resched();
		if (!pagevec_lookup_entries(&pvec, mapping, index, batch_below(index, end), indices)) {
			if (index == start)
				break;
			index = start;
			continue;
		}
		if (index == start && indices[0] >= end) {
			pagevec_remove_exceptionals(&pvec);
			pagevec_release(&pvec);
			break;
		}
		for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			index = indices[i];
			if (index >= end)
				break;
			if (radix_tree_exceptional_entry(page)) {
				clear_exceptional_entry(mapping, index, page);
				continue;
			}
			lock_page(page);
			WARN_ON(page->index != index);
			wait_on_page_writeback(page);
			(void)truncate_inode_page(mapping, page);
			unlock_page(page);
		}
		pagevec_remove_exceptionals(&pvec);
		pagevec_release(&pvec);
		index++;
	}
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, -1);
}

void truncate_inode_pages_final(struct address_space *mapping)
{
	mapping_set_exiting(mapping);

	/*
	 * Reclaim raises the shadow count before it lowers the page count, so
	 * reading them in the other order never sees both 0 while a shadow is
	 * in the tree.  A reclaim that was just storing one finishes inside
	 * the tree lock, which is taken and released once.
	 */
	unsigned long nrpages = read_once_ul(mapping->nrpages);
	smp_rmb();
	unsigned long nrshadows = read_once_ul(mapping->nrshadows);
	if (nrpages || nrshadows) {
		spin_lock_irq(&mapping->tree_lock);
		spin_unlock_irq(&mapping->tree_lock);
		truncate_inode_pages(mapping, 0);
	}
}

unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	pgoff_t indices[PAGEVEC_SIZE];
	struct pagevec pvec;
	pgoff_t index = start;
	unsigned long count = 0;

	pagevec_init(&pvec, 0);
	while (index <= end && pagevec_lookup_entries(&pvec, mapping, index, batch_upto(index, end), indices)) {
		for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			index = indices[i];
			if (index > end)
				break;
			if (radix_tree_exceptional_entry(page)) {
				clear_exceptional_entry(mapping, index, page);
				continue;
			}
			if (!trylock_page(page))
				continue;
			WARN_ON(page->index != index);
			int ret = invalidate_inode_page(page);
			unlock_page(page);
			/* A hint to reclaim: the page is wanted out. */
			if (!ret)
				deactivate_file_page(page);
			count += static_cast<unsigned long>(ret);
		}
		pagevec_remove_exceptionals(&pvec);
		pagevec_release(&pvec);
		cond_resched();
		/* Past the top index there is nothing more. */
		if (++index == 0)
			break;
	}
	return count;
}

int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
	pgoff_t indices[PAGEVEC_SIZE];
	struct pagevec pvec;
	pgoff_t index = start;
	int ret = 0;
	bool did_range_unmap = false;

	pagevec_init(&pvec, 0);
	while (index <= end && pagevec_lookup_entries(&pvec, mapping, index, batch_upto(index, end), indices)) {
		for (unsigned int i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			index = indices[i];
			if (index > end)
				break;
			if (radix_tree_exceptional_entry(page)) {
				clear_exceptional_entry(mapping, index, page);
				continue;
			}
			lock_page(page);
			WARN_ON(page->index != index);
			if (page->mapping != mapping) {
				unlock_page(page);
				continue;
			}
			wait_on_page_writeback(page);
			if (page_mapped(page)) {
				if (!did_range_unmap) {
					/* Once for the rest of the range: cheaper than page by page. */
					unmap_mapping_range(mapping, static_cast<loff_t>(index) << PAGE_CACHE_SHIFT,
							    (static_cast<loff_t>(end) - static_cast<loff_t>(index) + 1)
								    << PAGE_CACHE_SHIFT,
							    0);
					did_range_unmap = true;
				} else {
					unmap_mapping_range(mapping, static_cast<loff_t>(index) << PAGE_CACHE_SHIFT,
							    PAGE_CACHE_SIZE, 0);
				}
			}
			BUG_ON(page_mapped(page));
			int ret2 = do_launder_page(mapping, page);
			if (ret2 == 0 && !invalidate_complete_page2(mapping, page))
				ret2 = -EBUSY;
			if (ret2 < 0)
				ret = ret2;
			unlock_page(page);
		}
		pagevec_remove_exceptionals(&pvec);
		pagevec_release(&pvec);
		cond_resched();
		if (++index == 0)
			break;
	}
	return ret;
}

int invalidate_inode_pages2(struct address_space *mapping)
{
	return invalidate_inode_pages2_range(mapping, 0, ~0UL);
}

void truncate_pagecache(struct inode *inode, loff_t newsize)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t holebegin = round_up_page(newsize);

	/*
	 * Unmap before truncating so that no process keeps a page; and again
	 * after, for private copies a racing fault made meanwhile.
	 */
	unmap_mapping_range(mapping, holebegin, 0, 1);
	truncate_inode_pages(mapping, newsize);
	unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(struct inode *inode, loff_t newsize)
{
	loff_t oldsize = inode->i_size;

	i_size_write(inode, newsize);
	if (newsize > oldsize)
		pagecache_isize_extended(inode, oldsize, newsize);
	truncate_pagecache(inode, newsize);
}

/*
 * A file grown past a partial block of its last page: that page is
 * write-protected in every mapping, so that a write through a mapping
 * faults and the file system can allocate the blocks of the new hole.
 */
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to)
{
	const loff_t bsize = static_cast<loff_t>(1) << inode->i_blkbits;

	WARN_ON(to > i_size_read(inode));
	if (from >= to || bsize == PAGE_CACHE_SIZE)
		return;
	loff_t rounded_from = (from + bsize - 1) & ~(bsize - 1);
	/* Nothing new within the page, or the old size ends on a page boundary. */
	if (to <= rounded_from || !(rounded_from & (PAGE_CACHE_SIZE - 1)))
		return;

	struct page *page = find_lock_page(inode->i_mapping, static_cast<pgoff_t>(from >> PAGE_CACHE_SHIFT));
	if (!page)
		return;
	/* Cleaned of writable mappings: its dirt must not be lost. */
	if (page_mkclean(page))
		(void)set_page_dirty(page);
	unlock_page(page);
	page_cache_release(page);
}

void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	struct address_space *mapping = inode->i_mapping;
	loff_t unmap_start = round_up_page(lstart);
	loff_t unmap_end = ((lend + 1) & ~static_cast<loff_t>(PAGE_CACHE_SIZE - 1)) - 1;

	/* Only the whole pages of a hole are unmapped; the partial ones keep their mappings. */
	if (static_cast<u64>(unmap_end) > static_cast<u64>(unmap_start))
		unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
	truncate_inode_pages_range(mapping, lstart, lend);
}

} // extern "C"
