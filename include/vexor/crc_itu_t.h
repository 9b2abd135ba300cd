/*
 * CRC-ITU-T (polynomial 0x1021, most significant bit first), as UDF uses
 * it.  The caller passes the running CRC in; no inversion is applied here.
 */
#pragma once

#include <vexor/types.h>

#ifdef __cplusplus
extern "C" {
#endif

extern const u16 crc_itu_t_table[256];

u16 crc_itu_t(u16 crc, const void *buffer, size_t len);

#ifdef __cplusplus
}
#endif
