/*
 * Tests of mount propagation on super blocks of the tests' own: a mount
 * under a shared mount reaches every peer in one new group; slaves
 * receive from their master but send nothing back; changing the type
 * re-parents slaves and gives peer-group IDs back; umount propagation
 * leaves a copy that has something on top; the busy test counts users of
 * copies.
 */
#include "mount_test.h"

#include <vexor/errno.h>
#include <vexor/ktest.h>

using namespace mount_test;

namespace {

/*
 * The tree most cases use: a namespace whose root (fs R) has directories
 * p1, p2, p3; fs A, whose mounts go on them, has directories d and e;
 * fs B and fs C give the mounts made on A's.
 */
struct prop_fixture {
	struct test_fs r, a, b, c;
	struct mnt_namespace *ns;
	struct mount *root;
	struct dentry *p[3], *d, *e;

	bool init()
	{
		if (!test_fs_init(&r, "r") || !test_fs_init(&a, "a") || !test_fs_init(&b, "b") || !test_fs_init(&c, "c"))
			return false;
		for (int i = 0; i < 3; i++) {
			const char *names[] = { "p1", "p2", "p3" };
			p[i] = dir_dentry(&r, r.root, names[i]);
			if (!p[i])
				return false;
		}
		d = dir_dentry(&a, a.root, "d");
		e = dir_dentry(&a, a.root, "e");
		root = test_mount(&r);
		if (!d || !e || !root)
			return false;
		ns = create_mnt_ns(&root->mnt);
		if (IS_ERR(ns)) {
			ns = nullptr;
			return false;
		}
		return true;
	}

	void done()
	{
		put_mnt_ns(ns);
		settle_mounts();
		for (auto *x : p)
			dput(x);
		dput(d);
		dput(e);
		test_fs_done(&r);
		test_fs_done(&a);
		test_fs_done(&b);
		test_fs_done(&c);
	}
};

void make(struct mount *m, int type)
{
	namespace_lock();
	if (type != MS_SHARED || !invent_group_ids(m, false)) {
		lock_mount_hash();
		change_mnt_propagation(m, type);
		unlock_mount_hash();
	}
	namespace_unlock();
}

/* A clone of m's root, as a bind makes it (flag 0: a peer when m is shared). */
struct mount *clone_of(struct mount *m, int flag)
{
	namespace_lock();
	struct mount *c = clone_mnt(m, m->mnt.mnt_root, flag);
	namespace_unlock();
	return IS_ERR(c) ? nullptr : c;
}

/* The mount on dentry of parent, the last of a stack there. */
struct mount *on(struct mount *parent, struct dentry *dentry)
{
	rcu_read_lock();
	struct mount *m = __lookup_mnt_last(&parent->mnt, dentry);
	rcu_read_unlock();
	return m;
}

int busy(struct mount *m, int refs)
{
	namespace_lock();
	lock_mount_hash();
	int res = propagate_mount_busy(m, refs);
	unlock_mount_hash();
	namespace_unlock();
	return res;
}

/* Mounts of A on p1..p3, the first shared, the later two its clones made with flag1 and flag2. */
bool three_of_a(prop_fixture &f, struct mount *m[3], int flag1, int flag2)
{
	const int flag[3] = { 0, flag1, flag2 };
	m[0] = test_mount(&f.a);
	if (!m[0] || graft_at(f.root, f.p[0], m[0]))
		return false;
	make(m[0], MS_SHARED);
	for (int i = 1; i < 3; i++) {
		m[i] = clone_of(m[0], flag[i]);
		if (!m[i] || graft_at(f.root, f.p[i], m[i]))
			return false;
	}
	return true;
}

} // namespace

/*
 * A mount under one of three peers is copied onto the other two, every
 * copy a peer of the new mount in a group of its own; a user of one
 * copy makes the original busy; unmounting the original with
 * propagation takes the copies with it.
 */
KTEST(pnode, shared_group_receives_and_loses_copies, KTEST_STAGE_LATE)
{
	static prop_fixture f;
	KT_ASSERT(t, f.init());
	struct mount *m[3];
	KT_ASSERT(t, three_of_a(f, m, 0, 0));
	KT_EXPECT(t, m[0]->mnt_group_id && m[1]->mnt_group_id == m[0]->mnt_group_id &&
			     m[2]->mnt_group_id == m[0]->mnt_group_id);

	struct mount *x = test_mount(&f.b);
	KT_ASSERT(t, x && graft_at(m[0], f.d, x) == 0);
	KT_EXPECT(t, IS_MNT_SHARED(x) && x->mnt_group_id && x->mnt_group_id != m[0]->mnt_group_id);
	for (int i = 1; i < 3; i++) {
		struct mount *copy = on(m[i], f.d);
		KT_ASSERT(t, copy != nullptr && copy != x);
		KT_EXPECT(t, copy->mnt.mnt_sb == &f.b.sb && copy->mnt_ns == f.ns);
		KT_EXPECT(t, IS_MNT_SHARED(copy) && copy->mnt_group_id == x->mnt_group_id && !copy->mnt_master);
	}
	/* Nothing reached a directory nobody mounted on. */
	KT_EXPECT(t, on(m[1], f.e) == nullptr);

	struct mount *copy = on(m[2], f.d);
	KT_EXPECT_EQ(t, busy(x, 2), 0);
	mntget(&copy->mnt);
	KT_EXPECT_EQ(t, busy(x, 2), 1);
	mntput(&copy->mnt);
	KT_EXPECT_EQ(t, busy(x, 2), 0);

	umount_at(x, UMOUNT_PROPAGATE | UMOUNT_SYNC);
	for (int i = 0; i < 3; i++)
		KT_EXPECT(t, on(m[i], f.d) == nullptr);
	f.done();
}

