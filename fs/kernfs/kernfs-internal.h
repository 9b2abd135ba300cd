/*
 * What the files of kernfs share among themselves: the node cache, the
 * rename lock, the attribute record of a node and small node helpers.
 */
#pragma once

#include <vexor/kernfs.h>
#include <vexor/spinlock.h>
#include <vexor/time.h>
#include <vexor/uidgid.h>
#include <vexor/fs.h>
#include <vexor/dcache.h>

struct kmem_cache;
struct file_stat;
struct vfsmount;

/*
 * Attributes that user space may change on a node, kept apart from any
 * inode so that they outlive it.  Made on first use (kernfs_iattrs); the
 * tree also stamps a directory's times when its children change.
 */
struct kernfs_iattrs {
	struct iattr ia_iattr;            /* valid, mode, uid, gid and the three times */
	void *ia_secdata;                 /* no security module: always null */
	u32 ia_secdata_len;
	struct list_head xattrs;          /* simple_xattr records */
	spinlock_t xattr_lock;
};

/* One super block of a hierarchy: its file-system private record. */
struct kernfs_super_info {
	struct super_block *sb;
	struct kernfs_root *root;
	const void *ns;                   /* the mount's namespace tag */
	struct list_head node;            /* (m) in the root's supers */
};

static inline struct kernfs_super_info *kernfs_info(struct super_block *sb)
{
	return static_cast<struct kernfs_super_info *>(sb->s_fs_info);
}

static inline struct kernfs_node *kernfs_dentry_node(struct dentry *dentry)
{
	return static_cast<struct kernfs_node *>(dentry->d_fsdata);
}

extern "C" {

extern struct kmem_cache *kernfs_node_cache;
extern raw_spinlock_t kernfs_rename_lock;

/* Allocates a node of root (count 1, inactive, unlinked); null on failure. */
struct kernfs_node *__kernfs_new_node(struct kernfs_root *root, const char *name, u16 mode, unsigned int flags);

extern const struct super_operations kernfs_sops;
extern const struct inode_operations kernfs_iops;
extern const struct dentry_operations kernfs_dops;
extern const struct inode_operations kernfs_dir_iops;
extern const struct file_operations kernfs_dir_fops;
extern const struct inode_operations kernfs_symlink_iops;
extern const struct file_operations kernfs_file_fops;

/* Called with kernfs_mutex held: the inode of kn in sb, referenced, or null. */
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn) __requires(kernfs_mutex);
void kernfs_evict_inode(struct inode *inode);
int kernfs_iop_permission(struct inode *inode, int mask);
int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr);
int kernfs_iop_getattr(struct vfsmount *mnt, struct dentry *dentry, struct file_stat *stat);
int kernfs_iop_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int kernfs_iop_removexattr(struct dentry *dentry, const char *name);
ssize_t kernfs_iop_getxattr(struct dentry *dentry, const char *name, void *buf, size_t size);
ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size);
/* Called with kernfs_mutex held. */
int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr) __requires(kernfs_mutex);

} // extern "C"

static inline bool kernfs_active(const struct kernfs_node *kn)
{
	return atomic_read(&kn->active) >= 0;
}

static inline struct kernfs_root *kernfs_root_of(struct kernfs_node *kn)
{
	/* A root node has no parent and its directory names the root. */
	if (kn->parent)
		kn = kn->parent;
	return kn->dir.root;
}
