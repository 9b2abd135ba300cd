// The mount calls from user space: their refusals, propagation between
// bound copies seen through the files each side shows and read back
// through /proc/self/mountinfo, the privacy of a namespace made by
// unshare, and Debian's busybox mount, umount and cat reading the lists.
#include "utest.h"

#include <uapi/mount.h>

namespace {

constexpr unsigned long RDONLY = 0x1, SHARED = 0x100000, SLAVE = 0x80000, PRIVATE = 0x40000, UNBINDABLE = 0x20000;
constexpr unsigned long NEWNS = 0x20000;

long sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags, const void *data = nullptr)
{
	return vx_syscall(__NR_mount, (long)dev, (long)dir, (long)type, (long)flags, (long)data, 0);
}
long sys_umount(const char *dir, int flags) { return vx_syscall(__NR_umount, (long)dir, flags, 0, 0, 0, 0); }
long sys_mkdir(const char *dir) { return vx_syscall(__NR_mkdir, (long)dir, 0755, 0, 0, 0, 0); }

/* mkdir that takes an existing directory as made. */
bool dir(const char *name)
{
	long r = sys_mkdir(name);
	return r == 0 || r == -EEXIST;
}

bool exists(const char *name)
{
	long fd = vx_open(name, O_RDONLY, 0);
	if (fd < 0)
		return false;
	vx_close((int)fd);
	return true;
}

bool touch(const char *name)
{
	long fd = vx_open(name, O_RDWR | O_CREAT, 0644);
	if (fd < 0)
		return false;
	vx_close((int)fd);
	return true;
}

/* Takes down whatever is mounted on name. */
void clear(const char *name)
{
	for (int i = 0; i < 8 && sys_umount(name, MNT_DETACH) == 0; i++)
		;
}

} // namespace

UTEST(mount_and_umount_refusals)
{
	UT_EXPECT(dir("/tmp/m") && dir("/tmp/m/a") && dir("/tmp/m/b"));
	UT_EQ(sys_mount("none", "/tmp/m/a", "ramfs", 0), 0);
	UT_EXPECT(dir("/tmp/m/a/in"));
	struct {
		const char *row;
		long got, want;
	} rows[] = {
		{"unknown type", sys_mount("none", "/tmp/m/b", "nosuchfs", 0), -ENODEV},
		{"no type", sys_mount("none", "/tmp/m/b", nullptr, 0), -EINVAL},
		{"missing directory", sys_mount("none", "/tmp/m/none", "ramfs", 0), -ENOENT},
		{"type at a kernel address", sys_mount("none", "/tmp/m/b", (const char *)0x80001000, 0), -EFAULT},
		{"device name unmapped", sys_mount((const char *)16, "/tmp/m/b", "ramfs", 0), -EFAULT},
		{"options unmapped", sys_mount("none", "/tmp/m/b", "ramfs", 0, (const void *)16), -EFAULT},
		{"two propagation types", sys_mount(nullptr, "/tmp/m/a", nullptr, SHARED | SLAVE), -EINVAL},
		{"move under itself", sys_mount("/tmp/m/a", "/tmp/m/a/in", nullptr, MS_MOVE), -ELOOP},
		{"bind without a source", sys_mount("", "/tmp/m/b", nullptr, MS_BIND), -EINVAL},
		{"umount with an unknown flag", sys_umount("/tmp/m/a", 0x10), -EINVAL},
		{"umount of a plain directory", sys_umount("/tmp/m", 0), -EINVAL},
		{"expire together with detach", sys_umount("/tmp/m/a", MNT_EXPIRE | MNT_DETACH), -EINVAL},
		{"pivot_root onto a plain directory",
		 vx_syscall(__NR_pivot_root, (long)"/tmp/m", (long)"/tmp/m/b", 0, 0, 0, 0), -EINVAL},
	};
	for (auto &r : rows)
		UT_EQ_ROW(r.row, r.got, r.want);
	/* The magic in the upper half is dropped: a read-only mount. */
	UT_EQ(sys_mount("none", "/tmp/m/b", "ramfs", MS_MGC_VAL | RDONLY), 0);
	UT_EQ(vx_open("/tmp/m/b/f", O_RDWR | O_CREAT, 0644), -EROFS);
	UT_EQ(sys_umount("/tmp/m/b", 0), 0);
	UT_EQ(vx_syscall(__NR_oldumount, (long)"/tmp/m/a", 0, 0, 0, 0, 0), 0);
	UT_EQ(sys_umount("/tmp/m/a", 0), -EINVAL);
}

