/*
 * The page allocator's tuning layer: the per-CPU order-0 page lists and
 * their high and batch marks, draining them back to the buddy lists, the
 * zone watermarks derived from min_free_kbytes, the lower-zone reserves,
 * the reserve totals used by dirty accounting, the watermark test and the
 * zone fallback list.  Relies on the zone records (mmzone.h), the buddy
 * allocator's free path (__free_one_page), the memory counters
 * (vmstat.h), the per-CPU areas and cross-CPU calls.
 */
#include <vexor/mm_init.h>

#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/init.h>
#include <vexor/irqflags.h>
#include <vexor/kernel.h>
#include <vexor/list.h>
#include <vexor/math64.h>
#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/mutex.h>
#include <vexor/notifier.h>
#include <vexor/percpu.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/smp.h>
#include <vexor/stop_machine.h>
#include <vexor/start.h>
#include <vexor/string.h>
#ifndef VEXOR_HOST_TEST
#include <vexor/sysctl.h>
#endif
#include <vexor/vmstat.h>
#include <asm/barrier.h>

#include "internal.h"
#include "page_alloc_pending.h"

int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = {32};
int percpu_pagelist_fraction;
unsigned long totalreserve_pages;
unsigned long dirty_balance_reserve;
int page_group_by_mobility_disabled;
unsigned long vm_total_pages;
int current_zonelist_order = ZONELIST_ORDER_ZONE;
const char *const zonelist_order_name[3] = {"Default", "Node", "Zone"};

/* Every zone's page set until the per-CPU areas exist: high 0 sends each freed page straight back. */
DEFINE_PER_CPU(struct per_cpu_pageset, boot_pageset);

DEFINE_MUTEX(zonelists_mutex);
DEFINE_MUTEX(pcp_batch_high_lock);

namespace {

struct cpumask cpus_with_pcps;

#define for_each_cpu_in(cpu, mask) \
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) \
		if (cpumask_test_cpu(cpu, (mask)))

#define for_each_zone_of(zn, pgdat) \
	for (struct zone *zn = (pgdat)->node_zones; zn < (pgdat)->node_zones + MAX_NR_ZONES; zn++)

#define for_each_populated_zone_of(zn, pgdat) \
	for_each_zone_of(zn, pgdat) if (populated_zone(zn))

/* Raises the batch last so that a reader never sees a batch above the high mark. */
void pageset_update(struct per_cpu_pageset *pcp, unsigned long high, unsigned long batch)
{
	pcp->batch = 1;
	smp_wmb();
	pcp->high = static_cast<int>(high);
	smp_wmb();
	pcp->batch = static_cast<int>(batch);
}

void pageset_set_batch(struct per_cpu_pageset *p, unsigned long batch)
{
	pageset_update(p, 6 * batch, max(1ul, batch));
}

void pageset_set_high(struct per_cpu_pageset *p, unsigned long high)
{
	unsigned long batch = max(1ul, high / 4);
	if (high / 4 > PAGE_SHIFT * 8)
		batch = PAGE_SHIFT * 8;
	pageset_update(p, high, batch);
}

void pageset_init(struct per_cpu_pageset *p)
{
	memset(p, 0, sizeof(*p));
	for (int t = 0; t < MIGRATE_PCPTYPES; t++)
		INIT_LIST_HEAD(&p->lists[t]);
}

void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *pcp)
{
	if (percpu_pagelist_fraction)
		pageset_set_high(pcp, zone->managed_pages / static_cast<unsigned long>(percpu_pagelist_fraction));
	else
		pageset_set_batch(pcp, static_cast<unsigned long>(zone_batchsize(zone)));
}

void zone_pageset_init(struct zone *zone, unsigned int cpu)
{
	struct per_cpu_pageset *pcp = per_cpu_ptr(zone->pageset, cpu);
	pageset_init(pcp);
	pageset_set_high_and_batch(zone, pcp);
}

void drain_pages_zone(unsigned int cpu, struct zone *zone)
{
	unsigned long flags;
	local_irq_save(flags);
	struct per_cpu_pageset *pcp = per_cpu_ptr(zone->pageset, cpu);
	if (pcp->count) {
		free_pcppages_bulk(zone, pcp->count, pcp);
		pcp->count = 0;
	}
	local_irq_restore(flags);
}

void drain_pages(unsigned int cpu)
{
	for_each_populated_zone_of(zone, &contig_page_data)
		drain_pages_zone(cpu, zone);
}

void drain_local_pages_call(void *zone)
{
	drain_local_pages(static_cast<struct zone *>(zone));
}

