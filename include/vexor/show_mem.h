/*
 * The memory report of the kernel log: show_mem prints the page
 * allocator's state (show_free_areas) and the RAM totals of all zones.
 */
#pragma once

/* Skip zones of nodes without memory in the node set. */
#define SHOW_MEM_FILTER_NODES 0x0001u

#ifdef __cplusplus
extern "C" {
#endif

void show_mem(unsigned int filter);
void show_free_areas(unsigned int filter);

#ifdef __cplusplus
}
#endif
