/*
 * The capability rules: which capability sets a capset may install, how
 * the sets follow an id change and an exec, the secure bits and the
 * bounding set of prctl, and the checks the tracing, scheduling, mapping,
 * clock and attribute code ask for.  They are the system's only security
 * rules, called directly by the code that needs each one.
 */
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/security.h>
#include <vexor/string.h>
#include <vexor/sysctl.h>
#include <vexor/user_namespace.h>
#include <uapi/capability.h>
#include <uapi/prctl.h>

namespace {

/* The on-disk attribute: magic and flags, then (permitted, inheritable) per 32 capabilities. */
struct vfs_cap_data {
	u32 magic_etc;
	struct {
		u32 permitted;
		u32 inheritable;
	} data[2];
};
static_assert(sizeof(vfs_cap_data) == XATTR_CAPS_SZ_2);

bool issecure(const struct cred *c, unsigned int bit)
{
	return c->securebits & (1u << bit);
}

/* The caller may act on target: target's permitted set lies within the caller's, or cap over it. */
int cap_over(struct task_struct *target, int cap)
{
	int ret = 0;
	rcu_read_lock();
	const struct cred *tcred = rcu_dereference(target->real_cred);
	const struct cred *cred = current_cred();
	if (!cap_issubset(tcred->cap_permitted, cred->cap_permitted) && !ns_capable(tcred->user_ns, cap))
		ret = -EPERM;
	rcu_read_unlock();
	return ret;
}

int __init setup_no_file_caps(char *)
{
	file_caps_enabled = 0;
	return 1;
}
__setup("no_file_caps", setup_no_file_caps);

/* Fills the new permitted set from the program file's attribute (exec rule, step 2). */
int get_file_caps(struct cap_exec_request *req, bool *effective, bool *has_cap)
{
	struct cred *new_cred = req->cred;
	new_cred->cap_permitted = CAP_EMPTY_SET;
	*effective = false;
	*has_cap = false;
	if (!file_caps_enabled || !req->dentry || req->mnt_nosuid)
		return 0;

	struct cpu_vfs_cap_data caps;
	int ret = get_vfs_caps_from_disk(req->dentry, &caps);
	if (ret == -ENODATA)
		return 0;
	if (ret < 0) {
		if (ret == -EINVAL)
			printk(KERN_NOTICE "%s: get_vfs_caps_from_disk returned %d for %s\n", "get_file_caps",
			       ret, req->filename ? req->filename : "");
		new_cred->cap_permitted = CAP_EMPTY_SET;
		return ret;
	}

	*effective = caps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
	*has_cap = (caps.magic_etc & VFS_CAP_REVISION_MASK) != 0;
	new_cred->cap_permitted = cap_combine(cap_intersect(new_cred->cap_bset, caps.permitted),
					      cap_intersect(new_cred->cap_inheritable, caps.inheritable));
	/* A program that wants its capabilities raised but cannot have them all does not run. */
	if (*effective && !cap_issubset(caps.permitted, new_cred->cap_permitted)) {
		new_cred->cap_permitted = CAP_EMPTY_SET;
		return -EPERM;
	}
	return 0;
}

} // namespace

extern "C" {

int file_caps_enabled = 1;
unsigned long dac_mmap_min_addr = 4096;
unsigned long mmap_min_addr = 4096;

int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted)
{
	rcu_read_lock();
	const struct cred *cred = rcu_dereference(target->real_cred);
	*effective = cred->cap_effective;
	*inheritable = cred->cap_inheritable;
	*permitted = cred->cap_permitted;
	rcu_read_unlock();
	return 0;
}

int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	/* Without CAP_SETPCAP the inheritable set may only take permitted capabilities. */
	if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)) &&
	    !ns_capable(old->user_ns, CAP_SETPCAP))
		return -EPERM;
	if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
		return -EPERM;
	if (!cap_issubset(*permitted, old->cap_permitted))
		return -EPERM;
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;
	new_cred->cap_effective = *effective;
	new_cred->cap_inheritable = *inheritable;
	new_cred->cap_permitted = *permitted;
	return 0;
}

