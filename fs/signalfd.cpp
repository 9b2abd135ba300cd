/*
 * Signal files: a read takes pending signals of the file's set from the
 * reading task's own and its thread group's queues and returns one
 * 128-byte record for each; poll reports readable while one is pending.
 * The file holds only the set.  The signals and the wait queue are those
 * of whoever reads or polls: the queue is the task's shared handler
 * record's, so every signal file of a thread group sleeps on one queue,
 * which signal delivery wakes.
 *
 * The set is stored inverted (the signals to leave alone), as the
 * dequeuing code takes it, and is read and changed under the caller's
 * siglock.
 */
#include <vexor/signalfd.h>

#include <vexor/anon_inodes.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/poll.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <vexor/wait.h>
#include <asm/uaccess.h>
#include <uapi/fcntl.h>
#include <uapi/signal.h>
#include <uapi/signalfd.h>

namespace {

constexpr unsigned int POLLFREE_ = 0x4000;

struct signalfd_ctx {
	sigset_t sigmask;	/* the signals not taken; under the reader's siglock */
};

int signalfd_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

unsigned int signalfd_poll(struct file *file, poll_table *wait)
{
	auto *ctx = static_cast<struct signalfd_ctx *>(file->private_data);
	unsigned int events = 0;
	poll_wait(file, &current->sighand->signalfd_wqh, wait);
	spin_lock_irq(&current->sighand->siglock);
	if (next_signal(&current->pending, &ctx->sigmask) ||
	    next_signal(&current->signal->shared_pending, &ctx->sigmask))
		events |= POLLIN;
	spin_unlock_irq(&current->sighand->siglock);
	return events;
}

u64 sext(unsigned long v)
{
	return (u64)(s64)(long)v;
}

/* The record of one signal: the common fields, then those of its class. */
void fill_record(struct signalfd_siginfo *r, const siginfo_t *kinfo)
{
	memset(r, 0, sizeof(*r));
	r->ssi_signo = (u32)kinfo->si_signo;
	r->ssi_errno = kinfo->si_errno;
	r->ssi_code = (s16)kinfo->si_code;
	switch ((unsigned int)kinfo->si_code & __SI_MASK) {
	case __SI_KILL:
		r->ssi_pid = (u32)kinfo->si_pid;
		r->ssi_uid = kinfo->si_uid;
		break;
	case __SI_TIMER:
		r->ssi_tid = (u32)kinfo->si_tid;
		r->ssi_overrun = (u32)kinfo->si_overrun;
		r->ssi_ptr = sext(kinfo->si_ptr);
		r->ssi_int = kinfo->si_int;
		break;
	case __SI_POLL:
		r->ssi_band = (u32)kinfo->si_band;
		r->ssi_fd = kinfo->si_fd;
		break;
	case __SI_FAULT:
		r->ssi_addr = sext(kinfo->si_addr);
		if (kinfo->si_signo == SIGBUS &&
		    (kinfo->si_code == BUS_MCEERR_AR || kinfo->si_code == BUS_MCEERR_AO))
			r->ssi_addr_lsb = (u16)kinfo->si_addr_lsb;
		break;
	case __SI_CHLD:
		r->ssi_pid = (u32)kinfo->si_pid;
		r->ssi_uid = kinfo->si_uid;
		r->ssi_status = kinfo->si_status;
		r->ssi_utime = sext((unsigned long)kinfo->si_utime);
		r->ssi_stime = sext((unsigned long)kinfo->si_stime);
		break;
	default:
		/* Real-time, message queue and user codes carry the sender and the value. */
		r->ssi_pid = (u32)kinfo->si_pid;
		r->ssi_uid = kinfo->si_uid;
		r->ssi_ptr = sext(kinfo->si_ptr);
		r->ssi_int = kinfo->si_int;
		break;
	}
}

/* A signal number, -EAGAIN or -ERESTARTSYS. */
ssize_t signalfd_dequeue(struct signalfd_ctx *ctx, siginfo_t *info, bool nonblock)
{
	struct sighand_struct *sighand = current->sighand;
	spin_lock_irq(&sighand->siglock);
	ssize_t ret = dequeue_signal(current, &ctx->sigmask, info);
	if (ret != 0 || nonblock) {
		spin_unlock_irq(&sighand->siglock);
		return ret ? ret : -EAGAIN;
	}
	DECLARE_WAITQUEUE(wait, current);
	add_wait_queue(&sighand->signalfd_wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		ret = dequeue_signal(current, &ctx->sigmask, info);
		if (ret != 0)
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&sighand->siglock);
		schedule();
		spin_lock_irq(&sighand->siglock);
	}
	spin_unlock_irq(&sighand->siglock);
	remove_wait_queue(&sighand->signalfd_wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return ret;
}

ssize_t signalfd_read(struct file *file, user_ptr<> buf, size_t count, loff_t *)
{
	auto *ctx = static_cast<struct signalfd_ctx *>(file->private_data);
	size_t n = count / sizeof(struct signalfd_siginfo);
	if (!n)
		return -EINVAL;
	bool nonblock = file->f_flags & O_NONBLOCK;
	ssize_t total = 0, ret;
	do {
		siginfo_t info;
		ret = signalfd_dequeue(ctx, &info, nonblock);
		if (ret <= 0)
			break;
		struct signalfd_siginfo rec;
		fill_record(&rec, &info);
		/* The signal is consumed even when its record cannot be stored. */
		if (copy_to_user(buf + (unsigned long)total, &rec, sizeof(rec))) {
			ret = -EFAULT;
			break;
		}
		total += (ssize_t)sizeof(rec);
		nonblock = true;
	} while (--n);
	return total ? total : ret;
}

/* The set the file takes, highest signal first, four to a hex digit. */
void signalfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *ctx = static_cast<struct signalfd_ctx *>(f->private_data);
	spin_lock_irq(&current->sighand->siglock);
	sigset_t sigmask = ctx->sigmask;
	spin_unlock_irq(&current->sighand->siglock);
	signotset(&sigmask);
	char text[_NSIG / 4 + 1];
	int pos = 0;
	for (int i = _NSIG; i >= 4; pos++) {
		i -= 4;
		unsigned int x = 0;
		for (int b = 0; b < 4; b++)
			if (sigismember(&sigmask, i + b + 1))
				x |= 1u << b;
		text[pos] = "0123456789abcdef"[x];
	}
	text[pos] = '\0';
	seq_printf(m, "sigmask:\t%s\n", text);
}

} // namespace

