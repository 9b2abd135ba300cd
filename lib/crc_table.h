/*
 * Helpers shared by the CRC sources: compile-time generation of the lookup
 * tables from a polynomial, so the tables land in read-only data with no
 * start-up code.  Private to lib/.
 */
#pragma once

#include <vexor/types.h>

namespace crc_detail {

/* CRC of byte n shifted out least significant bit first. */
constexpr u32 reflected_entry(u32 n, u32 poly)
{
	for (int i = 0; i < 8; i++)
		n = (n >> 1) ^ ((n & 1) ? poly : 0);
	return n;
}

/* CRC of n placed in the top byte of a width-bit register, shifted out MSB first. */
constexpr u32 msb_entry(u32 n, u32 poly, int width)
{
	const u32 top = 1u << (width - 1);
	const u32 mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
	u32 crc = n << (width - 8);
	for (int i = 0; i < 8; i++)
		crc = ((crc << 1) ^ ((crc & top) ? poly : 0)) & mask;
	return crc;
}

} // namespace crc_detail

/* Expands E(n) for n = base .. base + 255, for the initialisers of exported tables. */
#define CRC_TABLE_4(E, n)   E(n), E(n + 1), E(n + 2), E(n + 3)
#define CRC_TABLE_16(E, n)  CRC_TABLE_4(E, n), CRC_TABLE_4(E, n + 4), CRC_TABLE_4(E, n + 8), CRC_TABLE_4(E, n + 12)
#define CRC_TABLE_64(E, n)  CRC_TABLE_16(E, n), CRC_TABLE_16(E, n + 16), CRC_TABLE_16(E, n + 32), CRC_TABLE_16(E, n + 48)
#define CRC_TABLE_256(E)    CRC_TABLE_64(E, 0), CRC_TABLE_64(E, 64), CRC_TABLE_64(E, 128), CRC_TABLE_64(E, 192)
