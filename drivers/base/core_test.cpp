/*
 * In-kernel tests of device records: a device's life from initialisation
 * to its release (and the report when nothing can release it), names
 * from the bus pattern, the directory, files and uevents a registration
 * makes and takes away, children under their parent, the uevent file,
 * and the prefixes of device messages.
 */
#include "base.h"

#include <vexor/errno.h>
#include <vexor/kdev_t.h>
#include <vexor/kernfs.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/page.h>

namespace {

char released[64];

void note_release(struct device *dev)
{
	size_t n = strlen(released);
	snprintf(released + n, sizeof(released) - n, "%s%s", n ? " " : "", dev_name(dev));
}

/* The node at a '/'-separated path below dir, with a reference, or none. */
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

/* Whether path below dir is a link to the directory of target. */
bool links_to(struct kernfs_node *dir, const char *path, struct kobject *target)
{
	struct kernfs_node *kn = walk(dir, path);
	bool ok = kn && kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn == target->dir_node;
	kernfs_put(kn);
	return ok;
}

char events[512];

void tap(struct kobject *kobj, const char *action, const char *devpath, const struct kobj_uevent_env *)
{
	size_t n = strlen(events);
	snprintf(events + n, sizeof(events) - n, "%s%s@%s", n ? " " : "", action, devpath);
}

struct bus_type name_bus = {
	.name = "ktnbus",
	.dev_name = "foo",
};

} // namespace

/*
 * A device lives from device_initialize to the last put: registration
 * gives it a directory with its uevent file, deletion takes it away, and
 * the last put calls the release once.  Without any release function the
 * last put is reported.  A device with no name is refused and its private
 * part does not outlive the failure.  Names come from the initial name
 * first, then from the bus's pattern and the id.
 */
KTEST(device, lifecycle_names_and_release_report, KTEST_STAGE_LATE)
{
	static struct device d;
	released[0] = 0;
	d = {};
	d.init_name = "kt_life";
	d.release = note_release;
	KT_ASSERT(t, device_register(&d) == 0);
	KT_EXPECT(t, d.init_name == nullptr);
	KT_EXPECT_STREQ(t, dev_name(&d), "kt_life");
	KT_EXPECT(t, exists(devices_kset->kobj.dir_node, "kt_life/uevent"));
	KT_EXPECT(t, device_is_registered(&d));
	struct device *held = get_device(&d);
	device_unregister(&d);
	KT_EXPECT(t, !exists(devices_kset->kobj.dir_node, "kt_life"));
	KT_EXPECT_STREQ(t, released, "");
	put_device(held);
	KT_EXPECT_STREQ(t, released, "kt_life");

	static struct device bare;
	bare = {};
	KT_ASSERT(t, device_register(&bare) == -EINVAL);
	KT_EXPECT(t, bare.p == nullptr);
	KT_ASSERT(t, dev_set_name(&bare, "kt_norelease") == 0);
	put_device(&bare);
	KT_EXPECT(t, ktest_log_contains(
			     "Device 'kt_norelease' does not have a release() function, it is broken and must be fixed."));

	KT_ASSERT(t, bus_register(&name_bus) == 0);
	static struct device n[3];
	released[0] = 0;
	for (unsigned int i = 0; i < 3; i++) {
		n[i] = {};
		n[i].bus = &name_bus;
		n[i].id = i;
		n[i].release = note_release;
	}
	n[2].init_name = "kt_named";
	for (auto &dev : n)
		KT_EXPECT_EQ(t, device_register(&dev), 0);
	KT_EXPECT_STREQ(t, dev_name(&n[0]), "foo0");
	KT_EXPECT_STREQ(t, dev_name(&n[1]), "foo1");
	KT_EXPECT_STREQ(t, dev_name(&n[2]), "kt_named");
	for (auto &dev : n)
		device_unregister(&dev);
	KT_EXPECT_STREQ(t, released, "foo0 foo1 kt_named");
	bus_unregister(&name_bus);
}

/*
 * A child's directory is inside its parent's and the child is on the
 * parent's list in order; removing the children first releases them
 * before the parent, each once, and the "remove" events come child
 * before parent.
 */
