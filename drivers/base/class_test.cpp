/*
 * In-kernel tests of classes and class devices: the /sys/class layout
 * with the links and events of device_create and device_destroy, class
 * attributes and a registration that fails half way, interfaces told of
 * each member once each way, renames and moves with their events and the
 * failed move of a parentless device put back, offline and online with
 * the "online" file, newest-first shutdown, root devices and the
 * compatibility directories.
 */
#include "base.h"

#include <vexor/errno.h>
#include <vexor/kdev_t.h>
#include <vexor/kernel.h>
#include <vexor/kernfs.h>
#include <vexor/ktest.h>
#include <vexor/ktest_inject.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/page.h>

namespace {

struct kernfs_node *walk(struct kernfs_node *dir, const char *path)
{
	char buf[128];
	strlcpy(buf, path, sizeof(buf));
	struct kernfs_node *kn = dir;
	kernfs_get(kn);
	for (char *s = buf, *part; kn && (part = strsep(&s, "/"));) {
		struct kernfs_node *next = kernfs_find_and_get(kn, part);
		kernfs_put(kn);
		kn = next;
	}
	return kn;
}

bool exists(struct kernfs_node *dir, const char *path)
{
	struct kernfs_node *kn = walk(dir, path);
	kernfs_put(kn);
	return kn != nullptr;
}

bool links_to(struct kernfs_node *dir, const char *path, struct kobject *target)
{
	struct kernfs_node *kn = walk(dir, path);
	bool ok = kn && kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn == target->dir_node;
	kernfs_put(kn);
	return ok;
}

struct kernfs_node *sysdevs()
{
	return devices_kset->kobj.dir_node;
}

/* /sys/class: the parent directory of every class directory. */
struct kernfs_node *sysclass(struct device_class *cls)
{
	return cls->p->subsys.kobj.parent->dir_node;
}

char events[512];

void tap(struct kobject *, const char *action, const char *devpath, const struct kobj_uevent_env *env)
{
	size_t n = strlen(events);
	snprintf(events + n, sizeof(events) - n, "%s%s@%s", n ? " " : "", action, devpath);
	for (int i = 0; i < env->envp_count; i++)
		if (!strncmp(env->envp[i], "DEVPATH_OLD=", 12)) {
			n = strlen(events);
			snprintf(events + n, sizeof(events) - n, " (%s)", env->envp[i]);
		}
}

char pagebuf[PAGE_SIZE];

ssize_t read_file(struct device *dev, const char *name)
{
	struct device_attribute *a = device_find_file(dev, name);
	if (!a)
		return -ENOENT;
	memset(pagebuf, 0, sizeof(pagebuf));
	return a->show(dev, a, pagebuf);
}

ssize_t write_file(struct device *dev, const char *name, const char *text)
{
	struct device_attribute *a = device_find_file(dev, name);
	if (!a)
		return -ENOENT;
	return a->store(dev, a, text, strlen(text));
}

void plain_release(struct device *) {}

int member_count(struct device *parent)
{
	int n = 0;
	(void)device_for_each_child(parent, &n, [](struct device *, void *c) {
		++*static_cast<int *>(c);
		return 0;
	});
	return n;
}

} // namespace

/*
 * A class made by __class_create has its directory in /sys/class and its
 * device numbers in /sys/dev/char.  device_create places a parentless
 * member in /sys/devices/virtual/<class> and one with a parent in a glue
 * directory of the parent, links it from the class, sends "add" and
 * finds it by number; device_destroy of an unknown number does nothing,
 * of a known one removes all of it with a "remove" event.
 */
