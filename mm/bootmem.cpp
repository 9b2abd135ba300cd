/*
 * The boot bitmap allocator's engine: node records on bdata_list sorted by
 * their first pfn, a bitmap per node (bit set = page reserved or
 * allocated), freeing and reserving pfn ranges across nodes, and the
 * first-fit search that packs small allocations into the tail of the
 * previous one's last page.  Also free_bootmem, reserve_bootmem, the pfn
 * limits and the "bootmem_debug" option.  The entry points that need the
 * node records, the object allocator or the page allocator are in
 * bootmem_node.cpp.  Relies on printk and the string library; boot CPU
 * only, unlocked.
 */
#include "bootmem_core.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/printk.h>
#include <vexor/string.h>

namespace {

constexpr unsigned long page_shift = 12;
constexpr unsigned long page_size = 1ul << page_shift;
/* The memory model's reach: 128 sections of 65536 pages. */
constexpr unsigned long memmodel_max_pfn = 128ul << 16;

#ifdef VEXOR_HOST_TEST
extern "C" uintptr_t host_phys_offset;         /* where a host test keeps its "RAM" */
#define BM_PHYS_OFFSET host_phys_offset
#else
#define BM_PHYS_OFFSET 0x80000000u
#endif

void *bm_va(unsigned long pa) { return reinterpret_cast<void *>(pa + BM_PHYS_OFFSET); }
unsigned long pfn_phys(unsigned long pfn) { return pfn << page_shift; }
unsigned long pfn_up(unsigned long x) { return (x + page_size - 1) >> page_shift; }
unsigned long pfn_down(unsigned long x) { return x >> page_shift; }
unsigned long align_up(unsigned long x, unsigned long a) { return (x + a - 1) & ~(a - 1); }

LIST_HEAD(bdata_list);

#define bdebug_as(name, fmt, ...)                                                  \
	do {                                                                           \
		if (bootmem_debug)                                                         \
			printk(KERN_INFO "bootmem::%s " fmt, name, ##__VA_ARGS__);             \
	} while (0)
#define bdebug(fmt, ...) bdebug_as(__func__, fmt, ##__VA_ARGS__)

/* The node number for messages; records outside bootmem_node_data print -1. */
ptrdiff_t bdata_nid(const bootmem_data_t *bdata)
{
	uintptr_t p = reinterpret_cast<uintptr_t>(bdata), first = reinterpret_cast<uintptr_t>(bootmem_node_data);
	if (p < first || p >= first + sizeof(bootmem_node_data))
		return -1;
	return (ptrdiff_t)((p - first) / sizeof(bootmem_data_t));
}

u32 *bitmap_of(const bootmem_data_t *bdata) { return static_cast<u32 *>(bdata->node_bootmem_map); }
bool bit_test(const u32 *map, unsigned long i) { return map[i / 32] >> (i % 32) & 1; }
void bit_set(u32 *map, unsigned long i) { map[i / 32] |= 1u << (i % 32); }
void bit_clear(u32 *map, unsigned long i) { map[i / 32] &= ~(1u << (i % 32)); }

/* First clear bit at or after idx below size, else size. */
unsigned long next_zero_bit(const u32 *map, unsigned long size, unsigned long idx)
{
	while (idx < size) {
		u32 word = ~map[idx / 32] >> (idx % 32);
		if (word) {
			idx += __builtin_ctz(word);
			return idx < size ? idx : size;
		}
		idx = (idx | 31) + 1;
	}
	return size;
}

unsigned long bootmap_bytes(unsigned long pages)
{
	return align_up((pages + 7) / 8, 4);
}

void link_bootmem(bootmem_data_t *bdata)
{
	bootmem_data_t *ent;
	list_for_each_entry(ent, &bdata_list, list) {
		if (bdata->node_min_pfn < ent->node_min_pfn) {
			list_add_tail(&bdata->list, &ent->list);
			return;
		}
	}
	list_add_tail(&bdata->list, &bdata_list);
}

void bm_free(bootmem_data_t *bdata, unsigned long sidx, unsigned long eidx)
{
	bdebug_as("__free", "nid=%td start=%lx end=%lx\n", bdata_nid(bdata), sidx + bdata->node_min_pfn,
	       eidx + bdata->node_min_pfn);
	if (bdata->hint_idx > sidx)
		bdata->hint_idx = sidx;
	u32 *map = bitmap_of(bdata);
	for (unsigned long idx = sidx; idx < eidx; idx++) {
		/* Freeing a free page means two owners thought they had it. */
		BUG_ON(!bit_test(map, idx));
		bit_clear(map, idx);
	}
}

int bm_reserve(bootmem_data_t *bdata, unsigned long sidx, unsigned long eidx, int flags)
{
	bool exclusive = flags & BOOTMEM_EXCLUSIVE;
	bdebug_as("__reserve", "nid=%td start=%lx end=%lx flags=%x\n", bdata_nid(bdata), sidx + bdata->node_min_pfn,
	       eidx + bdata->node_min_pfn, flags);
	u32 *map = bitmap_of(bdata);
	for (unsigned long idx = sidx; idx < eidx; idx++) {
		if (!bit_test(map, idx)) {
			bit_set(map, idx);
			continue;
		}
		if (exclusive) {
			bm_free(bdata, sidx, idx);
			return -EBUSY;
		}
		bdebug_as("__reserve", "silent double reserve of PFN %lx\n", idx + bdata->node_min_pfn);
	}
	return 0;
}

/* Index idx rounded up so that the absolute pfn is a multiple of step. */
unsigned long align_idx(const bootmem_data_t *bdata, unsigned long idx, unsigned long step)
{
	unsigned long base = bdata->node_min_pfn;
	return align_up(base + idx, step) - base;
}

/* Byte offset off rounded up so that the absolute address is aligned. */
unsigned long align_off(const bootmem_data_t *bdata, unsigned long off, unsigned long align)
{
	unsigned long base = pfn_phys(bdata->node_min_pfn);
	return align_up(base + off, align) - base;
}

int __init bootmem_debug_setup(char *)
{
	bootmem_debug = 1;
	return 0;
}

} // namespace

early_param("bootmem_debug", bootmem_debug_setup);

constinit bootmem_data_t bootmem_node_data[1] = {};
unsigned long min_low_pfn;
unsigned long max_low_pfn;
unsigned long max_pfn;
int bootmem_debug;

unsigned long bootmem_bootmap_pages(unsigned long pages)
{
	return pfn_up(bootmap_bytes(pages));
}

unsigned long init_bootmem_core(bootmem_data_t *bdata, unsigned long mapstart, unsigned long start,
				unsigned long end)
{
	if (start > memmodel_max_pfn)
		start = memmodel_max_pfn;
	if (end > memmodel_max_pfn)
		end = memmodel_max_pfn;
	bdata->node_bootmem_map = bm_va(pfn_phys(mapstart));
	bdata->node_min_pfn = start;
	bdata->node_low_pfn = end;
	bdata->last_end_off = 0;
	bdata->hint_idx = 0;
	link_bootmem(bdata);

	/* Everything starts reserved; the caller frees what is RAM. */
	unsigned long mapsize = bootmap_bytes(end - start);
	memset(bdata->node_bootmem_map, 0xff, mapsize);
	bdebug("nid=%td start=%lx map=%lx end=%lx mapsize=%lx\n", bdata_nid(bdata), start, mapstart, end, mapsize);
	return mapsize;
}

int mark_bootmem_node(bootmem_data_t *bdata, unsigned long start, unsigned long end, int reserve, int flags)
{
	bdebug("nid=%td start=%lx end=%lx reserve=%d flags=%x\n", bdata_nid(bdata), start, end, reserve, flags);
	if (start >= end)
		return 0;
	BUG_ON(start < bdata->node_min_pfn || end > bdata->node_low_pfn);
	unsigned long sidx = start - bdata->node_min_pfn, eidx = end - bdata->node_min_pfn;
	if (reserve)
		return bm_reserve(bdata, sidx, eidx, flags);
	bm_free(bdata, sidx, eidx);
	return 0;
}

int mark_bootmem(unsigned long start, unsigned long end, int reserve, int flags)
{
	/* An empty range (a free of less than a page) touches no node. */
	if (start >= end)
		return 0;
	unsigned long pos = start;
	bootmem_data_t *bdata;
	list_for_each_entry(bdata, &bdata_list, list) {
		if (pos < bdata->node_min_pfn || pos >= bdata->node_low_pfn) {
			/* Only the start may lie before the first node that covers it. */
			BUG_ON(pos != start);
			continue;
		}
		unsigned long max = bdata->node_low_pfn < end ? bdata->node_low_pfn : end;
		int err = mark_bootmem_node(bdata, pos, max, reserve, flags);
		if (reserve && err) {
			/* Freeing cannot fail: only a reservation meets a conflict. */
			(void)mark_bootmem(start, pos, 0, 0);
			return err;
		}
		if (max == end)
			return 0;
		pos = bdata->node_low_pfn;
	}
	BUG();
}

void free_bootmem(unsigned long addr, unsigned long size)
{
	/* Freeing cannot fail: only a reservation meets a conflict. */
	(void)mark_bootmem(pfn_up(addr), pfn_down(addr + size), 0, 0);
}

int reserve_bootmem(unsigned long addr, unsigned long size, int flags)
{
	return mark_bootmem(pfn_down(addr), pfn_up(addr + size), 1, flags);
}

void *alloc_bootmem_bdata(bootmem_data_t *bdata, unsigned long size, unsigned long align, unsigned long goal,
			  unsigned long limit)
{
	bdebug("nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n", bdata_nid(bdata), size,
	       pfn_up(size), align, goal, limit);
	BUG_ON(!size);
	BUG_ON(align & (align - 1));
	BUG_ON(limit && goal + size > limit);
	if (!bdata->node_bootmem_map)
		return nullptr;
	/* No alignment asked for: bytes are fine. */
	if (!align)
		align = 1;

	unsigned long min = bdata->node_min_pfn, max = bdata->node_low_pfn;
	goal >>= page_shift;
	limit >>= page_shift;
	if (limit && max > limit)
		max = limit;
	if (max <= min)
		return nullptr;

	unsigned long step = align >> page_shift;
	if (!step)
		step = 1;
	unsigned long start = (goal && min < goal && goal < max) ? align_up(goal, step) : align_up(min, step);
	unsigned long sidx = start - bdata->node_min_pfn, midx = max - bdata->node_min_pfn;
	unsigned long fallback = 0;
	if (bdata->hint_idx > sidx) {
		/* Start at the hint; if that finds nothing, search once from the start. */
		fallback = sidx + 1;
		sidx = align_idx(bdata, bdata->hint_idx, step);
	}

	u32 *map = bitmap_of(bdata);
	for (;;) {
		sidx = align_idx(bdata, next_zero_bit(map, midx, sidx), step);
		unsigned long eidx = sidx + pfn_up(size);
		if (sidx >= midx || eidx > midx) {
			if (!fallback)
				return nullptr;
			sidx = align_idx(bdata, fallback - 1, step);
			fallback = 0;
			continue;
		}

		bool busy = false;
		for (unsigned long i = sidx; i < eidx; i++) {
			if (bit_test(map, i)) {
				unsigned long next = align_idx(bdata, i, step);
				sidx = next == i ? next + step : next;
				busy = true;
				break;
			}
		}
		if (busy)
			continue;

		/* Share the previous allocation's last page when it ends just before. */
		unsigned long start_off;
		if ((bdata->last_end_off & (page_size - 1)) && pfn_down(bdata->last_end_off) + 1 == sidx)
			start_off = align_off(bdata, bdata->last_end_off, align);
		else
			start_off = pfn_phys(sidx);
		bool merge = pfn_down(start_off) < sidx;
		unsigned long end_off = start_off + size;
		bdata->last_end_off = end_off;
		bdata->hint_idx = pfn_up(end_off);

		if (bm_reserve(bdata, pfn_down(start_off) + merge, pfn_up(end_off), BOOTMEM_EXCLUSIVE))
			BUG();
		void *region = bm_va(pfn_phys(bdata->node_min_pfn) + start_off);
		memset(region, 0, size);
		return region;
	}
}

void *alloc_bootmem_core(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit)
{
	bootmem_data_t *bdata;
	list_for_each_entry(bdata, &bdata_list, list) {
		if (goal && bdata->node_low_pfn <= pfn_down(goal))
			continue;
		if (limit && bdata->node_min_pfn >= pfn_down(limit))
			break;
		void *region = alloc_bootmem_bdata(bdata, size, align, goal, limit);
		if (region)
			return region;
	}
	return nullptr;
}
