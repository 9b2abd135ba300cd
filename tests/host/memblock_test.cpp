/*
 * The boot memory registry against a model: random sequences of adds,
 * reserves, removals, flag and node changes over a small window, checked
 * after each step against a per-unit model (regions = maximal runs of
 * equal node and flags), with the queries, both iterators and the
 * top-down search computed from the model too.  Then the fixed cases:
 * merging, the full array, the first page, trimming, limits, the dump.
 */
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

/* Messages go through the kernel's own formatter, so %pF and %pap work. */
#define HOST_PRINTK_KERNEL_FORMAT
#include "host_printk.h"

extern "C" void *vx_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }
extern "C" void *vx_memmove(void *d, const void *s, size_t n) { return memmove(d, s, n); }
extern "C" void *vx_memset(void *d, int c, size_t n) { return memset(d, c, n); }
extern "C" [[noreturn]] void __vexor_bug(const char *file, int line)
{
	fprintf(stderr, "BUG at %s:%d\n", file, line);
	abort();
}
extern "C" uintptr_t host_phys_offset;
uintptr_t host_phys_offset;

/* What the formatter asks for symbols: no names here. */
extern "C" int sprint_symbol(char *buffer, unsigned long) { return buffer[0] = 0; }
extern "C" int sprint_symbol_no_offset(char *buffer, unsigned long) { return buffer[0] = 0; }
extern "C" int sprint_backtrace(char *buffer, unsigned long) { return buffer[0] = 0; }

extern "C" [[noreturn]] void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "Kernel panic - not syncing: ");
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}

#include "host_rename.h"
#include <vexor/errno.h>
#include <vexor/mm_init.h>
#include <vexor/mmzone.h>
#include <vexor/memblock.h>

/* The object and page allocators, as recorders. */
unsigned long totalram_pages;
namespace {
bool slab_up;
int warnings;
std::vector<std::pair<size_t, gfp_t>> kmallocs;
std::vector<unsigned long> freed_pfns;
alignas(16) unsigned char slab_block[256];
} // namespace
extern "C" bool slab_is_available(void) { return slab_up; }
extern "C" void *kmalloc(size_t size, gfp_t flags)
{
	kmallocs.push_back({ size, flags });
	return slab_block;
}
/* Descriptors for the pfns the tests free, found through section 0. */
namespace {
struct page host_pages[1 << 16];
} // namespace
struct mem_section mem_section[NR_MEM_SECTIONS] = { { .section_mem_map = reinterpret_cast<unsigned long>(host_pages), .pageblock_flags = nullptr } };
extern "C" void __free_pages_bootmem(struct page *page, unsigned long pfn, unsigned int order)
{
	EXPECT_EQ(page, pfn_to_page(pfn));
	EXPECT_EQ(order, 0u);
	freed_pfns.push_back(pfn);
}
extern "C" void warn_slowpath_null(const char *file, int line) { warnings++; }
extern "C" void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) { warnings++; }

namespace {

constexpr phys_addr_t unit = 0x100;     /* granule of the random tests */
constexpr unsigned nunits = 640;        /* window [0, 0x28000) */

/* One granule of one type in the model. */
struct cell {
	bool present = false;
	int nid = 0;
	unsigned long flags = 0;
	bool operator==(const cell &o) const
	{
		return present == o.present && (!present || (nid == o.nid && flags == o.flags));
	}
};

struct region {
	phys_addr_t base, size;
	int nid;
	unsigned long flags;
};

std::vector<region> runs(const std::vector<cell> &m)
{
	std::vector<region> out;
	for (unsigned i = 0; i < m.size();) {
		if (!m[i].present) {
			i++;
			continue;
		}
		unsigned j = i;
		while (j < m.size() && m[j] == m[i] && m[j].present)
			j++;
		out.push_back({ i * unit, (j - i) * unit, m[i].nid, m[i].flags });
		i = j;
	}
	return out;
}

std::vector<region> regions_of(const memblock_type &t)
{
	std::vector<region> out;
	for (unsigned long i = 0; i < t.cnt; i++)
		if (t.regions[i].size)
			out.push_back({ t.regions[i].base, t.regions[i].size, t.regions[i].nid, t.regions[i].flags });
	return out;
}

void reset_memblock()
{
	for (memblock_type *t : { &memblock.memory, &memblock.reserved }) {
		t->cnt = 1;
		t->total_size = 0;
		t->regions[0] = { .base = 0, .size = 0, .flags = 0, .nid = MAX_NUMNODES };
	}
	memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
	memblock_debug = 0;
	memblock_can_resize = 0;
	system_has_some_mirror = false;
	printk_log.clear();
	slab_up = false;
	warnings = 0;
	kmallocs.clear();
	freed_pfns.clear();
	totalram_pages = 0;
}

struct model {
	std::vector<cell> mem = std::vector<cell>(nunits), res = std::vector<cell>(nunits);

