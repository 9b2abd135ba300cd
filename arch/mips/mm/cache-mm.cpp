/*
 * The page hooks of the cache layer that the fault path and the pinning of
 * user pages call: the flush before the kernel reads an anonymous page
 * through an alias of another colour, the flush of a page becoming
 * executable, and the write-back of a page left cache-dirty when it is
 * next mapped.  Relies on the blasts of c-vtrlstb.cpp and on the
 * colour-matched mappings (asm/highmem.h).
 */
#include <asm/cacheflush.h>
#include <asm/cacheflush-page.h>
#include <asm/highmem.h>
#include <asm/pgtable.h>
#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>

namespace {

constexpr unsigned long page_mask = ~0xfffUL;

bool same_colour(unsigned long a, unsigned long b)
{
	return !((a ^ b) & shm_align_mask);
}

} // namespace

static_assert(PG_dcache_dirty == 9, "the cache-dirty mark is page flag 9");

extern "C" {

void __flush_anon_page(struct page *page, unsigned long vmaddr)
{
	unsigned long addr = (unsigned long)page_address(page);
	if (same_colour(addr, vmaddr))
		return;
	if (page_mapcount(page) && !Page_dcache_dirty(page)) {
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
	if (!page_mapping(page) || !Page_dcache_dirty(page))
		return;
	unsigned long addr = (unsigned long)page_address(page);
	if ((vma->vm_flags & VM_EXEC) || !same_colour(addr, address & page_mask))
		flush_data_cache_page(addr);
	ClearPageDcacheDirty(page);
}

} // extern "C"