/*
 * A slave receives: a mount on its master is copied onto it as a slave
 * of the new mount.  It sends nothing back: a mount on the slave stays
 * there.  A shared slave's copies are shared in a group of their own.
 */
KTEST(pnode, slaves_receive_but_do_not_send, KTEST_STAGE_LATE)
{
	static prop_fixture f;
	KT_ASSERT(t, f.init());
	struct mount *m[3];
	KT_ASSERT(t, three_of_a(f, m, CL_SLAVE, CL_SLAVE));
	KT_EXPECT(t, m[1]->mnt_master == m[0] && m[2]->mnt_master == m[0] && !IS_MNT_SHARED(m[1]));
	make(m[2], MS_SHARED);

	struct mount *x = test_mount(&f.b);
	KT_ASSERT(t, x && graft_at(m[0], f.d, x) == 0);
	struct mount *c1 = on(m[1], f.d), *c2 = on(m[2], f.d);
	KT_ASSERT(t, c1 && c2);
	KT_EXPECT(t, c1->mnt_master == x && !IS_MNT_SHARED(c1));
	KT_EXPECT(t, c2->mnt_master == x && IS_MNT_SHARED(c2) && c2->mnt_group_id != x->mnt_group_id);

	struct mount *y = test_mount(&f.c);
	KT_ASSERT(t, y && graft_at(m[1], f.e, y) == 0);
	KT_EXPECT(t, on(m[0], f.e) == nullptr && on(m[2], f.e) == nullptr);
	f.done();
}

/*
 * Making a mount with slaves private hands its slaves to a peer with the
 * same root; the last member of a group gives its ID back, and the next
 * allocation takes it again.  A slave whose master goes private without
 * peers is left with no master.
 */
KTEST(pnode, change_type_reparents_slaves_and_frees_ids, KTEST_STAGE_LATE)
{
	static prop_fixture f;
	KT_ASSERT(t, f.init());
	struct mount *m[3];
	KT_ASSERT(t, three_of_a(f, m, 0, CL_SLAVE));
	KT_EXPECT(t, m[2]->mnt_master == m[0] && m[1]->mnt_group_id == m[0]->mnt_group_id);
	KT_EXPECT(t, !IS_MNT_SHARED(m[2]) && m[2]->mnt_group_id == 0);
	int group = m[0]->mnt_group_id;

	make(m[0], MS_PRIVATE);
	KT_EXPECT(t, !IS_MNT_SHARED(m[0]) && m[0]->mnt_group_id == 0 && !m[0]->mnt_master);
	KT_EXPECT(t, m[2]->mnt_master == m[1]);
	KT_EXPECT_EQ(t, m[1]->mnt_group_id, group);

	make(m[1], MS_PRIVATE);
	KT_EXPECT(t, m[1]->mnt_group_id == 0 && m[2]->mnt_master == nullptr);
	namespace_lock();
	KT_EXPECT_EQ(t, mnt_alloc_group_id(m[0]), 0);
	KT_EXPECT_EQ(t, m[0]->mnt_group_id, group);
	mnt_release_group_id(m[0]);
	namespace_unlock();

	make(m[1], MS_UNBINDABLE);
	KT_EXPECT(t, IS_MNT_UNBINDABLE(m[1]) && !IS_MNT_SHARED(m[1]));
	make(m[1], MS_SHARED);
	KT_EXPECT(t, IS_MNT_SHARED(m[1]) && !IS_MNT_UNBINDABLE(m[1]) && m[1]->mnt_group_id);
	f.done();
}

/*
 * Unmounting with propagation removes a copy only if nothing is mounted
 * on it: the copy carrying a mount of its own stays, the bare one goes.
 */
KTEST(pnode, umount_spares_covered_copies, KTEST_STAGE_LATE)
{
	static prop_fixture f;
	KT_ASSERT(t, f.init());
	struct mount *m[3];
	KT_ASSERT(t, three_of_a(f, m, 0, 0));
	struct mount *x = test_mount(&f.b);
	KT_ASSERT(t, x && graft_at(m[0], f.d, x) == 0);
	struct mount *covered = on(m[1], f.d);
	KT_ASSERT(t, covered && on(m[2], f.d));
	/* Private, so that the mount on it is not copied back onto x. */
	make(covered, MS_PRIVATE);
	struct mount *z = test_mount(&f.c);
	KT_ASSERT(t, z && graft_at(covered, f.b.root, z) == 0);
	KT_EXPECT(t, on(x, f.b.root) == nullptr);

	umount_at(x, UMOUNT_PROPAGATE);
	KT_EXPECT(t, on(m[0], f.d) == nullptr);
	KT_EXPECT(t, on(m[1], f.d) == covered && on(covered, f.b.root) == z);
	KT_EXPECT(t, on(m[2], f.d) == nullptr);
	f.done();
}
