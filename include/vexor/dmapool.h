/*
 * DMA pools: small, equally sized blocks of coherent DMA memory for one
 * device, carved out of coherent pages, each block with its kernel and its
 * bus address and never crossing the pool's boundary.
 */
#pragma once

#include <vexor/dma-mapping.h>
#include <vexor/gfp.h>
#include <vexor/types.h>

struct device;
struct dma_pool;

#ifdef __cplusplus
extern "C" {
#endif

/* A pool or null (bad size, alignment or boundary; no memory).  May sleep. */
struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				 size_t boundary);
/* Busy blocks are reported and their memory leaked.  May sleep; null is ignored. */
void dma_pool_destroy(struct dma_pool *pool);
/* May sleep only when mem_flags has __GFP_WAIT. */
void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
/* Any context. */
void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma);

/* Destroyed automatically when the device's managed resources are released. */
struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				  size_t allocation);
void dmam_pool_destroy(struct dma_pool *pool);

#ifdef __cplusplus
}
#endif
