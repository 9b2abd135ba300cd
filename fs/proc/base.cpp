/*
 * The per-process part of /proc: /proc/PID, /proc/PID/task/TID and
 * /proc/PID/ns, made on demand from two constant tables.  Nothing here is
 * registered as an entry: every inode holds a counted reference on its
 * process's pid record, and a dentry is invalid as soon as the task is
 * gone.  Also the files of those tables that have their own formats.
 */
#include <vexor/oom.h>
#include <vexor/ptrace.h>
#include <vexor/binfmts.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/d_path.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fork.h>
#include <vexor/fs.h>
#include <vexor/fs_struct.h>
#include <vexor/gup.h>
#include <vexor/kallsyms.h>
#include <vexor/kernel.h>
#include <vexor/math64.h>
#include <vexor/libfs.h>
#include <vexor/mm.h>
#include <vexor/mount.h>
#include <vexor/mm_init.h>
#include <vexor/namei_ops.h>
#include <vexor/namei.h>
#include <vexor/path.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/printk.h>
#include <vexor/proc_ns.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/stat.h>
#include <vexor/string.h>
#include <vexor/syscall_info.h>
#include <vexor/uaccess.h>
#include <asm/processor.h>

#include "internal.h"

extern "C" long total_swap_pages;

namespace {

/* Drops the siglock that __lock_task_sighand took. */
__no_thread_safety_because("the siglock is held when __lock_task_sighand returns the table")
void unlock_sighand(struct task_struct *t, unsigned long flags) { spin_unlock_irqrestore(&t->sighand->siglock, flags); }

constexpr loff_t FIRST_PROCESS_ENTRY = 256;
constexpr loff_t PID_MAX_LIMIT = 32768;
constexpr loff_t TGID_OFFSET = FIRST_PROCESS_ENTRY + 2;
constexpr size_t PROC_NUMBUF = 13;
constexpr unsigned int MMF_DUMP_FILTER_SHIFT = 2, MMF_DUMP_FILTER_BITS = 7;

/* One row of a per-process table. */
struct pid_entry {
	const char *name;
	int len;
	umode_t mode;
	const struct inode_operations *iop;
	const struct file_operations *fop;
	union proc_op op;
};

constexpr pid_entry make_row(const char *name, umode_t mode, const inode_operations *iop,
			     const file_operations *fop, proc_op op = {})
{
	return { name, (int)__builtin_strlen(name), mode, iop, fop, op };
}

pid_namespace *sb_ns(struct super_block *sb) { return static_cast<pid_namespace *>(sb->s_fs_info); }

bool pid_alive(const struct task_struct *p) { return p->pids[PIDTYPE_PID].pid != nullptr; }

bool same_thread_group(const struct task_struct *a, const struct task_struct *b) { return a->signal == b->signal; }

pid_t task_pid_nr(const struct task_struct *t) { return t->pid; }

/* Dump mode of an address space that any user may dump. */
constexpr int SUID_DUMP_USER = 1;

/* "." and ".." at positions 0 and 1; false when the buffer is full. */
bool dir_emit_dots(struct file *file, struct readdir_context *ctx)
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

/* The network namespace view of an inode's task: none, as no network namespace exists yet. */
struct proc_dir_entry *proc_net_of_task_inode(struct inode *) { return nullptr; }

/* Whether the pid record has lost its last task. */
bool proc_pid_gone(struct pid *pid)
{
	rcu_read_lock();
	bool gone = !pid_task(pid, PIDTYPE_PID);
	rcu_read_unlock();
	return gone;
}

/* Access rule of the mount options: below min, in the gid= group, or readable under the tracing rules. */
bool has_pid_permissions(pid_namespace *ns, struct task_struct *task, int hide_pid_min)
{
	if (ns->hide_pid < hide_pid_min)
		return true;
	if (in_group_p((kgid_t)ns->pid_gid))
		return true;
	return ptrace_may_access(task, PTRACE_MODE_READ);
}

int proc_pid_permission(struct inode *inode, int mask)
{
	if (mask & PERM_NOT_BLOCK)
		return -ECHILD;
	pid_namespace *ns = sb_ns(inode->i_sb);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	bool allowed = has_pid_permissions(ns, task, 1);
	put_task_struct(task);
	if (!allowed)
		return ns->hide_pid == 2 ? -ENOENT : -EPERM;
	return generic_permission(inode, mask);
}

void pid_setup_dentry(struct dentry *dentry, struct inode *inode)
{
	d_set_d_op(dentry, &pid_dentry_operations);
	d_add(dentry, inode);
}

/* ---- Rows ---- */

int proc_pident_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	const auto *p = static_cast<const pid_entry *>(ptr);
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	proc_inode_info *ei = PROC_I(inode);
	inode->i_mode = p->mode;
	if (S_ISDIR(inode->i_mode))
		set_nlink(inode, 2);
	if (p->iop)
		inode->i_op = p->iop;
	if (p->fop)
		inode->i_fop = p->fop;
	ei->op = p->op;
	pid_setup_dentry(dentry, inode);
	if (pid_revalidate(dentry, 0))
		return 0;
	return -ENOENT;
}

struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry, const pid_entry *ents, unsigned int nents)
{
	int error = -ENOENT;
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return ERR_PTR<struct dentry>(error);
	for (unsigned int i = 0; i < nents; i++) {
		const pid_entry *p = &ents[i];
		if ((u32)p->len != dentry->d_name.len)
			continue;
		if (!memcmp(dentry->d_name.name, p->name, p->len)) {
			error = proc_pident_instantiate(dir, dentry, task, p);
			break;
		}
	}
	put_task_struct(task);
	return ERR_PTR<struct dentry>(error);
}

int proc_pident_readdir(struct file *file, struct readdir_context *ctx, const pid_entry *ents, unsigned int nents)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		goto out;
	if (ctx->pos >= (loff_t)nents + 2)
		goto out;
	for (const pid_entry *p = ents + (ctx->pos - 2); p < ents + nents; p++) {
		if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task, p))
			break;
		ctx->pos++;
	}
out:
	put_task_struct(task);
	return 0;
}

/* ---- One-record files ---- */

int proc_single_show(struct seq_file *m, void *)
{
	struct inode *inode = static_cast<struct inode *>(m->private_data);
	pid_namespace *ns = sb_ns(inode->i_sb);
	struct pid *pid = PROC_I(inode)->pid;
	struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
	if (!task)
		return -ESRCH;
	int ret = PROC_I(inode)->op.proc_show(m, ns, pid, task);
	put_task_struct(task);
	return ret;
}

int proc_single_open(struct inode *inode, struct file *filp) { return single_open(filp, proc_single_show, inode); }

constinit const struct file_operations proc_single_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_single_open,
	.release = single_release,
};

/* ---- environ and mem ---- */

