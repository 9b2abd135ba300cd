/*
 * Memory counters.  A zone counter update lands in this CPU's signed byte
 * for the zone and reaches the zone's and the global atomic counter only
 * when the byte passes the CPU's threshold; folding moves the remainders
 * over.  Event counters are plain per-CPU words summed by readers.
 * Also the free-memory report of the kernel log (show_free_areas).
 * Relies on the zone records (mmzone.h), the per-CPU areas (percpu.h) and
 * the online-CPU mask.
 */
#include <vexor/vmstat.h>

#include <vexor/cpumask.h>
#include <vexor/irqflags.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/show_mem.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>

DEFINE_PER_CPU(struct vm_event_state, vm_event_states);

atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
int sysctl_stat_interval = 1000;

const char *const vmstat_text[NR_VMSTAT_ITEMS] = {
	"nr_free_pages",
	"nr_alloc_batch",
	"nr_inactive_anon",
	"nr_active_anon",
	"nr_inactive_file",
	"nr_active_file",
	"nr_unevictable",
	"nr_mlock",
	"nr_anon_pages",
	"nr_mapped",
	"nr_file_pages",
	"nr_dirty",
	"nr_writeback",
	"nr_slab_reclaimable",
	"nr_slab_unreclaimable",
	"nr_page_table_pages",
	"nr_kernel_stack",
	"nr_unstable",
	"nr_bounce",
	"nr_vmscan_write",
	"nr_vmscan_immediate_reclaim",
	"nr_writeback_temp",
	"nr_isolated_anon",
	"nr_isolated_file",
	"nr_shmem",
	"nr_dirtied",
	"nr_written",
	"nr_pages_scanned",
	"workingset_refault",
	"workingset_activate",
	"workingset_nodereclaim",
	"nr_anon_transparent_hugepages",
	"nr_free_cma",

	"nr_dirty_threshold",
	"nr_dirty_background_threshold",

	"pgpgin",
	"pgpgout",
	"pswpin",
	"pswpout",
	"pgalloc_normal",
	"pgalloc_movable",
	"pgfree",
	"pgactivate",
	"pgdeactivate",
	"pgfault",
	"pgmajfault",
	"pgrefill_normal",
	"pgrefill_movable",
	"pgsteal_kswapd_normal",
	"pgsteal_kswapd_movable",
	"pgsteal_direct_normal",
	"pgsteal_direct_movable",
	"pgscan_kswapd_normal",
	"pgscan_kswapd_movable",
	"pgscan_direct_normal",
	"pgscan_direct_movable",
	"pgscan_direct_throttle",
	"pginodesteal",
	"slabs_scanned",
	"kswapd_inodesteal",
	"kswapd_low_wmark_hit_quickly",
	"kswapd_high_wmark_hit_quickly",
	"pageoutrun",
	"allocstall",
	"pgrotated",
	"drop_pagecache",
	"drop_slab",
	"unevictable_pgs_culled",
	"unevictable_pgs_scanned",
	"unevictable_pgs_rescued",
	"unevictable_pgs_mlocked",
	"unevictable_pgs_munlocked",
	"unevictable_pgs_cleared",
	"unevictable_pgs_stranded",
};

namespace {

/* A threshold must fit the signed byte of the differences with room to move. */
constexpr int max_threshold = 125;

/* Position of the highest set bit counted from 1; 0 for 0. */
int fls_u(unsigned long x)
{
	int r = 0;
	while (x) {
		r++;
		x >>= 1;
	}
	return r;
}

void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
	atomic_add(static_cast<int>(x), &zone->vm_stat[item]);
	atomic_add(static_cast<int>(x), &vm_stat[item]);
}

unsigned int online_cpus()
{
	unsigned int n = 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		n += cpumask_test_cpu(cpu, cpu_online_mask);
	return n;
}

#define for_each_cpu_in(cpu, mask) \
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) \
		if (cpumask_test_cpu(cpu, (mask)))

#define for_each_populated_zone_of(zn, pgdat) \
	for (struct zone *zn = (pgdat)->node_zones; zn < (pgdat)->node_zones + MAX_NR_ZONES; zn++) \
		if (populated_zone(zn))

/* Adds the per-counter totals to the global counters; the number of counters changed. */
int fold_diff(const int *diff)
{
	int changes = 0;
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		if (diff[i]) {
			atomic_add(diff[i], &vm_stat[i]);
			changes++;
		}
	}
	return changes;
}

