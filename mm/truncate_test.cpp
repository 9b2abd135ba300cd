/*
 * Tests of truncation and invalidation: partial pages zeroed at the edges
 * of the range, shadows cleared, locked and under-writeback pages removed
 * once they are free, dirty state given back, the best-effort invalidation
 * leaving what would lose data, the strict one writing back through
 * launder_page or failing with EBUSY, and the error-removal rule.
 */
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/pagemap.h>
#include <vexor/pagevec.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/swap.h>
#include <vexor/vmstat.h>
#include <vexor/writeback.h>

#include "pagecache_ktest.h"

namespace {

int launder_calls;
int launder_result;

int test_launder(struct page *page)
{
	launder_calls++;
	if (launder_result == 0)
		cancel_dirty_page(page);
	return launder_result;
}

constexpr struct address_space_operations plain_aops = {};
constexpr struct address_space_operations launder_aops = {
	.launder_page = test_launder,
};

/* Dirty as the write path would leave it: the bit, the tree tag and the zone counter. */
void make_dirty(struct page *page)
{
	struct address_space *mapping = page->mapping;
	SetPageDirty(page);
	spin_lock_irq(&mapping->tree_lock);
	(void)radix_tree_tag_set(&mapping->page_tree, static_cast<u32>(page->index), PAGECACHE_TAG_DIRTY);
	spin_unlock_irq(&mapping->tree_lock);
	inc_zone_page_state(page, NR_FILE_DIRTY);
}

void fill(struct page *page, u8 byte) { memset(page_address(page), byte, PAGE_SIZE); }

/* Whether bytes [from, to) of the page all hold byte. */
bool holds(struct page *page, unsigned int from, unsigned int to, u8 byte)
{
	const u8 *p = static_cast<const u8 *>(page_address(page));
	for (unsigned int i = from; i < to; i++)
		if (p[i] != byte)
			return false;
	return true;
}

bool cached(struct address_space *mapping, pgoff_t index)
{
	struct page *page = find_get_page(mapping, index);
	if (page)
		put_page(page);
	return page != nullptr;
}

void *fake_shadow(unsigned long v)
{
	return reinterpret_cast<void *>((v << 3) | RADIX_TREE_EXCEPTIONAL_ENTRY);
}

} // namespace

/*
 * Truncating a file of three cached pages to 5000 bytes removes page 2
 * (dirty: its dirty count is given back) and the shadows beyond, zeroes
 * bytes 904-4095 of page 1, and leaves page 0 as it was.
 */
KTEST(truncate, shrink_to_5000_bytes_of_three_pages, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&plain_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	struct page *p[4] = {};
	for (unsigned int i = 0; i < 4; i++) {
		p[i] = tm_add(tm, i == 3 ? 70 : i);
		KT_ASSERT(t, p[i]);
		fill(p[i], 0xaa);
	}
	lru_add_drain();
	tm_evict(p[3], fake_shadow(2));
	tm->inode.i_size = 3 * PAGE_SIZE;
	make_dirty(p[2]);
	struct zone *zone = page_zone(p[2]);
	long dirty = (long)zone_page_state_snapshot(zone, NR_FILE_DIRTY);

	truncate_setsize(&tm->inode, 5000);
	KT_EXPECT_EQ(t, i_size_read(&tm->inode), 5000ll);
	KT_EXPECT(t, cached(mapping, 0) && cached(mapping, 1) && !cached(mapping, 2));
	KT_EXPECT(t, find_get_entry(mapping, 70) == nullptr);
	KT_EXPECT_EQ(t, mapping->nrpages, 2ul);
	KT_EXPECT_EQ(t, mapping->nrshadows, 0ul);
	KT_EXPECT(t, holds(p[0], 0, PAGE_SIZE, 0xaa));
	KT_EXPECT(t, holds(p[1], 0, 904, 0xaa));
	KT_EXPECT(t, holds(p[1], 904, PAGE_SIZE, 0));
	KT_EXPECT(t, !PageDirty(p[2]) && p[2]->mapping == nullptr);
	KT_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_FILE_DIRTY), dirty - 1);
	KT_EXPECT(t, !radix_tree_tagged(&mapping->page_tree, PAGECACHE_TAG_DIRTY));
	for (auto *x : p)
		put_page(x);
	tm_destroy(tm);
}

/* A hole punched inside one page zeroes exactly its bytes and removes nothing; whole pages go. */
KTEST(truncate, punch_hole_zeroes_partial_pages, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&plain_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	struct page *p[3] = {};
	for (unsigned int i = 0; i < 3; i++) {
		p[i] = tm_add(tm, i);
		KT_ASSERT(t, p[i]);
		fill(p[i], 0x55);
	}
	tm->inode.i_size = 3 * PAGE_SIZE;

	truncate_pagecache_range(&tm->inode, 100, 200);
	KT_EXPECT_EQ(t, mapping->nrpages, 3ul);
	KT_EXPECT(t, holds(p[0], 0, 100, 0x55));
	KT_EXPECT(t, holds(p[0], 100, 201, 0));
	KT_EXPECT(t, holds(p[0], 201, PAGE_SIZE, 0x55));

	/* From inside page 0 to inside page 2: page 1 goes, the edges are zeroed. */
	truncate_pagecache_range(&tm->inode, 3000, 2 * PAGE_SIZE + 9);
	KT_EXPECT(t, cached(mapping, 0) && !cached(mapping, 1) && cached(mapping, 2));
	KT_EXPECT(t, holds(p[0], 201, 3000, 0x55));
	KT_EXPECT(t, holds(p[0], 3000, PAGE_SIZE, 0));
	KT_EXPECT(t, holds(p[2], 0, 10, 0));
	KT_EXPECT(t, holds(p[2], 10, PAGE_SIZE, 0x55));
	for (auto *x : p)
		put_page(x);
	tm_destroy(tm);
}

