/*
 * Tests of attribute changes and the small inode services: the refusals
 * of inode_change_ok with the set-group-ID rule, notify_change's kill bits
 * and its immutable and append-only rules, link counts against the super
 * block's remove count with their underflow warnings, owners of new
 * inodes, time updates on lazy-time super blocks, the set-id bits a write
 * must clear, locking two inodes, bad inodes and the stacked copies.
 */
#include <vexor/fs.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/string.h>
#include "vfs_test_fixture.h"

namespace {

constexpr kuid_t OWNER = 100;
constexpr kgid_t GROUP = 200;
constexpr int NOCAP = -1;

struct change_case {
	const char *what;
	kuid_t caller;
	kgid_t caller_gid;
	int cap;
	unsigned int valid;
	umode_t mode;
	kuid_t uid;
	kgid_t gid;
	int result;
	umode_t mode_after;	/* the requested mode once checked */
};

const change_case change_cases[] = {
	{ "chown to self by owner", OWNER, 999, NOCAP, ATTR_UID, 0, OWNER, 0, 0, 0 },
	{ "chown to other by owner", OWNER, 999, NOCAP, ATTR_UID, 0, 101, 0, -EPERM, 0 },
	{ "chown by CAP_CHOWN", 300, 999, CAP_CHOWN, ATTR_UID, 0, 101, 0, 0, 0 },
	{ "chown by CAP_FOWNER", 300, 999, CAP_FOWNER, ATTR_UID, 0, 101, 0, -EPERM, 0 },
	{ "chgrp to own group", OWNER, 201, NOCAP, ATTR_GID, 0, 0, 201, 0, 0 },
	{ "chgrp to same group", OWNER, 999, NOCAP, ATTR_GID, 0, 0, GROUP, 0, 0 },
	{ "chgrp to foreign group", OWNER, 999, NOCAP, ATTR_GID, 0, 0, 201, -EPERM, 0 },
	{ "chgrp by non-owner member", 300, 201, NOCAP, ATTR_GID, 0, 0, 201, -EPERM, 0 },
	{ "chgrp by CAP_CHOWN", 300, 999, CAP_CHOWN, ATTR_GID, 0, 0, 201, 0, 0 },
	{ "chmod by non-owner", 300, GROUP, NOCAP, ATTR_MODE, 0644, 0, 0, -EPERM, 0 },
	{ "chmod by CAP_FOWNER", 300, 999, CAP_FOWNER, ATTR_MODE, 0644, 0, 0, 0, 0644 },
	/* Set-group-ID for a group the caller is not in is dropped silently. */
	{ "chmod g+s by non-member owner", OWNER, 999, NOCAP, ATTR_MODE, S_ISGID | 02755, 0, 0, 0, 0755 },
	{ "chmod g+s by member owner", OWNER, GROUP, NOCAP, ATTR_MODE, S_ISGID | 0755, 0, 0, 0, S_ISGID | 0755 },
	{ "chmod g+s with CAP_FSETID", OWNER, 999, CAP_FSETID, ATTR_MODE, S_ISGID | 0755, 0, 0, 0, S_ISGID | 0755 },
	/* The group that counts is the new one when it changes too. */
	{ "chmod g+s with chgrp to member group", OWNER, 201, NOCAP, ATTR_MODE | ATTR_GID, S_ISGID | 0755, 0, 201, 0,
	  S_ISGID | 0755 },
	{ "explicit times by non-owner", 300, 999, NOCAP, ATTR_ATIME | ATTR_ATIME_SET, 0, 0, 0, -EPERM, 0 },
	{ "explicit times by owner", OWNER, 999, NOCAP, ATTR_MTIME | ATTR_MTIME_SET, 0, 0, 0, 0, 0 },
	{ "times set by non-owner", 300, 999, NOCAP, ATTR_TIMES_SET, 0, 0, 0, -EPERM, 0 },
	{ "current times by non-owner", 300, 999, NOCAP, ATTR_ATIME | ATTR_MTIME, 0, 0, 0, 0, 0 },
	{ "forced chown by anyone", 300, 999, NOCAP, ATTR_UID | ATTR_FORCE, 0, 101, 0, 0, 0 },
};

int counted_setattrs;

int counting_setattr(struct dentry *dentry, struct iattr *attr)
{
	counted_setattrs++;
	return simple_setattr(dentry, attr);
}

constexpr struct inode_operations counting_iops = {
	.setattr = counting_setattr,
};

/* A dentry bound to a new inode of the mode, for the changes that go through dentries. */
struct dentry *bound(struct vfs_test_sb &ts, umode_t mode, kuid_t uid = OWNER, kgid_t gid = GROUP)
{
	struct hashed_name q = HASHED_NAME_INIT("f", 1);
	struct dentry *d = d_alloc_pseudo(&ts.sb, &q);
	struct inode *inode = ts.inode(mode, uid, gid);
	if (!d || !inode) {
		if (d)
			dput(d);
		iput(inode);
		return nullptr;
	}
	d_instantiate(d, inode);
	return d;
}

} // namespace

