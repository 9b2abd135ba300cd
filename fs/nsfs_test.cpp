/*
 * Tests of the namespace files and the namespace calls: one nsfs dentry
 * per namespace while it is used, a new one after; the descriptor checks
 * of setns; a new mount namespace with copies of every mount, private
 * from the old one, and setns back into the old one; and the values
 * "drop_caches" takes.
 */
#include "mount.h"
#include "test_file.h"

#include <vexor/dcache.h>
#include <vexor/drop_caches.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/fs_struct.h>
#include <vexor/ktest.h>
#include <vexor/namei.h>
#include <vexor/namei_ops.h>
#include <vexor/user_namespace.h>
#include <vexor/nsproxy.h>
#include <vexor/proc_ns.h>
#include <vexor/string.h>
#include <vexor/sysctl.h>
#include <vexor/vmstat.h>
#include <asm/ktest_user_window.h>
#include <uapi/fcntl.h>
#include <uapi/mount.h>

using namespace testfile;

namespace {

struct mnt_namespace *own_ns(void) { return current->nsproxy->mnt_ns; }

/* A descriptor of the nsfs file of the caller's mount namespace, or a negative error. */
int ns_fd(void)
{
	struct path p;
	int err = ns_get_path(&p, current, &mntns_operations);
	if (err)
		return err;
	struct file *f = alloc_file(&p, FM_READ, d_inode(p.dentry)->i_fop);
	if (IS_ERR(f)) {
		path_put(&p);
		return (int)PTR_ERR(f);
	}
	int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(f);
		return fd;
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

bool mounted_at(const char *name)
{
	struct path p;
	if (kern_path(name, LK_FOLLOW, &p))
		return false;
	bool root = p.dentry == p.mnt->mnt_root && real_mount(p.mnt)->mnt_ns == own_ns();
	path_put(&p);
	return root;
}

int count_mounts(struct mnt_namespace *ns)
{
	int n = 0;
	down_read(&namespace_sem);
	struct mount *m;
	list_for_each_entry(m, &ns->list, mnt_list)
		n++;
	up_read(&namespace_sem);
	return n;
}

memfile mf;

} // namespace

/*
 * Two asks for the same namespace's file give the same dentry, named
 * after the kind and the inode number; once both are let go the stash is
 * empty, the inode gave its namespace reference back, and the next ask
 * makes a new dentry.
 */
KTEST(nsfs, one_dentry_while_used, KTEST_STAGE_LATE)
{
	struct mnt_namespace *ns = own_ns();
	int count = atomic_read(&ns->count);
	struct path p1, p2;
	KT_ASSERT(t, ns_get_path(&p1, current, &mntns_operations) == 0);
	KT_ASSERT(t, ns_get_path(&p2, current, &mntns_operations) == 0);
	KT_EXPECT(t, p1.dentry == p2.dentry && p1.mnt == nsfs_mnt);
	KT_EXPECT(t, ns->ns.stashed == p1.dentry && get_proc_ns(d_inode(p1.dentry)) == &ns->ns);
	KT_EXPECT_EQ(t, d_inode(p1.dentry)->i_ino, (unsigned long)ns->ns.inum);
	KT_EXPECT(t, mnt_ns_of_file(p1.dentry) == ns && mnt_ns_of_file(current->fs->root.dentry) == nullptr);

	char want[32], name[32], buf[64];
	snprintf(want, sizeof(want), "mnt:[%u]", ns->ns.inum);
	KT_EXPECT_EQ(t, ns_get_name(name, sizeof(name), current, &mntns_operations), (int)strlen(want));
	KT_EXPECT(t, !strcmp(name, want));
	char *dname = p1.dentry->d_op->d_dname(p1.dentry, buf, sizeof(buf));
	KT_EXPECT(t, !IS_ERR(dname) && !strcmp(dname, want));
	/* The usual truncation. */
	KT_EXPECT_EQ(t, ns_get_name(name, 4, current, &mntns_operations), (int)strlen(want));
	KT_EXPECT(t, !strcmp(name, "mnt"));

	path_put(&p1);
	path_put(&p2);
	KT_EXPECT(t, ns->ns.stashed == nullptr);
	KT_EXPECT_EQ(t, atomic_read(&ns->count), count);
	KT_ASSERT(t, ns_get_path(&p1, current, &mntns_operations) == 0);
	KT_EXPECT(t, ns->ns.stashed == p1.dentry);
	path_put(&p1);
	KT_EXPECT(t, ns->ns.stashed == nullptr);
}

/*
 * The descriptor of setns: a closed one is -EBADF, a file that is no
 * namespace file -EINVAL, a namespace file of another kind than asked
 * -EINVAL.
 */
KTEST(nsfs, setns_descriptor_checks, KTEST_STAGE_LATE)
{
	own_table tbl;
	mf_init(&mf);
	static constexpr file_operations plain = {};
	int plain_fd = mf_open_fd(&mf, &plain);
	int fd = ns_fd();
	KT_ASSERT(t, plain_fd >= 0 && fd >= 0);
	KT_EXPECT_EQ(t, PTR_ERR(proc_ns_fget(77)), (long)-EBADF);
	KT_EXPECT_EQ(t, PTR_ERR(proc_ns_fget(plain_fd)), (long)-EINVAL);
	struct file *f = proc_ns_fget(fd);
	KT_EXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f))
		fput(f);
	KT_EXPECT_EQ(t, sys_setns(77, 0), (long)-EBADF);
	KT_EXPECT_EQ(t, sys_setns(plain_fd, CLONE_NEWNS), (long)-EINVAL);
	KT_EXPECT_EQ(t, sys_setns(fd, (int)CLONE_NEWUTS), (long)-EINVAL);
}

