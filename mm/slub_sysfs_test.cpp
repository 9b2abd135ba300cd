/*
 * In-kernel tests of /sys/kernel/slab, read and written the way an open
 * attribute file calls them: the boot caches registered by the initcall,
 * the directory of a cache that comes and goes with it, merged creators
 * as links to one directory, the attribute values of a known cache, the
 * tuning and debugging stores with their refusals, and the call-site and
 * validation files of a cache that keeps caller records.
 */
#include <vexor/errno.h>
#include <vexor/kallsyms.h>
#include <vexor/kernel.h>
#include <vexor/kernfs.h>
#include <vexor/kobject.h>
#include <vexor/ktest.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/sysfs.h>
#include <asm/page.h>

#include "slab.h"

namespace {

/* "slub_debug" at boot: no cache merges and every name is a directory. */
bool boot_debugging()
{
	return (kmalloc_caches[7]->flags & SLAB_DEBUG_FLAGS) != 0;
}

/* The node /sys/kernel/slab/<name> with a reference, or null. */
struct kernfs_node *slab_entry(const char *name)
{
	struct kernfs_node *kernel = kernfs_find_and_get(sysfs_root_kn, "kernel");
	if (!kernel)
		return nullptr;
	struct kernfs_node *slab = kernfs_find_and_get(kernel, "slab");
	kernfs_put(kernel);
	if (!slab)
		return nullptr;
	struct kernfs_node *kn = kernfs_find_and_get(slab, name);
	kernfs_put(slab);
	return kn;
}

bool is_dir(const char *name)
{
	struct kernfs_node *kn = slab_entry(name);
	bool dir = kn && kernfs_type(kn) == KERNFS_DIR;
	if (kn)
		kernfs_put(kn);
	return dir;
}

/* Whether <name> is a link to the directory of cache s. */
bool links_to(const char *name, struct kmem_cache *s)
{
	struct kernfs_node *kn = slab_entry(name);
	bool ok = kn && kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn == s->kobj.dir_node;
	if (kn)
		kernfs_put(kn);
	return ok;
}

/* Calls the show (value null) or store of the cache's attribute file; buf receives the text. */
ssize_t attr_call(struct kmem_cache *s, const char *file, const char *value, char *buf)
{
	struct kernfs_node *kn = kernfs_find_and_get(s->kobj.dir_node, file);
	if (!kn)
		return -ENOENT;
	auto *attr = static_cast<struct attribute *>(kn->priv);
	auto *kobj = static_cast<struct kobject *>(kn->parent->priv);
	const struct sysfs_ops *ops = kobj->ktype->sysfs_ops;
	ssize_t n;
	if (value) {
		n = ops->store(kobj, attr, value, strlen(value));
	} else {
		memset(buf, 0, PAGE_SIZE);
		n = ops->show(kobj, attr, buf);
	}
	kernfs_put(kn);
	return n;
}

struct page_buf {
	char *p = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	~page_buf() { kfree(p); }
};

/* The text of a file, or "" when it cannot be read. */
const char *show(struct kmem_cache *s, const char *file, char *buf)
{
	ssize_t n = attr_call(s, file, nullptr, buf);
	if (n < 0)
		buf[0] = 0;
	return buf;
}

ssize_t store(struct kmem_cache *s, const char *file, const char *value)
{
	return attr_call(s, file, value, nullptr);
}

long show_number(struct kmem_cache *s, const char *file, char *buf)
{
	long v = -1;
	if (attr_call(s, file, nullptr, buf) > 0 && kstrtol(buf, 10, &v))
		v = -1;
	return v;
}

void test_ctor(void *obj)
{
	memset(obj, 0, 8);
}

__attribute__((noinline)) void *sysfs_alloc_site(struct kmem_cache *s)
{
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	barrier();
	return p;
}

} // namespace

