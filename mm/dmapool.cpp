/*
 * DMA pools.  A pool hands out blocks of one size from coherent pages of
 * its device; the free blocks of a page are chained through their first
 * word, which holds the offset of the next free block.  Blocks are laid
 * out so that none crosses a multiple of the pool's boundary.  Pages that
 * become idle stay in the pool until it is destroyed.  Every device with
 * pools shows them in its read-only "pools" file.
 *
 * Relies on the device's DMA operations for coherent pages, the general
 * allocator for the records and the driver core for the attribute file
 * and managed resources.
 */
#include <vexor/dmapool.h>

#include <vexor/bug.h>
#include <vexor/device.h>
#include <vexor/kernel.h>
#include <vexor/list.h>
#include <vexor/mutex.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <asm/page.h>

/* Locks: lock (interrupts disabled) guards page_list and every page's
 * in_use, offset and free chain; pools_lock guards the pools link. */
struct dma_pool {
	struct list_head page_list;
	spinlock_t lock;
	size_t size;
	struct device *dev;
	size_t allocation;
	size_t boundary;
	char name[32];
	struct list_head pools;
};

/* One coherent page (allocation bytes) of a pool. */
struct dma_page {
	struct list_head page_list;
	void *vaddr;
	dma_addr_t dma;
	unsigned int in_use;
	unsigned int offset;            /* first free block; >= allocation: full */
};
static_assert(sizeof(void *) != 4 || sizeof(struct dma_page) == 24, "24-byte page record");

/* Reports through the device when the pool has one. */
#define pool_err(pool, fmt, ...)                                               \
	do {                                                                   \
		if ((pool)->dev)                                               \
			dev_err((pool)->dev, fmt, ##__VA_ARGS__);              \
		else                                                           \
			printk(KERN_ERR fmt, ##__VA_ARGS__);                   \
	} while (0)

namespace {

/* Every device's pool list. */
constinit DEFINE_MUTEX(pools_lock);
/* Serialises pool creation and destruction with the "pools" file's creation and removal. */
constinit DEFINE_MUTEX(pools_reg_lock);

constexpr bool is_power_of_2(size_t n)
{
	return n != 0 && (n & (n - 1)) == 0;
}

ssize_t pools_show(struct device *dev, struct device_attribute *, char *buf)
{
	size_t size = PAGE_SIZE;
	char *next = buf;
	int temp = scnprintf(next, size, "poolinfo - 0.1\n");
	size -= temp;
	next += temp;

	mutex_lock(&pools_lock);
	dma_pool *pool;
	list_for_each_entry(pool, &dev->dma_pools, pools) {
		unsigned int pages = 0;
		unsigned int blocks = 0;
		unsigned long flags;

		spin_lock_irqsave(&pool->lock, flags);
		dma_page *page;
		list_for_each_entry(page, &pool->page_list, page_list) {
			pages++;
			blocks += page->in_use;
		}
		spin_unlock_irqrestore(&pool->lock, flags);

		temp = scnprintf(next, size, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
				 pages * (pool->allocation / pool->size), pool->size, pages);
		size -= temp;
		next += temp;
	}
	mutex_unlock(&pools_lock);
	return static_cast<ssize_t>(PAGE_SIZE - size);
}

constinit struct device_attribute dev_attr_pools = __ATTR_RO(pools);

void pool_initialise_page(dma_pool *pool, dma_page *page)
{
	unsigned int offset = 0;
	unsigned int next_boundary = static_cast<unsigned int>(pool->boundary);
	unsigned int size = static_cast<unsigned int>(pool->size);

	do {
		unsigned int next = offset + size;
		/* A block ending on the boundary is skipped too: the chain stays simple. */
		if (unlikely(next + size >= next_boundary)) {
			next = next_boundary;
			next_boundary += static_cast<unsigned int>(pool->boundary);
		}
		*reinterpret_cast<unsigned int *>(static_cast<char *>(page->vaddr) + offset) = next;
		offset = next;
	} while (offset < pool->allocation);
}

dma_page *pool_alloc_page(dma_pool *pool, gfp_t mem_flags)
{
	auto *page = static_cast<dma_page *>(kmalloc(sizeof(dma_page), mem_flags));
	if (!page)
		return nullptr;
	page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, mem_flags);
	if (!page->vaddr) {
		kfree(page);
		return nullptr;
	}
	pool_initialise_page(pool, page);
	page->in_use = 0;
	page->offset = 0;
	return page;
}

/* Called with pool->lock held. */
dma_page *first_page_with_room(dma_pool *pool)
{
	dma_page *page;
	list_for_each_entry(page, &pool->page_list, page_list)
		if (page->offset < pool->allocation)
			return page;
	return nullptr;
}

/* Called with pool->lock held. */
dma_page *pool_find_page(dma_pool *pool, dma_addr_t dma)
{
	dma_page *page;
	list_for_each_entry(page, &pool->page_list, page_list)
		if (dma >= page->dma && dma - page->dma < pool->allocation)
			return page;
	return nullptr;
}

} // namespace

struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				 size_t boundary)
{
	if (align == 0)
		align = 1;
	else if (!is_power_of_2(align))
		return nullptr;

	if (size == 0)
		return nullptr;
	if (size < 4)
		size = 4;
	if (size % align)
		size = (size + align - 1) & ~(align - 1);

	size_t allocation = size > PAGE_SIZE ? size : PAGE_SIZE;
	if (!boundary)
		boundary = allocation;
	else if (boundary < size || !is_power_of_2(boundary))
		return nullptr;

	auto *retval = static_cast<dma_pool *>(kmalloc(sizeof(dma_pool), GFP_KERNEL));
	if (!retval)
		return nullptr;
	strlcpy(retval->name, name, sizeof(retval->name));
	retval->dev = dev;
	INIT_LIST_HEAD(&retval->page_list);
	spin_lock_init(&retval->lock);
	retval->size = size;
	retval->boundary = boundary;
	retval->allocation = allocation;
	INIT_LIST_HEAD(&retval->pools);

	mutex_lock(&pools_reg_lock);
	mutex_lock(&pools_lock);
	bool empty = list_empty(&dev->dma_pools);
	list_add(&retval->pools, &dev->dma_pools);
	mutex_unlock(&pools_lock);
	if (empty && device_create_file(dev, &dev_attr_pools)) {
		mutex_lock(&pools_lock);
		list_del(&retval->pools);
		mutex_unlock(&pools_lock);
		mutex_unlock(&pools_reg_lock);
		kfree(retval);
		return nullptr;
	}
	mutex_unlock(&pools_reg_lock);
	return retval;
}

