// poll, select and epoll on pipes: readiness, 19 queues woken by a child,
// POLLNVAL, a poll restarted after a stop with its deadline kept, ppoll's
// temporary mask seen by the handler, and an epoll event loop with level,
// edge and one-shot items, and epoll's nesting and wake-up path limits.  Bounds are loose on the late side: the host
// running the emulator may be busy.
#include "utest.h"

namespace {

constexpr int64_t MS = 1000000;

struct pollfd {
	int fd;
	short events;
	short revents;
};

struct epoll_event {
	uint32_t events;
	uint32_t pad;
	uint64_t data;
};
static_assert(sizeof(epoll_event) == 16);

constexpr short POLLIN = 0x1, POLLOUT = 0x4, POLLNVAL = 0x20;
constexpr uint32_t EPOLLIN = 0x1, EPOLLET = 0x80000000u, EPOLLONESHOT = 0x40000000u;
constexpr int EPOLL_CTL_ADD = 1, EPOLL_CTL_MOD = 3;

long sys_poll(pollfd *fds, unsigned n, int timeout)
{
	return vx_syscall(__NR_poll, (long)fds, (long)n, timeout, 0, 0, 0);
}

long sys_ppoll(pollfd *fds, unsigned n, const struct timespec *ts, const sigset_t *mask)
{
	return vx_syscall(__NR_ppoll, (long)fds, (long)n, (long)ts, (long)mask, sizeof(sigset_t), 0);
}

long sys_select(int n, uint32_t *in, uint32_t *out, uint32_t *ex, struct timeval *tv)
{
	return vx_syscall(__NR_select, n, (long)in, (long)out, (long)ex, (long)tv, 0);
}

long epoll_create1(int flags) { return vx_syscall(__NR_epoll_create1, flags, 0, 0, 0, 0, 0); }

long epoll_ctl(int ep, int op, int fd, uint32_t events, uint64_t data)
{
	epoll_event ev = {events, 0, data};
	return vx_syscall(__NR_epoll_ctl, ep, op, fd, (long)&ev, 0, 0);
}

long epoll_wait(int ep, epoll_event *evs, int max, int timeout)
{
	return vx_syscall(__NR_epoll_wait, ep, (long)evs, max, timeout, 0, 0);
}

void sleep_ms(long ms)
{
	struct timespec ts = vx_ns_ts(ms * MS);
	while (vx_nanosleep(&ts, &ts) == -EINTR)
		;
}

/* A child that sleeps ms and then writes one byte to fd. */
long write_later(int fd, long ms)
{
	long pid = vx_fork();
	if (pid == 0) {
		sleep_ms(ms);
		vx_exit(vx_write(fd, "x", 1) == 1 ? 0 : 1);
	}
	return pid;
}

bool reaped(long pid)
{
	int status = 0;
	return vx_waitpid((pid_t)pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr int NPIPES = 19;
int rd[NPIPES], wr[NPIPES];

bool open_pipes()
{
	for (int i = 0; i < NPIPES; i++) {
		int fds[2];
		if (vx_pipe2(fds, 0))
			return false;
		rd[i] = fds[0];
		wr[i] = fds[1];
	}
	return true;
}

void close_pipes()
{
	for (int i = 0; i < NPIPES; i++) {
		vx_close(rd[i]);
		vx_close(wr[i]);
	}
}

volatile int usr1_seen;
volatile int usr2_blocked_in_handler;
void on_usr1(int)
{
	sigset_t cur;
	vx_sigprocmask(SIG_BLOCK, nullptr, &cur);
	usr1_seen = usr1_seen + 1;
	usr2_blocked_in_handler = vx_sigismember(&cur, SIGUSR2);
}

} // namespace

UTEST(poll_and_select_see_a_pipe_become_readable)
{
	int fds[2];
	UT_EQ(vx_pipe2(fds, 0), 0);
	pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLOUT, 0}};
	UT_EQ(sys_poll(p, 2, 0), 1);
	UT_EQ(p[0].revents, 0);
	UT_EQ(p[1].revents, POLLOUT);
	UT_EQ(vx_write(fds[1], "a", 1), 1);
	UT_EQ(sys_poll(p, 1, 1000), 1);
	UT_EQ(p[0].revents, POLLIN);
	uint32_t in[1] = {1u << fds[0]};
	struct timeval tv = {0, 0};
	UT_EQ(sys_select(fds[1] + 1, in, nullptr, nullptr, &tv), 1);
	UT_EQ(in[0], 1u << fds[0]);
	vx_close(fds[0]);
	vx_close(fds[1]);
}

