/*
 * Rt-mutexes with priority inheritance.  The owner word is changed by
 * compare-and-swap on the fast paths; bit 0 (has waiters) sends every
 * locker and unlocker to the slow paths while waiters exist or one is
 * being set up.  A lock's waiters sit in a tree by priority, and each
 * owner keeps the top waiter of every lock it owns in its pi_waiters, from
 * which its effective priority follows.  When a priority changes, the
 * chain walk carries it along the owners that are themselves blocked,
 * holding at most two locks at a time and none between steps.
 *
 * Lock order: a lock's wait_lock before a task's pi_lock (taken with
 * interrupts disabled); the walk, going the other way, try-locks the
 * wait_lock and retries.  Relies on the red-black trees, the scheduler's
 * priority fields, rt_mutex_setprio and wake queues, and the
 * high-resolution sleeper timers.
 */
#include <vexor/rtmutex.h>
#include <vexor/sched.h>
#include <vexor/hrtimer.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/preempt.h>
#include <vexor/compiler.h>

extern "C" {

int max_lock_depth = 1024;

} // extern "C"

namespace {

enum class chainwalk {
	min,	/* only as far as priorities change; for the lock operations that cannot report a deadlock */
	full,	/* the whole chain, reporting deadlocks */
};

struct task_struct *rt_mutex_owner(const struct rt_mutex *lock)
{
	auto v = (unsigned long)__atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
	return (struct task_struct *)(v & ~RT_MUTEX_HAS_WAITERS);
}

bool rt_mutex_has_waiters(const struct rt_mutex *lock)
{
	return !RB_EMPTY_ROOT(&lock->waiters);
}

struct rt_mutex_waiter *rt_mutex_top_waiter(const struct rt_mutex *lock)
{
	return rb_entry(lock->waiters_leftmost, struct rt_mutex_waiter, tree_entry);
}

bool task_has_pi_waiters(const struct task_struct *p)
{
	return !RB_EMPTY_ROOT(&p->pi_waiters);
}

struct rt_mutex_waiter *task_top_pi_waiter(const struct task_struct *p) __requires(p->pi_lock)
{
	return rb_entry(p->pi_waiters_leftmost, struct rt_mutex_waiter, pi_tree_entry);
}

bool owner_cmpxchg(struct rt_mutex *lock, struct task_struct *old, struct task_struct *new_owner)
{
	return __atomic_compare_exchange_n(&lock->owner, &old, new_owner, false, __ATOMIC_ACQ_REL,
					   __ATOMIC_RELAXED);
}

void owner_store(struct rt_mutex *lock, unsigned long v)
{
	__atomic_store_n(&lock->owner, (struct task_struct *)v, __ATOMIC_RELEASE);
}

/* Called with wait_lock held. */
void rt_mutex_set_owner(struct rt_mutex *lock, struct task_struct *owner)
{
	unsigned long v = (unsigned long)owner;
	if (rt_mutex_has_waiters(lock))
		v |= RT_MUTEX_HAS_WAITERS;
	owner_store(lock, v);
}

void clear_rt_mutex_waiters(struct rt_mutex *lock)
{
	owner_store(lock, (unsigned long)__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) & ~RT_MUTEX_HAS_WAITERS);
}

void fixup_rt_mutex_waiters(struct rt_mutex *lock)
{
	if (!rt_mutex_has_waiters(lock))
		clear_rt_mutex_waiters(lock);
}

/* Forces concurrent fast paths, which compare the whole word, into the slow path. */
void mark_rt_mutex_waiters(struct rt_mutex *lock)
{
	struct task_struct *old = __atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
	struct task_struct *marked;

	do {
		marked = (struct task_struct *)((unsigned long)old | RT_MUTEX_HAS_WAITERS);
	} while (!__atomic_compare_exchange_n(&lock->owner, &old, marked, true, __ATOMIC_ACQ_REL,
					      __ATOMIC_RELAXED));
}

