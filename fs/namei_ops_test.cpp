/*
 * Tests of the name-space operations over a small in-memory file system:
 * the create checks (existing names, dead directories, missing
 * operations, link limits, device nodes), the removal checks with the
 * sticky-directory rules, the rename pairs and flags, links across file
 * systems and of unlinked files, lock_rename's order and trap, and two
 * CPUs renaming in opposite directions at once.
 */
#include "namei_ops_test.h"
#include "vfs_test_fixture.h"

#include <vexor/kthread.h>
#include <vexor/printk.h>
#include <vexor/ktest.h>
#include <vexor/sched.h>

using namespace nsops_test;

/*
 * Every create checks for a free name in a live directory the caller may
 * write, then the operation and its limits.
 */
KTEST(nsops, create_errors, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *root = m.root();
	KT_ASSERT(t, create(root, "file") == 0);
	KT_ASSERT(t, mkdir(root, "dead") == 0);
	struct dentry *dead = get(root, "dead");
	KT_ASSERT(t, rmdir(root, "dead") == 0);
	KT_EXPECT(t, dead->d_inode->i_flags & S_DEAD);

	/* A directory whose table has no create, mkdir, mknod or symlink. */
	KT_ASSERT(t, mkdir(root, "bare") == 0);
	struct inode *bare = inode_of(root, "bare");
	bare->i_op = &bare_dir_iops;
	struct dentry *bare_d = get(root, "bare");

	KT_EXPECT_EQ(t, create(root, "file"), -EEXIST);
	KT_EXPECT_EQ(t, mkdir(root, "file"), -EEXIST);
	KT_EXPECT_EQ(t, create(dead, "x"), -ENOENT);
	KT_EXPECT_EQ(t, mkdir(dead, "x"), -ENOENT);
	KT_EXPECT_EQ(t, create(bare_d, "x"), -EACCES);
	KT_EXPECT_EQ(t, mkdir(bare_d, "x"), -EPERM);
	{
		vfs_test_creds other(1000, 1000, CAP_EMPTY_SET);
		KT_EXPECT_EQ(t, create(root, "x"), -EACCES);
	}

	/* mknod: a device needs CAP_MKNOD, a FIFO does not. */
	mutex_lock(&root->d_inode->i_mutex);
	struct dentry *dev = get(root, "dev"), *fifo = get(root, "fifo");
	{
		vfs_test_creds nocap(0, 0, vfs_test_caps(CAP_DAC_OVERRIDE));
		KT_EXPECT_EQ(t, vfs_mknod(root->d_inode, dev, S_IFCHR | 0600, MKDEV(4, 1)), -EPERM);
		KT_EXPECT_EQ(t, vfs_mknod(root->d_inode, fifo, S_IFIFO | 0600, 0), 0);
	}
	KT_EXPECT_EQ(t, vfs_mknod(root->d_inode, dev, S_IFCHR | 0600, MKDEV(4, 1)), 0);
	KT_EXPECT_EQ(t, dev->d_inode->i_rdev, MKDEV(4, 1));
	mutex_unlock(&root->d_inode->i_mutex);

	/* The link limit counts the directory's own links. */
	m.sb()->s_max_links = root->d_inode->i_nlink + 1;
	KT_EXPECT_EQ(t, mkdir(root, "one"), 0);
	KT_EXPECT_EQ(t, mkdir(root, "two"), -EMLINK);
	KT_EXPECT_EQ(t, create(root, "plain"), 0);
	m.sb()->s_max_links = 0;

	/* mkdir keeps the permission and sticky bits only. */
	KT_EXPECT_EQ(t, mkdir(root, "modes", 07777), 0);
	KT_EXPECT_EQ(t, inode_of(root, "modes")->i_mode, (u16)(S_IFDIR | 01777));

	dput(dev);
	dput(fifo);
	dput(bare_d);
	dput(dead);
}

namespace {

struct sticky_case {
	const char *what;
	kuid_t caller;
	int cap;
	umode_t dir_mode;
	unsigned int victim_flags;
	int want;
};

/* Directory owned by 1, victim owned by 2. */
constexpr sticky_case sticky_cases[] = {
	{ "stranger in a sticky directory", 3, -1, 01777, 0, -EPERM },
	{ "owner of the file", 2, -1, 01777, 0, 0 },
	{ "owner of the directory", 1, -1, 01777, 0, 0 },
	{ "stranger with CAP_FOWNER", 3, CAP_FOWNER, 01777, 0, 0 },
	{ "stranger, no sticky bit", 3, -1, 0777, 0, 0 },
	{ "append-only victim", 2, -1, 0777, S_APPEND, -EPERM },
	{ "immutable victim", 2, -1, 0777, S_IMMUTABLE, -EPERM },
	{ "no write permission on the directory", 3, -1, 0755, 0, -EACCES },
};

} // namespace

