/*
 * Tests of the time calls over the walk tests' file system with names
 * and time records in a user window: who may set the current time and
 * who explicit times, UTIME_NOW and UTIME_OMIT, the record checks of
 * each call, links with and without following, and descriptors.
 */
#include "walk_test_fs.h"
#include "test_file.h"
#include "vfs_test_fixture.h"

#include <vexor/cpumask.h>
#include <vexor/fdtable.h>
#include <vexor/ktest.h>
#include <vexor/utime.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>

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

/* Puts four 32-bit words (two time pairs, access first) into the record page. */
unsigned long urec(s32 a, s32 b, s32 c, s32 d)
{
	s32 *w = reinterpret_cast<s32 *>(win_pages + 4096);
	w[0] = a;
	w[1] = b;
	w[2] = c;
	w[3] = d;
	return UREC;
}

constexpr s32 OLD = 1000;

struct tree {
	instance a;
	struct dentry *file = nullptr, *ro = nullptr, *link = nullptr;
	bool ok = false;
	tree()
	{
		if (!a.ok() || !a.make_ns())
			return;
		file = add(a.root(), "file", S_IFREG | 0666, 1000);
		ro = add(a.root(), "ro", S_IFREG | 0644, 1000);
		link = add_link(a.root(), "link", "file");
		ok = file && ro && link;
		if (ok)
			reset();
	}
	void reset()
	{
		struct dentry *all[] = { file, ro, link };
		for (struct dentry *d : all) {
			d_inode(d)->i_atime = { OLD, 1 };
			d_inode(d)->i_mtime = { OLD, 2 };
			d_inode(d)->i_ctime = { OLD, 3 };
		}
	}
};

bool same(const struct timespec &a, s32 sec, s32 nsec) { return a.tv_sec == sec && a.tv_nsec == nsec; }
bool is_old(const struct timespec &a) { return a.tv_sec == OLD; }

} // namespace

/*
 * utimensat by owner and by another user: the current time needs write
 * permission or ownership, explicit times ownership (EPERM), both
 * UTIME_NOW count as the current time, UTIME_OMIT keeps its time and both
 * omitted do nothing at all, even for a missing name.
 */
KTEST(utimes, utimensat_permission_table, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	window w;
	enum class want { untouched, now_both, explicit_both, mtime_only };
	struct {
		const char *what;
		kuid_t uid;
		const char *name;
		bool null_times;
		s32 a_nsec, m_nsec;
		long err;
		want result;
	} rows[] = {
		{ "writer, now", 2000, "file", true, 0, 0, 0, want::now_both },
		{ "writer, both UTIME_NOW", 2000, "file", false, UTIME_NOW, UTIME_NOW, 0, want::now_both },
		{ "writer, explicit", 2000, "file", false, 5, 6, -EPERM, want::untouched },
		{ "writer, one explicit", 2000, "file", false, UTIME_NOW, 6, -EPERM, want::untouched },
		{ "not a writer, now", 2000, "ro", true, 0, 0, -EACCES, want::untouched },
		{ "owner of a read-only file, now", 1000, "ro", true, 0, 0, 0, want::now_both },
		{ "owner, explicit", 1000, "file", false, 5, 6, 0, want::explicit_both },
		{ "owner, access omitted", 1000, "file", false, UTIME_OMIT, 6, 0, want::mtime_only },
		{ "both omitted, missing name", 2000, "missing", false, UTIME_OMIT, UTIME_OMIT, 0, want::untouched },
		{ "nanoseconds 10^9", 1000, "file", false, 1000000000, 0, -EINVAL, want::untouched },
		{ "negative nanoseconds", 1000, "file", false, 0, -1, -EINVAL, want::untouched },
	};
	for (const auto &row : rows) {
		tr.reset();
		struct dentry *d = !strcmp(row.name, "ro") ? tr.ro : tr.file;
		long err;
		{
			vfs_test_creds creds(row.uid, row.uid, vfs_test_caps());
			KT_ASSERT(t, creds.ok());
			unsigned long times = row.null_times ? 0 : urec(77, row.a_nsec, 88, row.m_nsec);
			err = sys_utimensat(AT_FDCWD, uname(row.name), times, 0);
		}
		struct inode *inode = d_inode(d);
		bool ok = err == row.err;
		switch (row.result) {
		case want::untouched:
			ok = ok && is_old(inode->i_atime) && is_old(inode->i_mtime) && is_old(inode->i_ctime);
			break;
		case want::now_both:
			ok = ok && !is_old(inode->i_atime) && !is_old(inode->i_mtime) && !is_old(inode->i_ctime);
			break;
		case want::explicit_both:
			ok = ok && same(inode->i_atime, 77, 5) && same(inode->i_mtime, 88, 6) && !is_old(inode->i_ctime);
			break;
		case want::mtime_only:
			ok = ok && same(inode->i_atime, OLD, 1) && same(inode->i_mtime, 88, 6) && !is_old(inode->i_ctime);
			break;
		}
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld, or wrong times", row.what, err, row.err);
	}

	tr.reset();
	d_inode(tr.file)->i_flags |= S_IMMUTABLE;
	long err = sys_utimensat(AT_FDCWD, uname("file"), 0, 0);
	d_inode(tr.file)->i_flags &= ~S_IMMUTABLE;
	KT_EXPECT_EQ(t, err, (long)-EACCES);
	KT_EXPECT(t, is_old(d_inode(tr.file)->i_mtime));
}

