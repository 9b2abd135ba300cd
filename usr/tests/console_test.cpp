// First user-space test program: the console descriptors and process identity.
#include "utest.h"

UTEST(write_reaches_the_console)
{
	UT_EXPECT(vx_write(1, "utest: console\n", 15) == 15);
}

UTEST(bad_descriptor_is_refused)
{
	UT_EXPECT(vx_write(99, "x", 1) == -9);   /* EBADF */
}

UTEST(process_one_runs_the_tests)
{
	UT_EXPECT(vx_getpid() > 0);
}

int main(int, char **, char **)
{
	return utest_run("console");
}
