/*
 * Tests of task_current_syscall: the argument limit, the calling task,
 * a task busy on the other CPU, and a blocked thread whose saved user
 * registers the test fills in (and puts back) to stand for a call.
 */
#include <vexor/completion.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/kthread.h>
#include <vexor/sched.h>
#include <vexor/syscall_info.h>
#include <asm/processor.h>
#include <asm/ptrace.h>

namespace {

struct completion started, release_sleeper;
volatile bool stop_spinning;

int sleeper(void *)
{
	complete(&started);
	wait_for_completion(&release_sleeper);
	ktest_wait_for_stop();
	return 0;
}

int spinner(void *)
{
	complete(&started);
	while (!stop_spinning)
		cpu_relax();
	ktest_wait_for_stop();
	return 0;
}

} // namespace

KTEST(syscall, current_and_running_tasks, KTEST_STAGE_LATE)
{
	long nr;
	unsigned long args[6], sp, pc;
	KT_EXPECT_EQ(t, task_current_syscall(current, &nr, args, 7, &sp, &pc), -EINVAL);
	KT_EXPECT_EQ(t, task_current_syscall(current, &nr, args, 0, &sp, &pc), 0);
	KT_EXPECT_EQ(t, sp, (unsigned long)task_pt_regs(current)->regs[29]);
	KT_EXPECT_EQ(t, pc, (unsigned long)task_pt_regs(current)->cp0_epc);

	if (!cpu_online(1))
		return;
	init_completion(&started);
	stop_spinning = false;
	struct task_struct *p = kthread_create(spinner, nullptr, "ktest-spin");
	KT_ASSERT(t, !IS_ERR(p));
	kthread_bind(p, 1);
	wake_up_process(p);
	wait_for_completion(&started);
	KT_EXPECT_EQ(t, task_current_syscall(p, &nr, args, 6, &sp, &pc), -EAGAIN);
	stop_spinning = true;
	KT_EXPECT_EQ(t, kthread_stop(p), 0);
}

KTEST(syscall, blocked_task_reports_its_saved_call, KTEST_STAGE_LATE)
{
	init_completion(&started);
	init_completion(&release_sleeper);
	struct task_struct *p = kthread_create(sleeper, nullptr, "ktest-sleep");
	KT_ASSERT(t, !IS_ERR(p));
	wake_up_process(p);
	wait_for_completion(&started);
	while (p->state == TASK_RUNNING)
		schedule_timeout_uninterruptible(1);

	struct pt_regs *regs = task_pt_regs(p);
	struct pt_regs saved = *regs;
	long saved_nr = task_thread_info(p)->syscall;
	for (int k = 0; k < 4; k++)
		regs->regs[4 + k] = 11 + k;
	regs->regs[29] = 0x7fff1000;
	regs->cp0_epc = 0x00401234;

	long nr;
	unsigned long args[6] = { 99, 99, 99, 99, 99, 99 }, sp, pc;
	struct case_ {
		u32 v0;
		long recorded;
		unsigned long first;	/* expected args[0] */
	} cases[] = {
		{ 4003, 4003, 11 },
		{ 4000, 4003, 12 },	/* the indirect call: arguments one position later */
	};
	for (const case_ &c : cases) {
		regs->regs[2] = c.v0;
		task_thread_info(p)->syscall = c.recorded;
		KT_EXPECT_EQ(t, task_current_syscall(p, &nr, args, 6, &sp, &pc), 0);
		KT_EXPECT_EQ(t, nr, c.recorded);
		KT_EXPECT_EQ(t, args[0], c.first);
		KT_EXPECT_EQ(t, args[3 - (c.first - 11)], 14ul);
		/* Stack-passed arguments live in the other task's address space. */
		KT_EXPECT_EQ(t, args[5], 0ul);
		KT_EXPECT_EQ(t, sp, 0x7fff1000ul);
		KT_EXPECT_EQ(t, pc, 0x00401234ul);
	}
	/* Not in a system call: the arguments are left alone. */
	task_thread_info(p)->syscall = -1;
	args[0] = 77;
	KT_EXPECT_EQ(t, task_current_syscall(p, &nr, args, 6, &sp, &pc), 0);
	KT_EXPECT_EQ(t, nr, -1l);
	KT_EXPECT_EQ(t, args[0], 77ul);

	*regs = saved;
	task_thread_info(p)->syscall = saved_nr;
	complete(&release_sleeper);
	KT_EXPECT_EQ(t, kthread_stop(p), 0);
}
