/*
 * Tests of the statistics calls over the walk tests' file system with a
 * statfs of the test's own: the 68-byte record's overflow rows against
 * the 96-byte record, unknown node counts, the fragment size default,
 * the flags of mount and super block, the record-size argument, path-only
 * descriptors, a file system without statfs, and ustat by device number.
 */
#include "walk_test_fs.h"
#include "test_file.h"

#include <vexor/cpumask.h>
#include <vexor/fdtable.h>
#include <vexor/kdev_t.h>
#include <vexor/ktest.h>
#include <vexor/statfs.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>
#include <uapi/statfs.h>

using namespace walk_test;

namespace {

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
void poison() { memset(rec(), 0xa5, 4096); }
bool untouched(size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (rec()[i] != 0xa5)
			return false;
	return true;
}
const o32_statfs &sf() { return *reinterpret_cast<const o32_statfs *>(rec()); }
const o32_statfs64 &sf64() { return *reinterpret_cast<const o32_statfs64 *>(rec()); }
u64 w64(const uint32_t (&w)[2]) { return ((u64)w[1] << 32) | w[0]; }

/* What the test's statfs reports. */
constinit struct statfs_info report = {};

int rec_statfs(struct dentry *, struct statfs_info *buf)
{
	*buf = report;
	return 0;
}

constexpr struct super_operations rec_sops = {
	.statfs = rec_statfs,
};

struct tree {
	instance a;
	struct super_block *sb = nullptr;
	const struct super_operations *old_sops = nullptr;
	bool ok = false;
	tree()
	{
		if (!a.ok() || !a.make_ns() || !add(a.root(), "file", S_IFREG | 0644))
			return;
		sb = a.root()->d_sb;
		old_sops = sb->s_op;
		sb->s_op = &rec_sops;
		ok = true;
	}
	~tree()
	{
		if (old_sops)
			sb->s_op = old_sops;
	}
};

} // namespace

/*
 * Counts that the 68-byte record cannot hold give EOVERFLOW and leave the
 * buffer alone, while the 96-byte record carries them; unknown node
 * counts pass as 0xffffffff; a fragment size of 0 becomes the block size.
 */
KTEST(statfs, record_rows, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	window w;
	constexpr u64 BIG = 0x100000000ULL;
	struct {
		const char *what;
		s32 bsize, frsize;
		u64 blocks, bfree, bavail, files, ffree;
		long err;
	} rows[] = {
		{ "plain", 4096, 1024, 1000, 500, 400, 300, 200, 0 },
		{ "fragment size from the block size", 4096, 0, 1000, 500, 400, 300, 200, 0 },
		{ "unknown nodes", 512, 512, 10, 5, 4, ~0ULL, ~0ULL, 0 },
		{ "2^32 blocks", 4096, 4096, BIG, 1, 1, 1, 1, -EOVERFLOW },
		{ "2^32 free blocks", 4096, 4096, BIG, BIG, 1, 1, 1, -EOVERFLOW },
		{ "2^32 available blocks", 4096, 4096, 1, 1, BIG, 1, 1, -EOVERFLOW },
		{ "2^32 nodes", 4096, 4096, 1, 1, 1, BIG, 1, -EOVERFLOW },
		{ "2^32 free nodes", 4096, 4096, 1, 1, 1, 1, BIG, -EOVERFLOW },
		{ "negative block size", -1, 4096, 1, 1, 1, 1, 1, -EOVERFLOW },
	};
	for (const auto &row : rows) {
		memset(&report, 0, sizeof(report));
		report = { .f_type = 0x1234, .f_bsize = row.bsize, .f_blocks = row.blocks, .f_bfree = row.bfree,
			   .f_bavail = row.bavail, .f_files = row.files, .f_ffree = row.ffree, .f_fsid = { 7, 8 },
			   .f_namelen = 255, .f_frsize = row.frsize, .f_flags = 0, .f_spare = {} };
		s32 frsize = row.frsize ? row.frsize : row.bsize;
		poison();
		long err = sys_statfs(uname("file"), UREC);
		const o32_statfs &s = sf();
		bool ok = err == row.err;
		if (ok && err)
			ok = untouched(sizeof(o32_statfs));
		else if (ok)
			ok = s.f_type == 0x1234 && s.f_bsize == row.bsize && s.f_frsize == frsize &&
			     s.f_blocks == (u32)row.blocks && s.f_bfree == (u32)row.bfree && s.f_bavail == (u32)row.bavail &&
			     s.f_files == (u32)row.files && s.f_ffree == (u32)row.ffree && s.f_fsid[0] == 7 &&
			     s.f_fsid[1] == 8 && s.f_namelen == 255 && s.f_flags == ST_VALID &&
			     memchr_inv(s.f_spare, 0, sizeof(s.f_spare)) == nullptr;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "statfs %s: %ld, expected %ld", row.what, err, row.err);
		poison();
		err = sys_statfs64(uname("file"), sizeof(o32_statfs64), UREC);
		const o32_statfs64 &l = sf64();
		if (err || l.f_type != 0x1234 || l.f_bsize != row.bsize || l.f_frsize != frsize ||
		    w64(l.f_blocks) != row.blocks || w64(l.f_bfree) != row.bfree || w64(l.f_bavail) != row.bavail ||
		    w64(l.f_files) != row.files || w64(l.f_ffree) != row.ffree || l.f_fsid[1] != 8 ||
		    l.f_namelen != 255 || l.f_pad0 || l.f_pad1 || memchr_inv(l.f_spare, 0, sizeof(l.f_spare)) ||
		    rec()[sizeof(o32_statfs64)] != 0xa5)
			ktest_fail(t, __FILE__, __LINE__, "statfs64 %s: %ld or wrong values", row.what, err);
	}
}

