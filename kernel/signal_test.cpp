/*
 * Tests of the signal layer.  Kernel threads stand in for user processes:
 * a thread group is a kernel thread forked with SIGCHLD and its threads
 * made with CLONE_THREAD; its members take their signals by calling
 * get_signal themselves, with a made-up user address as "handler".
 * Tests that queue to process 1 itself (it runs the tests) block every
 * signal but SIGCHLD first, so that nothing they queue interrupts its
 * sleeps, and put its actions, mask and queues back afterwards.
 */
#include <vexor/ktest.h>
#include <asm/ktest_user_window.h>
#include <vexor/capability.h>
#include <vexor/completion.h>
#include <vexor/cred.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/jiffies.h>
#include <vexor/kthread.h>
#include <vexor/pid.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/string.h>

namespace {

constexpr int wuntraced = 0x2;
constexpr int wcontinued = 0x8;
constexpr int wnohang = 0x1;

/* A handler address no one runs: get_signal only hands it to the frame code. */
void (*const user_handler)(int) = reinterpret_cast<void (*)(int)>(0x00400000);

unsigned long uaddr(const void *p)
{
	return ktest_user_window::user_addr(p);
}

template <typename... Sigs>
sigset_t set_of(Sigs... sigs)
{
	sigset_t s;
	sigemptyset(&s);
	(sigaddset(&s, sigs), ...);
	return s;
}

/*
 * Process 1's own signal state for one test: every signal but SIGCHLD
 * blocked, and on the way out the queues emptied and the actions, the
 * mask and the pending-signal limit put back.
 */
struct own_signals {
	static inline struct k_sigaction saved_actions[_NSIG];
	sigset_t saved_blocked = current->blocked;
	struct rlimit saved_limit = current->signal->rlim[RLIMIT_SIGPENDING];

	own_signals()
	{
		memcpy(saved_actions, current->sighand->action, sizeof(saved_actions));
		sigset_t all;
		sigfillset(&all);
		sigdelset(&all, SIGCHLD);
		set_current_blocked(&all);
	}
	~own_signals()
	{
		flush_signals(current);
		spin_lock_irq(&current->sighand->siglock);
		memcpy(current->sighand->action, saved_actions, sizeof(saved_actions));
		current->signal->rlim[RLIMIT_SIGPENDING] = saved_limit;
		spin_unlock_irq(&current->sighand->siglock);
		set_current_blocked(&saved_blocked);
		current->signal->flags |= SIGNAL_UNKILLABLE;
	}
	static void set_handler(int sig, void (*handler)(int), unsigned int flags = 0)
	{
		struct k_sigaction ka = {};
		ka.sa_handler = handler;
		ka.sa_flags = flags;
		(void)do_sigaction(sig, &ka, nullptr);
	}
	/* The next signal outside mask, with its record; 0 when none. */
	static int take(siginfo_t *info, const sigset_t *blocked = nullptr)
	{
		sigset_t mask;
		if (blocked)
			mask = *blocked;
		else
			sigemptyset(&mask);
		spin_lock_irq(&current->sighand->siglock);
		int sig = dequeue_signal(current, &mask, info);
		spin_unlock_irq(&current->sighand->siglock);
		return sig;
	}
	static bool pending(int sig)
	{
		return sigismember(&current->pending.signal, sig) ||
		       sigismember(&current->signal->shared_pending.signal, sig);
	}
};

siginfo_t queued_info(int sig, int code, int value)
{
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_code = code;
	info.si_pid = current->pid;
	info.si_int = value;
	return info;
}

/* Polls for at most five seconds: the other side may run on the other CPU. */
template <typename F>
bool eventually(F cond)
{
	for (int i = 0; i < 5000; i++) {
		if (cond())
			return true;
		msleep(1);
	}
	return cond();
}

} // namespace

KTEST(signal, classic_signals_coalesce_and_realtime_ones_queue_in_order, KTEST_STAGE_LATE)
{
	own_signals own;
	int before = atomic_read(&current_user()->sigpending);

	siginfo_t rt1 = queued_info(40, SI_QUEUE, 1), rt2 = queued_info(40, SI_QUEUE, 2),
		  rt3 = queued_info(34, SI_QUEUE, 3);
	KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, SEND_SIG_PRIV, current), 0);
	KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, SEND_SIG_PRIV, current), 0);
	KT_EXPECT_EQ(t, send_sig_info(40, &rt1, current), 0);
	KT_EXPECT_EQ(t, send_sig_info(40, &rt2, current), 0);
	KT_EXPECT_EQ(t, send_sig_info(34, &rt3, current), 0);
	KT_EXPECT_EQ(t, send_sig_info(SIGHUP, SEND_SIG_PRIV, current), 0);
	KT_EXPECT_EQ(t, send_sig_info(SIGSEGV, SEND_SIG_PRIV, current), 0);
	KT_EXPECT_EQ(t, send_sig_info(129, SEND_SIG_PRIV, current), -EINVAL);
	/* One entry per classic signal, one per real-time send. */
	KT_EXPECT_EQ(t, atomic_read(&current_user()->sigpending), before + 6);

	/* Faults first, then by number; a real-time signal once per send, in order. */
	static const struct {
		int sig, code, value;
	} order[] = {
		{ SIGSEGV, SI_KERNEL, 0 }, { SIGHUP, SI_KERNEL, 0 }, { SIGUSR1, SI_KERNEL, 0 },
		{ 34, SI_QUEUE, 3 }, { 40, SI_QUEUE, 1 }, { 40, SI_QUEUE, 2 },
	};
	for (const auto &o : order) {
		siginfo_t info;
		KT_EXPECT_EQ(t, own_signals::take(&info), o.sig);
		KT_EXPECT_EQ(t, info.si_code, o.code);
		if (o.code == SI_QUEUE)
			KT_EXPECT_EQ(t, info.si_int, o.value);
	}
	siginfo_t info;
	KT_EXPECT_EQ(t, own_signals::take(&info), 0);
	KT_EXPECT_EQ(t, atomic_read(&current_user()->sigpending), before);
}

