/*
 * sysfs files and links on the target: which kernfs operations a file
 * gets, how a store and a binary read or write are bounded (called the way
 * an open file will call them), the all-or-nothing creation of a list of
 * files, self-removal and links to objects that are gone.
 */
#include "sysfs.h"

#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/kobject.h>
#include <vexor/ktest.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

struct store_call {
	unsigned int calls;
	size_t count;
	char buf[8];
} last_store;

ssize_t any_show(struct kobject *, struct attribute *, char *buf)
{
	return snprintf(buf, 4096, "x\n");
}

ssize_t any_store(struct kobject *, struct attribute *, const char *buf, size_t count)
{
	last_store.calls++;
	last_store.count = count;
	strlcpy(last_store.buf, buf, sizeof(last_store.buf));
	return static_cast<ssize_t>(count);
}

constexpr struct sysfs_ops rw_ops = { .show = any_show, .store = any_store };
constexpr struct sysfs_ops wo_ops = { .store = any_store };
constexpr struct kobj_type rw_type = { .sysfs_ops = &rw_ops };
constexpr struct kobj_type wo_type = { .sysfs_ops = &wo_ops };
constexpr struct kobj_type no_ops_type = {};

struct attribute attr_a = { .name = "a", .mode = 0644 };
struct attribute attr_b = { .name = "b", .mode = 0644 };
struct attribute attr_c = { .name = "c", .mode = 0644 | SYSFS_PREALLOC };

struct bin_read {
	loff_t off;
	size_t count;
} last_bin_read;

ssize_t blob_read(struct file *, struct kobject *, struct bin_attribute *, char *, loff_t off, size_t count)
{
	last_bin_read = { off, count };
	return static_cast<ssize_t>(count);
}

ssize_t blob_write(struct file *, struct kobject *, struct bin_attribute *, char *, loff_t, size_t count)
{
	return static_cast<ssize_t>(count);
}

struct bin_attribute blob = {
	.attr = { .name = "blob", .mode = 0600 },
	.size = 16,
	.read = blob_read,
	.write = blob_write,
};

/* An object in sysfs of the given type that no release frees: the test's own record. */
bool add_static(struct kobject *kobj, const struct kobj_type *type, const char *name)
{
	*kobj = {};
	kobject_init(kobj, type);
	return kobject_add(kobj, nullptr, "%s", name) == 0;
}

void drop_static(struct kobject *kobj)
{
	kobject_del(kobj);
	kfree(kobj->name);
	kobj->name = nullptr;
}

struct kernfs_node *file_of(struct kobject *kobj, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(kobj->dir_node, name);
	kernfs_put(kn);
	return kn;
}

} // namespace

