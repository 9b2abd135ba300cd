// Program execution: what a new program finds on its stack, the argument
// limits, programs open for writing, exec from a thread that is not the
// group leader, ELF headers that must be refused (made on the host by
// elf_table.py), position-independent programs and interpreters, scripts
// with their arguments and their nesting limit, and set-user-ID and
// set-group-ID programs.
#include "utest.h"
#include <uapi/prctl.h>
#include <uapi/resource.h>

#ifndef RLIMIT_STACK
#define RLIMIT_STACK	3
#endif

namespace {

constexpr const char *probe = "/testbin/exec-probe";
constexpr const char *elf_dir = "/testbin/elf/";

long sys(long nr, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0)
{
	return vx_syscall(nr, a0, a1, a2, a3, 0, 0);
}

/* How a child ended: exec's error (positive), the program's exit status, or a signal. */
struct outcome {
	int exec_error;
	int exit_status;
	int signal;
};

constexpr int EXEC_FAILED = 100;	/* exit status base of a child whose exec returned */

outcome decode(int status)
{
	if (WIFSIGNALED(status))
		return {0, -1, WTERMSIG(status)};
	int code = WEXITSTATUS(status);
	if (code >= EXEC_FAILED)
		return {code - EXEC_FAILED, -1, 0};
	return {0, code, 0};
}

char *default_env[] = {(char *)"PATH=/bin", nullptr};

/*
 * Runs path in a child, first calling setup there (when given; a negative
 * result ends the child with status 99); its output up to size bytes goes
 * to out.  The wait status, or -errno.
 */
int run(const char *path, char *const argv[], char *const envp[], char *out, size_t size,
	void (*setup)(void *) = nullptr, void *arg = nullptr)
{
	int fds[2];
	long r = vx_pipe2(fds, O_CLOEXEC);
	if (r < 0)
		return (int)r;
	long pid = vx_fork();
	if (pid == 0) {
		vx_dup2(fds[1], 1);
		if (setup)
			setup(arg);
		long e = vx_execve(path, argv, envp);
		vx_exit(EXEC_FAILED + (int)-e);
	}
	vx_close(fds[1]);
	size_t len = 0;
	long n;
	while (out && len + 1 < size && (n = vx_read(fds[0], out + len, size - 1 - len)) > 0)
		len += (size_t)n;
	if (out)
		out[len] = 0;
	vx_close(fds[0]);
	if (pid < 0)
		return (int)pid;
	int status = 0;
	vx_wait4((pid_t)pid, &status, 0, nullptr);
	return status;
}

bool same_text(const char *row, const char *got, const char *want, int *failures)
{
	if (!vx_strcmp(got, want))
		return true;
	vx_printf("utest:   %s: printed\n%s\nutest:   expected\n%s\n", row, got, want);
	++*failures;
	return false;
}

/* A copy of the probe at path with the given mode, owner and group; 0 or -errno. */
long copy_probe(const char *path, int mode, int uid, int gid)
{
	vx_unlink(path);
	long in = vx_open(probe, O_RDONLY, 0);
	if (in < 0)
		return in;
	long out = vx_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0700);
	if (out < 0) {
		vx_close((int)in);
		return out;
	}
	static char buf[4096];
	long n, r = 0;
	while ((n = vx_read((int)in, buf, sizeof(buf))) > 0)
		if (vx_write((int)out, buf, (size_t)n) != n)
			r = -EIO;
	vx_close((int)in);
	vx_close((int)out);
	if (!r)
		r = sys(__NR_chown, (long)path, uid, gid);
	/* The mode last: a change of owner clears the set-id bits. */
	if (!r)
		r = sys(__NR_chmod, (long)path, mode);
	return r;
}

long write_file(const char *path, const char *text, int mode)
{
	vx_unlink(path);
	long fd = vx_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		return fd;
	size_t len = vx_strlen(text);
	long n = vx_write((int)fd, text, len);
	vx_close((int)fd);
	return n == (long)len ? 0 : -EIO;
}

} // namespace

