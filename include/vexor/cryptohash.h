/*
 * Block compression functions that hashes are built on: MD5, SHA-1 and the
 * half-MD4 transform of directory-name hashing.  Each processes exactly one
 * block; padding, length and output encoding belong to the caller, which
 * also owns the state.
 */
#pragma once

#include <vexor/types.h>

#define MD5_DIGEST_WORDS    4
#define MD5_MESSAGE_WORDS   16
#define SHA_DIGEST_WORDS    5
#define SHA_MESSAGE_BYTES   64
#define SHA_WORKSPACE_WORDS 16

#ifdef __cplusplus
extern "C" {
#endif

/* in[] holds 32-bit integers; byte callers convert little-endian bytes first. */
void md5_transform(u32 hash[MD5_DIGEST_WORDS], const u32 in[MD5_MESSAGE_WORDS]);

void sha_init(u32 digest[SHA_DIGEST_WORDS]);
/*
 * data: one 64-byte block, read big-endian.  workspace is left holding
 * message-schedule words; callers hashing secrets clear it afterwards.
 */
void sha_transform(u32 digest[SHA_DIGEST_WORDS], const void *data, u32 workspace[SHA_WORKSPACE_WORDS]);

/* Returns the new buf[1]. */
u32 half_md4_transform(u32 buf[4], const u32 in[8]);

#ifdef __cplusplus
}
#endif
