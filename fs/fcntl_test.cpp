/*
 * The file-control calls on pipes in a private descriptor table: the
 * duplicate and descriptor-flag commands, the changeable status flags,
 * unknown and lock commands, owners of signal-driven I/O, and SIGIO with
 * F_SETSIG's signal reaching the owner with the descriptor and band.
 */
#include "test_file.h"

#include <vexor/fasync.h>
#include <vexor/ktest.h>
#include <vexor/pid.h>
#include <vexor/pipe_fs_i.h>
#include <vexor/poll.h>
#include <vexor/signal.h>
#include <asm/ktest_user_window.h>
#include <asm/siginfo.h>
#include <uapi/fcntl.h>

using namespace testfile;

namespace {

struct user_area {
	int fds[2];
	struct f_owner_ex owner;
	char buf[64];
};
constexpr unsigned long UAREA = 0x2b000000;
constinit user_area ua __aligned(4096) = {};

struct user_window : ktest_user_pages {
	user_window() : ktest_user_pages(UAREA, &ua, 1) {}
};

unsigned long uaddr(const void *p)
{
	return UAREA + (unsigned long)(static_cast<const char *>(p) - reinterpret_cast<const char *>(&ua));
}

/* The first queued signal sig of the caller, taken off its queue; its number, or 0 when none. */
int take_signal(int sig, siginfo_t *info)
{
	sigset_t mask;
	sigfillset(&mask);
	sigdelset(&mask, sig);
	spin_lock_irq(&current->sighand->siglock);
	int got = dequeue_signal(current, &mask, info);
	spin_unlock_irq(&current->sighand->siglock);
	return got;
}

/* Process 1 drops signals without handlers: blocked ones stay queued for the checks. */
class blocked_signals {
public:
	blocked_signals(int a, int b) : saved_(current->blocked)
	{
		sigset_t set = saved_;
		sigaddset(&set, a);
		sigaddset(&set, b);
		set_current_blocked(&set);
	}
	~blocked_signals()
	{
		flush_signals(current);
		set_current_blocked(&saved_);
	}

private:
	sigset_t saved_;
};

} // namespace

/*
 * Duplicates land on the lowest free number at or above the argument and
 * the limit is refused; close-on-exec follows F_SETFD and F_DUPFD_CLOEXEC;
 * F_SETFL changes only O_APPEND, O_NONBLOCK, O_DIRECT and O_NOATIME;
 * unknown commands, the lock commands while there are no file locks, and
 * a signal above 128 are -EINVAL; a closed descriptor is -EBADF.
 */
