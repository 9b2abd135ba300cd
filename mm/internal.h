/*
 * The buddy allocator's internals shared with the rest of the memory
 * code: merging a freed block into its zone, the free path for blocks of
 * order > 0, the bad-page report, and the free-block isolation and
 * pageblock queries.
 */
#pragma once

#include <vexor/types.h>

struct page;
struct zone;

#ifdef __cplusplus
extern "C" {
#endif

/* Merges the block into the zone's free lists; zone lock held, interrupts off. */
void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
		     int migratetype);
void __free_pages_ok(struct page *page, unsigned int order);
void bad_page(struct page *page, const char *reason, unsigned long bad_flags);

/* Zone lock held. */
unsigned long __isolate_free_page(struct page *page, unsigned int order);
unsigned long split_free_page(struct page *page);
bool has_unmovable_pages(struct zone *zone, struct page *page, int count, bool skip_hwpoisoned);
bool is_pageblock_removable_nolock(struct page *page);

#ifdef __cplusplus
}
#endif
