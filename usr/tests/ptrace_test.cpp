// Process tracing, seen from a tracer that forks its tracees: attach and
// seize, the stops and what wait reports of them, memory and register
// access, siginfo and masks, the event stops, interrupt and listen, and
// detaching.
#include "utest.h"

namespace {

constexpr long TRACEME = 0, PEEKDATA = 2, PEEKUSR = 3, POKEDATA = 5, POKEUSR = 6, CONT = 7, KILL = 8,
	       SINGLESTEP = 9, GETREGS = 12, SETREGS = 13, ATTACH = 16, DETACH = 17, SYSCALL = 24,
	       SETOPTIONS = 0x4200, GETEVENTMSG = 0x4201, GETSIGINFO = 0x4202, SETSIGINFO = 0x4203,
	       GETREGSET = 0x4204, SEIZE = 0x4206, INTERRUPT = 0x4207, LISTEN = 0x4208, PEEKSIGINFO = 0x4209,
	       GETSIGMASK = 0x420a, SETSIGMASK = 0x420b;
constexpr long O_TRACESYSGOOD = 0x1, O_TRACEFORK = 0x2, O_TRACEEXIT = 0x40;
constexpr int EVENT_FORK = 1, EVENT_EXIT = 6, EVENT_STOP = 128;

long pt(long req, long pid, long addr, long data)
{
	return vx_syscall(__NR_ptrace, req, pid, addr, data, 0, 0);
}

void sleep_ms(long ms)
{
	struct timespec ts = vx_ns_ts((int64_t)ms * 1000000);
	while (vx_nanosleep(&ts, &ts) == -EINTR)
		;
}

/* A child that sleeps until it is killed. */
pid_t spawn_sleeper()
{
	long pid = vx_fork();
	if (pid == 0) {
		for (;;)
			sleep_ms(1000);
	}
	return (pid_t)pid;
}

/* A child that asks to be traced and stops itself with sig; then body's result is its exit status. */
template <typename F>
pid_t spawn_traceme(int sig, F body)
{
	long pid = vx_fork();
	if (pid == 0) {
		if (pt(TRACEME, 0, 0, 0) != 0)
			vx_exit(90);
		vx_kill((pid_t)vx_getpid(), sig);
		vx_exit(body());
	}
	return (pid_t)pid;
}

int wait_status(pid_t pid)
{
	int status = -1;
	long r;
	while ((r = vx_wait4(pid, &status, 0, nullptr)) == -EINTR)
		;
	return r == pid ? status : -1;
}

int event_of(int status)
{
	return status >> 16;
}

void reap_killed(pid_t pid)
{
	vx_kill(pid, SIGKILL);
	(void)wait_status(pid);
}

volatile uint32_t shared_word = 0x11223344;
volatile int usr2_code = -1, usr2_pid = -1;

void note_usr2(int, siginfo_t *info, void *)
{
	usr2_code = info->si_code;
	usr2_pid = info->si_pid;
}

} // namespace

UTEST(requests_refused_with_the_right_error)
{
	pid_t sleeper = spawn_sleeper();
	struct row {
		const char *what;
		long req, pid, addr, data, want;
	} rows[] = {
		{"attach to oneself", ATTACH, vx_getpid(), 0, 0, -EPERM},
		{"attach to nobody", ATTACH, 0x7ffffff0, 0, 0, -ESRCH},
		{"seize with an address", SEIZE, sleeper, 4, 0, -EIO},
		{"seize with an unknown option", SEIZE, sleeper, 0, 0x200, -EIO},
		{"continue a task not traced", CONT, sleeper, 0, 0, -ESRCH},
		{"peek a task not traced", PEEKDATA, sleeper, 0, 0, -ESRCH},
		{"interrupt a task not traced", INTERRUPT, sleeper, 0, 0, -ESRCH},
	};
	for (const row &r : rows)
		UT_EQ_ROW(r.what, pt(r.req, r.pid, r.addr, r.data), r.want);
	reap_killed(sleeper);
}

UTEST(trace_me_twice_is_refused)
{
	long pid = vx_fork();
	if (pid == 0) {
		long first = pt(TRACEME, 0, 0, 0);
		long second = pt(TRACEME, 0, 0, 0);
		vx_exit(first == 0 && second == -EPERM ? 0 : 1);
	}
	int st = wait_status((pid_t)pid);
	UT_EXPECT(WIFEXITED(st));
	UT_EQ(WEXITSTATUS(st), 0);
}

