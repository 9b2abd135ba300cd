/*
 * In-kernel tests of the interrupt core on a recording test chip: the
 * level and edge flows through generic_handle_irq, lazy disabling with the
 * replay of a lost edge, the refusal of unknown numbers, and softirqs run
 * on leaving the outermost interrupt.  The line tests use
 * numbers at the top of the table, which no controller of this system
 * uses, with static actions (no allocation).
 */
#include <vexor/errno.h>
#include <vexor/interrupt.h>
#include <vexor/irq.h>
#include <vexor/irqdesc.h>
#include <vexor/irqflags.h>
#include <vexor/ktest.h>
#include <vexor/preempt.h>
#include <vexor/softirq.h>
#include <vexor/string.h>

namespace {

char ops[64];
unsigned int nops;

void rec(char c)
{
	if (nops + 1 < sizeof(ops)) {
		ops[nops++] = c;
		ops[nops] = 0;
	}
}

void reset_ops()
{
	nops = 0;
	ops[0] = 0;
}

void t_mask(struct irq_data *) { rec('m'); }
void t_unmask(struct irq_data *) { rec('u'); }
void t_ack(struct irq_data *) { rec('a'); }
int t_retrigger(struct irq_data *) { rec('r'); return 1; }

constexpr struct irq_chip ktest_chip = {
	.name = "ktest",
	.irq_ack = t_ack,
	.irq_mask = t_mask,
	.irq_unmask = t_unmask,
	.irq_retrigger = t_retrigger,
};

int handled;

irqreturn_t t_handler(int, void *)
{
	handled++;
	return IRQ_CLAIMED;
}

int cookie;
struct irqaction ktest_action = {
	.handler = t_handler,
	.dev_id = &cookie,
	.name = "ktest",
};

int fire(unsigned int irq)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = generic_handle_irq(irq);
	local_irq_restore(flags);
	return ret;
}

/* Installs the static action on a fresh line with the given flow. */
bool set_up(struct ktest *t, unsigned int irq, irq_flow_handler_t flow)
{
	irq_set_chip_and_handler(irq, &ktest_chip, flow);
	ktest_action.next = nullptr;
	ktest_action.flags = 0;
	int ret = setup_irq(irq, &ktest_action);
	KT_EXPECT_EQ(t, ret, 0);
	handled = 0;
	reset_ops();
	return ret == 0;
}

void tear_down(unsigned int irq)
{
	remove_irq(irq, &ktest_action);
	irq_set_chip_and_handler(irq, nullptr, nullptr);
}

} // namespace

KTEST(irq, unknown_number, KTEST_STAGE_EARLY)
{
	KT_EXPECT_EQ(t, fire(NR_IRQS), -EINVAL);
	KT_EXPECT(t, irq_to_desc(NR_IRQS) == nullptr);
}

KTEST(irq, level_flow_masks_around_chain, KTEST_STAGE_EARLY)
{
	const unsigned int irq = 158;
	if (!set_up(t, irq, handle_level_irq))
		return;
	unsigned int before = kstat_irqs(irq);
	KT_EXPECT_EQ(t, fire(irq), 0);
	KT_EXPECT_EQ(t, handled, 1);
	KT_EXPECT_STREQ(t, ops, "mau");
	KT_EXPECT_EQ(t, kstat_irqs(irq), before + 1);
	tear_down(irq);
	struct irq_desc *desc = irq_to_desc(irq);
	KT_EXPECT_EQ(t, desc->depth, 1u);
	KT_EXPECT(t, irqd_irq_disabled(&desc->irq_data));
}

KTEST(irq, edge_lost_while_disabled_is_replayed, KTEST_STAGE_EARLY)
{
	const unsigned int irq = 159;
	if (!set_up(t, irq, handle_edge_irq))
		return;
	KT_EXPECT_EQ(t, fire(irq), 0);
	KT_EXPECT_STREQ(t, ops, "a");
	reset_ops();
	KT_EXPECT_EQ(t, disable_irq_nosync(irq), 0);
	KT_EXPECT_STREQ(t, ops, ""); /* no irq_disable: the line stays unmasked */
	KT_EXPECT_EQ(t, fire(irq), 0);
	KT_EXPECT_EQ(t, handled, 1);
	KT_EXPECT_STREQ(t, ops, "ma");
	reset_ops();
	enable_irq(irq);
	KT_EXPECT_STREQ(t, ops, "ur");
	tear_down(irq);
}

namespace {

int tasklet_runs;
unsigned int count_seen_in_tasklet;

void t_tasklet(unsigned long)
{
	tasklet_runs++;
	count_seen_in_tasklet = hardirq_count();
}

struct tasklet ktest_tasklet;

} // namespace

/* Leaving the outermost interrupt runs what it raised, outside hard-interrupt context. */
KTEST(irq, exit_runs_softirqs_raised_in_interrupt, KTEST_STAGE_EARLY)
{
	unsigned long flags;
	local_irq_save(flags);
	tasklet_init(&ktest_tasklet, t_tasklet, 0);
	tasklet_runs = 0;
	unsigned int outside = hardirq_count();
	irq_enter();
	KT_EXPECT_EQ(t, hardirq_count(), outside + HARDIRQ_OFFSET);
	irq_enter();
	tasklet_schedule(&ktest_tasklet);
	irq_exit();
	KT_EXPECT_EQ(t, tasklet_runs, 0); /* still nested in an interrupt */
	irq_exit();
	KT_EXPECT_EQ(t, tasklet_runs, 1);
	KT_EXPECT_EQ(t, count_seen_in_tasklet, outside);
	KT_EXPECT_EQ(t, hardirq_count(), outside);
	local_irq_restore(flags);
}
