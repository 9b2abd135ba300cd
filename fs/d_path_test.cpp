/*
 * Tests of path strings: d_path from the task's root across a mount,
 * after a change of root and for unlinked and pseudo dentries;
 * __d_path and d_absolute_path outside the root and on a detached tree;
 * dentry_path with its "//deleted" suffix; the exact buffer limits; and
 * getcwd through a user buffer with ERANGE, ENOENT and "(unreachable)".
 */
#include "mount_test.h"

#include <vexor/cpumask.h>
#include <vexor/d_path.h>
#include <vexor/file.h>
#include <vexor/fs_struct.h>
#include <vexor/kernel.h>
#include <vexor/ktest.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <asm/ktest_user_window.h>

using namespace mount_test;

namespace {

/* The running task sees root and pwd as its own until destroyed. */
class task_paths {
public:
	task_paths(const struct path *root, const struct path *pwd)
	{
		saved_ = current->fs;
		fs_ = copy_fs_struct(saved_);
		if (!fs_)
			return;
		set_fs_root(fs_, root);
		set_fs_pwd(fs_, pwd);
		current->fs = fs_;
	}
	~task_paths()
	{
		if (!fs_)
			return;
		current->fs = saved_;
		free_fs_struct(fs_);
	}
	bool ok() const { return fs_ != nullptr; }

	task_paths(const task_paths &) = delete;
	task_paths &operator=(const task_paths &) = delete;

private:
	struct fs_struct *saved_ = nullptr;
	struct fs_struct *fs_ = nullptr;
};

/* The string a routine returned, or the error it gave as "E<number>". */
const char *text(char *res, char *scratch)
{
	if (!res)
		return "(null)";
	if (IS_ERR(res)) {
		if (PTR_ERR(res) == -ENAMETOOLONG)
			return "ENAMETOOLONG";
		if (PTR_ERR(res) == -EINVAL)
			return "EINVAL";
		snprintf(scratch, 16, "E%ld", -PTR_ERR(res));
		return scratch;
	}
	return res;
}

char *pseudo_dname(struct dentry *, char *buffer, int buflen)
{
	return dynamic_dname(nullptr, buffer, buflen, "pipe:[%d]", 42);
}

constexpr struct dentry_operations pseudo_ops = {
	.d_dname = pseudo_dname,
};

} // namespace

/*
 * One tree, a/b with a second file system mounted on a/b holding s, a/c
 * unlinked, x beside a: the strings every routine gives, with the root
 * at the tree's top and after a change of root to a.
 */
