/*
 * The periodic folding of the memory counters and their /proc files.  Each
 * CPU's worker moves that CPU's differences into the zone and global
 * counters every stat_interval while it finds any; a CPU with nothing to
 * fold parks its worker, and the shepherd, which looks at every parked
 * CPU's differences once an interval, wakes it when some appear.  Readers
 * of "vmstat" and "zoneinfo" thus see counts at most an interval old.
 * Relies on the counters (vmstat.cpp), the zones, workqueues and CPU
 * hot-plug notifications, and /proc's sequence files.
 */
#include <vexor/vmstat.h>

#include <vexor/cpu.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/cpumask.h>
#include <vexor/init.h>
#include <vexor/irqflags.h>
#include <vexor/kernel.h>
#include <vexor/mmzone.h>
#include <vexor/notifier.h>
#include <vexor/percpu.h>
#include <vexor/proc_fs.h>
#include <vexor/seq_file.h>
#include <vexor/slab.h>
#include <vexor/swap.h>
#include <vexor/timer.h>
#include <vexor/workqueue.h>
#include <vexor/writeback.h>
#include <asm/bitops.h>

namespace {

DEFINE_PER_CPU(struct delayed_work, vmstat_work);
/* CPUs whose worker is parked; the shepherd alone wakes them. */
struct cpumask cpu_stat_off;

void vmstat_shepherd(struct work_item *w);
struct delayed_work shepherd;

unsigned long stat_interval(void)
{
	return round_jiffies_relative((unsigned long)sysctl_stat_interval);
}

void vmstat_update(struct work_item *)
{
	if (refresh_cpu_vm_stats()) {
		(void)queue_delayed_work_on((int)smp_processor_id(), system_wq, this_cpu_ptr(&vmstat_work),
					    stat_interval());
		return;
	}
	/* Nothing moved: park until the shepherd sees differences again. */
	set_bit(smp_processor_id(), cpumask_bits(&cpu_stat_off));
}

/* Whether any populated zone of cpu holds a difference not yet folded. */
bool need_update(unsigned int cpu)
{
	struct zone *zone;
	for_each_populated_zone(zone) {
		const struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
		for (s8 d : p->vm_stat_diff)
			if (d)
				return true;
	}
	return false;
}

void vmstat_shepherd(struct work_item *)
{
	get_online_cpus();
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpumask_test_cpu(cpu, &cpu_stat_off) || !need_update(cpu))
			continue;
		if (test_and_clear_bit(cpu, cpumask_bits(&cpu_stat_off)))
			(void)queue_delayed_work_on((int)cpu, system_wq, per_cpu_ptr(&vmstat_work, cpu), 0);
	}
	put_online_cpus();
	(void)schedule_delayed_work(&shepherd, stat_interval());
}

