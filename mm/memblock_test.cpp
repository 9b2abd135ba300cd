/*
 * In-kernel tests of the boot memory registry on private region arrays
 * (the kernel's own registry is left alone): merging and splitting, the
 * full array, and the walk of one type minus another.
 */
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/memblock.h>

namespace {

memblock_region mem_regions[4], res_regions[4];
memblock_type mem, res;

void reset_types()
{
	memblock_type *types[] = { &mem, &res };
	for (memblock_type *t : types) {
		t->cnt = 1;
		t->max = 4;
		t->total_size = 0;
		t->regions = t == &mem ? mem_regions : res_regions;
		t->regions[0] = { .base = 0, .size = 0, .flags = 0, .nid = MAX_NUMNODES };
	}
}

} // namespace

KTEST(memblock, private_type_merges_splits_and_fills_up, KTEST_STAGE_EARLY)
{
	reset_types();
	KT_EXPECT_EQ(t, memblock_add_range(&mem, 0x1000, 0x2000, 0, 0), 0);
	KT_EXPECT_EQ(t, memblock_add_range(&mem, 0x2000, 0x3000, 0, 0), 0);
	KT_EXPECT_EQ(t, mem.cnt, 1u);
	KT_EXPECT_EQ(t, mem.regions[0].base, 0x1000u);
	KT_EXPECT_EQ(t, mem.regions[0].size, 0x4000u);

	/* A hole in the middle splits the region in two. */
	KT_EXPECT_EQ(t, memblock_remove_range(&mem, 0x2000, 0x1000), 0);
	KT_EXPECT_EQ(t, mem.cnt, 2u);
	KT_EXPECT_EQ(t, mem.regions[1].base, 0x3000u);
	KT_EXPECT_EQ(t, mem.total_size, 0x3000u);

	/* Four separate regions fill the private array; a fifth does not fit. */
	KT_EXPECT_EQ(t, memblock_add_range(&mem, 0x8000, 0x1000, 0, 0), 0);
	KT_EXPECT_EQ(t, memblock_add_range(&mem, 0xa000, 0x1000, 0, 0), 0);
	KT_EXPECT_EQ(t, memblock_add_range(&mem, 0xc000, 0x1000, 0, 0), -ENOMEM);
	KT_EXPECT_EQ(t, mem.cnt, 4u);
	KT_EXPECT_EQ(t, mem.total_size, 0x5000u);
}

KTEST(memblock, walk_of_memory_minus_reserved, KTEST_STAGE_EARLY)
{
	reset_types();
	KT_ASSERT(t, memblock_add_range(&mem, 0x10000, 0x10000, 0, 0) == 0);
	KT_ASSERT(t, memblock_add_range(&res, 0x12000, 0x1000, MAX_NUMNODES, 0) == 0);
	KT_ASSERT(t, memblock_add_range(&res, 0x1f000, 0x2000, MAX_NUMNODES, 0) == 0);

	static const phys_addr_t want[][2] = { { 0x10000, 0x12000 }, { 0x13000, 0x1f000 } };
	unsigned n = 0;
	u64 i;
	phys_addr_t s, e;
	for_each_mem_range(i, &mem, &res, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr) {
		if (n < 2) {
			KT_EXPECT_EQ(t, s, want[n][0]);
			KT_EXPECT_EQ(t, e, want[n][1]);
		}
		n++;
	}
	KT_EXPECT_EQ(t, n, 2u);
	n = 0;
	for_each_mem_range_rev(i, &mem, &res, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr) {
		if (n < 2)
			KT_EXPECT_EQ(t, s, want[1 - n][0]);
		n++;
	}
	KT_EXPECT_EQ(t, n, 2u);
}
