// Host tests of the I/O vector iterator against a byte model: for tables
// of segment lengths (zero-length ones among them), over user, kernel and
// page vectors, every split point and every length after it, the bytes an
// operation moves, its result and the position it leaves (segment and
// offset, past used-up and empty segments) must be the model's.  User
// faults come from the stand-in user copies (iov_standin/asm/uaccess.h).
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" void *vx_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }
extern "C" void *vx_memset(void *d, int c, size_t n) { return memset(d, c, n); }

#include "host_kmalloc.h"
#include <vexor/errno.h>
#include <vexor/mmzone.h>
#include <vexor/uaccess.h>
#include <vexor/uio.h>
#include <vexor/vmalloc.h>
#include <asm/checksum.h>

#include "../../lib/iov_iter_pending.h"

extern "C" void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}
bool vmalloc_fails;
extern "C" [[noreturn]] void __vexor_bug(const char *file, int line)
{
	fprintf(stderr, "BUG at %s:%d\n", file, line);
	abort();
}
extern "C" void *vmalloc(unsigned long size) { return vmalloc_fails ? nullptr : kmalloc(size, GFP_KERNEL); }
extern "C" void kvfree(const void *p) { kfree(p); }

namespace {

struct gup_call {
	unsigned long start;
	int nr_pages, write;
	int result;	// what the fake pins; -1: all asked for
} gup;

} // namespace

extern "C" int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
	gup.start = start;
	gup.nr_pages = nr_pages;
	gup.write = write;
	int n = gup.result < 0 ? nr_pages : gup.result;
	for (int k = 0; k < n; k++)
		pages[k] = host_mem_map;
	return n;
}

namespace {

enum kind { USER, KERNEL, PAGES };

struct fault_window {
	fault_window(const void *lo, size_t n)
	{
		uaccess_fault_lo = reinterpret_cast<uintptr_t>(lo);
		uaccess_fault_hi = uaccess_fault_lo + n;
	}
	~fault_window() { uaccess_fault_lo = uaccess_fault_hi = 0; }
};

// The segments of one table over one kind, the model's stream of their
// bytes, and an iterator over them.
struct fixture {
	kind k;
	std::vector<size_t> lens;
	std::vector<unsigned char *> bases;	// each segment's first byte
	std::vector<iovec> iov;
	std::vector<kvec> kv;
	std::vector<bio_vec> bv;
	std::vector<unsigned char> user_mem;
	size_t total = 0;

	fixture(kind kind_, std::vector<size_t> l) : k(kind_), lens(std::move(l)), user_mem(16384)
	{
		// Segments lie apart with gaps, at odd offsets, page pieces on frames of their own.
		size_t at = 3, frame = 1;
		for (size_t len : lens) {
			unsigned char *b;
			if (k == PAGES) {
				size_t off = len < 4096 ? (4096 - len) / 2 : 0;
				b = host_memory + frame * 4096 + off;
				bv.push_back({ host_mem_map + frame, (unsigned int)len, (unsigned int)off });
				frame += 2;
			} else {
				b = user_mem.data() + at;
				at += len + 5;
			}
			bases.push_back(b);
			iov.push_back({ as_user<void>(b), len });
			kv.push_back({ b, len });
			total += len;
		}
		EXPECT_LE(at, user_mem.size());
		EXPECT_LE(frame, (size_t)HOST_PAGES);
	}

	void init(iov_iter *i, int dir) const
	{
		switch (k) {
		case USER: iov_iter_init(i, dir, iov.data(), iov.size(), total); break;
		case KERNEL: iov_iter_kvec(i, dir | ITER_KVEC, kv.data(), kv.size(), total); break;
		case PAGES: iov_iter_bvec(i, dir | ITER_BVEC, bv.data(), bv.size(), total); break;
		}
	}

	unsigned char *byte(size_t pos) const
	{
		for (size_t s = 0; s < lens.size(); s++) {
			if (pos < lens[s])
				return bases[s] + pos;
			pos -= lens[s];
		}
		return nullptr;
	}

	void fill(unsigned char seed) const
	{
		for (size_t p = 0; p < total; p++)
			*byte(p) = (unsigned char)(p * 13 + seed);
	}

