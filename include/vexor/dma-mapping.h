/*
 * DMA mappings: the operation table every device's DMA goes through and
 * the coherent allocation calls of drivers.  A device that names no table
 * of its own uses the platform's default, mips_dma_map_ops.
 * FIXME: only the coherent allocation slots are filled so far; streaming
 * mappings come with their first driver.
 */
#pragma once

#include <vexor/device.h>
#include <vexor/gfp.h>
#include <vexor/types.h>

typedef u32 dma_addr_t;

enum dma_data_direction {
	DMA_BIDIRECTIONAL = 0,
	DMA_TO_DEVICE = 1,
	DMA_FROM_DEVICE = 2,
	DMA_NONE = 3,
};

struct page;
struct scatterlist;

/*
 * Sixteen words; a missing alloc or free means the device cannot have
 * coherent memory (the calls below then fail or do nothing).
 *	alloc: the kernel address of a zeroed coherent area of size bytes, its
 *	       bus address in *dma_handle; null on failure.  May sleep when gfp
 *	       allows it.
 *	free:  returns an area from alloc with the same size and both addresses.
 */
struct dma_map_ops {
	void *(*alloc)(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
	void (*free)(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle, unsigned long attrs);
	void *unused_2;
	void *unused_3;
	dma_addr_t (*map_page)(struct device *dev, struct page *page, unsigned long offset, size_t size,
			       enum dma_data_direction dir, unsigned long attrs);
	void (*unmap_page)(struct device *dev, dma_addr_t dma_handle, size_t size, enum dma_data_direction dir,
			   unsigned long attrs);
	int (*map_sg)(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
		      unsigned long attrs);
	void (*unmap_sg)(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
			 unsigned long attrs);
	void (*sync_single_for_cpu)(struct device *dev, dma_addr_t dma_handle, size_t size,
				    enum dma_data_direction dir);
	void (*sync_single_for_device)(struct device *dev, dma_addr_t dma_handle, size_t size,
				       enum dma_data_direction dir);
	void (*sync_sg_for_cpu)(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir);
	void (*sync_sg_for_device)(struct device *dev, struct scatterlist *sg, int nents,
				   enum dma_data_direction dir);
	int (*mapping_error)(struct device *dev, dma_addr_t dma_addr);
	int (*dma_supported)(struct device *dev, u64 mask);
	void *unused_14;
	void *unused_15;
};
static_assert(sizeof(void *) != 4 || sizeof(struct dma_map_ops) == 64, "sixteen words");

#ifdef __cplusplus
extern "C" {
#endif

extern const struct dma_map_ops *mips_dma_map_ops;

void *mips_dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
			      unsigned long attrs);
void mips_dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
			    unsigned long attrs);

#ifdef __cplusplus
}
#endif

static inline const struct dma_map_ops *get_dma_ops(struct device *dev)
{
	if (dev && dev->archdata.dma_ops)
		return dev->archdata.dma_ops;
	return mips_dma_map_ops;
}

static inline void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
				    unsigned long attrs)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);
	if (!ops->alloc)
		return nullptr;
	return ops->alloc(dev, size, dma_handle, gfp, attrs);
}

static inline void dma_free_attrs(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
				  unsigned long attrs)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);
	if (ops->free)
		ops->free(dev, size, vaddr, dma_handle, attrs);
}

static inline void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	return dma_alloc_attrs(dev, size, dma_handle, gfp, 0);
}

static inline void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	dma_free_attrs(dev, size, vaddr, dma_handle, 0);
}
