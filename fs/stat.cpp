/*
 * The stat calls: a file's attributes from its file system's getattr or
 * from the inode, copied out in the two o32 user records; the readlink
 * calls; and the used-space counters of inodes.  A call that looks a
 * name up repeats once with LK_REVAL when it fails with ESTALE.
 */
#include <vexor/stat.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/kdev_t.h>
#include <vexor/namei.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <vexor/uidgid.h>
#include <asm/uaccess.h>
#include <uapi/fcntl.h>
#include <uapi/stat_o32.h>

namespace {

constexpr int AT_NO_AUTOMOUNT = 0x800;

u32 old_encode_dev(dev_t dev) { return (MAJOR(dev) << 8) | MINOR(dev); }
bool old_valid_dev(dev_t dev) { return MAJOR(dev) < 256 && MINOR(dev) < 256; }
u32 new_encode_dev(dev_t dev)
{
	unsigned int major = MAJOR(dev), minor = MINOR(dev);
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

/* The no-id value shows as the overflow id; every other id as it is. */
u32 user_uid(u32 uid) { return uid == (u32)INVALID_UID ? (u32)overflowuid : uid; }
u32 user_gid(u32 gid) { return gid == (u32)INVALID_GID ? (u32)overflowgid : gid; }

long cp_new_stat(const struct file_stat *st, unsigned long ubuf)
{
	if (!old_valid_dev(st->dev) || !old_valid_dev(st->rdev))
		return -EOVERFLOW;
	if (st->size > 0x7fffffffLL || st->ino > 0xffffffffULL)
		return -EOVERFLOW;
	struct o32_stat tmp;
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = old_encode_dev(st->dev);
	tmp.st_ino = (u32)st->ino;
	tmp.st_mode = st->mode;
	tmp.st_nlink = st->nlink;
	tmp.st_uid = user_uid(st->uid);
	tmp.st_gid = user_gid(st->gid);
	tmp.st_rdev = old_encode_dev(st->rdev);
	tmp.st_size = (s32)st->size;
	tmp.st_atime = st->atime.tv_sec;
	tmp.st_atime_nsec = st->atime.tv_nsec;
	tmp.st_mtime = st->mtime.tv_sec;
	tmp.st_mtime_nsec = st->mtime.tv_nsec;
	tmp.st_ctime = st->ctime.tv_sec;
	tmp.st_ctime_nsec = st->ctime.tv_nsec;
	tmp.st_blksize = st->blksize;
	tmp.st_blocks = (u32)st->blocks;
	return copy_to_user(user_ptr<void>(ubuf), &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

long cp_new_stat64(const struct file_stat *st, unsigned long ubuf)
{
	struct o32_stat64 tmp;
	memset(&tmp, 0, sizeof(tmp));
	tmp.st_dev = new_encode_dev(st->dev);
	tmp.st_ino_lo = (u32)st->ino;
	tmp.st_ino_hi = (u32)(st->ino >> 32);
	tmp.st_mode = st->mode;
	tmp.st_nlink = st->nlink;
	tmp.st_uid = user_uid(st->uid);
	tmp.st_gid = user_gid(st->gid);
	tmp.st_rdev = new_encode_dev(st->rdev);
	tmp.st_size_lo = (u32)st->size;
	tmp.st_size_hi = (u32)((u64)st->size >> 32);
	tmp.st_atime = st->atime.tv_sec;
	tmp.st_atime_nsec = st->atime.tv_nsec;
	tmp.st_mtime = st->mtime.tv_sec;
	tmp.st_mtime_nsec = st->mtime.tv_nsec;
	tmp.st_ctime = st->ctime.tv_sec;
	tmp.st_ctime_nsec = st->ctime.tv_nsec;
	tmp.st_blksize = st->blksize;
	tmp.st_blocks_lo = (u32)st->blocks;
	tmp.st_blocks_hi = (u32)(st->blocks >> 32);
	return copy_to_user(user_ptr<void>(ubuf), &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

void generic_fillattr(struct inode *inode, struct file_stat *stat)
{
	stat->dev = inode->i_sb->s_dev;
	stat->ino = inode->i_ino;
	stat->mode = inode->i_mode;
	stat->nlink = inode->i_nlink;
	stat->uid = inode->i_uid;
	stat->gid = inode->i_gid;
	stat->rdev = inode->i_rdev;
	stat->size = i_size_read(inode);
	stat->atime = inode->i_atime;
	stat->mtime = inode->i_mtime;
	stat->ctime = inode->i_ctime;
	stat->blksize = 1u << inode->i_blkbits;
	stat->blocks = inode->i_blocks;
}

int vfs_getattr_nosec(const struct path *path, struct file_stat *stat)
{
	struct inode *inode = d_inode(path->dentry);
	if (inode->i_op->getattr)
		return inode->i_op->getattr(path->mnt, path->dentry, stat);
	generic_fillattr(inode, stat);
	return 0;
}

int vfs_getattr(const struct path *path, struct file_stat *stat) { return vfs_getattr_nosec(path, stat); }

int vfs_fstat(unsigned int fd, struct file_stat *stat)
{
	struct fd f = fdget_raw(fd);
	if (!f.file)
		return -EBADF;
	int error = vfs_getattr_nosec(&f.file->f_path, stat);
	fdput(f);
	return error;
}

int vfs_fstatat(int dfd, user_ptr<const char> name, struct file_stat *stat, int flags)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH))
		return -EINVAL;
	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= LK_EMPTY;
	for (;;) {
		struct path path;
		int error = user_path_at(dfd, name, lookup_flags, &path);
		if (!error) {
			error = vfs_getattr_nosec(&path, stat);
			path_put(&path);
		}
		if (error != -ESTALE || (lookup_flags & LK_REVAL))
			return error;
		lookup_flags |= LK_REVAL;
	}
}

int vfs_stat(user_ptr<const char> name, struct file_stat *stat) { return vfs_fstatat(AT_FDCWD, name, stat, 0); }

int vfs_lstat(user_ptr<const char> name, struct file_stat *stat)
{
	return vfs_fstatat(AT_FDCWD, name, stat, AT_SYMLINK_NOFOLLOW);
}

void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks += (u64)(bytes >> 9);
	inode->i_bytes += (unsigned short)(bytes & 511);
	if (inode->i_bytes >= 512) {
		inode->i_blocks++;
		inode->i_bytes -= 512;
	}
}

void inode_add_bytes(struct inode *inode, loff_t bytes)
{
	spin_lock(&inode->i_lock);
	__inode_add_bytes(inode, bytes);
	spin_unlock(&inode->i_lock);
}

void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks -= (u64)(bytes >> 9);
	unsigned short rem = (unsigned short)(bytes & 511);
	if (inode->i_bytes < rem) {
		inode->i_blocks--;
		inode->i_bytes += 512;
	}
	inode->i_bytes -= rem;
}

void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	spin_lock(&inode->i_lock);
	__inode_sub_bytes(inode, bytes);
	spin_unlock(&inode->i_lock);
}

