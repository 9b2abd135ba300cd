/*
 * The object allocator's own records, shared by the common cache layer
 * (slab_common.cpp) and the allocation machinery (slub.cpp): the cache
 * record with its per-CPU and per-node parts, the start-up state, the list
 * of caches and its mutex, and the operations each file offers the other.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/irqflags.h>
#include <vexor/kobject.h>
#include <vexor/list.h>
#include <vexor/mutex.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/types.h>

/* Set by the layout computation: the object bytes themselves are poisoned. */
#define OBJECT_POISON 0x80000000UL

/* Bits kmem_cache_create keeps. */
#define SLAB_CREATE_MASK 0x00AF6D00UL
/* Any of these sends every operation down the slow, checking paths. */
#define SLAB_DEBUG_FLAGS (SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE)
#define SLAB_NEVER_MERGE (SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_DESTROY_BY_RCU | SLAB_TRACE | \
			  SLAB_NOMERGE)
#define SLAB_MERGE_SAME (SLAB_DMA | SLAB_RECLAIM_ACCOUNT)

/* One CPU's part of a cache; changed only by that CPU. */
struct kmem_cache_cpu {
	void **freelist;     /* objects this CPU hands out without touching the slab */
	unsigned long tid;   /* +1 at every change of freelist; starts at the CPU number */
	struct page *page;   /* the active slab (frozen), or none */
	struct page *partial; /* chain of frozen partial slabs, linked through page->next */
};

/*
 * The node's part.  list_lock (interrupts off) guards nr_partial, partial
 * and full; nr_slabs and total_objects are atomic.
 */
struct kmem_cache_node {
	spinlock_t list_lock;
	unsigned long nr_partial;
	struct list_head partial;
	atomic_t nr_slabs;
	atomic_t total_objects;
	struct list_head full; /* only with SLAB_STORE_USER */
};

/* Slab order in bits 16-31, objects per slab in bits 0-15. */
struct kmem_cache_order_objects {
	u32 x;
};

/*
 * A cache.  slab_mutex guards list, refcount and the merge bookkeeping;
 * the layout fields are written at creation only.
 */
struct kmem_cache {
	struct kmem_cache_cpu *cpu_slab; /* per-CPU pointer */
	unsigned long flags;
	unsigned long min_partial;
	int size;        /* slot size: the stride between objects */
	int object_size; /* the creators' largest request */
	int offset;      /* of the free pointer inside a slot */
	int cpu_partial; /* free objects kept on a CPU's partial chain */
	struct kmem_cache_order_objects oo;
	struct kmem_cache_order_objects max;
	struct kmem_cache_order_objects min;
	gfp_t allocflags;
	int refcount; /* creators; -1 for the two boot caches */
	void (*ctor)(void *obj);
	int inuse; /* end of the object proper and its red zone */
	int align;
	int reserved;
	const char *name;
	struct list_head list;
	struct kobject kobj; /* the directory in /sys/kernel/slab; its release frees the record */
	struct kmem_cache_node *node;
};

enum slab_state_t {
	DOWN = 0,    /* nothing exists */
	PARTIAL = 1, /* the node cache exists */
	UP = 3,      /* the kmalloc caches exist */
	FULL = 4,    /* the sysfs directory exists */
};

/* Allocation tracking record: two after each object of a SLAB_STORE_USER cache. */
struct track {
	unsigned long addr; /* 0: no record */
	int cpu;
	int pid;
	unsigned long when;
};

#ifdef __cplusplus
extern "C" {
#endif

extern enum slab_state_t slab_state;
extern struct mutex slab_mutex;
extern struct list_head slab_caches;
extern struct kmem_cache *kmem_cache;
extern struct kmem_cache *kmem_cache_node;
extern bool slab_nomerge;
/* Cache index for sizes 1 to 192 in steps of 8: entry (size - 1) / 8. */
extern u8 size_index[24];

unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size);
struct kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags, const char *name,
				  void (*ctor)(void *));
void create_boot_cache(struct kmem_cache *s, const char *name, size_t size, unsigned long flags);
struct kmem_cache *create_kmalloc_cache(const char *name, size_t size, unsigned long flags);
void create_kmalloc_caches(unsigned long flags);
struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
void slab_kmem_cache_release(struct kmem_cache *s);
/* 1 when no other cache may ever be merged into s. */
int slab_unmergeable(struct kmem_cache *s);

/* /sys/kernel/slab (slub_sysfs.cpp); add and alias run under slab_mutex. */
[[nodiscard]] int sysfs_slab_add(struct kmem_cache *s);
[[nodiscard]] int sysfs_slab_alias(struct kmem_cache *s, const char *name);
/* After slab_mutex is released; drops the reference that frees the record. */
void sysfs_slab_remove(struct kmem_cache *s);

/* The allocation machinery's side (slub.cpp). */
[[nodiscard]] int __kmem_cache_create(struct kmem_cache *s, unsigned long flags);
struct kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align, unsigned long flags,
				      void (*ctor)(void *));
[[nodiscard]] int __kmem_cache_shutdown(struct kmem_cache *s);
int __kmem_cache_shrink(struct kmem_cache *s, bool deactivate);
unsigned long kmem_cache_flags(unsigned long object_size, unsigned long flags, const char *name,
			       void (*ctor)(void *));

#ifdef __cplusplus
}
#endif

/*
 * The sized cache for 1 to 8192 bytes, or the zero-size pointer for 0:
 * kmalloc_slab's lookup, inline for the allocation fast path.
 */
static __always_inline struct kmem_cache *kmalloc_slab_lookup(size_t size)
{
	/* 1 to 192 in one unsigned compare: size 0 wraps around. */
	if (likely(size - 1 < 192))
		return kmalloc_caches[size_index[(size - 1) / 8]];
	if (!size)
		return static_cast<struct kmem_cache *>(ZERO_SIZE_PTR);
	return kmalloc_caches[8 * static_cast<int>(sizeof(unsigned long)) - __builtin_clzl(size - 1)];
}

/*
 * The commit of the per-CPU fast paths (slub.cpp lists what they rely
 * on): with interrupts off, if c's free list is still head and its tid
 * still tid, stores new_head as the list and tid + 1 as the tid.  False,
 * with nothing stored, when either changed since the caller read them.
 */
static __always_inline bool this_cpu_slab_commit(struct kmem_cache_cpu *c, void *head, unsigned long tid,
						 void *new_head)
{
	unsigned long flags;

	local_irq_save(flags);
	bool done = c->freelist == head && c->tid == tid;
	if (done) {
		c->freelist = static_cast<void **>(new_head);
		c->tid = tid + 1;
	}
	local_irq_restore(flags);
	return done;
}

static inline int oo_order(struct kmem_cache_order_objects x)
{
	return static_cast<int>(x.x >> 16);
}

static inline int oo_objects(struct kmem_cache_order_objects x)
{
	return static_cast<int>(x.x & 0xffff);
}
