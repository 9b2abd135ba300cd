// The line discipline and pseudo terminals from user space: canonical
// editing, PARMRK, the full canonical line, VMIN/VTIME, output
// processing, job-control characters, the slave lock, a master writer
// held back by the slave's buffer, hang-up on either side, packet mode
// and window sizes.  Bounds on time are loose on the late side: the host
// running the emulator may be busy.
#include "utest.h"

#include <uapi/fcntl.h>
#include <uapi/ioctls.h>
#include <uapi/stat.h>
#include <uapi/termbits.h>

namespace {

constexpr int64_t MS = 1000000;
constexpr short POLLIN = 0x1, POLLHUP = 0x10;

struct pollfd {
	int fd;
	short events;
	short revents;
};

long ioctl(int fd, unsigned cmd, const void *arg) { return vx_syscall(__NR_ioctl, fd, (long)cmd, (long)arg, 0, 0, 0); }

short poll_one(int fd, int ms)
{
	pollfd p = {fd, POLLIN, 0};
	long r = vx_syscall(__NR_poll, (long)&p, 1, ms, 0, 0, 0);
	return r > 0 ? p.revents : (short)0;
}

void sleep_ms(long ms)
{
	struct timespec ts = vx_ns_ts(ms * MS);
	while (vx_nanosleep(&ts, &ts) == -EINTR)
		;
}

void on_alarm(int) {}

/* A read that an alarm breaks after 5 s, so that a fault cannot hang the run. */
long timed_read(int fd, void *buf, size_t n)
{
	vx_signal(SIGALRM, on_alarm, 0);
	vx_alarm(5);
	long r = vx_read(fd, buf, n);
	vx_alarm(0);
	return r;
}

/* Everything that arrives on fd until it is quiet for ms; the count. */
long collect(int fd, char *buf, size_t size, int ms = 150)
{
	size_t got = 0;
	while (got < size && (poll_one(fd, ms) & POLLIN)) {
		long r = vx_read(fd, buf + got, size - got);
		if (r <= 0)
			break;
		got += (size_t)r;
	}
	return (long)got;
}

bool same(const char *a, long n, const char *b)
{
	return n == (long)vx_strlen(b) && !memcmp(a, b, (size_t)n);
}

const char ptmx[] = "/tmp/pty_test_ptmx";

bool setup_nodes()
{
	static bool done;
	if (done)
		return true;
	long r = vx_syscall(__NR_mkdir, (long)"/tmp/pty_test_pts", 0755, 0, 0, 0, 0);
	if (r && r != -EEXIST)
		return false;
	r = vx_syscall(__NR_mount, (long)"devpts", (long)"/tmp/pty_test_pts", (long)"devpts", 0, 0, 0);
	if (r && r != -EBUSY)
		return false;
	r = vx_syscall(__NR_mknod, (long)ptmx, (long)(S_IFCHR | 0666), (long)((5u << 8) | 2u), 0, 0, 0);
	done = r == 0 || r == -EEXIST;
	return done;
}

/* A master and its slave; unlock false leaves the slave locked and closed. */
struct pty_pair {
	int master = -1, slave = -1;
	char name[32] = {};

	bool open(bool unlock = true, int slave_flags = O_RDWR | O_NOCTTY)
	{
		if (!setup_nodes())
			return false;
		master = (int)vx_open(ptmx, O_RDWR | O_NOCTTY, 0);
		int n = -1, zero = 0;
		if (master < 0 || ioctl(master, TIOCGPTN, &n))
			return false;
		vx_snprintf(name, sizeof(name), "/tmp/pty_test_pts/%d", n);
		if (!unlock)
			return true;
		if (ioctl(master, TIOCSPTLCK, &zero))
			return false;
		if (slave_flags < 0)
			return true;
		slave = (int)vx_open(name, slave_flags, 0);
		return slave >= 0;
	}
	void close_master()
	{
		vx_close(master);
		master = -1;
	}
	void close_slave()
	{
		vx_close(slave);
		slave = -1;
	}
	~pty_pair()
	{
		if (slave >= 0)
			vx_close(slave);
		if (master >= 0)
			vx_close(master);
	}
};

/* Sets the slave's flag words and its VMIN/VTIME. */
bool set_mode(int fd, tcflag_t iflag, tcflag_t oflag, tcflag_t lflag, int vmin = 1, int vtime = 0)
{
	struct termios t;
	if (ioctl(fd, TCGETS, &t))
		return false;
	t.c_iflag = iflag;
	t.c_oflag = oflag;
	t.c_lflag = lflag;
	t.c_cc[VMIN] = (cc_t)vmin;
	t.c_cc[VTIME] = (cc_t)vtime;
	return ioctl(fd, TCSETS, &t) == 0;
}

constexpr tcflag_t CANON = ICANON | ISIG | IEXTEN;

} // namespace