s8 xchg_diff(s8 *p)
{
	unsigned long flags;
	local_irq_save(flags);
	s8 v = *p;
	*p = 0;
	local_irq_restore(flags);
	return v;
}

} // namespace

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
	s8 *p = pcp->vm_stat_diff + item;
	long x = delta + *p;
	long t = pcp->stat_threshold;

	if (unlikely(x > t || x < -t)) {
		zone_page_state_add(x, zone, item);
		x = 0;
	}
	*p = static_cast<s8>(x);
}

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
	unsigned long flags;
	local_irq_save(flags);
	__mod_zone_page_state(zone, item, delta);
	local_irq_restore(flags);
}

/*
 * A counter moving steadily one way would cross at every threshold: the
 * fold overshoots by half a threshold so that the next crossing is
 * further away.
 */
void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
	s8 *p = pcp->vm_stat_diff + item;
	int v = *p + 1;
	int t = pcp->stat_threshold;

	if (unlikely(v > t)) {
		int overstep = t / 2;
		zone_page_state_add(v + overstep, zone, item);
		v = -overstep;
	}
	*p = static_cast<s8>(v);
}

void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
	struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
	s8 *p = pcp->vm_stat_diff + item;
	int v = *p - 1;
	int t = pcp->stat_threshold;

	if (unlikely(v < -t)) {
		int overstep = t / 2;
		zone_page_state_add(v - overstep, zone, item);
		v = overstep;
	}
	*p = static_cast<s8>(v);
}

void inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
	unsigned long flags;
	local_irq_save(flags);
	__inc_zone_state(zone, item);
	local_irq_restore(flags);
}

void dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
	unsigned long flags;
	local_irq_save(flags);
	__dec_zone_state(zone, item);
	local_irq_restore(flags);
}

void __inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__inc_zone_state(page_zone(page), item);
}

void __dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	__dec_zone_state(page_zone(page), item);
}

void inc_zone_page_state(struct page *page, enum zone_stat_item item)
{
	inc_zone_state(page_zone(page), item);
}

void dec_zone_page_state(struct page *page, enum zone_stat_item item)
{
	dec_zone_state(page_zone(page), item);
}

int refresh_cpu_vm_stats(void)
{
	int global_diff[NR_VM_ZONE_STAT_ITEMS] = {};

	for_each_populated_zone_of(zone, &contig_page_data) {
		struct per_cpu_pageset *p = this_cpu_ptr(zone->pageset);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			int v = xchg_diff(&p->vm_stat_diff[i]);
			if (v) {
				atomic_add(v, &zone->vm_stat[i]);
				global_diff[i] += v;
			}
		}
		cond_resched();
	}
	return fold_diff(global_diff);
}

/* Only for a CPU that has stopped: its bytes are read without its cooperation. */
void cpu_vm_stats_fold(int cpu)
{
	int global_diff[NR_VM_ZONE_STAT_ITEMS] = {};

	for_each_populated_zone_of(zone, &contig_page_data) {
		struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
		for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
			int v = p->vm_stat_diff[i];
			if (v) {
				p->vm_stat_diff[i] = 0;
				atomic_add(v, &zone->vm_stat[i]);
				global_diff[i] += v;
			}
		}
	}
	fold_diff(global_diff);
}

void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset)
{
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
		int v = pset->vm_stat_diff[i];
		if (v) {
			pset->vm_stat_diff[i] = 0;
			atomic_add(v, &zone->vm_stat[i]);
			atomic_add(v, &vm_stat[i]);
		}
	}
}

/* FIXME: hold off CPU hot-plug around the walk once the hot-plug lock exists. */
void all_vm_events(unsigned long *ret)
{
	memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
	for_each_cpu_in(cpu, cpu_online_mask) {
		const struct vm_event_state *s = per_cpu_ptr(&vm_event_states, cpu);
		for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
			ret[i] += s->event[i];
	}
}

void vm_events_fold_cpu(int cpu)
{
	struct vm_event_state *dead = per_cpu_ptr(&vm_event_states, cpu);
	struct vm_event_state *here = this_cpu_ptr(&vm_event_states);
	for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
		here->event[i] += dead->event[i];
		dead->event[i] = 0;
	}
}

