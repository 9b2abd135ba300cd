/*
 * Tests of the compare timer: the device the start-up registered, a real
 * timer interrupt on processor line 7 reaching the device's event handler
 * through the exception entry and the dispatch, and the refused deadline
 * that has already passed.  Interrupts are enabled only inside the test,
 * with only the timer line unmasked, and the previous state is restored.
 */
#include <asm/time.h>
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <vexor/errno.h>
#include <vexor/irq.h>
#include <vexor/irqflags.h>
#include <vexor/ktest.h>
#include <vexor/smp.h>
#include <vexor/math64.h>

namespace {

volatile unsigned int events;

void count_event(struct clock_event_device *)
{
	events = events + 1;
}

constexpr unsigned int timer_im = 1u << (8 + 7);

} // namespace

KTEST(cevt, device_registered_at_start_up, KTEST_STAGE_EARLY)
{
	KT_ASSERT(t, mips_hpt_frequency != 0);
	clock_event_device *cd = &mips_clockevent_device[0];
	KT_EXPECT_STREQ(t, cd->name, "MIPS");
	KT_EXPECT_EQ(t, cd->features, 0x4au);
	KT_EXPECT_EQ(t, cd->rating, 300);
	KT_EXPECT_EQ(t, cd->irq, MIPS_CPU_IRQ_BASE + 7);
	KT_EXPECT(t, cpumask_test_cpu(0, cd->cpus) && !cpumask_test_cpu(1, cd->cpus));
	/* 0x300 cycles and 0x7fffffff cycles, in ns, through mult/shift. */
	/* Cycles = (ns * mult) >> shift: one second gives the counter frequency. */
	u64 cycles = (1000000000ull * cd->mult) >> cd->shift;
	KT_EXPECT(t, cycles + mips_hpt_frequency / 1000 >= mips_hpt_frequency &&
		     cycles <= mips_hpt_frequency + mips_hpt_frequency / 1000);
	/* The limits: 0x300 and 0x7fffffff cycles in ns. */
	u64 min_ns = div_u64(0x300ull * 1000000000u, mips_hpt_frequency);
	KT_EXPECT(t, cd->min_delta_ns + 2 >= min_ns && cd->min_delta_ns <= min_ns + 2);
	u64 max_ns = div_u64(0x7fffffffull * 1000000u, mips_hpt_frequency / 1000);
	u64 slack = div_u64(max_ns, 1000);
	KT_EXPECT(t, cd->max_delta_ns + slack >= max_ns && cd->max_delta_ns <= max_ns + slack);
	KT_EXPECT(t, c0_compare_int_usable() == 1);
}

KTEST(cevt, timer_interrupt_runs_the_event_handler, KTEST_STAGE_EARLY)
{
	clock_event_device *cd = &mips_clockevent_device[smp_processor_id()];
	KT_ASSERT(t, cd->set_next_event != nullptr);
	/* The generic layer unmasked the per-CPU timer line when the action was installed. */
	KT_EXPECT(t, read_c0_status() & timer_im);

	unsigned long flags;
	local_irq_save(flags);
	unsigned int status = read_c0_status();
	write_c0_status((status & ~0xff00u) | timer_im);
	struct ktest_clockevent_loan loan;
	ktest_clockevent_borrow(&loan, cd, count_event);
	events = 0;

	/*
	 * A host that holds this CPU back for over the 1 ms lets the deadline
	 * pass before it is read back, which is refused: program it again.
	 * The event itself is waited for without a bound of its own.
	 */
	int programmed;
	while ((programmed = cd->set_next_event(mips_hpt_frequency / 1000, cd)) == -ETIME)
		;
	KT_EXPECT_EQ(t, programmed, 0);
	local_irq_enable();
	while (!events)
		;
	local_irq_disable();

	KT_EXPECT_EQ(t, events, 1u);
	/* Acknowledged: the pending flag is gone. */
	KT_EXPECT(t, !c0_compare_int_pending());

	/* A deadline that passes before it is read back is refused. */
	KT_EXPECT_EQ(t, mips_next_event(0, cd), -ETIME);

	ktest_clockevent_return(&loan);
	write_c0_status(status);
	ehb();
	local_irq_restore(flags);
}