KTEST(signal, pending_limit_drops_records_but_not_classic_or_kernel_signals, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	own_signals own;
	spin_lock_irq(&current->sighand->siglock);
	current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
	spin_unlock_irq(&current->sighand->siglock);

	/* A classic signal from a user arrives without its record. */
	siginfo_t user = queued_info(SIGUSR1, SI_QUEUE, 5);
	KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, &user, current), 0);
	/* The kernel's classic signals may go over the limit. */
	KT_EXPECT_EQ(t, send_sig_info(SIGUSR2, SEND_SIG_PRIV, current), 0);
	/* A real-time signal with a record is refused rather than sent without it. */
	siginfo_t rt = queued_info(40, SI_QUEUE, 6);
	KT_EXPECT_EQ(t, send_sig_info(40, &rt, current), -EAGAIN);
	KT_EXPECT(t, !own_signals::pending(40));
	KT_EXPECT_EQ(t, sys_rt_sigqueueinfo(current->pid, 41, uaddr(&rt)), (long)-EAGAIN);
	KT_EXPECT(t, !own_signals::pending(41));
	KT_EXPECT(t, sigqueue_alloc() == nullptr);

	siginfo_t info;
	KT_EXPECT_EQ(t, own_signals::take(&info), SIGUSR1);
	KT_EXPECT_EQ(t, info.si_code, SI_USER);
	KT_EXPECT_EQ(t, info.si_pid, 0);
	KT_EXPECT_EQ(t, own_signals::take(&info), SIGUSR2);
	KT_EXPECT_EQ(t, info.si_code, SI_KERNEL);
	KT_EXPECT_EQ(t, own_signals::take(&info), 0);

	/* Within the limit, the sigqueue call keeps the caller's record. */
	spin_lock_irq(&current->sighand->siglock);
	current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = 16;
	spin_unlock_irq(&current->sighand->siglock);
	KT_EXPECT_EQ(t, sys_rt_sigqueueinfo(current->pid, 41, uaddr(&rt)), 0L);
	KT_EXPECT_EQ(t, own_signals::take(&info), 41);
	KT_EXPECT_EQ(t, info.si_int, 6);
}

KTEST(signal, ignored_signals_are_discarded_at_send_and_at_sigaction, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	own_signals own;

	/* Ignored and not blocked: dropped at once.  Blocked: kept, it may be unblocked later. */
	own_signals::set_handler(SIGUSR1, SIG_IGN);
	sigset_t usr1 = set_of(SIGUSR1);
	sigset_t old;
	KT_EXPECT_EQ(t, sigprocmask(SIG_UNBLOCK, &usr1, &old), 0);
	KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, SEND_SIG_PRIV, current), 0);
	KT_EXPECT(t, !own_signals::pending(SIGUSR1));
	KT_EXPECT_EQ(t, sigprocmask(SIG_SETMASK, &old, nullptr), 0);
	KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, SEND_SIG_PRIV, current), 0);
	KT_EXPECT(t, own_signals::pending(SIGUSR1));

	/* Caught while pending, then ignored: the pending one goes. */
	own_signals::set_handler(SIGUSR2, user_handler);
	KT_EXPECT_EQ(t, send_sig_info(SIGUSR2, SEND_SIG_PRIV, current), 0);
	own_signals::set_handler(SIGUSR2, SIG_IGN);
	KT_EXPECT(t, !own_signals::pending(SIGUSR2));

	/* SIGCHLD set back to its default, which is to ignore it, while pending. */
	sigset_t chld = set_of(SIGCHLD);
	KT_EXPECT_EQ(t, sigprocmask(SIG_BLOCK, &chld, nullptr), 0);
	own_signals::set_handler(SIGCHLD, user_handler);
	KT_EXPECT_EQ(t, send_sig_info(SIGCHLD, SEND_SIG_PRIV, current), 0);
	KT_EXPECT(t, own_signals::pending(SIGCHLD));
	own_signals::set_handler(SIGCHLD, SIG_DFL);
	KT_EXPECT(t, !own_signals::pending(SIGCHLD));

	/* Process 1 takes no default-action signal unless it is forced. */
	flush_signals(current);	/* the blocked, ignored SIGUSR1 from above */
	KT_EXPECT_EQ(t, sigprocmask(SIG_UNBLOCK, &usr1, nullptr), 0);
	own_signals::set_handler(SIGUSR1, SIG_DFL);
	KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, SEND_SIG_PRIV, current), 0);
	KT_EXPECT(t, !own_signals::pending(SIGUSR1));
	KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, SEND_SIG_FORCED, current), 0);
	KT_EXPECT(t, own_signals::pending(SIGUSR1));
	KT_EXPECT(t, !(current->signal->flags & SIGNAL_GROUP_EXIT));
	flush_signals(current);

	/* SIGKILL and SIGSTOP: no new action, no blocking; reading the action is allowed. */
	struct k_sigaction ka = {}, oka;
	ka.sa_handler = user_handler;
	KT_EXPECT_EQ(t, do_sigaction(SIGKILL, &ka, nullptr), -EINVAL);
	KT_EXPECT_EQ(t, do_sigaction(SIGSTOP, &ka, nullptr), -EINVAL);
	KT_EXPECT_EQ(t, do_sigaction(0, nullptr, &oka), -EINVAL);
	KT_EXPECT_EQ(t, do_sigaction(129, nullptr, &oka), -EINVAL);
	KT_EXPECT_EQ(t, do_sigaction(SIGKILL, nullptr, &oka), 0);
	sigset_t all;
	sigfillset(&all);
	KT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_BLOCK, uaddr(&all), 0, sizeof(sigset_t)), 0L);
	KT_EXPECT(t, !sigismember(&current->blocked, SIGKILL) && !sigismember(&current->blocked, SIGSTOP));
	KT_EXPECT(t, sigismember(&current->blocked, SIGCHLD) && sigismember(&current->blocked, 128));
	KT_EXPECT_EQ(t, sys_rt_sigprocmask(SIG_BLOCK, uaddr(&all), 0, 8), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_rt_sigprocmask(7, uaddr(&all), 0, sizeof(sigset_t)), (long)-EINVAL);

	/* rt_sigpending shows the blocked pending ones, setsize bytes of them. */
	KT_EXPECT_EQ(t, send_sig_info(SIGUSR2, SEND_SIG_PRIV, current), 0);
	own_signals::set_handler(SIGUSR2, user_handler);
	KT_EXPECT_EQ(t, send_sig_info(SIGUSR2, SEND_SIG_PRIV, current), 0);
	KT_EXPECT_EQ(t, send_sig_info(100, SEND_SIG_PRIV, current), 0);
	u32 words[4] = { 0, 0, 0, 0x5a5a5a5a };
	KT_EXPECT_EQ(t, sys_rt_sigpending(uaddr(words), 12), 0L);
	KT_EXPECT_EQ(t, words[0], (u32)sigmask(SIGUSR2));
	KT_EXPECT_EQ(t, words[3], 0x5a5a5a5au);
	KT_EXPECT_EQ(t, sys_rt_sigpending(uaddr(words), 16), 0L);
	KT_EXPECT_EQ(t, words[3], 1u << 3);
	KT_EXPECT_EQ(t, sys_rt_sigpending(uaddr(words), 17), (long)-EINVAL);
}

