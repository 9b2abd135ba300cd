/*
 * Tests of the chip layer: the chip ID rule, features from the product
 * options, wake-up timer reads over a scripted register reader (a second
 * rolling over between the reads, the prescaler's transient value) and on
 * the board's running timer, MAC address hand-out and "sata3_ssc".
 */
#include "chip.h"
#include <vexor/ktest.h>
#include <asm/bootinfo.h>
#include <asm/io.h>

namespace {

/* Scripted timer registers: each read takes the next value; the last one repeats. */
struct script {
	const u32 *v;
	unsigned int n, i;
	u32 next() { return v[i < n ? i++ : n - 1]; }
};
script secs, counts;

u32 scripted(unsigned long phys)
{
	if (phys == WKTMR_COUNTER)
		return secs.next();
	if (phys == WKTMR_PRESCALER_VAL)
		return counts.next();
	return 0;
}

template <unsigned int A, unsigned int B>
void play(const u32 (&s)[A], const u32 (&c)[B])
{
	secs = { s, A, 0 };
	counts = { c, B, 0 };
}

} // namespace

KTEST(vchip, chip_id_rule, KTEST_STAGE_EARLY)
{
	static constexpr struct { u32 reg, id; bool ok; } cases[] = {
		{ 0x66140010, 0x6614, true },     /* four hex digits in bits 31..16 */
		{ 0x66140000, 0x6614, true },
		{ 0x06614520, 0x66145, true },    /* five hex digits in bits 27..8 */
		{ 0x74250010, 0x7425, false },
		{ 0x07425010, 0x74250, false },
		{ 0x06614620, 0x66146, false },
		{ 0x10000000, 0x1000, false },    /* the boundary reads four digits */
		{ 0x0fffffff, 0xfffff, false },
		{ 0x66150010, 0x6615, false },
	};
	for (const auto &k : cases) {
		u32 id = vchip_chip_id(k.reg);
		if (id != k.id || vchip_chip_supported(id) != k.ok)
			ktest_fail(t, __FILE__, __LINE__, "%08x: id %x", k.reg, id);
	}
}

KTEST(vchip, features_from_product_options, KTEST_STAGE_EARLY)
{
	int keep[4] = { vmips_smp_enabled, vtrl_pm_enabled, vtrl_sata_enabled, vtrl_usb_enabled };
	static constexpr struct { u32 opts; int sata, usb; } cases[] = {
		{ 0, 1, 1 }, { 1u << 21, 0, 1 }, { 1u << 27, 1, 0 }, { (1u << 21) | (1u << 27), 0, 0 },
		{ ~((1u << 21) | (1u << 27)), 1, 1 },
	};
	for (const auto &k : cases) {
		vtrl_pm_enabled = 0;
		vchip_features_from(k.opts);
		if (vtrl_sata_enabled != k.sata || vtrl_usb_enabled != k.usb || !vtrl_pm_enabled ||
		    !vmips_smp_enabled)
			ktest_fail(t, __FILE__, __LINE__, "options %08x: sata %d usb %d", k.opts,
				   vtrl_sata_enabled, vtrl_usb_enabled);
	}
	vmips_smp_enabled = keep[0];
	vtrl_pm_enabled = keep[1];
	vtrl_sata_enabled = keep[2];
	vtrl_usb_enabled = keep[3];
}

KTEST(vchip, wktmr_read_rollover_between_reads, KTEST_STAGE_EARLY)
{
	/* Second 5 ends between the seconds read and the prescaler read. */
	static constexpr u32 s1[] = { 5, 6, 6, 6 };
	static constexpr u32 c1[] = { 26999990, 26999980 };
	play(s1, c1);
	wktmr_time tm;
	KT_EXPECT_EQ(t, __wktmr_read(&tm, scripted), 20u);
	KT_EXPECT_EQ(t, tm.sec, 6u);

	/* The prescaler's reload value is transient: read again. */
	static constexpr u32 s2[] = { 9 };
	static constexpr u32 c2[] = { 27000000, 27000001, 13500000 };
	play(s2, c2);
	KT_EXPECT_EQ(t, __wktmr_read(&tm, scripted), 13500000u);
	KT_EXPECT_EQ(t, tm.sec, 9u);
}

KTEST(vchip, wktmr_elapsed_ticks, KTEST_STAGE_EARLY)
{
	static constexpr struct { u32 t_sec, t_pre, now_sec, now_count, ticks; } cases[] = {
		{ 5, 26999000, 6, 27000000 - 1000, 2000 },        /* across a second boundary */
		{ 5, 1000, 5, 27000000 - 1000, 0 },               /* the same instant */
		{ 5, 1000, 5, 27000000 - 1001, 1 },
		{ 5, 1000, 7, 27000000 - 1000, 54000000 },
		{ 0, 1, 159, 27000000 - 1, 4293000000u },
		{ 0, 1, 160, 27000000 - 1, (u32)(160ull * 27000000) },   /* 32 bits wrap */
	};
	for (const auto &k : cases) {
		u32 s[] = { k.now_sec };
		u32 c[] = { k.now_count };
		secs = { s, 1, 0 };
		counts = { c, 1, 0 };
		wktmr_time then = { .sec = k.t_sec, .pre = k.t_pre };
		u32 got = __wktmr_elapsed(&then, scripted);
		if (got != k.ticks)
			ktest_fail(t, __FILE__, __LINE__, "%u.%u to %u.%u: %u ticks", k.t_sec, k.t_pre,
				   k.now_sec, 27000000 - k.now_count, got);
	}
}

