/*
 * In-kernel tests of the platform bus: names from ids (automatic ones
 * handed back and reused), resources claimed in the trees and a
 * colliding device refused with nothing left behind, resource and
 * interrupt lookups, matching by override, id table and name, the
 * one-shot registration, refused deferral, the bundle and full
 * registration helpers, and the early drivers' option text and probe
 * order.
 */
#include "base.h"

#include <vexor/errno.h>
#include <vexor/kernfs.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/platform_device.h>
#include <vexor/printk.h>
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

ssize_t read_file(struct device *dev, const char *name, char *buf)
{
	struct device_attribute *a = device_find_file(dev, name);
	if (!a)
		return -ENOENT;
	memset(buf, 0, PAGE_SIZE);
	return a->show(dev, a, buf);
}

ssize_t write_file(struct device *dev, const char *name, const char *text)
{
	struct device_attribute *a = device_find_file(dev, name);
	if (!a)
		return -ENOENT;
	return a->store(dev, a, text, strlen(text));
}

char pagebuf[PAGE_SIZE];

} // namespace

/*
 * Names follow the id: none, a number, or an automatic number that is
 * handed back when the device goes and is then the lowest free again.
 * Each device lies under /sys/devices/platform, is listed on the bus and
 * shows its modalias in the file and the uevent.
 */
KTEST(platform, names_from_ids_and_automatic_ids_reused, KTEST_STAGE_LATE)
{
	struct {
		int id;
		const char *name;
	} const cases[] = {
		{ PLATFORM_DEVID_NONE, "ktser" },
		{ 3, "ktser.3" },
		{ PLATFORM_DEVID_AUTO, "ktser.0.auto" },
		{ PLATFORM_DEVID_AUTO, "ktser.1.auto" },
	};
	struct platform_device *pd[ARRAY_SIZE(cases)] = {};
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++) {
		pd[i] = platform_device_alloc("ktser", cases[i].id);
		KT_ASSERT(t, pd[i]);
		KT_ASSERT(t, platform_device_add(pd[i]) == 0);
		KT_EXPECT_STREQ(t, dev_name(&pd[i]->dev), cases[i].name);
		KT_EXPECT(t, exists(platform_bus.kobj.dir_node, cases[i].name));
		char path[64];
		snprintf(path, sizeof(path), "devices/%s", cases[i].name);
		KT_EXPECT(t, exists(platform_bus_type.p->subsys.kobj.dir_node, path));
	}
	KT_EXPECT(t, read_file(&pd[2]->dev, "modalias", pagebuf) > 0);
	KT_EXPECT_STREQ(t, pagebuf, "platform:ktser\n");
	KT_EXPECT(t, read_file(&pd[0]->dev, "uevent", pagebuf) > 0);
	KT_EXPECT(t, strstr(pagebuf, "MODALIAS=platform:ktser\n"));

	platform_device_unregister(pd[2]);
	struct platform_device *again = platform_device_alloc("ktser", PLATFORM_DEVID_AUTO);
	KT_ASSERT(t, again);
	KT_ASSERT(t, platform_device_add(again) == 0);
	KT_EXPECT_STREQ(t, dev_name(&again->dev), "ktser.0.auto");
	platform_device_unregister(again);
	for (size_t i = 0; i < ARRAY_SIZE(cases); i++)
		if (i != 2)
			platform_device_unregister(pd[i]);
	KT_EXPECT(t, !exists(platform_bus.kobj.dir_node, "ktser.3"));
}

namespace {

constexpr resource kt_res_a[] = {
	{ .start = 0xd0000000, .end = 0xd0000fff, .name = nullptr, .flags = IORESOURCE_MEM },
	{ .start = 7, .end = 7, .name = "tx", .flags = IORESOURCE_IRQ },
	{ .start = 0xd0002000, .end = 0xd00020ff, .name = "regs2", .flags = IORESOURCE_MEM },
	{ .start = 9, .end = 9, .name = "rx", .flags = IORESOURCE_IRQ },
};

/* Its second memory range runs into the first device's first. */
constexpr resource kt_res_b[] = {
	{ .start = 0xd0010000, .end = 0xd0010fff, .name = nullptr, .flags = IORESOURCE_MEM },
	{ .start = 0xcffff000, .end = 0xd00007ff, .name = nullptr, .flags = IORESOURCE_MEM },
};

/* Whether a memory range is claimed: a request beside the claims collides. */
bool claimed(resource_size_t start, resource_size_t end)
{
	struct resource probe = { .start = start, .end = end, .name = "ktprobe", .flags = IORESOURCE_MEM };
	if (request_resource(&iomem_resource, &probe))
		return true;
	(void)release_resource(&probe);
	return false;
}

} // namespace

