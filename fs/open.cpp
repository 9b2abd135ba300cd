/*
 * The calls that open files by name, set their size or allocation, test
 * access, change the working or root directory, mode and ownership, and
 * the small open operations file systems put into their tables.  Every
 * call that looks a name up repeats once with LK_REVAL when it fails with
 * ESTALE and was not already revalidating.  64-bit lengths and offsets
 * arrive as o32 register pairs, low word first.
 */
#include <vexor/namei.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/fs_struct.h>
#include <vexor/mount.h>
#include <vexor/mutex.h>
#include <vexor/sched.h>
#include <uapi/fcntl.h>
#include "internal.h"
#include "pending_fs.h"

namespace {

constexpr int CAP_SYS_TTY_CONFIG = 26;
constexpr unsigned int SECURE_KEEP_CAPS_BIT = 0x4;

/* fallocate's mode bits. */
constexpr int FALLOC_FL_KEEP_SIZE = 0x1;
constexpr int FALLOC_FL_PUNCH_HOLE = 0x2;
constexpr int FALLOC_FL_COLLAPSE_RANGE = 0x8;
constexpr int FALLOC_FL_ZERO_RANGE = 0x10;
constexpr int FALLOC_FL_INSERT_RANGE = 0x20;

loff_t hilo(unsigned long low, unsigned long high) { return (loff_t)(((u64)high << 32) | low); }

/* Runs step with lookup flags; once more with LK_REVAL when it reports ESTALE. */
template <typename Step> long retry_estale(unsigned int flags, Step step)
{
	long error = step(flags);
	if (error == -ESTALE && !(flags & LK_REVAL))
		error = step(flags | LK_REVAL);
	return error;
}

void fsnotify_open(struct file *file)
{
	if (file->f_mode & FM_NONOTIFY)
		return;
	u32 mask = FS_OPEN;
	if (S_ISDIR(file_inode(file)->i_mode))
		mask |= FS_ISDIR;
	__fsnotify_parent(&file->f_path, file->f_path.dentry, mask);
	fsnotify(file_inode(file), mask, &file->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

void fsnotify_modify(struct file *file)
{
	if (file->f_mode & FM_NONOTIFY)
		return;
	u32 mask = FS_MODIFY;
	if (S_ISDIR(file_inode(file)->i_mode))
		mask |= FS_ISDIR;
	__fsnotify_parent(&file->f_path, file->f_path.dentry, mask);
	fsnotify(file_inode(file), mask, &file->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

int chmod_common(const struct path *path, umode_t mode)
{
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	for (;;) {
		mutex_lock(&inode->i_mutex);
		struct iattr newattrs = {};
		newattrs.ia_mode = (umode_t)((mode & 07777) | (inode->i_mode & ~07777));
		newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
		error = notify_change(path->dentry, &newattrs, &delegated_inode);
		mutex_unlock(&inode->i_mutex);
		if (!delegated_inode)
			break;
		error = break_deleg_wait(&delegated_inode);
		if (error)
			break;
	}
	mnt_drop_write(path->mnt);
	return error;
}

int chown_common(const struct path *path, u32 user, u32 group)
{
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	struct iattr newattrs = {};
	int error;

	newattrs.ia_valid = ATTR_CTIME;
	if (user != (u32)-1) {
		newattrs.ia_valid |= ATTR_UID;
		newattrs.ia_uid = (kuid_t)user;
	}
	if (group != (u32)-1) {
		newattrs.ia_valid |= ATTR_GID;
		newattrs.ia_gid = (kgid_t)group;
	}
	if (!S_ISDIR(inode->i_mode))
		newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_SGID | ATTR_KILL_PRIV;
	for (;;) {
		mutex_lock(&inode->i_mutex);
		struct iattr attrs = newattrs;
		error = notify_change(path->dentry, &attrs, &delegated_inode);
		mutex_unlock(&inode->i_mutex);
		if (!delegated_inode)
			break;
		error = break_deleg_wait(&delegated_inode);
		if (error)
			break;
	}
	return error;
}

long do_truncate_name(user_ptr<const char> pathname, loff_t length)
{
	if (length < 0)
		return -EINVAL;
	return retry_estale(LK_FOLLOW, [&](unsigned int flags) -> long {
		struct path path;
		int error = user_path_at(AT_FDCWD, pathname, flags, &path);
		if (error)
			return error;
		error = vfs_truncate(&path, length);
		path_put(&path);
		return error;
	});
}

/* chdir and chroot: the directory, searchable by the caller. */
int lookup_searchable_dir(user_ptr<const char> filename, unsigned int flags, struct path *path)
{
	int error = user_path_at(AT_FDCWD, filename, flags, path);
	if (error)
		return error;
	error = inode_permission(path->dentry->d_inode, PERM_EXEC | PERM_CHDIR);
	if (error)
		path_put(path);
	return error;
}

long do_fchmodat(int dfd, user_ptr<const char> filename, unsigned int mode)
{
	return retry_estale(LK_FOLLOW, [&](unsigned int flags) -> long {
		struct path path;
		int error = user_path_at(dfd, filename, flags, &path);
		if (error)
			return error;
		error = chmod_common(&path, (umode_t)mode);
		path_put(&path);
		return error;
	});
}

long do_fchownat(int dfd, user_ptr<const char> filename, u32 user, u32 group, int flag)
{
	if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	unsigned int lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= LK_EMPTY;
	return retry_estale(lookup_flags, [&](unsigned int flags) -> long {
		struct path path;
		int error = user_path_at(dfd, filename, flags, &path);
		if (error)
			return error;
		error = mnt_want_write(path.mnt);
		if (!error) {
			error = chown_common(&path, user, group);
			mnt_drop_write(path.mnt);
		}
		path_put(&path);
		return error;
	});
}

} // namespace

extern "C" {

long do_sys_open(int dfd, user_ptr<const char> filename, int flags, u16 mode)
{
	struct open_request op;
	int fd = build_open_flags(flags, mode, &op);
	if (fd)
		return fd;
	struct filename *tmp = getname(filename);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	fd = get_unused_fd_flags((unsigned int)flags);
	if (fd >= 0) {
		struct file *f = do_filp_open(dfd, tmp, &op);
		if (IS_ERR(f)) {
			put_unused_fd((unsigned int)fd);
			fd = (int)PTR_ERR(f);
		} else {
			fsnotify_open(f);
			fd_install((unsigned int)fd, f);
		}
	}
	putname(tmp);
	return fd;
}

int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp)
{
	if (length < 0)
		return -EINVAL;
	struct iattr newattrs = {};
	newattrs.ia_size = length;
	newattrs.ia_valid = ATTR_SIZE | time_attrs;
	if (filp) {
		newattrs.ia_file = filp;
		newattrs.ia_valid |= ATTR_FILE;
	}
	int ret = dentry_needs_remove_privs(dentry);
	if (ret < 0)
		return ret;
	if (ret)
		newattrs.ia_valid |= (unsigned int)ret | ATTR_FORCE;

	struct inode *inode = dentry->d_inode;
	mutex_lock(&inode->i_mutex);
	ret = notify_change(dentry, &newattrs, nullptr);
	mutex_unlock(&inode->i_mutex);
	return ret;
}

int vfs_truncate(const struct path *path, loff_t length)
{
	struct inode *inode = path->dentry->d_inode;

	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	error = inode_permission(inode, PERM_WRITE);
	if (error)
		goto mnt_drop_write_and_out;
	error = -EPERM;
	if (IS_APPEND(inode))
		goto mnt_drop_write_and_out;
	error = get_write_access(inode);
	if (error)
		goto mnt_drop_write_and_out;
	/* Leases are broken for writing: O_WRONLY. */
	if (inode->i_flctx)
		error = __break_lease(inode, O_WRONLY, 0x20);
	if (!error && mandatory_lock(inode)) {
		loff_t old = i_size_read(inode);
		loff_t from = length < old ? length : old;
		loff_t to = length < old ? old : length;
		error = locks_mandatory_area(FLOCK_VERIFY_WRITE, inode, nullptr, from, (size_t)(to - from));
	}
	if (!error)
		error = do_truncate(path->dentry, length, 0, nullptr);
	put_write_access(inode);
mnt_drop_write_and_out:
	mnt_drop_write(path->mnt);
	return error;
}

long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
	if (length < 0)
		return -EINVAL;
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;

	long error = -EINVAL;
	struct inode *inode;
	struct dentry *dentry = f.file->f_path.dentry;
	inode = dentry->d_inode;
	/* Opened with O_LARGEFILE, the old call takes lengths past 2 GiB too. */
	if (f.file->f_flags & O_LARGEFILE)
		small = 0;
	if (!S_ISREG(inode->i_mode) || !(f.file->f_mode & FM_WRITE))
		goto out;
	if (small && length > 0x7fffffffLL)
		goto out;
	error = -EPERM;
	if (IS_APPEND(inode))
		goto out;

	sb_start_write(inode->i_sb);
	error = 0;
	if (mandatory_lock(inode)) {
		loff_t old = i_size_read(inode);
		loff_t from = length < old ? length : old;
		loff_t to = length < old ? old : length;
		error = locks_mandatory_area(FLOCK_VERIFY_WRITE, inode, f.file, from, (size_t)(to - from));
	}
	if (!error)
		error = do_truncate(dentry, length, ATTR_MTIME | ATTR_CTIME, f.file);
	sb_end_write(inode->i_sb);
out:
	fdput(f);
	return error;
}

int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
	struct inode *inode = file_inode(file);

	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_ZERO_RANGE |
		     FALLOC_FL_INSERT_RANGE))
		return -EOPNOTSUPP;
	if ((mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))
		return -EOPNOTSUPP;
	if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
		return -EOPNOTSUPP;
	if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
		return -EINVAL;
	if ((mode & FALLOC_FL_INSERT_RANGE) && (mode & ~FALLOC_FL_INSERT_RANGE))
		return -EINVAL;
	if (!(file->f_mode & FM_WRITE))
		return -EBADF;
	if ((mode & ~FALLOC_FL_KEEP_SIZE) && IS_APPEND(inode))
		return -EPERM;
	if (IS_IMMUTABLE(inode))
		return -EPERM;
	if (IS_SWAPFILE(inode))
		return -ETXTBSY;
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
		return -ENODEV;
	if (offset + len > inode->i_sb->s_maxbytes || offset + len < 0)
		return -EFBIG;
	if (!file->f_op->fallocate)
		return -EOPNOTSUPP;

