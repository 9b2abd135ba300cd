/*
 * Tests of the SoC time set-up: the "wktmr" clock source reads the wake-up
 * timer monotonically at 27 MHz, the persistent clock agrees with it, and
 * the counter frequency measured at start-up matches the counter.
 */
#include <asm/time.h>
#include <asm/vtrlstb.h>
#include <asm/mipsregs.h>
#include <vexor/time.h>
#include <vexor/ktest.h>
#include <vexor/math64.h>

namespace {

/*
 * The counter at the moment of a clock read: the read between two counter
 * reads, again until those lie close together.  A counter read alone next
 * to the clock read counts as well any time the emulator's host held the
 * CPU between the two, and runs ahead of the clock by that much.
 */
template <typename Read>
u32 count_at(Read read)
{
	const u32 tight = mips_hpt_frequency / 10000;   /* 100 us */
	for (;;) {
		u32 before = read_c0_count();
		read();
		u32 span = read_c0_count() - before;
		if (span < tight)
			return before + span / 2;
	}
}

} // namespace

KTEST(wktmr, clocksource_reads_monotonic_27mhz, KTEST_STAGE_EARLY)
{
	KT_EXPECT_STREQ(t, clocksource_wktmr.name, "wktmr");
	KT_EXPECT_EQ(t, clocksource_wktmr.rating, 250);
	KT_EXPECT_EQ(t, clocksource_wktmr.mask, ~0ull);
	/* The board sets only "continuous"; the framework adds its own bits at registration. */
	KT_EXPECT_EQ(t, clocksource_wktmr.flags & (u32)CLOCK_SOURCE_IS_CONTINUOUS, (u32)CLOCK_SOURCE_IS_CONTINUOUS);

	/* 1.2 s of reads, across a second boundary: each at least the one before. */
	u64 first = 0, prev = 0;
	bool monotonic = true;
	auto next = [&] {
		u64 now = wktmr_cs_read(&clocksource_wktmr);
		if (now < prev)
			monotonic = false;
		prev = now;
	};
	u32 start = count_at([&] { next(); first = prev; });
	u32 end;
	do
		end = count_at(next);
	while (prev - first < WKTMR_FREQ / 5 * 6);
	u32 counted = end - start;
	KT_EXPECT(t, monotonic);
	KT_EXPECT(t, div_u64(prev, WKTMR_FREQ) > div_u64(first, WKTMR_FREQ));
	/*
	 * 1.2 s at the measured counter rate.  Loosely: the start-up
	 * measurement overshoots its 20 ms by one loop, which on a loaded
	 * emulator host can be milliseconds, so the rate comes out high (seen
	 * nearly twice the true one).
	 */
	u32 expect = mips_hpt_frequency / 5 * 6;
	KT_EXPECT(t, counted > expect / 4 && counted < expect / 100 * 110);

	/* Nanoseconds through the registered factors. */
	u64 ns = (27000000ull * clocksource_wktmr.mult) >> clocksource_wktmr.shift;
	KT_EXPECT(t, ns + 1000 >= 1000000000ull && ns <= 1000000000ull + 1000);
}

KTEST(wktmr, persistent_clock_follows_the_timer, KTEST_STAGE_EARLY)
{
	struct timespec ts;
	read_persistent_clock(&ts);
	u64 cs = wktmr_cs_read(&clocksource_wktmr);
	u32 rem;
	u64 sec = div_u64_rem(cs, WKTMR_FREQ, &rem);
	KT_EXPECT(t, ts.tv_nsec >= 0 && ts.tv_nsec <= 999999963);
	/* Both read the same timer a moment apart. */
	u64 ts_ticks = (u64)ts.tv_sec * WKTMR_FREQ + (u32)ts.tv_nsec / 37;
	KT_EXPECT(t, cs >= ts_ticks && cs - ts_ticks < WKTMR_FREQ / 100);
	KT_EXPECT(t, sec >= (u64)ts.tv_sec);
}

KTEST(wktmr, counter_frequency_measured, KTEST_STAGE_EARLY)
{
	KT_ASSERT(t, mips_hpt_frequency != 0);
	KT_EXPECT_EQ(t, vtrl_cpu_khz, mips_hpt_frequency / 50 * 100 / 1000);
	/*
	 * 100 ms of wake-up timer ticks against the counter.  QEMU's counter
	 * follows the host clock, so on a loaded host either figure can be
	 * off by tens of percent; the band catches a wrong scale (a factor
	 * of two), not a busy host.
	 */
	wktmr_time start;
	u32 c0 = count_at([&] { wktmr_read(&start); });
	u32 ticks = 0, c1;
	do
		c1 = count_at([&] { ticks = wktmr_elapsed(&start); });
	while (ticks < WKTMR_FREQ / 10);
	u32 counted = c1 - c0;
	u32 measured = mips_hpt_frequency / 10;
	if (!(measured > counted / 100 * 60 && measured < counted / 100 * 170))
		ktest_fail(t, __FILE__, __LINE__, "measured %u Hz/10, counted %u in 100 ms", measured, counted);
}