/* Who may change what, case by case. */
KTEST(attr, inode_change_ok_refusals, KTEST_STAGE_LATE)
{
	static struct vfs_test_sb ts;
	KT_ASSERT(t, ts.init());
	for (const auto &c : change_cases) {
		struct inode *inode = ts.inode(S_IFREG | 0644, OWNER, GROUP);
		KT_ASSERT(t, inode != nullptr);
		struct iattr attr = {};
		attr.ia_valid = c.valid;
		attr.ia_mode = c.mode;
		attr.ia_uid = c.uid;
		attr.ia_gid = c.gid;
		int got;
		{
			vfs_test_creds as(c.caller, c.caller_gid, vfs_test_caps(c.cap));
			KT_ASSERT(t, as.ok());
			got = inode_change_ok(inode, &attr);
		}
		if (got != c.result)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, got, c.result);
		if (!got && (c.valid & ATTR_MODE) && attr.ia_mode != c.mode_after)
			ktest_fail(t, __FILE__, __LINE__, "%s: mode %o, expected %o", c.what, attr.ia_mode, c.mode_after);
		iput(inode);
	}

	/* Size limits hold even when forced; a swap file does not shrink. */
	struct inode *inode = ts.inode(S_IFREG | 0644, OWNER, GROUP);
	KT_ASSERT(t, inode != nullptr);
	ts.sb.s_maxbytes = 1 << 20;
	struct iattr attr = {};
	attr.ia_valid = ATTR_SIZE | ATTR_FORCE;
	attr.ia_size = (1 << 20) + 1;
	KT_EXPECT_EQ(t, inode_change_ok(inode, &attr), -EFBIG);
	attr.ia_size = 1 << 20;
	KT_EXPECT_EQ(t, inode_change_ok(inode, &attr), 0);
	inode->i_size = 4096;
	inode->i_flags |= S_SWAPFILE;
	attr.ia_size = 0;
	KT_EXPECT_EQ(t, inode_change_ok(inode, &attr), -ETXTBSY);
	attr.ia_size = 8192;
	KT_EXPECT_EQ(t, inode_change_ok(inode, &attr), 0);
	iput(inode);
	KT_EXPECT(t, ts.done());
}

/*
 * notify_change: the kill bits become mode changes that clear set-user-ID
 * and set-group-ID with group execute (not without: that marks mandatory
 * locking), a request with nothing to kill reaches no file system, the
 * change time is the current time, and immutable or append-only inodes
 * refuse mode, owner and explicit time changes.
 */