	/* Free segments: memory minus reserved, split where memory regions meet. */
	std::vector<std::pair<phys_addr_t, phys_addr_t>> free_segments(int nid, unsigned long flags) const
	{
		std::vector<std::pair<phys_addr_t, phys_addr_t>> out;
		for (const region &r : runs(mem)) {
			if (nid != NUMA_NO_NODE && nid != MAX_NUMNODES && r.nid != nid)
				continue;
			if ((flags & MEMBLOCK_MIRROR) && !(r.flags & MEMBLOCK_MIRROR))
				continue;
			for (phys_addr_t a = r.base; a < r.base + r.size;) {
				if (res[a / unit].present) {
					a += unit;
					continue;
				}
				phys_addr_t b = a;
				while (b < r.base + r.size && !res[b / unit].present)
					b += unit;
				out.push_back({ a, b });
				a = b;
			}
		}
		return out;
	}

	phys_addr_t find(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end, int nid,
			 unsigned long flags) const
	{
		if (end == 0)
			end = memblock.current_limit;
		start = std::max<phys_addr_t>(start, 4096);
		end = std::max(end, start);
		auto segs = free_segments(nid, flags);
		for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
			phys_addr_t s = std::clamp(it->first, start, end), e = std::clamp(it->second, start, end);
			if (e - s < size)
				continue;
			phys_addr_t cand = (e - size) & ~(align - 1);
			if (cand >= s)
				return cand;
		}
		return 0;
	}
};

void expect_invariants(const memblock_type &t)
{
	ASSERT_GE(t.cnt, 1u);
	ASSERT_LE(t.cnt, t.max);
	phys_addr_t total = 0;
	for (unsigned long i = 0; i < t.cnt; i++) {
		total += t.regions[i].size;
		if (t.cnt > 1) {
			ASSERT_NE(t.regions[i].size, 0u);
		}
		if (i) {
			const memblock_region &a = t.regions[i - 1], &b = t.regions[i];
			ASSERT_LE(a.base + a.size, b.base);
			ASSERT_FALSE(a.base + a.size == b.base && a.nid == b.nid && a.flags == b.flags)
				<< "unmerged neighbours at " << i;
		}
	}
	ASSERT_EQ(total, t.total_size);
}

void expect_same(const std::vector<region> &got, const std::vector<region> &want, const char *what)
{
	ASSERT_EQ(got.size(), want.size()) << what;
	for (size_t i = 0; i < got.size(); i++) {
		EXPECT_EQ(got[i].base, want[i].base) << what << " region " << i;
		EXPECT_EQ(got[i].size, want[i].size) << what << " region " << i;
		EXPECT_EQ(got[i].nid, want[i].nid) << what << " region " << i;
		EXPECT_EQ(got[i].flags, want[i].flags) << what << " region " << i;
	}
}

class MemblockTest : public ::testing::Test {
protected:
	void SetUp() override { reset_memblock(); }
	void TearDown() override { reset_memblock(); }
};

