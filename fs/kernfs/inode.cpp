/*
 * The inodes of kernfs: made on demand for a node in one super block,
 * refreshed from the node before every permission check, stat and
 * attribute change, so that several super blocks of one hierarchy always
 * agree.  What user space changes (mode, owner, times, extended
 * attributes) is kept in the node's attribute record, which outlives the
 * inodes.
 */
#include "kernfs-internal.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/libfs.h>
#include <vexor/pagemap.h>
#include <vexor/panic.h>
#include <vexor/slab.h>
#include <vexor/stat.h>
#include <vexor/string.h>
#include <vexor/timekeeping.h>
#include <vexor/xattr.h>

namespace {

/* Only serialises the first allocation of a node's record. */
constinit DEFINE_MUTEX(iattr_mutex);

/* kernfs file I/O never goes through the page cache; mappings only need a table. */
constexpr struct address_space_operations kernfs_aops = {
	.readpage = simple_readpage,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

void set_inode_attr(struct inode *inode, const struct iattr *iattr)
{
	inode->i_uid = iattr->ia_uid;
	inode->i_gid = iattr->ia_gid;
	inode->i_atime = iattr->ia_atime;
	inode->i_mtime = iattr->ia_mtime;
	inode->i_ctime = iattr->ia_ctime;
}

/* Called with kernfs_mutex held: the inode shows the node as it is now. */
void kernfs_refresh_inode(struct kernfs_node *kn, struct inode *inode) __requires(kernfs_mutex)
{
	inode->i_mode = kn->mode;
	if (kn->iattr)
		set_inode_attr(inode, &kn->iattr->ia_iattr);
	if (kernfs_type(kn) == KERNFS_DIR)
		set_nlink(inode, static_cast<unsigned int>(kn->dir.subdirs + 2));
}

void kernfs_init_inode(struct kernfs_node *kn, struct inode *inode) __requires(kernfs_mutex)
{
	kernfs_get(kn);
	inode->i_private = kn;
	inode->i_mapping->a_ops = &kernfs_aops;
	inode->i_op = &kernfs_iops;
	inode->i_mode = kn->mode;
	struct timespec now = current_kernel_time();
	inode->i_atime = inode->i_mtime = inode->i_ctime = now;
	kernfs_refresh_inode(kn, inode);

	switch (kernfs_type(kn)) {
	case KERNFS_DIR:
		inode->i_op = &kernfs_dir_iops;
		inode->i_fop = &kernfs_dir_fops;
		if (kn->flags & KERNFS_EMPTY_DIR)
			make_empty_dir_inode(inode);
		break;
	case KERNFS_FILE:
		inode->i_size = kn->attr.size;
		inode->i_fop = &kernfs_file_fops;
		break;
	case KERNFS_LINK:
		inode->i_op = &kernfs_symlink_iops;
		break;
	default:
		panic("kernfs: node %s of unknown type %#x\n", kn->name, kn->flags & KERNFS_TYPE_MASK);
	}
	unlock_new_inode(inode);
}

} // namespace

extern "C" {

const struct inode_operations kernfs_iops = {
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.setxattr = kernfs_iop_setxattr,
	.getxattr = kernfs_iop_getxattr,
	.listxattr = kernfs_iop_listxattr,
	.removexattr = kernfs_iop_removexattr,
};

struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn)
{
	mutex_lock(&iattr_mutex);
	if (!kn->iattr) {
		auto *attrs = static_cast<struct kernfs_iattrs *>(kzalloc(sizeof(struct kernfs_iattrs), GFP_KERNEL));
		if (attrs) {
			struct iattr *ia = &attrs->ia_iattr;
			ia->ia_mode = kn->mode;
			ia->ia_uid = GLOBAL_ROOT_UID;
			ia->ia_gid = GLOBAL_ROOT_GID;
			ia->ia_atime = ia->ia_mtime = ia->ia_ctime = current_kernel_time();
			simple_xattrs_init(&attrs->xattrs);
			spin_lock_init(&attrs->xattr_lock);
			kn->iattr = attrs;
		}
	}
	struct kernfs_iattrs *ret = kn->iattr;
	mutex_unlock(&iattr_mutex);
	return ret;
}

int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
	if (!attrs)
		return -ENOMEM;
	struct iattr *ia = &attrs->ia_iattr;
	unsigned int valid = iattr->ia_valid;
	if (valid & ATTR_UID)
		ia->ia_uid = iattr->ia_uid;
	if (valid & ATTR_GID)
		ia->ia_gid = iattr->ia_gid;
	if (valid & ATTR_ATIME)
		ia->ia_atime = iattr->ia_atime;
	if (valid & ATTR_MTIME)
		ia->ia_mtime = iattr->ia_mtime;
	if (valid & ATTR_CTIME)
		ia->ia_ctime = iattr->ia_ctime;
	if (valid & ATTR_MODE) {
		ia->ia_mode = iattr->ia_mode;
		kn->mode = iattr->ia_mode;
	}
	return 0;
}

