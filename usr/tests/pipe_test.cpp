// Pipes and FIFOs from user space: the capacity and its control, writes
// of up to a page that never interleave or split, the broken pipe's
// EPIPE and SIGPIPE, the FIFO open rules, and SIGIO to an owning process
// group.
#include "utest.h"

#include <uapi/stat.h>

namespace {

constexpr int F_GETFL_ = 3, F_SETFL_ = 4, F_GETOWN_ = 23, F_SETOWN_ = 24;
constexpr int F_SETPIPE_SZ_ = 1031, F_GETPIPE_SZ_ = 1032;
constexpr int64_t MS = 1000000;

long fcntl(int fd, int cmd, long arg) { return vx_syscall(__NR_fcntl, fd, cmd, arg, 0, 0, 0); }

void sleep_ms(long ms)
{
	struct timespec ts = vx_ns_ts(ms * MS);
	while (vx_nanosleep(&ts, &ts) == -EINTR)
		;
}

char page[4096 * 3];

/* Writes chunk-sized pieces until the pipe refuses; the bytes taken. */
long fill(int fd, size_t chunk)
{
	long total = 0;
	for (long r; (r = vx_write(fd, page, chunk)) > 0;)
		total += r;
	return total;
}

long drain(int fd, long n)
{
	long got = 0;
	for (long r; got < n && (r = vx_read(fd, page, (size_t)(n - got) < sizeof(page) ? (size_t)(n - got) : sizeof(page))) > 0;)
		got += r;
	return got;
}

} // namespace

// A new pipe holds 16 pages; the size control rounds to a power of two of
// pages, refuses 0 and refuses to shrink below what is buffered.
UTEST(capacity_and_its_control)
{
	int p[2];
	UT_EQ(vx_pipe2(p, O_NONBLOCK), 0);
	UT_EQ(fcntl(p[1], F_GETPIPE_SZ_, 0), 65536);
	UT_EQ(fill(p[1], 4096), 65536);
	UT_EQ(vx_write(p[1], "x", 1), -EAGAIN);
	UT_EQ(fcntl(p[1], F_SETPIPE_SZ_, 8192), -EBUSY);
	UT_EQ(drain(p[0], 65536), 65536);
	UT_EQ(vx_read(p[0], page, 1), -EAGAIN);

	struct {
		long arg, want;
	} rows[] = {{0, -EINVAL}, {1, 4096}, {5000, 8192}, {3 * 4096, 16384}};
	for (auto &r : rows)
		UT_EQ_ROW("F_SETPIPE_SZ", fcntl(p[0], F_SETPIPE_SZ_, r.arg), r.want);
	UT_EQ(fcntl(p[0], F_GETPIPE_SZ_, 0), 16384);
	UT_EQ(fill(p[1], 4096), 16384);
	vx_close(p[0]);
	vx_close(p[1]);
}

// A write of up to a page goes in whole or not at all; a longer one may
// be split.
UTEST(writes_up_to_a_page_are_whole_or_refused)
{
	int p[2];
	UT_EQ(vx_pipe2(p, O_NONBLOCK), 0);
	/* Fifteen full pages and one with 10 bytes of room. */
	for (int i = 0; i < 15; i++)
		UT_EQ_ROW("page", vx_write(p[1], page, 4096), 4096);
	UT_EQ(vx_write(p[1], page, 4086), 4086);
	UT_EQ(vx_write(p[1], page, 11), -EAGAIN);
	UT_EQ(vx_write(p[1], page, 10), 10);
	UT_EQ(vx_write(p[1], page, 1), -EAGAIN);
	UT_EQ(drain(p[0], 4096 + 10), 4096 + 10);
	/* One free page: more than a page is split, a page's worth is not. */
	UT_EQ(vx_write(p[1], page, 4097), 4096);
	UT_EQ(drain(p[0], 4096 * 2 - 10), 4096 * 2 - 10);
	UT_EQ(vx_write(p[1], page, 4096), 4096);
	UT_EQ(vx_write(p[1], page, 4096 + 1), 4096);
	UT_EQ(vx_write(p[1], page, 4096), -EAGAIN);
	vx_close(p[0]);
	vx_close(p[1]);
}

