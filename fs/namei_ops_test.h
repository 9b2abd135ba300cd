/*
 * Tests only: a small in-memory file system whose directories support
 * every name-space operation, made of the simple library (the dentry
 * tree is its name space), and helpers that run the operations with the
 * parent's i_mutex held as the name-space calls will.
 */
#pragma once

#include "mount.h"

#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/libfs.h>
#include <vexor/mount.h>
#include <vexor/namei_ops.h>
#include <vexor/path.h>
#include <vexor/string.h>
#include <vexor/timekeeping.h>

namespace nsops_test {

/* The operations of this file system's directories. */
inline const struct inode_operations *dir_ops();

inline struct inode *make_inode(struct super_block *sb, struct inode *dir, umode_t mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(inode, dir, mode);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
	if (S_ISDIR(mode)) {
		inode->i_op = dir_ops();
		inode->i_fop = &simple_dir_operations;
		set_nlink(inode, 2);
	} else {
		inode->i_rdev = dev;
	}
	return inode;
}

inline int t_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = make_inode(dir->i_sb, dir, mode, dev);
	if (!inode)
		return -ENOMEM;
	if (S_ISDIR(mode))
		inc_nlink(dir);
	d_instantiate(dentry, inode);
	dget(dentry);	/* the name's pin, dropped by unlink */
	dir->i_mtime = dir->i_ctime = current_kernel_time();
	return 0;
}

inline int t_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return t_mknod(dir, dentry, mode, 0);
}

inline int t_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	return t_mknod(dir, dentry, (umode_t)(mode | S_IFDIR), 0);
}

inline int t_symlink(struct inode *dir, struct dentry *dentry, const char *)
{
	return t_mknod(dir, dentry, S_IFLNK | 0777, 0);
}

/* Exchange swaps two names; a directory changing parents moves a link of ".." with it. */
inline int t_rename2(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		     struct dentry *new_dentry, unsigned int flags)
{
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
		return -EINVAL;
	if (flags & RENAME_NOREPLACE && new_dentry->d_inode)
		return -EEXIST;
	if (!(flags & RENAME_EXCHANGE))
		return simple_rename(old_dir, old_dentry, new_dir, new_dentry);
	bool old_is_dir = S_ISDIR(old_dentry->d_inode->i_mode);
	bool new_is_dir = S_ISDIR(new_dentry->d_inode->i_mode);
	if (old_dir != new_dir && old_is_dir != new_is_dir) {
		if (old_is_dir) {
			drop_nlink(old_dir);
			inc_nlink(new_dir);
		} else {
			drop_nlink(new_dir);
			inc_nlink(old_dir);
		}
	}
	return 0;
}

inline constexpr struct inode_operations dir_iops = {
	.lookup = simple_lookup,
	.create = t_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = t_symlink,
	.mkdir = t_mkdir,
	.rmdir = simple_rmdir,
	.mknod = t_mknod,
	.rename2 = t_rename2,
};
inline const struct inode_operations *dir_ops() { return &dir_iops; }

/* A directory that supports nothing but lookups. */
inline constexpr struct inode_operations bare_dir_iops = {
	.lookup = simple_lookup,
};

inline constexpr struct super_operations super_ops = {
	.drop_inode = generic_delete_inode,
};

inline int fill(struct super_block *sb, void *, int)
{
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_magic = 0x6e73;
	sb->s_op = &super_ops;
	sb->s_time_gran = 1;
	struct inode *root = make_inode(sb, nullptr, S_IFDIR | 0755, 0);
	if (!root)
		return -ENOMEM;
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

inline struct dentry *mount(struct fs_type *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, fill);
}

inline constinit struct fs_type test_type = {
	.name = "nsops_test",
	.mount = mount,
	.kill_sb = kill_litter_super,
};

