/*
 * Tests of the generated clear_page and copy_page: the code generated for
 * a processor with prefetch hints is compared word by word with the
 * expected routines, then run on pages between guard pages and compared
 * with memset/memcpy results; a second build changes nothing.
 */
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/page.h>
#include <vexor/ktest.h>
#include <vexor/types.h>

extern "C" {
void *memcpy(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
}

namespace {

constexpr size_t page = 4096;

/*
 * What the generator writes with 64-byte lines, prefetching 128 bytes ahead
 * of the stores and 256 ahead of the loads (assembled from the routines'
 * source text).
 */
constexpr u32 want_clear[] = {
	0x34860f80, /* ori a2, a0, 3968 */
	0xcc9e0000, 0xcc9e0040, /* pref 30, 0(a0); pref 30, 64(a0) */
	0xcc9e0080, /* 1: pref 30, 128(a0) */
	0xac800000, 0xac800004, 0xac800008, 0xac80000c, 0xac800010, 0xac800014, 0xac800018,
	0xac80001c, 0x24840040, /* addiu a0, a0, 64 */
	0xac80ffe0, 0xac80ffe4, 0xac80ffe8, 0xac80ffec, 0xac80fff0, 0xac80fff4, 0xac80fff8,
	0x1486ffee, /* bne a0, a2, 1b */
	0xac80fffc, 0x24860080, /* addiu a2, a0, 128 */
	0xac800000, /* 2: sw zero, 0(a0) */
	0xac800004, 0xac800008, 0xac80000c, 0xac800010, 0xac800014, 0xac800018, 0xac80001c,
	0x24840040, 0xac80ffe0, 0xac80ffe4, 0xac80ffe8, 0xac80ffec, 0xac80fff0, 0xac80fff4,
	0xac80fff8, 0x1486ffef, /* bne a0, a2, 2b */
	0xac80fffc, 0x03e00008, 0x00000000, /* jr ra; nop */
};
static_assert(ARRAY_SIZE(want_clear) == 43);

constexpr u32 want_copy[] = {
	0x34860f00, /* ori a2, a0, 3840 */
	0xcca40000, 0xcca40040, 0xcca40080, 0xcca400c0, /* pref 4, 0..192(a1) */
	0xcc9e0000, 0xcc9e0040, /* pref 30, 0, 64(a0) */
	0xcca40100, /* 1: pref 4, 256(a1) */
	0x8ca80000, 0x8ca90004, 0x8caa0008, 0x8cab000c, 0xcc9e0080, 0xac880000, 0xac890004,
	0xac8a0008, 0xac8b000c, 0x8ca80010, 0x8ca90014, 0x8caa0018, 0x8cab001c, 0xac880010,
	0xac890014, 0xac8a0018, 0xac8b001c, 0x24a50040, 0x24840040, 0x8ca8ffe0, 0x8ca9ffe4,
	0x8caaffe8, 0x8cabffec, 0xac88ffe0, 0xac89ffe4, 0xac8affe8, 0xac8bffec, 0x8ca8fff0,
	0x8ca9fff4, 0x8caafff8, 0x8cabfffc, 0xac88fff0, 0xac89fff4, 0xac8afff8,
	0x14c4ffdc, /* bne a2, a0, 1b */
	0xac8bfffc, 0x24860080, /* addiu a2, a0, 128 */
	0x8ca80000, /* 2: lw t0, 0(a1) */
	0x8ca90004, 0x8caa0008, 0x8cab000c, 0xcc9e0080, 0xac880000, 0xac890004, 0xac8a0008,
	0xac8b000c, 0x8ca80010, 0x8ca90014, 0x8caa0018, 0x8cab001c, 0xac880010, 0xac890014,
	0xac8a0018, 0xac8b001c, 0x24a50040, 0x24840040, 0x8ca8ffe0, 0x8ca9ffe4, 0x8caaffe8,
	0x8cabffec, 0xac88ffe0, 0xac89ffe4, 0xac8affe8, 0xac8bffec, 0x8ca8fff0, 0x8ca9fff4,
	0x8caafff8, 0x8cabfffc, 0xac88fff0, 0xac89fff4, 0xac8afff8,
	0x14c4ffdd, /* bne a2, a0, 2b */
	0xac8bfffc, 0x24860080, /* addiu a2, a0, 128 */
	0x8ca80000, /* 3: lw t0, 0(a1) */
	0x8ca90004, 0x8caa0008, 0x8cab000c, 0xac880000, 0xac890004, 0xac8a0008, 0xac8b000c,
	0x8ca80010, 0x8ca90014, 0x8caa0018, 0x8cab001c, 0xac880010, 0xac890014, 0xac8a0018,
	0xac8b001c, 0x24a50040, 0x24840040, 0x8ca8ffe0, 0x8ca9ffe4, 0x8caaffe8, 0x8cabffec,
	0xac88ffe0, 0xac89ffe4, 0xac8affe8, 0xac8bffec, 0x8ca8fff0, 0x8ca9fff4, 0x8caafff8,
	0x8cabfffc, 0xac88fff0, 0xac89fff4, 0xac8afff8,
	0x14c4ffde, /* bne a2, a0, 3b */
	0xac8bfffc, 0x03e00008, 0x00000000, /* jr ra; nop */
};
static_assert(ARRAY_SIZE(want_copy) == 119);

/* Sizes of the reserved spaces in words. */
constexpr size_t clear_space = 74, copy_space = 338;

/* Page-aligned: a guard page on each side of the page under test. */
u8 dst_pages[3 * page] __aligned(4096);
u8 src_pages[3 * page] __aligned(4096);
u8 ref_pages[3 * page] __aligned(4096);

/*
 * Generate both routines as the cache set-up does: the probe marks the
 * prefetch hints of this processor before the builders run, and the code is
 * made visible to instruction fetch afterwards.
 */
void build_both(void)
{
	cpu_data[0].options |= MIPS_CPU_PREFETCH;
	build_clear_page();
	build_copy_page();
	auto c = reinterpret_cast<unsigned long>(&clear_page);
	auto p = reinterpret_cast<unsigned long>(&copy_page);
	local_flush_icache_range(c, c + clear_space * 4);
	local_flush_icache_range(p, p + copy_space * 4);
}

void fill_pattern(u8 *p, size_t n, u32 seed)
{
	for (size_t i = 0; i < n; i++) {
		seed = seed * 1103515245u + 12345u;
		p[i] = (u8)(seed >> 16);
	}
}

/* Index of the first differing byte, or -1. */
long diff_at(const u8 *a, const u8 *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (a[i] != b[i])
			return (long)i;
	return -1;
}

} // namespace

KTEST(page, generated_code_is_expected, KTEST_STAGE_EARLY)
{
	build_both();
	const u32 *c = reinterpret_cast<const u32 *>(&clear_page);
	const u32 *p = reinterpret_cast<const u32 *>(&copy_page);
	for (size_t i = 0; i < ARRAY_SIZE(want_clear); i++)
		if (c[i] != want_clear[i])
			ktest_fail(t, __FILE__, __LINE__, "clear_page word %u: %08x, want %08x", (unsigned)i,
				   c[i], want_clear[i]);
	for (size_t i = ARRAY_SIZE(want_clear); i < clear_space; i++)
		KT_EXPECT_EQ(t, c[i], 0u);
	for (size_t i = 0; i < ARRAY_SIZE(want_copy); i++)
		if (p[i] != want_copy[i])
			ktest_fail(t, __FILE__, __LINE__, "copy_page word %u: %08x, want %08x", (unsigned)i,
				   p[i], want_copy[i]);
	for (size_t i = ARRAY_SIZE(want_copy); i < copy_space; i++)
		KT_EXPECT_EQ(t, p[i], 0u);
}

KTEST(page, rebuild_changes_nothing, KTEST_STAGE_EARLY)
{
	static u32 before[clear_space + copy_space];
	build_both();
	const u32 *c = reinterpret_cast<const u32 *>(&clear_page);
	const u32 *p = reinterpret_cast<const u32 *>(&copy_page);
	memcpy(before, c, clear_space * 4);
	memcpy(before + clear_space, p, copy_space * 4);
	/* A CPU without the hint would get other code if anything were rebuilt. */
	u64 options = cpu_data[0].options;
	cpu_data[0].options &= ~MIPS_CPU_PREFETCH;
	build_clear_page();
	build_copy_page();
	cpu_data[0].options = options;
	KT_EXPECT_EQ(t, memcmp(before, c, clear_space * 4), 0);
	KT_EXPECT_EQ(t, memcmp(before + clear_space, p, copy_space * 4), 0);
}

/* Every byte of the page is zeroed; the guard pages on both sides are untouched. */
KTEST(page, clear_page_matches_memset, KTEST_STAGE_EARLY)
{
	build_both();
	for (u32 seed = 1; seed <= 3; seed++) {
		fill_pattern(dst_pages, sizeof(dst_pages), seed);
		memcpy(ref_pages, dst_pages, sizeof(ref_pages));
		memset(ref_pages + page, 0, page);
		clear_page(dst_pages + page);
		KT_EXPECT_EQ(t, diff_at(dst_pages, ref_pages, sizeof(dst_pages)), -1L);
	}
}

KTEST(page, copy_page_matches_memcpy, KTEST_STAGE_EARLY)
{
	build_both();
	for (u32 seed = 1; seed <= 3; seed++) {
		fill_pattern(src_pages, sizeof(src_pages), seed);
		fill_pattern(dst_pages, sizeof(dst_pages), seed + 100);
		memcpy(ref_pages, dst_pages, sizeof(ref_pages));
		memcpy(ref_pages + page, src_pages + page, page);
		copy_page(dst_pages + page, src_pages + page);
		KT_EXPECT_EQ(t, diff_at(dst_pages, ref_pages, sizeof(dst_pages)), -1L);
		/* The source is only read. */
		fill_pattern(ref_pages, sizeof(ref_pages), seed);
		KT_EXPECT_EQ(t, diff_at(src_pages, ref_pages, sizeof(src_pages)), -1L);
	}
}