KTEST(fcntl, command_table, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	KT_ASSERT(t, sys_pipe2(uaddr(ua.fds), 0) == 0);
	KT_ASSERT(t, ua.fds[0] == 0 && ua.fds[1] == 1);
	const unsigned long nofile = task_rlimit(current, RLIMIT_NOFILE);
	static constexpr struct {
		unsigned int cmd;
		unsigned long arg;
		long result;
	} dups[] = {
		{ F_DUPFD, 5, 5 },
		{ F_DUPFD, 5, 6 },
		{ F_DUPFD, 0, 2 },
		{ F_DUPFD_CLOEXEC, 3, 3 },
	};
	for (const auto &d : dups)
		KT_EXPECT_EQ(t, sys_fcntl(0, d.cmd, d.arg), d.result);
	KT_EXPECT_EQ(t, sys_fcntl(0, F_DUPFD, nofile), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_fcntl(3, F_GETFD, 0), (long)FD_CLOEXEC);
	KT_EXPECT_EQ(t, sys_fcntl(2, F_GETFD, 0), 0L);
	KT_EXPECT_EQ(t, sys_fcntl(2, F_SETFD, 3), 0L);
	KT_EXPECT_EQ(t, sys_fcntl(2, F_GETFD, 0), (long)FD_CLOEXEC);
	KT_EXPECT_EQ(t, sys_fcntl(3, F_SETFD, 0), 0L);
	KT_EXPECT_EQ(t, sys_fcntl(3, F_GETFD, 0), 0L);

	KT_EXPECT_EQ(t, sys_fcntl(1, F_GETFL, 0), (long)O_WRONLY);
	KT_EXPECT_EQ(t, sys_fcntl(0, F_SETFL, O_NONBLOCK | O_APPEND | O_RDWR | O_CREAT | O_CLOEXEC), 0L);
	KT_EXPECT_EQ(t, sys_fcntl(0, F_GETFL, 0), (long)(O_RDONLY | O_NONBLOCK | O_APPEND));
	/* The duplicate shares the open file, so it sees the flags too. */
	KT_EXPECT_EQ(t, sys_fcntl(5, F_GETFL, 0), (long)(O_RDONLY | O_NONBLOCK | O_APPEND));
	KT_EXPECT_EQ(t, sys_read(0, uaddr(ua.buf), 10), (long)-EAGAIN);
	/* A pipe has no direct I/O of a mapping. */
	KT_EXPECT_EQ(t, sys_fcntl(0, F_SETFL, O_DIRECT), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_fcntl(0, F_GETFL, 0), (long)(O_RDONLY | O_NONBLOCK | O_APPEND));
	KT_EXPECT_EQ(t, sys_fcntl(0, F_SETFL, 0), 0L);
	KT_EXPECT_EQ(t, sys_fcntl(0, F_GETFL, 0), (long)O_RDONLY);

	static constexpr struct {
		bool wide;
		unsigned int cmd;
		unsigned long arg;
		long result;
	} rows[] = {
		{ false, 0x403, 0, -EINVAL },
		{ false, 0x405, 0, -EINVAL },
		{ false, F_OFD_GETLK, 0, -EINVAL },
		{ true, F_OFD_GETLK, 0, -EINVAL },
		{ false, F_SETLK, 0, -EINVAL },
		{ false, F_SETSIG, 129, -EINVAL },
		{ false, F_SETSIG, 128, 0 },
		{ false, F_GETSIG, 0, 128 },
		{ true, F_SETSIG, 0, 0 },
		{ false, F_GETSIG, 0, 0 },
		{ false, F_SETPIPE_SZ, 5000, 8192 },
		{ true, F_GETPIPE_SZ, 0, 8192 },
	};
	for (const auto &r : rows)
		KT_EXPECT_EQ(t, r.wide ? sys_fcntl64(0, r.cmd, r.arg) : sys_fcntl(0, r.cmd, r.arg), r.result);
	KT_EXPECT_EQ(t, sys_fcntl(9, F_GETFL, 0), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_fcntl64(9, F_GETFL, 0), (long)-EBADF);
}

/*
 * Owners: a negative F_SETOWN names a process group and reads back
 * negative, F_GETOWN_EX reporting a group; F_SETOWN_EX's thread type reads
 * back as a thread; a bad type is -EINVAL, a missing process -ESRCH, and
 * F_SETOWN 0 clears the owner.
 */
KTEST(fcntl, owners, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	KT_ASSERT(t, sys_pipe2(uaddr(ua.fds), 0) == 0);
	const int me = pid_vnr(current->pids[PIDTYPE_PID].pid);
	/* Any pid record may stand for the group: its number is what reads back. */
	const int group = me;
	KT_ASSERT(t, me > 0);

	KT_EXPECT_EQ(t, sys_fcntl(0, F_GETOWN, 0), 0L);
	KT_EXPECT_EQ(t, sys_fcntl(0, F_SETOWN, (unsigned long)-group), 0L);
	KT_EXPECT_EQ(t, sys_fcntl(0, F_GETOWN, 0), (long)-group);
	KT_EXPECT_EQ(t, sys_fcntl(0, F_GETOWN_EX, uaddr(&ua.owner)), 0L);
	KT_EXPECT(t, ua.owner.type == F_OWNER_PGRP && ua.owner.pid == group);

	static constexpr struct {
		int type;
		bool self;
		int pid;
		long result;
		int read_type;
	} rows[] = {
		{ F_OWNER_TID, true, 0, 0, F_OWNER_TID },
		{ F_OWNER_PID, true, 0, 0, F_OWNER_PID },
		{ 3, true, 0, -EINVAL, F_OWNER_PID },
		{ F_OWNER_PID, false, 30000, -ESRCH, F_OWNER_PID },
	};
	for (const auto &r : rows) {
		ua.owner = { r.type, r.self ? me : r.pid };
		KT_EXPECT_EQ(t, sys_fcntl(0, F_SETOWN_EX, uaddr(&ua.owner)), r.result);
		ua.owner = { -1, -1 };
		KT_EXPECT_EQ(t, sys_fcntl(0, F_GETOWN_EX, uaddr(&ua.owner)), 0L);
		KT_EXPECT(t, ua.owner.type == r.read_type && ua.owner.pid == me);
	}
	KT_EXPECT_EQ(t, sys_fcntl(0, F_SETOWN_EX, 0x7ffff000), (long)-EFAULT);
	KT_EXPECT_EQ(t, sys_fcntl(0, F_SETOWN, 0), 0L);
	KT_EXPECT_EQ(t, sys_fcntl(0, F_GETOWN, 0), 0L);
}

