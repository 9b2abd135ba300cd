// Terminals from user space: SIGIO registrations on a pseudo-terminal
// pair and the serial driver's report.
#include "utest.h"

#include <uapi/fcntl.h>
#include <uapi/ioctls.h>
#include <uapi/stat.h>
#include <uapi/termbits.h>

namespace {

constexpr int GETFL = 3, SETFL = 4, SETSIG = 10, GETOWN = 23, SETOWN = 24;
constexpr int CODE_POLL_IN = 1;

long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const void *data = nullptr)
{
	return vx_syscall(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)data, 0);
}
long sys_umount(const char *dir) { return vx_syscall(__NR_umount, (long)dir, 2 /* MNT_DETACH */, 0, 0, 0, 0); }
long sys_mkdir(const char *dir) { return vx_syscall(__NR_mkdir, (long)dir, 0755, 0, 0, 0, 0); }
long sys_mknod(const char *path, unsigned mode, unsigned dev)
{
	return vx_syscall(__NR_mknod, (long)path, (long)mode, (long)dev, 0, 0, 0);
}
long fcntl(int fd, int cmd, long arg) { return vx_syscall(__NR_fcntl, fd, cmd, arg, 0, 0, 0); }
long ioctl(int fd, unsigned cmd, void *arg) { return vx_syscall(__NR_ioctl, fd, (long)cmd, (long)arg, 0, 0, 0); }

bool dir(const char *name)
{
	long r = sys_mkdir(name);
	return r == 0 || r == -EEXIST;
}

/* A master and its slave, through a private ptmx node and devpts at /tmp/pts. */
struct pty_pair {
	int master = -1, slave = -1;

	bool open()
	{
		static bool mounted;
		if (!mounted && (!dir("/tmp/pts") || sys_mount("devpts", "/tmp/pts", "devpts", 0)))
			return false;
		mounted = true;
		long r = sys_mknod("/tmp/ptmx", S_IFCHR | 0666, (5u << 8) | 2u);
		if (r && r != -EEXIST)
			return false;
		master = (int)vx_open("/tmp/ptmx", O_RDWR | O_NOCTTY, 0);
		if (master < 0)
			return false;
		int n = -1, unlock = 0;
		if (ioctl(master, TIOCGPTN, &n) || ioctl(master, TIOCSPTLCK, &unlock))
			return false;
		char name[32] = "/tmp/pts/";
		size_t len = vx_strlen(name);
		char digits[12];
		int k = 0;
		do
			digits[k++] = (char)('0' + n % 10);
		while ((n /= 10) && k < 11);
		while (k)
			name[len++] = digits[--k];
		name[len] = 0;
		slave = (int)vx_open(name, O_RDWR | O_NOCTTY, 0);
		return slave >= 0;
	}
	~pty_pair()
	{
		if (slave >= 0)
			vx_close(slave);
		if (master >= 0)
			vx_close(master);
	}
};

bool set_async(int fd, bool on)
{
	long fl = fcntl(fd, GETFL, 0);
	if (fl < 0)
		return false;
	return fcntl(fd, SETFL, on ? (fl | FASYNC) : (fl & ~FASYNC)) == 0;
}

/* SIGIO within ms milliseconds (0: only one already pending): its siginfo, or signo 0. */
siginfo_t wait_sigio(int64_t ms)
{
	sigset_t set;
	vx_sigemptyset(&set);
	vx_sigaddset(&set, SIGIO);
	siginfo_t info = {};
	struct timespec ts = vx_ns_ts(ms * 1000000);
	if (vx_sigtimedwait(&set, &info, &ts) != SIGIO)
		info.si_signo = 0;
	return info;
}

bool contains(const char *hay, const char *needle)
{
	size_t n = vx_strlen(needle);
	for (; *hay; hay++)
		if (!vx_strncmp(hay, needle, n))
			return true;
	return false;
}

} // namespace

