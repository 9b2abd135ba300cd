/*
 * memblock: the start-up registry of physical memory.  Two sorted arrays of
 * ranges, "memory" (RAM the firmware reported) and "reserved" (ranges taken
 * out of use), with adding, removing, flag and node changes, a top-down
 * allocator over memory minus reserved, queries, iterators and a dump.
 * Everything runs on the boot CPU before the scheduler starts, unlocked,
 * and is discarded with the start-up code.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

#define INIT_MEMBLOCK_REGIONS 128

/* Node numbers: one node; MAX_NUMNODES stands for "no node given". */
#ifndef MAX_NUMNODES
#define MAX_NUMNODES 1
#endif
#ifndef NUMA_NO_NODE
#define NUMA_NO_NODE (-1)
#endif

/* Region flags. */
#define MEMBLOCK_NONE    0x0ul
#define MEMBLOCK_HOTPLUG 0x1ul
#define MEMBLOCK_MIRROR  0x2ul

/* Upper bounds of a search: 0 means current_limit, ~0 anywhere. */
#define MEMBLOCK_ALLOC_ACCESSIBLE ((phys_addr_t)0)
#define MEMBLOCK_ALLOC_ANYWHERE   ((phys_addr_t)0xffffffffu)

struct memblock_region {
	phys_addr_t base;
	phys_addr_t size;
	unsigned long flags;
	int nid;
};

struct memblock_type {
	unsigned long cnt;        /* regions in use; an empty type holds one of size 0 */
	unsigned long max;        /* capacity of regions */
	phys_addr_t total_size;   /* sum of the sizes */
	struct memblock_region *regions;
};

struct memblock {
	bool bottom_up;           /* always false: the allocator works top-down */
	phys_addr_t current_limit;
	struct memblock_type memory;
	struct memblock_type reserved;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct memblock memblock;
extern struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
extern struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];
extern int memblock_debug;
extern int memblock_can_resize;
extern bool system_has_some_mirror;
extern int memblock_memory_in_slab;
extern int memblock_reserved_in_slab;

[[nodiscard]] int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size, int nid,
				     unsigned long flags);
[[nodiscard]] int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
void __memblock_free_early(phys_addr_t base, phys_addr_t size);
void __memblock_free_late(phys_addr_t base, phys_addr_t size);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_mark_mirror(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid);
const char *memblock_type_name(const struct memblock_type *type);

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
					phys_addr_t end, int nid, unsigned long flags);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
				     int nid, unsigned long flags);
phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
				 unsigned long flags);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
					  phys_addr_t max_addr, int nid);
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				  phys_addr_t max_addr, int nid);

phys_addr_t memblock_phys_mem_size(void);
phys_addr_t memblock_mem_size(unsigned long limit_pfn);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
void memblock_enforce_memory_limit(phys_addr_t limit);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
void memblock_trim_memory(phys_addr_t align);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit(void);
void memblock_allow_resize(void);
phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *addr);
phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *addr);
void __memblock_dump_all(void);

/*
 * Iterators.  The state *idx holds two region indices (low and high word);
 * ~0 starts a backward walk and marks the end of either walk.  type_b, when
 * given, is subtracted from type_a.  nid NUMA_NO_NODE (or, deprecated,
 * MAX_NUMNODES) means any node.
 */
void __next_mem_range(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
		      struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, unsigned long flags, struct memblock_type *type_a,
			  struct memblock_type *type_b, phys_addr_t *out_start, phys_addr_t *out_end,
			  int *out_nid);
void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end);
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
			  int *out_nid);

#ifdef __cplusplus
}
#endif

#define for_each_mem_range(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)             \
	for (i = 0, __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid);    \
	     i != (u64)-1;                                                                      \
	     __next_mem_range(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))

#define for_each_mem_range_rev(i, type_a, type_b, nid, flags, p_start, p_end, p_nid)         \
	for (i = (u64)-1, __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, \
					       p_nid);                                          \
	     i != (u64)-1;                                                                      \
	     __next_mem_range_rev(&i, nid, flags, type_a, type_b, p_start, p_end, p_nid))

#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid)                        \
	for_each_mem_range(i, &memblock.memory, &memblock.reserved, nid, flags, p_start, p_end, p_nid)

#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end, p_nid)                \
	for_each_mem_range_rev(i, &memblock.memory, &memblock.reserved, nid, flags, p_start, p_end, \
			       p_nid)

#define for_each_reserved_mem_region(i, p_start, p_end)                                      \
	for (i = 0, __next_reserved_mem_region(&i, p_start, p_end); i != (u64)-1;                \
	     __next_reserved_mem_region(&i, p_start, p_end))

#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                                \
	for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0;               \
	     __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))

#define for_each_memblock(memblock_type, region)                                             \
	for (region = memblock.memblock_type.regions;                                            \
	     region < (memblock.memblock_type.regions + memblock.memblock_type.cnt); region++)