extern "C" {

constinit const struct file_operations signalfd_fops = {
	.llseek = noop_llseek,
	.read = signalfd_read,
	.poll = signalfd_poll,
	.release = signalfd_release,
	.show_fdinfo = signalfd_show_fdinfo,
};

void signalfd_cleanup(struct sighand_struct *sighand)
{
	struct waitqueue_head *wqh = &sighand->signalfd_wqh;
	if (likely(!waitqueue_active(wqh)))
		return;
	wake_up_poll(wqh, POLLHUP | POLLFREE_);
}

long SyS_signalfd4(int ufd, unsigned long user_mask, unsigned long sizemask, int flags)
{
	if ((unsigned int)flags & ~(SFD_CLOEXEC | SFD_NONBLOCK))
		return -EINVAL;
	sigset_t mask;
	if (sizemask != sizeof(sigset_t) || copy_from_user(&mask, user_ptr<const sigset_t>(user_mask), sizeof(mask)))
		return -EINVAL;
	sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	signotset(&mask);

	if (ufd == -1) {
		auto *ctx = static_cast<struct signalfd_ctx *>(kmalloc(sizeof(struct signalfd_ctx), GFP_KERNEL));
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = mask;
		ufd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx,
				       O_RDWR | (int)((unsigned int)flags & (SFD_CLOEXEC | SFD_NONBLOCK)));
		if (ufd < 0)
			kfree(ctx);
		return ufd;
	}
	struct fd f = fdget((unsigned int)ufd);
	if (!f.file)
		return -EBADF;
	if (f.file->f_op != &signalfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	auto *ctx = static_cast<struct signalfd_ctx *>(f.file->private_data);
	spin_lock_irq(&current->sighand->siglock);
	ctx->sigmask = mask;
	spin_unlock_irq(&current->sighand->siglock);
	/* Readers blocked on the old set look again. */
	wake_up(&current->sighand->signalfd_wqh);
	fdput(f);
	return ufd;
}

long sys_signalfd(int ufd, unsigned long user_mask, unsigned long sizemask)
{
	return SyS_signalfd4(ufd, user_mask, sizemask, 0);
}

long sys_signalfd4(int ufd, unsigned long user_mask, unsigned long sizemask, int flags)
	__attribute__((alias("SyS_signalfd4")));

} // extern "C"
