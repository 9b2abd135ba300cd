/*
 * In-kernel tests of buses and binding: the /sys/bus layout with its
 * links, a driver binding the devices already there and devices binding
 * to the driver already there, the notifier's events in order, the bind
 * and unbind files, duplicate driver names, probe failures (logged or
 * quiet, with the managed resources of the failed probe released newest
 * first), deferred probing replayed after another binding, a driver
 * registered while the other CPU adds devices, and asynchronous probing.
 */
#include "base.h"

#include <vexor/async.h>
#include <vexor/completion.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/kernfs.h>
#include <vexor/kthread.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>

#ifndef EPROBE_DEFER
#define EPROBE_DEFER 517
#endif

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

bool links_to(struct kernfs_node *dir, const char *path, struct kernfs_node *target)
{
	struct kernfs_node *kn = walk(dir, path);
	bool ok = kn && kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn == target;
	kernfs_put(kn);
	return ok;
}

char log_[256];

void note(const char *fmt, const char *name)
{
	size_t n = strlen(log_);
	snprintf(log_ + n, sizeof(log_) - n, n ? " " : "");
	n = strlen(log_);
	snprintf(log_ + n, sizeof(log_) - n, fmt, name);
}

void release_static(struct device *) {}

/* Devices named "kt..." match drivers whose name is a prefix of theirs. */
int prefix_match(struct device *dev, struct device_driver *drv)
{
	return !strncmp(dev_name(dev), drv->name, strlen(drv->name));
}

int probe_result;
int recording_probe(struct device *dev)
{
	note("probe:%s", dev_name(dev));
	return probe_result;
}

int recording_remove(struct device *dev)
{
	note("remove:%s", dev_name(dev));
	return 0;
}

struct bus_type bind_bus = {
	.name = "ktbus",
	.match = prefix_match,
};

struct device_driver bind_drv = {
	.name = "ktd",
	.probe = recording_probe,
	.remove = recording_remove,
};

int notify_events[16];
unsigned int nr_notify;
int bus_notify_fn(struct notifier *, unsigned long event, void *)
{
	if (nr_notify < 16)
		notify_events[nr_notify++] = static_cast<int>(event);
	return 0;
}
struct notifier bus_nb = { .callback = bus_notify_fn, .next = nullptr, .priority = 0 };

void setup_dev(struct device *d, const char *name, struct bus_type *bus)
{
	*d = {};
	d->init_name = name;
	d->bus = bus;
	d->release = release_static;
}

} // namespace

/*
 * A device registered before its driver is bound when the driver comes,
 * and one registered after binds at once; the bus and driver directories
 * hold the links of each side, the notifier sees each step in order, and
 * unregistering the driver unbinds newest first through the driver's
 * remove.
 */
