// Host tests of scatterlists: end marks and chain links, tables across the
// chunk limit, freeing chunk by chunk, tables from page runs, and the
// mapping iterator and copies, against a flat model of the list's bytes,
// across a chain link between two arrays.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" void *vx_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }
extern "C" void *vx_memset(void *d, int c, size_t n) { return memset(d, c, n); }

#include "host_kmalloc.h"
#include <vexor/errno.h>
#include <vexor/mmzone.h>
#include <vexor/scatterlist.h>
#include <vexor/uaccess.h>

namespace {
int warnings;
}

extern "C" int printk(const char *fmt, ...) { return 0; }
extern "C" void warn_slowpath_null(const char *, int) { warnings++; }
extern "C" void warn_slowpath_fmt(const char *, int, const char *, ...) { warnings++; }

namespace {

unsigned char *frame(unsigned long pfn) { return host_memory + pfn * PAGE_SIZE; }

TEST(Scatterlist, EndMarkAndChainLinks)
{
	scatterlist a[4], b[3];
	sg_init_table(a, 3);
	EXPECT_FALSE(sg_is_last(&a[0]));
	EXPECT_FALSE(sg_is_last(&a[1]));
	EXPECT_TRUE(sg_is_last(&a[2]));
	EXPECT_EQ(sg_nents(a), 3);
	EXPECT_EQ(sg_next(&a[2]), nullptr);
	EXPECT_EQ(sg_last(a, 3), &a[2]);

	sg_init_table(a, 4);
	sg_init_table(b, 3);
	sg_chain(a, 4, b);
	EXPECT_TRUE(sg_is_chain(&a[3]));
	EXPECT_EQ(sg_next(&a[2]), &b[0]);
	EXPECT_EQ(sg_nents(a), 6);
	for (int k = 0; k < 3; k++) {
		sg_set_page(&a[k], host_mem_map + 1, 100, 0);
		sg_set_page(&b[k], host_mem_map + 2, 200, 0);
	}
	EXPECT_TRUE(sg_is_last(&b[2])) << "setting a page keeps the end mark";
	EXPECT_EQ(sg_page(&b[2]), host_mem_map + 2);
	EXPECT_EQ(sg_nents_for_len(a, 0), 0);
	EXPECT_EQ(sg_nents_for_len(a, 300), 3);
	EXPECT_EQ(sg_nents_for_len(a, 301), 4);
	EXPECT_EQ(sg_nents_for_len(a, 900), 6);
	EXPECT_EQ(sg_nents_for_len(a, 901), -EINVAL);
	EXPECT_EQ(sg_nents_for_len(nullptr, 1), -EINVAL);

	scatterlist c[2];
	sg_init_table(c, 2);
	sg_set_page(&c[0], host_mem_map, 100, 0);
	sg_set_page(&c[1], host_mem_map, 200, 0);
	EXPECT_EQ(sg_nents_for_len(c, 250), 2);
	EXPECT_EQ(sg_nents_for_len(c, 301), -EINVAL);
}

TEST(Scatterlist, TablesUpToOneChunk)
{
	sg_table t;
	EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(t.sgl, nullptr);

	ASSERT_EQ(sg_alloc_table(&t, SG_MAX_SINGLE_ALLOC, GFP_KERNEL), 0);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(t.sgl) % 4096, 0u) << "a full chunk is a page";
	EXPECT_EQ(t.nents, SG_MAX_SINGLE_ALLOC);
	EXPECT_EQ(t.orig_nents, SG_MAX_SINGLE_ALLOC);
	EXPECT_EQ(sg_nents(t.sgl), (int)SG_MAX_SINGLE_ALLOC);
	sg_free_table(&t);
	EXPECT_EQ(t.sgl, nullptr);
	EXPECT_TRUE(host_kmalloc::live.empty());

