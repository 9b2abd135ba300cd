/*
 * Tests of the extended-attribute and file-handle calls as user space
 * meets them: names, values and buffers in user memory, the path, link
 * and descriptor forms, the name-space and capability rules, and handles
 * made and opened again, on files of the start-up root.
 */
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/ktest.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/namei_ops.h>
#include <vexor/ramfs.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/xattr.h>
#include <uapi/fcntl.h>
#include <asm/uaccess.h>

extern "C" {
long SyS_name_to_handle_at(int dfd, unsigned long name, unsigned long handle, unsigned long mnt_id, int flag);
long SyS_open_by_handle_at(int mountdirfd, unsigned long handle, int flags);
long SyS_setxattr(unsigned long pathname, unsigned long name, unsigned long value, size_t size, int flags);
long SyS_lsetxattr(unsigned long pathname, unsigned long name, unsigned long value, size_t size, int flags);
long SyS_fsetxattr(int fd, unsigned long name, unsigned long value, size_t size, int flags);
long SyS_getxattr(unsigned long pathname, unsigned long name, unsigned long value, size_t size);
long SyS_lgetxattr(unsigned long pathname, unsigned long name, unsigned long value, size_t size);
long SyS_fgetxattr(int fd, unsigned long name, unsigned long value, size_t size);
long SyS_flistxattr(int fd, unsigned long list, size_t size);
long SyS_removexattr(unsigned long pathname, unsigned long name);
long SyS_fremovexattr(int fd, unsigned long name);
}

namespace {

/* A fresh address space with one large private area for the calls' strings and buffers. */
struct user_area {
	static constexpr size_t SIZE = 64 * PAGE_SIZE;
	mm_struct *mm = mm_alloc();
	unsigned long base = 0;
	unsigned long next = 0;
	user_area()
	{
		if (!mm)
			return;
		arch_pick_mmap_layout(mm);
		use_mm(mm);
		unsigned long a = vm_mmap(nullptr, 0, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
		if (!IS_ERR_VALUE(a))
			base = next = a;
	}
	~user_area()
	{
		if (!mm)
			return;
		unuse_mm(mm);
		mmput(mm);
	}
	bool ok() const { return base != 0; }
	/* Room for len bytes, filled from bytes when given. */
	unsigned long put(const void *bytes, size_t len)
	{
		unsigned long a = next;
		next += (len + 15) & ~15UL;
		if (next > base + SIZE)
			return 0;
		if (bytes && copy_to_user(user_ptr<>(a), bytes, len))
			return 0;
		return a;
	}
	unsigned long str(const char *s) { return put(s, strlen(s) + 1); }
};

/* A file of the start-up root, made for the test and removed after it. */
struct root_file {
	const char *path;
	explicit root_file(const char *p, umode_t mode = S_IFREG | 0644, const char *target = nullptr) : path(p)
	{
		if (S_ISLNK(mode)) {
			(void)sys_symlink_kernel(target, p);
			return;
		}
		struct file *f = filp_open(p, O_CREAT | O_RDWR, mode & 07777);
		if (!IS_ERR(f))
			fput(f);
	}
	~root_file() { (void)sys_unlink_kernel(path); }

