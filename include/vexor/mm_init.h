/*
 * Start-up and tuning of the page allocator: the per-CPU order-0 page
 * lists and their marks, the watermarks and reserves, the watermark test,
 * the zone fallback list, the memory sections and their maps, zone sizing
 * from the registered RAM, the page descriptors' first state, the large
 * hash tables and the boot memory report.  Relies on the zone records of mmzone.h.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/mmzone.h>
#include <vexor/percpu.h>
#include <vexor/types.h>

/* alloc_flags bits that the watermark test reads. */
#define ALLOC_WMARK_MASK 0x03
#define ALLOC_NO_WATERMARKS 0x04
#define ALLOC_HARDER 0x10
#define ALLOC_HIGH 0x20

#define ZONELIST_ORDER_DEFAULT 0
#define ZONELIST_ORDER_NODE 1
#define ZONELIST_ORDER_ZONE 2

/* alloc_large_system_hash flags. */
#define HASH_EARLY 0x00000001
#define HASH_SMALL 0x00000002

DECLARE_PER_CPU(struct per_cpu_pageset, boot_pageset);

#ifdef __cplusplus
extern "C" {
#endif

struct mutex;

extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int percpu_pagelist_fraction;
extern unsigned long totalreserve_pages;
extern unsigned long dirty_balance_reserve;
extern unsigned long vm_total_pages;
extern int current_zonelist_order;
extern const char *const zonelist_order_name[3];
extern struct mutex zonelists_mutex;

int zone_batchsize(struct zone *zone);
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
			 int alloc_flags, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
		       int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
			    int alloc_flags);
unsigned long nr_free_zone_pages(int offset);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);

/* With interrupts off; the caller adjusts pcp->count. */
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pageset *pcp);
void drain_local_pages(struct zone *zone);
void drain_all_pages(struct zone *zone);
void setup_per_cpu_pageset(void);
void zone_pcp_reset(struct zone *zone);

void build_all_zonelists(pg_data_t *pgdat, struct zone *zone);
void page_alloc_init(void);
void setup_per_zone_wmarks(void);
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);
int init_per_zone_wmark_min(void);

#ifdef __cplusplus
}
#endif

enum memmap_context {
	MEMMAP_EARLY,
	MEMMAP_HOTPLUG,
};

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned long totalram_pages;
extern unsigned long totalcma_pages;
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern unsigned long dma_reserve;
extern unsigned long highest_memmap_pfn;
extern unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
extern unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
extern unsigned long zone_movable_pfn[1];
extern int movable_zone;
extern unsigned long required_kernelcore;
extern unsigned long required_movablecore;
extern int vm_committed_as_batch;
extern const char *const zone_names[MAX_NR_ZONES];

void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn);
unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn, unsigned long range_end_pfn);
unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn);
unsigned long find_min_pfn_with_active_regions(void);
int early_pfn_to_nid(unsigned long pfn);
void sparse_memory_present_with_active_regions(int nid);
void reserve_bootmem_region(unsigned long start, unsigned long end);
void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		      enum memmap_context context);
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
			 unsigned long *zholes_size);
void free_area_init_nodes(unsigned long *max_zone_pfn);
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
			      int scale, int flags, unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit);
void mem_init_print_info(const char *str);
void __free_pages_bootmem(struct page *page, unsigned long pfn, unsigned int order);
void reset_all_zones_managed_pages(void);
void adjust_managed_page_count(struct page *page, long count);
unsigned long free_reserved_area(void *start, void *end, int poison, const char *s);
int mm_compute_batch_init(void);

void memory_present(int nid, unsigned long start, unsigned long end);
void sparse_init(void);
unsigned long __section_nr(struct mem_section *ms);
struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum);
unsigned long usemap_size(void);

#ifdef __cplusplus
}
#endif
