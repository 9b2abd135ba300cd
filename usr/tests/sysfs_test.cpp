// sysfs as user space sees it: mounted at /sys, the console's "active"
// attribute read through its class link, the device tree listed, an
// attribute polled before and after a read, and the refusals of writes
// and of changes to the tree; the files of /sys/kernel, and the uevent
// helper program the kernel starts for an event asked for through a
// device's "uevent" file.
#include "utest.h"

namespace {

struct pollfd {
	int fd;
	short events;
	short revents;
};

constexpr short POLLIN = 0x1, POLLPRI = 0x2, POLLOUT = 0x4, POLLERR = 0x8, POLLRDNORM = 0x40;

long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags)
{
	return vx_syscall(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, 0, 0);
}
long sys_poll(pollfd *fds, unsigned n, int timeout) { return vx_syscall(__NR_poll, (long)fds, (long)n, timeout, 0, 0, 0); }
long sys_mkdir(const char *dir) { return vx_syscall(__NR_mkdir, (long)dir, 0755, 0, 0, 0, 0); }
long sys_readlink(const char *path, char *buf, size_t n) { return vx_syscall(__NR_readlink, (long)path, (long)buf, (long)n, 0, 0, 0); }

/* Mounts sysfs at /sys once; later cases find it there. */
bool sys_mounted()
{
	static int state;	/* 0 not tried, 1 mounted, -1 failed */
	if (!state)
		state = sys_mount("sysfs", "/sys", "sysfs", 0) == 0 ? 1 : -1;
	return state > 0;
}

/* The whole content of a file, terminated; the length or -errno. */
long read_file(const char *path, char *buf, size_t n)
{
	long fd = vx_open(path, O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long got = 0;
	for (;;) {
		long r = vx_read((int)fd, buf + got, n - 1 - (size_t)got);
		if (r <= 0) {
			if (r < 0)
				got = r;
			break;
		}
		got += r;
	}
	vx_close((int)fd);
	if (got >= 0)
		buf[got] = '\0';
	return got;
}

bool streq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

bool starts_with(const char *s, const char *prefix)
{
	while (*prefix && *s == *prefix)
		s++, prefix++;
	return !*prefix;
}

} // namespace

UTEST(mount_and_console_active)
{
	UT_EXPECT(sys_mounted());
	char buf[256];
	UT_EQ(read_file("/sys/class/tty/console/active", buf, sizeof(buf)), 6);
	UT_EXPECT(streq(buf, "ttyS0\n"));
	/* The class entry is a link into the device tree. */
	long n = sys_readlink("/sys/class/tty/console", buf, sizeof(buf) - 1);
	UT_EXPECT(n > 0);
	if (n > 0) {
		buf[n] = '\0';
		UT_EXPECT(starts_with(buf, "../../devices/"));
	}
}

