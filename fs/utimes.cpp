/*
 * The time calls: utime, utimes, futimesat and utimensat turn their
 * records into one attribute change.  UTIME_NOW sets a time to the
 * current time and UTIME_OMIT leaves it; setting the current time needs
 * ownership or write permission, explicit times need ownership, which
 * the attribute change checks.
 */
#include <vexor/utime.h>
#include <vexor/capability.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/mount.h>
#include <vexor/mutex.h>
#include <vexor/namei.h>
#include <asm/uaccess.h>
#include <uapi/fcntl.h>
#include "internal.h"

namespace {

bool nsec_valid(long nsec)
{
	if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
		return true;
	return nsec >= 0 && nsec <= 999999999;
}

int utimes_common(const struct path *path, struct timespec *times)
{
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
		times = nullptr;

	struct iattr newattrs = {};
	newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
	if (times) {
		if (times[0].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~ATTR_ATIME;
		} else if (times[0].tv_nsec != UTIME_NOW) {
			newattrs.ia_atime = times[0];
			newattrs.ia_valid |= ATTR_ATIME_SET;
		}
		if (times[1].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~ATTR_MTIME;
		} else if (times[1].tv_nsec != UTIME_NOW) {
			newattrs.ia_mtime = times[1];
			newattrs.ia_valid |= ATTR_MTIME_SET;
		}
		/* An explicit update: the attribute change asks for ownership. */
		newattrs.ia_valid |= ATTR_TIMES_SET;
	} else {
		error = -EACCES;
		if (IS_IMMUTABLE(inode))
			goto out;
		if (!inode_owner_or_capable(inode)) {
			error = inode_permission(inode, PERM_WRITE);
			if (error)
				goto out;
		}
	}
	for (;;) {
		mutex_lock(&inode->i_mutex);
		error = notify_change(path->dentry, &newattrs, &delegated_inode);
		mutex_unlock(&inode->i_mutex);
		if (!delegated_inode)
			break;
		error = break_deleg_wait(&delegated_inode);
		if (error)
			break;
	}
out:
	mnt_drop_write(path->mnt);
	return error;
}

} // namespace

extern "C" {

long do_utimes(int dfd, user_ptr<const char> filename, struct timespec *times, int flags)
{
	if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
		return -EINVAL;
	if (flags & ~AT_SYMLINK_NOFOLLOW)
		return -EINVAL;

	if (filename.uaddr() == 0 && dfd != AT_FDCWD) {
		if (flags & AT_SYMLINK_NOFOLLOW)
			return -EINVAL;
		struct fd f = fdget((unsigned int)dfd);
		if (!f.file)
			return -EBADF;
		long error = utimes_common(&f.file->f_path, times);
		fdput(f);
		return error;
	}

	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
	for (;;) {
		struct path path;
		long error = user_path_at(dfd, filename, lookup_flags, &path);
		if (!error) {
			error = utimes_common(&path, times);
			path_put(&path);
		}
		if (error != -ESTALE || (lookup_flags & LK_REVAL))
			return error;
		lookup_flags |= LK_REVAL;
	}
}

/* The calls, each also under its SyS_ name. */

long SyS_utime(unsigned long filename, unsigned long times)
{
	struct timespec tv[2];
	if (times) {
		s32 secs[2];
		if (copy_from_user(secs, user_ptr<const void>(times), sizeof(secs)))
			return -EFAULT;
		tv[0] = { secs[0], 0 };
		tv[1] = { secs[1], 0 };
	}
	return do_utimes(AT_FDCWD, user_ptr<const char>(filename), times ? tv : nullptr, 0);
}

long SyS_futimesat(int dfd, unsigned long filename, unsigned long utimes)
{
	struct timespec tv[2];
	if (utimes) {
		s32 rec[4];	/* (seconds, microseconds) twice, access first */
		if (copy_from_user(rec, user_ptr<const void>(utimes), sizeof(rec)))
			return -EFAULT;
		if (rec[1] < 0 || rec[1] >= 1000000 || rec[3] < 0 || rec[3] >= 1000000)
			return -EINVAL;
		tv[0] = { rec[0], rec[1] * 1000 };
		tv[1] = { rec[2], rec[3] * 1000 };
	}
	return do_utimes(dfd, user_ptr<const char>(filename), utimes ? tv : nullptr, 0);
}

long SyS_utimes(unsigned long filename, unsigned long utimes) { return SyS_futimesat(AT_FDCWD, filename, utimes); }

long SyS_utimensat(int dfd, unsigned long filename, unsigned long utimes, int flags)
{
	struct timespec tv[2];
	if (utimes) {
		if (copy_from_user(tv, user_ptr<const void>(utimes), sizeof(tv)))
			return -EFAULT;
		if (tv[0].tv_nsec == UTIME_OMIT && tv[1].tv_nsec == UTIME_OMIT)
			return 0;
	}
	return do_utimes(dfd, user_ptr<const char>(filename), utimes ? tv : nullptr, flags);
}

long sys_utime(unsigned long filename, unsigned long times) __attribute__((alias("SyS_utime")));
long sys_utimes(unsigned long filename, unsigned long utimes) __attribute__((alias("SyS_utimes")));
long sys_futimesat(int dfd, unsigned long filename, unsigned long utimes) __attribute__((alias("SyS_futimesat")));
long sys_utimensat(int dfd, unsigned long filename, unsigned long utimes, int flags)
	__attribute__((alias("SyS_utimensat")));

} // extern "C"