// Canonical input: erase (UTF-8 aware), word erase, kill, literal next,
// end of file with and without text, CR to NL; and the erase's echo.
UTEST(canonical_editing)
{
	pty_pair p;
	UT_EXPECT(p.open());
	UT_EXPECT(set_mode(p.slave, ICRNL | IUTF8, OPOST | ONLCR, CANON));
	struct {
		const char *row, *typed, *line;
	} rows[] = {
		{"erase", "ab\x7f" "c\n", "ac\n"},
		{"erase of a two-byte character", "x\xc3\xa9\x7f\n", "x\n"},
		{"word erase takes blanks then the word", "foo bar  \x17\n", "foo \n"},
		{"kill", "junk\x15ok\n", "ok\n"},
		{"literal next", "a\x16\x7f\n", "a\x7f\n"},
		{"eof after text", "abc\x04", "abc"},
		{"eof on an empty line", "\x04", ""},
		{"cr becomes nl", "l\r", "l\n"},
	};
	for (auto &r : rows) {
		UT_EQ_ROW(r.row, vx_write(p.master, r.typed, vx_strlen(r.typed)), (long)vx_strlen(r.typed));
		char buf[64];
		long n = timed_read(p.slave, buf, sizeof(buf));
		if (!same(buf, n, r.line)) {
			vx_printf("utest:   %s: read %ld bytes\n", r.row, n);
			++*failures;
		}
	}
	UT_EXPECT(set_mode(p.slave, ICRNL, OPOST | ONLCR, CANON | ECHO | ECHOE));
	vx_write(p.master, "ab\x7f" "c\n", 5);
	char echo[64];
	long n = collect(p.master, echo, sizeof(echo));
	UT_EXPECT(same(echo, n, "ab\b \bc\r\n"));
	char line[8];
	UT_EXPECT(same(line, timed_read(p.slave, line, sizeof(line)), "ac\n"));
}

// PARMRK doubles a genuine 0xff so that it cannot be taken for a mark;
// ISTRIP strips it first.
UTEST(parmrk_doubles_a_real_0xff)
{
	struct {
		const char *row;
		tcflag_t iflag;
		const char *want;
	} rows[] = {
		{"PARMRK", PARMRK, "\xff\xff" "a"},
		{"PARMRK with ISTRIP", PARMRK | ISTRIP, "\x7f" "a"},
		{"neither", 0, "\xff" "a"},
	};
	for (auto &r : rows) {
		pty_pair p;
		UT_EXPECT(p.open());
		UT_EXPECT(set_mode(p.slave, r.iflag, 0, 0));
		vx_write(p.master, "\xff" "a", 2);
		char buf[8];
		long n = collect(p.slave, buf, sizeof(buf));
		if (!same(buf, n, r.want)) {
			vx_printf("utest:   %s: read %ld bytes\n", r.row, n);
			++*failures;
		}
	}
}

// A canonical line longer than the 4096-byte buffer keeps its first 4095
// characters (each later one overwrites the last), and the newline typed
// last still ends it.
UTEST(overlong_canonical_line_keeps_its_newline)
{
	pty_pair p;
	UT_EXPECT(p.open());
	UT_EXPECT(set_mode(p.slave, 0, 0, CANON));
	static char typed[5001], got[8192];
	for (int i = 0; i < 5000; i++)
		typed[i] = (char)('a' + i % 26);
	typed[5000] = '\n';
	UT_EQ(vx_write(p.master, typed, sizeof(typed)), (long)sizeof(typed));
	long n = timed_read(p.slave, got, sizeof(got));
	UT_EQ(n, 4096);
	UT_EQ(got[4095], '\n');
	UT_EQ(memcmp(got, typed, 4095), 0);
	UT_EQ(poll_one(p.slave, 50) & POLLIN, 0);
}

