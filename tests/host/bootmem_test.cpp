/*
 * The boot bitmap allocator over "RAM" the test provides: random
 * allocations, frees and reservations checked against a page model (the
 * bitmap must equal it after every step; allocations are aligned, zeroed,
 * disjoint and found whenever a fitting run exists), the hand-over of
 * free pages in 32-page blocks, and the fixed cases: packing into the
 * previous page, double and exclusive reservations, sub-page frees,
 * several nodes, the object-allocator fallback and the failure report.
 */
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host_printk.h"

extern "C" void *vx_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }
extern "C" void *vx_memmove(void *d, const void *s, size_t n) { return memmove(d, s, n); }
extern "C" void *vx_memset(void *d, int c, size_t n) { return memset(d, c, n); }

extern "C" [[noreturn]] void __vexor_bug(const char *file, int line)
{
	fprintf(stderr, "BUG at %s:%d\n", file, line);
	abort();
}
extern "C" [[noreturn]] void panic(const char *fmt, ...)
{
	fprintf(stderr, "%s", printk_log.c_str());
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "Kernel panic - not syncing: ");
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}

#include "host_rename.h"
#include "bootmem_core.h"
#include <vexor/errno.h>
#include <vexor/mm_init.h>
#include <vexor/mmzone.h>

/* What the page and object allocators would be: recorders. */
extern "C" uintptr_t host_phys_offset;
uintptr_t host_phys_offset;
namespace {
pglist_data make_node(bootmem_data_t *bdata, unsigned long start_pfn)
{
	pglist_data node{};
	node.bdata = bdata;
	node.node_start_pfn = start_pfn;
	return node;
}
} // namespace
struct pglist_data contig_page_data = make_node(&bootmem_node_data[0], 0);
unsigned long totalram_pages;

namespace {
bool slab_up;
std::vector<std::pair<size_t, gfp_t>> kmallocs;
std::vector<void *> kmalloc_blocks;
std::vector<std::pair<unsigned long, unsigned>> released;   /* (pfn, order) */
int resets, warnings;
} // namespace

extern "C" bool slab_is_available(void) { return slab_up; }
extern "C" void *kmalloc(size_t size, gfp_t flags)
{
	kmallocs.push_back({ size, flags });
	void *p = calloc(1, size);
	kmalloc_blocks.push_back(p);
	return p;
}
extern "C" void kfree(const void *p) { free(const_cast<void *>(p)); }
/* Descriptors for the low pfns the tests use, found through section 0. */
namespace {
struct page host_pages[4096];
} // namespace
struct mem_section mem_section[NR_MEM_SECTIONS] = { { .section_mem_map = reinterpret_cast<unsigned long>(host_pages), .pageblock_flags = nullptr } };
extern "C" void __free_pages_bootmem(struct page *page, unsigned long pfn, unsigned int order)
{
	EXPECT_EQ(page, pfn_to_page(pfn));
	released.push_back({ pfn, order });
}
extern "C" void reset_all_zones_managed_pages(void) { resets++; }
extern "C" void warn_slowpath_null(const char *file, int line)
{
	warnings++;
	printk("WARNING: at %s:%d\n", file, line);
}
extern "C" void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
	warnings++;
	printk("WARNING: at %s:%d\n", file, line);
}

namespace {

constexpr unsigned long page = 4096;

/* Page-aligned "RAM" for pfns [first_pfn, first_pfn + pages). */
struct ram {
	unsigned long first_pfn, pages;
	unsigned char *mem;
	ram(unsigned long first, unsigned long n) : first_pfn(first), pages(n)
	{
		mem = static_cast<unsigned char *>(aligned_alloc(page, n * page));
		memset(mem, 0x5a, n * page);
		host_phys_offset = reinterpret_cast<uintptr_t>(mem) - first * page;
	}
	~ram() { free(mem); }
	unsigned long phys(const void *p) const { return reinterpret_cast<uintptr_t>(p) - host_phys_offset; }
};

bool bit(const bootmem_data_t *b, unsigned long pfn)
{
	const u32 *map = static_cast<const u32 *>(b->node_bootmem_map);
	unsigned long i = pfn - b->node_min_pfn;
	return map[i / 32] >> (i % 32) & 1;
}

class BootmemTest : public ::testing::Test {
protected:
	std::vector<bootmem_data_t *> linked;