KTEST(vchip, wktmr_runs_forward, KTEST_STAGE_EARLY)
{
	/* The board's timer: every reading at or after the one before, and it moves. */
	wktmr_time first, prev, now;
	wktmr_read(&first);
	prev = first;
	for (int i = 0; i < 20000; i++) {
		wktmr_read(&now);
		if (now.sec < prev.sec || (now.sec == prev.sec && now.pre < prev.pre)) {
			ktest_fail(t, __FILE__, __LINE__, "went back from %u.%u to %u.%u", prev.sec,
				   prev.pre, now.sec, now.pre);
			return;
		}
		KT_ASSERT(t, now.pre >= 1 && now.pre < WKTMR_FREQ);
		prev = now;
	}
	KT_EXPECT(t, wktmr_elapsed(&first) > 0);
}

KTEST(vchip, alloc_macaddr_increments_byte4, KTEST_STAGE_EARLY)
{
	u8 keep[6];
	__builtin_memcpy(keep, vtrl_primary_macaddr, 6);
	static constexpr u8 start[6] = { 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef };
	__builtin_memcpy(vtrl_primary_macaddr, start, 6);
	u8 a[6], b[6];
	KT_EXPECT_EQ(t, vtrl_alloc_macaddr(a), 0);
	KT_EXPECT_EQ(t, vtrl_alloc_macaddr(b), 0);
	KT_EXPECT(t, __builtin_memcmp(a, start, 6) == 0);
	static constexpr u8 second[6] = { 0x00, 0x00, 0xde, 0xad, 0xbf, 0xef };
	KT_EXPECT(t, __builtin_memcmp(b, second, 6) == 0);

	vtrl_primary_macaddr[4] = 0xff;
	KT_EXPECT_EQ(t, vtrl_alloc_macaddr(a), 0);
	KT_EXPECT_EQ(t, (int)vtrl_primary_macaddr[4], 0);
	KT_EXPECT_EQ(t, (int)vtrl_primary_macaddr[3], 0xad);
	KT_EXPECT_EQ(t, (int)vtrl_primary_macaddr[5], 0xef);
	__builtin_memcpy(vtrl_primary_macaddr, keep, 6);
}

KTEST(vchip, sata3_ssc_option, KTEST_STAGE_EARLY)
{
	u32 keep = sata3_enable_ssc;
	static constexpr struct { u32 before; const char *arg; u32 after; } cases[] = {
		{ 0, "=1,40", 0x2 },
		{ 0x8, "=40", 0x8 },
		{ 0, "", 0xffffffff },
		{ 0x1, "=0,31,32", 0x80000001 },
		{ 0x4, "=3", 0x8 },
	};
	for (const auto &k : cases) {
		char arg[16];
		unsigned int i = 0;
		for (; k.arg[i]; i++)
			arg[i] = k.arg[i];
		arg[i] = 0;
		sata3_enable_ssc = k.before;
		int r = sata3_ssc_setup(arg);
		if (r != 0 || sata3_enable_ssc != k.after)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, mask %08x", k.arg, r, sata3_enable_ssc);
	}
	sata3_enable_ssc = keep;
}

#ifdef CONFIG_BOARD_EMU
/*
 * The emulator board's chip registers follow the firmware environment:
 * booted with EMU_CHIP_FAMILY_ID=0x06614520 and EMU_PRODUCT_OPTIONS=0x08200000
 * it is the five-digit variant of the chip, without SATA and USB.  (A
 * foreign chip ID stops the boot in the chip check before any test runs.)
 */
KTEST_MANUAL(vchip, emu_registers_from_env, KTEST_STAGE_EARLY)
{
	int keep[2] = { vtrl_sata_enabled, vtrl_usb_enabled };
	u32 id = vchip_chip_id(vtrl_readl(VTRL_CHIP_FAMILY_ID));
	KT_EXPECT_EQ(t, id, (u32)VTRL_CHIP_ID_ALT);
	KT_EXPECT_EQ(t, vtrl_sata_enabled, 0);   /* as the boot's own feature read found */
	KT_EXPECT_EQ(t, vtrl_usb_enabled, 0);
	vchip_set_features();
	KT_EXPECT_EQ(t, vtrl_sata_enabled, 0);
	KT_EXPECT_EQ(t, vtrl_usb_enabled, 0);
	vtrl_sata_enabled = keep[0];
	vtrl_usb_enabled = keep[1];
}
#endif