UTEST(new_program_finds_its_arguments_environment_and_auxiliary_vector)
{
	char *argv[] = {(char *)"probe-name", (char *)"args", (char *)"", (char *)"two words", nullptr};
	char *envp[] = {(char *)"A=1", (char *)"EMPTY=", (char *)"LAST=x y", nullptr};
	static char out[2048];
	int status = run(probe, argv, envp, out, sizeof(out));
	UT_EQ(status, 0);
	same_text("args", out,
		  "argc=4\nargv=probe-name\nargv=args\nargv=\nargv=two words\n"
		  "env=A=1\nenv=EMPTY=\nenv=LAST=x y\nexecfn=/testbin/exec-probe\nchecks=passed\n", failures);
	/* No environment at all, and a relative name: the vector still ends and AT_EXECFN is the name given. */
	char *argv2[] = {(char *)"p", (char *)"args", nullptr};
	char *none[] = {nullptr};
	UT_EQ(sys(__NR_chdir, (long)"/testbin"), 0);
	status = run("./exec-probe", argv2, none, out, sizeof(out));
	UT_EQ(sys(__NR_chdir, (long)"/"), 0);
	UT_EQ(status, 0);
	same_text("no environment", out, "argc=2\nargv=p\nargv=args\nexecfn=./exec-probe\nchecks=passed\n", failures);
}

namespace {

constexpr size_t MAX_ARG_STRLEN = 32 * 4096;
constexpr size_t KIB = 1024;
char big[3][MAX_ARG_STRLEN + 1];

void set_stack_limit(void *arg)
{
	struct user_rlimit lim = {(uint32_t)(unsigned long)arg, (uint32_t)(unsigned long)arg};
	if (sys(__NR_setrlimit, RLIMIT_STACK, (long)&lim) < 0)
		vx_exit(99);
}

} // namespace

UTEST(arguments_beyond_the_string_and_stack_limits_give_e2big)
{
	const struct {
		const char *row;
		size_t stack_limit;
		int strings;
		size_t length;	/* of each string, without its NUL */
		int error;
	} rows[] = {
		{"one string of the largest length", 8192 * KIB, 1, MAX_ARG_STRLEN - 1, 0},
		{"one string a byte longer", 8192 * KIB, 1, MAX_ARG_STRLEN, E2BIG},
		{"200 KiB within a quarter of a 1 MiB stack", 1024 * KIB, 2, 100 * KIB, 0},
		{"300 KiB beyond a quarter of a 1 MiB stack", 1024 * KIB, 3, 100 * KIB, E2BIG},
		{"100 KiB above a quarter of a 256 KiB stack, below the 128 KiB floor", 256 * KIB, 1, 100 * KIB, 0},
		{"200 KiB above both", 256 * KIB, 2, 100 * KIB, E2BIG},
	};
	for (auto &r : rows) {
		char *argv[8] = {(char *)"p", (char *)"exit", (char *)"0"};
		for (int i = 0; i < r.strings; i++) {
			memset(big[i], 'a' + i, r.length);
			big[i][r.length] = 0;
			argv[3 + i] = big[i];
		}
		argv[3 + r.strings] = nullptr;
		outcome o = decode(run(probe, argv, default_env, nullptr, 0, set_stack_limit, (void *)r.stack_limit));
		UT_EQ_ROW(r.row, o.exec_error, r.error);
		if (!r.error)
			UT_EQ_ROW(r.row, o.exit_status, 0);
	}
}

