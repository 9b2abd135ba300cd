/*
 * Tests of the stat and readlink calls over the walk tests' file system,
 * with names and records in a user window: the field values of both o32
 * records (device encodings, the overflow id, times, blocks, zeroed
 * reserved words), the values only the 64-bit record holds, links with
 * and without following, the fstatat flag rows, readlink's rows, and the
 * used-space counters.
 */
#include "walk_test_fs.h"
#include "test_file.h"

#include <vexor/cpumask.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/kdev_t.h>
#include <vexor/ktest.h>
#include <vexor/stat.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>
#include <uapi/stat_o32.h>

using namespace walk_test;

namespace {

/* Names in the first page of the window, records in the second. */
constexpr unsigned long UWIN = 0x2c000000;
constexpr unsigned long UREC = UWIN + 4096;
u8 win_pages[2 * 4096] __aligned(4096);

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

struct window : cpu_hold, ktest_user_pages {
	window() : ktest_user_pages(UWIN, win_pages, 2) {}
};

unsigned long uname(const char *name)
{
	strlcpy(reinterpret_cast<char *>(win_pages), name, 256);
	return UWIN;
}

u8 *rec() { return win_pages + 4096; }
/* Fills the record page with a pattern that no field takes, so that skipped and reserved words show. */
void poison() { memset(rec(), 0xa5, 4096); }
const o32_stat &st() { return *reinterpret_cast<const o32_stat *>(rec()); }
const o32_stat64 &st64() { return *reinterpret_cast<const o32_stat64 *>(rec()); }
bool untouched(size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (rec()[i] != 0xa5)
			return false;
	return true;
}

template <typename T, size_t N> bool zero(const T (&a)[N])
{
	for (size_t i = 0; i < N; i++)
		if (a[i])
			return false;
	return true;
}

struct tree {
	instance a;
	struct dentry *root = nullptr, *file = nullptr, *link = nullptr, *dev = nullptr;
	bool ok = false;
	tree()
	{
		if (!a.ok() || !a.make_ns())
			return;
		root = a.root();
		file = add(root, "file", S_IFREG | 0640, 1000);
		link = add_link(root, "link", "file");
		dev = add(root, "dev", S_IFCHR | 0600);
		ok = file && link && dev;
		if (ok)
			d_inode(link)->i_op = &simple_symlink_inode_operations;
	}
};

} // namespace

/*
 * Both records of one file: every field where the layout puts it, the
 * no-id group shown as 65534, the reserved words zero, and the device in
 * the old and new encodings.
 */
