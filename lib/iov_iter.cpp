/*
 * The I/O vector iterator.  Every operation is one walk over the segments
 * from the current position: handle what fits in the current segment, then
 * the following ones from their starts, skipping empty ones, until the
 * bytes run out or a step falls short.  Only user segments fall short: the
 * fault-handled user-copy routines report the bytes they could not move,
 * and the walk stops exactly there, so a transfer that meets an unmapped
 * user page returns (and advances by) the bytes before it.  Kernel ranges
 * are plain memory; page pieces are reached through the direct mapping,
 * with page faults disabled around each access.
 *
 * Relies on the user-copy and checksum primitives of the processor, the
 * page descriptors' direct mapping, and the allocators.
 */
#include <vexor/uio.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/uaccess.h>
#include <vexor/vmalloc.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>

#include "iov_iter_pending.h"

namespace {

inline size_t seg_len(const iovec &v) { return v.iov_len; }
inline size_t seg_len(const kvec &v) { return v.iov_len; }
inline size_t seg_len(const bio_vec &v) { return v.bv_len; }

template <typename Seg> const Seg *segs(const iov_iter *i);
template <> const iovec *segs(const iov_iter *i) { return i->iov; }
template <> const kvec *segs(const iov_iter *i) { return i->kvec; }
template <> const bio_vec *segs(const iov_iter *i) { return i->bvec; }

inline void set_segs(iov_iter *i, const iovec *p) { i->iov = p; }
inline void set_segs(iov_iter *i, const kvec *p) { i->kvec = p; }
inline void set_segs(iov_iter *i, const bio_vec *p) { i->bvec = p; }

/*
 * The walk.  step(seg, skip, len, done) handles len bytes of seg from
 * offset skip, done being the bytes handled before it; it returns the bytes
 * it could not handle.  With advance the iterator then sits after the
 * bytes handled: past every segment used up exactly and every empty one
 * behind it, so that it always rests inside a segment with data (or at the
 * end).  Returns the bytes handled.
 */
template <typename Seg, typename Step>
size_t walk(iov_iter *i, size_t bytes, bool advance, Step step)
{
	const Seg *seg = segs<Seg>(i);
	unsigned long nsegs = i->nr_segs;
	size_t skip = i->iov_offset;
	size_t done = 0;

	while (bytes && nsegs) {
		size_t avail = seg_len(*seg) - skip;
		if (!avail) {
			seg++;
			nsegs--;
			skip = 0;
			continue;
		}
		size_t n = min(bytes, avail);
		size_t short_by = step(*seg, skip, n, done);
		size_t did = n - short_by;
		skip += did;
		done += did;
		bytes -= did;
		if (short_by)
			break;
	}
	if (advance) {
		while (nsegs && skip == seg_len(*seg)) {
			seg++;
			nsegs--;
			skip = 0;
		}
		set_segs(i, seg);
		i->nr_segs = nsegs;
		i->iov_offset = skip;
		i->count -= done;
	}
	return done;
}

/* One walk with a step per kind of segment. */
template <typename U, typename K, typename B>
size_t walk_all(iov_iter *i, size_t bytes, bool advance, U user, K kern, B pages)
{
	if (i->type & ITER_BVEC)
		return walk<bio_vec>(i, bytes, advance, pages);
	if (i->type & ITER_KVEC)
		return walk<kvec>(i, bytes, advance, kern);
	return walk<iovec>(i, bytes, advance, user);
}

inline char *kaddr(const kvec &v, size_t skip) { return static_cast<char *>(v.iov_base) + skip; }

/* The kernel address of a page piece's byte; pieces may run past the first page of a compound page. */
inline char *kaddr(const bio_vec &b, size_t skip)
{
	return static_cast<char *>(page_address(b.bv_page)) + b.bv_offset + skip;
}

/* Page faults are off while a page piece is touched, so the access never sleeps. */
template <typename F>
inline void page_access(F f)
{
	pagefault_disable();
	f();
	pagefault_enable();
}

/* Adds a piece's partial sum that starts `offset` bytes into the data. */
inline u32 csum_block_add(u32 sum, u32 piece, size_t offset)
{
	if (offset & 1)
		piece = ((piece << 8) & 0xFF00FF00) | ((piece >> 8) & 0x00FF00FF);
	sum += piece;
	return sum + (sum < piece);
}

/* The first piece with data: its segment and the bytes of it that bytes reaches. */
struct first_piece {
	user_ptr<> addr;
	size_t len;
};

first_piece first_user_piece(const iov_iter *i, size_t bytes)
{
	const iovec *iov = i->iov;
	size_t skip = i->iov_offset;
	for (unsigned long n = i->nr_segs; n; n--, iov++, skip = 0)
		if (iov->iov_len > skip)
			return { iov->iov_base + skip, min(bytes, iov->iov_len - skip) };
	return { user_ptr<>(), 0 };
}

/* Reads the first byte and, when the range crosses a page, the last one. */
bool fault_in_readable(user_ptr<> addr, size_t len)
{
	char c;
	if (!len)
		return true;
	if (copy_from_user(&c, addr, 1))
		return false;
	unsigned long last = addr.uaddr() + len - 1;
	if ((addr.uaddr() & PAGE_MASK) != (last & PAGE_MASK) && copy_from_user(&c, user_ptr<>(last), 1))
		return false;
	return true;
}

/* Stores a zero into the first byte and, when the range crosses a page, the last one. */
bool fault_in_writeable(user_ptr<> addr, size_t len)
{
	const char zero = 0;
	if (!len)
		return true;
	if (copy_to_user(addr, &zero, 1))
		return false;
	unsigned long last = addr.uaddr() + len - 1;
	if ((addr.uaddr() & PAGE_MASK) != (last & PAGE_MASK) && copy_to_user(user_ptr<>(last), &zero, 1))
		return false;
	return true;
}

size_t copy_to_iter_common(const char *from, size_t bytes, iov_iter *i)
{
	return walk_all(
		i, bytes, true,
		[from](const iovec &v, size_t skip, size_t n, size_t done) {
			return copy_to_user(v.iov_base + skip, from + done, n);
		},
		[from](const kvec &v, size_t skip, size_t n, size_t done) -> size_t {
			memcpy(kaddr(v, skip), from + done, n);
			return 0;
		},
		[from](const bio_vec &b, size_t skip, size_t n, size_t done) -> size_t {
			page_access([&] { memcpy(kaddr(b, skip), from + done, n); });
			return 0;
		});
}

size_t copy_from_iter_common(char *to, size_t bytes, iov_iter *i)
{
	return walk_all(
		i, bytes, true,
		[to](const iovec &v, size_t skip, size_t n, size_t done) {
			return copy_from_user(to + done, v.iov_base + skip, n);
		},
		[to](const kvec &v, size_t skip, size_t n, size_t done) -> size_t {
			memcpy(to + done, kaddr(v, skip), n);
			return 0;
		},
		[to](const bio_vec &b, size_t skip, size_t n, size_t done) -> size_t {
			page_access([&] { memcpy(to + done, kaddr(b, skip), n); });
			return 0;
		});
}

/*
 * A page to user segments: prefault the first piece, copy with page faults
 * off while that goes through, and finish whatever is left in a pass that
 * may sleep on a fault.  Both passes stop at the first short copy.
 */
size_t copy_page_to_iovec(const char *from, size_t bytes, iov_iter *i)
{
	auto step = [&from](const iovec &v, size_t skip, size_t n, size_t done) {
		return copy_to_user(v.iov_base + skip, from + done, n);
	};
	first_piece p = first_user_piece(i, bytes);
	size_t done = 0;
	if (fault_in_writeable(p.addr, p.len)) {
		pagefault_disable();
		done = walk<iovec>(i, bytes, true, step);
		pagefault_enable();
		if (done == bytes)
			return done;
	}
	_cond_resched();
	from += done;
	return done + walk<iovec>(i, bytes - done, true, step);
}

size_t copy_page_from_iovec(char *to, size_t bytes, iov_iter *i)
{
	first_piece p = first_user_piece(i, bytes);
	size_t done = 0;
	if (fault_in_readable(p.addr, p.len)) {
		pagefault_disable();
		done = walk<iovec>(i, bytes, true, [to](const iovec &v, size_t skip, size_t n, size_t d) {
			return __copy_from_user_inatomic(to + d, v.iov_base + skip, n);
		});
		pagefault_enable();
		if (done == bytes)
			return done;
	}
	_cond_resched();
	to += done;
	return done + walk<iovec>(i, bytes - done, true, [to](const iovec &v, size_t skip, size_t n, size_t d) {
		return copy_from_user(to + d, v.iov_base + skip, n);
	});
}

/* A page reference for the pinning operations. */
inline void pin_page(struct page *page)
{
	get_page(page);
}

/* The page array of the allocating form: slab first, vmalloc when that fails. */
struct page **get_pages_array(size_t n)
{
	size_t size = n * sizeof(struct page *);
	void *p = kmalloc(size, GFP_KERNEL | __GFP_NOWARN);
	if (!p)
		p = vmalloc(size);
	return static_cast<struct page **>(p);
}

/* The first non-empty piece of a page vector, limited to maxsize and count. */
const bio_vec *first_bvec(const iov_iter *i, size_t *skip)
{
	const bio_vec *b = i->bvec;
	size_t off = i->iov_offset;
	for (unsigned long n = i->nr_segs; n; n--, b++, off = 0)
		if (b->bv_len > off) {
			*skip = off;
			return b;
		}
	return nullptr;
}

} // namespace