KTEST(class, device_create_and_destroy_layout_and_events, KTEST_STAGE_LATE)
{
	KT_EXPECT_EQ(t, PTR_ERR(device_create(ERR_PTR<device_class>(-ENOMEM), nullptr, 0, nullptr, "x")), -ENODEV);
	class_destroy(ERR_PTR<device_class>(-ENOMEM));
	class_destroy(nullptr);

	struct device_class *cls = class_create(nullptr, "ktcls");
	KT_ASSERT(t, !IS_ERR(cls));
	KT_EXPECT(t, exists(sysclass(cls), "ktcls"));
	KT_EXPECT(t, cls->dev_kobj == sysfs_dev_char_kobj);

	static struct device parent;
	parent = {};
	parent.init_name = "ktclsparent";
	parent.release = plain_release;
	KT_ASSERT(t, device_register(&parent) == 0);

	events[0] = 0;
	uevent_ktest_tap = tap;
	int drvdata = 0;
	struct device *a = device_create(cls, nullptr, MKDEV(240, 1), &drvdata, "ktc%d", 1);
	struct device *b = device_create(cls, &parent, MKDEV(240, 2), nullptr, "ktc%d", 2);
	uevent_ktest_tap = nullptr;
	KT_ASSERT(t, !IS_ERR(a) && !IS_ERR(b));
	KT_EXPECT_STREQ(t, events, "add@/devices/virtual/ktcls/ktc1 add@/devices/ktclsparent/ktcls/ktc2");
	KT_EXPECT(t, dev_get_drvdata(a) == &drvdata);
	KT_EXPECT(t, exists(sysdevs(), "virtual/ktcls/ktc1/dev"));
	KT_EXPECT(t, links_to(sysclass(cls), "ktcls/ktc1", &a->kobj));
	KT_EXPECT(t, links_to(sysclass(cls), "ktcls/ktc2", &b->kobj));
	KT_EXPECT(t, links_to(a->kobj.dir_node, "subsystem", &cls->p->subsys.kobj));
	KT_EXPECT(t, links_to(b->kobj.dir_node, "device", &parent.kobj));
	KT_EXPECT(t, !exists(a->kobj.dir_node, "device"));
	KT_EXPECT(t, links_to(sysfs_dev_char_kobj->dir_node, "240:2", &b->kobj));

	struct device *found = class_find_device_by_devt(cls, MKDEV(240, 2));
	KT_EXPECT(t, found == b);
	put_device(found);
	KT_EXPECT(t, class_find_device_by_devt(cls, MKDEV(240, 3)) == nullptr);

	/* The same name twice is refused and leaves the first alone. */
	KT_EXPECT_EQ(t, PTR_ERR(device_create(cls, nullptr, MKDEV(240, 9), nullptr, "ktc1")), -EEXIST);
	KT_EXPECT(t, exists(sysdevs(), "virtual/ktcls/ktc1"));

	events[0] = 0;
	uevent_ktest_tap = tap;
	device_destroy(cls, MKDEV(240, 7));
	device_destroy(cls, MKDEV(240, 2));
	uevent_ktest_tap = nullptr;
	KT_EXPECT_STREQ(t, events, "remove@/devices/ktclsparent/ktcls/ktc2");
	KT_EXPECT(t, !exists(sysclass(cls), "ktcls/ktc2"));
	KT_EXPECT(t, !exists(parent.kobj.dir_node, "ktcls"));
	KT_EXPECT(t, !exists(sysfs_dev_char_kobj->dir_node, "240:2"));
	device_destroy(cls, MKDEV(240, 1));
	KT_EXPECT(t, !exists(sysdevs(), "virtual/ktcls"));
	device_unregister(&parent);
	struct kernfs_node *top = sysclass(cls);
	kernfs_get(top);
	class_destroy(cls);
	KT_EXPECT(t, !exists(top, "ktcls"));
	kernfs_put(top);

	struct device *root = root_device_register("ktroot");
	KT_ASSERT(t, !IS_ERR(root));
	KT_EXPECT(t, exists(sysdevs(), "ktroot/uevent"));
	root_device_unregister(root);
	KT_EXPECT(t, !exists(sysdevs(), "ktroot"));
}

