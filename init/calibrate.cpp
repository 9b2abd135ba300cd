/*
 * Delay-loop calibration ("BogoMIPS"): finds how many loops of __delay fit
 * into one tick, by a coarse search in growing bands followed by a binary
 * refinement to 8 bits, unless "lpj=" gave the value or the CPU was
 * calibrated before.  Only the first calibration prints.  Relies on the
 * tick advancing jiffies (interrupts enabled) and on __delay (asm/delay.h).
 */
#include <asm/delay.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/init.h>
#include <vexor/smp.h>
#include <vexor/cpumask.h>

extern "C" {
unsigned long loops_per_jiffy = 1 << 12;
unsigned long preset_lpj;
}

namespace {

/* Per CPU: the calibrated value, 0 until this CPU was calibrated. */
unsigned long cpu_loops_per_jiffy[NR_CPUS];
bool printed;

constexpr unsigned int lps_prec = 8;

int __init lpj_setup(char *str)
{
	preset_lpj = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("lpj=", lpj_setup);

unsigned long tick_edge()
{
	unsigned long ticks = jiffies;
	while (ticks == jiffies)
		;
	return jiffies;
}

unsigned long calibrate_delay_converge()
{
	unsigned long lpj = 1 << 12;
	unsigned long band = 0, trial_in_band = 0, trials = 0;

	unsigned long ticks = tick_edge();
	do {
		if (++trial_in_band == (1ul << band)) {
			++band;
			trial_in_band = 0;
		}
		__delay(lpj * band);
		trials += band;
	} while (ticks == jiffies);
	/* The last trial ran past the tick. */
	trials -= band;
	unsigned long loopadd_base = lpj * band;
	unsigned long lpj_base = lpj * trials;

	for (;;) {
		lpj = lpj_base;
		unsigned long loopadd = loopadd_base;
		while (loopadd > (lpj >> lps_prec)) {
			lpj += loopadd;
			ticks = tick_edge();
			__delay(lpj);
			if (jiffies != ticks)
				lpj -= loopadd;
			loopadd >>= 1;
		}
		/* Every step was kept: the first estimate was far too low, widen the search. */
		if (lpj + loopadd * 2 != lpj_base + loopadd_base * 2)
			return lpj;
		lpj_base = lpj;
		loopadd_base <<= 2;
	}
}

} // namespace

extern "C" void calibrate_delay(void)
{
	unsigned int cpu = smp_processor_id();
	unsigned long lpj;

	if (cpu_loops_per_jiffy[cpu]) {
		lpj = cpu_loops_per_jiffy[cpu];
		if (!printed)
			pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
	} else if (preset_lpj) {
		lpj = preset_lpj;
		if (!printed)
			pr_info("Calibrating delay loop (skipped) preset value.. ");
	} else {
		if (!printed)
			pr_info("Calibrating delay loop... ");
		lpj = calibrate_delay_converge();
	}
	cpu_loops_per_jiffy[cpu] = lpj;
	if (!printed)
		pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100, lpj);

	loops_per_jiffy = lpj;
	printed = true;
}