TEST_F(MemblockTest, random_operations_match_the_model)
{
	std::mt19937 rng(1234);
	for (int round = 0; round < 40; round++) {
		reset_memblock();
		model m;
		for (int step = 0; step < 300; step++) {
			unsigned a = rng() % nunits, len = 1 + rng() % (rng() % 4 ? 8 : 120);
			if (a + len > nunits)
				len = nunits - a;
			phys_addr_t base = a * unit, size = len * unit;
			int nid = (int)(rng() % 3);
			int op = (int)(rng() % 9);
			auto would_add = [&](std::vector<cell> &c, int n, unsigned long f) {
				std::vector<cell> next = c;
				for (unsigned i = a; i < a + len; i++)
					if (!next[i].present)
						next[i] = { true, n, f };
				return next;
			};
			auto apply_add = [&](memblock_type &t, std::vector<cell> &c, int ret, int n) {
				std::vector<cell> next = would_add(c, n, 0);
				/* The pieces the range adds must fit beside the regions there are. */
				size_t pieces = 0;
				for (unsigned i = a; i < a + len; i++)
					if (!c[i].present && (i == a || c[i - 1].present))
						pieces++;
				size_t before = regions_of(t).size();
				if (pieces + std::max<size_t>(before, 1) > t.max && !(before == 0 && pieces == 1)) {
					EXPECT_EQ(ret, -ENOMEM);
					return;
				}
				ASSERT_EQ(ret, 0);
				c = next;
			};
			auto apply_isolating = [&](memblock_type &t, std::vector<cell> &c, int ret, auto change) {
				if (t.cnt + 2 > t.max && ret == -ENOMEM)
					return;
				ASSERT_EQ(ret, 0);
				for (unsigned i = a; i < a + len; i++)
					change(c[i]);
			};
			memblock_type before_mem = memblock.memory, before_res = memblock.reserved;
			switch (op) {
			case 0:
			case 1:
				apply_add(memblock.memory, m.mem, memblock_add_node(base, size, nid), nid);
				break;
			case 2:
				apply_add(memblock.reserved, m.res, memblock_reserve(base, size), MAX_NUMNODES);
				break;
			case 3:
				apply_isolating(before_mem, m.mem, memblock_remove(base, size), [](cell &c) { c.present = false; });
				break;
			case 4:
				apply_isolating(before_res, m.res, memblock_free(base, size), [](cell &c) { c.present = false; });
				break;
			case 5:
				apply_isolating(before_mem, m.mem, memblock_mark_hotplug(base, size),
						[](cell &c) { c.flags |= MEMBLOCK_HOTPLUG; });
				break;
			case 6:
				apply_isolating(before_mem, m.mem, memblock_clear_hotplug(base, size),
						[](cell &c) { c.flags &= ~MEMBLOCK_HOTPLUG; });
				break;
			case 7:
				apply_isolating(before_mem, m.mem, memblock_set_node(base, size, &memblock.memory, nid),
						[&](cell &c) { c.nid = nid; });
				break;
			case 8: {
				phys_addr_t align = unit << (rng() % 5);
				phys_addr_t s = (rng() % nunits) * unit, e = rng() % 4 ? 0 : (rng() % nunits) * unit;
				int fnid = rng() % 2 ? NUMA_NO_NODE : nid;
				phys_addr_t want = m.find(size, align, s, e, fnid, 0);
				phys_addr_t got = memblock_find_in_range_node(size, align, s, e, fnid, 0);
				ASSERT_EQ(got, want) << "size " << size << " align " << align << " from " << s << " to " << e;
				if (got && regions_of(memblock.reserved).size() < 120) {
					ASSERT_EQ(memblock_alloc_range_nid(size, align, s, e, fnid, 0), got);
					for (unsigned i = got / unit; i < (got + size) / unit; i++)
						m.res[i] = { true, MAX_NUMNODES, 0 };
				}
				break;
			}
			}
			ASSERT_NO_FATAL_FAILURE(expect_invariants(memblock.memory));
			ASSERT_NO_FATAL_FAILURE(expect_invariants(memblock.reserved));
			ASSERT_NO_FATAL_FAILURE(expect_same(regions_of(memblock.memory), runs(m.mem), "memory"));
			ASSERT_NO_FATAL_FAILURE(expect_same(regions_of(memblock.reserved), runs(m.res), "reserved"));
		}

		/* Queries against the final state. */
		for (int q = 0; q < 200; q++) {
			unsigned a = rng() % nunits, len = 1 + rng() % 16;
			if (a + len > nunits)
				len = nunits - a;
			phys_addr_t addr = a * unit + rng() % unit;
			EXPECT_EQ(memblock_is_memory(addr), m.mem[a].present);
			EXPECT_EQ(memblock_is_reserved(addr), m.res[a].present);
			bool one_region = true, any_reserved = false;
			for (unsigned i = a; i < a + len; i++) {
				one_region &= m.mem[i].present && m.mem[i] == m.mem[a];
				any_reserved |= m.res[i].present;
			}
			EXPECT_EQ(memblock_is_region_memory(a * unit, len * unit), one_region);
			EXPECT_EQ(memblock_is_region_reserved(a * unit, len * unit), any_reserved);
		}

		/* Both walks of memory minus reserved give the model's segments. */
		std::vector<std::pair<phys_addr_t, phys_addr_t>> fwd, rev;
		u64 i;
		phys_addr_t s, e;
		int n;
		for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, &n)
			fwd.push_back({ s, e });
		for_each_free_mem_range_reverse(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, &n)
			rev.insert(rev.begin(), { s, e });
		EXPECT_EQ(fwd, m.free_segments(NUMA_NO_NODE, 0));
		EXPECT_EQ(rev, m.free_segments(NUMA_NO_NODE, 0));
		fwd.clear();
		for_each_free_mem_range(i, 2, MEMBLOCK_NONE, &s, &e, &n) {
			EXPECT_EQ(n, 2);
			fwd.push_back({ s, e });
		}
		EXPECT_EQ(fwd, m.free_segments(2, 0));

		/* Whole pages per region, below a pfn limit. */
		for (unsigned long limit_pfn : { 0ul, 7ul, 20ul, 1000ul }) {
			unsigned long pages = 0;
			for (const region &r : runs(m.mem)) {
				unsigned long sp = std::min((r.base + 4095) / 4096, limit_pfn);
				unsigned long ep = std::min((r.base + r.size) / 4096, limit_pfn);
				if (ep > sp)
					pages += ep - sp;
			}
			EXPECT_EQ(memblock_mem_size(limit_pfn), pages * 4096) << limit_pfn;
		}
	}
}

