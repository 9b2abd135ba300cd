/*
 * 32-bit CRCs: CRC-32 in both bit orders (polynomial 0x04C11DB7) and
 * CRC-32C (Castagnoli, 0x1EDC6F41).  None applies a start value or final
 * inversion: the running CRC goes in and the updated one comes out, so a
 * buffer checked in pieces gives the same result as one call.
 *
 * The shift functions extend a CRC over len zero bytes, which combines the
 * CRCs of two blocks A and B:
 *	crc(A B) = crc32_le_shift(crc(A), len(B)) ^ crc32_le(0, B, len(B))
 */
#pragma once

#include <vexor/types.h>

#ifdef __cplusplus
extern "C" {
#endif

u32 crc32_le(u32 crc, const void *buffer, size_t len);
u32 crc32_be(u32 crc, const void *buffer, size_t len);
u32 __crc32c_le(u32 crc, const void *buffer, size_t len);
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);

#ifdef __cplusplus
}
#endif
