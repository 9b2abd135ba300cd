// The console descriptors and the process identity.
#include "utest.h"

UTEST(write_reaches_the_console)
{
	UT_EQ(vx_write(1, "utest: console\n", 15), 15);
}

UTEST(bad_descriptor_is_refused)
{
	UT_EQ(vx_write(99, "x", 1), -EBADF);
	UT_EQ(errno, EBADF);
}

UTEST(test_programs_run_in_a_process_of_their_own)
{
	UT_EXPECT(vx_getpid() > 1);
	UT_EXPECT(vx_getppid() >= 1);
}

int main(int argc, char **argv, char **)
{
	return utest_run("console", argc, argv);
}