namespace {

ssize_t version_show(struct device_class *cls, struct class_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%s v1\n", cls->name);
}

struct class_attribute_string kt_str_attr = {
	.attr = { .attr = { .name = "motto", .mode = 0444 }, .show = show_class_attr_string, .store = nullptr },
	.str = "all for one",
};

struct class_attribute good_attrs[] = {
	{ .attr = { .name = "version", .mode = 0444 }, .show = version_show, .store = nullptr },
	{ .attr = { .name = "writeonly", .mode = 0200 }, .show = nullptr, .store = nullptr },
	{},
};

/* The second "version" collides with the first. */
struct class_attribute bad_attrs[] = {
	{ .attr = { .name = "version", .mode = 0444 }, .show = version_show, .store = nullptr },
	{ .attr = { .name = "version", .mode = 0444 }, .show = version_show, .store = nullptr },
	{},
};

int releases;

void count_release(struct device_class *)
{
	releases++;
}

struct device_class attr_cls = { .name = "ktattrcls", .class_attrs = good_attrs, .class_release = count_release };
struct device_class bad_cls = { .name = "ktbadcls", .class_attrs = bad_attrs, .class_release = count_release };
struct device_class never_cls = { .name = "ktnevercls" };

ssize_t class_file(struct device_class *cls, const char *name, const char *write)
{
	struct kobject *kobj = &cls->p->subsys.kobj;
	struct kernfs_node *kn = kernfs_find_and_get(kobj->dir_node, name);
	if (!kn)
		return -ENOENT;
	auto *attr = static_cast<struct attribute *>(kn->priv);
	kernfs_put(kn);
	memset(pagebuf, 0, sizeof(pagebuf));
	if (write)
		return kobj->ktype->sysfs_ops->store(kobj, attr, write, strlen(write));
	return kobj->ktype->sysfs_ops->show(kobj, attr, pagebuf);
}

} // namespace

/*
 * Class attribute files read through the class's callbacks (a missing
 * one is -EIO); a string attribute reads its string.  A registration
 * whose second file collides leaves no directory, no file and no private
 * part behind; the lookups then warn that the class was never set up.
 */
KTEST(class, class_attributes_and_failed_registration_leaves_nothing, KTEST_STAGE_LATE)
{
	releases = 0;
	KT_ASSERT(t, class_register(&attr_cls) == 0);
	KT_ASSERT(t, class_create_file(&attr_cls, &kt_str_attr.attr) == 0);
	KT_EXPECT(t, class_file(&attr_cls, "version", nullptr) > 0);
	KT_EXPECT_STREQ(t, pagebuf, "ktattrcls v1\n");
	KT_EXPECT(t, class_file(&attr_cls, "motto", nullptr) > 0);
	KT_EXPECT_STREQ(t, pagebuf, "all for one\n");
	KT_EXPECT_EQ(t, class_file(&attr_cls, "writeonly", "x"), -EIO);
	KT_EXPECT_EQ(t, class_file(&attr_cls, "writeonly", nullptr), -EIO);
	struct kernfs_node *top = sysclass(&attr_cls);
	kernfs_get(top);
	class_remove_file(&attr_cls, &kt_str_attr.attr);
	KT_EXPECT_EQ(t, class_file(&attr_cls, "motto", nullptr), -ENOENT);
	class_unregister(&attr_cls);
	KT_EXPECT_EQ(t, releases, 1);
	KT_EXPECT(t, !exists(top, "ktattrcls"));

	KT_EXPECT_EQ(t, class_register(&bad_cls), -EEXIST);
	KT_EXPECT(t, bad_cls.p == nullptr);
	KT_EXPECT(t, !exists(top, "ktbadcls"));
	KT_EXPECT_EQ(t, releases, 2);

	KT_EXPECT(t, class_find_device(&never_cls, nullptr, nullptr, [](struct device *, const void *) { return 1; }) ==
			     nullptr);
	KT_EXPECT(t, ktest_log_contains("class_find_device called for class 'ktnevercls' before it was initialized"));
	KT_EXPECT_EQ(t, class_for_each_device(&never_cls, nullptr, nullptr, [](struct device *, void *) { return 1; }),
		     -EINVAL);
	KT_EXPECT(t, ktest_log_contains("class_for_each_device called for class 'ktnevercls' before it was initialized"));
	KT_EXPECT_EQ(t, class_interface_register(nullptr), -ENODEV);
	kernfs_put(top);
}