extern "C" {

void iov_iter_init(struct iov_iter *i, int direction, const struct iovec *iov, unsigned long nr_segs,
		   size_t count)
{
	direction &= 1;
	/* With the kernel's address limit the "user" ranges are kernel addresses. */
	if (__uaccess_limit() == 0) {
		direction |= ITER_KVEC;
		i->kvec = reinterpret_cast<const struct kvec *>(iov);
	} else {
		i->iov = iov;
	}
	i->type = direction;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
}

size_t iov_iter_kvec(struct iov_iter *i, int direction, const struct kvec *kvec, unsigned long nr_segs,
		     size_t count)
{
	BUG_ON(!(direction & ITER_KVEC));
	i->type = direction;
	i->kvec = kvec;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
	return count;
}

size_t iov_iter_bvec(struct iov_iter *i, int direction, const struct bio_vec *bvec, unsigned long nr_segs,
		     size_t count)
{
	BUG_ON(!(direction & ITER_BVEC));
	i->type = direction;
	i->bvec = bvec;
	i->nr_segs = nr_segs;
	i->iov_offset = 0;
	i->count = count;
	return count;
}

void iov_iter_advance(struct iov_iter *i, size_t bytes)
{
	auto none = [](const auto &, size_t, size_t, size_t) -> size_t { return 0; };
	walk_all(i, min(bytes, i->count), true, none, none, none);
}

size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	if (i->nr_segs == 1)
		return i->count;
	size_t len = i->type & ITER_BVEC ? i->bvec->bv_len
		     : i->type & ITER_KVEC ? i->kvec->iov_len
					   : i->iov->iov_len;
	return min(i->count, len - i->iov_offset);
}

