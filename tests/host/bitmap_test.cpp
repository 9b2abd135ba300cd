/*
 * Bitmap operations, bit search, counts and the text parsers against a
 * naive bit-by-bit reference over random words and lengths that end inside
 * and on word boundaries (64-bit words here; the in-kernel run covers the
 * 32-bit ones), plus the table of parser cases and the region examples.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "host_rename.h"
#include <vexor/bitmap.h>
#include <vexor/cpumask.h>
#include <vexor/hweight.h>

/* The kernel's fatal trap, for memweight's length check. */
extern "C" [[noreturn]] void __vexor_bug(const char *file, int line)
{
	fprintf(stderr, "BUG at %s:%d\n", file, line);
	abort();
}

namespace {

constexpr unsigned int BPL = BITS_PER_LONG;

using bits = std::vector<unsigned long>;

bool tb(const bits &m, unsigned int i) { return (m[i / BPL] >> (i % BPL)) & 1; }
void sb(bits &m, unsigned int i) { m[i / BPL] |= 1UL << (i % BPL); }

std::mt19937_64 rng(42);

/* Random words, some sparse and some dense, so searches and counts vary. */
bits random_map(unsigned int nbits)
{
	bits m(BITS_TO_LONGS(nbits) + 1);
	int kind = rng() % 4;
	for (auto &w : m) {
		w = rng();
		if (kind == 1)
			w &= rng() & rng() & rng();
		else if (kind == 2)
			w |= rng() | rng();
		else if (kind == 3)
			w = (rng() % 8) ? 0 : w;
	}
	return m;
}

const unsigned int lengths[] = { 1, 2, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 200 };

} // namespace

TEST(bitmap, word_operations_agree_with_reference)
{
	for (int round = 0; round < 40; round++)
		for (unsigned int n : lengths) {
			SCOPED_TRACE(n);
			bits a = random_map(n), b = random_map(n);
			if (round % 5 == 0)
				b = a; /* equal and subset cases */
			bits d(a.size());
			bool any_and = false, any_andnot = false, inter = false, subset = true, eq = true;
			int weight = 0;
			for (unsigned int i = 0; i < n; i++) {
				any_and |= tb(a, i) && tb(b, i);
				any_andnot |= tb(a, i) && !tb(b, i);
				inter |= tb(a, i) && tb(b, i);
				subset &= !tb(a, i) || tb(b, i);
				eq &= tb(a, i) == tb(b, i);
				weight += tb(a, i);
			}
			EXPECT_EQ(__bitmap_equal(a.data(), b.data(), n), eq);
			EXPECT_EQ(__bitmap_intersects(a.data(), b.data(), n), inter);
			EXPECT_EQ(__bitmap_subset(a.data(), b.data(), n), subset);
			EXPECT_EQ(__bitmap_weight(a.data(), n), weight);

			EXPECT_EQ(__bitmap_and(d.data(), a.data(), b.data(), n), any_and);
			for (unsigned int i = 0; i < n; i++)
				ASSERT_EQ(tb(d, i), tb(a, i) && tb(b, i)) << i;
			/* the last word is masked: nothing above nbits */
			for (unsigned int i = n; i < BITS_TO_LONGS(n) * BPL; i++)
				ASSERT_FALSE(tb(d, i)) << i;
			EXPECT_EQ(__bitmap_andnot(d.data(), a.data(), b.data(), n), any_andnot);
			for (unsigned int i = 0; i < BITS_TO_LONGS(n) * BPL; i++)
				ASSERT_EQ(tb(d, i), i < n && tb(a, i) && !tb(b, i)) << i;
			__bitmap_or(d.data(), a.data(), b.data(), n);
			for (unsigned int i = 0; i < n; i++)
				ASSERT_EQ(tb(d, i), tb(a, i) || tb(b, i)) << i;
			__bitmap_xor(d.data(), a.data(), b.data(), n);
			for (unsigned int i = 0; i < n; i++)
				ASSERT_EQ(tb(d, i), tb(a, i) != tb(b, i)) << i;
			__bitmap_complement(d.data(), a.data(), n);
			for (unsigned int i = 0; i < n; i++)
				ASSERT_EQ(tb(d, i), !tb(a, i)) << i;
			/* words past the last one are never written */
			d.back() = 0x5a5a;
			__bitmap_complement(d.data(), a.data(), n);
			EXPECT_EQ(d.back(), 0x5a5aUL);
		}
}