KTEST(signal, timer_entry_counts_overruns_while_pending, KTEST_STAGE_LATE)
{
	own_signals own;
	struct sigqueue *q = sigqueue_alloc();
	KT_ASSERT(t, q != nullptr);
	memset(&q->info, 0, sizeof(q->info));
	q->info.si_signo = 40;
	q->info.si_code = SI_TIMER;
	q->info.si_tid = 3;

	KT_EXPECT_EQ(t, send_sigqueue(q, current, 0), 0);
	KT_EXPECT_EQ(t, send_sigqueue(q, current, 0), 0);
	KT_EXPECT_EQ(t, send_sigqueue(q, current, 0), 0);
	siginfo_t info;
	KT_EXPECT_EQ(t, own_signals::take(&info), 40);
	KT_EXPECT_EQ(t, info.si_overrun, 2);
	KT_EXPECT_EQ(t, own_signals::take(&info), 0);
	/* Taken, the entry stays the timer's: it can be sent again. */
	KT_EXPECT_EQ(t, send_sigqueue(q, current, 0), 0);
	KT_EXPECT_EQ(t, own_signals::take(&info), 40);
	KT_EXPECT_EQ(t, info.si_overrun, 0);

	/* An ignored signal is not queued. */
	own_signals::set_handler(40, SIG_IGN);
	sigset_t rt = set_of(40);
	KT_EXPECT_EQ(t, sigprocmask(SIG_UNBLOCK, &rt, nullptr), 0);
	KT_EXPECT_EQ(t, send_sigqueue(q, current, 0), 1);
	KT_EXPECT(t, list_empty(&q->list));
	sigqueue_free(q);
}

KTEST(signal, copy_to_user_writes_the_header_and_the_class_fields_only, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	u8 out[128];
	siginfo_t fault;
	memset(&fault, 0, sizeof(fault));
	fault.si_signo = SIGSEGV;
	fault.si_code = SEGV_MAPERR;
	fault.si_addr = 0x1234;
	fault.si_addr_lsb = 7;
	memset(out, 0x5a, sizeof(out));
	KT_EXPECT_EQ(t, copy_siginfo_to_user(user_ptr<siginfo_t>(uaddr(out)), &fault), 0);
	const int *w = reinterpret_cast<const int *>(out);
	KT_EXPECT_EQ(t, w[0], SIGSEGV);
	KT_EXPECT_EQ(t, w[1], 1);	/* the code without its class, before the error number */
	KT_EXPECT_EQ(t, w[2], 0);
	KT_EXPECT_EQ(t, w[3], 0x1234);
	KT_EXPECT_EQ(t, out[16], 0x5a);	/* the granularity only for machine-check codes */

	/* A code below 0 (from a user) is copied whole. */
	siginfo_t queued = queued_info(40, SI_QUEUE, 9);
	queued._sifields._pad[28] = 0x77;
	memset(out, 0x5a, sizeof(out));
	KT_EXPECT_EQ(t, copy_siginfo_to_user(user_ptr<siginfo_t>(uaddr(out)), &queued), 0);
	KT_EXPECT_EQ(t, w[1], SI_QUEUE);
	KT_EXPECT_EQ(t, w[31], 0x77);
	KT_EXPECT_EQ(t, copy_siginfo_to_user(user_ptr<siginfo_t>(0x7fffffc0), &queued), -EFAULT);
}

