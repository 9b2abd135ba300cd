/*
 * Tests only: a small file system for the path-walk and open tests.
 * Directories look names up with simple_lookup and create regular files
 * and temporary files; symbolic links carry their text in memory
 * (i_special) or hand it out through follow_link; each new dentry is
 * pinned by the reference it was made with, as an in-memory file system
 * pins its tree, and kill_litter_super drops the pins.  Instances are
 * internal mounts; a namespace around one lets another be grafted on its
 * directories.  fs_context sets the task's root and working directory
 * for a test and puts the old ones back.
 */
#pragma once

#include "mount.h"
#include "mount_test.h"

#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/fs_struct.h>
#include <vexor/libfs.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/path.h>
#include <vexor/sched.h>
#include <vexor/string.h>

namespace walk_test {

constexpr unsigned long MAGIC = 0x3a1c;

/* Calls of the regular files' open and release, and of the directories' create. */
inline constinit int opens = 0;
inline constinit int releases = 0;
inline constinit int creates = 0;

inline int file_open(struct inode *, struct file *)
{
	opens++;
	return 0;
}

inline int file_release(struct inode *, struct file *)
{
	releases++;
	return 0;
}

inline ssize_t file_read(struct file *, user_ptr<>, size_t, loff_t *) { return 0; }
inline ssize_t file_write(struct file *, user_ptr<const void>, size_t count, loff_t *) { return (ssize_t)count; }

inline constexpr struct file_operations file_fops = {
	.llseek = generic_file_llseek,
	.read = file_read,
	.write = file_write,
	.open = file_open,
	.release = file_release,
};

inline const char *link_follow(struct dentry *dentry, void **)
{
	return static_cast<const char *>(d_inode(dentry)->i_private);
}

inline constexpr struct inode_operations link_iops = {
	.follow_link = link_follow,
};

int dir_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
int dir_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode);

inline constexpr struct inode_operations dir_iops = {
	.lookup = simple_lookup,
	.create = dir_create,
	.tmpfile = dir_tmpfile,
};

/* A new inode of mode on sb with the operations its type gets here. */
inline struct inode *make_inode(struct super_block *sb, umode_t mode, kuid_t uid = 0)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	inode->i_uid = uid;
	if (S_ISDIR(mode)) {
		inode->i_op = &dir_iops;
		inode->i_fop = &simple_dir_operations;
		set_nlink(inode, 2);
	} else if (S_ISLNK(mode)) {
		inode->i_op = &link_iops;
	} else if (S_ISREG(mode)) {
		inode->i_fop = &file_fops;
	}
	return inode;
}

inline int dir_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	struct inode *inode = make_inode(dir->i_sb, mode);
	if (!inode)
		return -ENOMEM;
	creates++;
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

inline int dir_tmpfile(struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = make_inode(dir->i_sb, mode);
	if (!inode)
		return -ENOMEM;
	d_tmpfile(dentry, inode);
	return 0;
}

/*
 * Adds name to dir: a directory, file, device or (with text) a symbolic
 * link whose text is in memory, or reached through follow_link when
 * by_op.  The dentry is returned without a reference of the caller's.
 */
inline struct dentry *add(struct dentry *dir, const char *name, umode_t mode, kuid_t uid = 0,
			  const char *text = nullptr, bool by_op = false, const struct dentry_operations *dops = nullptr)
{
	struct dentry *d = d_alloc_name(dir, name);
	if (!d)
		return nullptr;
	struct inode *inode = make_inode(dir->d_sb, mode, uid);
	if (!inode) {
		dput(d);
		return nullptr;
	}
	if (text) {
		if (by_op)
			inode->i_private = const_cast<char *>(text);
		else
			inode->i_special = const_cast<char *>(text);
	}
	if (S_ISDIR(mode))
		inc_nlink(d_inode(dir));
	if (dops)
		d_set_d_op(d, dops);
	d_add(d, inode);
	return d;
}

inline struct dentry *add_link(struct dentry *dir, const char *name, const char *text, bool by_op = false)
{
	return add(dir, name, S_IFLNK | 0777, 0, text, by_op);
}