namespace {

int late_writer(int fd, long ms, const char *s)
{
	long pid = vx_fork();
	if (pid == 0) {
		sleep_ms(ms);
		vx_exit(vx_write(fd, s, vx_strlen(s)) == (long)vx_strlen(s) ? 0 : 1);
	}
	return (int)pid;
}

} // namespace

// Non-canonical reads: VMIN and VTIME (tenths of a second) as a count, a
// read timer and an inter-byte timer.
UTEST(vmin_and_vtime)
{
	struct {
		const char *row;
		int vmin, vtime;
		const char *ready;	/* typed before the read */
		const char *later;	/* typed 100 ms into the read */
		long want;
		int64_t at_least_ms, below_ms;
	} rows[] = {
		{"0/0 empty returns at once", 0, 0, "", nullptr, 0, 0, 1000},
		{"0/0 takes what is there", 0, 0, "xy", nullptr, 2, 0, 1000},
		{"0/2 empty waits 0.2 s", 0, 2, "", nullptr, 0, 180, 1500},
		{"0/30 returns the first byte, not at 3 s", 0, 30, "", "z", 1, 80, 2500},
		{"3/0 waits for three bytes", 3, 0, "ab", "c", 3, 80, 2500},
		{"2/2 times out 0.2 s after one byte", 2, 2, "a", nullptr, 1, 180, 1500},
	};
	for (auto &r : rows) {
		pty_pair p;
		UT_EXPECT(p.open());
		UT_EXPECT(set_mode(p.slave, 0, 0, 0, r.vmin, r.vtime));
		if (*r.ready) {
			vx_write(p.master, r.ready, vx_strlen(r.ready));
			poll_one(p.slave, 1000);
		}
		int pid = r.later ? late_writer(p.master, 100, r.later) : 0;
		char buf[16];
		int64_t t0 = vx_now_ns();
		long n = timed_read(p.slave, buf, sizeof(buf));
		int64_t took = (vx_now_ns() - t0) / MS;
		UT_EQ_ROW(r.row, n, r.want);
		if (took < r.at_least_ms || took >= r.below_ms) {
			vx_printf("utest:   %s: took %lld ms\n", r.row, (long long)took);
			++*failures;
		}
		if (pid > 0)
			vx_waitpid(pid, nullptr, 0);
	}
}

// Output processing on the slave: ONLCR, tabs expanded to the next stop
// of 8 from the tracked column, and OPOST off leaving everything alone.
UTEST(output_newlines_and_tabs)
{
	struct {
		const char *row;
		tcflag_t oflag;
		const char *written, *seen;
	} rows[] = {
		{"ONLCR and XTABS", OPOST | ONLCR | XTABS, "a\tb\n", "a       b\r\n"},
		{"column after a newline", OPOST | ONLCR | XTABS, "ab\n\tc", "ab\r\n        c"},
		{"tab past a stop", OPOST | XTABS, "abcdefghi\tx", "abcdefghi       x"},
		{"ONLCR only", OPOST | ONLCR, "a\tb\n", "a\tb\r\n"},
		{"OPOST off", ONLCR | XTABS, "a\tb\n", "a\tb\n"},
	};
	for (auto &r : rows) {
		pty_pair p;
		UT_EXPECT(p.open());
		UT_EXPECT(set_mode(p.slave, 0, r.oflag, 0));
		UT_EQ_ROW(r.row, vx_write(p.slave, r.written, vx_strlen(r.written)), (long)vx_strlen(r.written));
		char buf[64];
		long n = collect(p.master, buf, sizeof(buf));
		if (!same(buf, n, r.seen)) {
			vx_printf("utest:   %s: %ld bytes\n", r.row, n);
			++*failures;
		}
	}
}

