/*
 * Changing the directory tree: the generic rules every file system gets
 * (existence, permission on the directory, sticky directories,
 * append-only and immutable inodes, link limits, mount points), the call
 * into the file system, and the notification events after it.
 *
 * Lock order: the super block's rename mutex, the parent directories
 * (ancestor first), then the inodes of victim, source and target.  The
 * create family sends its event under the parent's i_mutex; the others
 * after dropping the inode locks they took.
 */
#include <vexor/namei_ops.h>
#include <vexor/fs.h>
#include <vexor/dcache.h>
#include <vexor/atomic.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <uapi/stat.h>

#include "mount.h"
#include "pending_fs.h"

extern "C" {
/* Break the inode's leases of the type before a change (file leases): 0, -EWOULDBLOCK or an error. */
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
}

namespace {

/* Notification events these operations send. */
constexpr u32 EV_ATTRIB = 0x4;
constexpr u32 EV_MOVED_FROM = 0x40;
constexpr u32 EV_MOVED_TO = 0x80;
constexpr u32 EV_CREATE = 0x100;
constexpr u32 EV_MOVE_SELF = 0x800;
constexpr u32 EV_ON_CHILD = 0x08000000;
constexpr u32 EV_DN_RENAME = 0x10000000;
constexpr u32 EV_ISDIR = 0x40000000;
constexpr int EVENT_INODE = 2;

atomic_t move_cookie = ATOMIC_INIT(0);

unsigned int dflags(const struct dentry *d) __no_thread_safety_because("a type or flag read that races only with its own setter")
{
	return __atomic_load_n(&d->d_flags, __ATOMIC_RELAXED);
}

bool d_is_dir(const struct dentry *d)
{
	unsigned int type = dflags(d) & DENTRY_TYPE_MASK;
	return type == DENTRY_TYPE_DIR || type == DENTRY_TYPE_AUTODIR;
}

bool d_mountpoint(const struct dentry *d) { return dflags(d) & DENTRY_MOUNTED; }

bool is_deaddir(const struct inode *inode) { return inode->i_flags & S_DEAD; }

void dont_mount(struct dentry *d)
{
	raw_spin_lock(&d->d_lockref.lock);
	d->d_flags |= DENTRY_CANT_MOUNT;
	raw_spin_unlock(&d->d_lockref.lock);
}

void detach_mounts(struct dentry *d)
{
	if (d_mountpoint(d))
		__detach_mounts(d);
}

void notify_create(struct inode *dir, struct dentry *d, u32 isdir)
{
	(void)fsnotify(dir, EV_CREATE | isdir, d->d_inode, EVENT_INODE, d->d_name.name, 0);
}

void notify_attrib(struct inode *inode)
{
	(void)fsnotify(inode, EV_ATTRIB, inode, EVENT_INODE, nullptr, 0);
}

/*
 * A delegation on the inode must end before its name changes.  Without
 * leases nothing has a lock context; a context asks the lease layer.
 */
int try_break_deleg(struct inode *inode, struct inode **delegated)
{
	if (!inode->i_flctx)
		return 0;
	constexpr unsigned int o_wronly_nonblock = 0x1 | 0x80, fl_deleg = 0x4;
	int error = __break_lease(inode, o_wronly_nonblock, fl_deleg);
	if (error == -EWOULDBLOCK && delegated) {
		*delegated = inode;
		ihold(inode);
	}
	return error == -EWOULDBLOCK ? -EAGAIN : error;
}

/* The check every create makes: a free name in a live directory the caller may write and search. */
int may_create(struct inode *dir, struct dentry *child)
{
	if (child->d_inode)
		return -EEXIST;
	if (is_deaddir(dir))
		return -ENOENT;
	return inode_permission(dir, PERM_WRITE | PERM_EXEC);
}

/* A copy of a name that stays valid when the dentry is renamed; short names stay inline. */
class name_copy {
public:
	bool take(const struct dentry *d)
	{
		len_ = d->d_name.len;
		char *buf = len_ < sizeof(inline_) ? inline_ : static_cast<char *>(kmalloc(len_ + 1, GFP_KERNEL));
		if (!buf)
			return false;
		memcpy(buf, d->d_name.name, len_);
		buf[len_] = 0;
		name_ = buf;
		return true;
	}
	~name_copy()
	{
		if (name_ && name_ != inline_)
			kfree(name_);
	}
	const unsigned char *name() const { return reinterpret_cast<const unsigned char *>(name_); }

private:
	char inline_[DENTRY_INLINE_NAME_LEN];
	char *name_ = nullptr;
	size_t len_ = 0;
};

/* The events of one side of a move: from old_dir to new_dir, of the entry now named new_name. */
void notify_move(struct inode *old_dir, struct inode *new_dir, const unsigned char *old_name, struct dentry *moved,
		 bool isdir, struct inode *target, struct inode *source)
{
	u32 cookie = (u32)atomic_inc_return(&move_cookie);
	u32 old_mask = EV_MOVED_FROM, new_mask = EV_MOVED_TO;
	if (old_dir == new_dir)
		old_mask |= EV_DN_RENAME;
	if (isdir) {
		old_mask |= EV_ISDIR;
		new_mask |= EV_ISDIR;
	}
	(void)fsnotify(old_dir, old_mask | EV_ON_CHILD, source, EVENT_INODE, old_name, cookie);
	(void)fsnotify(new_dir, new_mask | EV_ON_CHILD, source, EVENT_INODE, moved->d_name.name, cookie);
	if (target)
		notify_attrib(target);
	(void)fsnotify(source, EV_MOVE_SELF, source, EVENT_INODE, nullptr, 0);
}

} // namespace

