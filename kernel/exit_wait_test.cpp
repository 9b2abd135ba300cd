/*
 * Tests of the wait calls as user programs use them, with kernel-thread
 * children of process 1: the status word and siginfo of each way to die,
 * a wait that a signal interrupts, and orphans that go to the nearest
 * child subreaper instead of process 1.
 */
#include <vexor/ktest.h>
#include <asm/ktest_user_window.h>
#include <vexor/completion.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/pid.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/string.h>

namespace {

constexpr int wnohang = 0x1;
constexpr int wexited = 0x4;
constexpr int wnowait = 0x01000000;
constexpr int p_pid = 1;

struct wait_info {
	int signo, code, err, pid;
	u32 uid;
	int status;
};

unsigned long addr(const void *p)
{
	return ktest_user_window::user_addr(p);
}

struct child_ctl {
	struct completion go;
	long code;
};

int exit_with_code(void *arg)
{
	auto *ctl = static_cast<child_ctl *>(arg);
	wait_for_completion(&ctl->go);
	do_exit(ctl->code);
}

} // namespace

KTEST(exit_wait, status_and_siginfo_follow_the_way_the_child_died, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	static const struct {
		long code;	/* the exit code word do_exit stores */
		int status;	/* what wait4 reports */
		int why, info_status;
	} cases[] = {
		{ 3 << 8, 0x0300, 1, 3 },		/* exit(3) */
		{ SIGKILL, 0x0009, 2, SIGKILL },	/* killed */
		{ 0x80 | SIGSEGV, 0x008b, 3, SIGSEGV },	/* killed, core dumped */
	};
	for (const auto &c : cases) {
		static child_ctl ctl;
		init_completion(&ctl.go);
		ctl.code = c.code;
		long pid = kernel_thread(exit_with_code, &ctl, SIGCHLD);
		KT_ASSERT(t, pid > 0);
		complete(&ctl.go);
		wait_info info;
		memset(&info, 0x5a, sizeof(info));
		KT_EXPECT_EQ(t, SyS_waitid(p_pid, (int)pid, addr(&info), wexited | wnowait, 0), 0L);
		KT_EXPECT_EQ(t, info.signo, SIGCHLD);
		KT_EXPECT_EQ(t, info.err, 0);
		KT_EXPECT_EQ(t, info.code, c.why);
		KT_EXPECT_EQ(t, info.pid, (int)pid);
		KT_EXPECT_EQ(t, info.status, c.info_status);
		int status = -1;
		KT_EXPECT_EQ(t, SyS_wait4((int)pid, addr(&status), 0, 0), pid);
		KT_EXPECT_EQ(t, status, c.status);
	}
}

KTEST(exit_wait, blocking_wait_returns_restart_code_for_a_pending_signal, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	static child_ctl ctl;
	init_completion(&ctl.go);
	ctl.code = 0;
	long pid = kernel_thread(exit_with_code, &ctl, SIGCHLD);
	KT_ASSERT(t, pid > 0);

	/* SIGUSR1 with a handler, pending and not blocked; everything put back afterwards. */
	struct k_sigaction saved;
	(void)do_sigaction(SIGUSR1, nullptr, &saved);
	sigset_t saved_blocked = current->blocked;
	struct k_sigaction ka = {};
	ka.sa_handler = reinterpret_cast<void (*)(int)>(0x00400000);
	(void)do_sigaction(SIGUSR1, &ka, nullptr);
	sigset_t open = current->blocked;
	sigdelset(&open, SIGUSR1);
	set_current_blocked(&open);
	(void)send_sig(SIGUSR1, current, 1);

	int status = -1;
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, addr(&status), 0, 0), (long)-ERESTARTSYS);
	KT_EXPECT_EQ(t, status, -1);

	sigset_t usr1;
	siginitset(&usr1, sigmask(SIGUSR1));
	spin_lock_irq(&current->sighand->siglock);
	(void)flush_sigqueue_mask(&usr1, &current->pending);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
	set_current_blocked(&saved_blocked);
	(void)do_sigaction(SIGUSR1, &saved, nullptr);

	complete(&ctl.go);
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, addr(&status), 0, 0), pid);
	KT_EXPECT_EQ(t, status, 0);
}

namespace {

/*
 * Process 1 forks the subreaper; it marks itself and forks a middle
 * child, which forks the grandchild and exits.  The grandchild must come
 * to the subreaper, which reaps it.
 */
struct subreaper_ctl {
	struct completion go;		/* lets the grandchild exit */
	long middle, grandchild;
	bool adopted;			/* the grandchild's real parent was the subreaper */
	long reaped;			/* the subreaper's wait result for it */
};

int grandchild_fn(void *arg)
{
	auto *ctl = static_cast<subreaper_ctl *>(arg);
	wait_for_completion(&ctl->go);
	do_exit(6 << 8);
}

int middle_fn(void *arg)
{
	auto *ctl = static_cast<subreaper_ctl *>(arg);
	ctl->grandchild = kernel_thread(grandchild_fn, ctl, SIGCHLD);
	do_exit(0);
}

int subreaper_fn(void *arg)
{
	auto *ctl = static_cast<subreaper_ctl *>(arg);
	current->signal->is_child_subreaper = 1;
	ctl->middle = kernel_thread(middle_fn, ctl, SIGCHLD);
	if (ctl->middle > 0 && SyS_wait4((int)ctl->middle, 0, 0, 0) == ctl->middle && ctl->grandchild > 0) {
		rcu_read_lock();
		struct task_struct *g = find_task_by_vpid((int)ctl->grandchild);
		ctl->adopted = g && g->real_parent == current;
		rcu_read_unlock();
		complete(&ctl->go);
		ctl->reaped = SyS_wait4((int)ctl->grandchild, 0, 0, 0);
	}
	complete(&ctl->go);	/* a grandchild left behind must not wait for ever */
	do_exit(0);
}

} // namespace

KTEST(exit_wait, orphans_go_to_the_nearest_subreaper, KTEST_STAGE_LATE)
{
	static subreaper_ctl ctl;
	init_completion(&ctl.go);
	ctl.middle = ctl.grandchild = ctl.reaped = 0;
	ctl.adopted = false;
	long pid = kernel_thread(subreaper_fn, &ctl, SIGCHLD);
	KT_ASSERT(t, pid > 0);
	KT_EXPECT_EQ(t, SyS_wait4((int)pid, 0, 0, 0), pid);
	KT_EXPECT(t, ctl.middle > 0 && ctl.grandchild > 0);
	KT_EXPECT(t, ctl.adopted);
	KT_EXPECT_EQ(t, ctl.reaped, ctl.grandchild);
	/* Nothing came to process 1. */
	KT_EXPECT_EQ(t, SyS_wait4(-1, 0, wnohang, 0), (long)-ECHILD);
}