namespace {

constexpr int ROUNDS = 24;

int write_pages_of(int fd, char c)
{
	static char buf[4096];
	memset(buf, c, sizeof(buf));
	for (int i = 0; i < ROUNDS; i++)
		if (vx_write(fd, buf, sizeof(buf)) != (long)sizeof(buf))
			return 1;
	return 0;
}

} // namespace

// Two writers of whole pages into one blocking pipe: the reader sees each
// page of one writer's letter, never a mixture.
UTEST(page_writes_of_two_writers_never_interleave)
{
	int p[2];
	UT_EQ(vx_pipe2(p, 0), 0);
	long pids[2];
	for (int w = 0; w < 2; w++) {
		pids[w] = vx_fork();
		if (pids[w] == 0) {
			vx_close(p[0]);
			vx_exit(write_pages_of(p[1], (char)('a' + w)));
		}
	}
	vx_close(p[1]);
	static char data[2 * ROUNDS * 4096];
	long got = 0;
	for (long r; got < (long)sizeof(data) && (r = vx_read(p[0], data + got, sizeof(data) - (size_t)got)) > 0;)
		got += r;
	UT_EQ(got, (long)sizeof(data));
	int mixed = 0, a_pages = 0;
	for (long pg = 0; pg < got / 4096; pg++) {
		const char *s = data + pg * 4096;
		a_pages += s[0] == 'a';
		for (int i = 1; i < 4096; i++)
			if (s[i] != s[0]) {
				mixed++;
				break;
			}
	}
	UT_EQ(mixed, 0);
	UT_EQ(a_pages, ROUNDS);
	for (long pid : pids) {
		int status = -1;
		vx_waitpid((pid_t)pid, &status, 0);
		UT_EQ(status, 0);
	}
	vx_close(p[0]);
}

namespace {

int write_to_closed_pipe(void *arg)
{
	int p[2];
	if (vx_pipe2(p, 0))
		return 90;
	vx_close(p[0]);
	long how = (long)arg;
	if (how == 1)
		vx_signal(SIGPIPE, SIG_IGN, 0);
	if (how == 2)
		vx_sigmask_one(SIG_BLOCK, SIGPIPE);
	long r = vx_write(p[1], "x", 1);
	if (r != -EPIPE)
		return 91;
	if (how == 2) {
		sigset_t pending;
		vx_sigpending(&pending);
		return vx_sigismember(&pending, SIGPIPE) ? 0 : 92;
	}
	return 0;
}

} // namespace

// Writing with no reader left raises SIGPIPE, which kills by default; a
// program that ignores or blocks it sees EPIPE (and, blocked, the signal
// pending).
UTEST(broken_pipe_gives_sigpipe_and_epipe)
{
	struct {
		const char *row;
		long how;
		int want;
	} rows[] = {
		{"default action", 0, SIGPIPE},
		{"ignored", 1, 0},
		{"blocked", 2, 0},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, ut_in_child(write_to_closed_pipe, (void *)r.how, 10000), r.want);
}

namespace {

const char fifo[] = "/tmp/pipe_test_fifo";

int open_writer_later(void *)
{
	sleep_ms(150);
	long fd = vx_open(fifo, O_WRONLY, 0);
	if (fd < 0)
		return 90;
	return vx_write((int)fd, "fifo", 4) == 4 ? 0 : 91;
}

} // namespace

