/*
 * Scatterlist tables, their page iterator and the mapping iterator that
 * gives the CPU the data page piece by page piece, and the copies between
 * a list and a flat buffer built on it.  Tables are allocated as one chunk
 * (a page for exactly SG_MAX_SINGLE_ALLOC entries, the sized slab caches
 * below that); walks and frees follow chain links between arrays.  Every
 * page frame is permanently mapped, so "mapping" a piece is its direct
 * address, with page faults disabled for the atomic form.
 *
 * Relies on the page and slab allocators and the direct mapping.
 */
#include <vexor/scatterlist.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/kernel.h>
#include <vexor/mmzone.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/uaccess.h>

namespace {

/* Page frames an entry's data touches, counted from the frame of its page. */
unsigned int sg_page_count(const struct scatterlist *sg)
{
	return static_cast<unsigned int>(DIV_ROUND_UP(static_cast<unsigned long>(sg->offset) + sg->length,
						      PAGE_SIZE));
}

struct scatterlist *sg_kmalloc(unsigned int nents, gfp_t gfp)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		return reinterpret_cast<struct scatterlist *>(__get_free_page(gfp));
	return static_cast<struct scatterlist *>(kmalloc(nents * sizeof(struct scatterlist), gfp));
}

void sg_kfree(struct scatterlist *sg, unsigned int nents)
{
	if (nents == SG_MAX_SINGLE_ALLOC)
		free_page(reinterpret_cast<unsigned long>(sg));
	else
		kfree(sg);
}

/*
 * Moves to the next page piece with data once the current one is used up.
 * A piece runs from the later of the page's start and the entry's first
 * byte to the earlier of the page's end and the entry's end; pages before
 * an entry's first byte (an offset beyond a page) hold none of its data
 * and are passed over.
 */
bool sg_miter_get_next_page(struct sg_mapping_iter *miter)
{
	while (!miter->__remaining) {
		if (!__sg_page_iter_next(&miter->piter))
			return false;
		const struct scatterlist *sg = miter->piter.sg;
		unsigned long page_start = static_cast<unsigned long>(miter->piter.sg_pgoffset) << PAGE_SHIFT;
		unsigned long begin = max(page_start, static_cast<unsigned long>(sg->offset));
		unsigned long end = min(page_start + PAGE_SIZE, static_cast<unsigned long>(sg->offset) + sg->length);
		if (begin >= end)
			continue;
		miter->__offset = static_cast<unsigned int>(begin - page_start);
		miter->__remaining = static_cast<unsigned int>(end - begin);
	}
	return true;
}

} // namespace

extern "C" {

void sg_init_table(struct scatterlist *sgl, unsigned int nents)
{
	memset(sgl, 0, sizeof(*sgl) * nents);
	sg_mark_end(&sgl[nents - 1]);
}

void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen)
{
	sg_init_table(sg, 1);
	sg_set_page(sg, virt_to_page(buf), buflen,
		    static_cast<unsigned int>(reinterpret_cast<unsigned long>(buf) & ~PAGE_MASK));
}

struct scatterlist *sg_next(struct scatterlist *sg)
{
	if (sg_is_last(sg))
		return nullptr;
	sg++;
	if (unlikely(sg_is_chain(sg)))
		sg = sg_chain_ptr(sg);
	return sg;
}

/* Tables are single arrays here, so no walk is needed. */
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents)
{
	return &sgl[nents - 1];
}

int sg_nents(struct scatterlist *sg)
{
	int nents = 0;
	for (; sg; sg = sg_next(sg))
		nents++;
	return nents;
}

int sg_nents_for_len(struct scatterlist *sg, u64 len)
{
	if (!len)
		return 0;
	u64 total = 0;
	int nents = 0;
	for (; sg; sg = sg_next(sg)) {
		nents++;
		total += sg->length;
		if (total >= len)
			return nents;
	}
	return -EINVAL;
}

int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
		     struct scatterlist *first_chunk, gfp_t gfp, sg_alloc_fn *alloc_fn)
{
	memset(table, 0, sizeof(*table));
	if (nents == 0)
		return -EINVAL;
	if (WARN_ON_ONCE(nents > max_ents))
		return -EINVAL;

	struct scatterlist *sg = first_chunk ? first_chunk : alloc_fn(nents, gfp);
	if (unlikely(!sg))
		return -ENOMEM;
	sg_init_table(sg, nents);
	table->sgl = sg;
	table->nents = table->orig_nents = nents;
	return 0;
}

int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp)
{
	int ret = __sg_alloc_table(table, nents, SG_MAX_SINGLE_ALLOC, nullptr, gfp, sg_kmalloc);
	if (unlikely(ret))
		__sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
	return ret;
}

/*
 * Chunk by chunk: a chunk is max_ents entries whose last links to the next
 * chunk when more remain, else whatever is left.
 */
void __sg_free_table(struct sg_table *table, unsigned int max_ents, bool skip_first_chunk,
		     sg_free_fn *free_fn)
{
	if (unlikely(!table->sgl))
		return;
	struct scatterlist *sgl = table->sgl;
	while (table->orig_nents) {
		unsigned int alloc_size = table->orig_nents;
		unsigned int sg_size;
		struct scatterlist *next;
		if (alloc_size > max_ents) {
			next = sg_chain_ptr(&sgl[max_ents - 1]);
			alloc_size = max_ents;
			sg_size = alloc_size - 1;
		} else {
			sg_size = alloc_size;
			next = nullptr;
		}
		table->orig_nents -= sg_size;
		if (skip_first_chunk)
			skip_first_chunk = false;
		else
			free_fn(sgl, alloc_size);
		sgl = next;
	}
	table->sgl = nullptr;
}

