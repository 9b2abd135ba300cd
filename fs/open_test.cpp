/*
 * Tests of opening by name and of the open and attribute calls over the
 * walk tests' file system, with a second instance mounted read-only on
 * one of its directories: the table of open flags and their errors (and
 * the order of EEXIST and ENOENT before EROFS), path-only handles,
 * temporary files, truncation at open, the open checks of permission,
 * append-only files, O_NOATIME and running programs; then the system
 * calls on names in a user window: openat against a directory descriptor
 * and AT_FDCWD, the descriptor a close gives back, creat, truncate and
 * ftruncate, fallocate, access with the real ids, chdir, fchdir, chroot,
 * chmod and the chown family.
 */
#include "walk_test_fs.h"
#include "test_file.h"

#include <vexor/cred.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/ktest.h>
#include <vexor/cpumask.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>
#include "vfs_test_fixture.h"

using namespace walk_test;

namespace {

struct tree {
	instance a, b;
	struct dentry *root, *file, *dir, *inner, *link, *dlink, *secret, *append, *rofile, *rodev, *rodir;

	bool build()
	{
		if (!a.ok() || !b.ok() || !a.make_ns())
			return false;
		root = a.root();
		file = add(root, "file", S_IFREG | 0644);
		dir = add(root, "dir", S_IFDIR | 0755);
		if (!file || !dir)
			return false;
		inner = add(dir, "inner", S_IFREG | 0644);
		link = add_link(root, "link", "file");
		dlink = add_link(root, "dlink", "dir");
		secret = add(root, "secret", S_IFREG | 0000);
		append = add(root, "append", S_IFREG | 0666);
		rodir = add(root, "ro", S_IFDIR | 0755);
		rofile = add(b.root(), "rofile", S_IFREG | 0666);
		rodev = add(b.root(), "dev", S_IFCHR | 0666);
		if (!inner || !link || !dlink || !secret || !append || !rodir || !rofile || !rodev)
			return false;
		d_inode(append)->i_flags |= S_APPEND;
		return true;
	}
};

/* What a successful open of a row must show beyond its error. */
enum class expect { none, path_only, created, truncated, untouched, on_link, dir };

struct open_row {
	const char *name;
	int flags;
	int err;
	expect check;
};

/* The tree with b grafted read-only on "ro". */
struct setup {
	tree tr;
	graft g;
	bool ok;

	setup() : ok(tr.build() && g.attach(tr.a, tr.rodir, tr.b) == 0)
	{
		if (ok)
			tr.b.set_readonly(true);
	}
	~setup() { tr.b.set_readonly(false); }
};

} // namespace

/*
 * The open flag table over kernel names: EEXIST for O_CREAT | O_EXCL on
 * any existing name (a link too, not followed, and on a read-only mount,
 * where EEXIST wins over EROFS); ENOENT before EROFS for a missing name
 * without O_CREAT; EISDIR for O_CREAT on a directory or with a trailing
 * "/" and for writing a directory; ENOTDIR for O_DIRECTORY or a trailing
 * "/" on a file; ELOOP for O_NOFOLLOW on a link, whose O_PATH open gives
 * the link itself; O_PATH ignores access and truncation and calls no open
 * operation; O_TRUNC empties a file after the open; a created file is
 * made by the directory's create.
 */
