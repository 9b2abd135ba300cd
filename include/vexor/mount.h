/*
 * Mounts as the rest of the kernel holds them: the public part of a mount
 * record, its reference count and write access (fs/namespace.cpp).  The
 * tree itself (struct mount, the hashes and their locks) is fs/mount.h's.
 */
#pragma once

#include <vexor/types.h>

struct dentry;
struct super_block;
struct fs_type;
struct path;

/* Mount flags (mnt_flags); the low seven are the ones users set. */
#define MNT_NOSUID		0x1
#define MNT_NODEV		0x2
#define MNT_NOEXEC		0x4
#define MNT_NOATIME		0x8
#define MNT_NODIRATIME		0x10
#define MNT_RELATIME		0x20
#define MNT_READONLY		0x40
#define MNT_SHRINKABLE		0x100
#define MNT_WRITE_HOLD		0x200	/* a read-only switch is summing the writers */
#define MNT_SHARED		0x1000
#define MNT_UNBINDABLE		0x2000
#define MNT_INTERNAL		0x4000	/* a kernel mount outside any namespace */
#define MNT_LOCK_ATIME		0x40000
#define MNT_LOCK_NOEXEC		0x80000
#define MNT_LOCK_NOSUID		0x100000
#define MNT_LOCK_NODEV		0x200000
#define MNT_LOCK_READONLY	0x400000
#define MNT_LOCKED		0x800000	/* cannot be unmounted or moved without its parent */
#define MNT_DOOMED		0x1000000	/* the final teardown has started */
#define MNT_SYNC_UMOUNT		0x2000000
#define MNT_MARKED		0x4000000
#define MNT_UMOUNT		0x8000000	/* being unmounted */

#define MNT_USER_SETTABLE_MASK	0x7f
#define MNT_ATIME_MASK		(MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME)
#define MNT_INTERNAL_FLAGS	(MNT_SHARED | MNT_WRITE_HOLD | MNT_INTERNAL | MNT_DOOMED | MNT_SYNC_UMOUNT | MNT_MARKED)

/* vfs_kern_mount's flag for a mount the kernel makes for itself. */
#define MS_KERNMOUNT		0x400000

/*
 * The part of a mount that other code holds.  Root and super block are
 * set at creation and constant; the flags change under mount_lock.
 */
struct vfsmount {
	struct dentry *mnt_root;
	struct super_block *mnt_sb;
	int mnt_flags;
};

#ifdef __cplusplus
extern "C" {
#endif

/* References; both null-safe.  The last mntput of a mount out of the tree tears it down later. */
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);

/*
 * Write access: taken before anything modifies the file system through the
 * mount, dropped after.  0 or -EROFS.  The double-underscore forms leave
 * out the super block's writer level (freezing).
 */
[[nodiscard]] int __mnt_want_write(struct vfsmount *mnt);
[[nodiscard]] int mnt_want_write(struct vfsmount *mnt);
[[nodiscard]] int mnt_clone_write(struct vfsmount *mnt);
void __mnt_drop_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
/*
 * The same for an open file's mount: a file that already holds write
 * access (opened for writing) only clones it, so it never waits for a
 * read-only switch in progress.
 */
struct file;
[[nodiscard]] int __mnt_want_write_file(struct file *file);
[[nodiscard]] int mnt_want_write_file(struct file *file);
void __mnt_drop_write_file(struct file *file);
void mnt_drop_write_file(struct file *file);
int __mnt_is_readonly(struct vfsmount *mnt);
/* 0, or -EBUSY when a mount of sb has writers or an unlinked inode is still open. */
[[nodiscard]] int sb_prepare_remount_readonly(struct super_block *sb);

/* A new mount of type with its own root, outside any namespace; an error pointer on failure. */
struct vfsmount *vfs_kern_mount(struct fs_type *type, int flags, const char *name, void *data);
struct vfsmount *kern_mount_data(struct fs_type *type, void *data);
void kern_unmount(struct vfsmount *mnt);

/* The mount on top of path, referenced, or null. */
struct vfsmount *lookup_mnt(struct path *path);

void mnt_init(void);

#ifdef __cplusplus
}
#endif

static inline struct vfsmount *kern_mount(struct fs_type *type) { return kern_mount_data(type, nullptr); }
