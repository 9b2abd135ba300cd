/*
 * Tests of the file-system context: set_fs_root and set_fs_pwd take
 * references on the new path and drop the old one's, copies hold their
 * own, and chroot_fs_refs moves every task's root and working directory
 * that equal the old root, in threads that made their contexts private.
 */
#include "mount_test.h"

#include <vexor/fs_struct.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/sched.h>

using namespace mount_test;

KTEST(fs_struct, root_and_pwd_references, KTEST_STAGE_LATE)
{
	static struct test_fs f;
	KT_ASSERT(t, test_fs_init(&f, "fss"));
	struct mount *m = test_mount(&f);
	struct dentry *a = dir_dentry(&f, f.root, "a"), *b = dir_dentry(&f, f.root, "b");
	KT_ASSERT(t, m && a && b);
	unsigned int a0 = d_count(a), b0 = d_count(b);
	int m0 = count_of(m);
	struct path pa = { .mnt = &m->mnt, .dentry = a }, pb = { .mnt = &m->mnt, .dentry = b };

	struct fs_struct *fs = copy_fs_struct(&init_fs);
	KT_ASSERT(t, fs != nullptr);
	KT_EXPECT_EQ(t, fs->users, 1);
	KT_EXPECT_EQ(t, fs->umask, init_fs.umask);
	unsigned int seq = fs->seq.sequence;
	set_fs_root(fs, &pa);
	set_fs_pwd(fs, &pa);
	KT_EXPECT_EQ(t, fs->seq.sequence, seq + 4);
	KT_EXPECT_EQ(t, d_count(a), a0 + 2);
	KT_EXPECT_EQ(t, count_of(m), m0 + 2);
	set_fs_pwd(fs, &pb);
	KT_EXPECT(t, path_equal(&fs->pwd, &pb) && path_equal(&fs->root, &pa));
	KT_EXPECT_EQ(t, d_count(a), a0 + 1);
	KT_EXPECT_EQ(t, d_count(b), b0 + 1);

	struct fs_struct *copy = copy_fs_struct(fs);
	KT_ASSERT(t, copy != nullptr);
	KT_EXPECT(t, path_equal(&copy->root, &pa) && path_equal(&copy->pwd, &pb));
	KT_EXPECT_EQ(t, count_of(m), m0 + 4);
	free_fs_struct(copy);
	free_fs_struct(fs);
	KT_EXPECT_EQ(t, d_count(a), a0);
	KT_EXPECT_EQ(t, d_count(b), b0);
	KT_EXPECT_EQ(t, count_of(m), m0);

	dput(a);
	dput(b);
	mntput(&m->mnt);
	test_fs_done(&f);
}

namespace {

struct ctx_thread {
	struct path root, pwd;
	struct fs_struct *before, *after;
	int err;
};

int private_context(void *arg)
{
	auto *c = static_cast<struct ctx_thread *>(arg);
	c->before = current->fs;
	c->err = unshare_fs_struct();
	c->after = current->fs;
	if (!c->err) {
		set_fs_root(current->fs, &c->root);
		set_fs_pwd(current->fs, &c->pwd);
	}
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * Kernel threads share init_fs until they unshare it.  chroot_fs_refs
 * replaces a root and a pwd that equal the old root, also a pwd whose
 * task has another root, and leaves other paths alone; the references
 * move with them, and the threads' exits drop the rest.
 */
KTEST(fs_struct, chroot_fs_refs_moves_matching_paths, KTEST_STAGE_LATE)
{
	static struct test_fs f;
	KT_ASSERT(t, test_fs_init(&f, "chroot"));
	struct mount *m = test_mount(&f);
	struct dentry *a = dir_dentry(&f, f.root, "a"), *b = dir_dentry(&f, f.root, "b");
	struct dentry *c = dir_dentry(&f, f.root, "c");
	KT_ASSERT(t, m && a && b && c);
	unsigned int a0 = d_count(a), b0 = d_count(b), c0 = d_count(c);
	struct path pa = { .mnt = &m->mnt, .dentry = a }, pb = { .mnt = &m->mnt, .dentry = b };
	struct path pc = { .mnt = &m->mnt, .dentry = c };
	struct path init_pwd = init_fs.pwd;

	static struct ctx_thread x, y;
	x = { .root = pa, .pwd = pa, .before = nullptr, .after = nullptr, .err = -1 };
	y = { .root = pb, .pwd = pa, .before = nullptr, .after = nullptr, .err = -1 };
	struct task_struct *kx = ktest_kthread_on(private_context, &x, 1, "ctx-x");
	struct task_struct *ky = ktest_kthread_on(private_context, &y, 1, "ctx-y");
	KT_ASSERT(t, !IS_ERR(kx) && !IS_ERR(ky));
	KT_ASSERT(t, ktest_wait_asleep(kx, TASK_INTERRUPTIBLE) &&
			     ktest_wait_asleep(ky, TASK_INTERRUPTIBLE));
	KT_EXPECT(t, x.before == &init_fs && x.after != &init_fs && x.err == 0);
	KT_EXPECT(t, y.err == 0 && y.after != x.after);
	KT_EXPECT(t, path_equal(&init_fs.pwd, &init_pwd));
	KT_EXPECT_EQ(t, d_count(a), a0 + 3);

	chroot_fs_refs(&pa, &pc);
	KT_EXPECT(t, path_equal(&x.after->root, &pc) && path_equal(&x.after->pwd, &pc));
	KT_EXPECT(t, path_equal(&y.after->root, &pb) && path_equal(&y.after->pwd, &pc));
	KT_EXPECT_EQ(t, d_count(a), a0);
	KT_EXPECT_EQ(t, d_count(b), b0 + 1);
	KT_EXPECT_EQ(t, d_count(c), c0 + 3);

	(void)kthread_stop(kx);
	(void)kthread_stop(ky);
	settle_mounts();
	KT_EXPECT_EQ(t, d_count(b), b0);
	KT_EXPECT_EQ(t, d_count(c), c0);

	dput(a);
	dput(b);
	dput(c);
	mntput(&m->mnt);
	test_fs_done(&f);
}