/*
 * Memory resources are claimed under the device's name and found again
 * by index and by name; interrupts count separately from memory.  A
 * device whose second range collides is refused with -EBUSY, the index
 * is logged, its first range is released, and its automatic id is free
 * again.  Deleting a device releases what it claimed.
 */
KTEST(platform, resources_claimed_and_conflict_refused, KTEST_STAGE_LATE)
{
	struct platform_device *a = platform_device_alloc("ktres", 0);
	KT_ASSERT(t, a);
	KT_ASSERT(t, platform_device_add_resources(a, kt_res_a, ARRAY_SIZE(kt_res_a)) == 0);
	KT_ASSERT(t, platform_device_add(a) == 0);
	KT_EXPECT(t, claimed(0xd0000800, 0xd0000800));
	KT_EXPECT(t, a->resource[0].parent != nullptr);
	KT_EXPECT_STREQ(t, a->resource[0].name, "ktres.0");
	KT_EXPECT(t, a->resource[1].parent == nullptr);

	KT_EXPECT(t, platform_get_resource(a, IORESOURCE_MEM, 1) == &a->resource[2]);
	KT_EXPECT(t, platform_get_resource(a, IORESOURCE_MEM, 2) == nullptr);
	KT_EXPECT(t, platform_get_resource(a, IORESOURCE_IO, 0) == nullptr);
	KT_EXPECT(t, platform_get_resource_byname(a, IORESOURCE_MEM, "regs2") == &a->resource[2]);
	KT_EXPECT(t, platform_get_resource_byname(a, IORESOURCE_MEM, "tx") == nullptr);
	KT_EXPECT_EQ(t, platform_get_irq(a, 0), 7);
	KT_EXPECT_EQ(t, platform_get_irq(a, 1), 9);
	KT_EXPECT_EQ(t, platform_get_irq(a, 2), -ENXIO);
	KT_EXPECT_EQ(t, platform_get_irq_byname(a, "rx"), 9);
	KT_EXPECT_EQ(t, platform_get_irq_byname(a, "regs2"), -ENXIO);

	struct platform_device *b = platform_device_alloc("ktres", PLATFORM_DEVID_AUTO);
	KT_ASSERT(t, b);
	KT_ASSERT(t, platform_device_add_resources(b, kt_res_b, ARRAY_SIZE(kt_res_b)) == 0);
	KT_EXPECT_EQ(t, platform_device_add(b), -EBUSY);
	KT_EXPECT(t, ktest_log_contains("failed to claim resource 1"));
	KT_EXPECT_EQ(t, b->id, PLATFORM_DEVID_AUTO);
	KT_EXPECT(t, !b->id_auto);
	KT_EXPECT(t, !claimed(0xd0010000, 0xd0010fff));
	KT_EXPECT(t, !device_is_registered(&b->dev));
	platform_device_put(b);

	struct platform_device *c = platform_device_alloc("ktres", PLATFORM_DEVID_AUTO);
	KT_ASSERT(t, c);
	KT_ASSERT(t, platform_device_add(c) == 0);
	KT_EXPECT_STREQ(t, dev_name(&c->dev), "ktres.0.auto");
	platform_device_unregister(c);

	platform_device_unregister(a);
	KT_EXPECT(t, !claimed(0xd0000000, 0xd0002fff));
}

namespace {

char probed[128];

void note(const char *who, struct platform_device *pdev)
{
	size_t n = strlen(probed);
	snprintf(probed + n, sizeof(probed) - n, "%s%s:%s", n ? " " : "", who, dev_name(&pdev->dev));
}

int foo_probe(struct platform_device *pdev)
{
	note("foo", pdev);
	return 0;
}

int tbl_probe(struct platform_device *pdev)
{
	note("tbl", pdev);
	return 0;
}

int named_probe(struct platform_device *pdev)
{
	note("named", pdev);
	return 0;
}

const platform_device_id tbl_ids[] = {
	{ .name = "ktm_a", .driver_data = 1 },
	{ .name = "ktm_b", .driver_data = 2 },
	{},
};

struct platform_driver foo_drv = {
	.probe = foo_probe,
	.driver = { .name = "ktm_foo" },
};

/* Its own name is a device name too, but a driver with a table matches by table only. */
struct platform_driver tbl_drv = {
	.probe = tbl_probe,
	.driver = { .name = "ktm_named" },
	.id_table = tbl_ids,
};

struct platform_driver named_drv = {
	.probe = named_probe,
	.driver = { .name = "ktm_c" },
};

} // namespace