int __mem_open(struct inode *inode, struct file *file, unsigned int mode)
{
	struct mm_struct *mm = proc_mem_open(inode, mode);
	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	file->private_data = mm;
	return 0;
}

int mem_open(struct inode *inode, struct file *file)
{
	int ret = __mem_open(inode, file, PTRACE_MODE_ATTACH);
	/* Addresses above 2 GiB are valid positions. */
	file->f_mode |= FM_UNSIGNED_OFFSET;
	return ret;
}

ssize_t mem_rw(struct file *file, user_ptr<> buf, size_t count, loff_t *ppos, int write)
{
	auto *mm = static_cast<struct mm_struct *>(file->private_data);
	unsigned long addr = (unsigned long)*ppos;
	if (!mm)
		return 0;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t copied = 0;
	if (!atomic_inc_not_zero(&mm->mm_users))
		goto free;
	while (count > 0) {
		int this_len = (int)min_t(size_t, count, PAGE_SIZE);
		if (write && copy_from_user(page, buf + copied, this_len)) {
			copied = -EFAULT;
			break;
		}
		this_len = access_remote_vm(mm, addr, page, this_len, write);
		if (this_len <= 0) {
			if (!copied)
				copied = -EIO;
			break;
		}
		if (!write && copy_to_user(buf + copied, page, this_len)) {
			copied = -EFAULT;
			break;
		}
		addr += this_len;
		copied += this_len;
		count -= this_len;
	}
	*ppos = (loff_t)addr;
	mmput(mm);
free:
	kfree(page);
	return copied;
}

ssize_t mem_read(struct file *file, user_ptr<> buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, buf, count, ppos, 0);
}

ssize_t mem_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *ppos)
{
	return mem_rw(file, user_ptr<>(buf.uaddr()), count, ppos, 1);
}

int mem_release(struct inode *, struct file *file)
{
	auto *mm = static_cast<struct mm_struct *>(file->private_data);
	if (mm)
		mmdrop(mm);
	return 0;
}

constinit const struct file_operations proc_mem_operations = {
	.llseek = mem_lseek,
	.read = mem_read,
	.write = mem_write,
	.open = mem_open,
	.release = mem_release,
};

int environ_open(struct inode *inode, struct file *file) { return __mem_open(inode, file, PTRACE_MODE_READ); }

ssize_t environ_read(struct file *file, user_ptr<> buf, size_t count, loff_t *ppos)
{
	auto *mm = static_cast<struct mm_struct *>(file->private_data);
	unsigned long src = (unsigned long)*ppos;
	if (!mm)
		return 0;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t ret = 0;
	if (!atomic_inc_not_zero(&mm->mm_users))
		goto free;
	while (count > 0) {
		size_t env_len = mm->env_end - mm->env_start;
		if (src >= env_len)
			break;
		size_t this_len = min_t(size_t, min_t(size_t, env_len - src, count), PAGE_SIZE);
		int retval = access_remote_vm(mm, mm->env_start + src, page, (int)this_len, 0);
		if (retval <= 0) {
			/* Bytes already delivered are the result; an error stands only alone. */
			if (!ret)
				ret = retval;
			break;
		}
		if (copy_to_user(buf + ret, page, retval)) {
			ret = -EFAULT;
			break;
		}
		ret += retval;
		src += retval;
		count -= retval;
	}
	*ppos = (loff_t)src;
	mmput(mm);
free:
	kfree(page);
	return ret;
}

constinit const struct file_operations proc_environ_operations = {
	.llseek = generic_file_llseek,
	.read = environ_read,
	.open = environ_open,
	.release = mem_release,
};

/* ---- cmdline ---- */

ssize_t proc_pid_cmdline_read(struct file *file, user_ptr<> buf, size_t count, loff_t *pos)
{
	struct task_struct *tsk = get_proc_task(file_inode(file));
	if (!tsk)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(tsk);
	put_task_struct(tsk);
	if (!mm)
		return 0;
	ssize_t rv = 0;
	char *page = nullptr;
	unsigned long arg_start, arg_end, env_start, env_end, len1, len2, p;
	char c;
	/* Not yet past exec: nothing to show. */
	if (!mm->env_end)
		goto out_mmput;
	page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page) {
		rv = -ENOMEM;
		goto out_mmput;
	}
	down_read(&mm->mmap_sem);
	arg_start = mm->arg_start;
	arg_end = mm->arg_end;
	env_start = mm->env_start;
	env_end = mm->env_end;
	up_read(&mm->mmap_sem);
	len1 = arg_end - arg_start;
	len2 = env_end - env_start;
	if (len1 == 0)
		goto out_free;
	rv = access_remote_vm(mm, arg_end - 1, &c, 1, 0);
	if (rv <= 0)
		goto out_free;
	rv = 0;
	if (c == '\0') {
		p = arg_start + (unsigned long)*pos;
		while (count > 0 && p < arg_end) {
			size_t _count = min_t(size_t, min_t(size_t, count, arg_end - p), PAGE_SIZE);
			int nr_read = access_remote_vm(mm, p, page, (int)_count, 0);
			if (nr_read < 0)
				rv = nr_read;
			if (nr_read <= 0)
				goto out_free;
			if (copy_to_user(buf, page, nr_read)) {
				rv = -EFAULT;
				goto out_free;
			}
			p += nr_read;
			count -= nr_read;
			buf = buf + nr_read;
			rv += nr_read;
		}
	} else {
		/* The arguments were rewritten as one string that may run on into the environment. */
		if ((unsigned long)*pos >= len1 + len2)
			goto out_free;
		bool past_args = (unsigned long)*pos >= len1;
		if (!past_args) {
			p = arg_start + (unsigned long)*pos;
			while (count > 0 && p < arg_end) {
				size_t _count = min_t(size_t, min_t(size_t, count, arg_end - p), PAGE_SIZE);
				int nr_read = access_remote_vm(mm, p, page, (int)_count, 0);
				if (nr_read < 0)
					rv = nr_read;
				if (nr_read <= 0)
					goto out_free;
				size_t l = strnlen(page, nr_read);
				if (copy_to_user(buf, page, l)) {
					rv = -EFAULT;
					goto out_free;
				}
				rv += l;
				if (l < (size_t)nr_read)
					goto out_free;
				p += nr_read;
				count -= nr_read;
				buf = buf + nr_read;
			}
			p = env_start;
		} else {
			p = env_start + (unsigned long)*pos - len1;
		}
		while (count > 0 && p < env_end) {
			size_t _count = min_t(size_t, min_t(size_t, count, env_end - p), PAGE_SIZE);
			int nr_read = access_remote_vm(mm, p, page, (int)_count, 0);
			if (nr_read < 0)
				rv = nr_read;
			if (nr_read <= 0)
				goto out_free;
			size_t l = strnlen(page, nr_read);
			if (copy_to_user(buf, page, l)) {
				rv = -EFAULT;
				goto out_free;
			}
			rv += l;
			if (l < (size_t)nr_read)
				goto out_free;
			p += nr_read;
			count -= nr_read;
			buf = buf + nr_read;
		}
	}