int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int kind)
{
	switch (kind) {
	case LSM_SETID_ID:
	case LSM_SETID_RE:
	case LSM_SETID_RES: {
		if (issecure(old, SECURE_NO_SETUID_FIXUP))
			return 0;
		const bool old_root = old->uid == 0 || old->euid == 0 || old->suid == 0;
		const bool new_root = new_cred->uid == 0 || new_cred->euid == 0 || new_cred->suid == 0;
		/* Leaving uid 0 altogether drops everything, unless asked to keep the permitted set. */
		if (old_root && !new_root && !issecure(old, SECURE_KEEP_CAPS)) {
			new_cred->cap_permitted = CAP_EMPTY_SET;
			new_cred->cap_effective = CAP_EMPTY_SET;
		}
		if (old->euid == 0 && new_cred->euid != 0)
			new_cred->cap_effective = CAP_EMPTY_SET;
		if (old->euid != 0 && new_cred->euid == 0)
			new_cred->cap_effective = new_cred->cap_permitted;
		return 0;
	}
	case LSM_SETID_FS:
		if (issecure(old, SECURE_NO_SETUID_FIXUP))
			return 0;
		if (old->fsuid == 0 && new_cred->fsuid != 0)
			new_cred->cap_effective = cap_drop(new_cred->cap_effective, CAP_FS_SET);
		if (old->fsuid != 0 && new_cred->fsuid == 0)
			new_cred->cap_effective = cap_combine(
				new_cred->cap_effective, cap_intersect(new_cred->cap_permitted, CAP_FS_SET));
		return 0;
	default:
		return -EINVAL;
	}
}

int get_vfs_caps_from_disk(struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps)
{
	memset(cpu_caps, 0, sizeof(*cpu_caps));
	struct inode *inode = d_inode(dentry);
	if (!inode || !inode->i_op || !inode->i_op->getxattr)
		return -ENODATA;

	vfs_cap_data caps;
	ssize_t size = inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, &caps, XATTR_CAPS_SZ_2);
	if (size == -ENODATA || size == -EOPNOTSUPP)
		return -ENODATA;
	if (size < 0)
		return (int)size;
	if (size < (ssize_t)sizeof(caps.magic_etc))
		return -EINVAL;

	cpu_caps->magic_etc = caps.magic_etc;
	unsigned int words;
	switch (caps.magic_etc & VFS_CAP_REVISION_MASK) {
	case VFS_CAP_REVISION_1:
		if (size != XATTR_CAPS_SZ_1)
			return -EINVAL;
		words = 1;
		break;
	case VFS_CAP_REVISION_2:
		if (size != XATTR_CAPS_SZ_2)
			return -EINVAL;
		words = 2;
		break;
	default:
		return -EINVAL;
	}
	for (unsigned int i = 0; i < words; i++) {
		cpu_caps->permitted.cap[i] = caps.data[i].permitted;
		cpu_caps->inheritable.cap[i] = caps.data[i].inheritable;
	}
	cpu_caps->permitted.cap[1] &= CAP_FULL_SET.cap[1];
	cpu_caps->inheritable.cap[1] &= CAP_FULL_SET.cap[1];
	return 0;
}

int cap_exec_set_creds(struct cap_exec_request *req)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = req->cred;
	bool effective, has_cap;

	req->cap_effective = false;
	int ret = get_file_caps(req, &effective, &has_cap);
	if (ret < 0)
		return ret;

	if (!issecure(old, SECURE_NOROOT)) {
		if (has_cap && new_cred->uid != 0 && new_cred->euid == 0) {
			static bool warned;
			if (!warned) {
				warned = true;
				printk(KERN_INFO "warning: `%s' has both setuid-root and effective capabilities. "
						 "Therefore not raising all capabilities.\n",
				       req->filename ? req->filename : "");
			}
		} else {
			if (new_cred->euid == 0 || new_cred->uid == 0)
				new_cred->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
			if (new_cred->euid == 0)
				effective = true;
		}
	}

	/* Gaining privilege drops the personality bits that weaken address-space layout. */
	if (!cap_issubset(new_cred->cap_permitted, old->cap_permitted))
		req->per_clear |= 0x740000;

	if ((new_cred->euid != old->uid || new_cred->egid != old->gid ||
	     !cap_issubset(new_cred->cap_permitted, old->cap_permitted)) &&
	    (req->unsafe & ~LSM_UNSAFE_PTRACE_CAP)) {
		if (!ns_capable(new_cred->user_ns, CAP_SETUID) || (req->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
			new_cred->euid = new_cred->uid;
			new_cred->egid = new_cred->gid;
		}
		new_cred->cap_permitted = cap_intersect(new_cred->cap_permitted, old->cap_permitted);
	}

	new_cred->suid = new_cred->fsuid = new_cred->euid;
	new_cred->sgid = new_cred->fsgid = new_cred->egid;

	new_cred->cap_effective = effective ? new_cred->cap_permitted : CAP_EMPTY_SET;
	req->cap_effective = effective;
	new_cred->securebits &= ~SECBIT_KEEP_CAPS;
	return 0;
}

bool cap_exec_secureexec(const struct cap_exec_request *req)
{
	const struct cred *cred = current_cred();
	if (cred->uid != 0) {
		if (req->cap_effective)
			return true;
		if (!cap_isclear(cred->cap_permitted))
			return true;
	}
	return cred->euid != cred->uid || cred->egid != cred->gid;
}

