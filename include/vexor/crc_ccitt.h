/*
 * CRC-CCITT (polynomial 0x1021, bit-reflected: 0x8408).  The caller passes
 * the running CRC in and applies its format's start value and final XOR.
 */
#pragma once

#include <vexor/types.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const u16 crc_ccitt_table[256];

u16 crc_ccitt(u16 crc, const void *buffer, size_t len);

#ifdef __cplusplus
}
#endif
