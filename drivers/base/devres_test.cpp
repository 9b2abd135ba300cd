/*
 * In-kernel tests of managed resources beyond a probe: groups released
 * or forgotten as a whole, an open group taking what came after it,
 * devres_get keeping the first record, early frees of what is not
 * managed, and the managed copies and formatted strings.
 */
#include <vexor/device.h>

#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

char order[64];

void note(void *name)
{
	size_t n = strlen(order);
	snprintf(order + n, sizeof(order) - n, "%s", static_cast<const char *>(name));
}

void add(struct device *dev, const char *name)
{
	if (devm_add_action(dev, note, const_cast<char *>(name)))
		note(const_cast<char *>("!"));
}

void noop_release(struct device *) {}

void counter_release(struct device *, void *) {}

} // namespace

KTEST(devres, groups_release_remove_and_nesting, KTEST_STAGE_LATE)
{
	static struct device d;
	d = {};
	device_initialize(&d);
	d.release = noop_release;

	/* A closed group releases only its own, newest first; the rest stays. */
	order[0] = 0;
	add(&d, "a");
	void *g = devres_open_group(&d, nullptr, GFP_KERNEL);
	KT_ASSERT(t, g);
	add(&d, "b");
	add(&d, "c");
	devres_close_group(&d, g);
	add(&d, "d");
	KT_EXPECT_EQ(t, devres_release_group(&d, g), 2);
	KT_EXPECT_STREQ(t, order, "cb");
	order[0] = 0;
	KT_EXPECT_EQ(t, devres_release_all(&d), 2);
	KT_EXPECT_STREQ(t, order, "da");

	/* Removing a group keeps its resources, ungrouped. */
	order[0] = 0;
	static int id;
	KT_EXPECT(t, devres_open_group(&d, &id, GFP_KERNEL) == &id);
	add(&d, "x");
	add(&d, "y");
	devres_close_group(&d, &id);
	add(&d, "z");
	devres_remove_group(&d, &id);
	KT_EXPECT_STREQ(t, order, "");
	KT_EXPECT_EQ(t, devres_release_all(&d), 3);
	KT_EXPECT_STREQ(t, order, "zyx");

	/* An open group takes what came after it, a nested closed group too; what was before stays. */
	order[0] = 0;
	add(&d, "p");
	void *outer = devres_open_group(&d, nullptr, GFP_KERNEL);
	add(&d, "q");
	void *inner = devres_open_group(&d, nullptr, GFP_KERNEL);
	add(&d, "r");
	devres_close_group(&d, inner);
	add(&d, "s");
	KT_ASSERT(t, outer && inner);
	KT_EXPECT_EQ(t, devres_release_group(&d, outer), 3);
	KT_EXPECT_STREQ(t, order, "srq");
	order[0] = 0;
	KT_EXPECT_EQ(t, devres_release_all(&d), 1);
	KT_EXPECT_STREQ(t, order, "p");

	/* A group that is not there: a warning and nothing released. */
	KT_EXPECT_EQ(t, devres_release_group(&d, &id), 0);
	put_device(&d);
}

KTEST(devres, get_copies_and_early_frees, KTEST_STAGE_LATE)
{
	static struct device d;
	d = {};
	device_initialize(&d);
	d.release = noop_release;

	int *first = static_cast<int *>(devres_alloc(counter_release, sizeof(int), GFP_KERNEL));
	int *second = static_cast<int *>(devres_alloc(counter_release, sizeof(int), GFP_KERNEL));
	KT_ASSERT(t, first && second);
	KT_EXPECT(t, devres_get(&d, first, nullptr, nullptr) == first);
	KT_EXPECT(t, devres_get(&d, second, nullptr, nullptr) == first);   /* second is freed */

	char *s = devm_kstrdup(&d, "managed", GFP_KERNEL);
	char *f = devm_kasprintf(&d, GFP_KERNEL, "%s-%d", "fmt", 42);
	char *m = static_cast<char *>(devm_kmemdup(&d, "abc", 4, GFP_KERNEL));
	KT_ASSERT(t, s && f && m);
	KT_EXPECT_STREQ(t, s, "managed");
	KT_EXPECT_STREQ(t, f, "fmt-42");
	KT_EXPECT_STREQ(t, m, "abc");
	KT_EXPECT(t, devm_kstrdup(&d, nullptr, GFP_KERNEL) == nullptr);
	devm_kfree(&d, s);

	/* Memory that is not the device's: a warning, nothing freed. */
	static int foreign;
	devm_kfree(&d, &foreign);
	KT_EXPECT(t, ktest_log_contains("WARNING"));

	unsigned long page = devm_get_free_pages(&d, GFP_KERNEL, 1);
	KT_ASSERT(t, page);
	devm_free_pages(&d, page);
	KT_EXPECT_EQ(t, devres_release_all(&d), 3);   /* the record of first, f and m */

	/* A list never initialised. */
	static struct device raw;
	raw = {};
	KT_EXPECT_EQ(t, devres_release_all(&raw), -ENODEV);
	put_device(&d);
}
