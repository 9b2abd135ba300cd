/*
 * CRC-ITU-T, polynomial 0x1021 shifted most significant bit first, one
 * table look-up per byte.  The table is generated at compile time.
 */
#include <vexor/crc_itu_t.h>

#include "crc_table.h"

#define CRC_ITU_T_ENTRY(n) static_cast<u16>(crc_detail::msb_entry(n, 0x1021, 16))
constinit const u16 crc_itu_t_table[256] = { CRC_TABLE_256(CRC_ITU_T_ENTRY) };

u16 crc_itu_t(u16 crc, const void *buffer, size_t len)
{
	const u8 *p = static_cast<const u8 *>(buffer);

	while (len--)
		crc = static_cast<u16>(((crc << 8) & 0xFFFF) ^ crc_itu_t_table[((crc >> 8) ^ *p++) & 0xFF]);
	return crc;
}