out_free:
	kfree(page);
out_mmput:
	mmput(mm);
	if (rv > 0)
		*pos += rv;
	return rv;
}

constinit const struct file_operations proc_pid_cmdline_ops = {
	.llseek = generic_file_llseek,
	.read = proc_pid_cmdline_read,
};

/* ---- Show functions ---- */

int proc_pid_auxv(struct seq_file *m, pid_namespace *, struct pid *, struct task_struct *task)
{
	struct mm_struct *mm = mm_access(task, PTRACE_MODE_READ);
	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	if (mm) {
		unsigned int nwords = 0;
		do {
			nwords += 2;
		} while (mm->saved_auxv[nwords - 2] != 0 && nwords < ARRAY_SIZE(mm->saved_auxv));
		seq_write(m, mm->saved_auxv, nwords * sizeof(mm->saved_auxv[0]));
		mmput(mm);
	}
	return 0;
}

/*
 * The access check and the read happen under the credential-change mutex,
 * so that an exec cannot change whose task this is in between.
 */
int proc_pid_personality(struct seq_file *m, pid_namespace *, struct pid *, struct task_struct *task)
{
	int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (err)
		return err;
	if (ptrace_may_access(task, PTRACE_MODE_ATTACH))
		seq_printf(m, "%08x\n", task->personality);
	else
		err = -EPERM;
	mutex_unlock(&task->signal->cred_guard_mutex);
	return err;
}

struct limit_names {
	const char *name;
	const char *unit;
};

constexpr limit_names lnames[RLIM_NLIMITS] = {
	{ "Max cpu time", "seconds" },
	{ "Max file size", "bytes" },
	{ "Max data size", "bytes" },
	{ "Max stack size", "bytes" },
	{ "Max core file size", "bytes" },
	{ "Max open files", "files" },
	{ "Max address space", "bytes" },
	{ "Max resident set", "bytes" },
	{ "Max processes", "processes" },
	{ "Max locked memory", "bytes" },
	{ "Max file locks", "locks" },
	{ "Max pending signals", "signals" },
	{ "Max msgqueue size", "bytes" },
	{ "Max nice priority", nullptr },
	{ "Max realtime priority", nullptr },
	{ "Max realtime timeout", "us" },
};

int proc_pid_limits(struct seq_file *m, pid_namespace *, struct pid *, struct task_struct *task)
{
	struct rlimit rlim[RLIM_NLIMITS];
	unsigned long flags;
	if (!__lock_task_sighand(task, &flags))
		return 0;
	memcpy(rlim, task->signal->rlim, sizeof(rlim));
	unlock_sighand(task, flags);

	seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
	for (int i = 0; i < RLIM_NLIMITS; i++) {
		if (rlim[i].rlim_cur == RLIM_INFINITY)
			seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
		else
			seq_printf(m, "%-25s %-20lu ", lnames[i].name, rlim[i].rlim_cur);
		if (rlim[i].rlim_max == RLIM_INFINITY)
			seq_printf(m, "%-20s ", "unlimited");
		else
			seq_printf(m, "%-20lu ", rlim[i].rlim_max);
		if (lnames[i].unit)
			seq_printf(m, "%-10s\n", lnames[i].unit);
		else
			seq_putc(m, '\n');
	}
	return 0;
}

/* Under the credential-change mutex, as personality. */
int proc_pid_syscall(struct seq_file *m, pid_namespace *, struct pid *, struct task_struct *task)
{
	int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (err)
		return err;
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH)) {
		mutex_unlock(&task->signal->cred_guard_mutex);
		return -EPERM;
	}
	long nr;
	unsigned long args[6], sp, pc;
	if (task_current_syscall(task, &nr, args, 6, &sp, &pc))
		seq_puts(m, "running\n");
	else if (nr < 0)
		seq_printf(m, "%ld 0x%lx 0x%lx\n", nr, sp, pc);
	else
		seq_printf(m, "%ld 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n", nr, args[0], args[1], args[2],
			   args[3], args[4], args[5], sp, pc);
	mutex_unlock(&task->signal->cred_guard_mutex);
	return 0;
}

int proc_pid_wchan(struct seq_file *m, pid_namespace *, struct pid *, struct task_struct *task)
{
	char symname[128 + 1];
	unsigned long wchan = get_wchan(task);
	if (lookup_symbol_name(wchan, symname) < 0) {
		if (!ptrace_may_access(task, PTRACE_MODE_READ))
			return 0;
		seq_printf(m, "%lu", wchan);
	} else {
		seq_printf(m, "%s", symname);
	}
	return 0;
}

int proc_oom_score(struct seq_file *m, pid_namespace *, struct pid *, struct task_struct *task)
{
	unsigned long totalpages = totalram_pages + (unsigned long)total_swap_pages;
	unsigned long points = 0;
	read_lock(&tasklist_lock);
	if (pid_alive(task) && totalpages)
		points = (unsigned long)div_u64((u64)oom_badness(task, nullptr, nullptr, totalpages) * 1000, (u32)totalpages);
	read_unlock(&tasklist_lock);
	seq_printf(m, "%lu\n", points);
	return 0;
}

/* ---- comm ---- */

ssize_t comm_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *)
{
	char buffer[TASK_COMM_LEN];
	memset(buffer, 0, sizeof(buffer));
	const size_t len = min_t(size_t, count, sizeof(buffer) - 1);
	if (copy_from_user(buffer, buf, len))
		return -EFAULT;
	struct task_struct *p = get_proc_task(file_inode(file));
	if (!p)
		return -ESRCH;
	if (p->signal == current->signal)
		set_task_comm(p, buffer);
	else
		count = (size_t)-EINVAL;
	put_task_struct(p);
	return (ssize_t)count;
}

int comm_show(struct seq_file *m, void *)
{
	struct inode *inode = static_cast<struct inode *>(m->private_data);
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	task_lock(p);
	seq_printf(m, "%s\n", p->comm);
	task_unlock(p);
	put_task_struct(p);
	return 0;
}

int comm_open(struct inode *inode, struct file *filp) { return single_open(filp, comm_show, inode); }

constinit const struct file_operations proc_pid_set_comm_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = comm_write,
	.open = comm_open,
	.release = single_release,
};

/* ---- oom adjustments ---- */

/* Copies at most 12 bytes of the writer's text, zero-terminated and stripped. */
int read_small_text(user_ptr<const void> buf, size_t count, char (&buffer)[PROC_NUMBUF], char **out)
{
	memset(buffer, 0, sizeof(buffer));
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	*out = strim(buffer);
	return 0;
}

