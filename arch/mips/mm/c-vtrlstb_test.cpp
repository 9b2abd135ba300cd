/*
 * Tests of the cache layer: the primary-cache probe over a table of
 * register values, the geometry found on the emulator's core, the
 * operations installed, code generated at run time executing after the
 * instruction-range flush, the prefetch-buffer discard reaching the core
 * block and the "cca" attribute.  QEMU does not model caches, so what the
 * caches hold is not checked.
 */
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <asm/uasm.h>
#include <vexor/ktest.h>
#include <vexor/string.h>
#include "c-vtrlstb.h"
#ifdef CONFIG_BOARD_EMU
#include "../emu/emu.h"
#endif

namespace {

/* Config1 from its cache fields: sets code, line code, ways - 1 for I and D. */
constexpr unsigned int config1(unsigned int is, unsigned int il, unsigned int ia, unsigned int ds,
			       unsigned int dl, unsigned int da)
{
	return is << 22 | il << 19 | ia << 16 | ds << 13 | dl << 10 | da << 7;
}

constexpr unsigned int conf_m = 1u << 31;
constexpr unsigned int prid_vmips = 0x0002a044;

struct probe_case {
	unsigned int config, config1, prid;
	const char *error;                 /* null: probed */
	u32 iwaysize; u16 isets; u8 iways, ilinesz, iwaybit, iflags;
	u32 dwaysize; u16 dsets; u8 dways, dlinesz, dwaybit, dflags;
};

constexpr probe_case probe_cases[] = {
	/* 32 KiB 4-way with 32-byte lines: an 8 KiB way aliases. */
	{ conf_m, config1(2, 4, 3, 2, 4, 3), prid_vmips, nullptr,
	  8192, 256, 4, 32, 13, 0, 8192, 256, 4, 32, 13, MIPS_CACHE_ALIASES },
	/* A 4 KiB way does not alias; virtually tagged instruction cache. */
	{ conf_m | 8, config1(0, 5, 1, 1, 3, 0), prid_vmips, nullptr,
	  4096, 64, 2, 64, 12, MIPS_CACHE_VTAG, 2048, 128, 1, 16, 11, 0 },
	/* Sets code 7 wraps to 32 sets; line code 0 is no cache at all. */
	{ conf_m, config1(7, 6, 7, 0, 0, 0), prid_vmips, nullptr,
	  4096, 32, 8, 128, 12, 0, 0, 0, 1, 0, 0, 0 },
	{ 0, config1(2, 4, 3, 2, 4, 3), prid_vmips, "Don't know how to probe P-caches on this cpu.",
	  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
	{ conf_m, config1(2, 7, 3, 2, 4, 3), prid_vmips, "Invalid icache line size",
	  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
	{ conf_m, config1(2, 4, 3, 2, 7, 3), prid_vmips, "Invalid dcache line size",
	  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
	/* The R4000SC check: early revision, no SC bit, line not 16 bytes. */
	{ conf_m, config1(2, 4, 3, 2, 4, 3), 0x0430, "Improper R4000SC processor configuration detected",
	  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },
	{ conf_m, config1(2, 3, 3, 2, 4, 3), 0x0430, nullptr,
	  4096, 256, 4, 16, 12, 0, 8192, 256, 4, 32, 13, MIPS_CACHE_ALIASES },
	{ conf_m | 1u << 17, config1(2, 4, 3, 2, 4, 3), 0x0430, nullptr,
	  8192, 256, 4, 32, 13, 0, 8192, 256, 4, 32, 13, MIPS_CACHE_ALIASES },
};

void expect_desc(ktest *t, const cache_desc &d, u32 waysize, u16 sets, u8 ways, u8 linesz, u8 waybit,
		 u8 flags)
{
	KT_EXPECT_EQ(t, d.waysize, waysize);
	KT_EXPECT_EQ(t, d.sets, sets);
	KT_EXPECT_EQ(t, d.ways, ways);
	KT_EXPECT_EQ(t, d.linesz, linesz);
	KT_EXPECT_EQ(t, d.waybit, waybit);
	KT_EXPECT_EQ(t, d.flags, flags);
}

/* A routine written at run time: returns value. */
__attribute__((aligned(64))) u32 generated[16];

void generate_return(int value)
{
	u32 *p = generated;
	uasm_i_addiu(&p, 2, 0, value);   /* v0 = value */
	uasm_i_jr(&p, 31);
	uasm_i_nop(&p);
}

} // namespace

KTEST(cache, probe_decodes_config1, KTEST_STAGE_EARLY)
{
	for (const probe_case &pc : probe_cases) {
		cpuinfo_mips c;
		memset(&c, 0, sizeof(c));
		c.dcache.flags = 0xff;   /* stale flags must not survive */
		const char *why = r4k_probe_pcache(&c, pc.config, pc.config1, pc.prid);
		if (pc.error) {
			KT_EXPECT(t, why != nullptr);
			if (why)
				KT_EXPECT_STREQ(t, why, pc.error);
			continue;
		}
		KT_EXPECT(t, why == nullptr);
		expect_desc(t, c.icache, pc.iwaysize, pc.isets, pc.iways, pc.ilinesz, pc.iwaybit, pc.iflags);
		expect_desc(t, c.dcache, pc.dwaysize, pc.dsets, pc.dways, pc.dlinesz, pc.dwaybit, pc.dflags);
		KT_EXPECT(t, c.options & MIPS_CPU_PREFETCH);
	}
}

/*
 * QEMU's 34Kf reports 2 KiB 2-way caches with 16-byte lines (64 sets), no
 * secondary cache; the colour mask stays at its page-size minimum.
 */
KTEST(cache, emulator_geometry, KTEST_STAGE_EARLY)
{
	const cpuinfo_mips &c = cpu_data[0];
	expect_desc(t, c.icache, 1024, 64, 2, 16, 10, 0);
	expect_desc(t, c.dcache, 1024, 64, 2, 16, 10, 0);
	KT_EXPECT(t, c.scache.flags & MIPS_CACHE_NOT_PRESENT);
	KT_EXPECT_EQ(t, icache_size, 2048ul);
	KT_EXPECT_EQ(t, dcache_size, 2048ul);
	KT_EXPECT_EQ(t, scache_size, 0ul);
	KT_EXPECT_EQ(t, shm_align_mask, 0xffful);
	KT_EXPECT(t, c.options & MIPS_CPU_PREFETCH);
}

KTEST(cache, operations_installed, KTEST_STAGE_EARLY)
{
	KT_EXPECT(t, flush_cache_all == cache_noop);
	KT_EXPECT(t, __flush_cache_all == r4k___flush_cache_all);
	KT_EXPECT(t, flush_cache_mm == r4k_flush_cache_mm);
	KT_EXPECT(t, flush_cache_range == r4k_flush_cache_range);
	KT_EXPECT(t, flush_cache_page == r4k_flush_cache_page);
	KT_EXPECT(t, flush_icache_range == r4k_flush_icache_range);
	KT_EXPECT(t, local_flush_icache_range == local_r4k_flush_icache_range);
	KT_EXPECT(t, __flush_cache_vmap == r4k__flush_cache_vmap);
	KT_EXPECT(t, __flush_cache_vunmap == r4k__flush_cache_vunmap);
	KT_EXPECT(t, __flush_kernel_vmap_range == r4k_flush_kernel_vmap_range);
	KT_EXPECT(t, flush_cache_sigtramp == r4k_flush_cache_sigtramp);
	KT_EXPECT(t, flush_icache_all == r4k_flush_icache_all);
	KT_EXPECT(t, local_flush_data_cache_page == local_r4k_flush_data_cache_page);
	KT_EXPECT(t, flush_data_cache_page == r4k_blast_dcache_page_dc64);
	KT_EXPECT(t, _dma_cache_wback_inv == r4k_dma_cache_wback_inv);
	KT_EXPECT(t, _dma_cache_wback == r4k_dma_cache_wback_inv);
	KT_EXPECT(t, _dma_cache_inv == r4k_dma_cache_inv);
	KT_EXPECT(t, board_cache_error_setup == r4k_cache_error_setup);
}

/* Code written through the data side runs once the range is flushed; rewriting it takes effect. */
KTEST(cache, generated_code_runs, KTEST_STAGE_EARLY)
{
	auto fn = reinterpret_cast<int (*)(void)>(generated);
	unsigned long start = (unsigned long)generated, end = start + sizeof(generated);

	generate_return(42);
	flush_icache_range(start, end);
	KT_EXPECT_EQ(t, fn(), 42);

	generate_return(-7);
	local_flush_icache_range(start, end);
	KT_EXPECT_EQ(t, fn(), -7);

	/* Ranges at the whole-cache thresholds and a range ending on a line's first byte. */
	flush_icache_range(start, start + dcache_size);
	flush_icache_range(start, start + icache_size + 64);
	flush_icache_range(start + 1, start + 65);
	KT_EXPECT_EQ(t, fn(), -7);
}

KTEST(cache, dma_and_page_operations_run, KTEST_STAGE_EARLY)
{
	static __attribute__((aligned(4096))) u8 buf[8192];
	unsigned long a = (unsigned long)buf;
	buf[0] = 1;
	buf[100] = 2;
	_dma_cache_wback_inv(a, 100);
	_dma_cache_wback(a + 1, dcache_size);
	_dma_cache_inv(a + 4096, 64);
	_dma_cache_inv(a, dcache_size);
	flush_data_cache_page(a);
	local_flush_data_cache_page(buf + 4096);
	__flush_kernel_vmap_range(a, 8192);
	__flush_cache_all();
	flush_cache_sigtramp(a);
	/* Write-back or not, memory and cache agree on what the CPU wrote. */
	KT_EXPECT_EQ(t, buf[0], 1);
	KT_EXPECT_EQ(t, buf[100], 2);
}

KTEST(cache, prefetch_discard_reaches_core_block, KTEST_STAGE_EARLY)
{
#ifdef CONFIG_BOARD_EMU
	unsigned int before = emu_prefetch_discards();
	u32 ctrl = vtrl_inv_prefetch(0, 0);
	KT_EXPECT_EQ(t, emu_prefetch_discards(), before + 1);
	KT_EXPECT_EQ(t, ctrl & 0x100u, 0u);
#endif
	vtrl_cache_info info;
	vtrl_get_cache_info(&info);
	KT_EXPECT_EQ(t, info.max_writeback, 64);
	KT_EXPECT_EQ(t, info.max_writethrough, 256);
	KT_EXPECT_EQ(t, info.prefetch_enabled, 1);
}

/* An out-of-range "cca" leaves the attribute found in Config in force. */
KTEST(cache, cca_out_of_range_keeps_config, KTEST_STAGE_EARLY)
{
	unsigned int k0 = read_c0_config() & 7;
	KT_EXPECT_EQ(t, _page_cachable_default, (unsigned long)k0 << 8);

	int saved = cca;
	char arg[] = "9";
	KT_EXPECT_EQ(t, cca_setup(arg), 0);
	KT_EXPECT_EQ(t, cca, 9);
	r4k_cache_init();
	KT_EXPECT_EQ(t, cca, (int)k0);
	KT_EXPECT_EQ(t, read_c0_config() & 7, k0);
	KT_EXPECT_EQ(t, _page_cachable_default, (unsigned long)k0 << 8);
	cca = saved;
}