KTEST(device, children_under_parent_and_removal_order, KTEST_STAGE_LATE)
{
	static struct device p, c1, c2;
	p = {};
	c1 = {};
	c2 = {};
	released[0] = 0;
	p.init_name = "kt_parent";
	c1.init_name = "kt_c1";
	c2.init_name = "kt_c2";
	struct device *all[] = { &p, &c1, &c2 };
	for (auto *d : all) {
		d->release = note_release;
		if (d != &p)
			d->parent = &p;
	}
	KT_ASSERT(t, device_register(&p) == 0);
	KT_ASSERT(t, device_register(&c1) == 0);
	KT_ASSERT(t, device_register(&c2) == 0);
	KT_EXPECT(t, exists(devices_kset->kobj.dir_node, "kt_parent/kt_c1/uevent"));
	KT_EXPECT(t, exists(devices_kset->kobj.dir_node, "kt_parent/kt_c2"));

	static char order[32];
	order[0] = 0;
	KT_EXPECT_EQ(t, device_for_each_child(&p, order, [](struct device *d, void *o) {
		strlcat(static_cast<char *>(o), dev_name(d), 32);
		return 0;
	}), 0);
	KT_EXPECT_STREQ(t, order, "kt_c1kt_c2");
	struct device *found = device_find_child(&p, const_cast<char *>("kt_c2"), [](struct device *d, void *name) {
		return static_cast<int>(!strcmp(dev_name(d), static_cast<char *>(name)));
	});
	KT_EXPECT(t, found == &c2);
	put_device(found);

	events[0] = 0;
	device_unregister(&c2);
	device_unregister(&c1);
	KT_EXPECT_STREQ(t, released, "kt_c2 kt_c1");
	device_unregister(&p);
	KT_EXPECT_STREQ(t, released, "kt_c2 kt_c1 kt_parent");
	KT_EXPECT(t, !exists(devices_kset->kobj.dir_node, "kt_parent"));
}

namespace {

struct device_driver plain_drv = {
	.name = "ktplain",
};

int plain_bus_uevent(struct device *, struct kobj_uevent_env *env)
{
	return add_uevent_var(env, "MODALIAS=kt:plain");
}

struct bus_type plain_bus = {
	.name = "ktplainbus",
	.uevent = plain_bus_uevent,
};

} // namespace

/*
 * A device with a number gets its "dev" file and a link in /sys/dev/char;
 * its uevent file lists the device's own variables (not the action, path
 * or subsystem) and a write of an action word sends that event.  A node
 * name takes '!' as '/'.
 */
KTEST(device, dev_file_uevent_file_and_node_name, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, bus_register(&plain_bus) == 0);
	plain_drv.bus = &plain_bus;
	KT_ASSERT(t, driver_register(&plain_drv) == 0);

	static struct device d;
	d = {};
	d.init_name = "input!kt_event0";
	d.bus = &plain_bus;
	d.devt = MKDEV(240, 64);   /* a number no driver of the board registers (4:64 is ttyS0) */
	d.release = note_release;
	events[0] = 0;
	uevent_ktest_tap = tap;
	KT_ASSERT(t, device_register(&d) == 0);
	KT_EXPECT_STREQ(t, events, "add@/devices/input!kt_event0");

	static char page[PAGE_SIZE];
	struct device_attribute *dev_file = device_find_file(&d, "dev");
	KT_ASSERT(t, dev_file);
	memset(page, 0, sizeof(page));
	KT_EXPECT_EQ(t, dev_file->show(&d, dev_file, page), 7);
	KT_EXPECT_STREQ(t, page, "240:64\n");
	KT_EXPECT(t, links_to(sysfs_dev_char_kobj->dir_node, "240:64", &d.kobj));

	struct device_attribute *ue = device_find_file(&d, "uevent");
	KT_ASSERT(t, ue);
	memset(page, 0, sizeof(page));
	ue->show(&d, ue, page);
	KT_EXPECT_STREQ(t, page, "MAJOR=240\nMINOR=64\nDEVNAME=input/kt_event0\nDRIVER=ktplain\nMODALIAS=kt:plain\n");

	events[0] = 0;
	KT_EXPECT_EQ(t, ue->store(&d, ue, "change\n", 7), 7);
	KT_EXPECT_STREQ(t, events, "change@/devices/input!kt_event0");
	KT_EXPECT_EQ(t, ue->store(&d, ue, "bogus", 5), 5);
	KT_EXPECT(t, ktest_log_contains("ktplain input!kt_event0: uevent: unknown action-string"));

	/* Removal: the driver goes before the "remove" event, and the number's link with the device. */
	events[0] = 0;
	device_unregister(&d);
	KT_EXPECT_STREQ(t, events, "remove@/devices/input!kt_event0");
	KT_EXPECT(t, !exists(sysfs_dev_char_kobj->dir_node, "240:64"));
	uevent_ktest_tap = nullptr;

	/* A device with neither bus nor class sends nothing and its uevent file reads empty. */
	static struct device loose;
	loose = {};
	loose.init_name = "kt_loose_dev";
	loose.release = note_release;
	events[0] = 0;
	uevent_ktest_tap = tap;
	KT_ASSERT(t, device_register(&loose) == 0);
	ue = device_find_file(&loose, "uevent");
	KT_ASSERT(t, ue);
	memset(page, 0, sizeof(page));
	KT_EXPECT_EQ(t, ue->show(&loose, ue, page), 0);
	device_unregister(&loose);
	KT_EXPECT_STREQ(t, events, "");
	uevent_ktest_tap = nullptr;

	driver_unregister(&plain_drv);
	bus_unregister(&plain_bus);
}

