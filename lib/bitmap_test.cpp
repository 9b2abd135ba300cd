/*
 * Bitmaps on the target's 32-bit words: search and weight against a naive
 * scan of pseudo-random words, the parser cases, regions, remapping,
 * counts and the CPU-mask searches.
 */
#include <vexor/bitmap.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/hweight.h>
#include <vexor/ktest.h>

namespace {

bool bit(const unsigned long *m, unsigned int i)
{
	return (m[i / BITS_PER_LONG] >> (i % BITS_PER_LONG)) & 1;
}

u32 lcg(u32 &x)
{
	x = x * 1103515245u + 12345u;
	return x;
}

} // namespace

KTEST(bitmap, search_and_weight_on_32bit_words, KTEST_STAGE_EARLY)
{
	KT_ASSERT(t, BITS_PER_LONG == 32);
	unsigned long m[4];
	u32 x = 7;
	static const unsigned int lengths[] = { 1, 31, 32, 33, 64, 100, 128 };
	for (int round = 0; round < 20; round++) {
		for (auto &w : m)
			w = lcg(x) & lcg(x) & ((round & 1) ? ~0u : lcg(x));
		for (unsigned int n : lengths) {
			int weight = 0;
			unsigned long last = n;
			for (unsigned int i = 0; i < n; i++)
				if (bit(m, i))
					weight++, last = i;
			KT_EXPECT_EQ(t, __bitmap_weight(m, n), weight);
			KT_EXPECT_EQ(t, find_last_bit(m, n), last);
			for (unsigned int off = 0; off <= n; off++) {
				unsigned long s = n, z = n;
				for (unsigned int i = off; i < n && s == n; i++)
					if (bit(m, i))
						s = i;
				for (unsigned int i = off; i < n && z == n; i++)
					if (!bit(m, i))
						z = i;
				KT_EXPECT_EQ(t, find_next_bit(m, n, off), s);
				KT_EXPECT_EQ(t, find_next_zero_bit(m, n, off), z);
			}
		}
	}
}

KTEST(bitmap, parsers, KTEST_STAGE_EARLY)
{
	static const struct {
		const char *text;
		bool list;
		int nbits;
		int result;
		unsigned long w0, w1;
	} cases[] = {
		{ "ff,00000000", false, 40, 0, 0, 0xff },
		{ "1ff,00000000", false, 40, -EOVERFLOW, 0, 0 },
		{ "0,0,1", false, 8, 0, 1, 0 },
		{ "1 2", false, 8, -EINVAL, 0, 0 },
		{ " 12 ", false, 8, 0, 0x12, 0 },
		{ "123456789", false, 64, -EOVERFLOW, 0, 0 },
		{ "", false, 8, -EINVAL, 0, 0 },
		{ "0-3,5", true, 8, 0, 0x2f, 0 },
		{ "3-1", true, 8, -EINVAL, 0, 0 },
		{ "8", true, 8, -ERANGE, 0, 0 },
		{ "-3", true, 8, -EINVAL, 0, 0 },
		{ "1-2-3", true, 8, -EINVAL, 0, 0 },
		{ "2-", true, 8, -EINVAL, 0, 0 },
		{ "30-33", true, 40, 0, 0xc0000000, 3 },
		{ "4294967297", true, 8, -ERANGE, 0, 0 },
	};
	for (const auto &c : cases) {
		unsigned long m[2] = { ~0ul, ~0ul };
		unsigned int len = 0;
		while (c.text[len])
			len++;
		int r = c.list ? __bitmap_parselist(c.text, len, 0, m, c.nbits)
			       : __bitmap_parse(c.text, len, 0, m, c.nbits);
		KT_EXPECT_EQ(t, r, c.result);
		if (r == 0 && c.result == 0) {
			KT_EXPECT_EQ(t, m[0], c.w0);
			if (c.nbits > 32)
				KT_EXPECT_EQ(t, m[1] & BITMAP_LAST_WORD_MASK(c.nbits), c.w1);
		}
	}
}

