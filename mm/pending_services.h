/*
 * Services that mm/bootmem_node.cpp and mm/memblock_virt.cpp are written
 * against but that are not in the tree yet: the memory node record, the
 * page descriptors and the hand-over to the buddy allocator, the RAM page
 * count, whether the object allocator is up, and the warning report.
 * Declared with the names their owners provide, so the two files compile;
 * they are not linked into the kernel until these exist.  Each
 * declaration goes when its owner's header lands.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

struct bootmem_data;
struct page;

/*
 * FIXME: the node record belongs to the page-descriptor and zone header;
 * these are the fields the boot allocators use, not its layout.
 */
struct pglist_data {
	struct bootmem_data *bdata;
	unsigned long node_start_pfn;
	int node_id;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct pglist_data contig_page_data;
extern unsigned long totalram_pages;

/* FIXME: inline address arithmetic of the page descriptors once they exist. */
struct page *pfn_to_page(unsigned long pfn);
/* Hands a 2^order block, reserved until now, to the buddy allocator. */
void __free_pages_bootmem(struct page *page, unsigned long pfn, unsigned int order);
void reset_all_zones_managed_pages(void);

bool slab_is_available(void);

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) __printf(3, 4) __cold;
void warn_slowpath_null(const char *file, int line) __cold;

#ifdef __cplusplus
}
#endif

#define NODE_DATA(nid) (&contig_page_data)
