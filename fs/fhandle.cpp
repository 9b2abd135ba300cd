/*
 * File handles: name_to_handle_at gives an opaque, persistent handle of a
 * looked-up file with its mount's identifier; open_by_handle_at opens the
 * file a handle designates on a given mount.  The file system's export
 * operations encode and decode the handle data.
 */
#include <vexor/capability.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/exportfs.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/fs_struct.h>
#include <vexor/kernel.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/path.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <asm/uaccess.h>
#include <uapi/fcntl.h>

#include "internal.h"
#include "mount.h"
#include "pending_fs.h"

extern "C" {

/* The user record: the size of the data, the file system's type, then the data. */
struct file_handle {
	u32 handle_bytes;
	s32 handle_type;
	unsigned char f_handle[];
};
static_assert(sizeof(struct file_handle) == 8);

/* The decoder's acceptance routine: any alias will do. */
int vfs_dentry_acceptable(void *, struct dentry *)
{
	return 1;
}

long sys_name_to_handle_at(int dfd, unsigned long name, unsigned long handle, unsigned long mnt_id, int flag);
long sys_open_by_handle_at(int mountdirfd, unsigned long handle, int flags);

} // extern "C"

namespace {

constexpr u32 MAX_HANDLE_SZ = 128;

/* The open is reported to the file's watchers and its parent's, as every open is. */
void notify_open(struct file *file)
{
	if (file->f_mode & FM_NONOTIFY)
		return;
	u32 mask = FS_OPEN;
	if (S_ISDIR(file_inode(file)->i_mode))
		mask |= FS_ISDIR;
	(void)__fsnotify_parent(&file->f_path, file->f_path.dentry, mask);
	(void)fsnotify(file_inode(file), mask, &file->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

/* The handle of inode: the file system's encoder, -EOPNOTSUPP without one. */
int encode_inode_fh(struct inode *inode, u32 *fid, int *max_len, struct inode *parent)
{
	const struct export_operations *nop = inode->i_sb->s_export_op;
	if (nop && nop->encode_fh)
		return nop->encode_fh(inode, fid, max_len, parent);
	return -EOPNOTSUPP;
}

/* The dentry of a handle on mnt, referenced, or an error pointer. */
struct dentry *decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
			 int (*acceptable)(void *, struct dentry *), void *context)
{
	const struct export_operations *nop = mnt->mnt_sb->s_export_op;
	if (!nop || !nop->fh_to_dentry)
		return ERR_PTR<struct dentry>(-ESTALE);
	struct dentry *result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
	if (!result)
		result = ERR_PTR<struct dentry>(-ESTALE);
	if (IS_ERR(result))
		return result;
	if (!acceptable(context, result)) {
		dput(result);
		return ERR_PTR<struct dentry>(-EACCES);
	}
	return result;
}

long do_sys_name_to_handle(const struct path *path, unsigned long ufh, unsigned long mnt_id)
{
	const struct export_operations *nop = path->dentry->d_sb->s_export_op;
	if (!nop || !nop->fh_to_dentry)
		return -EOPNOTSUPP;

	struct file_handle f_handle;
	if (copy_from_user(&f_handle, user_ptr<const void>(ufh), sizeof(struct file_handle)))
		return -EFAULT;
	if (f_handle.handle_bytes > MAX_HANDLE_SZ)
		return -EINVAL;

	auto *handle = static_cast<struct file_handle *>(
		kmalloc(sizeof(struct file_handle) + f_handle.handle_bytes, GFP_KERNEL));
	if (!handle)
		return -ENOMEM;

	int handle_dwords = (int)(f_handle.handle_bytes >> 2);
	/* No parent: the handle names the file alone. */
	int type = encode_inode_fh(d_inode(path->dentry), reinterpret_cast<u32 *>(handle->f_handle), &handle_dwords,
				   nullptr);
	handle->handle_type = type;
	u32 handle_bytes = (u32)handle_dwords * sizeof(u32);
	handle->handle_bytes = handle_bytes;

	long retval = 0;
	if (handle->handle_bytes > f_handle.handle_bytes || type == FILEID_INVALID || type == -ENOSPC) {
		/* Only the header goes back, with the size needed. */
		handle_bytes = 0;
		retval = -EOVERFLOW;
	}
	int id = real_mount(path->mnt)->mnt_id;
	if (copy_to_user(user_ptr<void>(mnt_id), &id, sizeof(id)) ||
	    copy_to_user(user_ptr<void>(ufh), handle, sizeof(struct file_handle) + handle_bytes))
		retval = -EFAULT;
	kfree(handle);
	return retval;
}

struct vfsmount *get_vfsmount_from_fd(int fd)
{
	struct vfsmount *mnt;
	if (fd == AT_FDCWD) {
		struct fs_struct *fs = current->fs;
		spin_lock(&fs->lock);
		mnt = mntget(fs->pwd.mnt);
		spin_unlock(&fs->lock);
	} else {
		struct fd f = fdget((unsigned int)fd);
		if (!f.file)
			return ERR_PTR<struct vfsmount>(-EBADF);
		mnt = mntget(f.file->f_path.mnt);
		fdput(f);
	}
	return mnt;
}

long do_handle_to_path(int mountdirfd, struct file_handle *handle, struct path *path)
{
	path->mnt = get_vfsmount_from_fd(mountdirfd);
	if (IS_ERR(path->mnt))
		return PTR_ERR(path->mnt);
	int handle_dwords = (int)(handle->handle_bytes >> 2);
	path->dentry = decode_fh(path->mnt, reinterpret_cast<struct fid *>(handle->f_handle), handle_dwords,
				 handle->handle_type, vfs_dentry_acceptable, nullptr);
	if (IS_ERR(path->dentry)) {
		long retval = PTR_ERR(path->dentry);
		mntput(path->mnt);
		return retval;
	}
	return 0;
}

long handle_to_path(int mountdirfd, unsigned long ufh, struct path *path)
{
	/* A handle names a file past every directory permission. */
	if (!capable(CAP_DAC_READ_SEARCH))
		return -EPERM;
	struct file_handle f_handle;
	if (copy_from_user(&f_handle, user_ptr<const void>(ufh), sizeof(struct file_handle)))
		return -EFAULT;
	if (f_handle.handle_bytes > MAX_HANDLE_SZ || f_handle.handle_bytes == 0)
		return -EINVAL;
	auto *handle = static_cast<struct file_handle *>(
		kmalloc(sizeof(struct file_handle) + f_handle.handle_bytes, GFP_KERNEL));
	if (!handle)
		return -ENOMEM;
	*handle = f_handle;
	long retval;
	if (copy_from_user(handle->f_handle, user_ptr<const void>(ufh + sizeof(struct file_handle)),
			   f_handle.handle_bytes))
		retval = -EFAULT;
	else
		retval = do_handle_to_path(mountdirfd, handle, path);
	kfree(handle);
	return retval;
}

} // namespace

extern "C" {

long SyS_name_to_handle_at(int dfd, unsigned long name, unsigned long handle, unsigned long mnt_id, int flag)
{
	if ((flag & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0)
		return -EINVAL;
	unsigned int lookup_flags = (flag & AT_SYMLINK_FOLLOW) ? LK_FOLLOW : 0;
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= LK_EMPTY;
	struct path path;
	long err = user_path_at(dfd, user_ptr<const char>(name), lookup_flags, &path);
	if (!err) {
		err = do_sys_name_to_handle(&path, handle, mnt_id);
		path_put(&path);
	}
	return err;
}

long SyS_open_by_handle_at(int mountdirfd, unsigned long handle, int flags)
{
	struct path path;
	long retval = handle_to_path(mountdirfd, handle, &path);
	if (retval)
		return retval;
	int fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0) {
		path_put(&path);
		return fd;
	}
	struct file *file = file_open_root(path.dentry, path.mnt, "", flags);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		retval = PTR_ERR(file);
	} else {
		retval = fd;
		notify_open(file);
		fd_install((unsigned int)fd, file);
	}
	path_put(&path);
	return retval;
}

long sys_name_to_handle_at(int, unsigned long, unsigned long, unsigned long, int)
	__attribute__((alias("SyS_name_to_handle_at")));
long sys_open_by_handle_at(int, unsigned long, int) __attribute__((alias("SyS_open_by_handle_at")));

} // extern "C"
