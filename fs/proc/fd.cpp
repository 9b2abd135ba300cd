/*
 * /proc/PID/fd and /proc/PID/fdinfo: one link or one text file per open
 * descriptor of the process, looked up and listed from its table.
 */
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fork.h>
#include <vexor/fs.h>
#include <vexor/libfs.h>
#include <vexor/mount.h>
#include <vexor/namei.h>
#include <vexor/path.h>
#include <vexor/pid.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/stat.h>
#include <vexor/string.h>

#include "../mount.h"
#include "internal.h"

namespace {

constexpr size_t PROC_NUMBUF = 13;
constexpr unsigned int O_CLOEXEC_FLAG = 0x80000;

bool fd_dir_emit_dots(struct file *file, struct readdir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, d_inode(dentry)->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, d_inode(dentry->d_parent)->i_ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

/* The file at fd of the task's table, referenced, with its close-on-exec state; none when closed. */
struct file *task_fd_file(struct task_struct *task, unsigned int fd, bool *cloexec)
{
	struct files_struct *files = get_files_struct(task);
	if (!files)
		return nullptr;
	spin_lock(&files->file_lock);
	struct file *file = __fcheck_files(files, fd);
	if (file) {
		get_file(file);
		if (cloexec) {
			struct fdtable *fdt = files_fdtable(files);
			*cloexec = (fdt->close_on_exec[fd / (8 * sizeof(long))] >> (fd % (8 * sizeof(long)))) & 1;
		}
	}
	spin_unlock(&files->file_lock);
	put_files_struct(files);
	return file;
}

int tid_fd_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LK_RCU)
		return -ECHILD;
	struct inode *inode = d_inode(dentry);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return 0;
	struct file *file = task_fd_file(task, (unsigned int)PROC_I(inode)->fd, nullptr);
	if (!file) {
		put_task_struct(task);
		return 0;
	}
	fmode_t f_mode = file->f_mode;
	fput(file);
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	put_task_struct(task);
	if (S_ISLNK(inode->i_mode)) {
		unsigned int i_mode = S_IFLNK;
		if (f_mode & FM_READ)
			i_mode |= S_IRUSR | S_IXUSR;
		if (f_mode & FM_WRITE)
			i_mode |= S_IWUSR | S_IXUSR;
		inode->i_mode = (u16)i_mode;
	}
	return 1;
}

constinit const struct dentry_operations tid_fd_dentry_operations = {
	.d_revalidate = tid_fd_revalidate,
	.d_delete = pid_delete_dentry,
};

int proc_fd_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	if (!task)
		return -ENOENT;
	struct file *file = task_fd_file(task, (unsigned int)PROC_I(d_inode(dentry))->fd, nullptr);
	put_task_struct(task);
	if (!file)
		return -ENOENT;
	*path = file->f_path;
	path_get(&file->f_path);
	fput(file);
	return 0;
}

using fd_instantiate_t = int (*)(struct inode *, struct dentry *, struct task_struct *, const void *);

int proc_fd_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	unsigned int fd = (unsigned int)(uintptr_t)ptr;
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	proc_inode_info *ei = PROC_I(inode);
	ei->fd = (int)fd;
	inode->i_mode = S_IFLNK;
	inode->i_op = &proc_pid_link_inode_operations;
	inode->i_size = 64;
	ei->op.proc_get_link = proc_fd_link;
	d_set_d_op(dentry, &tid_fd_dentry_operations);
	d_add(dentry, inode);
	return tid_fd_revalidate(dentry, 0) ? 0 : -ENOENT;
}

struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry, fd_instantiate_t instantiate)
{
	struct task_struct *task = get_proc_task(dir);
	int result = -ENOENT;
	if (!task)
		return ERR_PTR<struct dentry>(result);
	unsigned int fd = name_to_int(&dentry->d_name);
	if (fd != ~0u)
		result = instantiate(dir, dentry, task, reinterpret_cast<const void *>((uintptr_t)fd));
	put_task_struct(task);
	return ERR_PTR<struct dentry>(result);
}