TEST_F(MemblockTest, adding_merges_splits_and_keeps_what_is_covered)
{
	ASSERT_EQ(memblock_add(0x1000, 0x2000), 0);
	ASSERT_EQ(memblock_add(0x2000, 0x3000), 0);
	expect_same(regions_of(memblock.memory), { { 0x1000, 0x4000, MAX_NUMNODES, 0 } }, "merged");
	EXPECT_EQ(memblock.memory.total_size, 0x4000u);

	reset_memblock();
	ASSERT_EQ(memblock_add(0x1000, 0x1000), 0);
	ASSERT_EQ(memblock_add(0x5000, 0x1000), 0);
	ASSERT_EQ(memblock_add_node(0x3000, 0x1000, 0), 0);
	expect_same(regions_of(memblock.memory),
		    { { 0x1000, 0x1000, MAX_NUMNODES, 0 }, { 0x3000, 0x1000, 0, 0 }, { 0x5000, 0x1000, MAX_NUMNODES, 0 } },
		    "three in order");

	/* Covered parts keep their node; only the gaps take the new one. */
	ASSERT_EQ(memblock_add_node(0x0, 0x7000, 0), 0);
	expect_same(regions_of(memblock.memory),
		    { { 0x0, 0x1000, 0, 0 }, { 0x1000, 0x1000, MAX_NUMNODES, 0 }, { 0x2000, 0x3000, 0, 0 },
		      { 0x5000, 0x1000, MAX_NUMNODES, 0 }, { 0x6000, 0x1000, 0, 0 } },
		    "gaps filled");
	memblock_type saved = memblock.memory;
	std::vector<region> before = regions_of(memblock.memory);
	ASSERT_EQ(memblock_add(0x1800, 0x4000), 0);
	expect_same(regions_of(memblock.memory), before, "fully covered");
	EXPECT_EQ(memblock.memory.total_size, saved.total_size);
}

