// Signal delivery: handlers and their information, masks, queueing order,
// the alternate stack, restarted calls, waiting for signals, stop and
// continue as the parent sees them.
#include "utest.h"

namespace {

constexpr int MAX_LOG = 16;
struct delivery {
	int sig, code, value, pid;
};
volatile int nlog;
delivery dlog[MAX_LOG];

void record(int sig, siginfo_t *info, void *)
{
	if (nlog < MAX_LOG)
		dlog[nlog] = {sig, info->si_code, info->si_value.sival_int, info->si_pid};
	nlog = nlog + 1;
}

void reset_signals()
{
	for (int s = 1; s <= _NSIG; s++)
		if (s != SIGKILL && s != SIGSTOP)
			vx_signal(s, SIG_DFL, 0);
	sigset_t none;
	vx_sigemptyset(&none);
	vx_sigprocmask(SIG_SETMASK, &none, nullptr);
	nlog = 0;
}

void sleep_ms(long ms)
{
	struct timespec ts = vx_ns_ts((int64_t)ms * 1000000);
	while (vx_nanosleep(&ts, &ts) == -EINTR)
		;
}

} // namespace

UTEST(handler_gets_the_signal_and_who_sent_it)
{
	reset_signals();
	UT_EQ(vx_siginfo_handler(SIGUSR1, record, 0), 0);
	UT_EQ(vx_kill((pid_t)vx_getpid(), SIGUSR1), 0);
	UT_EQ(nlog, 1);
	UT_EQ(dlog[0].sig, SIGUSR1);
	UT_EQ(dlog[0].code, SI_USER);
	UT_EQ(dlog[0].pid, vx_getpid());
	reset_signals();
}

UTEST(sigqueue_carries_its_value_and_code)
{
	reset_signals();
	vx_siginfo_handler(SIGRTMIN + 3, record, 0);
	UT_EQ(vx_sigqueue((pid_t)vx_getpid(), SIGRTMIN + 3, 1234), 0);
	UT_EQ(nlog, 1);
	UT_EQ(dlog[0].code, SI_QUEUE);
	UT_EQ(dlog[0].value, 1234);
	reset_signals();
}

UTEST(blocked_signals_wait_then_come_lowest_first_rt_queued_standard_merged)
{
	reset_signals();
	int sigs[] = {SIGUSR1, SIGUSR2, SIGRTMIN, SIGRTMIN + 1};
	sigset_t block;
	vx_sigemptyset(&block);
	for (int s : sigs)
		vx_sigaddset(&block, s);
	/* Each handler blocks the others, so that one runs to its end before
	 * the next is delivered: otherwise their frames nest, and the last
	 * delivered runs first. */
	struct sigaction sa = {};
	sa.sa_flags = SA_SIGINFO;
	sa.sa_sigaction = record;
	sa.sa_mask = block;
	for (int s : sigs)
		vx_sigaction(s, &sa, nullptr);
	vx_sigprocmask(SIG_BLOCK, &block, nullptr);
	pid_t me = (pid_t)vx_getpid();
	vx_sigqueue(me, SIGRTMIN + 1, 1);
	vx_sigqueue(me, SIGUSR2, 2);
	vx_sigqueue(me, SIGRTMIN, 3);
	vx_sigqueue(me, SIGRTMIN + 1, 4);
	vx_sigqueue(me, SIGUSR2, 5);	/* merged with the first */
	vx_kill(me, SIGUSR1);
	vx_kill(me, SIGUSR1);
	UT_EQ(nlog, 0);
	sigset_t pending;
	vx_sigpending(&pending);
	for (int s : sigs)
		UT_EQ_ROW("pending", vx_sigismember(&pending, s), 1);
	vx_sigprocmask(SIG_UNBLOCK, &block, nullptr);
	delivery want[] = {
		{SIGUSR1, SI_USER, 0, 0}, {SIGUSR2, SI_QUEUE, 2, 0}, {SIGRTMIN, SI_QUEUE, 3, 0},
		{SIGRTMIN + 1, SI_QUEUE, 1, 0}, {SIGRTMIN + 1, SI_QUEUE, 4, 0},
	};
	UT_EQ(nlog, 5);
	for (int i = 0; i < 5 && i < nlog; i++) {
		UT_EQ_ROW("signal", dlog[i].sig, want[i].sig);
		UT_EQ_ROW("code", dlog[i].code, want[i].code);
		if (want[i].code == SI_QUEUE)
			UT_EQ_ROW("value", dlog[i].value, want[i].value);
	}
	reset_signals();
}