UTEST(signal_stop_shows_the_signal_and_the_tracer_may_cancel_it)
{
	/* SIGUSR1's default action kills: the child lives only if the tracer suppresses it. */
	pid_t pid = spawn_traceme(SIGUSR1, [] { return 7; });
	int st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	UT_EQ(WSTOPSIG(st), SIGUSR1);
	siginfo_t si = {};
	UT_EQ(pt(GETSIGINFO, pid, 0, (long)&si), 0);
	UT_EQ(si.si_signo, SIGUSR1);
	UT_EQ(si.si_code, SI_USER);
	UT_EQ(pt(CONT, pid, 0, 0), 0);
	st = wait_status(pid);
	UT_EXPECT(WIFEXITED(st));
	UT_EQ(WEXITSTATUS(st), 7);
}

UTEST(signal_changed_by_the_tracer_is_delivered_as_sent_by_the_tracer)
{
	long pid = vx_fork();
	if (pid == 0) {
		vx_siginfo_handler(SIGUSR2, note_usr2, 0);
		if (pt(TRACEME, 0, 0, 0) != 0)
			vx_exit(90);
		vx_kill((pid_t)vx_getpid(), SIGUSR1);
		/* 0: SIGUSR2 came from the parent as a user's signal. */
		vx_exit(usr2_code == SI_USER && usr2_pid == vx_getppid() ? 0 : 1);
	}
	int st = wait_status((pid_t)pid);
	UT_EXPECT(WIFSTOPPED(st) && WSTOPSIG(st) == SIGUSR1);
	UT_EQ(pt(CONT, pid, 0, SIGUSR2), 0);
	st = wait_status((pid_t)pid);
	UT_EXPECT(WIFEXITED(st));
	UT_EQ(WEXITSTATUS(st), 0);
}

UTEST(signal_changed_to_a_fatal_one_kills_without_a_second_stop)
{
	pid_t pid = spawn_traceme(SIGUSR1, [] { return 0; });
	int st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	UT_EQ(pt(CONT, pid, 0, 200), -EIO);
	UT_EQ(pt(CONT, pid, 0, SIGTERM), 0);
	st = wait_status(pid);
	UT_EXPECT(WIFSIGNALED(st));
	UT_EQ(WTERMSIG(st), SIGTERM);
}

UTEST(peek_and_poke_reach_the_tracees_memory)
{
	shared_word = 0x11223344;
	pid_t pid = spawn_traceme(SIGUSR1, [] { return shared_word == 0xcafef00du ? 0 : 3; });
	int st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	uint32_t got = 0;
	UT_EQ(pt(PEEKDATA, pid, (long)&shared_word, (long)&got), 0);
	UT_EQ(got, 0x11223344u);
	UT_EQ(pt(POKEDATA, pid, (long)&shared_word, (long)0xcafef00du), 0);
	UT_EQ(pt(PEEKDATA, pid, 0, (long)&got), -EIO);
	UT_EQ(pt(POKEDATA, pid, 0, 1), -EIO);
	/* The tracer's own copy is untouched. */
	UT_EQ(shared_word, 0x11223344u);
	UT_EQ(pt(CONT, pid, 0, 0), 0);
	st = wait_status(pid);
	UT_EXPECT(WIFEXITED(st));
	UT_EQ(WEXITSTATUS(st), 0);
}