/*
 * The other records: utime's seconds, utimes and futimesat microseconds
 * (0..999999, stored as nanoseconds); flags and descriptors of
 * utimensat: no following acts on the link, a null name means the
 * descriptor (not with AT_SYMLINK_NOFOLLOW, not path-only), unknown
 * flags are refused.
 */
KTEST(utimes, records_links_and_descriptors, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.ok);
	fs_context ctx(tr.a.path(), tr.a.path());
	testfile::own_table tbl;
	window w;
	struct inode *file = d_inode(tr.file), *link = d_inode(tr.link);

	KT_EXPECT_EQ(t, sys_utime(uname("file"), urec(40, 50, 0, 0)), 0L);
	KT_EXPECT(t, same(file->i_atime, 40, 0) && same(file->i_mtime, 50, 0));
	KT_EXPECT_EQ(t, sys_utimes(uname("file"), urec(1, 999999, 2, 3)), 0L);
	KT_EXPECT(t, same(file->i_atime, 1, 999999000) && same(file->i_mtime, 2, 3000));
	KT_EXPECT_EQ(t, sys_utimes(uname("file"), urec(1, 1000000, 2, 3)), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_futimesat(AT_FDCWD, uname("file"), urec(1, 0, 2, -1)), (long)-EINVAL);
	KT_EXPECT(t, same(file->i_mtime, 2, 3000));

	tr.reset();
	KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, uname("link"), urec(9, 0, 9, 0), AT_SYMLINK_NOFOLLOW), 0L);
	KT_EXPECT(t, same(link->i_mtime, 9, 0) && is_old(file->i_mtime));
	KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, uname("link"), urec(8, 0, 8, 0), 0), 0L);
	KT_EXPECT(t, same(file->i_mtime, 8, 0) && same(link->i_mtime, 9, 0));
	KT_EXPECT_EQ(t, sys_utimensat(AT_FDCWD, uname("file"), 0, 0x200), (long)-EINVAL);

	long fd = sys_open(uname("file"), O_RDONLY, 0);
	long pfd = sys_open(uname("file"), O_PATH, 0);
	KT_ASSERT(t, fd == 0 && pfd == 1);
	KT_EXPECT_EQ(t, sys_utimensat(0, 0, urec(6, 0, 7, 0), 0), 0L);
	KT_EXPECT(t, same(file->i_atime, 6, 0) && same(file->i_mtime, 7, 0));
	KT_EXPECT_EQ(t, sys_utimensat(0, 0, urec(6, 0, 7, 0), AT_SYMLINK_NOFOLLOW), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_utimensat(1, 0, urec(6, 0, 7, 0), 0), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_utimensat(7, 0, 0, 0), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_futimesat(0, 0, urec(3, 0, 4, 0)), 0L);
	KT_EXPECT(t, same(file->i_mtime, 4, 0));
}
