/*
 * Tests of the register accessors on ordinary memory standing in for
 * registers: byte order of the be forms, repeated accesses to one address,
 * copies into consecutive addresses, and the port mapping.
 */
#include <vexor/ktest.h>
#include <asm/io.h>

KTEST(iomap, byte_order, KTEST_STAGE_EARLY)
{
	static volatile u8 reg[4] __aligned(4);
	reg[0] = 0x12; reg[1] = 0x34; reg[2] = 0x56; reg[3] = 0x78;
	KT_EXPECT_EQ(t, ioread16be(reg), 0x1234);
	KT_EXPECT_EQ(t, ioread16(reg), 0x3412);
	KT_EXPECT_EQ(t, ioread32be(reg), 0x12345678u);
	KT_EXPECT_EQ(t, ioread32(reg), 0x78563412u);
	iowrite32be(0xa1b2c3d4, reg);
	KT_EXPECT_EQ(t, reg[0], 0xa1);
	KT_EXPECT_EQ(t, reg[3], 0xd4);
	iowrite16be(0x0102, reg);
	KT_EXPECT_EQ(t, reg[0], 0x01);
	KT_EXPECT_EQ(t, reg[1], 0x02);
}

KTEST(iomap, repeated_and_copy, KTEST_STAGE_EARLY)
{
	static volatile u32 fifo __aligned(4);
	static u32 buf[4];
	static const u32 src[4] = { 1, 2, 3, 4 };
	fifo = 0xcafe;
	ioread32_rep(&fifo, buf, 3);
	KT_EXPECT(t, buf[0] == 0xcafe && buf[2] == 0xcafe && buf[3] == 0);
	iowrite32_rep(&fifo, src, 4);
	KT_EXPECT_EQ(t, fifo, 4u);					/* the last element wins */
	static volatile u16 fifo16;
	static const u16 src16[2] = { 0x1111, 0x2222 };
	iowrite16_rep(&fifo16, src16, 2);
	KT_EXPECT_EQ(t, fifo16, 0x2222);

	static volatile u32 window[6];
	__iowrite32_copy(window, src, 0);
	KT_EXPECT_EQ(t, window[0], 0u);					/* count 0 writes nothing */
	__iowrite32_copy(window, src, 3);
	KT_EXPECT(t, window[0] == 1 && window[2] == 3 && window[3] == 0);
	__iowrite64_copy(window + 2, src, 2);
	KT_EXPECT(t, window[2] == 1 && window[5] == 4);
}

KTEST(iomap, port_mapping, KTEST_STAGE_EARLY)
{
	KT_EXPECT(t, ioport_map(0x10000, 1) == nullptr);
	KT_EXPECT_EQ(t, (uintptr_t)ioport_map(0x3F8, 8), (uintptr_t)0x3F7);
	KT_EXPECT_EQ(t, (uintptr_t)ioport_map(0, 1), (uintptr_t)0xFFFFFFFF);
}