	// Where the model says the iterator rests after pos bytes: the first segment with data left.
	void expect_at(const iov_iter &i, size_t pos, const char *what) const
	{
		size_t s = 0, before = 0;
		while (s < lens.size() && before + lens[s] <= pos)
			before += lens[s++];
		size_t nr = lens.size() - s;
		size_t off = s < lens.size() ? pos - before : 0;
		EXPECT_EQ(i.nr_segs, nr) << what << " at " << pos;
		EXPECT_EQ(i.iov_offset, off) << what << " at " << pos;
		EXPECT_EQ(i.count, total - pos) << what << " at " << pos;
		if (s < lens.size()) {
			const void *cur = k == PAGES ? (const void *)i.bvec : (const void *)i.iov;
			const void *want = k == PAGES ? (const void *)&bv[s] : k == KERNEL ? (const void *)&kv[s] : (const void *)&iov[s];
			EXPECT_EQ(cur, want) << what << " at " << pos;
		}
	}
};

// Positions worth splitting at: all of them in short tables; in long ones
// a stride plus every segment boundary and its neighbours.
std::vector<size_t> splits(const fixture &f)
{
	std::vector<size_t> v;
	if (f.total <= 64) {
		for (size_t p = 0; p <= f.total; p++)
			v.push_back(p);
		return v;
	}
	for (size_t p = 0; p <= f.total; p += 97)
		v.push_back(p);
	size_t b = 0;
	for (size_t len : f.lens) {
		for (size_t d : { b - 1, b, b + 1 })
			if (d <= f.total)
				v.push_back(d);
		b += len;
	}
	v.push_back(f.total - 1);
	v.push_back(f.total);
	return v;
}

// Lengths to copy from a position with rest bytes left: small ones, the rest exactly, and beyond.
std::vector<size_t> lengths(size_t rest)
{
	std::vector<size_t> v = { rest, rest + 1, rest + 2 };
	for (size_t b = 0; b < 16 && b < rest; b++)
		v.push_back(b);
	for (size_t b = 16; b < rest; b += 61)
		v.push_back(b);
	return v;
}

const std::vector<std::vector<size_t>> tables = {
	{ 3, 0, 5 }, { 0, 0, 7, 0, 1 }, { 1 }, { 9, 0 }, { 0 }, { 2, 2, 2, 0, 0, 3 }, { 4090, 17, 0, 5 },
};

class IovIterKinds : public ::testing::TestWithParam<kind> {};

TEST_P(IovIterKinds, AdvanceThenCopyMatchesTheModelAtEverySplit)
{
	for (const auto &t : tables) {
		fixture f(GetParam(), t);
		f.fill(7);
		for (size_t a : splits(f)) {
			for (size_t b : lengths(f.total - a)) {
				iov_iter i;
				f.init(&i, WRITE);
				iov_iter_advance(&i, a);
				f.expect_at(i, a, "advance");
				std::vector<unsigned char> out(b + 1, 0xEE);
				size_t got = copy_from_iter(out.data(), b, &i);
				size_t want = std::min(b, f.total - a);
				ASSERT_EQ(got, want) << "a=" << a << " b=" << b;
				for (size_t k = 0; k < got; k++)
					ASSERT_EQ(out[k], *f.byte(a + k)) << "a=" << a << " b=" << b << " k=" << k;
				EXPECT_EQ(out[got], 0xEE);
				f.expect_at(i, a + got, "copy_from_iter");
			}
		}
	}
}

TEST_P(IovIterKinds, CopyToAndZeroTouchExactlyTheirBytes)
{
	std::vector<unsigned char> src(20000);
	for (size_t k = 0; k < src.size(); k++)
		src[k] = (unsigned char)(k * 5 + 1);
	for (const auto &t : tables) {
		fixture f(GetParam(), t);
		for (size_t a : splits(f))
			for (size_t b : lengths(f.total - a)) {
				for (int zero = 0; zero < 2; zero++) {
					f.fill(0x40);
					iov_iter i;
					f.init(&i, READ);
					iov_iter_advance(&i, a);
					size_t got = zero ? iov_iter_zero(b, &i) : copy_to_iter(src.data(), b, &i);
					size_t want = std::min(b, f.total - a);
					ASSERT_EQ(got, want);
					for (size_t p = 0; p < f.total; p++) {
						unsigned char expect = (unsigned char)(p * 13 + 0x40);
						if (p >= a && p < a + got)
							expect = zero ? 0 : src[p - a];
						ASSERT_EQ(*f.byte(p), expect) << "a=" << a << " b=" << b << " p=" << p;
					}
					f.expect_at(i, a + got, zero ? "zero" : "copy_to_iter");
				}
			}
	}
}

u32 fold(u32 s)
{
	s = (s & 0xffff) + (s >> 16);
	return (s & 0xffff) + (s >> 16);
}

// A sum of data that starts `offset` bytes into a whole, added to the whole's sum.
u32 add_at(u32 sum, u32 part, size_t offset)
{
	if (offset & 1)
		part = ((part << 8) & 0xFF00FF00) | ((part >> 8) & 0x00FF00FF);
	sum += part;
	return sum + (sum < part);
}

// However the data is split into segments, and wherever a second call
// takes over (its sum added at its offset, as callers do), the checksum
// is the flat data's.
TEST_P(IovIterKinds, ChecksumsDoNotDependOnTheSplit)
{
	for (const auto &t : tables) {
		fixture f(GetParam(), t);
		f.fill(3);
		std::vector<unsigned char> flat(f.total + 1);
		for (size_t p = 0; p < f.total; p++)
			flat[p] = *f.byte(p);
		for (size_t a : splits(f)) {
			iov_iter i;
			f.init(&i, WRITE);
			u32 sum = 0x1234, rest = 0;
			std::vector<unsigned char> out(f.total + 1);
			size_t got = csum_and_copy_from_iter(out.data(), a, &sum, &i);
			got += csum_and_copy_from_iter(out.data() + got, f.total, &rest, &i);
			ASSERT_EQ(got, f.total);
			sum = add_at(sum, rest, a);
			EXPECT_EQ(fold(sum), fold(csum_partial(flat.data(), (int)f.total, 0x1234))) << "split " << a;
			EXPECT_EQ(memcmp(out.data(), flat.data(), f.total), 0);

			f.fill(0);
			f.init(&i, READ);
			sum = 0;
			rest = 0;
			got = csum_and_copy_to_iter(flat.data(), a, &sum, &i);
			got += csum_and_copy_to_iter(flat.data() + got, f.total, &rest, &i);
			ASSERT_EQ(got, f.total);
			sum = add_at(sum, rest, a);
			EXPECT_EQ(fold(sum), fold(csum_partial(flat.data(), (int)f.total, 0))) << "split " << a;
			for (size_t p = 0; p < f.total; p++)
				ASSERT_EQ(*f.byte(p), flat[p]);
		}
	}
}

TEST_P(IovIterKinds, PageCopiesAndTheAtomicCopyMatchTheModel)
{
	for (const auto &t : tables) {
		fixture f(GetParam(), t);
		for (size_t a : splits(f)) {
			f.fill(9);
			struct page *pg = host_mem_map + HOST_PAGES - 3;
			unsigned char *kpage = (unsigned char *)page_address(pg);
			memset(kpage, 0xEE, 8192);
			iov_iter i;
			f.init(&i, WRITE);
			iov_iter_advance(&i, a);
			iov_iter snap = i;
			size_t atomic = iov_iter_copy_from_user_atomic(pg, &i, 7, 5000);
			EXPECT_EQ(memcmp(&snap, &i, sizeof(i)), 0) << "the atomic copy does not advance";
			EXPECT_EQ(atomic, std::min<size_t>(5000, f.total - a));
			size_t got = copy_page_from_iter(pg, 5, 5000, &i);
			ASSERT_EQ(got, std::min<size_t>(5000, f.total - a));
			for (size_t k = 0; k < got; k++)
				ASSERT_EQ(kpage[5 + k], *f.byte(a + k));
			f.expect_at(i, a + got, "copy_page_from_iter");

			for (size_t k = 0; k < 8192; k++)
				kpage[k] = (unsigned char)(k ^ 0x5a);
			f.init(&i, READ);
			iov_iter_advance(&i, a);
			got = copy_page_to_iter(pg, 11, 5000, &i);
			ASSERT_EQ(got, std::min<size_t>(5000, f.total - a));
			for (size_t k = 0; k < got; k++)
				ASSERT_EQ(*f.byte(a + k), kpage[11 + k]);
			f.expect_at(i, a + got, "copy_page_to_iter");
		}
	}
	EXPECT_EQ(host_pagefault_disabled, 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IovIterKinds, ::testing::Values(USER, KERNEL, PAGES));

TEST(IovIter, ThreeZeroFiveAdvances)
{
	fixture f(USER, { 3, 0, 5 });
	iov_iter i;
	f.init(&i, WRITE);
	iov_iter_advance(&i, 3);
	EXPECT_EQ(i.nr_segs, 1u);
	EXPECT_EQ(i.iov_offset, 0u);
	EXPECT_EQ(i.iov, &f.iov[2]);
	f.init(&i, WRITE);
	iov_iter_advance(&i, 8);
	EXPECT_EQ(i.count, 0u);
	EXPECT_EQ(i.nr_segs, 0u);
	/* A copy asked for more than count moves count. */
	f.fill(1);
	f.init(&i, WRITE);
	unsigned char out[16];
	EXPECT_EQ(copy_from_iter(out, 16, &i), 8u);
}

// A user copy that meets a fault stops at the first faulting byte, in any
// segment, returns the bytes before it and advances by exactly those.
TEST(IovIter, UserFaultsGiveExactShortCounts)
{
	fixture f(USER, { 5, 0, 300, 40 });
	f.fill(2);
	for (size_t fault_at = 1; fault_at < f.total; fault_at += 7) {
		for (int op = 0; op < 5; op++) {
			fault_window w(f.byte(fault_at), 1);
			iov_iter i;
			f.init(&i, op < 2 ? WRITE : READ);
			iov_iter_advance(&i, 1);
			std::vector<unsigned char> buf(f.total, 0x11);
			struct page *pg = host_mem_map + HOST_PAGES - 1;
			size_t got = 0;
			switch (op) {
			case 0: got = copy_from_iter(buf.data(), f.total, &i); break;
			case 1: got = copy_page_from_iter(pg, 0, f.total, &i); break;
			case 2: got = copy_to_iter(buf.data(), f.total, &i); break;
			case 3: got = iov_iter_zero(f.total, &i); break;
			case 4: got = copy_page_to_iter(pg, 0, f.total, &i); break;
			}
			size_t want = fault_at - 1;
			ASSERT_EQ(got, want) << "op " << op << " fault at " << fault_at;
			f.expect_at(i, 1 + got, "faulted");
		}
	}
}

// A checksumming copy leaves out the whole piece that faults.
TEST(IovIter, ChecksumCopyDropsTheFaultingPiece)
{
	fixture f(USER, { 3, 10, 20 });
	f.fill(4);
	fault_window w(f.byte(3 + 10 + 15), 1);
	iov_iter i;
	f.init(&i, WRITE);
	u32 sum = 0;
	unsigned char out[40];
	EXPECT_EQ(csum_and_copy_from_iter(out, 33, &sum, &i), 13u);
	u32 ref = 0;
	iov_iter j;
	f.init(&j, WRITE);
	unsigned char out2[40];
	EXPECT_EQ(csum_and_copy_from_iter(out2, 13, &ref, &j), 13u);
	EXPECT_EQ(sum, ref);
	f.expect_at(i, 13, "csum fault");
}

// Faults are per page here as on the machine: a window covers whole pages
// unless a test means one byte.
TEST(IovIter, PrefaultReadsOnePerPage)
{
	std::vector<unsigned char> mem(6 * 4096);
	unsigned char *base = (unsigned char *)(((uintptr_t)mem.data() + 4095) & ~4095ul);
	iovec v[2] = { { as_user<void>(base + 100), 4096 * 2 }, { as_user<void>(base + 3 * 4096 + 4000), 200 } };
	iov_iter i;
	iov_iter_init(&i, WRITE, v, 2, v[0].iov_len + v[1].iov_len);
	EXPECT_EQ(iov_iter_fault_in_multipages_readable(&i, i.count), 0);
	{
		fault_window w(base + 4096, 4096);	/* a page in the middle: only the per-page walk meets it */
		EXPECT_EQ(iov_iter_fault_in_readable(&i, i.count), 0);
		EXPECT_EQ(iov_iter_fault_in_multipages_readable(&i, i.count), -EFAULT);
	}
	{
		fault_window w(base + 2 * 4096 + 99, 1);	/* the first piece's last byte */
		EXPECT_EQ(iov_iter_fault_in_readable(&i, i.count), -EFAULT);
		EXPECT_EQ(iov_iter_fault_in_readable(&i, 4096), 0);
	}
	{
		/* The second segment's steps stop on its first page; its last byte is on the next. */
		fault_window w(base + 4 * 4096, 4096);
		EXPECT_EQ(iov_iter_fault_in_multipages_readable(&i, i.count), -EFAULT);
		EXPECT_EQ(iov_iter_fault_in_multipages_readable(&i, i.count - 104), 0);
	}
	fixture k(KERNEL, { 10 });
	k.init(&i, WRITE);
	EXPECT_EQ(iov_iter_fault_in_readable(&i, 10), 0);
}

TEST(IovIter, AlignmentNpagesAndSingleSegmentCount)
{
	iovec v[2] = { { user_ptr<>(0x1000), 512 }, { user_ptr<>(0x2200), 512 } };
	iov_iter i;
	iov_iter_init(&i, WRITE, v, 2, 1024);
	EXPECT_EQ(iov_iter_alignment(&i), 0x3200ul);
	iov_iter_advance(&i, 0x10);
	EXPECT_EQ(iov_iter_alignment(&i), 0x1010ul | 0x1f0 | 0x2200 | 0x200);
	EXPECT_EQ(iov_iter_single_seg_count(&i), 512u - 0x10);
	iov_iter_truncate(&i, 100);
	EXPECT_EQ(iov_iter_single_seg_count(&i), 100u);
	iov_iter_truncate(&i, 0);
	EXPECT_EQ(iov_iter_alignment(&i), 0ul);
	EXPECT_EQ(iov_iter_npages(&i, 10), 0);

	iovec s = { user_ptr<>(0x5fff), 2 };
	iov_iter_init(&i, WRITE, &s, 1, 2);
	EXPECT_EQ(iov_iter_npages(&i, 16), 2);
	EXPECT_EQ(iov_iter_npages(&i, 1), 1);
	EXPECT_EQ(iov_iter_single_seg_count(&i), 2u);

	iovec w[3] = { { user_ptr<>(0x1ffe), 4 }, { user_ptr<>(0x9000), 0 }, { user_ptr<>(0x3000), 0x2001 } };
	iov_iter_init(&i, WRITE, w, 3, 0x2005);
	EXPECT_EQ(iov_iter_npages(&i, 100), 2 + 3);
	EXPECT_EQ(iov_iter_npages(&i, 4), 4);

	fixture p(PAGES, { 100, 0, 4096, 1 });
	p.init(&i, WRITE);
	EXPECT_EQ(iov_iter_npages(&i, 100), 3);
	unsigned long al = iov_iter_alignment(&i);
	EXPECT_EQ(al, (unsigned long)(p.bv[0].bv_offset | 100 | 0 | 4096 | p.bv[3].bv_offset | 1));
}

TEST(IovIter, GetPagesOfEachKind)
{
	fixture k(KERNEL, { 10 });
	iov_iter i;
	struct page *pages[4];
	size_t start;
	k.init(&i, WRITE);
	EXPECT_EQ(iov_iter_get_pages(&i, pages, 100, 4, &start), -EFAULT);

	fixture p(PAGES, { 0, 300, 50 });
	p.init(&i, WRITE);
	iov_iter_advance(&i, 20);
	int before = p.bv[1].bv_page->_count;
	EXPECT_EQ(iov_iter_get_pages(&i, pages, 1000, 4, &start), 280);
	EXPECT_EQ(pages[0], p.bv[1].bv_page);
	EXPECT_EQ(start, p.bv[1].bv_offset + 20);
	EXPECT_EQ(p.bv[1].bv_page->_count, before + 1);
	EXPECT_EQ(iov_iter_get_pages(&i, pages, 100, 4, &start), 100);
	struct page **arr = nullptr;
	EXPECT_EQ(iov_iter_get_pages_alloc(&i, &arr, 1000, &start), 280);
	ASSERT_NE(arr, nullptr);
	EXPECT_EQ(arr[0], p.bv[1].bv_page);
	kvfree(arr);
	EXPECT_EQ(i.count, 330u) << "pinning does not advance";
	host_kmalloc::fail_after(0);	/* the slab refuses: vmalloc serves */
	EXPECT_EQ(iov_iter_get_pages_alloc(&i, &arr, 1000, &start), 280);
	kvfree(arr);
	host_kmalloc::fail_after(0);
	vmalloc_fails = true;
	EXPECT_EQ(iov_iter_get_pages_alloc(&i, &arr, 1000, &start), -ENOMEM);
	vmalloc_fails = false;
	host_kmalloc::fail_after(-1);

	// User vectors: one piece, limited to maxpages, for writing when the iterator receives data.
	iovec v[2] = { { user_ptr<>(0x10000), 0 }, { user_ptr<>(0x20064), 10000 } };
	iov_iter_init(&i, READ, v, 2, 10000);
	gup.result = -1;
	EXPECT_EQ(iov_iter_get_pages(&i, pages, 20000, 2, &start), 8192 - 100);
	EXPECT_EQ(start, 100u);
	EXPECT_EQ(gup.start, 0x20000ul);
	EXPECT_EQ(gup.nr_pages, 2);
	EXPECT_EQ(gup.write, 1);
	gup.result = 1;
	EXPECT_EQ(iov_iter_get_pages(&i, pages, 20000, 2, &start), 4096 - 100);
	gup.result = -1;
	EXPECT_EQ(iov_iter_get_pages(&i, pages, 50, 4, &start), 50);
	EXPECT_EQ(gup.nr_pages, 1);
	gup.nr_pages = -1;
	EXPECT_EQ(iov_iter_get_pages(&i, pages, 50, 0, &start), 0) << "no room, no pages";
	EXPECT_EQ(gup.nr_pages, -1);
	iov_iter_init(&i, WRITE, v, 2, 10000);
	EXPECT_EQ(iov_iter_get_pages_alloc(&i, &arr, 20000, &start), 10000);
	EXPECT_EQ(gup.nr_pages, 3);
	EXPECT_EQ(gup.write, 0);
	kvfree(arr);
}

TEST(IovIter, DupIterOwnsItsSegments)
{
	for (kind k : { USER, KERNEL, PAGES }) {
		fixture f(k, { 5, 6, 7 });
		iov_iter i, d;
		f.init(&i, WRITE);
		iov_iter_advance(&i, 7);
		const void *p = dup_iter(&d, &i, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(d.nr_segs, 2u);
		EXPECT_EQ(d.iov_offset, 2u);
		EXPECT_EQ(d.type, i.type);
		const void *old = k == PAGES ? (const void *)i.bvec : k == KERNEL ? (const void *)i.kvec : (const void *)i.iov;
		const void *dup = k == PAGES ? (const void *)d.bvec : k == KERNEL ? (const void *)d.kvec : (const void *)d.iov;
		EXPECT_EQ(dup, p);
		EXPECT_EQ(memcmp(dup, old, 2 * (k == PAGES ? sizeof(bio_vec) : sizeof(iovec))), 0);
		unsigned char a[18], b[18];
		EXPECT_EQ(copy_from_iter(a, 18, &i), 11u);
		EXPECT_EQ(copy_from_iter(b, 18, &d), 11u);
		EXPECT_EQ(memcmp(a, b, 11), 0);
		kfree(p);
	}
}

TEST(IovIter, ImportSingleRangeClampsBeforeTheCheck)
{
	iovec iov;
	iov_iter i;
	host_addr_limit = 0x100000000ul;
	EXPECT_EQ(import_single_range(READ, user_ptr<>(0x1000), 0xFFFFFFFF, &iov, &i), 0);
	EXPECT_EQ(iov.iov_len, 0x7FFFF000u);
	EXPECT_EQ(i.count, 0x7FFFF000u);
	EXPECT_EQ(import_single_range(READ, user_ptr<>(0x90000000), 0x7FFFF000, &iov, &i), -EFAULT);
	host_addr_limit = USER_ADDR_LIMIT;
}

TEST(IovIter, ImportIovecChecksEverySegment)
{
	std::vector<iovec> uv(1025, iovec{ user_ptr<>(0x1000), 16 });
	iovec fast[UIO_FASTIOV];
	iovec *iov = fast;
	iov_iter i;
	EXPECT_EQ(import_iovec(READ, as_user<const iovec>(uv.data()), 1025, UIO_FASTIOV, &iov, &i), -EINVAL);
	EXPECT_EQ(iov, nullptr);

	iov = fast;
	EXPECT_EQ(import_iovec(READ, as_user<const iovec>(uv.data()), 8, UIO_FASTIOV, &iov, &i), 0);
	EXPECT_EQ(iov, nullptr) << "the caller's array was used";
	EXPECT_EQ(i.iov, fast);
	EXPECT_EQ(i.count, 8u * 16);

	iov = fast;
	EXPECT_EQ(import_iovec(READ, as_user<const iovec>(uv.data()), 1024, UIO_FASTIOV, &iov, &i), 0);
	ASSERT_NE(iov, nullptr);
	EXPECT_EQ(i.iov, iov);
	EXPECT_EQ(i.nr_segs, 1024u);
	kfree(iov);

	uv[3].iov_len = (size_t)-1;
	iov = fast;
	EXPECT_EQ(import_iovec(READ, as_user<const iovec>(uv.data()), 20, UIO_FASTIOV, &iov, &i), -EINVAL);
	EXPECT_EQ(iov, nullptr);
	EXPECT_TRUE(host_kmalloc::live.empty()) << "the allocated array is freed on failure";

	// The total is clamped to 0x7FFFF000 by cutting the segment that crosses it.
	uv[0] = { user_ptr<>(0x1000), 0x40000000 };
	uv[1] = { user_ptr<>(0x1000), 0x40000000 };
	uv[2] = { user_ptr<>(0x1000), 0x10 };
	iov = fast;
	EXPECT_EQ(import_iovec(READ, as_user<const iovec>(uv.data()), 3, UIO_FASTIOV, &iov, &i), 0);
	EXPECT_EQ(i.count, 0x7FFFF000u);
	EXPECT_EQ(fast[1].iov_len, 0x3FFFF000u);
	EXPECT_EQ(fast[2].iov_len, 0u);

	// A segment beyond the address limit: refused, unless only the lengths are checked.
	uv[1] = { user_ptr<>(USER_ADDR_LIMIT - 8), 0x10 };
	iov = fast;
	EXPECT_EQ(import_iovec(READ, as_user<const iovec>(uv.data()), 3, UIO_FASTIOV, &iov, &i), -EFAULT);
	EXPECT_EQ(iov, nullptr);
	iov = fast;
	EXPECT_EQ(import_iovec(CHECK_IOVEC_ONLY, as_user<const iovec>(uv.data()), 3, UIO_FASTIOV, &iov, &i), 0);
	{
		fault_window w(uv.data() + 1, 1);	/* the vector itself unreadable */
		iov = fast;
		EXPECT_EQ(import_iovec(READ, as_user<const iovec>(uv.data()), 3, UIO_FASTIOV, &iov, &i), -EFAULT);
		EXPECT_EQ(iov, nullptr);
	}
	EXPECT_TRUE(host_kmalloc::live.empty());
}

TEST(IovIter, KernelLimitTurnsUserVectorsIntoKernelOnes)
{
	unsigned char buf[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	iovec v = { as_user<void>(buf), 8 };
	iov_iter i;
	host_addr_limit = 0;
	iov_iter_init(&i, WRITE, &v, 1, 8);
	host_addr_limit = USER_ADDR_LIMIT;
	EXPECT_TRUE(i.type & ITER_KVEC);
	EXPECT_EQ(iov_iter_rw(&i), WRITE);
	unsigned char out[8];
	unsigned long calls = uaccess_calls;
	EXPECT_EQ(copy_from_iter(out, 8, &i), 8u);
	EXPECT_EQ(uaccess_calls, calls) << "no user copy for kernel segments";
	EXPECT_EQ(memcmp(out, buf, 8), 0);
}

} // namespace
