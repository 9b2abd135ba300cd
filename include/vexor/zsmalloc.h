/*
 * zsmalloc: dense storage of many small objects (up to one page), such as
 * compressed pages.  Callers get an opaque handle and map it to reach the
 * object; between map and unmap the object stays put, the caller stays on
 * its CPU and must not sleep, and each CPU maps one object at a time.
 */
#pragma once

#include <vexor/gfp.h>
#include <vexor/types.h>

struct zs_pool;

enum zs_mapmode {
	ZS_MM_RW = 0,   /* read the object and write it back */
	ZS_MM_RO = 1,   /* read only: nothing is written back */
	ZS_MM_WO = 2,   /* write only: the old contents are not read */
};

#ifdef __cplusplus
extern "C" {
#endif

extern int zs_size_classes;

/* A pool or null.  May sleep. */
struct zs_pool *zs_create_pool(const char *name, gfp_t flags);
/* Every object must have been freed: zspages still in use are leaked. */
void zs_destroy_pool(struct zs_pool *pool);

/* A handle, or 0 for size 0, above 4096 or out of memory. */
unsigned long zs_malloc(struct zs_pool *pool, size_t size);
/* A 0 handle is ignored. */
void zs_free(struct zs_pool *pool, unsigned long handle);

/* Not in interrupt context, not with a 0 handle. */
void *zs_map_object(struct zs_pool *pool, unsigned long handle, enum zs_mapmode mm);
void zs_unmap_object(struct zs_pool *pool, unsigned long handle);

unsigned long zs_get_total_pages(struct zs_pool *pool);
/* Moves objects out of almost-empty zspages; returns how many moved.  May sleep. */
unsigned long zs_compact(struct zs_pool *pool);

#ifdef __cplusplus
}
#endif
