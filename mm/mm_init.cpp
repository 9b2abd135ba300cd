/*
 * Start-up of the page allocator: where the Normal and Movable zones lie
 * (with the "kernelcore" and "movablecore" options), each zone's span and
 * holes, the node and zone records, the first state of every page
 * descriptor, the zones' page wait tables, the hand-over of boot memory
 * to the buddy allocator, the large hash tables and the boot memory
 * report.  Relies on the registered RAM ranges (memblock), the boot
 * allocator, the zone records (mmzone.h), the buddy allocator's free path
 * and the memory counters; runs once on the boot CPU, unlocked, except
 * for the managed-page count.
 */
#include <vexor/mm_init.h>

#include <vexor/bootmem.h>
#include <vexor/bug.h>
#include <vexor/cmdline.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/memblock.h>
#include <vexor/math64.h>
#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/sections.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <vexor/vmalloc.h>
#include <vexor/vmstat.h>
#include <vexor/wait.h>

#include "page_alloc_pending.h"

unsigned long totalram_pages;
unsigned long totalcma_pages;
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
unsigned long dma_reserve;
unsigned long highest_memmap_pfn;
unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long zone_movable_pfn[MAX_NUMNODES];
int movable_zone;
unsigned long required_kernelcore;
unsigned long required_movablecore;
int vm_committed_as_batch = 32;

const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};

DEFINE_RAW_SPINLOCK(managed_page_count_lock);
DEFINE_RAW_SPINLOCK(early_pfn_lock);

namespace {

/* The memory model covers 128 sections of 65536 pages. */
constexpr unsigned long max_model_pfn = NR_MEM_SECTIONS * PAGES_PER_SECTION;
constexpr unsigned long wait_table_max = 4096;
constexpr unsigned long page_waitqueue_ratio = 256;
constexpr unsigned long goal_16m = 16ul << 20;

bool reset_managed_pages_done;

/* The last range early_pfn_to_nid found, under early_pfn_lock. */
struct {
	unsigned long start_pfn, end_pfn;
	int nid;
} early_pfn_cache;

unsigned long long pfn_phys(unsigned long pfn)
{
	return static_cast<unsigned long long>(pfn) << PAGE_SHIFT;
}

unsigned long find_min_pfn_for_node(int nid)
{
	unsigned long min_pfn = ~0ul;
	unsigned long start_pfn, end_pfn;
	int i;
	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr)
		min_pfn = min(min_pfn, start_pfn);
	if (min_pfn == ~0ul) {
		pr_warn("Could not find start_pfn for node %d\n", nid);
		return 0;
	}
	return min_pfn;
}

/* Cuts a zone's range around the Movable zone's start. */
void adjust_zone_range_for_zone_movable(int nid, int zone_type, unsigned long node_end_pfn,
					unsigned long *zone_start_pfn, unsigned long *zone_end_pfn)
{
	if (!zone_movable_pfn[nid])
		return;
	if (zone_type == ZONE_MOVABLE) {
		*zone_start_pfn = zone_movable_pfn[nid];
		*zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
	} else if (*zone_start_pfn < zone_movable_pfn[nid] && *zone_end_pfn > zone_movable_pfn[nid]) {
		*zone_end_pfn = zone_movable_pfn[nid];
	} else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
		*zone_start_pfn = *zone_end_pfn;
	}
}

/* The zone's range clipped to the node; empty ranges come back as start == end. */
void zone_range_in_node(int nid, int zone_type, unsigned long node_start_pfn, unsigned long node_end_pfn,
			unsigned long *start, unsigned long *end)
{
	unsigned long zone_start_pfn = arch_zone_lowest_possible_pfn[zone_type];
	unsigned long zone_end_pfn = arch_zone_highest_possible_pfn[zone_type];

	adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, &zone_start_pfn, &zone_end_pfn);
	if (zone_end_pfn < node_start_pfn || zone_start_pfn > node_end_pfn || zone_start_pfn >= zone_end_pfn) {
		*start = *end = node_start_pfn;
		return;
	}
	*start = max(zone_start_pfn, node_start_pfn);
	*end = min(zone_end_pfn, node_end_pfn);
	if (*start > *end)
		*end = *start;
}

