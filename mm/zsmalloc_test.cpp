/*
 * zsmalloc on the real page allocator: objects of every size class
 * written and read back through their mappings (in place and across page
 * ends), the read-only mapping that writes nothing back, freeing and
 * reuse, the huge class, the report of a pool destroyed with live objects,
 * and compaction keeping every object's contents.
 */
#include <vexor/ktest.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/zsmalloc.h>
#include <asm/page.h>

namespace {

constexpr unsigned int MAX_OBJS = 256;  /* a zspage holds at most 4 pages of 64-byte objects */

u8 pattern(unsigned int obj, unsigned int byte, size_t size)
{
	return static_cast<u8>(obj * 31 + byte * 7 + size);
}

void fill(struct zs_pool *pool, unsigned long handle, unsigned int obj, size_t size)
{
	u8 *p = static_cast<u8 *>(zs_map_object(pool, handle, ZS_MM_WO));
	for (unsigned int i = 0; i < size; i++)
		p[i] = pattern(obj, i, size);
	zs_unmap_object(pool, handle);
}

bool intact(struct zs_pool *pool, unsigned long handle, unsigned int obj, size_t size)
{
	const u8 *p = static_cast<const u8 *>(zs_map_object(pool, handle, ZS_MM_RO));
	bool ok = true;
	for (unsigned int i = 0; i < size && ok; i++)
		ok = p[i] == pattern(obj, i, size);
	zs_unmap_object(pool, handle);
	return ok;
}

struct handles {
	unsigned long *h = static_cast<unsigned long *>(kmalloc(MAX_OBJS * sizeof(unsigned long), GFP_KERNEL));
	~handles() { kfree(h); }
};

} // namespace

KTEST(zsmalloc, sizes_outside_the_classes_are_refused, KTEST_STAGE_LATE)
{
	KT_EXPECT_EQ(t, zs_size_classes, 253);
	struct zs_pool *pool = zs_create_pool("zst-refuse", GFP_KERNEL);
	KT_ASSERT(t, pool);
	KT_EXPECT_EQ(t, zs_malloc(pool, 0), 0ul);
	KT_EXPECT_EQ(t, zs_malloc(pool, 4097), 0ul);
	KT_EXPECT_EQ(t, zs_get_total_pages(pool), 0ul);
	zs_destroy_pool(pool);
}

/*
 * One full zspage of the largest object of every class: each object keeps
 * its own bytes, whether it is reached in place or across a page end, and
 * freeing them all gives every page back.
 */
KTEST(zsmalloc, every_class_keeps_its_objects, KTEST_STAGE_LATE)
{
	handles hs;
	KT_ASSERT(t, hs.h);
	struct zs_pool *pool = zs_create_pool("zst-classes", GFP_KERNEL);
	KT_ASSERT(t, pool);

	for (unsigned int cls = 0; cls < 253; cls++) {
		size_t class_size = 64 + 16 * cls;
		size_t size = class_size - 4;
		/* A whole zspage's worth, whatever its page count: up to 4 pages. */
		unsigned int n = static_cast<unsigned int>(4 * PAGE_SIZE / class_size);
		if (n > MAX_OBJS)
			n = MAX_OBJS;
		for (unsigned int i = 0; i < n; i++) {
			hs.h[i] = zs_malloc(pool, size);
			KT_ASSERT(t, hs.h[i]);
			fill(pool, hs.h[i], i, size);
		}
		for (unsigned int i = 0; i < n; i++)
			if (!intact(pool, hs.h[i], i, size))
				ktest_fail(t, __FILE__, __LINE__, "class %u object %u changed", cls, i);
		for (unsigned int i = 0; i < n; i++)
			zs_free(pool, hs.h[i]);
		KT_EXPECT_EQ(t, zs_get_total_pages(pool), 0ul);
	}
	zs_destroy_pool(pool);
}

KTEST(zsmalloc, small_and_huge_objects_find_their_class, KTEST_STAGE_LATE)
{
	handles hs;
	KT_ASSERT(t, hs.h);
	struct zs_pool *pool = zs_create_pool("zst-small", GFP_KERNEL);
	KT_ASSERT(t, pool);

	/* 60 bytes and the handle word make 64: one page holds 64 of them. */
	for (unsigned int i = 0; i < 64; i++)
		KT_ASSERT(t, hs.h[i] = zs_malloc(pool, 60));
	KT_EXPECT_EQ(t, zs_get_total_pages(pool), 1ul);
	unsigned long extra = zs_malloc(pool, 60);
	KT_EXPECT_EQ(t, zs_get_total_pages(pool), 2ul);
	/* Freeing the only object of a zspage returns its page. */
	zs_free(pool, extra);
	KT_EXPECT_EQ(t, zs_get_total_pages(pool), 1ul);

	/* A freed object's place is taken by the next allocation. */
	void *where = zs_map_object(pool, hs.h[10], ZS_MM_RO);
	zs_unmap_object(pool, hs.h[10]);
	zs_free(pool, hs.h[10]);
	hs.h[10] = zs_malloc(pool, 50);
	KT_ASSERT(t, hs.h[10]);
	KT_EXPECT(t, zs_map_object(pool, hs.h[10], ZS_MM_RO) == where);
	zs_unmap_object(pool, hs.h[10]);
	KT_EXPECT_EQ(t, zs_get_total_pages(pool), 1ul);
	for (unsigned int i = 0; i < 64; i++)
		zs_free(pool, hs.h[i]);
	zs_free(pool, 0);

	/* 4092 bytes land in the huge class: the object is the whole page. */
	unsigned long huge = zs_malloc(pool, 4092);
	unsigned long whole = zs_malloc(pool, 4096);
	KT_ASSERT(t, huge && whole);
	KT_EXPECT_EQ(t, zs_get_total_pages(pool), 2ul);
	const unsigned long both[] = { huge, whole };
	for (unsigned long h : both) {
		void *p = zs_map_object(pool, h, ZS_MM_WO);
		KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(p) & (PAGE_SIZE - 1), 0ul);
		memset(p, 0xc3, 4096);
		zs_unmap_object(pool, h);
	}
	const u8 *p = static_cast<const u8 *>(zs_map_object(pool, whole, ZS_MM_RO));
	KT_EXPECT(t, p[0] == 0xc3 && p[4095] == 0xc3);
	zs_unmap_object(pool, whole);
	zs_free(pool, huge);
	zs_free(pool, whole);
	KT_EXPECT_EQ(t, zs_get_total_pages(pool), 0ul);
	zs_destroy_pool(pool);
}

