/*
 * The LFSR113 step against the generator's published reference form (its
 * author's shift-and-mask code) from the published seed 12345 and from
 * random valid seeds, and the byte fill's layout.
 */
#include <gtest/gtest.h>
#include <random>

#include <vexor/random.h>

namespace {

/* The published reference, written as its author gives it. */
struct lfsr113_ref {
	u32 z1, z2, z3, z4;
	u32 next()
	{
		u32 b;
		b = ((z1 << 6) ^ z1) >> 13;
		z1 = ((z1 & 4294967294U) << 18) ^ b;
		b = ((z2 << 2) ^ z2) >> 27;
		z2 = ((z2 & 4294967288U) << 2) ^ b;
		b = ((z3 << 13) ^ z3) >> 21;
		z3 = ((z3 & 4294967280U) << 7) ^ b;
		b = ((z4 << 3) ^ z4) >> 12;
		z4 = ((z4 & 4294967168U) << 13) ^ b;
		return z1 ^ z2 ^ z3 ^ z4;
	}
};

} // namespace

TEST(random32, sequence_from_published_seed)
{
	struct rnd_state s = { 12345, 12345, 12345, 12345 };
	const u32 first[] = { 0xc6f8d8aa, 0x0d8bbc98, 0x7603004e, 0x08c62223, 0x83a312ab, 0x504d3e0a };
	for (u32 v : first)
		EXPECT_EQ(prandom_u32_state(&s), v);
	u32 last = 0;
	for (int i = 6; i < 10000; i++)
		last = prandom_u32_state(&s);
	EXPECT_EQ(last, 0x3639c9bau);
	EXPECT_EQ(s.s1, 2376681081u);
	EXPECT_EQ(s.s4, 2909289955u);
}

TEST(random32, agrees_with_reference_from_random_seeds)
{
	std::mt19937 rng(5);
	for (int round = 0; round < 100; round++) {
		u32 w[4] = { u32(rng() | 2), u32(rng() | 8), u32(rng() | 16), u32(rng() | 128) };
		struct rnd_state s = { w[0], w[1], w[2], w[3] };
		lfsr113_ref r = { w[0], w[1], w[2], w[3] };
		for (int i = 0; i < 1000; i++)
			ASSERT_EQ(prandom_u32_state(&s), r.next()) << round << ":" << i;
	}
}

TEST(random32, byte_fill_layout)
{
	struct rnd_state a = { 12345, 12345, 12345, 12345 }, b = a;
	u8 buf[12];
	for (size_t len = 0; len <= 8; len++) {
		for (auto &c : buf)
			c = 0xEE;
		struct rnd_state fill = a, vals = a;
		prandom_bytes_state(&fill, buf + 1, len);
		size_t i = 0;
		while (i < len) {
			u32 v = prandom_u32_state(&vals);
			for (int k = 0; k < 4 && i < len; k++, i++)
				ASSERT_EQ(buf[1 + i], static_cast<u8>(v >> (8 * k))) << len << " byte " << i;
		}
		EXPECT_EQ(buf[0], 0xEE);
		EXPECT_EQ(buf[1 + len], 0xEE);
		/* a whole value per started group: 7 bytes use exactly two values */
		EXPECT_EQ(fill.s1, vals.s1) << len;
	}
	/* identical seeds give identical sequences */
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(prandom_u32_state(&a), prandom_u32_state(&b));
}
