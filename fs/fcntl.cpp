/*
 * The file-control calls and signal-driven I/O: a file's owner, the
 * permission to signal it, and the lists of files to notify.
 */
#include <vexor/fasync.h>

#include <vexor/bug.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/fork.h>
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/pid.h>
#include <vexor/pipe_fs_i.h>
#include <vexor/poll.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/shmem_fs.h>
#include <asm/siginfo.h>
#include <asm/uaccess.h>
#include <uapi/fcntl.h>

namespace {

constexpr unsigned int SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME;

constinit struct kmem_cache *fasync_cache = nullptr;
DEFINE_SPINLOCK(fasync_lock);

/* The poll bands of the reason codes 1 to 6. */
constexpr long band_table[6] = {
	POLLIN | POLLRDNORM,
	POLLOUT | POLLWRNORM | POLLWRBAND,
	POLLIN | POLLRDNORM | POLLMSG,
	POLLERR,
	POLLPRI | POLLRDBAND,
	POLLHUP | POLLERR,
};

int setfl(int fd, struct file *filp, unsigned long arg)
{
	struct inode *inode = file_inode(filp);
	unsigned int flags = (unsigned int)arg;

	if (((flags ^ filp->f_flags) & O_APPEND) && IS_APPEND(inode))
		return -EPERM;
	if ((flags & O_NOATIME) && !(filp->f_flags & O_NOATIME) && !inode_owner_or_capable(inode))
		return -EPERM;
	if (flags & O_DIRECT) {
		if (!filp->f_mapping || !filp->f_mapping->a_ops || !filp->f_mapping->a_ops->direct_IO)
			return -EINVAL;
	}
	if (filp->f_op->check_flags) {
		int error = filp->f_op->check_flags((int)flags);
		if (error)
			return error;
	}
	if (((flags ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
		int error = filp->f_op->fasync(fd, filp, (flags & FASYNC) != 0);
		if (error < 0)
			return error;
	}
	spin_lock(&filp->f_lock);
	filp->f_flags = (flags & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
	spin_unlock(&filp->f_lock);
	return 0;
}

int f_setown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex owner;
	if (copy_from_user(&owner, user_ptr<struct f_owner_ex>(arg), sizeof(owner)))
		return -EFAULT;
	int type;
	switch (owner.type) {
	case F_OWNER_TID:
		type = F_OWNER_PID_TYPE_THREAD;
		break;
	case F_OWNER_PID:
		type = PIDTYPE_PID;
		break;
	case F_OWNER_PGRP:
		type = PIDTYPE_PGID;
		break;
	default:
		return -EINVAL;
	}
	rcu_read_lock();
	struct pid *pid = find_vpid(owner.pid);
	int ret = 0;
	if (owner.pid && !pid)
		ret = -ESRCH;
	else
		f_modown(filp, pid, type, 1);
	rcu_read_unlock();
	return ret;
}

int f_getown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex owner = {};
	int ret = 0;
	read_lock(&filp->f_owner.lock);
	owner.pid = pid_vnr(filp->f_owner.pid);
	switch (filp->f_owner.pid_type) {
	case F_OWNER_PID_TYPE_THREAD:
		owner.type = F_OWNER_TID;
		break;
	case PIDTYPE_PID:
		owner.type = F_OWNER_PID;
		break;
	case PIDTYPE_PGID:
		owner.type = F_OWNER_PGRP;
		break;
	default:
		WARN_ON(1);
		ret = -EINVAL;
		break;
	}
	read_unlock(&filp->f_owner.lock);
	if (!ret && copy_to_user(user_ptr<struct f_owner_ex>(arg), &owner, sizeof(owner)))
		ret = -EFAULT;
	return ret;
}

/* Without the file-lock service every lock command is unknown. */
long no_file_locks(void)
{
	return -EINVAL;
}

bool check_fcntl_cmd(unsigned int cmd)
{
	switch (cmd) {
	case F_DUPFD:
	case F_DUPFD_CLOEXEC:
	case F_GETFD:
	case F_SETFD:
	case F_GETFL:
		return true;
	}
	return false;
}

bool sigio_perm(struct task_struct *p, struct fown_struct *fown, int sig)
{
	const struct cred *cred;
	bool ret;
	rcu_read_lock();
	cred = rcu_dereference(p->real_cred);
	ret = (fown->euid == GLOBAL_ROOT_UID || fown->euid == cred->suid || fown->euid == cred->uid ||
	       fown->uid == cred->suid || fown->uid == cred->uid);
	rcu_read_unlock();
	(void)sig;
	return ret;
}

void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int reason, bool group)
{
	/* The signal number is read once: F_SETSIG may change it meanwhile. */
	int signum = __atomic_load_n(&fown->signum, __ATOMIC_RELAXED);
	if (!sigio_perm(p, fown, signum))
		return;
	if (signum) {
		siginfo_t si = {};
		si.si_signo = signum;
		si.si_errno = 0;
		si.si_code = reason;
		unsigned int idx = (unsigned int)(reason - POLL_IN);
		si.si_band = idx < 6 ? band_table[idx] : -1L;
		si.si_fd = fd;
		if (!do_send_sig_info(signum, &si, p, group))
			return;
	}
	(void)do_send_sig_info(SIGIO, SEND_SIG_PRIV, p, group);
}

void send_sigurg_to_task(struct task_struct *p, struct fown_struct *fown, bool group)
{
	if (sigio_perm(p, fown, SIGURG))
		(void)do_send_sig_info(SIGURG, SEND_SIG_PRIV, p, group);
}

/* Calls fn for the tasks the owner stands for; under the owner lock (read). */
template <typename Fn>
void for_each_owner_task(struct pid *pid, int type, Fn fn)
{
	read_lock(&tasklist_lock);
	if (type == PIDTYPE_PID || type == F_OWNER_PID_TYPE_THREAD) {
		struct task_struct *p = pid_task(pid, PIDTYPE_PID);
		if (p)
			fn(p);
	} else {
		struct hlist_node *n;
		hlist_for_each(n, &pid->tasks[type]) {
			fn(container_of(n, struct task_struct, pids[type].node));
		}
	}
	read_unlock(&tasklist_lock);
}

} // namespace

