/*
 * Softirqs and tasklets on the machine: a tasklet scheduled with bottom
 * halves disabled runs when they are enabled again, once however often it
 * was scheduled, and the high-priority list runs first.  Interrupts are
 * enabled for the softirq pass with every interrupt line masked, so nothing
 * else can come in during start-up.
 */
#include <vexor/bottom_half.h>
#include <vexor/irqflags.h>
#include <vexor/ktest.h>
#include <vexor/preempt.h>
#include <vexor/softirq.h>
#include <asm/mipsregs.h>

namespace {

/* Interrupts on, every line masked; the old Status comes back at the end of the scope. */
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

unsigned long order[4];
unsigned int runs;

void note(unsigned long data)
{
	if (runs < 4)
		order[runs] = data;
	runs++;
}

} // namespace

KTEST(softirq, bh_enable_runs_scheduled_tasklets, KTEST_STAGE_EARLY)
{
	lines_masked masked;
	static tasklet lo, hi;
	tasklet_init(&lo, note, 1);
	tasklet_init(&hi, note, 2);
	runs = 0;

	const unsigned int count = preempt_count();
	local_bh_disable();
	tasklet_schedule(&lo);
	tasklet_schedule(&lo);
	tasklet_hi_schedule(&hi);
	/* Only the tasklet bits are ours: a tick taken by an earlier test may have left its timer softirq. */
	const unsigned int tasklet_bits = (1u << HI_SOFTIRQ) | (1u << TASKLET_SOFTIRQ);
	KT_EXPECT_EQ(t, local_softirq_pending() & tasklet_bits, tasklet_bits);
	KT_EXPECT_EQ(t, runs, 0u);
	local_bh_enable();

	KT_EXPECT_EQ(t, runs, 2u);
	KT_EXPECT_EQ(t, order[0], 2ul);
	KT_EXPECT_EQ(t, order[1], 1ul);
	KT_EXPECT_EQ(t, local_softirq_pending(), 0u);
	KT_EXPECT_EQ(t, preempt_count(), count);
	KT_EXPECT_EQ(t, lo.state, 0ul);
}

KTEST(softirq, disabled_tasklet_waits_for_enable, KTEST_STAGE_EARLY)
{
	lines_masked masked;
	static tasklet tl;
	tasklet_init(&tl, note, 3);
	runs = 0;

	tasklet_disable(&tl);
	tasklet_schedule(&tl);
	do_softirq();
	KT_EXPECT_EQ(t, runs, 0u);
	KT_EXPECT(t, local_softirq_pending() & (1u << TASKLET_SOFTIRQ));
	tasklet_enable(&tl);
	do_softirq();
	KT_EXPECT_EQ(t, runs, 1u);
	KT_EXPECT_EQ(t, order[0], 3ul);
}