/*
 * Waiter order: the smaller priority first; among equal deadline-class
 * priorities the earlier deadline; otherwise the one queued first.
 */
bool rt_mutex_waiter_less(const struct rt_mutex_waiter *a, const struct rt_mutex_waiter *b)
{
	if (a->prio < b->prio)
		return true;
	if (a->prio == b->prio && dl_prio(a->prio))
		return a->task->dl.deadline < b->task->dl.deadline;
	return false;
}

/* Insertion into a waiter tree that caches its first node. */
void waiter_tree_insert(struct rb_root *root, struct rb_node **leftmost, struct rt_mutex_waiter *waiter,
			struct rb_node *node, size_t offset)
{
	struct rb_node **link = &root->node;
	struct rb_node *parent = nullptr;
	bool is_leftmost = true;

	while (*link) {
		parent = *link;
		auto *entry = reinterpret_cast<struct rt_mutex_waiter *>(reinterpret_cast<char *>(parent) - offset);
		if (rt_mutex_waiter_less(waiter, entry)) {
			link = &parent->left;
		} else {
			link = &parent->right;
			is_leftmost = false;
		}
	}
	if (is_leftmost)
		*leftmost = node;
	rb_link_node(node, parent, link);
	rb_insert_color(node, root);
}

void waiter_tree_erase(struct rb_root *root, struct rb_node **leftmost, struct rb_node *node)
{
	if (RB_EMPTY_NODE(node))
		return;
	if (*leftmost == node)
		*leftmost = rb_next(node);
	rb_erase(node, root);
	RB_CLEAR_NODE(node);
}

/* Called with wait_lock held. */
void rt_mutex_enqueue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter) __requires(lock->wait_lock)
{
	lockdep_assert_held(&lock->wait_lock);
	waiter_tree_insert(&lock->waiters, &lock->waiters_leftmost, waiter, &waiter->tree_entry,
			   offsetof(struct rt_mutex_waiter, tree_entry));
}

void rt_mutex_dequeue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	waiter_tree_erase(&lock->waiters, &lock->waiters_leftmost, &waiter->tree_entry);
}

/* Called with task->pi_lock held. */
void rt_mutex_enqueue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	lockdep_assert_held(&task->pi_lock);
	waiter_tree_insert(&task->pi_waiters, &task->pi_waiters_leftmost, waiter, &waiter->pi_tree_entry,
			   offsetof(struct rt_mutex_waiter, pi_tree_entry));
}

void rt_mutex_dequeue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	waiter_tree_erase(&task->pi_waiters, &task->pi_waiters_leftmost, &waiter->pi_tree_entry);
}

/* Called with p->pi_lock held. */
struct rt_mutex *task_blocked_on_lock(const struct task_struct *p) __requires(p->pi_lock)
{
	lockdep_assert_held(&p->pi_lock);
	return p->pi_blocked_on ? p->pi_blocked_on->lock : nullptr;
}

void init_waiter(struct rt_mutex_waiter *waiter)
{
	RB_CLEAR_NODE(&waiter->tree_entry);
	RB_CLEAR_NODE(&waiter->pi_tree_entry);
	waiter->task = nullptr;
	waiter->lock = nullptr;
	waiter->prio = 0;
	waiter->deadline = 0;
}

/*
 * The chain walk.  Entered holding a reference on task and no locks;
 * returns 0 or -EDEADLK and always drops the reference.  orig_lock and
 * orig_waiter are where the walk started (null from a priority change),
 * next_lock the lock task was blocked on when the caller looked, top_task
 * the task whose change started the walk.
 */