KTEST(open, flag_table, KTEST_STAGE_LATE)
{
	setup s;
	KT_ASSERT(t, s.ok);
	tree &tr = s.tr;
	fs_context ctx(tr.a.path(), tr.a.path());

	static constexpr open_row rows[] = {
		{ "file", O_RDONLY, 0, expect::untouched },
		{ "file", O_RDWR, 0, expect::untouched },
		{ "file", O_CREAT | O_EXCL | O_WRONLY, -EEXIST, expect::none },
		{ "link", O_CREAT | O_EXCL | O_WRONLY, -EEXIST, expect::none },
		{ "missing", O_RDONLY, -ENOENT, expect::none },
		{ "missing/", O_RDONLY, -ENOENT, expect::none },
		{ "made", O_CREAT | O_WRONLY, 0, expect::created },
		{ "made", O_CREAT | O_EXCL | O_WRONLY, -EEXIST, expect::none },
		{ "made2", O_CREAT | O_EXCL | O_RDWR, 0, expect::created },
		{ "dir", O_CREAT | O_RDONLY, -EISDIR, expect::none },
		{ "dir", O_WRONLY, -EISDIR, expect::none },
		{ "dir", O_RDONLY, 0, expect::dir },
		{ "new/", O_CREAT | O_WRONLY, -EISDIR, expect::none },
		{ "file", O_DIRECTORY, -ENOTDIR, expect::none },
		{ "file/", O_RDONLY, -ENOTDIR, expect::none },
		{ "link", O_NOFOLLOW, -ELOOP, expect::none },
		{ "link", O_NOFOLLOW | O_PATH, 0, expect::on_link },
		{ "link", O_RDONLY, 0, expect::untouched },
		{ "dlink", O_DIRECTORY, 0, expect::dir },
		{ "dlink/", O_RDONLY, 0, expect::dir },
		{ "file", O_PATH | O_WRONLY | O_TRUNC, 0, expect::path_only },
		{ "dir", O_PATH | O_CREAT | O_WRONLY, 0, expect::path_only },
		{ "file", O_WRONLY | O_TRUNC, 0, expect::truncated },
		{ "ro/rofile", O_RDONLY, 0, expect::untouched },
		{ "ro/rofile", O_WRONLY, -EROFS, expect::none },
		{ "ro/rofile", O_RDONLY | O_TRUNC, -EROFS, expect::none },
		{ "ro/rofile", O_CREAT | O_EXCL | O_WRONLY, -EEXIST, expect::none },
		{ "ro/missing", O_CREAT | O_WRONLY, -EROFS, expect::none },
		{ "ro/missing", O_RDONLY, -ENOENT, expect::none },
		{ "ro/missing", O_WRONLY, -ENOENT, expect::none },
		{ "file", O_TMPFILE | O_RDONLY, -EINVAL, expect::none },
		{ "file", __O_TMPFILE | O_RDWR, -EINVAL, expect::none },
	};
	for (const auto &row : rows) {
		i_size_write(d_inode(tr.file), 100);
		int opens0 = opens, creates0 = creates;
		struct file *f = filp_open(row.name, row.flags, 0640);
		int err = IS_ERR(f) ? (int)PTR_ERR(f) : 0;
		if (err != row.err) {
			ktest_fail(t, __FILE__, __LINE__, "open \"%s\" 0x%x: %d, expected %d", row.name, row.flags, err,
				   row.err);
		} else if (!err) {
			struct inode *inode = file_inode(f);
			bool good = true;
			switch (row.check) {
			case expect::none:
				break;
			case expect::path_only:
				good = f->f_mode == FM_PATH && opens == opens0 && i_size_read(d_inode(tr.file)) == 100;
				break;
			case expect::created:
				good = creates == creates0 + 1 && S_ISREG(inode->i_mode) &&
				       (inode->i_mode & 07777) == (0640 & ~current_umask()) && opens == opens0 + 1;
				break;
			case expect::truncated:
				good = inode == d_inode(tr.file) && i_size_read(inode) == 0 && opens == opens0 + 1 &&
				       (f->f_mode & FM_WRITER);
				break;
			case expect::untouched:
				good = S_ISREG(inode->i_mode) && opens == opens0 + 1 && creates == creates0 &&
				       (inode != d_inode(tr.file) || i_size_read(inode) == 100) &&
				       !(f->f_flags & (O_CREAT | O_EXCL | O_TRUNC));
				break;
			case expect::on_link:
				good = f->f_path.dentry == tr.link && f->f_mode == FM_PATH;
				break;
			case expect::dir:
				good = f->f_path.dentry == tr.dir && !(f->f_mode & FM_WRITE);
				break;
			}
			if (!good)
				ktest_fail(t, __FILE__, __LINE__, "open \"%s\" 0x%x: not the file expected", row.name,
					   row.flags);
		}
		if (!err)
			fput(f);
	}
	flush_delayed_fput();
}

/*
 * The checks before opening: another user without read permission is
 * refused, while a path-only open needs none; an append-only file opens
 * for writing only with O_APPEND and never with O_TRUNC; O_NOATIME is the
 * owner's; a file a program runs from cannot be opened for writing; an
 * open under a root given by the caller stays below it.
 */
