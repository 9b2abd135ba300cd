/*
 * Small services on one inode around the inode cache: link counts kept
 * in step with the super block's count of zero-link inodes, the owner of
 * a new inode, time stamps and their update, the set-id bits a write must
 * clear, the sync tests, flag updates, locking two inodes and waiting for
 * direct I/O.
 *
 * Link counts change with plain loads and stores: the callers serialise
 * the changes of one inode (its i_mutex or the file system's own lock).
 * The remove count of the super block is atomic.
 */
#include <vexor/fs.h>
#include <vexor/dcache.h>
#include <vexor/file.h>
#include <vexor/mount.h>
#include <vexor/path.h>
#include <vexor/namei_ops.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/sched.h>
#include <vexor/security.h>
#include <vexor/timekeeping.h>
#include <vexor/wait_bit.h>

namespace {

int compare_times(const struct timespec &a, const struct timespec &b)
{
	if (a.tv_sec != b.tv_sec)
		return a.tv_sec < b.tv_sec ? -1 : 1;
	if (a.tv_nsec != b.tv_nsec)
		return a.tv_nsec < b.tv_nsec ? -1 : 1;
	return 0;
}

/*
 * Relative access time: an access time older than the last change, or a
 * day old, is still worth writing; a newer one is skipped.
 */
bool relatime_need_update(const struct vfsmount *mnt, const struct inode *inode, const struct timespec &now)
{
	if (!(mnt->mnt_flags & MNT_RELATIME))
		return true;
	if (compare_times(inode->i_mtime, inode->i_atime) >= 0)
		return true;
	if (compare_times(inode->i_ctime, inode->i_atime) >= 0)
		return true;
	if ((long)(now.tv_sec - inode->i_atime.tv_sec) >= 24 * 60 * 60)
		return true;
	return false;
}

int update_time(struct inode *inode, struct timespec *time, int flags)
{
	if (inode->i_op->update_time)
		return inode->i_op->update_time(inode, time, flags);
	return generic_update_time(inode, time, flags);
}

bool is_sxid(umode_t mode) { return (mode & S_ISUID) || ((mode & S_ISGID) && (mode & S_IXGRP)); }

} // namespace

extern "C" {

void inc_nlink(struct inode *inode)
	__no_thread_safety_because("reads a state bit that only the inode's creator sets")
{
	if (unlikely(inode->i_nlink == 0)) {
		WARN_ON(!(inode->i_state & ISTATE_LINKABLE));
		atomic_dec(&inode->i_sb->s_remove_count);
	}
	inode->i_nlink++;
}

void drop_nlink(struct inode *inode)
{
	/* An underflow would wrap to a huge count and keep a deleted inode forever. */
	if (WARN_ON(inode->i_nlink == 0))
		return;
	if (!--inode->i_nlink)
		atomic_inc(&inode->i_sb->s_remove_count);
}

void clear_nlink(struct inode *inode)
{
	if (inode->i_nlink) {
		inode->i_nlink = 0;
		atomic_inc(&inode->i_sb->s_remove_count);
	}
}

void set_nlink(struct inode *inode, unsigned int nlink)
{
	if (!nlink) {
		clear_nlink(inode);
		return;
	}
	if (inode->i_nlink == 0)
		atomic_dec(&inode->i_sb->s_remove_count);
	inode->i_nlink = nlink;
}

void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode)
{
	inode->i_uid = current_fsuid();
	if (dir && (dir->i_mode & S_ISGID)) {
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
	} else {
		inode->i_gid = current_cred()->fsgid;
	}
	inode->i_mode = mode;
}

/* Only the initial user namespace exists, and it maps every owner and group. */
bool capable_wrt_inode_uidgid(const struct inode *, int cap)
{
	return capable(cap);
}

bool inode_owner_or_capable(const struct inode *inode)
{
	if (uid_eq(current_fsuid(), inode->i_uid))
		return true;
	return capable_wrt_inode_uidgid(inode, CAP_FOWNER);
}

struct timespec current_fs_time(struct super_block *sb)
{
	return timespec_trunc(current_kernel_time(), sb->s_time_gran);
}

int generic_update_time(struct inode *inode, struct timespec *time, int flags)
{
	if (flags & S_ATIME)
		inode->i_atime = *time;
	if (flags & S_VERSION) {
		spin_lock(&inode->i_lock);
		inode->i_version++;
		spin_unlock(&inode->i_lock);
	}
	if (flags & S_CTIME)
		inode->i_ctime = *time;
	if (flags & S_MTIME)
		inode->i_mtime = *time;

	/* Lazy time keeps time stamps in memory; a version change must reach the disk. */
	int dirty = ISTATE_DIRTY_TIME;
	if (!(inode->i_sb->s_flags & MS_LAZYTIME) || (flags & S_VERSION))
		dirty |= ISTATE_DIRTY_SYNC;
	__mark_inode_dirty(inode, dirty);
	return 0;
}

int should_remove_suid(struct dentry *dentry)
{
	umode_t mode = d_inode(dentry)->i_mode;
	int kill = 0;

	if (unlikely(mode & S_ISUID))
		kill = ATTR_KILL_SUID;
	/* Set-group-ID without group execute marks mandatory locking, not privilege. */
	if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
		kill |= ATTR_KILL_SGID;
	if (unlikely(kill && !capable(CAP_FSETID) && S_ISREG(mode)))
		return kill;
	return 0;
}

int dentry_needs_remove_privs(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	if (IS_NOSEC(inode))
		return 0;
	int mask = should_remove_suid(dentry);
	int ret = security_inode_need_killpriv(dentry);
	if (ret < 0)
		return ret;
	if (ret)
		mask |= ATTR_KILL_PRIV;
	return mask;
}