extern "C" {

void f_modown(struct file *filp, struct pid *pid, int type, int force)
{
	unsigned long flags;
	write_lock_irqsave(&filp->f_owner.lock, flags);
	if (force || !filp->f_owner.pid) {
		put_pid(filp->f_owner.pid);
		filp->f_owner.pid = get_pid(pid);
		filp->f_owner.pid_type = type;
		if (pid) {
			const struct cred *cred = current_cred();
			filp->f_owner.uid = cred->uid;
			filp->f_owner.euid = cred->euid;
		}
	}
	write_unlock_irqrestore(&filp->f_owner.lock, flags);
}

void __f_setown(struct file *filp, struct pid *pid, int type, int force)
{
	f_modown(filp, pid, type, force);
}

void f_setown(struct file *filp, unsigned long arg, int force)
{
	int who = (int)arg;
	int type = PIDTYPE_PID;
	if (who < 0) {
		type = PIDTYPE_PGID;
		who = -who;
	}
	rcu_read_lock();
	struct pid *pid = find_vpid(who);
	f_modown(filp, pid, type, force);
	rcu_read_unlock();
}

void f_delown(struct file *filp)
{
	f_modown(filp, nullptr, PIDTYPE_PID, 1);
}

pid_t f_getown(struct file *filp)
{
	read_lock(&filp->f_owner.lock);
	pid_t pid = pid_vnr(filp->f_owner.pid);
	if (filp->f_owner.pid_type == PIDTYPE_PGID)
		pid = -pid;
	read_unlock(&filp->f_owner.lock);
	return pid;
}

void send_sigio(struct fown_struct *fown, int fd, int band)
{
	read_lock(&fown->lock);
	const int type = fown->pid_type;
	struct pid *pid = fown->pid;
	if (pid) {
		const bool group = type != F_OWNER_PID_TYPE_THREAD;
		for_each_owner_task(pid, type, [&](struct task_struct *p) { send_sigio_to_task(p, fown, fd, band, group); });
	}
	read_unlock(&fown->lock);
}

int send_sigurg(struct fown_struct *fown)
{
	int ret = 0;
	read_lock(&fown->lock);
	const int type = fown->pid_type;
	struct pid *pid = fown->pid;
	if (pid) {
		ret = 1;
		const bool group = type != F_OWNER_PID_TYPE_THREAD;
		for_each_owner_task(pid, type, [&](struct task_struct *p) { send_sigurg_to_task(p, fown, group); });
	}
	read_unlock(&fown->lock);
	return ret;
}

int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
	struct fasync_struct *fa, **fp;
	int result = 0;
	spin_lock(&filp->f_lock);
	spin_lock(&fasync_lock);
	for (fp = fapp; (fa = *fp) != nullptr; fp = &fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		spin_lock_irq(&fa->fa_lock);
		fa->fa_file = nullptr;
		spin_unlock_irq(&fa->fa_lock);
		*fp = fa->fa_next;
		/* Deliveries walk the list without locks: the entry goes after a grace period. */
		call_rcu_sched(&fa->fa_rcu, [](struct rcu_head *head) {
			kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
		});
		filp->f_flags &= ~FASYNC;
		result = 1;
		break;
	}
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->f_lock);
	return result;
}

struct fasync_struct *fasync_alloc(void)
{
	return static_cast<struct fasync_struct *>(kmem_cache_alloc(fasync_cache, GFP_KERNEL));
}

void fasync_free(struct fasync_struct *entry)
{
	kmem_cache_free(fasync_cache, entry);
}

struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_entry)
{
	struct fasync_struct *fa;
	spin_lock(&filp->f_lock);
	spin_lock(&fasync_lock);
	for (fa = *fapp; fa; fa = fa->fa_next) {
		if (fa->fa_file != filp)
			continue;
		spin_lock_irq(&fa->fa_lock);
		fa->fa_fd = fd;
		spin_unlock_irq(&fa->fa_lock);
		goto out;
	}
	spin_lock_init(&new_entry->fa_lock);
	new_entry->magic = FASYNC_MAGIC;
	new_entry->fa_file = filp;
	new_entry->fa_fd = fd;
	new_entry->fa_next = *fapp;
	__atomic_store_n(fapp, new_entry, __ATOMIC_RELEASE);
	filp->f_flags |= FASYNC;
out:
	spin_unlock(&fasync_lock);
	spin_unlock(&filp->f_lock);
	return fa;
}

int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	if (!on)
		return fasync_remove_entry(filp, fapp);
	struct fasync_struct *new_entry = fasync_alloc();
	if (!new_entry)
		return -ENOMEM;
	if (fasync_insert_entry(fd, filp, fapp, new_entry)) {
		fasync_free(new_entry);
		return 0;
	}
	return 1;
}

void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
	if (!__atomic_load_n(fp, __ATOMIC_RELAXED))
		return;
	rcu_read_lock();
	for (struct fasync_struct *fa = rcu_dereference(*fp); fa; fa = rcu_dereference(fa->fa_next)) {
		if (fa->magic != FASYNC_MAGIC) {
			printk(KERN_ERR "kill_fasync: bad magic number in fasync_struct!\n");
			break;
		}
		unsigned long flags;
		spin_lock_irqsave(&fa->fa_lock, flags);
		if (fa->fa_file) {
			struct fown_struct *fown = &fa->fa_file->f_owner;
			/* Urgent data is told only to owners that take plain SIGIO. */
			if (!(sig == SIGURG && fown->signum == 0))
				send_sigio(fown, fa->fa_fd, band);
		}
		spin_unlock_irqrestore(&fa->fa_lock, flags);
	}
	rcu_read_unlock();
}

long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	long err = -EINVAL;
	switch (cmd) {
	case F_DUPFD:
		err = f_dupfd((unsigned int)arg, filp, 0);
		break;
	case F_DUPFD_CLOEXEC:
		err = f_dupfd((unsigned int)arg, filp, O_CLOEXEC);
		break;
	case F_GETFD:
		err = get_close_on_exec((unsigned int)fd) ? FD_CLOEXEC : 0;
		break;
	case F_SETFD:
		err = 0;
		set_close_on_exec((unsigned int)fd, (int)(arg & FD_CLOEXEC));
		break;
	case F_GETFL:
		err = filp->f_flags;
		break;
	case F_SETFL:
		err = setfl(fd, filp, arg);
		break;
	case F_GETLK:
	case F_SETLK:
	case F_SETLKW:
		err = no_file_locks();
		break;
	case F_GETOWN:
		/* A group's number is negative and may look like an error; the result is the number as it is. */
		err = f_getown(filp);
		break;
	case F_SETOWN:
		f_setown(filp, arg, 1);
		err = 0;
		break;
	case F_GETOWN_EX:
		err = f_getown_ex(filp, arg);
		break;
	case F_SETOWN_EX:
		err = f_setown_ex(filp, arg);
		break;
	case F_GETSIG:
		err = filp->f_owner.signum;
		break;
	case F_SETSIG:
		if (arg > 128)
			break;
		err = 0;
		__atomic_store_n(&filp->f_owner.signum, (int)arg, __ATOMIC_RELAXED);
		break;
	case F_GETLEASE:
	case F_SETLEASE:
	case F_NOTIFY:
		err = no_file_locks();
		break;
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		err = pipe_fcntl(filp, cmd, arg);
		break;
	case F_ADD_SEALS:
	case F_GET_SEALS:
		err = shmem_fcntl(filp, cmd, arg);
		break;
	default:
		break;
	}
	return err;
}

long sys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct fd f = fdget_raw(fd);
	long err = -EBADF;
	if (!f.file)
		return err;
	if (unlikely(f.file->f_mode & FM_PATH) && !check_fcntl_cmd(cmd))
		goto out;
	err = do_fcntl((int)fd, cmd, arg, f.file);
out:
	fdput(f);
	return err;
}

long sys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct fd f = fdget_raw(fd);
	long err = -EBADF;
	if (!f.file)
		return err;
	if (unlikely(f.file->f_mode & FM_PATH) && !check_fcntl_cmd(cmd))
		goto out;
	switch (cmd) {
	case F_GETLK64:
	case F_OFD_GETLK:
	case F_SETLK64:
	case F_SETLKW64:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		err = no_file_locks();
		break;
	default:
		err = do_fcntl((int)fd, cmd, arg, f.file);
		break;
	}
out:
	fdput(f);
	return err;
}

} // extern "C"

namespace {

int __init fcntl_init(void)
{
	fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0, SLAB_PANIC, nullptr);
	return 0;
}

} // namespace

core_initcall(fcntl_init);
