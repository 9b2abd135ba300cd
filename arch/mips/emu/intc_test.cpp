/*
 * Tests of the level-1 interrupt controller driver against the emulator
 * board's model of the blocks: mask and unmask round trips, dispatch
 * order, the round-robin move between the threads, the standby masks and
 * the spurious-interrupt count.  Every test puts the blocks' masks, the
 * lines' thread assignment and the descriptors it touched back.
 */
#include <asm/irq.h>
#include <asm/io.h>
#include <asm/mipsregs.h>
#include <vexor/irq.h>
#include <vexor/irqdesc.h>
#include <vexor/ktest.h>
#include "emu.h"

namespace {

u32 mask_word(unsigned int thread, unsigned int word)
{
	unsigned long base = thread ? VTRL_L1_T1_BASE : VTRL_L1_T0_BASE;
	return ioread32(VTRL_REG_ADDR(base + VTRL_L1_MASK_STATUS + 4 * word));
}

bool masked(unsigned int thread, unsigned int irq)
{
	return mask_word(thread, (irq - 1) / 32) & (1u << ((irq - 1) % 32));
}

/* Saves both blocks' masks and the thread assignment; restores them on scope exit. */
struct saved_intc {
	u32 mask[2][3];
	u32 cpus[VTRL_INTC_LAST_IRQ + 1];

	saved_intc()
	{
		for (unsigned int th = 0; th < 2; th++)
			for (unsigned int w = 0; w < 3; w++)
				mask[th][w] = mask_word(th, w);
		for (unsigned int i = 0; i <= VTRL_INTC_LAST_IRQ; i++)
			cpus[i] = next_cpu[i];
	}

	~saved_intc()
	{
		for (unsigned int th = 0; th < 2; th++) {
			unsigned long base = th ? VTRL_L1_T1_BASE : VTRL_L1_T0_BASE;
			for (unsigned int w = 0; w < 3; w++) {
				iowrite32(~0u, VTRL_REG_ADDR(base + VTRL_L1_MASK_SET + 4 * w));
				iowrite32(~mask[th][w], VTRL_REG_ADDR(base + VTRL_L1_MASK_CLEAR + 4 * w));
			}
		}
		for (unsigned int i = 0; i <= VTRL_INTC_LAST_IRQ; i++)
			next_cpu[i] = cpus[i];
	}
};

/* Records the numbers the dispatch hands to the generic layer. */
unsigned int served[8];
unsigned int nr_served;

void record_flow(unsigned int irq, struct irq_desc *)
{
	if (nr_served < ARRAY_SIZE(served))
		served[nr_served++] = irq;
}

/* Puts a recording flow handler and an affinity on a line for the test's duration. */
struct recorded_line {
	unsigned int irq;
	struct irq_desc *desc;
	irq_flow_handler_t saved_handler;
	cpumask saved_affinity;

	recorded_line(unsigned int n, unsigned int cpus) : irq(n), desc(irq_to_desc(n))
	{
		saved_handler = desc->handle_irq;
		saved_affinity = desc->irq_data.affinity;
		desc->handle_irq = record_flow;
		cpumask_clear(&desc->irq_data.affinity);
		for (unsigned int c = 0; c < 2; c++)
			if (cpus & (1u << c))
				cpumask_set_cpu(c, &desc->irq_data.affinity);
	}

	~recorded_line()
	{
		desc->handle_irq = saved_handler;
		desc->irq_data.affinity = saved_affinity;
		emu_intc_assert(irq, false);
	}
};

} // namespace

KTEST(intc, set_up_masks_everything, KTEST_STAGE_EARLY)
{
	for (unsigned int w = 0; w < 3; w++)
		KT_EXPECT_EQ(t, mask_word(0, w), ~0u);
	KT_EXPECT_EQ(t, ioread32(VTRL_REG_ADDR(VTRL_L2_MASK_SET)), ~0u);
	KT_EXPECT_EQ(t, ioread32(VTRL_REG_ADDR(VTRL_IRQ_ROUTE)), 0x00070000u);
	KT_EXPECT(t, read_c0_status() & (1u << (8 + MIPS_CPU_LINE_L1_T0)));
	KT_EXPECT_STREQ(t, irq_get_chip(1)->name, "VTRL L1");
	KT_EXPECT_STREQ(t, irq_get_chip(128)->name, "VTRL L1");
	KT_EXPECT_STREQ(t, irq_get_chip(MIPS_CPU_IRQ_BASE + 7)->name, "MIPS");
	KT_EXPECT(t, cpumask_test_cpu(0, &irq_default_affinity));
	KT_EXPECT(t, !cpumask_test_cpu(1, &irq_default_affinity));
}