bool atime_needs_update(const struct path *path, struct inode *inode)
{
	struct vfsmount *mnt = path->mnt;
	if (inode->i_flags & S_NOATIME)
		return false;
	if (inode->i_sb->s_flags & (MS_RDONLY | MS_NOATIME))
		return false;
	if ((inode->i_sb->s_flags & MS_NODIRATIME) && S_ISDIR(inode->i_mode))
		return false;
	if (mnt->mnt_flags & MNT_NOATIME)
		return false;
	if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode))
		return false;

	struct timespec now = current_fs_time(inode->i_sb);
	if (!relatime_need_update(mnt, inode, now))
		return false;
	return compare_times(inode->i_atime, now) != 0;
}

void touch_atime(const struct path *path)
{
	struct vfsmount *mnt = path->mnt;
	struct inode *inode = d_inode(path->dentry);
	if (!atime_needs_update(path, inode))
		return;
	/* A frozen file system or a read-only mount keeps the old time; readers never wait for it. */
	if (!sb_start_write_trylock(inode->i_sb))
		return;
	if (__mnt_want_write(mnt) == 0) {
		struct timespec now = current_fs_time(inode->i_sb);
		(void)update_time(inode, &now, S_ATIME);
		__mnt_drop_write(mnt);
	}
	sb_end_write(inode->i_sb);
}

int file_update_time(struct file *file)
{
	struct inode *inode = file_inode(file);
	if (inode->i_flags & S_NOCMTIME)
		return 0;
	struct timespec now = current_fs_time(inode->i_sb);
	int sync_it = 0;
	if (compare_times(inode->i_mtime, now) != 0)
		sync_it = S_MTIME;
	if (compare_times(inode->i_ctime, now) != 0)
		sync_it |= S_CTIME;
	if (inode->i_sb->s_flags & MS_I_VERSION)
		sync_it |= S_VERSION;
	if (!sync_it)
		return 0;
	if (__mnt_want_write_file(file))
		return 0;
	int ret = update_time(inode, &now, sync_it);
	__mnt_drop_write_file(file);
	return ret;
}

int file_remove_privs(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct inode *inode = file_inode(file);
	if (IS_NOSEC(inode))
		return 0;
	int kill = dentry_needs_remove_privs(dentry);
	if (kill < 0)
		return kill;
	if (kill) {
		struct iattr newattrs = {};
		newattrs.ia_valid = ATTR_FORCE | (unsigned int)kill;
		int error = notify_change(dentry, &newattrs, nullptr);
		if (error)
			return error;
	}
	/* Nothing left to clear: later writes may skip the work. */
	if (!is_sxid(inode->i_mode) && (inode->i_sb->s_flags & MS_NOSEC))
		inode->i_flags |= S_NOSEC;
	return 0;
}

sector_t bmap(struct inode *inode, sector_t block)
{
	const struct address_space_operations *a_ops = inode->i_mapping->a_ops;
	return a_ops->bmap ? a_ops->bmap(inode->i_mapping, block) : 0;
}

int inode_needs_sync(struct inode *inode)
{
	if ((inode->i_sb->s_flags & MS_SYNCHRONOUS) || (inode->i_flags & S_SYNC))
		return 1;
	if (S_ISDIR(inode->i_mode) && ((inode->i_sb->s_flags & MS_DIRSYNC) || (inode->i_flags & S_DIRSYNC)))
		return 1;
	return 0;
}

void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask)
{
	WARN_ON_ONCE(flags & ~mask);
	unsigned int old = __atomic_load_n(&inode->i_flags, __ATOMIC_RELAXED);
	unsigned int updated;
	do {
		updated = (old & ~mask) | flags;
	} while (!__atomic_compare_exchange_n(&inode->i_flags, &old, updated, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
}

void lock_two_nondirectories(struct inode *a, struct inode *b)
	__no_thread_safety_because("which of the two mutexes are taken depends on the arguments")
{
	if (a > b) {
		struct inode *tmp = a;
		a = b;
		b = tmp;
	}
	if (a && !S_ISDIR(a->i_mode))
		mutex_lock(&a->i_mutex);
	/* The same inode twice is locked once. */
	if (b && b != a && !S_ISDIR(b->i_mode))
		mutex_lock_nested(&b->i_mutex, I_MUTEX_NONDIR2);
}

void unlock_two_nondirectories(struct inode *a, struct inode *b)
	__no_thread_safety_because("which of the two mutexes are released depends on the arguments")
{
	if (a && !S_ISDIR(a->i_mode))
		mutex_unlock(&a->i_mutex);
	if (b && b != a && !S_ISDIR(b->i_mode))
		mutex_unlock(&b->i_mutex);
}

void inode_dio_wait(struct inode *inode)
{
	struct waitqueue_head *wq = bit_waitqueue(&inode->i_state, __ISTATE_DIO_WAKEUP);
	struct wait_bit_queue q;
	q.key.flags = &inode->i_state;
	q.key.bit_nr = __ISTATE_DIO_WAKEUP;
	q.key.timeout = 0;
	q.wait.flags = 0;
	q.wait.task = get_current();
	q.wait.func = wake_bit_function;
	INIT_LIST_HEAD(&q.wait.entry);
	for (;;) {
		prepare_to_wait(wq, &q.wait, TASK_UNINTERRUPTIBLE);
		if (atomic_read(&inode->i_dio_count) == 0)
			break;
		schedule();
	}
	finish_wait(wq, &q.wait);
}

} // extern "C"