// Input that the discipline makes readable raises SIGIO for the registered
// file, in both modes: a line on the slave (canonical) and bytes on the
// master (raw); with F_SETSIG the signal says why and for which file.
// Turning O_ASYNC off ends it.
UTEST(sigio_follows_readable_input_and_stops_when_async_is_off)
{
	pty_pair p;
	UT_EXPECT(p.open());
	if (p.slave < 0)
		return;
	UT_EQ(vx_sigmask_one(SIG_BLOCK, SIGIO), 0);
	struct {
		const char *row;
		int reader, writer;
		const char *data;
	} rows[] = {
		{"slave gets a line", p.slave, p.master, "line\n"},
		{"master gets raw bytes", p.master, p.slave, "x"},
	};
	for (auto &r : rows) {
		UT_EQ_ROW(r.row, fcntl(r.reader, SETOWN, vx_getpid()), 0);
		UT_EQ_ROW(r.row, fcntl(r.reader, SETSIG, SIGIO), 0);
		UT_EXPECT(set_async(r.reader, true));
		UT_EQ_ROW(r.row, vx_write(r.writer, r.data, vx_strlen(r.data)), (long)vx_strlen(r.data));
		siginfo_t info = wait_sigio(2000);
		UT_EQ_ROW(r.row, info.si_signo, SIGIO);
		UT_EQ_ROW(r.row, info.si_code, CODE_POLL_IN);
		UT_EQ_ROW(r.row, info.f.poll.fd, r.reader);
		char buf[16];
		UT_EXPECT(vx_read(r.reader, buf, sizeof(buf)) > 0);
		while (wait_sigio(0).si_signo)
			;

		UT_EXPECT(set_async(r.reader, false));
		UT_EQ_ROW(r.row, vx_write(r.writer, r.data, vx_strlen(r.data)), (long)vx_strlen(r.data));
		UT_EQ_ROW(r.row, wait_sigio(100).si_signo, 0);
		UT_EXPECT(vx_read(r.reader, buf, sizeof(buf)) > 0);
	}
	UT_EQ(vx_sigmask_one(SIG_UNBLOCK, SIGIO), 0);
}

// A registration without an owner makes the caller the owner, since the
// line has no foreground group; an owner already set is kept.
UTEST(sigio_registration_owns_the_file_for_the_caller_unless_owned)
{
	pty_pair p;
	UT_EXPECT(p.open());
	if (p.slave < 0)
		return;
	UT_EQ(fcntl(p.slave, GETOWN, 0), 0);
	UT_EXPECT(set_async(p.slave, true));
	UT_EQ(fcntl(p.slave, GETOWN, 0), vx_getpid());
	UT_EXPECT(set_async(p.slave, false));

	UT_EQ(fcntl(p.master, SETOWN, -vx_getpgid(0)), 0);
	UT_EXPECT(set_async(p.master, true));
	UT_EQ(fcntl(p.master, GETOWN, 0), -vx_getpgid(0));
	UT_EXPECT(set_async(p.master, false));
}

namespace {

/* Drops CAP_SYS_ADMIN (21) from this process's effective and permitted sets. */
long drop_sys_admin()
{
	struct {
		uint32_t version;
		int pid;
	} header = {0x20080522, 0};
	struct {
		uint32_t effective, permitted, inheritable;
	} data[2] = {};
	long r = vx_syscall(__NR_capget, (long)&header, (long)data, 0, 0, 0, 0);
	if (r)
		return r;
	data[0].effective &= ~(1u << 21);
	data[0].permitted &= ~(1u << 21);
	return vx_syscall(__NR_capset, (long)&header, (long)data, 0, 0, 0, 0);
}

char report[2048];

/* In a child without CAP_SYS_ADMIN: 0 when every line of the report ends right after its irq. */
int plain_report(void *)
{
	if (drop_sys_admin())
		return 99;
	if (ut_slurp("/tmp/proc/tty/driver/serial", report, sizeof(report)) <= 0)
		return 98;
	return contains(report, " tx:") ? 1 : 0;
}

} // namespace

// The serial driver's report lists every line with a port: its chip, its
// registers and interrupt, and for an administrator the line's counters.
UTEST(serial_report_lists_each_line)
{
	UT_EXPECT(dir("/tmp/proc"));
	UT_EQ(sys_mount("proc", "/tmp/proc", "proc", 0), 0);
	UT_EXPECT(ut_slurp("/tmp/proc/tty/driver/serial", report, sizeof(report)) > 0);
	UT_EXPECT(!vx_strncmp(report, "serinfo:1.0 driver revision:\n", 29));
	const char *lines[] = {
		"\n0: uart:16550A mmio:0x10406800 irq:62 tx:",
		"\n1: uart:16550A mmio:0x10406840 irq:63 tx:",
		"\n2: uart:16550A mmio:0x10406880 irq:0 tx:",
	};
	for (const char *l : lines)
		UT_EQ_ROW(l + 1, contains(report, l), true);
	/* The console line has carried this program's output. */
	UT_EXPECT(!contains(report, "\n0: uart:16550A mmio:0x10406800 irq:62 tx:0 "));
	int status = ut_in_child(plain_report, nullptr, 10000);
	UT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
	sys_umount("/tmp/proc");
}