ssize_t oom_adj_read(struct file *file, user_ptr<> buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	char buffer[PROC_NUMBUF];
	int oom_adj = OOM_ADJUST_MIN;
	unsigned long flags;
	if (__lock_task_sighand(task, &flags)) {
		if (task->signal->oom_score_adj == OOM_SCORE_ADJ_MAX)
			oom_adj = OOM_ADJUST_MAX;
		else
			oom_adj = (task->signal->oom_score_adj * -OOM_DISABLE) / OOM_SCORE_ADJ_MAX;
		unlock_sighand(task, flags);
	}
	put_task_struct(task);
	size_t len = snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

/* Stores a checked value: 0, -ESRCH, -EINVAL or -EACCES.  legacy: the old scale's rules. */
int set_oom_score_adj(struct file *file, int oom_adj, bool legacy)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	int err = 0;
	unsigned long flags;
	task_lock(task);
	if (!task->mm) {
		err = -EINVAL;
		goto err_task_lock;
	}
	if (!__lock_task_sighand(task, &flags)) {
		err = -ESRCH;
		goto err_task_lock;
	}
	if (legacy) {
		if (oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
			goto err_sighand;
		}
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
				current->comm, task_pid_nr(current), task_pid_nr(task), task_pid_nr(task));
		}
	} else if ((short)oom_adj < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
		err = -EACCES;
		goto err_sighand;
	}
	task->signal->oom_score_adj = (short)oom_adj;
	if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
		task->signal->oom_score_adj_min = (short)oom_adj;
err_sighand:
	unlock_sighand(task, flags);
err_task_lock:
	task_unlock(task);
	put_task_struct(task);
	return err;
}

ssize_t oom_adj_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *)
{
	char buffer[PROC_NUMBUF];
	char *text;
	int err = read_small_text(buf, count, buffer, &text);
	if (err)
		return err;
	int oom_adj;
	err = kstrtoint(text, 0, &oom_adj);
	if (err)
		return err;
	if ((oom_adj < OOM_ADJUST_MIN || oom_adj > OOM_ADJUST_MAX) && oom_adj != OOM_DISABLE)
		return -EINVAL;
	/* The old scale's top maps to the new scale's top; the rest scales linearly. */
	if (oom_adj == OOM_ADJUST_MAX)
		oom_adj = OOM_SCORE_ADJ_MAX;
	else
		oom_adj = (oom_adj * OOM_SCORE_ADJ_MAX) / -OOM_DISABLE;
	err = set_oom_score_adj(file, oom_adj, true);
	return err < 0 ? err : (ssize_t)count;
}

constinit const struct file_operations proc_oom_adj_operations = {
	.llseek = generic_file_llseek,
	.read = oom_adj_read,
	.write = oom_adj_write,
};

ssize_t oom_score_adj_read(struct file *file, user_ptr<> buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	char buffer[PROC_NUMBUF];
	short oom_score_adj = OOM_SCORE_ADJ_MIN;
	unsigned long flags;
	if (__lock_task_sighand(task, &flags)) {
		oom_score_adj = task->signal->oom_score_adj;
		unlock_sighand(task, flags);
	}
	put_task_struct(task);
	size_t len = snprintf(buffer, sizeof(buffer), "%hd\n", oom_score_adj);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

ssize_t oom_score_adj_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *)
{
	char buffer[PROC_NUMBUF];
	char *text;
	int err = read_small_text(buf, count, buffer, &text);
	if (err)
		return err;
	int oom_score_adj;
	err = kstrtoint(text, 0, &oom_score_adj);
	if (err)
		return err;
	if (oom_score_adj < OOM_SCORE_ADJ_MIN || oom_score_adj > OOM_SCORE_ADJ_MAX)
		return -EINVAL;
	err = set_oom_score_adj(file, oom_score_adj, false);
	return err < 0 ? err : (ssize_t)count;
}

constinit const struct file_operations proc_oom_score_adj_operations = {
	.llseek = default_llseek,
	.read = oom_score_adj_read,
	.write = oom_score_adj_write,
};

/* ---- coredump_filter ---- */

ssize_t proc_coredump_filter_read(struct file *file, user_ptr<> buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	ssize_t ret = 0;
	if (mm) {
		char buffer[PROC_NUMBUF];
		size_t len = snprintf(buffer, sizeof(buffer), "%08lx\n",
				      (__atomic_load_n(&mm->flags, __ATOMIC_RELAXED) >> MMF_DUMP_FILTER_SHIFT) &
					      ((1UL << MMF_DUMP_FILTER_BITS) - 1));
		mmput(mm);
		ret = simple_read_from_buffer(buf, count, ppos, buffer, len);
	}
	put_task_struct(task);
	return ret;
}

ssize_t proc_coredump_filter_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *)
{
	char buffer[PROC_NUMBUF];
	memset(buffer, 0, sizeof(buffer));
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	char *end;
	unsigned long val = simple_strtoul(buffer, &end, 0);
	if (*end == '\n')
		end++;
	if (end - buffer == 0)
		return -EINVAL;
	ssize_t ret = end - buffer;
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		for (unsigned int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
			unsigned long bit = 1UL << (i + MMF_DUMP_FILTER_SHIFT);
			if (val & (1UL << i))
				__atomic_fetch_or(&mm->flags, bit, __ATOMIC_RELAXED);
			else
				__atomic_fetch_and(&mm->flags, ~bit, __ATOMIC_RELAXED);
		}
		mmput(mm);
	}
	put_task_struct(task);
	return ret;
}

constinit const struct file_operations proc_coredump_filter_operations = {
	.llseek = generic_file_llseek,
	.read = proc_coredump_filter_read,
	.write = proc_coredump_filter_write,
};

/* ---- Links ---- */

int proc_cwd_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int result = -ENOENT;
	if (task) {
		task_lock(task);
		if (task->fs) {
			get_fs_pwd(task->fs, path);
			result = 0;
		}
		task_unlock(task);
		put_task_struct(task);
	}
	return result;
}

int proc_root_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int result = -ENOENT;
	if (task) {
		task_lock(task);
		if (task->fs) {
			get_fs_root(task->fs, path);
			result = 0;
		}
		task_unlock(task);
		put_task_struct(task);
	}
	return result;
}

int proc_exe_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	if (!task)
		return -ENOENT;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -ENOENT;
	struct file *exe_file = get_mm_exe_file(mm);
	mmput(mm);
	if (!exe_file)
		return -ENOENT;
	*path = exe_file->f_path;
	path_get(path);
	fput(exe_file);
	return 0;
}

/* Reading or following a process's link needs read access under the tracing rules. */
bool proc_fd_access_allowed(struct inode *inode)
{
	struct task_struct *task = get_proc_task(inode);
	bool allowed = false;
	if (task) {
		allowed = ptrace_may_access(task, PTRACE_MODE_READ);
		put_task_struct(task);
	}
	return allowed;
}