KTEST(attr, notify_change_kill_bits_and_immutable, KTEST_STAGE_LATE)
{
	static const struct {
		umode_t mode;
		unsigned int kill;
		umode_t after;
		int setattrs;
	} cases[] = {
		{ S_IFREG | S_ISUID | 0755, ATTR_KILL_SUID, S_IFREG | 0755, 1 },
		{ S_IFREG | S_ISGID | 0775, ATTR_KILL_SGID, S_IFREG | 0775, 1 },
		{ S_IFREG | S_ISGID | 0765, ATTR_KILL_SGID, S_IFREG | S_ISGID | 0765, 0 },
		{ S_IFREG | S_ISUID | S_ISGID | 0775, ATTR_KILL_SUID | ATTR_KILL_SGID, S_IFREG | 0775, 1 },
		{ S_IFREG | 0755, ATTR_KILL_SUID | ATTR_KILL_SGID, S_IFREG | 0755, 0 },
	};
	static struct vfs_test_sb ts;
	KT_ASSERT(t, ts.init());
	vfs_test_creds root(0, 0, CAP_FULL_SET);
	KT_ASSERT(t, root.ok());
	for (const auto &c : cases) {
		struct dentry *d = bound(ts, c.mode);
		KT_ASSERT(t, d != nullptr);
		struct inode *inode = d->d_inode;
		inode->i_op = &counting_iops;
		counted_setattrs = 0;
		struct iattr attr = {};
		attr.ia_valid = c.kill;
		mutex_lock(&inode->i_mutex);
		KT_EXPECT_EQ(t, notify_change(d, &attr, nullptr), 0);
		mutex_unlock(&inode->i_mutex);
		KT_EXPECT_EQ(t, inode->i_mode, c.after);
		KT_EXPECT_EQ(t, counted_setattrs, c.setattrs);
		dput(d);
	}

	/* The change time comes from the clock; a truncation goes through the default setattr. */
	struct dentry *d = bound(ts, S_IFREG | 0644);
	KT_ASSERT(t, d != nullptr);
	struct inode *inode = d->d_inode;
	struct iattr attr = {};
	attr.ia_valid = ATTR_SIZE | ATTR_CTIME | ATTR_MTIME;
	attr.ia_size = 123;
	struct timespec before = current_fs_time(&ts.sb);
	mutex_lock(&inode->i_mutex);
	KT_EXPECT_EQ(t, notify_change(d, &attr, nullptr), 0);
	KT_EXPECT_EQ(t, inode->i_size, 123ll);
	KT_EXPECT(t, timespec_to_ns(&inode->i_ctime) >= timespec_to_ns(&before));
	KT_EXPECT(t, timespec_to_ns(&inode->i_mtime) == timespec_to_ns(&inode->i_ctime));

	static const unsigned int refused[] = { ATTR_MODE, ATTR_UID, ATTR_GID, ATTR_TIMES_SET | ATTR_ATIME };
	static const unsigned int refusing_flags[] = { S_IMMUTABLE, S_APPEND };
	for (unsigned int flag : refusing_flags) {
		inode->i_flags = flag;
		for (unsigned int valid : refused) {
			attr = {};
			attr.ia_valid = valid;
			attr.ia_mode = 0600;
			KT_EXPECT_EQ(t, notify_change(d, &attr, nullptr), -EPERM);
		}
	}
	inode->i_flags = 0;
	mutex_unlock(&inode->i_mutex);
	KT_EXPECT_EQ(t, inode->i_mode, S_IFREG | 0644);
	/* The writes through the default setattr left it dirty; no writeback exists to clean it. */
	spin_lock(&inode->i_lock);
	KT_EXPECT(t, inode->i_state & ISTATE_DIRTY_SYNC);
	spin_unlock(&inode->i_lock);
	dput(d);
	KT_EXPECT(t, ts.done());
}

/*
 * Link counts keep the super block's count of zero-link inodes: a new
 * link on a zero count warns unless the inode is a linkable temporary, a
 * drop below zero warns and leaves the count at zero instead of wrapping.
 */
KTEST(attr, link_counts_and_remove_count, KTEST_STAGE_LATE)
{
	static struct vfs_test_sb ts;
	KT_ASSERT(t, ts.init());
	atomic_t *removed = &ts.sb.s_remove_count;
	struct inode *inode = ts.inode(S_IFREG | 0644);
	KT_ASSERT(t, inode != nullptr);

	KT_EXPECT_EQ(t, inode->i_nlink, 1u);
	drop_nlink(inode);
	KT_EXPECT_EQ(t, atomic_read(removed), 1);
	clear_nlink(inode);
	KT_EXPECT_EQ(t, atomic_read(removed), 1);

	/* An underflow used to wrap to 4294967295 links and keep a deleted inode forever. */
	drop_nlink(inode);
	KT_EXPECT_EQ(t, inode->i_nlink, 0u);
	KT_EXPECT_EQ(t, atomic_read(removed), 1);
	KT_EXPECT(t, ktest_log_contains("drop_nlink+0x"));

	set_nlink(inode, 2);
	KT_EXPECT_EQ(t, inode->i_nlink, 2u);
	KT_EXPECT_EQ(t, atomic_read(removed), 0);
	set_nlink(inode, 3);
	KT_EXPECT_EQ(t, atomic_read(removed), 0);
	set_nlink(inode, 0);
	KT_EXPECT_EQ(t, atomic_read(removed), 1);

	spin_lock(&inode->i_lock);
	inode->i_state |= ISTATE_LINKABLE;
	spin_unlock(&inode->i_lock);
	KT_EXPECT(t, !ktest_log_contains("inc_nlink+0x"));
	inc_nlink(inode);
	KT_EXPECT(t, !ktest_log_contains("inc_nlink+0x"));
	KT_EXPECT_EQ(t, atomic_read(removed), 0);
	clear_nlink(inode);
	spin_lock(&inode->i_lock);
	inode->i_state &= ~ISTATE_LINKABLE;
	spin_unlock(&inode->i_lock);
	inc_nlink(inode);
	KT_EXPECT(t, ktest_log_contains("inc_nlink+0x"));
	KT_EXPECT_EQ(t, inode->i_nlink, 1u);
	KT_EXPECT_EQ(t, atomic_read(removed), 0);
	iput(inode);
	KT_EXPECT(t, ts.done());
}

