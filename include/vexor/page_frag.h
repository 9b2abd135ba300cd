/*
 * Page fragment caches: small buffers carved downward from one cached
 * block of pages, for packet heads and data areas that must live in
 * ordinary pages.  The cache pre-charges the block's reference count and
 * keeps a private bias of the references it still owns; each fragment
 * holds one reference, and the block goes back to the page allocator when
 * the last fragment is released.  The owner of a cache keeps it to one
 * user at a time (per CPU, interrupts or softirqs off).
 */
#pragma once

#include <vexor/gfp.h>
#include <vexor/types.h>

struct page_frag_cache {
	void *va;                   /* the current block, NULL before the first use */
	u16 offset;                 /* lowest byte handed out so far */
	u16 size;                   /* 32768 (order 3) or 4096 */
	unsigned int pagecnt_bias;  /* references to the block the cache still owns */
	bool pfmemalloc;            /* the block came from the emergency reserves */
};

#ifdef __cplusplus
extern "C" {
#endif

void *__alloc_page_frag(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask);
void __free_page_frag(void *addr);

#ifdef __cplusplus
}
#endif
