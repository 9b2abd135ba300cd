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

	wktmr_time start;
	wktmr_read(&start);
	write_c0_count(0);
	while (wktmr_elapsed(&start) < measure_ticks)
		;
	u32 c = read_c0_count();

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
