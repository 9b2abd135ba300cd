/*
 * Physical memory records: the single memory node contig_page_data with
 * its two zones (Normal, Movable), each zone's buddy free areas, per-CPU
 * page sets, watermarks, reserves and counters; the zone fallback list;
 * migratetypes and pageblocks; the 128 memory sections of 256 MiB and the
 * inline arithmetic between a page descriptor, its pfn, its zone and its
 * kernel virtual address (all RAM sits in the window at 0x80000000).
 * Relies on the page descriptor (mm_types.h, page-flags.h), spin locks
 * and wait-queue heads.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/list.h>
#include <vexor/spinlock.h>
#include <vexor/types.h>
#include <vexor/wait.h>
#include <vexor/atomic.h>
#include <vexor/page-flags.h>
#include <vexor/gfp.h>
#include <asm/page.h>

struct bootmem_data;
struct task_struct;

/* Buddy orders 0 .. MAX_ORDER-1. */
#define MAX_ORDER 11
#define MAX_ORDER_NR_PAGES (1UL << (MAX_ORDER - 1))
/* Orders above this are costly: reclaim retries less eagerly for them. */
#define PAGE_ALLOC_COSTLY_ORDER 3

/* Pageblocks: 1024 pages sharing one migratetype. */
#define pageblock_order 10
#define pageblock_nr_pages (1UL << pageblock_order)
/* Bits per pageblock in the section's pageblock bitmap. */
#define NR_PAGEBLOCK_BITS 4
#define PB_migrate_end 2
#define MIGRATETYPE_MASK 7UL

enum migratetype {
	MIGRATE_UNMOVABLE,
	MIGRATE_RECLAIMABLE,
	MIGRATE_MOVABLE,
	MIGRATE_PCPTYPES, /* the number of types with per-CPU lists */
	MIGRATE_RESERVE = MIGRATE_PCPTYPES,
	MIGRATE_TYPES,
};

enum zone_type : int {
	ZONE_NORMAL,
	ZONE_MOVABLE,
	__MAX_NR_ZONES,
};
#define MAX_NR_ZONES 2
#define MAX_ZONELISTS 1

/* The zone counters; their names are in vmstat_text. */
enum zone_stat_item {
	NR_FREE_PAGES,
	NR_ALLOC_BATCH,
	NR_INACTIVE_ANON,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_MLOCK,
	NR_ANON_PAGES,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_SLAB_RECLAIMABLE,
	NR_SLAB_UNRECLAIMABLE,
	NR_PAGETABLE,
	NR_KERNEL_STACK,
	NR_UNSTABLE_NFS,
	NR_BOUNCE,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_WRITEBACK_TEMP,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	NR_SHMEM,
	NR_DIRTIED,
	NR_WRITTEN,
	NR_PAGES_SCANNED,
	WORKINGSET_REFAULT,
	WORKINGSET_ACTIVATE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_TRANSPARENT_HUGEPAGES,
	NR_FREE_CMA_PAGES,
	NR_VM_ZONE_STAT_ITEMS,
};

/* The counter of LRU list i is zone statistic NR_LRU_BASE + i. */
#define NR_LRU_BASE NR_INACTIVE_ANON

enum lru_list {
	LRU_INACTIVE_ANON,
	LRU_ACTIVE_ANON,
	LRU_INACTIVE_FILE,
	LRU_ACTIVE_FILE,
	LRU_UNEVICTABLE,
	NR_LRU_LISTS,
};

/* Reclaim's statistics words: anon and file, rotated and scanned. */
struct zone_reclaim_stat {
	unsigned long recent_rotated[2];
	unsigned long recent_scanned[2];
};

struct lruvec {
	struct list_head lists[NR_LRU_LISTS];
	struct zone_reclaim_stat reclaim_stat;
};

enum zone_watermarks {
	WMARK_MIN,
	WMARK_LOW,
	WMARK_HIGH,
	NR_WMARK,
};

#define min_wmark_pages(z) ((z)->watermark[WMARK_MIN])
#define low_wmark_pages(z) ((z)->watermark[WMARK_LOW])
#define high_wmark_pages(z) ((z)->watermark[WMARK_HIGH])

