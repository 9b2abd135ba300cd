/*
 * Late in-kernel tests of the CPU-stall warnings: the time-out parameter's
 * clamp, and the report of the other CPUs' stall when one CPU sits in a
 * read-side section with interrupts off past a short time-out.
 */
#include "tree.h"
#include "test_thread.h"

#include <vexor/delay.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/sched.h>

using namespace rcu_test;

namespace {

struct stall_timeout_case {
	int set;
	unsigned long jiffies;
	int reads_back;
};

constexpr stall_timeout_case stall_timeout_cases[] = {
	{ 1, 3000, 3 },
	{ 3, 3000, 3 },
	{ 21, 21000, 21 },
	{ 300, 300000, 300 },
	{ 1000, 300000, 300 },
};

/* Puts the stall time-out back however the test ends. */
struct stall_timeout_guard {
	int saved = rcu_cpu_stall_timeout;
	~stall_timeout_guard() { rcu_cpu_stall_timeout = saved; }
};

holder stalled;
cpu_thread stalled_thread;
struct rcu_head stall_head;
volatile bool stall_cb_ran;

void stall_cb(struct rcu_head *) { stall_cb_ran = true; }

/* Keeps a thread on one CPU until the end of the scope, then lets it go where it was allowed before. */
struct gp_thread_here {
	struct task_struct *p;
	struct cpumask saved;
	bool moved;
	gp_thread_here(struct task_struct *task, unsigned int cpu) : p(task), saved(task->cpus_allowed)
	{
		moved = set_cpus_allowed_ptr(p, cpumask_of(cpu)) == 0;
	}
	~gp_thread_here()
	{
		if (moved && set_cpus_allowed_ptr(p, &saved))
			pr_err("rcu test: the thread's CPUs could not be given back\n");
	}
};

bool gp_idle(struct rcu_state *rsp) { return rsp->gpnum == rsp->completed && !(rsp->gp_flags & RCU_GP_FLAG_INIT); }

} // namespace

KTEST(rcu, stall_timeout_is_clamped_and_written_back, KTEST_STAGE_LATE)
{
	stall_timeout_guard guard;
	for (const stall_timeout_case &c : stall_timeout_cases) {
		rcu_cpu_stall_timeout = c.set;
		KT_EXPECT_EQ(t, rcu_jiffies_till_stall_check(), c.jiffies);
		KT_EXPECT_EQ(t, rcu_cpu_stall_timeout, c.reads_back);
	}
}

/*
 * In a boot of its own (tests/CMakeLists.txt), as the stall report it
 * provokes is a kernel warning.
 */
KTEST_MANUAL(rcu, stall_warning_names_the_cpu_held_with_interrupts_off, KTEST_STAGE_LATE)
{
	struct rcu_state *rsp = &rcu_sched_state;
	KT_ASSERT(t, num_online_cpus() == 2);
	unsigned int me = smp_processor_id();
	unsigned int held = 1 - me;
	/* The grace-period thread must be able to run while the other CPU is held: kept here meanwhile. */
	gp_thread_here gp_here(rsp->gp_kthread, me);
	KT_ASSERT(t, gp_here.moved);

	/* Start from a quiet flavour, so that the next grace period is armed with the short time-out. */
	rcu_barrier();
	for (int i = 0; i < 200 && !gp_idle(rsp); i++)
		msleep(5);
	KT_ASSERT(t, gp_idle(rsp));
	stall_timeout_guard guard;
	rcu_cpu_stall_timeout = 3;

	char report[96];
	snprintf(report, sizeof(report), "INFO: rcu_sched detected stalls on CPUs/tasks: { %u} (detected by %u, t=",
		 held, me);
	int before = log_count(report);
	/*
	 * Released once the report shows: the length only bounds a hold gone
	 * wrong, and is long enough that the report comes first even when a
	 * loaded host stops the board for seconds and jiffies leap ahead.
	 */
	init_holder(&stalled, section::irqs_off, 40000);
	stall_cb_ran = false;
	KT_ASSERT(t, start_on_cpu(&stalled_thread, held, hold_cpu, &stalled));
	/*
	 * The stall is seen in jiffies: the holder turns interrupts off only
	 * once the jiffies duty is off its CPU, and this CPU, busy meanwhile,
	 * takes it over.  Busy, but giving way to the threads bound here: the
	 * holder's CPU sheds the duty only once its tick can stop, which its
	 * RCU callbacks (grace periods need quiescent states here) may forbid.
	 */
	complete(&stalled.go);
	while (!stalled.inside && !stalled.ended) {
		cond_resched();
		cpu_relax();
	}
	if (!stalled.inside) {
		const int ret = finish(&stalled_thread);
		ktest_fail(t, __FILE__, __LINE__, "CPU %u was never held (holder returned %d)", held, ret);
		return;
	}
	call_rcu_sched(&stall_head, stall_cb);

	unsigned long start = jiffies;
	while (log_count(report) == before && stalled.inside && time_before(jiffies, start + 30000))
		msleep(20);
	/* The grace period cannot have moved while the CPU is still held. */
	char numbers[64];
	snprintf(numbers, sizeof(numbers), " jiffies, g=%ld, c=%ld, q=", static_cast<long>(rsp->gpnum),
		 static_cast<long>(rsp->completed));
	bool was_held = stalled.inside;
	/* The reporter moved the next report three time-outs away, so one report is printed per interval. */
	long next_report = static_cast<long>(rsp->jiffies_stall - jiffies);
	KT_EXPECT(t, !stall_cb_ran);
	stalled.release = true;
	(void)finish(&stalled_thread);
	rcu_barrier();

	KT_EXPECT(t, was_held);
	KT_EXPECT(t, stall_cb_ran);
	KT_EXPECT(t, log_count(report) > before);
	KT_EXPECT(t, log_count(numbers) > 0);
	KT_EXPECT(t, next_report > 3000);
}