KTEST(open, checks_before_opening, KTEST_STAGE_LATE)
{
	setup s;
	KT_ASSERT(t, s.ok);
	tree &tr = s.tr;
	fs_context ctx(tr.a.path(), tr.a.path());

	struct {
		const char *name;
		int flags;
		int err;
	} rows[] = {
		{ "secret", O_RDONLY, -EACCES },
		{ "secret", O_PATH, 0 },
		{ "file", O_WRONLY, -EACCES },
		{ "file", O_RDONLY, 0 },
		{ "file", O_RDONLY | O_NOATIME, -EPERM },
		{ "append", O_WRONLY, -EPERM },
		{ "append", O_WRONLY | O_APPEND, 0 },
		{ "append", O_WRONLY | O_APPEND | O_TRUNC, -EPERM },
		{ "append", O_RDONLY, 0 },
		{ "made", O_CREAT | O_WRONLY, -EACCES },
	};
	{
		vfs_test_creds who(1000, 1000, vfs_test_caps());
		KT_ASSERT(t, who.ok());
		for (const auto &row : rows) {
			struct file *f = filp_open(row.name, row.flags, 0644);
			int err = IS_ERR(f) ? (int)PTR_ERR(f) : 0;
			if (err != row.err)
				ktest_fail(t, __FILE__, __LINE__, "open \"%s\" 0x%x as another user: %d, expected %d",
					   row.name, row.flags, err, row.err);
			if (!err)
				fput(f);
		}
	}

	/* A running program holds the write count below zero. */
	atomic_set(&d_inode(tr.file)->i_writecount, -1);
	struct file *f = filp_open("file", O_WRONLY, 0);
	KT_EXPECT(t, IS_ERR(f) && PTR_ERR(f) == -ETXTBSY);
	f = filp_open("file", O_RDONLY, 0);
	KT_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f))
		fput(f);
	atomic_set(&d_inode(tr.file)->i_writecount, 0);

	/* A write open holds the write count until its release. */
	f = filp_open("file", O_WRONLY, 0);
	KT_ASSERT(t, !IS_ERR(f));
	KT_EXPECT_EQ(t, atomic_read(&d_inode(tr.file)->i_writecount), 1);
	fput(f);
	flush_delayed_fput();
	KT_EXPECT_EQ(t, atomic_read(&d_inode(tr.file)->i_writecount), 0);

	f = file_open_root(tr.dir, tr.a.mnt(), "../inner", O_RDONLY);
	KT_EXPECT(t, !IS_ERR(f) && f->f_path.dentry == tr.inner);
	if (!IS_ERR(f))
		fput(f);
	f = file_open_root(tr.dir, tr.a.mnt(), "x", O_CREAT | O_RDWR);
	KT_EXPECT(t, IS_ERR(f) && PTR_ERR(f) == -EINVAL);
	flush_delayed_fput();
}

/*
 * O_TMPFILE: an unnamed regular file from the directory's tmpfile, open
 * for writing and marked linkable unless O_EXCL; on a file or without
 * write access it is refused.
 */
KTEST(open, temporary_files, KTEST_STAGE_LATE)
{
	setup s;
	KT_ASSERT(t, s.ok);
	tree &tr = s.tr;
	fs_context ctx(tr.a.path(), tr.a.path());

	for (int excl = 0; excl < 2; excl++) {
		struct file *f = filp_open("dir", O_TMPFILE | O_RDWR | (excl ? O_EXCL : 0), 0600);
		KT_ASSERT(t, !IS_ERR(f));
		struct inode *inode = file_inode(f);
		KT_EXPECT(t, S_ISREG(inode->i_mode) && (f->f_mode & FM_WRITE));
		KT_EXPECT(t, d_unhashed(f->f_path.dentry) && f->f_path.dentry->d_parent == tr.dir);
		spin_lock(&inode->i_lock);
		bool linkable = inode->i_state & ISTATE_LINKABLE;
		spin_unlock(&inode->i_lock);
		KT_EXPECT_EQ(t, linkable, !excl);
		fput(f);
	}
	struct file *f = filp_open("file", O_TMPFILE | O_RDWR, 0600);
	KT_EXPECT(t, IS_ERR(f) && PTR_ERR(f) == -ENOTDIR);
	f = filp_open("ro", O_TMPFILE | O_RDWR, 0600);
	KT_EXPECT(t, IS_ERR(f) && PTR_ERR(f) == -EROFS);
	flush_delayed_fput();
}