TEST_F(MemblockTest, a_129th_separate_region_does_not_fit)
{
	for (phys_addr_t i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
		ASSERT_EQ(memblock_add(0x10000 + i * 0x2000, 0x1000), 0) << i;
	EXPECT_EQ(memblock_add_range(&memblock.memory, 0x10000 + 128 * 0x2000, 0x1000, MAX_NUMNODES, 0), -ENOMEM);
	EXPECT_EQ(memblock.memory.cnt, (unsigned long)INIT_MEMBLOCK_REGIONS);
	/* Pieces are counted before merging: even one that would join two regions is refused. */
	EXPECT_EQ(memblock_add(0x11000, 0x1000), -ENOMEM);
	/* Isolating needs two spare entries: removal from a full array fails and changes nothing. */
	EXPECT_EQ(memblock_remove(0x10800, 0x100), -ENOMEM);
	EXPECT_EQ(memblock.memory.cnt, (unsigned long)INIT_MEMBLOCK_REGIONS);
	EXPECT_EQ(memblock.memory.total_size, 0x1000u * INIT_MEMBLOCK_REGIONS);
	EXPECT_EQ(memblock.memory.regions[0].size, 0x1000u);
}

TEST_F(MemblockTest, search_is_top_down_and_never_returns_the_first_page)
{
	ASSERT_EQ(memblock_add(0x0, 0x3000), 0);
	EXPECT_EQ(memblock_find_in_range(0, 0, 0x1000, 0x1000), 0x2000u);
	ASSERT_EQ(memblock_reserve(0x1000, 0x2000), 0);
	EXPECT_EQ(memblock_find_in_range(0, 0, 0x1000, 0x1000), 0u) << "only page 0 is free";
	EXPECT_EQ(memblock_find_in_range(0, 0, 0x10, 0x10), 0u);

	reset_memblock();
	ASSERT_EQ(memblock_add(0x100000, 0x100000), 0);
	memblock_set_current_limit(0x180000);
	EXPECT_EQ(memblock_alloc(0x1000, 0x1000), 0x17f000u);
	EXPECT_EQ(memblock_alloc(0x10, 0), 0x17efc0u) << "align 0 means 64";
	EXPECT_EQ(memblock_alloc_range(0x1000, 0x1000, 0, 0x120000, 0), 0x11f000u);
	EXPECT_TRUE(memblock_is_reserved(0x11f000));
	EXPECT_EQ(__memblock_alloc_base(0x200000, 0x1000, 0), 0u);
	EXPECT_DEATH(memblock_alloc_base(0x200000, 0x1000, 0x150000),
		     "ERROR: Failed to allocate 0x200000 bytes below 0x150000.");
}

TEST_F(MemblockTest, mirrored_memory_is_preferred_then_given_up_with_a_warning)
{
	ASSERT_EQ(memblock_add(0x100000, 0x10000), 0);
	ASSERT_EQ(memblock_mark_mirror(0x100000, 0x4000), 0);
	EXPECT_TRUE(system_has_some_mirror);
	EXPECT_EQ(memblock_find_in_range(0, 0, 0x1000, 0x1000), 0x103000u);
	EXPECT_EQ(memblock_find_in_range(0, 0, 0x8000, 0x1000), 0x108000u);
	EXPECT_NE(printk_log.find("Could not allocate"), std::string::npos) << printk_log;
	EXPECT_EQ(memblock_alloc_nid(0x1000, 0x1000, NUMA_NO_NODE), 0x103000u);
	EXPECT_EQ(memblock_alloc_try_nid(0x8000, 0x1000, NUMA_NO_NODE), 0x108000u);
}

TEST_F(MemblockTest, limits_trimming_and_pfn_walks)
{
	ASSERT_EQ(memblock_add_node(0x1800, 0x2000, 0), 0);    /* pages 2 .. 3 whole */
	ASSERT_EQ(memblock_add_node(0x10000, 0x800, 0), 0);    /* no whole page */
	ASSERT_EQ(memblock_add_node(0x20000, 0x4000, 0), 0);
	ASSERT_EQ(memblock_reserve(0x20000, 0x3000), 0);
	EXPECT_EQ(memblock_start_of_DRAM(), 0x1800u);
	EXPECT_EQ(memblock_end_of_DRAM(), 0x24000u);
	EXPECT_EQ(memblock_phys_mem_size(), 0x6800u);

	std::vector<std::pair<unsigned long, unsigned long>> pfns;
	int i;
	unsigned long sp, ep;
	int nid;
	for_each_mem_pfn_range(i, MAX_NUMNODES, &sp, &ep, &nid)
		pfns.push_back({ sp, ep });
	EXPECT_EQ(pfns, (std::vector<std::pair<unsigned long, unsigned long>>{ { 2, 3 }, { 0x20, 0x24 } }));
	EXPECT_EQ(memblock_search_pfn_nid(0x21, &sp, &ep), 0);
	EXPECT_EQ(sp, 0x20u);
	EXPECT_EQ(ep, 0x24u);
	EXPECT_EQ(memblock_search_pfn_nid(0x30, &sp, &ep), -1);

	memblock_trim_memory(0x1000);
	expect_same(regions_of(memblock.memory), { { 0x2000, 0x1000, 0, 0 }, { 0x20000, 0x4000, 0, 0 } }, "trimmed");
	EXPECT_EQ(memblock.memory.total_size, 0x5000u) << "the total follows the trim";

	memblock_enforce_memory_limit(0x2000);
	expect_same(regions_of(memblock.memory), { { 0x2000, 0x1000, 0, 0 }, { 0x20000, 0x1000, 0, 0 } }, "limited");
	expect_same(regions_of(memblock.reserved), { { 0x20000, 0x1000, MAX_NUMNODES, 0 } }, "reserved cut");
	memblock_enforce_memory_limit(0);
	EXPECT_EQ(memblock.memory.total_size, 0x2000u);

	/* Removing the last region leaves the empty one with no node. */
	ASSERT_EQ(memblock_remove(0, 0x100000), 0);
	EXPECT_EQ(memblock.memory.cnt, 1u);
	EXPECT_EQ(memblock.memory.regions[0].size, 0u);
	EXPECT_EQ(memblock.memory.regions[0].nid, MAX_NUMNODES);
	EXPECT_EQ(printk_log.find("WARNING"), std::string::npos) << printk_log;
}

TEST_F(MemblockTest, sizes_stop_at_the_top_of_the_address_space)
{
	ASSERT_EQ(memblock_add(0xfffff000, 0x10000), 0);
	EXPECT_EQ(memblock.memory.regions[0].size, 0xfffu);
	ASSERT_EQ(memblock_reserve(0x1000, 0), 0);
	EXPECT_EQ(memblock.reserved.total_size, 0u);
	EXPECT_TRUE(memblock_is_region_memory(0xfffff000, 0xffffffff));
}

TEST_F(MemblockTest, debug_messages_and_dump)
{
	ASSERT_EQ(memblock_add(0x1000, 0x1000), 0);
	EXPECT_EQ(printk_log, "");
	memblock_debug = 1;
	ASSERT_EQ(memblock_reserve(0x1000, 0x100), 0);
	EXPECT_EQ(printk_log.rfind("\0016memblock_reserve: [0x00000000001000-0x000000000010ff] flags 0x0 ", 0), 0u)
		<< printk_log;
	ASSERT_EQ(memblock_add_node(0x4000, 0x1000, 0), 0);
	printk_log.clear();
	__memblock_dump_all();
	EXPECT_EQ(printk_log, "\0016MEMBLOCK configuration:\n"
			      "\0016 memory size = 0x2000 reserved size = 0x100\n"
			      "\0016 memory.cnt  = 0x2\n"
			      "\0016 memory[0x0]\t[0x00000000001000-0x00000000001fff], 0x1000 bytes flags: 0x0\n"
			      "\0016 memory[0x1]\t[0x00000000004000-0x00000000004fff], 0x1000 bytes on node 0 flags: 0x0\n"
			      "\0016 reserved.cnt  = 0x1\n"
			      "\0016 reserved[0x0]\t[0x00000000001000-0x000000000010ff], 0x100 bytes flags: 0x0\n");
	EXPECT_STREQ(memblock_type_name(&memblock.memory), "memory");
	memblock_type other{};
	EXPECT_STREQ(memblock_type_name(&other), "unknown");
}

TEST_F(MemblockTest, growth_is_refused_until_allowed_and_then_moves_the_array)
{
	/* Room for the grown array: "RAM" of the test at physical 0x100000. */
	static std::vector<unsigned char> ram(0x10000);
	host_phys_offset = reinterpret_cast<uintptr_t>(ram.data()) - 0x100000;
	ASSERT_EQ(memblock_add(0x100000, 0x10000), 0);
	phys_addr_t addr = 0;
	EXPECT_EQ(get_allocated_memblock_reserved_regions_info(&addr), 0u);

	memblock_allow_resize();
	for (phys_addr_t i = 0; i < INIT_MEMBLOCK_REGIONS + 1; i++)
		ASSERT_EQ(memblock_reserve(0x200000 + i * 0x2000, 0x1000), 0) << i;
	EXPECT_EQ(memblock.reserved.max, 2ul * INIT_MEMBLOCK_REGIONS);
	EXPECT_EQ(get_allocated_memblock_reserved_regions_info(&addr), 0x2000u);
	EXPECT_EQ(addr, 0x10e000u) << "top-down, page-aligned, and reserved";
	EXPECT_TRUE(memblock_is_region_reserved(addr, 0x2000));
	EXPECT_EQ(memblock.reserved.cnt, INIT_MEMBLOCK_REGIONS + 2ul);

	/* Put the static array back for the other tests. */
	memcpy(memblock_reserved_init_regions, memblock.reserved.regions, sizeof(memblock_region));
	memblock.reserved.regions = memblock_reserved_init_regions;
	memblock.reserved.max = INIT_MEMBLOCK_REGIONS;
}

TEST_F(MemblockTest, zeroed_virtual_allocations_and_their_fallbacks)
{
	static std::vector<unsigned char> ram(0x20000, 0xee);
	host_phys_offset = reinterpret_cast<uintptr_t>(ram.data()) - 0x100000;
	ASSERT_EQ(memblock_add_node(0x100000, 0x10000, 0), 0);
	ASSERT_EQ(memblock_add_node(0x110000, 0x10000, 2), 0);

	auto *p = static_cast<unsigned char *>(memblock_virt_alloc_try_nid(100, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0));
	uintptr_t pa = reinterpret_cast<uintptr_t>(p) - host_phys_offset;
	EXPECT_EQ(pa, 0x10ff80u) << "top of node 0, 64-aligned";
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(p[i], 0);
	EXPECT_TRUE(memblock_is_region_reserved(pa, 100));

	/* The node is full above min: the other node, then without min. */
	p = static_cast<unsigned char *>(memblock_virt_alloc_try_nid_nopanic(0x8000, 0x1000, 0x108000,
									 MEMBLOCK_ALLOC_ACCESSIBLE, 0));
	EXPECT_EQ(reinterpret_cast<uintptr_t>(p) - host_phys_offset, 0x118000u);
	p = static_cast<unsigned char *>(memblock_virt_alloc_try_nid_nopanic(0x8000, 0x1000, 0x118000, 0x118000, 0));
	EXPECT_EQ(reinterpret_cast<uintptr_t>(p) - host_phys_offset, 0x107000u) << "min dropped";
	EXPECT_EQ(memblock_virt_alloc_try_nid_nopanic(0x40000, 0x1000, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0), nullptr);
	EXPECT_DEATH(memblock_virt_alloc_try_nid(0x40000, 0x1000, 0, 0, 0),
		     "memblock_virt_alloc_try_nid: Failed to allocate 262144 bytes align=0x1000 nid=0 from=0x0 max_addr=0x0");

	/* Node 1 is the old spelling of "any node": warned once. */
	EXPECT_NE(memblock_virt_alloc_try_nid_nopanic(16, 16, 0, 0, MAX_NUMNODES), nullptr);
	EXPECT_NE(memblock_virt_alloc_try_nid_nopanic(16, 16, 0, 0, MAX_NUMNODES), nullptr);
	EXPECT_EQ(warnings, 1);

	/* Once the object allocator is up it serves the request, zeroed, with no other flag. */
	slab_up = true;
	EXPECT_EQ(memblock_virt_alloc_try_nid(48, 0, 0, 0, 0), slab_block);
	ASSERT_EQ(kmallocs.size(), 1u);
	EXPECT_EQ(kmallocs[0], std::make_pair(size_t(48), gfp_t(0x8000)));
	EXPECT_EQ(warnings, 2);
}

TEST_F(MemblockTest, late_free_gives_whole_pages_to_the_page_allocator)
{
	__memblock_free_late(0x1800, 0x3000);
	EXPECT_EQ(freed_pfns, (std::vector<unsigned long>{ 2, 3 }));
	EXPECT_EQ(totalram_pages, 2u);
}

} // namespace