KTEST(d_path, strings, KTEST_STAGE_LATE)
{
	static struct test_fs f, g;
	KT_ASSERT(t, test_fs_init(&f, "dp1") && test_fs_init(&g, "dp2"));
	struct mount *m = test_mount(&f), *n = test_mount(&g);
	struct dentry *a = dir_dentry(&f, f.root, "a"), *x = dir_dentry(&f, f.root, "x");
	KT_ASSERT(t, m && n && a && x);
	struct dentry *b = dir_dentry(&f, a, "b"), *c = dir_dentry(&f, a, "c"), *s = dir_dentry(&g, g.root, "s");
	KT_ASSERT(t, b && c && s);
	d_drop(c);
	struct mnt_namespace *ns = create_mnt_ns(&m->mnt);
	KT_ASSERT(t, !IS_ERR(ns));
	KT_ASSERT(t, graft_at(m, b, n) == 0);
	struct mount *detached = test_mount(&g);
	KT_ASSERT(t, detached);

	struct path top = { .mnt = &m->mnt, .dentry = f.root }, pa = { .mnt = &m->mnt, .dentry = a };
	struct path pb = { .mnt = &m->mnt, .dentry = b }, pc = { .mnt = &m->mnt, .dentry = c };
	struct path px = { .mnt = &m->mnt, .dentry = x }, ps = { .mnt = &n->mnt, .dentry = s };
	char buf[64], e[16];
	{
		task_paths as(&top, &top);
		KT_ASSERT(t, as.ok());
		KT_EXPECT_STREQ(t, text(d_path(&top, buf, sizeof(buf)), e), "/");
		KT_EXPECT_STREQ(t, text(d_path(&pb, buf, sizeof(buf)), e), "/a/b");
		static struct file fb;
		fb.f_path = pb;
		KT_EXPECT_STREQ(t, text(file_path(&fb, buf, sizeof(buf)), e), "/a/b");
		KT_EXPECT_STREQ(t, text(file_path(&fb, buf, 4), e), "ENAMETOOLONG");
		KT_EXPECT_STREQ(t, text(d_path(&ps, buf, sizeof(buf)), e), "/a/b/s");
		KT_EXPECT_STREQ(t, text(d_path(&pc, buf, sizeof(buf)), e), "/a/c (deleted)");
		/* "/a/b/s" and its NUL take 7 bytes. */
		KT_EXPECT_STREQ(t, text(d_path(&ps, buf, 7), e), "/a/b/s");
		KT_EXPECT_STREQ(t, text(d_path(&ps, buf, 6), e), "ENAMETOOLONG");
	}
	{
		task_paths chrooted(&pa, &pa);
		KT_ASSERT(t, chrooted.ok());
		KT_EXPECT_STREQ(t, text(d_path(&pa, buf, sizeof(buf)), e), "/");
		KT_EXPECT_STREQ(t, text(d_path(&ps, buf, sizeof(buf)), e), "/b/s");
		/* Outside the root: the path up to the top of the tree. */
		KT_EXPECT_STREQ(t, text(d_path(&px, buf, sizeof(buf)), e), "/x");
	}
	KT_EXPECT_STREQ(t, text(__d_path(&ps, &pa, buf, sizeof(buf)), e), "/b/s");
	KT_EXPECT_STREQ(t, text(__d_path(&px, &pa, buf, sizeof(buf)), e), "(null)");
	KT_EXPECT_STREQ(t, text(d_absolute_path(&ps, buf, sizeof(buf)), e), "/a/b/s");
	struct path pd = { .mnt = &detached->mnt, .dentry = s };
	KT_EXPECT_STREQ(t, text(d_absolute_path(&pd, buf, sizeof(buf)), e), "EINVAL");
	KT_EXPECT_STREQ(t, text(__d_path(&pd, &top, buf, sizeof(buf)), e), "(null)");

	KT_EXPECT_STREQ(t, text(dentry_path_raw(b, buf, sizeof(buf)), e), "/a/b");
	KT_EXPECT_STREQ(t, text(dentry_path_raw(s, buf, sizeof(buf)), e), "/s");
	KT_EXPECT_STREQ(t, text(dentry_path_raw(f.root, buf, sizeof(buf)), e), "/");
	KT_EXPECT_STREQ(t, text(dentry_path(c, buf, sizeof(buf)), e), "/a/c//deleted");
	KT_EXPECT_STREQ(t, text(dentry_path(c, buf, 14), e), "/a/c//deleted");
	KT_EXPECT_STREQ(t, text(dentry_path(c, buf, 13), e), "ENAMETOOLONG");
	KT_EXPECT_STREQ(t, text(dentry_path_raw(b, buf, 1), e), "ENAMETOOLONG");

	/* A pseudo file names itself; a mounted pseudo root shows its mounted path. */
	d_set_d_op(s, &pseudo_ops);
	KT_EXPECT_STREQ(t, text(d_path(&ps, buf, sizeof(buf)), e), "pipe:[42]");
	d_set_d_op(g.root, &pseudo_ops);
	struct path groot = { .mnt = &n->mnt, .dentry = g.root };
	{
		task_paths as(&top, &top);
		KT_EXPECT_STREQ(t, text(d_path(&groot, buf, sizeof(buf)), e), "/a/b");
	}
	KT_EXPECT_STREQ(t, text(simple_dname(s, buf, sizeof(buf)), e), "/s (deleted)");
	KT_EXPECT_STREQ(t, text(simple_dname(s, buf, 12), e), "ENAMETOOLONG");

	umount_at(n, UMOUNT_SYNC);
	mntput(&n->mnt);
	mntput(&detached->mnt);
	dput(s);
	dput(b);
	dput(c);
	dput(a);
	dput(x);
	put_mnt_ns(ns);
	test_fs_done(&g);
	test_fs_done(&f);
}

/* The 64-byte limit of a formatted pseudo name: 63 characters fit, 64 do not. */
KTEST(d_path, dynamic_dname_limit, KTEST_STAGE_LATE)
{
	char buf[100], e[16];
	const char *n63 = "123456789012345678901234567890123456789012345678901234567890123";
	KT_EXPECT_STREQ(t, text(dynamic_dname(nullptr, buf, sizeof(buf), "%s", n63), e), n63);
	KT_EXPECT_STREQ(t, text(dynamic_dname(nullptr, buf, sizeof(buf), "%s4", n63), e), "ENAMETOOLONG");
	KT_EXPECT_STREQ(t, text(dynamic_dname(nullptr, buf, 63, "%s", n63), e), "ENAMETOOLONG");
}

namespace {

/* The other CPU is held first: its TLB writes could take the window's wired entries away. */
struct cpu_hold {
	bool held;
	cpu_hold() : held(cpu_online(1) && ktest_hold_cpu(1)) {}
	~cpu_hold()
	{
		if (held)
			(void)ktest_release_cpu();
	}
};

struct cwd_window : cpu_hold, ktest_user_window {
	cwd_window(char *buf, size_t size) : ktest_user_window(buf, size) {}
};

} // namespace