void calculate_node_totalpages(struct pglist_data *pgdat, unsigned long node_start_pfn,
			       unsigned long node_end_pfn)
{
	unsigned long totalpages = 0, realtotalpages = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		unsigned long start, end;
		zone_range_in_node(pgdat->node_id, i, node_start_pfn, node_end_pfn, &start, &end);
		unsigned long size = end - start;
		unsigned long real_size = size - __absent_pages_in_range(pgdat->node_id, start, end);
		zone->spanned_pages = size;
		zone->present_pages = real_size;
		totalpages += size;
		realtotalpages += real_size;
	}
	pgdat->node_spanned_pages = totalpages;
	pgdat->node_present_pages = realtotalpages;
	pr_debug("On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

/* Holes are not backed by descriptors when they are a large part of the span. */
unsigned long calc_memmap_size(unsigned long spanned_pages, unsigned long present_pages)
{
	unsigned long pages = spanned_pages;
	if (spanned_pages > present_pages + (present_pages >> 4))
		pages = present_pages;
	return (pages * sizeof(struct page) + PAGE_SIZE - 1) >> PAGE_SHIFT;
}

unsigned long wait_table_hash_nr_entries(unsigned long pages)
{
	unsigned long size = 1;
	pages /= page_waitqueue_ratio;
	while (size < pages)
		size <<= 1;
	size = min(size, wait_table_max);
	return max(size, 4ul);
}

unsigned int get_order(unsigned long size)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

unsigned long ilog2_ul(unsigned long x)
{
	unsigned long r = 0;
	while (x >>= 1)
		r++;
	return r;
}

[[nodiscard]] int zone_wait_table_init(struct zone *zone, unsigned long zone_size_pages)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	zone->wait_table_hash_nr_entries = wait_table_hash_nr_entries(zone_size_pages);
	zone->wait_table_bits = ilog2_ul(zone->wait_table_hash_nr_entries);
	size_t alloc_size = zone->wait_table_hash_nr_entries * sizeof(struct waitqueue_head);

	if (!slab_is_available())
		zone->wait_table = static_cast<struct waitqueue_head *>(
			__alloc_bootmem_node_nopanic(pgdat, alloc_size, 64, goal_16m));
	else
		zone->wait_table = static_cast<struct waitqueue_head *>(vmalloc(alloc_size));
	if (!zone->wait_table)
		return -ENOMEM;
	for (unsigned long i = 0; i < zone->wait_table_hash_nr_entries; i++)
		__init_waitqueue_head(&zone->wait_table[i], "zone->wait_table", nullptr);
	return 0;
}

void zone_init_free_lists(struct zone *zone)
{
	for (int order = 0; order < MAX_ORDER; order++) {
		for (int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
		zone->free_area[order].nr_free = 0;
	}
}

[[nodiscard]] int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	int ret = zone_wait_table_init(zone, size);
	if (ret)
		return ret;
	pgdat->nr_zones = zone_idx(zone) + 1;
	zone->zone_start_pfn = zone_start_pfn;
	zone_init_free_lists(zone);
	return 0;
}