UTEST(poll_reports_pollnval_for_closed_and_nothing_for_negative)
{
	int fds[2];
	UT_EQ(vx_pipe2(fds, 0), 0);
	vx_close(fds[1]);
	vx_close(fds[0]);
	pollfd p[2] = {{fds[0], POLLIN, 0x77}, {-1, POLLIN, 0x77}};
	UT_EQ(sys_poll(p, 2, 0), 1);
	UT_EQ(p[0].revents, POLLNVAL);
	UT_EQ(p[1].revents, 0);
}

UTEST(poll_and_select_over_nineteen_pipes_wake_on_the_last)
{
	UT_EXPECT(open_pipes());
	pollfd p[NPIPES];
	for (int i = 0; i < NPIPES; i++)
		p[i] = {rd[i], POLLIN, 0};
	long pid = write_later(wr[NPIPES - 1], 50);
	UT_EQ(sys_poll(p, NPIPES, 10000), 1);
	for (int i = 0; i < NPIPES; i++)
		UT_EQ_ROW("revents", p[i].revents, i == NPIPES - 1 ? POLLIN : 0);
	UT_EXPECT(reaped(pid));
	char c;
	UT_EQ(vx_read(rd[NPIPES - 1], &c, 1), 1);

	uint32_t in[4] = {};
	int n = 0;
	for (int i = 0; i < NPIPES; i++) {
		in[rd[i] / 32] |= 1u << (rd[i] % 32);
		n = rd[i] + 1 > n ? rd[i] + 1 : n;
	}
	pid = write_later(wr[0], 50);
	struct timeval tv = {10, 0};
	UT_EQ(sys_select(n, in, nullptr, nullptr, &tv), 1);
	for (int i = 0; i < NPIPES; i++)
		UT_EQ_ROW("bit", (in[rd[i] / 32] >> (rd[i] % 32)) & 1, i == 0 ? 1u : 0u);
	UT_EXPECT(tv.tv_sec < 10 && tv.tv_sec >= 5);
	UT_EXPECT(reaped(pid));
	close_pipes();
}

UTEST(poll_stopped_and_continued_keeps_its_deadline)
{
	int fds[2];
	UT_EQ(vx_pipe2(fds, 0), 0);
	long parent = vx_getpid();
	long pid = vx_fork();
	if (pid == 0) {
		sleep_ms(100);
		vx_kill((pid_t)parent, SIGSTOP);
		sleep_ms(150);
		vx_kill((pid_t)parent, SIGCONT);
		vx_exit(0);
	}
	pollfd p = {fds[0], POLLIN, 0};
	int64_t t0 = vx_now_ns();
	UT_EQ(sys_poll(&p, 1, 600), 0);
	int64_t took = vx_now_ns() - t0;
	/* The restarted call waits for the first deadline, not for another 600 ms. */
	UT_EXPECT(took >= 590 * MS);
	UT_EXPECT(took < 700 * MS + 150 * MS);
	UT_EXPECT(reaped(pid));
	vx_close(fds[0]);
	vx_close(fds[1]);
}