UTEST(devices_listing)
{
	UT_EXPECT(sys_mounted());
	long fd = vx_open("/sys/devices", O_RDONLY | O_DIRECTORY, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	/* A small buffer makes the listing resume many times. */
	char buf[64] __attribute__((aligned(8)));
	int dots = 0, entries = 0, virt = 0, dirs = 0;
	for (;;) {
		long got = vx_getdents64((int)fd, buf, sizeof(buf));
		UT_EXPECT(got >= 0);
		if (got <= 0)
			break;
		for (long off = 0; off < got;) {
			auto *d = reinterpret_cast<vx_dirent64 *>(buf + off);
			if (streq(d->d_name, ".") || streq(d->d_name, ".."))
				dots++;
			else
				entries++;
			if (streq(d->d_name, "virtual"))
				virt++;
			if (d->d_type == 4)
				dirs++;
			off += d->d_reclen;
		}
	}
	vx_close((int)fd);
	UT_EQ(dots, 2);
	UT_EQ(virt, 1);
	UT_EXPECT(entries >= 2);
	UT_EQ(dirs, entries + dots);
}

UTEST(poll_an_attribute)
{
	UT_EXPECT(sys_mounted());
	long fd = vx_open("/sys/class/tty/console/active", O_RDONLY, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	pollfd p = { (int)fd, POLLPRI | POLLERR, 0 };
	/* Not read yet: the change count has moved since this open's snapshot. */
	UT_EQ(sys_poll(&p, 1, 0), 1);
	UT_EQ(p.revents, (short)(POLLERR | POLLPRI));
	char buf[64];
	UT_EXPECT(vx_read((int)fd, buf, sizeof(buf)) > 0);
	p.revents = 0;
	p.events = POLLIN | POLLOUT | POLLRDNORM | POLLPRI | POLLERR;
	UT_EQ(sys_poll(&p, 1, 0), 1);
	UT_EQ(p.revents, (short)(POLLIN | POLLOUT | POLLRDNORM));
	p.revents = 0;
	p.events = POLLPRI;
	/* Nothing changes the console: a poll for the change times out. */
	UT_EQ(sys_poll(&p, 1, 20), 0);
	vx_close((int)fd);
}

UTEST(refusals)
{
	UT_EXPECT(sys_mounted());
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"write to a read-only attribute", vx_open("/sys/class/tty/console/active", O_WRONLY, 0), -EACCES},
		{"missing entry", vx_open("/sys/devices/no-such-entry", O_RDONLY, 0), -ENOENT},
		{"mkdir in sysfs", sys_mkdir("/sys/devices/newdir"), -EPERM},
		{"create a file", vx_open("/sys/devices/newfile", O_WRONLY | O_CREAT, 0644), -EACCES},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
}

namespace {

/* Writes text to path in one call: the call's result, or the open's error. */
long put(const char *path, const char *text, size_t len)
{
	long fd = vx_open(path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long r = vx_write((int)fd, text, len);
	vx_close((int)fd);
	return r;
}

} // namespace

UTEST(kernel_directory_files)
{
	UT_EXPECT(sys_mounted());
	char buf[512];
	UT_EQ(read_file("/sys/kernel/fscaps", buf, sizeof(buf)), 2);
	UT_EXPECT(streq(buf, "1\n"));
	UT_EXPECT(read_file("/sys/kernel/uevent_seqnum", buf, sizeof(buf)) >= 2);
	UT_EXPECT(buf[0] >= '0' && buf[0] <= '9');

	/* notes: the 36-byte build-identifier note, and nothing past it. */
	long fd = vx_open("/sys/kernel/notes", O_RDONLY, 0);
	UT_EXPECT(fd >= 0);
	if (fd >= 0) {
		unsigned char note[64];
		UT_EQ(vx_read((int)fd, note, sizeof(note)), 36);
		auto word = [&](int i) { return (unsigned)note[i] | note[i + 1] << 8 | note[i + 2] << 16 | (unsigned)note[i + 3] << 24; };
		UT_EQ(word(0), 4u);	/* name size */
		UT_EQ(word(4), 20u);	/* descriptor size: a SHA-1 */
		UT_EQ(word(8), 3u);	/* build identifier */
		UT_EXPECT(!memcmp(note + 12, "GNU", 4));
		UT_EQ(vx_pread((int)fd, note, sizeof(note), 36), 0);
		UT_EQ(vx_pread((int)fd, note, 4, 32), 4);
		vx_close((int)fd);
	}

	/* rcu_expedited takes integers only. */
	UT_EQ(read_file("/sys/kernel/rcu_expedited", buf, sizeof(buf)), 2);
	UT_EQ(put("/sys/kernel/rcu_expedited", "abc", 3), -EINVAL);
	UT_EQ(put("/sys/kernel/rcu_expedited", "0x0\n", 4), 4);
	UT_EQ(read_file("/sys/kernel/rcu_expedited", buf, sizeof(buf)), 2);
	UT_EXPECT(streq(buf, "0\n"));

	/* uevent_helper: one newline dropped on the way in, one added on the way out; 256 bytes are too many. */
	char saved[300];
	long n = read_file("/sys/kernel/uevent_helper", saved, sizeof(saved));
	UT_EXPECT(n >= 1);
	UT_EQ(put("/sys/kernel/uevent_helper", "/sbin/other-helper\n", 19), 19);
	UT_EQ(read_file("/sys/kernel/uevent_helper", buf, sizeof(buf)), 19);
	UT_EXPECT(streq(buf, "/sbin/other-helper\n"));
	/* A lone newline leaves no helper at all (a write of no bytes never reaches the store). */
	UT_EQ(put("/sys/kernel/uevent_helper", "\n", 1), 1);
	UT_EQ(read_file("/sys/kernel/uevent_helper", buf, sizeof(buf)), 1);
	UT_EXPECT(streq(buf, "\n"));
	static char longpath[257];
	memset(longpath, 'a', 256);
	UT_EQ(put("/sys/kernel/uevent_helper", longpath, 256), -ENOENT);
	UT_EQ(put("/sys/kernel/uevent_helper", saved, (size_t)(n > 0 ? n : 0)), n);
}

namespace {

constexpr char helper_script[] = "#!/bin/busybox sh\n"
				 "echo \"$# $1 $ACTION $DEVPATH $SUBSYSTEM $HOME $PATH\" >> /tmp/uevent.record\n";

bool record_has(const char *line, char *buf, size_t size)
{
	if (read_file("/tmp/uevent.record", buf, size) <= 0)
		return false;
	size_t n = vx_strlen(line);
	for (const char *p = buf; *p;) {
		const char *e = p;
		while (*e && *e != '\n')
			e++;
		if ((size_t)(e - p) == n && !memcmp(p, line, n))
			return true;
		p = *e ? e + 1 : e;
	}
	return false;
}

} // namespace

/* A "change" asked for through a device's uevent file starts the helper with the subsystem and the event's variables. */
UTEST(uevent_helper_runs_for_an_event)
{
	UT_EXPECT(sys_mounted());
	vx_unlink("/tmp/uevent.record");
	long fd = vx_open("/tmp/uevent-helper", O_WRONLY | O_CREAT | O_TRUNC, 0755);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	UT_EQ(vx_write((int)fd, helper_script, sizeof(helper_script) - 1), (long)sizeof(helper_script) - 1);
	vx_close((int)fd);

	char saved[300];
	long n = read_file("/sys/kernel/uevent_helper", saved, sizeof(saved));
	UT_EQ(put("/sys/kernel/uevent_helper", "/tmp/uevent-helper", 18), 18);
	UT_EQ(put("/sys/devices/virtual/mem/null/uevent", "change", 6), 6);

	static char record[4096];
	const char *want = "1 mem change /devices/virtual/mem/null mem / /sbin:/bin:/usr/sbin:/usr/bin";
	bool seen = false;
	for (int i = 0; i < 100 && !(seen = record_has(want, record, sizeof(record))); i++) {
		struct timespec ts = {0, 50 * 1000 * 1000};
		vx_nanosleep(&ts, nullptr);
	}
	UT_EXPECT(seen);
	if (!seen)
		vx_printf("utest:   the helper wrote: \"%s\"\n", record);
	/* No helper: the next event starts nothing. */
	UT_EQ(put("/sys/kernel/uevent_helper", "\n", 1), 1);
	vx_unlink("/tmp/uevent.record");
	UT_EQ(put("/sys/devices/virtual/mem/null/uevent", "change", 6), 6);
	struct timespec ts = {0, 200 * 1000 * 1000};
	vx_nanosleep(&ts, nullptr);
	UT_EQ(vx_open("/tmp/uevent.record", O_RDONLY, 0), -ENOENT);
	UT_EQ(put("/sys/kernel/uevent_helper", saved, (size_t)(n > 0 ? n : 0)), n);
	vx_unlink("/tmp/uevent-helper");
}

int main(int argc, char **argv, char **)
{
	return utest_run("sysfs", argc, argv);
}