int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	mutex_lock(&kernfs_mutex);
	int ret = __kernfs_setattr(kn, iattr);
	mutex_unlock(&kernfs_mutex);
	return ret;
}

int kernfs_iop_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	if (!kn)
		return -EINVAL;

	mutex_lock(&kernfs_mutex);
	int error = inode_change_ok(inode, iattr);
	if (!error)
		error = __kernfs_setattr(kn, iattr);
	/* A size change is taken and ignored: opening with truncation works. */
	if (!error)
		setattr_copy(inode, iattr);
	mutex_unlock(&kernfs_mutex);
	return error;
}

int kernfs_iop_permission(struct inode *inode, int mask)
{
	if (mask & PERM_NOT_BLOCK)
		return -ECHILD;
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	mutex_lock(&kernfs_mutex);
	kernfs_refresh_inode(kn, inode);
	mutex_unlock(&kernfs_mutex);
	return generic_permission(inode, mask);
}

int kernfs_iop_getattr(struct vfsmount *, struct dentry *dentry, struct file_stat *stat)
{
	struct inode *inode = d_inode(dentry);
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	mutex_lock(&kernfs_mutex);
	kernfs_refresh_inode(kn, inode);
	mutex_unlock(&kernfs_mutex);
	generic_fillattr(inode, stat);
	return 0;
}

int kernfs_iop_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	struct kernfs_iattrs *attrs = kernfs_iattrs(kn);
	if (!attrs)
		return -ENOMEM;
	/* No security module is built in to hold a context. */
	if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
		return -EOPNOTSUPP;
	if (!strncmp(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
		return simple_xattr_set(&attrs->xattrs, &attrs->xattr_lock, name, value, size, flags);
	return -EINVAL;
}

int kernfs_iop_removexattr(struct dentry *dentry, const char *name)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs(kernfs_dentry_node(dentry));
	if (!attrs)
		return -ENOMEM;
	return simple_xattr_remove(&attrs->xattrs, &attrs->xattr_lock, name);
}

ssize_t kernfs_iop_getxattr(struct dentry *dentry, const char *name, void *buf, size_t size)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs(kernfs_dentry_node(dentry));
	if (!attrs)
		return -ENOMEM;
	return simple_xattr_get(&attrs->xattrs, &attrs->xattr_lock, name, buf, size);
}

ssize_t kernfs_iop_listxattr(struct dentry *dentry, char *buf, size_t size)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs(kernfs_dentry_node(dentry));
	if (!attrs)
		return -ENOMEM;
	return simple_xattr_list(&attrs->xattrs, &attrs->xattr_lock, buf, size);
}

struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn)
	__no_thread_safety_because("a new inode is ours alone until unlock_new_inode")
{
	struct inode *inode = iget_locked(sb, kn->ino);
	if (inode && (inode->i_state & ISTATE_NEW))
		kernfs_init_inode(kn, inode);
	return inode;
}

void kernfs_evict_inode(struct inode *inode)
{
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	kernfs_put(kn);
}

} // extern "C"
