// Debian's busybox shell running a three-program pipeline over two pipes
// of ours: a hundred thousand lines through seq, sort and tail.  A program
// of its own, since seq and sort -n work in floating point, which the box
// emulates: about 40 s on an idle host.
#include "utest.h"

UTEST(busybox_seq_sort_tail_prints_the_largest)
{
	/* The shell finds the applets it runs through links, as on an installed system. */
	vx_syscall(__NR_mkdir, (long)"/tmp/applets", 0755, 0, 0, 0, 0);
	const char *applets[] = {"/tmp/applets/seq", "/tmp/applets/sort", "/tmp/applets/tail"};
	for (const char *link : applets) {
		long r = vx_syscall(__NR_symlink, (long)"/bin/busybox", (long)link, 0, 0, 0, 0);
		UT_EXPECT(r == 0 || r == -EEXIST);
	}
	const char *argv[] = {"/bin/busybox", "sh", "-c", "PATH=/tmp/applets:$PATH; seq 100000 | sort -n | tail -1", nullptr};
	char out[256];
	UT_EQ(ut_run_output((char *const *)argv, out, sizeof(out)), 0);
	if (vx_strcmp(out, "100000\n")) {
		vx_printf("utest:   printed \"%s\"\n", out);
		++*failures;
	}
}

int main(int argc, char **argv, char **)
{
	return utest_run("pipeline", argc, argv);
}
