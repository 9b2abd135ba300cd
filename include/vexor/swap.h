/*
 * Page reclaim (mm/vmscan.cpp): direct reclaim and the wake-up of the
 * node's reclaim thread as the page allocator calls them, the request
 * record of one reclaim run, one zone's pass and the list tests that
 * kswapd and the statistics reports use, and the record a task points to
 * while it reclaims.
 *
 * The LRU side (mm/swap.cpp, mm/workingset.cpp): the zones' five LRU
 * lists and the helpers that move pages on and off them under the zone's
 * lru_lock, the per-CPU batches that feed them, page references and their
 * release, and the refault detection that remembers evicted file pages
 * in shadow entries of the page cache.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/list_lru.h>
#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/radix-tree.h>
#include <vexor/types.h>
#include <vexor/vmstat.h>

struct zone;
struct zonelist;
struct vm_area_struct;
struct address_space;
struct kvec;
struct shrinker;
enum zone_type : int;

/* Pages freed by slab shrinking while the task reclaims. */
struct reclaim_state {
	unsigned long reclaimed_slab;
};

/*
 * One reclaim run's request, made on the caller's stack.  nr_scanned
 * counts pages whose treatment was decided, mapped and swap-cache pages
 * twice (they press the object caches harder).
 */
struct reclaim_control {
	unsigned long nr_to_reclaim;
	gfp_t gfp_mask;
	int order;
	void *nodemask;			/* may be absent */
	int priority;			/* 12 down to 0: a pass scans size >> priority of each list */
	unsigned int may_writepage : 1;
	unsigned int may_unmap : 1;
	unsigned int may_swap : 1;
	unsigned int second_descent : 1; /* direct reclaim ran its descent twice */
	unsigned long nr_scanned;
	unsigned long nr_reclaimed;
};

#ifdef __cplusplus
extern "C" {
#endif

/* /proc/sys/vm/swappiness: the value of anonymous against file pages, 0 to 100. */
extern int vm_swappiness;

/*
 * Direct reclaim; the pages reclaimed, 1 when the caller was killed while
 * throttled or reclaim should go on, 0 when nothing could be reclaimed.
 */
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, void *nodemask);
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx);
int kswapd_run(int nid);
void kswapd_stop(int nid);
/* Whether the current task may be made to wait for write congestion. */
bool current_may_throttle(void);

/* One pass over a zone; whether any page was reclaimed. */
bool shrink_zone(struct zone *zone, struct reclaim_control *rc, bool is_classzone);
/* Ages lru's pages towards its inactive partner; lru is an active list. */
void shrink_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_control *rc, int lru);
bool inactive_anon_is_low(struct lruvec *lruvec);
/* File pages, plus anonymous pages while free swap remains. */
unsigned long zone_reclaimable_pages(struct zone *zone);
/* Whether the pages scanned since the last free are below six times the reclaimable pages. */
bool zone_reclaimable(struct zone *zone);
void check_move_unevictable_pages(struct page **pages, int nr_pages);
unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *page_list);

#ifdef __cplusplus
}
#endif

/*
 * The LRU list a page belongs on: unevictable, or file/anonymous by the
 * swap-backed bit, plus one when active.
 */
static inline enum lru_list page_lru_base_type(const struct page *page)
{
	return PageSwapBacked(page) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
}

static inline bool is_file_lru(enum lru_list lru)
{
	return lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE;
}

static inline bool is_active_lru(enum lru_list lru)
{
	return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE;
}

static inline enum lru_list page_lru(const struct page *page)
{
	if (PageUnevictable(page))
		return LRU_UNEVICTABLE;
	int lru = page_lru_base_type(page);
	if (PageActive(page))
		lru += 1;
	return static_cast<enum lru_list>(lru);
}

/* A page's list with its active and unevictable bits cleared (the page is leaving its list). */
static inline enum lru_list page_off_lru(struct page *page)
{
	if (PageUnevictable(page)) {
		__ClearPageUnevictable(page);
		return LRU_UNEVICTABLE;
	}
	int lru = page_lru_base_type(page);
	if (PageActive(page)) {
		__ClearPageActive(page);
		lru += 1;
	}
	return static_cast<enum lru_list>(lru);
}

/* 1 for file pages, 0 for anonymous: the index of reclaim's statistics words. */
static inline int page_is_file_cache(const struct page *page)
{
	return !PageSwapBacked(page);
}

