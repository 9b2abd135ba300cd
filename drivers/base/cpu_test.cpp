/*
 * In-kernel tests of the CPU devices: /sys/devices/system/cpu with both
 * CPUs, the root lists, the topology directories, a CPU bus that binds
 * no driver, the container bus asking its device before going offline,
 * and (run by name) CPU 1 taken down and up through its online file.
 */
#include "base.h"

#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/kernfs.h>
#include <vexor/ktest.h>
#include <vexor/string.h>
#include <asm/page.h>

namespace {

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

bool has_dir(struct device *dev, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.dir_node, name);
	kernfs_put(kn);
	return kn != nullptr;
}

/* A file inside a subdirectory of the device, read through its kernfs node's attribute. */
ssize_t read_sub(struct device *dev, const char *dir, const char *name)
{
	struct kernfs_node *d = kernfs_find_and_get(dev->kobj.dir_node, dir);
	if (!d)
		return -ENOENT;
	struct kernfs_node *kn = kernfs_find_and_get(d, name);
	kernfs_put(d);
	if (!kn)
		return -ENOENT;
	auto *a = container_of(static_cast<struct attribute *>(kn->priv), struct device_attribute, attr);
	kernfs_put(kn);
	memset(pagebuf, 0, sizeof(pagebuf));
	return a->show(dev, a, pagebuf);
}

int probes;

int count_probe(struct device *)
{
	probes++;
	return 0;
}

struct device_driver cpu_grabber = { .name = "ktcpugrab", .probe = count_probe };

int container_offlines;

int ask_container(struct container_dev *)
{
	container_offlines++;
	return -EBUSY;
}

void plain_release(struct device *) {}

} // namespace

/*
 * Both CPUs have devices under the cpu bus's root, whose lists read
 * "0-1" with nothing offline or isolated; each CPU has its topology
 * directory and no cache directory.  A driver on the cpu bus binds
 * nothing.  A container device's own offline callback decides.
 */
KTEST(cpu_dev, system_cpu_layout_and_buses, KTEST_STAGE_LATE)
{
	struct device *root = cpu_subsys.dev_root;
	KT_ASSERT(t, root);
	struct {
		const char *file, *text;
	} const cases[] = {
		{ "online", "0-1\n" }, { "possible", "0-1\n" }, { "present", "0-1\n" },
		{ "kernel_max", "1\n" }, { "offline", "\n" }, { "isolated", "\n" },
	};
	for (const auto &c : cases)
		if (read_file(root, c.file) < 0 || strcmp(pagebuf, c.text))
			ktest_fail(t, __FILE__, __LINE__, "%s reads \"%s\"", c.file, pagebuf);

	for (unsigned int cpu = 0; cpu < 2; cpu++) {
		struct device *dev = get_cpu_device(cpu);
		KT_ASSERT(t, dev);
		KT_EXPECT(t, dev->kobj.parent == &root->kobj);
		char name[8];
		snprintf(name, sizeof(name), "cpu%u", cpu);
		KT_EXPECT_STREQ(t, dev_name(dev), name);
		KT_EXPECT(t, cpu_is_hotpluggable(cpu));
		KT_EXPECT(t, read_file(dev, "online") == 2);
		KT_EXPECT_STREQ(t, pagebuf, "1\n");
		KT_EXPECT(t, read_sub(dev, "topology", "thread_siblings_list") > 0);
		KT_EXPECT(t, read_sub(dev, "topology", "core_id") > 0);
		KT_EXPECT(t, !has_dir(dev, "cache"));
	}
	KT_EXPECT(t, get_cpu_device(2) == nullptr);

	probes = 0;
	cpu_grabber.bus = &cpu_subsys;
	KT_ASSERT(t, driver_register(&cpu_grabber) == 0);
	KT_EXPECT_EQ(t, probes, 0);
	KT_EXPECT(t, get_cpu_device(0)->driver == nullptr);
	driver_unregister(&cpu_grabber);

	static struct container_dev box;
	box = {};
	box.dev.init_name = "ktbox";
	box.dev.bus = &container_subsys;
	box.dev.release = plain_release;
	box.offline = ask_container;
	KT_ASSERT(t, device_register(&box.dev) == 0);
	KT_EXPECT(t, box.dev.kobj.parent == &container_subsys.dev_root->kobj);
	container_offlines = 0;
	KT_EXPECT_EQ(t, device_offline(&box.dev), -EBUSY);
	KT_EXPECT_EQ(t, container_offlines, 1);
	KT_EXPECT(t, !box.dev.offline);
	device_unregister(&box.dev);
}

/*
 * Writing 0 to cpu1's online file takes CPU 1 down: the lists follow and
 * its topology directory goes; writing 1 brings it back with the
 * directory.
 */
KTEST_MANUAL(cpu_dev, cpu1_offline_and_online_through_its_file, KTEST_STAGE_LATE)
{
	struct device *cpu1 = get_cpu_device(1);
	KT_ASSERT(t, cpu1 && cpu_online(1));
	KT_EXPECT_EQ(t, write_file(cpu1, "online", "0\n"), 2);
	KT_EXPECT(t, !cpu_online(1));
	KT_EXPECT(t, read_file(cpu_subsys.dev_root, "offline") == 2);
	KT_EXPECT_STREQ(t, pagebuf, "1\n");
	KT_EXPECT(t, read_file(cpu_subsys.dev_root, "online") == 2);
	KT_EXPECT_STREQ(t, pagebuf, "0\n");
	KT_EXPECT(t, !has_dir(cpu1, "topology"));
	KT_EXPECT(t, read_file(cpu1, "online") == 2);
	KT_EXPECT_STREQ(t, pagebuf, "0\n");

	KT_EXPECT_EQ(t, write_file(cpu1, "online", "1\n"), 2);
	KT_EXPECT(t, cpu_online(1));
	KT_EXPECT(t, has_dir(cpu1, "topology"));
	KT_EXPECT(t, read_file(cpu_subsys.dev_root, "offline") == 1);
	KT_EXPECT_STREQ(t, pagebuf, "\n");
}
