// Debian's busybox shell running a three-program pipeline over two pipes
// of ours: a hundred thousand lines through seq, sort and tail.  A program
// of its own, since seq and sort -n work in floating point, which the box
// emulates: about 40 s on an idle host.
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
		char *envp[] = {(char *)"PATH=/tmp/applets:/bin:/usr/bin", nullptr};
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

} // namespace

UTEST(busybox_seq_sort_tail_prints_the_largest)
{
	/* The shell finds the applets it runs through links, as on an installed system. */
	vx_syscall(__NR_mkdir, (long)"/tmp/applets", 0755, 0, 0, 0, 0);
	const char *applets[] = {"/tmp/applets/seq", "/tmp/applets/sort", "/tmp/applets/tail"};
	for (const char *link : applets) {
		long r = vx_syscall(__NR_symlink, (long)"/bin/busybox", (long)link, 0, 0, 0, 0);
		UT_EXPECT(r == 0 || r == -EEXIST);
	}
	const char *argv[] = {"/bin/busybox", "sh", "-c", "seq 100000 | sort -n | tail -1", nullptr};
	char out[256];
	UT_EQ(run_program((char *const *)argv, out, sizeof(out)), 0);
	if (vx_strcmp(out, "100000\n")) {
		vx_printf("utest:   printed \"%s\"\n", out);
		++*failures;
	}
}

int main(int argc, char **argv, char **)
{
	return utest_run("pipeline", argc, argv);
}
