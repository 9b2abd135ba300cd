/*
 * The I/O vector iterator over user segments that meet an unmapped page.
 * There are no user address spaces yet, so the fixture (ktest_fault_window)
 * maps one user page with a page that faults after it, and catches the
 * faults as the fault path does for a kernel access to a bad user address.
 */
#include <vexor/ktest.h>
#include <vexor/types.h>
#include <vexor/errno.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/uio.h>
#include <vexor/mmzone.h>
#include <asm/uaccess.h>
#include <asm/mipsregs.h>
#include <asm/checksum.h>
#include <asm/ktest_user_window.h>

namespace {

constexpr unsigned long UPAGE = 0x10000000;	/* mapped user page */
constexpr unsigned long UHOLE = UPAGE + 4096;	/* the unmapped one after it */

u8 user_page[4096] __aligned(4096);
u8 kbuf[1024] __aligned(8);
u8 pattern[1024] __aligned(8);

/* The user page with the hole after it. */
struct fault_fixture : ktest_fault_window {
	fault_fixture() : ktest_fault_window(UPAGE, user_page, 1) {}
};

void fill_pattern(volatile u8 *p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (u8)(i * 7 + 3);
}

iovec uvec(unsigned long addr, size_t len) { return { user_ptr<>(addr), len }; }

/* The kernel view of a user address in the mapped page. */
volatile u8 *kview(unsigned long uaddr) { return user_page + (uaddr - UPAGE); }

} // namespace

/*
 * Reading user segments whose data runs into the unmapped page: the copy
 * stops at the first unreadable byte, returns exactly the bytes before it
 * and advances by exactly those; the rest of the piece's destination is
 * zeroed.  Both the plain copy and the page copy (prefault, fast pass,
 * slow pass) are held to it, and the fault is real.
 */
KTEST(iov_iter, copy_from_user_stops_at_the_fault_exactly, KTEST_STAGE_EARLY)
{
	fault_fixture fx;
	fx.set_limit(USER_ADDR_LIMIT);
	fill_pattern(user_page, 4096);
	struct page *page = virt_to_page(kbuf);
	const size_t kofs = (unsigned long)kbuf & ~PAGE_MASK;

	struct case_ {
		unsigned long base0;
		size_t len0;
		unsigned long base1;
		size_t len1;
		size_t expect;		/* bytes readable before the hole */
		unsigned long segs_left;
		size_t offset_left;
	} cases[] = {
		{ UHOLE - 100, 300, UPAGE, 10, 100, 2, 100 },	/* the first segment hits the hole */
		{ UPAGE + 8, 50, UHOLE - 30, 100, 80, 1, 30 },	/* the second one does */
		{ UPAGE, 0, UHOLE - 1, 2, 1, 1, 1 },		/* after an empty segment, one byte short */
		{ UHOLE - 64, 64, UHOLE, 8, 64, 1, 0 },		/* the second starts in the hole */
	};
	for (int page_copy = 0; page_copy < 2; page_copy++)
		for (const case_ &c : cases) {
			iovec v[2] = { uvec(c.base0, c.len0), uvec(c.base1, c.len1) };
			iov_iter it;
			iov_iter_init(&it, WRITE, v, 2, c.len0 + c.len1);
			KT_EXPECT(t, iter_is_iovec(&it));
			memset(kbuf, 0xEE, sizeof(kbuf));
			unsigned int faults = ktest_fault_count;
			size_t got = page_copy ? copy_page_from_iter(page, kofs, 400, &it) : copy_from_iter(kbuf, 400, &it);
			KT_EXPECT_EQ(t, got, c.expect);
			KT_EXPECT(t, ktest_fault_count != faults);
			KT_EXPECT_EQ(t, it.count, c.len0 + c.len1 - c.expect);
			KT_EXPECT_EQ(t, it.nr_segs, c.segs_left);
			KT_EXPECT_EQ(t, it.iov_offset, c.offset_left);
			bool same = true;
			size_t k = 0;
			for (size_t s = 0; s < 2; s++)
				for (size_t b = 0; b < v[s].iov_len && k < got; b++, k++)
					same &= kbuf[k] == kview(v[s].iov_base.uaddr() + b)[0];
			KT_EXPECT(t, same);
			if (!page_copy)
				KT_EXPECT_EQ(t, kbuf[got], 0);	/* the piece's unread part is zeroed */
		}
	KT_EXPECT_EQ(t, ktest_fault_unhandled, 0ul);
}

/*
 * Writing into such segments: the user-copy routine's count is an upper
 * bound (a group may be reported short), so the iterator must report and
 * advance by exactly what the routine said, never more than fit, and
 * every byte it reports is in place.
 */
KTEST(iov_iter, copy_to_user_reports_what_the_copy_did, KTEST_STAGE_EARLY)
{
	fault_fixture fx;
	fx.set_limit(USER_ADDR_LIMIT);
	fill_pattern(pattern, sizeof(pattern));
	for (int page_copy = 0; page_copy < 2; page_copy++)
		for (size_t writable = 0; writable <= 40; writable += 5) {
			memset(user_page, 0, 4096);
			iovec v[2] = { uvec(UPAGE + 100, 20), uvec(UHOLE - writable, 200) };
			iov_iter it;
			iov_iter_init(&it, READ, v, 2, 220);
			size_t got = page_copy ? copy_page_to_iter(virt_to_page(pattern),
								   (unsigned long)pattern & ~PAGE_MASK, 220, &it)
					       : copy_to_iter(pattern, 220, &it);
			KT_EXPECT(t, got <= 20 + writable && got + 32 >= 20 + writable);
			KT_EXPECT_EQ(t, it.count, 220 - got);
			bool same = true;
			for (size_t k = 0; k < got; k++)
				same &= pattern[k] == (k < 20 ? kview(UPAGE + 100 + k)[0] : kview(UHOLE - writable + k - 20)[0]);
			KT_EXPECT(t, same);
		}
	KT_EXPECT_EQ(t, ktest_fault_unhandled, 0ul);
}

