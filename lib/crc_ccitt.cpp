/*
 * CRC-CCITT, bit-reflected polynomial 0x8408, one table look-up per byte.
 * The table is generated at compile time.
 */
#include <vexor/crc_ccitt.h>

#include "crc_table.h"

#define CRC_CCITT_ENTRY(n) static_cast<u16>(crc_detail::reflected_entry(n, 0x8408))
constinit const u16 crc_ccitt_table[256] = { CRC_TABLE_256(CRC_CCITT_ENTRY) };

u16 crc_ccitt(u16 crc, const void *buffer, size_t len)
{
	const u8 *p = static_cast<const u8 *>(buffer);

	while (len--)
		crc = static_cast<u16>((crc >> 8) ^ crc_ccitt_table[(crc ^ *p++) & 0xFF]);
	return crc;
}
