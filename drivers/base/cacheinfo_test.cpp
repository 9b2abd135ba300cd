/*
 * In-kernel tests of the CPU cache directories: none exist on this
 * processor, and caches a test describes get their index directories with
 * only the files that have a value, level-1 caches private and the others
 * shared by the online CPUs until a CPU's leaves are freed.
 */
#include "base.h"

#include <vexor/cacheinfo.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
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

char pagebuf[PAGE_SIZE];

/* The text of cpuN/cache/<index>/<file>, or "" when it is not there. */
const char *cache_file(unsigned int cpu, unsigned int index, const char *file)
{
	pagebuf[0] = 0;
	struct device *cpu_dev = get_cpu_device(cpu);
	char dir[32];
	snprintf(dir, sizeof(dir), "cache/index%u", index);
	struct kernfs_node *index_kn = cpu_dev ? walk(cpu_dev->kobj.dir_node, dir) : nullptr;
	if (!index_kn)
		return pagebuf;
	struct kernfs_node *kn = kernfs_find_and_get(index_kn, file);
	if (kn) {
		auto *kobj = static_cast<struct kobject *>(index_kn->priv);
		auto *attr = static_cast<struct attribute *>(kn->priv);
		memset(pagebuf, 0, sizeof(pagebuf));
		if (kobj->ktype->sysfs_ops->show(kobj, attr, pagebuf) < 0)
			pagebuf[0] = 0;
		kernfs_put(kn);
	}
	kernfs_put(index_kn);
	return pagebuf;
}

/* Three leaves: a private data cache, a shared unified one, and a bare level-3 entry. */
int three_levels(unsigned int cpu)
{
	struct cpu_cacheinfo *ci = get_cpu_cacheinfo(cpu);
	ci->num_levels = 3;
	ci->num_leaves = 3;
	return 0;
}

int three_leaves(unsigned int cpu)
{
	struct cacheinfo *l = get_cpu_cacheinfo(cpu)->info_list;
	l[0].type = CACHE_TYPE_DATA;
	l[0].level = 1;
	l[0].coherency_line_size = 32;
	l[0].number_of_sets = 256;
	l[0].ways_of_associativity = 4;
	l[0].size = 32768;
	l[0].attributes = CACHE_WRITE_BACK | CACHE_READ_ALLOCATE;
	l[1].type = CACHE_TYPE_UNIFIED;
	l[1].level = 2;
	l[1].coherency_line_size = 64;
	l[1].number_of_sets = 512;
	l[1].ways_of_associativity = 8;
	l[1].physical_line_partition = 1;
	l[1].size = 262144;
	l[1].attributes = CACHE_WRITE_THROUGH | CACHE_READ_ALLOCATE | CACHE_WRITE_ALLOCATE;
	l[2].level = 3;
	return 0;
}

} // namespace

KTEST(cacheinfo, no_cache_directory_on_this_processor, KTEST_STAGE_LATE)
{
	struct device *cpu0 = get_cpu_device(0);
	KT_ASSERT(t, cpu0);
	KT_EXPECT(t, !exists(cpu0->kobj.dir_node, "cache"));
	cpu_maps_update_begin();
	KT_EXPECT_EQ(t, detect_cache_attributes(0), -ENOENT);
	KT_EXPECT_EQ(t, cache_add_dev(0), -ENOENT);
	cpu_maps_update_done();
	KT_EXPECT(t, get_cpu_cacheinfo(0)->info_list == nullptr);
}

/*
 * Described caches: every file of a leaf with its format, the files of
 * values that are missing left out, the level-1 cache private and the
 * level-2 one shared by the online CPUs; freeing one CPU's leaves takes it
 * out of the others' maps, and removal leaves no directory.
 */
KTEST(cacheinfo, described_caches_show_their_files_and_sharing, KTEST_STAGE_LATE)
{
	ktest_init_cache_level = three_levels;
	ktest_populate_cache_leaves = three_leaves;
	unsigned int cpu, cpus = 0;
	cpu_maps_update_begin();
	for_each_online_cpu(cpu) {
		KT_EXPECT_EQ(t, detect_cache_attributes(cpu), 0);
		KT_EXPECT_EQ(t, cache_add_dev(cpu), 0);
		cpus++;
	}
	cpu_maps_update_done();
	ktest_init_cache_level = nullptr;
	ktest_populate_cache_leaves = nullptr;

	static const struct {
		unsigned int index;
		const char *file, *text;
	} rows[] = {
		{ 0, "type", "Data\n" },
		{ 0, "level", "1\n" },
		{ 0, "coherency_line_size", "32\n" },
		{ 0, "number_of_sets", "256\n" },
		{ 0, "ways_of_associativity", "4\n" },
		{ 0, "size", "32K\n" },
		{ 0, "allocation_policy", "ReadAllocate\n" },
		{ 0, "write_policy", "WriteBack\n" },
		{ 0, "shared_cpu_list", "0\n" },
		{ 0, "shared_cpu_map", "1\n" },
		{ 0, "physical_line_partition", "" },
		{ 1, "type", "Unified\n" },
		{ 1, "size", "256K\n" },
		{ 1, "allocation_policy", "ReadWriteAllocate\n" },
		{ 1, "write_policy", "WriteThrough\n" },
		{ 1, "physical_line_partition", "1\n" },
		{ 2, "level", "3\n" },
		{ 2, "type", "" },
		{ 2, "size", "" },
		{ 2, "ways_of_associativity", "" },
		{ 2, "write_policy", "" },
	};
	for (const auto &r : rows)
		if (strcmp(cache_file(0, r.index, r.file), r.text) != 0)
			ktest_fail(t, __FILE__, __LINE__, "index%u/%s: \"%s\"", r.index, r.file, pagebuf);

	if (cpus == 2) {
		KT_EXPECT_STREQ(t, cache_file(0, 1, "shared_cpu_list"), "0-1\n");
		KT_EXPECT_STREQ(t, cache_file(1, 1, "shared_cpu_list"), "0-1\n");
		KT_EXPECT_STREQ(t, cache_file(1, 0, "shared_cpu_list"), "1\n");
		cpu_maps_update_begin();
		cache_remove_dev(0);
		free_cache_attributes(0);
		cpu_maps_update_done();
		KT_EXPECT_STREQ(t, cache_file(1, 1, "shared_cpu_list"), "1\n");
	}

	cpu_maps_update_begin();
	for_each_online_cpu(cpu) {
		cache_remove_dev(cpu);
		free_cache_attributes(cpu);
	}
	cpu_maps_update_done();
	for_each_online_cpu(cpu)
		KT_EXPECT(t, !exists(get_cpu_device(cpu)->kobj.dir_node, "cache"));
}