/*
 * The flags follow the mount and the super block; the 64-bit calls want
 * the record size 96; descriptors may be path-only; a file system
 * without statfs is ENOSYS.
 */
KTEST(statfs, flags_sizes_and_descriptors, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	testfile::own_table tbl;
	window w;
	memset(&report, 0, sizeof(report));
	report.f_bsize = 4096;

	struct vfsmount *mnt = tr.a.mnt();
	int old_mnt = mnt->mnt_flags;
	lock_mount_hash();
	mnt->mnt_flags |= MNT_READONLY | MNT_NOEXEC | MNT_NOSUID | MNT_RELATIME;
	unlock_mount_hash();
	tr.sb->s_flags |= MS_SYNCHRONOUS;
	long err = sys_statfs(uname("file"), UREC);
	s32 flags = sf().f_flags;
	tr.sb->s_flags &= ~MS_SYNCHRONOUS;
	lock_mount_hash();
	mnt->mnt_flags = old_mnt;
	unlock_mount_hash();
	KT_EXPECT_EQ(t, err, 0L);
	KT_EXPECT_EQ(t, flags, ST_VALID | ST_RDONLY | ST_NOEXEC | ST_NOSUID | ST_RELATIME | ST_SYNCHRONOUS);

	KT_EXPECT_EQ(t, sys_statfs64(uname("file"), 88, UREC), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_statfs64(uname("missing"), 96, UREC), (long)-ENOENT);
	KT_EXPECT_EQ(t, sys_statfs(uname("missing"), UREC), (long)-ENOENT);
	long pfd = sys_open(uname("file"), O_PATH, 0);
	KT_ASSERT(t, pfd == 0);
	KT_EXPECT_EQ(t, sys_fstatfs(0, UREC), 0L);
	KT_EXPECT_EQ(t, sf().f_bsize, 4096);
	KT_EXPECT_EQ(t, sys_fstatfs64(0, 96, UREC), 0L);
	KT_EXPECT_EQ(t, sys_fstatfs64(0, 100, UREC), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_fstatfs(5, UREC), (long)-EBADF);

	static constexpr struct super_operations none = {};
	tr.sb->s_op = &none;
	KT_EXPECT_EQ(t, sys_fstatfs(0, UREC), (long)-ENOSYS);
	tr.sb->s_op = &rec_sops;
}

/* ustat finds the super block by the user encoding of its device and gives free blocks and nodes. */
KTEST(statfs, ustat_by_device, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	window w;
	memset(&report, 0, sizeof(report));
	report.f_bfree = 0x100000007ULL;
	report.f_ffree = 9;
	dev_t dev = tr.sb->s_dev;
	unsigned int udev = (MINOR(dev) & 0xff) | (MAJOR(dev) << 8) | ((MINOR(dev) & 0xfff00) << 12);
	poison();
	KT_ASSERT(t, sys_ustat(udev, UREC) == 0);
	const o32_ustat &u = *reinterpret_cast<const o32_ustat *>(rec());
	KT_EXPECT(t, u.f_tfree == 7 && u.f_tinode == 9);
	KT_EXPECT(t, memchr_inv(u.f_fname, 0, 12) == nullptr && rec()[20] == 0xa5);
	KT_EXPECT_EQ(t, sys_ustat(udev ^ 0x80, UREC), (long)-EINVAL);
}

/* The simple library's statfs: the magic, page-sized blocks and 255-byte names, nothing counted. */
KTEST(statfs, simple_statfs_fields, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	window w;
	tr.sb->s_op = &simple_super_operations;
	poison();
	long err = sys_statfs(uname("file"), UREC);
	tr.sb->s_op = &rec_sops;
	KT_ASSERT(t, err == 0);
	const o32_statfs &s = sf();
	KT_EXPECT(t, s.f_type == (s32)MAGIC && s.f_bsize == 4096 && s.f_frsize == 4096 && s.f_namelen == 255);
	KT_EXPECT(t, s.f_blocks == 0 && s.f_bfree == 0 && s.f_files == 0 && s.f_flags == ST_VALID);
}