/* A checksumming copy leaves out the whole piece that faults, and its bytes. */
KTEST(iov_iter, csum_copy_drops_the_faulting_piece, KTEST_STAGE_EARLY)
{
	fault_fixture fx;
	fx.set_limit(USER_ADDR_LIMIT);
	fill_pattern(user_page, 4096);
	iovec v[3] = { uvec(UPAGE + 1, 51), uvec(UPAGE + 600, 33), uvec(UHOLE - 30, 100) };
	iov_iter it;
	iov_iter_init(&it, WRITE, v, 3, 184);
	u32 sum = 0;
	KT_EXPECT_EQ(t, csum_and_copy_from_iter(kbuf, 184, &sum, &it), 84u);
	KT_EXPECT_EQ(t, it.count, 100u);
	KT_EXPECT_EQ(t, it.nr_segs, 1ul);
	KT_EXPECT_EQ(t, it.iov_offset, 0u);
	/* The same 84 bytes summed in one piece fold to the same checksum. */
	auto fold = [](u32 s) {
		s = (s & 0xffff) + (s >> 16);
		return (s & 0xffff) + (s >> 16);
	};
	KT_EXPECT_EQ(t, fold(sum), fold(csum_partial(kbuf, 84, 0)));
	KT_EXPECT(t, memcmp(kbuf, (const void *)(user_page + 1), 51) == 0);
	KT_EXPECT(t, memcmp(kbuf + 51, (const void *)(user_page + 600), 33) == 0);
}

/* Prefaulting reads a byte per page; a piece touching the hole fails. */
KTEST(iov_iter, fault_in_finds_the_hole, KTEST_STAGE_EARLY)
{
	fault_fixture fx;
	fx.set_limit(USER_ADDR_LIMIT);
	iovec ok[2] = { uvec(UPAGE, 4096), uvec(UPAGE + 10, 10) };
	iovec bad[2] = { uvec(UPAGE + 100, 10), uvec(UHOLE - 10, 20) };
	iov_iter it;
	iov_iter_init(&it, WRITE, ok, 2, 4106);
	KT_EXPECT_EQ(t, iov_iter_fault_in_readable(&it, 4106), 0);
	KT_EXPECT_EQ(t, iov_iter_fault_in_multipages_readable(&it, 4106), 0);
	iov_iter_init(&it, WRITE, bad, 2, 30);
	/* The first piece alone is readable; the second reaches the hole. */
	KT_EXPECT_EQ(t, iov_iter_fault_in_readable(&it, 30), 0);
	KT_EXPECT_EQ(t, iov_iter_fault_in_multipages_readable(&it, 30), -EFAULT);
	KT_EXPECT_EQ(t, iov_iter_fault_in_multipages_readable(&it, 15), 0);
	iov_iter_advance(&it, 10);
	KT_EXPECT_EQ(t, iov_iter_fault_in_readable(&it, 20), -EFAULT);
	KT_EXPECT_EQ(t, iov_iter_fault_in_readable(&it, 10), 0);
	KT_EXPECT_EQ(t, ktest_fault_unhandled, 0ul);
}

/*
 * import_iovec reads the vector from user memory: into the caller's array
 * when it fits, a new one when not; a vector that runs into the hole, or a
 * segment beyond the address limit, is refused and nothing is handed back.
 */
KTEST(iov_iter, import_iovec_from_user_memory, KTEST_STAGE_EARLY)
{
	fault_fixture fx;
	fx.set_limit(USER_ADDR_LIMIT);
	iovec *uv = (iovec *)(user_page + 2048);
	for (int k = 0; k < 12; k++)
		uv[k] = uvec(UPAGE + 64 * k, 10 + k);
	iovec fast[UIO_FASTIOV];
	iovec *iov = fast;
	iov_iter it;
	KT_EXPECT_EQ(t, import_iovec(WRITE, user_ptr<const iovec>(UPAGE + 2048), 3, UIO_FASTIOV, &iov, &it), 0);
	KT_EXPECT(t, iov == nullptr);
	KT_EXPECT(t, it.iov == fast);
	KT_EXPECT_EQ(t, it.count, 33u);
	KT_EXPECT_EQ(t, fast[2].iov_base.uaddr(), UPAGE + 128);

	iov = fast;
	KT_EXPECT_EQ(t, import_iovec(WRITE, user_ptr<const iovec>(UPAGE + 2048), 12, UIO_FASTIOV, &iov, &it), 0);
	KT_ASSERT(t, iov != nullptr);
	KT_EXPECT(t, iov != fast && it.iov == iov);
	KT_EXPECT_EQ(t, it.count, 12u * 10 + 66);
	kfree(iov);

	iov = fast;
	KT_EXPECT_EQ(t, import_iovec(WRITE, user_ptr<const iovec>(UHOLE - 16), 3, UIO_FASTIOV, &iov, &it), -EFAULT);
	KT_EXPECT(t, iov == nullptr);
	uv[1] = uvec(0x7ffffff0, 0x20);
	iov = fast;
	KT_EXPECT_EQ(t, import_iovec(WRITE, user_ptr<const iovec>(UPAGE + 2048), 3, UIO_FASTIOV, &iov, &it), -EFAULT);
	KT_EXPECT(t, iov == nullptr);
	/* Checking lengths only lets the range through. */
	iov = fast;
	KT_EXPECT_EQ(t, import_iovec(CHECK_IOVEC_ONLY, user_ptr<const iovec>(UPAGE + 2048), 3, UIO_FASTIOV, &iov, &it), 0);
}
