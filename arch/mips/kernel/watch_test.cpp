/*
 * Tests of the watch registers: the probe over faked register chains of
 * one, six and eight pairs, loading and reading back a task's watch
 * points, and the probe of the running CPU's registers.
 */
#include "cpu-probe.h"
#include <vexor/ktest.h>

namespace {

u32 wlo[8], whi[8];
u32 wlo_mask, whi_mask;
unsigned int nr_pairs;

u32 w_read(unsigned int reg, unsigned int sel)
{
	if (reg == 18)
		return wlo[sel];
	if (reg == 19)
		return whi[sel] | (sel + 1 < nr_pairs ? 0x80000000u : 0);
	return 0;
}

void w_write(unsigned int reg, unsigned int sel, u32 v)
{
	if (sel >= nr_pairs)
		return;
	if (reg == 18)
		wlo[sel] = v & wlo_mask;
	else if (reg == 19)
		whi[sel] = (whi[sel] & 7 & ~v) | (v & whi_mask);   /* status bits: write 1 to clear */
}

u32 no_fcr(unsigned int) { return 0; }
void no_fcr_write(unsigned int, u32) {}

constexpr cp0_access watch_access = {
	.read = w_read,
	.write = w_write,
	.read_fcr = no_fcr,
	.write_fcr = no_fcr_write,
};

void fake_pairs(unsigned int n, u32 lo_mask, u32 hi_mask)
{
	nr_pairs = n;
	wlo_mask = lo_mask;
	whi_mask = hi_mask;
	for (unsigned int i = 0; i < 8; i++)
		wlo[i] = whi[i] = 0;
}

} // namespace

KTEST(watch, probe_counts_pairs, KTEST_STAGE_EARLY)
{
	static constexpr struct { unsigned int pairs, count, use; } cases[] = {
		{ 1, 1, 1 }, { 3, 3, 3 }, { 4, 4, 4 }, { 5, 5, 4 }, { 6, 6, 4 }, { 7, 7, 4 }, { 8, 8, 4 },
	};
	for (const auto &k : cases) {
		fake_pairs(k.pairs, 0xfffffff8 | 6, 0x40000ff8);
		cpuinfo_mips c = {};
		__mips_probe_watch_registers(&c, &watch_access);
		if (c.watch_reg_count != k.count || c.watch_reg_use_cnt != k.use)
			ktest_fail(t, __FILE__, __LINE__, "%u pairs: count %u use %u", k.pairs,
				   c.watch_reg_count, c.watch_reg_use_cnt);
		KT_EXPECT_EQ(t, (u32)c.watch_reg_masks[0], 0xffeu);
	}
	/* Masks per pair: what sticks of the enables and of the mask bits. */
	fake_pairs(2, 0xfffffff8 | 4, 0x1f8);
	cpuinfo_mips c = {};
	__mips_probe_watch_registers(&c, &watch_access);
	KT_EXPECT_EQ(t, (u32)c.watch_reg_masks[0], 0x1fcu);
	KT_EXPECT_EQ(t, (u32)c.watch_reg_masks[1], 0x1fcu);
	KT_EXPECT_EQ(t, (u32)c.watch_reg_masks[2], 0u);
	KT_EXPECT_EQ(t, wlo[0] | wlo[1], 0u);
}

KTEST(watch, install_read_clear, KTEST_STAGE_EARLY)
{
	fake_pairs(6, 0xffffffff, 0x40000ff8);
	cpuinfo_mips c = {};
	__mips_probe_watch_registers(&c, &watch_access);
	KT_ASSERT(t, c.watch_reg_use_cnt == 4 && c.watch_reg_count == 6);

	wlo[4] = wlo[5] = 0x1234;
	mips3264_watch_reg_state w = { .watchlo = { 0x00400001, 0x00400102, 0x7ff00004, 0x10 },
				       .watchhi = { 0x08, 0x10, 0xff8, 0 } };
	__mips_install_watch_registers(&c, &w, &watch_access);
	KT_EXPECT_EQ(t, wlo[0], 0x00400001u);
	KT_EXPECT_EQ(t, wlo[3], 0x10u);
	KT_EXPECT_EQ(t, whi[2], 0x40000ff8u);
	KT_EXPECT_EQ(t, wlo[4], 0x1234u);   /* beyond the four usable pairs: untouched */

	whi[1] |= 2;   /* a read watch fired on pair 1 */
	__mips_read_watch_registers(&c, &w, &watch_access);
	KT_EXPECT_EQ(t, (u32)w.watchhi[1], 0x12u);
	KT_EXPECT_EQ(t, (u32)w.watchhi[0], 0x8u);

	__mips_clear_watch_registers(&c, &watch_access);
	for (unsigned int n = 0; n < 6; n++)
		KT_EXPECT_EQ(t, wlo[n], 0u);
}

KTEST(watch, release1_status_from_enables, KTEST_STAGE_EARLY)
{
	/* A core whose WatchHi reports no status: the one watch point is what fired. */
	fake_pairs(1, 0xffffffff, 0xff8);
	cpuinfo_mips c = {};
	__mips_probe_watch_registers(&c, &watch_access);
	KT_ASSERT(t, c.watch_reg_use_cnt == 1);
	mips3264_watch_reg_state w = { .watchlo = { 0x00400006 }, .watchhi = { 0x18 } };
	__mips_install_watch_registers(&c, &w, &watch_access);
	__mips_read_watch_registers(&c, &w, &watch_access);
	KT_EXPECT_EQ(t, (u32)w.watchhi[0], 0x1eu);
}

KTEST(watch, running_cpu, KTEST_STAGE_EARLY)
{
	cpuinfo_mips c = {};
	if (!(cp0_hw.read(16, 1) & (1u << 3))) {
		ktest_printf("watch: the running CPU has no watch registers\n");
		return;
	}
	__mips_probe_watch_registers(&c, &cp0_hw);
	ktest_printf("watch: running CPU: %u pairs, %u usable, masks %x %x %x %x\n",
		     c.watch_reg_count, c.watch_reg_use_cnt, c.watch_reg_masks[0], c.watch_reg_masks[1],
		     c.watch_reg_masks[2], c.watch_reg_masks[3]);
	KT_EXPECT(t, c.watch_reg_count >= 1 && c.watch_reg_count <= 8);
	KT_EXPECT(t, c.watch_reg_use_cnt >= 1 && c.watch_reg_use_cnt <= 4);
	/* Loading and clearing a watch point that matches nothing the test touches. */
	mips3264_watch_reg_state w = { .watchlo = { 0x7fff0000 | 4 }, .watchhi = { 0 } };
	__mips_install_watch_registers(&c, &w, &cp0_hw);
	__mips_clear_watch_registers(&c, &cp0_hw);
	KT_EXPECT_EQ(t, cp0_hw.read(18, 0), 0u);
}