/*
 * New inodes: the caller owns them; in a set-group-ID directory they take
 * its group, and a directory its set-group-ID bit too.  Time updates mark
 * a lazy-time inode only time-dirty unless its version changes.
 */
KTEST(attr, owners_and_time_updates, KTEST_STAGE_LATE)
{
	static struct vfs_test_sb ts;
	KT_ASSERT(t, ts.init());
	struct inode *plain_dir = ts.inode(S_IFDIR | 0777, 1, 50);
	struct inode *sgid_dir = ts.inode(S_IFDIR | S_ISGID | 0777, 1, 60);
	KT_ASSERT(t, plain_dir && sgid_dir);
	static const struct {
		bool sgid;
		umode_t mode;
		kgid_t gid;
		umode_t mode_after;
	} cases[] = { { false, S_IFDIR | 0755, 77, S_IFDIR | 0755 }, { false, S_IFREG | 0644, 77, S_IFREG | 0644 },
		      { true, S_IFDIR | 0755, 60, S_IFDIR | S_ISGID | 0755 },
		      { true, S_IFREG | 0644, 60, S_IFREG | 0644 } };
	{
		vfs_test_creds as(42, 77, CAP_EMPTY_SET);
		KT_ASSERT(t, as.ok());
		for (const auto &c : cases) {
			struct inode *inode = ts.inode(0);
			KT_ASSERT(t, inode != nullptr);
			inode_init_owner(inode, c.sgid ? sgid_dir : plain_dir, c.mode);
			KT_EXPECT_EQ(t, inode->i_uid, 42u);
			KT_EXPECT_EQ(t, inode->i_gid, c.gid);
			KT_EXPECT_EQ(t, inode->i_mode, c.mode_after);
			iput(inode);
		}
	}
	iput(plain_dir);
	iput(sgid_dir);

	static const struct {
		unsigned long sb_flags;
		int flags;
		unsigned long dirty;
	} updates[] = { { 0, S_ATIME, ISTATE_DIRTY_SYNC }, { MS_LAZYTIME, S_ATIME, ISTATE_DIRTY_TIME },
			{ MS_LAZYTIME, S_MTIME | S_VERSION, ISTATE_DIRTY_SYNC } };
	for (const auto &u : updates) {
		ts.sb.s_flags = MS_ACTIVE | u.sb_flags;
		struct inode *inode = ts.inode(S_IFREG | 0644);
		KT_ASSERT(t, inode != nullptr);
		struct timespec now = { 1000, 5 };
		u64 version = inode->i_version;
		KT_EXPECT_EQ(t, generic_update_time(inode, &now, u.flags), 0);
		spin_lock(&inode->i_lock);
		unsigned long state = inode->i_state & ISTATE_DIRTY_ALL;
		inode->i_state &= ~ISTATE_DIRTY_ALL;
		spin_unlock(&inode->i_lock);
		KT_EXPECT_EQ(t, state, u.dirty);
		KT_EXPECT_EQ(t, inode->i_version - version, (u.flags & S_VERSION) ? 1ull : 0ull);
		const struct timespec *set = (u.flags & S_ATIME) ? &inode->i_atime : &inode->i_mtime;
		KT_EXPECT(t, set->tv_sec == 1000 && set->tv_nsec == 5);
		iput(inode);
	}
	ts.sb.s_flags = MS_ACTIVE;
	KT_EXPECT(t, ts.done());
}