void free_area_init_core(struct pglist_data *pgdat)
{
	int nid = pgdat->node_id;
	unsigned long zone_start_pfn = pgdat->node_start_pfn;

	__init_waitqueue_head(&pgdat->kswapd_wait, "kswapd_wait", nullptr);
	__init_waitqueue_head(&pgdat->pfmemalloc_wait, "pfmemalloc_wait", nullptr);

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = &pgdat->node_zones[j];
		unsigned long size = zone->spanned_pages;
		unsigned long realsize = zone->present_pages;
		unsigned long freesize = realsize;

		unsigned long memmap_pages = calc_memmap_size(size, realsize);
		if (freesize >= memmap_pages) {
			freesize -= memmap_pages;
			if (memmap_pages)
				pr_debug("  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
		} else {
			pr_warn("  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap_pages, freesize);
		}

		if (j == 0 && freesize > dma_reserve) {
			freesize -= dma_reserve;
			pr_debug("  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
		}

		nr_kernel_pages += freesize;
		nr_all_pages += freesize;
		/* An estimate until the boot memory is released page by page. */
		zone->managed_pages = freesize;
		zone->name = zone_names[j];
		raw_spin_lock_init(&zone->lock);
		raw_spin_lock_init(&zone->lru_lock);
		zone->zone_pgdat = pgdat;
		zone->pageset = &boot_pageset;
		if (zone->present_pages)
			pr_debug("  %s zone: %lu pages, LIFO batch:%u\n", zone->name, zone->present_pages,
				 static_cast<unsigned int>(zone_batchsize(zone)));
		__mod_zone_page_state(zone, NR_ALLOC_BATCH, static_cast<long>(zone->managed_pages));
		lruvec_init(&zone->lruvec);
		if (!size)
			continue;

		if (init_currently_empty_zone(zone, zone_start_pfn, size))
			panic("Failed to initialise the %s zone\n", zone->name);
		memmap_init_zone(size, nid, j, zone_start_pfn, MEMMAP_EARLY);
		zone_start_pfn += size;
	}
}

/* Gives the registered ranges' pages to the kernel in address order until it has enough. */
void find_zone_movable_pfns_for_nodes()
{
	unsigned long totalpages = 0;
	unsigned long start_pfn, end_pfn;
	int i;

	movable_zone = arch_zone_lowest_possible_pfn[ZONE_NORMAL] < arch_zone_highest_possible_pfn[ZONE_NORMAL]
			       ? ZONE_NORMAL
			       : -1;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr)
		totalpages += end_pfn - start_pfn;

	if (required_movablecore) {
		unsigned long movable = roundup(required_movablecore, pageblock_nr_pages);
		/* Unsigned: a request larger than memory leaves no Movable zone. */
		unsigned long corepages = totalpages - movable;
		required_kernelcore = max(required_kernelcore, corepages);
	}
	if (!required_kernelcore || movable_zone < 0)
		return;

	unsigned long kernelcore_remaining = required_kernelcore;
	for_each_mem_pfn_range(i, 0, &start_pfn, &end_pfn, nullptr) {
		unsigned long size = end_pfn - start_pfn;
		if (size >= kernelcore_remaining) {
			zone_movable_pfn[0] = start_pfn + kernelcore_remaining;
			kernelcore_remaining = 0;
			break;
		}
		kernelcore_remaining -= size;
	}
	/* Everything went to the kernel: no Movable zone. */
	if (kernelcore_remaining)
		zone_movable_pfn[0] = 0;
	else
		zone_movable_pfn[0] = roundup(zone_movable_pfn[0], pageblock_nr_pages);
}

[[nodiscard]] int cmdline_parse_core(char *p, unsigned long *core)
{
	if (!p)
		return -EINVAL;
	unsigned long long coremem = memparse(p, &p) >> PAGE_SHIFT;
	if (coremem > 0xffffffffull)
		WARN(1, "core size %llu pages truncated to 32 bits\n", coremem);
	*core = static_cast<unsigned long>(static_cast<u32>(coremem));
	return 0;
}

int cmdline_parse_kernelcore(char *p)
{
	return cmdline_parse_core(p, &required_kernelcore);
}

int cmdline_parse_movablecore(char *p)
{
	return cmdline_parse_core(p, &required_movablecore);
}

} // namespace

early_param("kernelcore", cmdline_parse_kernelcore);
early_param("movablecore", cmdline_parse_movablecore);

void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
	unsigned long this_start_pfn, this_end_pfn;
	int i;
	*start_pfn = ~0ul;
	*end_pfn = 0;
	for_each_mem_pfn_range(i, static_cast<int>(nid), &this_start_pfn, &this_end_pfn, nullptr) {
		*start_pfn = min(*start_pfn, this_start_pfn);
		*end_pfn = max(*end_pfn, this_end_pfn);
	}
	if (*start_pfn == ~0ul)
		*start_pfn = 0;
}

unsigned long __absent_pages_in_range(int nid, unsigned long range_start_pfn, unsigned long range_end_pfn)
{
	unsigned long nr_absent = range_end_pfn - range_start_pfn;
	unsigned long start_pfn, end_pfn;
	int i;
	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
		start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
		end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
		nr_absent -= end_pfn - start_pfn;
	}
	return nr_absent;
}

unsigned long absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
	return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

unsigned long find_min_pfn_with_active_regions(void)
{
	return find_min_pfn_for_node(MAX_NUMNODES);
}

int early_pfn_to_nid(unsigned long pfn)
{
	unsigned long flags;
	int nid = 0;

	raw_spin_lock_irqsave(&early_pfn_lock, flags);
	if (early_pfn_cache.start_pfn <= pfn && pfn < early_pfn_cache.end_pfn) {
		nid = early_pfn_cache.nid;
	} else {
		unsigned long start_pfn, end_pfn;
		int found = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);
		if (found >= 0) {
			early_pfn_cache = {start_pfn, end_pfn, found};
			nid = found;
		}
	}
	raw_spin_unlock_irqrestore(&early_pfn_lock, flags);
	return nid;
}

