/*
 * Flexible arrays: the two storage modes, element placement across parts,
 * part allocation on store and preallocation (with allocation failures),
 * the free filler and shrinking, and the range checks.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "host_kmalloc.h"

#include <vexor/errno.h>
#include <vexor/flex_array.h>

namespace {

struct flex_fixture : ::testing::Test {
	void SetUp() override
	{
		host_kmalloc::live.clear();
		host_kmalloc::fail_after(-1);
	}
	void TearDown() override { EXPECT_TRUE(host_kmalloc::live.empty()) << "blocks leaked"; }
};

TEST_F(flex_fixture, small_array_fits_in_base)
{
	flex_array *fa = flex_array_alloc(8, 100, GFP_KERNEL);
	ASSERT_TRUE(fa);
	EXPECT_EQ(host_kmalloc::live.size(), 1u) << "a part was allocated";
	u8 *e = static_cast<u8 *>(flex_array_get(fa, 99));
	ASSERT_TRUE(e);
	EXPECT_EQ(e[0], FLEX_ARRAY_FREE);
	u64 v = 0x1122334455667788ull;
	EXPECT_EQ(flex_array_put(fa, 99, &v, GFP_KERNEL), 0);
	EXPECT_EQ(memcmp(flex_array_get(fa, 99), &v, 8), 0);
	EXPECT_EQ(flex_array_get(fa, 100), nullptr);
	EXPECT_EQ(flex_array_put(fa, 100, &v, GFP_KERNEL), -ENOSPC);
	EXPECT_EQ(flex_array_prealloc(fa, 0, 100, GFP_KERNEL), 0);
	EXPECT_EQ(flex_array_shrink(fa), 0);
	EXPECT_EQ(host_kmalloc::live.size(), 1u);
	flex_array_free(fa);

	/* Asked for zeroed memory, the element area is zero, not the filler. */
	fa = flex_array_alloc(8, 100, GFP_KERNEL | __GFP_ZERO);
	EXPECT_EQ(*static_cast<u8 *>(flex_array_get(fa, 5)), 0);
	flex_array_free(fa);
}

TEST_F(flex_fixture, elements_spread_over_parts)
{
	flex_array *fa = flex_array_alloc(16, 10000, GFP_KERNEL);
	ASSERT_TRUE(fa);
	EXPECT_EQ(fa->elems_per_part, 256);
	EXPECT_EQ(flex_array_get(fa, 300), nullptr) << "part 1 exists before any store";
	u8 v[16];
	memset(v, 0x42, sizeof(v));
	ASSERT_EQ(flex_array_put(fa, 300, v, GFP_KERNEL), 0);
	ASSERT_TRUE(fa->parts[1]);
	EXPECT_EQ(flex_array_get(fa, 300), fa->parts[1]->elements + 44 * 16);
	EXPECT_EQ(flex_array_get(fa, 255), nullptr);
	EXPECT_EQ(flex_array_clear(fa, 5), -EINVAL) << "part 0 does not exist";

	/* Every element is stored where get finds it, and nowhere else. */
	for (unsigned int n = 0; n < 10000; n++) {
		u32 w[4] = { n, ~n, n * 3, n ^ 0x5a5a5a5a };
		ASSERT_EQ(flex_array_put(fa, n, w, GFP_KERNEL), 0);
	}
	for (unsigned int n = 0; n < 10000; n++) {
		auto *w = static_cast<u32 *>(flex_array_get(fa, n));
		ASSERT_TRUE(w);
		EXPECT_EQ(w[0], n);
		EXPECT_EQ(w[3], n ^ 0x5a5a5a5a);
	}
	EXPECT_EQ(flex_array_get(fa, 10000), nullptr);
	EXPECT_EQ(flex_array_clear(fa, 10000), -ENOSPC);
	flex_array_free(fa);
}

