/*
 * The second CPU on the emulator board: the core set-up's masks, then the
 * real bring-up path (release from reset, start_secondary, call-in) with
 * an idle task made here, since tests run before tasks can be forked;
 * then cross-CPU calls and IPIs in both directions.  Manual: it leaves the
 * second CPU running for the rest of the boot.  Late: calls crossing
 * between both CPUs at once.
 */
#include <vexor/atomic.h>
#include <vexor/completion.h>
#include <vexor/cpu.h>
#include <vexor/errno.h>
#include <vexor/kthread.h>
#include <vexor/cpumask.h>
#include <vexor/irqflags.h>
#include <vexor/ktest.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/string.h>
#include <asm/delay.h>
#include <asm/mipsregs.h>
#include <asm/smp.h>

namespace {

__attribute__((aligned(THREAD_SIZE))) union thread_union idle1_stack;
/* Raw storage: the task record is filled by copying the boot task. */
alignas(struct task_struct) unsigned char idle1_mem[sizeof(struct task_struct)];

volatile unsigned int cpu0_saw;
call_single_data back_to_cpu0;

void report_cpu(void *info)
{
	*static_cast<volatile unsigned int *>(info) = smp_processor_id() + 100;
}

void mark_on_cpu0(void *)
{
	cpu0_saw = smp_processor_id() + 1;
}

/* Runs on CPU 1 in its IPI handler: interrupts off there, so it must not wait. */
void call_back(void *)
{
	back_to_cpu0.func = mark_on_cpu0;
	back_to_cpu0.info = nullptr;
	if (smp_call_function_single_async(0, &back_to_cpu0))
		cpu0_saw = 1000; /* not sent: a value no CPU writes */
}

bool wait_for(volatile unsigned int *v)
{
	u32 start = read_c0_count();
	while (!*v && read_c0_count() - start < 500000000u)   /* about three seconds */
		cpu_relax();
	return *v != 0;
}

} // namespace

KTEST_MANUAL(smp, second_cpu_starts_and_takes_calls, KTEST_STAGE_EARLY)
{
	KT_ASSERT(t, mp_ops != nullptr);
	KT_EXPECT(t, cpu_possible(1) && cpumask_test_cpu(1, cpu_present_mask));
	KT_EXPECT_EQ(t, nr_cpu_ids, 2u);
	KT_EXPECT_EQ(t, cpu_logical_map(0), 0);
	KT_EXPECT_EQ(t, cpu_logical_map(1), 1);
	KT_ASSERT(t, !cpu_online(1));

	/* An idle task for CPU 1 like the one fork_idle would give. */
	struct task_struct &idle1 = *reinterpret_cast<struct task_struct *>(idle1_mem);
	memcpy(&idle1, &init_task, sizeof(idle1));
	idle1.stack = &idle1_stack;
	idle1_stack.thread_info = init_thread_union.thread_info;
	idle1_stack.thread_info.task = &idle1;
	idle1_stack.thread_info.cpu = 1;
	init_idle(&idle1, 1);

	smp_prepare_cpus(2);
	unsigned long saved_lpj = preset_lpj;
	preset_lpj = loops_per_jiffy ? loops_per_jiffy : 100000;   /* no tick runs yet to calibrate against */
	local_irq_enable();
	KT_EXPECT_EQ(t, __cpu_up(1, &idle1), 0);
	preset_lpj = saved_lpj;
	KT_EXPECT(t, cpu_online(1));
	KT_EXPECT(t, cpumask_test_cpu(1, &cpu_callin_map));
	KT_EXPECT(t, cpumask_test_cpu(1, &cpu_coherent_mask));
	/* Both threads are package 0 core 0: only the lowest online CPU is foreign-reachable. */
	KT_EXPECT_EQ(t, cpu_foreign_map.bits[0], 1ul);

	volatile unsigned int got = 0;
	KT_EXPECT_EQ(t, smp_call_function_single(1, report_cpu, (void *)&got, 1), 0);
	KT_EXPECT_EQ(t, got, 101u);

	/* CPU 1 queues a call back to CPU 0 from its own IPI handler. */
	cpu0_saw = 0;
	KT_EXPECT_EQ(t, smp_call_function_single(1, call_back, nullptr, 1), 0);
	KT_EXPECT(t, wait_for(&cpu0_saw));
	KT_EXPECT_EQ(t, cpu0_saw, 1u);

	/* A reschedule IPI alone reaches the scheduler hook and nothing else. */
	smp_send_reschedule(1);
	local_irq_disable();
}

namespace {

/*
 * Both CPUs call each other at once: every call raises the other CPU's
 * software interrupt and is acknowledged there, both of which stop the
 * other virtual processor for a moment.  Two such stops crossing must not
 * leave both processors stopped (the board would freeze).
 */
constexpr int crossing_calls = 3000;
atomic_t crossing_arrived[2];

void count_arrival(void *)
{
	atomic_inc(&crossing_arrived[smp_processor_id()]);
}

struct crossing {
	int failures;
	struct completion done;
};
crossing crossers[2];

int call_the_other(void *data)
{
	auto *c = static_cast<crossing *>(data);
	unsigned int other = 1 - smp_processor_id();
	for (int i = 0; i < crossing_calls; i++)
		if (smp_call_function_single((int)other, count_arrival, nullptr, 1))
			c->failures++;
	complete(&c->done);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

KTEST(smp, calls_crossing_between_both_cpus_all_arrive, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, cpu_online(0) && cpu_online(1));
	struct task_struct *threads[2];
	for (unsigned int cpu = 0; cpu < 2; cpu++) {
		atomic_set(&crossing_arrived[cpu], 0);
		crossers[cpu].failures = 0;
		init_completion(&crossers[cpu].done);
	}
	for (unsigned int cpu = 0; cpu < 2; cpu++) {
		threads[cpu] = ktest_kthread_on(call_the_other, &crossers[cpu], cpu, "kt-crossing");
		KT_ASSERT(t, !IS_ERR(threads[cpu]));
	}
	for (unsigned int cpu = 0; cpu < 2; cpu++) {
		wait_for_completion(&crossers[cpu].done);
		KT_EXPECT_EQ(t, kthread_stop(threads[cpu]), 0);
	}
	for (unsigned int cpu = 0; cpu < 2; cpu++) {
		KT_EXPECT_EQ(t, crossers[cpu].failures, 0);
		KT_EXPECT_EQ(t, atomic_read(&crossing_arrived[cpu]), crossing_calls);
	}
}