/* An instance of the test file system, mounted internally while it lives. */
class mounted {
public:
	mounted() : mnt_(vfs_kern_mount(&test_type, MS_KERNMOUNT, "nsops_test", nullptr)) {}
	~mounted()
	{
		if (ok())
			kern_unmount(mnt_);
		mnt_flush_delayed();
	}
	bool ok() const { return !IS_ERR(mnt_); }
	struct vfsmount *mnt() const { return mnt_; }
	struct dentry *root() const { return mnt_->mnt_root; }
	struct super_block *sb() const { return mnt_->mnt_sb; }

	mounted(const mounted &) = delete;
	mounted &operator=(const mounted &) = delete;

private:
	struct vfsmount *mnt_;
};

/* The dentry of name in dir, referenced: a cached one, or a new negative one as a lookup leaves it. */
inline struct dentry *get(struct dentry *dir, const char *name)
{
	struct hashed_name q = HASHED_NAME_INIT(name, (unsigned int)strlen(name));
	q.hash = full_name_hash(q.name, q.len);
	struct dentry *d = d_lookup(dir, &q);
	if (d)
		return d;
	d = d_alloc_name(dir, name);
	if (d)
		d_add(d, nullptr);
	return d;
}

/* The operations as the calls run them: the parent locked around the lookup and the operation. */
inline int mkdir(struct dentry *dir, const char *name, umode_t mode = 0755)
{
	mutex_lock(&dir->d_inode->i_mutex);
	struct dentry *d = get(dir, name);
	int err = d ? vfs_mkdir(dir->d_inode, d, mode) : -ENOMEM;
	mutex_unlock(&dir->d_inode->i_mutex);
	dput(d);
	return err;
}

inline int create(struct dentry *dir, const char *name, umode_t mode = 0644)
{
	mutex_lock(&dir->d_inode->i_mutex);
	struct dentry *d = get(dir, name);
	int err = d ? vfs_create(dir->d_inode, d, mode, true) : -ENOMEM;
	mutex_unlock(&dir->d_inode->i_mutex);
	dput(d);
	return err;
}

inline int unlink(struct dentry *dir, const char *name)
{
	mutex_lock(&dir->d_inode->i_mutex);
	struct dentry *d = get(dir, name);
	int err = d ? vfs_unlink(dir->d_inode, d, nullptr) : -ENOMEM;
	mutex_unlock(&dir->d_inode->i_mutex);
	dput(d);
	return err;
}

inline int rmdir(struct dentry *dir, const char *name)
{
	mutex_lock(&dir->d_inode->i_mutex);
	struct dentry *d = get(dir, name);
	int err = d ? vfs_rmdir(dir->d_inode, d) : -ENOMEM;
	mutex_unlock(&dir->d_inode->i_mutex);
	dput(d);
	return err;
}

/* A rename between two directories with lock_rename, refusing the trap entry as the call does. */
inline int rename(struct dentry *odir, const char *oname, struct dentry *ndir, const char *nname,
		  unsigned int flags = 0)
{
	struct dentry *trap = lock_rename(ndir, odir);
	struct dentry *o = get(odir, oname), *n = get(ndir, nname);
	int err = -ENOMEM;
	if (o && n) {
		if (!o->d_inode)
			err = -ENOENT;
		else if (o == trap)
			err = -EINVAL;
		else if (n == trap)
			err = (flags & RENAME_EXCHANGE) ? -EINVAL : -ENOTEMPTY;
		else
			err = vfs_rename(odir->d_inode, o, ndir->d_inode, n, nullptr, flags);
	}
	dput(o);
	dput(n);
	unlock_rename(ndir, odir);
	return err;
}

/* The inode now named name in dir, or null. */
inline struct inode *inode_of(struct dentry *dir, const char *name)
{
	struct hashed_name q = HASHED_NAME_INIT(name, (unsigned int)strlen(name));
	q.hash = full_name_hash(q.name, q.len);
	struct dentry *d = d_lookup(dir, &q);
	struct inode *inode = d ? d->d_inode : nullptr;
	dput(d);
	return inode;
}

} // namespace nsops_test