inline int fill(struct super_block *sb, void *, int)
{
	static constexpr struct super_operations sops = {};
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_magic = MAGIC;
	sb->s_op = &sops;
	sb->s_time_gran = 1;
	sb->s_maxbytes = (4096LL << 31) - 1;
	struct inode *root = make_inode(sb, S_IFDIR | 0755);
	if (!root)
		return -ENOMEM;
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

inline struct dentry *mount(struct fs_type *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, fill);
}

inline constinit struct fs_type type = {
	.name = "walk_test",
	.mount = mount,
	.kill_sb = kill_litter_super,
};

/* One instance, mounted inside a namespace of its own so that others can be grafted on it. */
class instance {
public:
	instance() : mnt_(vfs_kern_mount(&type, 0, "walk_test", nullptr)) {}
	~instance()
	{
		flush_delayed_fput();
		if (ns_)
			put_mnt_ns(ns_);
		else if (ok())
			mntput(mnt_);
		mount_test::settle_mounts();
	}
	bool ok() const { return !IS_ERR(mnt_); }
	/* Makes this the root of a namespace: false when memory is short. */
	bool make_ns()
	{
		ns_ = create_mnt_ns(mnt_);
		if (IS_ERR(ns_)) {
			ns_ = nullptr;
			return false;
		}
		return true;
	}
	struct vfsmount *mnt() const { return mnt_; }
	struct dentry *root() const { return mnt_->mnt_root; }
	struct path path(struct dentry *d = nullptr) const { return { .mnt = mnt_, .dentry = d ? d : mnt_->mnt_root }; }
	/* Makes the mount read-only, or writable again. */
	void set_readonly(bool ro)
	{
		lock_mount_hash();
		if (ro)
			mnt_->mnt_flags |= MNT_READONLY;
		else
			mnt_->mnt_flags &= ~MNT_READONLY;
		unlock_mount_hash();
	}

	instance(const instance &) = delete;
	instance &operator=(const instance &) = delete;

private:
	struct vfsmount *mnt_;
	struct mnt_namespace *ns_ = nullptr;
};

/* A graft of child's mount on dir of parent, undone when the fixture goes. */
class graft {
public:
	graft() = default;
	graft(instance &parent, struct dentry *dir, instance &child) { attach(parent, dir, child); }
	int attach(instance &parent, struct dentry *dir, instance &child)
	{
		child_ = real_mount(child.mnt());
		mntget(&child_->mnt);
		err_ = mount_test::graft_at(real_mount(parent.mnt()), dir, child_);
		return err_;
	}
	~graft()
	{
		if (!child_)
			return;
		if (!err_)
			mount_test::umount_at(child_, UMOUNT_SYNC);
		mntput(&child_->mnt);
		mount_test::settle_mounts();
	}
	int err() const { return err_; }

	graft(const graft &) = delete;
	graft &operator=(const graft &) = delete;

private:
	struct mount *child_ = nullptr;
	int err_ = -ENOENT;
};

/* The task's root and working directory for a test; the old ones come back at the end. */
class fs_context {
public:
	fs_context(const struct path &root, const struct path &pwd)
	{
		struct fs_struct *fs = current->fs;
		spin_lock(&fs->lock);
		old_root_ = fs->root;
		old_pwd_ = fs->pwd;
		path_get(&old_root_);
		path_get(&old_pwd_);
		spin_unlock(&fs->lock);
		set_fs_root(fs, &root);
		set_fs_pwd(fs, &pwd);
	}
	~fs_context()
	{
		set_fs_root(current->fs, &old_root_);
		set_fs_pwd(current->fs, &old_pwd_);
		path_put(&old_root_);
		path_put(&old_pwd_);
	}
	void chroot(const struct path &root) { set_fs_root(current->fs, &root); }
	void chdir(const struct path &pwd) { set_fs_pwd(current->fs, &pwd); }

	fs_context(const fs_context &) = delete;
	fs_context &operator=(const fs_context &) = delete;

private:
	struct path old_root_;
	struct path old_pwd_;
};

} // namespace walk_test
