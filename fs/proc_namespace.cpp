/*
 * The mount listings of a process's /proc directory: "mounts",
 * "mountinfo" and "mountstats", sequence files over the mount list of the
 * process's namespace as seen from its root.  A chunk of a listing is
 * made with namespace_sem held shared; between chunks the namespace's
 * event tells whether the cached position is still good, so reading a
 * listing in order costs one step per line.  Also the saved option
 * string that file systems may show.
 */
#include "mount.h"

#include <vexor/bug.h>
#include <vexor/dcache.h>
#include <vexor/fork.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/fs_struct.h>
#include <vexor/nsproxy.h>
#include <vexor/poll.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/wait.h>

extern "C" {
/* The task of a /proc per-process directory's inode, referenced, or null (fs/proc). */
struct task_struct *get_proc_task(const struct inode *inode);
}

namespace {

/* What the listings escape: space, tab, newline and backslash. */
constexpr const char *escape = " \t\n\\";

struct proc_fs_info {
	unsigned long flag;
	const char *str;
};

constexpr proc_fs_info fs_opts[] = {
	{ MS_SYNCHRONOUS, ",sync" },
	{ MS_DIRSYNC, ",dirsync" },
	{ MS_MANDLOCK, ",mand" },
	{ MS_LAZYTIME, ",lazytime" },
};

constexpr proc_fs_info mnt_opts[] = {
	{ MNT_NOSUID, ",nosuid" },
	{ MNT_NODEV, ",nodev" },
	{ MNT_NOEXEC, ",noexec" },
	{ MNT_NOATIME, ",noatime" },
	{ MNT_NODIRATIME, ",nodiratime" },
	{ MNT_RELATIME, ",relatime" },
};

void show_sb_opts(struct seq_file *m, struct super_block *sb)
{
	for (const auto &o : fs_opts)
		if (sb->s_flags & o.flag)
			seq_puts(m, o.str);
}

void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
	int flags = __atomic_load_n(&mnt->mnt_flags, __ATOMIC_RELAXED);
	for (const auto &o : mnt_opts)
		if (flags & (int)o.flag)
			seq_puts(m, o.str);
}

void show_type(struct seq_file *m, struct super_block *sb)
{
	seq_escape(m, sb->s_type->name, escape);
	if (sb->s_subtype && sb->s_subtype[0]) {
		seq_putc(m, '.');
		seq_escape(m, sb->s_subtype, escape);
	}
}

/* The device field: the file system's own, the mount's name, or "none". */
int show_devname(struct seq_file *m, struct mount *r)
{
	struct super_block *sb = r->mnt.mnt_sb;
	if (sb->s_op && sb->s_op->show_devname)
		return sb->s_op->show_devname(m, r->mnt.mnt_root);
	seq_escape(m, r->mnt_devname ? r->mnt_devname : "none", escape);
	return 0;
}

int show_fs_options(struct seq_file *m, struct mount *r)
{
	struct super_block *sb = r->mnt.mnt_sb;
	if (sb->s_op && sb->s_op->show_options)
		return sb->s_op->show_options(m, r->mnt.mnt_root);
	return 0;
}

struct proc_mounts *proc_mounts_of(struct seq_file *m) { return static_cast<struct proc_mounts *>(m->private_data); }

void *m_start(struct seq_file *m, loff_t *pos) __acquires_shared(namespace_sem)
{
	struct proc_mounts *p = proc_mounts_of(m);
	down_read(&namespace_sem);
	if (p->cached_event == p->ns->event) {
		void *v = p->cached_mount;
		if (*pos == p->cached_index)
			return v;
		if (*pos == p->cached_index + 1) {
			v = seq_list_next(v, &p->ns->list, &p->cached_index);
			return p->cached_mount = v;
		}
	}
	p->cached_event = p->ns->event;
	p->cached_mount = seq_list_start(&p->ns->list, *pos);
	p->cached_index = *pos;
	return p->cached_mount;
}

void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct proc_mounts *p = proc_mounts_of(m);
	p->cached_mount = seq_list_next(v, &p->ns->list, pos);
	p->cached_index = *pos;
	return p->cached_mount;
}

void m_stop(struct seq_file *, void *) __releases_shared(namespace_sem) { up_read(&namespace_sem); }

int m_show(struct seq_file *m, void *v)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct mount *r = list_entry(static_cast<struct list_head *>(v), struct mount, mnt_list);
	return p->show(m, &r->mnt);
}

int mounts_open_common(struct inode *inode, struct file *file, int (*show)(struct seq_file *, struct vfsmount *))
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -EINVAL;
	int ret = mounts_open_task(task, file, show);
	put_task_struct(task);
	return ret;
}

} // namespace

extern "C" {

constinit const struct seq_operations mounts_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};

int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct mount *r = real_mount(mnt);
	struct path mnt_path = { .mnt = mnt, .dentry = mnt->mnt_root };
	struct super_block *sb = mnt_path.dentry->d_sb;

	int err = show_devname(m, r);
	if (err)
		return err;
	seq_putc(m, ' ');
	/* Mounts outside the reader's root are not listed. */
	err = seq_path_root(m, &mnt_path, &p->root, escape);
	if (err)
		return err;
	seq_putc(m, ' ');
	show_type(m, sb);
	seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
	show_sb_opts(m, sb);
	show_mnt_opts(m, mnt);
	err = show_fs_options(m, r);
	if (err)
		return err;
	seq_puts(m, " 0 0\n");
	return 0;
}

