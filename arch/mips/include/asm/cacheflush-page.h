/*
 * The cache layer's page-cache hooks: file systems and the block layer call
 * __flush_dcache_page after writing a page-cache page through the kernel,
 * the pinning of user pages calls __flush_anon_page before reading one, the
 * fault path calls __update_cache after installing a page-table entry.
 * Apart from asm/cacheflush.h because they take page descriptors.
 */
#pragma once

#include <vexor/bitops.h>
#include <vexor/mm_types.h>
#include <vexor/page-flags.h>

struct vm_area_struct;

/*
 * The architecture-private page flag: the kernel wrote this page-cache
 * page through its direct-mapped address and the data cache has not been
 * written back since.  Changed only with atomic bit operations.
 */
#define PG_dcache_dirty PG_arch_1

#ifdef __cplusplus
static inline bool Page_dcache_dirty(const struct page *page)
{
	return (page->flags >> PG_dcache_dirty) & 1;
}

static inline void SetPageDcacheDirty(struct page *page)
{
	set_bit(PG_dcache_dirty, &page->flags);
}

static inline void ClearPageDcacheDirty(struct page *page)
{
	clear_bit(PG_dcache_dirty, &page->flags);
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

void __flush_dcache_page(struct page *page);
void __flush_anon_page(struct page *page, unsigned long vmaddr);
void __flush_icache_page(struct vm_area_struct *vma, struct page *page);
void __update_cache(struct vm_area_struct *vma, unsigned long address, unsigned long pte);

#ifdef __cplusplus
}
#endif
