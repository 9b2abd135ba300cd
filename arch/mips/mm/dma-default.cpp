/*
 * Default DMA operations of the platform.  Bus masters see physical memory
 * directly (bus address = physical address) but nothing keeps the caches
 * coherent with them, so a coherent area is ordinary pages, zeroed, written
 * back and invalidated from the data cache, and then used through their
 * uncached KSEG1 alias.
 * FIXME: the dedicated uncached window with its region list, the streaming
 * mappings and the non-coherent allocations come with their first driver;
 * until then coherent areas must lie in the low 512 MiB that KSEG1 reaches.
 */
#include <vexor/dma-mapping.h>

#include <vexor/mmzone.h>
#include <vexor/printk.h>
#include <vexor/string.h>
#include <asm/cacheflush.h>
#include <asm/page.h>

namespace {

constexpr unsigned long KSEG1_BASE = 0xa0000000UL;
constexpr unsigned long KSEG1_SIZE = 0x20000000UL;

unsigned int size_order(size_t size)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

/* DMA allocations never wake the OOM killer, and every page is reachable. */
gfp_t massage_gfp_flags(gfp_t gfp)
{
	return (gfp & ~(__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32)) | __GFP_NORETRY;
}

constexpr dma_map_ops mips_default_dma_map_ops = {
	.alloc = mips_dma_alloc_coherent,
	.free = mips_dma_free_coherent,
};

} // namespace

const struct dma_map_ops *mips_dma_map_ops = &mips_default_dma_map_ops;

void *mips_dma_alloc_coherent(struct device *, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long)
{
	unsigned int order = size_order(size);
	struct page *page = alloc_pages(massage_gfp_flags(gfp), order);
	if (!page)
		return nullptr;

	void *cached = page_address(page);
	unsigned long phys = __pa(cached);
	if (phys + (PAGE_SIZE << order) > KSEG1_SIZE) {
		__free_pages(page, order);
		return nullptr;
	}
	memset(cached, 0, size);
	*dma_handle = static_cast<dma_addr_t>(phys);
	_dma_cache_wback_inv(reinterpret_cast<unsigned long>(cached), size);
	return reinterpret_cast<void *>(phys + KSEG1_BASE);
}

void mips_dma_free_coherent(struct device *, size_t size, void *vaddr, dma_addr_t, unsigned long)
{
	unsigned long addr = reinterpret_cast<unsigned long>(vaddr);

	vtrl_inv_prefetch(0, 0);
	if (addr < KSEG1_BASE || addr - KSEG1_BASE >= KSEG1_SIZE) {
		printk(KERN_ERR "%s: invalid VA %p\n", __func__, vaddr);
		return;
	}
	free_pages(addr - KSEG1_BASE + PAGE_OFFSET, size_order(size));
}