KTEST(stat, record_fields, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	window w;
	struct inode *inode = d_inode(tr.file);
	inode->i_gid = INVALID_GID;
	set_nlink(inode, 3);
	i_size_write(inode, 5000);
	inode->i_atime = { 11, 12 };
	inode->i_mtime = { 21, 22 };
	inode->i_ctime = { 31, 32 };
	inode->i_blocks = 16;
	dev_t sdev = inode->i_sb->s_dev;

	poison();
	KT_ASSERT(t, sys_newstat(uname("file"), UREC) == 0);
	const o32_stat &s = st();
	KT_EXPECT_EQ(t, s.st_dev, (MAJOR(sdev) << 8) | MINOR(sdev));
	KT_EXPECT_EQ(t, s.st_ino, (u32)inode->i_ino);
	KT_EXPECT_EQ(t, s.st_mode, (u32)(S_IFREG | 0640));
	KT_EXPECT_EQ(t, s.st_nlink, 3u);
	KT_EXPECT_EQ(t, s.st_uid, 1000u);
	KT_EXPECT_EQ(t, s.st_gid, 65534u);
	KT_EXPECT_EQ(t, s.st_size, 5000);
	KT_EXPECT(t, s.st_atime == 11 && s.st_atime_nsec == 12 && s.st_mtime == 21 && s.st_mtime_nsec == 22 &&
			     s.st_ctime == 31 && s.st_ctime_nsec == 32);
	KT_EXPECT_EQ(t, s.st_blksize, 4096u);
	KT_EXPECT_EQ(t, s.st_blocks, 16u);
	KT_EXPECT(t, zero(s.st_pad1) && zero(s.st_pad2) && s.st_pad3 == 0 && zero(s.st_pad4));
	KT_EXPECT_EQ(t, rec()[sizeof(o32_stat)], (u8)0xa5);

	poison();
	KT_ASSERT(t, sys_stat64(uname("file"), UREC) == 0);
	const o32_stat64 &l = st64();
	KT_EXPECT_EQ(t, l.st_dev, (MINOR(sdev) & 0xff) | (MAJOR(sdev) << 8) | ((MINOR(sdev) & 0xfff00) << 12));
	KT_EXPECT(t, l.st_ino_lo == (u32)inode->i_ino && l.st_ino_hi == 0);
	KT_EXPECT_EQ(t, l.st_mode, (u32)(S_IFREG | 0640));
	KT_EXPECT(t, l.st_nlink == 3 && l.st_uid == 1000 && l.st_gid == 65534);
	KT_EXPECT(t, l.st_size_lo == 5000 && l.st_size_hi == 0);
	KT_EXPECT(t, l.st_atime == 11 && l.st_mtime_nsec == 22 && l.st_ctime == 31 && l.st_ctime_nsec == 32);
	KT_EXPECT(t, l.st_blksize == 4096 && l.st_blocks_lo == 16 && l.st_blocks_hi == 0);
	KT_EXPECT(t, zero(l.st_pad0) && zero(l.st_pad1) && l.st_pad2 == 0);
	KT_EXPECT_EQ(t, rec()[sizeof(o32_stat64)], (u8)0xa5);
}

/*
 * Values the 144-byte record cannot hold give EOVERFLOW and leave the
 * buffer as it was; the 104-byte record carries all of them.  A size of
 * exactly 2^31 - 1 fits; the block count is cut to 32 bits without error.
 */
KTEST(stat, old_record_overflow, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	window w;
	struct inode *file = d_inode(tr.file), *dev = d_inode(tr.dev);

	struct {
		const char *what;
		const char *name;
		loff_t size;
		u64 blocks;
		dev_t rdev;
		long err;
	} rows[] = {
		{ "largest 32-bit size", "file", 0x7fffffff, 1, 0, 0 },
		{ "size past 2 GiB", "file", 0x80000000LL, 1, 0, -EOVERFLOW },
		{ "block count past 32 bits", "file", 1, 0x100000005ULL, 0, 0 },
		{ "device minor 255", "dev", 0, 0, MKDEV(3, 255), 0 },
		{ "device minor 256", "dev", 0, 0, MKDEV(3, 256), -EOVERFLOW },
		{ "device major 256", "dev", 0, 0, MKDEV(256, 1), -EOVERFLOW },
	};
	for (const auto &row : rows) {
		struct inode *inode = row.rdev ? dev : file;
		i_size_write(inode, row.size);
		inode->i_blocks = row.blocks;
		inode->i_rdev = row.rdev;
		poison();
		long err = sys_newstat(uname(row.name), UREC);
		if (err != row.err || (err && !untouched(sizeof(o32_stat))))
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", row.what, err, row.err);
		else if (!err && (st().st_size != (s32)row.size || st().st_blocks != (u32)row.blocks ||
				  st().st_rdev != ((MAJOR(row.rdev) << 8) | MINOR(row.rdev))))
			ktest_fail(t, __FILE__, __LINE__, "%s: wrong values", row.what);
		poison();
		err = sys_stat64(uname(row.name), UREC);
		u32 rdev64 = (MINOR(row.rdev) & 0xff) | (MAJOR(row.rdev) << 8) | ((MINOR(row.rdev) & 0xfff00) << 12);
		if (err || st64().st_size_lo != (u32)row.size || st64().st_size_hi != (u32)(row.size >> 32) ||
		    st64().st_blocks_lo != (u32)row.blocks || st64().st_blocks_hi != (u32)(row.blocks >> 32) ||
		    st64().st_rdev != rdev64)
			ktest_fail(t, __FILE__, __LINE__, "%s: stat64 %ld or wrong values", row.what, err);
	}
	dev->i_rdev = MKDEV(3, 256);
	KT_ASSERT(t, sys_stat64(uname("dev"), UREC) == 0);
	KT_EXPECT_EQ(t, st64().st_rdev, 0x00100000u | (3u << 8));
}

