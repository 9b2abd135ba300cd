/*
 * Links of sysfs: a symbolic link in one kobject's directory to another
 * kobject's directory.  The target's directory pointer is read under
 * sysfs_symlink_target_lock, which sysfs_remove_dir takes to clear it, so
 * a link is never made to a directory that is already going.
 */
#include "sysfs.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/kobject.h>

namespace {

int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target_kobj, const char *name, bool warn)
{
	BUG_ON(!name || !parent);

	struct kernfs_node *target = nullptr;
	spin_lock(&sysfs_symlink_target_lock);
	if (target_kobj->dir_node) {
		target = target_kobj->dir_node;
		kernfs_get(target);
	}
	spin_unlock(&sysfs_symlink_target_lock);
	if (!target)
		return -ENOENT;

	struct kernfs_node *kn = kernfs_create_link(parent, name, target);
	kernfs_put(target);
	if (!IS_ERR(kn))
		return 0;
	if (warn && PTR_ERR(kn) == -EEXIST)
		sysfs_warn_dup(parent, name);
	return static_cast<int>(PTR_ERR(kn));
}

int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name, bool warn)
{
	struct kernfs_node *parent = kobj ? kobj->dir_node : sysfs_root_kn;
	if (!parent)
		return -EFAULT;
	return sysfs_do_create_link_sd(parent, target, name, warn);
}

} // namespace

extern "C" {

int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name)
{
	return sysfs_do_create_link_sd(kn, target, name, true);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
	return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_delete_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	const void *ns = nullptr;
	spin_lock(&sysfs_symlink_target_lock);
	if (target->dir_node && kernfs_ns_enabled(kobj->dir_node))
		ns = target->dir_node->ns;
	spin_unlock(&sysfs_symlink_target_lock);
	(void)kernfs_remove_by_name_ns(kobj->dir_node, name, ns);
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	struct kernfs_node *parent = kobj ? kobj->dir_node : sysfs_root_kn;
	(void)kernfs_remove_by_name(parent, name);
}

int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *target, const char *old_name, const char *new_name,
			 const void *new_ns)
{
	struct kernfs_node *parent = kobj ? kobj->dir_node : sysfs_root_kn;
	const void *old_ns = target->dir_node ? target->dir_node->ns : nullptr;

	struct kernfs_node *kn = kernfs_find_and_get_ns(parent, old_name, old_ns);
	if (!kn)
		return -ENOENT;
	int result = -EINVAL;
	if (kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn->priv == target)
		result = kernfs_rename_ns(kn, parent, new_name, new_ns);
	kernfs_put(kn);
	return result;
}

} // extern "C"