TEST(bitmap, shifts_agree_with_reference_also_in_place)
{
	for (int round = 0; round < 10; round++)
		for (unsigned int n : lengths)
			for (unsigned int shift : { 0u, 1u, 5u, 31u, 32u, 33u, 64u, 70u, n - 1, n, n + 3 }) {
				SCOPED_TRACE(testing::Message() << n << " by " << shift);
				bits a = random_map(n), r(a.size()), l(a.size());
				__bitmap_shift_right(r.data(), a.data(), shift, n);
				__bitmap_shift_left(l.data(), a.data(), shift, n);
				for (unsigned int i = 0; i < n; i++) {
					ASSERT_EQ(tb(r, i), i + shift < n && tb(a, i + shift)) << i;
					ASSERT_EQ(tb(l, i), i >= shift && tb(a, i - shift)) << i;
				}
				bits inplace = a;
				__bitmap_shift_right(inplace.data(), inplace.data(), shift, n);
				EXPECT_TRUE(__bitmap_equal(inplace.data(), r.data(), n));
				inplace = a;
				__bitmap_shift_left(inplace.data(), inplace.data(), shift, n);
				EXPECT_TRUE(__bitmap_equal(inplace.data(), l.data(), n));
			}
}

TEST(bitmap, set_and_clear_ranges)
{
	for (unsigned int n : { 64u, 130u, 200u })
		for (int round = 0; round < 200; round++) {
			unsigned int start = rng() % n, len = rng() % (n - start + 1);
			bits a = random_map(n), s = a, c = a;
			bitmap_set(s.data(), start, len);
			bitmap_clear(c.data(), start, len);
			for (unsigned int i = 0; i < BITS_TO_LONGS(n) * BPL; i++) {
				bool in = i >= start && i < start + len;
				ASSERT_EQ(tb(s, i), in || tb(a, i)) << start << "+" << len << " bit " << i;
				ASSERT_EQ(tb(c, i), !in && tb(a, i)) << start << "+" << len << " bit " << i;
			}
		}
}

TEST(bitmap, search_agrees_with_reference)
{
	for (int round = 0; round < 30; round++)
		for (unsigned int n : lengths) {
			bits a = random_map(n);
			for (unsigned int off = 0; off <= n + 1; off++) {
				unsigned long set = n, clear = n;
				for (unsigned int i = off; i < n; i++)
					if (tb(a, i)) {
						set = i;
						break;
					}
				for (unsigned int i = off; i < n; i++)
					if (!tb(a, i)) {
						clear = i;
						break;
					}
				ASSERT_EQ(find_next_bit(a.data(), n, off), set) << n << " @" << off;
				ASSERT_EQ(find_next_zero_bit(a.data(), n, off), clear) << n << " @" << off;
			}
			unsigned long last = n;
			for (unsigned int i = 0; i < n; i++)
				if (tb(a, i))
					last = i;
			EXPECT_EQ(find_last_bit(a.data(), n), last);
		}
	bits empty(4, 0);
	EXPECT_EQ(find_last_bit(empty.data(), 100), 100UL);
	EXPECT_EQ(find_next_bit(empty.data(), 0, 0), 0UL);
	EXPECT_EQ(find_last_bit(empty.data(), 0), 0UL);
}