/* getcwd: the length with its NUL, ERANGE one byte short, ENOENT when removed, "(unreachable)" outside the root. */
KTEST(d_path, getcwd_rows, KTEST_STAGE_LATE)
{
	static struct test_fs f;
	KT_ASSERT(t, test_fs_init(&f, "cwd"));
	struct mount *m = test_mount(&f);
	struct dentry *a = dir_dentry(&f, f.root, "a"), *x = dir_dentry(&f, f.root, "x");
	KT_ASSERT(t, m && a && x);
	struct dentry *b = dir_dentry(&f, a, "bb");
	KT_ASSERT(t, b);
	struct path top = { .mnt = &m->mnt, .dentry = f.root }, pa = { .mnt = &m->mnt, .dentry = a };
	struct path pb = { .mnt = &m->mnt, .dentry = b }, px = { .mnt = &m->mnt, .dentry = x };

	static char ubuf[64] __aligned(64);
	unsigned long u = ktest_user_window::user_addr(ubuf);
	long exact, short_by_one, outside, removed;
	char exact_text[64], outside_text[64];
	/* The window holds CPU 1, which grace periods need: it ends before the teardown. */
	{
		cwd_window w(ubuf, sizeof(ubuf));
		{
			task_paths as(&top, &pb);
			memset(ubuf, 0x55, sizeof(ubuf));
			exact = sys_getcwd(u, 6);
			memcpy(exact_text, ubuf, sizeof(exact_text));
			short_by_one = sys_getcwd(u, 5);
		}
		{
			task_paths chrooted(&pa, &px);
			outside = sys_getcwd(u, sizeof(ubuf));
			memcpy(outside_text, ubuf, sizeof(outside_text));
		}
		{
			task_paths as(&top, &pb);
			d_drop(b);
			removed = sys_getcwd(u, sizeof(ubuf));
		}
	}
	KT_EXPECT_EQ(t, exact, 6L);
	KT_EXPECT_STREQ(t, exact_text, "/a/bb");
	KT_EXPECT_EQ(t, short_by_one, (long)-ERANGE);
	KT_EXPECT_EQ(t, outside, 16L);
	KT_EXPECT_STREQ(t, outside_text, "(unreachable)/x");
	KT_EXPECT_EQ(t, removed, (long)-ENOENT);

	dput(b);
	dput(a);
	dput(x);
	mntput(&m->mnt);
	test_fs_done(&f);
}

/*
 * Paths in sequence-file records: escaped in place, the record marked
 * overflowed when the escaped path does not fit, and a path outside the
 * given root skipped without output.
 */
KTEST(d_path, seq_path_records, KTEST_STAGE_LATE)
{
	static struct test_fs f;
	KT_ASSERT(t, test_fs_init(&f, "seqp"));
	struct mount *m = test_mount(&f);
	struct dentry *a = dir_dentry(&f, f.root, "a b"), *x = dir_dentry(&f, f.root, "x");
	KT_ASSERT(t, m && a && x);
	struct path top = { .mnt = &m->mnt, .dentry = f.root }, pa = { .mnt = &m->mnt, .dentry = a };
	struct path px = { .mnt = &m->mnt, .dentry = x };

	char buf[32];
	struct seq_file sf = {};
	sf.buf = buf;
	sf.size = sizeof(buf);
	{
		task_paths as(&top, &top);
		KT_ASSERT(t, as.ok());
		(void)seq_puts(&sf, ">");
		KT_EXPECT_EQ(t, seq_path(&sf, &pa, " "), 7);
		buf[sf.count] = 0;
		KT_EXPECT_STREQ(t, buf, ">/a\\040b");
		/* Seven bytes free: "/a b" fits, its escaped form does not. */
		sf.count = sizeof(buf) - 7;
		KT_EXPECT_EQ(t, seq_path(&sf, &pa, " "), -1);
		KT_EXPECT(t, seq_has_overflowed(&sf));
	}
	sf.count = 0;
	KT_EXPECT_EQ(t, seq_path_root(&sf, &px, &pa, " "), SEQ_SKIP);
	KT_EXPECT_EQ(t, sf.count, 0u);
	KT_EXPECT_EQ(t, seq_path_root(&sf, &pa, &top, " "), 0);
	KT_EXPECT_EQ(t, sf.count, 7u);
	sf.count = 0;
	KT_EXPECT_EQ(t, seq_dentry(&sf, a, ""), 4);
	buf[sf.count] = 0;
	KT_EXPECT_STREQ(t, buf, "/a b");

	dput(a);
	dput(x);
	mntput(&m->mnt);
	test_fs_done(&f);
}
