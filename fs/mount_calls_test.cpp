/*
 * Tests of the mount calls and the mount listings, through the system
 * calls of process 1 in the namespace it runs in, on ramfs mounts under
 * a directory of the test's own in rootfs.  Names and the listing text
 * pass through a user page.
 */
#include "mount.h"
#include "test_file.h"

#include <vexor/cred.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fs_struct.h>
#include <vexor/ktest.h>
#include <vexor/namei.h>
#include <vexor/namei_ops.h>
#include <vexor/poll.h>
#include <vexor/proc_ns.h>
#include <vexor/seq_file.h>
#include <vexor/string.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>
#include <uapi/mount.h>

using namespace testfile;

namespace {

constexpr unsigned long UPAGES = 0x2c400000;
constexpr unsigned long SLOT = 256;
constexpr unsigned long OUT = 4096;	/* the second page takes listing text */
u8 upages[8192] __aligned(4096);

struct user_pages : ktest_pinned, ktest_user_pages {
	user_pages() : ktest_user_pages(UPAGES, upages, 2) {}
};

/* The user address of s in slot (0 for a null s: no argument). */
unsigned long um(const char *s, int slot)
{
	if (!s)
		return 0;
	strlcpy(reinterpret_cast<char *>(upages) + slot * SLOT, s, SLOT);
	return UPAGES + (unsigned long)slot * SLOT;
}

long do_sys_mount(const char *dev, const char *dir, const char *type, unsigned long flags)
{
	return sys_mount(um(dev, 0), um(dir, 1), um(type, 2), flags, 0);
}

long do_sys_umount(const char *dir, int flags) { return sys_umount(um(dir, 3), flags); }

int mkdir_k(const char *name)
{
	struct path parent;
	struct dentry *d = kern_path_create(AT_FDCWD, name, &parent, LK_DIRECTORY);
	if (IS_ERR(d))
		return PTR_ERR(d) == -EEXIST ? 0 : (int)PTR_ERR(d);
	int err = vfs_mkdir(d_inode(parent.dentry), d, 0755);
	done_path_create(&parent, d);
	return err == -EEXIST ? 0 : err;
}

struct mount *mount_at(const char *name)
{
	struct path p;
	if (kern_path(name, LK_FOLLOW, &p))
		return nullptr;
	struct mount *m = real_mount(p.mnt);
	bool root = p.dentry == p.mnt->mnt_root;
	path_put(&p);
	return root ? m : nullptr;
}

int flags_at(const char *name)
{
	struct mount *m = mount_at(name);
	return m ? __atomic_load_n(&m->mnt.mnt_flags, __ATOMIC_RELAXED) : -1;
}

/* The directories every case uses: /mct with a, b, c and d below it. */
bool make_dirs()
{
	return !mkdir_k("/mct") && !mkdir_k("/mct/a") && !mkdir_k("/mct/b") && !mkdir_k("/mct/c") &&
	       !mkdir_k("/mct/d");
}

/* Lazily unmounts whatever is left on name, down to the directory itself. */
void clear(const char *name)
{
	for (int i = 0; i < 8 && mount_at(name) && do_sys_umount(name, MNT_DETACH) == 0; i++)
		;
}

void clear_all()
{
	clear("/mct/a");
	clear("/mct/b");
	clear("/mct/c");
	clear("/mct/d");
	flush_delayed_fput();
	mnt_flush_delayed();
}

constexpr file_operations listing_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.release = mounts_release,
};

memfile mf;

/* A listing of the caller's namespace as the given printer shows it. */
struct file *open_listing(int (*show)(struct seq_file *, struct vfsmount *))
{
	mf_init(&mf);
	struct file *f = mf_open(&mf, &listing_fops);
	if (IS_ERR(f))
		return f;
	if (mounts_open_task(current, f, show)) {
		f->f_op = nullptr;
		fput(f);
		return static_cast<struct file *>(ERR_PTR(-ENOMEM));
	}
	return f;
}

/* The rest of a listing from *pos, read in chunks of step bytes, into buf; its length. */
size_t read_listing(struct file *f, loff_t *pos, char *buf, size_t cap, size_t step)
{
	size_t n = 0;
	char *out = reinterpret_cast<char *>(upages) + OUT;
	for (;;) {
		ssize_t r = seq_read(f, user_ptr<>(UPAGES + OUT), step, pos);
		if (r <= 0 || n + (size_t)r >= cap)
			break;
		memcpy(buf + n, out, (size_t)r);
		n += (size_t)r;
	}
	buf[n] = 0;
	return n;
}