KTEST(nsops, removal_rules, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *root = m.root();
	KT_ASSERT(t, mkdir(root, "tmp") == 0);
	struct dentry *tmp = get(root, "tmp");
	struct inode *dir = tmp->d_inode;
	dir->i_uid = 1;

	for (const auto &c : sticky_cases) {
		KT_ASSERT(t, create(tmp, "v") == 0);
		struct inode *v = inode_of(tmp, "v");
		v->i_uid = 2;
		v->i_flags = c.victim_flags;
		dir->i_mode = (u16)(S_IFDIR | c.dir_mode);
		int got;
		{
			vfs_test_creds as(c.caller, c.caller, vfs_test_caps(c.cap));
			got = unlink(tmp, "v");
		}
		if (got != c.want)
			pr_err("removal_rules: %s: %d, expected %d\n", c.what, got, c.want);
		KT_EXPECT_EQ(t, got, c.want);
		v->i_flags = 0;
		dir->i_mode = S_IFDIR | 0755;
		if (got)
			KT_EXPECT_EQ(t, unlink(tmp, "v"), 0);
		KT_EXPECT(t, !inode_of(tmp, "v"));
	}

	/* The kind of the victim against the operation, and directories that cannot go. */
	KT_ASSERT(t, mkdir(tmp, "d") == 0 && create(tmp, "f") == 0);
	struct dentry *d = get(tmp, "d");
	KT_ASSERT(t, create(d, "inner") == 0);
	dput(d);
	KT_EXPECT_EQ(t, unlink(tmp, "d"), -EISDIR);
	KT_EXPECT_EQ(t, rmdir(tmp, "f"), -ENOTDIR);
	KT_EXPECT_EQ(t, rmdir(tmp, "d"), -ENOTEMPTY);
	KT_EXPECT_EQ(t, unlink(tmp, "missing"), -ENOENT);
	mutex_lock(&root->d_inode->i_mutex);
	KT_EXPECT_EQ(t, vfs_rmdir(root->d_inode, root), -EBUSY);
	mutex_unlock(&root->d_inode->i_mutex);

	/* A removed file's inode goes with the last reference; its dentry is no longer found. */
	struct dentry *f = get(tmp, "f");
	struct inode *fi = f->d_inode;
	KT_EXPECT_EQ(t, unlink(tmp, "f"), 0);
	KT_EXPECT_EQ(t, fi->i_nlink, 0u);
	KT_EXPECT(t, d_unhashed(f));
	dput(f);
	dput(tmp);
}

namespace {

struct rename_case {
	const char *what;
	const char *from;	/* under a/ */
	const char *to;		/* under b/ */
	unsigned int flags;
	int want;
};

/* In a/: file f, dirs d and e (e holds x); in b/: file g, empty dir h, dir k holding y. */
constexpr rename_case rename_cases[] = {
	{ "file onto a directory", "f", "h", 0, -EISDIR },
	{ "directory onto a file", "d", "g", 0, -ENOTDIR },
	{ "directory onto a non-empty directory", "d", "k", 0, -ENOTEMPTY },
	{ "missing source", "nothing", "new", 0, -ENOENT },
	{ "no-replace onto an existing name", "f", "g", RENAME_NOREPLACE, -EEXIST },
	{ "an unknown flag", "f", "new", 0x80, -EINVAL },
	{ "file onto a file", "f", "g", 0, 0 },
	{ "directory onto an empty directory", "d", "h", 0, 0 },
	{ "exchange of a directory and a non-empty directory", "e", "k", RENAME_EXCHANGE, 0 },
};

} // namespace

