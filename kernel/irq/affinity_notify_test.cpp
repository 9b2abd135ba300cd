/*
 * Affinity notifications through the system workqueue: changing a line's
 * affinity queues the notifier's work item, which reports the new mask in
 * process context and drops its reference.  Uses a number at the top of
 * the table that no controller of this system uses.
 */
#include <vexor/completion.h>
#include <vexor/interrupt.h>
#include <vexor/irq.h>
#include <vexor/irqdesc.h>
#include <vexor/jiffies.h>
#include <vexor/ktest.h>
#include <vexor/preempt.h>

namespace {

constexpr unsigned int TEST_IRQ = NR_IRQS - 3;

int t_set_affinity(struct irq_data *, const struct cpumask *, bool)
{
	return CHIP_SET_OK;
}

constexpr struct irq_chip affinity_chip = {
	.name = "ktest-affinity",
	.irq_set_affinity = t_set_affinity,
};

struct notify_fixture {
	struct irq_affinity_notify notify;
	struct completion notified, released;
	struct cpumask seen;
	bool in_process_context;
};

notify_fixture nf;

void t_notify(struct irq_affinity_notify *, const struct cpumask *mask)
{
	nf.seen = *mask;
	nf.in_process_context = !in_interrupt();
	complete(&nf.notified);
}

void t_release(unsigned int *)
{
	complete(&nf.released);
}

KTEST(irq, affinity_change_notifies_through_the_workqueue, KTEST_STAGE_LATE)
{
	init_completion(&nf.notified);
	init_completion(&nf.released);
	nf.notify.notify = t_notify;
	nf.notify.release = t_release;
	irq_set_chip_and_handler(TEST_IRQ, &affinity_chip, handle_simple_irq);

	KT_ASSERT(t, irq_set_affinity_notifier(TEST_IRQ, &nf.notify) == 0);
	KT_EXPECT_EQ(t, irq_set_affinity(TEST_IRQ, cpumask_of(1)), 0);
	KT_EXPECT(t, wait_for_completion_timeout(&nf.notified, 10 * HZ) > 0);
	KT_EXPECT(t, nf.in_process_context);
	KT_EXPECT(t, cpumask_test_cpu(1, &nf.seen) && !cpumask_test_cpu(0, &nf.seen));

	/* Removing the notifier drops the last reference. */
	KT_EXPECT_EQ(t, irq_set_affinity_notifier(TEST_IRQ, nullptr), 0);
	KT_EXPECT(t, wait_for_completion_timeout(&nf.released, 10 * HZ) > 0);
	irq_set_chip_and_handler(TEST_IRQ, nullptr, nullptr);
}

} // namespace
