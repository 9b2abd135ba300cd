/*
 * Tests of the path walk over a test file system with a second instance
 * mounted on one of its directories: a table of names (dots, slashes,
 * trailing slashes, links absolute and relative, in memory and through
 * follow_link, the link limit, mount crossings both ways, name-length
 * limits), walks relative to descriptors, a changed root, search
 * permission, the fall-back from the lockless walk when a directory
 * moves under it, the revalidating retry after a stale entry, and the
 * parent, create and one-component lookups the name-space calls use.
 */
#include "walk_test_fs.h"

#include <vexor/cred.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/slab.h>
#include <uapi/fcntl.h>
#include "vfs_test_fixture.h"

using namespace walk_test;

namespace {

/* The tree every walk test starts from; dentries are the tree's (pinned), not referenced here. */
struct tree {
	instance a, b;
	struct dentry *root, *broot, *d1, *f, *sub, *file, *abs, *rel, *dirlink, *slashlink, *loop, *nosearch,
		*hidden, *mnt, *inb, *chain1;
	char chain_text[MAXSYMLINKS + 1][8];

	bool build()
	{
		if (!a.ok() || !b.ok() || !a.make_ns())
			return false;
		root = a.root();
		broot = b.root();
		d1 = add(root, "d1", S_IFDIR | 0755);
		if (!d1)
			return false;
		f = add(d1, "f", S_IFREG | 0644);
		sub = add(d1, "sub", S_IFDIR | 0755);
		file = add(root, "file", S_IFREG | 0644);
		abs = add_link(root, "abs", "/d1/f");
		rel = add_link(root, "rel", "d1//f", true);
		dirlink = add_link(root, "dirlink", "d1");
		slashlink = add_link(root, "slashlink", "/");
		loop = add_link(root, "loop", "loop");
		add_link(root, "dangling", "nothing");
		add_link(root, "uplink", "../file");
		nosearch = add(root, "nosearch", S_IFDIR | 0700);
		if (!nosearch)
			return false;
		hidden = add(nosearch, "x", S_IFREG | 0644);
		mnt = add(root, "mnt", S_IFDIR | 0755);
		inb = add(broot, "inb", S_IFREG | 0644);
		add_link(d1, "tomnt", "../mnt");
		/* chain0 -> chain1 -> ... -> chain40 -> file: 41 links from chain0, 40 from chain1. */
		for (int i = MAXSYMLINKS; i >= 0; i--) {
			char name[8];
			snprintf(name, sizeof(name), "chain%d", i);
			if (i == MAXSYMLINKS)
				strcpy(chain_text[i], "file");
			else
				snprintf(chain_text[i], sizeof(chain_text[i]), "chain%d", i + 1);
			struct dentry *c = add_link(root, name, chain_text[i], i % 2);
			if (!c)
				return false;
			if (i == 1)
				chain1 = c;
		}
		return f && sub && file && abs && rel && dirlink && slashlink && loop && hidden && mnt && inb;
	}
};

struct walk_row {
	const char *name;
	unsigned int flags;
	int err;
	struct dentry *tree::*want;	/* the dentry reached */
	bool on_b;			/* ... through the mount of b */
};

/* Walks each row from the task's root and working directory and checks where it ends. */
void check_rows(struct ktest *t, const tree &tr, const walk_row *rows, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		const walk_row &row = rows[i];
		struct path p = {};
		int err = kern_path(row.name, row.flags, &p);
		if (err != row.err) {
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" flags 0x%x: %d, expected %d", row.name, row.flags, err,
				   row.err);
			if (!err)
				path_put(&p);
			continue;
		}
		if (err)
			continue;
		if (p.dentry != tr.*row.want || p.mnt != (row.on_b ? tr.b.mnt() : tr.a.mnt()))
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" flags 0x%x: reached %s on the %s mount", row.name,
				   row.flags, p.dentry->d_name.name, p.mnt == tr.b.mnt() ? "second" : "first");
		path_put(&p);
	}
}