KTEST(nsops, rename_pairs, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *root = m.root();
	for (const auto &c : rename_cases) {
		KT_ASSERT(t, mkdir(root, "a") == 0 && mkdir(root, "b") == 0);
		struct dentry *a = get(root, "a"), *b = get(root, "b");
		KT_ASSERT(t, create(a, "f") == 0 && mkdir(a, "d") == 0 && mkdir(a, "e") == 0);
		KT_ASSERT(t, create(b, "g") == 0 && mkdir(b, "h") == 0 && mkdir(b, "k") == 0);
		struct dentry *e = get(a, "e"), *k = get(b, "k");
		KT_ASSERT(t, create(e, "x") == 0 && create(k, "y") == 0);
		struct inode *src = inode_of(a, c.from), *dst = inode_of(b, c.to);
		unsigned int a_links = a->d_inode->i_nlink, b_links = b->d_inode->i_nlink;

		int got = rename(a, c.from, b, c.to, c.flags);
		if (got != c.want)
			pr_err("rename_pairs: %s: %d, expected %d\n", c.what, got, c.want);
		KT_EXPECT_EQ(t, got, c.want);
		if (got == 0) {
			KT_EXPECT(t, inode_of(b, c.to) == src);
			if (c.flags & RENAME_EXCHANGE) {
				KT_EXPECT(t, inode_of(a, c.from) == dst);
				KT_EXPECT_EQ(t, a->d_inode->i_nlink, a_links);
			} else {
				KT_EXPECT(t, !inode_of(a, c.from));
				KT_EXPECT_EQ(t, dst->i_nlink, 0u);
			}
			if (S_ISDIR(src->i_mode) && !(c.flags & RENAME_EXCHANGE)) {
				/* The moved directory's ".." left a; the replaced one took its own with it. */
				KT_EXPECT_EQ(t, a->d_inode->i_nlink, a_links - 1);
				KT_EXPECT_EQ(t, b->d_inode->i_nlink, b_links);
				KT_EXPECT(t, dst->i_flags & S_DEAD);
			}
		} else if (src) {
			KT_EXPECT(t, inode_of(a, c.from) == src);
			KT_EXPECT(t, inode_of(b, c.to) == dst);
		}

		/* Empty the tree for the next row; e and k may have swapped places. */
		struct dentry *dirs[] = { a, b, e, k };
		const char *files[] = { "f", "g", "new", "x", "y" };
		for (struct dentry *dir : dirs)
			for (const char *n : files)
				(void)unlink(dir, n);
		dput(e);
		dput(k);
		const char *dnames[] = { "d", "e", "h", "k" };
		for (const char *n : dnames) {
			(void)rmdir(a, n);
			(void)rmdir(b, n);
		}
		dput(a);
		dput(b);
		KT_EXPECT_EQ(t, rmdir(root, "a"), 0);
		KT_EXPECT_EQ(t, rmdir(root, "b"), 0);
	}
}

/*
 * Renames that the directory relation, the moved directory's own
 * permission, the link limit or the same inode decide.
 */
KTEST(nsops, rename_rules, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *root = m.root();
	KT_ASSERT(t, mkdir(root, "p") == 0);
	struct dentry *p = get(root, "p");
	KT_ASSERT(t, mkdir(p, "c") == 0);
	struct dentry *c = get(p, "c");
	KT_ASSERT(t, mkdir(c, "g") == 0);
	struct dentry *g = get(c, "g");

	/* Into its own subtree, and onto an ancestor. */
	KT_EXPECT_EQ(t, rename(root, "p", g, "p"), -EINVAL);
	KT_EXPECT_EQ(t, rename(g, "nothing", root, "p"), -ENOENT);
	KT_ASSERT(t, mkdir(g, "q") == 0);
	KT_EXPECT_EQ(t, rename(g, "q", root, "p"), -ENOTEMPTY);
	KT_EXPECT_EQ(t, rename(g, "q", root, "p", RENAME_EXCHANGE), -EINVAL);

	/* A directory changing parent needs write permission on itself. */
	KT_ASSERT(t, mkdir(root, "ro", 0555) == 0);
	{
		vfs_test_creds other(0, 0, vfs_test_caps(CAP_FOWNER));
		KT_EXPECT_EQ(t, rename(root, "ro", p, "ro"), -EACCES);
		KT_EXPECT_EQ(t, rename(root, "ro", root, "ro2"), 0);
	}

	/* Moving a directory into a directory at the link limit. */
	m.sb()->s_max_links = g->d_inode->i_nlink;
	KT_EXPECT_EQ(t, rename(root, "ro2", g, "ro2"), -EMLINK);
	KT_EXPECT_EQ(t, rename(root, "ro2", root, "ro3"), 0);
	m.sb()->s_max_links = 0;

	/* Two names of one inode: nothing happens. */
	KT_ASSERT(t, create(root, "h1") == 0);
	mutex_lock(&root->d_inode->i_mutex);
	struct dentry *h1 = get(root, "h1"), *h2 = get(root, "h2");
	KT_EXPECT_EQ(t, vfs_link(h1, root->d_inode, h2, nullptr), 0);
	mutex_unlock(&root->d_inode->i_mutex);
	KT_EXPECT_EQ(t, h1->d_inode->i_nlink, 2u);
	KT_EXPECT_EQ(t, rename(root, "h1", root, "h2"), 0);
	KT_EXPECT(t, inode_of(root, "h1") && inode_of(root, "h1") == inode_of(root, "h2"));

	dput(h1);
	dput(h2);
	dput(g);
	dput(c);
	dput(p);
}