	static int sys_symlink_kernel(const char *target, const char *p)
	{
		struct path parent;
		struct dentry *d = kern_path_create(AT_FDCWD, p, &parent, 0);
		if (IS_ERR(d))
			return (int)PTR_ERR(d);
		int err = vfs_symlink(d_inode(parent.dentry), d, target);
		done_path_create(&parent, d);
		return err;
	}
	static int sys_unlink_kernel(const char *p)
	{
		struct path path;
		int err = kern_path(p, 0, &path);
		if (err)
			return err;
		struct inode *dir = d_inode(path.dentry->d_parent);
		mutex_lock_nested(&dir->i_mutex, I_MUTEX_PARENT);
		err = vfs_unlink(dir, path.dentry, nullptr);
		mutex_unlock(&dir->i_mutex);
		path_put(&path);
		return err;
	}
};

/* Runs with the given capability lowered from the effective set. */
struct without_cap {
	const struct cred *old = nullptr;
	explicit without_cap(int cap)
	{
		struct cred *n = prepare_creds();
		if (!n)
			return;
		cap_lower(&n->cap_effective, cap);
		old = override_creds(n);
		put_cred(n);
	}
	~without_cap()
	{
		if (old)
			revert_creds(old);
	}
};

} // namespace

/*
 * Names of 1 to 255 bytes, values up to 65536 bytes, flags 1 and 2 only;
 * a zero size reads the value's size, a short buffer is -ERANGE and an
 * empty value is stored as one.
 */
KTEST(xattr, call_limits_on_names_values_and_buffers, KTEST_STAGE_LATE)
{
	root_file f("/xattr_limits");
	user_area u;
	KT_ASSERT(t, u.ok());
	static char name[300];
	static u8 value[XATTR_SIZE_MAX + 1];
	memset(value, 0x42, sizeof(value));
	const unsigned long path = u.str(f.path);
	const unsigned long uvalue = u.put(value, sizeof(value));
	KT_ASSERT(t, path && uvalue);

	static const struct {
		size_t name_len;	/* total, "security." included; 0: the empty name */
		size_t size;
		int flags;
		long result;
	} cases[] = {
		{ 255, 3, 0, 0 },
		{ 256, 3, 0, -ERANGE },
		{ 0, 3, 0, -ERANGE },
		{ 20, XATTR_SIZE_MAX, 0, 0 },
		{ 21, XATTR_SIZE_MAX + 1, 0, -E2BIG },
		{ 22, 0, 0, 0 },
		{ 23, 1, 4, -EINVAL },
	};
	for (auto &c : cases) {
		if (c.name_len) {
			memcpy(name, "security.", 9);
			memset(name + 9, 'k', c.name_len - 9);
		}
		name[c.name_len] = '\0';
		const unsigned long uname = u.str(name);
		KT_ASSERT(t, uname);
		KT_EXPECT_EQ(t, SyS_setxattr(path, uname, uvalue, c.size, c.flags), c.result);
		if (c.result)
			continue;
		KT_EXPECT_EQ(t, SyS_getxattr(path, uname, 0, 0), (long)c.size);
		const unsigned long out = u.put(nullptr, 4);
		if (c.size > 4)
			KT_EXPECT_EQ(t, SyS_getxattr(path, uname, out, 4), (long)-ERANGE);
	}
	/* The whole 65536 bytes come back. */
	memcpy(name, "security.", 9);
	memset(name + 9, 'k', 11);
	name[20] = '\0';
	const unsigned long uname = u.str(name);
	const unsigned long back = u.put(nullptr, XATTR_SIZE_MAX);
	KT_ASSERT(t, uname && back);
	KT_EXPECT_EQ(t, SyS_getxattr(path, uname, back, XATTR_SIZE_MAX + 100), (long)XATTR_SIZE_MAX);
	u8 tail[4];
	KT_EXPECT_EQ(t, copy_from_user(tail, user_ptr<>(back + XATTR_SIZE_MAX - 4), 4), 0UL);
	KT_EXPECT(t, tail[0] == 0x42 && tail[3] == 0x42);
	KT_EXPECT_EQ(t, SyS_removexattr(path, uname), 0L);
	KT_EXPECT_EQ(t, SyS_getxattr(path, uname, 0, 0), (long)-ENODATA);
}

/*
 * The name-space rules before the file system: "user." only on regular
 * files and directories, "trusted." only with CAP_SYS_ADMIN (hidden from
 * the list otherwise), nothing written on an immutable file; descriptor
 * forms refuse path-only descriptors.
 */
KTEST(xattr, namespace_and_capability_rules, KTEST_STAGE_LATE)
{
	root_file f("/xattr_rules");
	root_file l("/xattr_rules_link", S_IFLNK, "xattr_rules");
	user_area u;
	KT_ASSERT(t, u.ok());
	const unsigned long lpath = u.str(l.path);
	const unsigned long user_a = u.str("user.a");
	const unsigned long trusted_t = u.str("trusted.t");
	const unsigned long security_s = u.str("security.s");
	const unsigned long val = u.str("v");
	const unsigned long buf = u.put(nullptr, 256);
	KT_ASSERT(t, lpath && user_a && trusted_t && security_s && val && buf);

	KT_EXPECT_EQ(t, SyS_lsetxattr(lpath, user_a, val, 1, 0), (long)-EPERM);
	KT_EXPECT_EQ(t, SyS_lgetxattr(lpath, user_a, buf, 16), (long)-ENODATA);
	/* Followed, the link reaches the regular file, where tmpfs itself has no "user." attributes. */
	KT_EXPECT_EQ(t, SyS_setxattr(lpath, user_a, val, 1, 0), (long)-EOPNOTSUPP);

	struct file *file = filp_open(f.path, O_RDWR, 0);
	KT_ASSERT(t, !IS_ERR(file));
	int fd = get_unused_fd_flags(0);
	KT_ASSERT(t, fd >= 0);
	fd_install((unsigned int)fd, file);
	KT_EXPECT_EQ(t, SyS_fsetxattr(fd, trusted_t, val, 1, 0), 0L);
	KT_EXPECT_EQ(t, SyS_fsetxattr(fd, security_s, val, 1, 0), 0L);
	KT_EXPECT_EQ(t, SyS_flistxattr(fd, buf, 256), (long)(sizeof("trusted.t") + sizeof("security.s")));
	{
		without_cap c(CAP_SYS_ADMIN);
		KT_EXPECT_EQ(t, SyS_fgetxattr(fd, trusted_t, buf, 16), (long)-ENODATA);
		KT_EXPECT_EQ(t, SyS_fsetxattr(fd, trusted_t, val, 1, 0), (long)-EPERM);
		/* Setting a "security." name other than the capability one needs CAP_SYS_ADMIN too. */
		KT_EXPECT_EQ(t, SyS_fsetxattr(fd, security_s, val, 1, 0), (long)-EPERM);
		KT_EXPECT_EQ(t, SyS_flistxattr(fd, buf, 256), (long)sizeof("security.s"));
	}
	file_inode(file)->i_flags |= S_IMMUTABLE;
	KT_EXPECT_EQ(t, SyS_fsetxattr(fd, security_s, val, 1, 0), (long)-EPERM);
	KT_EXPECT_EQ(t, SyS_fremovexattr(fd, security_s), (long)-EPERM);
	KT_EXPECT_EQ(t, SyS_fgetxattr(fd, security_s, buf, 16), 1L);
	file_inode(file)->i_flags &= ~S_IMMUTABLE;
	KT_EXPECT_EQ(t, sys_close((unsigned int)fd), 0L);

	struct file *opath = filp_open(f.path, O_PATH, 0);
	KT_ASSERT(t, !IS_ERR(opath));
	fd = get_unused_fd_flags(0);
	KT_ASSERT(t, fd >= 0);
	fd_install((unsigned int)fd, opath);
	KT_EXPECT_EQ(t, SyS_fgetxattr(fd, security_s, buf, 16), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_close((unsigned int)fd), 0L);
}

/*
 * name_to_handle_at with no room reports the size it needs; with that
 * room it gives a handle that open_by_handle_at opens again.  Sizes
 * outside 1..128, unknown flags, a file system without export operations
 * and a caller without CAP_DAC_READ_SEARCH are refused.
 */
KTEST(fhandle, handles_round_trip_and_refusals, KTEST_STAGE_LATE)
{
	root_file f("/fhandle_file");
	user_area u;
	KT_ASSERT(t, u.ok());
	const unsigned long path = u.str(f.path);
	struct {
		u32 bytes;
		s32 type;
		u8 data[128];
	} h = {};
	const unsigned long uh = u.put(&h, sizeof(h));
	const unsigned long umnt = u.put(nullptr, sizeof(int));
	KT_ASSERT(t, path && uh && umnt);

	KT_EXPECT_EQ(t, SyS_name_to_handle_at(AT_FDCWD, path, uh, umnt, 0), (long)-EOVERFLOW);
	KT_EXPECT_EQ(t, copy_from_user(&h, user_ptr<>(uh), 8), 0UL);
	KT_EXPECT_EQ(t, h.bytes, 12u);
	KT_EXPECT_EQ(t, SyS_name_to_handle_at(AT_FDCWD, path, uh, umnt, 0), 0L);
	KT_EXPECT_EQ(t, copy_from_user(&h, user_ptr<>(uh), sizeof(h)), 0UL);
	KT_EXPECT_EQ(t, h.type, 1);
	KT_EXPECT_EQ(t, SyS_name_to_handle_at(AT_FDCWD, path, uh, umnt, 0x2), (long)-EINVAL);

	long fd = SyS_open_by_handle_at(AT_FDCWD, uh, O_RDONLY);
	KT_ASSERT(t, fd >= 0);
	struct file *opened = fget((unsigned int)fd);
	struct path p;
	KT_ASSERT(t, kern_path(f.path, 0, &p) == 0);
	KT_EXPECT(t, opened && file_inode(opened) == d_inode(p.dentry));
	path_put(&p);
	if (opened)
		fput(opened);
	KT_EXPECT_EQ(t, sys_close((unsigned int)fd), 0L);
	{
		without_cap c(CAP_DAC_READ_SEARCH);
		KT_EXPECT_EQ(t, SyS_open_by_handle_at(AT_FDCWD, uh, O_RDONLY), (long)-EPERM);
	}
	KT_EXPECT_EQ(t, SyS_open_by_handle_at(AT_FDCWD, uh, O_RDWR | O_CREAT), (long)-EINVAL);

	static const u32 bad_sizes[] = { 0, 129 };
	for (u32 size : bad_sizes) {
		h.bytes = size;
		KT_EXPECT_EQ(t, copy_to_user(user_ptr<>(uh), &h, 8), 0UL);
		KT_EXPECT_EQ(t, SyS_open_by_handle_at(AT_FDCWD, uh, O_RDONLY), (long)-EINVAL);
		if (size)
			KT_EXPECT_EQ(t, SyS_name_to_handle_at(AT_FDCWD, path, uh, umnt, 0), (long)-EINVAL);
	}

	/* ramfs gives no handles. */
	struct vfsmount *rm = vfs_kern_mount(&ramfs_fs_type, 0, "ramfs", nullptr);
	KT_ASSERT(t, !IS_ERR(rm));
	struct file *dir = file_open_root(rm->mnt_root, rm, "", O_RDONLY | O_DIRECTORY);
	KT_ASSERT(t, !IS_ERR(dir));
	int dfd = get_unused_fd_flags(0);
	KT_ASSERT(t, dfd >= 0);
	fd_install((unsigned int)dfd, dir);
	h.bytes = 128;
	KT_EXPECT_EQ(t, copy_to_user(user_ptr<>(uh), &h, 8), 0UL);
	const unsigned long empty = u.str("");
	KT_EXPECT_EQ(t, SyS_name_to_handle_at(dfd, empty, uh, umnt, AT_EMPTY_PATH), (long)-EOPNOTSUPP);
	KT_EXPECT_EQ(t, sys_close((unsigned int)dfd), 0L);
	kern_unmount(rm);
}
