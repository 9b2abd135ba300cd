/*
 * The page-cache tests' fixture: a file's page cache with an operation
 * table of the test's own, a host inode that no super block owns, and
 * helpers that fill it with pages, evict pages into shadow entries as
 * reclaim would, and empty it again.
 */
#pragma once

#include <vexor/fs.h>
#include <vexor/gfp.h>
#include <vexor/ktest.h>
#include <vexor/mmzone.h>
#include <vexor/pagemap.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <vexor/swap.h>
#include <vexor/vmstat.h>

/*
 * A super block on a backing device that counts dirty pages and writes
 * them back, for hosts that must behave like files of a disk file system
 * (mm/page-writeback_test.cpp).
 */
extern "C" struct super_block *ktest_writeback_sb(void);

struct test_mapping {
	struct inode inode;
	atomic_t freepages;	/* freepage calls */
};

constexpr u16 ktest_mode_regular = 0100000;
constexpr u16 ktest_mode_directory = 0040000;

static inline struct address_space *tm_mapping(struct test_mapping *tm) { return &tm->inode.i_data; }

/* A mapping of the test's own; with_host false gives an internal mapping, as on the no-op device. */
static inline struct test_mapping *tm_create(const struct address_space_operations *ops, bool with_host)
{
	auto *tm = static_cast<struct test_mapping *>(kzalloc(sizeof(struct test_mapping), GFP_KERNEL));
	if (!tm)
		return nullptr;
	address_space_init_once(&tm->inode.i_data);
	struct address_space *mapping = &tm->inode.i_data;
	mapping->a_ops = ops;
	mapping->host = with_host ? &tm->inode : nullptr;
	tm->inode.i_sb = with_host ? ktest_writeback_sb() : nullptr;
	mapping_set_gfp_mask(mapping, GFP_KERNEL);
	tm->inode.i_mode = ktest_mode_regular;
	tm->inode.i_blkbits = 12;
	tm->inode.i_mapping = mapping;
	return tm;
}

/* A new up-to-date page at index, unlocked, on this CPU's LRU batch; the caller keeps one reference. */
static inline struct page *tm_add(struct test_mapping *tm, pgoff_t index)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!page)
		return nullptr;
	if (add_to_page_cache_lru(page, tm_mapping(tm), index, GFP_KERNEL)) {
		put_page(page);
		return nullptr;
	}
	SetPageUptodate(page);
	unlock_page(page);
	return page;
}

/* Takes a page out as reclaim does, leaving shadow (or nothing) in its slot; drops the cache's reference. */
static inline void tm_evict(struct page *page, void *shadow)
{
	struct address_space *mapping = page->mapping;
	lock_page(page);
	spin_lock_irq(&mapping->tree_lock);
	__delete_from_page_cache(page, shadow);
	spin_unlock_irq(&mapping->tree_lock);
	unlock_page(page);
	put_page(page);
}

/* The node holding index and its counts, or false at the root. */
static inline bool tm_node_counts(struct address_space *mapping, pgoff_t index, unsigned int *pages,
				  unsigned int *shadows, bool *listed)
{
	struct radix_tree_node *node = nullptr;
	void **slot;
	spin_lock_irq(&mapping->tree_lock);
	(void)__radix_tree_lookup(&mapping->page_tree, static_cast<u32>(index), &node, &slot);
	if (node) {
		*pages = workingset_node_pages(node);
		*shadows = workingset_node_shadows(node);
		*listed = !list_empty(&node->private_list);
	}
	spin_unlock_irq(&mapping->tree_lock);
	return node != nullptr;
}

/*
 * Empties the mapping and frees it: pages are deleted, shadows replaced by
 * a page that is deleted at once.  Pages the test still references stay
 * the test's to put.
 */
static inline void tm_destroy(struct test_mapping *tm)
{
	if (!tm)
		return;
	struct address_space *mapping = tm_mapping(tm);
	struct page *entries[16];
	pgoff_t indices[16];
	for (;;) {
		unsigned int n = find_get_entries(mapping, 0, 16, entries, indices);
		if (!n)
			break;
		for (unsigned int i = 0; i < n; i++) {
			struct page *page = entries[i];
			if (radix_tree_exceptional_entry(page)) {
				page = alloc_page(GFP_KERNEL | __GFP_NOFAIL);
				__SetPageLocked(page);
				if (add_to_page_cache_locked(page, mapping, indices[i], GFP_KERNEL) == 0)
					delete_from_page_cache(page);
				unlock_page(page);
				put_page(page);
				continue;
			}
			lock_page(page);
			if (page->mapping == mapping)
				delete_from_page_cache(page);
			unlock_page(page);
			put_page(page);
		}
	}
	kfree(tm);
}
