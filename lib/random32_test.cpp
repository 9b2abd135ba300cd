/*
 * The LFSR113 step and the byte fill on the target, from the generator's
 * published seed; expected values come from its reference code on the host.
 */
#include <vexor/ktest.h>
#include <vexor/random.h>

KTEST(random32, published_seed_sequence, KTEST_STAGE_EARLY)
{
	struct rnd_state s = { 12345, 12345, 12345, 12345 };
	static const u32 first[] = { 0xc6f8d8aa, 0x0d8bbc98, 0x7603004e, 0x08c62223, 0x83a312ab, 0x504d3e0a };
	for (u32 v : first)
		KT_EXPECT_EQ(t, prandom_u32_state(&s), v);
	u32 last = 0;
	for (int i = 6; i < 10000; i++)
		last = prandom_u32_state(&s);
	KT_EXPECT_EQ(t, last, 0x3639c9bau);
}

KTEST(random32, bytes_of_length_7, KTEST_STAGE_EARLY)
{
	struct rnd_state s = { 12345, 12345, 12345, 12345 };
	u8 buf[9] = { 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE };
	prandom_bytes_state(&s, buf + 1, 7);
	/* 0xc6f8d8aa little-endian, then the three low bytes of 0x0d8bbc98 */
	static const u8 want[9] = { 0xEE, 0xaa, 0xd8, 0xf8, 0xc6, 0x98, 0xbc, 0x8b, 0xEE };
	for (int i = 0; i < 9; i++)
		KT_EXPECT_EQ(t, buf[i], want[i]);
	KT_EXPECT_EQ(t, prandom_u32_state(&s), 0x7603004eu);
}
