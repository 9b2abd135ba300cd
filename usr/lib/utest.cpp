/* The case runner of utest.h, and running a case's body in a child. */
#include "utest.h"

extern "C" int utest_run(const char *program, int argc, char **argv)
{
	int passed = 0, failed = 0;
	for (const utest_case *c = __start_utest_cases; c < __stop_utest_cases; c++) {
		if (argc > 1 && vx_strcmp(argv[1], c->name) != 0)
			continue;
		int failures = 0;
		c->fn(&failures);
		if (failures) {
			failed++;
			vx_printf("utest: FAIL %s.%s\n", program, c->name);
		} else {
			passed++;
			vx_printf("utest: ok %s.%s\n", program, c->name);
		}
	}
	vx_printf("utest: %s: %d passed, %d failed\n", program, passed, failed);
	return failed;
}

extern "C" int ut_in_child(int (*fn)(void *), void *arg, int timeout_ms)
{
	long pid = vx_fork();
	if (pid < 0)
		return (int)pid;
	if (pid == 0)
		vx_exit(fn(arg));
	int status = 0;
	int64_t deadline = vx_now_ns() + (int64_t)timeout_ms * 1000000;
	for (;;) {
		long r = vx_wait4((pid_t)pid, &status, WNOHANG, nullptr);
		if (r == pid)
			return status;
		if (r < 0 && r != -EINTR)
			return (int)r;
		if (vx_now_ns() > deadline) {
			vx_kill((pid_t)pid, SIGKILL);
			vx_wait4((pid_t)pid, &status, 0, nullptr);
			return status;
		}
		struct timespec ts = {0, 1000000};
		vx_nanosleep(&ts, nullptr);
	}
}

extern "C" int ut_run_output(char *const argv[], char *buf, size_t size)
{
	int fds[2];
	long r = vx_pipe2(fds, O_CLOEXEC);
	if (r < 0)
		return (int)r;
	long pid = vx_fork();
	if (pid == 0) {
		vx_dup2(fds[1], 1);
		vx_dup2(fds[1], 2);
		char *envp[] = {(char *)"PATH=/bin:/usr/bin", nullptr};
		vx_execve(argv[0], argv, envp);
		vx_exit(127);
	}
	vx_close(fds[1]);
	size_t len = 0;
	long n;
	while (len + 1 < size && (n = vx_read(fds[0], buf + len, size - 1 - len)) > 0)
		len += (size_t)n;
	buf[len] = 0;
	vx_close(fds[0]);
	int status = 0;
	if (pid < 0)
		return (int)pid;
	vx_wait4((pid_t)pid, &status, 0, nullptr);
	return status;
}

extern "C" bool ut_contains(const char *s, const char *part)
{
	size_t n = vx_strlen(part);
	for (; *s; s++)
		if (!vx_strncmp(s, part, n))
			return true;
	return false;
}

extern "C" long ut_slurp(const char *path, char *buf, size_t size)
{
	long fd = vx_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	size_t len = 0;
	long n = 0;
	while (len + 1 < size && (n = vx_read((int)fd, buf + len, size - 1 - len)) > 0)
		len += (size_t)n;
	buf[len] = 0;
	vx_close((int)fd);
	return n < 0 ? n : (long)len;
}

extern "C" bool ut_proc_ready(void)
{
	static int state;
	if (!state) {
		/* A second mount of the same instance on /proc is refused: use the one already there. */
		long fd = vx_open("/proc/self/stat", O_RDONLY, 0);
		if (fd >= 0) {
			vx_close((int)fd);
			state = 1;
		} else {
			(void)vx_syscall(__NR_mkdir, (long)"/proc", 0555, 0, 0, 0, 0);
			long r = vx_syscall(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0, 0);
			state = r == 0 ? 1 : -1;
		}
	}
	return state == 1;
}