namespace {

int ready_pipe[2];

bool wait_signal(int sig, int ms)
{
	sigset_t set;
	vx_sigemptyset(&set);
	vx_sigaddset(&set, sig);
	struct timespec ts = vx_ns_ts(ms * MS);
	return vx_sigtimedwait(&set, nullptr, &ts) == sig;
}

/*
 * A session leader whose controlling terminal is the slave named by arg,
 * with the signals it expects blocked; tells the parent it is ready.
 * Returns the terminal, or a negative exit code.
 */
int become_foreground(const char *name)
{
	if (vx_syscall(__NR_setsid, 0, 0, 0, 0, 0, 0) < 0)
		return -90;
	long fd = vx_open(name, O_RDWR, 0);
	if (fd < 0)
		return -91;
	int pgrp = -1;
	if (ioctl((int)fd, TIOCGPGRP, &pgrp) || pgrp != vx_getpid())
		return -92;
	sigset_t set;
	vx_sigemptyset(&set);
	const int sigs[] = {SIGINT, SIGTSTP, SIGWINCH};
	for (int sig : sigs)
		vx_sigaddset(&set, sig);
	vx_sigprocmask(SIG_BLOCK, &set, nullptr);
	if (vx_write(ready_pipe[1], "r", 1) != 1)
		return -93;
	return (int)fd;
}

int interrupted_foreground(void *name)
{
	int fd = become_foreground((const char *)name);
	if (fd < 0)
		return -fd;
	if (!wait_signal(SIGINT, 5000))
		return 1;
	if (!wait_signal(SIGTSTP, 5000))
		return 2;
	/* The interrupt discarded the unfinished line typed before it. */
	char buf[16];
	long n = timed_read(fd, buf, sizeof(buf));
	return same(buf, n, "x\n") ? 0 : 3;
}

int resized_foreground(void *name)
{
	int fd = become_foreground((const char *)name);
	if (fd < 0)
		return -fd;
	if (!wait_signal(SIGWINCH, 5000))
		return 1;
	struct winsize ws = {};
	if (ioctl(fd, TIOCGWINSZ, &ws) || ws.ws_row != 40 || ws.ws_col != 100)
		return 2;
	return 0;
}

/* Runs fn in a child given the slave's name; its wait status. */
int with_foreground_child(pty_pair &p, int (*fn)(void *), void (*drive)(pty_pair &))
{
	if (vx_pipe2(ready_pipe, 0))
		return -1;
	long pid = vx_fork();
	if (pid == 0)
		vx_exit(fn(p.name));
	char c;
	int status = -1;
	if (timed_read(ready_pipe[0], &c, 1) == 1)
		drive(p);
	vx_waitpid((pid_t)pid, &status, 0);
	vx_close(ready_pipe[0]);
	vx_close(ready_pipe[1]);
	return status;
}

} // namespace

// INTR and SUSP typed on the terminal signal its foreground group; INTR
// also discards the unfinished line.
UTEST(intr_and_susp_signal_the_foreground_group)
{
	pty_pair p;
	UT_EXPECT(p.open());
	UT_EXPECT(set_mode(p.slave, ICRNL, OPOST | ONLCR, CANON));
	int status = with_foreground_child(p, interrupted_foreground, [](pty_pair &q) {
		vx_write(q.master, "pend\x03", 5);
		sleep_ms(50);
		vx_write(q.master, "\x1a", 1);
		sleep_ms(50);
		vx_write(q.master, "x\n", 2);
	});
	UT_EQ(status, 0);
}

// A new window size set on the master reaches the slave's foreground
// group as SIGWINCH, and the slave reports it.
UTEST(window_size_on_the_master_sends_sigwinch)
{
	pty_pair p;
	UT_EXPECT(p.open());
	int status = with_foreground_child(p, resized_foreground, [](pty_pair &q) {
		struct winsize ws = {40, 100, 0, 0};
		ioctl(q.master, TIOCSWINSZ, &ws);
	});
	UT_EQ(status, 0);
	struct winsize ws = {};
	UT_EQ(ioctl(p.master, TIOCGWINSZ, &ws), 0);
	UT_EQ(ws.ws_col, 100);
}

// The slave stays closed (EIO) until the master's owner unlocks it.
UTEST(locked_slave_refuses_to_open)
{
	pty_pair p;
	UT_EXPECT(p.open(false));
	UT_EQ(vx_open(p.name, O_RDWR | O_NOCTTY, 0), -EIO);
	int zero = 0, one = 1;
	UT_EQ(ioctl(p.master, TIOCSPTLCK, &zero), 0);
	long fd = vx_open(p.name, O_RDWR | O_NOCTTY, 0);
	UT_EXPECT(fd >= 0);
	vx_close((int)fd);
	UT_EQ(ioctl(p.master, TIOCSPTLCK, &one), 0);
	UT_EQ(vx_open(p.name, O_RDWR | O_NOCTTY, 0), -EIO);
}

