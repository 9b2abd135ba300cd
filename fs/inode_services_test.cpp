/*
 * Tests of the time and privilege services on a mounted file system:
 * the access-time rules with relative access time, modify and change
 * times before a write on writable and read-only mounts, and the
 * set-id bits a write by someone else clears.
 */
#include "namei_ops_test.h"
#include "vfs_test_fixture.h"

#include <vexor/cdev.h>
#include <vexor/file.h>
#include <vexor/ktest.h>
#include <vexor/printk.h>

using namespace nsops_test;

namespace {

struct timespec ago(const struct timespec &now, long seconds) { return { now.tv_sec - seconds, now.tv_nsec }; }

bool same(const struct timespec &a, const struct timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

struct atime_case {
	const char *what;
	int mnt_flags;
	unsigned long sb_flags;
	unsigned int i_flags;
	bool dir;
	long atime_age, mtime_age, ctime_age;	/* seconds before now */
	bool updated;
};

constexpr atime_case atime_cases[] = {
	{ "relatime, accessed after the last change", MNT_RELATIME, 0, 0, false, 10, 20, 20, false },
	{ "relatime, modified at the access", MNT_RELATIME, 0, 0, false, 10, 10, 20, true },
	{ "relatime, changed after the access", MNT_RELATIME, 0, 0, false, 10, 20, 5, true },
	{ "relatime, accessed a day ago", MNT_RELATIME, 0, 0, false, 86400, 90000, 90000, true },
	{ "relatime, accessed a second less than a day ago", MNT_RELATIME, 0, 0, false, 86399, 90000, 90000, false },
	{ "strict access time", 0, 0, 0, false, 10, 20, 20, true },
	{ "no access time on the mount", MNT_NOATIME, 0, 0, false, 10, 5, 5, false },
	{ "no directory access time, a directory", MNT_NODIRATIME, 0, 0, true, 10, 5, 5, false },
	{ "no directory access time, a file", MNT_NODIRATIME, 0, 0, false, 10, 5, 5, true },
	{ "no access time on the super block", 0, MS_NOATIME, 0, false, 10, 5, 5, false },
	{ "read-only super block", 0, MS_RDONLY, 0, false, 10, 5, 5, false },
	{ "no access time on the inode", 0, 0, S_NOATIME, false, 10, 5, 5, false },
};

} // namespace

KTEST(inode_services, atime_rules, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	struct dentry *root = m.root();
	KT_ASSERT(t, create(root, "f") == 0 && mkdir(root, "d") == 0);
	struct dentry *f = get(root, "f"), *d = get(root, "d");
	int mnt0 = m.mnt()->mnt_flags;
	unsigned long sb0 = m.sb()->s_flags;

	for (const auto &c : atime_cases) {
		struct dentry *which = c.dir ? d : f;
		struct inode *inode = which->d_inode;
		struct path p = { .mnt = m.mnt(), .dentry = which };
		m.mnt()->mnt_flags = mnt0 | c.mnt_flags;
		m.sb()->s_flags = sb0 | c.sb_flags;
		inode->i_flags = c.i_flags;
		struct timespec now = current_fs_time(m.sb());
		inode->i_atime = ago(now, c.atime_age);
		inode->i_mtime = ago(now, c.mtime_age);
		inode->i_ctime = ago(now, c.ctime_age);
		struct timespec before = inode->i_atime;
		bool says = atime_needs_update(&p, inode);
		touch_atime(&p);
		bool changed = !same(inode->i_atime, before);
		if (says != c.updated || changed != c.updated)
			pr_err("atime_rules: %s: asked %d, changed %d\n", c.what, says, changed);
		KT_EXPECT_EQ(t, says, c.updated);
		KT_EXPECT_EQ(t, changed, c.updated);
	}
	m.mnt()->mnt_flags = mnt0;
	m.sb()->s_flags = sb0;
	f->d_inode->i_flags = d->d_inode->i_flags = 0;

	/* With relative access time a read after a write updates once, and the next read does not. */
	m.mnt()->mnt_flags = mnt0 | MNT_RELATIME;
	struct inode *inode = f->d_inode;
	struct path p = { .mnt = m.mnt(), .dentry = f };
	struct timespec now = current_fs_time(m.sb());
	inode->i_atime = ago(now, 10);
	inode->i_mtime = inode->i_ctime = ago(now, 20);
	touch_atime(&p);
	KT_EXPECT(t, same(inode->i_atime, ago(now, 10)));
	inode->i_mtime = inode->i_ctime = ago(now, 5);
	touch_atime(&p);
	struct timespec after_write = inode->i_atime;
	KT_EXPECT(t, after_write.tv_sec >= now.tv_sec);
	inode->i_atime = ago(after_write, 1);	/* a later clock tick reads it again */
	struct timespec one_later = inode->i_atime;
	touch_atime(&p);
	KT_EXPECT(t, same(inode->i_atime, one_later));
	m.mnt()->mnt_flags = mnt0;
	dput(f);
	dput(d);
}

namespace {

/* A file opened for reading on the dentry, as an open would make it. */
struct file *open_on(struct vfsmount *mnt, struct dentry *d)
{
	struct path p = { .mnt = mnt, .dentry = d };
	path_get(&p);
	struct file *file = alloc_file(&p, FM_READ, d->d_inode->i_fop);
	if (IS_ERR(file)) {
		path_put(&p);
		return nullptr;
	}
	return file;
}

} // namespace

/* Modify and change times: set before a write, left alone on a read-only mount or a no-times inode. */
KTEST(inode_services, file_update_time_rows, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	KT_ASSERT(t, create(m.root(), "f") == 0);
	struct dentry *f = get(m.root(), "f");
	struct file *file = open_on(m.mnt(), f);
	KT_ASSERT(t, file);
	struct inode *inode = f->d_inode;
	struct timespec old = { 1000, 0 };

	static const struct {
		int mnt_flags;
		unsigned int i_flags;
		bool updated;
	} rows[] = { { 0, 0, true }, { MNT_READONLY, 0, false }, { 0, S_NOCMTIME, false } };
	int mnt0 = m.mnt()->mnt_flags;
	for (const auto &r : rows) {
		inode->i_mtime = inode->i_ctime = old;
		inode->i_flags = r.i_flags;
		m.mnt()->mnt_flags = mnt0 | r.mnt_flags;
		KT_EXPECT_EQ(t, file_update_time(file), 0);
		KT_EXPECT_EQ(t, !same(inode->i_mtime, old), r.updated);
		KT_EXPECT_EQ(t, !same(inode->i_ctime, old), r.updated);
	}
	m.mnt()->mnt_flags = mnt0;
	inode->i_flags = 0;
	fput(file);
	flush_delayed_fput();
	dput(f);
}

/*
 * A write by someone else clears set-user-ID and set-group-ID with group
 * execute; CAP_FSETID keeps them; a super block that allows it remembers
 * that nothing is left to clear.
 */
KTEST(inode_services, file_remove_privs_on_write, KTEST_STAGE_LATE)
{
	mounted m;
	KT_ASSERT(t, m.ok());
	KT_ASSERT(t, create(m.root(), "f") == 0);
	struct dentry *f = get(m.root(), "f");
	struct file *file = open_on(m.mnt(), f);
	KT_ASSERT(t, file);
	struct inode *inode = f->d_inode;

	static const struct {
		umode_t mode;
		int cap;
		umode_t after;
	} rows[] = {
		{ S_ISUID | 0755, -1, 0755 },
		{ S_ISUID | S_ISGID | 0775, -1, 0775 },
		{ S_ISGID | 0765, -1, S_ISGID | 0765 },
		{ S_ISUID | 0755, CAP_FSETID, S_ISUID | 0755 },
		{ 0755, -1, 0755 },
	};
	m.sb()->s_flags |= MS_NOSEC;
	for (const auto &r : rows) {
		inode->i_mode = (u16)(S_IFREG | r.mode);
		inode->i_uid = 1;
		inode->i_flags = 0;
		int err;
		{
			vfs_test_creds writer(2, 2, vfs_test_caps(r.cap));
			mutex_lock(&inode->i_mutex);
			err = file_remove_privs(file);
			mutex_unlock(&inode->i_mutex);
		}
		KT_EXPECT_EQ(t, err, 0);
		KT_EXPECT_EQ(t, inode->i_mode, (u16)(S_IFREG | r.after));
		bool sxid = (r.after & S_ISUID) || ((r.after & S_ISGID) && (r.after & S_IXGRP));
		KT_EXPECT_EQ(t, (bool)(inode->i_flags & S_NOSEC), !sxid);
	}
	/* Once marked, the bits are not looked at again. */
	inode->i_mode = S_IFREG | S_ISUID | 0755;
	inode->i_flags = S_NOSEC;
	{
		vfs_test_creds writer(2, 2, CAP_EMPTY_SET);
		mutex_lock(&inode->i_mutex);
		KT_EXPECT_EQ(t, file_remove_privs(file), 0);
		mutex_unlock(&inode->i_mutex);
	}
	KT_EXPECT_EQ(t, inode->i_mode, (u16)(S_IFREG | S_ISUID | 0755));
	inode->i_flags = 0;
	m.sb()->s_flags &= ~MS_NOSEC;
	fput(file);
	flush_delayed_fput();
	dput(f);
}

/* Special inodes get the open of their kind, and devices their number; others keep what they had. */
KTEST(inode_services, init_special_inode_kinds, KTEST_STAGE_LATE)
{
	static struct vfs_test_sb ts;
	KT_ASSERT(t, ts.init());
	static const struct {
		umode_t mode;
		const struct file_operations *fop;
		bool has_rdev;
	} rows[] = {
		{ S_IFCHR | 0600, &def_chr_fops, true },
		{ S_IFBLK | 0600, &def_blk_fops, true },
		{ S_IFIFO | 0600, &pipefifo_fops, false },
		{ S_IFSOCK | 0600, nullptr, false },
		{ S_IFREG | 0600, nullptr, false },
	};
	for (const auto &r : rows) {
		struct inode *inode = ts.inode(0);
		KT_ASSERT(t, inode);
		init_special_inode(inode, r.mode, MKDEV(7, 3));
		KT_EXPECT_EQ(t, inode->i_mode, r.mode);
		KT_EXPECT(t, inode->i_fop == r.fop);
		KT_EXPECT_EQ(t, inode->i_rdev, r.has_rdev ? MKDEV(7, 3) : 0u);
		iput(inode);
	}
	KT_EXPECT(t, ts.done());
}

namespace {

sector_t bmap_times_ten(struct address_space *, sector_t block) { return block * 10; }

constexpr struct address_space_operations bmap_test_aops = {
	.bmap = bmap_times_ten,
};

} // namespace

/* bmap answers through the mapping's operation, and 0 (a hole) for a mapping without one. */
KTEST(inode_services, bmap_through_the_mapping, KTEST_STAGE_LATE)
{
	static struct vfs_test_sb ts;
	KT_ASSERT(t, ts.init());
	struct inode *inode = ts.inode(S_IFREG | 0600);
	KT_ASSERT(t, inode);
	KT_EXPECT_EQ(t, bmap(inode, 7), 0u);
	const struct address_space_operations *old = inode->i_mapping->a_ops;
	inode->i_mapping->a_ops = &bmap_test_aops;
	KT_EXPECT_EQ(t, bmap(inode, 7), 70u);
	KT_EXPECT_EQ(t, bmap(inode, 0), 0u);
	inode->i_mapping->a_ops = old;
	iput(inode);
	KT_EXPECT(t, ts.done());
}
