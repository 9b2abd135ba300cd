/*
 * Tests of the page-cache index and the page-bit waits: insertion,
 * lookup and removal with their counts, shadow entries in the slots and
 * the nodes' counts, the central lookup's flags, the gang lookups, the
 * lock-free lookup racing removal on the other CPU, lock waiters woken in
 * order and by key when pages share a wait-queue head, and the
 * completion routines of page I/O.
 */
#include <vexor/completion.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/pagemap.h>
#include <vexor/pagevec.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/swap.h>
#include <vexor/vmstat.h>
#include <vexor/writeback.h>

#include "pagecache_ktest.h"

namespace {

constexpr unsigned long WAIT = 10 * HZ;

atomic_t freepage_calls;

void count_freepage(struct page *) { atomic_inc(&freepage_calls); }

constexpr struct address_space_operations test_aops = {
	.freepage = count_freepage,
};

void *fake_shadow(unsigned long v)
{
	return reinterpret_cast<void *>((v << 3) | RADIX_TREE_EXCEPTIONAL_ENTRY);
}

} // namespace

/*
 * Pages at the root, in one leaf and two levels down: each is found with a
 * reference, a second insertion fails with EEXIST and leaves its page
 * outside, and removal gives back the counts, the zone counter and the
 * references, calling freepage once per page.
 */
KTEST(filemap, insert_find_delete_keep_counts, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&test_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	static const pgoff_t idx[] = { 0, 1, 63, 70, 5000 };
	struct page *pages[5] = {};
	struct zone *zone = nullptr;

	atomic_set(&freepage_calls, 0);
	for (unsigned int i = 0; i < 5; i++) {
		pages[i] = tm_add(tm, idx[i]);
		KT_ASSERT(t, pages[i]);
		zone = page_zone(pages[i]);
	}
	lru_add_drain();
	KT_EXPECT_EQ(t, mapping->nrpages, 5ul);
	long file_pages = (long)zone_page_state_snapshot(zone, NR_FILE_PAGES);

	for (unsigned int i = 0; i < 5; i++) {
		struct page *p = find_get_page(mapping, idx[i]);
		KT_EXPECT(t, p == pages[i]);
		if (p) {
			/* Ours, the cache's and the lookup's. */
			KT_EXPECT_EQ(t, page_count(p), 3);
			KT_EXPECT(t, p->mapping == mapping && p->index == idx[i]);
			put_page(p);
		}
	}
	KT_EXPECT(t, find_get_page(mapping, 2) == nullptr);
	KT_EXPECT(t, find_get_page(mapping, 4999) == nullptr);

	struct page *dup = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, dup);
	KT_EXPECT_EQ(t, add_to_page_cache_lru(dup, mapping, 70, GFP_KERNEL), -EEXIST);
	KT_EXPECT(t, dup->mapping == nullptr);
	KT_EXPECT(t, !PageLocked(dup));
	KT_EXPECT_EQ(t, page_count(dup), 1);
	put_page(dup);

	for (unsigned int i = 0; i < 5; i++) {
		lock_page(pages[i]);
		delete_from_page_cache(pages[i]);
		unlock_page(pages[i]);
		KT_EXPECT(t, pages[i]->mapping == nullptr);
		/* The index stays set: truncation's lookups rely on it. */
		KT_EXPECT_EQ(t, pages[i]->index, idx[i]);
		KT_EXPECT_EQ(t, page_count(pages[i]), 1);
	}
	KT_EXPECT_EQ(t, mapping->nrpages, 0ul);
	KT_EXPECT_EQ(t, atomic_read(&freepage_calls), 5);
	KT_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_FILE_PAGES), file_pages - 5);
	KT_EXPECT(t, mapping->page_tree.rnode == nullptr);
	for (struct page *p : pages)
		put_page(p);
	tm_destroy(tm);
}

/*
 * A shadow left by an eviction is returned by find_get_entry as it is,
 * hidden from find_get_page and the page gang lookup, puts its node on
 * the shadow-node list once the node has no pages, and is handed back
 * and counted down when a page is inserted in its slot.
 */
