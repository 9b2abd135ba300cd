// User processes: clone's flag rules, exit signals and thread-id stores,
// vfork, unshare, the identity calls with their saved-ID rules, process
// groups, priorities, host names, limits of another process, prctl and
// CPU affinity on the two CPUs.
#include "utest.h"
#include <uapi/prctl.h>
#include <uapi/resource.h>

namespace {

constexpr unsigned long CLONE_NEWNS = 0x00020000, CLONE_VFORK = 0x00004000,
			CLONE_NEWUTS = 0x04000000, CLONE_NEWIPC = 0x08000000, CLONE_NEWUSER = 0x10000000,
			CLONE_NEWPID = 0x20000000, CLONE_NEWNET = 0x40000000;
constexpr int WALL = 0x40000000, WCLONE = (int)0x80000000;
constexpr int RLIMIT_NOFILE_ = 5, RLIMIT_NPROC_ = 8, RLIMIT_NICE_ = 13;
constexpr int64_t MS = 1000000;
constexpr const char *probe = "/testbin/exec-probe";

long sys(long nr, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0)
{
	return vx_syscall(nr, a0, a1, a2, a3, a4, 0);
}

void sleep_ms(int64_t ms)
{
	struct timespec ts = vx_ns_ts(ms * MS);
	while (vx_nanosleep(&ts, &ts) == -EINTR)
		;
}

/* Runs fn in a forked child (privileged code that must not change this process); its exit status or -1. */
int in_child(int (*fn)(void *), void *arg = nullptr)
{
	int status = ut_in_child(fn, arg, 10000);
	return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The child's steps become its exit status: 0 when all hold, else the first failing step's number. */
#define STEP(n, cond) do { if (!(cond)) return (n); } while (0)

/* The id of a process that is gone: reaped, and not given out again so soon. */
long dead_pid()
{
	long pid = vx_fork();
	if (pid == 0)
		vx_exit(0);
	int status;
	vx_wait4((pid_t)pid, &status, 0, nullptr);
	return pid;
}

int drop_to(int uid)
{
	if (sys(__NR_setgroups, 0, 0) < 0 || sys(__NR_setresgid, uid, uid, uid) < 0 ||
	    sys(__NR_setresuid, uid, uid, uid) < 0)
		return -1;
	return 0;
}

} // namespace

UTEST(clone_refuses_inconsistent_flags_and_makes_nothing)
{
	const struct {
		const char *row;
		unsigned long flags;
		int error;
	} rows[] = {
		{"shared handlers without the space", CLONE_SIGHAND | SIGCHLD, EINVAL},
		{"a thread without shared handlers", CLONE_THREAD | CLONE_VM, EINVAL},
		{"new mount tree with a shared root", CLONE_NEWNS | CLONE_FS | SIGCHLD, EINVAL},
		{"new user namespace with a shared root", CLONE_NEWUSER | CLONE_FS | SIGCHLD, EINVAL},
		{"a thread in a new pid namespace", CLONE_NEWPID | CLONE_SIGHAND | CLONE_VM, EINVAL},
		{"no second UTS namespace", CLONE_NEWUTS | SIGCHLD, EINVAL},
		{"no second IPC namespace", CLONE_NEWIPC | SIGCHLD, EINVAL},
		{"no second network namespace", CLONE_NEWNET | SIGCHLD, EINVAL},
	};
	for (auto &r : rows) {
		long pid = sys(__NR_clone, (long)r.flags, 0, 0, 0, 0);
		if (pid == 0)
			vx_exit(0);	/* should not exist */
		UT_EQ_ROW(r.row, pid, -r.error);
	}
	/* Nothing was made: there is no child to wait for. */
	UT_EQ(vx_wait4(-1, nullptr, WNOHANG | WALL, nullptr), -ECHILD);
	/* Namespaces need the administrator capability, checked first. */
	auto unprivileged = [](void *) -> int {
		STEP(1, drop_to(1000) == 0);
		STEP(2, sys(__NR_clone, (long)(CLONE_NEWNS | SIGCHLD), 0, 0, 0, 0) == -EPERM);
		STEP(3, sys(__NR_unshare, (long)CLONE_NEWNS) == -EPERM);
		return 0;
	};
	UT_EQ(in_child(unprivileged), 0);
}

namespace {

constexpr size_t STACK = 16384;
alignas(16) char stacks[4][STACK];
volatile int signals_seen[_NSIG + 1];

void count_signal(int sig)
{
	signals_seen[sig] = signals_seen[sig] + 1;
}

int exit_with(void *arg)
{
	return (int)(long)arg;
}

} // namespace

UTEST(exit_signal_is_the_one_clone_named_and_threads_send_none)
{
	vx_signal(SIGUSR1, count_signal, 0);
	vx_signal(SIGCHLD, count_signal, 0);
	for (auto &s : signals_seen)
		s = 0;
	/* A process whose exit signal is SIGUSR1: only __WCLONE or __WALL waits for it. */
	long pid = vx_clone(exit_with, stacks[0] + STACK, SIGUSR1, (void *)5, nullptr, 0, nullptr);
	UT_EXPECT(pid > 0);
	int status = -1;
	sleep_ms(50);
	UT_EQ(vx_wait4((pid_t)pid, &status, 0, nullptr), -ECHILD);
	UT_EQ(vx_wait4((pid_t)pid, &status, WCLONE, nullptr), pid);
	UT_EQ(status, 5 << 8);
	UT_EQ(signals_seen[SIGUSR1], 1);
	UT_EQ(signals_seen[SIGCHLD], 0);
	/* Exit signal 0: nothing is sent, and __WALL reaps it. */
	pid = vx_clone(exit_with, stacks[0] + STACK, 0, (void *)6, nullptr, 0, nullptr);
	UT_EXPECT(pid > 0);
	UT_EQ(vx_wait4((pid_t)pid, &status, WALL, nullptr), pid);
	UT_EQ(status, 6 << 8);
	/* A thread sends nothing to anyone, whatever the flags name, and is not a child to wait for. */
	static volatile int ctid = 1;
	unsigned long thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			       CLONE_CHILD_CLEARTID;
	long tid = vx_clone(exit_with, stacks[1] + STACK, thread | SIGUSR1, (void *)7, nullptr, 0, (int *)&ctid);
	UT_EXPECT(tid > 0);
	for (int i = 0; i < 1000 && ctid != 0; i++)
		sleep_ms(2);
	UT_EQ(ctid, 0);
	UT_EQ(vx_wait4((pid_t)tid, &status, WALL | WNOHANG, nullptr), -ECHILD);
	sleep_ms(20);
	UT_EQ(signals_seen[SIGUSR1], 1);
	UT_EQ(signals_seen[SIGCHLD], 0);
	vx_signal(SIGUSR1, SIG_DFL, 0);
	vx_signal(SIGCHLD, SIG_DFL, 0);
}

namespace {

volatile int parent_tid_word, child_tid_word, tid_seen_by_child, set_tid_result;

int report_tid(void *)
{
	tid_seen_by_child = child_tid_word;
	set_tid_result = (int)sys(__NR_set_tid_address, (long)&child_tid_word);
	return 0;
}

int forked_sees_its_tid(void *)
{
	/* A copy of the space: the store went to the child's copy only. */
	return child_tid_word == vx_getpid() ? 0 : 1;
}

} // namespace

UTEST(thread_id_stores_land_where_the_flags_say)
{
	parent_tid_word = 0;
	child_tid_word = 1;	/* replaced by the id before the thread runs, cleared when it ends */
	unsigned long thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			       CLONE_PARENT_SETTID | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID;
	long tid = vx_clone(report_tid, stacks[0] + STACK, thread, nullptr, (int *)&parent_tid_word, 0,
			    (int *)&child_tid_word);
	UT_EXPECT(tid > 0);
	for (int i = 0; i < 1000 && child_tid_word != 0; i++)
		sleep_ms(2);
	UT_EQ(parent_tid_word, tid);
	UT_EQ(tid_seen_by_child, tid);	/* the child's word held its id before it ran */
	UT_EQ(set_tid_result, tid);	/* set_tid_address answers the caller's id */
	UT_EQ(child_tid_word, 0);	/* cleared at exit */

	/* A forked child's store goes to its own copy; the parent's word stays as it was. */
	child_tid_word = 0;
	long pid = vx_clone(forked_sees_its_tid, stacks[1] + STACK, SIGCHLD | CLONE_CHILD_SETTID, nullptr, nullptr, 0,
			    (int *)&child_tid_word);
	UT_EXPECT(pid > 0);
	int status = -1;
	UT_EQ(vx_wait4((pid_t)pid, &status, 0, nullptr), pid);
	UT_EQ(status, 0);
	UT_EQ(child_tid_word, 0);
	/* set_tid_address on this thread answers its id. */
	UT_EQ(sys(__NR_set_tid_address, 0), vx_gettid());
}

namespace {

char *vfork_argv[] = {(char *)"p", (char *)"sleep", (char *)"300", nullptr};
char *vfork_envp[] = {nullptr};
struct timespec vfork_nap = {0, 150 * 1000 * 1000};

/*
 * vfork: the child borrows this stack until it execs or exits, so it only
 * calls and never returns.
 */
__attribute__((noinline)) long vfork_then_exec()
{
	long pid = sys(__NR_clone, (long)(CLONE_VM | CLONE_VFORK | SIGCHLD), 0, 0, 0, 0);
	if (pid == 0) {
		vx_execve(probe, vfork_argv, vfork_envp);
		vx_exit(127);
	}
	return pid;
}

__attribute__((noinline)) long vfork_then_exit()
{
	long pid = sys(__NR_clone, (long)(CLONE_VM | CLONE_VFORK | SIGCHLD), 0, 0, 0, 0);
	if (pid == 0) {
		vx_nanosleep(&vfork_nap, nullptr);
		vx_exit(7);
	}
	return pid;
}

} // namespace

UTEST(vfork_parent_waits_until_the_child_execs_or_exits)
{
	int64_t t0 = vx_now_ns();
	long pid = vfork_then_exit();
	int64_t waited = vx_now_ns() - t0;
	UT_EXPECT(pid > 0);
	UT_EXPECT(waited >= 150 * MS);	/* held through the child's sleep */
	int status = -1;
	UT_EQ(vx_wait4((pid_t)pid, &status, 0, nullptr), pid);
	UT_EQ(status, 7 << 8);

	t0 = vx_now_ns();
	pid = vfork_then_exec();
	waited = vx_now_ns() - t0;
	UT_EXPECT(pid > 0);
	UT_EXPECT(waited < 250 * MS);	/* released at the exec, before the new program's sleep ends */
	UT_EQ(vx_wait4((pid_t)pid, &status, WNOHANG, nullptr), 0);
	UT_EQ(vx_wait4((pid_t)pid, &status, 0, nullptr), pid);
	UT_EQ(status, 0);
}

namespace {

int shared_fd;

int close_after_unshare(void *arg)
{
	if (arg && sys(__NR_unshare, (long)CLONE_FILES) != 0)
		return 1;
	return vx_close(shared_fd) == 0 ? 0 : 2;
}

int two_threads_unshare(void *)
{
	/* With a second thread sharing the space, splitting it off is refused. */
	static volatile int ctid;
	ctid = 1;
	auto idle = [](void *) -> int {
		sleep_ms(200);
		return 0;
	};
	unsigned long thread = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			       CLONE_CHILD_CLEARTID;
	STEP(1, vx_clone(idle, stacks[2] + STACK, thread, nullptr, nullptr, 0, (int *)&ctid) > 0);
	STEP(2, sys(__NR_unshare, (long)CLONE_VM) == -EINVAL);
	STEP(3, sys(__NR_unshare, (long)CLONE_THREAD) == -EINVAL);
	STEP(4, sys(__NR_unshare, (long)CLONE_SIGHAND) == -EINVAL);
	STEP(5, sys(__NR_unshare, (long)(CLONE_FS | CLONE_FILES)) == 0);
	while (ctid)
		sleep_ms(5);
	return 0;
}

int private_mounts(void *)
{
	STEP(1, sys(__NR_unshare, (long)CLONE_NEWNS) == 0);
	STEP(2, sys(__NR_mount, (long)"tmpfs", (long)"/tmp/ns-point", (long)"tmpfs", 0, 0) == 0);
	long fd = vx_open("/tmp/ns-point/only-here", O_WRONLY | O_CREAT, 0600);
	STEP(3, fd >= 0);
	vx_close((int)fd);
	return 0;
}

} // namespace

UTEST(unshare_splits_off_what_it_names)
{
	const struct {
		const char *row;
		unsigned long flags;
		int error;
	} rows[] = {
		{"nothing", 0, 0},
		{"file-system context", CLONE_FS, 0},
		{"descriptor table", CLONE_FILES, 0},
		{"space of a single thread", CLONE_VM, 0},
		{"handlers of a single thread", CLONE_SIGHAND, 0},
		{"thread group of one", CLONE_THREAD, 0},
		{"System V undo state", CLONE_SYSVSEM, 0},
		{"UTS namespace", CLONE_NEWUTS, EINVAL},
		{"IPC namespace", CLONE_NEWIPC, EINVAL},
		{"pid namespace", CLONE_NEWPID, EINVAL},
		{"network namespace", CLONE_NEWNET, EINVAL},
		{"user namespace", CLONE_NEWUSER, EINVAL},
		{"a flag unshare does not know", CLONE_VFORK, EINVAL},
		{"exit signal bits", SIGCHLD, EINVAL},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, sys(__NR_unshare, (long)r.flags), -r.error);

	/* A child sharing the table closes a descriptor for both; after unsharing, only for itself. */
	shared_fd = (int)vx_open("/dev/null", O_RDONLY, 0);
	long pid = vx_clone(close_after_unshare, stacks[0] + STACK, CLONE_FILES | SIGCHLD, (void *)1, nullptr, 0,
			    nullptr);
	int status = -1;
	UT_EQ(vx_wait4((pid_t)pid, &status, 0, nullptr), pid);
	UT_EQ(status, 0);
	UT_EQ(vx_close(shared_fd), 0);	/* still open here */
	shared_fd = (int)vx_open("/dev/null", O_RDONLY, 0);
	pid = vx_clone(close_after_unshare, stacks[0] + STACK, CLONE_FILES | SIGCHLD, nullptr, nullptr, 0, nullptr);
	UT_EQ(vx_wait4((pid_t)pid, &status, 0, nullptr), pid);
	UT_EQ(status, 0);
	UT_EQ(vx_close(shared_fd), -EBADF);	/* the shared table lost it */

	UT_EQ(in_child(two_threads_unshare), 0);

	/* A mount made after unsharing the mount namespace is not seen here. */
	sys(__NR_mkdir, (long)"/tmp/ns-point", 0755);
	UT_EQ(in_child(private_mounts), 0);
	UT_EQ(vx_open("/tmp/ns-point/only-here", O_RDONLY, 0), -ENOENT);
	sys(__NR_rmdir, (long)"/tmp/ns-point");
}

namespace {

struct ids {
	unsigned r, e, s;
};

ids uids()
{
	ids v = {~0u, ~0u, ~0u};
	sys(__NR_getresuid, (long)&v.r, (long)&v.e, (long)&v.s);
	return v;
}

int saved_id_rules(void *)
{
	/* Step numbers are the rows: the failing one is the child's exit status. */
	const struct {
		long nr;
		long a0, a1, a2;
		long result;
		ids after;
	} steps[] = {
		{__NR_setresuid, 1000, 1001, 1002, 0, {1000, 1001, 1002}},
		{__NR_setuid, 1002, 0, 0, 0, {1000, 1002, 1002}},	/* to the saved id: the effective only */
		{__NR_setuid, 1001, 0, 0, -EPERM, {1000, 1002, 1002}},	/* 1001 is none of them now */
		{__NR_setreuid, -1, 1000, 0, 0, {1000, 1000, 1002}},	/* to the real id: saved kept */
		{__NR_setreuid, -1, 1002, 0, 0, {1000, 1002, 1002}},	/* to another: saved follows */
		{__NR_setreuid, 1002, 1000, 0, 0, {1002, 1000, 1000}},	/* real changed: saved = new effective */
		{__NR_setuid, -1, 0, 0, -EINVAL, {1002, 1000, 1000}},
		{__NR_setreuid, -1, -1, 0, 0, {1002, 1000, 1000}},
		{__NR_setresuid, 0, -1, -1, -EPERM, {1002, 1000, 1000}},
		{__NR_setresuid, -1, 1002, -1, 0, {1002, 1002, 1000}},
	};
	int n = 1;
	for (auto &s : steps) {
		long r = sys(s.nr, s.a0, s.a1, s.a2);
		ids now = uids();
		if (r != s.result || now.r != s.after.r || now.e != s.after.e || now.s != s.after.s) {
			vx_printf("utest:   step %d: %ld -> %u,%u,%u\n", n, r, now.r, now.e, now.s);
			return n;
		}
		n++;
	}
	/* setfsuid answers the old value every time; -1 only asks. */
	STEP(50, sys(__NR_setfsuid, -1) == 1002);
	STEP(51, sys(__NR_setfsuid, 1000) == 1002);	/* the saved id is allowed */
	STEP(52, sys(__NR_setfsuid, -1) == 1000);
	STEP(53, sys(__NR_setfsuid, 4242) == 1000);	/* not allowed: unchanged */
	STEP(54, sys(__NR_setfsuid, -1) == 1000);
	return 0;
}

int root_keeps_what_it_may_regain(void *)
{
	/* Leaving uid 0 only as the effective id keeps the way back. */
	STEP(1, sys(__NR_setresuid, -1, 1000, -1) == 0);
	ids v = uids();
	STEP(2, v.r == 0 && v.e == 1000 && v.s == 0);
	STEP(3, sys(__NR_setuid, 0) == 0);
	v = uids();
	STEP(4, v.r == 0 && v.e == 0 && v.s == 0);
	/* Privileged setuid sets all three. */
	STEP(5, sys(__NR_setuid, 1500) == 0);
	v = uids();
	STEP(6, v.r == 1500 && v.e == 1500 && v.s == 1500);
	STEP(7, sys(__NR_setuid, 0) == -EPERM);
	return 0;
}

} // namespace

UTEST(set_user_id_calls_follow_the_saved_id_rules)
{
	UT_EQ(in_child(saved_id_rules), 0);
	UT_EQ(in_child(root_keeps_what_it_may_regain), 0);
}

namespace {

int session_leader_cannot_move(void *)
{
	STEP(1, sys(__NR_setsid) == vx_getpid());
	STEP(2, vx_setpgid(0, 0) == -EPERM);
	return 0;
}

int wait_for_byte(int fd)
{
	char c;
	return vx_read(fd, &c, 1) == 1 ? 0 : 1;
}

} // namespace

UTEST(setpgid_refuses_what_it_may_not_move)
{
	const struct {
		const char *row;
		int pid, pgid;
		int error;
	} rows[] = {
		{"negative group", 0, -1, EINVAL},
		{"no such process", 999999 % 32768 + 1, 0, ESRCH},
		{"process one: not a child", 1, 1, ESRCH},
		{"a group that does not exist", 0, 32000, EPERM},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, vx_setpgid(r.pid, r.pgid), -r.error);

	UT_EQ(in_child(session_leader_cannot_move), 0);

	/* A child that ran a program may no longer be moved. */
	int fds[2];
	UT_EQ(vx_pipe2(fds, 0), 0);
	long pid = vx_fork();
	if (pid == 0) {
		char *argv[] = {(char *)"p", (char *)"sleep", (char *)"300", nullptr};
		char *envp[] = {nullptr};
		vx_execve(probe, argv, envp);
		vx_exit(127);
	}
	long err = 0;
	for (int i = 0; i < 200 && (err = vx_setpgid((pid_t)pid, (pid_t)pid)) == 0; i++)
		sleep_ms(2);
	UT_EQ(err, -EACCES);
	int status;
	vx_wait4((pid_t)pid, &status, 0, nullptr);

	/* A child in another session may not be moved, nor may this process join a group of that session. */
	pid = vx_fork();
	if (pid == 0) {
		vx_close(fds[1]);
		if (sys(__NR_setsid) < 0)
			vx_exit(1);
		vx_exit(wait_for_byte(fds[0]));
	}
	long sid = -1;
	for (int i = 0; i < 500 && (sid = sys(__NR_getsid, (long)pid)) != pid; i++)
		sleep_ms(2);
	UT_EQ(sid, pid);
	UT_EQ(vx_setpgid((pid_t)pid, (pid_t)pid), -EPERM);
	UT_EQ(vx_setpgid(0, (pid_t)pid), -EPERM);
	vx_write(fds[1], "x", 1);
	vx_wait4((pid_t)pid, &status, 0, nullptr);
	UT_EQ(status, 0);
	vx_close(fds[0]);
	vx_close(fds[1]);
}

namespace {

int priorities_span_1_to_40(void *)
{
	/* getpriority answers 20 - nice, so that no answer looks like an error. */
	for (int nice = -20; nice <= 19; nice++) {
		STEP(1, sys(__NR_setpriority, PRIO_PROCESS, 0, nice) == 0);
		STEP(2, sys(__NR_getpriority, PRIO_PROCESS, 0) == 20 - nice);
	}
	STEP(3, sys(__NR_setpriority, PRIO_PROCESS, 0, 100) == 0);	/* clamped to 19 */
	STEP(4, sys(__NR_getpriority, PRIO_PROCESS, 0) == 1);
	STEP(5, sys(__NR_setpriority, PRIO_PROCESS, 0, -100) == 0);	/* clamped to -20 */
	STEP(6, sys(__NR_getpriority, PRIO_PROCESS, 0) == 40);
	STEP(7, sys(__NR_setpriority, 3, 0, 0) == -EINVAL);
	/* nice() moves by its increment, clamped likewise. */
	STEP(8, sys(__NR_nice, 10) == 0);
	STEP(9, sys(__NR_getpriority, PRIO_PROCESS, 0) == 30);
	STEP(10, sys(__NR_nice, 100) == 0);
	STEP(11, sys(__NR_getpriority, PRIO_PROCESS, 0) == 1);
	/* Without privilege, upwards only as far as the nice limit allows: 25 is nice -5. */
	struct user_rlimit lim = {25, 25};
	STEP(12, sys(__NR_setrlimit, RLIMIT_NICE_, (long)&lim) == 0);
	STEP(13, drop_to(1000) == 0);
	STEP(14, sys(__NR_setpriority, PRIO_PROCESS, 0, -6) == -EACCES);
	STEP(15, sys(__NR_getpriority, PRIO_PROCESS, 0) == 1);
	STEP(16, sys(__NR_setpriority, PRIO_PROCESS, 0, -5) == 0);
	STEP(17, sys(__NR_getpriority, PRIO_PROCESS, 0) == 25);
	STEP(18, sys(__NR_nice, -1) == -EPERM);
	STEP(19, sys(__NR_nice, 1) == 0);
	STEP(20, sys(__NR_getpriority, PRIO_PROCESS, 0) == 24);
	STEP(21, sys(__NR_setpriority, PRIO_PROCESS, 1, 0) == -EPERM);	/* another user's process */
	return 0;
}

} // namespace

UTEST(priorities_run_from_1_to_40)
{
	UT_EQ(in_child(priorities_span_1_to_40), 0);
}

namespace {

struct utsname {
	char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};

int host_names(void *)
{
	char name[66];
	memset(name, 'h', sizeof(name));
	STEP(1, sys(__NR_sethostname, (long)name, 64) == 0);
	struct utsname u;
	STEP(2, sys(__NR_uname, (long)&u) == 0);
	STEP(3, vx_strlen(u.nodename) == 64 && u.nodename[0] == 'h');
	STEP(4, sys(__NR_sethostname, (long)name, 65) == -EINVAL);
	STEP(5, sys(__NR_setdomainname, (long)name, 64) == 0);
	STEP(6, sys(__NR_setdomainname, (long)name, 65) == -EINVAL);
	STEP(7, sys(__NR_sethostname, (long)"box", 3) == 0);
	STEP(8, sys(__NR_uname, (long)&u) == 0 && !vx_strcmp(u.nodename, "box"));
	STEP(9, drop_to(1000) == 0);
	STEP(10, sys(__NR_sethostname, (long)"other", 5) == -EPERM);
	return 0;
}

} // namespace

UTEST(host_name_takes_64_bytes_and_refuses_65)
{
	struct utsname before;
	UT_EQ(sys(__NR_uname, (long)&before), 0);
	UT_EQ(in_child(host_names), 0);
	/* The name is the machine's, not the child's: put it back. */
	UT_EQ(sys(__NR_sethostname, (long)before.nodename, (long)vx_strlen(before.nodename)), 0);
	UT_EQ(sys(__NR_setdomainname, (long)before.domainname, (long)vx_strlen(before.domainname)), 0);
}

namespace {

int wait_then_check_nofile(void *arg)
{
	int fd = (int)(long)arg;
	if (wait_for_byte(fd))
		return 1;
	struct user_rlimit lim;
	sys(__NR_getrlimit, RLIMIT_NOFILE_, (long)&lim);
	return lim.rlim_cur == 17 && lim.rlim_max == 33 ? 0 : 2;
}

int other_users_limits(void *arg)
{
	long target = (long)arg;
	STEP(1, drop_to(2000) == 0);
	struct rlimit64 got;
	STEP(2, sys(__NR_prlimit64, target, RLIMIT_NOFILE_, 0, (long)&got) == -EPERM);
	return 0;
}

int nproc_limit_at_fork(void *)
{
	/* One process of this user (this one) and a limit of one: fork is refused. */
	struct user_rlimit lim = {1, 1};
	STEP(1, sys(__NR_setrlimit, RLIMIT_NPROC_, (long)&lim) == 0);
	STEP(2, drop_to(3000) == 0);
	STEP(3, vx_fork() == -EAGAIN);
	return 0;
}

} // namespace

UTEST(prlimit64_reads_and_sets_another_processs_limits)
{
	int fds[2];
	UT_EQ(vx_pipe2(fds, 0), 0);
	long pid = vx_fork();
	if (pid == 0) {
		vx_close(fds[1]);
		vx_exit(wait_then_check_nofile((void *)(long)fds[0]));
	}
	vx_close(fds[0]);
	struct rlimit64 want = {17, 33}, old = {0, 0}, got = {0, 0};
	UT_EQ(sys(__NR_prlimit64, pid, RLIMIT_NOFILE_, (long)&want, (long)&old), 0);
	UT_EXPECT(old.rlim_cur > 17);
	UT_EQ(sys(__NR_prlimit64, pid, RLIMIT_NOFILE_, 0, (long)&got), 0);
	UT_EQ(got.rlim_cur, 17);
	UT_EQ(got.rlim_max, 33);
	vx_write(fds[1], "x", 1);
	int status = -1;
	vx_wait4((pid_t)pid, &status, 0, nullptr);
	UT_EQ(status, 0);
	vx_close(fds[1]);

	const struct {
		const char *row;
		uint64_t cur, max;
		int error;
		uint64_t got_cur, got_max;
	} rows[] = {
		{"2^32 is unlimited", 1ull << 32, 1ull << 32, 0, ~0ull, ~0ull},
		{"0x80000000 is unlimited, not a limit above it", 0x80000000ull, 0xfffffffeull, 0, ~0ull, ~0ull},
		{"0x7fffffff is unlimited", 0x7fffffffull, ~0ull, 0, ~0ull, ~0ull},
		{"a finite pair", 100, 200, 0, 100, 200},
		{"soft above hard", 300, 200, EINVAL, 100, 200},
	};
	/* On the core-dump limit, which nothing here depends on. */
	constexpr int RLIMIT_CORE_ = 4;
	struct rlimit64 saved;
	UT_EQ(sys(__NR_prlimit64, 0, RLIMIT_CORE_, 0, (long)&saved), 0);
	for (auto &r : rows) {
		struct rlimit64 v = {r.cur, r.max};
		UT_EQ_ROW(r.row, sys(__NR_prlimit64, 0, RLIMIT_CORE_, (long)&v, 0), -r.error);
		UT_EQ_ROW(r.row, sys(__NR_prlimit64, 0, RLIMIT_CORE_, 0, (long)&got), 0);
		UT_EQ_ROW(r.row, got.rlim_cur, r.got_cur);
		UT_EQ_ROW(r.row, got.rlim_max, r.got_max);
	}
	UT_EQ(sys(__NR_prlimit64, 0, RLIMIT_CORE_, (long)&saved, 0), 0);
	UT_EQ(sys(__NR_prlimit64, 0, 64, 0, (long)&got), -EINVAL);
	UT_EQ(sys(__NR_prlimit64, dead_pid(), RLIMIT_NOFILE_, 0, (long)&got), -ESRCH);
	UT_EQ(in_child(other_users_limits, (void *)(long)vx_getpid()), 0);
	UT_EQ(in_child(nproc_limit_at_fork), 0);
}

namespace {

int prctl_table(void *)
{
	const struct {
		int option;
		long a2, a3, a4, a5;
		long result;
	} rows[] = {
		{PR_SET_PDEATHSIG, 129, 0, 0, 0, -EINVAL},
		{PR_SET_PDEATHSIG, SIGUSR2, 0, 0, 0, 0},
		{PR_GET_DUMPABLE, 0, 0, 0, 0, 1},
		{PR_SET_DUMPABLE, 2, 0, 0, 0, -EINVAL},
		{PR_SET_DUMPABLE, 0, 0, 0, 0, 0},
		{PR_GET_DUMPABLE, 0, 0, 0, 0, 0},
		{PR_GET_KEEPCAPS, 0, 0, 0, 0, 0},
		{PR_SET_KEEPCAPS, 2, 0, 0, 0, -EINVAL},
		{PR_SET_KEEPCAPS, 1, 0, 0, 0, 0},
		{PR_GET_KEEPCAPS, 0, 0, 0, 0, 1},
		{PR_GET_TIMING, 0, 0, 0, 0, 0},
		{PR_SET_TIMING, 1, 0, 0, 0, -EINVAL},
		{PR_SET_TIMING, 0, 0, 0, 0, 0},
		{PR_CAPBSET_READ, 38, 0, 0, 0, -EINVAL},
		{PR_CAPBSET_READ, 6, 0, 0, 0, 1},
		{PR_CAPBSET_DROP, 6, 0, 0, 0, 0},
		{PR_CAPBSET_READ, 6, 0, 0, 0, 0},
		{PR_GET_SECUREBITS, 0, 0, 0, 0, 0x10},	/* keep-caps, set above */
		{PR_SET_SECUREBITS, 0x40, 0, 0, 0, -EPERM},	/* outside the known bits */
		{PR_SET_TIMERSLACK, 123456, 0, 0, 0, 0},
		{PR_GET_TIMERSLACK, 0, 0, 0, 0, 123456},
		{PR_MCE_KILL_GET, 0, 0, 0, 0, PR_MCE_KILL_DEFAULT},
		{PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY, 0, 0, 0},
		{PR_MCE_KILL_GET, 0, 0, 0, 0, PR_MCE_KILL_EARLY},
		{PR_MCE_KILL, PR_MCE_KILL_CLEAR, 1, 0, 0, -EINVAL},
		{PR_MCE_KILL, 7, 0, 0, 0, -EINVAL},
		{PR_MCE_KILL_GET, 1, 0, 0, 0, -EINVAL},
		{PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0, 0},
		{PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0, 0},
		{PR_SET_NO_NEW_PRIVS, 1, 1, 0, 0, -EINVAL},
		{PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0, 0},
		{PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0, 1},
		{PR_GET_NO_NEW_PRIVS, 1, 0, 0, 0, -EINVAL},
		{PR_GET_THP_DISABLE, 0, 0, 0, 0, 0},
		{PR_SET_THP_DISABLE, 1, 0, 0, 0, 0},
		{PR_GET_THP_DISABLE, 0, 0, 0, 0, 1},
		{PR_SET_THP_DISABLE, 1, 1, 0, 0, -EINVAL},
		{9999, 0, 0, 0, 0, -EINVAL},
	};
	int n = 1;
	for (auto &r : rows) {
		long got = sys(__NR_prctl, r.option, r.a2, r.a3, r.a4, r.a5);
		if (got != r.result) {
			vx_printf("utest:   prctl row %d (option %d): %ld, expected %ld\n", n, r.option, got, r.result);
			return n;
		}
		n++;
	}
	/* The words and names the table cannot show. */
	int word = -1;
	STEP(100, sys(__NR_prctl, PR_GET_PDEATHSIG, (long)&word) == 0 && word == SIGUSR2);
	STEP(101, sys(__NR_prctl, PR_GET_CHILD_SUBREAPER, (long)&word) == 0 && word == 1);
	STEP(102, sys(__NR_prctl, PR_SET_NAME, (long)"a-name-longer-than-fifteen") == 0);
	char name[17];
	memset(name, 'x', sizeof(name));
	STEP(103, sys(__NR_prctl, PR_GET_NAME, (long)name) == 0);
	STEP(104, !vx_strcmp(name, "a-name-longer-t"));
	STEP(105, sys(__NR_prctl, PR_GET_PDEATHSIG, 0x80000000) == -EFAULT);
	return 0;
}

} // namespace

UTEST(prctl_options_answer_as_their_table_says)
{
	UT_EQ(in_child(prctl_table), 0);
}

namespace {

int run_on_each_cpu(void *)
{
	unsigned mask = 0;
	STEP(1, sys(__NR_sched_getaffinity, 0, 4, (long)&mask) == 4);
	STEP(2, mask == 3);
	for (unsigned cpu = 0; cpu < 2; cpu++) {
		unsigned one = 1u << cpu;
		STEP(3, sys(__NR_sched_setaffinity, 0, 4, (long)&one) == 0);
		unsigned now = 9;
		STEP(4, sys(__NR_getcpu, (long)&now, 0, 0) == 0);
		STEP(5, now == cpu);
		STEP(6, sys(__NR_sched_getaffinity, 0, 4, (long)&mask) == 4 && mask == one);
	}
	unsigned none = 0, absent = 4, both_and_more = 0xff;
	STEP(7, sys(__NR_sched_setaffinity, 0, 4, (long)&none) == -EINVAL);
	STEP(8, sys(__NR_sched_setaffinity, 0, 4, (long)&absent) == -EINVAL);
	STEP(9, sys(__NR_sched_setaffinity, 0, 4, (long)&both_and_more) == 0);	/* cut to the CPUs there are */
	STEP(10, sys(__NR_sched_getaffinity, 0, 4, (long)&mask) == 4 && mask == 3);
	STEP(11, sys(__NR_sched_getaffinity, 0, 2, (long)&mask) == -EINVAL);	/* not a whole word */
	STEP(12, sys(__NR_sched_getaffinity, 0, 0, (long)&mask) == -EINVAL);
	STEP(13, sys(__NR_sched_setaffinity, dead_pid(), 4, (long)&both_and_more) == -ESRCH);
	/* Another user's process: not without the nice capability. */
	STEP(14, drop_to(1000) == 0);
	STEP(15, sys(__NR_sched_setaffinity, 1, 4, (long)&both_and_more) == -EPERM);
	return 0;
}

} // namespace

UTEST(affinity_masks_place_the_task_on_either_cpu)
{
	UT_EQ(in_child(run_on_each_cpu), 0);
}

namespace {

/* A process of user 1000 that waits on fd; with keep_caps it keeps root's permitted set. */
long user_1000_waiting(int fd, bool keep_caps)
{
	long pid = vx_fork();
	if (pid == 0) {
		if (keep_caps && sys(__NR_prctl, PR_SET_KEEPCAPS, 1) != 0)
			vx_exit(1);
		if (drop_to(1000) != 0)
			vx_exit(2);
		vx_exit(wait_for_byte(fd));
	}
	return pid;
}

int scheduling_a_more_capable_process(void *)
{
	int fds[2];
	STEP(1, vx_pipe2(fds, 0) == 0);
	long plain = user_1000_waiting(fds[0], false), capable = user_1000_waiting(fds[0], true);
	STEP(2, plain > 0 && capable > 0);
	sleep_ms(50);
	STEP(3, drop_to(1000) == 0);
	/* Same owner either way; only the one holding no more than this process may be changed. */
	unsigned mask = 1;
	int param = 0;
	STEP(4, sys(__NR_setpriority, PRIO_PROCESS, plain, 5) == 0);
	STEP(5, sys(__NR_sched_setaffinity, plain, 4, (long)&mask) == 0);
	STEP(6, sys(__NR_sched_setscheduler, plain, 0, (long)&param) == 0);
	STEP(7, sys(__NR_setpriority, PRIO_PROCESS, capable, 5) == -EPERM);
	STEP(8, sys(__NR_sched_setaffinity, capable, 4, (long)&mask) == -EPERM);
	STEP(9, sys(__NR_sched_setscheduler, capable, 0, (long)&param) == -EPERM);
	STEP(10, sys(__NR_sched_setparam, capable, (long)&param) == -EPERM);
	vx_write(fds[1], "xx", 2);
	int status;
	vx_wait4((pid_t)plain, &status, 0, nullptr);
	STEP(11, status == 0);
	vx_wait4((pid_t)capable, &status, 0, nullptr);
	STEP(12, status == 0);
	return 0;
}

} // namespace

UTEST(scheduling_changes_need_the_targets_capabilities_to_be_the_callers)
{
	UT_EQ(in_child(scheduling_a_more_capable_process), 0);
}

namespace {

struct user_rusage {
	struct user_timeval utime, stime;
	int32_t rest[14];
};

int64_t cpu_ms(const user_rusage &ru)
{
	return (int64_t)(ru.utime.tv_sec + ru.stime.tv_sec) * 1000 + (ru.utime.tv_usec + ru.stime.tv_usec) / 1000;
}

int spin_then_exit(void *)
{
	vx_spin_ns(CLOCK_PROCESS_CPUTIME_ID, 80 * MS);
	return 0;
}

/* Spins itself, and waits for a child that spins too. */
int spin_with_a_spinning_child(void *)
{
	long pid = vx_fork();
	if (pid == 0)
		vx_exit(spin_then_exit(nullptr));
	int status;
	vx_wait4((pid_t)pid, &status, 0, nullptr);
	return spin_then_exit(nullptr);
}

} // namespace

UTEST(wait_reports_the_childs_usage_with_its_waited_for_children)
{
	struct user_rusage before, ru, after;
	UT_EQ(sys(__NR_getrusage, -1, (long)&before), 0);
	memset(&ru, 0, sizeof(ru));
	long pid = vx_fork();
	if (pid == 0)
		vx_exit(spin_with_a_spinning_child(nullptr));
	int status = -1;
	UT_EQ(vx_wait4((pid_t)pid, &status, 0, &ru), pid);
	UT_EQ(status, 0);
	/* Two spins of 80 ms: the child's own and its child's, less the clock's grain. */
	int64_t ms = cpu_ms(ru);
	if (ms < 140 || ms > 2000)
		vx_printf("utest:   wait4 reported %lld ms of CPU time\n", (long long)ms);
	UT_EXPECT(ms >= 140 && ms <= 2000);
	UT_EXPECT(ru.rest[0] > 0);	/* the largest resident set */
	/* And the waiter's children's sum grew by the same. */
	UT_EQ(sys(__NR_getrusage, -1, (long)&after), 0);
	int64_t grew = cpu_ms(after) - cpu_ms(before);
	if (grew < ms - 10 || grew > ms + 10)
		vx_printf("utest:   children's usage grew by %lld ms, wait4 said %lld\n", (long long)grew, (long long)ms);
	UT_EXPECT(grew >= ms - 10 && grew <= ms + 10);
	/* A stopped child reports its usage too, without being reaped. */
	pid = vx_fork();
	if (pid == 0) {
		spin_then_exit(nullptr);
		vx_kill(vx_getpid(), SIGSTOP);
		vx_exit(0);
	}
	memset(&ru, 0, sizeof(ru));
	UT_EQ(vx_wait4((pid_t)pid, &status, WUNTRACED, &ru), pid);
	UT_EXPECT(WIFSTOPPED(status));
	UT_EXPECT(cpu_ms(ru) >= 60);
	vx_kill((pid_t)pid, SIGCONT);
	UT_EQ(vx_wait4((pid_t)pid, &status, 0, nullptr), pid);
}

int main(int argc, char **argv, char **)
{
	return utest_run("process", argc, argv);
}