int proc_readfd_common(struct file *file, struct readdir_context *ctx, fd_instantiate_t instantiate)
{
	struct task_struct *p = get_proc_task(file_inode(file));
	if (!p)
		return -ENOENT;
	if (!fd_dir_emit_dots(file, ctx))
		goto out;
	{
		struct files_struct *files = get_files_struct(p);
		if (!files)
			goto out;
		for (unsigned int fd = (unsigned int)(ctx->pos - 2);; fd++, ctx->pos++) {
			rcu_read_lock();
			struct fdtable *fdt = files_fdtable(files);
			if (fd >= fdt->max_fds) {
				rcu_read_unlock();
				break;
			}
			bool open = __fcheck_files(files, fd) != nullptr;
			rcu_read_unlock();
			if (!open)
				continue;
			char name[PROC_NUMBUF];
			int len = snprintf(name, sizeof(name), "%u", fd);
			if (!proc_fill_cache(file, ctx, name, len, instantiate, p,
					     reinterpret_cast<const void *>((uintptr_t)fd)))
				break;
		}
		put_files_struct(files);
	}
out:
	put_task_struct(p);
	return 0;
}

int proc_readfd(struct file *file, struct readdir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fd_instantiate);
}

struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

/* The ordinary check; the process itself may always look into its own descriptors. */
int proc_fd_permission(struct inode *inode, int mask)
{
	int rv = generic_permission(inode, mask);
	if (rv == 0)
		return 0;
	if (mask & PERM_NOT_BLOCK)
		return rv;
	rcu_read_lock();
	struct task_struct *task = pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
	if (task && task->signal == current->signal)
		rv = 0;
	rcu_read_unlock();
	return rv;
}

int seq_show(struct seq_file *m, void *)
{
	struct inode *inode = static_cast<struct inode *>(m->private_data);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	bool cloexec = false;
	struct file *file = task_fd_file(task, (unsigned int)PROC_I(inode)->fd, &cloexec);
	put_task_struct(task);
	if (!file)
		return -ENOENT;
	unsigned int f_flags = file->f_flags;
	if (cloexec)
		f_flags |= O_CLOEXEC_FLAG;
	seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", (long long)file->f_pos, f_flags,
		   real_mount(file->f_path.mnt)->mnt_id);
	if (!seq_has_overflowed(m) && file->f_op->show_fdinfo)
		file->f_op->show_fdinfo(m, file);
	fput(file);
	return 0;
}

int seq_fdinfo_open(struct inode *inode, struct file *file) { return single_open(file, seq_show, inode); }

constinit const struct file_operations proc_fdinfo_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = seq_fdinfo_open,
	.release = single_release,
};

int proc_fdinfo_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	unsigned int fd = (unsigned int)(uintptr_t)ptr;
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	PROC_I(inode)->fd = (int)fd;
	inode->i_mode = S_IFREG | S_IRUSR;
	inode->i_fop = &proc_fdinfo_file_operations;
	d_set_d_op(dentry, &tid_fd_dentry_operations);
	d_add(dentry, inode);
	return tid_fd_revalidate(dentry, 0) ? 0 : -ENOENT;
}

struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

int proc_readfdinfo(struct file *file, struct readdir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}

} // namespace

extern "C" {

constinit const struct inode_operations proc_fd_inode_operations = {
	.lookup = proc_lookupfd,
	.permission = proc_fd_permission,
	.setattr = proc_setattr,
};

constinit const struct file_operations proc_fd_operations = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate = proc_readfd,
};

constinit const struct inode_operations proc_fdinfo_inode_operations = {
	.lookup = proc_lookupfdinfo,
	.setattr = proc_setattr,
};

constinit const struct file_operations proc_fdinfo_operations = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate = proc_readfdinfo,
};

} // extern "C"