KTEST(filemap, shadow_entries_fill_and_leave_slots, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&test_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	struct page *a = tm_add(tm, 64);
	struct page *b = tm_add(tm, 65);
	KT_ASSERT(t, a && b);
	lru_add_drain();

	tm_evict(a, fake_shadow(7));
	unsigned int pages = 0, shadows = 0;
	bool listed = true;
	KT_ASSERT(t, tm_node_counts(mapping, 64, &pages, &shadows, &listed));
	KT_EXPECT_EQ(t, pages, 1u);
	KT_EXPECT_EQ(t, shadows, 1u);
	KT_EXPECT(t, !listed);
	KT_EXPECT_EQ(t, mapping->nrshadows, 1ul);

	KT_EXPECT(t, find_get_entry(mapping, 64) == fake_shadow(7));
	KT_EXPECT(t, find_get_page(mapping, 64) == nullptr);
	struct page *found[4];
	KT_EXPECT_EQ(t, find_get_pages(mapping, 0, 4, found), 1u);
	KT_EXPECT(t, found[0] == b);
	put_page(found[0]);

	/* The node's last page goes: shadows only, so it is listed for the shrinker. */
	unsigned long listed_before = list_lru_count_node(&workingset_shadow_nodes, 0);
	tm_evict(b, nullptr);
	KT_ASSERT(t, tm_node_counts(mapping, 64, &pages, &shadows, &listed));
	KT_EXPECT_EQ(t, pages, 0u);
	KT_EXPECT_EQ(t, shadows, 1u);
	KT_EXPECT(t, listed);
	KT_EXPECT_EQ(t, list_lru_count_node(&workingset_shadow_nodes, 0), listed_before + 1);

	/* A page in the shadow's slot: the shadow is counted down and the node leaves the list. */
	struct page *c = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, c);
	__SetPageLocked(c);
	KT_EXPECT_EQ(t, add_to_page_cache_locked(c, mapping, 64, GFP_KERNEL), 0);
	unlock_page(c);
	KT_EXPECT_EQ(t, mapping->nrshadows, 0ul);
	KT_EXPECT_EQ(t, mapping->nrpages, 1ul);
	KT_ASSERT(t, tm_node_counts(mapping, 64, &pages, &shadows, &listed));
	KT_EXPECT_EQ(t, pages, 1u);
	KT_EXPECT_EQ(t, shadows, 0u);
	KT_EXPECT(t, !listed);
	KT_EXPECT_EQ(t, list_lru_count_node(&workingset_shadow_nodes, 0), listed_before);

	put_page(a);
	put_page(b);
	put_page(c);
	tm_destroy(tm);
}

/*
 * A shadow alone in the root slot moves into slot 0 of the leaf that the
 * tree grows when a page is inserted further out.  The tree counts it
 * there as an ordinary item; left so, the node's page count would claim a
 * page that is not there and clearing the shadow would underflow the
 * count.
 */
KTEST(filemap, root_shadow_counts_as_shadow_after_tree_growth, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&test_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	struct page *a = tm_add(tm, 0);
	KT_ASSERT(t, a);
	lru_add_drain();
	tm_evict(a, fake_shadow(1));
	KT_EXPECT(t, mapping->page_tree.rnode == fake_shadow(1));

	struct page *b = tm_add(tm, 3);
	KT_ASSERT(t, b);
	lru_add_drain();
	unsigned int pages = 0, shadows = 0;
	bool listed = true;
	KT_ASSERT(t, tm_node_counts(mapping, 0, &pages, &shadows, &listed));
	KT_EXPECT_EQ(t, pages, 1u);
	KT_EXPECT_EQ(t, shadows, 1u);
	KT_EXPECT(t, !listed);

	tm_evict(b, nullptr);
	KT_ASSERT(t, tm_node_counts(mapping, 0, &pages, &shadows, &listed));
	KT_EXPECT_EQ(t, pages, 0u);
	KT_EXPECT_EQ(t, shadows, 1u);
	KT_EXPECT(t, listed);
	KT_EXPECT_EQ(t, mapping->nrshadows, 1ul);
	put_page(a);
	put_page(b);
	tm_destroy(tm);
}

/*
 * The central lookup: create without the lock flag still returns the
 * page locked (with a warning), accessed marks the new page referenced,
 * and lock with no-wait gives up at once on a page locked elsewhere.
 */
KTEST(filemap, pagecache_get_page_flags, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&test_aops, false);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);

	struct page *p = pagecache_get_page(mapping, 9, FGP_CREAT | FGP_ACCESSED, GFP_KERNEL);
	KT_ASSERT(t, p);
	KT_EXPECT(t, PageLocked(p));
	KT_EXPECT(t, PageReferenced(p));
	KT_EXPECT(t, p->mapping == mapping && p->index == 9);

	/* p is still locked: no-wait must not sleep. */
	unsigned long before = jiffies;
	KT_EXPECT(t, pagecache_get_page(mapping, 9, FGP_LOCK | FGP_NOWAIT, 0) == nullptr);
	KT_EXPECT(t, time_before(jiffies, before + HZ));
	KT_EXPECT_EQ(t, page_count(p), 3); /* ours, the cache's, the add batch's */
	unlock_page(p);

	struct page *q = pagecache_get_page(mapping, 9, FGP_LOCK | FGP_NOWAIT | FGP_CREAT, GFP_KERNEL);
	KT_EXPECT(t, q == p);
	if (q) {
		unlock_page(q);
		put_page(q);
	}
	put_page(p);
	tm_destroy(tm);
}

