/*
 * Capability sets and the capability tests.  A set holds capabilities 0 to
 * CAP_LAST_CAP as bits of two 32-bit words, low word first.  Only the
 * initial user namespace exists, so a test is the effective-set bit.
 */
#pragma once

#include <vexor/types.h>

#define CAP_CHOWN		0
#define CAP_DAC_OVERRIDE	1
#define CAP_DAC_READ_SEARCH	2
#define CAP_FOWNER		3
#define CAP_FSETID		4
#define CAP_KILL		5
#define CAP_SETGID		6
#define CAP_SETUID		7
#define CAP_SETPCAP		8
#define CAP_NET_ADMIN		12
#define CAP_IPC_LOCK		14
#define CAP_SYS_MODULE		16
#define CAP_SYS_RAWIO		17
#define CAP_SYS_CHROOT		18
#define CAP_SYS_PTRACE		19
#define CAP_SYS_ADMIN		21
#define CAP_SYS_BOOT		22
#define CAP_SYS_NICE		23
#define CAP_SYS_RESOURCE	24
#define CAP_SYS_TIME		25
#define CAP_MKNOD		27
#define CAP_AUDIT_CONTROL	30
#define CAP_SETFCAP		31
#define CAP_MAC_ADMIN		33
#define CAP_SYSLOG		34
#define CAP_WAKE_ALARM		35
#define CAP_BLOCK_SUSPEND	36
#define CAP_AUDIT_READ		37
#define CAP_LAST_CAP		37

#define cap_valid(x) ((x) >= 0 && (x) <= CAP_LAST_CAP)

typedef struct kernel_cap_struct {
	u32 cap[2];
} kernel_cap_t;

#define CAP_EMPTY_SET ((kernel_cap_t){ { 0, 0 } })
/* Capabilities 0 to 37: the high word has bits 0 to 5. */
#define CAP_FULL_SET ((kernel_cap_t){ { 0xFFFFFFFFu, 0x0000003Fu } })

static inline bool cap_raised(kernel_cap_t c, int flag)
{
	return (c.cap[flag >> 5] >> (flag & 31)) & 1;
}

static inline void cap_raise(kernel_cap_t *c, int flag)
{
	c->cap[flag >> 5] |= 1u << (flag & 31);
}

static inline void cap_lower(kernel_cap_t *c, int flag)
{
	c->cap[flag >> 5] &= ~(1u << (flag & 31));
}

/* True when every capability of a is also in b. */
static inline bool cap_issubset(kernel_cap_t a, kernel_cap_t b)
{
	return !(a.cap[0] & ~b.cap[0]) && !(a.cap[1] & ~b.cap[1]);
}

static inline bool cap_isclear(kernel_cap_t c)
{
	return !c.cap[0] && !c.cap[1];
}

struct cred;
struct task_struct;
struct user_namespace;

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when cred holds cap in ns, else -EPERM. */
int cap_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit);
/* For the current task's acting credentials; a use marks the task as having used privilege. */
bool ns_capable(struct user_namespace *ns, int cap);
bool capable(int cap);
/* Whether task's objective credentials hold cap; records no use of privilege. */
bool has_capability_noaudit(struct task_struct *task, int cap);

#ifdef __cplusplus
}
#endif