KTEST(bitmap, regions_and_remap, KTEST_STAGE_EARLY)
{
	unsigned long map = (1 << 0) | (1 << 5);
	KT_EXPECT_EQ(t, bitmap_find_free_region(&map, 8, 1), 2);
	KT_EXPECT_EQ(t, map, 0x2dul);
	map = (1 << 0) | (1 << 5);
	KT_EXPECT_EQ(t, bitmap_find_free_region(&map, 8, 3), -ENOMEM);
	unsigned long two[2] = { 0, 0 };
	KT_EXPECT_EQ(t, bitmap_allocate_region(two, 32, 5), 0);
	KT_EXPECT_EQ(t, two[1], 0xfffffffful);
	KT_EXPECT_EQ(t, bitmap_allocate_region(two, 32, 0), -EBUSY);

	unsigned long old_ = (1 << 4) | (1 << 5), new_ = 1, src = (1 << 1) | (1 << 5), dst = 0;
	bitmap_remap(&dst, &src, &old_, &new_, 8);
	KT_EXPECT_EQ(t, dst, 3ul);

	unsigned long sh[3] = { 0x80000001, 0x1, 0x0 };
	__bitmap_shift_left(sh, sh, 33, 96);
	KT_EXPECT_EQ(t, sh[0], 0ul);
	KT_EXPECT_EQ(t, sh[1], 2ul);
	KT_EXPECT_EQ(t, sh[2], 3ul);
	__bitmap_shift_right(sh, sh, 34, 96);
	KT_EXPECT_EQ(t, sh[0], 0xc0000000ul);
	KT_EXPECT_EQ(t, sh[1], 0ul);
}

KTEST(bitmap, counts, KTEST_STAGE_EARLY)
{
	KT_EXPECT_EQ(t, __sw_hweight32(0xFFFFFFFF), 32u);
	KT_EXPECT_EQ(t, __sw_hweight64(0xF0000000000000F1ull), 9ul);
	static unsigned char buf[16] __aligned(4);
	for (auto &b : buf)
		b = 0xFF;
	KT_EXPECT_EQ(t, memweight(buf + 1, 7), 56u);
	KT_EXPECT_EQ(t, memweight(buf + 3, 13), 104u);
}

KTEST(cpumask, searches, KTEST_STAGE_EARLY)
{
	struct cpumask a = {}, b = {};
	cpumask_set_cpu(1, &a);
	cpumask_set_cpu(0, &b);
	cpumask_set_cpu(1, &b);
	KT_EXPECT_EQ(t, cpumask_next_and(-1, &a, &b), 1);
	KT_EXPECT(t, cpumask_next_and(1, &a, &b) >= static_cast<int>(nr_cpu_ids));
	KT_EXPECT_EQ(t, cpumask_any_but(&b, 0), 1);
	KT_EXPECT(t, static_cast<unsigned int>(cpumask_any_but(&a, 1)) >= nr_cpu_ids);
}

KTEST(bitmap, print_to_pagebuf, KTEST_STAGE_EARLY)
{
	static char page[4096] __aligned(4096);
	struct cpumask both = {};
	cpumask_set_cpu(0, &both);
	cpumask_set_cpu(1, &both);
	KT_EXPECT_EQ(t, bitmap_print_to_pagebuf(false, page, cpumask_bits(&both), NR_CPUS), 2);
	KT_EXPECT_STREQ(t, page, "3\n");
	KT_EXPECT_EQ(t, bitmap_print_to_pagebuf(true, page, cpumask_bits(&both), NR_CPUS), 4);
	KT_EXPECT_STREQ(t, page, "0-1\n");
	unsigned long m[2] = { 1, 1u << 7 };
	KT_EXPECT_EQ(t, bitmap_print_to_pagebuf(false, page, m, 40), 12);
	KT_EXPECT_STREQ(t, page, "80,00000001\n");
	KT_EXPECT_EQ(t, bitmap_print_to_pagebuf(true, page, m, 40), 5);
	KT_EXPECT_STREQ(t, page, "0,39\n");
}
