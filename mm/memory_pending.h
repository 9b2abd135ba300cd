/*
 * Services the fault path calls whose owners are not in the tree yet:
 * page locking, references, the LRU and dirtying (the page cache), the
 * file's modification time (the VFS), swap-in (the swap layer) and
 * munlock (memory locking).  Declared with the interfaces their owners
 * provide; the declarations go when the owners' headers land.  The weak
 * definitions in pending_mm.cpp do the little that is true while those
 * layers are missing (no page is on an LRU, in a page cache or in swap)
 * and stop where a call proves one exists.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>
#include <vexor/page-flags.h>

struct address_space;
struct file;
struct mm_struct;
struct page;
struct vm_area_struct;

#ifdef __cplusplus
extern "C" {
#endif

/* Sleeps until the page lock is free and takes it. */
void __lock_page(struct page *page);
/* Takes the page lock, or answers 0 for a retry (mmap_sem released unless RETRY_NOWAIT). */
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags);
void unlock_page(struct page *page);
/* Drops a reference, freeing the page with the last one. */
void put_page(struct page *page);
/* A page a fault mapped goes on the active (or, in a locked mapping, unevictable) list. */
void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma);
/* 1 when this call made the page dirty. */
int set_page_dirty(struct page *page);
void balance_dirty_pages_ratelimited(struct address_space *mapping);
void file_update_time(struct file *file);
void munlock_vma_page(struct page *page);
void mlock_vma_page(struct page *page);
/* The page was used: its referenced mark, and the active list on a second use. */
void mark_page_accessed(struct page *page);
/* Moves this CPU's pending LRU additions onto the lists. */
void lru_add_drain(void);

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

#ifdef __cplusplus
}
#endif

static inline bool trylock_page(struct page *page) { return !test_and_set_bit_lock(PG_locked, &page->flags); }

static inline void lock_page(struct page *page)
{
	if (!trylock_page(page))
		__lock_page(page);
}