namespace {

/* Names for the calls, in a user page. */
constexpr unsigned long UNAMES = 0x2c000000;
u8 names_page[4096] __aligned(4096);

struct cpu_hold {
	ktest_pinned pin;
	bool held;
	cpu_hold() : held(cpu_online(pin.cpu ^ 1) && ktest_hold_cpu(pin.cpu ^ 1)) {}
	~cpu_hold()
	{
		if (held)
			(void)ktest_release_cpu();
	}
};

struct name_window : cpu_hold, ktest_user_pages {
	name_window() : ktest_user_pages(UNAMES, names_page, 1) {}
};

/* The user address of name, copied into the page (one slot of 256 bytes per name in flight). */
unsigned long uname(const char *name, int slot = 0)
{
	char *k = reinterpret_cast<char *>(names_page) + slot * 256;
	strlcpy(k, name, 256);
	return UNAMES + (unsigned long)slot * 256;
}

struct file *file_of(int fd)
{
	struct file *f = fget_raw((unsigned int)fd);
	if (f)
		fput(f);	/* the table's reference keeps it */
	return f;
}

} // namespace

/*
 * open and openat: against a directory descriptor, AT_FDCWD and an
 * absolute name; a closed descriptor is the next one given; O_CLOEXEC
 * marks the descriptor; a failed open gives its descriptor back.  creat
 * truncates an existing file and opens it for writing only.
 */
KTEST(open, open_and_openat_calls, KTEST_STAGE_LATE)
{
	setup s;
	KT_ASSERT(t, s.ok);
	tree &tr = s.tr;
	fs_context ctx(tr.a.path(), tr.a.path());
	testfile::own_table tbl;
	name_window w;

	long dfd = sys_open(uname("dir"), O_RDONLY | O_DIRECTORY, 0);
	KT_ASSERT(t, dfd == 0);
	long fd = sys_openat((int)dfd, uname("inner"), O_RDONLY, 0);
	KT_EXPECT_EQ(t, fd, 1L);
	KT_EXPECT(t, file_of((int)fd) && file_of((int)fd)->f_path.dentry == tr.inner);
	long fd2 = sys_openat(AT_FDCWD, uname("dir/inner"), O_RDONLY | O_CLOEXEC, 0);
	KT_EXPECT_EQ(t, fd2, 2L);
	KT_EXPECT(t, get_close_on_exec(2) && !get_close_on_exec(1));
	KT_EXPECT_EQ(t, sys_openat((int)dfd, uname("/file"), O_RDONLY, 0), 3L);
	KT_EXPECT(t, file_of(3) && file_of(3)->f_path.dentry == tr.file);
	KT_EXPECT_EQ(t, sys_openat(1, uname("x"), O_RDONLY, 0), (long)-ENOTDIR);
	KT_EXPECT_EQ(t, sys_openat(9, uname("x"), O_RDONLY, 0), (long)-EBADF);

	KT_EXPECT_EQ(t, sys_close(1), 0L);
	KT_EXPECT_EQ(t, sys_open(uname("missing"), O_RDONLY, 0), (long)-ENOENT);
	KT_EXPECT_EQ(t, sys_open(uname("file"), O_RDONLY, 0), 1L);
	KT_EXPECT(t, file_of(1) && file_of(1)->f_path.dentry == tr.file);

	i_size_write(d_inode(tr.file), 77);
	long cfd = sys_creat(uname("file"), 0600);
	KT_EXPECT_EQ(t, cfd, 4L);
	struct file *cf = file_of((int)cfd);
	KT_EXPECT(t, cf && (cf->f_mode & (FM_READ | FM_WRITE)) == FM_WRITE);
	KT_EXPECT_EQ(t, i_size_read(d_inode(tr.file)), 0LL);
	KT_EXPECT_EQ(t, sys_creat(uname("created"), 0600), 5L);
	KT_EXPECT(t, file_of(5) && S_ISREG(file_inode(file_of(5))->i_mode));
}