int cap_inode_setxattr(struct dentry *, const char *name, const void *, size_t, int)
{
	if (!strcmp(name, XATTR_NAME_CAPS))
		return capable(CAP_SETFCAP) ? 0 : -EPERM;
	if (!strncmp(name, "security.", 9) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

int cap_inode_removexattr(struct dentry *, const char *name)
{
	if (!strcmp(name, XATTR_NAME_CAPS))
		return capable(CAP_SETFCAP) ? 0 : -EPERM;
	if (!strncmp(name, "security.", 9) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

int cap_inode_need_killpriv(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	if (!inode || !inode->i_op || !inode->i_op->getxattr)
		return 0;
	return inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

int cap_inode_killpriv(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	if (!inode || !inode->i_op || !inode->i_op->removexattr)
		return 0;
	return inode->i_op->removexattr(dentry, XATTR_NAME_CAPS);
}

int cap_ptrace_access_check(struct task_struct *child, unsigned int)
{
	return cap_over(child, CAP_SYS_PTRACE);
}

int cap_ptrace_traceme(struct task_struct *parent)
{
	int ret = 0;
	rcu_read_lock();
	const struct cred *cred = rcu_dereference(parent->real_cred);
	const struct cred *child_cred = current_real_cred();
	if (!cap_issubset(child_cred->cap_permitted, cred->cap_permitted) &&
	    !has_ns_capability(parent, child_cred->user_ns, CAP_SYS_PTRACE))
		ret = -EPERM;
	rcu_read_unlock();
	return ret;
}

int cap_task_setscheduler(struct task_struct *p)
{
	return cap_over(p, CAP_SYS_NICE);
}

int cap_task_setioprio(struct task_struct *p, int)
{
	return cap_over(p, CAP_SYS_NICE);
}

int cap_task_setnice(struct task_struct *p, int)
{
	return cap_over(p, CAP_SYS_NICE);
}

int cap_task_prctl(int option, unsigned long arg2, unsigned long, unsigned long, unsigned long)
{
	const struct cred *old = current_cred();
	struct cred *new_cred;

	switch (option) {
	case PR_GET_KEEPCAPS:
		return issecure(old, SECURE_KEEP_CAPS) ? 1 : 0;
	case PR_CAPBSET_READ:
		if (!cap_valid((long)arg2))
			return -EINVAL;
		return cap_raised(old->cap_bset, (int)arg2) ? 1 : 0;
	case PR_GET_SECUREBITS:
		return (int)old->securebits;
	case PR_SET_KEEPCAPS:
		if (arg2 > 1)
			return -EINVAL;
		if (issecure(old, SECURE_KEEP_CAPS_LOCKED))
			return -EPERM;
		break;
	case PR_CAPBSET_DROP:
		if (!ns_capable(old->user_ns, CAP_SETPCAP))
			return -EPERM;
		if (!cap_valid((long)arg2))
			return -EINVAL;
		break;
	case PR_SET_SECUREBITS: {
		/* A locked bit keeps its value, and a lock once set stays. */
		const unsigned int locked = (old->securebits & SECURE_ALL_LOCKS) >> 1;
		if (((old->securebits ^ arg2) & locked) || ((old->securebits & SECURE_ALL_LOCKS) & ~arg2) ||
		    (arg2 & ~(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) || !ns_capable(old->user_ns, CAP_SETPCAP))
			return -EPERM;
		break;
	}
	default:
		return -ENOSYS;
	}

	new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	switch (option) {
	case PR_SET_KEEPCAPS:
		if (arg2)
			new_cred->securebits |= SECBIT_KEEP_CAPS;
		else
			new_cred->securebits &= ~SECBIT_KEEP_CAPS;
		break;
	case PR_CAPBSET_DROP:
		cap_lower(&new_cred->cap_bset, (int)arg2);
		break;
	case PR_SET_SECUREBITS:
		new_cred->securebits = (unsigned int)arg2;
		break;
	}
	return commit_creds(new_cred);
}

int cap_vm_enough_memory(struct mm_struct *, long)
{
	return ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN) ? 1 : 0;
}

int cap_mmap_addr(unsigned long addr)
{
	if (addr < dac_mmap_min_addr && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	return 0;
}

int cap_mmap_file(struct file *, unsigned long, unsigned long, unsigned long)
{
	return 0;
}

int cap_settime(const struct timespec *, const struct timezone *)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

int mmap_min_addr_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
			  loff_t *ppos)
{
	if (write && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	mmap_min_addr = dac_mmap_min_addr;
	return ret;
}

int __init init_mmap_min_addr(void)
{
	mmap_min_addr = dac_mmap_min_addr;
	return 0;
}
pure_initcall(init_mmap_min_addr);

} // extern "C"
