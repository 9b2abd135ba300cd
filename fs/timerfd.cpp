/*
 * Timer files: one timer (an hrtimer, or an alarm for the two alarm
 * clocks) behind an anonymous-inode file.  The timer's callback only
 * counts an expiry and wakes readers; a periodic timer is forwarded and
 * restarted by whoever consumes the count (read or gettime), so an
 * unread timer costs no interrupts past its first expiry.
 *
 * Absolute real-time timers armed with cancel-on-set sit on cancel_list;
 * a clock change (timerfd_clock_was_set, from the timekeeping code) marks
 * those whose recorded real-time offset no longer holds, and their next
 * read reports -ECANCELED once.
 *
 * Locks: the context's wait queue lock guards everything in it but the
 * cancel link and might_cancel; the callbacks take it from interrupts, so
 * everyone else takes it with interrupts off.  cancel_lock guards changes
 * of cancel_list, which the clock-change walk reads under RCU; contexts
 * are freed after a grace period.
 */
#include <vexor/alarmtimer.h>
#include <vexor/anon_inodes.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/file.h>
#include <vexor/hrtimer.h>
#include <vexor/list.h>
#include <vexor/poll.h>
#include <vexor/rculist.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/time.h>
#include <vexor/timekeeping.h>
#include <vexor/wait.h>
#include <asm/processor.h>
#include <asm/uaccess.h>
#include <uapi/fcntl.h>
#include <uapi/time.h>
#include <vexor/timerfd.h>