/*
 * Matching: the id table decides for a driver that has one (and records
 * the entry), the name for one that has none; an override lets only the
 * named driver bind even where a table lists the device, and an empty
 * line clears it again.
 */
KTEST(platform, matching_by_override_table_and_name, KTEST_STAGE_LATE)
{
	probed[0] = 0;
	KT_ASSERT(t, platform_driver_register(&tbl_drv) == 0);
	KT_ASSERT(t, platform_driver_register(&foo_drv) == 0);
	KT_ASSERT(t, platform_driver_register(&named_drv) == 0);

	struct platform_device *a = platform_device_alloc("ktm_a", PLATFORM_DEVID_NONE);
	struct platform_device *b = platform_device_alloc("ktm_b", PLATFORM_DEVID_NONE);
	struct platform_device *n = platform_device_alloc("ktm_named", PLATFORM_DEVID_NONE);
	struct platform_device *c = platform_device_alloc("ktm_c", 1);
	KT_ASSERT(t, a && b && n && c);
	/* The override is given before the device is added, as board code would. */
	a->driver_override = kstrdup("ktm_foo", GFP_KERNEL);
	struct platform_device *all[] = { a, b, n, c };
	for (auto *pd : all)
		KT_EXPECT_EQ(t, platform_device_add(pd), 0);
	KT_EXPECT_STREQ(t, probed, "foo:ktm_a tbl:ktm_b named:ktm_c.1");
	KT_EXPECT(t, b->id_entry == &tbl_ids[1]);
	KT_EXPECT(t, n->dev.driver == nullptr);

	KT_EXPECT(t, read_file(&a->dev, "driver_override", pagebuf) > 0);
	KT_EXPECT_STREQ(t, pagebuf, "ktm_foo\n");
	KT_EXPECT(t, read_file(&b->dev, "driver_override", pagebuf) > 0);
	KT_EXPECT_STREQ(t, pagebuf, "(null)\n");

	/* Rebinding follows the current override; a bound device stays bound meanwhile. */
	KT_EXPECT_EQ(t, write_file(&b->dev, "driver_override", "ktm_c\n"), 6);
	KT_EXPECT(t, b->dev.driver == &tbl_drv.driver);
	device_release_driver(&b->dev);
	probed[0] = 0;
	KT_EXPECT_EQ(t, device_attach(&b->dev), 1);
	KT_EXPECT_STREQ(t, probed, "named:ktm_b");
	KT_EXPECT_EQ(t, write_file(&b->dev, "driver_override", "\n"), 1);
	KT_EXPECT(t, b->driver_override == nullptr);
	device_release_driver(&b->dev);
	probed[0] = 0;
	KT_EXPECT_EQ(t, device_attach(&b->dev), 1);
	KT_EXPECT_STREQ(t, probed, "tbl:ktm_b");

	static char big[PAGE_SIZE + 2];
	memset(big, 'x', sizeof(big) - 1);
	KT_EXPECT_EQ(t, write_file(&b->dev, "driver_override", big), -EINVAL);

	for (auto *pd : all)
		platform_device_unregister(pd);
	platform_driver_unregister(&named_drv);
	platform_driver_unregister(&foo_drv);
	platform_driver_unregister(&tbl_drv);
}

namespace {

int once_probe(struct platform_device *pdev)
{
	note("once", pdev);
	return 0;
}

int defer_probe(struct platform_device *pdev)
{
	note("defer", pdev);
	return -EPROBE_DEFER;
}

struct platform_driver once_drv = {
	.driver = { .name = "ktonce" },
};

struct platform_driver none_drv = {
	.driver = { .name = "ktnone" },
};

struct platform_driver defer_drv = {
	.driver = { .name = "ktdefer" },
};

struct platform_driver async_drv = {
	.driver = { .name = "ktasync", .probe_type = PROBE_PREFER_ASYNCHRONOUS },
};

} // namespace

/*
 * One-shot registration binds the devices already there and refuses
 * every later one; finding none it leaves no driver behind (-ENODEV);
 * a probe asking to wait is refused with a warning; an asynchronous
 * driver is refused at once.
 */
