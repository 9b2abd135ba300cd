/*
 * Tests only: a file system made of the simple library.  Its super block
 * is filled from a table (files 2 to 5 in the root) by simple_fill_super
 * through mount_nodev, and it is mounted internally; directories are
 * opened with alloc_file on its dentries, since there is no open by name.
 */
#pragma once

#include "mount.h"
#include "test_file.h"

#include <vexor/dcache.h>
#include <vexor/libfs.h>
#include <vexor/mount.h>
#include <vexor/path.h>

namespace libfs_test {

constexpr unsigned long MAGIC = 0x51f5;

constexpr tree_descr files[] = {
	{ nullptr, nullptr, 0 },
	{ nullptr, nullptr, 0 },
	{ "alpha", nullptr, 0644 },
	{ "beta", nullptr, 0600 },
	{ "gamma", nullptr, 0444 },
	{ "delta", nullptr, 0644 },
	{ "", nullptr, 0 },
};

inline int fill(struct super_block *sb, void *, int) { return simple_fill_super(sb, MAGIC, files); }

inline struct dentry *mount(struct fs_type *type, int flags, const char *, void *data)
{
	return mount_nodev(type, flags, data, fill);
}

inline constinit struct fs_type test_type = {
	.name = "libfs_test",
	.mount = mount,
	.kill_sb = kill_litter_super,
};

/* The dentry of name in dir, referenced; null if there is none. */
inline struct dentry *child(struct dentry *dir, const char *name)
{
	struct hashed_name q = HASHED_NAME_INIT(name, (unsigned int)strlen(name));
	q.hash = full_name_hash(q.name, q.len);
	return d_lookup(dir, &q);
}

/* A regular file made as a creating file system makes it: the dentry's reference pins it. */
inline struct dentry *create(struct dentry *dir, const char *name, u16 mode = S_IFREG | 0644)
{
	struct dentry *d = d_alloc_name(dir, name);
	if (!d)
		return nullptr;
	struct inode *inode = new_inode(dir->d_sb);
	if (!inode) {
		dput(d);
		return nullptr;
	}
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	if (S_ISDIR(mode)) {
		inode->i_fop = &simple_dir_operations;
		inode->i_nlink = 2;
		d_inode(dir)->i_nlink++;
	}
	d_add(d, inode);
	return d;
}

/*
 * Unlinks name from dir as the unlink call will: simple_unlink under dir's
 * i_mutex (held already by the caller when held is true), then unhashing.
 */
inline int unlink(struct dentry *dir, const char *name, bool held = false)
	__no_thread_safety_because("the i_mutex is taken only when the caller does not hold it")
{
	struct dentry *d = child(dir, name);
	if (!d)
		return -ENOENT;
	if (!held)
		mutex_lock(&d_inode(dir)->i_mutex);
	int err = simple_unlink(d_inode(dir), d);
	d_drop(d);
	if (!held)
		mutex_unlock(&d_inode(dir)->i_mutex);
	dput(d);
	return err;
}

/* The internal mount of the test file system while it lives. */
class mounted {
public:
	mounted() : mnt_(vfs_kern_mount(&test_type, MS_KERNMOUNT, "libfs_test", nullptr)) {}
	~mounted()
	{
		if (ok())
			kern_unmount(mnt_);
		mnt_flush_delayed();
	}
	bool ok() const { return !IS_ERR(mnt_); }
	struct vfsmount *mnt() const { return mnt_; }
	struct dentry *root() const { return mnt_->mnt_root; }

	/* An open directory file on dir, opened through its open slot; null if it could not be made. */
	struct file *open_dir(struct dentry *dir) const
	{
		struct path p = { .mnt = mnt_, .dentry = dir };
		path_get(&p);
		struct file *f = alloc_file(&p, FM_READ | FM_LSEEK, d_inode(dir)->i_fop);
		if (IS_ERR(f)) {
			path_put(&p);
			return nullptr;
		}
		if (f->f_op->open(d_inode(dir), f)) {
			f->f_op = nullptr;	/* nothing to release */
			fput(f);
			return nullptr;
		}
		return f;
	}

	mounted(const mounted &) = delete;
	mounted &operator=(const mounted &) = delete;

private:
	struct vfsmount *mnt_;
};

} // namespace libfs_test