/*
 * stat follows a trailing link and lstat does not; fstatat's flags: no
 * following, an empty name only with AT_EMPTY_PATH (the descriptor's
 * own file, path-only descriptors too), unknown bits refused before any
 * lookup.  fstat of a path-only descriptor works.
 */
KTEST(stat, links_and_fstatat_flags, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	testfile::own_table tbl;
	window w;
	u32 file_ino = (u32)d_inode(tr.file)->i_ino, link_ino = (u32)d_inode(tr.link)->i_ino;

	KT_ASSERT(t, sys_newstat(uname("link"), UREC) == 0);
	KT_EXPECT_EQ(t, st().st_ino, file_ino);
	KT_ASSERT(t, sys_newlstat(uname("link"), UREC) == 0);
	KT_EXPECT(t, st().st_ino == link_ino && st().st_mode == (S_IFLNK | 0777));
	KT_ASSERT(t, sys_lstat64(uname("link"), UREC) == 0);
	KT_EXPECT_EQ(t, st64().st_ino_lo, link_ino);

	long pfd = sys_open(uname("file"), O_PATH, 0);
	long lfd = sys_open(uname("link"), O_PATH | O_NOFOLLOW, 0);
	KT_ASSERT(t, pfd == 0 && lfd == 1);
	struct {
		int dfd;
		const char *name;
		int flags;
		long err;
		u32 ino;
	} rows[] = {
		{ AT_FDCWD, "link", 0, 0, file_ino },
		{ AT_FDCWD, "link", AT_SYMLINK_NOFOLLOW, 0, link_ino },
		{ AT_FDCWD, "link", 0x800, 0, file_ino },
		{ 0, "", AT_EMPTY_PATH, 0, file_ino },
		{ 1, "", AT_EMPTY_PATH, 0, link_ino },
		{ 0, "", 0, -ENOENT, 0 },
		{ AT_FDCWD, "missing", 0, -ENOENT, 0 },
		{ AT_FDCWD, "file", 0x200, -EINVAL, 0 },
		{ AT_FDCWD, "missing", 0x2, -EINVAL, 0 },
		{ 7, "", AT_EMPTY_PATH, -EBADF, 0 },
	};
	for (const auto &row : rows) {
		poison();
		long err = sys_fstatat64(row.dfd, uname(row.name), UREC, row.flags);
		if (err != row.err || (!err && st64().st_ino_lo != row.ino) || (err && !untouched(sizeof(o32_stat64))))
			ktest_fail(t, __FILE__, __LINE__, "fstatat(%d, \"%s\", %#x): %ld, expected %ld", row.dfd, row.name,
				   row.flags, err, row.err);
	}
	KT_ASSERT(t, sys_newfstat(0, UREC) == 0);
	KT_EXPECT_EQ(t, st().st_ino, file_ino);
	KT_ASSERT(t, sys_fstat64(1, UREC) == 0);
	KT_EXPECT_EQ(t, st64().st_ino_lo, link_ino);
	KT_EXPECT_EQ(t, sys_newfstat(9, UREC), (long)-EBADF);
}

/*
 * readlink places the text without a terminating zero and cuts it to the
 * buffer; a size below 1 and a name that is no link are EINVAL, an empty
 * name on a descriptor that is no link ENOENT.
 */
