/*
 * Test of the delay-loop calibration, with a 1000 Hz tick of the test's
 * own: the compare timer's event handler advances jiffies and programs the
 * next millisecond.  Interrupts are on only inside the test, with only the
 * timer line unmasked.  The calibration prints only once per boot, so the
 * one test checks the first calibration's text and the quiet second one;
 * with "lpj=" given it checks the preset path instead.
 */
#include <asm/cpu-info.h>
#include <asm/delay.h>
#include <asm/time.h>
#include <asm/mipsregs.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/smp.h>
#include <vexor/string.h>
#include "../kernel/printk/test_ring.h"

namespace {

__aligned(8) char ring[2048];
char text[160];

void tick(struct clock_event_device *cd)
{
	jiffies_64 = jiffies_64 + 1;
	(void)cd->set_next_event(mips_hpt_frequency / HZ, cd);
}

/* Runs fn with a 1000 Hz tick driving jiffies. */
template <typename F>
void with_tick(F fn)
{
	clock_event_device *cd = &mips_clockevent_device[smp_processor_id()];
	unsigned long flags;
	local_irq_save(flags);
	unsigned int status = read_c0_status();
	write_c0_status((status & ~0xff00u) | (1u << 15));
	struct ktest_clockevent_loan loan;
	ktest_clockevent_borrow(&loan, cd, tick);
	(void)cd->set_next_event(mips_hpt_frequency / HZ, cd);
	local_irq_enable();
	fn();
	local_irq_disable();
	ktest_clockevent_return(&loan);
	write_c0_status(status);
	ehb();
	local_irq_restore(flags);
}

const char *last_text()
{
	return record_text(test_ring::last(), text, sizeof(text));
}

} // namespace

KTEST(calibrate, delay_loop_fits_one_tick, KTEST_STAGE_EARLY)
{
	KT_ASSERT(t, mips_hpt_frequency != 0);
	unsigned long saved_lpj = loops_per_jiffy;
	unsigned long lpj = 0;
	bool quiet = false;

	with_tick([&] {
		test_ring r(ring, sizeof(ring));
		calibrate_delay();
		lpj = loops_per_jiffy;
		strlcpy(text, "", sizeof(text));
		if (log_next_seq == 1)
			(void)last_text();
		calibrate_delay();   /* again on this CPU: its value, no text */
		quiet = log_next_seq == 1;
	});
	KT_EXPECT(t, quiet);
	KT_EXPECT_EQ(t, loops_per_jiffy, lpj);

	char expect[96];
	if (preset_lpj) {
		KT_EXPECT_EQ(t, lpj, preset_lpj);
		snprintf(expect, sizeof(expect), "Calibrating delay loop (skipped) preset value.. %lu.%02lu BogoMIPS (lpj=%lu)",
			 lpj / 500, (lpj / 5) % 100, lpj);
		KT_EXPECT_STREQ(t, text, expect);
	} else {
		/*
		 * How long __delay(lpj) takes is not checked: without instruction
		 * counting QEMU's guest speed follows the host's load, so no
		 * band is safe.  The value and its text are.
		 */
		KT_EXPECT(t, lpj > 4096);
		snprintf(expect, sizeof(expect), "Calibrating delay loop... %lu.%02lu BogoMIPS (lpj=%lu)",
			 lpj / 500, (lpj / 5) % 100, lpj);
		KT_EXPECT_STREQ(t, text, expect);
	}
	loops_per_jiffy = saved_lpj;
}

/*
 * The two CPUs are threads of one core at one clock, so their delay loops
 * agree.  A tick the emulator lost while the second CPU calibrated (with
 * its interrupts off, against the boot CPU's tick) once made its loop a
 * thousand times too long.  The band is wide: without instruction counting
 * the guest's speed follows the host's load between the two calibrations.
 */
KTEST(calibrate, second_cpu_delay_loop_is_not_stretched_by_a_lost_tick, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest: CPU 1 offline, skipped\n");
		return;
	}
	const unsigned long boot = cpu_data[0].udelay_val, second = cpu_data[1].udelay_val;
	KT_ASSERT(t, boot != 0 && second != 0);
	/* Divided, not multiplied: a stretched pair near the top of the range would wrap. */
	if (second / 16 > boot || boot / 16 > second)
		ktest_fail(t, __FILE__, __LINE__, "delay values %lu (CPU 0) and %lu (CPU 1)", boot, second);
}