KTEST(bus, register_bind_layout_and_unbind_order, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, bus_register(&bind_bus) == 0);
	struct kernfs_node *bus_dir = bind_bus.p->subsys.kobj.dir_node;
	KT_EXPECT(t, exists(bus_kset->kobj.dir_node, "ktbus/devices"));
	KT_EXPECT(t, exists(bus_dir, "drivers"));
	KT_EXPECT(t, exists(bus_dir, "drivers_probe") && exists(bus_dir, "drivers_autoprobe") && exists(bus_dir, "uevent"));
	KT_ASSERT(t, bus_register_notifier(&bind_bus, &bus_nb) == 0);

	static struct device a, b;
	setup_dev(&a, "ktd_a", &bind_bus);
	setup_dev(&b, "ktd_b", &bind_bus);
	log_[0] = 0;
	nr_notify = 0;
	probe_result = 0;
	KT_ASSERT(t, device_register(&a) == 0);
	KT_EXPECT(t, a.driver == nullptr);
	KT_EXPECT(t, links_to(bus_dir, "devices/ktd_a", a.kobj.dir_node));
	KT_EXPECT(t, links_to(a.kobj.dir_node, "subsystem", bus_dir));

	bind_drv.bus = &bind_bus;
	KT_ASSERT(t, driver_register(&bind_drv) == 0);
	KT_EXPECT(t, a.driver == &bind_drv);
	KT_ASSERT(t, device_register(&b) == 0);
	KT_EXPECT(t, b.driver == &bind_drv);
	KT_EXPECT_STREQ(t, log_, "probe:ktd_a probe:ktd_b");
	KT_EXPECT(t, driver_find("ktd", &bind_bus) == &bind_drv);

	struct kernfs_node *drv_dir = bind_drv.p->kobj.dir_node;
	KT_EXPECT(t, links_to(drv_dir, "ktd_a", a.kobj.dir_node));
	KT_EXPECT(t, links_to(a.kobj.dir_node, "driver", drv_dir));
	KT_EXPECT(t, exists(drv_dir, "bind") && exists(drv_dir, "unbind") && exists(drv_dir, "uevent"));

	/* add a; bind, bound a; add b, bind, bound b. */
	static const int want_events[] = { 1, 4, 5, 1, 4, 5 };
	KT_EXPECT_EQ(t, nr_notify, 6u);
	for (unsigned int i = 0; i < 6 && i < nr_notify; i++)
		KT_EXPECT_EQ(t, notify_events[i], want_events[i]);

	/* The same name again on the bus is refused; the first stays. */
	static struct device_driver twin = { .name = "ktd", .bus = &bind_bus };
	KT_EXPECT_EQ(t, driver_register(&twin), -EBUSY);
	KT_EXPECT(t, ktest_log_contains("Error: Driver 'ktd' is already registered, aborting..."));
	KT_EXPECT(t, driver_find("ktd", &bind_bus) == &bind_drv);

	log_[0] = 0;
	nr_notify = 0;
	driver_unregister(&bind_drv);
	KT_EXPECT_STREQ(t, log_, "remove:ktd_b remove:ktd_a");
	KT_EXPECT(t, a.driver == nullptr && b.driver == nullptr);
	KT_EXPECT(t, !exists(a.kobj.dir_node, "driver"));
	KT_EXPECT(t, !exists(bus_dir, "drivers/ktd"));
	KT_EXPECT_EQ(t, nr_notify, 4u);

	device_unregister(&a);
	device_unregister(&b);
	KT_EXPECT(t, !exists(bus_dir, "devices/ktd_a"));
	KT_EXPECT(t, bus_unregister_notifier(&bind_bus, &bus_nb) == 0);
	bus_unregister(&bind_bus);
	KT_EXPECT(t, !exists(bus_kset->kobj.dir_node, "ktbus"));
}

/*
 * With autoprobe off a new device stays unbound; the driver's "bind" file
 * binds it by name (newline and all), a second bind finds it bound, and
 * "unbind" of a device of another driver is refused.  "drivers_autoprobe"
 * reads back what was written.
 */