/* A path of exactly len characters that names "file": "./" repeated, then the name. */
char *long_path(size_t len)
{
	char *s = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!s)
		return nullptr;
	size_t body = len - 4;
	for (size_t i = 0; i < body; i++)
		s[i] = (i % 2) ? '/' : '.';
	if (body % 2)
		s[body - 1] = '/';	/* "././/file" still walks the same */
	memcpy(s + body, "file", 5);
	return s;
}

} // namespace

/*
 * The table of walks from the root of the first instance, whose
 * directory "mnt" has the second instance on it: "." and ".." and
 * repeated slashes; a trailing slash, which asks for a directory and
 * follows a link; ENOTDIR for a file in the middle and ENOENT for a
 * missing name; links absolute and relative, with text in memory and
 * through follow_link, not followed at the end without LK_FOLLOW but
 * always in the middle; loops, dangling links, a link to "/"; the limit
 * of 40 links; ".." at the task's root and across the mount both ways; a
 * link to the mount point.
 */
KTEST(walk, table_of_walks, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.build());
	graft g(tr.a, tr.mnt, tr.b);
	KT_ASSERT(t, g.err() == 0);
	fs_context ctx(tr.a.path(), tr.a.path());

	static constexpr walk_row rows[] = {
		{ "/", 0, 0, &tree::root, false },
		{ ".", 0, 0, &tree::root, false },
		{ "..", 0, 0, &tree::root, false },
		{ "/..", 0, 0, &tree::root, false },
		{ "/../../d1/../d1", 0, 0, &tree::d1, false },
		{ "//d1///f", 0, 0, &tree::f, false },
		{ "d1/./f", 0, 0, &tree::f, false },
		{ "d1/sub/../f", 0, 0, &tree::f, false },
		{ "d1/", 0, 0, &tree::d1, false },
		{ "d1/f/", 0, -ENOTDIR, nullptr, false },
		{ "d1/f/.", 0, -ENOTDIR, nullptr, false },
		{ "file/x", 0, -ENOTDIR, nullptr, false },
		{ "d1", LK_DIRECTORY, 0, &tree::d1, false },
		{ "file", LK_DIRECTORY, -ENOTDIR, nullptr, false },
		{ "missing", 0, -ENOENT, nullptr, false },
		{ "missing/x", 0, -ENOENT, nullptr, false },
		{ "d1/missing/", 0, -ENOENT, nullptr, false },
		{ "abs", 0, 0, &tree::abs, false },
		{ "abs", LK_FOLLOW, 0, &tree::f, false },
		{ "rel", LK_FOLLOW, 0, &tree::f, false },
		{ "rel", 0, 0, &tree::rel, false },
		{ "dirlink/f", 0, 0, &tree::f, false },
		{ "dirlink/", 0, 0, &tree::d1, false },
		{ "dirlink", 0, 0, &tree::dirlink, false },
		{ "dirlink", LK_DIRECTORY, -ENOTDIR, nullptr, false },
		{ "dirlink", LK_FOLLOW | LK_DIRECTORY, 0, &tree::d1, false },
		{ "abs/", 0, -ENOTDIR, nullptr, false },
		{ "slashlink", LK_FOLLOW, 0, &tree::root, false },
		{ "slashlink/d1/sub/../../file", 0, 0, &tree::file, false },
		{ "uplink", LK_FOLLOW, 0, &tree::file, false },
		{ "loop", LK_FOLLOW, -ELOOP, nullptr, false },
		{ "loop/x", 0, -ELOOP, nullptr, false },
		{ "loop", 0, 0, &tree::loop, false },
		{ "dangling", LK_FOLLOW, -ENOENT, nullptr, false },
		{ "chain1", LK_FOLLOW, 0, &tree::file, false },
		{ "chain0", LK_FOLLOW, -ELOOP, nullptr, false },
		{ "chain1", 0, 0, &tree::chain1, false },
		{ "mnt", 0, 0, &tree::broot, true },
		{ "mnt/", 0, 0, &tree::broot, true },
		{ "mnt/inb", 0, 0, &tree::inb, true },
		{ "mnt/..", 0, 0, &tree::root, false },
		{ "mnt/../d1/f", 0, 0, &tree::f, false },
		{ "mnt/./../mnt/inb", 0, 0, &tree::inb, true },
		{ "d1/tomnt", LK_FOLLOW, 0, &tree::broot, true },
		{ "d1/tomnt/inb", 0, 0, &tree::inb, true },
	};
	check_rows(t, tr, rows, sizeof(rows) / sizeof(rows[0]));
}