namespace {

/* A new session's leader takes the console as its controlling terminal; 0, or the failed step. */
int console_session(void *)
{
	long sid = vx_syscall(__NR_setsid, 0, 0, 0, 0, 0, 0);
	if (sid != vx_getpid())
		return 10;
	long none = vx_open("/dev/tty", O_RDWR, 0);
	if (none != -ENXIO)
		return 11;
	int fd = (int)vx_open("/dev/console", O_RDWR | O_NOCTTY, 0);
	if (fd < 0)
		return 12;
	long r = ioctl(fd, TIOCSCTTY, (void *)1);
	if (r) {
		vx_printf("utest:   TIOCSCTTY on the console: %ld\n", r);
		return 13;
	}
	int tty = (int)vx_open("/dev/tty", O_RDWR, 0);
	if (tty < 0) {
		vx_printf("utest:   /dev/tty after TIOCSCTTY: %d\n", tty);
		return 14;
	}
	int pgrp = -1, s = -1;
	r = ioctl(tty, TIOCGPGRP, &pgrp);
	if (r || pgrp != vx_getpid()) {
		vx_printf("utest:   TIOCGPGRP: %ld, %d\n", r, pgrp);
		return 15;
	}
	if (ioctl(fd, TIOCGSID, &s) || s != vx_getpid())
		return 16;
	return 0;
}

} // namespace

// The console behind /dev/console can become a session's controlling
// terminal; /dev/tty then opens and names the session's foreground group.
UTEST(console_becomes_the_controlling_terminal_of_a_new_session)
{
	int status = ut_in_child(console_session, nullptr, 10000);
	UT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

namespace {

/* Opens the slave by name again, as a child without CAP_SYS_ADMIN would: 0, or the open's error. */
const char *slave_name;
int open_without_admin(void *)
{
	if (drop_sys_admin())
		return 99;
	long fd = vx_open(slave_name, O_RDWR | O_NOCTTY, 0);
	if (fd >= 0)
		return 0;
	return (int)-fd;
}

char pts_name[32];
const char *name_of(int master)
{
	int n = -1;
	ioctl(master, TIOCGPTN, &n);
	char digits[12];
	int k = 0;
	size_t len = 0;
	for (const char *c = "/tmp/pts/"; *c;)
		pts_name[len++] = *c++;
	do
		digits[k++] = (char)('0' + n % 10);
	while ((n /= 10) && k < 11);
	while (k)
		pts_name[len++] = digits[--k];
	pts_name[len] = 0;
	return pts_name;
}

} // namespace

// TIOCEXCL keeps further opens out, except an administrator's; TIOCNXCL
// lets them in again.
UTEST(exclusive_line_refuses_other_opens_until_released)
{
	pty_pair p;
	UT_EXPECT(p.open());
	if (p.slave < 0)
		return;
	slave_name = name_of(p.master);
	UT_EQ(ioctl(p.slave, TIOCEXCL, nullptr), 0);
	int status = ut_in_child(open_without_admin, nullptr, 10000);
	UT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, EBUSY);
	long again = vx_open(slave_name, O_RDWR | O_NOCTTY, 0);
	UT_EXPECT(again >= 0);
	if (again >= 0)
		vx_close((int)again);
	UT_EQ(ioctl(p.slave, TIOCNXCL, nullptr), 0);
	status = ut_in_child(open_without_admin, nullptr, 10000);
	UT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

// Once the master goes, the slave's file is hung up: reads see the end,
// writes and most requests fail.
UTEST(closing_the_master_leaves_the_slave_hung_up)
{
	pty_pair p;
	UT_EXPECT(p.open());
	if (p.slave < 0)
		return;
	vx_close(p.master);
	p.master = -1;
	char c;
	struct termios t;
	int pgrp = (int)vx_getpgid(0);
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"read", vx_read(p.slave, &c, 1), 0},
		{"write", vx_write(p.slave, "x", 1), -EIO},
		{"TCGETS", ioctl(p.slave, TCGETS, &t), -EIO},
		{"TIOCSPGRP", ioctl(p.slave, TIOCSPGRP, &pgrp), -ENOTTY},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
}