int rt_mutex_adjust_prio_chain(struct task_struct *task, chainwalk chwalk, struct rt_mutex *orig_lock,
			       struct rt_mutex *next_lock, struct rt_mutex_waiter *orig_waiter,
			       struct task_struct *top_task)
{
	struct rt_mutex_waiter *waiter, *top_waiter = orig_waiter;
	struct rt_mutex_waiter *prerequeue_top_waiter;
	bool detect_deadlock = chwalk == chainwalk::full;
	bool requeue = true;
	struct rt_mutex *lock;
	unsigned long flags;
	int depth = 0;
	int ret = 0;

again:
	if (++depth > max_lock_depth) {
		static int prev_max;
		if (prev_max != max_lock_depth) {
			prev_max = max_lock_depth;
			printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth,
			       top_task->comm, top_task->pid);
		}
		put_task_struct(task);
		return -EDEADLK;
	}

retry:
	raw_spin_lock_irqsave(&task->pi_lock, flags);

	/* The chain may have changed since the caller looked: stop where it no longer holds. */
	waiter = task->pi_blocked_on;
	if (!waiter)
		goto out_unlock_pi;
	if (orig_waiter && !rt_mutex_owner(orig_lock))
		goto out_unlock_pi;
	if (next_lock != waiter->lock)
		goto out_unlock_pi;
	if (top_waiter) {
		if (!task_has_pi_waiters(task))
			goto out_unlock_pi;
		if (top_waiter != task_top_pi_waiter(task)) {
			if (!detect_deadlock)
				goto out_unlock_pi;
			requeue = false;
		}
	}
	if (waiter->prio == task->prio) {
		if (!detect_deadlock)
			goto out_unlock_pi;
		requeue = false;
	}

	lock = waiter->lock;
	/* Against the lock order: only try, and start over when busy. */
	if (!raw_spin_trylock(&lock->wait_lock)) {
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		goto retry;
	}

	if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
		raw_spin_unlock(&lock->wait_lock);
		ret = -EDEADLK;
		goto out_unlock_pi;
	}

	if (!requeue) {
		/* Detection only: follow the owners without touching any tree. */
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		put_task_struct(task);

		if (!rt_mutex_owner(lock)) {
			raw_spin_unlock(&lock->wait_lock);
			return 0;
		}
		task = rt_mutex_owner(lock);
		get_task_struct(task);
		raw_spin_lock_irqsave(&task->pi_lock, flags);
		next_lock = task_blocked_on_lock(task);
		top_waiter = rt_mutex_top_waiter(lock);
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		raw_spin_unlock(&lock->wait_lock);
		if (!next_lock)
			goto out_put_task;
		goto again;
	}

	prerequeue_top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_dequeue(lock, waiter);
	waiter->prio = task->prio;
	waiter->deadline = task->dl.deadline;
	rt_mutex_enqueue(lock, waiter);

	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	put_task_struct(task);

	if (!rt_mutex_owner(lock)) {
		/* Released meanwhile: the new top waiter must get its chance to take it. */
		if (prerequeue_top_waiter != rt_mutex_top_waiter(lock))
			wake_up_process(rt_mutex_top_waiter(lock)->task);
		raw_spin_unlock(&lock->wait_lock);
		return 0;
	}

	task = rt_mutex_owner(lock);
	get_task_struct(task);
	raw_spin_lock_irqsave(&task->pi_lock, flags);

	if (waiter == rt_mutex_top_waiter(lock)) {
		/* Boost: the waiter is now the lock's top waiter. */
		rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
		rt_mutex_enqueue_pi(task, waiter);
		__rt_mutex_adjust_prio(task);
	} else if (prerequeue_top_waiter == waiter) {
		/* De-boost: it was the top waiter and no longer is; go on with the new one. */
		rt_mutex_dequeue_pi(task, waiter);
		waiter = rt_mutex_top_waiter(lock);
		rt_mutex_enqueue_pi(task, waiter);
		__rt_mutex_adjust_prio(task);
	}

	next_lock = task_blocked_on_lock(task);
	top_waiter = rt_mutex_top_waiter(lock);
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	raw_spin_unlock(&lock->wait_lock);

	if (!next_lock)
		goto out_put_task;
	if (!detect_deadlock && waiter != top_waiter)
		goto out_put_task;
	goto again;