void sparse_memory_present_with_active_regions(int nid)
{
	unsigned long start_pfn, end_pfn;
	int i, this_nid;
	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid)
		memory_present(this_nid, start_pfn, end_pfn);
}

void reserve_bootmem_region(unsigned long start, unsigned long end)
{
	for (unsigned long pfn = start >> PAGE_SHIFT; pfn < (end + PAGE_SIZE - 1) >> PAGE_SHIFT; pfn++)
		if (pfn_valid(pfn))
			__SetPageReserved(pfn_to_page(pfn));
}

void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		      enum memmap_context context)
{
	unsigned long end_pfn = start_pfn + size;

	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		/* Sections without a map (holes, lost maps) have no descriptors to set. */
		if (context == MEMMAP_EARLY && (pfn >= max_model_pfn || !pfn_valid(pfn)))
			continue;
		struct page *page = pfn_to_page(pfn);
		set_page_links(page, static_cast<enum zone_type>(zone), nid, pfn);
		init_page_count(page);
		page_mapcount_reset(page);
		INIT_LIST_HEAD(&page->lru);
		if ((pfn & (pageblock_nr_pages - 1)) == 0)
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
	}
}

void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
			 unsigned long *zholes_size)
{
	(void)zones_size;
	(void)zholes_size;
	struct pglist_data *pgdat = NODE_DATA(nid);
	unsigned long start_pfn, end_pfn;

	WARN_ON(pgdat->nr_zones || pgdat->classzone_idx);
	pgdat->node_id = nid;
	pgdat->node_start_pfn = node_start_pfn;
	get_pfn_range_for_nid(static_cast<unsigned int>(nid), &start_pfn, &end_pfn);
	pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", nid, pfn_phys(start_pfn),
		end_pfn ? pfn_phys(end_pfn) - 1 : 0ull);
	calculate_node_totalpages(pgdat, start_pfn, end_pfn);
	free_area_init_core(pgdat);
}

void free_area_init_nodes(unsigned long *max_zone_pfn)
{
	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
	arch_zone_lowest_possible_pfn[ZONE_NORMAL] = find_min_pfn_with_active_regions();
	arch_zone_highest_possible_pfn[ZONE_NORMAL] = max_zone_pfn[ZONE_NORMAL];

	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	find_zone_movable_pfns_for_nodes();

	pr_info("Zone ranges:\n");
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		pr_info("  %-8s ", zone_names[i]);
		if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
			pr_cont("empty\n");
		else
			pr_cont("[mem %#018Lx-%#018Lx]\n", pfn_phys(arch_zone_lowest_possible_pfn[i]),
				pfn_phys(arch_zone_highest_possible_pfn[i]) - 1);
	}

	pr_info("Movable zone start for each node\n");
	if (zone_movable_pfn[0])
		pr_info("  Node %d: %#018Lx\n", 0, pfn_phys(zone_movable_pfn[0]));

	pr_info("Early memory node ranges\n");
	unsigned long start_pfn, end_pfn;
	int i, nid;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
		pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", nid, pfn_phys(start_pfn), pfn_phys(end_pfn) - 1);

	free_area_init_node(0, nullptr, find_min_pfn_for_node(0), nullptr);
}

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
			      int scale, int flags, unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit)
{
	unsigned long long max = high_limit;
	unsigned long log2qty, size;
	void *table = nullptr;

	if (!numentries) {
		/* Round up to a megabyte of pages, then one entry per 2^scale bytes. */
		numentries = nr_kernel_pages;
		numentries += (1ul << (20 - PAGE_SHIFT)) - 1;
		numentries >>= 20 - PAGE_SHIFT;
		numentries <<= 20 - PAGE_SHIFT;
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);

		if (unlikely(flags & HASH_SMALL)) {
			WARN_ON(!(flags & HASH_EARLY));
			if (!(numentries >> *_hash_shift)) {
				numentries = 1ul << *_hash_shift;
				BUG_ON(!numentries);
			}
		} else if (unlikely(numentries * bucketsize < PAGE_SIZE)) {
			numentries = PAGE_SIZE / bucketsize;
		}
	}
	unsigned long n = 1;
	while (n < numentries)
		n <<= 1;
	numentries = n;

	if (max == 0) {
		max = (static_cast<unsigned long long>(nr_all_pages) << PAGE_SHIFT) >> 4;
		max = div64_u64(max, bucketsize);
	}
	max = min(max, 0x80000000ull);

	if (numentries < low_limit)
		numentries = low_limit;
	if (numentries > max)
		numentries = static_cast<unsigned long>(max);

	log2qty = ilog2_ul(numentries);

	do {
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY)
			table = __alloc_bootmem_nopanic(size, 64, goal_16m);
		else if (get_order(size) < MAX_ORDER)
			table = alloc_pages_exact(size, GFP_ATOMIC);
	} while (!table && size > PAGE_SIZE && --log2qty);

	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);

	pr_info("%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename, 1l << log2qty,
		static_cast<int>(ilog2_ul(size)) - PAGE_SHIFT, size);

	if (_hash_shift)
		*_hash_shift = static_cast<unsigned int>(log2qty);
	if (_hash_mask)
		*_hash_mask = static_cast<unsigned int>((1ul << log2qty) - 1);
	return table;
}

