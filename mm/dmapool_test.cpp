/*
 * DMA pools on the platform's coherent memory: block layout with the
 * alignment and boundary rules, reuse of freed blocks, the reports for a
 * foreign bus address and for busy pages at destruction, the device's
 * "pools" file and the managed form.
 */
#include <vexor/device.h>
#include <vexor/kernel.h>
#include <vexor/dmapool.h>
#include <vexor/ktest.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <asm/page.h>

namespace {

/* A registered device on the test's stack: its "pools" file lives in its sysfs directory. */
struct test_device {
	struct device dev = {};
	explicit test_device(const char *name)
	{
		dev.init_name = name;
		dev.release = [](struct device *) {};
		if (device_register(&dev))
			printk(KERN_ERR "dmapool test: %s not registered\n", name);
	}
	~test_device() { device_unregister(&dev); }
};

/* The device's "pools" file, or an empty string when it has none. */
const char *read_pools(struct device *dev, char *page)
{
	struct device_attribute *attr = device_find_file(dev, "pools");
	page[0] = 0;
	if (attr) {
		ssize_t n = attr->show(dev, attr, page);
		page[n] = 0;
	}
	return page;
}

/* Bus address of a block: coherent memory is the uncached alias of its pages. */
dma_addr_t bus_of(void *vaddr)
{
	return static_cast<dma_addr_t>(reinterpret_cast<unsigned long>(vaddr) - 0xa0000000UL);
}

} // namespace

KTEST(dmapool, create_checks_size_alignment_and_boundary, KTEST_STAGE_LATE)
{
	test_device td("dmapool-create");
	struct {
		size_t size, align, boundary;
		bool ok;
	} const cases[] = {
		{ 10, 8, 0, true },       /* rounded up to 16 */
		{ 0, 8, 0, false },       /* no size */
		{ 16, 3, 0, false },      /* alignment not a power of two */
		{ 16, 0, 0, true },       /* alignment 0 means 1 */
		{ 64, 8, 32, false },     /* boundary below the size */
		{ 64, 8, 1000, false },   /* boundary not a power of two */
		{ 64, 8, 1024, true },
		{ 5000, 8, 0, true },     /* a block larger than a page */
	};
	for (const auto &c : cases) {
		struct dma_pool *pool = dma_pool_create("dpt-create", &td.dev, c.size, c.align, c.boundary);
		if ((pool != nullptr) != c.ok)
			ktest_fail(t, __FILE__, __LINE__, "size %zu align %zu boundary %zu", c.size, c.align, c.boundary);
		dma_pool_destroy(pool);
	}
	KT_EXPECT(t, device_find_file(&td.dev, "pools") == nullptr);
	dma_pool_destroy(nullptr);
}

/*
 * 16-byte blocks with the default boundary: 255 blocks per page, the one
 * ending at the page end is never chained; 64-byte blocks with a 1 KiB
 * boundary: 15 per KiB, none crosses a boundary.
 */
KTEST(dmapool, blocks_respect_alignment_and_boundary, KTEST_STAGE_LATE)
{
	test_device td("dmapool-layout");
	struct {
		size_t size, align, boundary;
		unsigned int per_page, block, step;
	} const cases[] = {
		{ 10, 8, 0, 255, 16, 4096 },
		{ 64, 64, 1024, 60, 64, 1024 },
	};
	constexpr unsigned int max_blocks = 256;
	auto **blocks = static_cast<void **>(kmalloc(max_blocks * sizeof(void *), GFP_KERNEL));
	auto *handles = static_cast<dma_addr_t *>(kmalloc(max_blocks * sizeof(dma_addr_t), GFP_KERNEL));
	KT_ASSERT(t, blocks && handles);

	for (const auto &c : cases) {
		struct dma_pool *pool = dma_pool_create("dpt-layout", &td.dev, c.size, c.align, c.boundary);
		KT_ASSERT(t, pool);
		for (unsigned int i = 0; i <= c.per_page; i++) {
			blocks[i] = dma_pool_alloc(pool, GFP_KERNEL, &handles[i]);
			KT_ASSERT(t, blocks[i]);
			KT_EXPECT_EQ(t, handles[i], bus_of(blocks[i]));
		}
		unsigned long page0 = reinterpret_cast<unsigned long>(blocks[0]);
		KT_EXPECT_EQ(t, page0 & (PAGE_SIZE - 1), 0ul);
		for (unsigned int i = 0; i < c.per_page; i++) {
			unsigned long off = reinterpret_cast<unsigned long>(blocks[i]) - page0;
			KT_EXPECT(t, off < PAGE_SIZE);
			KT_EXPECT_EQ(t, off % c.block, 0ul);
			/* Start and last byte lie in the same boundary step. */
			KT_EXPECT_EQ(t, off / c.step, (off + c.block - 1) / c.step);
			for (unsigned int j = 0; j < i; j++)
				KT_EXPECT(t, blocks[j] != blocks[i]);
		}
		/* The page is full: the next block comes from a second page. */
		unsigned long next = reinterpret_cast<unsigned long>(blocks[c.per_page]);
		KT_EXPECT(t, next - page0 >= PAGE_SIZE);

		/* Blocks are written through their uncached address and freed. */
		for (unsigned int i = 0; i <= c.per_page; i++) {
			memset(blocks[i], 0x5a, c.block);
			dma_pool_free(pool, blocks[i], handles[i]);
		}
		dma_pool_destroy(pool);
	}
	kfree(blocks);
	kfree(handles);
}

