/*
 * Attribute changes: notify_change applies a requested change of mode,
 * owner, group, size or times to a dentry's inode through its file
 * system, after it filled in the times and turned privilege-clearing
 * requests into mode changes.  File systems check the caller's right with
 * inode_change_ok and apply the result with setattr_copy.  Everything
 * here runs under the inode's i_mutex.
 */
#include <vexor/fs.h>
#include <vexor/dcache.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/sched.h>
#include <vexor/security.h>
#include <vexor/signal.h>
#include <vexor/signum.h>

#ifndef RLIMIT_FSIZE
#define RLIMIT_FSIZE 1
#endif

extern "C" {
int send_sig(int sig, struct task_struct *p, int priv);
/* Report an attribute change to the watchers of the dentry and its parent (file notification). */
void fsnotify_change(struct dentry *dentry, unsigned int ia_valid);
/* Break the inode's leases of the type before a change (file leases): 0, -EWOULDBLOCK or an error. */
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
}

namespace {

/* May the caller change the owner to uid? */
bool chown_ok(const struct inode *inode, kuid_t uid)
{
	if (uid_eq(current_fsuid(), inode->i_uid) && uid_eq(uid, inode->i_uid))
		return true;
	return capable_wrt_inode_uidgid(inode, CAP_CHOWN);
}

/* May the caller change the group to gid? */
bool chgrp_ok(const struct inode *inode, kgid_t gid)
{
	if (uid_eq(current_fsuid(), inode->i_uid) && (in_group_p(gid) || gid_eq(gid, inode->i_gid)))
		return true;
	return capable_wrt_inode_uidgid(inode, CAP_CHOWN);
}

} // namespace

extern "C" {

int inode_newsize_ok(const struct inode *inode, loff_t offset)
{
	if (inode->i_size < offset) {
		unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);
		if (limit != RLIM_INFINITY && offset > (loff_t)limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if (offset > inode->i_sb->s_maxbytes)
			return -EFBIG;
	} else {
		/* A swap file's blocks are in use by the swapper: it must not shrink. */
		if (IS_SWAPFILE(inode))
			return -ETXTBSY;
	}
	return 0;
}

int inode_change_ok(const struct inode *inode, struct iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;

	/* The size limits hold even for forced changes. */
	if (ia_valid & ATTR_SIZE) {
		int error = inode_newsize_ok(inode, attr->ia_size);
		if (error)
			return error;
	}
	if (ia_valid & ATTR_FORCE)
		return 0;

	if ((ia_valid & ATTR_UID) && !chown_ok(inode, attr->ia_uid))
		return -EPERM;
	if ((ia_valid & ATTR_GID) && !chgrp_ok(inode, attr->ia_gid))
		return -EPERM;

	if (ia_valid & ATTR_MODE) {
		if (!inode_owner_or_capable(inode))
			return -EPERM;
		kgid_t gid = (ia_valid & ATTR_GID) ? attr->ia_gid : inode->i_gid;
		/* Set-group-ID for a group the caller is not in would hand its rights on. */
		if (!in_group_p(gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID))
			attr->ia_mode &= ~S_ISGID;
	}

	if ((ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) && !inode_owner_or_capable(inode))
		return -EPERM;
	return 0;
}

void setattr_copy(struct inode *inode, const struct iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;
	u32 gran = inode->i_sb->s_time_gran;

	if (ia_valid & ATTR_UID)
		inode->i_uid = attr->ia_uid;
	if (ia_valid & ATTR_GID)
		inode->i_gid = attr->ia_gid;
	if (ia_valid & ATTR_ATIME)
		inode->i_atime = timespec_trunc(attr->ia_atime, gran);
	if (ia_valid & ATTR_MTIME)
		inode->i_mtime = timespec_trunc(attr->ia_mtime, gran);
	if (ia_valid & ATTR_CTIME)
		inode->i_ctime = timespec_trunc(attr->ia_ctime, gran);
	if (ia_valid & ATTR_MODE) {
		umode_t mode = attr->ia_mode;
		if (!in_group_p(inode->i_gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID))
			mode &= ~S_ISGID;
		inode->i_mode = mode;
	}
}

int simple_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	int error = inode_change_ok(inode, attr);
	if (error)
		return error;
	/* No page cache yet: a size change is the size alone. */
	if (attr->ia_valid & ATTR_SIZE)
		inode->i_size = attr->ia_size;
	setattr_copy(inode, attr);
	__mark_inode_dirty(inode, ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC);
	return 0;
}

int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode)
{
	struct inode *inode = d_inode(dentry);
	umode_t mode = inode->i_mode;
	unsigned int ia_valid = attr->ia_valid;

	WARN_ON_ONCE(!mutex_is_locked(&inode->i_mutex));

	if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
		if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
			return -EPERM;
	}

	/* A mode with set-id bits must be looked at again by the next write. */
	if ((ia_valid & ATTR_MODE) &&
	    ((attr->ia_mode & S_ISUID) || ((attr->ia_mode & S_ISGID) && (attr->ia_mode & S_IXGRP))))
		inode_set_flags(inode, 0, S_NOSEC);

	struct timespec now = current_fs_time(inode->i_sb);
	attr->ia_ctime = now;
	if (!(ia_valid & ATTR_ATIME_SET))
		attr->ia_atime = now;
	if (!(ia_valid & ATTR_MTIME_SET))
		attr->ia_mtime = now;

	if (ia_valid & ATTR_KILL_PRIV) {
		attr->ia_valid &= ~ATTR_KILL_PRIV;
		ia_valid &= ~ATTR_KILL_PRIV;
		int error = security_inode_need_killpriv(dentry);
		if (error > 0)
			error = security_inode_killpriv(dentry);
		if (error)
			return error;
	}

	/* Kill bits come from a write, which never also sets a mode: a caller mixing them is broken. */
	BUG_ON((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE));

	if (ia_valid & ATTR_KILL_SUID) {
		if (mode & S_ISUID) {
			ia_valid = attr->ia_valid |= ATTR_MODE;
			attr->ia_mode = (umode_t)(inode->i_mode & ~S_ISUID);
		}
	}
	if (ia_valid & ATTR_KILL_SGID) {
		if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
			if (!(ia_valid & ATTR_MODE)) {
				ia_valid = attr->ia_valid |= ATTR_MODE;
				attr->ia_mode = inode->i_mode;
			}
			attr->ia_mode &= ~S_ISGID;
		}
	}
	if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
		return 0;

	if (inode->i_flctx) {
		/* A write's break, without waiting, of delegations only. */
		constexpr unsigned int o_wronly_nonblock = 0x1 | 0x80, fl_deleg = 0x4;
		int error = __break_lease(inode, o_wronly_nonblock, fl_deleg);
		if (error == -EWOULDBLOCK) {
			if (delegated_inode) {
				*delegated_inode = inode;
				ihold(inode);
			}
			return -EAGAIN;
		}
		if (error)
			return error;
	}

	int error;
	if (inode->i_op->setattr)
		error = inode->i_op->setattr(dentry, attr);
	else
		error = simple_setattr(dentry, attr);
	if (!error)
		fsnotify_change(dentry, ia_valid);
	return error;
}

} // extern "C"
