/*
 * Cross-CPU calls on the host: each host thread pretends to be one CPU,
 * the IPI is a recorded request that the "target" serves by running its
 * IPI handler.  Checks the offline and local cases, one IPI for calls
 * queued before the target ran, queueing order, and a waiting call that
 * returns only after the other CPU ran the function.
 */
#include <gtest/gtest.h>
#include <atomic>
#include <thread>
#include <vector>

#include "time_services.h"
#include "host_rename.h"
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/smp.h>

extern "C" {
bool early_boot_irqs_disabled;
int oops_in_progress;
struct cpumask cpu_possible_bits = { { 3 } };
struct cpumask cpu_present_bits = { { 3 } };
const struct cpumask cpu_single_bits[NR_CPUS] = { { { 1UL << 0 } }, { { 1UL << 1 } } };

int cpumask_next_and(int n, const struct cpumask *a, const struct cpumask *b)
{
	while (++n < (int)nr_cpu_ids)
		if (cpumask_test_cpu((unsigned int)n, a) && cpumask_test_cpu((unsigned int)n, b))
			return n;
	return n;
}

int get_option(char **, int *)
{
	return 0;
}
}

namespace {

std::vector<int> ipis;
std::atomic<int> pending_ipi[NR_CPUS];
std::vector<int> order;

struct probe {
	int tag;
	unsigned int ran_on = ~0u;
	bool irqs_were_off = false;
};

void record(void *info)
{
	auto *p = static_cast<probe *>(info);
	p->ran_on = raw_smp_processor_id();
	p->irqs_were_off = irqs_disabled();
	order.push_back(p->tag);
}

/* Serves this "CPU"'s IPI as its handler would: with interrupts off. */
void serve_ipi()
{
	local_irq_disable();
	generic_smp_call_function_single_interrupt();
	local_irq_enable();
}

class SmpCall : public ::testing::Test {
protected:
	void SetUp() override
	{
		tsvc::reset();
		tsvc::cpu = 0;
		cpu_online_bits.bits[0] = 3;
		ipis.clear();
		order.clear();
		for (auto &p : pending_ipi)
			p = 0;
	}
};

TEST_F(SmpCall, local_runs_at_once_with_irqs_off_and_offline_is_refused)
{
	for (int wait : { 0, 1 }) {
		probe p{ .tag = 1 };
		EXPECT_EQ(smp_call_function_single(0, record, &p, wait), 0);
		EXPECT_EQ(p.ran_on, 0u);
		EXPECT_TRUE(p.irqs_were_off);
		EXPECT_FALSE(irqs_disabled());
	}
	cpu_online_bits.bits[0] = 1;
	probe q{ .tag = 2 };
	EXPECT_EQ(smp_call_function_single(1, record, &q, 0), -ENXIO);
	EXPECT_EQ(smp_call_function_single(5, record, &q, 1), -ENXIO);
	EXPECT_EQ(q.ran_on, ~0u);
	EXPECT_TRUE(ipis.empty());
	/* The per-CPU record of the refused call was released: a second call does not hang. */
	EXPECT_EQ(smp_call_function_single(1, record, &q, 0), -ENXIO);
	EXPECT_TRUE(tsvc::warnings.empty());
}

TEST_F(SmpCall, calls_queued_before_the_ipi_send_one_ipi_and_run_in_order)
{
	probe a{ .tag = 10 }, b{ .tag = 11 }, c{ .tag = 12 };
	call_single_data ca = {}, cb = {}, cc = {};
	ca.func = cb.func = cc.func = record;
	ca.info = &a;
	cb.info = &b;
	cc.info = &c;
	EXPECT_EQ(smp_call_function_single_async(1, &ca), 0);
	EXPECT_EQ(smp_call_function_single_async(1, &cb), 0);
	EXPECT_EQ(smp_call_function_single_async(1, &cc), 0);
	EXPECT_EQ(ipis, std::vector<int>{ 1 });
	EXPECT_TRUE(order.empty());

	tsvc::cpu = 1;
	serve_ipi();
	EXPECT_EQ(order, (std::vector<int>{ 10, 11, 12 }));
	EXPECT_EQ(a.ran_on, 1u);
	EXPECT_TRUE(a.irqs_were_off);
	EXPECT_EQ(ca.flags | cb.flags | cc.flags, 0u);

	/* The queue is empty again: the next call raises a new IPI. */
	tsvc::cpu = 0;
	EXPECT_EQ(smp_call_function_single_async(1, &ca), 0);
	EXPECT_EQ(ipis, (std::vector<int>{ 1, 1 }));
	tsvc::cpu = 1;
	serve_ipi();
	EXPECT_EQ(order.size(), 4u);
	EXPECT_TRUE(tsvc::warnings.empty());
}

TEST_F(SmpCall, waiting_call_returns_after_the_other_cpu_ran_it)
{
	std::atomic<bool> stop{ false };
	std::thread cpu1([&] {
		tsvc::cpu = 1;
		while (!stop) {
			if (pending_ipi[1].exchange(0))
				serve_ipi();
			std::this_thread::yield();
		}
	});
	probe p{ .tag = 7 };
	EXPECT_EQ(smp_call_function_single(1, record, &p, 1), 0);
	EXPECT_EQ(p.ran_on, 1u);   /* read after return: the wait covered the run */
	probe q{ .tag = 8 };
	on_each_cpu(record, &q, 1);
	stop = true;
	cpu1.join();
	EXPECT_EQ(order, (std::vector<int>{ 7, 8, 8 }));
	EXPECT_TRUE(tsvc::warnings.empty());
}

TEST_F(SmpCall, many_and_any_pick_online_targets)
{
	probe p{ .tag = 3 };
	/* Only this CPU in the mask: nothing is sent. */
	smp_call_function_many(cpumask_of(0), record, &p, false);
	EXPECT_TRUE(ipis.empty());
	EXPECT_EQ(p.ran_on, ~0u);
	/* any: this CPU when it is in the mask, else the first online one. */
	EXPECT_EQ(smp_call_function_any(cpu_online_mask, record, &p, 0), 0);
	EXPECT_EQ(p.ran_on, 0u);
	EXPECT_TRUE(ipis.empty());
	EXPECT_EQ(smp_call_function_any(cpumask_of(1), record, &p, 0), 0);
	EXPECT_EQ(ipis, std::vector<int>{ 1 });
	tsvc::cpu = 1;
	serve_ipi();
	EXPECT_EQ(p.ran_on, 1u);
}

} // namespace

extern "C" {

void arch_send_call_function_single_ipi(int cpu)
{
	ipis.push_back(cpu);
	pending_ipi[cpu] = 1;
}

void arch_send_call_function_ipi_mask(const struct cpumask *mask)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (mask->bits[0] & (1UL << cpu))
			arch_send_call_function_single_ipi(cpu);
}

void wake_up_if_idle(int) {}
void idle_threads_init(void) {}
int cpu_up(unsigned int) { return 0; }
void smp_cpus_done(unsigned int) {}

} // extern "C"