/*
 * Signal-driven I/O on a pipe: with FASYNC on the read end, a write tells
 * the owner with plain SIGIO, or with F_SETSIG's signal carrying the
 * input band and the descriptor; a reader draining the pipe tells the
 * write end's owner of output.  A second fasync of the same file keeps one
 * entry with the new descriptor, and clearing FASYNC stops the signals.
 */
KTEST(fcntl, sigio_reaches_the_owner, KTEST_STAGE_LATE)
{
	own_table tbl;
	user_window w;
	const int rt = 40;
	blocked_signals b(SIGIO, rt);
	KT_ASSERT(t, sys_pipe2(uaddr(ua.fds), 0) == 0);
	KT_EXPECT_EQ(t, sys_fcntl(0, F_SETOWN, (unsigned long)pid_vnr(current->pids[PIDTYPE_PID].pid)), 0L);
	KT_EXPECT_EQ(t, sys_fcntl(0, F_SETFL, FASYNC), 0L);
	KT_EXPECT_EQ(t, sys_fcntl(0, F_GETFL, 0) & FASYNC, (long)FASYNC);
	siginfo_t info;

	KT_EXPECT_EQ(t, sys_write(1, uaddr(ua.buf), 3), 3L);
	KT_EXPECT_EQ(t, take_signal(SIGIO, &info), SIGIO);
	KT_EXPECT_EQ(t, info.si_code, 0x80);	/* the kernel's own, no band */
	KT_EXPECT_EQ(t, take_signal(SIGIO, &info), 0);

	KT_EXPECT_EQ(t, sys_fcntl(0, F_SETSIG, rt), 0L);
	KT_EXPECT_EQ(t, sys_write(1, uaddr(ua.buf), 3), 3L);
	KT_EXPECT_EQ(t, take_signal(rt, &info), rt);
	KT_EXPECT_EQ(t, info.si_code, POLL_IN);
	KT_EXPECT_EQ(t, info.si_band, (long)(POLLIN | POLLRDNORM));
	KT_EXPECT_EQ(t, info.si_fd, 0);
	KT_EXPECT_EQ(t, take_signal(SIGIO, &info), 0);

	/* The write end as well, under a second number: output when a read makes room. */
	KT_EXPECT_EQ(t, sys_fcntl(1, F_SETOWN, (unsigned long)pid_vnr(current->pids[PIDTYPE_PID].pid)), 0L);
	KT_EXPECT_EQ(t, sys_fcntl(1, F_SETSIG, rt), 0L);
	KT_EXPECT_EQ(t, sys_fcntl(1, F_DUPFD, 7), 7L);
	KT_EXPECT_EQ(t, sys_fcntl(7, F_SETFL, O_WRONLY | FASYNC), 0L);
	KT_EXPECT_EQ(t, sys_read(0, uaddr(ua.buf), 6), 6L);
	KT_EXPECT_EQ(t, take_signal(rt, &info), rt);
	KT_EXPECT_EQ(t, info.si_code, POLL_OUT);
	KT_EXPECT_EQ(t, info.si_band, (long)(POLLOUT | POLLWRNORM | POLLWRBAND));
	KT_EXPECT_EQ(t, info.si_fd, 7);

	/* One entry per file: a new fasync only renumbers it. */
	struct fd f = fdget(0);
	struct pipe_inode_info *pipe = get_pipe_info(f.file);
	KT_EXPECT_EQ(t, fasync_helper(4, f.file, 1, &pipe->fasync_readers), 0);
	fdput(f);
	KT_EXPECT(t, pipe->fasync_readers && !pipe->fasync_readers->fa_next && pipe->fasync_readers->fa_fd == 4);
	KT_EXPECT_EQ(t, sys_write(1, uaddr(ua.buf), 1), 1L);
	KT_EXPECT_EQ(t, take_signal(rt, &info), rt);
	KT_EXPECT_EQ(t, info.si_fd, 4);

	KT_EXPECT_EQ(t, sys_fcntl(0, F_SETFL, 0), 0L);
	KT_EXPECT(t, pipe->fasync_readers == nullptr);
	KT_EXPECT_EQ(t, sys_write(1, uaddr(ua.buf), 1), 1L);
	KT_EXPECT_EQ(t, take_signal(rt, &info), 0);
	KT_EXPECT_EQ(t, take_signal(SIGIO, &info), 0);
}