TEST_F(flex_fixture, size_limits)
{
	EXPECT_EQ(flex_array_alloc(16, FLEX_ARRAY_NR_BASE_PTRS * 256 + 1, GFP_KERNEL), nullptr);
	flex_array *fa = flex_array_alloc(16, FLEX_ARRAY_NR_BASE_PTRS * 256, GFP_KERNEL);
	ASSERT_TRUE(fa);
	u8 v[16] = {};
	EXPECT_EQ(flex_array_put(fa, FLEX_ARRAY_NR_BASE_PTRS * 256 - 1, v, GFP_KERNEL), 0);
	flex_array_free(fa);
	EXPECT_EQ(flex_array_alloc(4097, 1, GFP_KERNEL), nullptr);
	EXPECT_EQ(flex_array_alloc(0, 1, GFP_KERNEL), nullptr);

	/* Element size 0 with no elements: an array that stores nothing. */
	fa = flex_array_alloc(0, 0, GFP_KERNEL);
	ASSERT_TRUE(fa);
	EXPECT_EQ(flex_array_get(fa, 0), nullptr);
	EXPECT_EQ(flex_array_prealloc(fa, 0, 0, GFP_KERNEL), 0);
	flex_array_free(fa);

	host_kmalloc::fail_after(0);
	EXPECT_EQ(flex_array_alloc(8, 10, GFP_KERNEL), nullptr);
}

TEST_F(flex_fixture, prealloc_ranges_and_failures)
{
	flex_array *fa = flex_array_alloc(16, 10000, GFP_KERNEL);
	struct {
		unsigned int start, nr;
		int result;
	} cases[] = {
		{ 0, 0, 0 },          { 10000, 1, -ENOSPC }, { 5, 0, 0 },
		{ 9999, 2, -ENOSPC }, { 1, 0xffffffffu, -ENOSPC },
	};
	for (auto &c : cases)
		EXPECT_EQ(flex_array_prealloc(fa, c.start, c.nr, GFP_KERNEL), c.result) << c.start << "+" << c.nr;
	EXPECT_EQ(host_kmalloc::live.size(), 1u);

	/* Parts 1..3 for elements 300..1000; the third allocation fails, the first two stay. */
	host_kmalloc::fail_after(2);
	EXPECT_EQ(flex_array_prealloc(fa, 300, 701, GFP_KERNEL), -ENOMEM);
	host_kmalloc::fail_after(-1);
	EXPECT_TRUE(fa->parts[1] && fa->parts[2]);
	EXPECT_FALSE(fa->parts[3]);
	EXPECT_EQ(flex_array_prealloc(fa, 300, 701, GFP_KERNEL), 0);
	EXPECT_TRUE(fa->parts[3]);
	EXPECT_FALSE(fa->parts[0] || fa->parts[4]);
	EXPECT_EQ(*static_cast<u8 *>(flex_array_get(fa, 300)), FLEX_ARRAY_FREE);

	host_kmalloc::fail_after(0);
	u8 v[16] = {};
	EXPECT_EQ(flex_array_put(fa, 0, v, GFP_KERNEL), -ENOMEM);
	host_kmalloc::fail_after(-1);
	flex_array_free(fa);
}

TEST_F(flex_fixture, shrink_frees_only_parts_that_are_all_filler)
{
	flex_array *fa = flex_array_alloc(16, 10000, GFP_KERNEL);
	u8 v[16];
	memset(v, 1, sizeof(v));
	for (unsigned int n = 0; n < 512; n++)
		ASSERT_EQ(flex_array_put(fa, n, v, GFP_KERNEL), 0);
	for (unsigned int n = 0; n < 256; n++)
		ASSERT_EQ(flex_array_clear(fa, n), 0);
	for (unsigned int n = 256; n < 511; n++)
		ASSERT_EQ(flex_array_clear(fa, n), 0);
	/* Part 1 still holds element 511; zeroed parts are not filler either. */
	ASSERT_EQ(flex_array_prealloc(fa, 512, 256, GFP_KERNEL | __GFP_ZERO), 0);
	EXPECT_EQ(flex_array_shrink(fa), 1);
	EXPECT_FALSE(fa->parts[0]);
	EXPECT_TRUE(fa->parts[1] && fa->parts[2]);
	flex_array_free(fa);
}

TEST_F(flex_fixture, array_of_pointers)
{
	flex_array *fa = flex_array_alloc(sizeof(void *), 5000, GFP_KERNEL);
	int x;
	void *p = &x;
	ASSERT_EQ(flex_array_put(fa, 4321, &p, GFP_KERNEL), 0);
	EXPECT_EQ(flex_array_get_ptr(fa, 4321), &x);
	EXPECT_EQ(flex_array_get_ptr(fa, 0), nullptr) << "part 0 missing";
	EXPECT_EQ(flex_array_get_ptr(fa, 5000), nullptr);
	flex_array_free_parts(fa);
	EXPECT_EQ(flex_array_get_ptr(fa, 4321), nullptr);
	flex_array_free(fa);
}

} // namespace