	sb_start_write(inode->i_sb);
	int ret = (int)file->f_op->fallocate(file, mode, offset, len);
	if (ret == 0)
		fsnotify_modify(file);
	sb_end_write(inode->i_sb);
	return ret;
}

long do_faccessat(int dfd, user_ptr<const char> filename, int mode)
{
	if (mode & ~7)
		return -EINVAL;

	/* The test is made with the real ids, and the capabilities they would have. */
	struct cred *override_cred = prepare_creds();
	if (!override_cred)
		return -ENOMEM;
	override_cred->fsuid = override_cred->uid;
	override_cred->fsgid = override_cred->gid;
	if (!(override_cred->securebits & SECURE_KEEP_CAPS_BIT)) {
		if (!uid_eq(override_cred->uid, GLOBAL_ROOT_UID))
			override_cred->cap_effective = CAP_EMPTY_SET;
		else
			override_cred->cap_effective = override_cred->cap_permitted;
	}
	const struct cred *old_cred = override_creds(override_cred);

	long res = retry_estale(LK_FOLLOW, [&](unsigned int flags) -> long {
		struct path path;
		int error = user_path_at(dfd, filename, flags, &path);
		if (error)
			return error;
		struct inode *inode = path.dentry->d_inode;
		if ((mode & 1) && S_ISREG(inode->i_mode) && (path.mnt->mnt_flags & MNT_NOEXEC)) {
			error = -EACCES;
			goto out;
		}
		error = inode_permission(inode, mode | PERM_ACCESS);
		/* A read-only mount refuses writes to its files, not to the devices on it. */
		if (!error && (mode & 2) && !special_file(inode->i_mode) && __mnt_is_readonly(path.mnt))
			error = -EROFS;
out:
		path_put(&path);
		return error;
	});

	revert_creds(old_cred);
	put_cred(override_cred);
	return res;
}