unsigned long iov_iter_alignment(const struct iov_iter *i)
{
	if (!i->count)
		return 0;
	unsigned long res = 0;
	iov_iter copy = *i;
	walk_all(
		&copy, copy.count, false,
		[&res](const iovec &v, size_t skip, size_t n, size_t) -> size_t {
			res |= (v.iov_base.uaddr() + skip) | n;
			return 0;
		},
		[&res](const kvec &v, size_t skip, size_t n, size_t) -> size_t {
			res |= reinterpret_cast<unsigned long>(kaddr(v, skip)) | n;
			return 0;
		},
		[&res](const bio_vec &b, size_t skip, size_t n, size_t) -> size_t {
			res |= (b.bv_offset + skip) | n;
			return 0;
		});
	return res;
}

int iov_iter_npages(const struct iov_iter *i, int maxpages)
{
	if (!i->count)
		return 0;
	int npages = 0;
	iov_iter copy = *i;
	auto range = [&npages, maxpages](unsigned long p, size_t n) -> size_t {
		npages += static_cast<int>(DIV_ROUND_UP(p + n, PAGE_SIZE) - p / PAGE_SIZE);
		/* Stopping the walk early ends the count at maxpages. */
		return npages >= maxpages ? 1 : 0;
	};
	walk_all(
		&copy, copy.count, false,
		[&range](const iovec &v, size_t skip, size_t n, size_t) -> size_t {
			return range(v.iov_base.uaddr() + skip, n);
		},
		[&range](const kvec &v, size_t skip, size_t n, size_t) -> size_t {
			return range(reinterpret_cast<unsigned long>(kaddr(v, skip)), n);
		},
		[&npages, maxpages](const bio_vec &, size_t, size_t, size_t) -> size_t {
			npages++;
			return npages >= maxpages ? 1 : 0;
		});
	return min(npages, maxpages);
}

