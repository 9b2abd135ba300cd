/*
 * Tests of task creation, exit and the wait calls.  The early ones run in
 * start_kernel as the boot task: refused flag combinations, the thread
 * limit derived from memory, and waits that find no child.  The manual
 * ones fork real kernel threads; they need a scheduling class for normal
 * tasks, the task caches (made after the early stage) and, for the kthread
 * round trips, a running kthreadd, so they are run by name from process
 * context.
 */
#include <vexor/ktest.h>
#include <asm/ktest_user_window.h>
#include <asm/stackframe.h>
#include <vexor/ktest_inject.h>
#include <vexor/completion.h>
#include <vexor/cred.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/kernel.h>
#include <vexor/kthread.h>
#include <vexor/math64.h>
#include <vexor/mm_init.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/string.h>
#include <vexor/sysctl.h>
#include <vexor/vmstat.h>
#include <asm/page.h>
#include "fork_test_state.h"

namespace {

constexpr int wnohang = 0x1;
constexpr int wexited = 0x4;
constexpr int wnowait = 0x01000000;
constexpr int wall = 0x40000000;

/* The head of a wait result's siginfo as the wait calls write it. */
struct wait_info {
	int signo, code, err, pid;
	u32 uid;
	int status;
};

/* The user address of a result on the test's stack, which a stack_window shows there. */
unsigned long addr(const void *p)
{
	return ktest_user_window::user_addr(p);
}

} // namespace

KTEST(fork, bad_flag_combinations_create_nothing, KTEST_STAGE_EARLY)
{
	static const unsigned long cases[] = {
		CLONE_NEWNS | CLONE_FS,
		CLONE_NEWUSER | CLONE_FS,
		CLONE_THREAD | CLONE_VM,
		CLONE_THREAD,
		CLONE_SIGHAND,
		CLONE_SIGHAND | CLONE_THREAD | CLONE_FS,
	};
	int threads = nr_threads;
	unsigned long forks = total_forks;
	for (unsigned long flags : cases)
		KT_EXPECT_EQ(t, _do_fork(flags | SIGCHLD, 0, 0, 0, 0, 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, nr_threads, threads);
	KT_EXPECT_EQ(t, total_forks, forks);
}

KTEST(fork, max_threads_follows_memory, KTEST_STAGE_EARLY)
{
	int saved = max_threads;
	u64 from_memory = div_u64((u64)totalram_pages * PAGE_SIZE, 8 * THREAD_SIZE);
	u64 limit = clamp_t(u64, from_memory, 20, 0x3FFFFFFF);

	set_max_threads(0x3FFFFFFF);
	KT_EXPECT_EQ(t, (u64)max_threads, limit);
	KT_EXPECT(t, limit > 20 && limit < 0x3FFFFFFF);
	set_max_threads(21);
	KT_EXPECT_EQ(t, max_threads, 21);
	set_max_threads(19);
	KT_EXPECT_EQ(t, max_threads, 20);
	set_max_threads(0);
	KT_EXPECT_EQ(t, max_threads, 20);
	max_threads = saved;
}

/* The "threads-max" file: values outside 20 .. 0x3fffffff refused, big ones held to memory. */
KTEST(fork, threads_max_file_refuses_out_of_range_and_holds_to_memory, KTEST_STAGE_LATE)
{
	int saved = max_threads;
	set_max_threads(0x3FFFFFFF);
	const int from_memory = max_threads;
	static char text[16];
	ktest_user_window w(text, sizeof(text));
	thread_info *ti = current_thread_info();
	unsigned long saved_limit = ti->addr_limit;
	ti->addr_limit = USER_ADDR_LIMIT;
	ctl_table e = { .procname = "threads-max", .maxlen = sizeof(int), .mode = 0644,
			.proc_handler = sysctl_max_threads };
	/* Lowered only a little: a limit near the tasks that exist would refuse their forks meanwhile. */
	char lower[16];
	snprintf(lower, sizeof(lower), "%d", from_memory - 1);
	const struct {
		const char *text;
		int want, reads;
	} cases[] = {
		{ "19", -EINVAL, from_memory },
		{ "1073741824", -EINVAL, from_memory },
		{ lower, 0, from_memory - 1 },
		{ "1073741823", 0, from_memory },
		{ lower, 0, from_memory - 1 },
	};
	for (const auto &c : cases) {
		strcpy(text, c.text);
		size_t len = strlen(text);
		loff_t pos = 0;
		int got = sysctl_max_threads(&e, 1, ktest_user_window::at(text), &len, &pos);
		if (got != c.want || max_threads != c.reads)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, max_threads %d; want %d, %d", c.text, got,
				   max_threads, c.want, c.reads);
	}
	memset(text, 0, sizeof(text));
	size_t len = sizeof(text);
	loff_t pos = 0;
	KT_EXPECT_EQ(t, sysctl_max_threads(&e, 0, ktest_user_window::at(text), &len, &pos), 0);
	KT_EXPECT_EQ(t, strncmp(text, lower, strlen(lower)), 0);
	ti->addr_limit = saved_limit;
	max_threads = saved;
}

