/*
 * Swap services tmpfs calls whose owner (the swap layer) is not in the
 * tree yet.  The weak definitions in pending_mm.cpp say that no swap area
 * exists: no slot is ever handed out, so no page-cache slot ever holds a
 * swap entry, and the calls that need one stop the system.
 */
#pragma once

#include <vexor/types.h>

struct page;
struct writeback_control;

#ifdef __cplusplus
extern "C" {
#endif

/* Pages of swap space configured; 0 while no area is active. */
extern long total_swap_pages;
/* A free slot as a swap entry, or 0 when none. */
unsigned long get_swap_page(void);
/* Gives back a slot that get_swap_page handed out and nothing used. */
void swapcache_free(unsigned long entry);
/* Marks the slot as owned by a tmpfs file. */
void swap_shmem_alloc(unsigned long entry);
[[nodiscard]] int add_to_swap_cache(struct page *page, unsigned long entry, gfp_t gfp_mask);
void delete_from_swap_cache(struct page *page);
void free_swap_and_cache(unsigned long entry);
/* Users of the page's swap slot. */
int page_swapcount(struct page *page);
[[nodiscard]] int swap_writepage(struct page *page, struct writeback_control *wbc);

#ifdef __cplusplus
}
#endif