UTEST(ppoll_runs_the_handler_under_its_temporary_mask)
{
	int fds[2];
	UT_EQ(vx_pipe2(fds, 0), 0);
	usr1_seen = 0;
	usr2_blocked_in_handler = 0;
	vx_signal(SIGUSR1, on_usr1, 0);
	sigset_t block1, temp, now;
	vx_sigemptyset(&block1);
	vx_sigaddset(&block1, SIGUSR1);
	vx_sigprocmask(SIG_SETMASK, &block1, nullptr);
	vx_kill((pid_t)vx_getpid(), SIGUSR1);
	UT_EQ(usr1_seen, 0);
	vx_sigemptyset(&temp);
	vx_sigaddset(&temp, SIGUSR2);
	pollfd p = {fds[0], POLLIN, 0};
	struct timespec ts = vx_ns_ts(5000 * MS);
	UT_EQ(sys_ppoll(&p, 1, &ts, &temp), -EINTR);
	UT_EQ(usr1_seen, 1);
	UT_EQ(usr2_blocked_in_handler, 1);
	vx_sigprocmask(SIG_BLOCK, nullptr, &now);
	UT_EQ(vx_sigismember(&now, SIGUSR1), 1);
	UT_EQ(vx_sigismember(&now, SIGUSR2), 0);
	vx_sigemptyset(&now);
	vx_sigprocmask(SIG_SETMASK, &now, nullptr);
	vx_signal(SIGUSR1, SIG_DFL, 0);
	vx_close(fds[0]);
	vx_close(fds[1]);
}

UTEST(epoll_event_loop_with_level_edge_and_one_shot_items)
{
	UT_EXPECT(open_pipes());
	int ep = (int)epoll_create1(0);
	UT_EXPECT(ep >= 0);
	const uint32_t modes[3] = {0, EPOLLET, EPOLLONESHOT};
	for (int i = 0; i < 3; i++)
		UT_EQ_ROW("add", epoll_ctl(ep, EPOLL_CTL_ADD, rd[i], EPOLLIN | modes[i], 100 + i), 0);
	epoll_event evs[4];
	for (auto &e : evs)
		e = {0, 0xfeedu, 0};
	/* Nothing yet: a waiter sleeps until a child writes to the edge-triggered pipe. */
	long pid = write_later(wr[1], 50);
	UT_EQ(epoll_wait(ep, evs, 4, 10000), 1);
	UT_EQ(evs[0].data, 101u);
	UT_EQ(evs[0].events, EPOLLIN);
	UT_EQ(evs[0].pad, 0xfeedu);
	UT_EXPECT(reaped(pid));
	UT_EQ(epoll_wait(ep, evs, 4, 0), 0);

	for (int i = 0; i < 3; i++)
		vx_write(wr[i], "y", 1);
	/* Level and edge and one-shot all report once; then only the level item. */
	UT_EQ(epoll_wait(ep, evs, 4, 0), 3);
	UT_EQ(epoll_wait(ep, evs, 4, 0), 1);
	UT_EQ(evs[0].data, 100u);
	/* More data re-arms the edge item, not the one-shot item until it is modified. */
	vx_write(wr[1], "z", 1);
	vx_write(wr[2], "z", 1);
	UT_EQ(epoll_wait(ep, evs, 4, 0), 2);
	UT_EQ(epoll_ctl(ep, EPOLL_CTL_MOD, rd[2], EPOLLIN | EPOLLONESHOT, 102), 0);
	UT_EQ(epoll_wait(ep, evs, 4, 0), 2);
	vx_close(ep);
	close_pipes();
}

