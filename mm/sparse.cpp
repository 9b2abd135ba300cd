/*
 * Memory sections: the table of 128 sections of 256 MiB, marking the ones
 * that registered RAM touches, and giving each present section its memory
 * map (65536 page descriptors) and pageblock bitmap from the boot
 * allocator.  A section's map pointer is stored biased by its first pfn,
 * so that adding a pfn yields the descriptor directly.  Relies on the boot
 * allocator; boot CPU only, unlocked.
 */
#include <vexor/mm_init.h>

#include <vexor/bootmem.h>
#include <vexor/bug.h>
#include <vexor/kernel.h>
#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/panic.h>
#include <vexor/printk.h>

struct mem_section mem_section[NR_MEM_SECTIONS];

namespace {

constexpr unsigned long max_sparsemem_pfn = NR_MEM_SECTIONS * PAGES_PER_SECTION;
constexpr unsigned long goal_16m = 16ul << 20;
constexpr unsigned long memmap_bytes = PAGES_PER_SECTION * sizeof(struct page);

unsigned long sparse_encode_early_nid(int nid)
{
	return static_cast<unsigned long>(nid) << SECTION_NID_SHIFT;
}

/* Biased by the section's first pfn: the coded value plus a pfn is that pfn's descriptor. */
unsigned long sparse_encode_mem_map(struct page *mem_map, unsigned long pnum)
{
	return reinterpret_cast<unsigned long>(mem_map) - section_nr_to_pfn(pnum) * sizeof(struct page);
}

void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn)
{
	bool beyond = *end_pfn > max_sparsemem_pfn;
	/* One warning for the whole boot, whichever end sticks out. */
	WARN_ON_ONCE(beyond);
	if (beyond) {
		*start_pfn = min(*start_pfn, max_sparsemem_pfn);
		*end_pfn = max_sparsemem_pfn;
	}
}

void sparse_init_one_section(struct mem_section *ms, unsigned long pnum, struct page *mem_map,
			     unsigned long *pageblock_bitmap)
{
	ms->section_mem_map &= ~SECTION_MAP_MASK;
	ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP;
	ms->pageblock_flags = pageblock_bitmap;
}

/* One node: all present sections form one run, served by one block of bitmaps. */
void sparse_early_usemaps_alloc_node(unsigned long **usemap_map, unsigned long usemap_count)
{
	unsigned long size = usemap_size();
	unsigned char *usemap = static_cast<unsigned char *>(
		__alloc_bootmem_node_nopanic(NODE_DATA(0), size * usemap_count, 64, goal_16m));
	if (!usemap) {
		pr_warn("%s: allocation failed\n", "sparse_early_usemaps_alloc_node");
		return;
	}
	for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++) {
		if (!present_section(__nr_to_section(pnum)))
			continue;
		usemap_map[pnum] = reinterpret_cast<unsigned long *>(usemap);
		usemap += size;
	}
}

} // namespace

unsigned long __section_nr(struct mem_section *ms)
{
	return static_cast<unsigned long>(ms - mem_section);
}

struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
	coded_mem_map &= SECTION_MAP_MASK;
	return reinterpret_cast<struct page *>(coded_mem_map) + section_nr_to_pfn(pnum);
}

unsigned long usemap_size(void)
{
	return SECTION_BLOCKFLAGS_BITS / 8;
}

void memory_present(int nid, unsigned long start, unsigned long end)
{
	mminit_validate_memmodel_limits(&start, &end);
	for (unsigned long pfn = start & PAGE_SECTION_MASK; pfn < end; pfn += PAGES_PER_SECTION) {
		struct mem_section *ms = __pfn_to_section(pfn);
		if (!ms->section_mem_map)
			ms->section_mem_map = sparse_encode_early_nid(nid) | SECTION_MARKED_PRESENT;
	}
}

void sparse_init(void)
{
	unsigned long size = sizeof(unsigned long *) * NR_MEM_SECTIONS;
	unsigned long **usemap_map = static_cast<unsigned long **>(__alloc_bootmem_nopanic(size, 64, goal_16m));
	if (!usemap_map)
		panic("can not allocate usemap_map\n");
	for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++)
		usemap_map[pnum] = nullptr;

	unsigned long count = 0;
	for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++)
		count += present_section(__nr_to_section(pnum));
	if (count)
		sparse_early_usemaps_alloc_node(usemap_map, count);

	for (unsigned long pnum = 0; pnum < NR_MEM_SECTIONS; pnum++) {
		struct mem_section *ms = __nr_to_section(pnum);
		if (!present_section(ms))
			continue;
		unsigned long *usemap = usemap_map[pnum];
		if (!usemap) {
			/* Without a bitmap the section cannot hold pageblocks: it is lost. */
			ms->section_mem_map = 0;
			continue;
		}
		struct page *map = static_cast<struct page *>(
			__alloc_bootmem_node_high(NODE_DATA(0), memmap_bytes, PAGE_SIZE, goal_16m));
		if (!map) {
			pr_err("%s: sparsemem memory map backing failed some memory will not be available.\n",
			       "sparse_early_mem_map_alloc");
			ms->section_mem_map = 0;
			continue;
		}
		sparse_init_one_section(ms, pnum, map, usemap);
	}
	free_bootmem(__pa(usemap_map), size);
}
