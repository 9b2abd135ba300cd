/*
 * Memory counters: the per-zone and global page counters, kept as one
 * signed byte per CPU per zone per counter that reaches the shared atomic
 * counters only when it passes the CPU's threshold, and the per-CPU event
 * counters.  Relies on the zone records and page sets of mmzone.h and on
 * the per-CPU areas.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/irqflags.h>
#include <vexor/mmzone.h>
#include <vexor/percpu.h>
#include <vexor/types.h>
#include <asm/atomic.h>

struct page;

enum vm_event_item {
	PGPGIN,
	PGPGOUT,
	PSWPIN,
	PSWPOUT,
	PGALLOC_NORMAL,
	PGALLOC_MOVABLE,
	PGFREE,
	PGACTIVATE,
	PGDEACTIVATE,
	PGFAULT,
	PGMAJFAULT,
	PGREFILL_NORMAL,
	PGREFILL_MOVABLE,
	PGSTEAL_KSWAPD_NORMAL,
	PGSTEAL_KSWAPD_MOVABLE,
	PGSTEAL_DIRECT_NORMAL,
	PGSTEAL_DIRECT_MOVABLE,
	PGSCAN_KSWAPD_NORMAL,
	PGSCAN_KSWAPD_MOVABLE,
	PGSCAN_DIRECT_NORMAL,
	PGSCAN_DIRECT_MOVABLE,
	PGSCAN_DIRECT_THROTTLE,
	PGINODESTEAL,
	SLABS_SCANNED,
	KSWAPD_INODESTEAL,
	KSWAPD_LOW_WMARK_HIT_QUICKLY,
	KSWAPD_HIGH_WMARK_HIT_QUICKLY,
	PAGEOUTRUN,
	ALLOCSTALL,
	PGROTATED,
	DROP_PAGECACHE,
	DROP_SLAB,
	UNEVICTABLE_PGCULLED,
	UNEVICTABLE_PGSCANNED,
	UNEVICTABLE_PGRESCUED,
	UNEVICTABLE_PGMLOCKED,
	UNEVICTABLE_PGMUNLOCKED,
	UNEVICTABLE_PGCLEARED,
	UNEVICTABLE_PGSTRANDED,
	NR_VM_EVENT_ITEMS
};

/* The two writeback thresholds listed after the zone counters. */
#define NR_VMSTAT_WRITEBACK_ITEMS 2
#define NR_VMSTAT_ITEMS (NR_VM_ZONE_STAT_ITEMS + NR_VMSTAT_WRITEBACK_ITEMS + NR_VM_EVENT_ITEMS)

struct vm_event_state {
	u32 event[NR_VM_EVENT_ITEMS];
};

DECLARE_PER_CPU(struct vm_event_state, vm_event_states);

#ifdef __cplusplus
extern "C" {
#endif

extern atomic_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
extern const char *const vmstat_text[NR_VMSTAT_ITEMS];
extern int sysctl_stat_interval;

void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void inc_zone_state(struct zone *zone, enum zone_stat_item item);
void dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);

int refresh_cpu_vm_stats(void);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset);
void all_vm_events(unsigned long *ret);
void vm_events_fold_cpu(int cpu);

void refresh_zone_stat_thresholds(void);
void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate)(struct zone *zone));
int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);

unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item);

#ifdef __cplusplus
}
#endif

/* Drift may carry a stored value below zero: readers see 0 then. */
static inline unsigned long global_page_state(enum zone_stat_item item)
{
	int x = atomic_read(&vm_stat[item]);
	return x < 0 ? 0 : static_cast<unsigned long>(x);
}

static inline unsigned long zone_page_state(struct zone *zone, enum zone_stat_item item)
{
	int x = atomic_read(&zone->vm_stat[item]);
	return x < 0 ? 0 : static_cast<unsigned long>(x);
}

static inline void __mod_zone_freepage_state(struct zone *zone, int nr_pages, int migratetype)
{
	(void)migratetype;
	__mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
}

/* Event counts are per CPU and only summed by readers; __ forms with interrupts off. */
static inline void __count_vm_events(enum vm_event_item item, long delta)
{
	this_cpu_ptr(&vm_event_states)->event[item] += static_cast<u32>(delta);
}

static inline void __count_vm_event(enum vm_event_item item)
{
	__count_vm_events(item, 1);
}

static inline void count_vm_events(enum vm_event_item item, long delta)
{
	unsigned long flags;
	local_irq_save(flags);
	__count_vm_events(item, delta);
	local_irq_restore(flags);
}

static inline void count_vm_event(enum vm_event_item item)
{
	count_vm_events(item, 1);
}

/* The per-zone events: the Normal entry plus the zone's index. */
#define __count_zone_vm_events(item, zone, delta) \
	__count_vm_events(static_cast<enum vm_event_item>(item##_NORMAL + zone_idx(zone)), (delta))