/* Order-0 pages of one zone kept by one CPU, and its counter differences. */
struct per_cpu_pageset {
	int count;  /* pages on the lists */
	int high;   /* drain when count reaches this */
	int batch;  /* pages moved per refill or drain */
	struct list_head lists[MIGRATE_PCPTYPES];
	s8 stat_threshold;
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

struct free_area {
	struct list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free;
};

/* Bits of zone::flags; 0-4 belong to page reclaim. */
enum zone_flags {
	ZONE_CONGESTED = 2,	/* page reclaim found many dirty pages of congested devices */
	ZONE_DIRTY = 3,		/* page reclaim met dirty file pages at the tail of the inactive list */
	ZONE_WRITEBACK = 4,	/* page reclaim met many pages under write-back */
	ZONE_FAIR_DEPLETED = 5, /* the fair-allocation batch is used up */
};

struct pglist_data;

#define ZONE_CACHELINE 64

struct zone {
	/* Read-mostly. */
	alignas(ZONE_CACHELINE) unsigned long watermark[NR_WMARK];
	long lowmem_reserve[MAX_NR_ZONES];
	unsigned int inactive_ratio;
	struct pglist_data *zone_pgdat;
	struct per_cpu_pageset *pageset; /* per-CPU pointer */
	unsigned long dirty_balance_reserve;
	unsigned long zone_start_pfn;
	unsigned long managed_pages;
	unsigned long spanned_pages;
	unsigned long present_pages;
	const char *name;
	int nr_migrate_reserve_block;
	struct waitqueue_head *wait_table;
	unsigned long wait_table_hash_nr_entries;
	unsigned long wait_table_bits;

	/* The buddy allocator's state, under lock (interrupts off). */
	alignas(ZONE_CACHELINE) struct free_area free_area[MAX_ORDER];
	unsigned long flags;
	spinlock_t lock;

	/* Page reclaim's. */
	alignas(ZONE_CACHELINE) spinlock_t lru_lock;
	struct lruvec lruvec;
	atomic_t inactive_age;
	unsigned long percpu_drift_mark;

	/* Statistics. */
	alignas(ZONE_CACHELINE) atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
};

struct zoneref {
	struct zone *zone;
	int zone_idx;
};

/* The populated zones, Movable then Normal, closed by {NULL, 0}. */
struct zonelist {
	void *zlcache_ptr; /* always NULL */
	struct zoneref _zonerefs[MAX_NR_ZONES + 1];
};

typedef struct pglist_data {
	struct zone node_zones[MAX_NR_ZONES];
	struct zonelist node_zonelists[MAX_ZONELISTS];
	int nr_zones;
	struct bootmem_data *bdata;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	struct waitqueue_head kswapd_wait;
	struct waitqueue_head pfmemalloc_wait;
	struct task_struct *kswapd;
	int kswapd_max_order;
	enum zone_type classzone_idx;
} pg_data_t;

/* Memory sections: 128 of 256 MiB. */
#define SECTION_SIZE_BITS 28
#define MAX_PHYSMEM_BITS 35
#define SECTIONS_SHIFT (MAX_PHYSMEM_BITS - SECTION_SIZE_BITS)
#define NR_MEM_SECTIONS (1UL << SECTIONS_SHIFT)
#define PFN_SECTION_SHIFT (SECTION_SIZE_BITS - PAGE_SHIFT)
#define PAGES_PER_SECTION (1UL << PFN_SECTION_SHIFT)
#define PAGE_SECTION_MASK (~(PAGES_PER_SECTION - 1))
/* Pageblock bitmap bytes per section: 64 blocks x 4 bits. */
#define SECTION_BLOCKFLAGS_BITS ((1UL << (PFN_SECTION_SHIFT - pageblock_order)) * NR_PAGEBLOCK_BITS)

struct mem_section {
	/* Low two bits: present, has-a-map; above: nid*4 before the map, then map - first pfn. */
	unsigned long section_mem_map;
	unsigned long *pageblock_flags;
};

#define SECTION_MARKED_PRESENT (1UL << 0)
#define SECTION_HAS_MEM_MAP    (1UL << 1)
#define SECTION_MAP_LAST_BIT   (1UL << 2)
#define SECTION_MAP_MASK       (~(SECTION_MAP_LAST_BIT - 1))
#define SECTION_NID_SHIFT      2

#ifdef __cplusplus
extern "C" {
#endif

extern struct pglist_data contig_page_data;
extern struct mem_section mem_section[NR_MEM_SECTIONS];
extern int page_group_by_mobility_disabled;

struct pglist_data *first_online_pgdat(void);
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);
struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, void *nodes);

unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn, unsigned long end_bitidx,
				      unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
			     unsigned long end_bitidx, unsigned long mask);
void set_pageblock_migratetype(struct page *page, int migratetype);

void lruvec_init(struct lruvec *lruvec);

#ifdef __cplusplus
}
#endif

#define NODE_DATA(nid) (&contig_page_data)
#define node_zonelist(nid, flags) (NODE_DATA(nid)->node_zonelists)

#define for_each_online_pgdat(pgdat) for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zone) for (zone = contig_page_data.node_zones; zone; zone = next_zone(zone))
#define for_each_populated_zone(zone)                                                              \
	for (zone = contig_page_data.node_zones; zone; zone = next_zone(zone))                     \
		if (!populated_zone(zone))                                                         \
			; /* skip */                                                               \
		else

static inline int zone_idx(const struct zone *zone)
{
	return static_cast<int>(zone - zone->zone_pgdat->node_zones);
}

static inline bool populated_zone(const struct zone *zone)
{
	return zone->present_pages != 0;
}