size_t copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i)
{
	return copy_to_iter_common(static_cast<const char *>(addr), min(bytes, i->count), i);
}

size_t copy_from_iter(void *addr, size_t bytes, struct iov_iter *i)
{
	return copy_from_iter_common(static_cast<char *>(addr), min(bytes, i->count), i);
}

/* This processor has no cache-avoiding copy: the same as copy_from_iter. */
size_t copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i)
{
	return copy_from_iter(addr, bytes, i);
}

size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	const char *from = static_cast<const char *>(page_address(page)) + offset;
	bytes = min(bytes, i->count);
	if (!bytes)
		return 0;
	if (i->type & (ITER_KVEC | ITER_BVEC))
		return copy_to_iter_common(from, bytes, i);
	return copy_page_to_iovec(from, bytes, i);
}

size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i)
{
	char *to = static_cast<char *>(page_address(page)) + offset;
	bytes = min(bytes, i->count);
	if (!bytes)
		return 0;
	if (i->type & (ITER_KVEC | ITER_BVEC))
		return copy_from_iter_common(to, bytes, i);
	return copy_page_from_iovec(to, bytes, i);
}

size_t iov_iter_zero(size_t bytes, struct iov_iter *i)
{
	return walk_all(
		i, min(bytes, i->count), true,
		[](const iovec &v, size_t skip, size_t n, size_t) { return clear_user(v.iov_base + skip, n); },
		[](const kvec &v, size_t skip, size_t n, size_t) -> size_t {
			memset(kaddr(v, skip), 0, n);
			return 0;
		},
		[](const bio_vec &b, size_t skip, size_t n, size_t) -> size_t {
			page_access([&] { memset(kaddr(b, skip), 0, n); });
			return 0;
		});
}

/*
 * A user piece whose checksumming copy faults is not copied at all: the
 * walk stops at its start and its bytes stay out of the sum.
 */