TEST(bitmap, ordinals_and_mappings)
{
	for (int round = 0; round < 50; round++) {
		const unsigned int n = 100;
		bits a = random_map(n), old_ = random_map(n), new_ = random_map(n), src = random_map(n);
		std::vector<unsigned int> set_a, set_old, set_new;
		for (unsigned int i = 0; i < n; i++) {
			if (tb(a, i))
				set_a.push_back(i);
			if (tb(old_, i))
				set_old.push_back(i);
			if (tb(new_, i))
				set_new.push_back(i);
		}
		for (unsigned int i = 0; i < n; i++) {
			int ord = -1;
			for (size_t k = 0; k < set_a.size(); k++)
				if (set_a[k] == i)
					ord = static_cast<int>(k);
			ASSERT_EQ(bitmap_pos_to_ord(a.data(), i, n), ord);
		}
		for (unsigned int k = 0; k <= set_a.size(); k++)
			ASSERT_EQ(bitmap_ord_to_pos(a.data(), k, n), k < set_a.size() ? set_a[k] : n);

		/* remap and bitremap against the definition */
		bits want(a.size(), 0), got(a.size(), 0xFF);
		for (unsigned int b = 0; b < n; b++) {
			unsigned int to = b;
			for (size_t k = 0; k < set_old.size(); k++)
				if (set_old[k] == b && !set_new.empty())
					to = set_new[k % set_new.size()];
			ASSERT_EQ(bitmap_bitremap(static_cast<int>(b), old_.data(), new_.data(), n),
				  static_cast<int>(to));
			if (tb(src, b))
				sb(want, to);
		}
		bitmap_remap(got.data(), src.data(), old_.data(), new_.data(), n);
		EXPECT_TRUE(__bitmap_equal(got.data(), want.data(), n));

		/* onto: the m-th set bit of relmap for every m set in orig */
		bits onto(a.size(), 0), onto_want(a.size(), 0);
		for (size_t m = 0; m < set_new.size(); m++)
			if (tb(a, static_cast<unsigned int>(m)))
				sb(onto_want, set_new[m]);
		bitmap_onto(onto.data(), a.data(), new_.data(), n);
		EXPECT_TRUE(__bitmap_equal(onto.data(), onto_want.data(), n));

		/* fold into 7 bits */
		bits fold(1, 0), fold_want(1, 0);
		for (unsigned int b : set_a)
			sb(fold_want, b % 7);
		bitmap_fold(fold.data(), a.data(), 7, n);
		EXPECT_TRUE(__bitmap_equal(fold.data(), fold_want.data(), 7));
	}

	/* the documented example, and dst == src doing nothing */
	unsigned long old_ = (1 << 4) | (1 << 5), new_ = 1, src = (1 << 1) | (1 << 5), dst = 0;
	bitmap_remap(&dst, &src, &old_, &new_, 8);
	EXPECT_EQ(dst, 3UL);
	bitmap_remap(&src, &src, &old_, &new_, 8);
	EXPECT_EQ(src, (1UL << 1) | (1UL << 5));
}

TEST(bitmap, regions)
{
	unsigned long map = (1 << 0) | (1 << 5);
	EXPECT_EQ(bitmap_find_free_region(&map, 8, 1), 2);
	EXPECT_EQ(map, 0x2dUL);
	map = (1 << 0) | (1 << 5);
	EXPECT_EQ(bitmap_find_free_region(&map, 8, 3), -ENOMEM);
	EXPECT_EQ(map, 0x21UL);
	EXPECT_EQ(bitmap_allocate_region(&map, 4, 2), -EBUSY);
	EXPECT_EQ(map, 0x21UL);
	EXPECT_EQ(bitmap_allocate_region(&map, 6, 1), 0);
	EXPECT_EQ(map, 0xe1UL);
	bitmap_release_region(&map, 4, 2);
	EXPECT_EQ(map, 0x01UL);

	/* regions of more than one word */
	bits big(4, 0);
	sb(big, 3);
	int order = BPL == 64 ? 7 : 6;
	EXPECT_EQ(bitmap_find_free_region(big.data(), 4 * BPL, order), 2 * static_cast<int>(BPL));
	EXPECT_EQ(big[2], ~0UL);
	EXPECT_EQ(big[3], ~0UL);
	bitmap_release_region(big.data(), 2 * BPL, order);
	EXPECT_EQ(big[2] | big[3], 0UL);
}

