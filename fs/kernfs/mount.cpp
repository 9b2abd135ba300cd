/*
 * Mounting a kernfs hierarchy: one super block per (hierarchy, namespace
 * tag), shared by every mount of that pair.  The root's supers list names
 * them all, so notification and kernfs_pin_sb can reach each one.
 */
#include "kernfs-internal.h"

#include <vexor/errno.h>
#include <vexor/libfs.h>
#include <vexor/mount.h>
#include <vexor/slab.h>

namespace {

int kernfs_sop_remount_fs(struct super_block *sb, int *flags, char *data)
{
	struct kernfs_root *root = kernfs_info(sb)->root;
	struct kernfs_syscall_ops *scops = root->syscall_ops;
	if (scops && scops->remount_fs)
		return scops->remount_fs(root, flags, data);
	return 0;
}

int kernfs_sop_show_options(struct seq_file *sf, struct dentry *dentry)
{
	struct kernfs_root *root = kernfs_root(kernfs_dentry_node(dentry));
	struct kernfs_syscall_ops *scops = root->syscall_ops;
	if (scops && scops->show_options)
		return scops->show_options(sf, root);
	return 0;
}

int kernfs_test_super(struct super_block *sb, void *data)
{
	struct kernfs_super_info *sb_info = kernfs_info(sb);
	auto *info = static_cast<struct kernfs_super_info *>(data);
	return sb_info->root == info->root && sb_info->ns == info->ns;
}

int kernfs_set_super(struct super_block *sb, void *data)
{
	int error = set_anon_super(sb, data);
	if (!error)
		sb->s_fs_info = data;
	return error;
}

int kernfs_fill_super(struct super_block *sb, unsigned long magic)
{
	struct kernfs_super_info *info = kernfs_info(sb);

	info->sb = sb;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = magic;
	sb->s_op = &kernfs_sops;
	sb->s_time_gran = 1;

	mutex_lock(&kernfs_mutex);
	struct inode *inode = kernfs_get_inode(sb, info->root->kn);
	mutex_unlock(&kernfs_mutex);
	if (!inode)
		return -ENOMEM;
	struct dentry *root = d_make_root(inode);
	if (!root)
		return -ENOMEM;
	/* The root dentry's node reference is dropped by kernfs_kill_sb. */
	kernfs_get(info->root->kn);
	root->d_fsdata = info->root->kn;
	sb->s_root = root;
	sb->s_d_op = &kernfs_dops;
	return 0;
}

} // namespace

extern "C" {

const struct super_operations kernfs_sops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = kernfs_evict_inode,
	.statfs = simple_statfs,
	.remount_fs = kernfs_sop_remount_fs,
	.show_options = kernfs_sop_show_options,
};

struct kernfs_root *kernfs_root_from_sb(struct super_block *sb)
{
	if (sb->s_op == &kernfs_sops)
		return kernfs_info(sb)->root;
	return nullptr;
}

const void *kernfs_super_ns(struct super_block *sb)
{
	return kernfs_info(sb)->ns;
}

struct dentry *kernfs_mount_ns(struct fs_type *fs_type, int flags, struct kernfs_root *root, unsigned long magic,
			       bool *new_sb_created, const void *ns)
	__no_thread_safety_because("returns the root with s_umount held for writing")
{
	auto *info = static_cast<struct kernfs_super_info *>(kzalloc(sizeof(struct kernfs_super_info), GFP_KERNEL));
	if (!info)
		return ERR_PTR<struct dentry>(-ENOMEM);
	info->root = root;
	info->ns = ns;
	INIT_LIST_HEAD(&info->node);

	struct super_block *sb = sget(fs_type, kernfs_test_super, kernfs_set_super, flags, info);
	if (IS_ERR(sb) || sb->s_fs_info != info)
		kfree(info);
	if (IS_ERR(sb))
		return ERR_CAST<struct dentry>(sb);

	if (new_sb_created)
		*new_sb_created = !sb->s_root;

	if (!sb->s_root) {
		int error = kernfs_fill_super(sb, magic);
		if (error) {
			deactivate_locked_super(sb);
			return ERR_PTR<struct dentry>(error);
		}
		sb->s_flags |= MS_ACTIVE;

		mutex_lock(&kernfs_mutex);
		list_add(&kernfs_info(sb)->node, &root->supers);
		mutex_unlock(&kernfs_mutex);
	}
	return dget(sb->s_root);
}

void kernfs_kill_sb(struct super_block *sb)
{
	struct kernfs_super_info *info = kernfs_info(sb);
	/* A fill that failed left no root dentry and no list entry. */
	struct kernfs_node *root_kn = sb->s_root ? kernfs_dentry_node(sb->s_root) : nullptr;

	mutex_lock(&kernfs_mutex);
	list_del_init(&info->node);
	mutex_unlock(&kernfs_mutex);

	/* Off the type's instances before the info goes, so no search can meet it. */
	kill_anon_super(sb);
	kfree(info);
	kernfs_put(root_kn);
}

struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns)
{
	struct super_block *sb = nullptr;

	mutex_lock(&kernfs_mutex);
	struct kernfs_super_info *info;
	list_for_each_entry(info, &root->supers, node) {
		if (info->ns == ns) {
			sb = info->sb;
			if (!atomic_inc_not_zero(&info->sb->s_active))
				sb = ERR_PTR<struct super_block>(-EINVAL);
			break;
		}
	}
	mutex_unlock(&kernfs_mutex);
	return sb;
}

} // extern "C"
