/*
 * Scatterlists: a buffer that is contiguous for a device but scattered
 * over page frames, as an array of (page, offset, length, bus address)
 * entries.  The page word carries two flags in its low bits: a chain link
 * (the entry describes no data and points to the next array) and the end
 * mark.  Tables are built as single arrays of at most SG_MAX_SINGLE_ALLOC
 * entries, but every walk follows chain links, so arrays joined by their
 * owners are one list.  The mapping iterator hands the CPU the data page
 * piece by page piece.  Tables belong to their builder; nothing locks.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/compiler.h>
#include <vexor/gfp.h>
#include <asm/page.h>

typedef u32 dma_addr_t;	/* as <vexor/dma-mapping.h> */

struct page;

struct scatterlist {
	unsigned long page_link;	/* page | SG_CHAIN | SG_END, or next array | SG_CHAIN */
	unsigned int offset;		/* may exceed a page: the data then starts on a later frame */
	unsigned int length;
	dma_addr_t dma_address;		/* set by DMA mapping */
};

#ifndef VEXOR_HOST_TEST
static_assert(sizeof(struct scatterlist) == 16);
#endif

#define SG_CHAIN 0x01UL
#define SG_END 0x02UL

struct sg_table {
	struct scatterlist *sgl;	/* the first entry */
	unsigned int nents;		/* entries in use after DMA mapping */
	unsigned int orig_nents;	/* entries allocated */
};

/* One allocation chunk: exactly one page of entries. */
#define SG_MAX_SINGLE_ALLOC (PAGE_SIZE / sizeof(struct scatterlist))

static inline bool sg_is_chain(const struct scatterlist *sg) { return sg->page_link & SG_CHAIN; }
static inline bool sg_is_last(const struct scatterlist *sg) { return sg->page_link & SG_END; }

static inline struct scatterlist *sg_chain_ptr(const struct scatterlist *sg)
{
	return reinterpret_cast<struct scatterlist *>(sg->page_link & ~(SG_CHAIN | SG_END));
}

static inline struct page *sg_page(const struct scatterlist *sg)
{
	return reinterpret_cast<struct page *>(sg->page_link & ~(SG_CHAIN | SG_END));
}

/* Points sg at page, keeping its end mark. */
static inline void sg_assign_page(struct scatterlist *sg, struct page *page)
{
	sg->page_link = (sg->page_link & SG_END) | reinterpret_cast<unsigned long>(page);
}

static inline void sg_set_page(struct scatterlist *sg, struct page *page, unsigned int len, unsigned int offset)
{
	sg_assign_page(sg, page);
	sg->offset = offset;
	sg->length = len;
}

static inline void sg_mark_end(struct scatterlist *sg)
{
	sg->page_link |= SG_END;
	sg->page_link &= ~SG_CHAIN;
}

static inline void sg_unmark_end(struct scatterlist *sg) { sg->page_link &= ~SG_END; }

/*
 * Joins prv (prv_nents entries, the last of which becomes the link and
 * carries no data) to the array sgl.
 */
static inline void sg_chain(struct scatterlist *prv, unsigned int prv_nents, struct scatterlist *sgl)
{
	prv[prv_nents - 1].offset = 0;
	prv[prv_nents - 1].length = 0;
	prv[prv_nents - 1].page_link = (reinterpret_cast<unsigned long>(sgl) | SG_CHAIN) & ~SG_END;
}

static inline dma_addr_t sg_dma_address(const struct scatterlist *sg) { return sg->dma_address; }
static inline unsigned int sg_dma_len(const struct scatterlist *sg) { return sg->length; }

/* Page iteration: one step per page frame that an entry's data touches. */
struct sg_page_iter {
	struct scatterlist *sg;		/* the current entry */
	unsigned int sg_pgoffset;	/* page index within it */
	unsigned int __nents;		/* entries left */
	int __pg_advance;		/* 0 before the first step, then 1 */
};

/* CPU access to the data page piece by page piece. */
#define SG_MITER_ATOMIC 0x1	/* pieces are accessed with page faults off: no sleeping */
#define SG_MITER_TO_SG 0x2	/* data is written into the list */
#define SG_MITER_FROM_SG 0x4	/* data is read from it */

struct sg_mapping_iter {
	struct page *page;		/* the current piece's page */
	void *addr;			/* its kernel address */
	size_t length;			/* its bytes */
	size_t consumed;		/* bytes the user took of it (lower it to take fewer) */
	struct sg_page_iter piter;
	unsigned int __offset;		/* in-page offset of the next piece */
	unsigned int __remaining;	/* bytes left in this page */
	unsigned int __flags;
};

typedef struct scatterlist *(sg_alloc_fn)(unsigned int nents, gfp_t gfp);
typedef void(sg_free_fn)(struct scatterlist *sgl, unsigned int nents);

#ifdef __cplusplus
extern "C" {
#endif

void sg_init_table(struct scatterlist *sgl, unsigned int nents);
void sg_init_one(struct scatterlist *sg, const void *buf, unsigned int buflen);
struct scatterlist *sg_next(struct scatterlist *sg);
struct scatterlist *sg_last(struct scatterlist *sgl, unsigned int nents);
int sg_nents(struct scatterlist *sg);
int sg_nents_for_len(struct scatterlist *sg, u64 len);

[[nodiscard]] int __sg_alloc_table(struct sg_table *table, unsigned int nents, unsigned int max_ents,
				   struct scatterlist *first_chunk, gfp_t gfp, sg_alloc_fn *alloc_fn);
[[nodiscard]] int sg_alloc_table(struct sg_table *table, unsigned int nents, gfp_t gfp);
void __sg_free_table(struct sg_table *table, unsigned int max_ents, bool skip_first_chunk,
		     sg_free_fn *free_fn);
void sg_free_table(struct sg_table *table);
[[nodiscard]] int sg_alloc_table_from_pages(struct sg_table *sgt, struct page **pages, unsigned int n_pages,
					    unsigned long offset, unsigned long size, gfp_t gfp);

void __sg_page_iter_start(struct sg_page_iter *piter, struct scatterlist *sglist, unsigned int nents,
			  unsigned long pgoffset);
bool __sg_page_iter_next(struct sg_page_iter *piter);
struct page *sg_page_iter_page(struct sg_page_iter *piter);

void sg_miter_start(struct sg_mapping_iter *miter, struct scatterlist *sgl, unsigned int nents,
		    unsigned int flags);
bool sg_miter_skip(struct sg_mapping_iter *miter, long offset);
bool sg_miter_next(struct sg_mapping_iter *miter);
void sg_miter_stop(struct sg_mapping_iter *miter);

size_t sg_copy_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip,
		      bool to_buffer);
size_t sg_copy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen);
size_t sg_copy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen);
size_t sg_pcopy_from_buffer(struct scatterlist *sgl, unsigned int nents, const void *buf, size_t buflen,
			    long skip);
size_t sg_pcopy_to_buffer(struct scatterlist *sgl, unsigned int nents, void *buf, size_t buflen, long skip);

#ifdef __cplusplus
}
#endif

#define for_each_sg(sglist, sg, nr, __i) \
	for (__i = 0, sg = (sglist); __i < (nr); __i++, sg = sg_next(sg))