int vmstat_cpuup_callback(struct notifier *, unsigned long action, void *hcpu)
{
	unsigned int cpu = (unsigned int)(uintptr_t)hcpu;
	switch (action) {
	case CPU_ONLINE:
	case CPU_ONLINE_FROZEN:
		refresh_zone_stat_thresholds();
		set_bit(cpu, cpumask_bits(&cpu_stat_off));
		break;
	case CPU_DOWN_PREPARE:
	case CPU_DOWN_PREPARE_FROZEN:
		(void)cancel_delayed_work_sync(per_cpu_ptr(&vmstat_work, cpu));
		clear_bit(cpu, cpumask_bits(&cpu_stat_off));
		break;
	case CPU_DOWN_FAILED:
	case CPU_DOWN_FAILED_FROZEN:
		set_bit(cpu, cpumask_bits(&cpu_stat_off));
		break;
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		refresh_zone_stat_thresholds();
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

constinit struct notifier vmstat_notifier = {.callback = vmstat_cpuup_callback, .next = nullptr, .priority = 0};

/* ---- The files: every one walks the single node's populated zones. ---- */

void *frag_start(struct seq_file *, loff_t *pos)
{
	return *pos ? nullptr : &contig_page_data;
}

void *frag_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

void frag_stop(struct seq_file *, void *) {}

/* print for each populated zone of pgdat, with the zone lock held. */
void walk_zones_in_node(struct seq_file *m, pg_data_t *pgdat,
			void (*print)(struct seq_file *m, pg_data_t *, struct zone *))
{
	for (struct zone &zone : pgdat->node_zones) {
		if (!populated_zone(&zone))
			continue;
		unsigned long flags;
		spin_lock_irqsave(&zone.lock, flags);
		print(m, pgdat, &zone);
		spin_unlock_irqrestore(&zone.lock, flags);
	}
}

void frag_show_print(struct seq_file *m, pg_data_t *pgdat, struct zone *zone)
{
	seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
	for (unsigned int order = 0; order < MAX_ORDER; ++order)
		seq_printf(m, "%6lu ", zone->free_area[order].nr_free);
	seq_putc(m, '\n');
}

int frag_show(struct seq_file *m, void *arg)
{
	walk_zones_in_node(m, static_cast<pg_data_t *>(arg), frag_show_print);
	return 0;
}

const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Reclaimable", "Movable", "Reserve"};

void pagetypeinfo_showfree_print(struct seq_file *m, pg_data_t *pgdat, struct zone *zone)
{
	for (int mtype = 0; mtype < MIGRATE_TYPES; mtype++) {
		seq_printf(m, "Node %4d, zone %8s, type %12s ", pgdat->node_id, zone->name, migratetype_names[mtype]);
		for (unsigned int order = 0; order < MAX_ORDER; ++order) {
			unsigned long freecount = 0;
			const struct list_head *head = &zone->free_area[order].free_list[mtype];
			for (const struct list_head *curr = head->next; curr != head; curr = curr->next)
				freecount++;
			seq_printf(m, "%6lu ", freecount);
		}
		seq_putc(m, '\n');
	}
}

void pagetypeinfo_showblockcount_print(struct seq_file *m, pg_data_t *pgdat, struct zone *zone)
{
	unsigned long count[MIGRATE_TYPES] = {};
	unsigned long end_pfn = zone->zone_start_pfn + zone->spanned_pages;
	for (unsigned long pfn = zone->zone_start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		if (!pfn_valid(pfn))
			continue;
		int mtype = get_pageblock_migratetype(pfn_to_page(pfn));
		if (mtype >= 0 && mtype < MIGRATE_TYPES)
			count[mtype]++;
	}
	seq_printf(m, "Node %d, zone %8s ", pgdat->node_id, zone->name);
	for (unsigned long c : count)
		seq_printf(m, "%12lu ", c);
	seq_putc(m, '\n');
}

int pagetypeinfo_show(struct seq_file *m, void *arg)
{
	pg_data_t *pgdat = static_cast<pg_data_t *>(arg);
	if (!pgdat->node_present_pages)
		return 0;
	seq_printf(m, "Page block order: %d\n", pageblock_order);
	seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
	seq_putc(m, '\n');
	seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
	for (unsigned int order = 0; order < MAX_ORDER; ++order)
		seq_printf(m, "%6d ", order);
	seq_putc(m, '\n');
	walk_zones_in_node(m, pgdat, pagetypeinfo_showfree_print);
	seq_printf(m, "\n%-23s", "Number of blocks type ");
	for (const char *name : migratetype_names)
		seq_printf(m, "%12s ", name);
	seq_putc(m, '\n');
	walk_zones_in_node(m, pgdat, pagetypeinfo_showblockcount_print);
	return 0;
}

void zoneinfo_show_print(struct seq_file *m, pg_data_t *pgdat, struct zone *zone)
{
	seq_printf(m, "Node %d, zone %8s", pgdat->node_id, zone->name);
	seq_printf(m,
		   "\n  pages free     %lu"
		   "\n        min      %lu"
		   "\n        low      %lu"
		   "\n        high     %lu"
		   "\n        scanned  %lu"
		   "\n        spanned  %lu"
		   "\n        present  %lu"
		   "\n        managed  %lu",
		   zone_page_state(zone, NR_FREE_PAGES), min_wmark_pages(zone), low_wmark_pages(zone),
		   high_wmark_pages(zone), zone_page_state(zone, NR_PAGES_SCANNED), zone->spanned_pages,
		   zone->present_pages, zone->managed_pages);
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		seq_printf(m, "\n    %-12s %lu", vmstat_text[i], zone_page_state(zone, (enum zone_stat_item)i));
	seq_printf(m, "\n        protection: (%ld", zone->lowmem_reserve[0]);
	for (int i = 1; i < MAX_NR_ZONES; i++)
		seq_printf(m, ", %ld", zone->lowmem_reserve[i]);
	seq_printf(m, ")\n  pagesets");
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!cpu_online(cpu))
			continue;
		const struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
		seq_printf(m,
			   "\n    cpu: %i"
			   "\n              count: %i"
			   "\n              high:  %i"
			   "\n              batch: %i",
			   (int)cpu, p->count, p->high, p->batch);
		seq_printf(m, "\n  vm stats threshold: %d", p->stat_threshold);
	}
	seq_printf(m,
		   "\n  all_unreclaimable: %u"
		   "\n  start_pfn:         %lu"
		   "\n  inactive_ratio:    %u",
		   !zone_reclaimable(zone), zone->zone_start_pfn, zone->inactive_ratio);
	seq_putc(m, '\n');
}

