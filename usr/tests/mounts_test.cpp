// The mount calls from user space: their refusals, propagation between
// bound copies seen through the files each side shows, and the privacy
// of a namespace made by unshare.
#include "utest.h"

#include <uapi/mount.h>

namespace {

constexpr unsigned long RDONLY = 0x1, SHARED = 0x100000, SLAVE = 0x80000;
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

int main(int argc, char **argv, char **)
{
	return utest_run("mounts", argc, argv);
}