KTEST(bus, control_files_bind_unbind_and_autoprobe, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, bus_register(&bind_bus) == 0);
	bind_drv.bus = &bind_bus;
	KT_ASSERT(t, driver_register(&bind_drv) == 0);
	struct kobject *bus_kobj = &bind_bus.p->subsys.kobj;
	const struct sysfs_ops *bops = bus_kobj->ktype->sysfs_ops;
	static char page[4096];

	struct kernfs_node *autoprobe_kn = walk(bus_kobj->dir_node, "drivers_autoprobe");
	KT_ASSERT(t, autoprobe_kn);
	auto *autoprobe = static_cast<struct attribute *>(autoprobe_kn->priv);
	KT_EXPECT_EQ(t, bops->store(bus_kobj, autoprobe, "0", 1), 1);
	memset(page, 0, sizeof(page));
	bops->show(bus_kobj, autoprobe, page);
	KT_EXPECT_STREQ(t, page, "0\n");

	static struct device d;
	setup_dev(&d, "ktd_manual", &bind_bus);
	probe_result = 0;
	log_[0] = 0;
	KT_ASSERT(t, device_register(&d) == 0);
	KT_EXPECT(t, d.driver == nullptr);

	struct kobject *drv_kobj = &bind_drv.p->kobj;
	const struct sysfs_ops *dops = drv_kobj->ktype->sysfs_ops;
	struct kernfs_node *bind_kn = walk(drv_kobj->dir_node, "bind");
	struct kernfs_node *unbind_kn = walk(drv_kobj->dir_node, "unbind");
	KT_ASSERT(t, bind_kn && unbind_kn);
	auto *bind = static_cast<struct attribute *>(bind_kn->priv);
	auto *unbind = static_cast<struct attribute *>(unbind_kn->priv);
	KT_EXPECT_EQ(t, dops->store(drv_kobj, bind, "ktd_manual\n", 11), 11);
	KT_EXPECT(t, d.driver == &bind_drv);
	KT_EXPECT_EQ(t, dops->store(drv_kobj, bind, "ktd_manual\n", 11), -ENODEV);
	KT_EXPECT_EQ(t, dops->store(drv_kobj, bind, "ktd_none", 8), -ENODEV);

	static struct device_driver other = { .name = "ktd_other", .bus = &bind_bus };
	KT_ASSERT(t, driver_register(&other) == 0);
	struct kernfs_node *other_unbind_kn = walk(other.p->kobj.dir_node, "unbind");
	KT_ASSERT(t, other_unbind_kn);
	KT_EXPECT_EQ(t, dops->store(&other.p->kobj, static_cast<struct attribute *>(other_unbind_kn->priv),
				    "ktd_manual", 10), -ENODEV);
	kernfs_put(other_unbind_kn);
	KT_EXPECT_EQ(t, dops->store(drv_kobj, unbind, "ktd_manual", 10), 10);
	KT_EXPECT(t, d.driver == nullptr);
	KT_EXPECT_STREQ(t, log_, "probe:ktd_manual remove:ktd_manual");
	kernfs_put(bind_kn);
	kernfs_put(unbind_kn);

	KT_EXPECT_EQ(t, bops->store(bus_kobj, autoprobe, "yes", 3), 3);
	memset(page, 0, sizeof(page));
	bops->show(bus_kobj, autoprobe, page);
	KT_EXPECT_STREQ(t, page, "1\n");
	kernfs_put(autoprobe_kn);

	driver_unregister(&other);
	driver_unregister(&bind_drv);
	device_unregister(&d);
	bus_unregister(&bind_bus);
}

namespace {

void note_action(void *name)
{
	note("release:%s", static_cast<const char *>(name));
}

/* Takes resources inside and around a group, then fails. */
int failing_probe(struct device *dev)
{
	if (devm_add_action(dev, note_action, const_cast<char *>("A")))
		return -ENOMEM;
	void *g = devres_open_group(dev, nullptr, GFP_KERNEL);
	if (!g || devm_add_action(dev, note_action, const_cast<char *>("B")) ||
	    devm_add_action(dev, note_action, const_cast<char *>("C")))
		return -ENOMEM;
	devres_close_group(dev, g);
	if (devm_add_action(dev, note_action, const_cast<char *>("D")))
		return -ENOMEM;
	return probe_result;
}

struct device_driver failing_drv = {
	.name = "ktf",
	.probe = failing_probe,
};

} // namespace

/*
 * A failed probe releases what it took, newest first, groups and all,
 * and leaves the device unbound for the next driver; -EIO is logged with
 * its number, -ENXIO is not.
 */
KTEST(bus, failed_probe_releases_resources_in_reverse, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, bus_register(&bind_bus) == 0);
	failing_drv.bus = &bind_bus;
	static struct device d;
	setup_dev(&d, "ktf_dev", &bind_bus);
	KT_ASSERT(t, device_register(&d) == 0);

	log_[0] = 0;
	probe_result = -EIO;
	KT_ASSERT(t, driver_register(&failing_drv) == 0);
	KT_EXPECT_STREQ(t, log_, "release:D release:C release:B release:A");
	KT_EXPECT(t, d.driver == nullptr && list_empty(&d.devres_head));
	KT_EXPECT(t, !exists(d.kobj.dir_node, "driver"));
	KT_EXPECT(t, ktest_log_contains("ktf: probe of ktf_dev failed with error -5"));
	driver_unregister(&failing_drv);

	log_[0] = 0;
	probe_result = -ENXIO;
	KT_ASSERT(t, driver_register(&failing_drv) == 0);
	KT_EXPECT_STREQ(t, log_, "release:D release:C release:B release:A");
	KT_EXPECT(t, !ktest_log_contains("probe of ktf_dev failed with error -6"));
	driver_unregister(&failing_drv);

	device_unregister(&d);
	bus_unregister(&bind_bus);
}