/* A text file's operations follow its type's show and store, with the prealloc variant on request. */
KTEST(sysfs, file_operations_follow_type, KTEST_STAGE_LATE)
{
	static struct kobject rw, wo, none;
	KT_ASSERT(t, add_static(&rw, &rw_type, "kt_sysfs_rw"));
	KT_ASSERT(t, add_static(&wo, &wo_type, "kt_sysfs_wo"));
	KT_ASSERT(t, add_static(&none, &no_ops_type, "kt_sysfs_none"));

	KT_EXPECT_EQ(t, sysfs_create_file(&rw, &attr_a), 0);
	KT_EXPECT_EQ(t, sysfs_create_file(&rw, &attr_c), 0);
	KT_EXPECT_EQ(t, sysfs_create_file(&wo, &attr_a), 0);
	KT_EXPECT_EQ(t, sysfs_create_file(&none, &attr_a), -EINVAL);
	KT_EXPECT(t, ktest_log_contains("missing sysfs attribute operations for kobject: kt_sysfs_none"));

	struct kernfs_node *a = file_of(&rw, "a"), *c = file_of(&rw, "c"), *w = file_of(&wo, "a");
	KT_ASSERT(t, a && c && w);
	KT_EXPECT(t, a->attr.ops->seq_show && a->attr.ops->write && !a->attr.ops->prealloc);
	KT_EXPECT(t, a->flags & KERNFS_HAS_SEQ_SHOW);
	KT_EXPECT(t, c->attr.ops->prealloc && c->attr.ops->read && !c->attr.ops->seq_show);
	KT_EXPECT_EQ(t, c->mode, S_IFREG | 0644); /* the prealloc bit is not a mode bit */
	KT_EXPECT(t, !w->attr.ops->seq_show && w->attr.ops->write);
	KT_EXPECT_EQ(t, a->attr.size, 4096);

	/* One write is one store, of a zero-terminated copy; an empty write stores nothing. */
	struct kernfs_open_file of = { .kn = w };
	char data[] = "1\n";
	last_store = {};
	KT_EXPECT_EQ(t, w->attr.ops->write(&of, data, 2, 100), 2);
	KT_EXPECT_EQ(t, last_store.calls, 1u);
	KT_EXPECT_EQ(t, last_store.count, 2u);
	KT_EXPECT_STREQ(t, last_store.buf, "1\n");
	KT_EXPECT_EQ(t, w->attr.ops->write(&of, data, 0, 0), 0);
	KT_EXPECT_EQ(t, last_store.calls, 1u);

	KT_EXPECT_EQ(t, sysfs_create_file(&rw, &attr_a), -EEXIST);
	KT_EXPECT(t, ktest_log_contains("sysfs: cannot create duplicate filename '/kt_sysfs_rw/a'"));

	drop_static(&rw);
	drop_static(&wo);
	drop_static(&none);
}

/* A binary file's size bounds reads and writes; the file is removed by name. */
KTEST(sysfs, binary_file_bounds, KTEST_STAGE_LATE)
{
	static struct kobject o;
	KT_ASSERT(t, add_static(&o, &rw_type, "kt_sysfs_bin"));
	KT_ASSERT(t, sysfs_create_bin_file(&o, &blob) == 0);
	struct kernfs_node *kn = file_of(&o, "blob");
	KT_ASSERT(t, kn);
	KT_EXPECT_EQ(t, kn->attr.size, 16);
	KT_EXPECT_EQ(t, kn->mode, S_IFREG | 0600);

	struct kernfs_open_file of = { .kn = kn };
	char buf[128];
	KT_EXPECT_EQ(t, kn->attr.ops->read(&of, buf, 100, 10), 6);
	KT_EXPECT(t, last_bin_read.off == 10 && last_bin_read.count == 6);
	KT_EXPECT_EQ(t, kn->attr.ops->read(&of, buf, 100, 16), 0);
	KT_EXPECT_EQ(t, kn->attr.ops->write(&of, buf, 4, 16), -EFBIG);
	KT_EXPECT_EQ(t, kn->attr.ops->write(&of, buf, 100, 12), 4);
	KT_EXPECT(t, kn->attr.ops->mmap == nullptr);

	sysfs_remove_bin_file(&o, &blob);
	KT_EXPECT(t, file_of(&o, "blob") == nullptr);
	drop_static(&o);
}

/*
 * A list of files is made whole or not at all; a failure removes only
 * what this call made, so a file of the same name that was there before
 * stays.
 */
