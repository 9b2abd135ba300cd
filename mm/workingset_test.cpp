/*
 * Tests of workingset detection: the refault distance read from shadow
 * entries (activation when it fits the active file pages, across a wrap
 * of the zone's clock, and through add_to_page_cache_lru), and the
 * shadow-node shrinker's limit, its reclaim of nodes and its retry when a
 * mapping's tree lock is taken.
 */
#include <vexor/delay.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/pagemap.h>
#include <vexor/sched.h>
#include <vexor/shrinker.h>
#include <vexor/swap.h>
#include <vexor/vmstat.h>

#include "pagecache_ktest.h"

namespace {

constexpr struct address_space_operations test_aops = {};

struct page *evict_with_shadow(struct page *page)
{
	void *shadow = workingset_eviction(page->mapping, page);
	tm_evict(page, shadow);
	return page;
}

} // namespace

/*
 * A page read again before any other eviction or activation of its zone
 * has distance 0 and is activated; one whose distance exceeds the zone's
 * active file pages is only counted as a refault.  The distance is right
 * across a wrap of the 29-bit clock.
 */
KTEST(workingset, refault_distance_against_active_file_pages, KTEST_STAGE_LATE)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, page);
	struct zone *zone = page_zone(page);
	unsigned long refaults = zone_page_state_snapshot(zone, WORKINGSET_REFAULT);
	unsigned long activates = zone_page_state_snapshot(zone, WORKINGSET_ACTIVATE);

	void *shadow = workingset_eviction(nullptr, page);
	KT_EXPECT(t, radix_tree_exceptional_entry(shadow));
	KT_EXPECT_EQ(t, (reinterpret_cast<unsigned long>(shadow) >> 2) & 1, (unsigned long)zone_idx(zone));
	KT_EXPECT(t, workingset_refault(shadow));

	shadow = workingset_eviction(nullptr, page);
	unsigned long active = zone_page_state(zone, NR_ACTIVE_FILE);
	for (unsigned long i = 0; i <= active; i++)
		workingset_activation(page);
	KT_EXPECT(t, !workingset_refault(shadow));
	KT_EXPECT_EQ(t, zone_page_state_snapshot(zone, WORKINGSET_REFAULT), refaults + 2);
	KT_EXPECT_EQ(t, zone_page_state_snapshot(zone, WORKINGSET_ACTIVATE), activates + 1);

	/* The clock about to pass 2^29: the eviction stores 0, the refault reads a small distance. */
	atomic_set(&zone->inactive_age, (1 << 29) - 1);
	shadow = workingset_eviction(nullptr, page);
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(shadow) >> 3, 0ul);
	KT_EXPECT(t, workingset_refault(shadow));
	atomic_set(&zone->inactive_age, (1 << 29) + 5);
	KT_EXPECT_EQ(t, workingset_refault(shadow), 5 <= zone_page_state(zone, NR_ACTIVE_FILE));
	put_page(page);
}

/* A refault through the page cache: a recent shadow brings the page back active, a distant one inactive. */
KTEST(workingset, refaulting_page_inserted_active_when_recent, KTEST_STAGE_LATE)
{
	ktest_pinned pin;
	struct test_mapping *tm = tm_create(&test_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	struct page *near = tm_add(tm, 1);
	struct page *far = tm_add(tm, 2);
	KT_ASSERT(t, near && far);
	lru_add_drain();
	struct zone *zone = page_zone(far);

	evict_with_shadow(far);
	unsigned long active = zone_page_state(zone, NR_ACTIVE_FILE);
	for (unsigned long i = 0; i <= active + 1; i++)
		workingset_activation(far);
	evict_with_shadow(near);
	KT_EXPECT_EQ(t, mapping->nrshadows, 2ul);

	/* Reclaim would have taken the evicted pages off the LRU: refault with new ones. */
	put_page(near);
	put_page(far);
	near = alloc_page(GFP_KERNEL);
	far = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, near && far);
	int age = atomic_read(&zone->inactive_age);
	KT_EXPECT_EQ(t, add_to_page_cache_lru(near, mapping, 1, GFP_KERNEL), 0);
	KT_EXPECT(t, PageActive(near));
	/* The activation moves the clock. */
	KT_EXPECT_EQ(t, atomic_read(&zone->inactive_age), age + 1);
	KT_EXPECT_EQ(t, add_to_page_cache_lru(far, mapping, 2, GFP_KERNEL), 0);
	KT_EXPECT(t, !PageActive(far));
	KT_EXPECT_EQ(t, mapping->nrshadows, 0ul);
	unlock_page(near);
	unlock_page(far);
	lru_add_drain();
	KT_EXPECT(t, PageActive(near) && PageLRU(near));
	put_page(near);
	put_page(far);
	tm_destroy(tm);
}

