/*
 * The Internet checksum's partial sums: a 32-bit one's-complement
 * accumulation (every addition adds its carry back in) of little-endian
 * words, whose fold to 16 bits is the checksum.  The sum is relative to the
 * start of the buffer, whatever its alignment.  The copying forms copy while
 * summing; the user forms store -EFAULT through err on a fault (see below).
 */
#pragma once

#include <vexor/types.h>

#ifdef __cplusplus
extern "C" {
#endif
u32 csum_partial(const void *buf, int len, u32 sum);
u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum);
/*
 * Copy and sum with fault handling.  A source fault copies the readable
 * bytes, zeroes the rest of dst and returns the sum of what was copied; a
 * destination fault returns -1 as the sum.  Both store -EFAULT through err.
 */
u32 __csum_partial_copy_kernel(const void *src, void *dst, int len, u32 sum, int *err);
u32 __csum_partial_copy_from_user(const void *src, void *dst, int len, u32 sum, int *err);
u32 __csum_partial_copy_to_user(const void *src, void *dst, int len, u32 sum, int *err);
#ifdef __cplusplus
}
#endif
