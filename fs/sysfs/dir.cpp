/*
 * Directories of sysfs: one per kobject in sysfs, made, renamed, moved
 * and removed as the object is; the hierarchy itself, and the
 * permanently empty directories that serve as mount points.
 */
#include "sysfs.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/kobject.h>
#include <vexor/printk.h>
#include <vexor/slab.h>

extern "C" {

constinit DEFINE_SPINLOCK(sysfs_symlink_target_lock);
constinit struct kernfs_root *sysfs_root = nullptr;
constinit struct kernfs_node *sysfs_root_kn = nullptr;

void sysfs_warn_dup(struct kernfs_node *parent, const char *name)
{
	constexpr size_t path_max = 4096;
	auto *buf = static_cast<char *>(kzalloc(path_max, GFP_KERNEL));
	char *path = buf ? kernfs_path(parent, buf, path_max) : nullptr;
	WARN(1, KERN_WARNING "sysfs: cannot create duplicate filename '%s/%s'\n", path ? path : "(null)", name);
	kfree(buf);
}

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
	BUG_ON(!kobj);
	struct kernfs_node *parent = kobj->parent ? kobj->parent->dir_node : sysfs_root_kn;
	if (!parent)
		return -ENOENT;
	struct kernfs_node *kn = kernfs_create_dir_ns(parent, kobject_name(kobj), 0755, kobj, ns);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, kobject_name(kobj));
		return static_cast<int>(PTR_ERR(kn));
	}
	kobj->dir_node = kn;
	return 0;
}

void sysfs_remove_dir(struct kobject *kobj)
{
	struct kernfs_node *kn = kobj->dir_node;

	/* A link made from now on finds no directory to point at. */
	spin_lock(&sysfs_symlink_target_lock);
	kobj->dir_node = nullptr;
	spin_unlock(&sysfs_symlink_target_lock);

	if (kn) {
		WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
		kernfs_remove(kn);
	}
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
	struct kernfs_node *parent = kernfs_get_parent(kobj->dir_node);
	int ret = kernfs_rename_ns(kobj->dir_node, parent, new_name, new_ns);
	kernfs_put(parent);
	return ret;
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns)
{
	struct kernfs_node *kn = kobj->dir_node;
	struct kernfs_node *new_parent =
		new_parent_kobj && new_parent_kobj->dir_node ? new_parent_kobj->dir_node : sysfs_root_kn;
	return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name)
{
	struct kernfs_node *parent = parent_kobj->dir_node;
	struct kernfs_node *kn = kernfs_create_empty_dir(parent, name);
	if (IS_ERR(kn)) {
		if (PTR_ERR(kn) == -EEXIST)
			sysfs_warn_dup(parent, name);
		return static_cast<int>(PTR_ERR(kn));
	}
	return 0;
}

void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name)
{
	(void)kernfs_remove_by_name_ns(parent_kobj->dir_node, name, nullptr);
}

} // extern "C"
