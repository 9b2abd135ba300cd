/*
 * The layer common to all object caches: the list of caches and its
 * mutex, the start-up state, creation with merging of compatible caches,
 * destruction, shrinking and the size queries; the kmalloc size classes
 * (the sized caches 128 to 8192 bytes and the lookup table), the large
 * page-block path, and the resizing and clearing operations.
 * The allocation machinery behind each cache is slub.cpp.
 */
#include "slab.h"

#include <vexor/bug.h>
#include <vexor/dump_stack.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/mmzone.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/string.h>

#include <vexor/cpu.h>
#include <vexor/rcupdate.h>

enum slab_state_t slab_state;
DEFINE_MUTEX(slab_mutex);
LIST_HEAD(slab_caches);
struct kmem_cache *kmem_cache;
struct kmem_cache *kmem_cache_node;
bool slab_nomerge;

struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
u8 size_index[24];

namespace {

constexpr int CACHE_LINE_SIZE = 64;
constexpr unsigned long ARCH_SLAB_MINALIGN = 8;

struct kmalloc_info_entry {
	const char *name;
	unsigned long size;
};

/* Only rows 7 to 13 become caches. */
constexpr kmalloc_info_entry kmalloc_info[] = {
	{nullptr, 0},
	{"kmalloc-96", 96},
	{"kmalloc-192", 192},
	{"kmalloc-8", 8},
	{"kmalloc-16", 16},
	{"kmalloc-32", 32},
	{"kmalloc-64", 64},
	{"kmalloc-128", 128},
	{"kmalloc-256", 256},
	{"kmalloc-512", 512},
	{"kmalloc-1024", 1024},
	{"kmalloc-2048", 2048},
	{"kmalloc-4096", 4096},
	{"kmalloc-8192", 8192},
};

inline unsigned long align_up(unsigned long x, unsigned long a)
{
	return (x + a - 1) / a * a;
}

int __init setup_slab_nomerge(char *)
{
	slab_nomerge = true;
	return 1;
}
__setup_param("slab_nomerge", slab_nomerge_opt, setup_slab_nomerge, 0);
__setup_param("slub_nomerge", slub_nomerge_opt, setup_slab_nomerge, 0);

struct kmem_cache *do_kmem_cache_create(const char *name, size_t object_size, size_t align, unsigned long flags,
					void (*ctor)(void *))
{
	struct kmem_cache *s =
		static_cast<struct kmem_cache *>(kmem_cache_zalloc(kmem_cache, GFP_KERNEL));
	if (!s)
		return static_cast<struct kmem_cache *>(ERR_PTR(-ENOMEM));

	s->name = name;
	s->object_size = s->size = static_cast<int>(object_size);
	s->align = static_cast<int>(align);
	s->ctor = ctor;
	int err = __kmem_cache_create(s, flags);
	if (err) {
		kmem_cache_free(kmem_cache, s);
		return static_cast<struct kmem_cache *>(ERR_PTR(err));
	}
	s->refcount = 1;
	list_add(&s->list, &slab_caches);
	return s;
}

} // namespace

int slab_unmergeable(struct kmem_cache *s)
{
	if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE))
		return 1;
	if (s->ctor)
		return 1;
	/* The two boot caches. */
	if (s->refcount < 0)
		return 1;
	return 0;
}

unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size)
{
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned long ralign = CACHE_LINE_SIZE;
		/* Small objects share a line rather than each wasting most of one. */
		while (size <= ralign / 2)
			ralign /= 2;
		align = max(align, ralign);
	}
	if (align < ARCH_SLAB_MINALIGN)
		align = ARCH_SLAB_MINALIGN;
	return align_up(align, sizeof(void *));
}

struct kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags, const char *name,
				  void (*ctor)(void *))
{
	struct kmem_cache *s;

	if (slab_nomerge || (flags & SLAB_NEVER_MERGE))
		return nullptr;
	if (ctor)
		return nullptr;

	size = align_up(size, sizeof(void *));
	align = calculate_alignment(flags, align, size);
	size = align_up(size, align);
	/* A cache about to be debugged must not share with one that is not. */
	flags = kmem_cache_flags(size, flags, name, nullptr);

	list_for_each_entry_reverse(s, &slab_caches, list) {
		if (slab_unmergeable(s))
			continue;
		if (size > static_cast<size_t>(s->size))
			continue;
		/* Debugging flags must agree too, or a debugged creator would lose its checks. */
		if ((flags & (SLAB_MERGE_SAME | SLAB_DEBUG_FLAGS)) != (s->flags & (SLAB_MERGE_SAME | SLAB_DEBUG_FLAGS)))
			continue;
		if ((s->size & ~(align - 1)) != static_cast<size_t>(s->size))
			continue;
		if (static_cast<size_t>(s->size) - size >= sizeof(void *))
			continue;
		return s;
	}
	return nullptr;
}

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
				     void (*ctor)(void *))
{
	struct kmem_cache *s;
	const char *cache_name;
	int err = 0;

	get_online_cpus();
	mutex_lock(&slab_mutex);

	unsigned long cflags = flags & SLAB_CREATE_MASK;
	s = __kmem_cache_alias(name, size, align, cflags, ctor);
	if (s)
		goto out_unlock;

	cache_name = kstrdup_const(name, GFP_KERNEL);
	if (!cache_name) {
		err = -ENOMEM;
		goto out_unlock;
	}
	s = do_kmem_cache_create(cache_name, size, calculate_alignment(cflags, align, size), cflags, ctor);
	if (IS_ERR(s)) {
		err = static_cast<int>(PTR_ERR(s));
		kfree_const(cache_name);
	}

out_unlock:
	mutex_unlock(&slab_mutex);
	put_online_cpus();

	if (err) {
		if (flags & SLAB_PANIC)
			panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
		pr_warn("kmem_cache_create(%s) failed with error %d", name, err);
		dump_stack();
		return nullptr;
	}
	return s;
}