size_t csum_and_copy_from_iter(void *addr, size_t bytes, u32 *csum, struct iov_iter *i)
{
	char *to = static_cast<char *>(addr);
	u32 sum = *csum;
	size_t done = walk_all(
		i, min(bytes, i->count), true,
		[to, &sum](const iovec &v, size_t skip, size_t n, size_t done) -> size_t {
			user_ptr<> from = v.iov_base + skip;
			int err = 0;
			if (!access_ok(from, n))
				return n;
			u32 s = __csum_partial_copy_from_user(reinterpret_cast<const void *>(from.uaddr()),
							      to + done, static_cast<int>(n), 0, &err);
			if (err)
				return n;
			sum = csum_block_add(sum, s, done);
			return 0;
		},
		[to, &sum](const kvec &v, size_t skip, size_t n, size_t done) -> size_t {
			u32 s = csum_partial_copy_nocheck(kaddr(v, skip), to + done, static_cast<int>(n), 0);
			sum = csum_block_add(sum, s, done);
			return 0;
		},
		[to, &sum](const bio_vec &b, size_t skip, size_t n, size_t done) -> size_t {
			u32 s = 0;
			page_access([&] { s = csum_partial_copy_nocheck(kaddr(b, skip), to + done, static_cast<int>(n), 0); });
			sum = csum_block_add(sum, s, done);
			return 0;
		});
	*csum = sum;
	return done;
}

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, u32 *csum, struct iov_iter *i)
{
	const char *from = static_cast<const char *>(addr);
	u32 sum = *csum;
	size_t done = walk_all(
		i, min(bytes, i->count), true,
		[from, &sum](const iovec &v, size_t skip, size_t n, size_t done) -> size_t {
			user_ptr<> to = v.iov_base + skip;
			int err = 0;
			if (!access_ok(to, n))
				return n;
			u32 s = __csum_partial_copy_to_user(from + done, reinterpret_cast<void *>(to.uaddr()),
							    static_cast<int>(n), 0, &err);
			if (err)
				return n;
			sum = csum_block_add(sum, s, done);
			return 0;
		},
		[from, &sum](const kvec &v, size_t skip, size_t n, size_t done) -> size_t {
			u32 s = csum_partial_copy_nocheck(from + done, kaddr(v, skip), static_cast<int>(n), 0);
			sum = csum_block_add(sum, s, done);
			return 0;
		},
		[from, &sum](const bio_vec &b, size_t skip, size_t n, size_t done) -> size_t {
			u32 s = 0;
			page_access([&] { s = csum_partial_copy_nocheck(from + done, kaddr(b, skip), static_cast<int>(n), 0); });
			sum = csum_block_add(sum, s, done);
			return 0;
		});
	*csum = sum;
	return done;
}

size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
				      size_t bytes)
{
	char *to = static_cast<char *>(page_address(page)) + offset;
	pagefault_disable();
	size_t done = walk_all(
		i, min(bytes, i->count), false,
		[to](const iovec &v, size_t skip, size_t n, size_t done) -> size_t {
			user_ptr<> from = v.iov_base + skip;
			if (!access_ok(from, n))
				return n;
			return __copy_from_user_inatomic(to + done, from, n);
		},
		[to](const kvec &v, size_t skip, size_t n, size_t done) -> size_t {
			memcpy(to + done, kaddr(v, skip), n);
			return 0;
		},
		[to](const bio_vec &b, size_t skip, size_t n, size_t done) -> size_t {
			memcpy(to + done, kaddr(b, skip), n);
			return 0;
		});
	pagefault_enable();
	return done;
}

ssize_t iov_iter_get_pages(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned maxpages,
			   size_t *start)
{
	maxsize = min(maxsize, i->count);
	if (!maxsize)
		return 0;
	if (i->type & ITER_KVEC)
		return -EFAULT;
	/* No room for a page: nothing is pinned (and no count goes below the first page's offset). */
	if (!maxpages)
		return 0;
	if (i->type & ITER_BVEC) {
		size_t skip;
		const bio_vec *b = first_bvec(i, &skip);
		if (!b)
			return 0;
		pin_page(b->bv_page);
		pages[0] = b->bv_page;
		*start = b->bv_offset + skip;
		return static_cast<ssize_t>(min(maxsize, b->bv_len - skip));
	}
	first_piece p = first_user_piece(i, maxsize);
	if (!p.len)
		return 0;
	unsigned long addr = p.addr.uaddr();
	*start = addr & ~PAGE_MASK;
	size_t len = min(p.len + *start, static_cast<size_t>(maxpages * PAGE_SIZE));
	int n = static_cast<int>(DIV_ROUND_UP(len, PAGE_SIZE));
	int res = get_user_pages_fast(addr & PAGE_MASK, n, iov_iter_rw(i) == READ, pages);
	if (res < 0)
		return res;
	return static_cast<ssize_t>((res == n ? len : static_cast<size_t>(res) * PAGE_SIZE) - *start);
}