UTEST(program_open_for_writing_cannot_run_and_a_running_one_cannot_be_opened_for_writing)
{
	constexpr const char *copy = "/tmp/probe-txt";
	UT_EQ(copy_probe(copy, 0755, 0, 0), 0);
	char *argv[] = {(char *)"p", (char *)"exit", (char *)"3", nullptr};
	long w = vx_open(copy, O_WRONLY, 0);
	UT_EXPECT(w >= 0);
	outcome o = decode(run(copy, argv, default_env, nullptr, 0));
	UT_EQ(o.exec_error, ETXTBSY);
	vx_close((int)w);
	o = decode(run(copy, argv, default_env, nullptr, 0));
	UT_EQ(o.exec_error, 0);
	UT_EQ(o.exit_status, 3);

	/* While it runs, writers are refused; readers are not.  The pipe's end closes at the exec. */
	int fds[2];
	UT_EQ(vx_pipe2(fds, O_CLOEXEC), 0);
	long pid = vx_fork();
	if (pid == 0) {
		char *sleeper[] = {(char *)"p", (char *)"sleep", (char *)"300", nullptr};
		vx_close(fds[0]);
		vx_execve(copy, sleeper, default_env);
		vx_exit(127);
	}
	vx_close(fds[1]);
	char c;
	UT_EQ(vx_read(fds[0], &c, 1), 0);
	vx_close(fds[0]);
	UT_EQ(vx_open(copy, O_WRONLY, 0), -ETXTBSY);
	long rd = vx_open(copy, O_RDONLY, 0);
	UT_EXPECT(rd >= 0);
	vx_close((int)rd);
	int status = -1;
	vx_wait4((pid_t)pid, &status, 0, nullptr);
	UT_EQ(status, 0);
	w = vx_open(copy, O_WRONLY, 0);
	UT_EXPECT(w >= 0);
	vx_close((int)w);
	vx_unlink(copy);
}

namespace {

constexpr size_t THREAD_STACK = 16384;
alignas(16) char thread_stack[THREAD_STACK];

int exec_from_thread(void *)
{
	char *argv[] = {(char *)"p", (char *)"pid", nullptr};
	long e = vx_execve(probe, argv, default_env);
	vx_exit_thread(EXEC_FAILED + (int)-e);
}

/* A process whose second thread runs the probe; the first only waits to be replaced. */
void exec_in_second_thread(void *)
{
	unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
	if (vx_clone(exec_from_thread, thread_stack + THREAD_STACK, flags, nullptr, nullptr, 0, nullptr) < 0)
		vx_exit(98);
	for (;;) {
		struct timespec ts = {1, 0};
		vx_nanosleep(&ts, nullptr);
	}
}

} // namespace

UTEST(exec_from_a_second_thread_keeps_the_process_id)
{
	int fds[2];
	UT_EQ(vx_pipe2(fds, 0), 0);
	long pid = vx_fork();
	if (pid == 0) {
		vx_dup2(fds[1], 1);
		vx_close(fds[0]);
		vx_close(fds[1]);
		exec_in_second_thread(nullptr);
	}
	vx_close(fds[1]);
	char out[128];
	long n = 0, got;
	while (n < (long)sizeof(out) - 1 && (got = vx_read(fds[0], out + n, sizeof(out) - 1 - n)) > 0)
		n += got;
	out[n] = 0;
	vx_close(fds[0]);
	int status = -1;
	UT_EQ(vx_wait4((pid_t)pid, &status, 0, nullptr), pid);
	UT_EQ(status, 0);
	char want[128];
	vx_snprintf(want, sizeof(want), "pid=%ld tid=%ld ppid=%ld\n", pid, pid, vx_getpid());
	same_text("non-leader exec", out, want, failures);
}

