/*
 * The boot-time bitmap allocator: one bit per page frame of a node, set
 * while the page is reserved or allocated.  The architecture set-up
 * creates the bitmap, frees the RAM, re-reserves what is in use and
 * allocates from it until memory initialisation hands every free page to
 * the buddy allocator (free_all_bootmem).  Boot CPU only, unlocked.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/list.h>
#include <vexor/types.h>

/* flags of reserve_bootmem: fail with -EBUSY if any page is already reserved. */
#define BOOTMEM_DEFAULT   0
#define BOOTMEM_EXCLUSIVE (1 << 0)

struct pglist_data;

typedef struct bootmem_data {
	unsigned long node_min_pfn;   /* first pfn covered */
	unsigned long node_low_pfn;   /* end pfn */
	void *node_bootmem_map;       /* bit i: page node_min_pfn + i, 1 = in use */
	unsigned long last_end_off;   /* byte offset just past the last allocation */
	unsigned long hint_idx;       /* bit index where the next search starts */
	struct list_head list;        /* on bdata_list, by node_min_pfn */
} bootmem_data_t;

#ifdef __cplusplus
extern "C" {
#endif

extern bootmem_data_t bootmem_node_data[1];
extern unsigned long min_low_pfn;
extern unsigned long max_low_pfn;
extern unsigned long max_pfn;

unsigned long bootmem_bootmap_pages(unsigned long pages);
unsigned long init_bootmem_node(struct pglist_data *pgdat, unsigned long freepfn, unsigned long startpfn,
				unsigned long endpfn);
unsigned long init_bootmem(unsigned long start, unsigned long pages);
unsigned long free_all_bootmem(void);
void free_bootmem(unsigned long addr, unsigned long size);
void free_bootmem_node(struct pglist_data *pgdat, unsigned long addr, unsigned long size);
void free_bootmem_late(unsigned long addr, unsigned long size);
[[nodiscard]] int reserve_bootmem(unsigned long addr, unsigned long size, int flags);
[[nodiscard]] int reserve_bootmem_node(struct pglist_data *pgdat, unsigned long addr, unsigned long size,
				       int flags);

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
			   unsigned long goal);
void *__alloc_bootmem_node_nopanic(struct pglist_data *pgdat, unsigned long size, unsigned long align,
				   unsigned long goal);
void *__alloc_bootmem_node_high(struct pglist_data *pgdat, unsigned long size, unsigned long align,
				unsigned long goal);
void *__alloc_bootmem_low_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
			       unsigned long goal);

#ifdef __cplusplus
}
#endif