/* The gang lookups and hole searches over one layout of pages and shadows. */
KTEST(filemap, gang_lookups_and_holes, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&test_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	/* Pages 10-14, a shadow at 15, pages 16 and 100. */
	static const pgoff_t idx[] = { 10, 11, 12, 13, 14, 15, 16, 100 };
	struct page *pages[8] = {};
	for (unsigned int i = 0; i < 8; i++) {
		pages[i] = tm_add(tm, idx[i]);
		KT_ASSERT(t, pages[i]);
	}
	lru_add_drain();
	tm_evict(pages[5], fake_shadow(3));

	struct page *got[16];
	pgoff_t gotidx[16];
	KT_EXPECT_EQ(t, find_get_entries(mapping, 12, 16, got, gotidx), 6u);
	KT_EXPECT_EQ(t, gotidx[0], 12ul);
	KT_EXPECT(t, got[3] == fake_shadow(3) && gotidx[3] == 15);
	KT_EXPECT_EQ(t, gotidx[5], 100ul);
	struct pagevec pvec;
	pagevec_init(&pvec, 0);
	for (unsigned int i = 0; i < 6; i++)
		pvec.pages[pvec.nr++] = got[i];
	pagevec_remove_exceptionals(&pvec);
	KT_EXPECT_EQ(t, pagevec_count(&pvec), 5u);
	KT_EXPECT(t, pvec.pages[3] == pages[6]);
	pagevec_release(&pvec);

	KT_EXPECT_EQ(t, find_get_pages(mapping, 0, 16, got), 7u);
	release_pages(got, 7, false);
	/* The contiguous walk stops at the shadow. */
	KT_EXPECT_EQ(t, find_get_pages_contig(mapping, 11, 16, got), 4u);
	KT_EXPECT(t, got[3] == pages[4]);
	release_pages(got, 4, false);
	KT_EXPECT_EQ(t, find_get_pages_contig(mapping, 9, 16, got), 0u);

	/* Tagged: only tagged pages, and the index moves past the last one. */
	spin_lock_irq(&mapping->tree_lock);
	(void)radix_tree_tag_set(&mapping->page_tree, 13, PAGECACHE_TAG_DIRTY);
	(void)radix_tree_tag_set(&mapping->page_tree, 100, PAGECACHE_TAG_DIRTY);
	spin_unlock_irq(&mapping->tree_lock);
	pgoff_t index = 0;
	KT_EXPECT_EQ(t, find_get_pages_tag(mapping, &index, PAGECACHE_TAG_DIRTY, 0, got), 0u);
	KT_EXPECT_EQ(t, index, 0ul);
	KT_EXPECT_EQ(t, find_get_pages_tag(mapping, &index, PAGECACHE_TAG_DIRTY, 1, got), 1u);
	KT_EXPECT(t, got[0] == pages[3]);
	KT_EXPECT_EQ(t, index, 14ul);
	put_page(got[0]);
	KT_EXPECT_EQ(t, find_get_pages_tag(mapping, &index, PAGECACHE_TAG_DIRTY, 8, got), 1u);
	KT_EXPECT_EQ(t, index, 101ul);
	put_page(got[0]);
	KT_EXPECT_EQ(t, find_get_pages_tag(mapping, &index, PAGECACHE_TAG_DIRTY, 8, got), 0u);
	KT_EXPECT_EQ(t, index, 101ul);
	/* Removal clears a page's tags with it. */
	tm_evict(pages[3], nullptr);
	KT_EXPECT(t, !radix_tree_tagged(&mapping->page_tree, PAGECACHE_TAG_DIRTY) ||
			     !radix_tree_tag_get(&mapping->page_tree, 13, PAGECACHE_TAG_DIRTY));
	KT_EXPECT(t, radix_tree_tag_get(&mapping->page_tree, 100, PAGECACHE_TAG_DIRTY));

	static const struct {
		bool next;
		pgoff_t index;
		unsigned long max;
		pgoff_t hole;
	} holes[] = {
		{ true, 10, 3, 13 },	/* hole at 13 now */
		{ true, 10, 2, 12 },	/* no hole within 2 looks */
		{ true, 14, 5, 15 },	/* the shadow is a hole */
		{ true, 9, 5, 9 },
		{ false, 12, 5, 9 },
		{ false, 12, 2, 10 },
		{ false, 16, 5, 15 },
		{ true, ~0UL, 5, ~0UL },	/* empty slot at the top index */
		{ false, 0, 5, 0 },
	};
	for (const auto &h : holes) {
		pgoff_t got_hole = h.next ? page_cache_next_hole(mapping, h.index, h.max)
					  : page_cache_prev_hole(mapping, h.index, h.max);
		KT_EXPECT_EQ(t, got_hole, h.hole);
	}
	for (struct page *p : pages)
		put_page(p);
	tm_destroy(tm);
}