UTEST(register_block_user_area_and_register_set_agree)
{
	pid_t pid = spawn_traceme(SIGUSR1, [] { return 0; });
	int st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));

	uint64_t regs[38] = {};
	UT_EQ(pt(GETREGS, pid, 0, (long)regs), 0);
	uint32_t epc = 0, sp = 0, lo = 0;
	UT_EQ(pt(PEEKUSR, pid, 64, (long)&epc), 0);
	UT_EQ(pt(PEEKUSR, pid, 29, (long)&sp), 0);
	UT_EQ(pt(PEEKUSR, pid, 68, (long)&lo), 0);
	UT_EQ((uint32_t)regs[34], epc);
	UT_EQ((uint32_t)regs[29], sp);
	UT_EQ((uint32_t)regs[32], lo);
	/* Slots are sign-extended from 32 bits. */
	UT_EQ(regs[36] >> 32, (regs[36] & 0x80000000u) ? 0xffffffffull : 0ull);

	uint32_t words[45] = {};
	struct {
		uint32_t base, len;
	} iov = {(uint32_t)(uintptr_t)words, sizeof(words) + 16};
	UT_EQ(pt(GETREGSET, pid, 1, (long)&iov), 0);
	UT_EQ(iov.len, sizeof(words));
	UT_EQ(words[6 + 29], sp);
	UT_EQ(words[40], epc);
	UT_EQ(words[0], 0u);
	iov.len = 6;
	UT_EQ(pt(GETREGSET, pid, 1, (long)&iov), -EINVAL);
	iov.len = 8;
	UT_EQ(pt(GETREGSET, pid, 7, (long)&iov), -EINVAL);

	/* SETREGS takes r1 but leaves Status alone. */
	uint64_t changed[38];
	for (int i = 0; i < 38; i++)
		changed[i] = regs[i];
	changed[1] = 0x1234;
	changed[36] ^= 0x1;
	UT_EQ(pt(SETREGS, pid, 0, (long)changed), 0);
	uint64_t after[38] = {};
	UT_EQ(pt(GETREGS, pid, 0, (long)after), 0);
	UT_EQ(after[1], 0x1234ull);
	UT_EQ(after[36], regs[36]);

	/* Unknown user-area offsets and single step. */
	uint32_t v;
	UT_EQ(pt(PEEKUSR, pid, 200, (long)&v), -EIO);
	UT_EQ(pt(POKEUSR, pid, 65, 0), -EIO);
	UT_EQ(pt(POKEUSR, pid, 69, 0x0003f004), 0);
	UT_EQ(pt(PEEKUSR, pid, 69, (long)&v), 0);
	UT_EQ(v, 0x00000004u);
	UT_EQ(pt(SINGLESTEP, pid, 0, 0), -EIO);

	UT_EQ(pt(KILL, pid, 0, 0), 0);
	st = wait_status(pid);
	UT_EXPECT(WIFSIGNALED(st));
	UT_EQ(WTERMSIG(st), SIGKILL);
}

UTEST(blocked_mask_never_holds_kill_or_stop)
{
	pid_t pid = spawn_traceme(SIGUSR1, [] { return 0; });
	int st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	sigset_t all;
	for (uint32_t &w : all.sig)
		w = 0xffffffffu;
	UT_EQ(pt(SETSIGMASK, pid, 8, (long)&all), -EINVAL);
	UT_EQ(pt(SETSIGMASK, pid, sizeof(sigset_t), (long)&all), 0);
	sigset_t got = {};
	UT_EQ(pt(GETSIGMASK, pid, sizeof(sigset_t), (long)&got), 0);
	UT_EQ(got.sig[0], 0xffffffffu & ~((1u << (SIGKILL - 1)) | (1u << (SIGSTOP - 1))));
	UT_EQ(got.sig[3], 0xffffffffu);
	reap_killed(pid);
}

UTEST(peek_siginfo_counts_what_is_queued)
{
	/* The child blocks SIGRTMIN and queues two to its process (the shared queue), then stops. */
	long pid = vx_fork();
	if (pid == 0) {
		sigset_t b;
		vx_sigemptyset(&b);
		vx_sigaddset(&b, SIGRTMIN);
		vx_sigprocmask(SIG_BLOCK, &b, nullptr);
		vx_sigqueue((pid_t)vx_getpid(), SIGRTMIN, 1);
		vx_sigqueue((pid_t)vx_getpid(), SIGRTMIN, 2);
		if (pt(TRACEME, 0, 0, 0) != 0)
			vx_exit(90);
		vx_kill((pid_t)vx_getpid(), SIGUSR1);
		vx_exit(0);
	}
	int st = wait_status((pid_t)pid);
	UT_EXPECT(WIFSTOPPED(st));
	siginfo_t out[3] = {};
	struct {
		uint64_t off;
		uint32_t flags;
		int32_t nr;
	} arg = {0, 0, 3};
	struct row {
		const char *what;
		uint64_t off;
		uint32_t flags;
		int32_t nr;
		long want;
	} rows[] = {
		{"three asked, two queued", 0, 1, 3, 2},
		{"from the second", 1, 1, 3, 1},
		{"past the end", 5, 1, 3, 0},
		{"the thread's own queue holds none", 0, 0, 3, 0},
		{"unknown flag", 0, 2, 1, -EINVAL},
		{"negative count", 0, 0, -1, -EINVAL},
	};
	for (const row &r : rows) {
		arg = {r.off, r.flags, r.nr};
		UT_EQ_ROW(r.what, pt(PEEKSIGINFO, pid, (long)&arg, (long)out), r.want);
	}
	arg = {0, 1, 2};
	UT_EQ(pt(PEEKSIGINFO, pid, (long)&arg, (long)out), 2);
	UT_EQ(out[0].si_signo, SIGRTMIN);
	UT_EQ(out[1].si_signo, SIGRTMIN);
	UT_EQ(out[0].si_code, SI_QUEUE);
	reap_killed((pid_t)pid);
}