/* A range holding only shadows: they go, the count falls, and their node leaves the shadow list. */
KTEST(truncate, shadow_only_range_is_cleared, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&plain_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	struct page *keep = tm_add(tm, 1);
	struct page *a = tm_add(tm, 200);
	struct page *b = tm_add(tm, 201);
	KT_ASSERT(t, keep && a && b);
	lru_add_drain();
	unsigned long listed = list_lru_count_node(&workingset_shadow_nodes, 0);
	tm_evict(a, fake_shadow(4));
	tm_evict(b, fake_shadow(5));
	KT_EXPECT_EQ(t, list_lru_count_node(&workingset_shadow_nodes, 0), listed + 1);

	truncate_inode_pages_range(mapping, 150 * PAGE_SIZE, 300 * PAGE_SIZE - 1);
	KT_EXPECT_EQ(t, mapping->nrshadows, 0ul);
	KT_EXPECT_EQ(t, mapping->nrpages, 1ul);
	KT_EXPECT(t, find_get_entry(mapping, 200) == nullptr && find_get_entry(mapping, 201) == nullptr);
	KT_EXPECT_EQ(t, list_lru_count_node(&workingset_shadow_nodes, 0), listed);
	KT_EXPECT(t, cached(mapping, 1));
	put_page(keep);
	put_page(a);
	put_page(b);
	tm_destroy(tm);
}