/* The zone's LRU lists and statistics (one per zone: no memory control groups). */
static inline struct lruvec *page_lruvec(struct page *page, struct zone *zone)
{
	(void)page;
	return &zone->lruvec;
}

/* Called with the zone's lru_lock held. */
static inline void add_page_to_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
	struct zone *zone = container_of(lruvec, struct zone, lruvec);
	list_add(&page->lru, &lruvec->lists[lru]);
	__mod_zone_page_state(zone, static_cast<enum zone_stat_item>(static_cast<int>(NR_LRU_BASE) + static_cast<int>(lru)), 1);
}

/* Called with the zone's lru_lock held. */
static inline void del_page_from_lru_list(struct page *page, struct lruvec *lruvec, enum lru_list lru)
{
	struct zone *zone = container_of(lruvec, struct zone, lruvec);
	list_del(&page->lru);
	__mod_zone_page_state(zone, static_cast<enum zone_stat_item>(static_cast<int>(NR_LRU_BASE) + static_cast<int>(lru)), -1);
}

/*
 * Shadow entries in radix-tree nodes: the count word keeps the node's
 * pages in bits 0-6 and 128 per shadow above them.  Called with the
 * mapping's tree_lock held.
 */
#define RADIX_TREE_COUNT_SHIFT 7
#define RADIX_TREE_COUNT_MASK ((1u << RADIX_TREE_COUNT_SHIFT) - 1)

static inline unsigned int workingset_node_pages(const struct radix_tree_node *node)
{
	return node->count & RADIX_TREE_COUNT_MASK;
}

static inline void workingset_node_pages_inc(struct radix_tree_node *node) { node->count++; }
static inline void workingset_node_pages_dec(struct radix_tree_node *node) { node->count--; }

static inline unsigned int workingset_node_shadows(const struct radix_tree_node *node)
{
	return node->count >> RADIX_TREE_COUNT_SHIFT;
}

static inline void workingset_node_shadows_inc(struct radix_tree_node *node)
{
	node->count += 1u << RADIX_TREE_COUNT_SHIFT;
}

static inline void workingset_node_shadows_dec(struct radix_tree_node *node)
{
	node->count -= 1u << RADIX_TREE_COUNT_SHIFT;
}

#ifdef __cplusplus
extern "C" {
#endif

/* Swap read-around order: 3, or 2 below 16 MiB of memory. */
extern int page_cluster;

/* Radix-tree nodes holding only shadow entries, their mapping in private_data. */
extern struct list_lru workingset_shadow_nodes;
/* Frees shadow-only nodes beyond what the active cache pages could use. */
extern struct shrinker workingset_shadow_shrinker;

void *workingset_eviction(struct address_space *mapping, struct page *page);
bool workingset_refault(void *shadow);
void workingset_activation(struct page *page);

/* LRU insertion through this CPU's batch; each takes its own reference. */
void lru_cache_add(struct page *page);
void lru_cache_add_file(struct page *page);
void lru_cache_add_anon(struct page *page);
void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma);
void add_page_to_unevictable_list(struct page *page);

void mark_page_accessed(struct page *page);
void activate_page(struct page *page);
void deactivate_file_page(struct page *page);
void rotate_reclaimable_page(struct page *page);

void lru_add_drain(void);
void lru_add_drain_cpu(int cpu);
void lru_add_drain_all(void);

/*
 * Reclaim's LRU helpers.  page_evictable: 0 for an mlocked page or one of
 * an unevictable mapping.  isolate_lru_page: 0 with the page off its list
 * and an extra reference, or -EBUSY when it is on none.  putback_lru_page
 * returns an isolated page to the list its state calls for and drops the
 * isolation reference.
 */
int page_evictable(struct page *page);
[[nodiscard]] int isolate_lru_page(struct page *page);
void putback_lru_page(struct page *page);

/* References. */
void put_page(struct page *page);
void put_pages_list(struct list_head *pages);
void release_pages(struct page **pages, int nr, bool cold);
bool __get_page_tail(struct page *page);
int get_kernel_pages(const struct kvec *iov, int nr_segs, int write, struct page **pages);
int get_kernel_page(unsigned long start, int write, struct page **pages);

void swap_setup(void);

#ifdef __cplusplus
}
#endif