namespace {

/* The caller with a private root and directory record (as after unshare of it) while it lives. */
struct own_fs {
	struct fs_struct *saved, *fs;
	own_fs() : saved(current->fs), fs(copy_fs_struct(current->fs)) { set(fs); }
	~own_fs()
	{
		set(saved);
		if (fs)
			free_fs_struct(fs);
	}
	void set(struct fs_struct *to)
	{
		task_lock(current);
		current->fs = to;
		task_unlock(current);
	}
};

constexpr unsigned long UPAGE = 0x2c600000;
u8 upage[4096] __aligned(4096);
struct user_page : ktest_pinned, ktest_user_pages {
	user_page() : ktest_user_pages(UPAGE, upage, 1) {}
};

unsigned long um(const char *s)
{
	strlcpy(reinterpret_cast<char *>(upage), s, sizeof(upage));
	return UPAGE;
}

} // namespace

/*
 * A new mount namespace holds copies of every mount of the old one, with
 * the task's root and directory moved onto them; unmounting there leaves
 * the old namespace alone; setns from a task sharing its root and
 * directory record is refused, and from one that does not it returns
 * into the old namespace at its root.
 */
KTEST(nsfs, new_namespace_is_private_and_setns_returns, KTEST_STAGE_LATE)
{
	user_page w;
	own_table tbl;
	struct nsproxy *saved = current->nsproxy;
	get_nsproxy(saved);
	struct mnt_namespace *old_ns = own_ns();
	struct path mp;
	if (kern_path("/mns", LK_FOLLOW, &mp) == 0) {
		path_put(&mp);
	} else {
		struct dentry *d = kern_path_create(AT_FDCWD, "/mns", &mp, LK_DIRECTORY);
		KT_ASSERT(t, !IS_ERR(d));
		KT_ASSERT(t, vfs_mkdir(d_inode(mp.dentry), d, 0755) == 0);
		done_path_create(&mp, d);
	}
	KT_ASSERT(t, do_mount("none", "/mns", "ramfs", 0, nullptr) == 0);
	int old_fd = ns_fd();
	KT_ASSERT(t, old_fd >= 0);

	{
		own_fs ofs;
		KT_ASSERT(t, ofs.fs != nullptr);
		struct vfsmount *old_root = ofs.fs->root.mnt;
		struct nsproxy *np = create_new_namespaces(CLONE_NEWNS, current, &init_user_ns, ofs.fs);
		KT_ASSERT(t, !IS_ERR(np));
		struct mnt_namespace *new_ns = np->mnt_ns;
		KT_EXPECT(t, new_ns != old_ns && new_ns->seq > old_ns->seq && new_ns->ns.inum != old_ns->ns.inum);
		KT_EXPECT_EQ(t, count_mounts(new_ns), count_mounts(old_ns));
		KT_EXPECT(t, ofs.fs->root.mnt != old_root && real_mount(ofs.fs->root.mnt)->mnt_ns == new_ns);
		KT_EXPECT(t, ofs.fs->root.mnt->mnt_sb == old_root->mnt_sb);
		switch_task_namespaces(current, np);

		KT_EXPECT(t, mounted_at("/mns"));
		KT_EXPECT_EQ(t, sys_umount(um("/mns"), 0), 0L);
		KT_EXPECT(t, !mounted_at("/mns"));
		KT_EXPECT_EQ(t, count_mounts(new_ns), count_mounts(old_ns) - 1);

		/* Shared with another task, the record may not be moved. */
		spin_lock(&ofs.fs->lock);
		ofs.fs->users++;
		spin_unlock(&ofs.fs->lock);
		KT_EXPECT_EQ(t, sys_setns(old_fd, CLONE_NEWNS), (long)-EINVAL);
		spin_lock(&ofs.fs->lock);
		ofs.fs->users--;
		spin_unlock(&ofs.fs->lock);
		KT_EXPECT(t, own_ns() == new_ns);

		KT_EXPECT_EQ(t, sys_setns(old_fd, 0), 0L);
		KT_EXPECT(t, own_ns() == old_ns);
		KT_EXPECT(t, real_mount(ofs.fs->root.mnt)->mnt_ns == old_ns);
		KT_EXPECT(t, mounted_at("/mns"));
	}
	switch_task_namespaces(current, saved);
	KT_EXPECT_EQ(t, sys_umount(um("/mns"), 0), 0L);
	mnt_flush_delayed();
}