/* Caches made before the directory existed were registered by its initcall. */
KTEST(slab_sysfs, boot_caches_and_kmalloc_link, KTEST_STAGE_LATE)
{
	page_buf b;
	KT_ASSERT(t, b.p != nullptr);
	KT_EXPECT_EQ(t, static_cast<int>(slab_state), static_cast<int>(FULL));
	/* The two boot caches never merge: plain directories. */
	KT_EXPECT(t, is_dir("kmem_cache"));
	KT_EXPECT(t, is_dir("kmem_cache_node"));
	struct kmem_cache *k128 = kmalloc_caches[7];
	if (boot_debugging()) {
		KT_EXPECT(t, is_dir("kmalloc-128"));
	} else {
		KT_EXPECT(t, is_dir(":t-0000128"));
		KT_EXPECT(t, links_to("kmalloc-128", k128));
		KT_EXPECT(t, links_to("kmalloc-8192", kmalloc_caches[13]));
	}
	KT_EXPECT_STREQ(t, show(k128, "slab_size", b.p), "128\n");
	KT_EXPECT_EQ(t, show_number(k128, "aliases", b.p), static_cast<long>(k128->refcount - 1));
	KT_EXPECT_STREQ(t, show(kmem_cache, "aliases", b.p), "0\n"); /* refcount -1 reads 0 */
}

/* A private cache's directory, its attribute values, and its removal at destruction. */
KTEST(slab_sysfs, cache_directory_and_values, KTEST_STAGE_LATE)
{
	page_buf b;
	KT_ASSERT(t, b.p != nullptr);
	struct kmem_cache *s = kmem_cache_create("kt_sysfs_plain", 96, 0, SLAB_NOMERGE | SLAB_HWCACHE_ALIGN, nullptr);
	KT_ASSERT(t, s != nullptr);
	KT_EXPECT(t, is_dir("kt_sysfs_plain"));

	static void *objs[40];
	for (auto &o : objs)
		o = kmem_cache_alloc(s, GFP_KERNEL);
	int per = oo_objects(s->oo);
	char want[32];
	struct {
		const char *file;
		long value;
	} const cases[] = {
		{ "slab_size", s->size },
		{ "object_size", 96 },
		{ "objs_per_slab", per },
		{ "order", oo_order(s->oo) },
		{ "align", s->align },
		{ "hwcache_align", 1 },
		{ "reclaim_account", 0 },
		{ "destroy_by_rcu", 0 },
		{ "reserved", 0 },
		{ "aliases", 0 },
		{ "min_partial", static_cast<long>(s->min_partial) },
		{ "cpu_partial", s->cpu_partial },
		{ "slabs", atomic_read(&s->node->nr_slabs) },
		{ "total_objects", atomic_read(&s->node->total_objects) },
		{ "partial", static_cast<long>(s->node->nr_partial) },
	};
	for (const auto &c : cases) {
		snprintf(want, sizeof(want), "%ld\n", c.value);
		KT_EXPECT_STREQ(t, show(s, c.file, b.p), want);
	}
	/* 40 objects of per-slab capacity: every slab counted, all 40 in use. */
	KT_EXPECT_EQ(t, show_number(s, "slabs", b.p), static_cast<long>((40 + per - 1) / per));
	KT_EXPECT_EQ(t, show_number(s, "objects", b.p) >= 40, true);
	KT_EXPECT_EQ(t, show_number(s, "cpu_slabs", b.p) >= 1, true);
	KT_EXPECT_EQ(t, attr_call(s, "ctor", nullptr, b.p), 0);
	KT_EXPECT_EQ(t, attr_call(s, "shrink", nullptr, b.p), 0);
	/* "free(slabs)" over the CPUs' partial chains, then a newline. */
	show(s, "slabs_cpu_partial", b.p);
	KT_EXPECT(t, b.p[0] >= '0' && b.p[0] <= '9' && strchr(b.p, '(') && b.p[strlen(b.p) - 1] == '\n');
	KT_EXPECT_EQ(t, attr_call(s, "alloc_calls", nullptr, b.p), -ENOSYS);
	KT_EXPECT_EQ(t, attr_call(s, "free_calls", nullptr, b.p), -ENOSYS);

	for (auto &o : objs)
		kmem_cache_free(s, o);
	kmem_cache_destroy(s);
	KT_EXPECT(t, slab_entry("kt_sysfs_plain") == nullptr);

	/* A cache with a constructor shows it by symbol; a red-zoned one has a plain directory. */
	s = kmem_cache_create("kt_sysfs_ctor", 64, 0, 0, test_ctor);
	KT_ASSERT(t, s != nullptr);
	KT_EXPECT(t, is_dir("kt_sysfs_ctor"));
	show(s, "ctor", b.p);
	KT_EXPECT(t, strncmp(b.p, "test_ctor", 9) == 0 || strstr(b.p, "test_ctor") != nullptr);
	kmem_cache_destroy(s);
	s = kmem_cache_create("kt_sysfs_rz", 64, 0, SLAB_RED_ZONE, nullptr);
	KT_ASSERT(t, s != nullptr);
	KT_EXPECT(t, is_dir("kt_sysfs_rz"));
	KT_EXPECT_STREQ(t, show(s, "red_zone", b.p), "1\n");
	kmem_cache_destroy(s);
	KT_EXPECT(t, slab_entry("kt_sysfs_rz") == nullptr);
}

