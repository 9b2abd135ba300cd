/*
 * Mutexes and wound/wait mutexes.  The fast paths are one atomic operation
 * on count each; the slow path queues the caller on wait_list in arrival
 * order and sleeps, and unlock wakes the first waiter without handing the
 * lock over, so a task arriving meanwhile may take it first.  The lock
 * and slow-path routines sit in the scheduler's text range so that a
 * task sleeping here reports its caller as its wait channel.
 *
 * Lock order: wait_lock before a task's pi_lock inside wake_up_process.
 * wait_lock is taken with interrupts off: an unlock may run under a lock
 * that interrupts take (a pool's lock, around its manager mutex), and a
 * holder of wait_lock interrupted into that lock while the unlocker waits
 * for wait_lock on another CPU would deadlock both.  Relies on the atomic
 * counters, the spin lock and the scheduler's sleep and wake-up calls.
 */
#include <vexor/mutex.h>
#include <vexor/ww_mutex.h>
#include <vexor/sched.h>
#include <vexor/errno.h>
#include <vexor/compiler.h>
#include <asm/barrier.h>

namespace {

/*
 * The wound/wait decision for ctx meeting the lock's holding context:
 * 0 to go on waiting, or the error to give up with.  An older ctx (smaller
 * stamp, with wrap-around) waits; a younger one that holds locks of the
 * class backs off.  Equal stamps are broken by the records' addresses.
 */
int ww_check_stamp(struct ww_mutex *ww, struct ww_acquire_ctx *ctx)
{
	struct ww_acquire_ctx *hold_ctx = __atomic_load_n(&ww->ctx, __ATOMIC_RELAXED);

	if (!hold_ctx)
		return 0;
	if (hold_ctx == ctx)
		return -EALREADY;
	if ((s32)(ctx->stamp - hold_ctx->stamp) < 0)
		return 0;
	if (ctx->stamp != hold_ctx->stamp || hold_ctx < ctx)
		return -EDEADLK;
	return 0;
}

/* Called with wait_lock held: every waiter re-checks its stamp against the new holder. */
void ww_wake_all(struct mutex *lock) __requires(lock->wait_lock)
{
	struct mutex_waiter *w;

	lockdep_assert_held(&lock->wait_lock);
	list_for_each_entry (w, &lock->wait_list, list)
		wake_up_process(w->task);
}

/* The new holder's context bookkeeping; with wait_lock held when called from the slow path. */
void ww_set_context(struct ww_mutex *ww, struct ww_acquire_ctx *ctx)
{
	ctx->acquired++;
	__atomic_store_n(&ww->ctx, ctx, __ATOMIC_RELAXED);
}

/*
 * The lock slow path, one per sleep state; ctx is set only for wound/wait
 * locks.  On failure count stays negative, so the next unlock takes its
 * slow path even if nobody waits any more.
 */
int __sched __mutex_lock_common(struct mutex *lock, long state, struct ww_acquire_ctx *ctx)
{
	struct ww_mutex *ww = ctx ? container_of(lock, struct ww_mutex, base) : nullptr;
	struct task_struct *task = get_current();
	struct mutex_waiter waiter;
	int ret = 0;
	unsigned long flags;

	spin_lock_irqsave(&lock->wait_lock, flags);

	if (atomic_read(&lock->count) == 1 && atomic_xchg(&lock->count, 0) == 1)
		goto taken;

	waiter.task = task;
	list_add_tail(&waiter.list, &lock->wait_list);

	for (;;) {
		if (atomic_read(&lock->count) >= 0 && atomic_xchg(&lock->count, -1) == 1)
			break;
		if (signal_pending_state(state, task)) {
			ret = -EINTR;
			goto err;
		}
		if (ctx && ctx->acquired > 0) {
			ret = ww_check_stamp(ww, ctx);
			if (ret)
				goto err;
		}
		__set_current_state(state);
		spin_unlock_irqrestore(&lock->wait_lock, flags);
		schedule_preempt_disabled();
		spin_lock_irqsave(&lock->wait_lock, flags);
	}
	__set_current_state(TASK_RUNNING);
	list_del(&waiter.list);
	if (list_empty(&lock->wait_list))
		atomic_set(&lock->count, 0);

taken:
	if (ctx) {
		ww_set_context(ww, ctx);
		ww_wake_all(lock);
	}
	spin_unlock_irqrestore(&lock->wait_lock, flags);
	return 0;

err:
	__set_current_state(TASK_RUNNING);
	list_del(&waiter.list);
	spin_unlock_irqrestore(&lock->wait_lock, flags);
	return ret;
}

void __sched __mutex_unlock_slowpath(struct mutex *lock)
{
	/* The holder owns the lock here: a plain store frees it. */
	atomic_set(&lock->count, 1);

	unsigned long flags;
	spin_lock_irqsave(&lock->wait_lock, flags);
	if (!list_empty(&lock->wait_list)) {
		struct mutex_waiter *w = list_first_entry(&lock->wait_list, struct mutex_waiter, list);
		wake_up_process(w->task);
	}
	spin_unlock_irqrestore(&lock->wait_lock, flags);
}

/* The lock forms share this: a reschedule point, the fast path, else the slow path. */
__always_inline int __sched mutex_lock_state(struct mutex *lock, long state)
{
	_cond_resched();
	if (likely(atomic_dec_return(&lock->count) >= 0))
		return 0;
	return __mutex_lock_common(lock, state, nullptr);
}

int __sched ww_mutex_lock_state(struct ww_mutex *ww, struct ww_acquire_ctx *ctx, long state)
{
	struct mutex *lock = &ww->base;

	_cond_resched();
	if (unlikely(atomic_dec_return(&lock->count) < 0))
		return __mutex_lock_common(lock, state, ctx);

	ww_set_context(ww, ctx);
	/*
	 * A contender that entered the slow path before the context was
	 * stored may be sleeping on a stamp check it could not make: wake
	 * them all to look again.
	 */
	smp_mb();
	if (atomic_read(&lock->count) != 0) {
		unsigned long flags;
		spin_lock_irqsave(&lock->wait_lock, flags);
		ww_wake_all(lock);
		spin_unlock_irqrestore(&lock->wait_lock, flags);
	}
	return 0;
}

} // namespace

