/*
 * The timer wheel and high-resolution timers on the machine, driven by
 * hand: each step advances the tick count and does what the tick does
 * (run_local_timers, then the TIMER softirq).  A wheel timer runs at its
 * tick exactly; a due hrtimer runs in the next tick itself.  Interrupts are
 * enabled for the softirq with every interrupt line masked.
 */
#include <vexor/hrtimer.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/ktest.h>
#include <vexor/softirq.h>
#include <vexor/timekeeping.h>
#include <vexor/timer.h>
#include <asm/mipsregs.h>

namespace {

struct lines_masked {
	unsigned int status = read_c0_status();
	lines_masked()
	{
		write_c0_status(status & ~ST0_IM);
		local_irq_enable();
	}
	~lines_masked()
	{
		local_irq_disable();
		write_c0_status(status);
	}
};

u32 ran_at[3];
unsigned int hr_runs;

void note(unsigned long data)
{
	ran_at[data] = static_cast<u32>(jiffies);
}

/* One tick by hand: hard-interrupt part with interrupts off, then the softirq. */
void manual_tick()
{
	local_irq_disable();
	jiffies_64++;
	run_local_timers();
	local_irq_enable();
	do_softirq();
}

} // namespace

KTEST(timer, wheel_runs_timers_at_their_tick, KTEST_STAGE_EARLY)
{
	lines_masked masked;
	static timer_list a, b, gone;
	const u32 start = static_cast<u32>(jiffies);
	setup_timer(&a, note, 0);
	setup_timer(&b, note, 1);
	setup_timer(&gone, note, 2);
	ran_at[0] = ran_at[1] = ran_at[2] = 0;

	KT_EXPECT_EQ(t, mod_timer(&a, start + 3), 0);
	KT_EXPECT_EQ(t, mod_timer(&b, start + 300), 0);	/* level 2: cascaded back down */
	KT_EXPECT_EQ(t, mod_timer(&gone, start + 5), 0);
	KT_EXPECT(t, timer_pending(&a));
	KT_EXPECT_EQ(t, mod_timer(&a, start + 3), 1);
	KT_EXPECT_EQ(t, del_timer(&gone), 1);
	KT_EXPECT_EQ(t, del_timer(&gone), 0);

	/* b's expiry moved by its automatic slack (1/256 of the delay, low bits cleared). */
	const u32 b_expires = static_cast<u32>(b.expires);
	KT_EXPECT(t, b_expires >= start + 300 && b_expires <= start + 301);

	for (int i = 0; i < 310; i++)
		manual_tick();
	KT_EXPECT_EQ(t, ran_at[0], start + 3);
	KT_EXPECT_EQ(t, ran_at[1], b_expires);
	KT_EXPECT_EQ(t, ran_at[2], 0u);
	KT_EXPECT(t, !timer_pending(&a) && !timer_pending(&b));
	KT_EXPECT_EQ(t, del_timer_sync(&a), 0);
}

KTEST(timer, due_hrtimer_runs_in_the_next_tick, KTEST_STAGE_EARLY)
{
	lines_masked masked;
	static hrtimer h;
	hr_runs = 0;
	hrtimer_init(&h, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	h.function = [](hrtimer *) {
		hr_runs++;
		return HRTIMER_NORESTART;
	};
	hrtimer_start(&h, ktime_get(), HRTIMER_MODE_ABS);
	KT_EXPECT(t, hrtimer_active(&h));
	KT_EXPECT(t, hrtimer_get_next_event() <= ktime_get());
	manual_tick();
	KT_EXPECT_EQ(t, hr_runs, 1u);
	KT_EXPECT(t, !hrtimer_active(&h));
	KT_EXPECT_EQ(t, hrtimer_cancel(&h), 0);
}