UTEST(setsiginfo_replaces_what_the_tracee_takes)
{
	pid_t pid = spawn_traceme(SIGUSR1, [] { return 0; });
	int st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	siginfo_t si = {};
	UT_EQ(pt(GETSIGINFO, pid, 0, (long)&si), 0);
	si.si_errno = 42;
	UT_EQ(pt(SETSIGINFO, pid, 0, (long)&si), 0);
	siginfo_t back = {};
	UT_EQ(pt(GETSIGINFO, pid, 0, (long)&back), 0);
	UT_EQ(back.si_errno, 42);
	reap_killed(pid);
}

UTEST(attach_stops_a_running_task_and_detach_lets_it_go)
{
	pid_t pid = spawn_sleeper();
	UT_EQ(pt(ATTACH, pid, 0, 0), 0);
	UT_EQ(pt(ATTACH, pid, 0, 0), -EPERM);
	int st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	UT_EQ(WSTOPSIG(st), SIGSTOP);
	UT_EQ(pt(DETACH, pid, 0, 200), -EIO);
	UT_EQ(pt(DETACH, pid, 0, 0), 0);
	/* Gone from the tracer: requests fail, and it runs on until killed. */
	UT_EQ(pt(CONT, pid, 0, 0), -ESRCH);
	int none = 0;
	UT_EQ(vx_wait4(pid, &none, WNOHANG, nullptr), 0);
	reap_killed(pid);
}

UTEST(attach_to_a_stopped_task_is_seen_traced_at_once)
{
	pid_t pid = spawn_sleeper();
	vx_kill(pid, SIGSTOP);
	int st = -1;
	UT_EQ(vx_wait4(pid, &st, WUNTRACED, nullptr), pid);
	UT_EXPECT(WIFSTOPPED(st));
	UT_EQ(pt(ATTACH, pid, 0, 0), 0);
	/* The first wait after attach finds it in its traced stop, never running. */
	st = -1;
	UT_EQ(vx_wait4(pid, &st, WNOHANG, nullptr), pid);
	UT_EXPECT(WIFSTOPPED(st));
	uint32_t epc;
	UT_EQ(pt(PEEKUSR, pid, 64, (long)&epc), 0);
	reap_killed(pid);
}

UTEST(syscall_stops_come_in_pairs_and_are_marked_when_asked)
{
	/* A number with no call at all, then getpid: each gives an entry and an exit stop. */
	constexpr long no_such_call = 4999;
	pid_t pid = spawn_traceme(SIGUSR1, [] {
		vx_syscall(no_such_call, 0, 0, 0, 0, 0, 0);
		vx_getpid();
		return 0;
	});
	int st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	UT_EQ(pt(SETOPTIONS, pid, 0, O_TRACESYSGOOD), 0);
	UT_EQ(pt(SETOPTIONS, pid, 0, 0x400), -EINVAL);
	int stops = 0, nosys_entry = -1, getpid_entry = -1;
	uint32_t nosys_result = 0, nosys_flag = 0;
	for (;;) {
		UT_EQ(pt(SYSCALL, pid, 0, 0), 0);
		st = wait_status(pid);
		if (!WIFSTOPPED(st))
			break;
		UT_EQ(WSTOPSIG(st), SIGTRAP | 0x80);
		uint32_t v0 = 0, a3 = 0;
		UT_EQ(pt(PEEKUSR, pid, 2, (long)&v0), 0);
		UT_EQ(pt(PEEKUSR, pid, 7, (long)&a3), 0);
		if ((stops & 1) == 0 && v0 == no_such_call && nosys_entry < 0)
			nosys_entry = stops;
		if (nosys_entry >= 0 && stops == nosys_entry + 1) {
			nosys_result = v0;
			nosys_flag = a3;
		}
		if ((stops & 1) == 0 && v0 == __NR_getpid && getpid_entry < 0)
			getpid_entry = stops;
		if (++stops > 40)
			break;
	}
	UT_EXPECT(WIFEXITED(st));
	/* Entries fall on even stops only if every entry had its exit. */
	UT_EXPECT(nosys_entry >= 0);
	UT_EQ(nosys_result, (uint32_t)ENOSYS);
	UT_EQ(nosys_flag, 1u);
	UT_EQ(getpid_entry, nosys_entry + 2);
	/* exit_group's entry is the last, unpaired stop. */
	UT_EQ(stops & 1, 1);
}