KTEST(dmapool, freed_block_is_reused_and_foreign_address_is_reported, KTEST_STAGE_LATE)
{
	test_device td("dmapool-reuse");
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE + 1, GFP_KERNEL));
	KT_ASSERT(t, page);
	struct dma_pool *pool = dma_pool_create("dpt-reuse", &td.dev, 32, 32, 0);
	KT_ASSERT(t, pool);

	dma_addr_t ha, hb, hc;
	void *a = dma_pool_alloc(pool, GFP_ATOMIC, &ha);
	void *b = dma_pool_alloc(pool, GFP_ATOMIC, &hb);
	KT_ASSERT(t, a && b);
	KT_EXPECT_EQ(t, static_cast<char *>(b) - static_cast<char *>(a), 32);
	dma_pool_free(pool, a, ha);
	void *c = dma_pool_alloc(pool, GFP_ATOMIC, &hc);
	KT_EXPECT(t, c == a);
	KT_EXPECT_EQ(t, hc, ha);

	/* A bus address outside every page only reports; both blocks stay in use. */
	dma_pool_free(pool, b, hb + PAGE_SIZE);
	KT_EXPECT(t, ktest_log_contains("dmapool-reuse: dma_pool_free dpt-reuse, "));
	KT_EXPECT(t, ktest_log_contains(" (bad dma)"));
	KT_EXPECT(t, strstr(read_pools(&td.dev, page), "dpt-reuse           2  128   32  1\n") != nullptr);

	dma_pool_free(pool, b, hb);
	dma_pool_free(pool, c, hc);
	KT_EXPECT(t, strstr(read_pools(&td.dev, page), "dpt-reuse           0  128   32  1\n") != nullptr);
	dma_pool_destroy(pool);
	kfree(page);
}

KTEST(dmapool, pools_file_lists_every_pool_of_the_device, KTEST_STAGE_LATE)
{
	test_device td("dmapool-file");
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE + 1, GFP_KERNEL));
	KT_ASSERT(t, page);

	struct dma_pool *first = dma_pool_create("dpt-first", &td.dev, 10, 8, 0);
	KT_ASSERT(t, first);
	struct device_attribute *file = device_find_file(&td.dev, "pools");
	KT_ASSERT(t, file);
	KT_EXPECT_EQ(t, file->attr.mode, 0444);

	/* A second pool reuses the file; pools are listed newest first. */
	struct dma_pool *second = dma_pool_create("dpt-second", &td.dev, 256, 0, 0);
	KT_ASSERT(t, second);
	KT_EXPECT(t, device_find_file(&td.dev, "pools") == file);
	dma_addr_t h;
	void *blk = dma_pool_alloc(first, GFP_KERNEL, &h);
	KT_ASSERT(t, blk);
	KT_EXPECT_STREQ(t, read_pools(&td.dev, page),
			"poolinfo - 0.1\n"
			"dpt-second          0    0  256  0\n"
			"dpt-first           1  256   16  1\n");

	dma_pool_free(first, blk, h);
	dma_pool_destroy(first);
	KT_EXPECT(t, device_find_file(&td.dev, "pools") == file);
	dma_pool_destroy(second);
	KT_EXPECT(t, device_find_file(&td.dev, "pools") == nullptr);
	kfree(page);
}

KTEST(dmapool, destroy_reports_busy_pages, KTEST_STAGE_LATE)
{
	test_device td("dmapool-busy");
	struct dma_pool *pool = dma_pool_create("dpt-busy", &td.dev, 128, 0, 0);
	KT_ASSERT(t, pool);
	dma_addr_t h1, h2;
	void *busy = dma_pool_alloc(pool, GFP_KERNEL, &h1);
	KT_ASSERT(t, busy);
	/* Fill the first page (31 blocks: the last one would end on the page end) so that a second, idle page exists too. */
	for (int i = 1; i < 31; i++)
		KT_ASSERT(t, dma_pool_alloc(pool, GFP_KERNEL, &h2));
	void *idle = dma_pool_alloc(pool, GFP_KERNEL, &h2);
	KT_ASSERT(t, idle);
	dma_pool_free(pool, idle, h2);

	char expect[80];
	snprintf(expect, sizeof(expect), "dmapool-busy: dma_pool_destroy dpt-busy, %p busy", busy);
	dma_pool_destroy(pool);
	KT_EXPECT(t, ktest_log_contains(expect));
	snprintf(expect, sizeof(expect), "dma_pool_destroy dpt-busy, %p busy", idle);
	KT_EXPECT(t, !ktest_log_contains(expect));
}

KTEST(dmapool, managed_pool_goes_with_the_device_resources, KTEST_STAGE_LATE)
{
	test_device td("dmapool-managed");
	struct dma_pool *kept = dmam_pool_create("dpt-kept", &td.dev, 32, 0, 0);
	struct dma_pool *early = dmam_pool_create("dpt-early", &td.dev, 32, 0, 0);
	KT_ASSERT(t, kept && early);
	dmam_pool_destroy(early);
	KT_EXPECT(t, device_find_file(&td.dev, "pools") != nullptr);
	KT_EXPECT_EQ(t, devres_release_all(&td.dev), 1);
	KT_EXPECT(t, device_find_file(&td.dev, "pools") == nullptr);
	KT_EXPECT(t, list_empty(&td.dev.dma_pools));
}