const char *proc_pid_follow_link(struct dentry *dentry, void **)
{
	struct inode *inode = d_inode(dentry);
	if (!proc_fd_access_allowed(inode))
		return ERR_PTR<const char>(-EACCES);
	struct path path;
	int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		return ERR_PTR<const char>(error);
	nd_jump_link(&path);
	return nullptr;
}

int do_proc_readlink(struct path *path, user_ptr<char> buffer, int buflen)
{
	char *tmp = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;
	char *pathname = d_path(path, tmp, PAGE_SIZE);
	int len = (int)PTR_ERR(pathname);
	if (!IS_ERR(pathname)) {
		len = (int)(tmp + PAGE_SIZE - 1 - pathname);
		if (len > buflen)
			len = buflen;
		if (copy_to_user(buffer, pathname, len))
			len = -EFAULT;
	}
	kfree(tmp);
	return len;
}

int proc_pid_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	if (!proc_fd_access_allowed(inode))
		return -EACCES;
	struct path path;
	int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		return error;
	error = do_proc_readlink(&path, buffer, buflen);
	path_put(&path);
	return error;
}

/* ---- /proc/PID/ns ---- */

struct ns_row {
	const char *name;
	const struct proc_ns_operations *ops;
};

const ns_row ns_entries[] = {
	{ "mnt", &mntns_operations },
};

const char *proc_ns_follow_link(struct dentry *dentry, void **)
{
	struct inode *inode = d_inode(dentry);
	const auto *ns_ops = static_cast<const struct proc_ns_operations *>(PROC_I(inode)->namespace_ops);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return ERR_PTR<const char>(-EACCES);
	int error = -EACCES;
	if (ptrace_may_access(task, PTRACE_MODE_READ)) {
		struct path ns_path;
		error = ns_get_path(&ns_path, task, ns_ops);
		if (!error)
			nd_jump_link(&ns_path);
	}
	put_task_struct(task);
	return error ? ERR_PTR<const char>(error) : nullptr;
}

int proc_ns_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	const auto *ns_ops = static_cast<const struct proc_ns_operations *>(PROC_I(inode)->namespace_ops);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -EACCES;
	int res = -EACCES;
	if (ptrace_may_access(task, PTRACE_MODE_READ)) {
		char name[50];
		res = ns_get_name(name, sizeof(name), task, ns_ops);
		if (res >= 0)
			res = readlink_copy(buffer, buflen, name);
	}
	put_task_struct(task);
	return res;
}

constinit const struct inode_operations proc_ns_link_inode_operations = {
	.follow_link = proc_ns_follow_link,
	.readlink = proc_ns_readlink,
	.setattr = proc_setattr,
};

int proc_ns_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	const auto *row = static_cast<const ns_row *>(ptr);
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	inode->i_mode = S_IFLNK | S_IRWXUGO;
	inode->i_op = &proc_ns_link_inode_operations;
	PROC_I(inode)->namespace_ops = row->ops;
	pid_setup_dentry(dentry, inode);
	if (pid_revalidate(dentry, 0))
		return 0;
	return -ENOENT;
}

int proc_ns_dir_readdir(struct file *file, struct readdir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		goto out;
	while (ctx->pos - 2 < (loff_t)ARRAY_SIZE(ns_entries)) {
		const ns_row *row = &ns_entries[ctx->pos - 2];
		if (!proc_fill_cache(file, ctx, row->name, (int)strlen(row->name), proc_ns_instantiate, task, row))
			break;
		ctx->pos++;
	}
out:
	put_task_struct(task);
	return 0;
}

struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	int error = -ENOENT;
	struct task_struct *task = get_proc_task(dir);
	if (!task)
		return ERR_PTR<struct dentry>(error);
	for (const ns_row &row : ns_entries) {
		size_t len = strlen(row.name);
		if (len == dentry->d_name.len && !memcmp(dentry->d_name.name, row.name, len)) {
			error = proc_ns_instantiate(dir, dentry, task, &row);
			break;
		}
	}
	put_task_struct(task);
	return ERR_PTR<struct dentry>(error);
}

constinit const struct file_operations proc_ns_dir_operations = {
	.read = generic_read_dir,
	.iterate = proc_ns_dir_readdir,
};

constinit const struct inode_operations proc_ns_dir_inode_operations = {
	.lookup = proc_ns_dir_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

/* ---- /proc/PID/net ---- */

struct dentry *proc_tgid_net_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct proc_dir_entry *de = proc_net_of_task_inode(dir);
	if (!de)
		return ERR_PTR<struct dentry>(-ENOENT);
	return proc_lookup_de(de, dir, dentry);
}

int proc_tgid_net_getattr(struct vfsmount *, struct dentry *dentry, struct file_stat *stat)
{
	struct inode *inode = d_inode(dentry);
	generic_fillattr(inode, stat);
	struct proc_dir_entry *de = proc_net_of_task_inode(inode);
	if (de)
		stat->nlink = de->link_count;
	return 0;
}

int proc_tgid_net_readdir(struct file *file, struct readdir_context *ctx)
{
	struct proc_dir_entry *de = proc_net_of_task_inode(file_inode(file));
	if (!de)
		return -EINVAL;
	return proc_readdir_de(de, file, ctx);
}

constinit const struct inode_operations proc_net_inode_operations = {
	.lookup = proc_tgid_net_lookup,
	.getattr = proc_tgid_net_getattr,
};

constinit const struct file_operations proc_net_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate = proc_tgid_net_readdir,
};

/* ---- Thread directories ---- */

extern const struct inode_operations proc_task_inode_operations;
extern const struct file_operations proc_task_operations;
extern const struct inode_operations proc_tid_base_inode_operations;
extern const struct file_operations proc_tid_base_operations;
extern const pid_entry tgid_base_stuff[];
extern const pid_entry tid_base_stuff[];
extern const unsigned int tgid_base_count, tid_base_count;

constexpr proc_op show_op(int (*f)(struct seq_file *, pid_namespace *, struct pid *, struct task_struct *))
{
	proc_op op{};
	op.proc_show = f;
	return op;
}

constexpr proc_op link_op(int (*f)(struct dentry *, struct path *))
{
	proc_op op{};
	op.proc_get_link = f;
	return op;
}

#define DIR_ROW(name, mode, iops, fops) make_row(name, S_IFDIR | (mode), &(iops), &(fops))
#define REG_ROW(name, mode, fops) make_row(name, S_IFREG | (mode), nullptr, &(fops))
#define ONE_ROW(name, mode, show) make_row(name, S_IFREG | (mode), nullptr, &proc_single_file_operations, show_op(show))
#define LNK_ROW(name, get_link) \
	make_row(name, S_IFLNK | S_IRWXUGO, &proc_pid_link_inode_operations, nullptr, link_op(get_link))

