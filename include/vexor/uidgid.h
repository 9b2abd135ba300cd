/*
 * Kernel user and group ids.  Only the initial user namespace exists, so a
 * kernel id is the number user programs see; 0xFFFFFFFF is the invalid id.
 * The overflow ids stand in for ids that cannot be shown.
 */
#pragma once

#include <vexor/types.h>

typedef u32 kuid_t;
typedef u32 kgid_t;

#define INVALID_UID ((kuid_t)0xFFFFFFFFu)
#define INVALID_GID ((kgid_t)0xFFFFFFFFu)
#define GLOBAL_ROOT_UID ((kuid_t)0)
#define GLOBAL_ROOT_GID ((kgid_t)0)

static inline bool uid_eq(kuid_t a, kuid_t b) { return a == b; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a == b; }
static inline bool uid_valid(kuid_t u) { return u != INVALID_UID; }
static inline bool gid_valid(kgid_t g) { return g != INVALID_GID; }

#ifdef __cplusplus
extern "C" {
#endif
/* Shown in place of an id that does not fit (sysctl "fs.overflowuid"/"overflowgid"). */
extern int overflowuid;
extern int overflowgid;
/* The same for file systems with narrow id fields. */
extern int fs_overflowuid;
extern int fs_overflowgid;
#ifdef __cplusplus
}
#endif