int generic_file_open(struct inode *inode, struct file *filp)
{
	if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > 0x7fffffffLL)
		return -EOVERFLOW;
	return 0;
}

int nonseekable_open(struct inode *, struct file *filp)
{
	filp->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
	return 0;
}

/* The calls, each also under its SyS_ name. */

long SyS_open(unsigned long filename, int flags, unsigned int mode)
{
	return do_sys_open(AT_FDCWD, user_ptr<const char>(filename), flags, (u16)mode);
}

long SyS_openat(int dfd, unsigned long filename, int flags, unsigned int mode)
{
	return do_sys_open(dfd, user_ptr<const char>(filename), flags, (u16)mode);
}

long SyS_creat(unsigned long pathname, unsigned int mode)
{
	return do_sys_open(AT_FDCWD, user_ptr<const char>(pathname), O_CREAT | O_WRONLY | O_TRUNC, (u16)mode);
}

long SyS_truncate(unsigned long path, long length)
{
	return do_truncate_name(user_ptr<const char>(path), length);
}

long SyS_ftruncate(unsigned int fd, unsigned long length)
{
	return do_sys_ftruncate(fd, (loff_t)length, 1);
}

/* o32 puts the 64-bit length in an aligned register pair after a padding word. */
long SyS_truncate64(unsigned long path, unsigned long, unsigned long len_lo, unsigned long len_hi)
{
	return do_truncate_name(user_ptr<const char>(path), hilo(len_lo, len_hi));
}

