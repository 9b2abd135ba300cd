/*
 * Tests of the LRU batches and page references: the add batch applied
 * when full and drained on both CPUs, the two-touch promotion of
 * mark_page_accessed (on a list and still in the batch), deactivation of
 * pages that resist invalidation, rotation at the end of writeback, new
 * fault pages in locked areas, and the release of pages off their lists.
 */
#include <asm/processor.h>
#include <vexor/completion.h>
#include <vexor/preempt.h>
#include <vexor/kthread.h>
#include <vexor/delay.h>
#include <vexor/ktest.h>
#include <vexor/mmzone.h>
#include <vexor/mm.h>
#include <vexor/mm_init.h>
#include <vexor/pagemap.h>
#include <vexor/pagevec.h>
#include <vexor/sched.h>
#include <vexor/swap.h>
#include <vexor/vmstat.h>
#include <vexor/writeback.h>

#include "pagecache_ktest.h"

namespace {

constexpr unsigned long WAIT = 10 * HZ;

unsigned long event_count(enum vm_event_item item)
{
	static unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[item];
}

/* Where a page sits: its list and whether at the head or the tail. */
bool at_head(struct page *page, enum lru_list lru)
{
	struct zone *zone = page_zone(page);
	spin_lock_irq(&zone->lru_lock);
	bool ret = zone->lruvec.lists[lru].next == &page->lru;
	spin_unlock_irq(&zone->lru_lock);
	return ret;
}

bool at_tail(struct page *page, enum lru_list lru)
{
	struct zone *zone = page_zone(page);
	spin_lock_irq(&zone->lru_lock);
	bool ret = zone->lruvec.lists[lru].prev == &page->lru;
	spin_unlock_irq(&zone->lru_lock);
	return ret;
}

bool on_list(struct page *page, enum lru_list lru)
{
	struct zone *zone = page_zone(page);
	bool found = false;
	spin_lock_irq(&zone->lru_lock);
	struct list_head *pos;
	list_for_each(pos, &zone->lruvec.lists[lru])
		if (pos == &page->lru)
			found = true;
	spin_unlock_irq(&zone->lru_lock);
	return found;
}

/* An order-0 page on this CPU's LRU (inactive file list once drained); we keep our reference. */
struct page *lru_page(void)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (page)
		lru_cache_add(page);
	return page;
}

} // namespace

/* The 15th addition on a CPU applies the 14 queued pages first, then queues itself. */
KTEST(swap, fifteenth_add_applies_full_batch, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	struct page *pages[15] = {};
	lru_add_drain();
	for (unsigned int i = 0; i < 14; i++) {
		pages[i] = lru_page();
		KT_ASSERT(t, pages[i]);
	}
	unsigned int listed = 0;
	for (unsigned int i = 0; i < 14; i++)
		listed += PageLRU(pages[i]);
	KT_EXPECT_EQ(t, listed, 0u);
	/* The batch holds its own reference on each page. */
	KT_EXPECT_EQ(t, page_count(pages[0]), 2);

	pages[14] = lru_page();
	KT_ASSERT(t, pages[14]);
	for (unsigned int i = 0; i < 14; i++)
		listed += PageLRU(pages[i]);
	KT_EXPECT_EQ(t, listed, 14u);
	KT_EXPECT(t, !PageLRU(pages[14]));
	KT_EXPECT_EQ(t, page_count(pages[0]), 1);
	KT_EXPECT(t, on_list(pages[0], LRU_INACTIVE_FILE));

	lru_add_drain();
	KT_EXPECT(t, PageLRU(pages[14]));
	KT_EXPECT(t, at_head(pages[14], LRU_INACTIVE_FILE));
	release_pages(pages, 15, false);
}

/*
 * Two touches promote an inactive page: the first sets referenced, the
 * second queues the activation and clears it; applied, the page is at the
 * head of the active list, counted once in pgactivate, and the zone's
 * inactive age has moved by one.
 */
KTEST(swap, mark_page_accessed_promotes_on_second_touch, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	struct page *page = lru_page();
	KT_ASSERT(t, page);
	lru_add_drain();
	KT_ASSERT(t, PageLRU(page) && !PageActive(page));
	struct zone *zone = page_zone(page);
	unsigned long activations = event_count(PGACTIVATE);
	int age = atomic_read(&zone->inactive_age);

	mark_page_accessed(page);
	KT_EXPECT(t, PageReferenced(page) && !PageActive(page));
	mark_page_accessed(page);
	KT_EXPECT(t, !PageReferenced(page));
	KT_EXPECT(t, !PageActive(page)); /* queued, not yet applied */
	KT_EXPECT_EQ(t, atomic_read(&zone->inactive_age), age + 1);

	lru_add_drain();
	KT_EXPECT(t, PageActive(page));
	KT_EXPECT(t, at_head(page, LRU_ACTIVE_FILE));
	KT_EXPECT_EQ(t, event_count(PGACTIVATE), activations + 1);

	/* An active page that is referenced again stays as it is. */
	mark_page_accessed(page);
	mark_page_accessed(page);
	KT_EXPECT(t, PageActive(page) && PageReferenced(page));
	put_page(page);
}

