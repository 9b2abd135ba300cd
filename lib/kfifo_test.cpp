/*
 * FIFO rings on the target: a wrapped copy with counters across 2^32 and
 * a record FIFO with a short read.
 */
#include <vexor/kfifo.h>
#include <vexor/ktest.h>

KTEST(kfifo, wrap_across_counter_overflow, KTEST_STAGE_EARLY)
{
	static u16 ring[8];
	kfifo f;
	KT_ASSERT(t, __kfifo_init(&f, ring, sizeof(ring), sizeof(u16)) == 0);
	f.in = f.out = 0xFFFFFFFEu;	/* ring position 6 */
	u16 src[6] = { 1, 2, 3, 4, 5, 6 }, dst[8] = {};
	KT_EXPECT_EQ(t, __kfifo_in(&f, src, 6), 6u);
	KT_EXPECT_EQ(t, ring[7], 2);
	KT_EXPECT_EQ(t, ring[0], 3);
	KT_EXPECT_EQ(t, kfifo_len(&f), 6u);
	KT_EXPECT_EQ(t, __kfifo_in(&f, src, 6), 2u);
	KT_EXPECT_EQ(t, __kfifo_out(&f, dst, 8), 8u);
	KT_EXPECT_EQ(t, dst[0], 1);
	KT_EXPECT_EQ(t, dst[5], 6);
	KT_EXPECT_EQ(t, dst[7], 2);
	KT_EXPECT_EQ(t, f.in, 6u);
	KT_EXPECT(t, kfifo_is_empty(&f));
}

KTEST(kfifo, record_short_read, KTEST_STAGE_EARLY)
{
	static u8 ring[16];
	kfifo f;
	KT_ASSERT(t, __kfifo_init(&f, ring, sizeof(ring), 1) == 0);
	u8 rec[10] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 }, out[4];
	KT_EXPECT_EQ(t, __kfifo_in_r(&f, rec, 10, 1), 10u);
	KT_EXPECT_EQ(t, kfifo_len(&f), 11u);
	KT_EXPECT_EQ(t, __kfifo_in_r(&f, rec, 5, 1), 0u);	/* 6 bytes do not fit in 5 */
	KT_EXPECT_EQ(t, __kfifo_out_r(&f, out, 4, 1), 4u);
	KT_EXPECT_EQ(t, out[3], 4);
	KT_EXPECT(t, kfifo_is_empty(&f));
	KT_EXPECT_EQ(t, __kfifo_out_r(&f, out, 4, 1), 0u);
}