namespace {

struct tree_holder {
	struct address_space *mapping;
	atomic_t held;
	atomic_t release;
};

int hold_tree_lock(void *data)
{
	auto *h = static_cast<struct tree_holder *>(data);
	spin_lock_irq(&h->mapping->tree_lock);
	atomic_set(&h->held, 1);
	for (unsigned int polls = 0; !atomic_read(&h->release) && polls < 200000000u; polls++)
		cpu_relax();
	spin_unlock_irq(&h->mapping->tree_lock);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * The shrinker reports nothing until the shadow-only nodes exceed a
 * sixteenth of the node's present pages, then the excess; a scan frees
 * such nodes with their shadows, but passes over a node whose mapping's
 * tree lock is held elsewhere and retries it later.
 */
KTEST(workingset, shadow_node_shrinker_limit_and_reclaim, KTEST_STAGE_LATE)
{
	struct test_mapping *tm = tm_create(&test_aops, true);
	KT_ASSERT(t, tm);
	struct address_space *mapping = tm_mapping(tm);
	struct shrinker *s = &workingset_shadow_shrinker;
	struct shrink_control sc = { .gfp_mask = GFP_KERNEL, .nr_to_scan = 0, .nid = 0 };
	const unsigned long limit = NODE_DATA(0)->node_present_pages / 16;
	unsigned long listed = list_lru_count_node(&workingset_shadow_nodes, 0);
	KT_ASSERT(t, listed <= limit);

	/* One page, inserted in a new leaf and evicted into a shadow each time. */
	struct page *page = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, page);
	/* From index 64: the tree has a node level at once, and no entry sits in the root slot. */
	pgoff_t next = RADIX_TREE_MAP_SIZE;
	auto add_shadow_node = [&]() -> bool {
		__SetPageLocked(page);
		if (add_to_page_cache_locked(page, mapping, next, GFP_KERNEL)) {
			__ClearPageLocked(page);
			return false;
		}
		next += RADIX_TREE_MAP_SIZE;
		void *shadow = workingset_eviction(mapping, page);
		spin_lock_irq(&mapping->tree_lock);
		__delete_from_page_cache(page, shadow);
		spin_unlock_irq(&mapping->tree_lock);
		__ClearPageLocked(page);
		put_page(page);
		return true;
	};
	for (; listed < limit; listed++)
		KT_ASSERT(t, add_shadow_node());
	KT_EXPECT_EQ(t, list_lru_count_node(&workingset_shadow_nodes, 0), limit);
	KT_EXPECT_EQ(t, s->count_objects(s, &sc), 0ul);
	for (unsigned int i = 0; i < 3; i++)
		KT_ASSERT(t, add_shadow_node());
	KT_EXPECT_EQ(t, s->count_objects(s, &sc), 3ul);

	/* Our mapping's nodes are at the tail; hold its tree lock from the other CPU. */
	static struct tree_holder h;
	h.mapping = mapping;
	atomic_set(&h.held, 0);
	atomic_set(&h.release, 0);
	struct task_struct *k = ktest_kthread_on(hold_tree_lock, &h, 1, "treelock");
	KT_ASSERT(t, !IS_ERR(k));
	while (!atomic_read(&h.held))
		cpu_relax();
	unsigned long shadows = mapping->nrshadows;
	auto node_reclaims = []() {
		unsigned long sum = 0;
		for (auto &z : NODE_DATA(0)->node_zones)
			sum += zone_page_state_snapshot(&z, WORKINGSET_NODERECLAIM);
		return sum;
	};
	unsigned long reclaimed = node_reclaims();
	sc.nr_to_scan = 4;
	unsigned long freed = s->scan_objects(s, &sc);
	atomic_set(&h.release, 1);
	(void)kthread_stop(k);
	KT_EXPECT_EQ(t, freed, 0ul);
	KT_EXPECT_EQ(t, mapping->nrshadows, shadows);
	KT_EXPECT_EQ(t, s->count_objects(s, &sc), 3ul);

	/* Unheld: the first three nodes go, with their shadows, and the counts follow. */
	sc.nr_to_scan = 3;
	freed = s->scan_objects(s, &sc);
	KT_EXPECT_EQ(t, freed, 3ul);
	KT_EXPECT_EQ(t, s->count_objects(s, &sc), 0ul);
	KT_EXPECT_EQ(t, mapping->nrshadows, shadows - 3);
	KT_EXPECT_EQ(t, node_reclaims(), reclaimed + 3);
	KT_EXPECT(t, find_get_entry(mapping, RADIX_TREE_MAP_SIZE) == nullptr);
	KT_EXPECT(t, find_get_entry(mapping, 3 * RADIX_TREE_MAP_SIZE) == nullptr);
	KT_EXPECT(t, radix_tree_exceptional_entry(find_get_entry(mapping, 4 * RADIX_TREE_MAP_SIZE)));

	/* Registered: reclaim's slab pass reaches the shrinker and trims the excess. */
	for (unsigned int i = 0; i < 2; i++)
		KT_ASSERT(t, add_shadow_node());
	KT_EXPECT_EQ(t, s->count_objects(s, &sc), 2ul);
	reclaimed = node_reclaims();
	(void)shrink_slab(GFP_KERNEL, 0, 1024, 1024);
	KT_EXPECT_EQ(t, s->count_objects(s, &sc), 0ul);
	KT_EXPECT(t, node_reclaims() > reclaimed);

	put_page(page);
	tm_destroy(tm);
	KT_EXPECT_EQ(t, list_lru_count_node(&workingset_shadow_nodes, 0), 0ul);
}