// A FIFO's reader waits for a writer and a writer for a reader, unless
// O_NONBLOCK: then a reader opens at once and a writer without a reader
// gets ENXIO.  O_RDWR never waits.
UTEST(fifo_opens_wait_for_the_other_side)
{
	vx_unlink(fifo);
	UT_EQ(vx_syscall(__NR_mknod, (long)fifo, (long)(S_IFIFO | 0666), 0, 0, 0, 0), 0);
	UT_EQ(vx_open(fifo, O_WRONLY | O_NONBLOCK, 0), -ENXIO);
	long rd = vx_open(fifo, O_RDONLY | O_NONBLOCK, 0);
	UT_EXPECT(rd >= 0);
	long wr = vx_open(fifo, O_WRONLY | O_NONBLOCK, 0);
	UT_EXPECT(wr >= 0);
	UT_EQ(vx_write((int)wr, "ab", 2), 2);
	char buf[8] = {};
	UT_EQ(vx_read((int)rd, buf, sizeof(buf)), 2);
	vx_close((int)wr);
	vx_close((int)rd);
	long rw = vx_open(fifo, O_RDWR, 0);
	UT_EXPECT(rw >= 0);
	vx_close((int)rw);

	long pid = vx_fork();
	if (pid == 0)
		vx_exit(open_writer_later(nullptr));
	int64_t t0 = vx_now_ns();
	rd = vx_open(fifo, O_RDONLY, 0);
	int64_t waited = vx_now_ns() - t0;
	UT_EXPECT(rd >= 0);
	UT_EXPECT(waited >= 100 * MS);
	long n = 0, r;
	while (n < 4 && (r = vx_read((int)rd, buf + n, 4 - (size_t)n)) > 0)
		n += r;
	UT_EQ(n, 4);
	UT_EQ(vx_strncmp(buf, "fifo", 4), 0);
	int status = -1;
	vx_waitpid((pid_t)pid, &status, 0);
	UT_EQ(status, 0);
	vx_close((int)rd);
	vx_unlink(fifo);
}

namespace {

bool sigio_within(int64_t ms)
{
	sigset_t set;
	vx_sigemptyset(&set);
	vx_sigaddset(&set, SIGIO);
	siginfo_t info = {};
	struct timespec ts = vx_ns_ts(ms * MS);
	return vx_sigtimedwait(&set, &info, &ts) == SIGIO;
}

int data_pipe[2], ready_pipe[2];

/*
 * Leads a new process group with a second member, owns the pipe's read
 * end for the group, and expects SIGIO in both once data arrives.
 */
int group_owner(void *)
{
	if (vx_setpgid(0, 0))
		return 90;
	vx_sigmask_one(SIG_BLOCK, SIGIO);
	long member = vx_fork();
	if (member == 0)
		vx_exit(sigio_within(10000) ? 0 : 1);
	int fd = data_pipe[0];
	long pgrp = vx_getpid();
	if (fcntl(fd, F_SETOWN_, -pgrp) || fcntl(fd, F_GETOWN_, 0) != -pgrp)
		return 91;
	if (fcntl(fd, F_SETFL_, fcntl(fd, F_GETFL_, 0) | FASYNC))
		return 92;
	if (vx_write(ready_pipe[1], "r", 1) != 1)
		return 93;
	bool mine = sigio_within(10000);
	int status = -1;
	vx_waitpid((pid_t)member, &status, 0);
	if (!mine)
		return 94;
	return status == 0 ? 0 : 95;
}

} // namespace

// F_SETOWN with a negative number makes a process group the owner: data
// arriving signals every member of the group.
UTEST(sigio_reaches_every_member_of_the_owner_group)
{
	UT_EQ(vx_pipe2(data_pipe, 0), 0);
	UT_EQ(vx_pipe2(ready_pipe, 0), 0);
	long pid = vx_fork();
	if (pid == 0)
		vx_exit(group_owner(nullptr));
	char c;
	UT_EQ(vx_read(ready_pipe[0], &c, 1), 1);
	sleep_ms(20);
	UT_EQ(vx_write(data_pipe[1], "d", 1), 1);
	int status = -1;
	vx_waitpid((pid_t)pid, &status, 0);
	UT_EQ(status, 0);
	const int fds[] = {data_pipe[0], data_pipe[1], ready_pipe[0], ready_pipe[1]};
	for (int fd : fds)
		vx_close(fd);
}

int main(int argc, char **argv, char **)
{
	return utest_run("pipe", argc, argv);
}