/* Three creators of compatible caches share one directory; each name is a link to it. */
KTEST(slab_sysfs, merged_creators_are_links, KTEST_STAGE_LATE)
{
	page_buf b;
	KT_ASSERT(t, b.p != nullptr);
	if (boot_debugging() || slab_nomerge) {
		/* Nothing merges in this boot. */
		return;
	}
	struct kmem_cache *a = kmem_cache_create("kt_alias_a", 1000, 0, 0, nullptr);
	KT_ASSERT(t, a != nullptr);
	int before = a->refcount;
	struct kmem_cache *bb = kmem_cache_create("kt_alias_b", 1000, 0, 0, nullptr);
	struct kmem_cache *c = kmem_cache_create("kt_alias_c", 996, 0, 0, nullptr);
	KT_ASSERT(t, bb == a && c == a);
	KT_EXPECT_EQ(t, a->refcount, before + 2);
	char dir[16];
	snprintf(dir, sizeof(dir), ":t-%07d", a->size);
	KT_EXPECT(t, is_dir(dir));
	KT_EXPECT(t, links_to("kt_alias_a", a));
	KT_EXPECT(t, links_to("kt_alias_b", a));
	KT_EXPECT(t, links_to("kt_alias_c", a));
	KT_EXPECT_EQ(t, show_number(a, "aliases", b.p), static_cast<long>(before + 1));
	/* Tracing one creator's objects would trace the others': refused. */
	KT_EXPECT_EQ(t, store(a, "trace", "1"), -EINVAL);

	kmem_cache_destroy(c);
	kmem_cache_destroy(bb);
	KT_EXPECT(t, is_dir(dir));
	KT_EXPECT_EQ(t, show_number(a, "aliases", b.p), static_cast<long>(before - 1));
	bool last = a->refcount == 1;
	kmem_cache_destroy(a);
	if (last)
		KT_EXPECT(t, !is_dir(dir));
}

