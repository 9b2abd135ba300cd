/*
 * Host stand-in for the Internet-checksum partial sums: a one's-complement
 * sum of little-endian 16-bit halves, relative to the buffer's start (the
 * kernel's sums differ as 32-bit values but fold to the same checksum).
 * The user forms fault where the stand-in user copies do.
 */
#pragma once

#include <asm/uaccess.h>
#include <vexor/errno.h>
#include <vexor/types.h>

static inline u32 host_csum_add(u32 s, u32 v)
{
	s += v;
	return s + (s < v);
}

static inline u32 csum_partial(const void *buf, int len, u32 sum)
{
	const unsigned char *p = static_cast<const unsigned char *>(buf);
	for (int k = 0; k + 1 < len; k += 2)
		sum = host_csum_add(sum, p[k] | (u32)p[k + 1] << 8);
	if (len & 1)
		sum = host_csum_add(sum, p[len - 1]);
	return sum;
}

static inline u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum)
{
	__builtin_memcpy(dst, src, (size_t)len);
	return csum_partial(dst, len, sum);
}

static inline u32 __csum_partial_copy_from_user(const void *src, void *dst, int len, u32 sum, int *err)
{
	if (__copy_from_user_inatomic(dst, user_ptr<>(reinterpret_cast<unsigned long>(src)), (unsigned long)len)) {
		*err = -EFAULT;
		return sum;
	}
	return csum_partial(dst, len, sum);
}

static inline u32 __csum_partial_copy_to_user(const void *src, void *dst, int len, u32 sum, int *err)
{
	if (copy_to_user(user_ptr<>(reinterpret_cast<unsigned long>(dst)), src, (unsigned long)len)) {
		*err = -EFAULT;
		return (u32)-1;
	}
	return csum_partial(src, len, sum);
}
