/*
 * In-kernel tests of devtmpfs: class devices of a test class come and go
 * and their nodes are looked at through a mount of the one instance on a
 * directory of process 1's rootfs.  Names with '!' get directories that
 * go with their last node; modes come from the class; a node user space
 * replaced survives the device; devices added from two threads at once
 * both get their nodes.
 */
#include "base.h"

#include <vexor/completion.h>
#include <vexor/dcache.h>
#include <vexor/device.h>
#include <vexor/errno.h>
#include <vexor/kdev_t.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/mutex.h>
#include <vexor/namei.h>
#include <vexor/namei_ops.h>
#include <vexor/path.h>
#include <vexor/sched.h>
#include <vexor/stat.h>
#include <vexor/string.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>

extern "C" long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
			 void *data_page);

namespace {

constexpr const char *mnt = "/ktdevtmpfs";
constexpr unsigned int test_major = 240;

int mkdir_k(const char *name)
{
	struct path parent;
	struct dentry *d = kern_path_create(AT_FDCWD, name, &parent, LK_DIRECTORY);
	if (IS_ERR(d))
		return PTR_ERR(d) == -EEXIST ? 0 : (int)PTR_ERR(d);
	int err = vfs_mkdir(d_inode(parent.dentry), d, 0755);
	done_path_create(&parent, d);
	return err;
}

/* The instance on mnt, mounted once for the whole suite. */
bool mounted()
{
	static bool done;
	if (done)
		return true;
	if (mkdir_k(mnt))
		return false;
	done = do_mount("devtmpfs", mnt, "devtmpfs", 0, nullptr) == 0;
	return done;
}

/* stat of mnt/rel: 0 or the look-up's error. */
int stat_at(const char *rel, struct file_stat *st)
{
	char name[128];
	snprintf(name, sizeof(name), "%s/%s", mnt, rel);
	struct path p;
	int err = kern_path(name, 0, &p);
	if (err)
		return err;
	err = vfs_getattr(&p, st);
	path_put(&p);
	return err;
}

bool absent(const char *rel)
{
	struct file_stat st;
	return stat_at(rel, &st) == -ENOENT;
}

unsigned short class_mode;

char *test_devnode(struct device *, unsigned short *mode)
{
	if (mode && class_mode)
		*mode = class_mode;
	return nullptr;
}

struct device_class *make_class(unsigned short mode)
{
	class_mode = mode;
	struct device_class *cls = class_create(nullptr, "ktdevtmpfs");
	if (!IS_ERR(cls))
		cls->devnode = test_devnode;
	return cls;
}

KTEST(devtmpfs, nodes_follow_devices_with_names_modes_and_directories, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, mounted());
	static const struct {
		unsigned short class_mode;
		const char *name;	/* the device name */
		const char *node;	/* where its node appears */
		u16 mode;		/* permission bits expected */
	} cases[] = {
		{ 0, "ktdt!event3", "ktdt/event3", 0600 },
		{ 0666, "ktdtnull", "ktdtnull", 0666 },
		{ 0640, "ktdt!deep!er", "ktdt/deep/er", 0640 },
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		struct device_class *cls = make_class(cases[i].class_mode);
		KT_ASSERT(t, !IS_ERR(cls));
		dev_t devt = MKDEV(test_major, i);
		struct device *dev = device_create(cls, nullptr, devt, nullptr, "%s", cases[i].name);
		KT_ASSERT(t, !IS_ERR(dev));

		struct file_stat st;
		KT_EXPECT(t, stat_at(cases[i].node, &st) == 0);
		KT_EXPECT(t, S_ISCHR(st.mode));
		KT_EXPECT(t, (st.mode & 07777) == cases[i].mode);
		KT_EXPECT(t, st.rdev == devt);
		KT_EXPECT(t, st.uid == 0 && st.gid == 0);
		if (strchr(cases[i].node, '/')) {
			struct file_stat dir;
			KT_EXPECT(t, stat_at("ktdt", &dir) == 0);
			KT_EXPECT(t, S_ISDIR(dir.mode) && (dir.mode & 07777) == 0755);
		}

		device_destroy(cls, devt);
		KT_EXPECT(t, absent(cases[i].node));
		/* The directories it needed go with it, being empty and devtmpfs's own. */
		KT_EXPECT(t, absent("ktdt"));
		class_destroy(cls);
	}
}

KTEST(devtmpfs, shared_directory_stays_until_its_last_node_goes, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, mounted());
	struct device_class *cls = make_class(0);
	KT_ASSERT(t, !IS_ERR(cls));
	struct device *a = device_create(cls, nullptr, MKDEV(test_major, 10), nullptr, "ktdt!a");
	struct device *b = device_create(cls, nullptr, MKDEV(test_major, 11), nullptr, "ktdt!b");
	KT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	device_destroy(cls, MKDEV(test_major, 10));
	struct file_stat st;
	KT_EXPECT(t, absent("ktdt/a"));
	KT_EXPECT(t, stat_at("ktdt/b", &st) == 0);
	device_destroy(cls, MKDEV(test_major, 11));
	KT_EXPECT(t, absent("ktdt"));
	class_destroy(cls);
}