/* Five pages from index 10: no hole within five looks gives index + 5; wrapping past the top gives 0. */
KTEST(filemap, next_hole_full_run_and_wrap, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&test_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	struct page *pages[7] = {};
	for (unsigned int i = 0; i < 5; i++)
		pages[i] = tm_add(tm, 10 + i);
	pages[5] = tm_add(tm, ~0UL);
	pages[6] = tm_add(tm, 0);
	for (struct page *p : pages)
		KT_ASSERT(t, p);
	KT_EXPECT_EQ(t, page_cache_next_hole(mapping, 10, 5), 15ul);
	KT_EXPECT_EQ(t, page_cache_next_hole(mapping, ~0UL, 5), 0ul);
	KT_EXPECT_EQ(t, page_cache_prev_hole(mapping, 0, 5), ~0UL);
	for (struct page *p : pages)
		put_page(p);
	tm_destroy(tm);
}

namespace {

/*
 * Readers on one CPU look up a window of indexes while the other CPU
 * inserts and deletes pages there, growing and shrinking the tree.  Each
 * page of the pool only ever sits at its own index, so a reader that
 * finds a page must find exactly that one, with a reference.
 */
constexpr unsigned int race_pages = 24;
constexpr unsigned int race_rounds = 3000;

struct race {
	struct test_mapping *tm;
	struct page *pool[race_pages];
	atomic_t bad;
	atomic_t hits;
} race_state;

pgoff_t race_index(unsigned int i)
{
	/* Index 0 moves in and out of the root; the others span two levels. */
	return i == 0 ? 0 : i * 173u;
}

void race_writer(void *)
{
	struct address_space *mapping = tm_mapping(race_state.tm);

	for (unsigned int r = 0; r < race_rounds; r++) {
		unsigned int i = (r * 7u) % race_pages;
		struct page *page = race_state.pool[i];
		if (page->mapping) {
			lock_page(page);
			delete_from_page_cache(page);
			unlock_page(page);
		} else {
			__SetPageLocked(page);
			if (add_to_page_cache_locked(page, mapping, race_index(i), GFP_KERNEL))
				atomic_inc(&race_state.bad);
			unlock_page(page);
		}
		if (r % 32 == 0)
			cond_resched();
	}
}

void race_reader(void *)
{
	struct address_space *mapping = tm_mapping(race_state.tm);

	for (unsigned int i = 0; i < race_pages; i++) {
		struct page *page = find_get_page(mapping, race_index(i));
		if (!page)
			continue;
		atomic_inc(&race_state.hits);
		if (page != race_state.pool[i] || page_count(page) < 2)
			atomic_inc(&race_state.bad);
		put_page(page);
	}
}

} // namespace

KTEST(filemap, find_get_page_races_delete_from_other_cpu, KTEST_STAGE_LATE)
{
	race_state.tm = tm_create(&test_aops, false);
	KT_ASSERT(t, race_state.tm);
	atomic_set(&race_state.bad, 0);
	atomic_set(&race_state.hits, 0);
	for (auto &p : race_state.pool) {
		p = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, p);
	}
	KT_ASSERT(t, ktest_rcu_race(race_writer, race_reader, nullptr));
	KT_EXPECT_EQ(t, atomic_read(&race_state.bad), 0);
	KT_EXPECT(t, atomic_read(&race_state.hits) > 0);
	ktest_printf("filemap race: %u reader passes, %d hits\n", ktest_rcu_race_passes(),
		     atomic_read(&race_state.hits));

	/* No reference leaked or lost: each page has just ours, plus the cache's while inserted. */
	for (auto *p : race_state.pool)
		KT_EXPECT_EQ(t, page_count(p), p->mapping ? 2 : 1);
	tm_destroy(race_state.tm);
	for (auto *p : race_state.pool)
		put_page(p);
}

