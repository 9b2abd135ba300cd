/*
 * The object allocator: caches of objects of one size carved from blocks
 * of pages (kmem_cache_*), and the general allocator of blocks of any size
 * (kmalloc and friends) built on seven sized caches and, above 8192 bytes,
 * on compound page blocks.  The cache record and its per-CPU and per-node
 * parts are private to mm/ (mm/slab.h).
 */
#pragma once

#include <vexor/gfp.h>
#include <vexor/types.h>

/* Cache flags a creator may pass (the rest are dropped at creation). */
#define SLAB_SANITY_CHECKS   0x00000100UL /* check every free */
#define SLAB_RED_ZONE        0x00000400UL /* guard bytes after each object */
#define SLAB_POISON          0x00000800UL /* fill free objects with poison bytes */
#define SLAB_HWCACHE_ALIGN   0x00002000UL /* align objects to the cache line */
#define SLAB_DMA             0x00004000UL /* slab pages from the DMA zone */
#define SLAB_STORE_USER      0x00010000UL /* record the last allocating and freeing caller */
#define SLAB_RECLAIM_ACCOUNT 0x00020000UL /* slab pages count as reclaimable */
#define SLAB_PANIC           0x00040000UL /* stop the system if the cache cannot be created */
#define SLAB_DESTROY_BY_RCU  0x00080000UL /* slab pages go back only after a grace period */
#define SLAB_TRACE           0x00200000UL /* log every allocation and free */
#define SLAB_NOMERGE         0x00800000UL /* never share the cache with another creator */

/* The pointer handed out for a request of 0 bytes: not NULL, never dereferenced. */
#define ZERO_SIZE_PTR (reinterpret_cast<void *>(16))
#define ZERO_OR_NULL_PTR(x) (reinterpret_cast<unsigned long>(x) <= reinterpret_cast<unsigned long>(ZERO_SIZE_PTR))

/* The largest slab-served kmalloc size and its cache index (8192 bytes). */
#define KMALLOC_SHIFT_HIGH 13
#define KMALLOC_SHIFT_LOW  7
#define KMALLOC_MAX_CACHE_SIZE (1UL << KMALLOC_SHIFT_HIGH)
#define KMALLOC_MIN_SIZE (1UL << KMALLOC_SHIFT_LOW)

struct kmem_cache;

#ifdef __cplusplus
extern "C" {
#endif

/* Indexed by the base-2 logarithm of the size class; 7 to 13 exist. */
extern struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
				     void (*ctor)(void *obj));
void kmem_cache_destroy(struct kmem_cache *cache);
int kmem_cache_shrink(struct kmem_cache *cache);
unsigned int kmem_cache_size(struct kmem_cache *cache);
bool slab_is_available(void);

void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags);
void kmem_cache_free(struct kmem_cache *cache, void *obj);

void *__kmalloc(size_t size, gfp_t flags);
void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller);
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);
void kfree(const void *ptr);
void kzfree(const void *ptr);
#ifdef VEXOR_HOST_TEST
/* Host tests stand in for kmalloc with functions of their own. */
void *kmalloc(size_t size, gfp_t flags);
#endif
size_t ksize(const void *ptr);
void *__krealloc(const void *ptr, size_t new_size, gfp_t flags);
void *krealloc(const void *ptr, size_t new_size, gfp_t flags);

void kmem_cache_init(void);
void kmem_cache_init_late(void);

#ifdef __cplusplus
}
#endif

/*
 * A size known when the caller is built picks its cache (or the page
 * order) there; any other size goes through the lookup of __kmalloc.
 */
#ifndef VEXOR_HOST_TEST
static __always_inline void *kmalloc(size_t size, gfp_t flags)
{
	if (__builtin_constant_p(size)) {
		if (size > KMALLOC_MAX_CACHE_SIZE) {
			/* The largest class is two pages: blocks above it come in pages. */
			unsigned int order = 0;
			while (((KMALLOC_MAX_CACHE_SIZE / 2) << order) < size)
				order++;
			return kmalloc_order(size, flags, order);
		}
		if (!size)
			return ZERO_SIZE_PTR;
		unsigned int index = KMALLOC_SHIFT_LOW;
		while ((1UL << index) < size)
			index++;
		return kmem_cache_alloc(kmalloc_caches[index], flags);
	}
	return __kmalloc(size, flags);
}
#endif

static inline void *kzalloc(size_t size, gfp_t flags)
{
	return kmalloc(size, flags | __GFP_ZERO);
}

static inline void *kmem_cache_zalloc(struct kmem_cache *cache, gfp_t flags)
{
	return kmem_cache_alloc(cache, flags | __GFP_ZERO);
}