namespace {
volatile int in_handler_blocked, nested;
void check_own_mask(int sig)
{
	sigset_t now;
	vx_sigprocmask(SIG_BLOCK, nullptr, &now);
	in_handler_blocked = vx_sigismember(&now, sig) + 2 * vx_sigismember(&now, SIGUSR2);
	nested = nested + 1;
}
} // namespace

UTEST(handler_runs_with_its_signal_and_mask_blocked_and_the_mask_comes_back)
{
	reset_signals();
	struct sigaction sa = {};
	sa.sa_handler = check_own_mask;
	vx_sigaddset(&sa.sa_mask, SIGUSR2);
	UT_EQ(vx_sigaction(SIGUSR1, &sa, nullptr), 0);
	vx_kill((pid_t)vx_getpid(), SIGUSR1);
	UT_EQ(in_handler_blocked, 3);
	sa.sa_flags = SA_NODEFER;
	vx_sigemptyset(&sa.sa_mask);
	vx_sigaction(SIGUSR1, &sa, nullptr);
	vx_kill((pid_t)vx_getpid(), SIGUSR1);
	UT_EQ(in_handler_blocked, 0);
	sigset_t now;
	vx_sigprocmask(SIG_BLOCK, nullptr, &now);
	UT_EQ(vx_sigismember(&now, SIGUSR1), 0);
	UT_EQ(vx_sigismember(&now, SIGUSR2), 0);
	/* SA_RESETHAND: the second one takes the default (ignore, for SIGWINCH). */
	nested = 0;
	sa.sa_flags = SA_RESETHAND;
	vx_sigaction(SIGWINCH, &sa, nullptr);
	vx_kill((pid_t)vx_getpid(), SIGWINCH);
	vx_kill((pid_t)vx_getpid(), SIGWINCH);
	UT_EQ(nested, 1);
	reset_signals();
}

UTEST(kill_and_stop_cannot_be_caught_blocked_or_ignored)
{
	reset_signals();
	struct sigaction sa = {};
	sa.sa_handler = SIG_IGN;
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"sigaction SIGKILL", vx_sigaction(SIGKILL, &sa, nullptr), -EINVAL},
		{"sigaction SIGSTOP", vx_sigaction(SIGSTOP, &sa, nullptr), -EINVAL},
		{"sigaction 0", vx_sigaction(0, &sa, nullptr), -EINVAL},
		{"sigaction 129", vx_sigaction(_NSIG + 1, &sa, nullptr), -EINVAL},
		{"kill signal 129", vx_kill((pid_t)vx_getpid(), _NSIG + 1), -EINVAL},
		{"kill signal 0 probes", vx_kill((pid_t)vx_getpid(), 0), 0},
		{"sigprocmask bad how", vx_sigprocmask(7, &sa.sa_mask, nullptr), -EINVAL},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	sigset_t all, now;
	vx_sigfillset(&all);
	vx_sigprocmask(SIG_SETMASK, &all, nullptr);
	vx_sigprocmask(SIG_SETMASK, nullptr, &now);
	UT_EQ(vx_sigismember(&now, SIGKILL), 0);
	UT_EQ(vx_sigismember(&now, SIGSTOP), 0);
	UT_EQ(vx_sigismember(&now, SIGUSR1), 1);
	reset_signals();
}

namespace {
alignas(8) char altstack[16384];
volatile int on_alt, alt_flags, alt_change;
void alt_handler(int)
{
	char here;
	on_alt = &here >= altstack && &here < altstack + sizeof(altstack);
	stack_t cur;
	vx_sigaltstack(nullptr, &cur);
	alt_flags = cur.ss_flags;
	stack_t other = {altstack, sizeof(altstack), 0};
	alt_change = (int)vx_sigaltstack(&other, nullptr);
}
} // namespace