/*
 * 204-byte objects use 208-byte slots in two-page zspages of 39; the 20th
 * (offset 3952) straddles the page end and is reached through the copy
 * buffer: a read-only mapping writes nothing back, a read-write one does.
 */
KTEST(zsmalloc, straddling_object_is_written_back_unless_read_only, KTEST_STAGE_LATE)
{
	handles hs;
	KT_ASSERT(t, hs.h);
	struct zs_pool *pool = zs_create_pool("zst-straddle", GFP_KERNEL);
	KT_ASSERT(t, pool);
	for (unsigned int i = 0; i < 20; i++) {
		KT_ASSERT(t, hs.h[i] = zs_malloc(pool, 204));
		fill(pool, hs.h[i], i, 204);
	}
	KT_EXPECT_EQ(t, zs_get_total_pages(pool), 2ul);
	unsigned long h = hs.h[19];

	u8 *p = static_cast<u8 *>(zs_map_object(pool, h, ZS_MM_RO));
	memset(p, 0, 204);
	zs_unmap_object(pool, h);
	KT_EXPECT(t, intact(pool, h, 19, 204));

	p = static_cast<u8 *>(zs_map_object(pool, h, ZS_MM_RW));
	p[0] ^= 0xff;
	p[203] ^= 0xff;
	zs_unmap_object(pool, h);
	p = static_cast<u8 *>(zs_map_object(pool, h, ZS_MM_RO));
	KT_EXPECT_EQ(t, p[0], static_cast<u8>(pattern(19, 0, 204) ^ 0xff));
	KT_EXPECT_EQ(t, p[203], static_cast<u8>(pattern(19, 203, 204) ^ 0xff));
	KT_EXPECT_EQ(t, p[100], pattern(19, 100, 204));
	zs_unmap_object(pool, h);
	/* The neighbours on both pages are untouched. */
	KT_EXPECT(t, intact(pool, hs.h[18], 18, 204));
	for (unsigned int i = 0; i < 20; i++)
		zs_free(pool, hs.h[i]);
	zs_destroy_pool(pool);
}

/*
 * Two zspages of 39 slots: the first keeps 9 objects (almost empty), the
 * second 30 with 9 free (almost full).  Compaction moves the 9 over and
 * frees the first zspage; every handle still maps to its own bytes.
 */
KTEST(zsmalloc, compaction_empties_a_zspage_and_keeps_contents, KTEST_STAGE_LATE)
{
	handles hs;
	KT_ASSERT(t, hs.h);
	struct zs_pool *pool = zs_create_pool("zst-compact", GFP_KERNEL);
	KT_ASSERT(t, pool);
	for (unsigned int i = 0; i < 78; i++) {
		KT_ASSERT(t, hs.h[i] = zs_malloc(pool, 204));
		fill(pool, hs.h[i], i, 204);
	}
	KT_EXPECT_EQ(t, zs_get_total_pages(pool), 4ul);
	for (unsigned int i = 0; i < 30; i++) {
		zs_free(pool, hs.h[i]);
		hs.h[i] = 0;
	}
	for (unsigned int i = 39; i < 48; i++) {
		zs_free(pool, hs.h[i]);
		hs.h[i] = 0;
	}

	KT_EXPECT_EQ(t, zs_compact(pool), 9ul);
	KT_EXPECT_EQ(t, zs_get_total_pages(pool), 2ul);
	for (unsigned int i = 0; i < 78; i++)
		if (hs.h[i] && !intact(pool, hs.h[i], i, 204))
			ktest_fail(t, __FILE__, __LINE__, "object %u changed", i);
	/* Nothing is left to move. */
	KT_EXPECT_EQ(t, zs_compact(pool), 0ul);
	for (unsigned int i = 0; i < 78; i++)
		zs_free(pool, hs.h[i]);
	KT_EXPECT_EQ(t, zs_get_total_pages(pool), 0ul);
	zs_destroy_pool(pool);
}

KTEST(zsmalloc, destroying_a_pool_with_live_objects_reports_the_class, KTEST_STAGE_LATE)
{
	struct zs_pool *pool = zs_create_pool("zst-live", GFP_KERNEL);
	KT_ASSERT(t, pool);
	/* 100 bytes and the handle: the 112-byte class, one object of 73 is almost empty. */
	KT_ASSERT(t, zs_malloc(pool, 100));
	zs_destroy_pool(pool);
	KT_EXPECT(t, ktest_log_contains("Freeing non-empty class with size 112b, fullness group 1"));
}
