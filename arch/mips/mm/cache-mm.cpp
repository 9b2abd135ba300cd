/*
 * The page-cache hooks of the cache layer: the deferred data-cache flush of
 * page-cache pages (a page written through its direct-mapped address while
 * no address space maps its file is only marked cache-dirty, and written
 * back when it is next mapped), and the flushes before the kernel reads an
 * anonymous page or a page becomes executable.  Relies on the blasts of
 * c-vtrlstb.cpp and on the memory-management services of mm_pending.h.
 */
#include <asm/cacheflush.h>
#include <asm/cacheflush-page.h>
#include <vexor/bitops.h>
#include <vexor/mm_types.h>
#include "mm_pending.h"

namespace {

constexpr unsigned long page_mask = ~0xfffUL;

bool same_colour(unsigned long a, unsigned long b)
{
	return !((a ^ b) & shm_align_mask);
}

} // namespace

extern "C" {

void __flush_dcache_page(struct page *page)
{
	address_space *mapping = page_mapping(page);
	if (mapping && !mapping_mapped(mapping)) {
		set_bit(PG_dcache_dirty, pending_page_flags(page));
		return;
	}
	flush_data_cache_page((unsigned long)page_address(page));
}

void __flush_anon_page(struct page *page, unsigned long vmaddr)
{
	unsigned long addr = (unsigned long)page_address(page);
	if (same_colour(addr, vmaddr))
		return;
	if (page_mapcount(page) && !test_bit(PG_dcache_dirty, pending_page_flags(page))) {
		void *kaddr = kmap_coherent(page, vmaddr);
		flush_data_cache_page((unsigned long)kaddr);
		kunmap_coherent();
	} else {
		flush_data_cache_page(addr);
	}
}

void __flush_icache_page(vm_area_struct *, struct page *page)
{
	flush_data_cache_page((unsigned long)page_address(page));
}

void __update_cache(vm_area_struct *vma, unsigned long address, unsigned long pte)
{
	unsigned long pfn = pte >> PFN_SHIFT;
	if (!pfn_valid(pfn))
		return;
	struct page *page = pfn_to_page(pfn);
	if (!page_mapping(page) || !test_bit(PG_dcache_dirty, pending_page_flags(page)))
		return;
	unsigned long addr = (unsigned long)page_address(page);
	if ((vma->vm_flags & VM_EXEC) || !same_colour(addr, address & page_mask))
		flush_data_cache_page(addr);
	clear_bit(PG_dcache_dirty, pending_page_flags(page));
}

} // extern "C"