out_unlock_pi:
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
out_put_task:
	put_task_struct(task);
	return ret;
}

/*
 * Called with wait_lock held.  waiter is task's queued waiter, or null for
 * a task that is not queued: a newcomer takes the lock from a queue only
 * with a higher priority than its top waiter.
 */
bool try_to_take_rt_mutex(struct rt_mutex *lock, struct task_struct *task, struct rt_mutex_waiter *waiter)
	__requires(lock->wait_lock)
{
	unsigned long flags;

	lockdep_assert_held(&lock->wait_lock);
	mark_rt_mutex_waiters(lock);
	if (rt_mutex_owner(lock))
		return false;

	if (waiter) {
		if (waiter != rt_mutex_top_waiter(lock))
			return false;
		rt_mutex_dequeue(lock, waiter);
	} else if (rt_mutex_has_waiters(lock)) {
		if (task->prio >= rt_mutex_top_waiter(lock)->prio)
			return false;
	} else {
		goto takeit;
	}

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	task->pi_blocked_on = nullptr;
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);

takeit:
	rt_mutex_set_owner(lock, task);
	return true;
}

/* Called with wait_lock held; may drop and retake it for the chain walk. */
int task_blocks_on_rt_mutex(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task,
			    chainwalk chwalk) __requires(lock->wait_lock)
{
	lockdep_assert_held(&lock->wait_lock);
	struct task_struct *owner = rt_mutex_owner(lock);
	struct rt_mutex_waiter *top_waiter = nullptr;
	struct rt_mutex *next_lock;
	bool chain_walk = false;
	unsigned long flags;

	if (owner == task)
		return -EDEADLK;

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	__rt_mutex_adjust_prio(task);
	waiter->task = task;
	waiter->lock = lock;
	waiter->prio = task->prio;
	waiter->deadline = task->dl.deadline;
	if (rt_mutex_has_waiters(lock))
		top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_enqueue(lock, waiter);
	task->pi_blocked_on = waiter;
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);

	if (!owner)
		return 0;

	raw_spin_lock_irqsave(&owner->pi_lock, flags);
	if (waiter == rt_mutex_top_waiter(lock)) {
		if (top_waiter)
			rt_mutex_dequeue_pi(owner, top_waiter);
		rt_mutex_enqueue_pi(owner, waiter);
		__rt_mutex_adjust_prio(owner);
		if (owner->pi_blocked_on)
			chain_walk = true;
	} else if (chwalk == chainwalk::full) {
		chain_walk = true;
	}
	next_lock = task_blocked_on_lock(owner);
	raw_spin_unlock_irqrestore(&owner->pi_lock, flags);

	if (!chain_walk || !next_lock)
		return 0;

	get_task_struct(owner);
	raw_spin_unlock(&lock->wait_lock);
	int res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
	raw_spin_lock(&lock->wait_lock);
	return res;
}

/*
 * Called with wait_lock held, by the waiter's task or (for a proxy lock)
 * on its behalf: the waiter's own task is unblocked, whoever calls.
 */
void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter) __requires(lock->wait_lock)
{
	lockdep_assert_held(&lock->wait_lock);
	bool is_top_waiter = rt_mutex_has_waiters(lock) && waiter == rt_mutex_top_waiter(lock);
	struct task_struct *owner = rt_mutex_owner(lock);
	struct task_struct *task = waiter->task ? waiter->task : get_current();
	struct rt_mutex *next_lock;
	unsigned long flags;

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	rt_mutex_dequeue(lock, waiter);
	if (task->pi_blocked_on == waiter)
		task->pi_blocked_on = nullptr;
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);

	if (!owner || !is_top_waiter)
		return;

	raw_spin_lock_irqsave(&owner->pi_lock, flags);
	rt_mutex_dequeue_pi(owner, waiter);
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
	__rt_mutex_adjust_prio(owner);
	next_lock = task_blocked_on_lock(owner);
	raw_spin_unlock_irqrestore(&owner->pi_lock, flags);

	if (!next_lock)
		return;

	get_task_struct(owner);
	raw_spin_unlock(&lock->wait_lock);
	(void)rt_mutex_adjust_prio_chain(owner, chainwalk::min, lock, next_lock, nullptr, task);
	raw_spin_lock(&lock->wait_lock);
}