/* Links: not of directories, not across file systems, not of an unlinked file unless it is linkable. */
KTEST(nsops, link_rules, KTEST_STAGE_LATE)
	__no_thread_safety_because("sets a state bit of an inode only this test sees")
{
	mounted m, other;
	KT_ASSERT(t, m.ok() && other.ok());
	struct dentry *root = m.root();
	KT_ASSERT(t, create(root, "f") == 0 && mkdir(root, "d") == 0);
	struct dentry *f = get(root, "f"), *d = get(root, "d");

	struct inode *dir = root->d_inode;
	mutex_lock(&dir->i_mutex);
	struct dentry *n = get(root, "n");
	KT_EXPECT_EQ(t, vfs_link(d, dir, n, nullptr), -EPERM);
	KT_EXPECT_EQ(t, vfs_link(f, dir, get(root, "f"), nullptr), -EEXIST);
	dput(f);	/* the lookup in the row above */
	f->d_inode->i_flags |= S_IMMUTABLE;
	KT_EXPECT_EQ(t, vfs_link(f, dir, n, nullptr), -EPERM);
	f->d_inode->i_flags &= ~S_IMMUTABLE;
	mutex_unlock(&dir->i_mutex);

	mutex_lock(&other.root()->d_inode->i_mutex);
	struct dentry *x = get(other.root(), "x");
	KT_EXPECT_EQ(t, vfs_link(f, other.root()->d_inode, x, nullptr), -EXDEV);
	mutex_unlock(&other.root()->d_inode->i_mutex);
	dput(x);

	/* Unlinked: ENOENT, unless it is a temporary file still waiting for a name. */
	struct inode *fi = f->d_inode;
	ihold(fi);
	KT_ASSERT(t, unlink(root, "f") == 0);
	struct dentry *anon = d_alloc_name(root, "f");
	KT_ASSERT(t, anon);
	d_instantiate(anon, fi);	/* takes the reference held above */
	mutex_lock(&dir->i_mutex);
	KT_EXPECT_EQ(t, vfs_link(anon, dir, n, nullptr), -ENOENT);
	spin_lock(&fi->i_lock);
	fi->i_state |= ISTATE_LINKABLE;
	spin_unlock(&fi->i_lock);
	KT_EXPECT_EQ(t, vfs_link(anon, dir, n, nullptr), 0);
	mutex_unlock(&dir->i_mutex);
	KT_EXPECT_EQ(t, fi->i_nlink, 1u);
	spin_lock(&fi->i_lock);
	KT_EXPECT(t, !(fi->i_state & ISTATE_LINKABLE));
	spin_unlock(&fi->i_lock);

	dput(anon);
	dput(n);
	dput(f);
	dput(d);
}

/* lock_rename: the ancestor first, its child on the way returned; unrelated or equal parents give null. */
KTEST(nsops, lock_rename_order, KTEST_STAGE_LATE)
	__no_thread_safety_because("checks which mutexes lock_rename holds")
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *root = m.root();
	KT_ASSERT(t, mkdir(root, "a") == 0 && mkdir(root, "u") == 0);
	struct dentry *a = get(root, "a"), *u = get(root, "u");
	KT_ASSERT(t, mkdir(a, "b") == 0);
	struct dentry *b = get(a, "b");
	KT_ASSERT(t, mkdir(b, "c") == 0);
	struct dentry *c = get(b, "c");
	struct mutex *rm = &m.sb()->s_vfs_rename_mutex;

	struct {
		struct dentry *p1, *p2, *trap;
	} rows[] = {
		{ a, c, b },
		{ c, a, b },
		{ root, c, a },
		{ a, u, nullptr },
		{ b, b, nullptr },
	};
	for (const auto &r : rows) {
		KT_EXPECT(t, lock_rename(r.p1, r.p2) == r.trap);
		KT_EXPECT(t, mutex_is_locked(&r.p1->d_inode->i_mutex));
		KT_EXPECT(t, mutex_is_locked(&r.p2->d_inode->i_mutex));
		KT_EXPECT_EQ(t, mutex_is_locked(rm), r.p1 != r.p2);
		unlock_rename(r.p1, r.p2);
		KT_EXPECT(t, !mutex_is_locked(&r.p1->d_inode->i_mutex));
		KT_EXPECT(t, !mutex_is_locked(&r.p2->d_inode->i_mutex));
		KT_EXPECT(t, !mutex_is_locked(rm));
	}
	dput(c);
	dput(b);
	dput(a);
	dput(u);
}