TEST(bitmap, next_zero_area_with_alignment)
{
	for (int round = 0; round < 300; round++) {
		const unsigned long size = 150;
		bits m = random_map(size);
		unsigned long start = rng() % size, align_mask = (1UL << (rng() % 4)) - 1;
		unsigned long off = rng() % 3;
		unsigned int nr = 1 + rng() % 6;
		unsigned long got = bitmap_find_next_zero_area_off(m.data(), size, start, nr, align_mask, off);
		/* the reference: the first aligned index at or after the first zero at or after start */
		unsigned long want = ~0UL;
		for (unsigned long i = start; i + nr <= size; i++) {
			if ((i + off) & align_mask)
				continue;
			bool free_run = true;
			for (unsigned long j = i; j < i + nr; j++)
				free_run &= !tb(m, static_cast<unsigned int>(j));
			if (free_run) {
				want = i;
				break;
			}
		}
		if (want == ~0UL)
			EXPECT_GT(got, size - nr) << round;
		else
			EXPECT_EQ(got, want) << round;
	}
}

TEST(bitmap, counts)
{
	EXPECT_EQ(__sw_hweight32(0xFFFFFFFF), 32u);
	EXPECT_EQ(__sw_hweight16(0x10001), 1u);
	EXPECT_EQ(__sw_hweight8(0x1FF), 8u);
	EXPECT_EQ(__sw_hweight64(0x8000000100000001ULL), 3ul);
	for (int i = 0; i < 1000; i++) {
		u64 v = rng();
		EXPECT_EQ(__sw_hweight64(v), static_cast<unsigned long>(__builtin_popcountll(v)));
		EXPECT_EQ(__sw_hweight32(static_cast<u32>(v)), static_cast<unsigned int>(__builtin_popcount(static_cast<u32>(v))));
	}
	alignas(8) unsigned char buf[64];
	for (auto &b : buf)
		b = 0xFF;
	EXPECT_EQ(memweight(buf + 1, 7), 56u);
	EXPECT_DEATH(memweight(buf, 0xFFFFFFFCu), "BUG at");
	for (int round = 0; round < 100; round++) {
		for (auto &b : buf)
			b = static_cast<unsigned char>(rng());
		size_t off = rng() % 9, len = rng() % (sizeof(buf) - off + 1), want = 0;
		for (size_t i = off; i < off + len; i++)
			want += __builtin_popcount(buf[i]);
		EXPECT_EQ(memweight(buf + off, len), want);
	}
}

namespace {

struct parse_case {
	const char *text;
	int nbits;
	int result;
	std::vector<unsigned int> set;
};

std::vector<unsigned int> set_bits(const unsigned long *m, unsigned int n)
{
	std::vector<unsigned int> v;
	for (unsigned int i = 0; i < n; i++)
		if ((m[i / BPL] >> (i % BPL)) & 1)
			v.push_back(i);
	return v;
}

std::vector<unsigned int> range(unsigned int a, unsigned int b)
{
	std::vector<unsigned int> v;
	for (unsigned int i = a; i <= b; i++)
		v.push_back(i);
	return v;
}

} // namespace

