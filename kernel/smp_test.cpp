/*
 * Tests of the cross-CPU calls with both CPUs running: a waiting call
 * returns only after the function ran on its CPU, a call to this CPU runs
 * at once with interrupts off, and calls queued for a CPU that has not yet
 * taken its interrupt ride on one IPI and run in queueing order.  The
 * other CPU is held with interrupts off (ktest_hold_cpu) where the IPIs
 * are counted, so that the count does not depend on how fast it answers.
 */
#include <vexor/cpumask.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/ktest.h>
#include <vexor/smp.h>
#include <vexor/string.h>
#include <asm/smp.h>

namespace {

struct slow_call {
	volatile unsigned int ran_on;   /* CPU number + 1 */
	volatile bool irqs_off;
};

void slow_function(void *info)
{
	auto *c = static_cast<slow_call *>(info);
	/* Long enough that a caller that did not wait would see nothing yet. */
	for (int i = 0; i < 20; i++)
		udelay(1000);
	c->irqs_off = irqs_disabled();
	__atomic_store_n(&c->ran_on, smp_processor_id() + 1, __ATOMIC_RELEASE);
}

struct ordered_calls {
	call_single_data csd[3];
	int order[3];
	int n;   /* written on the called CPU only; read with __atomic */
};
ordered_calls calls;

void note_call_0(void *) { calls.order[calls.n] = 0; __atomic_store_n(&calls.n, calls.n + 1, __ATOMIC_RELEASE); }
void note_call_1(void *) { calls.order[calls.n] = 1; __atomic_store_n(&calls.n, calls.n + 1, __ATOMIC_RELEASE); }
void note_call_2(void *) { calls.order[calls.n] = 2; __atomic_store_n(&calls.n, calls.n + 1, __ATOMIC_RELEASE); }

template <typename F>
bool wait_for(unsigned int secs, F cond)
{
	const unsigned long end = jiffies + secs * HZ;
	while (!cond()) {
		if (time_after(jiffies, end))
			return false;
		msleep(1);
	}
	return true;
}

} // namespace

KTEST(smp_call, waiting_call_returns_after_the_function_ran, KTEST_STAGE_LATE)
{
	static slow_call c;
	/* On this CPU: at once, with interrupts off, whether or not it waits. */
	for (int wait = 0; wait < 2; wait++) {
		memset(&c, 0, sizeof(c));
		KT_EXPECT_EQ(t, smp_call_function_single((int)smp_processor_id(), slow_function, &c, wait), 0);
		KT_EXPECT_EQ(t, c.ran_on, smp_processor_id() + 1);
		KT_EXPECT(t, c.irqs_off);
	}
	/* No such CPU: refused, nothing runs. */
	memset(&c, 0, sizeof(c));
	KT_EXPECT_EQ(t, smp_call_function_single(NR_CPUS, slow_function, &c, 1), -ENXIO);
	KT_EXPECT_EQ(t, c.ran_on, 0u);
	if (!cpu_online(1))
		return;

	/* On the other CPU: the caller is back only when the function is done. */
	memset(&c, 0, sizeof(c));
	KT_EXPECT_EQ(t, smp_call_function_single(1, slow_function, &c, 1), 0);
	KT_EXPECT_EQ(t, c.ran_on, 2u);
	KT_EXPECT(t, c.irqs_off);

	/* Without waiting it still runs there, later. */
	memset(&c, 0, sizeof(c));
	KT_EXPECT_EQ(t, smp_call_function_single(1, slow_function, &c, 0), 0);
	KT_EXPECT(t, wait_for(20, [] { return c.ran_on != 0; }));
	KT_EXPECT_EQ(t, c.ran_on, 2u);
}

/* Calls queued while the target is held cost one IPI and run in the order they were queued. */
KTEST(smp_call, calls_queued_before_the_ipi_share_it_and_keep_their_order, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest: CPU 1 offline, skipped\n");
		return;
	}
	smp_call_func_t fns[3] = { note_call_0, note_call_1, note_call_2 };
	memset(&calls, 0, sizeof(calls));
	for (int i = 0; i < 3; i++)
		calls.csd[i].func = fns[i];

	ktest_ipi_count_start();
	const bool held = ktest_hold_cpu(1);
	unsigned long flags;
	local_irq_save(flags);
	const unsigned int before = ktest_ipis_sent(1, SMP_CALL_FUNCTION);
	int errors = 0;
	for (auto &csd : calls.csd)
		errors += smp_call_function_single_async(1, &csd) != 0;
	const unsigned int ipis = ktest_ipis_sent(1, SMP_CALL_FUNCTION) - before;
	const int ran_while_held = __atomic_load_n(&calls.n, __ATOMIC_ACQUIRE);
	local_irq_restore(flags);
	const bool intact = ktest_release_cpu();
	ktest_ipi_count_stop();

	KT_EXPECT(t, held && intact);
	KT_EXPECT_EQ(t, errors, 0);
	KT_EXPECT_EQ(t, ran_while_held, 0);
	/* A call of another CPU's code in the window would have sent the IPI first. */
	KT_EXPECT(t, ipis <= 1u);
	KT_EXPECT(t, wait_for(20, [] { return __atomic_load_n(&calls.n, __ATOMIC_ACQUIRE) == 3; }));
	KT_EXPECT_EQ(t, calls.n, 3);
	KT_EXPECT(t, calls.order[0] == 0 && calls.order[1] == 1 && calls.order[2] == 2);
}

/* on_each_cpu runs the function once on each online CPU and waits for them all. */
KTEST(smp_call, on_each_cpu_runs_once_everywhere, KTEST_STAGE_LATE)
{
	static volatile unsigned int hits[NR_CPUS];
	for (auto &h : hits)
		h = 0;
	KT_EXPECT_EQ(t, on_each_cpu([](void *) { __atomic_fetch_add(&hits[smp_processor_id()], 1u, __ATOMIC_RELAXED); },
				    nullptr, 1), 0);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		KT_EXPECT_EQ(t, hits[cpu], cpu_online(cpu) ? 1u : 0u);
}