namespace {

struct lock_waiter {
	struct page *page;
	char step;
	struct task_struct *task;
};

int lock_waiter_fn(void *data)
{
	auto *w = static_cast<struct lock_waiter *>(data);
	lock_page(w->page);
	ktest_trace_step(w->step);
	unlock_page(w->page);
	ktest_wait_for_stop();
	return 0;
}

struct task_struct *start_waiter(struct lock_waiter *w)
{
	w->task = ktest_kthread_on(lock_waiter_fn, w, 1, "lockwait");
	if (IS_ERR(w->task))
		return nullptr;
	if (!ktest_wait_asleep(w->task, TASK_UNINTERRUPTIBLE))
		return nullptr;
	return w->task;
}

} // namespace

/* Waiters for one page's lock get it in the order they queued, one per unlock. */
KTEST(filemap, lock_page_waiters_woken_in_order, KTEST_STAGE_LATE)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, page);
	ktest_trace_reset();
	lock_page(page);

	static struct lock_waiter w[3];
	for (unsigned int i = 0; i < 3; i++) {
		w[i] = { .page = page, .step = static_cast<char>('a' + i), .task = nullptr };
		KT_ASSERT(t, start_waiter(&w[i]));
	}
	KT_EXPECT_EQ(t, ktest_trace_len(), 0u);
	unlock_page(page);
	for (unsigned int spins = 0; ktest_trace_len() < 3 && spins < 2000; spins++)
		msleep(5);
	KT_EXPECT_STREQ(t, ktest_trace(), "abc");
	KT_EXPECT(t, !PageLocked(page));
	for (auto &x : w)
		(void)kthread_stop(x.task);
	put_page(page);
}

/*
 * Two pages whose lock waiters share a wait-queue head: unlocking one
 * wakes only its own waiter, even though the other one queued first and
 * the wake-up is exclusive.
 */
KTEST(filemap, lock_page_wakes_by_key_on_shared_head, KTEST_STAGE_LATE)
{
	constexpr unsigned int max_pages = 512;
	static struct page *pool[max_pages];
	struct page *a = nullptr, *b = nullptr;
	unsigned int n = 0;
	for (; n < max_pages && !b; n++) {
		pool[n] = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, pool[n]);
		for (unsigned int j = 0; j < n; j++) {
			if (page_zone(pool[j]) == page_zone(pool[n]) && page_waitqueue(pool[j]) == page_waitqueue(pool[n])) {
				a = pool[j];
				b = pool[n];
				break;
			}
		}
	}
	KT_ASSERT(t, a && b);

	ktest_trace_reset();
	lock_page(a);
	lock_page(b);
	static struct lock_waiter wa, wb;
	wa = { .page = a, .step = 'a', .task = nullptr };
	wb = { .page = b, .step = 'b', .task = nullptr };
	KT_ASSERT(t, start_waiter(&wa));
	KT_ASSERT(t, start_waiter(&wb));

	unlock_page(b);
	for (unsigned int spins = 0; ktest_trace_len() < 1 && spins < 2000; spins++)
		msleep(5);
	msleep(20);
	KT_EXPECT_STREQ(t, ktest_trace(), "b");
	KT_EXPECT(t, PageLocked(a));
	unlock_page(a);
	for (unsigned int spins = 0; ktest_trace_len() < 2 && spins < 2000; spins++)
		msleep(5);
	KT_EXPECT_STREQ(t, ktest_trace(), "ba");
	(void)kthread_stop(wa.task);
	(void)kthread_stop(wb.task);
	for (unsigned int i = 0; i < n; i++)
		put_page(pool[i]);
}

namespace {

struct wb_waiter {
	struct page *page;
	struct completion done;
};

int wb_waiter_fn(void *data)
{
	auto *w = static_cast<struct wb_waiter *>(data);
	wait_on_page_writeback(w->page);
	complete(&w->done);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * A waiter on a page under writeback sleeps until end_page_writeback,
 * which clears the bit, the tree's writeback tag and the zone counter.
 */
KTEST(filemap, wait_on_page_writeback_until_end, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&test_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	struct page *page = tm_add(tm, 5);
	KT_ASSERT(t, page);
	struct zone *zone = page_zone(page);
	long writeback = (long)zone_page_state_snapshot(zone, NR_WRITEBACK);

	lock_page(page);
	KT_EXPECT_EQ(t, test_set_page_writeback(page), 0);
	unlock_page(page);
	KT_EXPECT(t, radix_tree_tag_get(&mapping->page_tree, 5, PAGECACHE_TAG_WRITEBACK));
	KT_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_WRITEBACK), writeback + 1);