UTEST(call_number_changed_at_the_entry_stop_is_the_one_that_runs)
{
	/*
	 * Three getpid calls: the tracer turns the first into getppid, the
	 * second into a number with no call (ENOSYS), and the third too, then
	 * sets an error result of its own at the exit stop.
	 */
	pid_t pid = spawn_traceme(SIGUSR1, [] {
		long a = vx_getpid();
		long b = vx_getpid();
		long c = vx_getpid();
		long parent = vx_syscall(__NR_getppid, 0, 0, 0, 0, 0, 0);
		return (a == parent ? 1 : 0) | (b == -ENOSYS ? 2 : 0) | (c == -EACCES ? 4 : 0);
	});
	int st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	int stops = 0, getpids = 0;
	bool inject_at_exit = false;
	for (;;) {
		UT_EQ(pt(SYSCALL, pid, 0, 0), 0);
		st = wait_status(pid);
		if (!WIFSTOPPED(st) || ++stops > 40)
			break;
		if ((stops & 1) == 0) {
			if (inject_at_exit) {
				UT_EQ(pt(POKEUSR, pid, 2, EACCES), 0);
				UT_EQ(pt(POKEUSR, pid, 7, 1), 0);
				inject_at_exit = false;
			}
			continue;
		}
		uint32_t v0 = 0;
		UT_EQ(pt(PEEKUSR, pid, 2, (long)&v0), 0);
		if (v0 != __NR_getpid)
			continue;
		switch (getpids++) {
		case 0:
			UT_EQ(pt(POKEUSR, pid, 2, __NR_getppid), 0);
			break;
		case 1:
			UT_EQ(pt(POKEUSR, pid, 2, -1), 0);
			break;
		case 2:
			UT_EQ(pt(POKEUSR, pid, 2, -1), 0);
			inject_at_exit = true;
			break;
		}
	}
	UT_EQ(getpids, 3);
	UT_EXPECT(WIFEXITED(st));
	UT_EQ(WEXITSTATUS(st), 7);
}

