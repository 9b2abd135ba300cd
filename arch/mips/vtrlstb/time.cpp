/*
 * The SoC's time set-up: measures the CP0 counter's frequency against the
 * 27 MHz wake-up timer, registers the wake-up timer as the clock source
 * "wktmr" and reads it as the persistent clock, then sets up the boot
 * CPU's compare timer.  Relies on the chip layer's wake-up timer reads
 * (asm/vtrlstb.h) and the compare timer (cevt-r4k.cpp).
 */
#include <asm/time.h>
#include <asm/vtrlstb.h>
#include <asm/mipsregs.h>
#include <vexor/spinlock.h>
#include <vexor/printk.h>
#include <vexor/time.h>
#include <vexor/init.h>
#include <vexor/math64.h>

namespace {

DEFINE_RAW_SPINLOCK(wktmr_lock);

/* Ticks of the wake-up timer the measurement runs for: 20 ms. */
constexpr u32 measure_ticks = WKTMR_FREQ / 50;

/*
 * Wake-up timer ticks since start and the counter, read as one moment:
 * the quickest of a few readings, so that one the CPU was held back in
 * (an emulator host that ran something else between the two reads) is
 * not the one used.
 */
u32 read_pair(wktmr_time *start, u32 *count)
{
	u32 best_ticks = 0, best_span = ~0u;
	for (int i = 0; i < 8; i++) {
		u32 before = read_c0_count();
		u32 ticks = wktmr_elapsed(start);
		u32 after = read_c0_count();
		if (after - before < best_span) {
			best_span = after - before;
			best_ticks = ticks;
			*count = before + best_span / 2;
		}
	}
	return best_ticks;
}

} // namespace

extern "C" {

u32 mips_hpt_frequency;
u32 vtrl_cpu_khz;

u64 wktmr_cs_read(struct clocksource *)
{
	unsigned long flags;
	wktmr_time t;
	raw_spin_lock_irqsave(&wktmr_lock, flags);
	wktmr_read(&t);
	raw_spin_unlock_irqrestore(&wktmr_lock, flags);
	return (u64)t.sec * WKTMR_FREQ + t.pre;
}

struct clocksource clocksource_wktmr = {
	.read = wktmr_cs_read,
	.mask = CLOCKSOURCE_MASK(64),
	.mult = 0,
	.shift = 0,
	.name = "wktmr",
	.rating = 0,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

void read_persistent_clock(struct timespec *ts)
{
	wktmr_time t;
	wktmr_read(&t);
	ts->tv_sec = (s32)t.sec;
	ts->tv_nsec = (s32)(t.pre * 37);   /* 1e9 / 27e6, rounded down */
}

void __init plat_time_init(void)
{
	pr_info("Measuring MIPS counter frequency...\n");

	/*
	 * Both ends are read as pairs and the count is scaled to the ticks
	 * that really passed, so that a CPU held back at either end does not
	 * skew the figure.
	 */
	wktmr_time start;
	wktmr_read(&start);
	write_c0_count(0);
	u32 count0, count1;
	u32 ticks0 = read_pair(&start, &count0);
	u32 ticks1;
	while ((ticks1 = read_pair(&start, &count1)) - ticks0 < measure_ticks)
		;
	u32 c = (u32)div_u64((u64)(count1 - count0) * measure_ticks, ticks1 - ticks0);

	mips_hpt_frequency = c * 50;
	vtrl_cpu_khz = c * 100 / 1000;
	pr_info("Detected MIPS clock frequency: %lu MHz (%u.%03u MHz counter)\n",
		(unsigned long)div_u64(2 * (u64)mips_hpt_frequency, 1000000), mips_hpt_frequency / 1000000,
		(mips_hpt_frequency / 1000) % 1000);

	clocksource_wktmr.rating = 250;
	int err = clocksource_register_hz(&clocksource_wktmr, WKTMR_FREQ);
	if (err)
		pr_err("time: wake-up timer not registered as a clock source: %d\n", err);
}

void __init time_init(void)
{
	plat_time_init();
	int err = r4k_clockevent_init();
	if (err)
		pr_err("time: no CPU timer for the tick: %d\n", err);
}

} // extern "C"