/* The tuning and debugging stores, with their bounds and refusals. */
KTEST(slab_sysfs, stores_and_refusals, KTEST_STAGE_LATE)
{
	page_buf b;
	KT_ASSERT(t, b.p != nullptr);
	struct kmem_cache *s = kmem_cache_create("kt_sysfs_knobs", 128, 0, SLAB_NOMERGE, nullptr);
	KT_ASSERT(t, s != nullptr);

	struct {
		const char *file, *value;
		ssize_t ret;
		const char *after; /* null: not read back */
	} const cases[] = {
		{ "min_partial", "20", 2, "10\n" },
		{ "min_partial", "1", 1, "5\n" },
		{ "min_partial", "7\n", 2, "7\n" },
		{ "min_partial", "x", -EINVAL, "7\n" },
		{ "order", "4", -EINVAL, nullptr }, /* above the largest slab order, 3 */
		{ "order", "abc", -EINVAL, nullptr },
		{ "order", "1", 1, "1\n" },
		{ "cpu_partial", "3", 1, "3\n" },
		{ "reclaim_account", "1", 1, "1\n" },
		{ "reclaim_account", "0", 1, "0\n" },
		{ "shrink", "0", -EINVAL, nullptr },
		{ "validate", "0", -EINVAL, nullptr },
		{ "validate", "1", 1, nullptr },
		{ "slab_size", "1", -EIO, nullptr }, /* no store routine */
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(t, store(s, c.file, c.value), c.ret);
		if (c.after)
			KT_EXPECT_STREQ(t, show(s, c.file, b.p), c.after);
	}
	/* The new order is for new slabs: an order-1 slab holds 64 objects of 128 bytes. */
	KT_EXPECT_STREQ(t, show(s, "objs_per_slab", b.p), "64\n");

	/* The layout may change only while the cache has no slabs. */
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	KT_ASSERT(t, p != nullptr);
	KT_EXPECT_EQ(t, store(s, "poison", "1"), -EBUSY);
	KT_EXPECT_EQ(t, store(s, "red_zone", "1"), -EBUSY);
	KT_EXPECT_EQ(t, store(s, "store_user", "1"), -EBUSY);
	KT_EXPECT_EQ(t, store(s, "validate", "1"), 1);
	kmem_cache_free(s, p);
	KT_EXPECT_EQ(t, store(s, "shrink", "1"), 1);
	KT_EXPECT_EQ(t, show_number(s, "slabs", b.p), 0L);
	int plain_size = s->size;
	KT_EXPECT_EQ(t, store(s, "poison", "1"), 1);
	KT_EXPECT_STREQ(t, show(s, "poison", b.p), "1\n");
	KT_EXPECT_EQ(t, s->offset, 128); /* the free pointer moved out of the poisoned object */
	KT_EXPECT_EQ(t, store(s, "cpu_partial", "2"), -EINVAL); /* a debugged cache keeps no chains */
	KT_EXPECT_EQ(t, store(s, "cpu_partial", "0"), 1);
	KT_EXPECT_EQ(t, store(s, "poison", "0"), 1);
	KT_EXPECT_EQ(t, s->size, plain_size);
	KT_EXPECT_EQ(t, store(s, "sanity_checks", "1"), 1);
	KT_EXPECT_STREQ(t, show(s, "sanity_checks", b.p), "1\n");
	KT_EXPECT_EQ(t, store(s, "trace", "0"), 1); /* one creator: allowed */
	/* Objects allocated and freed under the switched flags pass the checks. */
	p = kmem_cache_alloc(s, GFP_KERNEL);
	KT_ASSERT(t, p != nullptr);
	KT_EXPECT_EQ(t, store(s, "validate", "1"), 1);
	kmem_cache_free(s, p);
	KT_EXPECT_EQ(t, store(s, "sanity_checks", "0"), 1);
	kmem_cache_destroy(s);
	KT_EXPECT(t, slab_entry("kt_sysfs_knobs") == nullptr);

	/* An order whose slab could not hold one object is refused and the layout kept. */
	s = kmem_cache_create("kt_sysfs_big", 5000, 0, SLAB_NOMERGE, nullptr);
	KT_ASSERT(t, s != nullptr);
	int order = oo_order(s->oo), objects = oo_objects(s->oo);
	KT_EXPECT(t, order >= 1);
	KT_EXPECT_EQ(t, store(s, "order", "0"), -EINVAL);
	KT_EXPECT_EQ(t, oo_order(s->oo), order);
	KT_EXPECT_EQ(t, oo_objects(s->oo), objects);
	p = kmem_cache_alloc(s, GFP_KERNEL);
	KT_EXPECT(t, p != nullptr);
	kmem_cache_free(s, p);
	kmem_cache_destroy(s);
}