namespace {

char seen[256];

int intf_add(struct device *dev, struct class_interface *)
{
	size_t n = strlen(seen);
	snprintf(seen + n, sizeof(seen) - n, "%s+%s", n ? " " : "", dev_name(dev));
	return 0;
}

void intf_remove(struct device *dev, struct class_interface *)
{
	size_t n = strlen(seen);
	snprintf(seen + n, sizeof(seen) - n, "%s-%s", n ? " " : "", dev_name(dev));
}

const struct device_type odd_type = { .name = "odd" };

} // namespace

/*
 * An interface registered on a class with three members is told of the
 * three in order, then of each member that comes or goes, and of the
 * remaining ones at unregistration.  The iterators start after a given
 * member and filter by type.
 */
KTEST(class, interface_sees_each_member_once_each_way, KTEST_STAGE_LATE)
{
	struct device_class *cls = class_create(nullptr, "ktintf");
	KT_ASSERT(t, !IS_ERR(cls));
	struct device *m[4];
	for (int i = 0; i < 3; i++) {
		m[i] = device_create(cls, nullptr, 0, nullptr, "ktm%d", i);
		KT_ASSERT(t, !IS_ERR(m[i]));
	}
	m[1]->type = &odd_type;

	static struct class_interface intf;
	intf = {};
	intf.class_ = cls;
	intf.add_dev = intf_add;
	intf.remove_dev = intf_remove;
	seen[0] = 0;
	KT_ASSERT(t, class_interface_register(&intf) == 0);
	KT_EXPECT_STREQ(t, seen, "+ktm0 +ktm1 +ktm2");

	seen[0] = 0;
	m[3] = device_create(cls, nullptr, 0, nullptr, "ktm3");
	KT_ASSERT(t, !IS_ERR(m[3]));
	device_unregister(m[0]);
	KT_EXPECT_STREQ(t, seen, "+ktm3 -ktm0");

	struct class_dev_iter iter;
	char order[32] = "";
	class_dev_iter_init(&iter, cls, m[1], nullptr);
	for (struct device *d; (d = class_dev_iter_next(&iter));)
		strlcat(order, dev_name(d), sizeof(order));
	class_dev_iter_exit(&iter);
	KT_EXPECT_STREQ(t, order, "ktm2ktm3");
	order[0] = 0;
	class_dev_iter_init(&iter, cls, nullptr, &odd_type);
	for (struct device *d; (d = class_dev_iter_next(&iter));)
		strlcat(order, dev_name(d), sizeof(order));
	class_dev_iter_exit(&iter);
	KT_EXPECT_STREQ(t, order, "ktm1");
	KT_EXPECT_EQ(t, class_for_each_device(cls, nullptr, nullptr, [](struct device *d, void *) {
		return d->type ? 7 : 0;
	}), 7);

	seen[0] = 0;
	class_interface_unregister(&intf);
	KT_EXPECT_STREQ(t, seen, "-ktm1 -ktm2 -ktm3");
	for (int i = 1; i < 4; i++)
		device_unregister(m[i]);
	KT_EXPECT_STREQ(t, seen, "-ktm1 -ktm2 -ktm3");
	class_destroy(cls);
}

/*
 * A rename moves the class link and the directory and sends "move" with
 * the old path.  A move puts the directory under the new parent's glue
 * directory with a "device" link to it and the device on the parent's
 * children list; moving back to no parent returns it to
 * /sys/devices/virtual without a "device" link.
 */
