/*
 * Event files: a 64-bit counter behind an anonymous-inode file.  Writes
 * add to it, reads take it (or one unit in semaphore mode) and block
 * while it is 0; kernel code adds to it through eventfd_signal, also from
 * interrupts.  The counter never reaches all ones through writes, so a
 * poll can tell a counter that overflowed (all ones, from a signal) from
 * one that is merely full.
 *
 * The context's wait queue lock guards the counter; every change is made
 * with interrupts off.  Poll reads the counter without the lock.
 */
#include <vexor/eventfd.h>

#include <vexor/anon_inodes.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/kref.h>
#include <vexor/poll.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/wait.h>
#include <asm/uaccess.h>
#include <uapi/fcntl.h>

struct eventfd_ctx {
	struct kref kref;
	struct waitqueue_head wqh;	/* its lock guards count */
	u64 count;
	unsigned int flags;
};

namespace {

constexpr u64 ULLONG_MAX_ = ~0ULL;
constexpr unsigned int EFD_SHARED_FCNTL_FLAGS = O_CLOEXEC | O_NONBLOCK;
constexpr unsigned int EFD_FLAGS_SET = EFD_SHARED_FCNTL_FLAGS | EFD_SEMAPHORE;

void wake_locked(struct eventfd_ctx *ctx, unsigned long key) __requires(ctx->wqh.lock)
{
	if (waitqueue_active(&ctx->wqh))
		__wake_up_locked_key(&ctx->wqh, __WAKE_NORMAL, (void *)key);
}

void eventfd_free(struct kref *kref)
{
	kfree(container_of(kref, struct eventfd_ctx, kref));
}

/* What a read takes from a non-zero counter. */
u64 take_value(const struct eventfd_ctx *ctx, u64 count)
{
	return (ctx->flags & EFD_SEMAPHORE) ? 1 : count;
}

/* The caller's sleep on the queue until cond holds or a signal comes; entered and left with the lock held. */
template <typename Cond>
[[nodiscard]] int wait_locked(struct eventfd_ctx *ctx, Cond &&cond) __requires(ctx->wqh.lock)
{
	DECLARE_WAITQUEUE(wait, current);
	int res = 0;
	__add_wait_queue(&ctx->wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (cond())
			break;
		if (signal_pending(current)) {
			res = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&ctx->wqh.lock);
		schedule();
		spin_lock_irq(&ctx->wqh.lock);
	}
	__remove_wait_queue(&ctx->wqh, &wait);
	__set_current_state(TASK_RUNNING);
	return res;
}

int eventfd_release(struct inode *, struct file *file)
{
	auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	wake_up_poll(&ctx->wqh, POLLHUP);
	eventfd_ctx_put(ctx);
	return 0;
}

unsigned int eventfd_poll(struct file *file, poll_table *wait)
{
	auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	poll_wait(file, &ctx->wqh, wait);
	/*
	 * The registration above must be visible before the counter is read,
	 * or a signal in between is lost.  One unlocked read: on this 32-bit
	 * processor it may see half of a concurrent change, which only makes
	 * this answer as stale as a later change would.
	 */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	u64 count = *static_cast<volatile u64 *>(&ctx->count);
	unsigned int events = 0;
	if (count > 0)
		events |= POLLIN;
	if (count == ULLONG_MAX_)
		events |= POLLERR;
	if (ULLONG_MAX_ - 1 > count)
		events |= POLLOUT;
	return events;
}

ssize_t eventfd_read(struct file *file, user_ptr<> buf, size_t count, loff_t *)
{
	auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	if (count < sizeof(u64))
		return -EINVAL;
	u64 cnt;
	ssize_t res = eventfd_ctx_read(ctx, file->f_flags & O_NONBLOCK, &cnt);
	if (res < 0)
		return res;
	return copy_to_user(buf, &cnt, sizeof(cnt)) ? -EFAULT : (ssize_t)sizeof(cnt);
}

ssize_t eventfd_write(struct file *file, user_ptr<const void> buf, size_t count, loff_t *)
{
	auto *ctx = static_cast<struct eventfd_ctx *>(file->private_data);
	if (count < sizeof(u64))
		return -EINVAL;
	u64 ucnt;
	if (copy_from_user(&ucnt, buf, sizeof(ucnt)))
		return -EFAULT;
	if (ucnt == ULLONG_MAX_)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	ssize_t res = -EAGAIN;
	auto room = [&] { return ULLONG_MAX_ - ctx->count > ucnt; };
	if (room())
		res = sizeof(ucnt);
	else if (!(file->f_flags & O_NONBLOCK)) {
		res = wait_locked(ctx, room);
		if (!res)
			res = sizeof(ucnt);
	}
	if (res > 0) {
		ctx->count += ucnt;
		wake_locked(ctx, POLLIN);
	}
	spin_unlock_irq(&ctx->wqh.lock);
	return res;
}

void eventfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	auto *ctx = static_cast<struct eventfd_ctx *>(f->private_data);
	spin_lock_irq(&ctx->wqh.lock);
	u64 count = ctx->count;
	spin_unlock_irq(&ctx->wqh.lock);
	seq_printf(m, "eventfd-count: %16llx\n", (unsigned long long)count);
}

} // namespace

