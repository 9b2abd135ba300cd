/*
 * Tests of the ioctl call with arguments in a user window: the generic
 * commands acting on the descriptor and the open file, the space and
 * block-size queries, the fall-through to the file's own ioctl (an
 * unknown command answered ENOIOCTLCMD becomes ENOTTY), freezing without
 * the capability, and the FIEMAP request checks with the extent records
 * a file system fills in.
 */
#include "walk_test_fs.h"
#include "test_file.h"
#include "vfs_test_fixture.h"

#include <vexor/cpumask.h>
#include <vexor/fdtable.h>
#include <vexor/ioctl.h>
#include <vexor/ktest.h>
#include <vexor/stat.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>
#include <uapi/fiemap.h>

using namespace walk_test;

namespace {

constexpr unsigned long UWIN = 0x2c000000;
constexpr unsigned long UARG = UWIN + 4096;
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

u8 *arg() { return win_pages + 4096; }
unsigned long uint_arg(int v)
{
	memcpy(arg(), &v, sizeof(v));
	return UARG;
}
template <typename T> T arg_as()
{
	T v;
	memcpy(&v, arg(), sizeof(v));
	return v;
}

constinit unsigned int own_cmd;

long own_ioctl(struct file *, unsigned int cmd, unsigned long)
{
	own_cmd = cmd;
	return cmd == 0x1234 ? 42 : -ENOIOCTLCMD;
}

constexpr struct file_operations own_fops = {
	.unlocked_ioctl = own_ioctl,
};

/* The test's fiemap: the range it was asked for, then two extents, the second the last. */
constinit u64 asked_start, asked_len;

int two_extents(struct inode *, void *p, u64 start, u64 len)
{
	auto *fi = static_cast<struct fiemap_info *>(p);
	asked_start = start;
	asked_len = len;
	int err = fiemap_check_flags(fi, FIEMAP_FLAG_SYNC);
	if (err)
		return err;
	err = fiemap_fill_next_extent(fi, 0, 8192, 4096, FIEMAP_EXTENT_DELALLOC);
	if (err)
		return err < 0 ? err : 0;
	err = fiemap_fill_next_extent(fi, 4096, 0, 4096, FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_LAST);
	return err < 0 ? err : 0;
}

constexpr struct inode_operations fiemap_iops = {
	.fiemap = two_extents,
};

struct tree {
	instance a;
	struct dentry *file = nullptr, *dir = nullptr;
	bool ok = false;
	tree()
	{
		if (!a.ok() || !a.make_ns())
			return;
		file = add(a.root(), "file", S_IFREG | 0644);
		dir = add(a.root(), "dir", S_IFDIR | 0755);
		ok = file && dir;
	}
};

unsigned long fiemap_req(u64 start, u64 len, u32 flags, u32 count)
{
	struct fiemap req = {};
	req.fm_start[0] = (u32)start;
	req.fm_start[1] = (u32)(start >> 32);
	req.fm_length[0] = (u32)len;
	req.fm_length[1] = (u32)(len >> 32);
	req.fm_flags = flags;
	req.fm_extent_count = count;
	memset(arg(), 0xa5, 4096);
	memcpy(arg(), &req, sizeof(req));
	return UARG;
}

const struct fiemap &fm() { return *reinterpret_cast<const struct fiemap *>(arg()); }
const struct fiemap_extent &fe(int i) { return reinterpret_cast<const struct fiemap_extent *>(arg() + 32)[i]; }

} // namespace

/*
 * The descriptor and file commands: close-on-exec both ways, the
 * non-blocking flag both ways, FIOASYNC without fasync, used bytes of a
 * file and directory and ENOTTY for a device, the block size, and the
 * file's own ioctl reached for what the generic code does not know.
 */
KTEST(ioctl, generic_commands, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	testfile::own_table tbl;
	window w;
	long fd = sys_open(uname("file"), O_RDWR, 0);
	long dfd = sys_open(uname("dir"), O_RDONLY, 0);
	long pfd = sys_open(uname("file"), O_PATH, 0);
	static testfile::memfile dev;
	testfile::mf_init(&dev);
	int cfd = testfile::mf_open_fd(&dev, &own_fops);
	KT_ASSERT(t, fd == 0 && dfd == 1 && pfd == 2 && cfd == 3);
	struct file *f = fget(0);
	KT_ASSERT(t, f != nullptr);
	fput(f);

	KT_EXPECT_EQ(t, sys_ioctl(0, FIOCLEX, 0), 0L);
	KT_EXPECT(t, get_close_on_exec(0));
	KT_EXPECT_EQ(t, sys_ioctl(0, FIONCLEX, 0), 0L);
	KT_EXPECT(t, !get_close_on_exec(0));
	KT_EXPECT_EQ(t, sys_ioctl(0, FIONBIO, uint_arg(5)), 0L);
	KT_EXPECT(t, f->f_flags & O_NONBLOCK);
	KT_EXPECT_EQ(t, sys_ioctl(0, FIONBIO, uint_arg(0)), 0L);
	KT_EXPECT(t, !(f->f_flags & O_NONBLOCK));
	KT_EXPECT_EQ(t, sys_ioctl(0, FIOASYNC, uint_arg(1)), (long)-ENOTTY);
	KT_EXPECT_EQ(t, sys_ioctl(0, FIOASYNC, uint_arg(0)), 0L);

	inode_set_bytes(d_inode(tr.file), 0x100000000LL + 600);
	inode_set_bytes(d_inode(tr.dir), 1024);
	KT_EXPECT_EQ(t, sys_ioctl(0, FIOQSIZE, UARG), 0L);
	KT_EXPECT_EQ(t, arg_as<loff_t>(), 0x100000000LL + 600);
	KT_EXPECT_EQ(t, sys_ioctl(1, FIOQSIZE, UARG), 0L);
	KT_EXPECT_EQ(t, arg_as<loff_t>(), 1024LL);
	KT_EXPECT_EQ(t, sys_ioctl(3, FIOQSIZE, UARG), (long)-ENOTTY);
	KT_EXPECT_EQ(t, sys_ioctl(0, FIGETBSZ, UARG), 0L);
	KT_EXPECT_EQ(t, arg_as<int>(), 4096);

	KT_EXPECT_EQ(t, sys_ioctl(0, 0x1234, 0), (long)-ENOTTY);
	KT_EXPECT_EQ(t, sys_ioctl(3, 0x1234, 0), 42L);
	KT_EXPECT_EQ(t, sys_ioctl(3, 0x5678, 0), (long)-ENOTTY);
	KT_EXPECT_EQ(t, own_cmd, 0x5678u);
	KT_EXPECT_EQ(t, sys_ioctl(2, FIGETBSZ, UARG), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_ioctl(9, FIOCLEX, 0), (long)-EBADF);

	vfs_test_creds user(1000, 1000, vfs_test_caps());
	KT_ASSERT(t, user.ok());
	KT_EXPECT_EQ(t, sys_ioctl(0, FIFREEZE, 0), (long)-EPERM);
	KT_EXPECT_EQ(t, sys_ioctl(0, FITHAW, 0), (long)-EPERM);
}