UTEST(elf_headers_are_checked_and_broken_ones_refused)
{
	const struct {
		const char *name;
		int error;	/* exec's error, or 0 */
		int status;	/* the program's exit status when it ran */
		int signal;	/* the signal that ended a child past the point of no return */
	} rows[] = {
		{"good", 0, 42, 0},
		{"good-dyn", 0, 42, 0},		/* position independent: placed at the base of such programs */
		{"uses-interp", 0, 43, 0},	/* its interpreter runs first (and here, only) */
		{"bad-magic-text", ENOEXEC, 0, 0},
		{"bad-type-rel", ENOEXEC, 0, 0},
		{"bad-machine", ENOEXEC, 0, 0},
		{"bad-class64", ENOEXEC, 0, 0},
		{"bad-abi-n32", ENOEXEC, 0, 0},
		{"bad-abi-eabi", ENOEXEC, 0, 0},
		{"bad-fp64", ENOEXEC, 0, 0},
		{"bad-phentsize", ENOEXEC, 0, 0},
		{"bad-phnum-zero", ENOEXEC, 0, 0},
		{"bad-phnum-huge", ENOEXEC, 0, 0},
		{"bad-phoff-past-end", ENOEXEC, 0, 0},
		{"interp-unterminated", ENOEXEC, 0, 0},
		{"interp-too-short", ENOEXEC, 0, 0},
		{"interp-missing", ENOENT, 0, 0},
		{"interp-not-elf", ELIBBAD, 0, 0},
		{"interp-wrong-machine", ELIBBAD, 0, 0},
		{"abiflags-too-short", EINVAL, 0, 0},
		/* Checked after the old image is gone: the process dies instead of returning. */
		{"load-in-kernel-space", 0, 0, SIGSEGV},
		{"load-filesz-above-memsz", 0, 0, SIGSEGV},
		{"entry-in-kernel-space", 0, 0, SIGSEGV},
	};
	for (auto &r : rows) {
		char path[64];
		vx_snprintf(path, sizeof(path), "%s%s", elf_dir, r.name);
		char *argv[] = {path, nullptr};
		outcome o = decode(run(path, argv, default_env, nullptr, 0));
		UT_EQ_ROW(r.name, o.exec_error, r.error);
		UT_EQ_ROW(r.name, o.signal, r.signal);
		if (!r.error && !r.signal)
			UT_EQ_ROW(r.name, o.exit_status, r.status);
	}
}

UTEST(scripts_get_their_interpreter_argument_and_nest_five_deep)
{
	UT_EQ(write_file("/tmp/s-plain", "#!/testbin/exec-probe args\n", 0755), 0);
	UT_EQ(write_file("/tmp/s-spaces", "#!  /testbin/exec-probe   args and more \t\nignored line\n", 0755), 0);
	UT_EQ(write_file("/tmp/s-noarg", "#!/testbin/exec-probe\n", 0755), 0);
	UT_EQ(write_file("/tmp/s-empty", "#!\n", 0755), 0);
	UT_EQ(write_file("/tmp/s-missing", "#!/tmp/no-such-interpreter\n", 0755), 0);
	char *argv[] = {(char *)"dropped", (char *)"x", (char *)"y z", nullptr};
	static char out[2048];
	int status = run("/tmp/s-plain", argv, default_env, out, sizeof(out));
	UT_EQ(status, 0);
	same_text("script with an argument", out,
		  "argc=5\nargv=/testbin/exec-probe\nargv=args\nargv=/tmp/s-plain\nargv=x\nargv=y z\n"
		  "env=PATH=/bin\nexecfn=/tmp/s-plain\nchecks=passed\n", failures);
	status = run("/tmp/s-spaces", argv, default_env, out, sizeof(out));
	UT_EQ(status, 0);
	same_text("the rest of the line is one argument", out,
		  "argc=5\nargv=/testbin/exec-probe\nargv=args and more\nargv=/tmp/s-spaces\nargv=x\nargv=y z\n"
		  "env=PATH=/bin\nexecfn=/tmp/s-spaces\nchecks=passed\n", failures);
	/* Without an argument the probe sees the script as its mode: unknown, status 90. */
	outcome o = decode(run("/tmp/s-noarg", argv, default_env, out, sizeof(out)));
	UT_EQ(o.exit_status, 90);
	same_text("script without an argument", out, "exec-probe: unknown mode \"/tmp/s-noarg\"\n", failures);
	o = decode(run("/tmp/s-empty", argv, default_env, nullptr, 0));
	UT_EQ(o.exec_error, ENOEXEC);
	o = decode(run("/tmp/s-missing", argv, default_env, nullptr, 0));
	UT_EQ(o.exec_error, ENOENT);

	/* Scripts naming scripts: n-1 names the probe, n-k names n-(k-1). */
	UT_EQ(write_file("/tmp/n-1", "#!/testbin/exec-probe args\n", 0755), 0);
	for (int k = 2; k <= 6; k++) {
		char name[16], text[32];
		vx_snprintf(name, sizeof(name), "/tmp/n-%d", k);
		vx_snprintf(text, sizeof(text), "#!/tmp/n-%d\n", k - 1);
		UT_EQ(write_file(name, text, 0755), 0);
	}
	for (int k = 1; k <= 6; k++) {
		char name[16], row[32];
		vx_snprintf(name, sizeof(name), "/tmp/n-%d", k);
		vx_snprintf(row, sizeof(row), "%d scripts deep", k);
		char *nargv[] = {name, nullptr};
		o = decode(run(name, nargv, default_env, out, sizeof(out)));
		UT_EQ_ROW(row, o.exec_error, k <= 5 ? 0 : ELOOP);
		if (k <= 5)
			UT_EQ_ROW(row, o.exit_status, 0);
	}
}