namespace {

int hup_fd;
void note_hup(int) { vx_write(hup_fd, "h", 1); }

/*
 * A session leader with the slave as its controlling terminal and a
 * second member of its group waiting; the leader exits at once.
 */
int leader_with_terminal(void *arg)
{
	if (vx_syscall(__NR_setsid, 0, 0, 0, 0, 0, 0) < 0)
		return 90;
	long fd = vx_open((const char *)arg, O_RDWR, 0);
	if (fd < 0)
		return 91;
	int pgrp = -1;
	if (ioctl((int)fd, TIOCGPGRP, &pgrp) || pgrp != vx_getpid())
		return 92;
	long member = vx_fork();
	if (member == 0) {
		vx_signal(SIGHUP, note_hup, 0);
		for (int i = 0; i < 500; i++) {
			struct timespec ts = vx_ns_ts(10 * 1000000);
			vx_nanosleep(&ts, nullptr);
		}
		vx_exit(0);
	}
	struct timespec ts = vx_ns_ts(50 * 1000000);
	vx_nanosleep(&ts, nullptr);	/* the member's handler is in place */
	return 0;
}

} // namespace

// The session leader's exit sends SIGHUP to its terminal's foreground group.
UTEST(session_leader_exit_hangs_up_its_foreground_group)
{
	pty_pair p;
	UT_EXPECT(p.open());
	if (p.slave < 0)
		return;
	int fds[2];
	UT_EQ(vx_pipe2(fds, O_NONBLOCK), 0);
	hup_fd = fds[1];
	int status = ut_in_child(leader_with_terminal, (void *)name_of(p.master), 10000);
	UT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
	char c = 0;
	for (int i = 0; i < 300 && vx_read(fds[0], &c, 1) != 1; i++) {
		struct timespec ts = vx_ns_ts(10 * 1000000);
		vx_nanosleep(&ts, nullptr);
	}
	UT_EQ(c, 'h');
	vx_close(fds[0]);
	vx_close(fds[1]);
}

// Line speeds on the second serial line: a speed code gives its rate in
// the speed fields, a rate no code names stays BOTHER with that rate, and
// a rate a code names exactly is given that code.
UTEST(serial_line_speeds_and_their_codes)
{
	long r = sys_mknod("/tmp/ttyS1", S_IFCHR | 0600, (4u << 8) | 65u);
	UT_EXPECT(r == 0 || r == -EEXIST);
	int fd = (int)vx_open("/tmp/ttyS1", O_RDWR | O_NOCTTY | O_NONBLOCK, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	struct termios2 t;
	UT_EQ(ioctl(fd, TCGETS2, &t), 0);
	const struct termios2 saved = t;
	struct {
		const char *row;
		tcflag_t code;
		speed_t rate;
		tcflag_t want_code;
		speed_t want_rate;
	} rows[] = {
		{"B115200", B115200, 0, B115200, 115200},
		{"BOTHER 100000", BOTHER, 100000, BOTHER, 100000},
		{"BOTHER 115200", BOTHER, 115200, B115200, 115200},
		{"B9600", B9600, 0, B9600, 9600},
	};
	for (auto &row : rows) {
		t = saved;
		t.c_cflag = (t.c_cflag & ~(tcflag_t)CBAUD & ~(tcflag_t)CIBAUD) | row.code;
		t.c_ispeed = t.c_ospeed = row.rate;
		UT_EQ_ROW(row.row, ioctl(fd, TCSETS2, &t), 0);
		struct termios2 got = {};
		UT_EQ_ROW(row.row, ioctl(fd, TCGETS2, &got), 0);
		UT_EQ_ROW(row.row, got.c_cflag & CBAUD, row.want_code);
		UT_EQ_ROW(row.row, got.c_ospeed, row.want_rate);
	}
	t = saved;
	ioctl(fd, TCSETS2, &t);
	vx_close(fd);
}

int main(int argc, char **argv, char **)
{
	return utest_run("tty", argc, argv);
}
