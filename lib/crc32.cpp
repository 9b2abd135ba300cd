/*
 * CRC-32 (both bit orders) and CRC-32C, slice-by-8: eight table look-ups
 * per 8 bytes once the buffer is word-aligned.  The tables are generated at
 * compile time.  The most-significant-bit-first tables are stored
 * byte-swapped, so that on this little-endian processor the same
 * reflected-order loop serves all three CRCs.
 *
 * Also the zero-byte shift: multiplication by x^(8 len) in GF(2) modulo the
 * polynomial, used to combine the CRCs of concatenated blocks.
 */
#include <vexor/crc32.h>

#include "crc_table.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
	      "the slice-by-8 loop reads words little-endian");

namespace {

constexpr u32 CRC32_POLY_LE = 0xEDB88320;   /* 0x04C11DB7 reflected */
constexpr u32 CRC32_POLY_BE = 0x04C11DB7;
constexpr u32 CRC32C_POLY_LE = 0x82F63B78;  /* 0x1EDC6F41 reflected */

struct crc32_tables {
	u32 t[8][256];
};

constexpr u32 swab32(u32 x)
{
	return (x >> 24) | ((x >> 8) & 0xFF00) | ((x << 8) & 0xFF0000) | (x << 24);
}

/* Table k entry n: the CRC of byte n followed by k zero bytes. */
constexpr crc32_tables make_le_tables(u32 poly)
{
	crc32_tables r{};
	for (u32 n = 0; n < 256; n++)
		r.t[0][n] = crc_detail::reflected_entry(n, poly);
	for (int k = 1; k < 8; k++)
		for (u32 n = 0; n < 256; n++)
			r.t[k][n] = (r.t[k - 1][n] >> 8) ^ r.t[0][r.t[k - 1][n] & 0xFF];
	return r;
}

constexpr crc32_tables make_be_tables(u32 poly)
{
	crc32_tables r{};
	for (u32 n = 0; n < 256; n++)
		r.t[0][n] = crc_detail::msb_entry(n, poly, 32);
	for (int k = 1; k < 8; k++)
		for (u32 n = 0; n < 256; n++)
			r.t[k][n] = (r.t[k - 1][n] << 8) ^ r.t[0][r.t[k - 1][n] >> 24];
	for (int k = 0; k < 8; k++)
		for (u32 n = 0; n < 256; n++)
			r.t[k][n] = swab32(r.t[k][n]);
	return r;
}

constexpr crc32_tables crc32table_le = make_le_tables(CRC32_POLY_LE);
constexpr crc32_tables crc32ctable_le = make_le_tables(CRC32C_POLY_LE);
constexpr crc32_tables crc32table_be = make_be_tables(CRC32_POLY_BE);

static_assert(crc32table_be.t[0][1] == 0xB71DC104 && crc32table_be.t[0][2] == 0x6E3B8209 &&
	      crc32table_be.t[0][3] == 0xD926430D);

u32 crc32_body(u32 crc, const u8 *p, size_t len, const crc32_tables &tab)
{
	const auto &t = tab.t;

	while (len && (reinterpret_cast<uintptr_t>(p) & 3)) {
		crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
		len--;
	}
	for (; len >= 8; len -= 8, p += 8) {
		u32 q = crc ^ *reinterpret_cast<const u32 *>(p);
		u32 w = *reinterpret_cast<const u32 *>(p + 4);
		crc = t[7][q & 0xFF] ^ t[6][(q >> 8) & 0xFF] ^ t[5][(q >> 16) & 0xFF] ^ t[4][q >> 24] ^
		      t[3][w & 0xFF] ^ t[2][(w >> 8) & 0xFF] ^ t[1][(w >> 16) & 0xFF] ^ t[0][w >> 24];
	}
	while (len--)
		crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
	return crc;
}

/* Product of two bit-reflected polynomials modulo poly. */
u32 gf2_multiply(u32 x, u32 y, u32 poly)
{
	u32 product = (x & 1) ? y : 0;

	for (int i = 0; i < 31; i++) {
		product = (product >> 1) ^ ((product & 1) ? poly : 0);
		x >>= 1;
		if (x & 1)
			product ^= y;
	}
	return product;
}

u32 crc32_generic_shift(u32 crc, size_t len, u32 poly)
{
	for (size_t i = 0; i < 8 * (len & 3); i++)
		crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);

	len >>= 2;
	if (!len)
		return crc;
	/* x^32 in the reflected representation is the polynomial itself. */
	for (u32 power = poly;; power = gf2_multiply(power, power, poly)) {
		if (len & 1)
			crc = gf2_multiply(crc, power, poly);
		len >>= 1;
		if (!len)
			break;
	}
	return crc;
}

} // namespace

u32 crc32_le(u32 crc, const void *buffer, size_t len)
{
	return crc32_body(crc, static_cast<const u8 *>(buffer), len, crc32table_le);
}

u32 __crc32c_le(u32 crc, const void *buffer, size_t len)
{
	return crc32_body(crc, static_cast<const u8 *>(buffer), len, crc32ctable_le);
}

u32 crc32_be(u32 crc, const void *buffer, size_t len)
{
	return swab32(crc32_body(swab32(crc), static_cast<const u8 *>(buffer), len, crc32table_be));
}

u32 crc32_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32_POLY_LE);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32C_POLY_LE);
}