KTEST(signal, sigaltstack_checks_size_flags_and_use, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	struct stack_rec {
		u32 sp, size;
		int flags;
	};
	unsigned long saved_sp = current->sas_ss_sp;
	size_t saved_size = current->sas_ss_size;
	current->sas_ss_sp = 0;
	current->sas_ss_size = 0;

	stack_rec ss = { 0x10000000, 2047, 0 }, oss = {};
	KT_EXPECT_EQ(t, do_sigaltstack(user_ptr<void>(uaddr(&ss)), user_ptr<void>(), 0x7fff0000), -ENOMEM);
	ss.flags = 4;
	KT_EXPECT_EQ(t, do_sigaltstack(user_ptr<void>(uaddr(&ss)), user_ptr<void>(), 0x7fff0000), -EINVAL);
	ss = { 0x10000000, 0x4000, 0 };
	KT_EXPECT_EQ(t, do_sigaltstack(user_ptr<void>(uaddr(&ss)), user_ptr<void>(uaddr(&oss)), 0x7fff0000), 0);
	KT_EXPECT_EQ(t, oss.flags, SS_DISABLE);	/* as it was before the call */
	KT_EXPECT_EQ(t, oss.size, 0u);
	/* Running on it: it can be read, not changed. */
	KT_EXPECT_EQ(t, do_sigaltstack(user_ptr<void>(), user_ptr<void>(uaddr(&oss)), 0x10002000), 0);
	KT_EXPECT_EQ(t, oss.sp, 0x10000000u);
	KT_EXPECT_EQ(t, oss.size, 0x4000u);
	KT_EXPECT_EQ(t, oss.flags, SS_ONSTACK);
	ss.flags = SS_DISABLE;
	KT_EXPECT_EQ(t, do_sigaltstack(user_ptr<void>(uaddr(&ss)), user_ptr<void>(), 0x10002000), -EPERM);
	KT_EXPECT_EQ(t, do_sigaltstack(user_ptr<void>(uaddr(&ss)), user_ptr<void>(), 0x7fff0000), 0);
	KT_EXPECT_EQ(t, current->sas_ss_size, 0u);

	current->sas_ss_sp = saved_sp;
	current->sas_ss_size = saved_size;
}

/* ---- Thread groups of kernel threads ---- */

namespace {

constexpr int max_members = 3;

struct group_ctl;

struct member {
	group_ctl *ctl;
	struct task_struct *task;
	sigset_t block;
	int got;			/* the last signal taken through its "handler" */
	siginfo_t info;
	atomic_t taken;
	atomic_t passes;		/* get_signal calls that returned */
	bool saw_kill;			/* woken with SIGKILL pending */
};

struct group_ctl {
	int nr;
	bool own_pgrp;			/* the leader moves into a process group of its own */
	struct completion ready;
	volatile bool stop;
	member m[max_members];
	long pid;
};

[[noreturn]] void member_loop(member *m)
{
	group_ctl *ctl = m->ctl;
	m->task = current;
	set_current_blocked(&m->block);
	complete(&ctl->ready);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!signal_pending(current) && !ctl->stop)
			schedule();
		__set_current_state(TASK_RUNNING);
		if (ctl->stop)
			do_exit(0);
		if (__fatal_signal_pending(current))
			m->saw_kill = true;
		struct ksignal ks;
		while (get_signal(&ks)) {
			m->got = ks.sig;
			m->info = ks.info;
			atomic_inc(&m->taken);
		}
		atomic_inc(&m->passes);
	}
}

int thread_fn(void *arg)
{
	member_loop(static_cast<member *>(arg));
}

int leader_fn(void *arg)
{
	auto *ctl = static_cast<group_ctl *>(arg);
	if (ctl->own_pgrp) {
		write_lock_irq(&tasklist_lock);
		change_pid(current, PIDTYPE_PGID, current->pids[PIDTYPE_PID].pid);
		write_unlock_irq(&tasklist_lock);
	}
	/* Caught signals: the members take them through get_signal. */
	static const int caught[] = { SIGUSR1, SIGUSR2, 40 };
	for (int sig : caught) {
		struct k_sigaction ka = {};
		ka.sa_handler = user_handler;
		(void)do_sigaction(sig, &ka, nullptr);
	}
	for (int i = 1; i < ctl->nr; i++)
		if (kernel_thread(thread_fn, &ctl->m[i], CLONE_THREAD | CLONE_SIGHAND) < 0)
			complete(&ctl->ready);	/* the test sees the missing task */
	member_loop(&ctl->m[0]);
}

/* A group of nr members, each blocking its set; null members' tasks if one could not be made. */
bool start_group(group_ctl *ctl, int nr, const sigset_t *blocks, bool own_pgrp = false)
{
	memset(ctl, 0, sizeof(*ctl));
	ctl->nr = nr;
	ctl->own_pgrp = own_pgrp;
	init_completion(&ctl->ready);
	int i;
	for (i = 0; i < nr; i++) {
		ctl->m[i].block = blocks[i];
		ctl->m[i].ctl = ctl;
	}
	ctl->pid = kernel_thread(leader_fn, ctl, SIGCHLD);
	if (ctl->pid < 0)
		return false;
	for (i = 0; i < nr; i++)
		wait_for_completion(&ctl->ready);
	for (i = 0; i < nr; i++)
		if (!ctl->m[i].task)
			return false;
	return true;
}

/* Ends the members that still run and reaps the group; the wait status.  The caller shows its stack as user memory. */
int end_group(group_ctl *ctl)
{
	ctl->stop = true;
	smp_mb();
	rcu_read_lock();
	for (int i = 0; i < ctl->nr; i++) {
		struct task_struct *p = find_task_by_vpid(ctl->m[i].task ? ctl->m[i].task->pid : 0);
		if (p)
			wake_up_state(p, TASK_NORMAL | __TASK_STOPPED);
	}
	rcu_read_unlock();
	int status = -1;
	if (SyS_wait4((int)ctl->pid, uaddr(&status), 0, 0) != ctl->pid)
		return -1;
	return status;
}

bool stopped(const member &m)
{
	return (m.task->state & __TASK_STOPPED) != 0;
}

} // namespace