/* A cache with caller records lists its allocation sites and validates its slabs. */
KTEST(slab_sysfs, call_sites_and_validation, KTEST_STAGE_LATE)
{
	page_buf b;
	KT_ASSERT(t, b.p != nullptr);
	struct kmem_cache *s = kmem_cache_create("kt_sysfs_user", 100, 0, SLAB_STORE_USER, nullptr);
	KT_ASSERT(t, s != nullptr);
	KT_EXPECT_STREQ(t, show(s, "alloc_calls", b.p), "No data\n");
	KT_EXPECT_STREQ(t, show(s, "store_user", b.p), "1\n");

	void *objs[3];
	for (auto &o : objs) {
		o = sysfs_alloc_site(s);
		KT_ASSERT(t, o != nullptr);
	}
	/* One line: count, the caller as symbol+offset, ages and pid. */
	show(s, "alloc_calls", b.p);
	KT_EXPECT(t, strncmp(b.p, "      3 ", 8) == 0);
	KT_EXPECT(t, strstr(b.p, "sysfs_alloc_site") != nullptr);
	KT_EXPECT(t, strstr(b.p, " age=") != nullptr && strstr(b.p, " pid=") != nullptr);
	KT_EXPECT_EQ(t, static_cast<int>(strchr(b.p, '\n') - b.p + 1), static_cast<int>(strlen(b.p)));
	/* Allocated objects were never freed: their free records are empty. */
	show(s, "free_calls", b.p);
	KT_EXPECT(t, strncmp(b.p, "      3 <not-available>", 23) == 0);

	/* Validation walks the partial and full lists and finds them consistent. */
	KT_EXPECT_EQ(t, store(s, "validate", "1\n"), 2);
	for (auto &o : objs)
		kmem_cache_free(s, o);
	KT_EXPECT_EQ(t, store(s, "validate", "1"), 1);
	kmem_cache_destroy(s);
}

/*
 * A directory name already taken fails the creation; the creator then
 * frees the record once, so the next two caches get records of their own.
 */
KTEST(slab_sysfs, taken_name_fails_the_creation_cleanly, KTEST_STAGE_LATE)
{
	page_buf b;
	KT_ASSERT(t, b.p != nullptr);
	struct kmem_cache *first = kmem_cache_create("kt_sysfs_dup", 72, 0, SLAB_NOMERGE, nullptr);
	KT_ASSERT(t, first != nullptr);
	KT_EXPECT(t, kmem_cache_create("kt_sysfs_dup", 72, 0, SLAB_NOMERGE, nullptr) == nullptr);
	/* The first cache keeps its directory and files. */
	KT_EXPECT(t, is_dir("kt_sysfs_dup"));
	KT_EXPECT_STREQ(t, show(first, "object_size", b.p), "72\n");
	struct kmem_cache *x = kmem_cache_create("kt_sysfs_dup_x", 72, 0, SLAB_NOMERGE, nullptr);
	struct kmem_cache *y = kmem_cache_create("kt_sysfs_dup_y", 72, 0, SLAB_NOMERGE, nullptr);
	KT_ASSERT(t, x != nullptr && y != nullptr);
	KT_EXPECT(t, x != y);
	KT_EXPECT(t, x->name != y->name);
	KT_EXPECT(t, is_dir("kt_sysfs_dup_x") && is_dir("kt_sysfs_dup_y"));
	kmem_cache_destroy(y);
	kmem_cache_destroy(x);
	kmem_cache_destroy(first);
	KT_EXPECT(t, slab_entry("kt_sysfs_dup") == nullptr);
}