UTEST(propagation_between_bound_copies)
{
	UT_EXPECT(dir("/tmp/m") && dir("/tmp/m/a") && dir("/tmp/m/b"));
	UT_EQ(sys_mount("none", "/tmp/m/a", "ramfs", 0), 0);
	UT_EQ(sys_mount(nullptr, "/tmp/m/a", nullptr, SHARED), 0);
	UT_EQ(sys_mount("/tmp/m/a", "/tmp/m/b", nullptr, MS_BIND), 0);
	UT_EXPECT(dir("/tmp/m/a/x") && dir("/tmp/m/a/y"));

	/* Peers: a mount on one is seen on the other. */
	UT_EQ(sys_mount("none", "/tmp/m/a/x", "ramfs", 0), 0);
	UT_EXPECT(touch("/tmp/m/a/x/f"));
	UT_EXPECT(exists("/tmp/m/b/x/f"));

	/* A slave receives but sends nothing back. */
	UT_EQ(sys_mount(nullptr, "/tmp/m/b", nullptr, SLAVE), 0);
	UT_EQ(sys_mount("none", "/tmp/m/b/y", "ramfs", 0), 0);
	UT_EXPECT(touch("/tmp/m/b/y/g"));
	UT_EXPECT(!exists("/tmp/m/a/y/g"));
	UT_EXPECT(dir("/tmp/m/a/z"));
	UT_EQ(sys_mount("none", "/tmp/m/a/z", "ramfs", 0), 0);
	UT_EXPECT(touch("/tmp/m/a/z/h"));
	UT_EXPECT(exists("/tmp/m/b/z/h"));

	/* An unmount on the master is propagated to the slave. */
	UT_EQ(sys_umount("/tmp/m/a/z", 0), 0);
	UT_EXPECT(!exists("/tmp/m/b/z/h"));
	/* A lazy unmount of a busy tree succeeds. */
	long fd = vx_open("/tmp/m/a/x/f", O_RDONLY, 0);
	UT_EXPECT(fd >= 0);
	UT_EQ(sys_umount("/tmp/m/a/x", 0), -EBUSY);
	UT_EQ(sys_umount("/tmp/m/a/x", MNT_DETACH), 0);
	UT_EXPECT(!exists("/tmp/m/a/x/f"));
	vx_close((int)fd);
	clear("/tmp/m/b/y");
	clear("/tmp/m/b/x");
	clear("/tmp/m/b");
	clear("/tmp/m/a");
}

namespace {

int mount_in_new_namespace(void *)
{
	if (vx_syscall(__NR_unshare, (long)NEWNS, 0, 0, 0, 0, 0))
		return 1;
	if (sys_mount("none", "/tmp/m/a", "ramfs", 0) || !touch("/tmp/m/a/mine"))
		return 2;
	return exists("/tmp/m/a/mine") ? 0 : 3;
}

} // namespace

UTEST(unshare_gives_a_private_tree)
{
	UT_EXPECT(dir("/tmp/m") && dir("/tmp/m/a"));
	int status = ut_in_child(mount_in_new_namespace, nullptr, 5000);
	UT_EQ(status, 0);
	UT_EXPECT(!exists("/tmp/m/a/mine"));
	UT_EQ(sys_umount("/tmp/m/a", 0), -EINVAL);
}