KTEST(exit, wait_without_children_is_echild, KTEST_STAGE_EARLY)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);	/* the stack as user memory */
	int status = 0x5a5a;
	KT_EXPECT_EQ(t, SyS_wait4(-1, addr(&status), 0, 0), (long)-ECHILD);
	KT_EXPECT_EQ(t, SyS_wait4(-1, addr(&status), wnohang, 0), (long)-ECHILD);
	KT_EXPECT_EQ(t, SyS_wait4(4242, addr(&status), 0, 0), (long)-ECHILD);
	KT_EXPECT_EQ(t, SyS_waitpid(0, addr(&status), wnohang), (long)-ECHILD);
	KT_EXPECT_EQ(t, SyS_waitid(0, 0, 0, wexited | wnohang, 0), (long)-ECHILD);
	KT_EXPECT_EQ(t, status, 0x5a5a);
	KT_EXPECT_EQ(t, current->state, (long)TASK_RUNNING);
}

KTEST(exit, wait_bad_arguments_are_einval, KTEST_STAGE_EARLY)
{
	struct wait4_case {
		int pid, options;
	};
	static const wait4_case wait4_cases[] = {
		{ -1, wexited }, { -1, wnowait }, { -1, 0x10 }, { 1, 0x00100000 },
	};
	for (const wait4_case &c : wait4_cases)
		KT_EXPECT_EQ(t, SyS_wait4(c.pid, 0, c.options, 0), (long)-EINVAL);

	struct waitid_case {
		int which, id, options;
	};
	static const waitid_case waitid_cases[] = {
		{ 0, 0, 0 },			/* none of exited, stopped, continued */
		{ 0, 0, wnohang },
		{ 0, 0, wexited | wall },	/* not a waitid option */
		{ 1, 0, wexited },		/* a thread id must be positive */
		{ 2, -3, wexited },
		{ 3, 1, wexited },		/* no such kind of id */
	};
	for (const waitid_case &c : waitid_cases)
		KT_EXPECT_EQ(t, SyS_waitid(c.which, c.id, 0, c.options, 0), (long)-EINVAL);
}

/* ---- Manual: real kernel threads ---- */

namespace {

struct child_ctl {
	struct completion go;
	int code;
};

int exit_with(void *arg)
{
	auto *ctl = static_cast<child_ctl *>(arg);
	wait_for_completion(&ctl->go);
	do_exit((long)ctl->code << 8);
}

/*
 * Waits until no task carries pid any more.  The child may run on the other
 * CPU, which QEMU runs in turns with this one: sleep between looks, for at
 * most about five seconds.
 */
bool wait_until_gone(long pid)
{
	for (int i = 0; i < 5000; i++) {
		if (!find_task_by_vpid((int)pid))
			return true;
		msleep(1);
	}
	return false;
}

int until_stopped(void *)
{
	while (!kthread_should_stop()) {
		if (kthread_should_park())
			kthread_parkme();
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop() && !kthread_should_park())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 7;
}

} // namespace

KTEST(exit, child_exit_status_and_reaping, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);	/* the stack as user memory */
	static child_ctl ctl;
	init_completion(&ctl.go);
	ctl.code = 3;
	int threads = nr_threads;

	long pid = kernel_thread(exit_with, &ctl, SIGCHLD);
	KT_ASSERT(t, pid > 0);
	KT_EXPECT_EQ(t, nr_threads, threads + 1);
	int status = -1;
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, addr(&status), wnohang, 0), 0L);

	complete(&ctl.go);
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, addr(&status), 0, 0), pid);
	KT_EXPECT_EQ(t, status, 0x0300);
	KT_EXPECT(t, find_task_by_vpid((int)pid) == nullptr);
	KT_EXPECT_EQ(t, nr_threads, threads);
	KT_EXPECT_EQ(t, SyS_wait4(-1, addr(&status), wnohang, 0), (long)-ECHILD);
}