int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct mount *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	struct path mnt_path = { .mnt = mnt, .dentry = mnt->mnt_root };

	seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, (unsigned int)(sb->s_dev >> 20),
		   (unsigned int)(sb->s_dev & 0xfffff));
	int err;
	if (sb->s_op && sb->s_op->show_path) {
		err = sb->s_op->show_path(m, mnt->mnt_root);
		if (err)
			return err;
	} else {
		seq_dentry(m, mnt->mnt_root, escape);
	}
	seq_putc(m, ' ');
	err = seq_path_root(m, &mnt_path, &p->root, escape);
	if (err)
		return err;

	seq_puts(m, (__atomic_load_n(&mnt->mnt_flags, __ATOMIC_RELAXED) & MNT_READONLY) ? " ro" : " rw");
	show_mnt_opts(m, mnt);

	if (IS_MNT_SHARED(r))
		seq_printf(m, " shared:%i", r->mnt_group_id);
	if (IS_MNT_SLAVE(r)) {
		int master = r->mnt_master->mnt_group_id;
		int dom = get_dominating_id(r, &p->root);
		seq_printf(m, " master:%i", master);
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (IS_MNT_UNBINDABLE(r))
		seq_puts(m, " unbindable");

	seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	err = show_devname(m, r);
	if (err)
		return err;
	seq_puts(m, (sb->s_flags & MS_RDONLY) ? " ro" : " rw");
	show_sb_opts(m, sb);
	err = show_fs_options(m, r);
	if (err)
		return err;
	seq_putc(m, '\n');
	return 0;
}

int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct mount *r = real_mount(mnt);
	struct path mnt_path = { .mnt = mnt, .dentry = mnt->mnt_root };
	struct super_block *sb = mnt_path.dentry->d_sb;
	int err;

	if (sb->s_op && sb->s_op->show_devname) {
		seq_puts(m, "device ");
		err = sb->s_op->show_devname(m, mnt->mnt_root);
		if (err)
			return err;
	} else if (r->mnt_devname) {
		seq_puts(m, "device ");
		seq_escape(m, r->mnt_devname, escape);
	} else {
		seq_puts(m, "no device");
	}

	seq_puts(m, " mounted on ");
	err = seq_path_root(m, &mnt_path, &p->root, escape);
	if (err)
		return err;
	seq_putc(m, ' ');
	seq_puts(m, "with fstype ");
	show_type(m, sb);
	if (sb->s_op && sb->s_op->show_stats) {
		seq_putc(m, ' ');
		err = sb->s_op->show_stats(m, mnt_path.dentry);
	}
	seq_putc(m, '\n');
	return err;
}

int mounts_open_task(struct task_struct *task, struct file *file,
		     int (*show)(struct seq_file *, struct vfsmount *))
{
	task_lock(task);
	struct nsproxy *nsp = task->nsproxy;
	if (!nsp || !nsp->mnt_ns) {
		task_unlock(task);
		return -EINVAL;
	}
	struct mnt_namespace *ns = nsp->mnt_ns;
	get_mnt_ns(ns);
	if (!task->fs) {
		task_unlock(task);
		put_mnt_ns(ns);
		return -ENOENT;
	}
	struct path root;
	get_fs_root(task->fs, &root);
	task_unlock(task);

	int ret = seq_open_private(file, &mounts_op, sizeof(struct proc_mounts));
	if (ret) {
		path_put(&root);
		put_mnt_ns(ns);
		return ret;
	}
	auto *m = static_cast<struct seq_file *>(file->private_data);
	m->poll_event = (int)ns->event;
	struct proc_mounts *p = proc_mounts_of(m);
	p->ns = ns;
	p->root = root;
	p->show = show;
	p->cached_event = ~0ULL;
	return 0;
}

int mounts_release(struct inode *inode, struct file *file)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	struct proc_mounts *p = proc_mounts_of(m);
	path_put(&p->root);
	put_mnt_ns(p->ns);
	return seq_release_private(inode, file);
}

unsigned int mounts_poll(struct file *file, poll_table *wait)
{
	auto *m = static_cast<struct seq_file *>(file->private_data);
	struct proc_mounts *p = proc_mounts_of(m);
	struct mnt_namespace *ns = p->ns;
	unsigned int res = POLLIN | POLLRDNORM;
	poll_wait(file, &ns->poll, wait);
	/* Only the low word is compared; a torn read of the high one cannot matter. */
	int event = (int)*reinterpret_cast<volatile u32 *>(&ns->event);
	if (m->poll_event != event) {
		m->poll_event = event;
		res |= POLLERR | POLLPRI;
	}
	return res;
}

int mounts_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsmnt); }
int mountinfo_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_mountinfo); }
int mountstats_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsstat); }

constinit const struct file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.open = mounts_open,
	.release = mounts_release,
};

constinit const struct file_operations proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.open = mountinfo_open,
	.release = mounts_release,
};

constinit const struct file_operations proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = mountstats_open,
	.release = mounts_release,
};

int generic_show_options(struct seq_file *m, struct dentry *root)
{
	rcu_read_lock();
	const char *options = __atomic_load_n(&root->d_sb->s_options, __ATOMIC_ACQUIRE);
	if (options != nullptr && options[0]) {
		seq_putc(m, ',');
		seq_escape(m, options, escape);
	}
	rcu_read_unlock();
	return 0;
}

void save_mount_options(struct super_block *sb, char *options)
{
	BUG_ON(sb->s_options);
	__atomic_store_n(&sb->s_options, kstrdup(options, GFP_KERNEL), __ATOMIC_RELEASE);
}

void replace_mount_options(struct super_block *sb, char *options)
{
	char *old = sb->s_options;
	__atomic_store_n(&sb->s_options, options, __ATOMIC_RELEASE);
	if (old) {
		synchronize_sched();
		kfree(old);
	}
}

} // extern "C"