KTEST(class, rename_and_move_with_their_events, KTEST_STAGE_LATE)
{
	struct device_class *cls = class_create(nullptr, "ktmove");
	KT_ASSERT(t, !IS_ERR(cls));
	struct device *d = device_create(cls, nullptr, MKDEV(240, 20), nullptr, "ktold");
	KT_ASSERT(t, !IS_ERR(d));
	static struct device parent;
	parent = {};
	parent.init_name = "ktmoveparent";
	parent.release = plain_release;
	KT_ASSERT(t, device_register(&parent) == 0);

	events[0] = 0;
	uevent_ktest_tap = tap;
	KT_EXPECT_EQ(t, device_rename(d, "ktnew"), 0);
	KT_EXPECT_STREQ(t, events, "move@/devices/virtual/ktmove/ktnew (DEVPATH_OLD=/devices/virtual/ktmove/ktold)");
	KT_EXPECT(t, links_to(sysclass(cls), "ktmove/ktnew", &d->kobj));
	KT_EXPECT(t, !exists(sysclass(cls), "ktmove/ktold"));
	KT_EXPECT(t, exists(sysdevs(), "virtual/ktmove/ktnew/dev"));

	events[0] = 0;
	KT_EXPECT_EQ(t, device_move(d, &parent, DPM_ORDER_DEV_AFTER_PARENT), 0);
	KT_EXPECT_STREQ(t, events, "move@/devices/ktmoveparent/ktmove/ktnew (DEVPATH_OLD=/devices/virtual/ktmove/ktnew)");
	KT_EXPECT(t, d->parent == &parent);
	KT_EXPECT(t, links_to(d->kobj.dir_node, "device", &parent.kobj));
	KT_EXPECT_EQ(t, member_count(&parent), 1);
	KT_EXPECT(t, !exists(sysdevs(), "virtual/ktmove"));

	events[0] = 0;
	KT_EXPECT_EQ(t, device_move(d, nullptr, DPM_ORDER_NONE), 0);
	KT_EXPECT_STREQ(t, events, "move@/devices/virtual/ktmove/ktnew (DEVPATH_OLD=/devices/ktmoveparent/ktmove/ktnew)");
	uevent_ktest_tap = nullptr;
	KT_EXPECT(t, d->parent == nullptr);
	KT_EXPECT(t, !exists(d->kobj.dir_node, "device"));
	KT_EXPECT_EQ(t, member_count(&parent), 0);
	KT_EXPECT(t, !exists(parent.kobj.dir_node, "ktmove"));

	KT_EXPECT_EQ(t, device_rename(nullptr, "x"), -EINVAL);
	KT_EXPECT_EQ(t, device_move(nullptr, &parent, DPM_ORDER_NONE), -EINVAL);
	device_destroy(cls, MKDEV(240, 20));
	device_unregister(&parent);
	class_destroy(cls);
}

namespace {

/* An attribute of every member named like the link a move makes: the move's link step fails. */
ssize_t clash_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "mine\n");
}

struct device_attribute dev_attr_clash = { .attr = { .name = "device", .mode = 0444 }, .show = clash_show,
					   .store = nullptr };
struct attribute *clash_attrs[] = { &dev_attr_clash.attr, nullptr };
const struct attribute_group clash_group = { .attrs = clash_attrs };
const struct attribute_group *clash_groups[] = { &clash_group, nullptr };

} // namespace

/*
 * A class device without a parent whose move fails at the "device" link
 * ends where it began: in /sys/devices/virtual/<class>, with no parent,
 * off the would-be parent's children list, and nothing of it left under
 * that parent.  It can then be destroyed as usual.
 */
KTEST(class, failed_move_of_parentless_device_is_rolled_back, KTEST_STAGE_LATE)
{
	static struct device_class cls;
	cls = {};
	cls.name = "ktclash";
	cls.dev_groups = clash_groups;
	KT_ASSERT(t, class_register(&cls) == 0);
	struct device *d = device_create(&cls, nullptr, MKDEV(240, 30), nullptr, "ktlonely");
	KT_ASSERT(t, !IS_ERR(d));
	static struct device parent;
	parent = {};
	parent.init_name = "ktclashparent";
	parent.release = plain_release;
	KT_ASSERT(t, device_register(&parent) == 0);

	KT_EXPECT_EQ(t, device_move(d, &parent, DPM_ORDER_NONE), -EEXIST);
	KT_EXPECT(t, d->parent == nullptr);
	KT_EXPECT(t, exists(sysdevs(), "virtual/ktclash/ktlonely/dev"));
	KT_EXPECT(t, !exists(parent.kobj.dir_node, "ktclash"));
	KT_EXPECT_EQ(t, member_count(&parent), 0);
	KT_EXPECT(t, read_file(d, "device") > 0);
	KT_EXPECT_STREQ(t, pagebuf, "mine\n");

	device_destroy(&cls, MKDEV(240, 30));
	KT_EXPECT(t, !exists(sysdevs(), "virtual/ktclash"));
	device_unregister(&parent);
	class_unregister(&cls);
}