// Nobody reading the slave: a writer to the master is held back once the
// slave's buffer and its flip-buffer memory are used up, and goes on when
// the slave reads.
UTEST(master_writer_waits_for_the_slave_to_read)
{
	pty_pair p;
	UT_EXPECT(p.open());
	UT_EXPECT(set_mode(p.slave, 0, 0, 0));
	static char chunk[1024];
	memset(chunk, 'w', sizeof(chunk));
	UT_EQ(vx_syscall(__NR_fcntl, p.master, 4 /* F_SETFL */, O_RDWR | O_NONBLOCK, 0, 0, 0), 0);
	/* Until two passes in a row take nothing: the flip worker may still move data on after an EAGAIN. */
	long total = 0;
	for (int quiet = 0; quiet < 2;) {
		long wrote = 0;
		for (long r; (r = vx_write(p.master, chunk, sizeof(chunk))) > 0;)
			wrote += r;
		total += wrote;
		quiet = wrote ? 0 : quiet + 1;
		sleep_ms(100);
	}
	UT_EQ(vx_write(p.master, chunk, 1), -EAGAIN);
	/*
	 * Bounded by the 4096-byte read buffer and the pty port's flip-buffer
	 * memory of 8192 (the default would take over 64 KiB), which may be
	 * passed by one buffer; a buffer of plain characters holds two per
	 * counted byte.
	 */
	if (total <= 8192 || total > 4096 + 2 * (8192 + 2048)) {
		vx_printf("utest:   the master took %ld bytes\n", total);
		++*failures;
	}
	UT_EQ(vx_syscall(__NR_fcntl, p.master, 4, O_RDWR, 0, 0, 0), 0);
	long pid = vx_fork();
	if (pid == 0)
		vx_exit(vx_write(p.master, chunk, sizeof(chunk)) == (long)sizeof(chunk) ? 0 : 1);
	sleep_ms(200);
	int status = -1;
	UT_EQ(vx_waitpid((pid_t)pid, &status, WNOHANG), 0);
	static char sink[4096];
	long drained = 0;
	for (long r; (r = collect(p.slave, sink, sizeof(sink), 300)) > 0;)
		drained += r;
	UT_EQ(vx_waitpid((pid_t)pid, &status, 0), pid);
	UT_EQ(status, 0);
	UT_EQ(drained, total + (long)sizeof(chunk));
}

// The last slave closed: the master reads what is left, then EIO, and
// polls POLLHUP.  The master closed: the slave polls POLLHUP.
UTEST(closing_either_side_hangs_up_the_other)
{
	pty_pair p;
	UT_EXPECT(p.open());
	UT_EXPECT(set_mode(p.slave, 0, 0, 0));
	UT_EQ(vx_write(p.slave, "left", 4), 4);
	poll_one(p.master, 1000);
	p.close_slave();
	char buf[8];
	UT_EXPECT(same(buf, vx_read(p.master, buf, sizeof(buf)), "left"));
	UT_EQ(vx_read(p.master, buf, sizeof(buf)), -EIO);
	UT_EXPECT(poll_one(p.master, 0) & POLLHUP);

	pty_pair q;
	UT_EXPECT(q.open());
	q.close_master();
	UT_EXPECT(poll_one(q.slave, 0) & POLLHUP);
	UT_EQ(vx_write(q.slave, "x", 1), -EIO);
}

// Packet mode: data reads start with byte 0, and ^S and ^Q typed while
// the slave has IXON read as the single status bytes 0x04 and 0x08.
UTEST(packet_mode_reports_stop_and_start)
{
	pty_pair p;
	UT_EXPECT(p.open());
	UT_EXPECT(set_mode(p.slave, IXON, 0, 0));
	int on = 1;
	UT_EQ(ioctl(p.master, TIOCPKT, &on), 0);
	char buf[8];
	UT_EQ(vx_write(p.slave, "hi", 2), 2);
	UT_EQ(timed_read(p.master, buf, sizeof(buf)), 3);
	UT_EXPECT(buf[0] == TIOCPKT_DATA && buf[1] == 'h' && buf[2] == 'i');
	struct {
		const char *row, *typed;
		char status;
	} rows[] = {{"stop", "\x13", TIOCPKT_STOP}, {"start", "\x11", TIOCPKT_START}};
	for (auto &r : rows) {
		vx_write(p.master, r.typed, 1);
		long n = timed_read(p.master, buf, sizeof(buf));
		UT_EQ_ROW(r.row, n, 1);
		UT_EQ_ROW(r.row, buf[0], r.status);
	}
}

int main(int argc, char **argv, char **)
{
	return utest_run("pty", argc, argv);
}
