/*
 * Tests of namespace copies and the path services over a namespace of the
 * tests' own: a root mount with a second instance mounted on its
 * directory "d".
 */
#include "mount_test.h"

#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/fs_struct.h>
#include <vexor/ktest.h>
#include <vexor/string.h>

using namespace mount_test;

namespace {

struct two_level {
	struct test_fs a, b;
	struct mount *root = nullptr, *sub = nullptr;
	struct dentry *d = nullptr;
	struct mnt_namespace *ns = nullptr;
};

bool two_level_init(two_level *t)
{
	if (!test_fs_init(&t->a, "nsa") || !test_fs_init(&t->b, "nsb"))
		return false;
	t->root = test_mount(&t->a);
	t->sub = test_mount(&t->b);
	t->d = dir_dentry(&t->a, t->a.root, "d");
	if (!t->root || !t->sub || !t->d)
		return false;
	t->ns = create_mnt_ns(&t->root->mnt);
	if (IS_ERR(t->ns)) {
		t->ns = nullptr;
		return false;
	}
	return graft_at(t->root, t->d, t->sub) == 0;
}

void two_level_done(two_level *t)
{
	put_mnt_ns(t->ns);
	dput(t->d);
	test_fs_done(&t->b);
	test_fs_done(&t->a);
}

unsigned int list_length(struct mnt_namespace *ns)
{
	unsigned int n = 0;
	struct mount *m;
	list_for_each_entry(m, &ns->list, mnt_list)
		n++;
	return n;
}

} // namespace

/*
 * Without CLONE_NEWNS the namespace is shared; with it the new one holds
 * copies of both mounts, its own, and the new task's root and directory
 * are moved onto the copies while the old tree stays as it was.
 */
KTEST(mnt_ns, copy_gives_the_new_task_copies_of_every_mount, KTEST_STAGE_LATE)
{
	static two_level n;
	KT_ASSERT(t, two_level_init(&n));
	int before = atomic_read(&n.ns->count);
	struct mnt_namespace *same = copy_mnt_ns(0, n.ns, nullptr, nullptr);
	KT_EXPECT(t, same == n.ns);
	KT_EXPECT_EQ(t, atomic_read(&n.ns->count), before + 1);
	put_mnt_ns(same);

	struct fs_struct *nfs = copy_fs_struct(current->fs);
	KT_ASSERT(t, nfs);
	struct fs_struct &fs = *nfs;
	const struct path top = { .mnt = &n.root->mnt, .dentry = n.a.root };
	const struct path below = { .mnt = &n.sub->mnt, .dentry = n.b.root };
	set_fs_root(nfs, &top);
	set_fs_pwd(nfs, &below);

	struct mnt_namespace *copy = copy_mnt_ns(CLONE_NEWNS, n.ns, nullptr, &fs);
	if (IS_ERR(copy)) {
		free_fs_struct(nfs);
		KT_ASSERT(t, !IS_ERR(copy));
	}
	KT_EXPECT(t, copy != n.ns);
	KT_EXPECT_EQ(t, atomic_read(&n.ns->count), before);
	KT_EXPECT_EQ(t, list_length(copy), 2u);
	KT_EXPECT_EQ(t, list_length(n.ns), 2u);
	struct mount *croot = copy->root;
	KT_EXPECT(t, croot != n.root && croot->mnt_ns == copy);
	KT_EXPECT(t, &croot->mnt == fs.root.mnt && fs.root.dentry == n.a.root);
	struct mount *csub = real_mount(fs.pwd.mnt);
	KT_EXPECT(t, csub != n.sub && csub->mnt_ns == copy);
	KT_EXPECT(t, csub->mnt_parent == croot && csub->mnt_mountpoint == n.d);
	KT_EXPECT(t, n.sub->mnt_ns == n.ns && n.sub->mnt_parent == n.root);

	free_fs_struct(nfs);
	put_mnt_ns(copy);
	settle_mounts();
	two_level_done(&n);
}

/* Reachability climbs through mount points; a path beside the root is not under it. */
KTEST(mnt_ns, path_is_under_climbs_through_mount_points, KTEST_STAGE_LATE)
{
	static two_level n;
	KT_ASSERT(t, two_level_init(&n));
	struct path top = { .mnt = &n.root->mnt, .dentry = n.a.root };
	struct path d = { .mnt = &n.root->mnt, .dentry = n.d };
	struct path sub = { .mnt = &n.sub->mnt, .dentry = n.b.root };
	KT_EXPECT(t, path_is_under(&sub, &top));
	KT_EXPECT(t, path_is_under(&sub, &d));
	KT_EXPECT(t, path_is_under(&d, &top));
	KT_EXPECT(t, !path_is_under(&top, &sub));
	KT_EXPECT(t, !path_is_under(&top, &d));
	/* Two references per mount of the tree are not busy; one more anywhere is. */
	int spare = 4 - count_of(n.root) - count_of(n.sub);
	KT_ASSERT(t, spare >= 0);
	for (int i = 0; i < spare; i++)
		mntget(&n.root->mnt);
	KT_EXPECT_EQ(t, may_umount_tree(&n.root->mnt), 1);
	mntget(&n.sub->mnt);
	KT_EXPECT_EQ(t, may_umount_tree(&n.root->mnt), 0);
	mntput(&n.sub->mnt);
	for (int i = 0; i < spare; i++)
		mntput(&n.root->mnt);
	two_level_done(&n);
}