extern "C" {

int may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
	struct inode *inode = victim->d_inode;
	if (!inode)
		return -ENOENT;
	BUG_ON(victim->d_parent->d_inode != dir);

	int error = inode_permission(dir, PERM_WRITE | PERM_EXEC);
	if (error)
		return error;
	if (IS_APPEND(dir))
		return -EPERM;
	if (((dir->i_mode & S_ISVTX) && __check_sticky(dir, inode)) || IS_APPEND(inode) || IS_IMMUTABLE(inode) ||
	    IS_SWAPFILE(inode))
		return -EPERM;
	if (isdir) {
		if (!d_is_dir(victim))
			return -ENOTDIR;
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (d_is_dir(victim)) {
		return -EISDIR;
	}
	if (is_deaddir(dir))
		return -ENOENT;
	if (dflags(victim) & DENTRY_NFSFS_RENAMED)
		return -EBUSY;
	return 0;
}

int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->create)
		return -EACCES;
	mode = (umode_t)((mode & 07777) | S_IFREG);
	error = dir->i_op->create(dir, dentry, mode, want_excl);
	if (!error)
		notify_create(dir, dentry, 0);
	return error;
}

int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->mkdir)
		return -EPERM;
	mode &= 01777;
	unsigned int max_links = dir->i_sb->s_max_links;
	if (max_links && dir->i_nlink >= max_links)
		return -EMLINK;
	error = dir->i_op->mkdir(dir, dentry, mode);
	if (!error)
		notify_create(dir, dentry, EV_ISDIR);
	return error;
}

int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op->mknod)
		return -EPERM;
	error = dir->i_op->mknod(dir, dentry, mode, dev);
	if (!error)
		notify_create(dir, dentry, 0);
	return error;
}

int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->symlink)
		return -EPERM;
	error = dir->i_op->symlink(dir, dentry, oldname);
	if (!error)
		notify_create(dir, dentry, 0);
	return error;
}

int vfs_whiteout(struct inode *dir, struct dentry *dentry)
{
	int error = may_create(dir, dentry);
	if (error)
		return error;
	if (!dir->i_op->mknod)
		return -EPERM;
	return dir->i_op->mknod(dir, dentry, S_IFCHR, 0);
}

