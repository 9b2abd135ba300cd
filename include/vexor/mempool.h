/*
 * Memory pools: a reserve of pre-allocated elements that guarantees
 * forward progress on the I/O path.  An allocation tries the underlying
 * allocator first, then the reserve, and last sleeps until an element
 * comes back.  Callbacks over a slab cache, fixed-size kmalloc and pages
 * of a fixed order are provided.
 */
#pragma once

#include <vexor/gfp.h>
#include <vexor/spinlock.h>
#include <vexor/types.h>
#include <vexor/wait.h>

struct kmem_cache;
struct page;

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

/* lock (interrupts off) guards min_nr, curr_nr and elements; 0 <= curr_nr <= min_nr. */
typedef struct mempool_s {
	spinlock_t lock;
	int min_nr;
	int curr_nr;
	void **elements; /* a stack: curr_nr is the top */
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	struct waitqueue_head wait;
} mempool_t;

#ifdef __cplusplus
extern "C" {
#endif

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data);
mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data,
			       gfp_t gfp_mask, int node_id);
[[nodiscard]] int mempool_resize(mempool_t *pool, int new_min_nr);
void mempool_destroy(mempool_t *pool);
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool_t *pool);

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);

#ifdef __cplusplus
}
#endif