static inline unsigned long zone_end_pfn(const struct zone *zone)
{
	return zone->zone_start_pfn + zone->spanned_pages;
}

static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
	return zone->zone_start_pfn <= pfn && pfn < zone_end_pfn(zone);
}

static inline struct zone *zonelist_zone(struct zoneref *zoneref)
{
	return zoneref->zone;
}

static inline int zonelist_zone_idx(struct zoneref *zoneref)
{
	return zoneref->zone_idx;
}

static inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist, enum zone_type highest_zoneidx,
						   void *nodes, struct zone **zone)
{
	struct zoneref *z = next_zones_zonelist(zonelist->_zonerefs, highest_zoneidx, nodes);
	*zone = zonelist_zone(z);
	return z;
}

#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)                         \
	for (z = first_zones_zonelist(zlist, highidx, nodemask, &zone); zone;                      \
	     z = next_zones_zonelist(++z, highidx, nodemask), zone = zonelist_zone(z))
#define for_each_zone_zonelist(zone, z, zlist, highidx)                                            \
	for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nullptr)

/* Section arithmetic. */
static inline unsigned long pfn_to_section_nr(unsigned long pfn)
{
	return pfn >> PFN_SECTION_SHIFT;
}

static inline unsigned long section_nr_to_pfn(unsigned long sec)
{
	return sec << PFN_SECTION_SHIFT;
}

static inline struct mem_section *__nr_to_section(unsigned long nr)
{
	return &mem_section[nr];
}

static inline struct mem_section *__pfn_to_section(unsigned long pfn)
{
	return __nr_to_section(pfn_to_section_nr(pfn));
}

static inline struct page *__section_mem_map_addr(struct mem_section *section)
{
	return reinterpret_cast<struct page *>(section->section_mem_map & SECTION_MAP_MASK);
}

static inline bool present_section(const struct mem_section *section)
{
	return section->section_mem_map & SECTION_MARKED_PRESENT;
}

static inline bool valid_section(const struct mem_section *section)
{
	return section->section_mem_map & SECTION_HAS_MEM_MAP;
}

static inline bool pfn_valid(unsigned long pfn)
{
	return pfn_to_section_nr(pfn) < NR_MEM_SECTIONS && valid_section(__pfn_to_section(pfn));
}

static inline unsigned long page_to_section(const struct page *page)
{
	return (page->flags >> SECTIONS_PGSHIFT) & SECTIONS_MASK;
}

static inline void set_page_section(struct page *page, unsigned long section)
{
	page->flags &= ~(SECTIONS_MASK << SECTIONS_PGSHIFT);
	page->flags |= (section & SECTIONS_MASK) << SECTIONS_PGSHIFT;
}

static inline enum zone_type page_zonenum(const struct page *page)
{
	return static_cast<enum zone_type>((page->flags >> ZONES_PGSHIFT) & ZONES_MASK);
}

static inline void set_page_zone(struct page *page, enum zone_type zone)
{
	page->flags &= ~(ZONES_MASK << ZONES_PGSHIFT);
	page->flags |= (static_cast<unsigned long>(zone) & ZONES_MASK) << ZONES_PGSHIFT;
}

static inline void set_page_links(struct page *page, enum zone_type zone, int nid, unsigned long pfn)
{
	(void)nid;
	set_page_zone(page, zone);
	set_page_section(page, pfn_to_section_nr(pfn));
}

/* The map pointer is biased by the section's first pfn: adding a pfn gives its descriptor. */
static inline struct page *pfn_to_page(unsigned long pfn)
{
	return __section_mem_map_addr(__pfn_to_section(pfn)) + pfn;
}

static inline unsigned long page_to_pfn(const struct page *page)
{
	return static_cast<unsigned long>(page - __section_mem_map_addr(__nr_to_section(page_to_section(page))));
}

static inline struct zone *page_zone(const struct page *page)
{
	return &contig_page_data.node_zones[page_zonenum(page)];
}

static inline int page_to_nid(const struct page *page)
{
	(void)page;
	return 0;
}

static inline struct page *virt_to_page(const void *addr)
{
	return pfn_to_page(__pa(addr) >> PAGE_SHIFT);
}

static inline void *page_address(const struct page *page)
{
	return __va(static_cast<phys_addr_t>(page_to_pfn(page)) << PAGE_SHIFT);
}

static inline void *lowmem_page_address(const struct page *page)
{
	return page_address(page);
}

static inline int get_pageblock_migratetype(struct page *page)
{
	return static_cast<int>(get_pfnblock_flags_mask(page, page_to_pfn(page), PB_migrate_end, MIGRATETYPE_MASK));
}

static inline int get_pfnblock_migratetype(struct page *page, unsigned long pfn)
{
	return static_cast<int>(get_pfnblock_flags_mask(page, pfn, PB_migrate_end, MIGRATETYPE_MASK));
}