	static struct wb_waiter w;
	w.page = page;
	init_completion(&w.done);
	struct task_struct *k = ktest_kthread_on(wb_waiter_fn, &w, 1, "wbwait");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT(t, ktest_wait_asleep(k, TASK_UNINTERRUPTIBLE));
	KT_EXPECT(t, !completion_done(&w.done));

	end_page_writeback(page);
	KT_EXPECT(t, wait_for_completion_timeout(&w.done, WAIT) > 0);
	KT_EXPECT(t, !PageWriteback(page));
	KT_EXPECT(t, !radix_tree_tag_get(&mapping->page_tree, 5, PAGECACHE_TAG_WRITEBACK));
	KT_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_WRITEBACK), writeback);
	(void)kthread_stop(k);
	put_page(page);
	tm_destroy(tm);
}

/* Completion of reads and writes: page bits and the mapping's error bits. */
KTEST(filemap, page_endio_records_results, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&test_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	static const struct {
		int rw;
		int err;
		bool uptodate;
		bool error;
		unsigned long as_bits;
	} cases[] = {
		{ 0, 0, true, false, 0 },
		{ 0, -EIO, false, true, 0 },
		{ 1, 0, false, false, 0 },
		{ 1, -ENOSPC, false, true, 1UL << AS_ENOSPC },
		{ 1, -EIO, false, true, 1UL << AS_EIO },
		{ 1, -EROFS, false, true, 1UL << AS_EIO },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		struct page *page = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, page);
		__SetPageLocked(page);
		KT_ASSERT(t, add_to_page_cache_locked(page, mapping, i, GFP_KERNEL) == 0);
		if (c.rw) {
			SetPageUptodate(page);
			KT_EXPECT_EQ(t, test_set_page_writeback(page), 0);
			unlock_page(page);
		}
		mapping->flags &= ~((1UL << AS_EIO) | (1UL << AS_ENOSPC));
		page_endio(page, c.rw, c.err);
		if (c.rw == 0)
			KT_EXPECT_EQ(t, PageUptodate(page), c.uptodate);
		KT_EXPECT_EQ(t, PageError(page), c.error);
		KT_EXPECT(t, !PageLocked(page) && !PageWriteback(page));
		KT_EXPECT_EQ(t, mapping->flags & ((1UL << AS_EIO) | (1UL << AS_ENOSPC)), c.as_bits);
		if (c.rw == 0) {
			/* A read that ended not up to date is EIO, and the reference goes with it. */
			get_page(page);
			struct page *r = wait_on_page_read(page);
			if (c.uptodate) {
				KT_EXPECT(t, r == page);
				put_page(r);
			} else {
				KT_EXPECT(t, r == ERR_PTR<struct page>(-EIO));
			}
			KT_EXPECT_EQ(t, page_count(page), 2);
		}
		put_page(page);
	}
	mapping->flags &= ~((1UL << AS_EIO) | (1UL << AS_ENOSPC));
	tm_destroy(tm);
}

namespace {

struct writepages_record {
	int calls;
	struct writeback_control wbc;
	int result;
} wp;

int record_writepages(struct address_space *, struct writeback_control *wbc)
{
	wp.calls++;
	wp.wbc = *wbc;
	return wp.result;
}

constexpr struct address_space_operations writing_aops = {
	.writepages = record_writepages,
};

constexpr unsigned long as_errors = (1UL << AS_EIO) | (1UL << AS_ENOSPC);

} // namespace

/* Each recorded error is reported once; an I/O error hides an out-of-space one and clears both. */
KTEST(filemap, check_errors_reports_once, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&writing_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	static const struct {
		unsigned long bits;
		int first;
	} cases[] = {
		{ 0, 0 },
		{ 1UL << AS_EIO, -EIO },
		{ 1UL << AS_ENOSPC, -ENOSPC },
		{ as_errors, -EIO },
	};
	for (const auto &c : cases) {
		mapping->flags |= c.bits;
		KT_EXPECT_EQ(t, filemap_check_errors(mapping), c.first);
		KT_EXPECT_EQ(t, mapping->flags & as_errors, 0ul);
		KT_EXPECT_EQ(t, filemap_check_errors(mapping), 0);
	}

	/* Without pages, write-and-wait only reports: once. */
	wp = {};
	mapping_set_error(mapping, -EIO);
	KT_EXPECT_EQ(t, filemap_write_and_wait(mapping), -EIO);
	KT_EXPECT_EQ(t, filemap_write_and_wait(mapping), 0);
	mapping_set_error(mapping, -ENOSPC);
	KT_EXPECT_EQ(t, filemap_write_and_wait_range(mapping, 0, 4095), -ENOSPC);
	KT_EXPECT_EQ(t, wp.calls, 0);

	/* A file of size 0 waits for nothing and leaves the error bits alone. */
	mapping_set_error(mapping, -EIO);
	tm->inode.i_size = 0;
	KT_EXPECT_EQ(t, filemap_fdatawait(mapping), 0);
	KT_EXPECT_EQ(t, filemap_check_errors(mapping), -EIO);
	tm_destroy(tm);
}

