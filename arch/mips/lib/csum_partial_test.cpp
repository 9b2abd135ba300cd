/*
 * csum_partial and csum_partial_copy_nocheck against a plain 16-bit
 * one's-complement reference, at every alignment and many lengths (all the
 * block, word and tail paths), with and without an incoming sum.
 */
#include <vexor/ktest.h>
#include <asm/checksum.h>

namespace {

u8 buf[700] __aligned(8);
u8 dst[700] __aligned(8);

u16 fold(u32 s)
{
	s = (s & 0xffff) + (s >> 16);
	s = (s & 0xffff) + (s >> 16);
	return (u16)s;
}

/* Sum of little-endian 16-bit words from the buffer start, folded. */
u16 ref_sum(const volatile u8 *p, int len, u32 sum)
{
	u64 s = sum;
	for (int i = 0; i + 1 < len; i += 2)
		s += (u32)p[i] | (u32)p[i + 1] << 8;
	if (len & 1)
		s += p[len - 1];
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (u16)s;
}

constexpr int lengths[] = { 0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 31, 55, 56, 57, 63, 64, 100,
			    127, 128, 129, 200, 255, 256, 300, 511, 640 };

constexpr u32 incoming[] = { 0, 0x1234, 0xffffffff };

} // namespace

KTEST(csum, partial_matches_reference, KTEST_STAGE_EARLY)
{
	for (int i = 0; i < (int)sizeof(buf); i++)
		buf[i] = (u8)(i * 151 + 7);
	int bad = 0;
	for (int off = 0; off < 8; off++)
		for (int len : lengths)
			for (u32 sum : incoming) {
				u16 got = fold(csum_partial(buf + off, len, sum));
				u16 want = ref_sum(buf + off, len, fold(sum));
				if (got != want && !bad++)
					ktest_fail(t, __FILE__, __LINE__, "off %d len %d sum %#x: %#x != %#x",
						   off, len, sum, got, want);
			}
	KT_EXPECT_EQ(t, bad, 0);
}

/* The same bytes at an odd and an even address fold to the same checksum. */
KTEST(csum, odd_and_even_address_agree, KTEST_STAGE_EARLY)
{
	for (int i = 0; i < 200; i++)
		buf[i + 1] = buf[i + 300] = (u8)(0xff - i);
	static constexpr int odd_lengths[] = { 8, 57, 199 };
	for (int len : odd_lengths)
		KT_EXPECT_EQ(t, fold(csum_partial(buf + 1, len, 0)), fold(csum_partial(buf + 300, len, 0)));
}

KTEST(csum, copy_sums_what_it_copies, KTEST_STAGE_EARLY)
{
	for (int i = 0; i < (int)sizeof(buf); i++)
		buf[i] = (u8)(i * 37 + 1);
	int bad = 0;
	for (int so = 0; so < 4; so++)
		for (int dof = 0; dof < 4; dof++)
			for (int len : lengths) {
				u16 got = fold(csum_partial_copy_nocheck(buf + so, dst + dof, len, 5));
				bool ok = got == ref_sum(buf + so, len, 5);
				for (int i = 0; ok && i < len; i++)
					ok = dst[dof + i] == buf[so + i];
				if (!ok && !bad++)
					ktest_fail(t, __FILE__, __LINE__, "src+%d dst+%d len %d", so, dof, len);
			}
	KT_EXPECT_EQ(t, bad, 0);
}
