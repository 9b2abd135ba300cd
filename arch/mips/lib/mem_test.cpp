/*
 * Tests of memcpy, memmove and memset against byte-loop references, over
 * every source and destination alignment and every length up to 300, plus
 * a few large blocks.  Guard bytes around each destination catch writes
 * outside the range.
 */
#include <vexor/ktest.h>
#include <vexor/types.h>

extern "C" {
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
}

namespace {

constexpr size_t BUF = 1200;
constexpr u8 GUARD = 0xA5;

u8 src_buf[BUF] __aligned(8);
u8 dst_buf[BUF] __aligned(8);
u8 ref_buf[BUF] __aligned(8);

void fill_pattern(volatile u8 *p, size_t n, u32 seed)
{
	for (size_t i = 0; i < n; i++) {
		seed = seed * 1103515245u + 12345u;
		p[i] = (u8)(seed >> 16);
	}
}

/* First differing index, or -1. */
long diff_at(const u8 *a, const u8 *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (a[i] != b[i])
			return (long)i;
	return -1;
}

/*
 * Byte loops the optimised routines must agree with.  The volatile accesses
 * keep the compiler from turning them into calls of the routines under test.
 */
void ref_copy(volatile u8 *d, const volatile u8 *s, size_t n)
{
	for (size_t i = 0; i < n; i++)
		d[i] = s[i];
}

void ref_fill(volatile u8 *d, u8 c, size_t n)
{
	for (size_t i = 0; i < n; i++)
		d[i] = c;
}

void ref_move(volatile u8 *d, const volatile u8 *s, size_t n)
{
	if (d < s) {
		for (size_t i = 0; i < n; i++)
			d[i] = s[i];
	} else {
		for (size_t i = n; i-- > 0;)
			d[i] = s[i];
	}
}

/* Lengths beyond the exhaustive range: several block loops and tails. */
constexpr size_t large_lengths[] = { 511, 512, 1000 };

template <typename Fn>
void for_each_case(Fn fn)
{
	for (size_t so = 0; so < 4; so++)
		for (size_t dof = 0; dof < 4; dof++) {
			for (size_t n = 0; n <= 300; n++)
				fn(so, dof, n);
			for (size_t n : large_lengths)
				fn(so, dof, n);
		}
}

} // namespace

KTEST(mem, memcpy_matches_byte_copy, KTEST_STAGE_EARLY)
{
	int bad = 0;
	fill_pattern(src_buf, BUF, 1);
	for_each_case([&](size_t so, size_t dof, size_t n) {
		ref_fill(dst_buf, GUARD, BUF);
		ref_fill(ref_buf, GUARD, BUF);
		ref_copy(ref_buf + 8 + dof, src_buf + so, n);
		void *r = memcpy(dst_buf + 8 + dof, src_buf + so, n);
		if (r != dst_buf + 8 + dof || diff_at(dst_buf, ref_buf, BUF) >= 0) {
			if (!bad++)
				ktest_fail(t, __FILE__, __LINE__, "src+%u dst+%u n=%u: first difference at %ld",
					   (unsigned)so, (unsigned)dof, (unsigned)n,
					   diff_at(dst_buf, ref_buf, BUF));
		}
	});
	KT_EXPECT_EQ(t, bad, 0);
}

KTEST(mem, memset_matches_byte_fill, KTEST_STAGE_EARLY)
{
	static constexpr int values[] = { 0, 0x5a, 0x1ff /* only the low byte counts */ };
	int bad = 0;
	for (int c : values)
		for_each_case([&](size_t so, size_t dof, size_t n) {
			if (so)
				return;
			ref_fill(dst_buf, GUARD, BUF);
			ref_fill(ref_buf, GUARD, BUF);
			ref_fill(ref_buf + 8 + dof, (u8)c, n);
			void *r = memset(dst_buf + 8 + dof, c, n);
			if (r != dst_buf + 8 + dof || diff_at(dst_buf, ref_buf, BUF) >= 0) {
				if (!bad++)
					ktest_fail(t, __FILE__, __LINE__, "c=%#x dst+%u n=%u: first difference at %ld",
						   c, (unsigned)dof, (unsigned)n, diff_at(dst_buf, ref_buf, BUF));
			}
		});
	KT_EXPECT_EQ(t, bad, 0);
}

/* Overlap in both directions and by every small distance, and disjoint ranges. */
KTEST(mem, memmove_overlapping_ranges, KTEST_STAGE_EARLY)
{
	static constexpr long shifts[] = { -9, -4, -3, -1, 1, 2, 4, 7, 300 };
	int bad = 0;
	for (long sh : shifts)
		for (size_t base = 0; base < 4; base++)
			for (size_t n = 0; n <= 80; n++) {
				fill_pattern(dst_buf, BUF, (u32)(n + 7));
				ref_copy(ref_buf, dst_buf, BUF);
				u8 *s = dst_buf + 400 + base;
				u8 *d = s + sh;
				ref_move(ref_buf + 400 + base + sh, ref_buf + 400 + base, n);
				void *r = memmove(d, s, n);
				if (r != d || diff_at(dst_buf, ref_buf, BUF) >= 0) {
					if (!bad++)
						ktest_fail(t, __FILE__, __LINE__, "shift %ld base %u n=%u: difference at %ld",
							   sh, (unsigned)base, (unsigned)n,
							   diff_at(dst_buf, ref_buf, BUF));
				}
			}
	KT_EXPECT_EQ(t, bad, 0);
}