void build_zonelists(pg_data_t *pgdat)
{
	struct zonelist *zonelist = &pgdat->node_zonelists[0];
	int nr = 0;
	/* Highest zone first: a request falls back to the zones below it. */
	for (int j = MAX_NR_ZONES - 1; j >= 0; j--) {
		struct zone *zone = &pgdat->node_zones[j];
		if (populated_zone(zone)) {
			zonelist->_zonerefs[nr].zone = zone;
			zonelist->_zonerefs[nr].zone_idx = j;
			nr++;
		}
	}
	zonelist->_zonerefs[nr].zone = nullptr;
	zonelist->_zonerefs[nr].zone_idx = 0;
	zonelist->zlcache_ptr = nullptr;
}

void __build_all_zonelists(void *)
{
	build_zonelists(&contig_page_data);
	for_each_cpu_in(cpu, cpu_possible_mask) {
		struct per_cpu_pageset *p = per_cpu_ptr(&boot_pageset, cpu);
		pageset_init(p);
		pageset_set_batch(p, 0);
	}
}

int __build_all_zonelists_stopped(void *data)
{
	__build_all_zonelists(data);
	return 0;
}

int page_alloc_cpu_notify(struct notifier *, unsigned long action, void *hcpu)
{
	unsigned int cpu = static_cast<unsigned int>(reinterpret_cast<uintptr_t>(hcpu));

	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		lru_add_drain_cpu(static_cast<int>(cpu));
		drain_pages(cpu);
		vm_events_fold_cpu(static_cast<int>(cpu));
		cpu_vm_stats_fold(static_cast<int>(cpu));
	}
	return NOTIFY_OK;
}

struct notifier page_alloc_cpu_nb = {.callback = page_alloc_cpu_notify, .next = nullptr, .priority = 0};

void __setup_per_zone_wmarks()
{
	unsigned long pages_min = static_cast<unsigned long>(min_free_kbytes) >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;

	for_each_zone_of(zone, &contig_page_data)
		lowmem_pages += zone->managed_pages;
	if (!lowmem_pages)
		return;

	for_each_zone_of(zone, &contig_page_data) {
		unsigned long flags;
		raw_spin_lock_irqsave(&zone->lock, flags);
		u64 tmp64 = static_cast<u64>(pages_min) * zone->managed_pages;
		unsigned long tmp = static_cast<unsigned long>(div_u64(tmp64, static_cast<u32>(lowmem_pages)));

		zone->watermark[WMARK_MIN] = tmp;
		zone->watermark[WMARK_LOW] = tmp + tmp / 4;
		zone->watermark[WMARK_HIGH] = tmp + tmp / 2;

		long batch = static_cast<long>(high_wmark_pages(zone) - low_wmark_pages(zone));
		__mod_zone_page_state(zone, NR_ALLOC_BATCH,
				      batch - atomic_read(&zone->vm_stat[NR_ALLOC_BATCH]));

		/* Reserve blocks are counted but never re-typed in this design. */
		int reserve = static_cast<int>(min(2ul, DIV_ROUND_UP(tmp, pageblock_nr_pages)));
		if (reserve != zone->nr_migrate_reserve_block)
			zone->nr_migrate_reserve_block = reserve;
		raw_spin_unlock_irqrestore(&zone->lock, flags);
	}
	calculate_totalreserve_pages();
}

void setup_per_zone_inactive_ratio()
{
	for_each_zone_of(zone, &contig_page_data) {
		unsigned long gb = zone->managed_pages >> (30 - PAGE_SHIFT);
		zone->inactive_ratio = gb ? int_sqrt(static_cast<u32>(10 * gb)) : 1;
	}
}

} // namespace

int zone_batchsize(struct zone *zone)
{
	unsigned long batch = zone->managed_pages / 1024;
	/* No more than half a megabyte of pages moves at once. */
	if (batch > (512 * 1024) / PAGE_SIZE)
		batch = (512 * 1024) / PAGE_SIZE;
	batch /= 4;
	if (batch < 1)
		batch = 1;
	/* One less than a power of two keeps batches from aliasing cache colours. */
	unsigned long n = batch + batch / 2;
	unsigned long p = 1;
	while (p * 2 <= n)
		p *= 2;
	return static_cast<int>(p - 1);
}

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
			 int alloc_flags, long free_pages)
{
	long min = static_cast<long>(mark);

	free_pages -= (1l << order) - 1;
	if (alloc_flags & ALLOC_HIGH)
		min -= min / 2;
	if (alloc_flags & ALLOC_HARDER)
		min -= min / 4;

	if (free_pages <= min + z->lowmem_reserve[classzone_idx])
		return false;
	for (unsigned int o = 0; o < order; o++) {
		/* Blocks too small for this request do not help it. */
		free_pages -= static_cast<long>(z->free_area[o].nr_free << o);
		min >>= 1;
		if (free_pages <= min)
			return false;
	}
	return true;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx, int alloc_flags)
{
	return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags,
				   static_cast<long>(zone_page_state(z, NR_FREE_PAGES)));
}

bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
			    int alloc_flags)
{
	long free_pages = static_cast<long>(zone_page_state(z, NR_FREE_PAGES));
	if (z->percpu_drift_mark && static_cast<unsigned long>(free_pages) < z->percpu_drift_mark)
		free_pages = static_cast<long>(zone_page_state_snapshot(z, NR_FREE_PAGES));
	return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

unsigned long nr_free_zone_pages(int offset)
{
	unsigned long sum = 0;
	for (int j = 0; j <= offset && j < MAX_NR_ZONES; j++) {
		struct zone *zone = &contig_page_data.node_zones[j];
		unsigned long size = zone->managed_pages;
		unsigned long high = high_wmark_pages(zone);
		if (size > high)
			sum += size - high;
	}
	return sum;
}

unsigned long nr_free_buffer_pages(void)
{
	return nr_free_zone_pages(ZONE_NORMAL);
}

unsigned long nr_free_pagecache_pages(void)
{
	return nr_free_zone_pages(ZONE_MOVABLE);
}

void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pageset *pcp)
{
	int migratetype = 0;
	int batch_free = 0;
	int to_free = count;

	raw_spin_lock(&zone->lock);
	long scanned = static_cast<long>(zone_page_state(zone, NR_PAGES_SCANNED));
	if (scanned)
		__mod_zone_page_state(zone, NR_PAGES_SCANNED, -scanned);

	while (to_free) {
		struct list_head *list;
		/*
		 * Round-robin over the lists, taking more from the list found after
		 * more empty ones, so that no list is starved and none is emptied
		 * ahead of the others.
		 */
		do {
			batch_free++;
			if (++migratetype == MIGRATE_PCPTYPES)
				migratetype = 0;
			list = &pcp->lists[migratetype];
		} while (list_empty(list));

		/* Only one non-empty list: take everything from it. */
		if (batch_free == MIGRATE_PCPTYPES)
			batch_free = to_free;

		do {
			struct page *page = list_last_entry(list, struct page, lru);
			list_del(&page->lru);
			int mt = static_cast<int>(page->index);
			__free_one_page(page, page_to_pfn(page), zone, 0, mt);
		} while (--to_free && --batch_free && !list_empty(list));
	}
	raw_spin_unlock(&zone->lock);
}

void drain_local_pages(struct zone *zone)
{
	unsigned int cpu = smp_processor_id();
	if (zone)
		drain_pages_zone(cpu, zone);
	else
		drain_pages(cpu);
}

void drain_all_pages(struct zone *zone)
{
	/* Other CPUs' counts are read unlocked: a stale one only adds or skips a call. */
	for_each_cpu_in(cpu, cpu_online_mask) {
		bool has_pcps = false;
		if (zone) {
			has_pcps = per_cpu_ptr(zone->pageset, cpu)->count != 0;
		} else {
			for_each_populated_zone_of(z, &contig_page_data) {
				if (per_cpu_ptr(z->pageset, cpu)->count) {
					has_pcps = true;
					break;
				}
			}
		}
		if (has_pcps)
			cpumask_set_cpu(cpu, &cpus_with_pcps);
		else
			cpumask_clear_cpu(cpu, &cpus_with_pcps);
	}
	on_each_cpu_mask(&cpus_with_pcps, drain_local_pages_call, zone, true);
}

void setup_per_cpu_pageset(void)
{
	for_each_populated_zone_of(zone, &contig_page_data) {
		zone->pageset = static_cast<struct per_cpu_pageset *>(
			__alloc_percpu(sizeof(struct per_cpu_pageset), __alignof__(struct per_cpu_pageset)));
		BUG_ON(!zone->pageset);
		for_each_cpu_in(cpu, cpu_possible_mask)
			zone_pageset_init(zone, cpu);
	}
}

void zone_pcp_reset(struct zone *zone)
{
	unsigned long flags;
	local_irq_save(flags);
	if (zone->pageset != &boot_pageset) {
		for_each_cpu_in(cpu, cpu_online_mask)
			drain_zonestat(zone, per_cpu_ptr(zone->pageset, cpu));
		free_percpu(zone->pageset);
		zone->pageset = &boot_pageset;
	}
	local_irq_restore(flags);
}