// Instances watching instances: no self-watch, no loop, at most four
// levels below the target, and at most 500 wake-up paths of length 2
// from one file; a refused add leaves everything as it was.
UTEST(epoll_nesting_and_path_limits)
{
	int e[6];
	for (int &x : e)
		x = (int)epoll_create1(0);
	int a = (int)epoll_create1(0);
	UT_EQ(epoll_ctl(a, EPOLL_CTL_ADD, a, EPOLLIN, 0), -EINVAL);
	for (int i = 0; i < 5; i++)
		UT_EQ_ROW("chain", epoll_ctl(e[i], EPOLL_CTL_ADD, e[i + 1], EPOLLIN, 0), 0);
	UT_EQ(epoll_ctl(e[5], EPOLL_CTL_ADD, e[0], EPOLLIN, 0), -ELOOP);
	UT_EQ(epoll_ctl(a, EPOLL_CTL_ADD, e[1], EPOLLIN, 0), 0);
	UT_EQ(epoll_ctl(a, EPOLL_CTL_ADD, e[0], EPOLLIN, 0), -ELOOP);
	vx_close(a);
	for (int x : e)
		vx_close(x);

	constexpr int N = 501;
	static int mid[N];
	int top = (int)epoll_create1(0), p[2];
	UT_EQ(vx_pipe2(p, 0), 0);
	int made = 0;
	for (int i = 0; i < N; i++) {
		mid[i] = (int)epoll_create1(0);
		if (mid[i] >= 0 && epoll_ctl(top, EPOLL_CTL_ADD, mid[i], EPOLLIN, (uint64_t)i) == 0)
			made++;
	}
	UT_EQ(made, N);
	int added = 0;
	for (int i = 0; i < N - 1; i++)
		added += epoll_ctl(mid[i], EPOLL_CTL_ADD, p[0], EPOLLIN, 0) == 0;
	UT_EQ(added, N - 1);
	UT_EQ(epoll_ctl(mid[N - 1], EPOLL_CTL_ADD, p[0], EPOLLIN, 0), -EINVAL);
	/* A path of length 1 is not counted: an unwatched instance may still add the file. */
	int lone = (int)epoll_create1(0);
	UT_EQ(epoll_ctl(lone, EPOLL_CTL_ADD, p[0], EPOLLIN, 0), 0);
	vx_write(p[1], "x", 1);
	static epoll_event evs[N + 1];
	UT_EQ(epoll_wait(top, evs, N + 1, 1000), N - 1);
	UT_EQ(epoll_wait(mid[N - 1], evs, 1, 0), 0);
	UT_EQ(epoll_wait(lone, evs, 1, 0), 1);
	for (int i = 0; i < N; i++)
		vx_close(mid[i]);
	const int rest[] = {top, lone, p[0], p[1]};
	for (int fd : rest)
		vx_close(fd);
}

namespace {

const char watches[] = "/tmp/poll_proc/sys/fs/epoll/max_user_watches";

long file_op(const char *path, bool write, char *buf, size_t n)
{
	long fd = vx_open(path, write ? O_WRONLY : O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long r = write ? vx_write((int)fd, buf, n) : vx_read((int)fd, buf, n - 1);
	if (!write && r >= 0)
		buf[r] = 0;
	vx_close((int)fd);
	return r;
}

} // namespace

// fs.epoll.max_user_watches bounds the items of one user: at the limit an
// add fails with ENOSPC, and closing an instance gives its items back.
UTEST(epoll_watch_limit_follows_its_setting)
{
	vx_syscall(__NR_mkdir, (long)"/tmp/poll_proc", 0755, 0, 0, 0, 0);
	long m = vx_syscall(__NR_mount, (long)"proc", (long)"/tmp/poll_proc", (long)"proc", 0, 0, 0);
	UT_EXPECT(m == 0 || m == -EBUSY);
	char saved[32], buf[32];
	UT_EXPECT(file_op(watches, false, saved, sizeof(saved)) > 1);
	UT_EXPECT(saved[0] >= '1' && saved[0] <= '9');
	UT_EQ(file_op(watches, true, (char *)"3", 1), 1);
	UT_EQ(file_op(watches, false, buf, sizeof(buf)), 2);
	UT_EQ(vx_strcmp(buf, "3\n"), 0);
	UT_EXPECT(open_pipes());
	int ep = (int)epoll_create1(0);
	for (int i = 0; i < 3; i++)
		UT_EQ_ROW("under the limit", epoll_ctl(ep, EPOLL_CTL_ADD, rd[i], EPOLLIN, 0), 0);
	UT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, rd[3], EPOLLIN, 0), -ENOSPC);
	vx_close(ep);
	ep = (int)epoll_create1(0);
	UT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, rd[3], EPOLLIN, 0), 0);
	vx_close(ep);
	UT_EQ(file_op(watches, true, saved, vx_strlen(saved)), (long)vx_strlen(saved));
	close_pipes();
}

int main(int argc, char **argv, char **)
{
	return utest_run("poll", argc, argv);
}