UTEST(fork_and_exit_events_carry_their_messages)
{
	pid_t pid = spawn_traceme(SIGUSR1, [] {
		long c = vx_fork();
		if (c == 0)
			vx_exit(5);
		int s;
		vx_wait4((pid_t)c, &s, 0, nullptr);
		return 9;
	});
	int st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	UT_EQ(pt(SETOPTIONS, pid, 0, O_TRACEFORK | O_TRACEEXIT), 0);
	UT_EQ(pt(CONT, pid, 0, 0), 0);

	st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	UT_EQ(WSTOPSIG(st), SIGTRAP);
	UT_EQ(event_of(st), EVENT_FORK);
	unsigned long grandchild = 0;
	UT_EQ(pt(GETEVENTMSG, pid, 0, (long)&grandchild), 0);
	UT_EXPECT(grandchild > 0);

	/* The new child is traced too and starts with a SIGSTOP. */
	int gst = wait_status((pid_t)grandchild);
	UT_EXPECT(WIFSTOPPED(gst));
	UT_EQ(WSTOPSIG(gst), SIGSTOP);
	UT_EQ(pt(CONT, (long)grandchild, 0, 0), 0);
	UT_EQ(pt(CONT, pid, 0, 0), 0);

	/* The grandchild's exit event, then its reaping by its parent. */
	gst = wait_status((pid_t)grandchild);
	UT_EXPECT(WIFSTOPPED(gst));
	UT_EQ(event_of(gst), EVENT_EXIT);
	unsigned long code = 0;
	UT_EQ(pt(GETEVENTMSG, (long)grandchild, 0, (long)&code), 0);
	UT_EQ(code, 5ul << 8);
	UT_EQ(pt(CONT, (long)grandchild, 0, 0), 0);
	gst = wait_status((pid_t)grandchild);
	UT_EXPECT(WIFEXITED(gst));

	/* The grandchild's end is told to the tracee as SIGCHLD, which it is let have. */
	st = wait_status(pid);
	while (WIFSTOPPED(st) && event_of(st) == 0 && WSTOPSIG(st) == SIGCHLD) {
		UT_EQ(pt(CONT, pid, 0, SIGCHLD), 0);
		st = wait_status(pid);
	}
	UT_EXPECT(WIFSTOPPED(st));
	UT_EQ(event_of(st), EVENT_EXIT);
	UT_EQ(pt(GETEVENTMSG, pid, 0, (long)&code), 0);
	UT_EQ(code, 9ul << 8);
	UT_EQ(pt(CONT, pid, 0, 0), 0);
	st = wait_status(pid);
	UT_EXPECT(WIFEXITED(st));
	UT_EQ(WEXITSTATUS(st), 9);
}

UTEST(seize_interrupt_and_listen_against_group_stop)
{
	pid_t pid = spawn_sleeper();
	UT_EQ(pt(SEIZE, pid, 0, 0), 0);
	/* Seizing stops nothing. */
	int st = -1;
	sleep_ms(20);
	UT_EQ(vx_wait4(pid, &st, WNOHANG, nullptr), 0);

	UT_EQ(pt(INTERRUPT, pid, 0, 0), 0);
	st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	UT_EQ(WSTOPSIG(st), SIGTRAP);
	UT_EQ(event_of(st), EVENT_STOP);
	UT_EQ(pt(CONT, pid, 0, 0), 0);

	/* A stop signal: first the signal stop, then the group stop as an event stop. */
	vx_kill(pid, SIGSTOP);
	st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	UT_EQ(WSTOPSIG(st), SIGSTOP);
	UT_EQ(event_of(st), 0);
	UT_EQ(pt(CONT, pid, 0, SIGSTOP), 0);
	st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	UT_EQ(WSTOPSIG(st), SIGSTOP);
	UT_EQ(event_of(st), EVENT_STOP);

	/* Listening, it stays stopped, and SIGCONT is reported as a new event stop. */
	UT_EQ(pt(LISTEN, pid, 0, 0), 0);
	sleep_ms(20);
	UT_EQ(vx_wait4(pid, &st, WNOHANG, nullptr), 0);
	vx_kill(pid, SIGCONT);
	st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	UT_EQ(event_of(st), EVENT_STOP);
	UT_EQ(WSTOPSIG(st), SIGTRAP);
	reap_killed(pid);
}

UTEST(listen_and_interrupt_need_a_seizing_tracer)
{
	pid_t pid = spawn_traceme(SIGUSR1, [] { return 0; });
	int st = wait_status(pid);
	UT_EXPECT(WIFSTOPPED(st));
	UT_EQ(pt(LISTEN, pid, 0, 0), -EIO);
	UT_EQ(pt(INTERRUPT, pid, 0, 0), -EIO);
	reap_killed(pid);
}

UTEST(tracer_exit_with_exitkill_kills_the_tracee)
{
	/* A middle process seizes a sleeper with kill-on-exit, then exits. */
	pid_t victim = spawn_sleeper();
	long mid = vx_fork();
	if (mid == 0)
		vx_exit(pt(SEIZE, victim, 0, 0x100000) == 0 ? 0 : 1);
	int st = wait_status((pid_t)mid);
	UT_EXPECT(WIFEXITED(st));
	UT_EQ(WEXITSTATUS(st), 0);
	st = wait_status(victim);
	UT_EXPECT(WIFSIGNALED(st));
	UT_EQ(WTERMSIG(st), SIGKILL);
}