namespace {

int onlines, offlines;

int kt_online(struct device *)
{
	onlines++;
	return 0;
}

int kt_offline(struct device *)
{
	offlines++;
	return 0;
}

struct bus_type hot_bus = {
	.name = "kthotbus",
	.online = kt_online,
	.offline = kt_offline,
};

} // namespace

/*
 * Offline and online through the bus: a device with an online child
 * (at any depth) is refused with -EBUSY; repeating a state answers 1; a
 * device that may not go offline answers -EPERM.  The "online" file
 * reads the state and writes it with the events; a word that is not a
 * boolean is -EINVAL, and while another holds the hot-plug lock the write
 * asks for its system call to be restarted.
 */
KTEST(class, offline_online_and_the_online_file, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, bus_register(&hot_bus) == 0);
	static struct device top, mid, leaf;
	struct device *all[] = { &top, &mid, &leaf };
	const char *names[] = { "kthot_top", "kthot_mid", "kthot_leaf" };
	for (int i = 0; i < 3; i++) {
		*all[i] = {};
		all[i]->init_name = names[i];
		all[i]->release = plain_release;
		all[i]->bus = &hot_bus;
		all[i]->parent = i ? all[i - 1] : nullptr;
	}
	/* The middle device is on no bus that can offline: only the leaf holds the top. */
	mid.bus = nullptr;
	for (auto *d : all)
		KT_ASSERT(t, device_register(d) == 0);
	KT_EXPECT(t, read_file(&top, "online") == 2);
	KT_EXPECT_STREQ(t, pagebuf, "1\n");
	KT_EXPECT_EQ(t, read_file(&mid, "online"), -ENOENT);

	onlines = offlines = 0;
	KT_EXPECT_EQ(t, device_offline(&top), -EBUSY);
	KT_EXPECT_EQ(t, offlines, 0);
	events[0] = 0;
	uevent_ktest_tap = tap;
	KT_EXPECT_EQ(t, device_offline(&leaf), 0);
	KT_EXPECT_EQ(t, device_offline(&leaf), 1);
	KT_EXPECT_EQ(t, device_offline(&top), 0);
	KT_EXPECT_EQ(t, device_offline(&mid), 0);
	KT_EXPECT_EQ(t, offlines, 2);
	KT_EXPECT_STREQ(t, events, "offline@/devices/kthot_top/kthot_mid/kthot_leaf offline@/devices/kthot_top");
	KT_EXPECT(t, read_file(&top, "online") == 2);
	KT_EXPECT_STREQ(t, pagebuf, "0\n");

	events[0] = 0;
	KT_EXPECT_EQ(t, write_file(&top, "online", "1\n"), 2);
	KT_EXPECT_EQ(t, onlines, 1);
	KT_EXPECT_STREQ(t, events, "online@/devices/kthot_top");
	KT_EXPECT_EQ(t, write_file(&top, "online", "1"), 1);
	KT_EXPECT_EQ(t, onlines, 1);
	KT_EXPECT_EQ(t, device_online(&top), 1);
	KT_EXPECT_EQ(t, write_file(&top, "online", "x"), -EINVAL);
	KT_EXPECT_EQ(t, write_file(&leaf, "online", "y"), 1);
	KT_EXPECT(t, !leaf.offline);
	uevent_ktest_tap = nullptr;

	lock_device_hotplug();
	KT_EXPECT_EQ(t, write_file(&leaf, "online", "0"), -ERESTARTNOINTR);
	KT_EXPECT(t, test_tsk_thread_flag(current, TIF_SIGPENDING));
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	unlock_device_hotplug();
	KT_EXPECT(t, !leaf.offline);

	top.offline_disabled = 1;
	KT_EXPECT_EQ(t, device_offline(&top), -EPERM);
	top.offline_disabled = 0;

	for (int i = 2; i >= 0; i--)
		device_unregister(all[i]);
	bus_unregister(&hot_bus);
}