/*
 * FIEMAP: no fiemap is EOPNOTSUPP; the count, length and start checks;
 * the range cut at the largest file size; unsupported flags refused with
 * the flags written back; a count of 0 only counts; a full array stops
 * the file system; records carry the derived flags.
 */
KTEST(ioctl, fiemap_requests, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	testfile::own_table tbl;
	window w;
	KT_ASSERT(t, sys_open(uname("file"), O_RDONLY, 0) == 0);
	KT_EXPECT_EQ(t, sys_ioctl(0, FS_IOC_FIEMAP, fiemap_req(0, 100, 0, 0)), (long)-EOPNOTSUPP);
	struct inode *inode = d_inode(tr.file);
	inode->i_op = &fiemap_iops;
	u64 max = (u64)inode->i_sb->s_maxbytes;

	struct {
		const char *what;
		u64 start, len;
		u32 flags, count;
		long err;
		u64 asked_len;
		u32 mapped, flags_back;
	} rows[] = {
		{ "count only", 0, 100, 0, 0, 0, 100, 2, 0 },
		{ "full array", 0, 100, 0, 1, 0, 100, 1, 0 },
		{ "both records", 0, 100, FIEMAP_FLAG_SYNC, 5, 0, 100, 2, FIEMAP_FLAG_SYNC },
		{ "extended attributes", 0, 100, FIEMAP_FLAG_XATTR, 5, -EBADR, 100, 0, FIEMAP_FLAG_XATTR },
		{ "unknown flag", 0, 100, 0x10 | FIEMAP_FLAG_SYNC, 5, -EBADR, 100, 0, 0x10 },
		{ "length cut at the largest size", 4096, ~0ULL, 0, 0, 0, max - 4096, 2, 0 },
		{ "sum past the largest size", max - 10, 100, 0, 0, 0, 10, 2, 0 },
		{ "length 0", 0, 0, 0, 0, -EINVAL, 0, 0, 0 },
		{ "start past the largest size", max + 1, 1, 0, 0, -EFBIG, 0, 0, 0 },
		{ "count too large", 0, 100, 0, 0xffffffffu / 56 + 1, -EINVAL, 0, 0, 0 },
		{ "array past user space", 0, 100, 0, 30000000, -EFAULT, 0, 0, 0 },
	};
	for (const auto &row : rows) {
		asked_len = 0;
		long err = sys_ioctl(0, FS_IOC_FIEMAP, fiemap_req(row.start, row.len, row.flags, row.count));
		bool reached = row.asked_len != 0;
		bool ok = err == row.err && asked_len == row.asked_len;
		if (ok && reached)
			ok = fm().fm_mapped_extents == row.mapped && fm().fm_flags == row.flags_back;
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld; asked %llu, mapped %u, flags %x", row.what,
				   err, row.err, asked_len, fm().fm_mapped_extents, fm().fm_flags);
	}

	KT_ASSERT(t, sys_ioctl(0, FS_IOC_FIEMAP, fiemap_req(0, 100, 0, 5)) == 0);
	const struct fiemap_extent &a = fe(0), &b = fe(1);
	KT_EXPECT(t, a.fe_logical[0] == 0 && a.fe_physical[0] == 8192 && a.fe_length[0] == 4096);
	KT_EXPECT_EQ(t, a.fe_flags, (u32)(FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN));
	KT_EXPECT(t, b.fe_logical[0] == 4096 && b.fe_length[0] == 4096);
	KT_EXPECT_EQ(t, b.fe_flags, (u32)(FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED | FIEMAP_EXTENT_LAST));
	KT_EXPECT(t, memchr_inv(a.fe_reserved64, 0, sizeof(a.fe_reserved64)) == nullptr &&
			     memchr_inv(b.fe_reserved, 0, sizeof(b.fe_reserved)) == nullptr);
	KT_EXPECT_EQ(t, arg()[32 + 2 * 56], (u8)0xa5);
}