namespace {

struct identity {
	int uid, gid;
	bool no_new_privs;
};

void become(void *arg)
{
	const identity *id = static_cast<const identity *>(arg);
	if (id->no_new_privs && sys(__NR_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0) < 0)
		vx_exit(99);
	if (sys(__NR_setgroups, 0, 0) < 0 || sys(__NR_setresgid, id->gid, id->gid, id->gid) < 0 ||
	    sys(__NR_setresuid, id->uid, id->uid, id->uid) < 0)
		vx_exit(99);
}

} // namespace

UTEST(set_id_programs_change_the_effective_and_saved_ids_and_capabilities)
{
	/* What root holds here: the capabilities a set-user-ID-root program gets. */
	struct {
		unsigned version;
		int pid;
	} h = {0x20080522, 0};
	struct {
		unsigned eff, prm, inh;
	} d[2] = {};
	UT_EQ(sys(__NR_capget, (long)&h, (long)d), 0);
	char full[32];
	vx_snprintf(full, sizeof(full), "%x,%x", d[0].prm, d[1].prm);

	const struct {
		const char *row;
		int mode, owner, group;
		identity caller;
		const char *uid, *gid;
		int secure;
		bool caps;
	} rows[] = {
		{"plain program run by root", 0755, 0, 0, {0, 0, false}, "0,0,0", "0,0,0", 0, true},
		{"plain program run by a user", 0755, 1000, 1000, {2000, 2000, false}, "2000,2000,2000",
		 "2000,2000,2000", 0, false},
		{"set-user-ID of another user", 04755, 1000, 1000, {2000, 2000, false}, "2000,1000,1000",
		 "2000,2000,2000", 1, false},
		{"set-group-ID with group execute", 02755, 0, 1000, {2000, 2000, false}, "2000,2000,2000",
		 "2000,1000,1000", 1, false},
		{"set-group-ID without group execute", 02745, 0, 1000, {2000, 2000, false}, "2000,2000,2000",
		 "2000,2000,2000", 0, false},
		{"set-user-ID root run by a user", 04755, 0, 0, {2000, 2000, false}, "2000,0,0", "2000,2000,2000", 1,
		 true},
		{"set-user-ID under no-new-privileges", 04755, 1000, 1000, {2000, 2000, true}, "2000,2000,2000",
		 "2000,2000,2000", 0, false},
	};
	constexpr const char *copy = "/tmp/probe-setid";
	for (auto &r : rows) {
		UT_EQ_ROW(r.row, copy_probe(copy, r.mode, r.owner, r.group), 0);
		char *argv[] = {(char *)"p", (char *)"ids", nullptr};
		char out[160], want[160];
		identity caller = r.caller;
		int status = run(copy, argv, default_env, out, sizeof(out), become, &caller);
		UT_EQ_ROW(r.row, status, 0);
		vx_snprintf(want, sizeof(want), "uid=%s gid=%s secure=%d eff=%s prm=%s\n", r.uid, r.gid, r.secure,
			    r.caps ? full : "0,0", r.caps ? full : "0,0");
		same_text(r.row, out, want, failures);
	}
	vx_unlink(copy);
}

int main(int argc, char **argv, char **)
{
	return utest_run("exec", argc, argv);
}
