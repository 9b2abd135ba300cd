/*
 * In-kernel tests of the object allocator on the booted kernel's caches
 * and page allocator: the 32-bit slot layouts and slab orders, the fast
 * paths and slab turnover of a private cache, the callers the debugging
 * records keep, the sized caches and the large-block path, resizing and
 * page fragments.  Each test
 * gives back everything it took.
 */
#include <vexor/kallsyms.h>
#include <vexor/ktest.h>
#include <vexor/mmzone.h>
#include <vexor/page-flags.h>
#include <vexor/page_frag.h>
#include <vexor/percpu.h>
#include <vexor/slab.h>
#include <vexor/string.h>

#include "slab.h"

namespace {

struct page *slab_of(const void *obj)
{
	return compound_head(virt_to_page(obj));
}

/* "slub_debug" at boot: every cache carries debugging metadata and none merges. */
bool boot_debugging()
{
	return (kmalloc_caches[7]->flags & SLAB_DEBUG_FLAGS) != 0;
}

/*
 * Callers of the allocator for the caller-record test: each makes a real
 * call (the barrier keeps it out of tail position) and is its own symbol.
 */
__attribute__((noinline)) void *alloc_from_here(struct kmem_cache *s, gfp_t flags)
{
	void *p = kmem_cache_alloc(s, flags);
	barrier();
	return p;
}

__attribute__((noinline)) void cache_free_from_here(struct kmem_cache *s, void *p)
{
	kmem_cache_free(s, p);
	barrier();
}

__attribute__((noinline)) void kfree_from_here(void *p)
{
	kfree(p);
	barrier();
}

/* The start of the function that holds addr, or 0. */
unsigned long function_of(unsigned long addr)
{
	unsigned long size, offset;
	return kallsyms_lookup_size_offset(addr, &size, &offset) ? addr - offset : 0;
}

} // namespace

/*
 * The entry points read their caller and hand it down to the slow paths,
 * which record it: the records must name the function that called the
 * allocator, for a plain and a zeroing allocation and for both frees.
 */
KTEST(slab, caller_records_name_the_allocators_caller, KTEST_STAGE_EARLY)
{
	struct kmem_cache *s = kmem_cache_create("ktest_caller", 100, 0, SLAB_STORE_USER, nullptr);
	KT_ASSERT(t, s != nullptr);
	const unsigned long alloc_fn = reinterpret_cast<unsigned long>(&alloc_from_here);
	const unsigned long cache_free_fn = reinterpret_cast<unsigned long>(&cache_free_from_here);
	const unsigned long kfree_fn = reinterpret_cast<unsigned long>(&kfree_from_here);
	struct {
		gfp_t flags;
		bool by_kfree;
	} cases[] = {{GFP_KERNEL, false}, {GFP_KERNEL, true}, {GFP_KERNEL | __GFP_ZERO, true}};

	for (const auto &c : cases) {
		void *p = alloc_from_here(s, c.flags);
		KT_ASSERT(t, p != nullptr);
		char *meta = static_cast<char *>(p) + (s->offset ? s->offset + sizeof(void *) : static_cast<unsigned long>(s->inuse));
		struct track *tr = reinterpret_cast<struct track *>(meta);
		KT_EXPECT_EQ(t, function_of(tr[0].addr), alloc_fn);
		if (c.by_kfree)
			kfree_from_here(p);
		else
			cache_free_from_here(s, p);
		KT_EXPECT_EQ(t, function_of(tr[1].addr), c.by_kfree ? kfree_fn : cache_free_fn);
	}
	kmem_cache_destroy(s);
}

KTEST(slab, layouts_on_this_processor, KTEST_STAGE_EARLY)
{
	KT_EXPECT(t, slab_is_available());
	/* The test image's locks carry their class for the lock validator. */
	KT_EXPECT_EQ(t, sizeof(struct kmem_cache_node), 32u + (sizeof(spinlock_t) - 4));
	KT_EXPECT_EQ(t, sizeof(struct track), 16u);
	KT_EXPECT_EQ(t, calculate_alignment(SLAB_HWCACHE_ALIGN, 0, 32), 32ul);
	KT_EXPECT_EQ(t, calculate_alignment(SLAB_HWCACHE_ALIGN, 0, 100), 64ul);
	KT_EXPECT_EQ(t, calculate_alignment(0, 0, 5), 8ul);

	static const struct {
		int index, order, objects;
	} want[] = {{7, 0, 32}, {8, 0, 16}, {9, 1, 16}, {10, 2, 16}, {11, 3, 16}, {12, 3, 8}, {13, 3, 4}};
	for (const auto &w : want) {
		struct kmem_cache *s = kmalloc_caches[w.index];
		KT_ASSERT(t, s != nullptr);
		if (boot_debugging())
			continue; /* the metadata changes every slot size */
		KT_EXPECT_EQ(t, oo_order(s->oo), w.order);
		KT_EXPECT_EQ(t, oo_objects(s->oo), w.objects);
	}

	/* Object 100 with red zone, poison and caller records: 4-byte words, 16-byte records. */
	struct kmem_cache *d = kmem_cache_create("ktest_dbg", 100, 0,
						 SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER, nullptr);
	KT_ASSERT(t, d != nullptr);
	KT_EXPECT_EQ(t, d->inuse, 104);
	KT_EXPECT_EQ(t, d->offset, 104);
	KT_EXPECT_EQ(t, d->size, 144);
	void *p = kmem_cache_alloc(d, GFP_KERNEL);
	KT_ASSERT(t, p != nullptr);
	KT_EXPECT_EQ(t, ksize(p), 100u);
	KT_EXPECT_EQ(t, static_cast<u8 *>(p)[100], 0xcc);
	kmem_cache_free(d, p);
	kmem_cache_destroy(d);

	/* 100 and 102 share one 104-byte cache; debugged caches never merge. */
	struct kmem_cache *a = kmem_cache_create("ktest_a", 100, 0, 0, nullptr);
	struct kmem_cache *b = kmem_cache_create("ktest_b", 102, 0, 0, nullptr);
	KT_ASSERT(t, a != nullptr && b != nullptr);
	if (boot_debugging()) {
		KT_EXPECT(t, a != b);
		KT_EXPECT_EQ(t, kmem_cache_size(a), 100u);
	} else {
		KT_EXPECT(t, a == b);
		KT_EXPECT_EQ(t, a->size, 104);
		KT_EXPECT_EQ(t, kmem_cache_size(a), 102u);
	}
	kmem_cache_destroy(a);
	kmem_cache_destroy(b);
}