	int before = warnings;
	EXPECT_EQ(sg_alloc_table(&t, SG_MAX_SINGLE_ALLOC + 1, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(sg_alloc_table(&t, SG_MAX_SINGLE_ALLOC + 1, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(warnings, before + 1) << "warned once";
	EXPECT_TRUE(host_kmalloc::live.empty());

	host_kmalloc::fail_after(0);
	EXPECT_EQ(sg_alloc_table(&t, 5, GFP_KERNEL), -ENOMEM);
	EXPECT_EQ(t.sgl, nullptr);
	ASSERT_EQ(sg_alloc_table(&t, 5, GFP_KERNEL), 0);
	sg_free_table(&t);
	EXPECT_TRUE(host_kmalloc::live.empty());
}

std::vector<std::pair<scatterlist *, unsigned>> freed;
void record_free(scatterlist *sgl, unsigned int nents) { freed.push_back({ sgl, nents }); }

// A table of chunks joined by their owner is freed chunk by chunk, each
// chunk's last entry leading to the next.
TEST(Scatterlist, FreeFollowsChunkLinks)
{
	scatterlist a[4], b[4], c[2];
	sg_init_table(a, 4);
	sg_init_table(b, 4);
	sg_init_table(c, 2);
	sg_chain(a, 4, b);
	sg_chain(b, 4, c);
	for (int skip = 0; skip < 2; skip++) {
		sg_table t = { a, 0, 3 + 3 + 2 };
		freed.clear();
		__sg_free_table(&t, 4, skip, record_free);
		std::vector<std::pair<scatterlist *, unsigned>> want = { { a, 4 }, { b, 4 }, { c, 2 } };
		if (skip)
			want.erase(want.begin());
		EXPECT_EQ(freed, want);
		EXPECT_EQ(t.sgl, nullptr);
		EXPECT_EQ(t.orig_nents, 0u);
	}
	sg_table empty = {};
	freed.clear();
	__sg_free_table(&empty, 4, false, record_free);
	EXPECT_TRUE(freed.empty());
}

TEST(Scatterlist, TableFromPageRuns)
{
	struct page *pages[] = { host_mem_map + 10, host_mem_map + 11, host_mem_map + 13 };
	sg_table t;
	ASSERT_EQ(sg_alloc_table_from_pages(&t, pages, 3, 100, 10000, GFP_KERNEL), 0);
	ASSERT_EQ(t.orig_nents, 2u);
	EXPECT_EQ(sg_page(&t.sgl[0]), host_mem_map + 10);
	EXPECT_EQ(t.sgl[0].offset, 100u);
	EXPECT_EQ(t.sgl[0].length, 8092u);
	EXPECT_EQ(sg_page(&t.sgl[1]), host_mem_map + 13);
	EXPECT_EQ(t.sgl[1].offset, 0u);
	EXPECT_EQ(t.sgl[1].length, 1908u);
	EXPECT_TRUE(sg_is_last(&t.sgl[1]));
	sg_free_table(&t);

	// A size shorter than the runs leaves the later entries empty rather than wrapping.
	ASSERT_EQ(sg_alloc_table_from_pages(&t, pages, 3, 0, 100, GFP_KERNEL), 0);
	EXPECT_EQ(t.sgl[0].length, 100u);
	EXPECT_EQ(t.sgl[1].length, 0u);
	sg_free_table(&t);
	EXPECT_EQ(sg_alloc_table_from_pages(&t, pages, 0, 0, 100, GFP_KERNEL), -EINVAL);
	EXPECT_TRUE(host_kmalloc::live.empty());
}

std::vector<size_t> pieces(scatterlist *sgl, unsigned nents, std::vector<unsigned char *> *addrs = nullptr)
{
	sg_mapping_iter m;
	std::vector<size_t> v;
	sg_miter_start(&m, sgl, nents, SG_MITER_ATOMIC | SG_MITER_FROM_SG);
	while (sg_miter_next(&m)) {
		EXPECT_TRUE(pagefault_disabled());
		v.push_back(m.length);
		if (addrs)
			addrs->push_back(static_cast<unsigned char *>(m.addr));
	}
	sg_miter_stop(&m);
	EXPECT_FALSE(pagefault_disabled());
	return v;
}

TEST(Scatterlist, MappingIteratorPiecesArePagePieces)
{
	scatterlist sg;
	sg_init_table(&sg, 1);
	sg_set_page(&sg, host_mem_map + 4, 6000, 3000);
	std::vector<unsigned char *> addrs;
	EXPECT_EQ(pieces(&sg, 1, &addrs), (std::vector<size_t>{ 1096, 4096, 808 }));
	EXPECT_EQ(addrs, (std::vector<unsigned char *>{ frame(4) + 3000, frame(5), frame(6) }));

	sg_init_one(&sg, frame(7) + 10, 50);
	EXPECT_EQ(sg_page(&sg), host_mem_map + 7);
	EXPECT_EQ(sg.offset, 10u);
	EXPECT_EQ(pieces(&sg, 1), (std::vector<size_t>{ 50 }));
}

// Regression: an entry whose offset lies beyond its first page has no
// data in that page; taking the piece from the entry's offset there and
// again from the next page's start handed the CPU the same bytes twice.
TEST(Scatterlist, OffsetBeyondAPageIsNotCopiedTwice)
{
	scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], host_mem_map + 20, 3000, 5000);
	sg_set_page(&sg[1], host_mem_map + 30, 0, 100);	/* empty, with an offset */
	std::vector<unsigned char *> addrs;
	EXPECT_EQ(pieces(sg, 2, &addrs), (std::vector<size_t>{ 3000 }));
	EXPECT_EQ(addrs, (std::vector<unsigned char *>{ frame(20) + 5000 }));
	std::vector<unsigned char> buf(4000);
	EXPECT_EQ(sg_copy_to_buffer(sg, 2, buf.data(), buf.size()), 3000u);
}

// The list's bytes in order: copies and skips must agree with it at every offset.
struct chained_list {
	scatterlist a[3], b[3];
	std::vector<unsigned char *> bytes;

	chained_list()
	{
		sg_init_table(a, 3);
		sg_init_table(b, 3);
		sg_chain(a, 3, b);
		set(&a[0], 40, 4000, 200);
		set(&a[1], 42, 0, 0);
		set(&b[0], 44, 17, 5000);
		set(&b[1], 46, 4096, 0);
		set(&b[2], 48, 1, 33);
	}

	void set(scatterlist *sg, unsigned long pfn, unsigned off, unsigned len)
	{
		sg_set_page(sg, host_mem_map + pfn, len, off);
		for (unsigned k = 0; k < len; k++)
			bytes.push_back(frame(pfn) + off + k);
	}
};

TEST(Scatterlist, CopiesAcrossTheChainMatchTheModel)
{
	chained_list l;
	const size_t total = l.bytes.size();
	for (size_t skip : { (size_t)0, (size_t)1, (size_t)199, (size_t)200, (size_t)2000, (size_t)5200, total - 1, total,
			     total + 5 })
		for (size_t len : { (size_t)1, (size_t)150, (size_t)4200, total }) {
			for (size_t k = 0; k < total; k++)
				*l.bytes[k] = (unsigned char)(k * 3 + 1);
			std::vector<unsigned char> out(len + 1, 0xEE);
			size_t got = sg_pcopy_to_buffer(l.a, 5, out.data(), len, (long)skip);
			size_t want = skip >= total ? 0 : std::min(len, total - skip);
			ASSERT_EQ(got, want) << "skip " << skip << " len " << len;
			for (size_t k = 0; k < got; k++)
				ASSERT_EQ(out[k], *l.bytes[skip + k]);
			EXPECT_EQ(out[got], 0xEE);

			std::vector<unsigned char> in(len);
			for (size_t k = 0; k < len; k++)
				in[k] = (unsigned char)(k ^ 0xA5);
			ASSERT_EQ(sg_pcopy_from_buffer(l.a, 5, in.data(), len, (long)skip), want);
			for (size_t k = 0; k < total; k++) {
				unsigned char expect = k >= skip && k < skip + want ? in[k - skip] : (unsigned char)(k * 3 + 1);
				ASSERT_EQ(*l.bytes[k], expect) << "skip " << skip << " len " << len << " k " << k;
			}
			EXPECT_FALSE(pagefault_disabled());
		}
}

// A user that takes fewer bytes than offered gets the rest in the next piece.
TEST(Scatterlist, PartlyConsumedPieceResumes)
{
	chained_list l;
	sg_mapping_iter m;
	sg_miter_start(&m, l.a, 5, SG_MITER_TO_SG);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.length, 96u);
	m.consumed = 10;
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.addr, l.bytes[10]);
	EXPECT_EQ(m.length, 86u);
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.addr, l.bytes[96]);
	EXPECT_TRUE(sg_miter_skip(&m, 17));
	ASSERT_TRUE(sg_miter_next(&m));
	EXPECT_EQ(m.addr, l.bytes[200 + 17]);
	EXPECT_FALSE(sg_miter_skip(&m, 100000));
	sg_miter_stop(&m);

	int before = warnings;
	sg_miter_start(&m, l.a, 5, 0);
	EXPECT_EQ(warnings, before + 1) << "a direction is required";
}

} // namespace
