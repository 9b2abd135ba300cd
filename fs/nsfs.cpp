/*
 * nsfs: one dentry and inode per namespace object, made when someone
 * first asks for the object's file and kept in the object's stash while
 * the dentry lives.  The dentry has no name of its own (its text comes
 * from d_dname) and is deleted as soon as its last user lets go; the
 * inode carries the object's reference and puts it when evicted.
 */
#include <vexor/proc_ns.h>

#include <vexor/bug.h>
#include <vexor/d_path.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/libfs.h>
#include <vexor/mount.h>
#include <vexor/panic.h>
#include <vexor/path.h>
#include <vexor/rcupdate.h>
#include <vexor/lockref.h>
#include "pending_fs.h"

namespace {

loff_t ns_llseek(struct file *file, loff_t offset, int whence) { return no_llseek(file, offset, whence); }

constexpr struct file_operations ns_file_operations = {
	.llseek = ns_llseek,
};

/* Detaching the object from its stash only when this dentry is the one stashed. */
void ns_prune_dentry(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (!inode)
		return;
	auto *ns = static_cast<struct ns_common *>(inode->i_private);
	struct dentry *expected = dentry;
	__atomic_compare_exchange_n(&ns->stashed, &expected, nullptr, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = dentry->d_inode;
	auto *ns_ops = static_cast<const struct proc_ns_operations *>(dentry->d_fsdata);
	return dynamic_dname(dentry, buffer, buflen, "%s:[%lu]", ns_ops->name, inode->i_ino);
}

constexpr struct dentry_operations ns_dentry_operations = {
	.d_delete = always_delete_dentry,
	.d_prune = ns_prune_dentry,
	.d_dname = ns_dname,
};

void nsfs_evict(struct inode *inode)
{
	auto *ns = static_cast<struct ns_common *>(inode->i_private);
	clear_inode(inode);
	ns->ops->put(ns);
}

constexpr struct super_operations nsfs_ops = {
	.evict_inode = nsfs_evict,
	.statfs = simple_statfs,
};

struct dentry *nsfs_mount(struct fs_type *fs_type, int, const char *, void *)
{
	return mount_pseudo(fs_type, "nsfs:", &nsfs_ops, &ns_dentry_operations, NSFS_MAGIC);
}

constinit struct fs_type nsfs = {
	.name = "nsfs",
	.mount = nsfs_mount,
	.kill_sb = kill_anon_super,
};

/* The stashed dentry with one more reference, if it is there and not dying. */
struct dentry *get_stashed(struct ns_common *ns)
{
	rcu_read_lock();
	struct dentry *d = __atomic_load_n(&ns->stashed, __ATOMIC_ACQUIRE);
	if (d && !lockref_get_not_dead(&d->d_lockref))
		d = nullptr;
	rcu_read_unlock();
	return d;
}

} // namespace

extern "C" {

constinit struct vfsmount *nsfs_mnt;

int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
	struct vfsmount *mnt = mntget(nsfs_mnt);
	for (;;) {
		struct ns_common *ns = ns_ops->get(task);
		if (!ns) {
			mntput(mnt);
			return -ENOENT;
		}
		struct dentry *dentry = get_stashed(ns);
		if (dentry) {
			ns_ops->put(ns);
			path->mnt = mnt;
			path->dentry = dentry;
			return 0;
		}
		struct inode *inode = new_inode_pseudo(mnt->mnt_sb);
		if (!inode) {
			ns_ops->put(ns);
			mntput(mnt);
			return -ENOMEM;
		}
		inode->i_ino = ns->inum;
		inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(mnt->mnt_sb);
		inode->i_flags |= S_IMMUTABLE;
		inode->i_mode = S_IFREG | 0444;
		inode->i_fop = &ns_file_operations;
		inode->i_private = ns;

		struct hashed_name empty = HASHED_NAME_INIT("", 0);
		dentry = d_alloc_pseudo(mnt->mnt_sb, &empty);
		if (!dentry) {
			/* The inode owns the object's reference now: its eviction puts it. */
			iput(inode);
			mntput(mnt);
			return -ENOMEM;
		}
		d_instantiate(dentry, inode);
		dentry->d_fsdata = const_cast<struct proc_ns_operations *>(ns_ops);
		struct dentry *expected = nullptr;
		if (__atomic_compare_exchange_n(&ns->stashed, &expected, dentry, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED)) {
			path->mnt = mnt;
			path->dentry = dentry;
			return 0;
		}
		/* Another task stashed one meanwhile: detach the inode first, so pruning leaves its stash alone. */
		d_delete(dentry);
		dput(dentry);
	}
}

int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
	struct ns_common *ns = ns_ops->get(task);
	if (!ns)
		return -ENOENT;
	int res = snprintf(buf, size, "%s:[%u]", ns_ops->name, ns->inum);
	ns_ops->put(ns);
	return res;
}

struct file *proc_ns_fget(int fd)
{
	struct file *file = fget((unsigned int)fd);
	if (!file)
		return static_cast<struct file *>(ERR_PTR(-EBADF));
	if (file->f_op != &ns_file_operations) {
		fput(file);
		return static_cast<struct file *>(ERR_PTR(-EINVAL));
	}
	return file;
}

struct ns_common *get_proc_ns(const struct inode *inode) { return static_cast<struct ns_common *>(inode->i_private); }

struct ns_common *ns_of_dentry(struct dentry *dentry)
{
	if (dentry->d_op != &ns_dentry_operations || !dentry->d_inode)
		return nullptr;
	return get_proc_ns(dentry->d_inode);
}

void __init nsfs_init(void)
{
	nsfs_mnt = kern_mount(&nsfs);
	if (IS_ERR(nsfs_mnt))
		panic("can't set nsfs up\n");
	nsfs_mnt->mnt_sb->s_flags &= ~MS_NOUSER;
}

} // extern "C"