/*
 * A write must clear set-user-ID, and set-group-ID with group execute, of
 * a regular file unless the writer has CAP_FSETID; an inode that has
 * none to clear can say so once.  The sync tests follow the super block's
 * and the inode's flags.
 */
KTEST(attr, privileges_a_write_clears_and_sync_tests, KTEST_STAGE_LATE)
{
	static const struct {
		umode_t mode;
		int cap;
		int kill;
	} cases[] = {
		{ S_IFREG | S_ISUID | 0755, NOCAP, ATTR_KILL_SUID },
		{ S_IFREG | S_ISGID | 0775, NOCAP, ATTR_KILL_SGID },
		{ S_IFREG | S_ISGID | 0765, NOCAP, 0 },
		{ S_IFREG | S_ISUID | S_ISGID | 0775, NOCAP, ATTR_KILL_SUID | ATTR_KILL_SGID },
		{ S_IFREG | S_ISUID | 0755, CAP_FSETID, 0 },
		{ S_IFDIR | S_ISGID | 0775, NOCAP, 0 },
	};
	static struct vfs_test_sb ts;
	KT_ASSERT(t, ts.init());
	for (const auto &c : cases) {
		struct dentry *d = bound(ts, c.mode);
		KT_ASSERT(t, d != nullptr);
		vfs_test_creds as(OWNER, GROUP, vfs_test_caps(c.cap));
		KT_ASSERT(t, as.ok());
		KT_EXPECT_EQ(t, should_remove_suid(d), c.kill);
		KT_EXPECT_EQ(t, dentry_needs_remove_privs(d), c.kill);
		d->d_inode->i_flags |= S_NOSEC;
		KT_EXPECT_EQ(t, dentry_needs_remove_privs(d), 0);
		dput(d);
	}

	static const struct {
		unsigned long sb_flags;
		unsigned int i_flags;
		umode_t mode;
		int sync;
	} syncs[] = { { 0, 0, S_IFREG, 0 },	       { MS_SYNCHRONOUS, 0, S_IFREG, 1 }, { 0, S_SYNC, S_IFREG, 1 },
		      { MS_DIRSYNC, 0, S_IFREG, 0 },   { MS_DIRSYNC, 0, S_IFDIR, 1 },	  { 0, S_DIRSYNC, S_IFDIR, 1 },
		      { 0, S_DIRSYNC, S_IFREG, 0 } };
	for (const auto &s : syncs) {
		ts.sb.s_flags = MS_ACTIVE | s.sb_flags;
		struct inode *inode = ts.inode(s.mode | 0644);
		KT_ASSERT(t, inode != nullptr);
		inode->i_flags = s.i_flags;
		KT_EXPECT_EQ(t, inode_needs_sync(inode), s.sync);
		iput(inode);
	}
	ts.sb.s_flags = MS_ACTIVE;

	struct inode *inode = ts.inode(S_IFREG | 0644);
	KT_ASSERT(t, inode != nullptr);
	inode->i_flags = S_SYNC | S_NOATIME;
	inode_set_flags(inode, S_APPEND, S_APPEND | S_NOATIME);
	KT_EXPECT_EQ(t, inode->i_flags, S_SYNC | S_APPEND);
	iput(inode);
	KT_EXPECT(t, ts.done());
}

/*
 * Locking two inodes: the same inode is locked once, a directory or a
 * null one is skipped, and unlocking releases what was taken.
 */
