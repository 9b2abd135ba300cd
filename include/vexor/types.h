/*
 * Fixed-width integer types of the kernel.  Only the compiler's freestanding
 * headers are used, so this also builds on the host for tests of pure code.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

#ifdef VEXOR_HOST_TEST
/*
 * Host tests link with the C library, which has its own of these; the
 * host's headers may also bring the byte-order types, as the same
 * underlying types, which a repeated typedef allows.
 */
#include <sys/types.h>
typedef unsigned short __le16;
typedef unsigned int __le32;
typedef unsigned long long __le64;
typedef unsigned short __be16;
typedef unsigned int __be32;
typedef unsigned long long __be64;
#else
typedef u16 __le16;
typedef u32 __le32;
typedef u64 __le64;
typedef u16 __be16;
typedef u32 __be32;
typedef u64 __be64;

typedef __PTRDIFF_TYPE__ ssize_t;
typedef long long loff_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned int mode_t;
typedef unsigned long dev_t;
#endif

typedef unsigned long phys_addr_t;
typedef unsigned long resource_size_t;
typedef unsigned int gfp_t;