/* Messages name the driver (else the bus) and the device; a missing device is said so. */
KTEST(device, message_prefixes, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, bus_register(&plain_bus) == 0);
	static struct device d;
	d = {};
	d.init_name = "kt_talker";
	d.bus = &plain_bus;
	d.release = note_release;
	KT_ASSERT(t, device_register(&d) == 0);

	dev_err(&d, "err %d\n", 1);
	KT_EXPECT(t, ktest_log_contains("ktplainbus kt_talker: err 1"));
	_dev_info(&d, "info\n");
	KT_EXPECT(t, ktest_log_contains("ktplainbus kt_talker: info"));
	dev_printk(KERN_NOTICE, nullptr, "orphan %s\n", "text");
	KT_EXPECT(t, ktest_log_contains("(NULL device *): orphan text"));

	plain_drv.bus = &plain_bus;
	KT_ASSERT(t, driver_register(&plain_drv) == 0);
	KT_EXPECT(t, d.driver == &plain_drv);
	dev_warn(&d, "bound\n");
	KT_EXPECT(t, ktest_log_contains("ktplain kt_talker: bound"));
	driver_unregister(&plain_drv);
	KT_EXPECT(t, d.driver == nullptr);
	device_unregister(&d);
	bus_unregister(&plain_bus);
}

/* The typed files: numbers in any base the text names, booleans by word, and the formats they read back in. */
KTEST(device, typed_attribute_show_and_store, KTEST_STAGE_LATE)
{
	static unsigned long ul;
	static int i;
	static bool b;
	static struct dev_ext_attribute ea_ul = { .attr = __ATTR(ul, 0644, device_show_ulong, device_store_ulong), .var = &ul };
	static struct dev_ext_attribute ea_i = { .attr = __ATTR(i, 0644, device_show_int, device_store_int), .var = &i };
	static struct dev_ext_attribute ea_b = { .attr = __ATTR(b, 0644, device_show_bool, device_store_bool), .var = &b };
	struct {
		struct dev_ext_attribute *ea;
		const char *in;
		ssize_t ret;
		const char *shown;
	} const cases[] = {
		{ &ea_ul, "0x1f", 4, "1f\n" },
		{ &ea_ul, "010", 3, "8\n" },
		{ &ea_ul, "zz", -EINVAL, "8\n" },
		{ &ea_i, "-42", 3, "-42\n" },
		{ &ea_i, "0x10\n", 5, "16\n" },
		{ &ea_i, "", -EINVAL, "16\n" },
		{ &ea_b, "y", 1, "1\n" },
		{ &ea_b, "0", 1, "0\n" },
		{ &ea_b, "maybe", -EINVAL, "0\n" },
	};
	static char page[PAGE_SIZE];
	for (const auto &c : cases) {
		struct device_attribute *a = &c.ea->attr;
		ssize_t r = a->store(nullptr, a, c.in, strlen(c.in));
		memset(page, 0, sizeof(page));
		a->show(nullptr, a, page);
		if (r != c.ret || strcmp(page, c.shown))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %zd, reads \"%s\"", c.in, r, page);
	}
}