/*
 * Write-out goes to the mapping's writepages with the whole range or the
 * asked one and the sync mode; a mapping on the no-op device (no host)
 * writes nothing.
 */
KTEST(filemap, fdatawrite_hands_range_to_writepages, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&writing_aops, true);
	struct test_mapping *internal = tm_create(&writing_aops, false);
	KT_ASSERT(t, tm && internal);
	struct address_space *mapping = tm_mapping(tm);
	const loff_t whole = static_cast<loff_t>(~0ULL >> 1);
	static const struct {
		int which; /* 0 fdatawrite, 1 flush, 2 range */
		int sync_mode;
		loff_t start, end;
	} cases[] = {
		{ 0, WB_SYNC_ALL, 0, whole },
		{ 1, WB_SYNC_NONE, 0, whole },
		{ 2, WB_SYNC_ALL, 8192, 12287 },
	};
	for (const auto &c : cases) {
		wp = {};
		wp.result = 0;
		int err = c.which == 0 ? filemap_fdatawrite(mapping)
			  : c.which == 1 ? filemap_flush(mapping)
					 : filemap_fdatawrite_range(mapping, c.start, c.end);
		KT_EXPECT_EQ(t, err, 0);
		KT_EXPECT_EQ(t, wp.calls, 1);
		KT_EXPECT_EQ(t, (int)wp.wbc.sync_mode, c.sync_mode);
		KT_EXPECT_EQ(t, wp.wbc.range_start, c.start);
		KT_EXPECT_EQ(t, wp.wbc.range_end, c.end);
		KT_EXPECT_EQ(t, wp.wbc.nr_to_write, 0x7fffffffL);
	}
	wp = {};
	KT_EXPECT_EQ(t, filemap_fdatawrite(tm_mapping(internal)), 0);
	KT_EXPECT_EQ(t, filemap_flush(tm_mapping(internal)), 0);
	KT_EXPECT_EQ(t, wp.calls, 0);
	tm_destroy(tm);
	tm_destroy(internal);
}

namespace {

struct wb_ender {
	struct page *page;
	bool fail;
};

int end_writeback_later(void *data)
{
	auto *e = static_cast<struct wb_ender *>(data);
	msleep(30);
	if (e->fail)
		SetPageError(e->page);
	end_page_writeback(e->page);
	ktest_wait_for_stop();
	return 0;
}

void start_writeback(struct page *page)
{
	lock_page(page);
	(void)test_set_page_writeback(page);
	unlock_page(page);
}

} // namespace

/*
 * The range wait sleeps on the pages under writeback inside the range
 * only, and a page whose writeback ended with its error bit set makes it
 * return EIO and clears the bit; the mapping's own error bits are reported
 * after it.  write-and-wait skips the wait after an EIO from write-out.
 */
KTEST(filemap, fdatawait_range_reports_page_errors, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&writing_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	tm->inode.i_size = 40 * PAGE_SIZE;
	struct page *in = tm_add(tm, 3);
	struct page *out = tm_add(tm, 30);
	KT_ASSERT(t, in && out);
	start_writeback(in);
	start_writeback(out);

	static struct wb_ender e;
	e = { .page = in, .fail = true };
	struct task_struct *k = ktest_kthread_on(end_writeback_later, &e, 1, "wbend");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT_EQ(t, filemap_fdatawait_range(mapping, 0, 20 * PAGE_SIZE - 1), -EIO);
	KT_EXPECT(t, !PageWriteback(in) && !PageError(in));
	KT_EXPECT(t, PageWriteback(out));
	(void)kthread_stop(k);

	/* The same wait with a clean end and a recorded out-of-space error reports that. */
	start_writeback(in);
	e = { .page = in, .fail = false };
	mapping_set_error(mapping, -ENOSPC);
	k = ktest_kthread_on(end_writeback_later, &e, 1, "wbend");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT_EQ(t, filemap_fdatawait_range(mapping, 0, 20 * PAGE_SIZE - 1), -ENOSPC);
	KT_EXPECT(t, !PageWriteback(in));
	(void)kthread_stop(k);
	/* An end below the start waits for nothing but still reports. */
	mapping_set_error(mapping, -EIO);
	KT_EXPECT_EQ(t, filemap_fdatawait_range(mapping, 4096, 0), -EIO);

	/* out is still under writeback and nobody ends it: after write-out's EIO no wait may happen. */
	wp = {};
	wp.result = -EIO;
	KT_EXPECT_EQ(t, filemap_write_and_wait(mapping), -EIO);
	KT_EXPECT_EQ(t, wp.calls, 1);
	/* Another write-out error still waits, and is what is returned. */
	e = { .page = out, .fail = false };
	k = ktest_kthread_on(end_writeback_later, &e, 1, "wbend");
	KT_ASSERT(t, !IS_ERR(k));
	wp.result = -ENOSPC;
	KT_EXPECT_EQ(t, filemap_write_and_wait(mapping), -ENOSPC);
	KT_EXPECT(t, !PageWriteback(out));
	(void)kthread_stop(k);

	put_page(in);
	put_page(out);
	tm_destroy(tm);
}