/*
 * Length limits: a 255-byte component is looked up (and missing), 256
 * bytes are refused by the file system's lookup; a 4095-character path
 * walks, 4096 is too long to copy.
 */
KTEST(walk, name_length_limits, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.build());
	fs_context ctx(tr.a.path(), tr.a.path());

	char comp[258];
	struct path p;
	memset(comp, 'n', sizeof(comp));
	comp[255] = 0;
	KT_EXPECT_EQ(t, kern_path(comp, 0, &p), -ENOENT);
	comp[255] = 'n';
	comp[256] = 0;
	KT_EXPECT_EQ(t, kern_path(comp, 0, &p), -ENAMETOOLONG);

	char *s = long_path(4095);
	KT_ASSERT(t, s != nullptr);
	KT_EXPECT_EQ(t, strlen(s), 4095u);
	int err = kern_path(s, 0, &p);
	KT_EXPECT_EQ(t, err, 0);
	if (!err) {
		KT_EXPECT(t, p.dentry == tr.file);
		path_put(&p);
	}
	kfree(s);
	s = long_path(4096);
	KT_ASSERT(t, s != nullptr);
	KT_EXPECT_EQ(t, kern_path(s, 0, &p), -ENAMETOOLONG);
	kfree(s);
}

/*
 * A changed root: "/" and ".." stay inside it, absolute links resolve
 * against it, and the mount below it is still crossed; a walk given its
 * own root (vfs_path_lookup) cannot climb above it either.
 */
KTEST(walk, dotdot_at_changed_root, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.build());
	graft g(tr.a, tr.mnt, tr.b);
	KT_ASSERT(t, g.err() == 0);
	fs_context ctx(tr.a.path(tr.d1), tr.a.path(tr.d1));
	add_link(tr.d1, "absf", "/f");

	static constexpr walk_row rows[] = {
		{ "/", 0, 0, &tree::d1, false },
		{ "..", 0, 0, &tree::d1, false },
		{ "/../../f", 0, 0, &tree::f, false },
		{ "sub/../../sub", 0, 0, &tree::sub, false },
		{ "absf", LK_FOLLOW, 0, &tree::f, false },
		{ "/file", 0, -ENOENT, nullptr, false },
		/* "../mnt" from the root is "mnt" inside it, which is missing. */
		{ "tomnt", LK_FOLLOW, -ENOENT, nullptr, false },
	};
	check_rows(t, tr, rows, sizeof(rows) / sizeof(rows[0]));

	struct path p;
	KT_EXPECT_EQ(t, vfs_path_lookup(tr.b.root(), tr.b.mnt(), "../../inb", 0, &p), 0);
	KT_EXPECT(t, p.dentry == tr.inb && p.mnt == tr.b.mnt());
	path_put(&p);
	KT_EXPECT_EQ(t, vfs_path_lookup(tr.d1, tr.a.mnt(), "/f", 0, &p), 0);
	KT_EXPECT(t, p.dentry == tr.f);
	path_put(&p);
}

/*
 * Walks relative to a descriptor: a directory's, AT_FDCWD, a file's
 * (ENOTDIR for a name, the file itself for an empty name), a closed one
 * (EBADF).
 */