namespace {

constexpr unsigned long NEWNET = 0x40000000;

/* Leaves the first namespace for a new one and comes back to it through the descriptor in *arg. */
int leave_and_come_back(void *arg)
{
	int fd = *(int *)arg;
	char before[64] = {}, after[64] = {};
	if (vx_syscall(__NR_readlink, (long)"/proc/self/ns/mnt", (long)before, sizeof(before) - 1, 0, 0, 0) <= 0)
		return 1;
	if (vx_syscall(__NR_unshare, (long)NEWNS, 0, 0, 0, 0, 0))
		return 2;
	if (sys_mount("none", "/tmp/m/a", "ramfs", 0) || !touch("/tmp/m/a/away"))
		return 3;
	/* Wrong kind of namespace, and a descriptor that is no namespace. */
	if (vx_syscall(__NR_setns, fd, (long)NEWNET, 0, 0, 0, 0) != -EINVAL)
		return 4;
	if (vx_syscall(__NR_setns, 0, 0, 0, 0, 0, 0) != -EINVAL)
		return 5;
	if (vx_syscall(__NR_setns, fd, (long)NEWNS, 0, 0, 0, 0))
		return 6;
	if (exists("/tmp/m/a/away"))
		return 7;
	if (vx_syscall(__NR_readlink, (long)"/proc/self/ns/mnt", (long)after, sizeof(after) - 1, 0, 0, 0) <= 0)
		return 8;
	return vx_strcmp(before, after) ? 9 : 0;
}

} // namespace

UTEST(setns_returns_to_the_first_namespace)
{
	UT_EXPECT(ut_proc_ready());
	UT_EXPECT(dir("/tmp/m") && dir("/tmp/m/a"));
	long fd = vx_open("/proc/self/ns/mnt", O_RDONLY, 0);
	UT_EXPECT(fd >= 0);
	if (fd < 0)
		return;
	int nsfd = (int)fd;
	UT_EQ(ut_in_child(leave_and_come_back, &nsfd, 5000), 0);
	vx_close(nsfd);
	UT_EXPECT(!exists("/tmp/m/a/away"));
}