size_t listing(int (*show)(struct seq_file *, struct vfsmount *), char *buf, size_t cap)
{
	struct file *f = open_listing(show);
	if (IS_ERR(f))
		return 0;
	loff_t pos = 0;
	size_t n = read_listing(f, &pos, buf, cap, 4096);
	fput(f);
	flush_delayed_fput();
	return n;
}

/* The line of buf that contains key (copied to line), or false. */
bool line_with(const char *buf, const char *key, char *line, size_t cap)
{
	const char *p = strstr(buf, key);
	if (!p)
		return false;
	while (p > buf && p[-1] != '\n')
		p--;
	const char *end = strchr(p, '\n');
	size_t len = end ? (size_t)(end - p) : strlen(p);
	if (len >= cap)
		len = cap - 1;
	memcpy(line, p, len);
	line[len] = 0;
	return true;
}

/* The part of a mountinfo line after its third field (IDs and device number vary). */
const char *after_dev(const char *line)
{
	for (int i = 0; i < 3 && line; i++) {
		line = strchr(line, ' ');
		if (line)
			line++;
	}
	return line ? line : "";
}

char text[8192];
char line[256];

struct call_row {
	const char *what;
	const char *dev, *dir, *type;
	unsigned long flags;
	long err;
};

} // namespace

/*
 * The refusals of mount(2) and umount(2), one row each, on a tree of
 * ramfs mounts: a on /mct/a holding a directory "in", b on /mct/b made
 * shared with a mount on its own directory "in".
 */
