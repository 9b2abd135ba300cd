/*
 * The mount tests' fixture: a super block built by hand with a directory
 * root and directory children, each with its own inode, and mounts of its
 * root made without a file-system type.  The super block's active count
 * starts high, so that the mounts' teardowns only drop references and
 * never shut it down; the fixture frees it itself.
 */
#pragma once

#include "mount.h"

#include <vexor/dcache.h>
#include <vexor/fs.h>
#include <vexor/list_lru.h>
#include <vexor/mount.h>
#include <vexor/path.h>
#include <vexor/rcupdate.h>
#include <vexor/string.h>

namespace mount_test {

struct test_fs {
	struct super_block sb;
	struct dentry *root;
};

inline struct dentry *dir_dentry(struct test_fs *fs, struct dentry *parent, const char *name)
	__no_thread_safety_because("instantiates a dentry nobody else sees yet")
{
	struct inode *inode = new_inode(&fs->sb);
	if (!inode)
		return nullptr;
	inode->i_mode = 040755;
	struct dentry *d;
	if (parent) {
		d = d_alloc_name(parent, name);
	} else {
		struct hashed_name q = HASHED_NAME_INIT("/", 1);
		d = __d_alloc(&fs->sb, &q);
	}
	if (!d) {
		iput(inode);
		return nullptr;
	}
	raw_spin_lock(&inode->i_lock);
	raw_spin_lock(&d->d_lockref.lock);
	hlist_add_head(&d->d_u.d_alias, &inode->i_dentry);
	d->d_inode = inode;
	d->d_flags |= DENTRY_TYPE_DIR;
	raw_spin_unlock(&d->d_lockref.lock);
	raw_spin_unlock(&inode->i_lock);
	if (parent)
		d_rehash(d);
	return d;
}

inline bool test_fs_init(struct test_fs *fs, const char *id)
{
	memset(fs, 0, sizeof(*fs));
	fs->sb.s_flags = MS_ACTIVE;
	strlcpy(fs->sb.s_id, id, sizeof(fs->sb.s_id));
	atomic_set(&fs->sb.s_active, 1000);
	init_rwsem(&fs->sb.s_umount);
	INIT_LIST_HEAD(&fs->sb.s_inodes);
	INIT_LIST_HEAD(&fs->sb.s_mounts);
	INIT_HLIST_BL_HEAD(&fs->sb.s_anon);
	if (list_lru_init(&fs->sb.s_dentry_lru))
		return false;
	if (list_lru_init(&fs->sb.s_inode_lru)) {
		list_lru_destroy(&fs->sb.s_dentry_lru);
		return false;
	}
	fs->root = dir_dentry(fs, nullptr, nullptr);
	fs->sb.s_root = fs->root;
	return fs->root != nullptr;
}

/* A new mount of the root, outside any namespace, holding one reference. */
inline struct mount *test_mount(struct test_fs *fs, int flags = 0)
{
	struct vfsmount *m = vfs_create_mount(dget(fs->root), flags, fs->sb.s_id);
	return IS_ERR(m) ? nullptr : real_mount(m);
}

inline int count_of(struct mount *mnt)
{
	lock_mount_hash();
	int n = mnt_get_count(mnt);
	unlock_mount_hash();
	return n;
}

/* Waits for the mounts' delayed teardowns and their frees. */
inline void settle_mounts(void)
{
	mnt_flush_delayed();
	rcu_barrier_sched();
}

/* After every mount of it is gone: the dentries, the inodes and the LRUs. */
inline void test_fs_done(struct test_fs *fs)
{
	settle_mounts();
	dput(fs->root);
	shrink_dcache_sb(&fs->sb);
	evict_inodes(&fs->sb);
	rcu_barrier_sched();
	list_lru_destroy(&fs->sb.s_dentry_lru);
	list_lru_destroy(&fs->sb.s_inode_lru);
}

/* Mounts child on the directory dentry of parent (stacking on what is there) as the mount call will. */
inline int graft_at(struct mount *parent, struct dentry *dentry, struct mount *child)
{
	struct path path = { .mnt = &parent->mnt, .dentry = dentry };
	path_get(&path);
	struct mountpoint *mp = lock_mount(&path);
	int err = IS_ERR(mp) ? PTR_ERR(mp) : 0;
	if (!err) {
		err = graft_tree(child, real_mount(path.mnt), mp);
		unlock_mount(mp);
	}
	path_put(&path);
	return err;
}

/* Unmounts the subtree of mnt the way the umount call will. */
inline void umount_at(struct mount *mnt, int how)
{
	namespace_lock();
	lock_mount_hash();
	umount_tree(mnt, how);
	unlock_mount_hash();
	namespace_unlock();
}

} // namespace mount_test