KTEST(exit, wnowait_leaves_the_zombie_waitable, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);	/* the stack as user memory */
	static child_ctl ctl;
	init_completion(&ctl.go);
	ctl.code = 5;
	long pid = kernel_thread(exit_with, &ctl, SIGCHLD);
	KT_ASSERT(t, pid > 0);
	complete(&ctl.go);

	for (int round = 0; round < 2; round++) {
		wait_info info = {};
		KT_EXPECT_EQ(t, SyS_waitid(1, (int)pid, addr(&info), wexited | wnowait, 0), 0L);
		KT_EXPECT_EQ(t, info.signo, SIGCHLD);
		KT_EXPECT_EQ(t, info.code, 1);
		KT_EXPECT_EQ(t, info.pid, (int)pid);
		KT_EXPECT_EQ(t, info.status, 5);
	}
	int status = 0;
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, addr(&status), 0, 0), pid);
	KT_EXPECT_EQ(t, status, 0x0500);

	wait_info info = { 1, 2, 3, 4, 5, 6 };
	KT_EXPECT_EQ(t, SyS_waitid(0, 0, addr(&info), wexited | wnohang, 0), (long)-ECHILD);
}

KTEST(exit, non_sigchld_child_needs_wall, KTEST_STAGE_LATE)
{
	static child_ctl ctl;
	init_completion(&ctl.go);
	ctl.code = 0;
	long pid = kernel_thread(exit_with, &ctl, 0);
	KT_ASSERT(t, pid > 0);
	complete(&ctl.go);
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, 0, 0, 0), (long)-ECHILD);
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, 0, wall, 0), pid);
}

KTEST(exit, ignored_sigchld_reaps_at_once, KTEST_STAGE_LATE)
{
	/* Puts the handler back however the test ends. */
	struct sigchld_ignored {
		struct k_sigaction *ka = &current->sighand->action[SIGCHLD - 1];
		struct k_sigaction saved = *ka;
		sigchld_ignored() { ka->sa_handler = SIG_IGN; }
		~sigchld_ignored() { *ka = saved; }
	} ignored;

	static child_ctl ctl;
	init_completion(&ctl.go);
	ctl.code = 1;
	long pid = kernel_thread(exit_with, &ctl, SIGCHLD);
	KT_ASSERT(t, pid > 0);
	complete(&ctl.go);
	KT_EXPECT(t, wait_until_gone(pid));
	KT_EXPECT_EQ(t, SyS_wait4(-1, 0, wnohang, 0), (long)-ECHILD);
}

namespace {

struct orphan_ctl {
	struct completion go;
	long grandchild;
};

int orphan_fn(void *arg)
{
	auto *ctl = static_cast<orphan_ctl *>(arg);
	wait_for_completion(&ctl->go);
	do_exit(4 << 8);
}

int orphaning_parent_fn(void *arg)
{
	auto *ctl = static_cast<orphan_ctl *>(arg);
	ctl->grandchild = kernel_thread(orphan_fn, ctl, SIGCHLD);
	do_exit(0);
}

} // namespace

/* Run in process 1, the reaper of orphans. */
KTEST(exit, orphans_go_to_the_reaper, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);	/* the stack as user memory */
	KT_ASSERT(t, task_active_pid_ns(current)->child_reaper == current);
	static orphan_ctl ctl;
	init_completion(&ctl.go);
	long pid = kernel_thread(orphaning_parent_fn, &ctl, SIGCHLD);
	KT_ASSERT(t, pid > 0);
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, 0, 0, 0), pid);
	KT_ASSERT(t, ctl.grandchild > 0);

	struct task_struct *orphan = find_task_by_vpid((int)ctl.grandchild);
	KT_ASSERT(t, orphan != nullptr);
	KT_EXPECT(t, orphan->real_parent == current);
	complete(&ctl.go);
	int status = 0;
	KT_EXPECT_EQ(t, SyS_wait4((int)ctl.grandchild, addr(&status), 0, 0), ctl.grandchild);
	KT_EXPECT_EQ(t, status, 0x0400);
}

KTEST(kthread, create_park_stop_round_trip, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, kthreadd_task != nullptr);
	struct task_struct *k = kthread_create(until_stopped, nullptr, "kt-%d", 1);
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT_STREQ(t, k->comm, "kt-1");
	KT_EXPECT(t, k->real_parent == kthreadd_task);
	wake_up_process(k);
	KT_EXPECT_EQ(t, kthread_park(k), 0);
	KT_EXPECT_EQ(t, k->state, (long)TASK_PARKED);
	kthread_unpark(k);
	long pid = k->pid;
	KT_EXPECT_EQ(t, kthread_stop(k), 7);
	/* kthreadd ignores SIGCHLD: its children never stay zombies. */
	KT_EXPECT(t, wait_until_gone(pid));
}