namespace {

struct busy_page {
	struct page *page;
	bool writeback;	/* end writeback rather than unlock */
};

int release_later(void *data)
{
	auto *b = static_cast<struct busy_page *>(data);
	msleep(40);
	if (b->writeback)
		end_page_writeback(b->page);
	else
		unlock_page(b->page);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * Pages locked by another task or under writeback are skipped by the
 * first pass and removed by the second once they are free; truncation
 * returns only when they are gone.
 */
KTEST(truncate, locked_and_writeback_pages_removed_when_free, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&plain_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	struct page *locked = tm_add(tm, 4);
	struct page *wb = tm_add(tm, 5);
	struct page *plain = tm_add(tm, 6);
	KT_ASSERT(t, locked && wb && plain);

	static struct busy_page bl, bw;
	lock_page(locked);
	bl = { .page = locked, .writeback = false };
	lock_page(wb);
	(void)test_set_page_writeback(wb);
	unlock_page(wb);
	bw = { .page = wb, .writeback = true };
	struct task_struct *k1 = ktest_kthread_on(release_later, &bl, 1, "unlocker");
	struct task_struct *k2 = ktest_kthread_on(release_later, &bw, 1, "wbender");
	KT_ASSERT(t, !IS_ERR(k1) && !IS_ERR(k2));

	truncate_inode_pages_final(mapping);
	KT_EXPECT(t, mapping_exiting(mapping));
	KT_EXPECT_EQ(t, mapping->nrpages, 0ul);
	KT_EXPECT(t, locked->mapping == nullptr && wb->mapping == nullptr && plain->mapping == nullptr);
	KT_EXPECT(t, !PageLocked(locked) && !PageWriteback(wb));
	(void)kthread_stop(k1);
	(void)kthread_stop(k2);
	put_page(locked);
	put_page(wb);
	put_page(plain);
	tm_destroy(tm);
}

/*
 * Best-effort invalidation removes only clean, unmapped, unlocked pages
 * that nobody else holds, returns how many it removed, and queues those
 * it left for deactivation.
 */
KTEST(truncate, invalidate_mapping_pages_leaves_busy_pages, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	struct test_mapping *tm = tm_create(&plain_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	enum { CLEAN1, CLEAN2, DIRTY, LOCKED, MAPPED, WRITEBACK, HELD, NR };
	struct page *p[NR] = {};
	for (unsigned int i = 0; i < NR; i++) {
		p[i] = tm_add(tm, i);
		KT_ASSERT(t, p[i]);
	}
	lru_add_drain();
	make_dirty(p[DIRTY]);
	lock_page(p[LOCKED]);
	atomic_set(&p[MAPPED]->_mapcount, 0);
	lock_page(p[WRITEBACK]);
	(void)test_set_page_writeback(p[WRITEBACK]);
	unlock_page(p[WRITEBACK]);
	/* The clean ones are held only by the cache, HELD also by us. */
	put_page(p[CLEAN1]);
	put_page(p[CLEAN2]);

	KT_EXPECT_EQ(t, invalidate_mapping_pages(mapping, 0, ~0UL), 2ul);
	KT_EXPECT(t, !cached(mapping, CLEAN1) && !cached(mapping, CLEAN2));
	for (unsigned int i = DIRTY; i < NR; i++)
		KT_EXPECT(t, cached(mapping, i));
	lru_add_drain();
	/* Left behind and deactivated: dirty and under writeback get the reclaim mark. */
	KT_EXPECT(t, PageReclaim(p[DIRTY]) && PageReclaim(p[WRITEBACK]));
	KT_EXPECT(t, !PageReclaim(p[LOCKED]) && !PageReclaim(p[MAPPED]) && !PageReclaim(p[HELD]));

	unlock_page(p[LOCKED]);
	atomic_set(&p[MAPPED]->_mapcount, -1);
	end_page_writeback(p[WRITEBACK]);
	ClearPageReclaim(p[DIRTY]);
	truncate_inode_pages(mapping, 0);
	for (unsigned int i = DIRTY; i < NR; i++)
		put_page(p[i]);
	tm_destroy(tm);
}

/*
 * Strict invalidation of a dirty page: without launder_page it fails
 * with EBUSY and keeps the page; launder_page's error is returned and
 * keeps it too; a successful launder lets it go.  Clean pages go.
 */
KTEST(truncate, invalidate_inode_pages2_dirty_pages, KTEST_STAGE_LATE)
{
	static const struct {
		const struct address_space_operations *aops;
		int launder;
		int result;
		bool kept;
		int calls;
	} cases[] = {
		{ &plain_aops, 0, -EBUSY, true, 0 },
		{ &launder_aops, -EIO, -EIO, true, 1 },
		{ &launder_aops, 0, 0, false, 1 },
	};
	for (const auto &c : cases) {
		struct test_mapping *tm = tm_create(c.aops, true);
		KT_ASSERT(t, tm);
		struct address_space *mapping = tm_mapping(tm);
		struct page *clean = tm_add(tm, 0);
		struct page *dirty = tm_add(tm, 1);
		KT_ASSERT(t, clean && dirty);
		make_dirty(dirty);
		launder_calls = 0;
		launder_result = c.launder;

		KT_EXPECT_EQ(t, invalidate_inode_pages2(mapping), c.result);
		KT_EXPECT(t, !cached(mapping, 0));
		KT_EXPECT_EQ(t, cached(mapping, 1), c.kept);
		KT_EXPECT_EQ(t, launder_calls, c.calls);
		truncate_inode_pages(mapping, 0);
		KT_EXPECT(t, !PageDirty(dirty));
		put_page(clean);
		put_page(dirty);
		tm_destroy(tm);
	}
}

/* The error-removal rule: no mapping EINVAL, a directory's page EIO, a regular file's page removed. */
KTEST(truncate, generic_error_remove_page_by_file_type, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&plain_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	struct page *page = tm_add(tm, 3);
	KT_ASSERT(t, page);
	lock_page(page);
	KT_EXPECT_EQ(t, generic_error_remove_page(nullptr, page), -EINVAL);
	tm->inode.i_mode = ktest_mode_directory;
	KT_EXPECT_EQ(t, generic_error_remove_page(mapping, page), -EIO);
	KT_EXPECT(t, page->mapping == mapping);
	tm->inode.i_mode = ktest_mode_regular;
	KT_EXPECT_EQ(t, generic_error_remove_page(mapping, page), 0);
	KT_EXPECT(t, page->mapping == nullptr);
	/* A page no longer in the mapping: EIO. */
	KT_EXPECT_EQ(t, truncate_inode_page(mapping, page), -EIO);
	unlock_page(page);
	put_page(page);
	tm_destroy(tm);
}

/* Growing a file keeps its cached data below the new size; the rest of the last page is zero. */
KTEST(truncate, size_extension_keeps_data_below_new_size, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&plain_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	struct page *page = tm_add(tm, 0);
	KT_ASSERT(t, page);
	static const struct {
		unsigned int blkbits;
		loff_t from, to;
	} cases[] = {
		{ 10, 1000, 9000 }, { 10, 4096, 9000 }, { 10, 1000, 1024 }, { 12, 1000, 9000 },
	};
	for (const auto &c : cases) {
		fill(page, 0x77);
		tm->inode.i_blkbits = c.blkbits;
		tm->inode.i_size = c.from;
		truncate_setsize(&tm->inode, c.to);
		KT_EXPECT_EQ(t, i_size_read(&tm->inode), c.to);
		KT_EXPECT(t, cached(mapping, 0) && !PageLocked(page) && !PageDirty(page));
		/* What lies beyond the new size in its last page reads as zeroes. */
		unsigned int valid = c.to < (loff_t)PAGE_SIZE ? (unsigned int)c.to : PAGE_SIZE;
		KT_EXPECT(t, holds(page, 0, valid, 0x77));
		KT_EXPECT(t, holds(page, valid, PAGE_SIZE, 0));
	}
	put_page(page);
	tm_destroy(tm);
}