constinit const pid_entry tgid_base_stuff[] = {
	DIR_ROW("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
	DIR_ROW("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	DIR_ROW("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	DIR_ROW("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	DIR_ROW("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
	REG_ROW("environ", S_IRUSR, proc_environ_operations),
	ONE_ROW("auxv", S_IRUSR, proc_pid_auxv),
	ONE_ROW("status", S_IRUGO, proc_pid_status),
	ONE_ROW("personality", S_IRUSR, proc_pid_personality),
	ONE_ROW("limits", S_IRUGO, proc_pid_limits),
	REG_ROW("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
	ONE_ROW("syscall", S_IRUSR, proc_pid_syscall),
	REG_ROW("cmdline", S_IRUGO, proc_pid_cmdline_ops),
	ONE_ROW("stat", S_IRUGO, proc_tgid_stat),
	ONE_ROW("statm", S_IRUGO, proc_pid_statm),
	REG_ROW("maps", S_IRUGO, proc_pid_maps_operations),
	REG_ROW("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	LNK_ROW("cwd", proc_cwd_link),
	LNK_ROW("root", proc_root_link),
	LNK_ROW("exe", proc_exe_link),
	REG_ROW("mounts", S_IRUGO, proc_mounts_operations),
	REG_ROW("mountinfo", S_IRUGO, proc_mountinfo_operations),
	REG_ROW("mountstats", S_IRUSR, proc_mountstats_operations),
	REG_ROW("clear_refs", S_IWUSR, proc_clear_refs_operations),
	REG_ROW("smaps", S_IRUGO, proc_pid_smaps_operations),
	REG_ROW("pagemap", S_IRUSR, proc_pagemap_operations),
	ONE_ROW("wchan", S_IRUGO, proc_pid_wchan),
	ONE_ROW("oom_score", S_IRUGO, proc_oom_score),
	REG_ROW("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
	REG_ROW("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
	REG_ROW("coredump_filter", S_IRUGO | S_IWUSR, proc_coredump_filter_operations),
};
constinit const unsigned int tgid_base_count = ARRAY_SIZE(tgid_base_stuff);

constinit const pid_entry tid_base_stuff[] = {
	DIR_ROW("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	DIR_ROW("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	DIR_ROW("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	DIR_ROW("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
	REG_ROW("environ", S_IRUSR, proc_environ_operations),
	ONE_ROW("auxv", S_IRUSR, proc_pid_auxv),
	ONE_ROW("status", S_IRUGO, proc_pid_status),
	ONE_ROW("personality", S_IRUSR, proc_pid_personality),
	ONE_ROW("limits", S_IRUGO, proc_pid_limits),
	REG_ROW("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
	ONE_ROW("syscall", S_IRUSR, proc_pid_syscall),
	REG_ROW("cmdline", S_IRUGO, proc_pid_cmdline_ops),
	ONE_ROW("stat", S_IRUGO, proc_tid_stat),
	ONE_ROW("statm", S_IRUGO, proc_pid_statm),
	REG_ROW("maps", S_IRUGO, proc_tid_maps_operations),
	REG_ROW("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	LNK_ROW("cwd", proc_cwd_link),
	LNK_ROW("root", proc_root_link),
	LNK_ROW("exe", proc_exe_link),
	REG_ROW("mounts", S_IRUGO, proc_mounts_operations),
	REG_ROW("mountinfo", S_IRUGO, proc_mountinfo_operations),
	REG_ROW("clear_refs", S_IWUSR, proc_clear_refs_operations),
	REG_ROW("smaps", S_IRUGO, proc_tid_smaps_operations),
	REG_ROW("pagemap", S_IRUSR, proc_pagemap_operations),
	ONE_ROW("wchan", S_IRUGO, proc_pid_wchan),
	ONE_ROW("oom_score", S_IRUGO, proc_oom_score),
	REG_ROW("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
	REG_ROW("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
};
constinit const unsigned int tid_base_count = ARRAY_SIZE(tid_base_stuff);

unsigned int nr_dir_rows(const pid_entry *ents, unsigned int n)
{
	unsigned int count = 0;
	for (unsigned int i = 0; i < n; i++)
		if (S_ISDIR(ents[i].mode))
			count++;
	return count;
}

int proc_tgid_base_readdir(struct file *file, struct readdir_context *ctx)
{
	return proc_pident_readdir(file, ctx, tgid_base_stuff, tgid_base_count);
}

struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_pident_lookup(dir, dentry, tgid_base_stuff, tgid_base_count);
}

int proc_tid_base_readdir(struct file *file, struct readdir_context *ctx)
{
	return proc_pident_readdir(file, ctx, tid_base_stuff, tid_base_count);
}

struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_pident_lookup(dir, dentry, tid_base_stuff, tid_base_count);
}

constinit const struct file_operations proc_tgid_base_operations = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate = proc_tgid_base_readdir,
};

constinit const struct inode_operations proc_tgid_base_inode_operations = {
	.lookup = proc_tgid_base_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

constinit const struct file_operations proc_tid_base_operations = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate = proc_tid_base_readdir,
};

constinit const struct inode_operations proc_tid_base_inode_operations = {
	.lookup = proc_tid_base_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

int proc_pid_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *)
{
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
	inode->i_op = &proc_tgid_base_inode_operations;
	inode->i_fop = &proc_tgid_base_operations;
	inode->i_flags |= S_IMMUTABLE;
	set_nlink(inode, 2 + nr_dir_rows(tgid_base_stuff, tgid_base_count));
	pid_setup_dentry(dentry, inode);
	if (pid_revalidate(dentry, 0))
		return 0;
	return -ENOENT;
}

int proc_task_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *)
{
	struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
	if (!inode)
		return -ENOENT;
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO;
	inode->i_op = &proc_tid_base_inode_operations;
	inode->i_fop = &proc_tid_base_operations;
	inode->i_flags |= S_IMMUTABLE;
	set_nlink(inode, 2 + nr_dir_rows(tid_base_stuff, tid_base_count));
	pid_setup_dentry(dentry, inode);
	if (pid_revalidate(dentry, 0))
		return 0;
	return -ENOENT;
}

struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	int result = -ENOENT;
	struct task_struct *leader = get_proc_task(dir);
	if (!leader)
		return ERR_PTR<struct dentry>(result);
	unsigned int tid = name_to_int(&dentry->d_name);
	if (tid != ~0u) {
		pid_namespace *ns = sb_ns(dentry->d_sb);
		rcu_read_lock();
		struct task_struct *task = find_task_by_pid_ns((int)tid, ns);
		if (task)
			get_task_struct(task);
		rcu_read_unlock();
		if (task) {
			if (same_thread_group(leader, task))
				result = proc_task_instantiate(dir, dentry, task, nullptr);
			put_task_struct(task);
		}
	}
	put_task_struct(leader);
	return ERR_PTR<struct dentry>(result);
}

/*
 * The thread to list at position f_pos: the remembered thread id while it
 * is still in the group, else the nr-th thread from the leader; referenced.
 */
struct task_struct *first_tid(struct pid *pid, int tid, loff_t f_pos, pid_namespace *ns)
{
	struct task_struct *pos = nullptr;
	unsigned long nr = (unsigned long)f_pos;
	if (f_pos >= PID_MAX_LIMIT)
		return nullptr;
	rcu_read_lock();
	struct task_struct *task = pid_task(pid, PIDTYPE_PID);
	if (!task)
		goto fail;
	if (tid && nr) {
		pos = find_task_by_pid_ns(tid, ns);
		if (pos && same_thread_group(pos, task))
			goto found;
	}
	if (nr >= (unsigned long)get_nr_threads(task))
		goto fail;
	pos = task->group_leader;
	while (nr--) {
		pos = next_thread(pos);
		if (pos == task->group_leader)
			goto fail;
	}
found:
	get_task_struct(pos);
	rcu_read_unlock();
	return pos;
fail:
	rcu_read_unlock();
	return nullptr;
}

struct task_struct *next_tid(struct task_struct *start)
{
	struct task_struct *pos = nullptr;
	rcu_read_lock();
	if (pid_alive(start)) {
		pos = next_thread(start);
		if (thread_group_leader(pos))
			pos = nullptr;
		else
			get_task_struct(pos);
	}
	rcu_read_unlock();
	put_task_struct(start);
	return pos;
}

int proc_task_readdir(struct file *file, struct readdir_context *ctx)
{
	struct inode *inode = file_inode(file);
	struct task_struct *leader = get_proc_task(inode);
	if (!leader)
		return -ENOENT;
	put_task_struct(leader);
	if (!dir_emit_dots(file, ctx))
		return 0;
	/* The thread id remembered by the last call; a seek clears it. */
	int tid = (int)file->f_version;
	file->f_version = 0;
	pid_namespace *ns = sb_ns(inode->i_sb);
	for (struct task_struct *task = first_tid(PROC_I(inode)->pid, tid, ctx->pos - 2, ns); task;
	     task = next_tid(task), ctx->pos++) {
		char name[PROC_NUMBUF];
		tid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
		int len = snprintf(name, sizeof(name), "%d", tid);
		if (!proc_fill_cache(file, ctx, name, len, proc_task_instantiate, task, nullptr)) {
			file->f_version = (u64)tid;
			put_task_struct(task);
			break;
		}
	}
	return 0;
}

int proc_task_getattr(struct vfsmount *, struct dentry *dentry, struct file_stat *stat)
{
	struct inode *inode = d_inode(dentry);
	generic_fillattr(inode, stat);
	struct task_struct *p = get_proc_task(inode);
	if (p) {
		stat->nlink += get_nr_threads(p);
		put_task_struct(p);
	}
	return 0;
}

constinit const struct inode_operations proc_task_inode_operations = {
	.lookup = proc_task_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_setattr,
	.getattr = proc_task_getattr,
};

constinit const struct file_operations proc_task_operations = {
	.llseek = default_llseek,
	.read = generic_read_dir,
	.iterate = proc_task_readdir,
};

/* The next process at or above tgid, referenced, or none. */
struct task_struct *next_tgid(pid_namespace *ns, unsigned int *tgid)
{
	rcu_read_lock();
	for (;;) {
		struct pid *pid = find_ge_pid((int)*tgid, ns);
		if (!pid) {
			rcu_read_unlock();
			return nullptr;
		}
		*tgid = (unsigned int)pid_nr_ns(pid, ns);
		struct task_struct *task = pid_task(pid, PIDTYPE_PID);
		/* Only leaders are listed: a thread that is no leader is reached by its id but not shown. */
		if (task && thread_group_leader(task)) {
			get_task_struct(task);
			rcu_read_unlock();
			return task;
		}
		(*tgid)++;
	}
}

void proc_flush_task_mnt(struct vfsmount *mnt, pid_t pid, pid_t tgid)
{
	char buf[PROC_NUMBUF];
	hashed_name name;
	name.name = reinterpret_cast<const unsigned char *>(buf);
	name.len = (u32)snprintf(buf, sizeof(buf), "%d", pid);
	struct dentry *dentry = d_hash_and_lookup(mnt->mnt_root, &name);
	if (dentry && !IS_ERR(dentry)) {
		d_invalidate(dentry);
		dput(dentry);
	}
	if (pid == tgid)
		return;
	name.name = reinterpret_cast<const unsigned char *>(buf);
	name.len = (u32)snprintf(buf, sizeof(buf), "%d", tgid);
	struct dentry *leader = d_hash_and_lookup(mnt->mnt_root, &name);
	if (!leader || IS_ERR(leader))
		return;
	name.name = reinterpret_cast<const unsigned char *>("task");
	name.len = 4;
	struct dentry *dir = d_hash_and_lookup(leader, &name);
	if (dir && !IS_ERR(dir)) {
		name.name = reinterpret_cast<const unsigned char *>(buf);
		name.len = (u32)snprintf(buf, sizeof(buf), "%d", pid);
		dentry = d_hash_and_lookup(dir, &name);
		if (dentry && !IS_ERR(dentry)) {
			d_invalidate(dentry);
			dput(dentry);
		}
		dput(dir);
	}
	dput(leader);
}

} // namespace

extern "C" {

constinit const struct inode_operations proc_def_inode_operations = {
	.setattr = proc_setattr,
};

constinit const struct inode_operations proc_pid_link_inode_operations = {
	.follow_link = proc_pid_follow_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_setattr,
};

constinit const struct dentry_operations pid_dentry_operations = {
	.d_revalidate = pid_revalidate,
	.d_delete = pid_delete_dentry,
};

struct task_struct *get_proc_task(const struct inode *inode)
{
	return get_pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
}

unsigned int name_to_int(const struct hashed_name *qstr)
{
	const unsigned char *name = qstr->name;
	u32 len = qstr->len;
	unsigned int n = 0;
	if (len > 1 && *name == '0')
		return ~0u;
	if (len == 0)
		return ~0u;
	while (len-- > 0) {
		unsigned int c = *name++ - '0';
		if (c > 9)
			return ~0u;
		if (n >= (~0u - 9) / 10)
			return ~0u;
		n *= 10;
		n += c;
	}
	return n;
}

void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
	*ruid = GLOBAL_ROOT_UID;
	*rgid = GLOBAL_ROOT_GID;
	bool owned = mode == (S_IFDIR | S_IRUGO | S_IXUGO);
	if (!owned) {
		task_lock(task);
		owned = task->mm && get_dumpable(task->mm) == SUID_DUMP_USER;
		task_unlock(task);
	}
	if (owned) {
		const struct cred *cred = get_task_cred(task);
		*ruid = cred->euid;
		*rgid = cred->egid;
		put_cred(cred);
	}
}

struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	proc_inode_info *ei = PROC_I(inode);
	inode->i_ino = get_next_ino();
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_fs_time(sb);
	inode->i_op = &proc_def_inode_operations;
	ei->pid = get_task_pid(task, PIDTYPE_PID);
	if (!ei->pid) {
		iput(inode);
		return nullptr;
	}
	task_lock(task);
	bool dumpable = task->mm && get_dumpable(task->mm) == SUID_DUMP_USER;
	task_unlock(task);
	if (dumpable) {
		const struct cred *cred = get_task_cred(task);
		inode->i_uid = cred->euid;
		inode->i_gid = cred->egid;
		put_cred(cred);
	}
	return inode;
}

bool proc_fill_cache(struct file *file, struct readdir_context *ctx, const char *name, int len,
		     instantiate_t instantiate, struct task_struct *task, const void *ptr)
{
	struct dentry *dir = file->f_path.dentry;
	hashed_name qname = HASHED_NAME_INIT(name, (u32)len);
	qname.hash = full_name_hash(qname.name, qname.len);
	unsigned int type = DT_UNKNOWN;
	u64 ino = 1;
	struct dentry *child = d_lookup(dir, &qname);
	if (!child) {
		struct dentry *fresh = d_alloc(dir, &qname);
		if (fresh) {
			if (instantiate(d_inode(dir), fresh, task, ptr) == 0)
				child = fresh;
			else
				dput(fresh);
		}
	}
	if (child) {
		struct inode *inode = d_inode(child);
		if (inode) {
			ino = inode->i_ino;
			type = inode->i_mode >> 12;
		}
		dput(child);
	}
	return dir_emit(ctx, name, len, ino, type);
}

int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LK_RCU)
		return -ECHILD;
	struct inode *inode = d_inode(dentry);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return 0;
	task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
	inode->i_mode &= ~(S_ISUID | S_ISGID);
	put_task_struct(task);
	return 1;
}

int pid_delete_dentry(const struct dentry *dentry)
{
	/* Dropped at the last use once the process has no task left. */
	return proc_pid_gone(PROC_I(d_inode(dentry))->pid);
}

int pid_getattr(struct vfsmount *, struct dentry *dentry, struct file_stat *stat)
{
	struct inode *inode = d_inode(dentry);
	pid_namespace *ns = sb_ns(inode->i_sb);
	generic_fillattr(inode, stat);
	stat->uid = GLOBAL_ROOT_UID;
	stat->gid = GLOBAL_ROOT_GID;
	rcu_read_lock();
	struct task_struct *task = pid_task(PROC_I(inode)->pid, PIDTYPE_PID);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (task) {
		if (!has_pid_permissions(ns, task, 2)) {
			put_task_struct(task);
			return -ENOENT;
		}
		kuid_t uid;
		kgid_t gid;
		task_dump_owner(task, inode->i_mode, &uid, &gid);
		stat->uid = uid;
		stat->gid = gid;
		put_task_struct(task);
	}
	return 0;
}

int proc_setattr(struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	if (attr->ia_valid & ATTR_MODE)
		return -EPERM;
	int error = inode_change_ok(inode, attr);
	if (error)
		return error;
	setattr_copy(inode, attr);
	__mark_inode_dirty(inode, ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC | ISTATE_DIRTY_PAGES);
	return 0;
}

struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return ERR_PTR<struct mm_struct>(-ESRCH);
	struct mm_struct *mm = mm_access(task, mode);
	put_task_struct(task);
	if (!IS_ERR_OR_NULL(mm)) {
		/* Hold the record, not its users: an open file does not keep the memory. */
		atomic_inc(&mm->mm_count);
		mmput(mm);
	}
	return mm;
}

loff_t mem_lseek(struct file *file, loff_t offset, int whence)
{
	switch (whence) {
	case 0:
		file->f_pos = offset;
		break;
	case 1:
		file->f_pos += offset;
		break;
	default:
		return -EINVAL;
	}
	return file->f_pos;
}

struct dentry *proc_pid_lookup(struct inode *, struct dentry *dentry, unsigned int)
{
	int result = -ENOENT;
	unsigned int tgid = name_to_int(&dentry->d_name);
	if (tgid == ~0u)
		return ERR_PTR<struct dentry>(result);
	pid_namespace *ns = sb_ns(dentry->d_sb);
	rcu_read_lock();
	struct task_struct *task = find_task_by_pid_ns((int)tgid, ns);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		return ERR_PTR<struct dentry>(result);
	result = proc_pid_instantiate(d_inode(dentry->d_parent), dentry, task, nullptr);
	put_task_struct(task);
	return ERR_PTR<struct dentry>(result);
}

int proc_pid_readdir(struct file *file, struct readdir_context *ctx)
{
	pid_namespace *ns = sb_ns(file_inode(file)->i_sb);
	loff_t pos = ctx->pos;
	if (pos >= PID_MAX_LIMIT + TGID_OFFSET)
		return 0;
	if (pos == FIRST_PROCESS_ENTRY) {
		struct inode *inode = ns->proc_self ? d_inode(ns->proc_self) : nullptr;
		if (inode && !dir_emit(ctx, "self", 4, inode->i_ino, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	if (pos == FIRST_PROCESS_ENTRY + 1) {
		struct inode *inode = ns->proc_thread_self ? d_inode(ns->proc_thread_self) : nullptr;
		if (inode && !dir_emit(ctx, "thread-self", 11, inode->i_ino, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	unsigned int tgid = (unsigned int)(pos - TGID_OFFSET);
	for (struct task_struct *task = next_tgid(ns, &tgid); task; tgid++, task = next_tgid(ns, &tgid)) {
		if (!has_pid_permissions(ns, task, 2)) {
			put_task_struct(task);
			continue;
		}
		char name[PROC_NUMBUF];
		int len = snprintf(name, sizeof(name), "%u", tgid);
		ctx->pos = tgid + TGID_OFFSET;
		bool more = proc_fill_cache(file, ctx, name, len, proc_pid_instantiate, task, nullptr);
		put_task_struct(task);
		if (!more)
			return 0;
	}
	ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
	return 0;
}

void proc_flush_task(struct task_struct *task)
{
	struct pid *pid = task->pids[PIDTYPE_PID].pid;
	struct pid *tgid = task->group_leader->pids[PIDTYPE_PID].pid;
	if (!pid || !tgid)
		return;
	for (unsigned int i = 0; i <= pid->level; i++) {
		struct upid *upid = &pid->numbers[i];
		if (!upid->ns->proc_mnt)
			continue;
		proc_flush_task_mnt(upid->ns->proc_mnt, upid->nr, tgid->numbers[i].nr);
	}
}

} // extern "C"