KTEST(walk, relative_to_descriptors, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.build());
	fs_context ctx(tr.a.path(), tr.a.path(tr.sub));

	struct path dp = tr.a.path(tr.d1), fp = tr.a.path(tr.file);
	path_get(&dp);
	path_get(&fp);
	struct file *dir = alloc_file(&dp, FM_READ, &simple_dir_operations);
	struct file *file = alloc_file(&fp, FM_READ, &file_fops);
	KT_ASSERT(t, !IS_ERR(dir) && !IS_ERR(file));
	int dfd = get_unused_fd_flags(0);
	int ffd = get_unused_fd_flags(0);
	KT_ASSERT(t, dfd >= 0 && ffd >= 0);
	fd_install((unsigned int)dfd, dir);
	fd_install((unsigned int)ffd, file);

	struct path p;
	KT_EXPECT_EQ(t, filename_lookup(dfd, getname_kernel("f"), 0, &p, nullptr), 0);
	KT_EXPECT(t, p.dentry == tr.f);
	path_put(&p);
	KT_EXPECT_EQ(t, filename_lookup(dfd, getname_kernel("/file"), 0, &p, nullptr), 0);
	KT_EXPECT(t, p.dentry == tr.file);
	path_put(&p);
	KT_EXPECT_EQ(t, filename_lookup(AT_FDCWD, getname_kernel(".."), 0, &p, nullptr), 0);
	KT_EXPECT(t, p.dentry == tr.d1);
	path_put(&p);
	KT_EXPECT_EQ(t, filename_lookup(ffd, getname_kernel("x"), 0, &p, nullptr), -ENOTDIR);
	KT_EXPECT_EQ(t, filename_lookup(ffd, getname_kernel(""), LK_EMPTY, &p, nullptr), 0);
	KT_EXPECT(t, p.dentry == tr.file);
	path_put(&p);

	KT_EXPECT_EQ(t, sys_close((unsigned int)ffd), 0);
	KT_EXPECT_EQ(t, filename_lookup(ffd, getname_kernel("x"), 0, &p, nullptr), -EBADF);
	KT_EXPECT_EQ(t, sys_close((unsigned int)dfd), 0);
}

/*
 * Search permission on every directory passed: another user without the
 * search bit gets EACCES, in the middle and at a parent lookup; with
 * CAP_DAC_READ_SEARCH the walk passes.
 */
KTEST(walk, search_permission, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.build());
	fs_context ctx(tr.a.path(), tr.a.path());
	struct path p;
	{
		vfs_test_creds who(1000, 1000, vfs_test_caps());
		KT_ASSERT(t, who.ok());
		KT_EXPECT_EQ(t, kern_path("nosearch/x", 0, &p), -EACCES);
		KT_EXPECT_EQ(t, kern_path("nosearch", 0, &p), 0);	/* the directory itself needs no search */
		path_put(&p);
		struct hashed_name last;
		int type;
		struct filename *n = filename_parentat(AT_FDCWD, getname_kernel("nosearch/x/y"), 0, &p, &last, &type);
		KT_EXPECT(t, IS_ERR(n) && PTR_ERR(n) == -EACCES);
	}
	{
		vfs_test_creds who(1000, 1000, vfs_test_caps(CAP_DAC_READ_SEARCH));
		KT_ASSERT(t, who.ok());
		KT_EXPECT_EQ(t, kern_path("nosearch/x", 0, &p), 0);
		KT_EXPECT(t, p.dentry == tr.hidden);
		path_put(&p);
	}
}

namespace {

/*
 * A directory whose permission check, in the lockless walk, first moves
 * the directory's dentry the way a rename does (its sequence count
 * advances), and records the masks and reference counts it saw.
 */
struct moving {
	struct dentry *dir;
	int lockless_calls, locked_calls;
	unsigned int count_lockless;
	bool bump;
};
constinit moving mv = {};

int moving_permission(struct inode *inode, int mask)
{
	if (mask & PERM_NOT_BLOCK) {
		mv.lockless_calls++;
		mv.count_lockless = d_count(mv.dir);
		if (mv.bump) {
			raw_spin_lock(&mv.dir->d_lockref.lock);
			write_seqcount_begin(&mv.dir->d_seq);
			write_seqcount_end(&mv.dir->d_seq);
			raw_spin_unlock(&mv.dir->d_lockref.lock);
		}
	} else {
		mv.locked_calls++;
	}
	return generic_permission(inode, mask & ~PERM_NOT_BLOCK);
}

constexpr struct inode_operations moving_iops = {
	.lookup = simple_lookup,
	.permission = moving_permission,
};

} // namespace

/*
 * A walk through cached entries runs lockless and holds no reference on
 * the directories it passes; when a directory's dentry moves under the
 * lockless walk (a rename), the walk starts again with references and
 * still finds the file.
 */