KTEST(intc, mask_unmask_round_trips, KTEST_STAGE_EARLY)
{
	saved_intc saved;
	static const unsigned int lines[] = { 1, 31, 32, 33, 64, 65, 96 };
	for (unsigned int irq : lines) {
		irq_data *d = irq_get_irq_data(irq);
		vtrl_intc_enable(d);
		KT_EXPECT(t, !masked(0, irq));
		KT_EXPECT(t, masked(1, irq));
		vtrl_intc_disable(d);
		KT_EXPECT(t, masked(0, irq));
	}
	/* Only the line itself changes. */
	vtrl_intc_enable(irq_get_irq_data(40));
	KT_EXPECT_EQ(t, mask_word(0, 0), ~0u);
	KT_EXPECT_EQ(t, mask_word(0, 1), ~(1u << 7));
	KT_EXPECT_EQ(t, mask_word(0, 2), ~0u);
	vtrl_intc_disable(irq_get_irq_data(40));

	/* Numbers without hardware: nothing changes. */
	vtrl_intc_enable(irq_get_irq_data(100));
	vtrl_intc_disable(irq_get_irq_data(100));
	for (unsigned int w = 0; w < 3; w++)
		KT_EXPECT_EQ(t, mask_word(0, w), ~0u);

	/* Affinity {1}: masked on thread 0, unmasked on thread 1, enabled there from now on. */
	cpumask one = {};
	cpumask_set_cpu(1, &one);
	irq_data *d = irq_get_irq_data(33);
	vtrl_intc_enable(d);
	KT_EXPECT_EQ(t, vtrl_intc_set_affinity(d, &one, false), 0);
	KT_EXPECT(t, masked(0, 33));
	KT_EXPECT(t, !masked(1, 33));
	KT_EXPECT_EQ(t, next_cpu[33], 1u);
	vtrl_intc_disable(d);   /* CPU 1 is offline: only thread 0 is masked */
	vtrl_intc_enable(d);
	KT_EXPECT(t, masked(0, 33));
	KT_EXPECT(t, !masked(1, 33));
	/* {0, 1} targets thread 0. */
	cpumask both = {};
	cpumask_set_cpu(0, &both);
	cpumask_set_cpu(1, &both);
	KT_EXPECT_EQ(t, vtrl_intc_set_affinity(d, &both, false), 0);
	KT_EXPECT(t, !masked(0, 33));
	KT_EXPECT(t, masked(1, 33));
	KT_EXPECT_EQ(t, next_cpu[33], 0u);
	/* A number without hardware records the thread only. */
	KT_EXPECT_EQ(t, vtrl_intc_set_affinity(irq_get_irq_data(120), &one, false), 0);
	KT_EXPECT_EQ(t, next_cpu[120], 1u);
}

KTEST(intc, dispatch_serves_lowest_first_and_moves_shared_lines, KTEST_STAGE_EARLY)
{
	saved_intc saved;
	recorded_line l5(5, 1), l40(40, 1), l7(7, 1);
	vtrl_intc_enable(irq_get_irq_data(5));
	vtrl_intc_enable(irq_get_irq_data(40));
	emu_intc_assert(40, true);
	emu_intc_assert(5, true);
	emu_intc_assert(7, true);   /* asserted but masked: not served */

	nr_served = 0;
	vtrl_intc_dispatch(0);
	KT_ASSERT(t, nr_served == 2);
	KT_EXPECT_EQ(t, served[0], 5u);
	KT_EXPECT_EQ(t, served[1], 40u);
	/* Affinity {0}: the lines stay on thread 0. */
	KT_EXPECT(t, !masked(0, 5));
	KT_EXPECT_EQ(t, next_cpu[5], 0u);

	/* Nothing asserted on thread 1's block: nothing served there. */
	nr_served = 0;
	vtrl_intc_dispatch(1);
	KT_EXPECT_EQ(t, nr_served, 0u);

	/* Affinity {0, 1}: after its interrupt the line moves to thread 1. */
	cpumask_set_cpu(1, &l5.desc->irq_data.affinity);
	nr_served = 0;
	vtrl_intc_dispatch(0);
	KT_EXPECT_EQ(t, nr_served, 2u);
	KT_EXPECT(t, masked(0, 5));
	KT_EXPECT(t, !masked(1, 5));
	KT_EXPECT_EQ(t, next_cpu[5], 1u);
	KT_EXPECT(t, !masked(0, 40));
	KT_EXPECT_EQ(t, emu_intc_output(0, 0), 0u);
	KT_EXPECT_EQ(t, emu_intc_output(1, 0), 1u << 4);
}

KTEST(intc, standby_unmasks_only_the_wake_line, KTEST_STAGE_EARLY)
{
	saved_intc saved;
	vtrl_intc_enable(irq_get_irq_data(3));
	vtrl_intc_enable(irq_get_irq_data(40));
	vtrl_intc_enable(irq_get_irq_data(70));
	u32 before[3] = { mask_word(0, 0), mask_word(0, 1), mask_word(0, 2) };

	vtrl_irq_standby_enter(30);
	KT_EXPECT_EQ(t, mask_word(0, 0), ~(1u << 29));
	KT_EXPECT_EQ(t, mask_word(0, 1), ~0u);
	KT_EXPECT_EQ(t, mask_word(0, 2), ~0u);
	vtrl_irq_standby_exit();
	for (unsigned int w = 0; w < 3; w++)
		KT_EXPECT_EQ(t, mask_word(0, w), before[w]);

	/* A wake line without hardware leaves everything masked. */
	vtrl_irq_standby_enter(100);
	for (unsigned int w = 0; w < 3; w++)
		KT_EXPECT_EQ(t, mask_word(0, w), ~0u);
	vtrl_irq_standby_exit();
	KT_EXPECT_EQ(t, mask_word(0, 1), before[1]);
}

KTEST(intc, spurious_interrupts_are_counted, KTEST_STAGE_EARLY)
{
	int before = atomic_read(&irq_err_count);
	spurious_interrupt();
	spurious_interrupt();
	KT_EXPECT_EQ(t, atomic_read(&irq_err_count), before + 2);
	atomic_set(&irq_err_count, before);
}
