// Sessions and controlling terminals, on a pseudo terminal of a devpts instance.
#include "utest.h"
#include <uapi/ioctls.h>

namespace {

long sys(long nr, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0)
{
	return vx_syscall(nr, a0, a1, a2, a3, a4, 0);
}

/* A pseudo-terminal pair: the master's descriptor and the slave's path, or a negative error. */
long open_pair(char *slave, size_t n)
{
	(void)sys(__NR_mkdir, (long)"/dev/pts", 0755);
	long r = sys(__NR_mount, (long)"devpts", (long)"/dev/pts", (long)"devpts", 0, 0);
	if (r < 0 && r != -EBUSY)
		return r;
	long m = vx_open("/dev/ptmx", O_RDWR | O_NOCTTY, 0);
	if (m < 0)
		return m;
	int num = -1, unlock = 0;
	if (sys(__NR_ioctl, m, TIOCGPTN, (long)&num) < 0 || sys(__NR_ioctl, m, TIOCSPTLCK, (long)&unlock) < 0)
		return -EIO;
	vx_snprintf(slave, n, "/dev/pts/%d", num);
	return m;
}

/* In a child: a new session has no terminal; opening a terminal makes it the session's. */
int new_session_takes_the_first_terminal_it_opens(void *arg)
{
	const char *slave = (const char *)arg;
	long sid = sys(__NR_setsid);
	if (sid != vx_getpid())
		return 1;
	if (sys(__NR_getsid, 0) != sid)
		return 2;
	/* A second setsid: already the leader. */
	if (sys(__NR_setsid) != -EPERM)
		return 3;
	if (vx_open("/dev/tty", O_RDWR, 0) != -ENXIO)
		return 4;
	long fd = vx_open(slave, O_RDWR, 0);
	if (fd < 0)
		return 5;
	long tty = vx_open("/dev/tty", O_RDWR, 0);
	if (tty < 0)
		return 6;
	int pgrp = 0, tsid = 0;
	if (sys(__NR_ioctl, fd, TIOCGPGRP, (long)&pgrp) < 0 || pgrp != sid)
		return 7;
	if (sys(__NR_ioctl, fd, TIOCGSID, (long)&tsid) < 0 || tsid != sid)
		return 8;
	return 0;
}

} // namespace

UTEST(setsid_drops_the_terminal_and_the_leader_acquires_one)
{
	char slave[32];
	long m = open_pair(slave, sizeof(slave));
	UT_EXPECT(m >= 0);
	if (m < 0) {
		UT_EQ(m, 0);
		return;
	}
	int status = ut_in_child(new_session_takes_the_first_terminal_it_opens, slave, 10000);
	UT_EXPECT(WIFEXITED(status));
	UT_EQ(WEXITSTATUS(status), 0);
	vx_close((int)m);
}

int main(int argc, char **argv, char **)
{
	return utest_run("session", argc, argv);
}
