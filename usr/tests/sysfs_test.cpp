// sysfs as user space sees it: mounted at /sys, the console's "active"
// attribute read through its class link, the device tree listed, an
// attribute polled before and after a read, and the refusals of writes
// and of changes to the tree; the files of /sys/kernel, and the uevent
// helper program the kernel starts for an event asked for through a
// device's "uevent" file; the slab caches' directories, links and files
// under /sys/kernel/slab.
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

namespace {

/* A number read from a file, or -1. */
long read_number(const char *path)
{
	char buf[64];
	if (read_file(path, buf, sizeof(buf)) <= 0 || buf[0] < '0' || buf[0] > '9')
		return -1;
	long v = 0;
	for (const char *p = buf; *p >= '0' && *p <= '9'; p++)
		v = v * 10 + (*p - '0');
	return v;
}

} // namespace

/* /sys/kernel/slab: the 128-byte sized cache's directory, the link named after it, and its files. */
UTEST(slab_cache_files)
{
	UT_EXPECT(sys_mounted());
	char buf[4096];
	long n = sys_readlink("/sys/kernel/slab/kmalloc-128", buf, sizeof(buf) - 1);
	UT_EQ(n, 10);
	if (n > 0) {
		buf[n] = '\0';
		UT_EXPECT(streq(buf, ":t-0000128"));
	}
	struct {
		const char *file;
		const char *text; /* null: a number of any value */
	} const rows[] = {
		{"slab_size", "128\n"},
		{"object_size", "128\n"},
		{"objs_per_slab", "32\n"},
		{"order", "0\n"},
		{"hwcache_align", "0\n"},
		{"reclaim_account", "0\n"},
		{"destroy_by_rcu", "0\n"},
		{"reserved", "0\n"},
		{"sanity_checks", "0\n"},
		{"trace", "0\n"},
		{"red_zone", "0\n"},
		{"poison", "0\n"},
		{"store_user", "0\n"},
		{"ctor", ""},
		{"shrink", ""},
		{"validate", ""},
		{"min_partial", nullptr},
		{"cpu_partial", nullptr},
		{"align", nullptr},
		{"aliases", nullptr},
		{"objects", nullptr},
		{"objects_partial", nullptr},
		{"partial", nullptr},
		{"cpu_slabs", nullptr},
		{"total_objects", nullptr},
		{"slabs", nullptr},
		{"slabs_cpu_partial", nullptr},
	};
	char path[96];
	for (auto &r : rows) {
		vx_snprintf(path, sizeof(path), "/sys/kernel/slab/kmalloc-128/%s", r.file);
		long got = read_file(path, buf, sizeof(buf));
		if (r.text) {
			UT_EQ_ROW(r.file, got, (long)vx_strlen(r.text));
			UT_EXPECT(got < 0 || streq(buf, r.text));
		} else {
			UT_EXPECT(got >= 2 && buf[0] >= '0' && buf[0] <= '9' && buf[got - 1] == '\n');
		}
	}
	/* Capacity covers what is allocated; the 128-byte cache is in use from start-up. */
	long total = read_number("/sys/kernel/slab/kmalloc-128/total_objects");
	long objects = read_number("/sys/kernel/slab/kmalloc-128/objects");
	UT_EXPECT(objects > 0 && objects <= total);
	UT_EQ(read_number("/sys/kernel/slab/kmalloc-128/slabs") * 32 >= total, true);
	/* Caller records are kept only by caches that store them. */
	UT_EQ(read_file("/sys/kernel/slab/kmalloc-128/alloc_calls", buf, sizeof(buf)), -ENOSYS);
	UT_EQ(read_file("/sys/kernel/slab/kmalloc-128/free_calls", buf, sizeof(buf)), -ENOSYS);
}