namespace {

constexpr unsigned int TFD_TIMER_ABSTIME = 0x1;
constexpr unsigned int TFD_TIMER_CANCEL_ON_SET = 0x2;
constexpr unsigned int TFD_SHARED_FCNTL_FLAGS = O_CLOEXEC | O_NONBLOCK;
constexpr unsigned int TFD_SETTIME_FLAGS = TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET;
constexpr clockid_t CLOCK_BOOTTIME_ = 7;

struct timerfd_ctx {
	union {
		struct hrtimer tmr;
		struct alarm alarm;
	} t;
	ktime_t tintv;
	ktime_t moffs;			/* KTIME_MAX: cancelled by a clock change */
	struct waitqueue_head wqh;	/* its lock guards the fields from here on, and t */
	u64 ticks;
	int clockid;
	u16 expired;
	u16 settime_flags;
	struct rcu_head rcu;
	struct hlist_node clist;	/* (c) on cancel_list */
	bool might_cancel;		/* (c) */
};

constinit struct hlist_head cancel_list = {};
constinit spinlock_t cancel_lock = __SPIN_LOCK_UNLOCKED(cancel_lock);

bool isalarm(const struct timerfd_ctx *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

ktime_t real_offset()
{
	return ktime_mono_to_any(0, TK_OFFS_REAL);
}

/* Counts the expiry and wakes the readers; periodic timers are re-armed by their reader. */
void timerfd_triggered(struct timerfd_ctx *ctx)
{
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	ctx->expired = 1;
	ctx->ticks++;
	wake_up_locked(&ctx->wqh);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr)
{
	timerfd_triggered(container_of(htmr, struct timerfd_ctx, t.tmr));
	return HRTIMER_NORESTART;
}

enum alarmtimer_restart timerfd_alarmproc(struct alarm *alarm, ktime_t)
{
	timerfd_triggered(container_of(alarm, struct timerfd_ctx, t.alarm));
	return ALARMTIMER_NORESTART;
}

void timerfd_remove_cancel(struct timerfd_ctx *ctx)
{
	if (ctx->might_cancel) {
		ctx->might_cancel = false;
		spin_lock(&cancel_lock);
		hlist_del_rcu(&ctx->clist);
		spin_unlock(&cancel_lock);
	}
}

/* True once after a clock change hit the context; the offset is taken afresh for the next. */
bool timerfd_canceled(struct timerfd_ctx *ctx) __requires(ctx->wqh.lock)
{
	if (!ctx->might_cancel || ctx->moffs != KTIME_MAX)
		return false;
	ctx->moffs = real_offset();
	return true;
}

void timerfd_setup_cancel(struct timerfd_ctx *ctx, unsigned int flags)
{
	if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
	    (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET)) {
		if (!ctx->might_cancel) {
			ctx->might_cancel = true;
			spin_lock(&cancel_lock);
			hlist_add_head_rcu(&ctx->clist, &cancel_list);
			spin_unlock(&cancel_lock);
		}
	} else {
		timerfd_remove_cancel(ctx);
	}
}

ktime_t timerfd_get_remaining(struct timerfd_ctx *ctx) __requires(ctx->wqh.lock)
{
	ktime_t remaining;
	if (isalarm(ctx))
		remaining = alarm_expires_remaining(&ctx->t.alarm);
	else
		remaining = hrtimer_get_expires(&ctx->t.tmr) - ctx->t.tmr.base->get_time();
	return remaining < 0 ? 0 : remaining;
}

/* Forwards an expired periodic timer past now: the intervals skipped. */
u64 timerfd_forward(struct timerfd_ctx *ctx) __requires(ctx->wqh.lock)
{
	if (isalarm(ctx))
		return alarm_forward_now(&ctx->t.alarm, ctx->tintv);
	return hrtimer_forward(&ctx->t.tmr, ctx->t.tmr.base->get_time(), ctx->tintv);
}

void timerfd_restart(struct timerfd_ctx *ctx) __requires(ctx->wqh.lock)
{
	if (isalarm(ctx))
		alarm_restart(&ctx->t.alarm);
	else
		hrtimer_start(&ctx->t.tmr, hrtimer_get_softexpires(&ctx->t.tmr), HRTIMER_MODE_ABS);
}

ktime_t spec_to_ktime(const struct timespec &ts)
{
	return ktime_set(ts.tv_sec, (unsigned long)ts.tv_nsec);
}

[[nodiscard]] int timerfd_setup(struct timerfd_ctx *ctx, unsigned int flags, const struct itimerspec *ktmr)
	__requires(ctx->wqh.lock)
{
	const ktime_t texp = spec_to_ktime(ktmr->it_value);
	const enum hrtimer_mode htmode = (flags & TFD_TIMER_ABSTIME) ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->tintv = spec_to_ktime(ktmr->it_interval);
	if (isalarm(ctx)) {
		alarm_init(&ctx->t.alarm, ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
			   timerfd_alarmproc);
	} else {
		hrtimer_init(&ctx->t.tmr, ctx->clockid, htmode);
		hrtimer_set_expires_range_ns(&ctx->t.tmr, texp, 0);
		ctx->t.tmr.function = timerfd_tmrproc;
	}
	if (texp != 0) {
		/* A clock change before this point is already in the absolute time asked for. */
		ctx->moffs = real_offset();
		if (isalarm(ctx)) {
			if (flags & TFD_TIMER_ABSTIME)
				alarm_start(&ctx->t.alarm, texp);
			else
				alarm_start_relative(&ctx->t.alarm, texp);
		} else {
			hrtimer_start(&ctx->t.tmr, texp, htmode);
		}
		if (timerfd_canceled(ctx))
			return -ECANCELED;
	}
	ctx->settime_flags = (u16)(flags & TFD_SETTIME_FLAGS);
	return 0;
}

/* Sleeps until ticks is not 0 or a signal comes; entered and left with the lock held, interrupts off. */
[[nodiscard]] ssize_t wait_for_ticks(struct timerfd_ctx *ctx) __requires(ctx->wqh.lock)
{
	DECLARE_WAITQUEUE(wait, current);
	ssize_t res = 0;
	__add_wait_queue(&ctx->wqh, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (ctx->ticks)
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

int timerfd_release(struct inode *, struct file *file)
{
	auto *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
	timerfd_remove_cancel(ctx);
	if (isalarm(ctx))
		(void)alarm_cancel(&ctx->t.alarm);
	else
		(void)hrtimer_cancel(&ctx->t.tmr);
	kfree_rcu(ctx, rcu);
	return 0;
}

unsigned int timerfd_poll(struct file *file, poll_table *wait)
{
	auto *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
	poll_wait(file, &ctx->wqh, wait);
	unsigned long flags;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	unsigned int events = ctx->ticks ? POLLIN : 0;
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return events;
}

ssize_t timerfd_read(struct file *file, user_ptr<> buf, size_t count, loff_t *)
{
	auto *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
	if (count < sizeof(u64))
		return -EINVAL;
	ssize_t res;
	u64 ticks = 0;
	spin_lock_irq(&ctx->wqh.lock);
	if (file->f_flags & O_NONBLOCK)
		res = -EAGAIN;
	else
		res = wait_for_ticks(ctx);
	if (timerfd_canceled(ctx)) {
		ctx->ticks = 0;
		ctx->expired = 0;
		res = -ECANCELED;
	}
	if (ctx->ticks) {
		ticks = ctx->ticks;
		if (ctx->expired && ctx->tintv) {
			/* The intervals that passed unread count as expiries too. */
			ticks += timerfd_forward(ctx) - 1;
			timerfd_restart(ctx);
		}
		ctx->expired = 0;
		ctx->ticks = 0;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	if (ticks)
		res = copy_to_user(buf, &ticks, sizeof(ticks)) ? -EFAULT : (ssize_t)sizeof(ticks);
	return res;
}

void timerfd_show(struct seq_file *m, struct file *file)
{
	auto *ctx = static_cast<struct timerfd_ctx *>(file->private_data);
	spin_lock_irq(&ctx->wqh.lock);
	const struct timespec value = ns_to_timespec(timerfd_get_remaining(ctx));
	const struct timespec interval = ns_to_timespec(ctx->tintv);
	const int clockid = ctx->clockid;
	const u64 ticks = ctx->ticks;
	const unsigned int settime_flags = ctx->settime_flags;
	spin_unlock_irq(&ctx->wqh.lock);
	seq_printf(m,
		   "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
		   clockid, (unsigned long long)ticks, settime_flags, (unsigned long long)value.tv_sec,
		   (unsigned long long)value.tv_nsec, (unsigned long long)interval.tv_sec,
		   (unsigned long long)interval.tv_nsec);
}

} // namespace

extern "C" {

constinit const struct file_operations timerfd_fops = {
	.llseek = noop_llseek,
	.read = timerfd_read,
	.poll = timerfd_poll,
	.release = timerfd_release,
	.show_fdinfo = timerfd_show,
};

} // extern "C"

namespace {

[[nodiscard]] int timerfd_fget(int fd, struct fd *p)
{
	struct fd f = fdget((unsigned int)fd);
	if (!f.file)
		return -EBADF;
	if (f.file->f_op != &timerfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	*p = f;
	return 0;
}

bool spec_valid(const struct timespec &ts)
{
	return ts.tv_sec >= 0 && (u32)ts.tv_nsec <= 999999999u;
}

} // namespace

extern "C" {

void timerfd_clock_was_set(void)
{
	const ktime_t moffs = real_offset();
	rcu_read_lock();
	struct timerfd_ctx *ctx;
	hlist_for_each_entry_rcu(ctx, &cancel_list, clist) {
		if (!__atomic_load_n(&ctx->might_cancel, __ATOMIC_RELAXED))
			continue;
		unsigned long flags;
		spin_lock_irqsave(&ctx->wqh.lock, flags);
		if (ctx->moffs != moffs) {
			ctx->moffs = KTIME_MAX;
			ctx->ticks++;
			wake_up_locked(&ctx->wqh);
		}
		spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	}
	rcu_read_unlock();
}

long sys_timerfd_create(int clockid, int flags)
{
	if ((unsigned int)flags & ~TFD_SHARED_FCNTL_FLAGS)
		return -EINVAL;
	if (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_REALTIME_ALARM &&
	    clockid != CLOCK_BOOTTIME_ && clockid != CLOCK_BOOTTIME_ALARM)
		return -EINVAL;
	auto *ctx = static_cast<struct timerfd_ctx *>(kzalloc(sizeof(struct timerfd_ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	__init_waitqueue_head(&ctx->wqh, "&ctx->wqh", nullptr);
	ctx->clockid = clockid;
	if (isalarm(ctx))
		alarm_init(&ctx->t.alarm, clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
			   timerfd_alarmproc);
	else
		hrtimer_init(&ctx->t.tmr, clockid, HRTIMER_MODE_ABS);
	ctx->moffs = real_offset();
	int ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx,
				   O_RDWR | (int)((unsigned int)flags & TFD_SHARED_FCNTL_FLAGS));
	if (ufd < 0)
		kfree(ctx);
	return ufd;
}

long sys_timerfd_settime(int ufd, int flags, unsigned long utmr, unsigned long otmr)
{
	struct itimerspec newv, oldv = {};
	if (copy_from_user(&newv, user_ptr<const struct itimerspec>(utmr), sizeof(newv)))
		return -EFAULT;
	if ((unsigned int)flags & ~TFD_SETTIME_FLAGS)
		return -EINVAL;
	if (!spec_valid(newv.it_value) || !spec_valid(newv.it_interval))
		return -EINVAL;
	struct fd f;
	int ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	auto *ctx = static_cast<struct timerfd_ctx *>(f.file->private_data);
	timerfd_setup_cancel(ctx, (unsigned int)flags);

	/* A callback running now needs the queue lock: let it finish, then try again. */
	for (;;) {
		spin_lock_irq(&ctx->wqh.lock);
		int r = isalarm(ctx) ? alarm_try_to_cancel(&ctx->t.alarm) : hrtimer_try_to_cancel(&ctx->t.tmr);
		if (r >= 0)
			break;
		spin_unlock_irq(&ctx->wqh.lock);
		cpu_relax();
	}
	if (ctx->expired && ctx->tintv)
		(void)timerfd_forward(ctx);
	oldv.it_value = ns_to_timespec(timerfd_get_remaining(ctx));
	oldv.it_interval = ns_to_timespec(ctx->tintv);
	ret = timerfd_setup(ctx, (unsigned int)flags, &newv);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	if (!ret && otmr && copy_to_user(user_ptr<struct itimerspec>(otmr), &oldv, sizeof(oldv)))
		return -EFAULT;
	return ret;
}

long SyS_timerfd_gettime(int ufd, unsigned long otmr)
{
	struct fd f;
	int ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	auto *ctx = static_cast<struct timerfd_ctx *>(f.file->private_data);
	struct itimerspec kotmr;
	spin_lock_irq(&ctx->wqh.lock);
	if (ctx->expired && ctx->tintv) {
		ctx->expired = 0;
		ctx->ticks += timerfd_forward(ctx) - 1;
		timerfd_restart(ctx);
	}
	kotmr.it_value = ns_to_timespec(timerfd_get_remaining(ctx));
	kotmr.it_interval = ns_to_timespec(ctx->tintv);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	return copy_to_user(user_ptr<struct itimerspec>(otmr), &kotmr, sizeof(kotmr)) ? -EFAULT : 0;
}

long sys_timerfd_gettime(int ufd, unsigned long otmr) __attribute__((alias("SyS_timerfd_gettime")));

} // extern "C"
