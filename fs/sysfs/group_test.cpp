/*
 * sysfs attribute groups on the target: modes through the visibility
 * callback and the group mask, updates that hide a file, named groups and
 * their removal, the all-or-nothing creation of several groups, merging
 * into a named group and links in a group.
 */
#include "sysfs.h"

#include <vexor/errno.h>
#include <vexor/kobject.h>
#include <vexor/ktest.h>
#include <vexor/slab.h>

namespace {

ssize_t show_nothing(struct kobject *, struct attribute *, char *)
{
	return 0;
}

constexpr struct sysfs_ops group_sysfs_ops = { .show = show_nothing };
constexpr struct kobj_type group_type = { .sysfs_ops = &group_sysfs_ops };

struct attribute ga = { .name = "ga", .mode = 0644 };
struct attribute gb = { .name = "gb", .mode = 0666 };
struct attribute gc = { .name = "gc", .mode = 0200 };
struct attribute gd = { .name = "gd", .mode = 0444 };
struct attribute *abc[] = { &ga, &gb, &gc, nullptr };
struct attribute *just_d[] = { &gd, nullptr };
struct attribute *d_and_a[] = { &gd, &ga, nullptr };

bool hide_ga;
unsigned short visible(struct kobject *, struct attribute *attr, int)
{
	return hide_ga && attr == &ga ? 0 : attr->mode;
}

const struct attribute_group plain_group = { .attrs = abc };
const struct attribute_group named_group = { .name = "grp", .is_visible = visible, .attrs = abc };
const struct attribute_group named_d = { .name = "grp", .attrs = just_d };
const struct attribute_group named_d_and_a = { .name = "grp", .attrs = d_and_a };
const struct attribute_group empty_group = { .name = "empty" };

struct kernfs_node *child(struct kernfs_node *dir, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(dir, name);
	kernfs_put(kn);
	return kn;
}

} // namespace

/* Group files never get execute or world-write bits; an update hides what is_visible now refuses. */
KTEST(sysfs, group_modes_and_update, KTEST_STAGE_LATE)
{
	static struct kobject o;
	o = {};
	kobject_init(&o, &group_type);
	KT_ASSERT(t, kobject_add(&o, nullptr, "kt_groups") == 0);

	KT_ASSERT(t, sysfs_create_group(&o, &plain_group) == 0);
	KT_EXPECT(t, ktest_log_contains("Attribute gb: Invalid permissions 0666"));
	static const struct {
		const char *name;
		unsigned int mode;
	} modes[] = { { "ga", 0644 }, { "gb", 0664 }, { "gc", 0200 } };
	for (const auto &m : modes) {
		struct kernfs_node *kn = child(o.dir_node, m.name);
		KT_EXPECT(t, kn != nullptr);
		if (kn)
			KT_EXPECT_EQ(t, kn->mode, S_IFREG | m.mode);
	}
	sysfs_remove_group(&o, &plain_group);
	KT_EXPECT(t, !child(o.dir_node, "ga") && !child(o.dir_node, "gb"));

	hide_ga = false;
	KT_ASSERT(t, sysfs_create_group(&o, &named_group) == 0);
	struct kernfs_node *grp = child(o.dir_node, "grp");
	KT_ASSERT(t, grp);
	KT_EXPECT(t, grp->priv == &o);
	KT_EXPECT(t, child(grp, "ga") != nullptr);
	hide_ga = true;
	KT_EXPECT_EQ(t, sysfs_update_group(&o, &named_group), 0);
	KT_EXPECT(t, child(grp, "ga") == nullptr);
	KT_EXPECT(t, child(grp, "gc") != nullptr);
	static const struct attribute_group unknown = { .name = "nogrp", .attrs = abc };
	KT_EXPECT_EQ(t, sysfs_update_group(&o, &unknown), -EINVAL);
	KT_EXPECT_EQ(t, sysfs_create_group(&o, &named_group), -EEXIST);
	KT_EXPECT(t, ktest_log_contains("sysfs: cannot create duplicate filename '/kt_groups/grp'"));

	/* Merged in and out of the named group; a merge that meets a file of its own name takes only its own back. */
	KT_EXPECT_EQ(t, sysfs_merge_group(&o, &named_d), 0);
	KT_EXPECT(t, child(grp, "gd") != nullptr);
	sysfs_unmerge_group(&o, &named_d);
	KT_EXPECT(t, child(grp, "gd") == nullptr);
	hide_ga = false;
	KT_EXPECT_EQ(t, sysfs_update_group(&o, &named_group), 0);
	KT_EXPECT_EQ(t, sysfs_merge_group(&o, &named_d_and_a), -EEXIST);
	KT_EXPECT(t, child(grp, "gd") == nullptr);
	KT_EXPECT(t, child(grp, "ga") != nullptr);

	KT_EXPECT_EQ(t, sysfs_add_link_to_group(&o, "grp", &o, "self"), 0);
	KT_EXPECT(t, child(grp, "self") && kernfs_type(child(grp, "self")) == KERNFS_LINK);
	KT_EXPECT_EQ(t, sysfs_add_link_to_group(&o, "nogroup", &o, "self"), -ENOENT);
	sysfs_remove_link_from_group(&o, "grp", "self");
	KT_EXPECT(t, child(grp, "self") == nullptr);

	sysfs_remove_group(&o, &named_group);
	KT_EXPECT(t, child(o.dir_node, "grp") == nullptr);
	sysfs_remove_group(&o, &named_group);
	KT_EXPECT(t, ktest_log_contains("not found for kobject 'kt_groups'"));

	kobject_del(&o);
	kfree(o.name);
}

/* Several groups are made whole or not at all: a failing one takes those before it away. */
KTEST(sysfs, create_groups_all_or_nothing, KTEST_STAGE_LATE)
{
	static struct kobject o;
	o = {};
	kobject_init(&o, &group_type);
	KT_ASSERT(t, kobject_add(&o, nullptr, "kt_groups2") == 0);

	const struct attribute_group *groups[] = { &named_group, &plain_group, &empty_group, nullptr };
	hide_ga = false;
	KT_EXPECT_EQ(t, sysfs_create_groups(&o, groups), -EINVAL);
	KT_EXPECT(t, ktest_log_contains("sysfs: (bin_)attrs not set by subsystem for group: kt_groups2/empty"));
	KT_EXPECT(t, child(o.dir_node, "grp") == nullptr);
	KT_EXPECT(t, child(o.dir_node, "ga") == nullptr);
	KT_EXPECT_EQ(t, sysfs_create_groups(&o, nullptr), 0);

	groups[2] = nullptr;
	KT_EXPECT_EQ(t, sysfs_create_groups(&o, groups), 0);
	KT_EXPECT(t, child(o.dir_node, "grp") && child(o.dir_node, "ga"));
	sysfs_remove_groups(&o, groups);
	KT_EXPECT(t, !child(o.dir_node, "grp") && !child(o.dir_node, "ga"));

	kobject_del(&o);
	kfree(o.name);
}