int calculate_normal_threshold(struct zone *zone)
{
	unsigned long mem = zone->managed_pages >> (27 - PAGE_SHIFT);
	int threshold = 2 * fls_u(online_cpus()) * (1 + fls_u(mem));
	return min(threshold, max_threshold);
}

int calculate_pressure_threshold(struct zone *zone)
{
	long tolerate_drift = static_cast<long>(low_wmark_pages(zone)) - static_cast<long>(min_wmark_pages(zone));
	long threshold = tolerate_drift / static_cast<long>(max(online_cpus(), 1u));
	return static_cast<int>(clamp<long>(threshold, 1, max_threshold));
}

void refresh_zone_stat_thresholds(void)
{
	for_each_populated_zone_of(zone, &contig_page_data) {
		int threshold = calculate_normal_threshold(zone);
		for_each_cpu_in(cpu, cpu_online_mask)
			per_cpu_ptr(zone->pageset, cpu)->stat_threshold = static_cast<s8>(threshold);

		/* Below this level the drift could hide a breach of MIN: read exactly. */
		unsigned long max_drift = online_cpus() * static_cast<unsigned long>(threshold);
		unsigned long tolerate_drift = low_wmark_pages(zone) - min_wmark_pages(zone);
		if (max_drift > tolerate_drift)
			zone->percpu_drift_mark = high_wmark_pages(zone) + max_drift;
	}
}

void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate)(struct zone *zone))
{
	for (struct zone *zone = pgdat->node_zones; zone < pgdat->node_zones + MAX_NR_ZONES; zone++) {
		if (!zone->percpu_drift_mark)
			continue;
		int threshold = calculate(zone);
		for_each_cpu_in(cpu, cpu_online_mask)
			per_cpu_ptr(zone->pageset, cpu)->stat_threshold = static_cast<s8>(threshold);
	}
}

unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
	long x = atomic_read(&zone->vm_stat[item]);
	for_each_cpu_in(cpu, cpu_online_mask)
		x += per_cpu_ptr(zone->pageset, cpu)->vm_stat_diff[item];
	return x < 0 ? 0 : static_cast<unsigned long>(x);
}

namespace {

/* Counter in kilobytes. */
unsigned long zk(struct zone *zone, enum zone_stat_item item) { return zone_page_state(zone, item) << 2; }

/* Page reclaim's verdict: scanned six times over what it could reclaim. */
bool zone_all_unreclaimable(struct zone *zone)
{
	unsigned long reclaimable = zone_page_state(zone, NR_ACTIVE_FILE) + zone_page_state(zone, NR_INACTIVE_FILE);
	return zone_page_state(zone, NR_PAGES_SCANNED) >= reclaimable * 6;
}

} // namespace