ssize_t iov_iter_get_pages_alloc(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start)
{
	maxsize = min(maxsize, i->count);
	if (!maxsize)
		return 0;
	if (i->type & ITER_KVEC)
		return -EFAULT;
	if (i->type & ITER_BVEC) {
		size_t skip;
		const bio_vec *b = first_bvec(i, &skip);
		if (!b)
			return 0;
		struct page **p = get_pages_array(1);
		if (!p)
			return -ENOMEM;
		pin_page(b->bv_page);
		p[0] = b->bv_page;
		*pages = p;
		*start = b->bv_offset + skip;
		return static_cast<ssize_t>(min(maxsize, b->bv_len - skip));
	}
	first_piece fp = first_user_piece(i, maxsize);
	if (!fp.len)
		return 0;
	unsigned long addr = fp.addr.uaddr();
	*start = addr & ~PAGE_MASK;
	size_t len = fp.len + *start;
	int n = static_cast<int>(DIV_ROUND_UP(len, PAGE_SIZE));
	struct page **p = get_pages_array(static_cast<size_t>(n));
	if (!p)
		return -ENOMEM;
	int res = get_user_pages_fast(addr & PAGE_MASK, n, iov_iter_rw(i) == READ, p);
	if (res < 0) {
		kvfree(p);
		return res;
	}
	*pages = p;
	return static_cast<ssize_t>((res == n ? len : static_cast<size_t>(res) * PAGE_SIZE) - *start);
}

int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes)
{
	if (i->type & (ITER_KVEC | ITER_BVEC))
		return 0;
	size_t skip = i->iov_offset;
	if (!i->nr_segs || i->iov->iov_len <= skip)
		return 0;
	size_t len = min(bytes, i->iov->iov_len - skip);
	return fault_in_readable(i->iov->iov_base + skip, len) ? 0 : -EFAULT;
}

int iov_iter_fault_in_multipages_readable(struct iov_iter *i, size_t bytes)
{
	if (i->type & (ITER_KVEC | ITER_BVEC))
		return 0;
	int err = 0;
	iov_iter copy = *i;
	walk<iovec>(&copy, min(bytes, copy.count), false,
		    [&err](const iovec &v, size_t skip, size_t n, size_t) -> size_t {
			    char c;
			    unsigned long p = v.iov_base.uaddr() + skip;
			    unsigned long last = p + n - 1;
			    for (; p <= last; p += PAGE_SIZE)
				    if (copy_from_user(&c, user_ptr<>(p), 1)) {
					    err = -EFAULT;
					    return n;
				    }
			    /* The steps stopped on another page than the last byte's: touch that too. */
			    if (((p - PAGE_SIZE) & PAGE_MASK) != (last & PAGE_MASK) &&
				copy_from_user(&c, user_ptr<>(last), 1)) {
				    err = -EFAULT;
				    return n;
			    }
			    return 0;
		    });
	return err;
}

const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags)
{
	*new_iter = *old;
	if (new_iter->type & ITER_BVEC)
		return new_iter->bvec = static_cast<const bio_vec *>(
			       kmemdup(new_iter->bvec, new_iter->nr_segs * sizeof(struct bio_vec), flags));
	if (new_iter->type & ITER_KVEC)
		return new_iter->kvec = static_cast<const struct kvec *>(
			       kmemdup(new_iter->kvec, new_iter->nr_segs * sizeof(struct kvec), flags));
	return new_iter->iov = static_cast<const iovec *>(
		       kmemdup(new_iter->iov, new_iter->nr_segs * sizeof(struct iovec), flags));
}

int import_single_range(int rw, user_ptr<> buf, size_t len, struct iovec *iov, struct iov_iter *i)
{
	if (len > MAX_RW_COUNT)
		len = MAX_RW_COUNT;
	if (!access_ok(buf, len))
		return -EFAULT;
	iov->iov_base = buf;
	iov->iov_len = len;
	iov_iter_init(i, rw, iov, 1, len);
	return 0;
}

ssize_t import_iovec(int type, user_ptr<const struct iovec> uvector, unsigned nr_segs, unsigned fast_segs,
		     struct iovec **iov, struct iov_iter *i)
{
	struct iovec *p = nullptr;
	ssize_t n = rw_copy_check_uvector(type, uvector, nr_segs, fast_segs, *iov, &p);
	if (n < 0) {
		if (p != *iov)
			kfree(p);
		*iov = nullptr;
		return n;
	}
	iov_iter_init(i, type, p, nr_segs, static_cast<size_t>(n));
	*iov = p == *iov ? nullptr : p;
	return 0;
}

} // extern "C"