void slab_kmem_cache_release(struct kmem_cache *s)
{
	kfree_const(s->name);
	kmem_cache_free(kmem_cache, s);
}

void kmem_cache_destroy(struct kmem_cache *s)
{
	LIST_HEAD(release);
	bool need_rcu_barrier = false;
	struct kmem_cache *c, *c2;

	get_online_cpus();
	mutex_lock(&slab_mutex);

	s->refcount--;
	if (s->refcount)
		goto out_unlock;

	if (__kmem_cache_shutdown(s) != 0) {
		printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
		dump_stack();
		goto out_unlock;
	}
	list_move(&s->list, &release);
	if (s->flags & SLAB_DESTROY_BY_RCU)
		need_rcu_barrier = true;

out_unlock:
	mutex_unlock(&slab_mutex);
	put_online_cpus();

	/* No slab of the cache may still wait for its grace period when the record goes. */
	if (need_rcu_barrier)
		rcu_barrier();
	/*
	 * The last reference to the sysfs object frees the record; a cache
	 * destroyed before the directory exists keeps its record.
	 */
	list_for_each_entry_safe(c, c2, &release, list) {
		list_del(&c->list);
		sysfs_slab_remove(c);
	}
}

int kmem_cache_shrink(struct kmem_cache *cachep)
{
	get_online_cpus();
	int ret = __kmem_cache_shrink(cachep, false);
	put_online_cpus();
	return ret;
}

unsigned int kmem_cache_size(struct kmem_cache *s)
{
	return static_cast<unsigned int>(s->object_size);
}

bool slab_is_available(void)
{
	return slab_state >= UP;
}

void __init create_boot_cache(struct kmem_cache *s, const char *name, size_t size, unsigned long flags)
{
	s->name = name;
	s->size = s->object_size = static_cast<int>(size);
	s->align = static_cast<int>(calculate_alignment(flags, 128, size));
	int err = __kmem_cache_create(s, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, size, err);
	s->refcount = -1; /* never merged into */
}

struct kmem_cache *__init create_kmalloc_cache(const char *name, size_t size, unsigned long flags)
{
	struct kmem_cache *s = static_cast<struct kmem_cache *>(kmem_cache_zalloc(kmem_cache, 0));

	if (!s)
		panic("Out of memory when creating slab %s\n", name);
	create_boot_cache(s, name, size, flags);
	list_add(&s->list, &slab_caches);
	s->refcount = 1; /* later caches of the same slot size may merge into it */
	return s;
}

void __init create_kmalloc_caches(unsigned long flags)
{
	for (unsigned int i = 0; i < ARRAY_SIZE(size_index); i++)
		size_index[i] = i < 16 ? KMALLOC_SHIFT_LOW : KMALLOC_SHIFT_LOW + 1;

	for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++)
		if (!kmalloc_caches[i])
			kmalloc_caches[i] = create_kmalloc_cache(kmalloc_info[i].name, kmalloc_info[i].size, flags);
	slab_state = UP;
}

struct kmem_cache *kmalloc_slab(size_t size, gfp_t)
{
	return kmalloc_slab_lookup(size);
}

void *kmalloc_order(size_t, gfp_t flags, unsigned int order)
{
	flags |= __GFP_COMP;
	struct page *page = alloc_kmem_pages(flags, order);
	return page ? page_address(page) : nullptr;
}

void *__krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (unlikely(!new_size))
		return ZERO_SIZE_PTR;

	size_t ks = p ? ksize(p) : 0;
	if (ks >= new_size)
		return const_cast<void *>(p);

	void *ret = __kmalloc_track_caller(new_size, flags, reinterpret_cast<unsigned long>(__builtin_return_address(0)));
	if (ret && p)
		memcpy(ret, p, ks);
	return ret;
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (unlikely(!new_size)) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	void *ret = __krealloc(p, new_size, flags);
	if (ret && p != ret)
		kfree(p);
	return ret;
}

void kzfree(const void *p)
{
	if (unlikely(ZERO_OR_NULL_PTR(p)))
		return;
	memset(const_cast<void *>(p), 0, ksize(p));
	kfree(p);
}