namespace {

/* The "late" device waits for the "early" one to be bound. */
struct device defer_early, defer_late;
int defer_tries;

int deferring_probe(struct device *dev)
{
	note("probe:%s", dev_name(dev));
	if (dev == &defer_late) {
		defer_tries++;
		if (!defer_early.driver)
			return -EPROBE_DEFER;
	}
	return 0;
}

struct device_driver defer_drv = {
	.name = "ktq",
	.probe = deferring_probe,
};

} // namespace

/* A probe that defers stays unbound until another binding replays it, then binds. */
KTEST(bus, deferred_probe_retried_after_another_binds, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, driver_deferred_probe_enable);
	KT_ASSERT(t, bus_register(&bind_bus) == 0);
	defer_drv.bus = &bind_bus;
	KT_ASSERT(t, driver_register(&defer_drv) == 0);
	setup_dev(&defer_late, "ktq_late", &bind_bus);
	setup_dev(&defer_early, "ktq_early", &bind_bus);
	defer_tries = 0;
	log_[0] = 0;

	KT_ASSERT(t, device_register(&defer_late) == 0);
	KT_EXPECT(t, defer_late.driver == nullptr);
	KT_EXPECT(t, !list_empty(&defer_late.p->deferred_probe));
	KT_ASSERT(t, device_register(&defer_early) == 0);
	KT_EXPECT(t, defer_early.driver == &defer_drv);

	/* The replay runs on "deferwq". */
	for (int i = 0; i < 200 && !defer_late.driver; i++)
		msleep(10);
	KT_EXPECT(t, defer_late.driver == &defer_drv);
	KT_EXPECT_EQ(t, defer_tries, 2);
	KT_EXPECT(t, list_empty(&defer_late.p->deferred_probe));

	driver_unregister(&defer_drv);
	device_unregister(&defer_late);
	device_unregister(&defer_early);
	bus_unregister(&bind_bus);
}

namespace {

constexpr int race_devices = 24;
struct device race_dev[race_devices];
char race_names[race_devices][16];
int race_probes[race_devices];

int race_probe(struct device *dev)
{
	__atomic_add_fetch(&race_probes[dev - race_dev], 1, __ATOMIC_RELAXED);
	return 0;
}

struct device_driver race_drv = {
	.name = "ktr",
	.probe = race_probe,
};

bool adder_done;

int adder_fn(void *)
{
	for (int i = 0; i < race_devices; i++) {
		if (device_register(&race_dev[i]))
			printk(KERN_ERR "race device %d not registered\n", i);
		if (i % 4 == 0)
			schedule();
	}
	__atomic_store_n(&adder_done, true, __ATOMIC_RELEASE);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/* Devices added on the other CPU while the driver registers here are each bound once. */
KTEST(bus, driver_attach_races_device_add_on_other_cpu, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, bus_register(&bind_bus) == 0);
	race_drv.bus = &bind_bus;
	for (int i = 0; i < race_devices; i++) {
		snprintf(race_names[i], sizeof(race_names[i]), "ktr%d", i);
		setup_dev(&race_dev[i], race_names[i], &bind_bus);
		race_probes[i] = 0;
	}
	adder_done = false;
	struct task_struct *adder = ktest_kthread_on(adder_fn, nullptr, 1, "kt-dev-adder");
	KT_ASSERT(t, !IS_ERR(adder));
	KT_ASSERT(t, driver_register(&race_drv) == 0);
	/* A thread stopped before it ran would never run its function: wait for the adder to finish first. */
	for (int i = 0; i < 1000 && !__atomic_load_n(&adder_done, __ATOMIC_ACQUIRE); i++)
		msleep(10);
	KT_EXPECT(t, __atomic_load_n(&adder_done, __ATOMIC_ACQUIRE));
	(void)kthread_stop(adder);

	for (int i = 0; i < race_devices; i++) {
		if (race_probes[i] != 1 || race_dev[i].driver != &race_drv)
			ktest_fail(t, __FILE__, __LINE__, "device %d: %d probes", i, race_probes[i]);
	}
	driver_unregister(&race_drv);
	for (auto &d : race_dev)
		if (device_is_registered(&d))
			device_unregister(&d);
	bus_unregister(&bind_bus);
}

namespace {

struct bus_type sys_bus = {
	.name = "ktsys",
};

int collect(struct device *dev, void *buf)
{
	strlcat(static_cast<char *>(buf), dev_name(dev) + 3, 32);
	return 0;
}

int all_equal(const struct device *, const struct device *)
{
	return 0;
}

} // namespace

/*
 * A system subsystem gets its bus directory and a root device under
 * /sys/devices/system that parents its devices; iteration starts after
 * the given device, lookups by id use the hint first, and a sort whose
 * compare finds every pair equal reverses the list.
 */
KTEST(bus, system_subsystem_iteration_and_sort, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, subsys_system_register(&sys_bus, nullptr) == 0);
	KT_ASSERT(t, sys_bus.dev_root);
	KT_EXPECT(t, exists(system_kset->kobj.dir_node, "ktsys/uevent"));
	KT_EXPECT(t, exists(bus_kset->kobj.dir_node, "ktsys/devices"));