long SyS_ftruncate64(unsigned int fd, unsigned long, unsigned long len_lo, unsigned long len_hi)
{
	return do_sys_ftruncate(fd, hilo(len_lo, len_hi), 0);
}

long SyS_fallocate(int fd, int mode, unsigned long off_lo, unsigned long off_hi, unsigned long len_lo,
		   unsigned long len_hi)
{
	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	long error = vfs_fallocate(f.file, mode, hilo(off_lo, off_hi), hilo(len_lo, len_hi));
	fdput(f);
	return error;
}

long SyS_faccessat(int dfd, unsigned long filename, int mode)
{
	return do_faccessat(dfd, user_ptr<const char>(filename), mode);
}

long SyS_access(unsigned long filename, int mode)
{
	return do_faccessat(AT_FDCWD, user_ptr<const char>(filename), mode);
}

long SyS_chdir(unsigned long filename)
{
	return retry_estale(LK_FOLLOW | LK_DIRECTORY, [&](unsigned int flags) -> long {
		struct path path;
		int error = lookup_searchable_dir(user_ptr<const char>(filename), flags, &path);
		if (error)
			return error;
		set_fs_pwd(current->fs, &path);
		path_put(&path);
		return 0;
	});
}

long SyS_fchdir(unsigned int fd)
{
	struct fd f = fdget_raw(fd);
	if (!f.file)
		return -EBADF;
	long error = -ENOTDIR;
	struct inode *inode = file_inode(f.file);
	if (S_ISDIR(inode->i_mode)) {
		error = inode_permission(inode, PERM_EXEC | PERM_CHDIR);
		if (!error)
			set_fs_pwd(current->fs, &f.file->f_path);
	}
	fdput(f);
	return error;
}

long SyS_chroot(unsigned long filename)
{
	return retry_estale(LK_FOLLOW | LK_DIRECTORY, [&](unsigned int flags) -> long {
		struct path path;
		int error = lookup_searchable_dir(user_ptr<const char>(filename), flags, &path);
		if (error)
			return error;
		if (!capable(CAP_SYS_CHROOT))
			error = -EPERM;
		else
			set_fs_root(current->fs, &path);
		path_put(&path);
		return error;
	});
}