int zoneinfo_show(struct seq_file *m, void *arg)
{
	walk_zones_in_node(m, static_cast<pg_data_t *>(arg), zoneinfo_show_print);
	return 0;
}

/* "vmstat": a snapshot taken at the start of the sequence, one line per name. */
void *vmstat_start(struct seq_file *m, loff_t *pos)
{
	if (*pos >= (loff_t)NR_VMSTAT_ITEMS)
		return nullptr;
	unsigned long *v = static_cast<unsigned long *>(kmalloc(NR_VMSTAT_ITEMS * sizeof(unsigned long), GFP_KERNEL));
	m->private_data = v;
	if (!v)
		return ERR_PTR<void>(-ENOMEM);
	for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
		v[i] = global_page_state((enum zone_stat_item)i);
	unsigned long *wb = v + NR_VM_ZONE_STAT_ITEMS;
	global_dirty_limits(wb + 1, wb);
	unsigned long *ev = wb + NR_VMSTAT_WRITEBACK_ITEMS;
	all_vm_events(ev);
	/* Sectors to kilobytes. */
	ev[PGPGIN] /= 2;
	ev[PGPGOUT] /= 2;
	return v + *pos;
}

void *vmstat_next(struct seq_file *m, void *, loff_t *pos)
{
	(*pos)++;
	if (*pos >= (loff_t)NR_VMSTAT_ITEMS)
		return nullptr;
	return static_cast<unsigned long *>(m->private_data) + *pos;
}

int vmstat_show(struct seq_file *m, void *arg)
{
	unsigned long *l = static_cast<unsigned long *>(arg);
	unsigned long off = (unsigned long)(l - static_cast<unsigned long *>(m->private_data));
	seq_printf(m, "%s %lu\n", vmstat_text[off], *l);
	return 0;
}

void vmstat_stop(struct seq_file *m, void *)
{
	kfree(m->private_data);
	m->private_data = nullptr;
}

constexpr seq_operations fragmentation_op = {.start = frag_start, .stop = frag_stop, .next = frag_next, .show = frag_show};
constexpr seq_operations pagetypeinfo_op = {
	.start = frag_start, .stop = frag_stop, .next = frag_next, .show = pagetypeinfo_show};
constexpr seq_operations zoneinfo_op = {.start = frag_start, .stop = frag_stop, .next = frag_next, .show = zoneinfo_show};
constexpr seq_operations vmstat_op = {.start = vmstat_start, .stop = vmstat_stop, .next = vmstat_next, .show = vmstat_show};

int buddyinfo_open(struct inode *, struct file *file) { return seq_open(file, &fragmentation_op); }
int pagetypeinfo_open(struct inode *, struct file *file) { return seq_open(file, &pagetypeinfo_op); }
int zoneinfo_open(struct inode *, struct file *file) { return seq_open(file, &zoneinfo_op); }
int vmstat_open(struct inode *, struct file *file) { return seq_open(file, &vmstat_op); }

constexpr file_operations buddyinfo_file_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = buddyinfo_open, .release = seq_release};
constexpr file_operations pagetypeinfo_file_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = pagetypeinfo_open, .release = seq_release};
constexpr file_operations zoneinfo_file_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = zoneinfo_open, .release = seq_release};
constexpr file_operations vmstat_file_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = vmstat_open, .release = seq_release};

int __init setup_vmstat(void)
{
	cpu_maps_update_begin();
	(void)__register_cpu_notifier(&vmstat_notifier);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		INIT_DELAYED_WORK(per_cpu_ptr(&vmstat_work, cpu), vmstat_update);
	/* Every worker starts parked: the shepherd wakes those with something to fold. */
	cpumask_copy(&cpu_stat_off, cpu_online_mask);
	cpu_maps_update_done();
	INIT_DELAYED_WORK(&shepherd, vmstat_shepherd);
	(void)schedule_delayed_work(&shepherd, stat_interval());

	(void)proc_create("buddyinfo", 0444, nullptr, &buddyinfo_file_operations);
	(void)proc_create("pagetypeinfo", 0444, nullptr, &pagetypeinfo_file_operations);
	(void)proc_create("vmstat", 0444, nullptr, &vmstat_file_operations);
	(void)proc_create("zoneinfo", 0444, nullptr, &zoneinfo_file_operations);
	return 0;
}
device_initcall(setup_vmstat);

} // namespace