	static struct device d[3];
	static const char *const names[] = { "kts0", "kts1", "kts2" };
	for (int i = 0; i < 3; i++) {
		setup_dev(&d[i], names[i], &sys_bus);
		d[i].id = 10 + i;
		KT_ASSERT(t, device_register(&d[i]) == 0);
	}
	KT_EXPECT(t, exists(system_kset->kobj.dir_node, "ktsys/kts1"));

	static char seen[32];
	seen[0] = 0;
	KT_EXPECT_EQ(t, bus_for_each_dev(&sys_bus, &d[0], seen, collect), 0);
	KT_EXPECT_STREQ(t, seen, "12");
	struct device *byid = subsys_find_device_by_id(&sys_bus, 12, &d[1]);
	KT_EXPECT(t, byid == &d[2]);
	put_device(byid);
	byid = subsys_find_device_by_id(&sys_bus, 10, &d[2]);
	KT_EXPECT(t, byid == &d[0]);
	put_device(byid);
	struct device *byname = bus_find_device_by_name(&sys_bus, nullptr, "kts1\n");
	KT_EXPECT(t, byname == &d[1]);
	put_device(byname);

	bus_sort_breadthfirst(&sys_bus, all_equal);
	seen[0] = 0;
	KT_EXPECT_EQ(t, bus_for_each_dev(&sys_bus, nullptr, seen, collect), 0);
	KT_EXPECT_STREQ(t, seen, "210");

	for (auto &dev : d)
		device_unregister(&dev);
	bus_unregister(&sys_bus);
	KT_EXPECT(t, !exists(system_kset->kobj.dir_node, "ktsys"));
	KT_EXPECT(t, sys_bus.dev_root == nullptr);
}

namespace {

struct device tree_parent, tree_child;

/* The parent's driver registers the child from its probe and removes it from its remove. */
int tree_probe(struct device *dev)
{
	note("probe:%s", dev_name(dev));
	if (dev == &tree_parent) {
		setup_dev(&tree_child, "ktp_child", dev->bus);
		tree_child.parent = dev;
		return device_register(&tree_child);
	}
	return 0;
}

int tree_remove(struct device *dev)
{
	note("remove:%s", dev_name(dev));
	if (dev == &tree_parent)
		device_unregister(&tree_child);
	return 0;
}

struct device_driver tree_drv = {
	.name = "ktp",
	.probe = tree_probe,
	.remove = tree_remove,
};

} // namespace

/*
 * A probe that registers a child binds the child inside the parent's
 * lock, and unbinding the parent removes the child first: the locks of
 * parent and child nest without a report from the lock validator.
 */
KTEST(bus, probe_registers_child_under_parent_lock, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, bus_register(&bind_bus) == 0);
	tree_drv.bus = &bind_bus;
	KT_ASSERT(t, driver_register(&tree_drv) == 0);
	setup_dev(&tree_parent, "ktp_parent", &bind_bus);
	log_[0] = 0;
	KT_ASSERT(t, device_register(&tree_parent) == 0);
	KT_EXPECT(t, tree_parent.driver == &tree_drv && tree_child.driver == &tree_drv);
	KT_EXPECT(t, exists(tree_parent.kobj.dir_node, "ktp_child/driver"));
	driver_unregister(&tree_drv);
	KT_EXPECT_STREQ(t, log_, "probe:ktp_parent probe:ktp_child remove:ktp_parent remove:ktp_child");
	device_unregister(&tree_parent);
	bus_unregister(&bind_bus);
}

