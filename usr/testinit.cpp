/*
 * Process 1 of the test image: runs every program in /tests in name order,
 * one at a time, each in a process group of its own, with its output
 * through a pipe, and counts its result lines ("utest: ok ..." and
 * "utest: FAIL ...", see utest.h) as they pass on to the console.  A
 * program that crashes, exits with a failure it did not report, prints no
 * closing line, or runs past its time is one more failure, and the run
 * goes on.  One that runs past its time is killed with its group; should
 * it still be there 30 s later (stuck in the kernel), the processes of
 * the box are listed with their state and wait channel, and the run goes
 * on without it.  The run ends with "utest: N passed, N failed" and powers the
 * board off, which tools/qemu-run.py --utest judges.  As process 1 it
 * first mounts devtmpfs on /dev and proc on /proc, so that no program
 * depends on one before it having mounted them.
 *
 * "utest_shard=I/N" in the environment (a kernel command-line word) keeps
 * every Nth program from the I-th on (0 <= I < N), so that the suite can
 * run as several boots, each within its own time.
 *
 *	init [DIR [RUNNER [SECONDS]]]
 *
 * DIR replaces /tests; RUNNER, when given, is executed with the program's
 * path as its argument, so that this program can itself be tried on a host
 * under user-mode emulation (RUNNER the emulator); SECONDS replaces the
 * time one program may take.  Only process 1 powers
 * off; another instance exits with status 1 if anything failed.
 */
#include "vxuser.h"

