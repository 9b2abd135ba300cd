/*
 * Memory pools: each pool keeps min_nr elements in reserve for the
 * moment the underlying allocator fails, so that I/O that frees memory
 * can always make progress.  An allocation tries the allocator without
 * sleeping or I/O first, then the reserve, then the allocator with the
 * caller's full flags, and last sleeps until an element is freed back.
 * Relies on the slab and page allocators for the provided callbacks and
 * on wait queues and the scheduler's I/O-wait sleep.
 */
#include <vexor/mempool.h>

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/jiffies.h>
#include <vexor/mmzone.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <asm/barrier.h>

namespace {

/* Largest element count whose pointer array size fits the allocators' size argument. */
constexpr int MEMPOOL_MAX_NR = 0x3fffffff;

/* Called with pool->lock held. */
void add_element(mempool_t *pool, void *element)
{
	BUG_ON(pool->curr_nr >= pool->min_nr);
	pool->elements[pool->curr_nr++] = element;
}

void *remove_element(mempool_t *pool)
{
	BUG_ON(pool->curr_nr <= 0);
	return pool->elements[--pool->curr_nr];
}

} // namespace

void mempool_destroy(mempool_t *pool)
{
	while (pool->curr_nr) {
		void *element = remove_element(pool);
		pool->free(element, pool->pool_data);
	}
	kfree(pool->elements);
	kfree(pool);
}

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
	return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, -1);
}

mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data,
			       gfp_t gfp_mask, int)
{
	if (min_nr < 0 || min_nr > MEMPOOL_MAX_NR)
		return nullptr;
	mempool_t *pool = static_cast<mempool_t *>(kzalloc(sizeof(*pool), gfp_mask));
	if (!pool)
		return nullptr;
	pool->elements = static_cast<void **>(kmalloc(static_cast<size_t>(min_nr) * sizeof(void *), gfp_mask));
	if (!pool->elements) {
		kfree(pool);
		return nullptr;
	}
	spin_lock_init(&pool->lock);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	init_waitqueue_head(&pool->wait);
	pool->alloc = alloc_fn;
	pool->free = free_fn;

	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(gfp_mask, pool->pool_data);
		if (unlikely(!element)) {
			mempool_destroy(pool);
			return nullptr;
		}
		add_element(pool, element);
	}
	return pool;
}

int mempool_resize(mempool_t *pool, int new_min_nr)
{
	unsigned long flags;

	BUG_ON(new_min_nr <= 0);
	cond_resched();

	spin_lock_irqsave(&pool->lock, flags);
	if (new_min_nr <= pool->min_nr) {
		while (new_min_nr < pool->curr_nr) {
			void *element = remove_element(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			spin_lock_irqsave(&pool->lock, flags);
		}
		pool->min_nr = new_min_nr;
		spin_unlock_irqrestore(&pool->lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&pool->lock, flags);

	if (new_min_nr > MEMPOOL_MAX_NR)
		return -ENOMEM;
	void **new_elements = static_cast<void **>(kmalloc(static_cast<size_t>(new_min_nr) * sizeof(void *), GFP_KERNEL));
	if (!new_elements)
		return -ENOMEM;

	spin_lock_irqsave(&pool->lock, flags);
	if (unlikely(new_min_nr <= pool->min_nr)) {
		/* Raced with another resize: keep what it made. */
		spin_unlock_irqrestore(&pool->lock, flags);
		kfree(new_elements);
		return 0;
	}
	for (int i = 0; i < pool->curr_nr; i++)
		new_elements[i] = pool->elements[i];
	kfree(pool->elements);
	pool->elements = new_elements;
	pool->min_nr = new_min_nr;

	while (pool->curr_nr < pool->min_nr) {
		spin_unlock_irqrestore(&pool->lock, flags);
		void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
		if (!element)
			return 0; /* short until frees refill it */
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->curr_nr < pool->min_nr) {
			add_element(pool, element);
		} else {
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			return 0;
		}
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	return 0;
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	unsigned long flags;

	if (gfp_mask & __GFP_WAIT)
		cond_resched();

	/* The reserve is the fallback: the allocator must not dig into the emergency pools or retry. */
	gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	gfp_t gfp_temp = gfp_mask & ~(__GFP_WAIT | __GFP_IO);

	for (;;) {
		void *element = pool->alloc(gfp_temp, pool->pool_data);
		if (likely(element))
			return element;

		spin_lock_irqsave(&pool->lock, flags);
		if (likely(pool->curr_nr)) {
			element = remove_element(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			/* Pairs with the read barrier in mempool_free's unlocked test. */
			smp_wmb();
			return element;
		}

		if (gfp_temp != gfp_mask) {
			spin_unlock_irqrestore(&pool->lock, flags);
			gfp_temp = gfp_mask;
			continue;
		}
		if (!(gfp_mask & __GFP_WAIT)) {
			spin_unlock_irqrestore(&pool->lock, flags);
			return nullptr;
		}

		/* Queued before the lock goes, so a free in between still wakes us. */
		DEFINE_WAIT(wait);
		prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock_irqrestore(&pool->lock, flags);
		io_schedule_timeout(5 * HZ);
		finish_wait(&pool->wait, &wait);
	}
}

void mempool_free(void *element, mempool_t *pool)
{
	unsigned long flags;

	if (unlikely(!element))
		return;

	/* Pairs with the write barrier after an allocation took the last reserve element. */
	smp_rmb();
	if (unlikely(pool->curr_nr < pool->min_nr)) {
		spin_lock_irqsave(&pool->lock, flags);
		if (likely(pool->curr_nr < pool->min_nr)) {
			add_element(pool, element);
			spin_unlock_irqrestore(&pool->lock, flags);
			wake_up(&pool->wait);
			return;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
	}
	pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc(static_cast<struct kmem_cache *>(pool_data), gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free(static_cast<struct kmem_cache *>(pool_data), element);
}

void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data)
{
	return kmalloc(reinterpret_cast<size_t>(pool_data), gfp_mask);
}

void mempool_kfree(void *element, void *)
{
	kfree(element);
}

void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
	return alloc_pages(gfp_mask, static_cast<unsigned int>(reinterpret_cast<unsigned long>(pool_data)));
}

void mempool_free_pages(void *element, void *pool_data)
{
	__free_pages(static_cast<struct page *>(element), static_cast<unsigned int>(reinterpret_cast<unsigned long>(pool_data)));
}
