/*
 * The boot bitmap allocator's entry points that reach beyond its engine:
 * set-up and marking through the memory node record, the allocation
 * entry points (which switch to the object allocator once it is up), the
 * late free and the final hand-over of every free page to the buddy
 * allocator (free_all_bootmem).  Relies on the engine in bootmem.cpp and
 * on the node record and page descriptors (mmzone.h) and the buddy
 * allocator's boot entry points (mm_init.h); boot CPU only, unlocked.
 */
#include "bootmem_core.h"

#include <vexor/mm_init.h>
#include <vexor/mmzone.h>

#include <vexor/bug.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/slab.h>

namespace {

constexpr unsigned long page_shift = 12;
constexpr unsigned long page_size = 1ul << page_shift;
/* Limit of the "low" variants: all of the 32-bit physical space. */
constexpr unsigned long low_address_limit = 0xffffffffu;
/* A node reaching above this pfn first tries its own bitmap without goal or limit. */
constexpr unsigned long high_node_pfn = 0x100000;

#ifdef VEXOR_HOST_TEST
extern "C" uintptr_t host_phys_offset;
#define BM_PHYS_OFFSET host_phys_offset
#else
#define BM_PHYS_OFFSET 0x80000000u
#endif

unsigned long pfn_up(unsigned long x) { return (x + page_size - 1) >> page_shift; }
unsigned long pfn_down(unsigned long x) { return x >> page_shift; }

#define bdebug(fmt, ...)                                                           \
	do {                                                                           \
		if (bootmem_debug)                                                         \
			printk(KERN_INFO "bootmem::%s " fmt, __func__, ##__VA_ARGS__);         \
	} while (0)

/* Once the object allocator is up, boot allocations come from it (warned once per site). */
#define return_kzalloc_if_slab_up(size)                                            \
	do {                                                                           \
		if (slab_is_available()) {                                                 \
			static bool warned_;                                                   \
			if (!warned_) {                                                        \
				warned_ = true;                                                    \
				warn_slowpath_null("mm/bootmem", __LINE__);                      \
			}                                                                      \
			return kmalloc(size, __GFP_ZERO);                                       \
		}                                                                          \
	} while (0)

ptrdiff_t bdata_nid(const bootmem_data_t *bdata)
{
	uintptr_t p = reinterpret_cast<uintptr_t>(bdata), first = reinterpret_cast<uintptr_t>(bootmem_node_data);
	if (p < first || p >= first + sizeof(bootmem_node_data))
		return -1;
	return (ptrdiff_t)((p - first) / sizeof(bootmem_data_t));
}

void *nopanic_core(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit)
{
	for (;;) {
		void *ptr = alloc_bootmem_core(size, align, goal, limit);
		if (ptr || !goal)
			return ptr;
		goal = 0;
	}
}

void *alloc_or_panic(void *ptr, unsigned long size)
{
	if (ptr)
		return ptr;
	printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of memory");
}

/* The node first, then every node; then both again without the goal. */
void *node_nopanic_core(pglist_data *pgdat, unsigned long size, unsigned long align, unsigned long goal,
			unsigned long limit)
{
	for (;;) {
		if (limit && goal + size > limit)
			limit = 0;
		void *ptr = alloc_bootmem_bdata(pgdat->bdata, size, align, goal, limit);
		if (ptr)
			return ptr;
		ptr = alloc_bootmem_core(size, align, goal, limit);
		if (ptr || !goal)
			return ptr;
		goal = 0;
	}
}

unsigned long free_all_bootmem_core(bootmem_data_t *bdata)
{
	if (!bdata->node_bootmem_map)
		return 0;
	const u32 *map = static_cast<const u32 *>(bdata->node_bootmem_map);
	unsigned long start = bdata->node_min_pfn, end = bdata->node_low_pfn, count = 0;
	bdebug("nid=%td start=%lx end=%lx\n", bdata_nid(bdata), start, end);

	while (start < end) {
		unsigned long idx = start - bdata->node_min_pfn, shift = idx & 31;
		/* 32 pages from start, 1 = free. */
		u32 vec = ~map[idx / 32];
		if (shift) {
			vec >>= shift;
			/*
			 * Fill from the next word whenever the node goes on into it:
			 * with a first pfn that is not 32-aligned the walk steps by
			 * absolute pfns, and pages of that word would be skipped.
			 * Bits past the node's end are set, so nothing extra is freed.
			 */
			if ((idx | 31) + 1 < end - bdata->node_min_pfn)
				vec |= ~map[idx / 32 + 1] << (32 - shift);
		}
		if ((start & 31) == 0 && vec == ~0u) {
			__free_pages_bootmem(pfn_to_page(start), start, 5);
			count += 32;
			start += 32;
		} else {
			unsigned long cur = start;
			start = (start + 32) & ~31ul;
			for (; vec && cur != start; vec >>= 1, cur++)
				if (vec & 1) {
					__free_pages_bootmem(pfn_to_page(cur), cur, 0);
					count++;
				}
		}
	}

	/* The bitmap's own pages go too; the node has no bitmap from now on. */
	unsigned long map_pfn = (reinterpret_cast<uintptr_t>(bdata->node_bootmem_map) - BM_PHYS_OFFSET) >> page_shift;
	unsigned long pages = bootmem_bootmap_pages(bdata->node_low_pfn - bdata->node_min_pfn);
	count += pages;
	for (unsigned long i = 0; i < pages; i++)
		__free_pages_bootmem(pfn_to_page(map_pfn + i), map_pfn + i, 0);
	bdata->node_bootmem_map = nullptr;

	bdebug("nid=%td released=%lx\n", bdata_nid(bdata), count);
	return count;
}

} // namespace

unsigned long init_bootmem_node(struct pglist_data *pgdat, unsigned long freepfn, unsigned long startpfn,
				unsigned long endpfn)
{
	return init_bootmem_core(pgdat->bdata, freepfn, startpfn, endpfn);
}

unsigned long init_bootmem(unsigned long start, unsigned long pages)
{
	max_low_pfn = pages;
	min_low_pfn = start;
	return init_bootmem_core(NODE_DATA(0)->bdata, start, 0, pages);
}

void free_bootmem_node(struct pglist_data *pgdat, unsigned long addr, unsigned long size)
{
	/* Freeing cannot fail: only a reservation meets a conflict. */
	(void)mark_bootmem_node(pgdat->bdata, pfn_up(addr), pfn_down(addr + size), 0, 0);
}

int reserve_bootmem_node(struct pglist_data *pgdat, unsigned long addr, unsigned long size, int flags)
{
	return mark_bootmem_node(pgdat->bdata, pfn_down(addr), pfn_up(addr + size), 1, flags);
}

void free_bootmem_late(unsigned long addr, unsigned long size)
{
	for (unsigned long cursor = pfn_up(addr), end = pfn_down(addr + size); cursor < end; cursor++) {
		__free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
		totalram_pages++;
	}
}

unsigned long free_all_bootmem(void)
{
	reset_all_zones_managed_pages();
	/* One node: its record is bootmem_node_data[0] (unused records have no bitmap). */
	unsigned long total = 0;
	for (bootmem_data_t &bdata : bootmem_node_data)
		total += free_all_bootmem_core(&bdata);
	totalram_pages += total;
	return total;
}

void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	return_kzalloc_if_slab_up(size);
	return nopanic_core(size, align, goal, 0);
}

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
	return_kzalloc_if_slab_up(size);
	return alloc_or_panic(nopanic_core(size, align, goal, 0), size);
}