KTEST(stat, readlink_rows, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	testfile::own_table tbl;
	window w;
	long pfd = sys_open(uname("file"), O_PATH, 0);
	long lfd = sys_open(uname("link"), O_PATH | O_NOFOLLOW, 0);
	KT_ASSERT(t, pfd == 0 && lfd == 1);

	struct {
		int dfd;
		const char *name;
		int size;
		long ret;
		const char *text;
	} rows[] = {
		{ AT_FDCWD, "link", 100, 4, "file" },
		{ AT_FDCWD, "link", 3, 3, "fil" },
		{ 1, "", 100, 4, "file" },
		{ AT_FDCWD, "link", 0, -EINVAL, nullptr },
		{ AT_FDCWD, "link", -1, -EINVAL, nullptr },
		{ AT_FDCWD, "file", 100, -EINVAL, nullptr },
		{ 0, "", 100, -ENOENT, nullptr },
		{ AT_FDCWD, "missing", 100, -ENOENT, nullptr },
	};
	for (const auto &row : rows) {
		poison();
		long ret = sys_readlinkat(row.dfd, uname(row.name), UREC, row.size);
		bool ok = ret == row.ret;
		if (ok && row.text)
			ok = memcmp(rec(), row.text, (size_t)ret) == 0 && rec()[ret] == 0xa5;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "readlinkat(%d, \"%s\", %d): %ld, expected %ld", row.dfd, row.name,
				   row.size, ret, row.ret);
	}
	poison();
	KT_EXPECT_EQ(t, sys_readlink(uname("link"), UREC, 2), 2L);
	KT_EXPECT(t, rec()[0] == 'f' && rec()[1] == 'i' && rec()[2] == 0xa5);
}

/* The used space: blocks of 512 bytes and a remainder that stays below 512 both ways. */
KTEST(stat, used_space_counters, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	struct inode *inode = d_inode(tr.file);
	inode_set_bytes(inode, 0);
	inode_add_bytes(inode, 300);
	inode_add_bytes(inode, 300);
	KT_EXPECT(t, inode->i_blocks == 1 && inode->i_bytes == 88);
	KT_EXPECT_EQ(t, inode_get_bytes(inode), 600LL);
	inode_add_bytes(inode, 0x100000000LL + 1024);
	KT_EXPECT_EQ(t, inode_get_bytes(inode), 0x100000000LL + 1624);
	inode_sub_bytes(inode, 100);
	KT_EXPECT(t, inode->i_blocks == (0x100000000ULL >> 9) + 2 && inode->i_bytes == 500);
	inode_sub_bytes(inode, 501);
	KT_EXPECT(t, inode->i_blocks == (0x100000000ULL >> 9) + 1 && inode->i_bytes == 511);
	inode_set_bytes(inode, 1023);
	KT_EXPECT(t, inode->i_blocks == 1 && inode->i_bytes == 511);
}

/*
 * The simple library's getattr counts the blocks of the cached pages, not
 * the inode's block counter; the empty directory's gives the inode's own.
 */
KTEST(stat, simple_library_getattr, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	window w;
	static constexpr struct inode_operations simple_file_iops = {
		.getattr = simple_getattr,
	};
	struct inode *inode = d_inode(tr.file);
	inode->i_op = &simple_file_iops;
	inode->i_blocks = 16;
	KT_ASSERT(t, sys_stat64(uname("file"), UREC) == 0);
	KT_EXPECT(t, st64().st_blocks_lo == 0 && st64().st_blocks_hi == 0 && st64().st_ino_lo == (u32)inode->i_ino);

	struct dentry *dir = add(tr.a.root(), "empty", S_IFDIR | 0755);
	KT_ASSERT(t, dir != nullptr);
	make_empty_dir_inode(d_inode(dir));
	d_inode(dir)->i_blocks = 3;
	KT_ASSERT(t, sys_stat64(uname("empty"), UREC) == 0);
	KT_EXPECT(t, st64().st_blocks_lo == 3 && (st64().st_mode & S_IFMT) == S_IFDIR);
}