/* Replaces mnt/rel by a node user space might make: same type and number, not devtmpfs's. */
int replace_node(const char *rel, umode_t mode, dev_t devt)
	__no_thread_safety_because("kern_path_locked returns with the parent's i_mutex held")
{
	char name[128];
	snprintf(name, sizeof(name), "%s/%s", mnt, rel);
	struct path parent;
	struct dentry *d = kern_path_locked(name, &parent);
	if (IS_ERR(d))
		return (int)PTR_ERR(d);
	int err = d_inode(d) ? vfs_unlink(d_inode(parent.dentry), d, nullptr) : -ENOENT;
	dput(d);
	mutex_unlock(&d_inode(parent.dentry)->i_mutex);
	path_put(&parent);
	if (err)
		return err;
	d = kern_path_create(AT_FDCWD, name, &parent, 0);
	if (IS_ERR(d))
		return (int)PTR_ERR(d);
	err = vfs_mknod(d_inode(parent.dentry), d, mode, devt);
	done_path_create(&parent, d);
	return err;
}

KTEST(devtmpfs, node_replaced_by_user_space_outlives_its_device, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, mounted());
	struct device_class *cls = make_class(0);
	KT_ASSERT(t, !IS_ERR(cls));
	dev_t devt = MKDEV(test_major, 20);
	struct device *dev = device_create(cls, nullptr, devt, nullptr, "ktdtkeep!mine");
	KT_ASSERT(t, !IS_ERR(dev));
	KT_EXPECT(t, replace_node("ktdtkeep/mine", S_IFCHR | 0600, devt) == 0);
	device_destroy(cls, devt);
	struct file_stat st;
	KT_EXPECT(t, stat_at("ktdtkeep/mine", &st) == 0);
	KT_EXPECT(t, S_ISCHR(st.mode) && st.rdev == devt);
	/* The directory holding it is not empty, so it stays too. */
	KT_EXPECT(t, stat_at("ktdtkeep", &st) == 0);
	class_destroy(cls);
}

struct adder {
	struct device_class *cls;
	unsigned int minor;
	struct completion go;
	struct completion done;
	struct device *dev;
};

int add_one(void *p)
{
	auto *a = static_cast<adder *>(p);
	wait_for_completion(&a->go);
	a->dev = device_create(a->cls, nullptr, MKDEV(test_major, a->minor), nullptr, "ktdtpar%u", a->minor);
	complete(&a->done);
	return 0;
}

KTEST(devtmpfs, devices_added_from_two_threads_at_once_both_get_nodes, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, mounted());
	struct device_class *cls = make_class(0);
	KT_ASSERT(t, !IS_ERR(cls));
	adder adders[2];
	for (unsigned int i = 0; i < 2; i++) {
		adders[i].cls = cls;
		adders[i].minor = 30 + i;
		adders[i].dev = nullptr;
		init_completion(&adders[i].go);
		init_completion(&adders[i].done);
		struct task_struct *k = kthread_run(add_one, &adders[i], "ktdevtmpfs%u", i);
		KT_ASSERT(t, !IS_ERR(k));
	}
	complete(&adders[0].go);
	complete(&adders[1].go);
	for (auto &a : adders) {
		wait_for_completion(&a.done);
		KT_EXPECT(t, !IS_ERR_OR_NULL(a.dev));
	}
	struct file_stat st;
	KT_EXPECT(t, stat_at("ktdtpar30", &st) == 0 && st.rdev == MKDEV(test_major, 30));
	KT_EXPECT(t, stat_at("ktdtpar31", &st) == 0 && st.rdev == MKDEV(test_major, 31));
	for (auto &a : adders)
		if (!IS_ERR_OR_NULL(a.dev))
			device_destroy(cls, MKDEV(test_major, a.minor));
	KT_EXPECT(t, absent("ktdtpar30") && absent("ktdtpar31"));
	class_destroy(cls);
}

} // namespace

namespace {

/* The memory devices, made at start-up, are in the instance with their class's modes. */
KTEST(devtmpfs, start_up_devices_have_their_nodes_and_modes, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, mounted());
	static const struct {
		const char *node;
		unsigned int minor;
		u16 mode;
	} cases[] = {
		{ "mem", 1, 0600 }, { "kmem", 2, 0600 }, { "null", 3, 0666 }, { "zero", 5, 0666 },
		{ "full", 7, 0666 }, { "random", 8, 0666 }, { "urandom", 9, 0666 }, { "kmsg", 11, 0644 },
	};
	for (const auto &c : cases) {
		struct file_stat st;
		KT_EXPECT(t, stat_at(c.node, &st) == 0);
		KT_EXPECT(t, S_ISCHR(st.mode) && st.rdev == MKDEV(1, c.minor));
		KT_EXPECT(t, (st.mode & 07777) == c.mode);
	}
}

} // namespace