KTEST(walk, lockless_walk_and_fall_back_on_rename, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.build());
	fs_context ctx(tr.a.path(), tr.a.path());
	struct dentry *mdir = add(tr.a.root(), "moving", S_IFDIR | 0755);
	KT_ASSERT(t, mdir != nullptr);
	d_inode(mdir)->i_op = &moving_iops;
	struct dentry *in = add(mdir, "in", S_IFREG | 0644);
	KT_ASSERT(t, in != nullptr);
	unsigned int pinned = d_count(mdir);

	mv = { .dir = mdir, .lockless_calls = 0, .locked_calls = 0, .count_lockless = 0, .bump = false };
	struct path p;
	KT_EXPECT_EQ(t, kern_path("moving/in", 0, &p), 0);
	KT_EXPECT(t, p.dentry == in);
	path_put(&p);
	KT_EXPECT_EQ(t, mv.lockless_calls, 1);
	KT_EXPECT_EQ(t, mv.locked_calls, 0);
	KT_EXPECT_EQ(t, mv.count_lockless, pinned);

	mv.bump = true;
	mv.lockless_calls = 0;
	KT_EXPECT_EQ(t, kern_path("moving/in", 0, &p), 0);
	KT_EXPECT(t, p.dentry == in);
	path_put(&p);
	KT_EXPECT_EQ(t, mv.lockless_calls, 1);
	KT_EXPECT_EQ(t, mv.locked_calls, 1);
	KT_EXPECT_EQ(t, d_count(mdir), pinned);
}

namespace {

/* An entry whose revalidation reports it stale until the walk asks with LK_REVAL. */
constinit int stale_calls = 0;
constinit unsigned int stale_last_flags = 0;

int stale_revalidate(struct dentry *, unsigned int flags)
{
	stale_calls++;
	stale_last_flags = flags;
	return (flags & LK_REVAL) ? 1 : -ESTALE;
}

constexpr struct dentry_operations stale_dops = {
	.d_revalidate = stale_revalidate,
};

} // namespace

/* A stale entry reported by the file system makes the walk run once more with LK_REVAL, which then succeeds. */
KTEST(walk, stale_entry_retried_with_revalidation, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.build());
	fs_context ctx(tr.a.path(), tr.a.path());
	struct dentry *st = add(tr.a.root(), "stale", S_IFDIR | 0755, 0, nullptr, false, &stale_dops);
	KT_ASSERT(t, st != nullptr);
	struct dentry *in = add(st, "in", S_IFREG | 0644);
	KT_ASSERT(t, in != nullptr);

	stale_calls = 0;
	struct path p;
	KT_EXPECT_EQ(t, kern_path("stale/in", 0, &p), 0);
	KT_EXPECT(t, p.dentry == in);
	path_put(&p);
	KT_EXPECT(t, stale_calls >= 2);
	KT_EXPECT(t, stale_last_flags & LK_REVAL);
}

/*
 * The lookups of the name-space calls: the parent of a name with the
 * last component and its type, a dentry to create (EEXIST for an existing
 * name, ENOENT for "name/" unless a directory is made), and one
 * component below a locked directory, which refuses ".", ".." and names
 * with "/".
 */