TEST(bitmap, hex_mask_parsing)
{
	const parse_case cases[] = {
		{ "ff,00000000", 40, 0, range(32, 39) },
		{ "1ff,00000000", 40, -EOVERFLOW, {} },
		{ "0,0,1", 8, 0, { 0 } },
		{ "1 2", 8, -EINVAL, {} },
		{ " 12 ", 8, 0, { 1, 4 } },
		{ "123456789", 64, -EOVERFLOW, {} },
		{ "000000001", 64, 0, { 0 } },
		{ "", 8, -EINVAL, {} },
		{ "1,,2", 64, -EINVAL, {} },
		{ "g", 8, -EINVAL, {} },
		{ "ff", 7, -EOVERFLOW, {} },
		{ "7f", 7, 0, range(0, 6) },
		{ "80000000,00000001", 64, 0, { 0, 63 } },
		{ "1,00000000,00000003", 65, 0, { 0, 1, 64 } },
		{ "AbC", 12, 0, { 2, 3, 4, 5, 7, 9, 11 } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		bits m(4, ~0UL);
		unsigned int len = static_cast<unsigned int>(std::string(c.text).size());
		ASSERT_EQ(__bitmap_parse(c.text, len, 0, m.data(), c.nbits), c.result);
		if (!c.result) {
			EXPECT_EQ(set_bits(m.data(), c.nbits), c.set);
		}
	}
	/* the length bounds the text: a NUL inside it ends the chunk */
	unsigned long m = 0;
	EXPECT_EQ(bitmap_parse("3,zz", 1, &m, 8), 0);
	EXPECT_EQ(m, 3UL);
}

TEST(bitmap, range_list_parsing)
{
	const parse_case cases[] = {
		{ "0-3,5", 8, 0, { 0, 1, 2, 3, 5 } },
		{ "3-1", 8, -EINVAL, {} },
		{ "8", 8, -ERANGE, {} },
		{ "-3", 8, -EINVAL, {} },
		{ "1-2-3", 8, -EINVAL, {} },
		{ "2-", 8, -EINVAL, {} },
		{ "", 8, 0, {} },
		{ "1,,3", 8, 0, { 1, 3 } },
		{ " 1,7 ", 8, 0, { 1, 7 } },
		{ "1 ,7", 8, -EINVAL, {} },
		{ "1 2", 8, -EINVAL, {} },
		{ "x", 8, -EINVAL, {} },
		{ "0-199", 200, 0, range(0, 199) },
		{ "63-64", 65, 0, { 63, 64 } },
		/* 4294967297 wrapped modulo 2^32 would be bit 1 */
		{ "4294967297", 8, -ERANGE, {} },
		{ "0-4294967296", 8, -ERANGE, {} },
		{ "4294967295", 8, -ERANGE, {} },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		bits m(4, ~0UL);
		unsigned int len = static_cast<unsigned int>(std::string(c.text).size());
		ASSERT_EQ(__bitmap_parselist(c.text, len, 0, m.data(), c.nbits), c.result);
		if (!c.result) {
			EXPECT_EQ(set_bits(m.data(), c.nbits), c.set);
		}
	}
	/* bitmap_parselist stops at the first newline */
	unsigned long m = 0;
	EXPECT_EQ(bitmap_parselist("1-2\n9", &m, 8), 0);
	EXPECT_EQ(m, 6UL);
}

TEST(cpumask, searches)
{
	struct cpumask a = {}, b = {};
	cpumask_set_cpu(1, &a);
	cpumask_set_cpu(0, &b);
	cpumask_set_cpu(1, &b);
	EXPECT_EQ(cpumask_next_and(-1, &a, &b), 1);
	EXPECT_GE(cpumask_next_and(1, &a, &b), static_cast<int>(nr_cpu_ids));
	EXPECT_EQ(cpumask_any_but(&b, 0), 1);
	EXPECT_GE(static_cast<unsigned int>(cpumask_any_but(&a, 1)), nr_cpu_ids);

	cpumask_set_cpu(0, &cpu_online_bits);
	cpumask_set_cpu(1, &cpu_online_bits);
	EXPECT_EQ(cpumask_local_spread(0, 0), 0u);
	EXPECT_EQ(cpumask_local_spread(3, 0), 1u);
	cpumask_clear_cpu(0, &cpu_online_bits);
	EXPECT_EQ(cpumask_local_spread(4, 0), 1u);
	cpumask_clear(&cpu_online_bits);
}