loff_t inode_get_bytes(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	loff_t ret = (loff_t)((inode->i_blocks << 9) + inode->i_bytes);
	spin_unlock(&inode->i_lock);
	return ret;
}

void inode_set_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks = (u64)(bytes >> 9);
	inode->i_bytes = (unsigned short)(bytes & 511);
}

/* The calls, each also under its SyS_ name. */

long SyS_newstat(unsigned long name, unsigned long statbuf)
{
	struct file_stat st;
	int error = vfs_stat(user_ptr<const char>(name), &st);
	return error ? error : cp_new_stat(&st, statbuf);
}

long SyS_newlstat(unsigned long name, unsigned long statbuf)
{
	struct file_stat st;
	int error = vfs_lstat(user_ptr<const char>(name), &st);
	return error ? error : cp_new_stat(&st, statbuf);
}

long SyS_newfstat(unsigned int fd, unsigned long statbuf)
{
	struct file_stat st;
	int error = vfs_fstat(fd, &st);
	return error ? error : cp_new_stat(&st, statbuf);
}

long SyS_stat64(unsigned long name, unsigned long statbuf)
{
	struct file_stat st;
	int error = vfs_stat(user_ptr<const char>(name), &st);
	return error ? error : cp_new_stat64(&st, statbuf);
}

long SyS_lstat64(unsigned long name, unsigned long statbuf)
{
	struct file_stat st;
	int error = vfs_lstat(user_ptr<const char>(name), &st);
	return error ? error : cp_new_stat64(&st, statbuf);
}

long SyS_fstat64(unsigned long fd, unsigned long statbuf)
{
	struct file_stat st;
	int error = vfs_fstat((unsigned int)fd, &st);
	return error ? error : cp_new_stat64(&st, statbuf);
}

long SyS_fstatat64(int dfd, unsigned long name, unsigned long statbuf, int flag)
{
	struct file_stat st;
	int error = vfs_fstatat(dfd, user_ptr<const char>(name), &st, flag);
	return error ? error : cp_new_stat64(&st, statbuf);
}

long SyS_readlinkat(int dfd, unsigned long name, unsigned long buf, int bufsiz)
{
	if (bufsiz <= 0)
		return -EINVAL;
	unsigned int lookup_flags = LK_EMPTY;
	for (;;) {
		struct path path;
		int empty = 0;
		long error = user_path_at_empty(dfd, user_ptr<const char>(name), lookup_flags, &path, &empty);
		if (!error) {
			struct inode *inode = d_inode(path.dentry);
			if (inode->i_op->readlink) {
				touch_atime(&path);
				error = inode->i_op->readlink(path.dentry, user_ptr<char>(buf), bufsiz);
			} else {
				error = empty ? -ENOENT : -EINVAL;
			}
			path_put(&path);
		}
		if (error != -ESTALE || (lookup_flags & LK_REVAL))
			return error;
		lookup_flags |= LK_REVAL;
	}
}

long SyS_readlink(unsigned long name, unsigned long buf, int bufsiz)
{
	return SyS_readlinkat(AT_FDCWD, name, buf, bufsiz);
}

long sys_newstat(unsigned long name, unsigned long statbuf) __attribute__((alias("SyS_newstat")));
long sys_newlstat(unsigned long name, unsigned long statbuf) __attribute__((alias("SyS_newlstat")));
long sys_newfstat(unsigned int fd, unsigned long statbuf) __attribute__((alias("SyS_newfstat")));
long sys_stat64(unsigned long name, unsigned long statbuf) __attribute__((alias("SyS_stat64")));
long sys_lstat64(unsigned long name, unsigned long statbuf) __attribute__((alias("SyS_lstat64")));
long sys_fstat64(unsigned long fd, unsigned long statbuf) __attribute__((alias("SyS_fstat64")));
long sys_fstatat64(int dfd, unsigned long name, unsigned long statbuf, int flag) __attribute__((alias("SyS_fstatat64")));
long sys_readlinkat(int dfd, unsigned long name, unsigned long buf, int bufsiz) __attribute__((alias("SyS_readlinkat")));
long sys_readlink(unsigned long name, unsigned long buf, int bufsiz) __attribute__((alias("SyS_readlink")));

} // extern "C"