KTEST(walk, parent_create_and_one_component_lookups, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.build());
	fs_context ctx(tr.a.path(), tr.a.path());

	struct path parent;
	struct hashed_name last;
	int type = -1;
	struct filename *n = filename_parentat(AT_FDCWD, getname_kernel("dirlink/newname"), 0, &parent, &last, &type);
	KT_ASSERT(t, !IS_ERR(n));
	KT_EXPECT(t, parent.dentry == tr.d1 && type == COMP_NORMAL);
	KT_EXPECT(t, last.len == 7 && !memcmp(last.name, "newname", 7));
	path_put(&parent);
	putname(n);
	n = filename_parentat(AT_FDCWD, getname_kernel("d1/.."), 0, &parent, &last, &type);
	KT_ASSERT(t, !IS_ERR(n));
	KT_EXPECT(t, parent.dentry == tr.d1 && type == COMP_DOTDOT);
	path_put(&parent);
	putname(n);
	n = filename_parentat(AT_FDCWD, getname_kernel("missing/x"), 0, &parent, &last, &type);
	KT_EXPECT(t, IS_ERR(n) && PTR_ERR(n) == -ENOENT);

	struct path p;
	struct dentry *d = kern_path_create(AT_FDCWD, "d1/new", &p, 0);
	KT_ASSERT(t, !IS_ERR(d));
	KT_EXPECT(t, p.dentry == tr.d1 && !d_inode(d));
	done_path_create(&p, d);
	const struct {
		const char *name;
		unsigned int flags;
		int err;
	} create_rows[] = {
		{ "d1/f", 0, -EEXIST },
		{ "d1/newdir/", 0, -ENOENT },
		{ "d1/..", 0, -EEXIST },
		{ "missing/x", 0, -ENOENT },
	};
	for (const auto &row : create_rows) {
		d = kern_path_create(AT_FDCWD, row.name, &p, row.flags);
		KT_EXPECT(t, IS_ERR(d) && PTR_ERR(d) == row.err);
		if (!IS_ERR(d))
			done_path_create(&p, d);
	}
	d = kern_path_create(AT_FDCWD, "d1/newdir/", &p, LK_DIRECTORY);
	KT_EXPECT(t, !IS_ERR(d));
	if (!IS_ERR(d))
		done_path_create(&p, d);

	struct inode *dir = d_inode(tr.d1);
	mutex_lock(&dir->i_mutex);
	d = lookup_one_len("f", tr.d1, 1);
	KT_EXPECT(t, d == tr.f);
	if (!IS_ERR(d))
		dput(d);
	d = lookup_one_len("nothing", tr.d1, 7);
	KT_EXPECT(t, !IS_ERR(d) && !d_inode(d));
	if (!IS_ERR(d))
		dput(d);
	const char *bad[] = { "", ".", "..", "a/b" };
	for (const char *name : bad) {
		d = lookup_one_len(name, tr.d1, (int)strlen(name));
		KT_EXPECT(t, IS_ERR(d) && PTR_ERR(d) == -EACCES);
	}
	mutex_unlock(&dir->i_mutex);
	d = lookup_one_len_unlocked("sub", tr.d1, 3);
	KT_EXPECT(t, d == tr.sub);
	if (!IS_ERR(d))
		dput(d);
}

/*
 * The mount crossings by hand: follow_down_one onto the mount, follow_up
 * back to its mount point; the mount-point lookup of an unmount ends on
 * the top of the stack at the last component, through a link only with
 * LK_FOLLOW.
 */
KTEST(walk, follow_up_and_down, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.build());
	graft g(tr.a, tr.mnt, tr.b);
	KT_ASSERT(t, g.err() == 0);
	fs_context ctx(tr.a.path(), tr.a.path());
	add_link(tr.root, "mntlink", "mnt");

	static constexpr walk_row rows[] = {
		{ "mnt", 0, 0, &tree::broot, true },
		{ "mnt/", 0, 0, &tree::broot, true },
		{ "d1/../mnt", 0, 0, &tree::broot, true },
		{ "mntlink", LK_FOLLOW, 0, &tree::broot, true },
		{ "d1", 0, 0, &tree::d1, false },
		{ "missing", 0, -ENOENT, nullptr, false },
		{ "file/x", 0, -ENOTDIR, nullptr, false },
	};
	for (const auto &row : rows) {
		struct path mp;
		int err = kern_path_mountpoint(AT_FDCWD, row.name, &mp, row.flags);
		if (err != row.err) {
			ktest_fail(t, __FILE__, __LINE__, "mount point \"%s\": %d, expected %d", row.name, err, row.err);
		} else if (!err) {
			if (mp.dentry != tr.*row.want || mp.mnt != (row.on_b ? tr.b.mnt() : tr.a.mnt()))
				ktest_fail(t, __FILE__, __LINE__, "mount point \"%s\": another place", row.name);
		}
		if (!err)
			path_put(&mp);
	}
	struct path lp;
	KT_EXPECT_EQ(t, kern_path_mountpoint(AT_FDCWD, "mntlink", &lp, 0), 0);
	KT_EXPECT(t, lp.mnt == tr.a.mnt() && d_inode(lp.dentry) && S_ISLNK(d_inode(lp.dentry)->i_mode));
	path_put(&lp);

	struct path p = tr.a.path(tr.mnt);
	path_get(&p);
	KT_EXPECT_EQ(t, follow_down_one(&p), 1);
	KT_EXPECT(t, p.mnt == tr.b.mnt() && p.dentry == tr.b.root());
	KT_EXPECT_EQ(t, follow_down_one(&p), 0);
	KT_EXPECT_EQ(t, follow_up(&p), 1);
	KT_EXPECT(t, p.mnt == tr.a.mnt() && p.dentry == tr.mnt);
	KT_EXPECT_EQ(t, follow_down(&p), 0);
	KT_EXPECT(t, p.mnt == tr.b.mnt());
	KT_EXPECT_EQ(t, follow_up(&p), 1);
	path_put(&p);
	p = tr.a.path();
	path_get(&p);
	KT_EXPECT_EQ(t, follow_up(&p), 0);
	path_put(&p);
}