namespace {

char shut[128];

void note_shut(const char *how, struct device *dev)
{
	size_t n = strlen(shut);
	snprintf(shut + n, sizeof(shut) - n, "%s%s:%s", n ? " " : "", how, dev_name(dev));
}

void bus_shutdown(struct device *dev)
{
	note_shut("bus", dev);
}

void drv_shutdown(struct device *dev)
{
	note_shut("drv", dev);
}

struct bus_type shut_bus = { .name = "ktshutbus", .shutdown = bus_shutdown };
struct bus_type plain_bus = { .name = "ktshutplain" };
struct device_driver shut_drv = { .name = "ktshutdrv", .shutdown = drv_shutdown };
struct device_driver plain_drv = { .name = "ktshutdrv2", .shutdown = drv_shutdown };

int bind_any(struct device *)
{
	return 0;
}

} // namespace

/*
 * Shutdown visits the devices newest first, each once, preferring the
 * bus's shutdown over the bound driver's, and leaves the list empty.  It
 * runs on a set of its own here, not on every device of the system.
 */
KTEST(class, shutdown_newest_first_bus_before_driver, KTEST_STAGE_LATE)
{
	struct kset *set = kset_create_and_add("ktshutset", nullptr, nullptr);
	KT_ASSERT(t, set);
	KT_ASSERT(t, bus_register(&shut_bus) == 0);
	KT_ASSERT(t, bus_register(&plain_bus) == 0);
	shut_drv.bus = &shut_bus;
	shut_drv.probe = bind_any;
	plain_drv.bus = &plain_bus;
	plain_drv.probe = bind_any;
	KT_ASSERT(t, driver_register(&shut_drv) == 0);
	KT_ASSERT(t, driver_register(&plain_drv) == 0);

	static struct device devs[4];
	const char *names[] = { "ktsd0", "ktsd1", "ktsd2", "ktsd3" };
	struct bus_type *buses[] = { &shut_bus, nullptr, &plain_bus, &shut_bus };
	for (int i = 0; i < 4; i++) {
		devs[i] = {};
		device_initialize(&devs[i]);
		devs[i].kobj.kset = set;
		devs[i].init_name = names[i];
		devs[i].bus = buses[i];
		devs[i].release = plain_release;
		KT_ASSERT(t, device_add(&devs[i]) == 0);
	}
	KT_EXPECT(t, devs[3].driver == &shut_drv && devs[2].driver == &plain_drv);

	shut[0] = 0;
	device_shutdown_kset(set);
	KT_EXPECT_STREQ(t, shut, "bus:ktsd3 drv:ktsd2 bus:ktsd0");
	KT_EXPECT(t, list_empty(&set->list));

	for (int i = 3; i >= 0; i--)
		device_unregister(&devs[i]);
	driver_unregister(&plain_drv);
	driver_unregister(&shut_drv);
	bus_unregister(&plain_bus);
	bus_unregister(&shut_bus);
	kset_unregister(set);
}

/* A compatibility directory holds a link per device and, when asked, the device's "device" link. */
KTEST(class, compat_directory_links, KTEST_STAGE_LATE)
{
	struct class_compat *compat = class_compat_register("ktcompat");
	KT_ASSERT(t, compat);
	static struct device d, target;
	d = {};
	target = {};
	d.init_name = "ktcompatdev";
	target.init_name = "ktcompattarget";
	d.release = target.release = plain_release;
	KT_ASSERT(t, device_register(&target) == 0);
	KT_ASSERT(t, device_register(&d) == 0);
	KT_EXPECT_EQ(t, class_compat_create_link(compat, &d, &target), 0);
	KT_EXPECT(t, links_to(compat->kobj->dir_node, "ktcompatdev", &d.kobj));
	KT_EXPECT(t, links_to(d.kobj.dir_node, "device", &target.kobj));
	class_compat_remove_link(compat, &d, &target);
	KT_EXPECT(t, !exists(compat->kobj->dir_node, "ktcompatdev"));
	KT_EXPECT(t, !exists(d.kobj.dir_node, "device"));
	device_unregister(&d);
	device_unregister(&target);
	class_compat_unregister(compat);
}