namespace {

/*
 * For one program: the heaviest, busybox sorting a hundred thousand numbers
 * in emulated floating point, takes about 50 s on an idle host and more
 * than twice that beside another boot on a two-CPU machine.
 */
int timeout_s = 300;
constexpr int MAX_PROGRAMS = 64;
constexpr int NAME_MAX = 64;

int passed, failed;
volatile int timed_out;

void on_alarm(int) { timed_out = 1; }

struct result {
	int ok, fail;
	bool closed;		/* its "utest: <program>: N passed, N failed" line showed */
};

/* One complete output line of the program under test. */
void take_line(const char *line, size_t len, result *r)
{
	vx_write(1, line, len);
	if (len >= 10 && !vx_strncmp(line, "utest: ok ", 10))
		r->ok++;
	else if (len >= 12 && !vx_strncmp(line, "utest: FAIL ", 12))
		r->fail++;
	else if (len > 16 && !vx_strncmp(line, "utest: ", 7) && !vx_strncmp(line + len - 8, " failed\n", 8))
		r->closed = true;
}

void start_alarm(int seconds)
{
	struct itimerval it = {};
	it.it_value.tv_sec = seconds;
	vx_setitimer(ITIMER_REAL, &it, nullptr);
}

/* How long a killed program may take to go, before it counts as stuck. */
constexpr int KILL_GRACE_S = 30;

/* Reads a whole small file into buf (terminated, line breaks as spaces); its length, or -errno. */
long read_small(const char *path, char *buf, size_t size)
{
	long fd = vx_open(path, O_RDONLY | O_CLOEXEC, 0);
	if (fd < 0)
		return fd;
	long n = vx_read((int)fd, buf, size - 1);
	vx_close((int)fd);
	if (n < 0)
		return n;
	buf[n] = 0;
	for (long i = 0; i < n; i++)
		if (buf[i] == '\n')
			buf[i] = ' ';
	return n;
}

/*
 * Lists every process of the box: its stat line up to the process group
 * (pid, name, state, parent, group) and its wait channel, so that a
 * program that does not die shows where it and its neighbours sleep.
 */
void list_processes()
{
	char probe[16];
	if (read_small("/proc/self/wchan", probe, sizeof(probe)) < 0) {
		vx_syscall(__NR_mkdir, (long)"/proc", 0555, 0, 0, 0, 0);
		if (vx_syscall(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0)) {
			vx_printf("utest:   no /proc to list the processes from\n");
			return;
		}
	}
	long fd = vx_open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (fd < 0)
		return;
	alignas(8) char buf[1024];
	long n;
	while ((n = vx_getdents64((int)fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			auto *d = (struct vx_dirent64 *)(buf + off);
			off += d->d_reclen;
			if (d->d_name[0] < '0' || d->d_name[0] > '9')
				continue;
			char path[64], stat[160], wchan[64];
			vx_snprintf(path, sizeof(path), "/proc/%s/stat", d->d_name);
			if (read_small(path, stat, sizeof(stat)) <= 0)
				continue;
			/* pid (name) state ppid pgrp: five fields; the name may hold spaces. */
			char *c = stat;
			while (*c && *c != ')')
				c++;
			for (int spaces = 0; *c && spaces < 4; c++)
				if (*c == ' ')
					spaces++;
			if (*c)
				c[-1] = 0;
			vx_snprintf(path, sizeof(path), "/proc/%s/wchan", d->d_name);
			if (read_small(path, wchan, sizeof(wchan)) < 0) {
				wchan[0] = '?';
				wchan[1] = 0;
			}
			vx_printf("utest:   %s wchan %s\n", stat, wchan[0] ? wchan : "0");
		}
	}
	vx_close((int)fd);
}

/* Runs one program: its cases' counts go into passed and failed. */
void run_one(const char *dir, const char *name, const char *runner, char **envp)
{
	char path[256];
	vx_snprintf(path, sizeof(path), "%s/%s", dir, name);
	int fds[2];
	long piped = vx_pipe2(fds, O_CLOEXEC);
	timed_out = 0;
	long pid = vx_fork();
	if (pid < 0) {
		vx_printf("utest: FAIL %s (fork: %ld)\n", name, pid);
		failed++;
		if (piped == 0) {
			vx_close(fds[0]);
			vx_close(fds[1]);
		}
		return;
	}
	if (pid == 0) {
		vx_setpgid(0, 0);
		if (piped == 0) {
			vx_dup2(fds[1], 1);
			vx_dup2(fds[1], 2);
		}
		char *argv[3] = {(char *)(runner ? runner : path), runner ? path : nullptr, nullptr};
		long r = vx_execve(argv[0], argv, envp);
		vx_printf("utest: FAIL %s (exec %s: %ld)\n", name, argv[0], r);
		vx_exit(127);
	}
	vx_setpgid((pid_t)pid, (pid_t)pid);
	start_alarm(timeout_s);

	result r = {};
	bool killed = false, stuck = false;
	/* On the alarm: the kill; on the next, when it is still there, the list, and giving up. */
	auto stop_it = [&] {
		if (!timed_out)
			return;
		timed_out = 0;
		if (!killed) {
			vx_printf("utest: %s still runs after %d s; killing it\n", name, timeout_s);
			vx_kill(-(pid_t)pid, SIGKILL);
			vx_kill((pid_t)pid, SIGKILL);
			killed = true;
			start_alarm(KILL_GRACE_S);
		} else {
			vx_printf("utest: %s is still there %d s after SIGKILL; the processes:\n", name, KILL_GRACE_S);
			list_processes();
			stuck = true;
		}
	};
	if (piped == 0) {
		vx_close(fds[1]);
		char line[512];
		size_t len = 0;
		for (;;) {
			char buf[256];
			long n = vx_read(fds[0], buf, sizeof(buf));
			if (n == -EINTR) {
				stop_it();
				if (stuck)
					break;
				continue;
			}
			if (n <= 0)
				break;
			for (long i = 0; i < n; i++) {
				if (len < sizeof(line))
					line[len++] = buf[i];
				if (buf[i] == '\n' || len == sizeof(line)) {
					take_line(line, len, &r);
					len = 0;
				}
			}
		}
		if (len)
			take_line(line, len, &r);
		vx_close(fds[0]);
	}
	int status = 0;
	while (!stuck) {
		long w = vx_wait4((pid_t)pid, &status, 0, nullptr);
		if (w == pid)
			break;
		if (w == -EINTR) {
			stop_it();
			continue;
		}
		vx_printf("utest: FAIL %s (wait: %ld)\n", name, w);
		failed++;
		return;
	}
	start_alarm(0);
	if (stuck) {
		vx_printf("utest: FAIL %s (still there %d s after SIGKILL)\n", name, KILL_GRACE_S);
		failed++;
		passed += r.ok;
		failed += r.fail;
		return;
	}
	/* Whatever it left behind in its group goes with it. */
	vx_kill(-(pid_t)pid, SIGKILL);
	while (vx_wait4(-1, nullptr, WNOHANG, nullptr) > 0)
		;

	if (piped != 0) {
		/* No pipe: the program wrote to the console itself; count it whole. */
		if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
			r.ok = 1;
		r.closed = true;
	}
	passed += r.ok;
	failed += r.fail;
	if (killed) {
		vx_printf("utest: FAIL %s (no end after %d s)\n", name, timeout_s);
		failed++;
	} else if (WIFSIGNALED(status)) {
		vx_printf("utest: FAIL %s (killed by signal %d)\n", name, WTERMSIG(status));
		failed++;
	} else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && r.fail == 0) {
		vx_printf("utest: FAIL %s (exit status %d)\n", name, WEXITSTATUS(status));
		failed++;
	} else if (!r.closed) {
		vx_printf("utest: FAIL %s (no closing line)\n", name);
		failed++;
	}
}

/* The programs of dir, sorted by name; their count, or -errno. */
int list_programs(const char *dir, char (*names)[NAME_MAX])
{
	long fd = vx_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
	if (fd < 0)
		return (int)fd;
	int count = 0;
	alignas(8) char buf[1024];
	for (;;) {
		long n = vx_getdents64((int)fd, buf, sizeof(buf));
		if (n < 0) {
			vx_close((int)fd);
			return (int)n;
		}
		if (n == 0)
			break;
		for (long off = 0; off < n;) {
			auto *d = (struct vx_dirent64 *)(buf + off);
			off += d->d_reclen;
			if (d->d_name[0] == '.' || count == MAX_PROGRAMS || vx_strlen(d->d_name) >= NAME_MAX)
				continue;
			/* Insertion into the sorted list. */
			int i = count++;
			while (i > 0 && vx_strcmp(names[i - 1], d->d_name) > 0) {
				memcpy(names[i], names[i - 1], NAME_MAX);
				i--;
			}
			memcpy(names[i], d->d_name, vx_strlen(d->d_name) + 1);
		}
	}
	vx_close((int)fd);
	return count;
}

/* Process 1 may start without descriptors: the console becomes 0, 1 and 2. */
void open_console()
{
	if (vx_write(1, "", 0) != -EBADF)
		return;
	long fd = vx_open("/dev/console", O_RDWR, 0);
	if (fd < 0)
		return;
	for (int i = 0; i < 3; i++)
		if (fd != i)
			vx_dup2((int)fd, i);
	if (fd > 2)
		vx_close((int)fd);
}

/*
 * The kernel keeps the device nodes in its devtmpfs instance; the
 * initramfs brings only /dev/console, which the kernel opens first.
 */
void mount_dev()
{
	long r = vx_syscall(__NR_mount, (long)"devtmpfs", (long)"/dev", (long)"devtmpfs", 0, 0, 0);
	if (r) {
		vx_printf("utest: FAIL init (mounting devtmpfs on /dev: %ld)\n", r);
		failed++;
	}
}

void mount_proc()
{
	long r = vx_syscall(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
	if (r && r != -EBUSY) {
		vx_printf("utest: FAIL init (mounting proc on /proc: %ld)\n", r);
		failed++;
	}
}

/* "utest_shard=I/N" from envp into *index and *count; false when it is absent or malformed. */
bool shard_of(char **envp, int *index, int *count)
{
	for (; envp && *envp; envp++) {
		const char *v = *envp;
		if (vx_strncmp(v, "utest_shard=", 12))
			continue;
		v += 12;
		int i = 0, n = 0;
		const char *c = v;
		for (; *c >= '0' && *c <= '9'; c++)
			i = i * 10 + (*c - '0');
		if (c == v || *c++ != '/')
			return false;
		const char *d = c;
		for (; *c >= '0' && *c <= '9'; c++)
			n = n * 10 + (*c - '0');
		if (c == d || *c || n <= 0 || i >= n)
			return false;
		*index = i;
		*count = n;
		return true;
	}
	return false;
}

} // namespace

int main(int argc, char **argv, char **envp_given)
{
	open_console();
	if (vx_getpid() == 1) {
		mount_dev();
		mount_proc();
	}
	const char *dir = argc > 1 ? argv[1] : "/tests";
	const char *runner = argc > 2 && argv[2][0] ? argv[2] : nullptr;
	if (argc > 3) {
		timeout_s = 0;
		for (const char *c = argv[3]; *c >= '0' && *c <= '9'; c++)
			timeout_s = timeout_s * 10 + (*c - '0');
	}
	vx_signal(SIGALRM, on_alarm, 0);
	char *envp[] = {(char *)"PATH=/bin:/usr/bin", (char *)"UTEST_INIT=1", nullptr};

	static char names[MAX_PROGRAMS][NAME_MAX];
	int count = list_programs(dir, names);
	if (count <= 0) {
		vx_printf("utest: FAIL init (no programs in %s: %d)\n", dir, count);
		failed++;
	}
	int shard = 0, shards = 1;
	if (shard_of(envp_given, &shard, &shards))
		vx_printf("utest: shard %d of %d\n", shard, shards);
	for (int i = shard; i < count; i += shards)
		run_one(dir, names[i], runner, envp);
	vx_printf("utest: %d passed, %d failed\n", passed, failed);
	if (vx_getpid() != 1)
		return failed ? 1 : 0;
	long r = vx_reboot(RB_MAGIC1, RB_MAGIC2, RB_POWER_OFF, nullptr);
	vx_printf("utest: power-off failed: %ld\n", r);
	for (;;)
		vx_pause();
}