namespace {

/* Directories whose lookup adds nothing: a miss stays a miss, so only the mover changes the names. */
struct dentry *plain_lookup(struct inode *, struct dentry *, unsigned int) { return nullptr; }

constexpr struct inode_operations plain_dir_iops = {
	.lookup = plain_lookup,
};

struct mover {
	struct dentry *sub, *from, *to;
	unsigned int moves;
};

/* Moves "sub" between the two directories as a rename does, until stopped. */
int move_sub(void *arg)
{
	auto *m = static_cast<mover *>(arg);
	while (!kthread_should_stop()) {
		struct dentry *target = d_alloc_name(m->to, "sub");
		if (target) {
			d_add(target, nullptr);
			d_move(m->sub, target);
			dput(target);
			struct dentry *d = m->from;
			m->from = m->to;
			m->to = d;
			__atomic_add_fetch(&m->moves, 1, __ATOMIC_RELAXED);
		}
		cond_resched();
	}
	return 0;
}

} // namespace

/*
 * Walks through a directory that another CPU moves between two parents
 * all the while: each ends where the names were at some moment ("sub/.."
 * in one parent or the other, or a miss), never elsewhere, and leaves no
 * reference behind.
 */
KTEST(walk, walks_race_with_renames_on_the_other_cpu, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.build());
	fs_context ctx(tr.a.path(), tr.a.path());
	struct dentry *p1 = add(tr.root, "p1", S_IFDIR | 0755);
	struct dentry *p2 = add(tr.root, "p2", S_IFDIR | 0755);
	KT_ASSERT(t, p1 && p2);
	d_inode(p1)->i_op = &plain_dir_iops;
	d_inode(p2)->i_op = &plain_dir_iops;
	struct dentry *sub = add(p1, "sub", S_IFDIR | 0755);
	KT_ASSERT(t, sub != nullptr);
	struct dentry *inner = add(sub, "inner", S_IFREG | 0644);
	KT_ASSERT(t, inner != nullptr);
	unsigned int sub_pinned = d_count(sub);

	mover m = { .sub = sub, .from = p1, .to = p2, .moves = 0 };
	struct task_struct *k = kthread_run(move_sub, &m, "walk_mover");
	KT_ASSERT(t, !IS_ERR(k));
	unsigned long end = jiffies + 10 * HZ;
	unsigned int walks = 0, found = 0, bad = 0;
	static const char *const names[] = { "p1/sub/..", "p2/sub/..", "p1/sub/inner", "p2/sub/./inner" };
	while ((walks < 2000 || __atomic_load_n(&m.moves, __ATOMIC_RELAXED) < 200) && time_before(jiffies, end)) {
		unsigned int i = walks++ % 4;
		struct path p;
		int err = kern_path(names[i], 0, &p);
		if (err) {
			if (err != -ENOENT)
				bad++;
			continue;
		}
		found++;
		if (i < 2 ? (p.dentry != p1 && p.dentry != p2) : p.dentry != inner)
			bad++;
		path_put(&p);
	}
	kthread_stop(k);
	KT_EXPECT_EQ(t, bad, 0u);
	KT_EXPECT(t, found > 0);
	KT_EXPECT(t, m.moves > 0);
	KT_EXPECT_EQ(t, d_count(sub), sub_pinned);
}