UTEST(tracer_exit_without_exitkill_lets_the_tracee_run)
{
	pid_t victim = spawn_sleeper();
	long mid = vx_fork();
	if (mid == 0)
		vx_exit(pt(SEIZE, victim, 0, 0) == 0 ? 0 : 1);
	int st = wait_status((pid_t)mid);
	UT_EQ(WEXITSTATUS(st), 0);
	sleep_ms(20);
	UT_EQ(vx_wait4(victim, &st, WNOHANG, nullptr), 0);
	/* Untraced again: a new tracer may attach. */
	UT_EQ(pt(SEIZE, victim, 0, 0), 0);
	reap_killed(victim);
}

UTEST(zombie_left_by_an_exiting_tracer_goes_to_its_parent_or_is_released)
{
	struct row {
		const char *what;
		bool parent_ignores_sigchld;
		long want_wait;
	} rows[] = {
		{"parent collects it", false, 0},
		{"parent ignores SIGCHLD: released at once", true, -ECHILD},
	};
	for (const row &r : rows) {
		pid_t victim = spawn_sleeper();
		if (r.parent_ignores_sigchld)
			vx_signal(SIGCHLD, SIG_IGN, 0);
		/* The tracer kills its tracee and leaves without collecting it. */
		long mid = vx_fork();
		if (mid == 0) {
			if (pt(SEIZE, victim, 0, 0) != 0)
				vx_exit(1);
			vx_kill(victim, SIGKILL);
			sleep_ms(50);
			vx_exit(0);
		}
		int st = -1;
		long w = vx_wait4((pid_t)mid, &st, 0, nullptr);
		UT_EXPECT(r.parent_ignores_sigchld ? w == -ECHILD : (w == mid && WEXITSTATUS(st) == 0));
		st = -1;
		w = vx_wait4(victim, &st, 0, nullptr);
		if (r.want_wait == 0) {
			UT_EQ_ROW(r.what, w, victim);
			UT_EQ_ROW(r.what, WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL, true);
		} else {
			UT_EQ_ROW(r.what, w, r.want_wait);
		}
		vx_signal(SIGCHLD, SIG_DFL, 0);
	}
}

UTEST(access_check_weighs_ids_dumpability_and_privilege)
{
	/*
	 * A target drops to uid/gid 1000 (optionally undumpable); a tracer
	 * drops to the given ids (or stays privileged) and tries to seize it.
	 */
	struct row {
		const char *what;
		long tracer_uid;	/* -1: stays privileged */
		long target_uid;
		bool undumpable;
		long want;
	} rows[] = {
		{"same ids", 1000, 1000, false, 0},
		{"other ids", 1001, 1000, false, -EPERM},
		{"same ids, not dumpable", 1000, 1000, true, -EPERM},
		{"privileged tracer, other ids", -1, 1000, false, 0},
		{"privileged tracer, not dumpable", -1, 1000, true, 0},
	};
	for (const row &r : rows) {
		long target = vx_fork();
		if (target == 0) {
			vx_syscall(__NR_setresgid, r.target_uid, r.target_uid, r.target_uid, 0, 0, 0);
			vx_syscall(__NR_setresuid, r.target_uid, r.target_uid, r.target_uid, 0, 0, 0);
			/* A change of ids leaves a process undumpable; the row decides. */
			vx_syscall(__NR_prctl, 4 /* set dumpable */, r.undumpable ? 0 : 1, 0, 0, 0, 0);
			for (;;)
				sleep_ms(1000);
		}
		sleep_ms(20);
		long tracer = vx_fork();
		if (tracer == 0) {
			if (r.tracer_uid >= 0) {
				vx_syscall(__NR_setresgid, r.tracer_uid, r.tracer_uid, r.tracer_uid, 0, 0, 0);
				vx_syscall(__NR_setresuid, r.tracer_uid, r.tracer_uid, r.tracer_uid, 0, 0, 0);
			}
			long ret = pt(SEIZE, target, 0, 0);
			vx_exit(ret == 0 ? 0 : ret == -EPERM ? 1 : 2);
		}
		int st = wait_status((pid_t)tracer);
		UT_EQ_ROW(r.what, WEXITSTATUS(st), r.want == 0 ? 0 : 1);
		reap_killed((pid_t)target);
	}
}

int main(int argc, char **argv, char **)
{
	return utest_run("ptrace", argc, argv);
}