void mem_init_print_info(const char *str)
{
	unsigned long physpages = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		physpages += contig_page_data.node_zones[i].present_pages;

	/* The image's parts; one that contains another is counted without it. */
	unsigned long codesize = static_cast<unsigned long>(_etext - _stext);
	unsigned long datasize = static_cast<unsigned long>(_edata - _sdata);
	unsigned long rosize = static_cast<unsigned long>(_sdata - _etext);
	unsigned long bss_size = static_cast<unsigned long>(__bss_stop - __bss_start);
	unsigned long init_data_size = static_cast<unsigned long>(__init_end - __init_begin) -
				       static_cast<unsigned long>(_einittext - _sinittext);
	unsigned long init_code_size = static_cast<unsigned long>(_einittext - _sinittext);

	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
		"%luK reserved, %luK cma-reserved%s%s)\n",
		global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10), codesize >> 10,
		datasize >> 10, rosize >> 10, (init_data_size + init_code_size) >> 10, bss_size >> 10,
		(physpages - totalram_pages - totalcma_pages) << (PAGE_SHIFT - 10),
		totalcma_pages << (PAGE_SHIFT - 10), str ? ", " : "", str ? str : "");
}

void __free_pages_bootmem(struct page *page, unsigned long pfn, unsigned int order)
{
	(void)pfn;
	unsigned int nr_pages = 1u << order;
	struct page *p = page;

	for (unsigned int loop = 0; loop < nr_pages; loop++, p++) {
		__ClearPageReserved(p);
		set_page_count(p, 0);
	}
	page_zone(page)->managed_pages += nr_pages;
	set_page_count(page, 1);
	__free_pages(page, order);
}

void reset_all_zones_managed_pages(void)
{
	if (reset_managed_pages_done)
		return;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		contig_page_data.node_zones[i].managed_pages = 0;
	reset_managed_pages_done = true;
}

void adjust_managed_page_count(struct page *page, long count)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&managed_page_count_lock, flags);
	page_zone(page)->managed_pages += static_cast<unsigned long>(count);
	totalram_pages += static_cast<unsigned long>(count);
	raw_spin_unlock_irqrestore(&managed_page_count_lock, flags);
}

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
	unsigned long pages = 0;
	unsigned long pos = (reinterpret_cast<unsigned long>(start) + PAGE_SIZE - 1) & PAGE_MASK;
	unsigned long stop = reinterpret_cast<unsigned long>(end) & PAGE_MASK;

	for (; pos < stop; pos += PAGE_SIZE, pages++) {
		void *direct_map_addr = reinterpret_cast<void *>(pos);
		if (static_cast<unsigned int>(poison) <= 0xff)
			memset(direct_map_addr, poison, PAGE_SIZE);
		struct page *page = virt_to_page(direct_map_addr);
		__ClearPageReserved(page);
		init_page_count(page);
		__free_pages(page, 0);
		adjust_managed_page_count(page, 1);
	}
	if (pages && s)
		pr_info("Freeing %s memory: %ldK (%p - %p)\n", s, static_cast<long>(pages << (PAGE_SHIFT - 10)), start,
			end);
	return pages;
}

int mm_compute_batch_init(void)
{
	unsigned long n = cpumask_weight(cpu_present_mask);
	unsigned long share = totalram_pages / max(n, 1ul) / 256;
	unsigned long batch = max(share, max(32ul, 2 * n));
	vm_committed_as_batch = static_cast<int>(min(batch, static_cast<unsigned long>(0x7fffffff)));
	return 0;
}
device_initcall(mm_compute_batch_init);