/*
 * truncate and ftruncate: negative lengths, directories and other
 * non-regular files are refused; the old ftruncate takes no length past
 * 2 GiB unless the file was opened with O_LARGEFILE; the descriptor must
 * be open for writing and not path-only; truncate64 and ftruncate64 take
 * their length from a register pair.  fallocate's mode and argument
 * checks come before the file system's operation, which this one lacks.
 */
KTEST(open, truncate_and_fallocate_calls, KTEST_STAGE_LATE)
{
	setup s;
	KT_ASSERT(t, s.ok);
	tree &tr = s.tr;
	fs_context ctx(tr.a.path(), tr.a.path());
	testfile::own_table tbl;
	name_window w;
	add(tr.root, "fifo", S_IFIFO | 0666);

	struct {
		const char *name;
		long length;
		long err;
	} rows[] = {
		{ "file", -1, -EINVAL },
		{ "dir", 0, -EISDIR },
		{ "fifo", 0, -EINVAL },
		{ "missing", 0, -ENOENT },
		{ "ro/rofile", 0, -EROFS },
		{ "append", 0, -EPERM },
		{ "link", 12, 0 },
	};
	for (const auto &row : rows) {
		long err = sys_truncate(uname(row.name), row.length);
		if (err != row.err)
			ktest_fail(t, __FILE__, __LINE__, "truncate \"%s\" %ld: %ld, expected %ld", row.name, row.length,
				   err, row.err);
	}
	KT_EXPECT_EQ(t, i_size_read(d_inode(tr.file)), 12LL);
	KT_EXPECT_EQ(t, sys_truncate64(uname("file"), 0, 0, 1), 0L);
	KT_EXPECT_EQ(t, i_size_read(d_inode(tr.file)), 0x100000000LL);

	long rfd = sys_open(uname("file"), O_RDONLY, 0);
	long wfd = sys_open(uname("file"), O_WRONLY, 0);
	long lfd = sys_open(uname("file"), O_WRONLY | O_LARGEFILE, 0);
	long pfd = sys_open(uname("file"), O_PATH, 0);
	KT_ASSERT(t, rfd == 0 && wfd == 1 && lfd == 2 && pfd == 3);
	KT_EXPECT_EQ(t, sys_ftruncate(0, 5), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_ftruncate(3, 5), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_ftruncate(1, 0xffffffffUL), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_ftruncate(1, 5), 0L);
	KT_EXPECT_EQ(t, i_size_read(d_inode(tr.file)), 5LL);
	KT_EXPECT_EQ(t, sys_ftruncate(2, 0xffffffffUL), 0L);
	KT_EXPECT_EQ(t, i_size_read(d_inode(tr.file)), 0xffffffffLL);
	KT_EXPECT_EQ(t, sys_ftruncate64(1, 0, 3, 0), 0L);
	KT_EXPECT_EQ(t, i_size_read(d_inode(tr.file)), 3LL);
	KT_EXPECT_EQ(t, sys_ftruncate64(1, 0, 0, 0x80000000UL), (long)-EINVAL);

	struct {
		long fd;
		int mode;
		unsigned long len;
		long err;
	} falloc_rows[] = {
		{ 1, 0x2, 10, -EOPNOTSUPP },		/* punch hole without keep-size */
		{ 1, 0x3 | 0x10, 10, -EOPNOTSUPP },	/* punch hole with zero range */
		{ 1, 0x40, 10, -EOPNOTSUPP },		/* unknown bit */
		{ 1, 0x8 | 0x1, 10, -EINVAL },		/* collapse with another bit */
		{ 1, 0, 0, -EINVAL },
		{ 0, 0, 10, -EBADF },
		{ 3, 0, 10, -EBADF },
		{ 1, 0, 10, -EOPNOTSUPP },		/* no fallocate operation */
		{ 9, 0, 10, -EBADF },
	};
	for (const auto &row : falloc_rows) {
		long err = sys_fallocate((int)row.fd, row.mode, 0, 0, row.len, 0);
		if (err != row.err)
			ktest_fail(t, __FILE__, __LINE__, "fallocate fd %ld mode 0x%x len %lu: %ld, expected %ld",
				   row.fd, row.mode, row.len, err, row.err);
	}
}

/*
 * access and faccessat: bad mode bits, existence, the write test on a
 * read-only mount (EROFS for a file, allowed for a device), search and
 * read refusals, and the test made with the real ids: a caller whose
 * file-system id would pass is refused when its real id would not.
 */