/* A referenced page still in this CPU's add batch becomes active there, without a pgactivate count. */
KTEST(swap, mark_page_accessed_in_add_batch_sets_active, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	lru_add_drain();
	struct page *page = lru_page();
	KT_ASSERT(t, page);
	unsigned long activations = event_count(PGACTIVATE);
	SetPageReferenced(page);
	mark_page_accessed(page);
	KT_EXPECT(t, PageActive(page) && !PageLRU(page) && !PageReferenced(page));
	lru_add_drain();
	KT_EXPECT(t, PageLRU(page));
	KT_EXPECT(t, at_head(page, LRU_ACTIVE_FILE));
	KT_EXPECT_EQ(t, event_count(PGACTIVATE), activations);
	put_page(page);
}

/*
 * Deactivation after a failed invalidation: a dirty page goes to the
 * head of the inactive list with the reclaim bit, a clean one to its tail
 * with pgrotated counted; both were active, so pgdeactivate counts two.
 */
KTEST(swap, deactivate_file_page_dirty_head_clean_tail, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	struct page *dirty = lru_page();
	struct page *clean = lru_page();
	KT_ASSERT(t, dirty && clean);
	SetPageActive(dirty);
	SetPageActive(clean);
	lru_add_drain();
	SetPageDirty(dirty);
	unsigned long rotated = event_count(PGROTATED);
	unsigned long deactivated = event_count(PGDEACTIVATE);

	deactivate_file_page(dirty);
	deactivate_file_page(clean);
	lru_add_drain();
	KT_EXPECT(t, !PageActive(dirty) && !PageActive(clean));
	KT_EXPECT(t, PageReclaim(dirty) && !PageReclaim(clean));
	KT_EXPECT(t, at_head(dirty, LRU_INACTIVE_FILE));
	KT_EXPECT(t, at_tail(clean, LRU_INACTIVE_FILE));
	KT_EXPECT_EQ(t, event_count(PGROTATED), rotated + 1);
	KT_EXPECT_EQ(t, event_count(PGDEACTIVATE), deactivated + 2);

	ClearPageDirty(dirty);
	ClearPageReclaim(dirty);
	put_page(dirty);
	put_page(clean);
}

/*
 * The end of writeback of a page marked for reclaim clears the mark and
 * rotates the page to the tail of its inactive list.
 */
KTEST(swap, end_of_writeback_rotates_reclaim_page, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	struct test_mapping *tm = tm_create(nullptr, true);
	KT_ASSERT(t, tm);
	static constexpr struct address_space_operations no_aops = {};
	tm_mapping(tm)->a_ops = &no_aops;
	/* An older page behind it, so that it is not at the tail to begin with. */
	struct page *other = lru_page();
	struct page *page = tm_add(tm, 0);
	KT_ASSERT(t, page && other);
	lru_add_drain();
	KT_EXPECT(t, !at_tail(page, LRU_INACTIVE_FILE));

	lock_page(page);
	KT_EXPECT_EQ(t, test_set_page_writeback(page), 0);
	unlock_page(page);
	SetPageReclaim(page);
	unsigned long rotated = event_count(PGROTATED);
	end_page_writeback(page);
	KT_EXPECT(t, !PageReclaim(page));
	lru_add_drain();
	KT_EXPECT(t, at_tail(page, LRU_INACTIVE_FILE));
	KT_EXPECT_EQ(t, event_count(PGROTATED), rotated + 1);
	put_page(page);
	put_page(other);
	tm_destroy(tm);
}

