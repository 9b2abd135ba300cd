/*
 * Tests of the sync calls over the walk tests' file system with a
 * recording super-block table and file table: fsync and fdatasync reach
 * the file's fsync over the whole file, a full sync hands lazily kept
 * times to the file system and a data sync does not; syncfs and sync run
 * sync_fs without and then with waiting and skip read-only file systems;
 * sync_file_range's flag and range rows.
 */
#include "walk_test_fs.h"
#include "test_file.h"

#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/ktest.h>
#include <vexor/sync.h>
#include <vexor/workqueue.h>
#include <vexor/writeback.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>

using namespace walk_test;

extern "C" struct backing_dev_info *ktest_writeback_bdi(void);

namespace {

constexpr unsigned long UWIN = 0x2c000000;
u8 win_page[4096] __aligned(4096);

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
	window() : ktest_user_pages(UWIN, win_page, 1) {}
};

unsigned long uname(const char *name)
{
	strlcpy(reinterpret_cast<char *>(win_page), name, 256);
	return UWIN;
}

/* What the recording tables saw: sync_fs's wait argument as '0'/'1', fsync as 'F' or 'D'. */
constinit char trace[16];
constinit unsigned int ntrace;
constinit loff_t fsync_start, fsync_end;
constinit int sync_fs_err;

void step(char c)
{
	if (ntrace < sizeof(trace) - 1)
		trace[ntrace++] = c;
	trace[ntrace] = 0;
}

void reset()
{
	ntrace = 0;
	trace[0] = 0;
	sync_fs_err = 0;
}

int rec_sync_fs(struct super_block *, int wait)
{
	step(wait ? '1' : '0');
	return sync_fs_err;
}

int rec_fsync(struct file *, loff_t start, loff_t end, int datasync)
{
	fsync_start = start;
	fsync_end = end;
	step(datasync ? 'D' : 'F');
	return 0;
}

/* The range of the last write-out asked of the recording mapping. */
constinit loff_t wb_start = -1, wb_end = -1;

int rec_writepages(struct address_space *, struct writeback_control *wbc)
{
	wb_start = wbc->range_start;
	wb_end = wbc->range_end;
	return 0;
}

constexpr struct address_space_operations rec_aops = {
	.writepages = rec_writepages,
};

constexpr struct super_operations rec_sops = {
	.sync_fs = rec_sync_fs,
};

constexpr struct file_operations rec_fops = {
	.llseek = generic_file_llseek,
	.read = file_read,
	.write = file_write,
	.fsync = rec_fsync,
};

/* An instance whose super block and regular file record their sync operations. */
struct tree {
	instance a;
	struct super_block *sb = nullptr;
	const struct super_operations *old_sops = nullptr;
	struct dentry *file = nullptr, *plain = nullptr;
	bool ok = false;
	tree()
	{
		if (!a.ok() || !a.make_ns())
			return;
		sb = a.root()->d_sb;
		file = add(a.root(), "file", S_IFREG | 0644);
		plain = add(a.root(), "plain", S_IFREG | 0644);
		if (!file || !plain)
			return;
		d_inode(file)->i_fop = &rec_fops;
		old_sops = sb->s_op;
		sb->s_op = &rec_sops;
		ok = true;
		reset();
	}
	~tree()
	{
		if (old_sops)
			sb->s_op = old_sops;
	}
};

} // namespace

/*
 * fsync and fdatasync ask the file's fsync for the whole file; only the
 * full sync turns lazily kept times into a dirty inode for the file
 * system.  A file without fsync is EINVAL; path-only and closed
 * descriptors are EBADF.
 */
KTEST(sync, fsync_and_fdatasync, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	testfile::own_table tbl;
	window w;
	long fd = sys_open(uname("file"), O_RDWR, 0);
	long pfd = sys_open(uname("plain"), O_RDONLY, 0);
	long ofd = sys_open(uname("file"), O_PATH, 0);
	KT_ASSERT(t, fd == 0 && pfd == 1 && ofd == 2);
	struct inode *inode = d_inode(tr.file);

	spin_lock(&inode->i_lock);
	inode->i_state |= ISTATE_DIRTY_TIME;
	spin_unlock(&inode->i_lock);
	KT_EXPECT_EQ(t, sys_fdatasync(0), 0L);
	KT_EXPECT(t, fsync_start == 0 && fsync_end == 0x7fffffffffffffffLL);
	spin_lock(&inode->i_lock);
	unsigned long after_data = inode->i_state;
	spin_unlock(&inode->i_lock);
	KT_EXPECT_EQ(t, sys_fsync(0), 0L);
	spin_lock(&inode->i_lock);
	unsigned long after_full = inode->i_state;
	inode->i_state &= ~ISTATE_DIRTY_ALL;	/* nothing here would write it */
	spin_unlock(&inode->i_lock);
	KT_EXPECT(t, (after_data & ISTATE_DIRTY_TIME) && !(after_data & ISTATE_DIRTY_SYNC));
	KT_EXPECT(t, !(after_full & ISTATE_DIRTY_TIME) && (after_full & ISTATE_DIRTY_SYNC));
	KT_EXPECT_STREQ(t, trace, "DF");

	KT_EXPECT_EQ(t, sys_fsync(1), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_fdatasync(1), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_fsync(2), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_fdatasync(9), (long)-EBADF);
	KT_EXPECT_STREQ(t, trace, "DF");
}