int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry, struct inode **delegated_inode)
	__no_thread_safety_because("the state word is read under i_lock, taken in between")
{
	struct inode *inode = old_dentry->d_inode;
	if (!inode)
		return -ENOENT;
	int error = may_create(dir, new_dentry);
	if (error)
		return error;
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
		return -EPERM;
	if (!dir->i_op->link)
		return -EPERM;
	if (S_ISDIR(inode->i_mode))
		return -EPERM;

	mutex_lock_nested(&inode->i_mutex, I_MUTEX_CHILD);
	spin_lock(&inode->i_lock);
	bool linkable = inode->i_state & ISTATE_LINKABLE;
	spin_unlock(&inode->i_lock);
	unsigned int max_links = inode->i_sb->s_max_links;
	if (inode->i_nlink == 0 && !linkable)
		error = -ENOENT;
	else if (max_links && inode->i_nlink >= max_links)
		error = -EMLINK;
	else {
		error = try_break_deleg(inode, delegated_inode);
		if (!error)
			error = dir->i_op->link(old_dentry, dir, new_dentry);
	}
	if (!error && linkable) {
		/* A temporary file that got a name is an ordinary file from now on. */
		spin_lock(&inode->i_lock);
		inode->i_state &= ~ISTATE_LINKABLE;
		spin_unlock(&inode->i_lock);
	}
	mutex_unlock(&inode->i_mutex);
	if (!error) {
		notify_attrib(inode);
		notify_create(dir, new_dentry, 0);
	}
	return error;
}

int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode)
{
	struct inode *target = dentry->d_inode;
	int error = may_delete(dir, dentry, false);
	if (error)
		return error;
	if (!dir->i_op->unlink)
		return -EPERM;

	mutex_lock_nested(&target->i_mutex, I_MUTEX_CHILD);
	if (__is_local_mountpoint(dentry)) {
		error = -EBUSY;
	} else {
		error = try_break_deleg(target, delegated_inode);
		if (!error)
			error = dir->i_op->unlink(dir, dentry);
		if (!error) {
			dont_mount(dentry);
			detach_mounts(dentry);
		}
	}
	mutex_unlock(&target->i_mutex);

	if (!error && !(dflags(dentry) & DENTRY_NFSFS_RENAMED)) {
		notify_attrib(target);
		d_delete(dentry);
	}
	return error;
}

int vfs_rmdir(struct inode *dir, struct dentry *dentry)
{
	int error = may_delete(dir, dentry, true);
	if (error)
		return error;
	if (!dir->i_op->rmdir)
		return -EPERM;

	struct inode *victim = dentry->d_inode;
	dget(dentry);
	mutex_lock_nested(&victim->i_mutex, I_MUTEX_CHILD);
	if (__is_local_mountpoint(dentry)) {
		error = -EBUSY;
	} else {
		shrink_dcache_parent(dentry);
		error = dir->i_op->rmdir(dir, dentry);
		if (!error) {
			victim->i_flags |= S_DEAD;
			dont_mount(dentry);
			detach_mounts(dentry);
		}
	}
	mutex_unlock(&victim->i_mutex);
	if (!error)
		d_delete(dentry);
	dput(dentry);
	return error;
}