KTEST(slab, counters_word_layout, KTEST_STAGE_EARLY)
{
	/* The slow paths compare and store the descriptor's word whole; its fields must sit where they say. */
	struct page page = {};
	page.inuse = 0x1234;
	page.objects = 0x2abc;
	page.frozen = 1;
	KT_EXPECT_EQ(t, page.counters, 0x80000000u | (0x2abcu << 16) | 0x1234u);
}

KTEST(slab, turnover_of_a_private_cache, KTEST_STAGE_EARLY)
{
	struct kmem_cache *s = kmem_cache_create("ktest_turn", 128, 0, SLAB_NOMERGE, nullptr);
	KT_ASSERT(t, s != nullptr);
	static void *objs[200];
	for (auto &o : objs) {
		o = kmem_cache_alloc(s, GFP_KERNEL);
		KT_ASSERT(t, o != nullptr);
		memset(o, 0x5c, 128);
	}
	/* 32 objects a slab; with boot-time debugging fewer fit. */
	int per = oo_objects(s->oo);
	if (!boot_debugging())
		KT_EXPECT_EQ(t, per, 32);
	KT_EXPECT(t, slab_of(objs[0]) == slab_of(objs[per - 1]));
	KT_EXPECT(t, slab_of(objs[0]) != slab_of(objs[per]));
	KT_EXPECT_EQ(t, atomic_read(&s->node->nr_slabs), (200 + per - 1) / per);
	/* Free in an order that sends slabs through the partial chain and the node list. */
	for (int i = 0; i < 200; i += 2)
		kmem_cache_free(s, objs[i]);
	for (int i = 1; i < 200; i += 2)
		kmem_cache_free(s, objs[i]);
	KT_EXPECT_EQ(t, kmem_cache_shrink(s), 0);
	KT_EXPECT_EQ(t, atomic_read(&s->node->nr_slabs), 0);
	kmem_cache_destroy(s);
}

KTEST(slab, kmalloc_classes_and_large_blocks, KTEST_STAGE_EARLY)
{
	static const struct {
		size_t size;
		int shift;
	} cases[] = {{1, 7}, {128, 7}, {129, 8}, {192, 8}, {193, 8}, {257, 9}, {4097, 13}, {8192, 13}};
	for (const auto &c : cases) {
		void *p = __kmalloc(c.size, GFP_KERNEL);
		KT_ASSERT(t, p != nullptr);
		KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(p) % 128, 0ul);
		KT_EXPECT(t, slab_of(p)->slab_cache == kmalloc_caches[c.shift]);
		KT_EXPECT_EQ(t, ksize(p), 1u << c.shift);
		kfree(p);
	}
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(__kmalloc(0, GFP_KERNEL)), 16ul);
	kfree(ZERO_SIZE_PTR);

	void *big = __kmalloc(8193, GFP_KERNEL);
	KT_ASSERT(t, big != nullptr);
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(big) % PAGE_SIZE, 0ul);
	KT_EXPECT_EQ(t, ksize(big), 16384u);
	kfree(big);
	KT_EXPECT(t, __kmalloc((4u << 20) + 1, GFP_KERNEL | __GFP_NOWARN) == nullptr);

	char *p = static_cast<char *>(kmalloc(60, GFP_KERNEL));
	KT_ASSERT(t, p != nullptr);
	strcpy(p, "moved");
	KT_EXPECT(t, krealloc(p, 128, GFP_KERNEL) == p);
	char *q = static_cast<char *>(krealloc(p, 3000, GFP_KERNEL));
	KT_ASSERT(t, q != nullptr);
	KT_EXPECT_STREQ(t, q, "moved");
	kzfree(q);
}

KTEST(slab, page_frags, KTEST_STAGE_EARLY)
{
	struct page_frag_cache nc = {};
	char *f = static_cast<char *>(__alloc_page_frag(&nc, 2048, GFP_ATOMIC));
	KT_ASSERT(t, f != nullptr);
	KT_EXPECT(t, f == static_cast<char *>(nc.va) + nc.size - 2048);
	char *g = static_cast<char *>(__alloc_page_frag(&nc, 2048, GFP_ATOMIC));
	KT_EXPECT(t, g == f - 2048);
	__free_page_frag(f);
	__free_page_frag(g);
	/* The cache's own references go with the block. */
	struct page *head = compound_head(virt_to_page(nc.va));
	KT_EXPECT(t, !atomic_sub_and_test(static_cast<int>(nc.pagecnt_bias) - 1, &head->_count));
	__free_pages(head, compound_order(head));
}