namespace {

/* One line of mountinfo, split: ids, mount point and the optional fields before " - ". */
struct info_line {
	long id, parent;
	char point[64];
	char optional[96];
	char fstype[16];
};

bool field(const char *&p, char *out, size_t size)
{
	size_t n = 0;
	while (*p && *p != ' ' && *p != '\n') {
		if (n + 1 < size)
			out[n++] = *p;
		p++;
	}
	out[n] = 0;
	if (*p == ' ')
		p++;
	return n > 0;
}

long to_long(const char *s)
{
	long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

/* The last line of mountinfo whose mount point is point (the top of a stack); false when none. */
bool find_mount(const char *text, const char *point, info_line *out)
{
	bool found = false;
	for (const char *l = text; *l;) {
		const char *p = l;
		char f[96];
		info_line cur = {};
		field(p, f, sizeof(f));
		cur.id = to_long(f);
		field(p, f, sizeof(f));
		cur.parent = to_long(f);
		field(p, f, sizeof(f));   /* major:minor */
		field(p, f, sizeof(f));   /* root */
		field(p, cur.point, sizeof(cur.point));
		field(p, f, sizeof(f));   /* mount options */
		size_t used = 0;
		while (field(p, f, sizeof(f)) && vx_strcmp(f, "-")) {
			size_t n = vx_strlen(f);
			if (used + n + 2 < sizeof(cur.optional)) {
				if (used)
					cur.optional[used++] = ' ';
				for (size_t i = 0; i < n; i++)
					cur.optional[used++] = f[i];
				cur.optional[used] = 0;
			}
		}
		field(p, cur.fstype, sizeof(cur.fstype));
		if (!vx_strcmp(cur.point, point)) {
			*out = cur;
			found = true;
		}
		while (*l && *l != '\n')
			l++;
		if (*l)
			l++;
	}
	return found;
}

/* The number after tag ("shared:") in the optional fields, or 0. */
long tag_value(const info_line &m, const char *tag)
{
	size_t n = vx_strlen(tag);
	for (const char *p = m.optional; *p; p++)
		if (!vx_strncmp(p, tag, n) && (p == m.optional || p[-1] == ' '))
			return to_long(p + n);
	return 0;
}

char info[16384];

} // namespace

/*
 * Peer groups, masters and the unbindable mark as mountinfo shows them,
 * and a mount propagated from a shared mount to its peer hanging from the
 * peer's own entry.
 */
UTEST(propagation_read_back_through_mountinfo)
{
	UT_EXPECT(ut_proc_ready());
	UT_EXPECT(dir("/tmp/p") && dir("/tmp/p/a") && dir("/tmp/p/b") && dir("/tmp/p/c"));
	UT_EQ(sys_mount("none", "/tmp/p/a", "ramfs", 0), 0);
	UT_EQ(sys_mount(nullptr, "/tmp/p/a", nullptr, SHARED), 0);
	UT_EQ(sys_mount("/tmp/p/a", "/tmp/p/b", nullptr, MS_BIND), 0);
	UT_EXPECT(dir("/tmp/p/a/x"));
	UT_EQ(sys_mount("none", "/tmp/p/a/x", "ramfs", 0), 0);

	info_line a, b, ax, bx;
	UT_EXPECT(ut_slurp("/proc/self/mountinfo", info, sizeof(info)) > 0);
	UT_EXPECT(find_mount(info, "/tmp/p/a", &a) && find_mount(info, "/tmp/p/b", &b));
	UT_EXPECT(find_mount(info, "/tmp/p/a/x", &ax) && find_mount(info, "/tmp/p/b/x", &bx));
	long group = tag_value(a, "shared:");
	UT_EXPECT(group > 0);
	UT_EQ(tag_value(b, "shared:"), group);
	UT_EXPECT(!vx_strcmp(a.fstype, "ramfs"));
	/* Each copy of x hangs from its own side, in a peer group of its own. */
	UT_EQ(ax.parent, a.id);
	UT_EQ(bx.parent, b.id);
	UT_EXPECT(tag_value(ax, "shared:") > 0 && tag_value(ax, "shared:") != group);
	UT_EQ(tag_value(bx, "shared:"), tag_value(ax, "shared:"));

	/* A slave names its master's group; shared again, it gets a group of its own besides. */
	UT_EQ(sys_mount(nullptr, "/tmp/p/b", nullptr, SLAVE), 0);
	UT_EXPECT(ut_slurp("/proc/self/mountinfo", info, sizeof(info)) > 0);
	UT_EXPECT(find_mount(info, "/tmp/p/b", &b));
	UT_EQ(tag_value(b, "shared:"), 0);
	UT_EQ(tag_value(b, "master:"), group);
	UT_EQ(sys_mount(nullptr, "/tmp/p/b", nullptr, SHARED), 0);
	UT_EXPECT(ut_slurp("/proc/self/mountinfo", info, sizeof(info)) > 0);
	UT_EXPECT(find_mount(info, "/tmp/p/b", &b));
	UT_EXPECT(tag_value(b, "shared:") > 0 && tag_value(b, "shared:") != group);
	UT_EQ(tag_value(b, "master:"), group);

	/* Private shows nothing; unbindable shows its mark and refuses a bind. */
	UT_EQ(sys_mount(nullptr, "/tmp/p/b", nullptr, PRIVATE), 0);
	UT_EQ(sys_mount(nullptr, "/tmp/p/a", nullptr, UNBINDABLE), 0);
	UT_EXPECT(ut_slurp("/proc/self/mountinfo", info, sizeof(info)) > 0);
	UT_EXPECT(find_mount(info, "/tmp/p/b", &b) && find_mount(info, "/tmp/p/a", &a));
	UT_EXPECT(!vx_strcmp(b.optional, ""));
	UT_EXPECT(!vx_strcmp(a.optional, "unbindable"));
	UT_EQ(sys_mount("/tmp/p/a", "/tmp/p/c", nullptr, MS_BIND), -EINVAL);

	clear("/tmp/p/b/x");
	clear("/tmp/p/b");
	clear("/tmp/p/a/x");
	clear("/tmp/p/a");
	UT_EXPECT(ut_slurp("/proc/self/mountinfo", info, sizeof(info)) > 0);
	UT_EXPECT(!find_mount(info, "/tmp/p/a", &a) && !find_mount(info, "/tmp/p/b", &b));
}

namespace {

/* Runs argv with its standard output into buf; its wait status, or -errno. */
int run_program(const char *const argv[], char *buf, size_t size)
{
	int fds[2];
	long r = vx_pipe2(fds, O_CLOEXEC);
	if (r < 0)
		return (int)r;
	long pid = vx_fork();
	if (pid == 0) {
		vx_dup2(fds[1], 1);
		char *envp[] = {(char *)"PATH=/bin:/usr/bin", nullptr};
		vx_execve(argv[0], (char *const *)argv, envp);
		vx_exit(127);
	}
	vx_close(fds[1]);
	size_t len = 0;
	long n;
	while (len + 1 < size && (n = vx_read(fds[0], buf + len, size - 1 - len)) > 0)
		len += (size_t)n;
	buf[len] = 0;
	vx_close(fds[0]);
	if (pid < 0)
		return (int)pid;
	int status = 0;
	vx_wait4((pid_t)pid, &status, 0, nullptr);
	return status;
}

bool has_line_starting(const char *text, const char *start)
{
	size_t n = vx_strlen(start);
	for (const char *l = text; *l;) {
		if (!vx_strncmp(l, start, n))
			return true;
		while (*l && *l != '\n')
			l++;
		if (*l)
			l++;
	}
	return false;
}

/* Every line of a mounts list has six fields, the last two "0 0". */
int malformed_mounts_lines(const char *text)
{
	int bad = 0;
	for (const char *l = text; *l;) {
		int fields = 0;
		const char *last = l;
		bool in = false;
		const char *p = l;
		for (; *p && *p != '\n'; p++) {
			if (*p == ' ') {
				in = false;
			} else if (!in) {
				in = true;
				fields++;
				last = p;
			}
		}
		if (fields != 6 || last - l < 2 || vx_strncmp(last - 2, "0 0", 3))
			bad++;
		l = *p ? p + 1 : p;
	}
	return bad;
}

char listing[16384];

} // namespace

UTEST(busybox_mount_umount_and_the_mount_lists)
{
	UT_EXPECT(ut_proc_ready());
	UT_EXPECT(dir("/tmp/p") && dir("/tmp/p/c"));
	char link[32] = {};
	UT_EQ(vx_syscall(__NR_readlink, (long)"/proc/mounts", (long)link, sizeof(link) - 1, 0, 0, 0), 11);
	UT_EXPECT(!vx_strcmp(link, "self/mounts"));

	const char *mount[] = {"/bin/busybox", "mount", "-t", "ramfs", "-o", "ro,nosuid", "none", "/tmp/p/c", nullptr};
	UT_EQ(run_program(mount, listing, sizeof(listing)), 0);
	const char *list[] = {"/bin/busybox", "mount", nullptr};
	UT_EQ(run_program(list, listing, sizeof(listing)), 0);
	UT_EXPECT(has_line_starting(listing, "none on /tmp/p/c type ramfs (ro,nosuid"));
	UT_EXPECT(has_line_starting(listing, "proc on /proc type proc (rw"));

	const char *cat[] = {"/bin/busybox", "cat", "/proc/mounts", nullptr};
	UT_EQ(run_program(cat, listing, sizeof(listing)), 0);
	UT_EQ(malformed_mounts_lines(listing), 0);
	UT_EXPECT(has_line_starting(listing, "none /tmp/p/c ramfs ro,nosuid"));
	UT_EXPECT(has_line_starting(listing, "rootfs / "));
	UT_EXPECT(ut_slurp("/proc/self/mountstats", info, sizeof(info)) > 0);
	UT_EXPECT(has_line_starting(info, "device none mounted on /tmp/p/c with fstype ramfs"));

	const char *umount[] = {"/bin/busybox", "umount", "/tmp/p/c", nullptr};
	UT_EQ(run_program(umount, listing, sizeof(listing)), 0);
	UT_EQ(run_program(cat, listing, sizeof(listing)), 0);
	UT_EXPECT(!has_line_starting(listing, "none /tmp/p/c "));
}

int main(int argc, char **argv, char **)
{
	return utest_run("mounts", argc, argv);
}