/* Arms the caller's sleeper with the absolute expiries it was given. */
void start_sleeper(struct hrtimer_sleeper *timeout)
{
	ktime_t soft = hrtimer_get_softexpires(&timeout->timer);
	ktime_t hard = hrtimer_get_expires(&timeout->timer);
	hrtimer_start_range_ns(&timeout->timer, soft, (u32)(hard - soft), HRTIMER_MODE_ABS);
}

bool timer_fired(const struct hrtimer_sleeper *timeout)
{
	return timeout && !__atomic_load_n(&timeout->task, __ATOMIC_RELAXED);
}

/*
 * The wait loop, called with wait_lock held and the task state set; the
 * time-out wins over a signal when both are there.
 */
int __sched __rt_mutex_slowlock(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout,
				struct rt_mutex_waiter *waiter) __requires(lock->wait_lock)
{
	for (;;) {
		if (try_to_take_rt_mutex(lock, get_current(), waiter))
			return 0;
		if (state == TASK_INTERRUPTIBLE) {
			if (timer_fired(timeout))
				return -ETIMEDOUT;
			if (signal_pending(get_current()))
				return -EINTR;
		}
		raw_spin_unlock(&lock->wait_lock);
		schedule();
		raw_spin_lock(&lock->wait_lock);
		set_current_state(state);
	}
}

/*
 * A deadlock the caller cannot be told about: the task stops here for
 * good.  The wait lock is released first, so that others may still use
 * the lock (this task keeps whatever it owns).
 */
[[noreturn]] void rt_mutex_deadlock_stop(struct rt_mutex *lock) __releases(lock->wait_lock)
{
	raw_spin_unlock(&lock->wait_lock);
	WARN(1, "rtmutex deadlock detected\n");
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
}

int __sched rt_mutex_slowlock(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout,
			      chainwalk chwalk)
{
	struct rt_mutex_waiter waiter;
	int ret;

	init_waiter(&waiter);

	raw_spin_lock(&lock->wait_lock);
	if (try_to_take_rt_mutex(lock, get_current(), nullptr)) {
		raw_spin_unlock(&lock->wait_lock);
		return 0;
	}

	set_current_state(state);
	if (timeout)
		start_sleeper(timeout);

	ret = task_blocks_on_rt_mutex(lock, &waiter, get_current(), chwalk);
	if (likely(!ret))
		ret = __rt_mutex_slowlock(lock, state, timeout, &waiter);
	__set_current_state(TASK_RUNNING);

	if (unlikely(ret)) {
		if (rt_mutex_has_waiters(lock))
			remove_waiter(lock, &waiter);
		if (ret == -EDEADLK && chwalk == chainwalk::min)
			rt_mutex_deadlock_stop(lock);
	}

	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock(&lock->wait_lock);

	if (timeout)
		hrtimer_cancel(&timeout->timer);
	return ret;
}

/*
 * Releases with waiters: the top waiter leaves current's pi_waiters and
 * goes on the wake queue, and owner becomes "none, has waiters", so that no
 * lower-priority newcomer can steal the lock before the waiter runs.
 * Returns whether current must then restore its own priority.
 */
