/*
 * Symbolic links of kernfs as the VFS follows them: the text is the
 * relative path from the link's directory to its target, made afresh on
 * every follow, so it stays right after either side is moved.
 */
#include "kernfs-internal.h"

#include <vexor/errno.h>
#include <vexor/gfp.h>
#include <vexor/libfs.h>
#include <vexor/namei_ops.h>

namespace {

const char *kernfs_iop_follow_link(struct dentry *dentry, void **cookie)
{
	unsigned long page = get_zeroed_page(GFP_KERNEL);
	if (!page)
		return ERR_PTR<const char>(-ENOMEM);
	struct kernfs_node *kn = kernfs_dentry_node(dentry);
	char *path = reinterpret_cast<char *>(page);
	int error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, path);
	if (error) {
		free_page(page);
		return ERR_PTR<const char>(error);
	}
	*cookie = path;
	return path;
}

} // namespace

extern "C" {

const struct inode_operations kernfs_symlink_iops = {
	.follow_link = kernfs_iop_follow_link,
	.permission = kernfs_iop_permission,
	.readlink = generic_readlink,
	.put_link = free_page_put_link,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.setxattr = kernfs_iop_setxattr,
	.getxattr = kernfs_iop_getxattr,
	.listxattr = kernfs_iop_listxattr,
	.removexattr = kernfs_iop_removexattr,
};

} // extern "C"
