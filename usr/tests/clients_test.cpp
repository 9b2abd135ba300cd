// Debian's mipsel programs as clients: a static one (busybox) and a
// dynamically linked one (xz, through the C library's loader), run as any
// program runs them, their output read through a pipe.
#include "utest.h"

namespace {

/* Runs argv with its output into buf; its wait status, or -errno. */
int run_program(char *const argv[], char *buf, size_t size)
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

bool contains(const char *s, const char *part)
{
	size_t n = vx_strlen(part);
	for (; *s; s++)
		if (!vx_strncmp(s, part, n))
			return true;
	return false;
}

} // namespace

UTEST(debian_programs_run_and_print_what_they_should)
{
	struct {
		const char *row;
		const char *argv[5];
		const char *want;
	} rows[] = {
		{"static: busybox echo", {"/bin/busybox", "echo", "hello", "there", nullptr}, "hello there\n"},
		{"static: busybox awk through the FP emulator", {"/bin/busybox", "awk", "BEGIN{print 1/3}", nullptr},
		 "0.333333\n"},
		{"dynamic: xz --version", {"/usr/bin/xz", "--version", nullptr, nullptr, nullptr}, "liblzma 5."},
	};
	for (auto &r : rows) {
		char out[512];
		int status = run_program((char *const *)r.argv, out, sizeof(out));
		UT_EQ_ROW(r.row, status, 0);
		if (!contains(out, r.want)) {
			vx_printf("utest:   %s: printed \"%s\"\n", r.row, out);
			++*failures;
		}
	}
}

int main(int argc, char **argv, char **)
{
	return utest_run("clients", argc, argv);
}