KTEST(open, access_calls, KTEST_STAGE_LATE)
{
	setup s;
	KT_ASSERT(t, s.ok);
	fs_context ctx(s.tr.a.path(), s.tr.a.path());
	name_window w;

	struct {
		const char *name;
		int mode;
		long err;
	} rows[] = {
		{ "file", 8, -EINVAL },
		{ "file", 0, 0 },
		{ "missing", 0, -ENOENT },
		{ "file", 4 | 2, 0 },
		{ "ro/rofile", 2, -EROFS },
		{ "ro/rofile", 4, 0 },
		{ "ro/dev", 2, 0 },
		{ "link", 4, 0 },
		{ "secret", 1, -EACCES },	/* execute needs an execute bit even for the superuser */
		{ "dir", 1, 0 },
	};
	for (const auto &row : rows) {
		long err = sys_access(uname(row.name), row.mode);
		if (err != row.err)
			ktest_fail(t, __FILE__, __LINE__, "access \"%s\" %d: %ld, expected %ld", row.name, row.mode, err,
				   row.err);
	}
	KT_EXPECT_EQ(t, sys_faccessat(AT_FDCWD, uname("dir/inner"), 4), 0L);

	/* Acting as the owner through the file-system id, but really user 1000. */
	{
		vfs_test_creds who(1000, 1000, vfs_test_caps());
		KT_ASSERT(t, who.ok());
		struct cred *c = prepare_creds();
		KT_ASSERT(t, c != nullptr);
		c->fsuid = 0;
		c->euid = 0;
		const struct cred *old = override_creds(c);
		put_cred(c);
		d_inode(s.tr.secret)->i_mode = S_IFREG | 0600;
		struct file *f = filp_open("secret", O_RDONLY, 0);
		KT_EXPECT(t, !IS_ERR(f));
		if (!IS_ERR(f))
			fput(f);
		KT_EXPECT_EQ(t, sys_access(uname("secret"), 4), (long)-EACCES);
		KT_EXPECT_EQ(t, sys_access(uname("file"), 4), 0L);
		revert_creds(old);
	}
	flush_delayed_fput();
}

/*
 * chdir, fchdir and chroot: a directory is required and must be
 * searchable; fchdir accepts a path-only descriptor; chroot needs
 * CAP_SYS_CHROOT; vhangup needs CAP_SYS_TTY_CONFIG.
 */
KTEST(open, directory_change_calls, KTEST_STAGE_LATE)
{
	setup s;
	KT_ASSERT(t, s.ok);
	tree &tr = s.tr;
	fs_context ctx(tr.a.path(), tr.a.path());
	testfile::own_table tbl;
	name_window w;

	KT_EXPECT_EQ(t, sys_chdir(uname("file")), (long)-ENOTDIR);
	KT_EXPECT_EQ(t, sys_chdir(uname("missing")), (long)-ENOENT);
	KT_EXPECT_EQ(t, sys_chdir(uname("dlink")), 0L);
	KT_EXPECT(t, current->fs->pwd.dentry == tr.dir);
	KT_EXPECT_EQ(t, sys_chdir(uname("/")), 0L);
	{
		vfs_test_creds who(1000, 1000, vfs_test_caps());
		KT_ASSERT(t, who.ok());
		add(tr.root, "closed", S_IFDIR | 0700);
		KT_EXPECT_EQ(t, sys_chdir(uname("closed")), (long)-EACCES);
		KT_EXPECT_EQ(t, sys_chroot(uname("dir")), (long)-EPERM);
		KT_EXPECT_EQ(t, sys_vhangup(), (long)-EPERM);
	}

	long pfd = sys_open(uname("dir"), O_PATH, 0);
	long ffd = sys_open(uname("file"), O_RDONLY, 0);
	KT_ASSERT(t, pfd == 0 && ffd == 1);
	KT_EXPECT_EQ(t, sys_fchdir(1), (long)-ENOTDIR);
	KT_EXPECT_EQ(t, sys_fchdir(7), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_fchdir(0), 0L);
	KT_EXPECT(t, current->fs->pwd.dentry == tr.dir);

	KT_EXPECT_EQ(t, sys_chroot(uname("/dir")), 0L);
	KT_EXPECT(t, current->fs->root.dentry == tr.dir);
	KT_EXPECT_EQ(t, sys_access(uname("/inner"), 0), 0L);
	KT_EXPECT_EQ(t, sys_access(uname("/../file"), 0), (long)-ENOENT);
}