	/* A node as the architecture sets one up: bitmap (in its first page), RAM free, bitmap reserved. */
	void setup_node(bootmem_data_t *b, unsigned long start, unsigned long end, unsigned long map = 0)
	{
		if (!map)
			map = start;
		unsigned long mapsize = init_bootmem_core(b, map, start, end);
		EXPECT_EQ(mapsize, ((end - start + 7) / 8 + 3) / 4 * 4);
		linked.push_back(b);
		free_bootmem(start * page, (end - start) * page);
		ASSERT_EQ(reserve_bootmem(map * page, bootmem_bootmap_pages(end - start) * page, BOOTMEM_DEFAULT), 0);
	}
	void SetUp() override
	{
		slab_up = false;
		bootmem_debug = 0;
		printk_log.clear();
		kmallocs.clear();
		released.clear();
		resets = warnings = 0;
		totalram_pages = 0;
	}
	void TearDown() override
	{
		for (bootmem_data_t *b : linked)
			list_del(&b->list);
		memset(bootmem_node_data, 0, sizeof(bootmem_node_data));
		for (void *p : kmalloc_blocks)
			free(p);
		kmalloc_blocks.clear();
	}
};

TEST(bootmem, bitmap_sizes)
{
	struct {
		unsigned long pages, map_pages;
	} cases[] = { { 0, 0 }, { 1, 1 }, { 32768, 1 }, { 32769, 2 }, { 0x50000, 10 }, { 0x50001, 11 } };
	for (auto c : cases)
		EXPECT_EQ(bootmem_bootmap_pages(c.pages), c.map_pages) << c.pages;
}

TEST_F(BootmemTest, random_operations_match_the_page_model)
{
	constexpr unsigned long first = 0x103, n = 300;   /* odd start: alignment is absolute */
	std::mt19937 rng(99);
	for (int round = 0; round < 20; round++) {
		ram r(first, n);
		bootmem_data_t *b = &bootmem_node_data[0];
		setup_node(b, first, first + n);
		std::vector<bool> used(n);
		used[0] = true;   /* the bitmap */
		struct block {
			unsigned char *p;
			unsigned long size;
			unsigned char fill;
			bool test_reservation;
		};
		std::vector<block> live;
		unsigned long last_end = 0;   /* physical end of the previous allocation */

		auto fits = [&](unsigned long pages, unsigned long step, unsigned long from_pfn) {
			for (unsigned long pfn = (std::max(from_pfn, first) + step - 1) / step * step; pfn + pages <= first + n;
			     pfn += step) {
				bool ok = true;
				for (unsigned long i = 0; i < pages && ok; i++)
					ok = !used[pfn + i - first];
				if (ok)
					return true;
			}
			return false;
		};

		for (int step = 0; step < 200; step++) {
			int op = (int)(rng() % 6);
			if (op <= 2) {
				unsigned long size = rng() % 3 ? 1 + rng() % 600 : 1 + rng() % (3 * page);
				unsigned long align = 1ul << (rng() % 15);
				unsigned long goal = rng() % 2 ? 0 : (first + rng() % n) * page;
				unsigned long step_pages = std::max(align / page, 1ul), pages = (size + page - 1) / page;
				bool fit = fits(pages, step_pages, first), fit_above = goal && fits(pages, step_pages, goal / page);
				auto *p = static_cast<unsigned char *>(__alloc_bootmem_nopanic(size, align, goal));
				if (!p) {
					ASSERT_FALSE(fit) << "a fitting run was missed: size " << size << " align " << align;
					continue;
				}
				unsigned long pa = r.phys(p);
				ASSERT_EQ(pa % align, 0u);
				ASSERT_GE(pa, first * page);
				ASSERT_LE(pa + size, (first + n) * page);
				if (fit_above) {
					ASSERT_GE(pa / page + 1, goal / page) << "goal ignored";
				}
				for (unsigned long i = 0; i < size; i++)
					ASSERT_EQ(p[i], 0) << "not zeroed at " << i;
				/* Every page is new, except a first page shared with the previous allocation. */
				for (unsigned long pfn = pa / page; pfn < (pa + size + page - 1) / page; pfn++) {
					bool shared = pfn == pa / page && pa % page && last_end > pa - pa % page && last_end <= pa;
					if (!shared) {
						ASSERT_FALSE(used[pfn - first]) << "page " << pfn << " handed out twice";
					}
					used[pfn - first] = true;
				}
				last_end = pa + size;
				unsigned char fill = (unsigned char)(1 + rng() % 250);
				memset(p, fill, size);
				live.push_back({ p, size, fill, false });
			} else if (op == 3 && !live.empty()) {
				/* Free a block: only its whole pages go back. */
				size_t k = rng() % live.size();
				block blk = live[k];
				live.erase(live.begin() + k);
				unsigned long pa = r.phys(blk.p);
				/* A page it shares with a live block stays; so skip blocks whose whole pages others use. */
				bool clash = false;
				for (const block &o : live) {
					unsigned long oa = r.phys(o.p);
					unsigned long lo = (pa + page - 1) / page, hi = (pa + blk.size) / page;
					if (oa / page < hi && (oa + o.size + page - 1) / page > lo)
						clash = true;
				}
				if (clash) {
					live.push_back(blk);
					continue;
				}
				for (unsigned long i = 0; i < blk.size; i++)
					ASSERT_EQ(blk.p[i], blk.fill) << "block overwritten";
				free_bootmem(pa, blk.size);
				for (unsigned long pfn = (pa + page - 1) / page; pfn < (pa + blk.size) / page; pfn++)
					used[pfn - first] = false;
			} else if (op == 4) {
				unsigned long s = rng() % n, len = 1 + rng() % 8;
				if (s + len > n)
					len = n - s;
				bool busy = false;
				for (unsigned long i = s; i < s + len; i++)
					busy |= used[i];
				int ret = reserve_bootmem((first + s) * page + rng() % 16, len * page - 16, BOOTMEM_EXCLUSIVE);
				ASSERT_EQ(ret, busy ? -EBUSY : 0);
				if (!busy) {
					for (unsigned long i = s; i < s + len; i++)
						used[i] = true;
					live.push_back({ r.mem + s * page, len * page, 0, true });
					memset(r.mem + s * page, 0, len * page);
				}
			} else if (op == 5) {
				/* Non-exclusive reservation of anything: succeeds, sets every page touched. */
				unsigned long s = rng() % n, len = 1 + rng() % 4;
				if (s + len > n)
					len = n - s;
				ASSERT_EQ(reserve_bootmem((first + s) * page + 1, len * page - 2, BOOTMEM_DEFAULT), 0);
				for (unsigned long i = s; i < s + len; i++)
					used[i] = true;
			}
			for (unsigned long i = 0; i < n; i++)
				ASSERT_EQ(bit(b, first + i), used[i]) << "pfn " << first + i << " after op " << op;
		}
		for (const block &blk : live)
			for (unsigned long i = 0; i < blk.size; i++)
				ASSERT_EQ(blk.p[i], blk.fill) << "block overwritten";

		/* Hand-over: every free page once, in 32-page blocks where aligned and whole, then the bitmap. */
		released.clear();
		unsigned long before = totalram_pages;
		unsigned long count = free_all_bootmem();
		std::map<unsigned long, int> seen;
		unsigned long pages = 0;
		for (auto [pfn, order] : released) {
			if (order == 5) {
				ASSERT_EQ(pfn % 32, 0u);
				for (unsigned long i = 0; i < 32; i++) {
					ASSERT_FALSE(used[pfn + i - first]);
					seen[pfn + i]++;
				}
				pages += 32;
			} else {
				ASSERT_EQ(order, 0u);
				seen[pfn]++;
				pages++;
			}
		}
		for (unsigned long i = 0; i < n; i++) {
			int want = !used[i] || i == 0;   /* pfn `first` holds the bitmap */
			EXPECT_EQ(seen[first + i], want) << "pfn " << first + i;
		}
		for (unsigned long pfn = (first + 31) / 32 * 32; pfn + 32 <= first + n; pfn += 32) {
			bool all_free = true;
			for (unsigned long i = 0; i < 32; i++)
				all_free &= !used[pfn + i - first];
			if (all_free) {
				EXPECT_NE(std::find(released.begin(), released.end(), std::make_pair(pfn, 5u)), released.end());
			}
		}
		EXPECT_EQ(count, pages);
		EXPECT_EQ(totalram_pages, before + count);
		EXPECT_EQ(b->node_bootmem_map, nullptr);
		EXPECT_EQ(__alloc_bootmem_nopanic(16, 8, 0), nullptr) << "no bitmap after the hand-over";
		for (bootmem_data_t *l : linked)
			list_del(&l->list);
		linked.clear();
		memset(bootmem_node_data, 0, sizeof(bootmem_node_data));
	}
	EXPECT_EQ(resets, 20);
}

TEST_F(BootmemTest, small_allocations_share_the_previous_page)
{
	ram r(0x200, 16);
	setup_node(&bootmem_node_data[0], 0x200, 0x210);
	auto *a = static_cast<unsigned char *>(__alloc_bootmem(100, 8, 0));
	auto *b = static_cast<unsigned char *>(__alloc_bootmem(100, 8, 0));
	EXPECT_EQ(r.phys(a), 0x201000u);
	EXPECT_EQ(b, a + 104);
	/* A page-aligned request does not share: it takes the next page. */
	auto *c = static_cast<unsigned char *>(__alloc_bootmem(page, page, 0));
	EXPECT_EQ(r.phys(c), 0x202000u);
	/* Nor does an allocation when the previous one's page is not just before the found one. */
	ASSERT_EQ(reserve_bootmem(0x203000, page, BOOTMEM_DEFAULT), 0);
	auto *d = static_cast<unsigned char *>(__alloc_bootmem(10, 4, 0x205000));
	EXPECT_EQ(r.phys(d), 0x205000u);
	auto *e = static_cast<unsigned char *>(__alloc_bootmem(10, 4, 0));
	EXPECT_EQ(e, d + 12);
}

TEST_F(BootmemTest, reservations_double_exclusive_and_sub_page)
{
	ram r(0x100, 64);
	bootmem_data_t *b = &bootmem_node_data[0];
	setup_node(b, 0x100, 0x140);

	ASSERT_EQ(reserve_bootmem(0x110000, 1, BOOTMEM_DEFAULT), 0);
	EXPECT_TRUE(bit(b, 0x110));
	EXPECT_FALSE(bit(b, 0x111));

	bootmem_debug = 1;
	printk_log.clear();
	EXPECT_EQ(reserve_bootmem(0x10f000, 0x2000, BOOTMEM_DEFAULT), 0);
	EXPECT_NE(printk_log.find("bootmem::__reserve silent double reserve of PFN 110"), std::string::npos) << printk_log;
	bootmem_debug = 0;

	/* Exclusive: fails at pfn 0x10f and takes back 0x10e it had set, but not the older ones. */
	EXPECT_EQ(reserve_bootmem(0x10e000, 0x4000, BOOTMEM_EXCLUSIVE), -EBUSY);
	EXPECT_FALSE(bit(b, 0x10e));
	EXPECT_TRUE(bit(b, 0x10f));
	EXPECT_TRUE(bit(b, 0x110));
	EXPECT_FALSE(bit(b, 0x111));

	/* Frees of less than a page free nothing, even in the node's last page. */
	free_bootmem(0x110100, 0x800);
	EXPECT_TRUE(bit(b, 0x110));
	ASSERT_EQ(reserve_bootmem(0x13f000, page, BOOTMEM_DEFAULT), 0);
	free_bootmem(0x13f800, 0x100);
	EXPECT_TRUE(bit(b, 0x13f));
	free_bootmem(0x13f000, page);
	EXPECT_FALSE(bit(b, 0x13f));
	/* A free that covers a page only partly leaves it. */
	free_bootmem(0x10f800, 0x1800);
	EXPECT_TRUE(bit(b, 0x10f));
	EXPECT_FALSE(bit(b, 0x110));

	EXPECT_DEATH(free_bootmem(0x120000, page), "BUG at");
	EXPECT_DEATH(free_bootmem(0x200000, page), "BUG at") << "outside every node";
}

TEST_F(BootmemTest, goals_limits_and_alignment)
{
	ram r(0x101, 200);
	bootmem_data_t *b = &bootmem_node_data[0];
	setup_node(b, 0x101, 0x101 + 200);
	void *p = __alloc_bootmem(page, 0x8000, 0);
	EXPECT_EQ(r.phys(p), 0x108000u) << "alignment counts from address 0";
	p = __alloc_bootmem(page, page, 0x150000);
	EXPECT_EQ(r.phys(p), 0x150000u);
	/* Two pages do not fit above the goal: without it, the search starts at the hint. */
	p = __alloc_bootmem(2 * page, page, 0x1c8000);
	EXPECT_EQ(r.phys(p), 0x151000u);
	/* Nothing between the hint and the limit: once more from the start. */
	EXPECT_EQ(r.phys(alloc_bootmem_bdata(b, page, page, 0, 0x105000)), 0x102000u);
	EXPECT_EQ(alloc_bootmem_bdata(b, page, page, 0, 0x101000), nullptr);
	EXPECT_DEATH(alloc_bootmem_bdata(b, page, 3, 0, 0), "BUG at");
	EXPECT_DEATH(alloc_bootmem_bdata(b, 0, 8, 0, 0), "BUG at");
	EXPECT_DEATH(__alloc_bootmem(1 << 20, 8, 0), "bootmem alloc of 1048576 bytes failed!.*Out of memory");
	EXPECT_EQ(__alloc_bootmem_nopanic(1 << 20, 8, 0), nullptr);
}

TEST_F(BootmemTest, several_nodes)
{
	ram r(0x100, 64);
	static bootmem_data_t second;
	memset(&second, 0, sizeof(second));
	setup_node(&second, 0x120, 0x140, 0x13f);
	setup_node(&bootmem_node_data[0], 0x100, 0x120);   /* linked in front: lower first pfn */

	/* One range across both nodes. */
	ASSERT_EQ(reserve_bootmem(0x11e000, 0x4000, BOOTMEM_EXCLUSIVE), 0);
	EXPECT_TRUE(bit(&bootmem_node_data[0], 0x11f));
	EXPECT_TRUE(bit(&second, 0x121));
	free_bootmem(0x11e000, 0x4000);
	EXPECT_FALSE(bit(&bootmem_node_data[0], 0x11f));
	EXPECT_FALSE(bit(&second, 0x120));

	/* A failure in the second node undoes the first node's part. */
	ASSERT_EQ(reserve_bootmem(0x122000, page, BOOTMEM_DEFAULT), 0);
	EXPECT_EQ(reserve_bootmem(0x11c000, 0x8000, BOOTMEM_EXCLUSIVE), -EBUSY);
	for (unsigned long pfn = 0x11c; pfn < 0x120; pfn++)
		EXPECT_FALSE(bit(&bootmem_node_data[0], pfn)) << pfn;
	EXPECT_FALSE(bit(&second, 0x120));
	EXPECT_TRUE(bit(&second, 0x122));

	/* Nodes ending at or below the goal are skipped; a limit stops the walk. */
	void *p = __alloc_bootmem(page, page, 0x121000);
	EXPECT_EQ(r.phys(p), 0x121000u);
	EXPECT_EQ(alloc_bootmem_core(page, page, 0, 0x101000), nullptr);
	p = alloc_bootmem_core(page, page, 0, 0x130000);
	EXPECT_EQ(r.phys(p), 0x101000u);

	/* The node variants try their own node first. */
	pglist_data other = make_node(&second, 0x120);
	p = __alloc_bootmem_node(&other, page, page, 0);
	EXPECT_GE(r.phys(p), 0x120000u);
	p = __alloc_bootmem_low_node(&other, 100, 8, 0xfffffff0);
	EXPECT_GE(r.phys(p), 0x120000u) << "a goal the limit cannot hold drops the limit";
	EXPECT_EQ(reserve_bootmem_node(&other, 0x130000, page, BOOTMEM_EXCLUSIVE), 0);
	EXPECT_TRUE(bit(&second, 0x130));
	free_bootmem_node(&other, 0x130000, page);
	EXPECT_FALSE(bit(&second, 0x130));
}

TEST_F(BootmemTest, init_bootmem_covers_node_zero_from_pfn_zero)
{
	ram r(0, 64);
	EXPECT_EQ(init_bootmem(5, 64), 8u);
	linked.push_back(&bootmem_node_data[0]);
	EXPECT_EQ(min_low_pfn, 5u);
	EXPECT_EQ(max_low_pfn, 64u);
	EXPECT_EQ(bootmem_node_data[0].node_min_pfn, 0u);
	EXPECT_EQ(bootmem_node_data[0].node_low_pfn, 64u);
	EXPECT_EQ(bootmem_node_data[0].node_bootmem_map, r.mem + 5 * page);
	EXPECT_TRUE(bit(&bootmem_node_data[0], 63)) << "everything starts reserved";
	list_del(&bootmem_node_data[0].list);
	EXPECT_EQ(init_bootmem_node(&contig_page_data, 7, 0, 64), 8u);
	EXPECT_EQ(bootmem_node_data[0].node_bootmem_map, r.mem + 7 * page);
}

TEST_F(BootmemTest, the_object_allocator_takes_over_once_up)
{
	ram r(0x100, 16);
	setup_node(&bootmem_node_data[0], 0x100, 0x110);
	slab_up = true;
	void *a = __alloc_bootmem(300, 8, 0);
	void *b = __alloc_bootmem(20, 8, 0);
	void *c = __alloc_bootmem_node_nopanic(&contig_page_data, 40, 8, 0);
	ASSERT_NE(a, nullptr);
	EXPECT_NE(b, nullptr);
	EXPECT_NE(c, nullptr);
	ASSERT_EQ(kmallocs.size(), 3u);
	EXPECT_EQ(kmallocs[0], std::make_pair(size_t(300), gfp_t(0x8000)));
	EXPECT_EQ(warnings, 2) << "once per entry point";
	EXPECT_NE(printk_log.find("WARNING: at mm/bootmem:"), std::string::npos);
	for (unsigned long pfn = 0x101; pfn < 0x110; pfn++)
		EXPECT_FALSE(bit(&bootmem_node_data[0], pfn));
}

TEST_F(BootmemTest, free_all_bootmem_releases_the_tail_of_a_node_not_32_aligned)
{
	ram r(0x113, 39);   /* pfns 0x113 .. 0x139: the block from 0x120 is cut short */
	setup_node(&bootmem_node_data[0], 0x113, 0x13a);
	EXPECT_EQ(free_all_bootmem(), 39u);
	std::set<unsigned long> pfns;
	for (auto [pfn, order] : released) {
		ASSERT_EQ(order, 0u) << "no whole aligned block of 32 in this node";
		pfns.insert(pfn);
	}
	EXPECT_EQ(pfns.size(), 39u);
	EXPECT_EQ(*pfns.begin(), 0x113u);
	EXPECT_EQ(*pfns.rbegin(), 0x139u);
}

TEST_F(BootmemTest, late_free_hands_whole_pages_over)
{
	free_bootmem_late(0x100800, 0x3000);
	EXPECT_EQ(released, (std::vector<std::pair<unsigned long, unsigned>>{ { 0x101, 0 }, { 0x102, 0 } }));
	EXPECT_EQ(totalram_pages, 2u);
}

TEST_F(BootmemTest, debug_messages)
{
	ram r(0x100, 16);
	bootmem_debug = 1;
	setup_node(&bootmem_node_data[0], 0x100, 0x110);
	EXPECT_NE(printk_log.find("\0016bootmem::init_bootmem_core nid=0 start=100 map=100 end=110 mapsize=4\n"),
		  std::string::npos)
		<< printk_log;
	EXPECT_NE(printk_log.find("bootmem::mark_bootmem_node nid=0 start=100 end=110 reserve=0 flags=0\n"),
		  std::string::npos);
	EXPECT_NE(printk_log.find("bootmem::__free nid=0 start=100 end=110\n"), std::string::npos);
	printk_log.clear();
	(void)__alloc_bootmem(5000, 64, 0);
	EXPECT_NE(printk_log.find("bootmem::alloc_bootmem_bdata nid=0 size=1388 [2 pages] align=40 goal=0 limit=0\n"),
		  std::string::npos)
		<< printk_log;
	printk_log.clear();
	free_all_bootmem();
	EXPECT_NE(printk_log.find("bootmem::free_all_bootmem_core nid=0 start=100 end=110\n"), std::string::npos)
		<< printk_log;
	EXPECT_NE(printk_log.find("bootmem::free_all_bootmem_core nid=0 released=e\n"), std::string::npos) << printk_log;
}

} // namespace
