/*
 * CRC-16, bit-reflected polynomial 0xA001, one table look-up per byte.  The
 * table is generated at compile time.
 */
#include <vexor/crc16.h>

#include "crc_table.h"

#define CRC16_ENTRY(n) static_cast<u16>(crc_detail::reflected_entry(n, 0xA001))
constinit const u16 crc16_table[256] = { CRC_TABLE_256(CRC16_ENTRY) };

u16 crc16(u16 crc, const void *buffer, size_t len)
{
	const u8 *p = static_cast<const u8 *>(buffer);

	while (len--)
		crc = static_cast<u16>((crc >> 8) ^ crc16_table[(crc ^ *p++) & 0xFF]);
	return crc;
}