void dma_pool_destroy(struct dma_pool *pool)
{
	if (unlikely(!pool))
		return;

	mutex_lock(&pools_reg_lock);
	mutex_lock(&pools_lock);
	list_del(&pool->pools);
	bool empty = pool->dev && list_empty(&pool->dev->dma_pools);
	mutex_unlock(&pools_lock);
	if (empty)
		device_remove_file(pool->dev, &dev_attr_pools);
	mutex_unlock(&pools_reg_lock);

	while (!list_empty(&pool->page_list)) {
		dma_page *page = list_first_entry(&pool->page_list, dma_page, page_list);
		if (page->in_use)
			/* The device may still write there: leak the memory rather than reuse it. */
			pool_err(pool, "dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
		else
			dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
		list_del(&page->page_list);
		kfree(page);
	}
	kfree(pool);
}

void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	unsigned long flags;

	if (mem_flags & __GFP_WAIT)
		cond_resched();

	spin_lock_irqsave(&pool->lock, flags);
	dma_page *page = first_page_with_room(pool);
	if (!page) {
		/* Coherent pages are allocated without the pool lock. */
		spin_unlock_irqrestore(&pool->lock, flags);
		page = pool_alloc_page(pool, mem_flags);
		if (!page)
			return nullptr;
		spin_lock_irqsave(&pool->lock, flags);
		list_add(&page->page_list, &pool->page_list);
	}

	page->in_use++;
	unsigned int offset = page->offset;
	char *block = static_cast<char *>(page->vaddr) + offset;
	page->offset = *reinterpret_cast<unsigned int *>(block);
	*handle = page->dma + offset;
	spin_unlock_irqrestore(&pool->lock, flags);
	return block;
}

void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	unsigned long flags;

	spin_lock_irqsave(&pool->lock, flags);
	dma_page *page = pool_find_page(pool, dma);
	if (!page) {
		spin_unlock_irqrestore(&pool->lock, flags);
		pool_err(pool, "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr,
			 static_cast<unsigned long>(dma));
		return;
	}

	unsigned int offset = static_cast<unsigned int>(static_cast<char *>(vaddr) - static_cast<char *>(page->vaddr));
	page->in_use--;
	*static_cast<unsigned int *>(vaddr) = page->offset;
	page->offset = offset;
	spin_unlock_irqrestore(&pool->lock, flags);
}

namespace {

void dmam_pool_release(struct device *, void *res)
{
	dma_pool_destroy(*static_cast<dma_pool **>(res));
}

int dmam_pool_match(struct device *, void *res, void *match_data)
{
	return *static_cast<dma_pool **>(res) == match_data;
}

} // namespace

struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				  size_t allocation)
{
	auto **ptr = static_cast<dma_pool **>(devres_alloc(dmam_pool_release, sizeof(dma_pool *), GFP_KERNEL));
	if (!ptr)
		return nullptr;
	dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
	if (pool)
		devres_add(dev, ptr);
	else
		devres_free(ptr);
	return pool;
}

void dmam_pool_destroy(struct dma_pool *pool)
{
	struct device *dev = pool->dev;

	if (devres_release(dev, dmam_pool_release, dmam_pool_match, pool))
		warn_slowpath_null("mm/dmapool", __LINE__);
}
