/*
 * Services of the memory-management and task layers that the per-page
 * cache flushes, the cacheflush system call and the TLB load are written
 * against but that are not in the tree yet: the page descriptors and their
 * mappings, the page map of memory sections, the colour-matched temporary
 * mappings, page-fault disabling and the current task's address spaces.
 * Declared with the interfaces their owners provide; each declaration goes
 * when the real header lands.  Code using them is not linked until then.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/mm_types.h>

struct page;
struct address_space;

#ifdef __cplusplus
extern "C" {
#endif

struct address_space *page_mapping(struct page *page);
/* Whether any address space maps the file (its tree of memory areas is not empty). */
int mapping_mapped(struct address_space *mapping);
int page_mapcount(struct page *page);
/* FIXME: &page->flags once the page descriptor exists. */
unsigned long *pending_page_flags(struct page *page);
void *page_address(const struct page *page);
int pfn_valid(unsigned long pfn);
struct page *pfn_to_page(unsigned long pfn);

void *kmap_coherent(struct page *page, unsigned long addr);
void kunmap_coherent(void);
void pagefault_disable(void);
void pagefault_enable(void);

/* FIXME: current->mm and current->active_mm once the task record exists. */
struct mm_struct *pending_current_mm(void);
struct mm_struct *pending_current_active_mm(void);

#ifdef __cplusplus
}
#endif

/* The architecture-private page flag: written through the direct map, not yet written back. */
#define PG_dcache_dirty 9

/* Page-table entry bits. */
#define _PAGE_PRESENT 0x1UL
#define _PAGE_VALID   0x40UL
#define PFN_SHIFT     11

/* The entry of addr in mm's tables, or null without a table (two levels: 10 + 10 bits). */
static inline unsigned long *pending_pte_lookup(struct mm_struct *mm, unsigned long addr)
{
	unsigned long *table = (unsigned long *)mm->pgd[addr >> 22];
	return table ? &table[(addr >> 12) & 0x3ff] : nullptr;
}
