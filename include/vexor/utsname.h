/*
 * The system name record of a UTS namespace: six 65-byte NUL-padded
 * fields, as uname reports them.  Only the initial namespace exists;
 * uts_sem guards changes of its fields.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/rwsem.h>

#define __NEW_UTS_LEN 64

struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};
static_assert(sizeof(struct new_utsname) == 390);

struct uts_namespace {
	atomic_t count;
	struct new_utsname name;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct uts_namespace init_uts_ns;
extern struct rw_semaphore uts_sem;
/* The calling task's system name record. */
struct new_utsname *utsname(void);

#ifdef __cplusplus
}
#endif