void build_all_zonelists(pg_data_t *pgdat, struct zone *zone)
{
	(void)pgdat;
	(void)zone;
	current_zonelist_order = ZONELIST_ORDER_ZONE;
	if (system_state == SYSTEM_BOOTING)
		__build_all_zonelists(nullptr);
	else
		stop_machine(__build_all_zonelists_stopped, nullptr, nullptr);

	vm_total_pages = nr_free_pagecache_pages();
	/* Too few pages to give each migratetype a few blocks of its own. */
	page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;

	pr_info("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1,
		zonelist_order_name[current_zonelist_order], page_group_by_mobility_disabled ? "off" : "on",
		static_cast<long>(vm_total_pages));
}

void page_alloc_init(void)
{
	register_cpu_notifier(&page_alloc_cpu_nb);
}

void setup_per_zone_wmarks(void)
{
	mutex_lock(&zonelists_mutex);
	__setup_per_zone_wmarks();
	mutex_unlock(&zonelists_mutex);
}

void calculate_totalreserve_pages(void)
{
	unsigned long reserve_pages = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &contig_page_data.node_zones[i];
		long max = 0;
		/* The largest reserve this zone keeps against a request that may use it. */
		for (int j = i; j < MAX_NR_ZONES; j++)
			if (zone->lowmem_reserve[j] > max)
				max = zone->lowmem_reserve[j];
		unsigned long m = static_cast<unsigned long>(max) + high_wmark_pages(zone);
		if (m > zone->managed_pages)
			m = zone->managed_pages;
		reserve_pages += m;
		zone->dirty_balance_reserve = m;
	}
	dirty_balance_reserve = reserve_pages;
	totalreserve_pages = reserve_pages;
}

void setup_per_zone_lowmem_reserve(void)
{
	pg_data_t *pgdat = &contig_page_data;
	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = &pgdat->node_zones[j];
		unsigned long managed = zone->managed_pages;
		zone->lowmem_reserve[j] = 0;
		for (int idx = j - 1; idx >= 0; idx--) {
			struct zone *lower = &pgdat->node_zones[idx];
			if (sysctl_lowmem_reserve_ratio[idx] < 1)
				sysctl_lowmem_reserve_ratio[idx] = 1;
			lower->lowmem_reserve[j] =
				static_cast<long>(managed / static_cast<unsigned long>(sysctl_lowmem_reserve_ratio[idx]));
			managed += lower->managed_pages;
		}
	}
	calculate_totalreserve_pages();
}

int init_per_zone_wmark_min(void)
{
	unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	int new_min_free_kbytes = static_cast<int>(int_sqrt(static_cast<u32>(lowmem_kbytes * 16)));

	if (new_min_free_kbytes > user_min_free_kbytes)
		min_free_kbytes = clamp(new_min_free_kbytes, 128, 65536);
	else
		pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
			new_min_free_kbytes, user_min_free_kbytes);
	setup_per_zone_wmarks();
	refresh_zone_stat_thresholds();
	setup_per_zone_lowmem_reserve();
	setup_per_zone_inactive_ratio();
	return 0;
}
device_initcall(init_per_zone_wmark_min);

/* The sysctl rows' handlers; the host tests of the allocator have no sysctl layer. */
#ifndef VEXOR_HOST_TEST
extern "C" {

/* vm.min_free_kbytes: a value set by hand is kept over later recomputations, and the marks follow it. */
int min_free_kbytes_sysctl_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
				   loff_t *ppos)
{
	int rc = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (rc)
		return rc;
	if (write) {
		user_min_free_kbytes = min_free_kbytes;
		setup_per_zone_wmarks();
	}
	return 0;
}

/* vm.lowmem_reserve_ratio: the reserves are recomputed after every access, whatever the parse said. */
int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
					loff_t *ppos)
{
	(void)proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	setup_per_zone_lowmem_reserve();
	return 0;
}

/*
 * vm.percpu_pagelist_fraction: 0 (the computed batch) or at least 8, so
 * that the page sets never hold more than an eighth of a zone; a change
 * resizes every CPU's set of every populated zone.
 */
int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
					    loff_t *ppos)
{
	mutex_lock(&pcp_batch_high_lock);
	int old = percpu_pagelist_fraction;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!write || ret < 0)
		goto out;
	if (percpu_pagelist_fraction && percpu_pagelist_fraction < 8) {
		percpu_pagelist_fraction = old;
		ret = -EINVAL;
		goto out;
	}
	if (percpu_pagelist_fraction == old)
		goto out;
	{
		struct zone *zone;
		for_each_populated_zone(zone) {
			for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
				if (cpu_possible(cpu))
					pageset_set_high_and_batch(zone, per_cpu_ptr(zone->pageset, cpu));
		}
	}
out:
	mutex_unlock(&pcp_batch_high_lock);
	return ret;
}

} // extern "C"
#endif
