/*
 * The file-system statistics calls: a super block's statfs, the flags of
 * the mount and super block beside it, copied out in the o32 records of
 * statfs (EOVERFLOW where a count does not fit 32 bits), statfs64 and
 * ustat.
 */
#include <vexor/statfs.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/kdev_t.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/string.h>
#include <asm/uaccess.h>
#include <uapi/fcntl.h>
#include <uapi/statfs.h>

namespace {

int flags_by_mnt(int mnt_flags)
{
	int flags = 0;
	if (mnt_flags & MNT_READONLY)
		flags |= ST_RDONLY;
	if (mnt_flags & MNT_NOSUID)
		flags |= ST_NOSUID;
	if (mnt_flags & MNT_NODEV)
		flags |= ST_NODEV;
	if (mnt_flags & MNT_NOEXEC)
		flags |= ST_NOEXEC;
	if (mnt_flags & MNT_NOATIME)
		flags |= ST_NOATIME;
	if (mnt_flags & MNT_NODIRATIME)
		flags |= ST_NODIRATIME;
	if (mnt_flags & MNT_RELATIME)
		flags |= ST_RELATIME;
	return flags;
}

int flags_by_sb(unsigned long s_flags)
{
	int flags = 0;
	if (s_flags & MS_SYNCHRONOUS)
		flags |= ST_SYNCHRONOUS;
	if (s_flags & MS_MANDLOCK)
		flags |= ST_MANDLOCK;
	return flags;
}

bool fits32(u64 v) { return v <= 0xffffffffULL; }
/* File-node counts may also be unknown (all ones), which shows as 0xffffffff. */
bool nodes_fit(u64 v) { return fits32(v) || v == ~0ULL; }

long do_statfs_native(const struct statfs_info *st, unsigned long ubuf)
{
	if (!fits32(st->f_blocks) || !fits32(st->f_bfree) || !fits32(st->f_bavail))
		return -EOVERFLOW;
	if (st->f_bsize < 0 || st->f_frsize < 0)
		return -EOVERFLOW;
	if (!nodes_fit(st->f_files) || !nodes_fit(st->f_ffree))
		return -EOVERFLOW;
	struct o32_statfs buf;
	memset(&buf, 0, sizeof(buf));
	buf.f_type = st->f_type;
	buf.f_bsize = st->f_bsize;
	buf.f_frsize = st->f_frsize;
	buf.f_blocks = (u32)st->f_blocks;
	buf.f_bfree = (u32)st->f_bfree;
	buf.f_bavail = (u32)st->f_bavail;
	buf.f_files = (u32)st->f_files;
	buf.f_ffree = (u32)st->f_ffree;
	buf.f_fsid[0] = st->f_fsid[0];
	buf.f_fsid[1] = st->f_fsid[1];
	buf.f_namelen = st->f_namelen;
	buf.f_flags = st->f_flags;
	return copy_to_user(user_ptr<void>(ubuf), &buf, sizeof(buf)) ? -EFAULT : 0;
}

void split(uint32_t (&w)[2], u64 v)
{
	w[0] = (u32)v;
	w[1] = (u32)(v >> 32);
}

long do_statfs64(const struct statfs_info *st, unsigned long ubuf)
{
	struct o32_statfs64 buf;
	memset(&buf, 0, sizeof(buf));
	buf.f_type = st->f_type;
	buf.f_bsize = st->f_bsize;
	buf.f_frsize = st->f_frsize;
	split(buf.f_blocks, st->f_blocks);
	split(buf.f_bfree, st->f_bfree);
	split(buf.f_files, st->f_files);
	split(buf.f_ffree, st->f_ffree);
	split(buf.f_bavail, st->f_bavail);
	buf.f_fsid[0] = st->f_fsid[0];
	buf.f_fsid[1] = st->f_fsid[1];
	buf.f_namelen = st->f_namelen;
	buf.f_flags = st->f_flags;
	return copy_to_user(user_ptr<void>(ubuf), &buf, sizeof(buf)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

int statfs_by_dentry(struct dentry *dentry, struct statfs_info *buf)
{
	if (!dentry->d_sb->s_op->statfs)
		return -ENOSYS;
	memset(buf, 0, sizeof(*buf));
	int ret = dentry->d_sb->s_op->statfs(dentry, buf);
	if (ret == 0 && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return ret;
}

int vfs_statfs(const struct path *path, struct statfs_info *buf)
{
	int error = statfs_by_dentry(path->dentry, buf);
	if (!error)
		buf->f_flags = ST_VALID | flags_by_mnt(path->mnt->mnt_flags) | flags_by_sb(path->dentry->d_sb->s_flags);
	return error;
}

int user_statfs(user_ptr<const char> name, struct statfs_info *buf)
{
	unsigned int lookup_flags = LK_FOLLOW | LK_AUTOMOUNT;
	for (;;) {
		struct path path;
		int error = user_path_at(AT_FDCWD, name, lookup_flags, &path);
		if (!error) {
			error = vfs_statfs(&path, buf);
			path_put(&path);
		}
		if (error != -ESTALE || (lookup_flags & LK_REVAL))
			return error;
		lookup_flags |= LK_REVAL;
	}
}

int fd_statfs(int fd, struct statfs_info *buf)
{
	struct fd f = fdget_raw((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	int error = vfs_statfs(&f.file->f_path, buf);
	fdput(f);
	return error;
}

int vfs_ustat(dev_t dev, struct statfs_info *buf)
{
	struct super_block *s = user_get_super(dev);
	if (!s)
		return -EINVAL;
	int err = statfs_by_dentry(s->s_root, buf);
	drop_super(s);
	return err;
}

/* The calls, each also under its SyS_ name. */

long SyS_statfs(unsigned long name, unsigned long buf)
{
	struct statfs_info st;
	int error = user_statfs(user_ptr<const char>(name), &st);
	return error ? error : do_statfs_native(&st, buf);
}

long SyS_fstatfs(unsigned int fd, unsigned long buf)
{
	struct statfs_info st;
	int error = fd_statfs((int)fd, &st);
	return error ? error : do_statfs_native(&st, buf);
}

long SyS_statfs64(unsigned long name, unsigned long sz, unsigned long buf)
{
	if (sz != sizeof(struct o32_statfs64))
		return -EINVAL;
	struct statfs_info st;
	int error = user_statfs(user_ptr<const char>(name), &st);
	return error ? error : do_statfs64(&st, buf);
}

long SyS_fstatfs64(unsigned int fd, unsigned long sz, unsigned long buf)
{
	if (sz != sizeof(struct o32_statfs64))
		return -EINVAL;
	struct statfs_info st;
	int error = fd_statfs((int)fd, &st);
	return error ? error : do_statfs64(&st, buf);
}

long SyS_ustat(unsigned int dev, unsigned long ubuf)
{
	/* The user encoding: major in bits 8-19, minor in bits 0-7 and 20-31. */
	dev_t kdev = MKDEV((dev >> 8) & 0xfff, (dev & 0xff) | ((dev >> 12) & 0xfff00));
	struct statfs_info sbuf;
	int err = vfs_ustat(kdev, &sbuf);
	if (err)
		return err;
	struct o32_ustat tmp;
	memset(&tmp, 0, sizeof(tmp));
	tmp.f_tfree = (s32)sbuf.f_bfree;
	tmp.f_tinode = (u32)sbuf.f_ffree;
	return copy_to_user(user_ptr<void>(ubuf), &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

long sys_statfs(unsigned long name, unsigned long buf) __attribute__((alias("SyS_statfs")));
long sys_fstatfs(unsigned int fd, unsigned long buf) __attribute__((alias("SyS_fstatfs")));
long sys_statfs64(unsigned long name, unsigned long sz, unsigned long buf) __attribute__((alias("SyS_statfs64")));
long sys_fstatfs64(unsigned int fd, unsigned long sz, unsigned long buf) __attribute__((alias("SyS_fstatfs64")));
long sys_ustat(unsigned int dev, unsigned long ubuf) __attribute__((alias("SyS_ustat")));

} // extern "C"