/*
 * With fs.protected_symlinks set, a link in a sticky world-writable
 * directory is followed only by its owner, or when the directory's owner
 * owns it; in the middle of a name it is followed as ever, and with the
 * setting off everyone follows.
 */
KTEST(walk, protected_symlinks_in_sticky_directories, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.build());
	fs_context ctx(tr.a.path(), tr.a.path());
	struct dentry *tmp = add(tr.root, "tmp", S_IFDIR | S_ISVTX | 0777);
	KT_ASSERT(t, tmp != nullptr);
	struct dentry *theirs = add(tmp, "theirs", S_IFLNK | 0777, 5, "/file");
	struct dentry *dirs = add(tmp, "dirs", S_IFLNK | 0777, 0, "/file");
	KT_ASSERT(t, theirs && dirs);

	struct {
		const char *name;
		kuid_t who;
		int err;
	} rows[] = {
		{ "tmp/theirs", 1000, -EACCES },
		{ "tmp/theirs", 5, 0 },
		{ "tmp/dirs", 1000, 0 },
		/* In the middle the link is followed (no EACCES) and reaches a file, which has no "..". */
		{ "tmp/theirs/../file", 1000, -ENOTDIR },
	};
	sysctl_protected_symlinks = 1;
	for (const auto &row : rows) {
		vfs_test_creds who(row.who, row.who, vfs_test_caps());
		struct path p;
		int err = kern_path(row.name, LK_FOLLOW, &p);
		if (err != row.err)
			ktest_fail(t, __FILE__, __LINE__, "\"%s\" as %u: %d, expected %d", row.name, row.who, err, row.err);
		if (!err) {
			KT_EXPECT(t, p.dentry == tr.file);
			path_put(&p);
		}
	}
	sysctl_protected_symlinks = 0;
	{
		vfs_test_creds who(1000, 1000, vfs_test_caps());
		struct path p;
		int err = kern_path("tmp/theirs", LK_FOLLOW, &p);
		KT_EXPECT_EQ(t, err, 0);
		if (!err)
			path_put(&p);
	}
}

/*
 * A task with no root and no working directory (as before the first
 * mount): absolute and relative names, lockless and with references,
 * and a walk handed an empty root, are refused with ENOENT instead of
 * starting from a dentry that is not there.
 */
KTEST(walk, no_root_or_directory_is_refused, KTEST_STAGE_LATE)
{
	tree tr;
	KT_ASSERT(t, tr.build());
	const struct path none = {};
	fs_context ctx(tr.a.path(), tr.a.path());
	{
		ctx.chroot(none);
		ctx.chdir(none);
		static constexpr struct {
			const char *name;
			unsigned int flags;
		} rows[] = {
			{ "/", 0 }, { "/d1/f", 0 }, { "d1", 0 }, { ".", 0 }, { "..", 0 }, { "/d1", LK_REVAL },
		};
		for (const auto &row : rows) {
			struct path p = {};
			int err = kern_path(row.name, row.flags, &p);
			if (err != -ENOENT) {
				ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, expected -ENOENT", row.name, err);
				if (!err)
					path_put(&p);
			}
		}
		struct path p = {};
		KT_EXPECT_EQ(t, vfs_path_lookup(nullptr, nullptr, "f", 0, &p), -ENOENT);
		/* Only the start is missing: a walk given a root of its own still works. */
		KT_EXPECT_EQ(t, vfs_path_lookup(tr.d1, tr.a.mnt(), "f", 0, &p), 0);
		if (p.dentry) {
			KT_EXPECT(t, p.dentry == tr.f);
			path_put(&p);
		}
	}
	ctx.chroot(tr.a.path());
	ctx.chdir(tr.a.path());
	struct path p = {};
	KT_EXPECT_EQ(t, kern_path("/d1/f", 0, &p), 0);
	if (p.dentry) {
		KT_EXPECT(t, p.dentry == tr.f);
		path_put(&p);
	}
}