namespace {

/* Probes of the asynchronous driver wait for the test's word, so that the test sees them pending. */
struct completion async_gate;
int async_probes;
int async_probes_in_worker;
int async_finished;

int gated_probe(struct device *dev)
{
	note("aprobe:%s", dev_name(dev));
	__atomic_add_fetch(&async_probes, 1, __ATOMIC_RELAXED);
	if (current_is_async())
		__atomic_add_fetch(&async_probes_in_worker, 1, __ATOMIC_RELAXED);
	/* A probe run synchronously would wait here for ever: bounded, it shows as a failure. */
	(void)wait_for_completion_timeout(&async_gate, 2 * HZ);
	__atomic_add_fetch(&async_finished, 1, __ATOMIC_RELEASE);
	return 0;
}

struct device_driver async_drv = {
	.name = "kta",
	.probe_type = PROBE_PREFER_ASYNCHRONOUS,
	.probe = gated_probe,
	.remove = recording_remove,
};

int declining_probe(struct device *dev)
{
	note("sprobe:%s", dev_name(dev));
	return -ENXIO;
}

/* Matches the "ktab..." devices too, and probes synchronously. */
struct device_driver sync_drv = {
	.name = "ktab",
	.probe = declining_probe,
};

} // namespace

/*
 * A driver that prefers asynchronous probing binds in an async worker,
 * both the devices there when it registers and those added later;
 * wait_for_device_probe returns after those probes.  A device's
 * synchronous drivers are tried first, and when none takes it the
 * asynchronous ones are tried in the worker.  Unbinding waits for the
 * probes still running.
 */
KTEST(bus, asynchronous_probing_runs_in_a_worker_and_is_awaited, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, bus_register(&bind_bus) == 0);
	static struct device early, late, both;
	setup_dev(&early, "kta_early", &bind_bus);
	setup_dev(&late, "kta_late", &bind_bus);
	setup_dev(&both, "ktab_both", &bind_bus);
	init_completion(&async_gate);
	async_probes = async_probes_in_worker = async_finished = 0;
	log_[0] = 0;

	KT_ASSERT(t, device_register(&early) == 0);
	async_drv.bus = &bind_bus;
	KT_ASSERT(t, driver_register(&async_drv) == 0);
	/* Registration did not wait for the probe. */
	KT_EXPECT_EQ(t, __atomic_load_n(&async_finished, __ATOMIC_ACQUIRE), 0);
	complete_all(&async_gate);
	wait_for_device_probe();
	KT_EXPECT(t, early.driver == &async_drv);

	reinit_completion(&async_gate);
	KT_ASSERT(t, device_register(&late) == 0);
	KT_EXPECT_EQ(t, __atomic_load_n(&async_finished, __ATOMIC_ACQUIRE), 1);
	complete_all(&async_gate);
	wait_for_device_probe();
	KT_EXPECT(t, late.driver == &async_drv);

	/* The synchronous driver declines at once; the asynchronous one takes the device afterwards. */
	sync_drv.bus = &bind_bus;
	KT_ASSERT(t, driver_register(&sync_drv) == 0);
	reinit_completion(&async_gate);
	KT_ASSERT(t, device_register(&both) == 0);
	KT_EXPECT(t, both.driver == nullptr || both.driver == &async_drv);
	complete_all(&async_gate);
	wait_for_device_probe();
	KT_EXPECT(t, both.driver == &async_drv);
	KT_EXPECT_STREQ(t, log_, "aprobe:kta_early aprobe:kta_late sprobe:ktab_both aprobe:ktab_both");
	KT_EXPECT_EQ(t, async_probes, 3);
	KT_EXPECT_EQ(t, async_probes_in_worker, 3);

	log_[0] = 0;
	driver_unregister(&sync_drv);
	driver_unregister(&async_drv);
	KT_EXPECT_STREQ(t, log_, "remove:ktab_both remove:kta_late remove:kta_early");
	device_unregister(&early);
	device_unregister(&late);
	device_unregister(&both);
	bus_unregister(&bind_bus);
}
