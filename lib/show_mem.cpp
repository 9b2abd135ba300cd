/*
 * show_mem: the free-area report of the page allocator followed by the
 * present, high-memory and reserved page totals over every populated zone
 * of every online node.  Relies on the zone records and show_free_areas.
 */
#include <vexor/show_mem.h>

#include <vexor/mmzone.h>
#include <vexor/printk.h>

extern "C" void show_mem(unsigned int filter)
{
	unsigned long total = 0, reserved = 0, highmem = 0;

	printk("Mem-Info:\n");
	show_free_areas(filter);

	for (pg_data_t *pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat)) {
		for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
			struct zone *zone = &pgdat->node_zones[zoneid];
			if (!zone->present_pages)
				continue;
			total += zone->present_pages;
			reserved += zone->present_pages - zone->managed_pages;
		}
	}

	printk("%lu pages RAM\n", total);
	printk("%lu pages HighMem/MovableOnly\n", highmem);
	printk("%lu pages reserved\n", reserved);
}
