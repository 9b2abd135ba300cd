/*
 * The cache layer's page-cache hooks: file systems and the block layer call
 * __flush_dcache_page after writing a page-cache page through the kernel,
 * the pinning of user pages calls __flush_anon_page before reading one, the
 * fault path calls __update_cache after installing a page-table entry.
 * Apart from asm/cacheflush.h because they take page descriptors.
 */
#pragma once

struct page;
struct vm_area_struct;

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