int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
	       struct inode **delegated_inode, unsigned int flags)
	__no_thread_safety_because("which inode mutexes are taken depends on the kinds of the entries")
{
	struct inode *source = old_dentry->d_inode;
	struct inode *target = new_dentry->d_inode;
	bool is_dir = d_is_dir(old_dentry);
	bool exchange = flags & RENAME_EXCHANGE;

	if (source == target)
		return 0;

	int error = may_delete(old_dir, old_dentry, is_dir);
	if (error)
		return error;
	bool new_is_dir = false;
	if (!target) {
		error = may_create(new_dir, new_dentry);
	} else {
		new_is_dir = d_is_dir(new_dentry);
		error = may_delete(new_dir, new_dentry, exchange ? new_is_dir : is_dir);
	}
	if (error)
		return error;

	if (!old_dir->i_op->rename && !old_dir->i_op->rename2)
		return -EPERM;
	if (flags && !old_dir->i_op->rename2)
		return -EINVAL;

	/* A directory changing parent rewrites its own "..". */
	if (new_dir != old_dir) {
		if (is_dir) {
			error = inode_permission(source, PERM_WRITE);
			if (error)
				return error;
		}
		if (exchange && new_is_dir) {
			error = inode_permission(target, PERM_WRITE);
			if (error)
				return error;
		}
	}

	name_copy old_name;
	if (!old_name.take(old_dentry))
		return -ENOMEM;

	dget(new_dentry);
	if (!is_dir || exchange)
		lock_two_nondirectories(source, target);
	else if (target)
		mutex_lock_nested(&target->i_mutex, I_MUTEX_CHILD);

	unsigned int max_links = new_dir->i_sb->s_max_links;
	if (__is_local_mountpoint(old_dentry) || __is_local_mountpoint(new_dentry)) {
		error = -EBUSY;
		goto out;
	}
	if (max_links && new_dir != old_dir) {
		if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links) {
			error = -EMLINK;
			goto out;
		}
		if (exchange && !is_dir && new_is_dir && old_dir->i_nlink >= max_links) {
			error = -EMLINK;
			goto out;
		}
	}
	if (is_dir && !exchange && target)
		shrink_dcache_parent(new_dentry);
	if (!is_dir) {
		error = try_break_deleg(source, delegated_inode);
		if (error)
			goto out;
	}
	if (target && !new_is_dir) {
		error = try_break_deleg(target, delegated_inode);
		if (error)
			goto out;
	}

	if (old_dir->i_op->rename2) {
		WARN_ON_ONCE(old_dir->i_op->rename);
		error = old_dir->i_op->rename2(old_dir, old_dentry, new_dir, new_dentry, flags);
	} else {
		error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
	}
	if (error)
		goto out;

	if (!exchange && target) {
		if (is_dir)
			target->i_flags |= S_DEAD;
		dont_mount(new_dentry);
		detach_mounts(new_dentry);
	}
	if (!(old_dir->i_sb->s_type && (old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE))) {
		if (!exchange)
			d_move(old_dentry, new_dentry);
		else
			d_exchange(old_dentry, new_dentry);
	}
out:
	if (!is_dir || exchange)
		unlock_two_nondirectories(source, target);
	else if (target)
		mutex_unlock(&target->i_mutex);
	dput(new_dentry);
	if (!error) {
		/* The moved entry carries its new name now; under exchange the target took the old one. */
		notify_move(old_dir, new_dir, old_name.name(), old_dentry, is_dir, exchange ? nullptr : target, source);
		if (exchange)
			notify_move(new_dir, old_dir, old_dentry->d_name.name, new_dentry, new_is_dir, nullptr, target);
	}
	return error;
}

struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
	__no_thread_safety_because("the locks taken depend on how the two directories are related")
{
	if (p1 == p2) {
		mutex_lock_nested(&p1->d_inode->i_mutex, I_MUTEX_PARENT);
		return nullptr;
	}

	/* The rename mutex keeps the relation of the two stable while they are locked. */
	mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);

	struct dentry *p = d_ancestor(p2, p1);
	if (p) {
		mutex_lock_nested(&p2->d_inode->i_mutex, I_MUTEX_PARENT);
		mutex_lock_nested(&p1->d_inode->i_mutex, I_MUTEX_PARENT2);
		return p;
	}
	p = d_ancestor(p1, p2);
	if (p) {
		mutex_lock_nested(&p1->d_inode->i_mutex, I_MUTEX_PARENT);
		mutex_lock_nested(&p2->d_inode->i_mutex, I_MUTEX_PARENT2);
		return p;
	}
	mutex_lock_nested(&p1->d_inode->i_mutex, I_MUTEX_PARENT);
	mutex_lock_nested(&p2->d_inode->i_mutex, I_MUTEX_PARENT2);
	return nullptr;
}

void unlock_rename(struct dentry *p1, struct dentry *p2)
	__no_thread_safety_because("releases what lock_rename took")
{
	mutex_unlock(&p1->d_inode->i_mutex);
	if (p1 != p2) {
		mutex_unlock(&p2->d_inode->i_mutex);
		mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
	}
}

void dentry_unhash(struct dentry *dentry)
{
	shrink_dcache_parent(dentry);
	raw_spin_lock(&dentry->d_lockref.lock);
	if (dentry->d_lockref.count == 1)
		__d_drop(dentry);
	raw_spin_unlock(&dentry->d_lockref.lock);
}

int readlink_copy(user_ptr<char> buffer, int buflen, const char *link)
{
	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	size_t len = strlen(link);
	if (len > (unsigned int)buflen)
		len = (unsigned int)buflen;
	if (copy_to_user(buffer, link, len))
		return -EFAULT;
	return (int)len;
}

} // extern "C"