KTEST(platform, one_shot_probe_binds_now_or_never, KTEST_STAGE_LATE)
{
	probed[0] = 0;
	struct platform_device *first = platform_device_alloc("ktonce", 0);
	KT_ASSERT(t, first);
	KT_ASSERT(t, platform_device_add(first) == 0);
	KT_ASSERT(t, platform_driver_probe(&once_drv, once_probe) == 0);
	KT_EXPECT_STREQ(t, probed, "once:ktonce.0");
	KT_EXPECT(t, first->dev.driver == &once_drv.driver);
	KT_EXPECT(t, !exists(once_drv.driver.p->kobj.dir_node, "bind"));

	struct platform_device *late = platform_device_alloc("ktonce", 1);
	KT_ASSERT(t, late);
	KT_ASSERT(t, platform_device_add(late) == 0);
	KT_EXPECT(t, late->dev.driver == nullptr);
	KT_EXPECT_STREQ(t, probed, "once:ktonce.0");
	platform_device_unregister(late);
	platform_device_unregister(first);
	platform_driver_unregister(&once_drv);

	KT_EXPECT_EQ(t, platform_driver_probe(&none_drv, once_probe), -ENODEV);
	KT_EXPECT(t, driver_find("ktnone", &platform_bus_type) == nullptr);

	struct platform_device *d = platform_device_alloc("ktdefer", PLATFORM_DEVID_NONE);
	KT_ASSERT(t, d);
	KT_ASSERT(t, platform_device_add(d) == 0);
	probed[0] = 0;
	KT_EXPECT_EQ(t, platform_driver_probe(&defer_drv, defer_probe), -ENODEV);
	KT_EXPECT_STREQ(t, probed, "defer:ktdefer");
	KT_EXPECT(t, ktest_log_contains("ktdefer: probe deferral not supported"));
	KT_EXPECT(t, d->dev.driver == nullptr);
	platform_device_unregister(d);

	KT_EXPECT_EQ(t, platform_driver_probe(&async_drv, once_probe), -EINVAL);
	KT_EXPECT(t, ktest_log_contains("ktasync: drivers registered with __platform_driver_probe can not be probed asynchronously"));
}

namespace {

struct kt_pdata {
	int a, b;
};

int bundle_probe(struct platform_device *pdev)
{
	auto *pd = static_cast<kt_pdata *>(pdev->dev.platform_data);
	return pd && pd->a == 5 && platform_get_resource(pdev, IORESOURCE_MEM, 0) ? 0 : -ENODEV;
}

struct platform_driver bundle_drv = {
	.driver = { .name = "ktbundle" },
};

struct platform_device static_ok = { .name = "ktstat", .id = 1 };
struct platform_device static_clash = { .name = "ktstat", .id = 1 };
struct platform_device static_never = { .name = "ktstat", .id = 2 };

void static_release(struct device *) {}

} // namespace

/*
 * The helpers that make and register in one call: a bundle of a driver
 * with its one device (carrying copies of the data and resources), a
 * full registration with a DMA mask and parent, and a batch of static
 * devices that is rolled back when one of them fails.
 */
KTEST(platform, bundle_full_registration_and_batch_rollback, KTEST_STAGE_LATE)
{
	const kt_pdata data = { .a = 5, .b = 6 };
	const resource res[] = { { .start = 0xd0020000, .end = 0xd00200ff, .name = nullptr, .flags = IORESOURCE_MEM } };
	struct platform_device *bd = __platform_create_bundle(&bundle_drv, bundle_probe, res, 1, &data, sizeof(data),
							      nullptr);
	KT_ASSERT(t, !IS_ERR(bd));
	KT_EXPECT_STREQ(t, dev_name(&bd->dev), "ktbundle");
	KT_EXPECT(t, bd->dev.driver == &bundle_drv.driver);
	KT_EXPECT(t, bd->dev.platform_data != &data);
	platform_device_unregister(bd);
	platform_driver_unregister(&bundle_drv);

	struct platform_device *parent = platform_device_alloc("ktparent", PLATFORM_DEVID_NONE);
	KT_ASSERT(t, parent);
	KT_ASSERT(t, platform_device_add(parent) == 0);
	struct platform_device_info info = {};
	info.parent = &parent->dev;
	info.name = "ktfull";
	info.id = 4;
	info.dma_mask = 0xffffffffULL;
	struct platform_device *full = platform_device_register_full(&info);
	KT_ASSERT(t, !IS_ERR(full));
	KT_EXPECT(t, exists(parent->dev.kobj.dir_node, "ktfull.4"));
	KT_EXPECT(t, full->dev.dma_mask && *full->dev.dma_mask == 0xffffffffULL);
	KT_EXPECT_EQ(t, full->dev.coherent_dma_mask, 0xffffffffULL);
	u64 *mask = full->dev.dma_mask;
	platform_device_unregister(full);
	kfree(mask);
	platform_device_unregister(parent);

	struct platform_device *batch[] = { &static_ok, &static_clash, &static_never };
	for (auto *pd : batch)
		pd->dev.release = static_release;
	KT_EXPECT_EQ(t, platform_add_devices(batch, ARRAY_SIZE(batch)), -EEXIST);
	KT_EXPECT(t, !device_is_registered(&static_ok.dev));
	KT_EXPECT(t, !exists(platform_bus.kobj.dir_node, "ktstat.1"));
	KT_EXPECT(t, !device_is_registered(&static_never.dev));
}