namespace {

volatile int never_ran;

int must_not_run(void *)
{
	never_ran = 1;
	return 0;
}

struct counted_work {
	struct kthread_work work;
	int runs;   /* by the worker; read after a flush */
};

void count_run(struct kthread_work *work)
{
	container_of(work, counted_work, work)->runs++;
}

} // namespace

KTEST(kthread, stop_before_the_first_wake_and_park_twice, KTEST_STAGE_LATE)
{
	/* Stopped before it ever ran: -EINTR, and its function never starts. */
	never_ran = 0;
	struct task_struct *k = kthread_create(must_not_run, nullptr, "kt-never-woken-and-long");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT_STREQ(t, k->comm, "kt-never-woken-");
	long pid = k->pid;
	KT_EXPECT_EQ(t, kthread_stop(k), -EINTR);
	KT_EXPECT_EQ(t, never_ran, 0);
	KT_EXPECT(t, wait_until_gone(pid));

	/* A second park of a parked thread returns at once; one unpark lets it go on. */
	k = kthread_create(until_stopped, nullptr, "kt-park");
	KT_ASSERT(t, !IS_ERR(k));
	wake_up_process(k);
	KT_EXPECT_EQ(t, kthread_park(k), 0);
	KT_EXPECT_EQ(t, kthread_park(k), 0);
	KT_EXPECT_EQ(t, k->state, (long)TASK_PARKED);
	kthread_unpark(k);
	pid = k->pid;
	KT_EXPECT_EQ(t, kthread_stop(k), 7);
	KT_EXPECT(t, wait_until_gone(pid));
}

KTEST(kthread, worker_runs_flushes_and_refuses_a_queued_item, KTEST_STAGE_LATE)
{
	static struct kthread_worker worker;
	static counted_work cw;
	init_kthread_worker(&worker);
	init_kthread_work(&cw.work, count_run);
	cw.runs = 0;

	/* Neither queued nor running: the flush returns at once. */
	flush_kthread_work(&cw.work);

	/* Queued twice before the worker runs: the second finds it on the list. */
	KT_EXPECT(t, queue_kthread_work(&worker, &cw.work));
	KT_EXPECT(t, !queue_kthread_work(&worker, &cw.work));
	KT_EXPECT_EQ(t, cw.runs, 0);
	struct task_struct *k = kthread_run(kthread_worker_fn, &worker, "kt-worker");
	KT_ASSERT(t, !IS_ERR(k));
	flush_kthread_work(&cw.work);
	KT_EXPECT_EQ(t, cw.runs, 1);

	KT_EXPECT(t, queue_kthread_work(&worker, &cw.work));
	flush_kthread_worker(&worker);
	KT_EXPECT_EQ(t, cw.runs, 2);
	(void)kthread_stop(k);
}

namespace {

int exit_at_once(void *)
{
	do_exit(0);
}

} // namespace

/*
 * Each allocation of a creation made to fail in turn, until one creation
 * makes fewer allocations than the count: every failure must give an error
 * and put every counter and object back.  A creation may also cope with a
 * failure (a slab falls back to a smaller order); its child is reaped.
 */
KTEST(fork, allocation_failure_at_each_step_unwinds, KTEST_STAGE_LATE)
{
	const fork_state before = quiet_state();
	int failures = 0;
	bool completed = false;
	for (int nth = 1; nth <= 100 && !completed; nth++) {
		int fired = ktest_inject::fired;
		ktest_inject::arm(current, nth);
		long pid = kernel_thread(exit_at_once, nullptr, SIGCHLD);
		ktest_inject::disarm();
		completed = ktest_inject::fired == fired;

		if (pid > 0) {
			KT_EXPECT_EQ(t, SyS_wait4((int)pid, 0, 0, 0), pid);
		} else {
			failures++;
			if (pid != -ENOMEM)
				ktest_fail(t, __FILE__, __LINE__, "allocation %d failed: creation gave %ld", nth, pid);
			KT_EXPECT(t, !completed);
		}
		fork_state after = settled_like(before);
		if (!(after == before)) {
			report_difference(t, nth, before, after);
			return;
		}
	}
	KT_EXPECT(t, completed);
	/* At least the task record, its stack, the credentials, the signal records and the pid. */
	KT_EXPECT(t, failures >= 5);
	ktest_printf("fork: %d allocation failures unwound\n", failures);
}