UTEST(alternate_stack_runs_the_handler_and_refuses_changes_while_on_it)
{
	reset_signals();
	stack_t ss = {altstack, sizeof(altstack), 0}, old;
	UT_EQ(vx_sigaltstack(&ss, &old), 0);
	UT_EQ(old.ss_flags, SS_DISABLE);
	vx_signal(SIGUSR1, alt_handler, SA_ONSTACK);
	vx_kill((pid_t)vx_getpid(), SIGUSR1);
	UT_EQ(on_alt, 1);
	UT_EQ(alt_flags, SS_ONSTACK);
	UT_EQ(alt_change, -EPERM);
	vx_signal(SIGUSR2, alt_handler, 0);	/* without SA_ONSTACK: the normal stack */
	vx_kill((pid_t)vx_getpid(), SIGUSR2);
	UT_EQ(on_alt, 0);
	vx_sigaltstack(nullptr, &old);
	UT_EQ(old.ss_flags, 0);
	stack_t small = {altstack, MINSIGSTKSZ - 1, 0}, badflags = {altstack, sizeof(altstack), 7};
	stack_t off = {nullptr, 0, SS_DISABLE};
	UT_EQ(vx_sigaltstack(&small, nullptr), -ENOMEM);
	UT_EQ(vx_sigaltstack(&badflags, nullptr), -EINVAL);
	UT_EQ(vx_sigaltstack(&off, nullptr), 0);
	vx_sigaltstack(nullptr, &old);
	UT_EQ(old.ss_flags, SS_DISABLE);
	reset_signals();
}

namespace {
volatile int alarms;
void count_alarm(int) { alarms = alarms + 1; }
int sleep_200ms(void *)
{
	sleep_ms(200);
	return 7;
}

/* wait4 for a child that sleeps 200 ms, with an alarm at 50 ms. */
long wait_through_alarm(unsigned flags, int *status)
{
	alarms = 0;
	vx_signal(SIGALRM, count_alarm, flags);
	long pid = vx_fork();
	if (pid == 0)
		vx_exit(sleep_200ms(nullptr));
	struct itimerval it = {};
	it.it_value.tv_usec = 50000;
	vx_setitimer(ITIMER_REAL, &it, nullptr);
	long r = vx_wait4((pid_t)pid, status, 0, nullptr);
	if (r == -EINTR)
		vx_wait4((pid_t)pid, status, 0, nullptr);
	return r == pid ? 0 : r;
}
} // namespace

UTEST(sa_restart_resumes_an_interrupted_wait_and_its_absence_gives_eintr)
{
	reset_signals();
	int status = 0;
	UT_EQ(wait_through_alarm(SA_RESTART, &status), 0);
	UT_EQ(alarms, 1);
	UT_EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 7);
	UT_EQ(wait_through_alarm(0, &status), -EINTR);
	UT_EQ(alarms, 1);
	reset_signals();
}

UTEST(sigtimedwait_takes_a_pending_signal_or_gives_eagain_at_once)
{
	reset_signals();
	sigset_t set;
	vx_sigemptyset(&set);
	vx_sigaddset(&set, SIGUSR1);
	vx_sigprocmask(SIG_BLOCK, &set, nullptr);
	struct timespec zero = {0, 0};
	siginfo_t info = {};
	int64_t t0 = vx_now_ns();
	UT_EQ(vx_sigtimedwait(&set, &info, &zero), -EAGAIN);
	UT_EXPECT(vx_now_ns() - t0 < 100000000);
	vx_sigqueue((pid_t)vx_getpid(), SIGUSR1, 99);
	UT_EQ(vx_sigtimedwait(&set, &info, &zero), SIGUSR1);
	UT_EQ(info.si_value.sival_int, 99);
	sigset_t pending;
	vx_sigpending(&pending);
	UT_EQ(vx_sigismember(&pending, SIGUSR1), 0);
	struct timespec bad = {0, 1000000000};
	UT_EQ(vx_sigtimedwait(&set, &info, &bad), -EINVAL);
	struct timespec short_wait = {0, 30000000};
	t0 = vx_now_ns();
	UT_EQ(vx_sigtimedwait(&set, &info, &short_wait), -EAGAIN);
	UT_EXPECT(vx_now_ns() - t0 >= 30000000);
	reset_signals();
}

UTEST(sigsuspend_waits_with_the_given_mask_and_restores_the_old)
{
	reset_signals();
	vx_signal(SIGALRM, count_alarm, 0);
	vx_sigmask_one(SIG_BLOCK, SIGALRM);
	alarms = 0;
	struct itimerval it = {};
	it.it_value.tv_usec = 20000;
	vx_setitimer(ITIMER_REAL, &it, nullptr);
	sigset_t none;
	vx_sigemptyset(&none);
	UT_EQ(vx_sigsuspend(&none), -EINTR);
	UT_EQ(alarms, 1);
	sigset_t now;
	vx_sigprocmask(SIG_BLOCK, nullptr, &now);
	UT_EQ(vx_sigismember(&now, SIGALRM), 1);
	reset_signals();
}