KTEST(attr, lock_two_nondirectories_skips_and_dedups, KTEST_STAGE_LATE)
{
	static struct vfs_test_sb ts;
	KT_ASSERT(t, ts.init());
	struct inode *a = ts.inode(S_IFREG | 0644);
	struct inode *b = ts.inode(S_IFREG | 0644);
	struct inode *dir = ts.inode(S_IFDIR | 0755);
	KT_ASSERT(t, a && b && dir);

	lock_two_nondirectories(a, a);
	KT_EXPECT(t, mutex_is_locked(&a->i_mutex));
	unlock_two_nondirectories(a, a);
	KT_EXPECT(t, !mutex_is_locked(&a->i_mutex));

	lock_two_nondirectories(b, a);
	KT_EXPECT(t, mutex_is_locked(&a->i_mutex) && mutex_is_locked(&b->i_mutex));
	unlock_two_nondirectories(b, a);
	KT_EXPECT(t, !mutex_is_locked(&a->i_mutex) && !mutex_is_locked(&b->i_mutex));

	lock_two_nondirectories(dir, a);
	KT_EXPECT(t, !mutex_is_locked(&dir->i_mutex) && mutex_is_locked(&a->i_mutex));
	unlock_two_nondirectories(dir, a);
	lock_two_nondirectories(nullptr, b);
	KT_EXPECT(t, mutex_is_locked(&b->i_mutex));
	unlock_two_nondirectories(nullptr, b);
	KT_EXPECT(t, !mutex_is_locked(&a->i_mutex) && !mutex_is_locked(&b->i_mutex));

	/* No direct I/O in flight: the wait returns at once. */
	inode_dio_wait(a);

	iput(a);
	iput(b);
	iput(dir);
	KT_EXPECT(t, ts.done());
}

/*
 * A bad inode answers every operation with EIO, permission checks and
 * attribute changes included; the stacked copies mirror a lower inode.
 */
KTEST(attr, bad_inode_and_stacked_copies, KTEST_STAGE_LATE)
{
	static struct vfs_test_sb ts;
	KT_ASSERT(t, ts.init());
	struct dentry *d = bound(ts, S_IFDIR | 0755);
	KT_ASSERT(t, d != nullptr);
	struct inode *inode = d->d_inode;
	KT_EXPECT(t, !is_bad_inode(inode));
	make_bad_inode(inode);
	KT_EXPECT(t, is_bad_inode(inode));
	KT_EXPECT_EQ(t, inode->i_mode, S_IFREG);
	KT_EXPECT_EQ(t, inode_permission(inode, PERM_READ), -EIO);
	KT_EXPECT_EQ(t, PTR_ERR(inode->i_op->lookup(inode, d, 0)), (long)-EIO);
	KT_EXPECT_EQ(t, inode->i_op->mkdir(inode, d, 0755), -EIO);
	KT_EXPECT_EQ(t, inode->i_op->rename2(inode, d, inode, d, 0), -EIO);
	KT_EXPECT_EQ(t, inode->i_op->getxattr(d, "user.x", nullptr, 0), (ssize_t)-EIO);
	{
		vfs_test_creds root(0, 0, CAP_FULL_SET);
		KT_ASSERT(t, root.ok());
		struct iattr attr = {};
		attr.ia_valid = ATTR_UID;
		mutex_lock(&inode->i_mutex);
		KT_EXPECT_EQ(t, notify_change(d, &attr, nullptr), -EIO);
		mutex_unlock(&inode->i_mutex);
	}
	dput(d);

	struct inode *lower = ts.inode(S_IFREG | 0640, 7, 8);
	struct inode *upper = ts.inode(S_IFREG | 0777);
	KT_ASSERT(t, lower && upper);
	lower->i_size = 123456;
	lower->i_blocks = 250;
	lower->i_rdev = 0x00300005;
	lower->i_mtime = { 77, 88 };
	lower->i_flags = S_NOATIME;
	set_nlink(lower, 3);
	fsstack_copy_inode_size(upper, lower);
	fsstack_copy_attr_all(upper, lower);
	KT_EXPECT_EQ(t, upper->i_size, 123456ll);
	KT_EXPECT_EQ(t, upper->i_blocks, 250ull);
	KT_EXPECT_EQ(t, upper->i_mode, S_IFREG | 0640);
	KT_EXPECT(t, upper->i_uid == 7 && upper->i_gid == 8 && upper->i_rdev == 0x00300005);
	KT_EXPECT(t, upper->i_mtime.tv_sec == 77 && upper->i_mtime.tv_nsec == 88);
	KT_EXPECT_EQ(t, upper->i_flags, S_NOATIME);
	KT_EXPECT_EQ(t, upper->i_nlink, 3u);
	/* A lower inode with no links left takes the upper one into the remove count too. */
	clear_nlink(lower);
	fsstack_copy_attr_all(upper, lower);
	KT_EXPECT_EQ(t, atomic_read(&ts.sb.s_remove_count), 2);
	iput(lower);
	iput(upper);
	KT_EXPECT(t, ts.done());
}
