/*
 * Attribute groups of sysfs: a set of files made and removed together,
 * in the object's own directory or in a named subdirectory, with a
 * visibility callback that can hide a file or give it another mode.  A
 * group file is never executable nor world-writable.
 */
#include "sysfs.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/kobject.h>
#include <vexor/printk.h>

namespace {

/* The modes a group file may have: the prealloc bit and rw-rw-r--. */
constexpr unsigned int group_mode_mask = SYSFS_PREALLOC | 0664;

void remove_files(struct kernfs_node *parent, const struct attribute_group *grp)
{
	if (grp->attrs)
		for (struct attribute *const *attr = grp->attrs; *attr; attr++)
			(void)kernfs_remove_by_name(parent, (*attr)->name);
	if (grp->bin_attrs)
		for (struct bin_attribute *const *battr = grp->bin_attrs; *battr; battr++)
			(void)kernfs_remove_by_name(parent, (*battr)->attr.name);
}

int create_files(struct kernfs_node *parent, struct kobject *kobj, const struct attribute_group *grp, bool update)
{
	int error = 0;

	if (grp->attrs) {
		int i = 0;
		for (struct attribute *const *attr = grp->attrs; *attr; attr++, i++) {
			unsigned int mode = (*attr)->mode;
			/* An update first takes the file away: it may become invisible. */
			if (update)
				(void)kernfs_remove_by_name(parent, (*attr)->name);
			if (grp->is_visible) {
				mode = grp->is_visible(kobj, *attr, i);
				if (!mode)
					continue;
			}
			WARN(mode & ~group_mode_mask, "Attribute %s: Invalid permissions 0%o\n", (*attr)->name, mode);
			mode &= group_mode_mask;
			error = sysfs_add_file_mode_ns(parent, *attr, false, static_cast<u16>(mode), nullptr);
			if (error)
				break;
		}
	}
	if (!error && grp->bin_attrs) {
		for (struct bin_attribute *const *battr = grp->bin_attrs; *battr; battr++) {
			if (update)
				(void)kernfs_remove_by_name(parent, (*battr)->attr.name);
			error = sysfs_add_file_mode_ns(parent, &(*battr)->attr, true, (*battr)->attr.mode, nullptr);
			if (error)
				break;
		}
	}
	if (error)
		remove_files(parent, grp);
	return error;
}

int internal_create_group(struct kobject *kobj, bool update, const struct attribute_group *grp)
{
	BUG_ON(!kobj || (!update && !kobj->dir_node));
	if (update && !kobj->dir_node)
		return -EINVAL;
	if (!grp->attrs && !grp->bin_attrs) {
		WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
		     grp->name ? grp->name : "");
		return -EINVAL;
	}

	struct kernfs_node *kn;
	if (grp->name && update) {
		/* An update works in the directory the group already has. */
		kn = kernfs_find_and_get(kobj->dir_node, grp->name);
		if (!kn) {
			pr_warn("Can't update unknown attr grp name: %s/%s\n", kobject_name(kobj), grp->name);
			return -EINVAL;
		}
		kernfs_put(kn);
	} else if (grp->name) {
		kn = kernfs_create_dir(kobj->dir_node, grp->name, 0755, kobj);
		if (IS_ERR(kn)) {
			if (PTR_ERR(kn) == -EEXIST)
				sysfs_warn_dup(kobj->dir_node, grp->name);
			return static_cast<int>(PTR_ERR(kn));
		}
	} else {
		kn = kobj->dir_node;
	}
	kernfs_get(kn);
	int error = create_files(kn, kobj, grp, update);
	if (error && grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
	return error;
}

/* The group's directory with a reference: the named one, or the object's own. */
struct kernfs_node *group_dir(struct kobject *kobj, const char *name)
{
	if (name)
		return kernfs_find_and_get(kobj->dir_node, name);
	kernfs_get(kobj->dir_node);
	return kobj->dir_node;
}

} // namespace

extern "C" {

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, false, grp);
}

int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return internal_create_group(kobj, true, grp);
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return 0;
	for (int i = 0; groups[i]; i++) {
		int error = sysfs_create_group(kobj, groups[i]);
		if (error) {
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			return error;
		}
	}
	return 0;
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *kn = group_dir(kobj, grp->name);
	if (!kn) {
		WARN(1, KERN_WARNING "sysfs group %p not found for kobject '%s'\n", grp, kobject_name(kobj));
		return;
	}
	remove_files(kn, grp);
	if (grp->name)
		kernfs_remove(kn);
	kernfs_put(kn);
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

/*
 * Adds grp's attributes to the existing group directory of that name.
 * On a failure only the files added here go: the one that failed may
 * name a file that was there before.
 */
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->dir_node, grp->name);
	if (!parent)
		return -ENOENT;
	int error = 0;
	int i;
	for (i = 0; grp->attrs[i]; i++) {
		error = sysfs_add_file_mode_ns(parent, grp->attrs[i], false, grp->attrs[i]->mode, nullptr);
		if (error)
			break;
	}
	if (error)
		while (--i >= 0)
			(void)kernfs_remove_by_name(parent, grp->attrs[i]->name);
	kernfs_put(parent);
	return error;
}

void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->dir_node, grp->name);
	if (!parent)
		return;
	for (struct attribute *const *attr = grp->attrs; *attr; attr++)
		(void)kernfs_remove_by_name(parent, (*attr)->name);
	kernfs_put(parent);
}

int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
			    const char *link_name)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->dir_node, group_name);
	if (!parent)
		return -ENOENT;
	int error = sysfs_create_link_sd(parent, target, link_name);
	kernfs_put(parent);
	return error;
}

void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name)
{
	struct kernfs_node *parent = kernfs_find_and_get(kobj->dir_node, group_name);
	if (parent) {
		(void)kernfs_remove_by_name(parent, link_name);
		kernfs_put(parent);
	}
}

} // extern "C"
