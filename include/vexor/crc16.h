/*
 * CRC-16 (polynomial 0x8005, bit-reflected), as ext4 group descriptors and
 * UBIFS property trees use it.  The caller passes the running CRC in and
 * applies its format's start value and final XOR itself.
 */
#pragma once

#include <vexor/types.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const u16 crc16_table[256];

u16 crc16(u16 crc, const void *buffer, size_t len);

#ifdef __cplusplus
}
#endif