void sg_free_table(struct sg_table *table)
{
	__sg_free_table(table, SG_MAX_SINGLE_ALLOC, false, sg_kfree);
}

/*
 * One entry per run of consecutive frames.  size falls by each run's full
 * bytes and stops at 0, so a size shorter than the pages leaves the later
 * entries empty instead of wrapping round to whole runs.
 */
int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
			      unsigned long offset, unsigned long size, gfp_t gfp)
{
	if (!n_pages || offset >= PAGE_SIZE)
		return -EINVAL;
	unsigned int chunks = 1;
	for (unsigned int i = 1; i < n_pages; i++)
		if (page_to_pfn(pages[i]) != page_to_pfn(pages[i - 1]) + 1)
			chunks++;
	int ret = sg_alloc_table(sgt, chunks, gfp);
	if (unlikely(ret))
		return ret;

	unsigned int cur = 0;
	struct scatterlist *s;
	unsigned int i;
	for_each_sg(sgt->sgl, s, sgt->orig_nents, i) {
		unsigned int j;
		for (j = cur + 1; j < n_pages; j++)
			if (page_to_pfn(pages[j]) != page_to_pfn(pages[j - 1]) + 1)
				break;
		unsigned long chunk_size = (static_cast<unsigned long>(j - cur) << PAGE_SHIFT) - offset;
		sg_set_page(s, pages[cur], static_cast<unsigned int>(min(size, chunk_size)),
			    static_cast<unsigned int>(offset));
		size -= min(size, chunk_size);
		offset = 0;
		cur = j;
	}
	return 0;
}

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
			  unsigned long pgoffset)
{
	piter->__pg_advance = 0;
	piter->__nents = nents;
	piter->sg = sglist;
	piter->sg_pgoffset = static_cast<unsigned int>(pgoffset);
}

bool __sg_page_iter_next(struct sg_page_iter *piter)
{
	if (!piter->__nents || !piter->sg)
		return false;
	piter->sg_pgoffset += piter->__pg_advance;
	piter->__pg_advance = 1;
	while (piter->sg_pgoffset >= sg_page_count(piter->sg)) {
		piter->sg_pgoffset -= sg_page_count(piter->sg);
		piter->sg = sg_next(piter->sg);
		if (!--piter->__nents || !piter->sg)
			return false;
	}
	return true;
}

struct page *sg_page_iter_page(struct sg_page_iter *piter)
{
	return pfn_to_page(page_to_pfn(sg_page(piter->sg)) + piter->sg_pgoffset);
}

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags)
{
	memset(miter, 0, sizeof(*miter));
	__sg_page_iter_start(&miter->piter, sgl, nents, 0);
	WARN_ON(!(flags & (SG_MITER_TO_SG | SG_MITER_FROM_SG)));
	miter->__flags = flags;
}

bool sg_miter_skip(struct sg_mapping_iter *miter, long offset)
{
	sg_miter_stop(miter);
	while (offset > 0) {
		if (!sg_miter_get_next_page(miter))
			return false;
		unsigned int consumed = static_cast<unsigned int>(min(static_cast<unsigned long>(offset),
								      static_cast<unsigned long>(miter->__remaining)));
		miter->__offset += consumed;
		miter->__remaining -= consumed;
		offset -= consumed;
	}
	return true;
}

bool sg_miter_next(struct sg_mapping_iter *miter)
{
	sg_miter_stop(miter);
	if (!sg_miter_get_next_page(miter))
		return false;
	miter->page = sg_page_iter_page(&miter->piter);
	miter->consumed = miter->length = miter->__remaining;
	if (miter->__flags & SG_MITER_ATOMIC)
		pagefault_disable();
	else
		_cond_resched();
	miter->addr = static_cast<char *>(page_address(miter->page)) + miter->__offset;
	return true;
}

void sg_miter_stop(struct sg_mapping_iter *miter)
{
	WARN_ON(miter->consumed > miter->length);
	if (!miter->addr)
		return;
	miter->__offset += static_cast<unsigned int>(miter->consumed);
	miter->__remaining -= static_cast<unsigned int>(miter->consumed);
	if (miter->__flags & SG_MITER_ATOMIC) {
		pagefault_enable();
		WARN_ON_ONCE(current->pagefault_disabled < 0);
	}
	miter->page = nullptr;
	miter->addr = nullptr;
	miter->length = 0;
	miter->consumed = 0;
}

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip,
		      bool to_buffer)
{
	struct sg_mapping_iter miter;
	unsigned int flags = SG_MITER_ATOMIC | (to_buffer ? SG_MITER_FROM_SG : SG_MITER_TO_SG);
	char *b = static_cast<char *>(buf);
	size_t offset = 0;

	sg_miter_start(&miter, sgl, nents, flags);
	if (!sg_miter_skip(&miter, skip))
		return 0;

	unsigned long irqflags;
	local_irq_save(irqflags);
	while (offset < buflen && sg_miter_next(&miter)) {
		size_t len = min(miter.length, buflen - offset);
		if (to_buffer)
			memcpy(b + offset, miter.addr, len);
		else
			memcpy(miter.addr, b + offset, len);
		miter.consumed = len;
		offset += len;
	}
	sg_miter_stop(&miter);
	local_irq_restore(irqflags);
	return offset;
}

size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, 0, false);
}

size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, 0, true);
}

size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen,
			    long skip)
{
	return sg_copy_buffer(sgl, nents, const_cast<void *>(buf), buflen, skip, false);
}

size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip)
{
	return sg_copy_buffer(sgl, nents, buf, buflen, skip, true);
}

} // extern "C"