long SyS_chmod(unsigned long filename, unsigned int mode)
{
	return do_fchmodat(AT_FDCWD, user_ptr<const char>(filename), mode);
}

long SyS_fchmodat(int dfd, unsigned long filename, unsigned int mode)
{
	return do_fchmodat(dfd, user_ptr<const char>(filename), mode);
}

long SyS_fchmod(unsigned int fd, unsigned int mode)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long err = chmod_common(&f.file->f_path, (umode_t)mode);
	fdput(f);
	return err;
}

long SyS_fchownat(int dfd, unsigned long filename, u32 user, u32 group, int flag)
{
	return do_fchownat(dfd, user_ptr<const char>(filename), user, group, flag);
}

long SyS_chown(unsigned long filename, u32 user, u32 group)
{
	return do_fchownat(AT_FDCWD, user_ptr<const char>(filename), user, group, 0);
}

long SyS_lchown(unsigned long filename, u32 user, u32 group)
{
	return do_fchownat(AT_FDCWD, user_ptr<const char>(filename), user, group, AT_SYMLINK_NOFOLLOW);
}

long SyS_fchown(unsigned int fd, u32 user, u32 group)
{
	struct fd f = fdget(fd);
	if (!f.file)
		return -EBADF;
	long error = mnt_want_write_file(f.file);
	if (!error) {
		error = chown_common(&f.file->f_path, user, group);
		mnt_drop_write_file(f.file);
	}
	fdput(f);
	return error;
}

long SyS_vhangup(void)
{
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	tty_vhangup_self();
	return 0;
}

long sys_open(unsigned long filename, int flags, unsigned int mode) __attribute__((alias("SyS_open")));
long sys_openat(int dfd, unsigned long filename, int flags, unsigned int mode) __attribute__((alias("SyS_openat")));
long sys_creat(unsigned long pathname, unsigned int mode) __attribute__((alias("SyS_creat")));
long sys_truncate(unsigned long path, long length) __attribute__((alias("SyS_truncate")));
long sys_ftruncate(unsigned int fd, unsigned long length) __attribute__((alias("SyS_ftruncate")));
long sys_truncate64(unsigned long path, unsigned long pad, unsigned long len_lo, unsigned long len_hi)
	__attribute__((alias("SyS_truncate64")));
long sys_ftruncate64(unsigned int fd, unsigned long pad, unsigned long len_lo, unsigned long len_hi)
	__attribute__((alias("SyS_ftruncate64")));
long sys_fallocate(int fd, int mode, unsigned long off_lo, unsigned long off_hi, unsigned long len_lo,
		   unsigned long len_hi) __attribute__((alias("SyS_fallocate")));
long sys_faccessat(int dfd, unsigned long filename, int mode) __attribute__((alias("SyS_faccessat")));
long sys_access(unsigned long filename, int mode) __attribute__((alias("SyS_access")));
long sys_chdir(unsigned long filename) __attribute__((alias("SyS_chdir")));
long sys_fchdir(unsigned int fd) __attribute__((alias("SyS_fchdir")));
long sys_chroot(unsigned long filename) __attribute__((alias("SyS_chroot")));
long sys_chmod(unsigned long filename, unsigned int mode) __attribute__((alias("SyS_chmod")));
long sys_fchmodat(int dfd, unsigned long filename, unsigned int mode) __attribute__((alias("SyS_fchmodat")));
long sys_fchmod(unsigned int fd, unsigned int mode) __attribute__((alias("SyS_fchmod")));
long sys_fchownat(int dfd, unsigned long filename, u32 user, u32 group, int flag)
	__attribute__((alias("SyS_fchownat")));
long sys_chown(unsigned long filename, u32 user, u32 group) __attribute__((alias("SyS_chown")));
long sys_lchown(unsigned long filename, u32 user, u32 group) __attribute__((alias("SyS_lchown")));
long sys_fchown(unsigned int fd, u32 user, u32 group) __attribute__((alias("SyS_fchown")));
long sys_vhangup(void) __attribute__((alias("SyS_vhangup")));

} // extern "C"