KTEST(sysfs, create_files_rolls_back_only_its_own, KTEST_STAGE_LATE)
{
	static struct kobject o;
	KT_ASSERT(t, add_static(&o, &rw_type, "kt_sysfs_files"));
	KT_ASSERT(t, sysfs_create_file(&o, &attr_c) == 0);
	struct kernfs_node *before = file_of(&o, "c");

	const struct attribute *list[] = { &attr_a, &attr_b, &attr_c, nullptr };
	KT_EXPECT_EQ(t, sysfs_create_files(&o, list), -EEXIST);
	KT_EXPECT(t, file_of(&o, "a") == nullptr);
	KT_EXPECT(t, file_of(&o, "b") == nullptr);
	KT_EXPECT(t, file_of(&o, "c") == before);

	sysfs_remove_file(&o, &attr_c);
	KT_EXPECT_EQ(t, sysfs_create_files(&o, list), 0);
	KT_EXPECT(t, file_of(&o, "a") && file_of(&o, "b") && file_of(&o, "c"));
	sysfs_remove_files(&o, list);
	KT_EXPECT(t, !file_of(&o, "a") && !file_of(&o, "b") && !file_of(&o, "c"));

	/* A file's own store removes it through self-removal, holding its active reference. */
	KT_ASSERT(t, sysfs_create_file(&o, &attr_a) == 0);
	struct kernfs_node *kn = file_of(&o, "a");
	KT_ASSERT(t, kernfs_get_active(kn) == kn);
	kernfs_get(kn);
	KT_EXPECT(t, sysfs_remove_file_self(&o, &attr_a));
	kernfs_put_active(kn);
	KT_EXPECT(t, file_of(&o, "a") == nullptr);
	kernfs_put(kn);

	/* Into a group directory, which must exist. */
	KT_EXPECT_EQ(t, sysfs_add_file_to_group(&o, &attr_b, "grp"), -ENOENT);
	KT_ASSERT(t, sysfs_create_mount_point(&o, "mnt") == 0);
	KT_EXPECT_EQ(t, sysfs_add_file_to_group(&o, &attr_b, "mnt"), -EINVAL); /* no kobject serves it */
	KT_EXPECT_EQ(t, sysfs_add_file_to_group(&o, &attr_b, nullptr), 0);
	sysfs_remove_file_from_group(&o, &attr_b, nullptr);
	KT_EXPECT(t, file_of(&o, "b") == nullptr);
	sysfs_remove_mount_point(&o, "mnt");
	KT_EXPECT(t, file_of(&o, "mnt") == nullptr);
	drop_static(&o);
}

/* Links point at an object's directory while it has one; renaming checks the target. */
KTEST(sysfs, links_to_objects, KTEST_STAGE_LATE)
{
	static struct kobject from, to, other;
	KT_ASSERT(t, add_static(&from, &rw_type, "kt_link_from"));
	KT_ASSERT(t, add_static(&to, &rw_type, "kt_link_to"));
	KT_ASSERT(t, add_static(&other, &rw_type, "kt_link_other"));

	KT_EXPECT_EQ(t, sysfs_create_link(&from, &to, "dev"), 0);
	struct kernfs_node *link = file_of(&from, "dev");
	KT_ASSERT(t, link);
	KT_EXPECT(t, kernfs_type(link) == KERNFS_LINK && link->symlink.target_kn == to.dir_node);
	KT_EXPECT_EQ(t, sysfs_create_link(&from, &to, "dev"), -EEXIST);
	KT_EXPECT(t, ktest_log_contains("sysfs: cannot create duplicate filename '/kt_link_from/dev'"));

	KT_EXPECT_EQ(t, sysfs_rename_link(&from, &other, "dev", "x"), -EINVAL); /* points elsewhere */
	KT_EXPECT_EQ(t, sysfs_rename_link(&from, &to, "nope", "x"), -ENOENT);
	KT_EXPECT_EQ(t, sysfs_rename_link(&from, &to, "dev", "device"), 0);
	KT_EXPECT(t, file_of(&from, "device") == link);
	sysfs_delete_link(&from, &to, "device");
	KT_EXPECT(t, file_of(&from, "device") == nullptr);

	drop_static(&other);
	KT_EXPECT_EQ(t, sysfs_create_link(&from, &other, "gone"), -ENOENT);
	KT_EXPECT_EQ(t, sysfs_create_link(&other, &to, "from_gone"), -EFAULT);

	drop_static(&from);
	drop_static(&to);
}