extern "C" {

constinit const struct file_operations eventfd_fops = {
	.llseek = noop_llseek,
	.read = eventfd_read,
	.write = eventfd_write,
	.poll = eventfd_poll,
	.release = eventfd_release,
	.show_fdinfo = eventfd_show_fdinfo,
};

u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	if (ULLONG_MAX_ - ctx->count < n)
		n = ULLONG_MAX_ - ctx->count;
	ctx->count += n;
	wake_locked(ctx, POLLIN);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return n;
}

struct eventfd_ctx *eventfd_ctx_get(struct eventfd_ctx *ctx)
{
	kref_get(&ctx->kref);
	return ctx;
}

void eventfd_ctx_put(struct eventfd_ctx *ctx)
{
	(void)kref_put(&ctx->kref, eventfd_free);
}

int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, struct wait_queue_entry *wait, u64 *cnt)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	*cnt = ctx->count ? take_value(ctx, ctx->count) : 0;
	ctx->count -= *cnt;
	__remove_wait_queue(&ctx->wqh, wait);
	if (*cnt)
		wake_locked(ctx, POLLOUT);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return *cnt ? 0 : -EAGAIN;
}

ssize_t eventfd_ctx_read(struct eventfd_ctx *ctx, int no_wait, u64 *cnt)
{
	ssize_t res = 0;
	spin_lock_irq(&ctx->wqh.lock);
	*cnt = 0;
	auto ready = [&] { return ctx->count > 0; };
	if (!ready()) {
		if (no_wait)
			res = -EAGAIN;
		else
			res = wait_locked(ctx, ready);
	}
	if (!res) {
		*cnt = take_value(ctx, ctx->count);
		ctx->count -= *cnt;
		wake_locked(ctx, POLLOUT);
	}
	spin_unlock_irq(&ctx->wqh.lock);
	return res;
}

struct file *eventfd_fget(int fd)
{
	struct file *file = fget((unsigned int)fd);
	if (!file)
		return static_cast<struct file *>(ERR_PTR(-EBADF));
	if (file->f_op != &eventfd_fops) {
		fput(file);
		return static_cast<struct file *>(ERR_PTR(-EINVAL));
	}
	return file;
}

struct eventfd_ctx *eventfd_ctx_fileget(struct file *file)
{
	if (file->f_op != &eventfd_fops)
		return static_cast<struct eventfd_ctx *>(ERR_PTR(-EINVAL));
	return eventfd_ctx_get(static_cast<struct eventfd_ctx *>(file->private_data));
}

struct eventfd_ctx *eventfd_ctx_fdget(int fd)
{
	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return static_cast<struct eventfd_ctx *>(ERR_PTR(-EBADF));
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(f.file);
	fdput(f);
	return ctx;
}

struct file *eventfd_file_create(unsigned int count, int flags)
{
	if ((unsigned int)flags & ~EFD_FLAGS_SET)
		return static_cast<struct file *>(ERR_PTR(-EINVAL));
	auto *ctx = static_cast<struct eventfd_ctx *>(kmalloc(sizeof(struct eventfd_ctx), GFP_KERNEL));
	if (!ctx)
		return static_cast<struct file *>(ERR_PTR(-ENOMEM));
	kref_init(&ctx->kref);
	__init_waitqueue_head(&ctx->wqh, "&ctx->wqh", nullptr);
	ctx->count = count;
	ctx->flags = (unsigned int)flags;
	struct file *file = anon_inode_getfile("[eventfd]", &eventfd_fops, ctx,
					       O_RDWR | (int)((unsigned int)flags & EFD_SHARED_FCNTL_FLAGS));
	if (IS_ERR(file))
		eventfd_free(&ctx->kref);
	return file;
}

long sys_eventfd2(unsigned int count, int flags)
{
	int fd = get_unused_fd_flags((unsigned int)flags & EFD_SHARED_FCNTL_FLAGS);
	if (fd < 0)
		return fd;
	struct file *file = eventfd_file_create(count, flags);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		return PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

long SyS_eventfd(unsigned int count)
{
	return sys_eventfd2(count, 0);
}

long sys_eventfd(unsigned int count) __attribute__((alias("SyS_eventfd")));

} // extern "C"