extern "C" void show_free_areas(unsigned int filter)
{
	unsigned long free_pcp = 0;
	pg_data_t *pgdat;
	unsigned int cpu;

	for_each_online_pgdat(pgdat) {
		for (struct zone &zone : pgdat->node_zones) {
			if (!zone.present_pages)
				continue;
			for_each_online_cpu(cpu)
				free_pcp += static_cast<unsigned long>(per_cpu_ptr(zone.pageset, cpu)->count);
		}
	}

	printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
	       " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
	       " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
	       " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
	       " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
	       " free:%lu free_pcp:%lu free_cma:%lu\n",
	       global_page_state(NR_ACTIVE_ANON), global_page_state(NR_INACTIVE_ANON),
	       global_page_state(NR_ISOLATED_ANON), global_page_state(NR_ACTIVE_FILE),
	       global_page_state(NR_INACTIVE_FILE), global_page_state(NR_ISOLATED_FILE),
	       global_page_state(NR_UNEVICTABLE), global_page_state(NR_FILE_DIRTY), global_page_state(NR_WRITEBACK),
	       global_page_state(NR_UNSTABLE_NFS), global_page_state(NR_SLAB_RECLAIMABLE),
	       global_page_state(NR_SLAB_UNRECLAIMABLE), global_page_state(NR_FILE_MAPPED),
	       global_page_state(NR_SHMEM), global_page_state(NR_PAGETABLE), global_page_state(NR_BOUNCE),
	       global_page_state(NR_FREE_PAGES), free_pcp, global_page_state(NR_FREE_CMA_PAGES));

	for_each_online_pgdat(pgdat) {
		for (struct zone &zone_rec : pgdat->node_zones) {
			struct zone *zone = &zone_rec;
			if (!zone->present_pages)
				continue;
			unsigned long zone_pcp = 0;
			for_each_online_cpu(cpu)
				zone_pcp += static_cast<unsigned long>(per_cpu_ptr(zone->pageset, cpu)->count);
			printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB "
			       "active_file:%lukB inactive_file:%lukB unevictable:%lukB isolated(anon):%lukB "
			       "isolated(file):%lukB present:%lukB managed:%lukB mlocked:%lukB dirty:%lukB "
			       "writeback:%lukB mapped:%lukB shmem:%lukB slab_reclaimable:%lukB "
			       "slab_unreclaimable:%lukB kernel_stack:%lukB pagetables:%lukB unstable:%lukB "
			       "bounce:%lukB free_pcp:%lukB local_pcp:%ukB free_cma:%lukB writeback_tmp:%lukB "
			       "pages_scanned:%lu all_unreclaimable? %s\n",
			       zone->name, zk(zone, NR_FREE_PAGES), min_wmark_pages(zone) << 2, low_wmark_pages(zone) << 2,
			       high_wmark_pages(zone) << 2, zk(zone, NR_ACTIVE_ANON), zk(zone, NR_INACTIVE_ANON),
			       zk(zone, NR_ACTIVE_FILE), zk(zone, NR_INACTIVE_FILE), zk(zone, NR_UNEVICTABLE),
			       zk(zone, NR_ISOLATED_ANON), zk(zone, NR_ISOLATED_FILE), zone->present_pages << 2,
			       zone->managed_pages << 2, zk(zone, NR_MLOCK), zk(zone, NR_FILE_DIRTY), zk(zone, NR_WRITEBACK),
			       zk(zone, NR_FILE_MAPPED), zk(zone, NR_SHMEM), zk(zone, NR_SLAB_RECLAIMABLE),
			       zk(zone, NR_SLAB_UNRECLAIMABLE), zone_page_state(zone, NR_KERNEL_STACK) * 8,
			       zk(zone, NR_PAGETABLE), zk(zone, NR_UNSTABLE_NFS), zk(zone, NR_BOUNCE), zone_pcp << 2,
			       static_cast<unsigned int>(this_cpu_ptr(zone->pageset)->count) << 2,
			       zk(zone, NR_FREE_CMA_PAGES), zk(zone, NR_WRITEBACK_TEMP),
			       zone_page_state(zone, NR_PAGES_SCANNED), zone_all_unreclaimable(zone) ? "yes" : "no");
			printk("lowmem_reserve[]:");
			for (long reserve : zone->lowmem_reserve)
				pr_cont(" %ld", reserve);
			pr_cont("\n");
		}
	}

	for_each_online_pgdat(pgdat) {
		for (struct zone &zone : pgdat->node_zones) {
			if (!zone.present_pages)
				continue;
			unsigned long nr[MAX_ORDER];
			unsigned char types[MAX_ORDER];
			unsigned long flags, total = 0;

			spin_lock_irqsave(&zone.lock, flags);
			for (unsigned int order = 0; order < MAX_ORDER; order++) {
				struct free_area *area = &zone.free_area[order];
				nr[order] = area->nr_free;
				total += nr[order] << order;
				types[order] = 0;
				for (int type = 0; type < MIGRATE_TYPES; type++)
					if (!list_empty(&area->free_list[type]))
						types[order] |= static_cast<unsigned char>(1u << type);
			}
			spin_unlock_irqrestore(&zone.lock, flags);

			static constexpr char type_letters[MIGRATE_TYPES] = { 'U', 'E', 'M', 'R' };
			printk("%s: ", zone.name);
			for (unsigned int order = 0; order < MAX_ORDER; order++) {
				pr_cont("%lu*%lukB ", nr[order], 4UL << order);
				if (!nr[order])
					continue;
				char letters[MIGRATE_TYPES + 1];
				int n = 0;
				for (int type = 0; type < MIGRATE_TYPES; type++)
					if (types[order] & (1u << type))
						letters[n++] = type_letters[type];
				letters[n] = '\0';
				pr_cont("(%s) ", letters);
			}
			pr_cont("= %lukB\n", total << 2);
		}
	}

	printk("%ld total pagecache pages\n", static_cast<long>(global_page_state(NR_FILE_PAGES)));
}