void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	return_kzalloc_if_slab_up(size);
	return nopanic_core(size, align, goal, low_address_limit);
}

void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal)
{
	return_kzalloc_if_slab_up(size);
	return alloc_or_panic(nopanic_core(size, align, goal, low_address_limit), size);
}

void *__alloc_bootmem_node_nopanic(struct pglist_data *pgdat, unsigned long size, unsigned long align,
				   unsigned long goal)
{
	return_kzalloc_if_slab_up(size);
	return node_nopanic_core(pgdat, size, align, goal, 0);
}

void *__alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
			   unsigned long goal)
{
	return_kzalloc_if_slab_up(size);
	return alloc_or_panic(node_nopanic_core(pgdat, size, align, goal, 0), size);
}

void *__alloc_bootmem_low_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
			       unsigned long goal)
{
	return_kzalloc_if_slab_up(size);
	return alloc_or_panic(node_nopanic_core(pgdat, size, align, goal, low_address_limit), size);
}

void *__alloc_bootmem_node_high(struct pglist_data *pgdat, unsigned long size, unsigned long align,
				unsigned long goal)
{
	return_kzalloc_if_slab_up(size);
	if (pgdat->bdata->node_low_pfn > high_node_pfn) {
		void *ptr = alloc_bootmem_bdata(pgdat->bdata, size, align, 0, 0);
		if (ptr)
			return ptr;
	}
	return __alloc_bootmem_node(pgdat, size, align, goal);
}