KTEST(signal, group_signal_goes_to_a_thread_that_does_not_block_it, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	static group_ctl ctl;
	sigset_t usr1 = set_of(SIGUSR1), none = set_of();
	const sigset_t blocks[] = { usr1, usr1, none };
	KT_ASSERT(t, start_group(&ctl, 3, blocks));

	KT_EXPECT_EQ(t, kill_pid(find_vpid((int)ctl.pid), SIGUSR1, 1), 0);
	KT_EXPECT(t, eventually([] { return atomic_read(&ctl.m[2].taken) == 1; }));
	KT_EXPECT_EQ(t, ctl.m[2].got, SIGUSR1);
	KT_EXPECT_EQ(t, ctl.m[2].info.si_code, SI_KERNEL);
	KT_EXPECT_EQ(t, atomic_read(&ctl.m[0].taken) + atomic_read(&ctl.m[1].taken), 0);

	/* Directed at a thread that blocks it, it waits there; nobody else takes it. */
	KT_EXPECT_EQ(t, sys_kill(0, 0), 0L);
	KT_EXPECT_EQ(t, send_sig_info(SIGUSR1, SEND_SIG_PRIV, ctl.m[1].task), 0);
	msleep(20);
	KT_EXPECT_EQ(t, atomic_read(&ctl.m[2].taken), 1);
	KT_EXPECT(t, sigismember(&ctl.m[1].task->pending.signal, SIGUSR1));

	/* tgkill reaches the one thread named, with the thread-kill code and the sender. */
	int tid = ctl.m[2].task->pid;
	KT_EXPECT_EQ(t, sys_tgkill((int)ctl.pid, tid, SIGUSR2), 0L);
	KT_EXPECT(t, eventually([] { return atomic_read(&ctl.m[2].taken) == 2; }));
	KT_EXPECT_EQ(t, ctl.m[2].got, SIGUSR2);
	KT_EXPECT_EQ(t, ctl.m[2].info.si_code, SI_TKILL);
	KT_EXPECT_EQ(t, ctl.m[2].info.si_pid, current->tgid);
	KT_EXPECT_EQ(t, sys_tgkill(current->tgid, tid, 0), (long)-ESRCH);	/* not in that group */
	KT_EXPECT_EQ(t, sys_tgkill(0, tid, 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_tkill(0, SIGUSR2), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_tkill(tid, 0), 0L);

	/* Towards another process a user may not pretend to be the kernel, kill or tkill. */
	static const int forged_codes[] = { SI_USER, SI_KERNEL, SI_TKILL };
	for (int code : forged_codes) {
		siginfo_t forged = queued_info(SIGUSR2, code, 0);
		KT_EXPECT_EQ(t, sys_rt_sigqueueinfo((int)ctl.pid, SIGUSR2, uaddr(&forged)), (long)-EPERM);
	}
	KT_EXPECT_EQ(t, atomic_read(&ctl.m[2].taken), 2);

	KT_EXPECT_EQ(t, end_group(&ctl), 0);
}

KTEST(signal, fatal_signal_kills_the_whole_group_at_once, KTEST_STAGE_LATE)
{
	static group_ctl ctl;
	sigset_t term = set_of(SIGTERM), none = set_of();
	static const struct {
		int sig;
		bool all_block;
	} cases[] = {
		{ SIGTERM, false },	/* one thread takes it: the others are killed with it */
		{ SIGKILL, true },	/* nobody can block SIGKILL */
	};
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	for (const auto &c : cases) {
		sigset_t all;
		sigfillset(&all);
		const sigset_t all_block[] = { all, all, all }, one_takes[] = { term, none, term };
		KT_ASSERT(t, start_group(&ctl, 3, c.all_block ? all_block : one_takes));
		KT_EXPECT_EQ(t, sys_kill((int)ctl.pid, c.sig), 0L);
		KT_EXPECT(t, eventually([] {
			for (int i = 0; i < ctl.nr; i++)
				if (!ctl.m[i].saw_kill)
					return false;
			return true;
		}));
		int status = -1;
		KT_EXPECT_EQ(t, SyS_wait4((int)ctl.pid, uaddr(&status), 0, 0), ctl.pid);
		KT_EXPECT_EQ(t, status, c.sig);
		for (int i = 0; i < ctl.nr; i++)
			KT_EXPECT_EQ(t, atomic_read(&ctl.m[i].taken), 0);
	}
}

KTEST(signal, group_stop_and_continue_are_reported_to_the_parent, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	own_signals own;
	sigset_t chld = set_of(SIGCHLD);
	KT_EXPECT_EQ(t, sigprocmask(SIG_BLOCK, &chld, nullptr), 0);
	own_signals::set_handler(SIGCHLD, user_handler);

	static group_ctl ctl;
	sigset_t none = set_of();
	const sigset_t blocks[] = { none, none };
	KT_ASSERT(t, start_group(&ctl, 2, blocks));

	KT_EXPECT_EQ(t, sys_kill((int)ctl.pid, SIGSTOP), 0L);
	int status = 0;
	KT_EXPECT_EQ(t, SyS_wait4((int)ctl.pid, uaddr(&status), wuntraced, 0), ctl.pid);
	KT_EXPECT_EQ(t, status, (SIGSTOP << 8) | 0x7f);
	KT_EXPECT(t, ctl.m[0].task->signal->flags & SIGNAL_STOP_STOPPED);
	KT_EXPECT(t, eventually([] { return stopped(ctl.m[0]) && stopped(ctl.m[1]); }));
	siginfo_t info;
	KT_EXPECT_EQ(t, own_signals::take(&info), SIGCHLD);
	KT_EXPECT_EQ(t, info.si_code, CLD_STOPPED);
	KT_EXPECT_EQ(t, info.si_status, SIGSTOP);
	KT_EXPECT_EQ(t, info.si_pid, (int)ctl.pid);
	/* Reported once. */
	KT_EXPECT_EQ(t, SyS_wait4((int)ctl.pid, uaddr(&status), wuntraced | wnohang, 0), 0L);

	/* A stop signal sent while stopped changes nothing; SIGCONT discards it. */
	KT_EXPECT_EQ(t, sys_kill((int)ctl.pid, SIGTSTP), 0L);
	KT_EXPECT_EQ(t, sys_kill((int)ctl.pid, SIGCONT), 0L);
	KT_EXPECT(t, !sigismember(&ctl.m[0].task->signal->shared_pending.signal, SIGTSTP));
	KT_EXPECT_EQ(t, SyS_wait4((int)ctl.pid, uaddr(&status), wcontinued, 0), ctl.pid);
	KT_EXPECT_EQ(t, status, 0xffff);
	KT_EXPECT(t, eventually([] { return own_signals::pending(SIGCHLD); }));
	KT_EXPECT_EQ(t, own_signals::take(&info), SIGCHLD);
	KT_EXPECT_EQ(t, info.si_code, CLD_CONTINUED);
	KT_EXPECT_EQ(t, info.si_status, SIGCONT);
	KT_EXPECT(t, eventually([] { return !stopped(ctl.m[0]) && !stopped(ctl.m[1]); }));

	/* With SA_NOCLDSTOP a stop sends nothing, but a waiting parent still learns of it. */
	own_signals::set_handler(SIGCHLD, user_handler, SA_NOCLDSTOP);
	KT_EXPECT_EQ(t, sys_kill((int)ctl.pid, SIGSTOP), 0L);
	KT_EXPECT_EQ(t, SyS_wait4((int)ctl.pid, uaddr(&status), wuntraced, 0), ctl.pid);
	KT_EXPECT(t, !own_signals::pending(SIGCHLD));
	KT_EXPECT_EQ(t, sys_kill((int)ctl.pid, SIGCONT), 0L);

	KT_EXPECT_EQ(t, end_group(&ctl), 0);
}

namespace {

/* A parent in process 1's process group whose child leads a group of its own. */
struct middle_ctl {
	group_ctl child;
	struct completion started;	/* the middle task made its child */
	struct completion done;		/* the test lets it exit */
	bool reap;		/* waits for the child, else exits and leaves it to process 1 */
};

int middle_fn(void *arg)
{
	auto *mid = static_cast<middle_ctl *>(arg);
	sigset_t none = set_of();
	if (!start_group(&mid->child, 1, &none, true))
		mid->child.pid = -1;
	/* Not done: waiting on the same completion below could take this very signal back. */
	complete(&mid->started);
	if (mid->reap)
		(void)SyS_wait4((int)mid->child.pid, 0, 0, 0);
	else
		wait_for_completion(&mid->done);
	do_exit(0);
}

long start_middle(middle_ctl *mid, bool reap)
{
	init_completion(&mid->started);
	init_completion(&mid->done);
	mid->reap = reap;
	long pid = kernel_thread(middle_fn, mid, SIGCHLD);
	if (pid > 0)
		wait_for_completion(&mid->started);
	return pid;
}

} // namespace

KTEST(signal, terminal_stop_of_an_orphaned_process_group_is_dropped, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	/* A child of process 1 in its own group: nobody in the session can continue it. */
	static group_ctl ctl;
	sigset_t none = set_of();
	KT_ASSERT(t, start_group(&ctl, 1, &none, true));
	int passes = atomic_read(&ctl.m[0].passes);
	KT_EXPECT_EQ(t, sys_kill((int)ctl.pid, SIGTSTP), 0L);
	KT_EXPECT(t, eventually([passes] { return atomic_read(&ctl.m[0].passes) > passes; }));
	KT_EXPECT(t, !stopped(ctl.m[0]));
	KT_EXPECT(t, !(ctl.m[0].task->signal->flags & SIGNAL_STOP_STOPPED));
	KT_EXPECT_EQ(t, sys_kill((int)ctl.pid, SIGSTOP), 0L);
	int status = 0;
	KT_EXPECT_EQ(t, SyS_wait4((int)ctl.pid, uaddr(&status), wuntraced, 0), ctl.pid);
	KT_EXPECT_EQ(t, status, (SIGSTOP << 8) | 0x7f);
	KT_EXPECT_EQ(t, sys_kill((int)ctl.pid, SIGKILL), 0L);
	KT_EXPECT_EQ(t, SyS_wait4((int)ctl.pid, uaddr(&status), 0, 0), ctl.pid);
	KT_EXPECT_EQ(t, status, SIGKILL);

	/* With a parent in another group of the session, SIGTSTP stops it. */
	static middle_ctl mid;
	long mpid = start_middle(&mid, true);
	KT_ASSERT(t, mpid > 0);
	KT_ASSERT(t, mid.child.pid > 0);
	KT_EXPECT_EQ(t, sys_kill((int)mid.child.pid, SIGTSTP), 0L);
	KT_EXPECT(t, eventually([] { return stopped(mid.child.m[0]); }));
	KT_EXPECT(t, mid.child.m[0].task->signal->flags & SIGNAL_STOP_STOPPED);
	KT_EXPECT_EQ(t, mid.child.m[0].task->signal->group_exit_code, SIGTSTP);
	KT_EXPECT_EQ(t, sys_kill((int)mid.child.pid, SIGKILL), 0L);
	KT_EXPECT_EQ(t, SyS_wait4((int)mpid, 0, 0, 0), mpid);
}

/* The exit of the parent leaves a stopped group that nobody could continue: it is hung up. */
KTEST(signal, stopped_group_orphaned_by_the_parents_exit_gets_sighup_and_sigcont, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	static middle_ctl mid;
	long mpid = start_middle(&mid, false);
	KT_ASSERT(t, mpid > 0);
	KT_ASSERT(t, mid.child.pid > 0);
	KT_EXPECT_EQ(t, sys_kill((int)mid.child.pid, SIGTSTP), 0L);
	KT_EXPECT(t, eventually([] { return stopped(mid.child.m[0]); }));

	complete(&mid.done);
	KT_EXPECT_EQ(t, SyS_wait4((int)mpid, 0, 0, 0), mpid);
	/* Now process 1's child: killed by the SIGHUP that SIGCONT let it take. */
	int status = 0;
	KT_EXPECT_EQ(t, SyS_wait4((int)mid.child.pid, uaddr(&status), 0, 0), mid.child.pid);
	KT_EXPECT_EQ(t, status, SIGHUP);
}

namespace {

struct cred_ctl {
	struct completion ready, done;
	kuid_t uid, suid, euid;
	bool own_session;
};

/* A target with the given ids, optionally in a session of its own. */
int cred_target_fn(void *arg)
{
	auto *c = static_cast<cred_ctl *>(arg);
	struct cred *n = prepare_creds();
	if (n) {
		n->uid = c->uid;
		n->suid = c->suid;
		n->euid = c->euid;
		n->fsuid = c->euid;
		(void)commit_creds(n);
	}
	if (c->own_session) {
		write_lock_irq(&tasklist_lock);
		change_pid(current, PIDTYPE_SID, current->pids[PIDTYPE_PID].pid);
		change_pid(current, PIDTYPE_PGID, current->pids[PIDTYPE_PID].pid);
		write_unlock_irq(&tasklist_lock);
	}
	complete(&c->ready);
	wait_for_completion(&c->done);
	do_exit(0);
}

} // namespace

KTEST(signal, kill_permission_follows_ids_capability_and_session, KTEST_STAGE_LATE)
{
	static cred_ctl near, far;
	cred_ctl *const ctls[] = { &near, &far };
	for (cred_ctl *c : ctls) {
		init_completion(&c->ready);
		init_completion(&c->done);
		c->uid = 1000;
		c->suid = 1001;
		c->euid = 1002;
	}
	far.own_session = true;
	long near_pid = kernel_thread(cred_target_fn, &near, SIGCHLD);
	long far_pid = kernel_thread(cred_target_fn, &far, SIGCHLD);
	KT_ASSERT(t, near_pid > 0 && far_pid > 0);
	wait_for_completion(&near.ready);
	wait_for_completion(&far.ready);

	static const struct {
		kuid_t uid, euid;
		bool cap_kill;
		int sig;
		bool far;
		struct siginfo *info;
		int want;
	} cases[] = {
		{ 5, 1000, false, SIGUSR1, false, SEND_SIG_NOINFO, 0 },		/* euid = real uid */
		{ 5, 1001, false, SIGUSR1, false, SEND_SIG_NOINFO, 0 },		/* euid = saved uid */
		{ 1001, 5, false, SIGUSR1, false, SEND_SIG_NOINFO, 0 },		/* uid = saved uid */
		{ 1000, 5, false, SIGUSR1, false, SEND_SIG_NOINFO, 0 },		/* uid = real uid */
		{ 1002, 1002, false, SIGUSR1, false, SEND_SIG_NOINFO, -EPERM },	/* the effective uid does not count */
		{ 5, 5, true, SIGUSR1, true, SEND_SIG_NOINFO, 0 },		/* CAP_KILL */
		{ 5, 5, false, SIGCONT, false, SEND_SIG_NOINFO, 0 },		/* same session */
		{ 5, 5, false, SIGCONT, true, SEND_SIG_NOINFO, -EPERM },
		{ 5, 5, false, SIGUSR1, true, SEND_SIG_PRIV, 0 },		/* from the kernel */
		{ 5, 5, false, 129, false, SEND_SIG_PRIV, -EINVAL },
	};
	for (const auto &c : cases) {
		struct cred *n = prepare_creds();
		KT_ASSERT(t, n != nullptr);
		n->uid = c.uid;
		n->euid = c.euid;
		n->suid = c.euid;
		n->cap_effective = CAP_EMPTY_SET;
		if (c.cap_kill)
			cap_raise(&n->cap_effective, CAP_KILL);
		const struct cred *old = override_creds(n);
		struct task_struct *target = find_task_by_vpid((int)(c.far ? far_pid : near_pid));
		int got = check_kill_permission(c.sig, c.info, target);
		/* kill(pid, 0) makes only the check. */
		long probe = c.info == SEND_SIG_NOINFO && c.sig == SIGUSR1 ? sys_kill(target->pid, 0) : got;
		revert_creds(old);
		put_cred(n);
		if (got != c.want || probe != got)
			ktest_fail(t, __FILE__, __LINE__, "uid %u euid %u cap %d sig %d far %d: %d (kill %ld), want %d",
				   c.uid, c.euid, c.cap_kill, c.sig, c.far, got, probe, c.want);
	}

	complete(&near.done);
	complete(&far.done);
	KT_EXPECT_EQ(t, SyS_wait4((int)near_pid, 0, 0, 0), near_pid);
	KT_EXPECT_EQ(t, SyS_wait4((int)far_pid, 0, 0, 0), far_pid);
}

namespace {

struct sender_ctl {
	struct task_struct *target;
	int sig;
	int value;
	long wait_state;
};

/* On the other CPU: waits until the target sleeps, then queues the signal to it. */
int sender_fn(void *arg)
{
	auto *s = static_cast<sender_ctl *>(arg);
	if (ktest_wait_asleep(s->target, s->wait_state)) {
		siginfo_t info = queued_info(s->sig, SI_QUEUE, s->value);
		(void)send_sig_info(s->sig, &info, s->target);
	}
	ktest_wait_for_stop();
	return 0;
}

} // namespace

KTEST(signal, sigtimedwait_times_out_or_takes_a_signal_from_the_other_cpu, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	own_signals own;
	sigset_t before = current->blocked;
	sigset_t want = set_of(SIGUSR1, SIGKILL);
	struct {
		s32 sec, nsec;
	} ts = { 0, 0 };
	siginfo_t info;

	KT_EXPECT_EQ(t, sys_rt_sigtimedwait(uaddr(&want), uaddr(&info), uaddr(&ts), sizeof(sigset_t)),
		     (long)-EAGAIN);
	ts = { 0, 1000000000 };
	KT_EXPECT_EQ(t, sys_rt_sigtimedwait(uaddr(&want), 0, uaddr(&ts), sizeof(sigset_t)), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_rt_sigtimedwait(uaddr(&want), 0, uaddr(&ts), 8), (long)-EINVAL);

	ts = { 0, 50000000 };
	unsigned long start = jiffies;
	KT_EXPECT_EQ(t, sys_rt_sigtimedwait(uaddr(&want), 0, uaddr(&ts), sizeof(sigset_t)), (long)-EAGAIN);
	KT_EXPECT(t, time_after_eq(jiffies, start + msecs_to_jiffies(50)));

	/* A signal from the other CPU ends a long wait with its record. */
	static sender_ctl s;
	s = { current, SIGUSR1, 77, TASK_INTERRUPTIBLE };
	struct task_struct *k = ktest_kthread_on(sender_fn, &s, 1, "sig-sender");
	KT_ASSERT(t, !IS_ERR(k));
	ts = { 20, 0 };
	start = jiffies;
	memset(&info, 0, sizeof(info));
	KT_EXPECT_EQ(t, sys_rt_sigtimedwait(uaddr(&want), uaddr(&info), uaddr(&ts), sizeof(sigset_t)),
		     (long)SIGUSR1);
	KT_EXPECT(t, time_before(jiffies, start + 10 * HZ));
	(void)kthread_stop(k);
	KT_EXPECT_EQ(t, info.si_signo, SIGUSR1);
	KT_EXPECT_EQ(t, info.si_code, SI_QUEUE);
	KT_EXPECT_EQ(t, info.si_int, 77);
	/* The mask is back, and nothing is left in the wait mask. */
	KT_EXPECT(t, !memcmp(&current->blocked, &before, sizeof(before)));
	KT_EXPECT(t, sigisemptyset(&current->real_blocked));
	KT_EXPECT(t, !signal_pending(current));
}

KTEST(signal, sigsuspend_returns_for_a_handler_and_the_mask_is_restored, KTEST_STAGE_LATE)
{
	ktest_user_window stack_window(current_thread_info(), THREAD_SIZE);
	own_signals own;
	own_signals::set_handler(SIGUSR2, user_handler);
	sigset_t before = current->blocked;
	sigset_t temporary;
	sigfillset(&temporary);
	sigdelset(&temporary, SIGUSR2);

	static sender_ctl s;
	s = { current, SIGUSR2, 5, TASK_INTERRUPTIBLE };
	struct task_struct *k = ktest_kthread_on(sender_fn, &s, 1, "sig-sender");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT_EQ(t, sys_rt_sigsuspend(uaddr(&temporary), sizeof(sigset_t)), (long)-ERESTARTNOHAND);
	(void)kthread_stop(k);

	/* The handler's frame is to restore the mask from before the call. */
	KT_EXPECT(t, test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK));
	KT_EXPECT(t, !memcmp(sigmask_to_save(), &before, sizeof(before)));
	struct ksignal ks;
	KT_EXPECT(t, get_signal(&ks));
	KT_EXPECT_EQ(t, ks.sig, SIGUSR2);
	KT_EXPECT_EQ(t, ks.info.si_int, 5);
	KT_EXPECT(t, ks.ka.sa_handler == user_handler);
	KT_EXPECT_EQ(t, signal_restart_action(-ERESTARTNOHAND, &ks), (int)RESTART_EINTR);
	KT_EXPECT_EQ(t, signal_restart_action(-ERESTARTNOHAND, nullptr), (int)RESTART_AGAIN);

	/* The handler runs with the temporary mask and its own signal blocked. */
	signal_setup_done(0, &ks, 0);
	KT_EXPECT(t, !test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK));
	KT_EXPECT(t, sigismember(&current->blocked, SIGUSR2));
	KT_EXPECT(t, !sigismember(&current->blocked, SIGCHLD) == !sigismember(&temporary, SIGCHLD));

	/* Without a handler the return to user mode puts the old mask back. */
	current->saved_sigmask = before;
	set_restore_sigmask();
	restore_saved_sigmask();
	KT_EXPECT(t, !memcmp(&current->blocked, &before, sizeof(before)));
	KT_EXPECT(t, !test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK));
}

KTEST(signal, restart_codes_follow_the_handler, KTEST_STAGE_EARLY)
{
	struct ksignal plain = {}, restarting = {};
	restarting.ka.sa_flags = SA_RESTART;
	static const struct {
		long ret;
		int none, plain, restart;
	} cases[] = {
		{ -ERESTARTSYS, RESTART_AGAIN, RESTART_EINTR, RESTART_AGAIN },
		{ -ERESTARTNOINTR, RESTART_AGAIN, RESTART_AGAIN, RESTART_AGAIN },
		{ -ERESTARTNOHAND, RESTART_AGAIN, RESTART_EINTR, RESTART_EINTR },
		{ -ERESTART_RESTARTBLOCK, RESTART_SYSCALL, RESTART_EINTR, RESTART_EINTR },
		{ -EINTR, RESTART_NONE, RESTART_NONE, RESTART_NONE },
		{ 3, RESTART_NONE, RESTART_NONE, RESTART_NONE },
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(t, signal_restart_action(c.ret, nullptr), c.none);
		KT_EXPECT_EQ(t, signal_restart_action(c.ret, &plain), c.plain);
		KT_EXPECT_EQ(t, signal_restart_action(c.ret, &restarting), c.restart);
	}
}