/* Every directory of /sys/kernel/slab is a cache with its files; the sized caches are links to them. */
UTEST(slab_directory_listing)
{
	UT_EXPECT(sys_mounted());
	long fd = vx_open("/sys/kernel/slab", O_RDONLY | O_DIRECTORY, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	char buf[1024] __attribute__((aligned(8)));
	char path[128], target[96], text[64];
	int dirs = 0, links = 0, bad = 0, sized = 0, boot = 0;
	for (;;) {
		long got = vx_getdents64((int)fd, buf, sizeof(buf));
		UT_EXPECT(got >= 0);
		if (got <= 0)
			break;
		for (long off = 0; off < got;) {
			auto *d = reinterpret_cast<vx_dirent64 *>(buf + off);
			off += d->d_reclen;
			if (streq(d->d_name, ".") || streq(d->d_name, ".."))
				continue;
			if (d->d_type == 4) {
				dirs++;
				if (streq(d->d_name, "kmem_cache") || streq(d->d_name, "kmem_cache_node"))
					boot++;
				vx_snprintf(path, sizeof(path), "/sys/kernel/slab/%s/slab_size", d->d_name);
				if (read_file(path, text, sizeof(text)) < 2)
					bad++;
			} else if (d->d_type == 10) {
				links++;
				vx_snprintf(path, sizeof(path), "/sys/kernel/slab/%s", d->d_name);
				long n = sys_readlink(path, target, sizeof(target) - 1);
				if (n <= 0)
					continue;
				target[n] = '\0';
				if (starts_with(d->d_name, "kmalloc-")) {
					/* The link's size is the directory's: kmalloc-N -> :t-000000N. */
					sized++;
					long size = 0;
					for (const char *p = d->d_name + 8; *p; p++)
						size = size * 10 + (*p - '0');
					vx_snprintf(text, sizeof(text), ":t-%07ld", size);
					if (!streq(target, text))
						bad++;
				}
			}
		}
	}
	vx_close((int)fd);
	UT_EQ(boot, 2);
	UT_EQ(sized, 7); /* kmalloc-128 to kmalloc-8192 */
	UT_EQ(bad, 0);
	UT_EXPECT(dirs > 10);
	UT_EXPECT(links >= sized);
}

/* The tuning files take writes through the file system; read-only files refuse them. */
UTEST(slab_stores)
{
	UT_EXPECT(sys_mounted());
	char buf[64];
	const char *mp = "/sys/kernel/slab/kmalloc-8192/min_partial";
	long saved = read_number(mp);
	UT_EXPECT(saved >= 5 && saved <= 10);
	struct {
		const char *row, *path, *text;
		long ret;
		const char *after;
	} const rows[] = {
		{"min_partial above 10", mp, "20\n", 3, "10\n"},
		{"min_partial below 5", mp, "1", 1, "5\n"},
		{"min_partial not a number", mp, "x", -EINVAL, "5\n"},
		{"order above the largest", "/sys/kernel/slab/kmalloc-8192/order", "4", -EINVAL, nullptr},
		{"shrink", "/sys/kernel/slab/kmalloc-128/shrink", "1", 1, ""},
		{"shrink without 1", "/sys/kernel/slab/kmalloc-128/shrink", "2", -EINVAL, nullptr},
		{"validate", "/sys/kernel/slab/kmalloc-128/validate", "1\n", 2, ""},
		{"poison of a cache with slabs", "/sys/kernel/slab/kmalloc-128/poison", "1", -EBUSY, "0\n"},
		{"read-only file", "/sys/kernel/slab/kmalloc-128/slab_size", "1", -EACCES, "128\n"},
	};
	for (auto &r : rows) {
		UT_EQ_ROW(r.row, put(r.path, r.text, vx_strlen(r.text)), r.ret);
		if (r.after) {
			read_file(r.path, buf, sizeof(buf));
			UT_EXPECT(streq(buf, r.after));
		}
	}
	vx_snprintf(buf, sizeof(buf), "%ld", saved);
	UT_EQ(put(mp, buf, vx_strlen(buf)), (long)vx_strlen(buf));
	UT_EQ(read_number(mp), saved);
}
