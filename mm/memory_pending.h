/*
 * Services the fault path calls whose owners are not in the tree yet:
 * write-back throttling, the file's modification time (the VFS), swap-in
 * (the swap layer).  Declared with the
 * interfaces their owners provide; the declarations go when the owners' headers land.  The weak
 * definitions in pending_mm.cpp do the little that is true while those
 * layers are missing (no page is on an LRU, in a page cache or in swap)
 * and stop where a call proves one exists.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>
#include <vexor/page-flags.h>
#include <vexor/pagemap.h>
#include <vexor/swap.h>
#include <vexor/writeback.h>

struct address_space;
struct file;
struct mm_struct;
struct page;
struct vm_area_struct;

#ifdef __cplusplus
extern "C" {
#endif

void balance_dirty_pages_ratelimited(struct address_space *mapping);
int file_update_time(struct file *file);

/* Swap: the page of a swap entry in the swap cache, or read in around it; null when none. */
struct page *lookup_swap_cache(unsigned long entry);
struct page *swapin_readahead(unsigned long entry, gfp_t gfp_mask, struct vm_area_struct *vma,
			      unsigned long addr);
/* Whether the page is used by this mapping alone (mapping count and swap count). */
int reuse_swap_page(struct page *page);
void swap_free(unsigned long entry);
int try_to_free_swap(struct page *page);
/* More than half of the swap space is in use. */
bool vm_swap_full(void);
/* The swap cache of the swap area a swap entry belongs to. */
struct address_space *swap_address_space(unsigned long entry);
/* Starts reading a swap entry's page into the swap cache; the page with a reference, or null. */
struct page *read_swap_cache_async(unsigned long entry, gfp_t gfp_mask, struct vm_area_struct *vma,
				   unsigned long addr);
/* Whether a page-cache mapping is a tmpfs file's, whose index may hold swap entries. */
bool shmem_mapping(struct address_space *mapping);

#ifdef __cplusplus
}
#endif
