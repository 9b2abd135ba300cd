/*
 * Operations that change the directory tree (fs/namei_ops.cpp): the
 * generic rules of creating, linking, removing and renaming a name, and
 * the calls into a file system's inode_operations that do the work.
 *
 * Every caller holds the directory inode's i_mutex (both parents, through
 * lock_rename, for a rename) and write access to the mount.  Operations
 * that act on the victim or source inode take its i_mutex after the
 * parent's.  delegated, where present, is an out-pointer: -EAGAIN with
 * an inode stored there (referenced) asks the caller to break the
 * delegation on it and retry.
 */
#pragma once

#include <vexor/fs.h>
#include <asm/uaccess.h>

struct dentry;

/* Rename flags (renameat2). */
#define RENAME_NOREPLACE	0x1u
#define RENAME_EXCHANGE		0x2u
#define RENAME_WHITEOUT		0x4u

/* The entry was renamed away by a network file system that keeps the file alive. */
#define DENTRY_NFSFS_RENAMED	0x1000u

/*
 * Subclasses of i_mutex where one task holds several: every inode's
 * mutex is of one class, and these keep the fixed orders apart.  A plain
 * lock (a single inode, or the parent a call locks) is I_MUTEX_NORMAL;
 * lock_rename takes I_MUTEX_PARENT, then I_MUTEX_PARENT2; a victim or
 * source under its parent is I_MUTEX_CHILD; the second inode of
 * lock_two_nondirectories is I_MUTEX_NONDIR2.
 */
enum : unsigned int {
	I_MUTEX_NORMAL = 0,
	I_MUTEX_PARENT = 1,
	I_MUTEX_PARENT2 = 2,
	I_MUTEX_CHILD = 3,
	I_MUTEX_NONDIR2 = 4,
};

#ifdef __cplusplus
extern "C" {
#endif

[[nodiscard]] int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl);
[[nodiscard]] int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
[[nodiscard]] int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
[[nodiscard]] int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname);
[[nodiscard]] int vfs_whiteout(struct inode *dir, struct dentry *dentry);
[[nodiscard]] int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
			   struct inode **delegated_inode);
[[nodiscard]] int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode);
[[nodiscard]] int vfs_rmdir(struct inode *dir, struct dentry *dentry);
[[nodiscard]] int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry, struct inode **delegated_inode, unsigned int flags);

/* The checks for removing or replacing victim in dir: 0 or the error. */
[[nodiscard]] int may_delete(struct inode *dir, struct dentry *victim, bool isdir);

/*
 * Locks the parents of a rename: the super block's rename mutex (for two
 * directories), then the ancestor before its descendant.  Returns the
 * child of one parent on the way to the other (the entry that must take
 * no part in the rename), or null.
 */
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);

/* For a file system about to remove a directory: shrink its children, unhash it if unused. */
void dentry_unhash(struct dentry *dentry);

/* The readlink of links whose text is in memory (i_special) or comes from follow_link. */
[[nodiscard]] int generic_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen);
/* Copies min(strlen(link), buflen) bytes of a link body (no NUL): the count, -EFAULT, or link's error. */
[[nodiscard]] int readlink_copy(user_ptr<char> buffer, int buflen, const char *link);

/*
 * Links whose text lies in page 0 of the inode's page cache (read with
 * the mapping's readpage), cut at the inode's size and at 4095 bytes.
 * follow_link hands back the page as the cookie; put_link releases it.
 * __page_symlink writes len - 1 bytes of text (len counts the NUL) through
 * the cache's write steps, without file-system recursion when nofs is set;
 * page_symlink sets it when the mapping may not enter file systems.
 */
const char *page_follow_link_light(struct dentry *dentry, void **cookie);
void page_put_link(struct inode *inode, void *cookie);
[[nodiscard]] int page_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen);
[[nodiscard]] int __page_symlink(struct inode *inode, const char *symname, int len, int nofs);
[[nodiscard]] int page_symlink(struct inode *inode, const char *symname, int len);
extern const struct inode_operations page_symlink_inode_operations;

/*
 * For the kernel's own removals: the last entry of name (relative to the
 * current directory), possibly negative, with its parent's i_mutex held
 * and path holding the parent; -EINVAL when the last component is not an
 * ordinary name.  On error nothing is held.
 */
struct dentry *kern_path_locked(const char *name, struct path *path);

/* fs.protected_hardlinks. */
extern int sysctl_protected_hardlinks;

/* The name-space calls: 0 or a negative error; names are user addresses. */
long sys_mknodat(int dfd, unsigned long filename, unsigned int mode, unsigned int dev);
long sys_mknod(unsigned long filename, unsigned int mode, unsigned int dev);
long sys_mkdirat(int dfd, unsigned long pathname, unsigned int mode);
long sys_mkdir(unsigned long pathname, unsigned int mode);
long sys_rmdir(unsigned long pathname);
long sys_unlinkat(int dfd, unsigned long pathname, int flag);
long sys_unlink(unsigned long pathname);
long sys_symlinkat(unsigned long oldname, int newdfd, unsigned long newname);
long sys_symlink(unsigned long oldname, unsigned long newname);
long sys_linkat(int olddfd, unsigned long oldname, int newdfd, unsigned long newname, int flags);
long sys_link(unsigned long oldname, unsigned long newname);
long sys_renameat2(int olddfd, unsigned long oldname, int newdfd, unsigned long newname, unsigned int flags);
long sys_renameat(int olddfd, unsigned long oldname, int newdfd, unsigned long newname);
long sys_rename(unsigned long oldname, unsigned long newname);

#ifdef __cplusplus
}
#endif
