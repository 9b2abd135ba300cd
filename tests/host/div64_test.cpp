/*
 * Software 64-bit division against the host's native division (and
 * unsigned __int128 where a product could overflow), over edge values and
 * a seeded sweep of operand sizes, and the integer helpers against their
 * defining properties.
 */
#include <gtest/gtest.h>
#include <cstdint>
#include <numeric>
#include <random>

#include "host_rename.h"
#include <vexor/math64.h>

namespace {

/* Operands of every bit length, so each branch of the divisions is reached. */
u64 random_operand(std::mt19937_64 &rng)
{
	return rng() >> (rng() % 64);
}

TEST(div64, div64_32_and_do_div_are_exact)
{
	u64 n = UINT64_MAX;
	EXPECT_EQ(__div64_32(&n, 10), 5u);
	EXPECT_EQ(n, 1844674407370955161ull);

	std::mt19937_64 rng(2129);
	for (int i = 0; i < 200000; i++) {
		const u64 a = random_operand(rng);
		u32 d = (u32)random_operand(rng);
		if (!d)
			d = 1;
		u64 q = a;
		const u32 r = __div64_32(&q, d);
		ASSERT_EQ(q, a / d) << a << " / " << d;
		ASSERT_EQ(r, a % d);
		unsigned long long q2 = a;
		ASSERT_EQ(do_div(q2, d), a % d);
		ASSERT_EQ(q2, a / d);
	}
}

TEST(div64, wide_divisions_are_exact)
{
	u64 rem;
	EXPECT_EQ(div64_u64(UINT64_MAX, (1ull << 32) + 1), 4294967295ull);
	EXPECT_EQ(div64_u64_rem(UINT64_MAX, UINT64_MAX, &rem), 1ull);
	EXPECT_EQ(rem, 0ull);
	EXPECT_EQ(div64_u64(5, UINT64_MAX), 0ull);
	EXPECT_EQ(div64_s64(7, -2), -3);
	EXPECT_EQ(div64_s64(INT64_MIN, 1), INT64_MIN);
	EXPECT_EQ(div64_s64(INT64_MIN, INT64_MIN), 1);
	s32 srem;
	EXPECT_EQ(div_s64_rem(-7, 2, &srem), -3);
	EXPECT_EQ(srem, -1);
	EXPECT_EQ(div_s64_rem(7, -2, &srem), -3);
	EXPECT_EQ(srem, 1);
	EXPECT_EQ(div_s64_rem(INT64_MIN, -1 - INT32_MAX, &srem), 4294967296ll);
	EXPECT_EQ(srem, 0);

	std::mt19937_64 rng(64);
	for (int i = 0; i < 200000; i++) {
		const u64 a = random_operand(rng);
		u64 b = random_operand(rng);
		if (!b)
			b = 1;
		const u64 q = div64_u64_rem(a, b, &rem);
		ASSERT_EQ(q, a / b) << a << " / " << b;
		ASSERT_EQ(rem, a % b);
		ASSERT_EQ((unsigned __int128)q * b + rem, (unsigned __int128)a);
		const s64 sa = (s64)a * ((i & 1) ? -1 : 1), sb = (s64)b * ((i & 2) ? -1 : 1);
		if (sb != 0 && !(sa == INT64_MIN && sb == -1)) {
			ASSERT_EQ(div64_s64(sa, sb), sa / sb);
		}
		const s32 d32 = (s32)(u32)b;
		if (d32 != 0 && d32 != -1) {
			ASSERT_EQ(div_s64_rem(sa, d32, &srem), sa / d32);
			ASSERT_EQ(srem, sa % d32);
		}
	}
}

TEST(div64, iterative_division_for_small_quotients)
{
	u64 rem;
	EXPECT_EQ(iter_div_u64_rem(3999999999ull, 1000000000u, &rem), 3u);
	EXPECT_EQ(rem, 999999999ull);
	EXPECT_EQ(iter_div_u64_rem(5, 7, &rem), 0u);
	EXPECT_EQ(rem, 5ull);
}

TEST(div64, sqrt_gcd_lcm)
{
	const u32 roots[][2] = {{0, 0}, {1, 1}, {2, 1}, {15, 3}, {16, 4}, {17, 4},
				{4294967295u, 65535}, {4294836225u, 65535}, {4294836224u, 65534}};
	for (const auto &r : roots)
		EXPECT_EQ(int_sqrt(r[0]), r[1]) << r[0];
	std::mt19937_64 rng(7);
	for (int i = 0; i < 100000; i++) {
		const u32 x = (u32)random_operand(rng);
		const u64 y = int_sqrt(x);
		ASSERT_LE(y * y, x);
		ASSERT_GT((y + 1) * (y + 1), x);
		const unsigned long a = (u32)random_operand(rng), b = (u32)random_operand(rng);
		ASSERT_EQ(gcd(a, b), std::gcd(a, b));
	}
	EXPECT_EQ(gcd(12, 0), 12ul);
	EXPECT_EQ(gcd(0, 0), 0ul);
	EXPECT_EQ(lcm(4, 6), 12ul);
	EXPECT_EQ(lcm(0, 5), 0ul);
	EXPECT_EQ(lcm_not_zero(0, 5), 5ul);
	EXPECT_EQ(lcm_not_zero(5, 0), 5ul);
	EXPECT_EQ(lcm_not_zero(3, 4), 12ul);
}

u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
	const u32 t = (u32)(((u64)a * R.m) >> 32);
	return (t + ((a - t) >> R.sh1)) >> R.sh2;
}

TEST(div64, reciprocal_division_matches_division)
{
	struct reciprocal_value R = reciprocal_value(1);
	EXPECT_EQ(R.m, 1u);
	EXPECT_EQ(R.sh1, 0);
	EXPECT_EQ(R.sh2, 0);
	R = reciprocal_value(7);
	EXPECT_EQ(R.m, 0x24924925u);
	EXPECT_EQ(R.sh1, 1);
	EXPECT_EQ(R.sh2, 2);
	EXPECT_EQ(reciprocal_divide(100, R), 14u);

	std::mt19937_64 rng(3);
	for (int i = 0; i < 2000; i++) {
		u32 d = (u32)random_operand(rng);
		if (!d)
			d = 1;
		R = reciprocal_value(d);
		for (u32 a : {0u, 1u, d - 1, d, d + 1, 0xFFFFFFFFu, 0xFFFFFFFEu, (u32)rng(), (u32)rng()})
			ASSERT_EQ(reciprocal_divide(a, R), a / d) << a << " / " << d;
	}
}

} // namespace