namespace {

constexpr int RACE_ROUNDS = 300;

struct racer {
	struct dentry *from, *to;
	int moved;
	int errors;
};

/* Moves every file it finds in from/ to to/, while the other racer moves them back. */
int race_renames(void *arg)
{
	auto *r = static_cast<racer *>(arg);
	static const char *const names[] = { "n0", "n1", "n2" };
	for (int i = 0; i < RACE_ROUNDS; i++) {
		const char *n = names[i % 3];
		int err = rename(r->from, n, r->to, n);
		if (err == 0)
			r->moved++;
		else if (err != -ENOENT)
			r->errors++;
		if (!(i & 15))
			cond_resched();
	}
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * Two CPUs rename between the same two directories in opposite
 * directions: lock_rename's order keeps them from deadlocking, and every
 * file ends up in exactly one of the two.
 */
KTEST(nsops, renames_race_across_cpus, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *root = m.root();
	KT_ASSERT(t, mkdir(root, "x") == 0 && mkdir(root, "y") == 0);
	struct dentry *x = get(root, "x"), *y = get(root, "y");
	KT_ASSERT(t, create(x, "n0") == 0 && create(x, "n1") == 0 && create(y, "n2") == 0);

	static racer r1, r2;
	r1 = { x, y, 0, 0 };
	r2 = { y, x, 0, 0 };
	struct task_struct *k1 = ktest_kthread_on(race_renames, &r1, 0, "rename-xy");
	struct task_struct *k2 = ktest_kthread_on(race_renames, &r2, 1, "rename-yx");
	KT_ASSERT(t, !IS_ERR(k1) && !IS_ERR(k2));
	KT_EXPECT(t, ktest_wait_asleep(k1, TASK_INTERRUPTIBLE) && ktest_wait_asleep(k2, TASK_INTERRUPTIBLE));
	(void)kthread_stop(k1);
	(void)kthread_stop(k2);

	KT_EXPECT_EQ(t, r1.errors + r2.errors, 0);
	KT_EXPECT(t, r1.moved > 0 && r2.moved > 0);
	const char *names[] = { "n0", "n1", "n2" };
	for (const char *n : names)
		KT_EXPECT(t, (inode_of(x, n) != nullptr) != (inode_of(y, n) != nullptr));
	dput(x);
	dput(y);
}

/*
 * The calls, through user names, on the test file system as the task's
 * root, with a second mount of the same file system reached through a
 * descriptor.
 */
#include "walk_test_fs.h"

#include <vexor/cpumask.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <uapi/fcntl.h>
#include <asm/ktest_user_window.h>

namespace {

enum call_op { MKDIR, MKNOD, SYMLINK, UNLINK, UNLINKAT, RMDIR, LINK, LINKAT, RENAME2 };

struct call_row {
	const char *what;
	call_op op;
	const char *a, *b;	/* names; SYMLINK: a is the text */
	unsigned int arg;	/* mode or flags */
	int dfd;		/* 1: the names after the first are relative to the other mount */
	long want;
};

constexpr call_row call_rows[] = {
	{ "mkdir with a trailing slash", MKDIR, "d/", nullptr, 0755, 0, 0 },
	{ "mkdir of an existing name", MKDIR, "d", nullptr, 0755, 0, -EEXIST },
	{ "mkdir of .", MKDIR, "d/.", nullptr, 0755, 0, -EEXIST },
	{ "mkdir of ..", MKDIR, "d/..", nullptr, 0755, 0, -EEXIST },
	{ "mknod of type 0", MKNOD, "f", nullptr, 0644, 0, 0 },
	{ "mknod with a trailing slash", MKNOD, "g/", nullptr, S_IFREG | 0644, 0, -ENOENT },
	{ "symlink with a trailing slash", SYMLINK, "f", "l/", 0, 0, -ENOENT },
	{ "mknod of a directory", MKNOD, "x", nullptr, S_IFDIR | 0755, 0, -EPERM },
	{ "mknod of no known type", MKNOD, "x", nullptr, 0150000, 0, -EINVAL },
	{ "mknod in a missing directory", MKNOD, "nodir/x", nullptr, S_IFIFO | 0644, 0, -ENOENT },
	{ "symlink", SYMLINK, "f", "l", 0, 0, 0 },
	{ "unlink of a directory", UNLINK, "d", nullptr, 0, 0, -EISDIR },
	{ "unlink of a file named with a slash", UNLINK, "f/", nullptr, 0, 0, -ENOTDIR },
	{ "unlink of a missing name with a slash", UNLINK, "nothing/", nullptr, 0, 0, -ENOENT },
	{ "unlinkat with an unknown flag", UNLINKAT, "f", nullptr, 0x100, 0, -EINVAL },
	{ "rmdir of .", RMDIR, "d/.", nullptr, 0, 0, -EINVAL },
	{ "rmdir of ..", RMDIR, "d/..", nullptr, 0, 0, -ENOTEMPTY },
	{ "rmdir of the root", RMDIR, "/", nullptr, 0, 0, -EBUSY },
	{ "rmdir of a file", RMDIR, "f", nullptr, 0, 0, -ENOTDIR },
	{ "rmdir of a missing name", RMDIR, "nothing", nullptr, 0, 0, -ENOENT },
	{ "mkdir below", MKDIR, "d/e", nullptr, 0755, 0, 0 },
	{ "mkdir further below", MKDIR, "d/e/q", nullptr, 0755, 0, 0 },
	{ "a directory into its own subtree", RENAME2, "d", "d/e/d", 0, 0, -EINVAL },
	{ "a directory onto its ancestor", RENAME2, "d/e/q", "d", 0, 0, -ENOTEMPTY },
	{ "no-replace onto an existing name", RENAME2, "f", "l", RENAME_NOREPLACE, 0, -EEXIST },
	{ "exchange with no-replace", RENAME2, "f", "l", RENAME_EXCHANGE | RENAME_NOREPLACE, 0, -EINVAL },
	{ "an unknown rename flag", RENAME2, "f", "l", 0x8, 0, -EINVAL },
	{ "exchange with a missing name", RENAME2, "f", "nothing", RENAME_EXCHANGE, 0, -ENOENT },
	{ "a file renamed with a trailing slash", RENAME2, "f/", "f2", 0, 0, -ENOTDIR },
	{ "rename of .", RENAME2, "d/.", "x", 0, 0, -EBUSY },
	{ "rename onto ..", RENAME2, "f", "d/..", RENAME_NOREPLACE, 0, -EEXIST },
	{ "exchange", RENAME2, "f", "l", RENAME_EXCHANGE, 0, 0 },
	{ "a hard link", LINK, "l", "h", 0, 0, 0 },
	{ "a hard link of a directory", LINK, "d", "dd", 0, 0, -EPERM },
	{ "linkat with an unknown flag", LINKAT, "l", "h2", 0x1, 0, -EINVAL },
	{ "rename across mounts", RENAME2, "h", "h3", 0, 1, -EXDEV },
	{ "link across mounts", LINKAT, "h", "h3", 0, 1, -EXDEV },
	{ "rename of the root", RENAME2, "/", "h4", 0, 0, -EBUSY },
	{ "rmdir through unlinkat", UNLINKAT, "d/e/q", nullptr, AT_REMOVEDIR, 0, 0 },
	{ "unlink", UNLINK, "h", nullptr, 0, 0, 0 },
};

/* User copies of names, laid out one after another in a mapped block. */
u8 name_block[8192] __aligned(8192);

struct name_pool {
	size_t used = 0;
	unsigned long put(const char *s)
	{
		size_t n = strlen(s) + 1;
		BUG_ON(used + n > 1024);
		memcpy(name_block + used, s, n);
		unsigned long u = ktest_user_window::user_addr(name_block + used);
		used += n;
		return u;
	}
};

long run_call(const call_row &r, int other_fd)
{
	name_pool names;
	unsigned long a = names.put(r.a);
	unsigned long b = r.b ? names.put(r.b) : 0;
	int bdfd = r.dfd ? other_fd : AT_FDCWD;
	switch (r.op) {
	case MKDIR:
		return sys_mkdir(a, r.arg);
	case MKNOD:
		return sys_mknod(a, r.arg, 0);
	case SYMLINK:
		return sys_symlink(a, b);
	case UNLINK:
		return sys_unlink(a);
	case UNLINKAT:
		return sys_unlinkat(AT_FDCWD, a, (int)r.arg);
	case RMDIR:
		return sys_rmdir(a);
	case LINK:
		return sys_link(a, b);
	case LINKAT:
		return sys_linkat(AT_FDCWD, a, bdfd, b, (int)r.arg);
	case RENAME2:
		return sys_renameat2(AT_FDCWD, a, bdfd, b, r.arg);
	}
	return -ENOSYS;
}

/* The other CPU is held first: its TLB writes could take the window's wired entries away. */
struct held_window {
	bool held;
	held_window() : held(cpu_online(1) && ktest_hold_cpu(1)) {}
	~held_window()
	{
		if (held)
			(void)ktest_release_cpu();
	}
};

} // namespace

KTEST(nsops, calls_through_user_names, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	/* A second mount of the same file system: its teardown drops the active reference taken here. */
	atomic_inc(&m.sb()->s_active);
	struct vfsmount *other = vfs_create_mount(dget(m.root()), 0, "nsops-other");
	KT_ASSERT(t, !IS_ERR(other));
	struct path op = { .mnt = other, .dentry = m.root() };
	path_get(&op);
	struct file *dir = alloc_file(&op, FM_READ, &simple_dir_operations);
	KT_ASSERT(t, !IS_ERR(dir));
	int ofd = get_unused_fd_flags(0);
	KT_ASSERT(t, ofd >= 0);
	fd_install((unsigned int)ofd, dir);

	struct path top = { .mnt = m.mnt(), .dentry = m.root() };
	long got[sizeof(call_rows) / sizeof(call_rows[0])];
	umode_t f_mode = 0, l_mode = 0;
	{
		walk_test::fs_context ctx(top, top);
		held_window hold;
		ktest_user_window w(name_block, 1024);
		for (size_t i = 0; i < sizeof(call_rows) / sizeof(call_rows[0]); i++)
			got[i] = run_call(call_rows[i], ofd);
		struct inode *f = inode_of(m.root(), "f"), *l = inode_of(m.root(), "l");
		f_mode = f ? f->i_mode : 0;
		l_mode = l ? l->i_mode : 0;
	}
	for (size_t i = 0; i < sizeof(call_rows) / sizeof(call_rows[0]); i++) {
		if (got[i] != call_rows[i].want)
			pr_err("calls_through_user_names: %s: %ld, expected %ld\n", call_rows[i].what, got[i],
			       call_rows[i].want);
		KT_EXPECT_EQ(t, got[i], call_rows[i].want);
	}
	/* The exchange swapped the regular file and the link. */
	KT_EXPECT(t, S_ISLNK(f_mode) && S_ISREG(l_mode));
	KT_EXPECT(t, inode_of(m.root(), "d") && !inode_of(m.root(), "h"));

	(void)__close_fd(current->files, (unsigned int)ofd);
	flush_delayed_fput();
	mntput(other);
}

namespace {

struct hardlink_case {
	const char *what;
	int protect;
	umode_t mode;
	int cap;
	long want;
};

/* The file belongs to 5; the caller is 6. */
constexpr hardlink_case hardlink_cases[] = {
	{ "protected, a file the caller cannot write", 1, 0644, -1, -EPERM },
	{ "protected, a file the caller may read and write", 1, 0666, -1, 0 },
	{ "protected, set-user-ID", 1, S_ISUID | 0666, -1, -EPERM },
	{ "protected, set-group-ID with group execute", 1, S_ISGID | 0676, -1, -EPERM },
	{ "protected, the caller has CAP_FOWNER", 1, 0600, CAP_FOWNER, 0 },
	{ "unprotected", 0, 0600, -1, 0 },
};

} // namespace

/* fs.protected_hardlinks decides who may link someone else's file; a whiteout needs CAP_MKNOD. */
KTEST(nsops, protected_hardlinks_and_whiteout, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *root = m.root();
	root->d_inode->i_mode = S_IFDIR | 0777;
	KT_ASSERT(t, create(root, "p") == 0);
	struct inode *p = inode_of(root, "p");
	p->i_uid = 5;
	p->i_gid = 5;
	struct path top = { .mnt = m.mnt(), .dentry = root };
	int saved = sysctl_protected_hardlinks;

	long got[sizeof(hardlink_cases) / sizeof(hardlink_cases[0])];
	long whiteout;
	{
		walk_test::fs_context ctx(top, top);
		held_window hold;
		ktest_user_window w(name_block, 1024);
		for (size_t i = 0; i < sizeof(hardlink_cases) / sizeof(hardlink_cases[0]); i++) {
			const auto &c = hardlink_cases[i];
			p->i_mode = (u16)(S_IFREG | c.mode);
			sysctl_protected_hardlinks = c.protect;
			{
				vfs_test_creds as(6, 6, vfs_test_caps(c.cap));
				got[i] = run_call({ c.what, LINK, "p", "q", 0, 0, 0 }, AT_FDCWD);
			}
			if (got[i] == 0)
				(void)run_call({ "", UNLINK, "q", nullptr, 0, 0, 0 }, AT_FDCWD);
		}
		sysctl_protected_hardlinks = saved;
		vfs_test_creds nocap(0, 0, vfs_test_caps(CAP_DAC_OVERRIDE));
		whiteout = run_call({ "", RENAME2, "p", "q", RENAME_WHITEOUT, 0, 0 }, AT_FDCWD);
	}
	for (size_t i = 0; i < sizeof(hardlink_cases) / sizeof(hardlink_cases[0]); i++) {
		if (got[i] != hardlink_cases[i].want)
			pr_err("protected_hardlinks: %s: %ld, expected %ld\n", hardlink_cases[i].what, got[i],
			       hardlink_cases[i].want);
		KT_EXPECT_EQ(t, got[i], hardlink_cases[i].want);
	}
	KT_EXPECT_EQ(t, whiteout, (long)-EPERM);
	KT_EXPECT_EQ(t, p->i_nlink, 1u);
}

/* kern_path_locked: the last entry with its parent locked, or an error with nothing held. */
KTEST(nsops, kern_path_locked_rows, KTEST_STAGE_LATE)
	__no_thread_safety_because("checks the parent lock kern_path_locked leaves held")
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *root = m.root();
	KT_ASSERT(t, mkdir(root, "a") == 0);
	struct dentry *a = get(root, "a");
	KT_ASSERT(t, create(a, "b") == 0);
	struct path top = { .mnt = m.mnt(), .dentry = root };
	walk_test::fs_context ctx(top, top);

	struct path p;
	struct dentry *d = kern_path_locked("a/b", &p);
	KT_ASSERT(t, !IS_ERR(d));
	KT_EXPECT(t, p.dentry == a && d->d_inode && mutex_is_locked(&a->d_inode->i_mutex));
	KT_EXPECT_EQ(t, vfs_unlink(a->d_inode, d, nullptr), 0);
	mutex_unlock(&p.dentry->d_inode->i_mutex);
	dput(d);
	path_put(&p);
	KT_EXPECT(t, !inode_of(a, "b"));

	d = kern_path_locked("a/missing", &p);
	KT_ASSERT(t, !IS_ERR(d));
	KT_EXPECT(t, !d->d_inode);
	mutex_unlock(&p.dentry->d_inode->i_mutex);
	dput(d);
	path_put(&p);

	KT_EXPECT_EQ(t, PTR_ERR(kern_path_locked("a/..", &p)), -EINVAL);
	KT_EXPECT_EQ(t, PTR_ERR(kern_path_locked("nodir/x", &p)), -ENOENT);
	KT_EXPECT(t, !mutex_is_locked(&a->d_inode->i_mutex) && !mutex_is_locked(&root->d_inode->i_mutex));
	dput(a);
}

namespace {

const char *counted_follow(struct dentry *, void **cookie)
{
	*cookie = const_cast<char *>("from-follow");
	return "from-follow";
}

int put_links;
void counted_put(struct inode *, void *cookie)
{
	if (cookie && !strcmp(static_cast<const char *>(cookie), "from-follow"))
		put_links++;
}

constexpr struct inode_operations follow_link_iops = {
	.follow_link = counted_follow,
	.put_link = counted_put,
};

} // namespace

/*
 * readlink copies at most the buffer's length and no NUL, from the text
 * in memory or from follow_link (whose cookie goes back to put_link);
 * a buffer that faults is EFAULT.
 */
KTEST(nsops, readlink_copies_without_nul, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *root = m.root();
	KT_ASSERT(t, create(root, "l") == 0 && create(root, "k") == 0);
	struct dentry *l = get(root, "l"), *k = get(root, "k");
	l->d_inode->i_mode = S_IFLNK | 0777;
	l->d_inode->i_special = const_cast<char *>("target-text");
	k->d_inode->i_mode = S_IFLNK | 0777;
	k->d_inode->i_op = &follow_link_iops;

	int whole, cut, followed, fault;
	char copy1[16], copy2[16];
	{
		held_window hold;
		ktest_user_window w(name_block, 1024);
		unsigned long u = ktest_user_window::user_addr(name_block);
		memset(name_block, '#', 32);
		whole = generic_readlink(l, user_ptr<char>(u), 32);
		memcpy(copy1, name_block, sizeof(copy1));
		memset(name_block, '#', 32);
		cut = generic_readlink(l, user_ptr<char>(u), 6);
		memcpy(copy2, name_block, sizeof(copy2));
		put_links = 0;
		followed = generic_readlink(k, user_ptr<char>(u), 32);
		fault = readlink_copy(user_ptr<char>(0x7ff00000), 4, "text");
	}
	KT_EXPECT_EQ(t, whole, 11);
	KT_EXPECT(t, !memcmp(copy1, "target-text#", 12));
	KT_EXPECT_EQ(t, cut, 6);
	KT_EXPECT(t, !memcmp(copy2, "target#", 7));
	KT_EXPECT_EQ(t, followed, 11);
	KT_EXPECT_EQ(t, put_links, 1);
	KT_EXPECT_EQ(t, fault, -EFAULT);
	KT_EXPECT_EQ(t, readlink_copy(user_ptr<char>(0), 4, ERR_PTR<char>(-ENOENT)), -ENOENT);

	l->d_inode->i_special = nullptr;
	dput(l);
	dput(k);
}
