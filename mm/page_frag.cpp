/*
 * Page fragment caches: fragments are carved from the end of a cached
 * order-3 block (or a single page when none is available) towards its
 * start.  The block's reference count is charged with one reference per
 * byte of the block at refill, and the cache tracks how many of those it
 * still owns (pagecnt_bias), so handing out a fragment touches no shared
 * state.  When the block is exhausted the cache drops its remaining
 * references at once: if that was the last, every fragment is already
 * back and the block is reused; otherwise its fragments now own it.
 * Relies on the buddy allocator.
 */
#include <vexor/page_frag.h>

#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <asm/page.h>

#include "internal.h"

namespace {

constexpr unsigned int PAGE_FRAG_CACHE_MAX_ORDER = 3;
constexpr unsigned int PAGE_FRAG_CACHE_MAX_SIZE = PAGE_SIZE << PAGE_FRAG_CACHE_MAX_ORDER;

struct page *page_frag_refill(struct page_frag_cache *nc, gfp_t gfp_mask)
{
	gfp_t gfp = gfp_mask | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
	struct page *page = alloc_pages(gfp, PAGE_FRAG_CACHE_MAX_ORDER);

	nc->size = static_cast<u16>(page ? PAGE_FRAG_CACHE_MAX_SIZE : PAGE_SIZE);
	if (unlikely(!page))
		page = alloc_pages(gfp_mask, 0);
	nc->va = page ? page_address(page) : nullptr;
	return page;
}

} // namespace

void *__alloc_page_frag(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask)
{
	struct page *page;
	int offset;

	if (unlikely(!nc->va)) {
refill:
		page = page_frag_refill(nc, gfp_mask);
		if (!page)
			return nullptr;
		unsigned int size = nc->size;
		/* One reference per possible fragment: nothing per fragment touches the count. */
		atomic_add(static_cast<int>(size - 1), &page->_count);
		nc->pfmemalloc = page->index == static_cast<unsigned long>(-1);
		nc->pagecnt_bias = size;
		nc->offset = static_cast<u16>(size);
	}

	offset = static_cast<int>(nc->offset) - static_cast<int>(fragsz);
	if (unlikely(offset < 0)) {
		page = virt_to_page(nc->va);
		if (!atomic_sub_and_test(static_cast<int>(nc->pagecnt_bias), &page->_count))
			goto refill;

		/* Every fragment is back: start the same block over. */
		unsigned int size = nc->size;
		atomic_set(&page->_count, static_cast<int>(size));
		nc->pagecnt_bias = size;
		offset = static_cast<int>(size) - static_cast<int>(fragsz);
	}

	nc->pagecnt_bias--;
	nc->offset = static_cast<u16>(offset);
	return static_cast<char *>(nc->va) + offset;
}

void __free_page_frag(void *addr)
{
	struct page *page = compound_head(virt_to_page(addr));

	if (unlikely(put_page_testzero(page)))
		__free_pages_ok(page, compound_order(page));
}