KTEST(mount_calls, refusals, KTEST_STAGE_LATE)
{
	user_pages w;
	KT_ASSERT(t, make_dirs());
	KT_ASSERT(t, do_sys_mount("none", "/mct/a", "ramfs", 0) == 0);
	KT_ASSERT(t, mkdir_k("/mct/a/in") == 0);
	KT_ASSERT(t, do_sys_mount("none", "/mct/b", "ramfs", 0) == 0);
	KT_ASSERT(t, mkdir_k("/mct/b/in") == 0);
	KT_ASSERT(t, do_sys_mount(nullptr, "/mct/b", nullptr, MS_SHARED) == 0);
	KT_ASSERT(t, do_sys_mount("none", "/mct/b/in", "ramfs", 0) == 0);

	static const call_row rows[] = {
		{ "unknown type", "none", "/mct/c", "nosuchfs", 0, -ENODEV },
		{ "no type", "none", "/mct/c", nullptr, 0, -EINVAL },
		{ "missing directory", "none", "/mct/missing", "ramfs", 0, -ENOENT },
		{ "bind without a source", "", "/mct/c", nullptr, MS_BIND, -EINVAL },
		{ "bind of a missing source", "/mct/missing", "/mct/c", nullptr, MS_BIND, -ENOENT },
		{ "move without a source", nullptr, "/mct/c", nullptr, MS_MOVE, -EINVAL },
		{ "move of a path that is no mount root", "/mct/a/in", "/mct/c", nullptr, MS_MOVE, -EINVAL },
		{ "move under itself", "/mct/a", "/mct/a/in", nullptr, MS_MOVE, -ELOOP },
		{ "move out of a shared parent", "/mct/b/in", "/mct/c", nullptr, MS_MOVE, -EINVAL },
		{ "two propagation types", nullptr, "/mct/a", nullptr, MS_SHARED | MS_SLAVE, -EINVAL },
		{ "propagation with another flag", nullptr, "/mct/a", nullptr, MS_PRIVATE | MS_RDONLY, -EINVAL },
		{ "propagation change below a mount root", nullptr, "/mct/a/in", nullptr, MS_PRIVATE, -EINVAL },
		{ "remount below a mount root", nullptr, "/mct/a/in", nullptr, MS_REMOUNT, -EINVAL },
	};
	for (const auto &r : rows) {
		long err = do_sys_mount(r.dev, r.dir, r.type, r.flags);
		if (err != r.err)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, not %ld", r.what, err, r.err);
	}

	/* The umount refusals. */
	KT_EXPECT_EQ(t, do_sys_umount("/mct/a", 0x10), (long)-EINVAL);
	KT_EXPECT_EQ(t, do_sys_umount("/mct", 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, do_sys_umount("/mct/missing", 0), (long)-ENOENT);
	KT_EXPECT_EQ(t, do_sys_umount("/mct/a", MNT_EXPIRE | MNT_DETACH), (long)-EINVAL);
	/* b has a mount on it: busy, and so not expirable either. */
	KT_EXPECT_EQ(t, do_sys_umount("/mct/b", 0), (long)-EBUSY);
	KT_EXPECT_EQ(t, do_sys_umount("/mct/b", MNT_EXPIRE), (long)-EBUSY);
	/* The old one-argument call is umount without flags. */
	KT_EXPECT_EQ(t, sys_oldumount(um("/mct/b", 3)), (long)-EBUSY);
	KT_EXPECT_EQ(t, sys_oldumount(um("/mct/b/in", 3)), 0L);
	KT_EXPECT_EQ(t, sys_oldumount(um("/mct/b", 3)), 0L);
	clear_all();
}

/*
 * Expiry needs two calls with no use in between; a busy mount cannot be
 * unmounted, but it can be detached, and then it is gone from the tree
 * while its user still holds it.
 */
KTEST(mount_calls, expire_busy_and_detach, KTEST_STAGE_LATE)
{
	user_pages w;
	KT_ASSERT(t, make_dirs());
	KT_ASSERT(t, do_sys_mount("none", "/mct/a", "ramfs", 0) == 0);
	KT_EXPECT_EQ(t, do_sys_umount("/mct/a", MNT_EXPIRE), (long)-EAGAIN);
	KT_EXPECT_EQ(t, do_sys_umount("/mct/a", MNT_EXPIRE), 0L);
	KT_EXPECT(t, mount_at("/mct/a") == nullptr);

	/* A use between the two calls clears the mark. */
	KT_ASSERT(t, do_sys_mount("none", "/mct/a", "ramfs", 0) == 0);
	KT_EXPECT_EQ(t, do_sys_umount("/mct/a", MNT_EXPIRE), (long)-EAGAIN);
	struct path p;
	KT_ASSERT(t, kern_path("/mct/a", LK_FOLLOW, &p) == 0);
	path_put(&p);
	KT_EXPECT_EQ(t, do_sys_umount("/mct/a", MNT_EXPIRE), (long)-EAGAIN);

	KT_ASSERT(t, kern_path("/mct/a", LK_FOLLOW, &p) == 0);
	struct mount *held = real_mount(p.mnt);
	KT_EXPECT_EQ(t, do_sys_umount("/mct/a", MNT_EXPIRE), (long)-EBUSY);
	KT_EXPECT_EQ(t, do_sys_umount("/mct/a", 0), (long)-EBUSY);
	KT_EXPECT_EQ(t, do_sys_umount("/mct/a", MNT_DETACH), 0L);
	KT_EXPECT(t, mount_at("/mct/a") == nullptr);
	KT_EXPECT(t, held->mnt_ns == nullptr && p.mnt->mnt_sb->s_root == p.dentry);
	path_put(&p);
	clear_all();
}

/*
 * Flags: the magic in the upper half is dropped; a remount that names no
 * access-time mode keeps the mount's, strict access time clears it; a
 * read-only bind remount makes only that mount read-only, which the
 * listings show on both sides of mountinfo's separator.
 */
KTEST(mount_calls, flags_and_remounts, KTEST_STAGE_LATE)
{
	user_pages w;
	KT_ASSERT(t, make_dirs());
	KT_ASSERT(t, do_sys_mount("none", "/mct/a", "ramfs", MS_MGC_VAL | MS_RDONLY) == 0);
	KT_EXPECT(t, flags_at("/mct/a") & MNT_READONLY);
	KT_EXPECT(t, mount_at("/mct/a")->mnt.mnt_sb->s_flags & MS_RDONLY);
	KT_EXPECT_EQ(t, flags_at("/mct/a") & MNT_ATIME_MASK, MNT_RELATIME);

	KT_ASSERT(t, do_sys_mount("none", "/mct/b", "ramfs", MS_NOATIME | MS_NOSUID) == 0);
	KT_EXPECT_EQ(t, flags_at("/mct/b") & (MNT_ATIME_MASK | MNT_NOSUID), MNT_NOATIME | MNT_NOSUID);
	KT_EXPECT_EQ(t, do_sys_mount(nullptr, "/mct/b", nullptr, MS_REMOUNT | MS_NODEV), 0L);
	KT_EXPECT_EQ(t, flags_at("/mct/b") & (MNT_ATIME_MASK | MNT_NODEV | MNT_NOSUID), MNT_NOATIME | MNT_NODEV);
	KT_EXPECT_EQ(t, do_sys_mount(nullptr, "/mct/b", nullptr, MS_REMOUNT | MS_STRICTATIME), 0L);
	KT_EXPECT_EQ(t, flags_at("/mct/b") & MNT_ATIME_MASK, 0);

	/* A bind of b on c, then made read-only alone. */
	KT_ASSERT(t, do_sys_mount("/mct/b", "/mct/c", nullptr, MS_BIND) == 0);
	KT_EXPECT(t, mount_at("/mct/c")->mnt.mnt_sb == mount_at("/mct/b")->mnt.mnt_sb);
	KT_EXPECT_EQ(t, do_sys_mount(nullptr, "/mct/c", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY), 0L);
	KT_EXPECT(t, (flags_at("/mct/c") & MNT_READONLY) && !(flags_at("/mct/b") & MNT_READONLY));
	KT_EXPECT(t, !(mount_at("/mct/c")->mnt.mnt_sb->s_flags & MS_RDONLY));

	listing(show_vfsmnt, text, sizeof(text));
	KT_EXPECT(t, line_with(text, " /mct/c ", line, sizeof(line)) && !strcmp(line, "none /mct/c ramfs ro 0 0"));
	KT_EXPECT(t, line_with(text, " /mct/a ", line, sizeof(line)) &&
			     !strcmp(line, "none /mct/a ramfs ro,relatime 0 0"));
	listing(show_mountinfo, text, sizeof(text));
	KT_EXPECT(t, line_with(text, " /mct/c ", line, sizeof(line)) &&
			     !strcmp(after_dev(line), "/ /mct/c ro - ramfs none rw"));
	clear_all();
}

/*
 * The listing lines: device names and mountpoints escaped, propagation
 * fields of shared and slave mounts, "none" and "no device" for a mount
 * without a device name, only the mounts below a chrooted reader's root,
 * with paths relative to it, and poll telling of each change once.
 */
KTEST(mount_calls, listing_lines_and_poll, KTEST_STAGE_LATE)
{
	user_pages w;
	KT_ASSERT(t, make_dirs());
	KT_ASSERT(t, do_sys_mount("my dev", "/mct/a", "ramfs", 0) == 0);
	KT_ASSERT(t, sys_mount(0, um("/mct/b", 1), um("ramfs", 2), 0, 0) == 0);
	KT_ASSERT(t, mkdir_k("/mct/a/sp ace") == 0);
	KT_ASSERT(t, do_sys_mount("x", "/mct/a/sp ace", "ramfs", 0) == 0);

	listing(show_vfsmnt, text, sizeof(text));
	KT_EXPECT(t, line_with(text, "/mct/a ", line, sizeof(line)) &&
			     !strcmp(line, "my\\040dev /mct/a ramfs rw,relatime 0 0"));
	KT_EXPECT(t, line_with(text, "/mct/a/sp", line, sizeof(line)) &&
			     !strcmp(line, "x /mct/a/sp\\040ace ramfs rw,relatime 0 0"));
	KT_EXPECT(t, line_with(text, " /mct/b ", line, sizeof(line)) &&
			     !strcmp(line, "none /mct/b ramfs rw,relatime 0 0"));
	listing(show_vfsstat, text, sizeof(text));
	KT_EXPECT(t, line_with(text, " /mct/b ", line, sizeof(line)) &&
			     !strcmp(line, "no device mounted on /mct/b with fstype ramfs"));
	KT_EXPECT(t, line_with(text, " /mct/a ", line, sizeof(line)) &&
			     !strcmp(line, "device my\\040dev mounted on /mct/a with fstype ramfs"));

	/* mountinfo: the IDs of mount and parent, and the propagation fields. */
	struct mount *a = mount_at("/mct/a");
	KT_ASSERT(t, a && do_sys_mount(nullptr, "/mct/a", nullptr, MS_SHARED) == 0);
	KT_ASSERT(t, do_sys_mount("/mct/a", "/mct/c", nullptr, MS_BIND | MS_REC) == 0);
	KT_ASSERT(t, do_sys_mount(nullptr, "/mct/c", nullptr, MS_SLAVE) == 0);
	KT_ASSERT(t, do_sys_mount(nullptr, "/mct/b", nullptr, MS_UNBINDABLE) == 0);
	listing(show_mountinfo, text, sizeof(text));
	char want[128];
	snprintf(want, sizeof(want), "%d %d ", a->mnt_id, a->mnt_parent->mnt_id);
	KT_EXPECT(t, line_with(text, " /mct/a ", line, sizeof(line)) && !strncmp(line, want, strlen(want)));
	snprintf(want, sizeof(want), "/ /mct/a rw,relatime shared:%d - ramfs my\\040dev rw", a->mnt_group_id);
	KT_EXPECT(t, !strcmp(after_dev(line), want));
	snprintf(want, sizeof(want), "/ /mct/c rw,relatime master:%d - ramfs my\\040dev rw", a->mnt_group_id);
	KT_EXPECT(t, line_with(text, " /mct/c ", line, sizeof(line)) && !strcmp(after_dev(line), want));
	KT_EXPECT(t, line_with(text, " /mct/b ", line, sizeof(line)) &&
			     !strcmp(after_dev(line), "/ /mct/b rw,relatime unbindable - ramfs none rw"));
	/* The recursive bind copied a's mount on "sp ace" onto c. */
	KT_EXPECT(t, line_with(text, " /mct/c/sp\\040ace ", line, sizeof(line)) && strstr(line, " - ramfs x rw"));

	/* A reader chrooted into /mct sees only what is below, relative to it. */
	struct path mct;
	KT_ASSERT(t, kern_path("/mct", LK_FOLLOW, &mct) == 0);
	struct path old_root;
	get_fs_root(current->fs, &old_root);
	set_fs_root(current->fs, &mct);
	size_t n = listing(show_vfsmnt, text, sizeof(text));
	set_fs_root(current->fs, &old_root);
	path_put(&old_root);
	path_put(&mct);
	KT_EXPECT(t, n > 0 && !strstr(text, "/mct") && !strstr(text, "rootfs"));
	KT_EXPECT(t, line_with(text, " /a ", line, sizeof(line)) && !strcmp(line, "my\\040dev /a ramfs rw,relatime 0 0"));

	/* poll: readable always, and an error event once after each change. */
	struct file *f = open_listing(show_vfsmnt);
	KT_ASSERT(t, !IS_ERR(f));
	KT_EXPECT_EQ(t, mounts_poll(f, nullptr), (unsigned int)(POLLIN | POLLRDNORM));
	KT_ASSERT(t, do_sys_mount("none", "/mct/d", "ramfs", 0) == 0);
	KT_EXPECT_EQ(t, mounts_poll(f, nullptr), (unsigned int)(POLLIN | POLLRDNORM | POLLERR | POLLPRI));
	KT_EXPECT_EQ(t, mounts_poll(f, nullptr), (unsigned int)(POLLIN | POLLRDNORM));
	KT_EXPECT_EQ(t, do_sys_umount("/mct/d", 0), 0L);
	KT_EXPECT_EQ(t, mounts_poll(f, nullptr), (unsigned int)(POLLIN | POLLRDNORM | POLLERR | POLLPRI));

	/* Read in small chunks with a mount made between two of them: whole lines, the new one included. */
	loff_t pos = 0;
	char *out = reinterpret_cast<char *>(upages) + OUT;
	ssize_t first = seq_read(f, user_ptr<>(UPAGES + OUT), 20, &pos);
	KT_ASSERT(t, first == 20);
	memcpy(text, out, 20);
	KT_ASSERT(t, do_sys_mount("late", "/mct/d", "ramfs", 0) == 0);
	read_listing(f, &pos, text + 20, sizeof(text) - 20, 32);
	KT_EXPECT(t, strstr(text, "late /mct/d ramfs rw,relatime 0 0\n") != nullptr);
	KT_EXPECT(t, strstr(text, "my\\040dev /mct/a ramfs rw,relatime 0 0\n") != nullptr);
	fput(f);
	flush_delayed_fput();
	clear("/mct/a/sp ace");
	clear("/mct/c/sp ace");
	clear_all();
}
