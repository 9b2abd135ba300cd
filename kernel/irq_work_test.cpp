/*
 * Irq-work on the machine: an item queued on this CPU runs from
 * irq_work_run with interrupts disabled, once however often it was queued,
 * and keeps the tick wanted until then.
 */
#include <vexor/irq_work.h>
#include <vexor/irqflags.h>
#include <vexor/ktest.h>

namespace {

unsigned int runs;

void count(irq_work *)
{
	runs++;
}

} // namespace

KTEST(irq_work, queue_then_run, KTEST_STAGE_EARLY)
{
	static irq_work w;
	init_irq_work(&w, count);
	runs = 0;

	unsigned long flags;
	local_irq_save(flags);
	KT_EXPECT(t, irq_work_queue(&w));
	KT_EXPECT(t, !irq_work_queue(&w));
	KT_EXPECT(t, irq_work_needs_cpu());
	irq_work_run();
	KT_EXPECT_EQ(t, runs, 1u);
	KT_EXPECT_EQ(t, w.flags, 0u);
	KT_EXPECT(t, !irq_work_needs_cpu());

	/* A lazy item waits for the tick. */
	w.flags = IRQ_WORK_LAZY;
	KT_EXPECT(t, irq_work_queue(&w));
	irq_work_tick();
	KT_EXPECT_EQ(t, runs, 2u);
	local_irq_restore(flags);
}
