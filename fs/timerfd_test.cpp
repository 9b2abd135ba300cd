/*
 * Timer files from inside the kernel: the fdinfo text with the flags of
 * the last settime, and a clock-change notice that finds the real-time
 * offset unchanged, which must leave a cancel-on-set timer alone (the
 * clock set to where it was is no change).
 */
#include "test_file.h"

#include <vexor/poll.h>
#include <vexor/seq_file.h>
#include <vexor/timekeeping.h>
#include <vexor/timerfd.h>
#include <asm/ktest_user_window.h>
#include <uapi/time.h>

using namespace testfile;

namespace {

constinit struct itimerspec uspec __aligned(16) = {};

const char *fdinfo(struct file *file, char *buf, size_t len)
{
	struct seq_file m = {};
	m.buf = buf;
	m.size = len;
	file->f_op->show_fdinfo(&m, file);
	buf[m.count < len ? m.count : len - 1] = '\0';
	return buf;
}

} // namespace

KTEST(timerfd, fdinfo_and_an_unchanged_clock, KTEST_STAGE_LATE)
{
	own_table table;
	ktest_user_window w(&uspec, sizeof(uspec));
	const unsigned long uaddr = ktest_user_window::user_addr(&uspec);
	char buf[160];

	int fd = (int)sys_timerfd_create(CLOCK_MONOTONIC, 0);
	KT_ASSERT(t, fd >= 0);
	struct fd f = fdget((unsigned int)fd);
	/* Value 0 leaves it disarmed, but the interval and flags are kept. */
	uspec = {};
	uspec.it_interval.tv_nsec = 5000000;
	KT_EXPECT_EQ(t, sys_timerfd_settime(fd, 1, uaddr, 0), 0L);
	KT_EXPECT_STREQ(t, fdinfo(f.file, buf, sizeof(buf)),
			"clockid: 1\nticks: 0\nsettime flags: 01\nit_value: (0, 0)\nit_interval: (0, 5000000)\n");
	fdput(f);

	int rfd = (int)sys_timerfd_create(CLOCK_REALTIME, 0);
	struct fd rf = fdget((unsigned int)rfd);
	uspec = {};
	uspec.it_value.tv_sec = (s32)(ktime_get_real_seconds() + 3600);
	KT_EXPECT_EQ(t, sys_timerfd_settime(rfd, 3, uaddr, 0), 0L);
	timerfd_clock_was_set();
	KT_EXPECT_EQ(t, rf.file->f_op->poll(rf.file, nullptr), 0u);
	const char *p = fdinfo(rf.file, buf, sizeof(buf));
	/* The first three lines are fixed; the value is about an hour. */
	const char head[] = "clockid: 0\nticks: 0\nsettime flags: 03\nit_value: (";
	bool same = true;
	for (size_t i = 0; i < sizeof(head) - 1; i++)
		same = same && p[i] == head[i];
	KT_EXPECT(t, same);
	fdput(rf);
}
