/*
 * sysfs: the kobject tree shown as directories, attribute files and
 * links, built on a kernfs hierarchy.  A text attribute is a name and a
 * mode; the type of the kobject that owns the file supplies its show and
 * store (sysfs_ops).  A binary attribute carries its own read, write and
 * mmap.
 * Groups hold text and binary files and links.  Mounted as "sysfs".
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

struct kobject;
struct kernfs_node;
struct kernfs_root;
struct file;
struct vm_area_struct;

struct attribute {
	const char *name;
	unsigned short mode;
};

/* In an attribute's mode: its show writes into a buffer allocated at open. */
#define SYSFS_PREALLOC 010000

#define __ATTR(_name, _mode, _show, _store)                                    \
	{ .attr = { .name = #_name, .mode = (_mode) }, .show = (_show), .store = (_store) }
#define __ATTR_RO(_name) __ATTR(_name, 0444, _name##_show, nullptr)
#define __ATTR_WO(_name) __ATTR(_name, 0200, nullptr, _name##_store)
#define __ATTR_RW(_name) __ATTR(_name, 0644, _name##_show, _name##_store)

struct bin_attribute {
	struct attribute attr;
	size_t size;                    /* 0: no limit */
	void *priv;
	ssize_t (*read)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
			size_t count);
	ssize_t (*write)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
			 size_t count);
	int (*mmap)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma);
};

/*
 * Files made and removed together, in the object's directory or in a
 * subdirectory called name.  is_visible, when given, returns the mode of
 * attrs[n] for this object, 0 to leave the file out; binary attributes
 * keep their own modes.
 */
struct attribute_group {
	const char *name;
	unsigned short (*is_visible)(struct kobject *kobj, struct attribute *attr, int n);
	struct attribute **attrs;
	struct bin_attribute **bin_attrs;
};

/*
 * The show and store of a kind of object.  show fills a zeroed page and
 * returns the byte count (at most 4095 are kept) or an error; store gets
 * a zero-terminated copy of one write and returns the count consumed or
 * an error.  Both are called with an active reference on the file and
 * may sleep.
 */
struct sysfs_ops {
	ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct kernfs_root *sysfs_root;
extern struct kernfs_node *sysfs_root_kn;

/* Start-up, after kernfs_init: the hierarchy. */
[[nodiscard]] int sysfs_init(void);

[[nodiscard]] int sysfs_create_dir_ns(struct kobject *kobj, const void *ns);
void sysfs_remove_dir(struct kobject *kobj);
[[nodiscard]] int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns);
[[nodiscard]] int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns);
[[nodiscard]] int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name);

[[nodiscard]] int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
[[nodiscard]] int sysfs_create_files(struct kobject *kobj, const struct attribute **attrs);
[[nodiscard]] int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group);
void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group);
void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
/* True for the caller that removed the file; for use in the attribute's own store. */
bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr);
void sysfs_remove_files(struct kobject *kobj, const struct attribute **attrs);
[[nodiscard]] int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
/* 0, -ENOENT (no such file) or -ENOMEM. */
[[nodiscard]] int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, u16 mode);
/* Wakes pollers of kobj's file attr (in its subdirectory dir, when given); missing entries: nothing. */
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);

[[nodiscard]] int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
[[nodiscard]] int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
void sysfs_delete_link(struct kobject *kobj, struct kobject *target, const char *name);
[[nodiscard]] int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *target, const char *old_name,
				       const char *new_name, const void *new_ns);
[[nodiscard]] int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name);

[[nodiscard]] int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
[[nodiscard]] int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp);
[[nodiscard]] int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups);
[[nodiscard]] int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp);
[[nodiscard]] int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
					  const char *link_name);
void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name);

/* The duplicate-name warning, with the directory's path. */
void sysfs_warn_dup(struct kernfs_node *parent, const char *name);

#ifdef __cplusplus
}
#endif

static inline int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
	return sysfs_create_file_ns(kobj, attr, nullptr);
}

static inline void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
	sysfs_remove_file_ns(kobj, attr, nullptr);
}

static inline int sysfs_rename_link(struct kobject *kobj, struct kobject *target, const char *old_name,
				    const char *new_name)
{
	return sysfs_rename_link_ns(kobj, target, old_name, new_name, nullptr);
}