namespace {
int pause_forever(void *)
{
	for (;;)
		vx_pause();
}
} // namespace

UTEST(parent_sees_stop_continue_and_kill_through_waitpid)
{
	reset_signals();
	long pid = vx_fork();
	if (pid == 0)
		vx_exit(pause_forever(nullptr));
	UT_EXPECT(pid > 0);
	int status = 0;
	vx_kill((pid_t)pid, SIGSTOP);
	UT_EQ(vx_waitpid((pid_t)pid, &status, WUNTRACED), pid);
	UT_EXPECT(WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP);
	UT_EQ(vx_waitpid((pid_t)pid, &status, WNOHANG | WUNTRACED), 0);	/* reported once */
	vx_kill((pid_t)pid, SIGCONT);
	UT_EQ(vx_waitpid((pid_t)pid, &status, WCONTINUED), pid);
	UT_EXPECT(WIFCONTINUED(status));
	vx_kill((pid_t)pid, SIGTERM);
	UT_EQ(vx_waitpid((pid_t)pid, &status, 0), pid);
	UT_EXPECT(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
	/* Gone: no such process, no such child. */
	UT_EQ(vx_kill((pid_t)pid, 0), -ESRCH);
	UT_EQ(vx_waitpid((pid_t)pid, &status, 0), -ECHILD);
	reset_signals();
}

namespace {
int group_kill(void *)
{
	nlog = 0;
	vx_setpgid(0, 0);
	long grandchild = vx_fork();
	if (grandchild == 0)
		vx_exit(pause_forever(nullptr));
	vx_siginfo_handler(SIGUSR1, record, 0);	/* ours only: the grandchild keeps the default */
	sleep_ms(20);
	vx_kill(0, SIGUSR1);	/* the grandchild has no handler: it ends */
	int status = 0;
	vx_waitpid((pid_t)grandchild, &status, 0);
	return nlog * 10 + (WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
}
} // namespace

UTEST(kill_zero_reaches_the_whole_process_group_sender_included)
{
	int status = ut_in_child(group_kill, nullptr, 10000);
	UT_EXPECT(WIFEXITED(status));
	UT_EQ(WEXITSTATUS(status), 11);
}

namespace {
int kill_all(void *)
{
	vx_signal(SIGUSR1, SIG_DFL, 0);
	long sibling = vx_fork();
	if (sibling == 0)
		vx_exit(pause_forever(nullptr));
	vx_signal(SIGUSR1, count_alarm, 0);
	alarms = 0;
	sleep_ms(20);
	long r = vx_kill(-1, SIGUSR1);
	int status = 0;
	vx_waitpid((pid_t)sibling, &status, 0);
	return (r == 0) * 100 + alarms * 10 + (WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
}
} // namespace

UTEST(kill_minus_one_spares_the_sender_and_process_one)
{
	/* Only under the test image's process 1, where every other process is ours. */
	if (vx_getppid() != 1)
		return;
	vx_signal(SIGUSR1, SIG_IGN, 0);		/* this program is hit too */
	int status = ut_in_child(kill_all, nullptr, 10000);
	reset_signals();
	UT_EXPECT(WIFEXITED(status));
	UT_EQ(WEXITSTATUS(status), 101);
}

namespace {
/*
 * Another user's process in this session takes SIGCONT from us and nothing
 * else; once it has a session of its own, not even that.
 */
int sigcont_across_users(void *)
{
	int go[2], done[2];
	if (vx_pipe2(go, 0) < 0 || vx_pipe2(done, 0) < 0)
		return 1;
	long other = vx_fork();
	if (other == 0) {
		if (vx_syscall(__NR_setresuid, 2000, 2000, 2000, 0, 0, 0) < 0)
			vx_exit(1);
		char c;
		vx_read(go[0], &c, 1);	/* leave the session */
		if (vx_syscall(__NR_setsid, 0, 0, 0, 0, 0, 0) < 0)
			vx_exit(2);
		vx_write(done[1], "d", 1);
		sleep_ms(300);
		vx_exit(0);
	}
	if (vx_syscall(__NR_setresuid, 1000, 1000, 1000, 0, 0, 0) < 0)
		return 2;
	sleep_ms(20);
	int r = 0;
	if (vx_kill((pid_t)other, SIGCONT) != 0)
		r |= 4;
	if (vx_kill((pid_t)other, SIGUSR1) != -EPERM)
		r |= 8;
	vx_write(go[1], "s", 1);
	char c;
	vx_read(done[0], &c, 1);
	if (vx_kill((pid_t)other, SIGCONT) != -EPERM)
		r |= 16;
	int status;
	vx_waitpid((pid_t)other, &status, 0);
	return r;
}
} // namespace

UTEST(sigcont_crosses_users_only_within_the_session)
{
	int status = ut_in_child(sigcont_across_users, nullptr, 10000);
	UT_EXPECT(WIFEXITED(status));
	UT_EQ(WEXITSTATUS(status), 0);
}

namespace {
alignas(8) char thread_stack[16384];
volatile int handled_by, thread_tid, thread_go;
int ctid;
void note_thread(int) { handled_by = (int)vx_gettid(); }
int thread_body(void *)
{
	thread_tid = (int)vx_gettid();
	while (!thread_go)
		vx_sched_yield();
	return 0;
}
} // namespace

UTEST(tgkill_reaches_the_thread_it_names)
{
	reset_signals();
	handled_by = 0;
	thread_tid = 0;
	thread_go = 0;
	vx_signal(SIGUSR1, note_thread, 0);
	ctid = 1;
	unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			      CLONE_CHILD_CLEARTID;
	long tid = vx_clone(thread_body, thread_stack + sizeof(thread_stack), flags, nullptr, nullptr, 0, &ctid);
	UT_EXPECT(tid > 0);
	if (tid <= 0)
		return;
	int64_t t0 = vx_now_ns();
	while (!thread_tid && vx_now_ns() - t0 < 5000000000LL)
		vx_sched_yield();
	UT_EQ(thread_tid, tid);
	UT_EQ(vx_tgkill((pid_t)vx_getpid(), (pid_t)tid, SIGUSR1), 0);
	while (!handled_by && vx_now_ns() - t0 < 5000000000LL)
		vx_sched_yield();
	UT_EQ(handled_by, tid);
	UT_EQ(vx_tgkill((pid_t)vx_getpid() + 100000, (pid_t)tid, SIGUSR1), -ESRCH);
	thread_go = 1;
	/* Its exit clears the word it was given: then its stack is free again. */
	while (*(volatile int *)&ctid && vx_now_ns() - t0 < 5000000000LL)
		vx_sched_yield();
	UT_EQ(*(volatile int *)&ctid, 0);
	reset_signals();
}

namespace {

constexpr int RLIMIT_SIGPENDING_ = 11;

/* With no queue entries allowed: 0 when each row behaves, else its row number. */
int without_queue_entries(void *)
{
	struct {
		unsigned long cur, max;
	} none = {0, 0};
	if (vx_syscall(__NR_setrlimit, RLIMIT_SIGPENDING_, (long)&none, 0, 0, 0, 0))
		return 90;
	const pid_t self = (pid_t)vx_getpid();
	struct {
		int sig;
		bool queued;	/* sent with sigqueue, else kill */
		long ret;
		int code;	/* what the taken signal says; -99: none is pending */
	} rows[] = {
		{SIGRTMIN, true, -EAGAIN, -99},		/* real-time from sigqueue: refused */
		{SIGRTMIN, false, 0, SI_USER},		/* real-time from kill: sent, its details lost */
		{SIGUSR1, true, 0, SI_USER},		/* standard from sigqueue: sent, details lost */
		{SIGUSR2, false, 0, SI_USER},		/* standard from kill: queued past the limit */
	};
	sigset_t all;
	vx_sigfillset(&all);
	vx_sigprocmask(SIG_SETMASK, &all, nullptr);
	for (int i = 0; i < (int)(sizeof(rows) / sizeof(rows[0])); i++) {
		auto &r = rows[i];
		long ret = r.queued ? vx_sigqueue(self, r.sig, 7) : vx_kill(self, r.sig);
		if (ret != r.ret)
			return 10 + i;
		sigset_t one;
		vx_sigemptyset(&one);
		vx_sigaddset(&one, r.sig);
		siginfo_t info = {};
		struct timespec zero = {0, 0};
		long got = vx_sigtimedwait(&one, &info, &zero);
		if (r.code == -99 ? got != -EAGAIN : (got != r.sig || info.si_code != r.code))
			return 20 + i;
		/* Only the standard signal kill sent keeps who sent it. */
		if (i == 3 && info.si_pid != self)
			return 30 + i;
	}
	return 0;
}

} // namespace

// RLIMIT_SIGPENDING 0: a real-time signal from sigqueue is refused, every
// other signal still arrives, and only kill's standard signals keep their
// details.
UTEST(no_queue_entries_refuse_only_queued_real_time_signals)
{
	int status = ut_in_child(without_queue_entries, nullptr, 10000);
	UT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

namespace {

int report_fd;
void say_hup(int)
{
	vx_write(report_fd, "h", 1);
	vx_exit(0);
}

/*
 * A new session whose child leads a group of its own; when this process
 * exits, that group is orphaned.  stopped: the child stops first, so the
 * exit sends the group SIGHUP and SIGCONT; else the orphaned child sends
 * itself SIGTSTP, which is discarded.  The child reports on report_fd.
 */
int orphan_maker(void *arg)
{
	const bool stopped = arg != nullptr;
	if (vx_syscall(__NR_setsid, 0, 0, 0, 0, 0, 0) < 0)
		return 90;
	const long parent = vx_getpid();
	long child = vx_fork();
	if (child == 0) {
		vx_setpgid(0, 0);
		vx_signal(SIGHUP, say_hup, 0);
		if (stopped) {
			vx_kill((pid_t)vx_getpid(), SIGSTOP);
			vx_exit(3);	/* continued without SIGHUP */
		}
		while (vx_getppid() == parent)
			sleep_ms(5);
		vx_kill((pid_t)vx_getpid(), SIGTSTP);
		vx_write(report_fd, "t", 1);
		vx_exit(0);
	}
	if (stopped) {
		int status = 0;
		if (vx_waitpid((pid_t)child, &status, WUNTRACED) != child || !WIFSTOPPED(status))
			return 91;
	}
	return 0;
}

/* The child's one-byte report within 5 s, or 0. */
char read_report(int fd)
{
	char c = 0;
	for (int i = 0; i < 500 && vx_read(fd, &c, 1) != 1; i++)
		sleep_ms(10);
	return c;
}

} // namespace

// A process group orphaned by its parent's exit: a stopped member is sent
// SIGHUP and SIGCONT, and a job-control stop of a running one is discarded.
UTEST(orphaned_groups_get_hangup_and_ignore_terminal_stops)
{
	struct {
		const char *row;
		bool stopped;
		char want;
	} rows[] = {
		{"stopped when orphaned", true, 'h'},
		{"SIGTSTP after", false, 't'},
	};
	for (auto &r : rows) {
		int fds[2];
		UT_EQ_ROW(r.row, vx_pipe2(fds, O_NONBLOCK), 0);
		report_fd = fds[1];
		int status = ut_in_child(orphan_maker, r.stopped ? (void *)1 : nullptr, 10000);
		UT_EQ_ROW(r.row, WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
		UT_EQ_ROW(r.row, read_report(fds[0]), r.want);
		vx_close(fds[0]);
		vx_close(fds[1]);
	}
}

namespace {

/* The number of threads in the system, as sysinfo counts them. */
int system_threads()
{
	unsigned char info[64] = {};
	if (vx_syscall(__NR_sysinfo, (long)info, 0, 0, 0, 0, 0))
		return -1;
	return info[40] | info[41] << 8;	/* procs, after the uptime, loads and six sizes */
}

} // namespace

// Processes that fork, exit and are reaped leave the thread count where it was.
UTEST(fork_exit_loop_returns_the_thread_count_to_its_baseline)
{
	const int before = system_threads();
	UT_EXPECT(before > 0);
	for (int i = 0; i < 100; i++) {
		long pid = vx_fork();
		if (pid == 0)
			vx_exit(0);
		int status = 0;
		UT_EQ_ROW("reaped", vx_waitpid((pid_t)pid, &status, 0), pid);
	}
	UT_EQ(system_threads(), before);
}

int main(int argc, char **argv, char **)
{
	return utest_run("signal", argc, argv);
}