/*
 * "drop_caches" takes 1 to 4: 1 counts a page-cache drop, 2 a slab drop,
 * 3 both, 4 neither (it only silences later writes); 0 and 5 are refused.
 */
KTEST(nsfs, drop_caches_values, KTEST_STAGE_LATE)
{
	user_page w;
	static int one = 1, four = 4;
	static struct ctl_table table = {
		.procname = "drop_caches",
		.data = &sysctl_drop_caches,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = drop_caches_sysctl_handler,
		.extra1 = &one,
		.extra2 = &four,
	};
	struct row {
		const char *text;
		int err;
		unsigned long pagecache, slab;
	};
	static const row rows[] = {
		{ "1\n", 0, 1, 0 }, { "2\n", 0, 0, 1 }, { "3\n", 0, 1, 1 },
		{ "4\n", 0, 0, 0 }, { "0\n", -EINVAL, 0, 0 }, { "5\n", -EINVAL, 0, 0 },
	};
	static unsigned long before[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];
	for (const auto &r : rows) {
		all_vm_events(before);
		size_t len = strlen(r.text);
		loff_t pos = 0;
		int err = drop_caches_sysctl_handler(&table, 1, user_ptr<>(um(r.text)), &len, &pos);
		all_vm_events(after);
		if (err != r.err || after[DROP_PAGECACHE] - before[DROP_PAGECACHE] != r.pagecache ||
		    after[DROP_SLAB] - before[DROP_SLAB] != r.slab)
			ktest_fail(t, __FILE__, __LINE__, "write %c: %d, %lu page-cache and %lu slab drops", r.text[0],
				   err, after[DROP_PAGECACHE] - before[DROP_PAGECACHE], after[DROP_SLAB] - before[DROP_SLAB]);
	}
}
