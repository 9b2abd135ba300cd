/*
 * The CRCs on the target: check values, a 1000-byte pseudo-random buffer
 * against values computed on the host (Python's zlib and bitwise
 * references), misaligned starts, and combination by the zero-byte shift.
 */
#include <vexor/crc16.h>
#include <vexor/crc32.h>
#include <vexor/crc_ccitt.h>
#include <vexor/crc_itu_t.h>
#include <vexor/ktest.h>

namespace {

const u8 digits[] = { '1', '2', '3', '4', '5', '6', '7', '8', '9' };

/* 1000 bytes from x = x * 1103515245 + 12345 (x0 = 1), byte = bits 16-23; 8 spare at the end. */
u8 *lcg_buffer()
{
	static u8 buf[1008] __aligned(8);
	u32 x = 1;
	for (int i = 0; i < 1000; i++) {
		x = x * 1103515245u + 12345u;
		buf[i] = static_cast<u8>(x >> 16);
	}
	return buf;
}

} // namespace

KTEST(crc, check_values, KTEST_STAGE_EARLY)
{
	KT_EXPECT_EQ(t, crc32_le(0xFFFFFFFF, digits, 9) ^ 0xFFFFFFFF, 0xCBF43926u);
	KT_EXPECT_EQ(t, __crc32c_le(0xFFFFFFFF, digits, 9) ^ 0xFFFFFFFF, 0xE3069283u);
	KT_EXPECT_EQ(t, crc32_be(0xFFFFFFFF, digits, 9) ^ 0xFFFFFFFF, 0xFC891918u);
	KT_EXPECT_EQ(t, crc16(0, digits, 9), 0xBB3D);
	KT_EXPECT_EQ(t, crc_itu_t(0, digits, 9), 0x31C3);
	KT_EXPECT_EQ(t, crc_ccitt(0xFFFF, digits, 9) ^ 0xFFFF, 0x906E);
	KT_EXPECT_EQ(t, crc32_le(0x1234, digits, 0), 0x1234u);
}

KTEST(crc, host_computed_buffer, KTEST_STAGE_EARLY)
{
	const u8 *buf = lcg_buffer();
	KT_EXPECT_EQ(t, crc32_le(0xFFFFFFFF, buf, 1000) ^ 0xFFFFFFFF, 0x1f52fd1cu);
	KT_EXPECT_EQ(t, __crc32c_le(0xFFFFFFFF, buf, 1000), 0x25a57cfbu);
	KT_EXPECT_EQ(t, crc32_be(0xFFFFFFFF, buf, 1000), 0xba967c28u);
	KT_EXPECT_EQ(t, crc16(0, buf, 1000), 0xd8b6);
	KT_EXPECT_EQ(t, crc_ccitt(0xFFFF, buf, 1000), 0x9ed8);
	KT_EXPECT_EQ(t, crc_itu_t(0, buf, 1000), 0x66e5);
}

/* The byte-at-a-time head before the word loop must not change the result. */
KTEST(crc, misaligned_start_matches_aligned, KTEST_STAGE_EARLY)
{
	static u8 copy[1008] __aligned(8);
	const u8 *buf = lcg_buffer();
	u32 le = crc32_le(0, buf, 203), c = __crc32c_le(0, buf, 203), be = crc32_be(0, buf, 203);
	for (int off = 1; off < 4; off++) {
		for (int i = 0; i < 203; i++)
			copy[off + i] = buf[i];
		KT_EXPECT_EQ(t, crc32_le(0, copy + off, 203), le);
		KT_EXPECT_EQ(t, __crc32c_le(0, copy + off, 203), c);
		KT_EXPECT_EQ(t, crc32_be(0, copy + off, 203), be);
	}
}

KTEST(crc, shift_combines_blocks, KTEST_STAGE_EARLY)
{
	const u8 *buf = lcg_buffer();
	static const size_t splits[] = { 0, 3, 4, 7, 500, 999 };
	for (size_t split : splits) {
		size_t lb = 1000 - split;
		KT_EXPECT_EQ(t, crc32_le_shift(crc32_le(~0u, buf, split), lb) ^ crc32_le(0, buf + split, lb),
			     crc32_le(~0u, buf, 1000));
		KT_EXPECT_EQ(t, __crc32c_le_shift(__crc32c_le(~0u, buf, split), lb) ^
					__crc32c_le(0, buf + split, lb),
			     __crc32c_le(~0u, buf, 1000));
	}
	KT_EXPECT_EQ(t, crc32_le_shift(0xCAFEF00D, 0), 0xCAFEF00Du);
}
