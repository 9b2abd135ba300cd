/*
 * Irq-work queues on the host: claiming and the pending/busy protocol,
 * re-queuing from the function, lazy items left to the tick, and items
 * sent to the other CPU.
 */
#include <gtest/gtest.h>
#include <vector>

#include "time_services.h"
#include "host_rename.h"
#include <vexor/cpumask.h>
#include <vexor/irq_work.h>
#include <vexor/irqflags.h>
#include <vexor/preempt.h>

namespace {

std::vector<int> ipis;
int runs;

void count(irq_work *)
{
	runs++;
}

class IrqWork : public ::testing::Test {
protected:
	void SetUp() override
	{
		tsvc::reset();
		tsvc::cpu = 0;
		host_irqs_off = 0;
		host_preempt_word = 0;
		ipis.clear();
		runs = 0;
	}

	static void run(void (*fn)())
	{
		local_irq_disable();
		fn();
		local_irq_enable();
	}
};

TEST_F(IrqWork, queued_twice_runs_once)
{
	irq_work w;
	init_irq_work(&w, count);
	EXPECT_FALSE(irq_work_needs_cpu());
	EXPECT_TRUE(irq_work_queue(&w));
	EXPECT_FALSE(irq_work_queue(&w));
	EXPECT_EQ(w.flags, IRQ_WORK_PENDING | IRQ_WORK_BUSY);
	EXPECT_TRUE(irq_work_needs_cpu());
	run(irq_work_run);
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(w.flags, 0u);
	EXPECT_FALSE(irq_work_needs_cpu());
	run(irq_work_run);
	EXPECT_EQ(runs, 1);
	irq_work_sync(&w);
	EXPECT_TRUE(tsvc::warnings.empty());
}

irq_work again;

TEST_F(IrqWork, requeued_by_its_function_runs_on_the_next_run)
{
	init_irq_work(&again, [](irq_work *w) {
		runs++;
		/* Busy but not pending: it may be claimed again. */
		EXPECT_EQ(w->flags, IRQ_WORK_BUSY);
		if (runs == 1) {
			EXPECT_TRUE(irq_work_queue(w));
		}
	});
	irq_work_queue(&again);
	run(irq_work_run);
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(again.flags, IRQ_WORK_PENDING | IRQ_WORK_BUSY) << "the re-claim keeps it busy";
	run(irq_work_run);
	EXPECT_EQ(runs, 2);
	EXPECT_EQ(again.flags, 0u);
}

TEST_F(IrqWork, items_run_in_queue_order_lazy_ones_from_the_tick)
{
	static std::vector<int> order;
	order.clear();
	struct item {
		irq_work w;
		int id;
	} items[4];
	for (int i = 0; i < 4; i++) {
		items[i].id = i;
		init_irq_work(&items[i].w, [](irq_work *w) { order.push_back(container_of(w, item, w)->id); });
	}
	items[1].w.flags = IRQ_WORK_LAZY;
	items[3].w.flags = IRQ_WORK_LAZY;
	for (auto &it : items)
		EXPECT_TRUE(irq_work_queue(&it.w));
	EXPECT_TRUE(irq_work_needs_cpu());
	run(irq_work_tick);
	EXPECT_EQ(order, (std::vector<int>{ 0, 2, 1, 3 }));
	EXPECT_EQ(items[1].w.flags, IRQ_WORK_LAZY);

	/* Only lazy items pending: the tick still runs them. */
	irq_work_queue(&items[3].w);
	EXPECT_TRUE(irq_work_needs_cpu());
	run(irq_work_tick);
	EXPECT_EQ(order.back(), 3);
	EXPECT_FALSE(irq_work_needs_cpu());
}

TEST_F(IrqWork, items_for_the_other_cpu_send_one_ipi)
{
	irq_work a, b;
	init_irq_work(&a, count);
	init_irq_work(&b, count);
	EXPECT_TRUE(irq_work_queue_on(&a, 1));
	EXPECT_TRUE(irq_work_queue_on(&b, 1));
	EXPECT_FALSE(irq_work_queue_on(&a, 1));
	EXPECT_EQ(ipis, std::vector<int>{ 1 }) << "only the first item of an empty list interrupts";
	EXPECT_FALSE(irq_work_needs_cpu());
	run(irq_work_run);
	EXPECT_EQ(runs, 0);

	tsvc::cpu = 1;
	EXPECT_TRUE(irq_work_needs_cpu());
	run(irq_work_run);
	EXPECT_EQ(runs, 2);
	tsvc::cpu = 0;
	EXPECT_TRUE(tsvc::warnings.empty());

	/* Warned, not refused: an offline target or NMI context. */
	cpumask_clear_cpu(1, &cpu_online_bits);
	EXPECT_TRUE(irq_work_queue_on(&a, 1));
	cpumask_set_cpu(1, &cpu_online_bits);
	EXPECT_EQ(tsvc::warnings.size(), 1u);
	tsvc::cpu = 1;
	run(irq_work_run);
	tsvc::cpu = 0;
}

TEST_F(IrqWork, running_a_list_needs_interrupts_disabled)
{
	irq_work w;
	init_irq_work(&w, count);
	irq_work_queue(&w);
	EXPECT_THROW(irq_work_run(), tsvc::host_bug);
	run(irq_work_run);
	EXPECT_EQ(runs, 1);

	local_irq_disable();
	irq_work_sync(&w);
	local_irq_enable();
	EXPECT_EQ(tsvc::warnings.size(), 1u);
}

} // namespace

extern "C" void arch_send_call_function_single_ipi(int cpu)
{
	ipis.push_back(cpu);
}
