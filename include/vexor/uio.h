/*
 * Segment vectors and the I/O iterator.  Every read and write path
 * describes its caller's buffers by one iov_iter: a position inside an
 * array of user ranges (iovec), kernel ranges (kvec) or page pieces
 * (bio_vec).  The operations of lib/iov_iter.cpp copy, zero, checksum and
 * pin through it the same way for the three kinds, keep the position and
 * the byte count, and turn faults on user memory into short counts.
 *
 * An iterator belongs to one thread and does not own its segment array
 * (except the copies that dup_iter and import_iovec hand back).
 */
#pragma once

#include <vexor/types.h>
#include <vexor/compiler.h>
#include <vexor/bvec.h>
#include <asm/uaccess.h>

/* A user range; the user ABI's record (base, length). */
struct iovec {
	user_ptr<> iov_base;
	size_t iov_len;
};

/* A kernel range, laid out as iovec so that one can stand for the other. */
struct kvec {
	void *iov_base;
	size_t iov_len;
};

#ifndef VEXOR_HOST_TEST
static_assert(sizeof(struct iovec) == 8 && sizeof(struct kvec) == 8);
static_assert(sizeof(struct bio_vec) == 12);
#endif

/* Segments per user vector, and the largest single transfer (INT_MAX rounded down to a page). */
#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024
#define MAX_RW_COUNT 0x7FFFF000UL

/* Directions: the iterator receives data (READ) or supplies it (WRITE). */
#ifndef READ
#define READ 0
#define WRITE 1
#endif

/* Type bits above the direction bit; neither means user segments. */
#define ITER_KVEC 2
#define ITER_BVEC 4

struct iov_iter {
	int type;		/* direction bit 0 and ITER_* */
	size_t iov_offset;	/* bytes consumed of the current segment */
	size_t count;		/* bytes left in the whole iterator */
	union {
		const struct iovec *iov;
		const struct kvec *kvec;
		const struct bio_vec *bvec;
	};
	unsigned long nr_segs;	/* segments left, the current one included */
};

static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
static inline int iov_iter_rw(const struct iov_iter *i) { return i->type & 1; }
static inline bool iter_is_iovec(const struct iov_iter *i) { return !(i->type & (ITER_KVEC | ITER_BVEC)); }

/* Cuts the iterator down to count bytes (never grows it). */
static inline void iov_iter_truncate(struct iov_iter *i, size_t count)
{
	if (i->count > count)
		i->count = count;
}

/* Gives back bytes that a truncate took off. */
static inline void iov_iter_reexpand(struct iov_iter *i, size_t count) { i->count = count; }

/* The byte count of a segment array. */
static inline size_t iov_length(const struct iovec *iov, unsigned long nr_segs)
{
	size_t ret = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++)
		ret += iov[seg].iov_len;
	return ret;
}

struct page;

#ifdef __cplusplus
extern "C" {
#endif

void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov, unsigned long nr_segs,
		   size_t count);
/* direction must carry ITER_KVEC (ITER_BVEC): a call without it is a bug. */
size_t iov_iter_kvec(struct iov_iter *i, int direction, const struct kvec *kvec, unsigned long nr_segs,
		     size_t count);
size_t iov_iter_bvec(struct iov_iter *i, int direction, const struct bio_vec *bvec, unsigned long nr_segs,
		     size_t count);

void iov_iter_advance(struct iov_iter *i, size_t bytes);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
unsigned long iov_iter_alignment(const struct iov_iter *i);
int iov_iter_npages(const struct iov_iter *i, int maxpages);

/* Each copies at most count bytes, returns the bytes moved and advances by them. */
size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
size_t csum_and_copy_to_iter(const void *addr, size_t bytes, u32 *csum, struct iov_iter *i);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, struct iov_iter *i);
/* With page faults disabled and without advancing: never sleeps. */
size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
				      size_t bytes);

/* Pins the pages under the next piece of data; the caller puts them. */
ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
			   size_t *start);
/* As iov_iter_get_pages into a new array in *pages, which the caller frees with kvfree. */
ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);

[[nodiscard]] int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes);
[[nodiscard]] int iov_iter_fault_in_multipages_readable(struct iov_iter *i, size_t bytes);

/* A copy of old whose segment array is its own (returned, to be kfree'd); null without memory. */
const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags);

[[nodiscard]] int import_single_range(int rw, user_ptr<> buf, size_t len, struct iovec *iov,
				      struct iov_iter *i);
/*
 * *iov points to the caller's array of fast_segs entries.  On return *iov
 * is null or an allocated array: the caller kfree's it in every case.
 */
[[nodiscard]] ssize_t import_iovec(int type, user_ptr<const struct iovec> uvector, unsigned nr_segs,
				   unsigned fast_segs, struct iovec **iov, struct iov_iter *i);

/*
 * Copies and checks a user's segment vector (into fast_pointer when it has
 * room, else into a new array); returns the total, clamped to MAX_RW_COUNT,
 * or a negative error.  A negative type checks only the lengths.  *ret_pointer
 * receives the array used, also after an error, so the caller can free it.
 */
#define CHECK_IOVEC_ONLY -1
ssize_t rw_copy_check_uvector(int type, user_ptr<const struct iovec> uvector, unsigned long nr_segs,
			      unsigned long fast_segs, struct iovec *fast_pointer, struct iovec **ret_pointer);

#ifdef __cplusplus
}
#endif
