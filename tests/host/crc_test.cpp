/*
 * The table-driven CRCs against bit-by-bit references over random data,
 * at every alignment and length that the slice-by-8 loop treats
 * differently, plus the published check values and the zero-byte shift.
 */
#include <gtest/gtest.h>
#include <random>
#include <vector>

#include <vexor/crc16.h>
#include <vexor/crc32.h>
#include <vexor/crc_ccitt.h>
#include <vexor/crc_itu_t.h>

namespace {

u32 ref_reflected(u32 crc, const u8 *p, size_t len, u32 poly)
{
	while (len--) {
		crc ^= *p++;
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	}
	return crc;
}

u32 ref_msb(u32 crc, const u8 *p, size_t len, u32 poly, int width)
{
	const u32 top = 1u << (width - 1);
	const u32 mask = width == 32 ? ~0u : (1u << width) - 1;
	while (len--) {
		crc ^= static_cast<u32>(*p++) << (width - 8);
		for (int i = 0; i < 8; i++)
			crc = ((crc << 1) ^ ((crc & top) ? poly : 0)) & mask;
	}
	return crc;
}

const u8 digits[] = { '1', '2', '3', '4', '5', '6', '7', '8', '9' };

} // namespace

TEST(crc, check_values_of_123456789)
{
	EXPECT_EQ(crc32_le(0xFFFFFFFF, digits, 9) ^ 0xFFFFFFFF, 0xCBF43926u);
	EXPECT_EQ(__crc32c_le(0xFFFFFFFF, digits, 9) ^ 0xFFFFFFFF, 0xE3069283u);
	EXPECT_EQ(crc32_be(0xFFFFFFFF, digits, 9) ^ 0xFFFFFFFF, 0xFC891918u);
	EXPECT_EQ(crc16(0, digits, 9), 0xBB3D);
	EXPECT_EQ(crc_itu_t(0, digits, 9), 0x31C3);
	EXPECT_EQ(crc_ccitt(0xFFFF, digits, 9) ^ 0xFFFF, 0x906E);
}

TEST(crc, exported_16bit_tables_follow_the_polynomials)
{
	for (u32 n = 0; n < 256; n++) {
		u8 b = static_cast<u8>(n);
		EXPECT_EQ(crc16_table[n], ref_reflected(0, &b, 1, 0xA001));
		EXPECT_EQ(crc_ccitt_table[n], ref_reflected(0, &b, 1, 0x8408));
		EXPECT_EQ(crc_itu_t_table[n], ref_msb(0, &b, 1, 0x1021, 16));
	}
}

/* Every start offset modulo 8 and lengths around the 8-byte steps, with a running value. */
TEST(crc, agree_with_bitwise_reference_at_every_alignment)
{
	std::mt19937 rng(1);
	std::vector<u8> buf(300);
	for (auto &b : buf)
		b = static_cast<u8>(rng());

	for (size_t off = 0; off < 8; off++) {
		for (size_t len : { 0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 64, 255, 291 }) {
			SCOPED_TRACE(testing::Message() << "off " << off << " len " << len);
			const u8 *p = buf.data() + off;
			u32 seed = static_cast<u32>(rng());
			u16 seed16 = static_cast<u16>(seed);
			EXPECT_EQ(crc32_le(seed, p, len), ref_reflected(seed, p, len, 0xEDB88320));
			EXPECT_EQ(__crc32c_le(seed, p, len), ref_reflected(seed, p, len, 0x82F63B78));
			EXPECT_EQ(crc32_be(seed, p, len), ref_msb(seed, p, len, 0x04C11DB7, 32));
			EXPECT_EQ(crc16(seed16, p, len), ref_reflected(seed16, p, len, 0xA001));
			EXPECT_EQ(crc_ccitt(seed16, p, len), ref_reflected(seed16, p, len, 0x8408));
			EXPECT_EQ(crc_itu_t(seed16, p, len), ref_msb(seed16, p, len, 0x1021, 16));
		}
	}
}

TEST(crc, pieces_give_the_same_result_as_one_call)
{
	std::mt19937 rng(2);
	std::vector<u8> buf(1000);
	for (auto &b : buf)
		b = static_cast<u8>(rng());
	u32 whole = crc32_le(0xFFFFFFFF, buf.data(), buf.size());
	u32 run = 0xFFFFFFFF;
	for (size_t pos = 0, step = 1; pos < buf.size(); pos += step, step = step * 3 % 37 + 1)
		run = crc32_le(run, buf.data() + pos, std::min(step, buf.size() - pos));
	EXPECT_EQ(run, whole);
}

TEST(crc, shift_combines_crcs_of_concatenated_blocks)
{
	std::mt19937 rng(3);
	std::vector<u8> buf(700);
	for (auto &b : buf)
		b = static_cast<u8>(rng());
	for (size_t split : { 0, 1, 2, 3, 4, 5, 8, 13, 64, 333, 699, 700 }) {
		SCOPED_TRACE(split);
		size_t lb = buf.size() - split;
		u32 a = crc32_le(0x12345678, buf.data(), split);
		EXPECT_EQ(crc32_le_shift(a, lb) ^ crc32_le(0, buf.data() + split, lb),
			  crc32_le(0x12345678, buf.data(), buf.size()));
		u32 c = __crc32c_le(0x9ABCDEF0, buf.data(), split);
		EXPECT_EQ(__crc32c_le_shift(c, lb) ^ __crc32c_le(0, buf.data() + split, lb),
			  __crc32c_le(0x9ABCDEF0, buf.data(), buf.size()));
	}
	EXPECT_EQ(crc32_le_shift(0xDEADBEEF, 0), 0xDEADBEEFu);
	EXPECT_EQ(__crc32c_le_shift(0xDEADBEEF, 0), 0xDEADBEEFu);
}