/*
 * syncfs runs sync_fs without waiting and then with it, stops at an
 * error of the first pass, and does nothing on a read-only file system;
 * sync reaches every writable file system in the same order and reports
 * nothing.
 */
KTEST(sync, syncfs_and_sync_order, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	testfile::own_table tbl;
	window w;
	long fd = sys_open(uname("plain"), O_RDONLY, 0);
	long ofd = sys_open(uname("plain"), O_PATH, 0);
	KT_ASSERT(t, fd == 0 && ofd == 1);

	KT_EXPECT_EQ(t, sys_syncfs(0), 0L);
	KT_EXPECT_STREQ(t, trace, "01");
	reset();
	sync_fs_err = -EIO;
	KT_EXPECT_EQ(t, sys_syncfs(0), (long)-EIO);
	KT_EXPECT_STREQ(t, trace, "0");
	KT_EXPECT_EQ(t, sys_sync(), 0L);
	KT_EXPECT_STREQ(t, trace, "001");
	KT_EXPECT_EQ(t, sys_syncfs(1), (long)-EBADF);

	reset();
	tr.sb->s_flags |= MS_RDONLY;
	KT_EXPECT_EQ(t, sys_syncfs(0), 0L);
	KT_EXPECT_EQ(t, sys_sync(), 0L);
	tr.sb->s_flags &= ~MS_RDONLY;
	KT_EXPECT_STREQ(t, trace, "");
}

/*
 * sync_file_range: flags and ranges are checked before the descriptor,
 * an offset past the page cache's reach is nothing to do, only files
 * with pages (not devices or pipes) are accepted, and a file without a
 * mapping is EINVAL.
 */
KTEST(sync, sync_file_range_rows, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	testfile::own_table tbl;
	window w;
	long fd = sys_open(uname("plain"), O_RDWR, 0);
	KT_ASSERT(t, fd == 0);
	d_inode(tr.plain)->i_mapping->a_ops = &rec_aops;
	/* Write-out reaches the file system only on a device that writes back. */
	struct backing_dev_info *old_bdi = tr.sb->s_bdi;
	tr.sb->s_bdi = ktest_writeback_bdi();
	static testfile::memfile dev, nomap;
	testfile::mf_init(&dev);
	testfile::mf_init(&nomap);
	nomap.inode.i_mode = S_IFREG | 0600;
	static constexpr struct file_operations mf_fops = {};
	KT_ASSERT(t, testfile::mf_open_fd(&dev, &mf_fops) == 1);
	KT_ASSERT(t, testfile::mf_open_fd(&nomap, &mf_fops) == 2);

	constexpr loff_t REACH = 1LL << 44;
	struct {
		const char *what;
		int fd;
		loff_t offset, length;
		unsigned int flags;
		long err;
		loff_t wb_start, wb_end;	/* the write-out asked for; -1: none */
	} rows[] = {
		{ "no flags", 0, 0, 0, 0, 0, -1, -1 },
		{ "waits only", 0, 0, 0, 5, 0, -1, -1 },
		{ "all flags, whole file", 0, 0, 0, 7, 0, 0, LLONG_MAX },
		{ "range written", 0, 4096, 8192, 2, 0, 4096, 12287 },
		{ "unknown flag", 0, 0, 0, 8, -EINVAL, -1, -1 },
		{ "negative offset", 0, -1, 10, 2, -EINVAL, -1, -1 },
		{ "negative length", 0, 10, -20, 2, -EINVAL, -1, -1 },
		{ "end overflows", 0, 0x7fffffffffffff00LL, 0x200, 2, -EINVAL, -1, -1 },
		{ "past the cache, bad descriptor", 9, REACH, 10, 7, 0, -1, -1 },
		{ "end past the cache", 0, 4096, REACH, 7, 0, 4096, LLONG_MAX },
		{ "bad descriptor", 9, 0, 0, 2, -EBADF, -1, -1 },
		{ "character device", 1, 0, 0, 2, -ESPIPE, -1, -1 },
		{ "no mapping", 2, 0, 0, 2, -EINVAL, -1, -1 },
	};
	for (const auto &row : rows) {
		wb_start = wb_end = -1;
		long err = sys_sync_file_range(row.fd, 0, (u32)row.offset, (u32)((u64)row.offset >> 32),
					       (u32)row.length, (u32)((u64)row.length >> 32), row.flags);
		if (err != row.err || wb_start != row.wb_start || wb_end != row.wb_end)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld; wrote %lld..%lld", row.what, err,
				   row.err, wb_start, wb_end);
	}
	KT_EXPECT_EQ(t, sys_sync_file_range2(0, 8, 0, 0), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_sync_file_range2(1, 2, 0, 0), (long)-ESPIPE);
	tr.sb->s_bdi = old_bdi;
}

/*
 * The emergency sync runs in a worker: every writable file system's
 * sync_fs without waiting, twice over, and read-only ones not at all.
 */
KTEST(sync, emergency_sync_passes_twice_without_waiting, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	emergency_sync();
	flush_scheduled_work();
	KT_EXPECT_STREQ(t, trace, "00");
	reset();
	tr.sb->s_flags |= MS_RDONLY;
	emergency_sync();
	flush_scheduled_work();
	tr.sb->s_flags &= ~MS_RDONLY;
	KT_EXPECT_STREQ(t, trace, "");
}