bool __sched rt_mutex_slowunlock(struct rt_mutex *lock, struct wake_q_head *wake_q)
{
	struct task_struct *cur = get_current();
	unsigned long flags;

	raw_spin_lock(&lock->wait_lock);
	while (!rt_mutex_has_waiters(lock)) {
		/* A waiter arriving now sets the bit again and makes the exchange fail. */
		clear_rt_mutex_waiters(lock);
		raw_spin_unlock(&lock->wait_lock);
		if (owner_cmpxchg(lock, cur, nullptr))
			return false;
		raw_spin_lock(&lock->wait_lock);
	}

	struct rt_mutex_waiter *waiter = rt_mutex_top_waiter(lock);
	raw_spin_lock_irqsave(&cur->pi_lock, flags);
	rt_mutex_dequeue_pi(cur, waiter);
	owner_store(lock, RT_MUTEX_HAS_WAITERS);
	raw_spin_unlock_irqrestore(&cur->pi_lock, flags);
	wake_q_add(wake_q, waiter->task);

	raw_spin_unlock(&lock->wait_lock);
	return true;
}

int __sched rt_mutex_fastlock(struct rt_mutex *lock, long state, struct hrtimer_sleeper *timeout)
{
	_cond_resched();
	if (likely(owner_cmpxchg(lock, nullptr, get_current())))
		return 0;
	return rt_mutex_slowlock(lock, state, timeout, chainwalk::min);
}

} // namespace

extern "C" {

void __rt_mutex_init(struct rt_mutex *lock, const char *, struct lock_class_key *key)
{
	lock->owner = nullptr;
	raw_spin_lock_init(&lock->wait_lock);
	lock->waiters = RB_ROOT;
	lock->waiters_leftmost = nullptr;
	lockdep_set_key(lock, key);
}

void rt_mutex_destroy(struct rt_mutex *lock)
{
	WARN_ON(rt_mutex_is_locked(lock));
}

void __sched rt_mutex_lock(struct rt_mutex *lock)
{
	lockdep_acquire(lock, 0);
	(void)rt_mutex_fastlock(lock, TASK_UNINTERRUPTIBLE, nullptr);
}

int __sched rt_mutex_lock_interruptible(struct rt_mutex *lock)
{
	lockdep_acquire(lock, 0);
	int ret = rt_mutex_fastlock(lock, TASK_INTERRUPTIBLE, nullptr);
	if (ret)
		lockdep_release_ip(lock, _RET_IP_);
	return ret;
}

int __sched rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout)
{
	lockdep_acquire(lock, 0);
	int ret = rt_mutex_fastlock(lock, TASK_INTERRUPTIBLE, timeout);
	if (ret)
		lockdep_release_ip(lock, _RET_IP_);
	return ret;
}

/* The futex forms are not tracked: their locks are taken and released on behalf of other tasks. */
int __sched rt_mutex_timed_futex_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout)
{
	_cond_resched();
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, chainwalk::full);
}

int __sched rt_mutex_trylock(struct rt_mutex *lock)
{
	if (WARN_ON_ONCE(in_interrupt()))
		return 0;
	if (likely(owner_cmpxchg(lock, nullptr, get_current()))) {
		lockdep_acquire(lock, LOCKDEP_TRY);
		return 1;
	}
	/* Owned: nothing to try, and no need to touch the wait lock. */
	if (rt_mutex_owner(lock))
		return 0;

	raw_spin_lock(&lock->wait_lock);
	int ret = try_to_take_rt_mutex(lock, get_current(), nullptr);
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock(&lock->wait_lock);
	if (ret)
		lockdep_acquire(lock, LOCKDEP_TRY);
	return ret;
}

void __sched rt_mutex_unlock(struct rt_mutex *lock)
{
	lockdep_release_ip(lock, _RET_IP_);
	if (likely(owner_cmpxchg(lock, get_current(), nullptr)))
		return;

	WAKE_Q(wake_q);
	bool deboost = rt_mutex_slowunlock(lock, &wake_q);
	wake_up_q(&wake_q);
	if (deboost)
		rt_mutex_adjust_prio(get_current());
}

