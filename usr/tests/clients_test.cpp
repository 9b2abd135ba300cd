// Debian's mipsel programs as clients: a static one (busybox) and a
// dynamically linked one (xz, through the C library's loader), run as any
// program runs them, their output read through a pipe; and xz with two
// threads of the C library's own (its mutexes and condition variables are
// futexes) compressing and decompressing a file that is then compared.
#include "utest.h"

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
		{"busybox sh: a background job killed by its job number and waited for",
		 {"/bin/busybox", "sh", "-c", "sleep 100 & kill %1; wait %1; echo status=$?", nullptr}, "status=143"},
	};
	for (auto &r : rows) {
		char out[512];
		int status = ut_run_output((char *const *)r.argv, out, sizeof(out));
		UT_EQ_ROW(r.row, status, 0);
		if (!ut_contains(out, r.want)) {
			vx_printf("utest:   %s: printed \"%s\"\n", r.row, out);
			++*failures;
		}
	}
}

namespace {

/* Text with some variety, a function of its offset: what the round trip must give back. */
constexpr size_t XZ_DATA = 2 * 1024 * 1024;
char xz_data[XZ_DATA];

void make_xz_data()
{
	uint32_t x = 12345;
	size_t n = 0;
	while (n < XZ_DATA) {
		x = x * 1103515245u + 12345u;
		char line[64];
		int len = vx_snprintf(line, sizeof(line), "line %u of the threaded round trip: %x\n", (unsigned)n, x >> 12);
		for (int i = 0; i < len && n < XZ_DATA; i++)
			xz_data[n++] = line[i];
	}
}

/* Runs argv with its output compared with xz_data as it comes: the wait status, and *same. */
int run_and_compare(char *const argv[], bool *same)
{
	int fds[2];
	long r = vx_pipe2(fds, O_CLOEXEC);
	if (r < 0)
		return (int)r;
	long pid = vx_fork();
	if (pid == 0) {
		vx_dup2(fds[1], 1);
		char *envp[] = {(char *)"PATH=/bin:/usr/bin", nullptr};
		vx_execve(argv[0], argv, envp);
		vx_exit(127);
	}
	vx_close(fds[1]);
	static char buf[8192];
	size_t at = 0;
	bool ok = true;
	long n;
	while ((n = vx_read(fds[0], buf, sizeof(buf))) > 0) {
		if (at + (size_t)n > XZ_DATA || memcmp(buf, xz_data + at, (size_t)n))
			ok = false;
		at += (size_t)n;
	}
	vx_close(fds[0]);
	*same = ok && at == XZ_DATA;
	int status = 0;
	if (pid < 0)
		return (int)pid;
	vx_wait4((pid_t)pid, &status, 0, nullptr);
	return status;
}

} // namespace

UTEST(xz_with_two_threads_round_trips_a_file)
{
	make_xz_data();
	vx_unlink("/tmp/xzdata.xz");
	long fd = vx_open("/tmp/xzdata", O_WRONLY | O_CREAT | O_TRUNC, 0600);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	UT_EQ(vx_write((int)fd, xz_data, XZ_DATA), (long)XZ_DATA);
	vx_close((int)fd);

	/* Small blocks, so that both threads get work in each direction. */
	const char *compress[] = {"/usr/bin/xz", "-T2", "-1", "--block-size=65536", "-k", "/tmp/xzdata", nullptr};
	char out[512];
	UT_EQ(ut_run_output((char *const *)compress, out, sizeof(out)), 0);
	const char *decompress[] = {"/usr/bin/xz", "-T2", "-d", "-c", "/tmp/xzdata.xz", nullptr};
	bool same = false;
	UT_EQ(run_and_compare((char *const *)decompress, &same), 0);
	UT_EXPECT(same);
	vx_unlink("/tmp/xzdata");
	vx_unlink("/tmp/xzdata.xz");
}

int main(int argc, char **argv, char **)
{
	return utest_run("clients", argc, argv);
}
