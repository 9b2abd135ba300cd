/*
 * The engine of the boot bitmap allocator (mm/bootmem.cpp), for the entry
 * points in mm/bootmem_node.cpp and for tests: node set-up, marking and
 * the searches over one node and over the node list.  All pfns and
 * limits are absolute; a limit or goal of 0 means none.
 */
#pragma once

#include <vexor/bootmem.h>

#ifdef __cplusplus
extern "C" {
#endif

extern int bootmem_debug;

/* Bitmap at pfn mapstart covering [start, end), all reserved; linked on the node list. */
unsigned long init_bootmem_core(bootmem_data_t *bdata, unsigned long mapstart, unsigned long start,
				unsigned long end);
/* Frees or reserves the pfns [start, end) across the node list / inside one node. */
[[nodiscard]] int mark_bootmem(unsigned long start, unsigned long end, int reserve, int flags);
[[nodiscard]] int mark_bootmem_node(bootmem_data_t *bdata, unsigned long start, unsigned long end, int reserve,
				    int flags);
/* Zeroed memory from one node / the first node that has it; NULL when none. */
void *alloc_bootmem_bdata(bootmem_data_t *bdata, unsigned long size, unsigned long align, unsigned long goal,
			  unsigned long limit);
void *alloc_bootmem_core(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit);

#ifdef __cplusplus
}
#endif