/* Untracked, like the futex lock and unlock: the futex code may release it on another path. */
int rt_mutex_futex_trylock(struct rt_mutex *lock)
{
	if (likely(owner_cmpxchg(lock, nullptr, get_current())))
		return 1;
	if (rt_mutex_owner(lock))
		return 0;
	raw_spin_lock(&lock->wait_lock);
	int ret = try_to_take_rt_mutex(lock, get_current(), nullptr);
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock(&lock->wait_lock);
	return ret;
}

bool __sched rt_mutex_futex_unlock(struct rt_mutex *lock, struct wake_q_head *wake_q)
{
	if (likely(owner_cmpxchg(lock, get_current(), nullptr)))
		return false;
	return rt_mutex_slowunlock(lock, wake_q);
}

void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner)
{
	__rt_mutex_init(lock, nullptr, nullptr);
	rt_mutex_set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *)
{
	rt_mutex_set_owner(lock, nullptr);
}

int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task)
{
	raw_spin_lock(&lock->wait_lock);
	if (try_to_take_rt_mutex(lock, task, nullptr)) {
		raw_spin_unlock(&lock->wait_lock);
		return 1;
	}

	init_waiter(waiter);
	int ret = task_blocks_on_rt_mutex(lock, waiter, task, chainwalk::full);
	/* Released while the chain was walked: the waiter may take it, no deadlock. */
	if (ret && !rt_mutex_owner(lock))
		ret = 0;
	if (unlikely(ret))
		remove_waiter(lock, waiter);
	raw_spin_unlock(&lock->wait_lock);
	return ret;
}

int __sched rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to,
				       struct rt_mutex_waiter *waiter)
{
	raw_spin_lock(&lock->wait_lock);
	set_current_state(TASK_INTERRUPTIBLE);
	int ret = __rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, to, waiter);
	__set_current_state(TASK_RUNNING);
	if (unlikely(ret))
		remove_waiter(lock, waiter);
	fixup_rt_mutex_waiters(lock);
	raw_spin_unlock(&lock->wait_lock);
	return ret;
}

struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock)
{
	if (!rt_mutex_has_waiters(lock))
		return nullptr;
	return rt_mutex_top_waiter(lock)->task;
}

int rt_mutex_getprio(struct task_struct *task) __requires(task->pi_lock)
{
	if (likely(!task_has_pi_waiters(task)))
		return task->normal_prio;
	int top = task_top_pi_waiter(task)->prio;
	return top < task->normal_prio ? top : task->normal_prio;
}

int rt_mutex_get_effective_prio(struct task_struct *task, int newprio) __requires(task->pi_lock)
{
	if (!task_has_pi_waiters(task))
		return newprio;
	int top = task_top_pi_waiter(task)->task->prio;
	return top < newprio ? top : newprio;
}

struct task_struct *rt_mutex_get_top_task(struct task_struct *task) __requires(task->pi_lock)
{
	if (likely(!task_has_pi_waiters(task)))
		return nullptr;
	return task_top_pi_waiter(task)->task;
}

void __rt_mutex_adjust_prio(struct task_struct *task) __requires(task->pi_lock)
{
	lockdep_assert_held(&task->pi_lock);
	int prio = rt_mutex_getprio(task);
	if (task->prio != prio || dl_prio(prio))
		rt_mutex_setprio(task, prio);
}

void rt_mutex_adjust_prio(struct task_struct *task)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	__rt_mutex_adjust_prio(task);
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
}

void rt_mutex_adjust_pi(struct task_struct *task)
{
	struct rt_mutex_waiter *waiter;
	struct rt_mutex *next_lock;
	unsigned long flags;

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	waiter = task->pi_blocked_on;
	if (!waiter || (waiter->prio == task->prio && !dl_prio(task->prio))) {
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		return;
	}
	next_lock = waiter->lock;
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);

	get_task_struct(task);
	(void)rt_mutex_adjust_prio_chain(task, chainwalk::min, nullptr, next_lock, nullptr, task);
}

} // extern "C"