namespace {

struct killable_waiter {
	struct page *page;
	int result;
	struct completion done;
};

int killable_lock_fn(void *data)
{
	auto *w = static_cast<struct killable_waiter *>(data);
	w->result = lock_page_killable(w->page);
	if (!w->result)
		unlock_page(w->page);
	/* The signal was the test's: take it back before going on. */
	current->pending.signal.sig[0] = 0;
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	complete(&w->done);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * A fatal signal ends a killable lock wait with EINTR and leaves the
 * lock where it was; a plain waiter queued behind it still gets the lock
 * at the next unlock.  A killable wait with a time-out gives up with
 * EAGAIN.
 */
KTEST(filemap, killable_lock_wait_ends_on_fatal_signal, KTEST_STAGE_LATE)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, page);
	lock_page(page);
	ktest_trace_reset();

	static struct killable_waiter kw;
	kw.page = page;
	kw.result = 1;
	init_completion(&kw.done);
	struct task_struct *k = ktest_kthread_on(killable_lock_fn, &kw, 1, "killable");
	KT_ASSERT(t, !IS_ERR(k));
	KT_ASSERT(t, ktest_wait_asleep(k, TASK_KILLABLE));
	static struct lock_waiter plain;
	plain = { .page = page, .step = 'p', .task = nullptr };
	KT_ASSERT(t, start_waiter(&plain));

	k->pending.signal.sig[0] = 1UL << (SIGKILL - 1);
	set_tsk_thread_flag(k, TIF_SIGPENDING);
	wake_up_process(k);
	KT_EXPECT(t, wait_for_completion_timeout(&kw.done, WAIT) > 0);
	KT_EXPECT_EQ(t, kw.result, -EINTR);
	KT_EXPECT(t, PageLocked(page));
	KT_EXPECT_EQ(t, ktest_trace_len(), 0u);

	unlock_page(page);
	for (unsigned int spins = 0; ktest_trace_len() < 1 && spins < 2000; spins++)
		msleep(5);
	KT_EXPECT_STREQ(t, ktest_trace(), "p");

	lock_page(page);
	unsigned long before = jiffies;
	KT_EXPECT_EQ(t, wait_on_page_bit_killable_timeout(page, PG_locked, 5), -EAGAIN);
	KT_EXPECT(t, time_after_eq(jiffies, before + 5));
	unlock_page(page);
	KT_EXPECT_EQ(t, wait_on_page_bit_killable_timeout(page, PG_locked, 5), 0);
	(void)kthread_stop(k);
	(void)kthread_stop(plain.task);
	put_page(page);
}

/* A replacement page takes the old one's slot, index and counts; the old one leaves through freepage. */
KTEST(filemap, replace_page_cache_page_swaps_slot, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&test_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	struct page *old = tm_add(tm, 77);
	struct page *fresh = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, old && fresh);
	atomic_set(&freepage_calls, 0);
	lock_page(old);
	__SetPageLocked(fresh);
	KT_EXPECT_EQ(t, replace_page_cache_page(old, fresh, GFP_KERNEL), 0);
	unlock_page(old);
	unlock_page(fresh);
	KT_EXPECT(t, old->mapping == nullptr);
	KT_EXPECT(t, fresh->mapping == mapping && fresh->index == 77);
	KT_EXPECT_EQ(t, mapping->nrpages, 1ul);
	KT_EXPECT_EQ(t, atomic_read(&freepage_calls), 1);
	struct page *found = find_get_page(mapping, 77);
	KT_EXPECT(t, found == fresh);
	if (found)
		put_page(found);
	lru_add_drain();
	put_page(old);
	put_page(fresh);
	tm_destroy(tm);
}