namespace {

struct remote_adder {
	struct page *pages[5];
	struct completion added;
	int checked;
};

/*
 * Adds the pages on its CPU and holds that CPU, preemption off, until the
 * test has looked: no other task there can fill and drain the batch.
 */
int remote_add_fn(void *data)
{
	auto *r = static_cast<struct remote_adder *>(data);
	preempt_disable();
	/* An empty batch first: what earlier work left there could fill it and drain the pages at once. */
	lru_add_drain();
	for (auto *p : r->pages)
		lru_cache_add(p);
	complete(&r->added);
	while (!__atomic_load_n(&r->checked, __ATOMIC_ACQUIRE))
		cpu_relax();
	preempt_enable();
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/* Pages left in the other CPU's add batch reach the lists through lru_add_drain_all. */
KTEST(swap, lru_add_drain_all_drains_other_cpu, KTEST_STAGE_LATE)
{
	static struct remote_adder r;
	/* kswapd drains its CPU's batch when it scans: let it finish what earlier tests left it. */
	for (int i = 0; i < 200 && !waitqueue_active(&contig_page_data.kswapd_wait); i++)
		msleep(10);
	for (auto &p : r.pages) {
		p = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, p);
	}
	init_completion(&r.added);
	r.checked = 0;
	struct task_struct *k = ktest_kthread_on(remote_add_fn, &r, 1, "lruadd");
	KT_ASSERT(t, !IS_ERR(k));
	if (wait_for_completion_timeout(&r.added, WAIT) <= 0) {
		__atomic_store_n(&r.checked, 1, __ATOMIC_RELEASE);
		KT_ASSERT(t, false);
	}
	lru_add_drain();
	unsigned int listed = 0;
	for (auto *p : r.pages)
		listed += PageLRU(p);
	__atomic_store_n(&r.checked, 1, __ATOMIC_RELEASE);
	KT_EXPECT_EQ(t, listed, 0u);

	lru_add_drain_all();
	for (auto *p : r.pages)
		listed += PageLRU(p);
	KT_EXPECT_EQ(t, listed, 5u);
	/* Nothing left anywhere: a second call has nothing to do. */
	lru_add_drain_all();
	(void)kthread_stop(k);
	release_pages(r.pages, 5, false);
}

/*
 * A new page of a fault in a locked area goes straight to the
 * unevictable list, mlocked; in an ordinary or special area it is added
 * active through the batch.
 */
KTEST(swap, fault_page_in_locked_area_is_unevictable, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	static const struct {
		unsigned long vm_flags;
		bool unevictable;
	} cases[] = {
		{ VM_READ | VM_WRITE, false },
		{ VM_READ | VM_LOCKED, true },
		{ VM_READ | VM_LOCKED | VM_IO, false },
		{ VM_READ | VM_LOCKED | VM_MIXEDMAP, false },
	};
	for (const auto &c : cases) {
		struct vm_area_struct vma = {};
		vma.vm_flags = c.vm_flags;
		struct page *page = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, page);
		SetPageSwapBacked(page);
		struct zone *zone = page_zone(page);
		long mlock = (long)zone_page_state_snapshot(zone, NR_MLOCK);

		lru_cache_add_active_or_unevictable(page, &vma);
		lru_add_drain();
		KT_EXPECT(t, PageLRU(page));
		KT_EXPECT_EQ(t, PageUnevictable(page), c.unevictable);
		KT_EXPECT_EQ(t, PageMlocked(page), c.unevictable);
		KT_EXPECT(t, on_list(page, c.unevictable ? LRU_UNEVICTABLE : LRU_ACTIVE_ANON));
		KT_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_MLOCK), mlock + (c.unevictable ? 1 : 0));
		if (PageMlocked(page)) {
			/* The unmap's munlock would do this before the page can be freed. */
			ClearPageMlocked(page);
			mod_zone_page_state(zone, NR_MLOCK, -1);
		}
		ClearPageSwapBacked(page);
		put_page(page);
	}
}

/*
 * Releasing pages drops each off its list when its last reference goes:
 * the list counters fall by the number released and the pages go back to
 * the allocator; pages with references left stay listed.
 */
KTEST(swap, release_pages_takes_last_references_off_lists, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	constexpr unsigned int n = 100;
	static struct page *pages[n];
	for (auto &p : pages) {
		p = lru_page();
		KT_ASSERT(t, p);
	}
	lru_add_drain();
	struct zone *zone = page_zone(pages[0]);
	long inactive = (long)zone_page_state_snapshot(zone, NR_INACTIVE_FILE);
	/* Every fourth page keeps a second reference. */
	for (unsigned int i = 0; i < n; i += 4)
		get_page(pages[i]);

	release_pages(pages, n, false);
	unsigned int still = 0;
	for (unsigned int i = 0; i < n; i += 4)
		still += PageLRU(pages[i]) && page_count(pages[i]) == 1;
	KT_EXPECT_EQ(t, still, n / 4);
	KT_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_INACTIVE_FILE), inactive - (long)(n - n / 4));

	struct page *rest[n / 4];
	for (unsigned int i = 0; i < n / 4; i++)
		rest[i] = pages[4 * i];
	for (auto *p : rest)
		put_page(p);
	KT_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_INACTIVE_FILE), inactive - (long)n);
}

/* The swap read-around order follows the memory size. */
KTEST(swap, page_cluster_from_memory_size, KTEST_STAGE_LATE)
{
	KT_EXPECT_EQ(t, page_cluster, totalram_pages < 4096 ? 2 : 3);
}
