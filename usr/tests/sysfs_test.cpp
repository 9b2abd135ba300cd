// sysfs as user space sees it: mounted at /sys, the console's "active"
// attribute read through its class link, the device tree listed, an
// attribute polled before and after a read, and the refusals of writes
// and of changes to the tree.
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

int main(int argc, char **argv, char **)
{
	return utest_run("sysfs", argc, argv);
}
