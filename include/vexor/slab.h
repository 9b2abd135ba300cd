/*
 * The general allocator (blocks of any size from the size caches) and the
 * object caches (blocks of one size, constructed once).
 */
#pragma once

#include <vexor/gfp.h>
#include <vexor/types.h>

#define SLAB_PANIC 0x00040000UL /* stop the system if the cache cannot be created */

struct kmem_cache;

#ifdef __cplusplus
extern "C" {
#endif

void *kmalloc(size_t size, gfp_t flags);
void kfree(const void *ptr);

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
				     void (*ctor)(void *obj));
void *kmem_cache_alloc(struct kmem_cache *cache, gfp_t flags);
void kmem_cache_free(struct kmem_cache *cache, void *obj);

#ifdef __cplusplus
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
