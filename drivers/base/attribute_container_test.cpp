/*
 * In-kernel tests of attribute containers and transport classes: a
 * device matched by two transport classes through the five stages, the
 * companions' places, files and hooks, a container that cannot go while
 * it has companions, an anonymous class whose hooks see no companion,
 * and a device nobody matches.
 */
#include <vexor/attribute_container.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/kernfs.h>
#include <vexor/ktest.h>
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

char hooks[256];

void note(const char *what, struct device *dev, struct device *classdev)
{
	size_t n = strlen(hooks);
	snprintf(hooks + n, sizeof(hooks) - n, "%s%s:%s:%s", n ? " " : "", what, dev_name(dev),
		 !classdev ? "none" : device_is_registered(classdev) ? "added" : "made");
}

int a_setup(struct transport_container *, struct device *dev, struct device *cd) { note("a.setup", dev, cd); return 0; }
int a_configure(struct transport_container *, struct device *dev, struct device *cd) { note("a.conf", dev, cd); return 0; }
int a_remove(struct transport_container *, struct device *dev, struct device *cd) { note("a.rm", dev, cd); return 0; }
int b_configure(struct transport_container *, struct device *dev, struct device *cd) { note("b.conf", dev, cd); return 0; }
int anon_configure(struct transport_container *, struct device *dev, struct device *cd) { note("anon.conf", dev, cd); return 0; }

int match_targets(struct attribute_container *, struct device *dev)
{
	return !strncmp(dev_name(dev), "kttgt", 5);
}

ssize_t speed_show(struct device *, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "fast\n");
}

struct device_attribute dev_attr_speed = __ATTR(speed, 0444, speed_show, nullptr);
struct device_attribute *a_attrs[] = { &dev_attr_speed, nullptr };
struct attribute *b_attr_list[] = { &dev_attr_speed.attr, nullptr };
const struct attribute_group b_group = { .attrs = b_attr_list };
struct attribute *stat_attrs[] = { &dev_attr_speed.attr, nullptr };
const struct attribute_group b_stats = { .name = "statistics", .attrs = stat_attrs };

struct transport_class a_class = { .class_ = { .name = "ktxa" }, .setup = a_setup, .configure = a_configure,
				   .remove = a_remove };
struct transport_class b_class = { .class_ = { .name = "ktxb" }, .setup = nullptr, .configure = b_configure,
				   .remove = nullptr };
struct transport_container a_cont = { .ac = { .class_ = &a_class.class_, .attrs = a_attrs, .match = match_targets },
				      .statistics = nullptr };
struct transport_container b_cont = { .ac = { .class_ = &b_class.class_, .grp = &b_group, .match = match_targets },
				      .statistics = &b_stats };
struct anon_transport_class anon = { .tclass = { .class_ = { .name = "ktxanon" }, .configure = anon_configure },
				     .container = { .match = match_targets } };

void plain_release(struct device *) {}

} // namespace

/*
 * Two classes match the device: setup makes a companion in each (not yet
 * in sysfs) and runs the setup hook, add puts both beside the device
 * under their class directories with their files (and the statistics
 * group), configure runs the hooks, remove takes them out of sysfs after
 * the remove hook, destroy releases them.  While a companion exists its
 * container cannot go.  The anonymous class's hook sees no companion, and
 * a device that nothing matches passes every stage untouched.
 */
KTEST(transport, companions_through_the_five_stages, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, transport_class_register(&a_class) == 0);
	KT_ASSERT(t, transport_class_register(&b_class) == 0);
	KT_ASSERT(t, attribute_container_register(&a_cont.ac) == 0);
	KT_ASSERT(t, attribute_container_register(&b_cont.ac) == 0);
	KT_ASSERT(t, anon_transport_class_register(&anon) == 0);

	static struct device tgt, other;
	tgt = {};
	other = {};
	tgt.init_name = "kttgt0";
	other.init_name = "ktother";
	tgt.release = other.release = plain_release;
	KT_ASSERT(t, device_register(&tgt) == 0);
	KT_ASSERT(t, device_register(&other) == 0);

	hooks[0] = 0;
	transport_setup_device(&tgt);
	KT_EXPECT_STREQ(t, hooks, "a.setup:kttgt0:made");
	struct device *ca = attribute_container_find_class_device(&a_cont.ac, &tgt);
	struct device *cb = attribute_container_find_class_device(&b_cont.ac, &tgt);
	KT_ASSERT(t, ca && cb);
	KT_EXPECT_STREQ(t, dev_name(ca), "kttgt0");
	KT_EXPECT(t, attribute_container_classdev_to_container(cb) == &b_cont.ac);

	KT_EXPECT_EQ(t, transport_add_device(&tgt), 0);
	KT_EXPECT(t, exists(tgt.kobj.dir_node, "ktxa/kttgt0/speed"));
	KT_EXPECT(t, exists(tgt.kobj.dir_node, "ktxb/kttgt0/speed"));
	KT_EXPECT(t, exists(tgt.kobj.dir_node, "ktxb/kttgt0/statistics/speed"));
	KT_EXPECT(t, exists(a_class.class_.p->subsys.kobj.dir_node, "kttgt0"));
	KT_EXPECT_EQ(t, attribute_container_unregister(&a_cont.ac), -EBUSY);

	hooks[0] = 0;
	transport_configure_device(&tgt);
	KT_EXPECT_STREQ(t, hooks, "a.conf:kttgt0:added b.conf:kttgt0:added anon.conf:kttgt0:none");

	hooks[0] = 0;
	transport_remove_device(&tgt);
	KT_EXPECT_STREQ(t, hooks, "a.rm:kttgt0:added");
	KT_EXPECT(t, !exists(tgt.kobj.dir_node, "ktxa"));
	KT_EXPECT(t, !exists(tgt.kobj.dir_node, "ktxb"));
	transport_destroy_device(&tgt);
	KT_EXPECT(t, attribute_container_find_class_device(&a_cont.ac, &tgt) == nullptr);
	KT_EXPECT(t, attribute_container_find_class_device(&b_cont.ac, &tgt) == nullptr);

	hooks[0] = 0;
	transport_setup_device(&other);
	KT_EXPECT_EQ(t, transport_add_device(&other), 0);
	transport_configure_device(&other);
	transport_remove_device(&other);
	transport_destroy_device(&other);
	KT_EXPECT_STREQ(t, hooks, "");
	KT_EXPECT(t, !exists(other.kobj.dir_node, "ktxa"));

	device_unregister(&other);
	device_unregister(&tgt);
	anon_transport_class_unregister(&anon);
	KT_EXPECT_EQ(t, attribute_container_unregister(&b_cont.ac), 0);
	KT_EXPECT_EQ(t, attribute_container_unregister(&a_cont.ac), 0);
	transport_class_unregister(&b_class);
	transport_class_unregister(&a_class);
}