namespace {

int class_members(struct device_class *cls)
{
	int n = 0;
	(void)class_for_each_device(cls, nullptr, &n, [](struct device *, void *c) {
		++*static_cast<int *>(c);
		return 0;
	});
	return n;
}

int one_attr_value;
ssize_t unw_show(struct device *, struct device_attribute *, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", one_attr_value);
}
struct device_attribute dev_attr_unw = __ATTR(unw, 0444, unw_show, nullptr);
struct attribute *unw_attrs[] = { &dev_attr_unw.attr, nullptr };
const struct attribute_group unw_group = { .attrs = unw_attrs };
const struct attribute_group *unw_groups[] = { &unw_group, nullptr };

} // namespace

/*
 * Each allocation of a device_add made to fail in turn: the call returns
 * -ENOMEM and leaves nothing behind (no directory, glue directory, class
 * link or /sys/dev entry, no class member) and sends no event: its "add"
 * never went out, so no "remove" may either.
 */
KTEST(device, allocation_failure_at_each_step_of_device_add_unwinds, KTEST_STAGE_LATE)
{
	struct device_class *cls = class_create(nullptr, "ktunwcls");
	KT_ASSERT(t, !IS_ERR(cls));
	static struct device parent;
	parent = {};
	parent.init_name = "ktunwparent";
	parent.release = plain_release;
	KT_ASSERT(t, device_register(&parent) == 0);

	static struct device d;
	int failures = 0;
	bool completed = false;
	for (int nth = 1; nth <= 200 && !completed; nth++) {
		d = {};
		d.init_name = "ktunw";
		d.parent = &parent;
		d.class_ = cls;
		d.devt = MKDEV(240, 9);
		d.groups = unw_groups;
		d.release = plain_release;
		device_initialize(&d);
		events[0] = 0;
		uevent_ktest_tap = tap;
		const int fired = ktest_inject::fired;
		ktest_inject::arm(current, nth);
		int err = device_add(&d);
		ktest_inject::disarm();
		uevent_ktest_tap = nullptr;
		completed = ktest_inject::fired == fired;
		if (err == 0) {
			/*
			 * Added: in its place and announced, unless the allocation
			 * that failed was the event's own, which only loses the event.
			 */
			if (!exists(parent.kobj.dir_node, "ktunwcls/ktunw/unw") ||
			    (strcmp(events, "add@/devices/ktunwparent/ktunwcls/ktunw") != 0 && (completed || events[0])))
				ktest_fail(t, __FILE__, __LINE__, "allocation %d: added with events \"%s\"", nth, events);
			device_del(&d);
		} else {
			failures++;
			if (err != -ENOMEM)
				ktest_fail(t, __FILE__, __LINE__, "allocation %d failed: device_add gave %d", nth, err);
			if (exists(parent.kobj.dir_node, "ktunwcls") || exists(sysfs_dev_char_kobj->dir_node, "240:9") ||
			    exists(cls->p->subsys.kobj.dir_node, "ktunw") || class_members(cls) != 0 ||
			    member_count(&parent) != 0)
				ktest_fail(t, __FILE__, __LINE__, "allocation %d failed: the device was left half added", nth);
			if (events[0])
				ktest_fail(t, __FILE__, __LINE__, "allocation %d failed: events \"%s\"", nth, events);
		}
		put_device(&d);
	}
	KT_EXPECT(t, completed);
	KT_EXPECT(t, failures >= 5);
	device_unregister(&parent);
	class_destroy(cls);
}
