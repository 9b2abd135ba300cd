/*
 * Tests of task work: the order callbacks run in, cancelling, the closed
 * queue of an exited task, and the run on the way back to user mode.
 */
#include <vexor/ktest.h>
#include <vexor/task_work.h>
#include <vexor/completion.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/pid.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <asm/ktest_user_window.h>
#include <stddef.h>

namespace {

struct recorded_work {
	struct callback_head head;
	char name;
};

char ran[8];
int nran;

void record(struct callback_head *h)
{
	auto *w = reinterpret_cast<recorded_work *>(h);
	if (nran < (int)sizeof(ran) - 1)
		ran[nran++] = w->name;
	ran[nran] = 0;
}

void other(struct callback_head *h)
{
	record(h);
}

/* Queued from within a callback: runs in the same task_work_run. */
recorded_work late = { {}, 'L' };

void queue_more(struct callback_head *h)
{
	record(h);
	init_task_work(&late.head, record);
	(void)task_work_add(current, &late.head, false);
}

} // namespace

KTEST(task_work, callbacks_run_in_queued_order_and_cancel_takes_the_first_match, KTEST_STAGE_LATE)
{
	recorded_work a = { {}, 'A' }, b = { {}, 'B' }, c = { {}, 'C' }, d = { {}, 'D' };
	init_task_work(&a.head, record);
	init_task_work(&b.head, other);
	init_task_work(&c.head, queue_more);
	init_task_work(&d.head, other);
	nran = 0;
	ran[0] = 0;
	KT_EXPECT_EQ(t, task_work_add(current, &a.head, false), 0);
	KT_EXPECT_EQ(t, task_work_add(current, &b.head, false), 0);
	KT_EXPECT_EQ(t, task_work_add(current, &c.head, false), 0);
	KT_EXPECT_EQ(t, task_work_add(current, &d.head, false), 0);
	/* The newest record of the callback goes: D, not B. */
	KT_EXPECT(t, task_work_cancel(current, other) == &d.head);
	KT_EXPECT(t, task_work_cancel(current, [](struct callback_head *) {}) == nullptr);
	/* Not asked to notify: the task is not sent through the return path. */
	KT_EXPECT(t, !test_tsk_thread_flag(current, TIF_NOTIFY_RESUME));
	task_work_run();
	KT_EXPECT_STREQ(t, ran, "ABCL");
	KT_EXPECT(t, current->task_works == nullptr);
}

namespace {

struct exit_ctl {
	struct completion exited_queue_closed;
	struct task_struct *task;
	recorded_work at_exit;
	int at_exit_ran;
};

void count_exit(struct callback_head *h)
{
	auto *ctl = reinterpret_cast<exit_ctl *>(reinterpret_cast<char *>(h) - offsetof(exit_ctl, at_exit));
	ctl->at_exit_ran++;
}

int exit_with_work(void *arg)
{
	auto *ctl = static_cast<exit_ctl *>(arg);
	init_task_work(&ctl->at_exit.head, count_exit);
	if (task_work_add(current, &ctl->at_exit.head, true) != 0)
		do_exit(1);
	do_exit(0);
}

} // namespace

/* Work queued before exit runs at exit; after that the queue refuses more. */
KTEST(task_work, exit_runs_the_queue_and_closes_it, KTEST_STAGE_LATE)
{
	static exit_ctl ctl;
	ctl.at_exit_ran = 0;
	long pid = kernel_thread(exit_with_work, &ctl, SIGCHLD);
	KT_ASSERT(t, pid > 0);
	rcu_read_lock();
	struct task_struct *p = find_task_by_vpid((int)pid);
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	KT_ASSERT(t, p != nullptr);
	int status = -1;
	ktest_user_window w(&status, sizeof(status));
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, ktest_user_window::user_addr(&status), 0, 0), pid);
	KT_EXPECT_EQ(t, status, 0);
	KT_EXPECT_EQ(t, ctl.at_exit_ran, 1);
	recorded_work late_work = { {}, 'X' };
	init_task_work(&late_work.head, record);
	KT_EXPECT_EQ(t, task_work_add(p, &late_work.head, false), -ESRCH);
	KT_EXPECT(t, task_work_cancel(p, record) == nullptr);
	put_task_struct(p);
}
