/*
 * In-kernel test of a memory pool over the sized caches: the reserve
 * serves when the underlying allocator fails, and frees refill it.
 */
#include <vexor/ktest.h>
#include <vexor/mempool.h>
#include <vexor/slab.h>

namespace {

void *pool_fail_alloc(gfp_t, void *)
{
	return nullptr;
}

} // namespace

KTEST(mempool, reserve_serves_when_the_allocator_fails, KTEST_STAGE_EARLY)
{
	mempool_t *pool = mempool_create(2, mempool_kmalloc, mempool_kfree, reinterpret_cast<void *>(64UL));
	KT_ASSERT(t, pool != nullptr);
	/* The reserve serves once the allocator fails. */
	pool->alloc = pool_fail_alloc;
	void *a = mempool_alloc(pool, GFP_ATOMIC);
	void *b = mempool_alloc(pool, GFP_ATOMIC);
	KT_EXPECT(t, a && b);
	KT_EXPECT(t, mempool_alloc(pool, GFP_ATOMIC) == nullptr);
	mempool_free(a, pool);
	mempool_free(b, pool);
	KT_EXPECT_EQ(t, pool->curr_nr, 2);
	mempool_destroy(pool);
}