namespace {

char early_buf[16];

int early_probe(struct platform_device *pdev)
{
	note("early", pdev);
	return 0;
}

int early_fail_probe(struct platform_device *pdev)
{
	note("fail", pdev);
	return -EIO;
}

struct platform_driver kt_con_drv = {
	.probe = early_probe,
	.driver = { .name = "ktcon" },
};

struct platform_driver kt_bad_drv = {
	.probe = early_fail_probe,
	.driver = { .name = "ktbad" },
};

early_platform_init_buffer("ktearly", kt_con_drv, early_buf, sizeof(early_buf));
early_platform_init("ktearly", kt_bad_drv);

struct platform_device econ[3] = {
	{ .name = "ktcon", .id = 0 },
	{ .name = "ktcon", .id = 2 },
	{ .name = "ktcon", .id = 1 },
};
struct platform_device ebad = { .name = "ktbad", .id = PLATFORM_DEVID_NONE };

} // namespace

/*
 * Early drivers: the option text names the driver with an optional id and
 * a tail for the driver; a malformed id is reported when probing.  The id
 * asked for is probed first, then the others in increasing id order, up
 * to the number asked for; a failing probe is logged and not counted.
 */
KTEST(platform, early_drivers_option_text_and_probe_order, KTEST_STAGE_LATE)
{
	early_platform_driver_register_all("ktearly");
	KT_EXPECT(t, early_driver_kt_con_drv.list.next != nullptr);
	KT_EXPECT_EQ(t, early_driver_kt_con_drv.requested_id, EARLY_PLATFORM_ID_UNSET);

	struct {
		const char *text;
		int id;
		const char *tail;
	} const cases[] = {
		{ "ktcon.2,115200", 2, "115200" },
		{ "ktcon", PLATFORM_DEVID_NONE, "" },
		{ "ktcon,9600n8", PLATFORM_DEVID_NONE, "9600n8" },
		{ "ktcon.x", EARLY_PLATFORM_ID_ERROR, "ktcon.x" },
		{ "ktcon.1", 1, "" },
	};
	for (const auto &c : cases) {
		char text[32];
		strlcpy(text, c.text, sizeof(text));
		memset(early_buf, 0x55, sizeof(early_buf));
		KT_EXPECT_EQ(t, early_platform_driver_register(&early_driver_kt_con_drv, text), 0);
		if (early_driver_kt_con_drv.requested_id != c.id || strcmp(early_buf, c.tail))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": id %d, tail \"%s\"", c.text,
				   early_driver_kt_con_drv.requested_id, early_buf);
	}

	struct platform_device *devs[] = { &econ[0], &econ[1], &econ[2], &ebad };
	early_platform_add_devices(devs, ARRAY_SIZE(devs));
	early_platform_add_devices(devs, 1);    /* listed once only */

	/* Requested id 1 first, then 0 and 2; ktbad fails in the pass of no id. */
	probed[0] = 0;
	KT_EXPECT_EQ(t, early_platform_driver_probe("ktearly", 2, 0), 2);
	KT_EXPECT_STREQ(t, probed, "early:ktcon.1 fail:ktbad early:ktcon.0");
	KT_EXPECT(t, ktest_log_contains("ktearly: unable to probe ktbad early."));

	probed[0] = 0;
	KT_EXPECT_EQ(t, early_platform_driver_probe("ktearly", 10, 1), 1);
	KT_EXPECT_STREQ(t, probed, "early:ktcon.1");

	char bad[] = "ktcon.x";
	KT_EXPECT_EQ(t, early_platform_driver_register(&early_driver_kt_con_drv, bad), 0);
	probed[0] = 0;
	KT_EXPECT_EQ(t, early_platform_driver_probe("ktearly", 10, 0), 3);
	KT_EXPECT(t, ktest_log_contains("ktearly: unable to parse ktcon parameter"));
	KT_EXPECT_STREQ(t, probed, "fail:ktbad early:ktcon.0 early:ktcon.1 early:ktcon.2");

	early_platform_cleanup();
	for (auto *pd : devs) {
		KT_EXPECT(t, pd->dev.devres_head.next == nullptr);
		kfree(pd->dev.init_name);
	}
}
