/*
 * The page-cache hook of the cache layer: the deferred data-cache flush of
 * page-cache pages (a page written through its direct-mapped address while
 * no address space maps its file is only marked cache-dirty, and written
 * back when it is next mapped, __update_cache).  Relies on the blasts of
 * c-vtrlstb.cpp and on whether a file is mapped (mm_pending.h).
 */
#include <asm/cacheflush.h>
#include <asm/cacheflush-page.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include "mm_pending.h"

extern "C" void __flush_dcache_page(struct page *page)
{
	address_space *mapping = page_mapping(page);
	if (mapping && !mapping_mapped(mapping)) {
		SetPageDcacheDirty(page);
		return;
	}
	flush_data_cache_page((unsigned long)page_address(page));
}
