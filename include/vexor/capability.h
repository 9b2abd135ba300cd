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
#define CAP_LINUX_IMMUTABLE	9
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
#define CAP_LEASE		28
#define CAP_AUDIT_CONTROL	30
#define CAP_SETFCAP		31
#define CAP_MAC_OVERRIDE	32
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

static inline kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b)
{
	return (kernel_cap_t){ { a.cap[0] | b.cap[0], a.cap[1] | b.cap[1] } };
}

static inline kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b)
{
	return (kernel_cap_t){ { a.cap[0] & b.cap[0], a.cap[1] & b.cap[1] } };
}

static inline kernel_cap_t cap_drop(kernel_cap_t a, kernel_cap_t drop)
{
	return (kernel_cap_t){ { a.cap[0] & ~drop.cap[0], a.cap[1] & ~drop.cap[1] } };
}

/* The capabilities that only concern file access: dropped and regained with the fs uid. */
#define CAP_FS_SET ((kernel_cap_t){ { (1u << CAP_CHOWN) | (1u << CAP_DAC_OVERRIDE) |		\
				      (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER) |	\
				      (1u << CAP_FSETID) | (1u << CAP_LINUX_IMMUTABLE) |	\
				      (1u << CAP_MKNOD),					\
				      1u << (CAP_MAC_OVERRIDE - 32) } })

/* The kinds of id change cap_task_fix_setuid is told of. */
#define LSM_SETID_ID	1	/* setuid */
#define LSM_SETID_RE	2	/* setreuid */
#define LSM_SETID_RES	4	/* setresuid */
#define LSM_SETID_FS	8	/* setfsuid */

/* The decoded "security.capability" attribute of a program file. */
struct cpu_vfs_cap_data {
	u32 magic_etc;
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
};

#define VFS_CAP_REVISION_MASK	0xFF000000u
#define VFS_CAP_REVISION_1	0x01000000u
#define VFS_CAP_REVISION_2	0x02000000u
#define VFS_CAP_FLAGS_EFFECTIVE	0x000001u
#define XATTR_CAPS_SZ_1		12
#define XATTR_CAPS_SZ_2		20
#define XATTR_NAME_CAPS		"security.capability"

/*
 * Unsafe-exec reasons, as the loader records them: shared file-system
 * state, traced, traced by a tracer holding CAP_SYS_PTRACE, no new
 * privileges.
 */
#define LSM_UNSAFE_SHARE	1
#define LSM_UNSAFE_PTRACE	2
#define LSM_UNSAFE_PTRACE_CAP	4
#define LSM_UNSAFE_NO_NEW_PRIVS	8

struct dentry;

/*
 * What the exec credential rule reads and writes of a program load.  The
 * loader fills the inputs, calls cap_exec_set_creds, and applies the
 * outputs (the credentials are edited in place).
 */
struct cap_exec_request {
	struct dentry *dentry;		/* the program file; null: no file capabilities */
	bool mnt_nosuid;		/* its mount refuses set-id programs */
	const char *filename;		/* for the messages */
	unsigned int unsafe;		/* LSM_UNSAFE_* */
	struct cred *cred;		/* the prepared credentials */
	unsigned int per_clear;		/* out: personality bits to clear */
	bool cap_effective;		/* out: the effective set was raised */
};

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
/* The same, marking a successful use. */
bool has_ns_capability(struct task_struct *task, struct user_namespace *ns, int cap);
bool has_capability(struct task_struct *task, int cap);
bool has_ns_capability_noaudit(struct task_struct *task, struct user_namespace *ns, int cap);
bool ns_capable_noaudit(struct user_namespace *ns, int cap);

/* ---- The capability rules (security/commoncap.cpp) ---- */

/* Exec honours file capabilities; cleared by the boot option "no_file_caps". */
extern int file_caps_enabled;
/* Lowest address a mapping may take without CAP_SYS_RAWIO; the mapping code enforces mmap_min_addr. */
extern unsigned long dac_mmap_min_addr;
extern unsigned long mmap_min_addr;

int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted);
/* Patches the sets of new after an id change of kind LSM_SETID_*: 0 or -EINVAL. */
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int kind);
/* The exec rule: 0, or the error that fails the exec. */
int cap_exec_set_creds(struct cap_exec_request *req);
/* After the commit: whether the program must run in secure mode. */
bool cap_exec_secureexec(const struct cap_exec_request *req);
int get_vfs_caps_from_disk(struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps);
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int cap_inode_removexattr(struct dentry *dentry, const char *name);
int cap_inode_need_killpriv(struct dentry *dentry);
int cap_inode_killpriv(struct dentry *dentry);
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode);
int cap_ptrace_traceme(struct task_struct *parent);
int cap_task_setscheduler(struct task_struct *p);
int cap_task_setioprio(struct task_struct *p, int ioprio);
int cap_task_setnice(struct task_struct *p, int nice);
/* The capability options of prctl; -ENOSYS for the others. */
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
		   unsigned long arg5);
struct mm_struct;
int cap_vm_enough_memory(struct mm_struct *mm, long pages);
int cap_mmap_addr(unsigned long addr);
int cap_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags);
struct file;
struct timespec;
struct timezone;
int cap_settime(const struct timespec *ts, const struct timezone *tz);

#ifdef __cplusplus
}
#endif