extern "C" {

void __mutex_init(struct mutex *lock, const char *, struct lock_class_key *key)
{
	atomic_set(&lock->count, 1);
	spin_lock_init(&lock->wait_lock);
	INIT_LIST_HEAD(&lock->wait_list);
	lockdep_set_key(lock, key);
}

void __sched mutex_lock(struct mutex *lock)
	__no_thread_safety_because("the primitive: the counter decides ownership")
{
	lockdep_acquire(lock, 0);
	(void)mutex_lock_state(lock, TASK_UNINTERRUPTIBLE);
}

void __sched mutex_lock_nested(struct mutex *lock, unsigned int subclass)
	__no_thread_safety_because("the primitive: the counter decides ownership")
{
	lockdep_acquire(lock, LOCKDEP_SUBCLASS(subclass));
	(void)mutex_lock_state(lock, TASK_UNINTERRUPTIBLE);
}

int __sched mutex_lock_interruptible(struct mutex *lock)
{
	lockdep_acquire(lock, 0);
	int ret = mutex_lock_state(lock, TASK_INTERRUPTIBLE);
	if (ret)
		lockdep_release_ip(lock, _RET_IP_);
	return ret;
}

int __sched mutex_lock_killable(struct mutex *lock)
{
	lockdep_acquire(lock, 0);
	int ret = mutex_lock_state(lock, TASK_KILLABLE);
	if (ret)
		lockdep_release_ip(lock, _RET_IP_);
	return ret;
}

int __sched mutex_trylock(struct mutex *lock)
{
	if (atomic_cmpxchg(&lock->count, 1, 0) != 1)
		return 0;
	lockdep_acquire(lock, LOCKDEP_TRY);
	return 1;
}

void __sched mutex_unlock(struct mutex *lock)
	__no_thread_safety_because("the primitive: the counter decides ownership")
{
	lockdep_release_ip(lock, _RET_IP_);
	if (likely(atomic_inc_return(&lock->count) > 0))
		return;
	__mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
	__no_thread_safety_because("returns with the lock held only when it answers 1")
{
	/* Not the last reference: drop it without the lock. */
	if (atomic_add_unless(cnt, -1, 1))
		return 0;
	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}

int __sched __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	lockdep_acquire(&lock->base, LOCKDEP_NEST);
	int ret = ww_mutex_lock_state(lock, ctx, TASK_UNINTERRUPTIBLE);
	if (ret)
		lockdep_release_ip(&lock->base, _RET_IP_);
	return ret;
}

int __sched __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
	lockdep_acquire(&lock->base, LOCKDEP_NEST);
	int ret = ww_mutex_lock_state(lock, ctx, TASK_INTERRUPTIBLE);
	if (ret)
		lockdep_release_ip(&lock->base, _RET_IP_);
	return ret;
}

void __sched ww_mutex_unlock(struct ww_mutex *lock)
	__no_thread_safety_because("the primitive: the counter decides ownership")
{
	struct ww_acquire_ctx *ctx = lock->ctx;

	if (ctx) {
		if (ctx->acquired > 0)
			ctx->acquired--;
		__atomic_store_n(&lock->ctx, nullptr, __ATOMIC_RELAXED);
	}
	mutex_unlock(&lock->base);
}

} // extern "C"