/*
 * chmod, fchmod and fchmodat keep the file type and change the
 * permission bits, refuse a read-only mount and another user's file, and
 * fchmod refuses a path-only descriptor; chown with -1 and -1 changes no
 * owner but clears set-user-id of a non-directory; lchown changes the
 * link, chown the file it names; fchownat checks its flags and takes an
 * empty name with AT_EMPTY_PATH.
 */
KTEST(open, mode_and_owner_calls, KTEST_STAGE_LATE)
{
	setup s;
	KT_ASSERT(t, s.ok);
	tree &tr = s.tr;
	fs_context ctx(tr.a.path(), tr.a.path());
	testfile::own_table tbl;
	name_window w;
	struct inode *fi = d_inode(tr.file);

	KT_EXPECT_EQ(t, sys_chmod(uname("link"), 0100600), 0L);
	KT_EXPECT_EQ(t, fi->i_mode, (u16)(S_IFREG | 0600));
	KT_EXPECT_EQ(t, sys_fchmodat(AT_FDCWD, uname("dir/inner"), 0751), 0L);
	KT_EXPECT_EQ(t, d_inode(tr.inner)->i_mode, (u16)(S_IFREG | 0751));
	KT_EXPECT_EQ(t, sys_chmod(uname("ro/rofile"), 0600), (long)-EROFS);
	KT_EXPECT_EQ(t, sys_chmod(uname("missing"), 0600), (long)-ENOENT);
	{
		vfs_test_creds who(1000, 1000, vfs_test_caps());
		KT_ASSERT(t, who.ok());
		KT_EXPECT_EQ(t, sys_chmod(uname("file"), 0644), (long)-EPERM);
		KT_EXPECT_EQ(t, sys_chown(uname("dir"), 1000, (u32)-1), (long)-EPERM);
	}
	long pfd = sys_open(uname("file"), O_PATH, 0);
	long ffd = sys_open(uname("file"), O_RDONLY, 0);
	KT_ASSERT(t, pfd == 0 && ffd == 1);
	KT_EXPECT_EQ(t, sys_fchmod(0, 0644), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_fchmod(1, 04755), 0L);
	KT_EXPECT_EQ(t, fi->i_mode, (u16)(S_IFREG | 04755));

	fi->i_ctime = { 0, 0 };
	KT_EXPECT_EQ(t, sys_chown(uname("file"), (u32)-1, (u32)-1), 0L);
	KT_EXPECT_EQ(t, fi->i_mode, (u16)(S_IFREG | 0755));
	KT_EXPECT_EQ(t, fi->i_uid, (kuid_t)0);
	KT_EXPECT(t, fi->i_ctime.tv_sec != 0 || fi->i_ctime.tv_nsec != 0);

	KT_EXPECT_EQ(t, sys_lchown(uname("link"), 7, 8), 0L);
	KT_EXPECT(t, d_inode(tr.link)->i_uid == 7 && d_inode(tr.link)->i_gid == 8 && fi->i_uid == 0);
	KT_EXPECT_EQ(t, sys_chown(uname("link"), 9, (u32)-1), 0L);
	KT_EXPECT(t, fi->i_uid == 9 && fi->i_gid == 0 && d_inode(tr.link)->i_uid == 7);
	KT_EXPECT_EQ(t, sys_fchownat(AT_FDCWD, uname("file"), 1, 1, 0x2), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_fchownat(1, uname(""), 3, 4, AT_EMPTY_PATH), 0L);
	KT_EXPECT(t, fi->i_uid == 3 && fi->i_gid == 4);
	KT_EXPECT_EQ(t, sys_fchownat(1, uname(""), 3, 4, 0), (long)-ENOENT);
	KT_EXPECT_EQ(t, sys_fchown(1, 5, (u32)-1), 0L);
	KT_EXPECT_EQ(t, fi->i_uid, (kuid_t)5);
	KT_EXPECT_EQ(t, sys_fchown(0, 5, 5), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_chown(uname("ro/rofile"), 1, 1), (long)-EROFS);
}
