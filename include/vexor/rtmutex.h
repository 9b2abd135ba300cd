/*
 * Rt-mutexes: sleeping locks with priority inheritance.  Waiters are kept
 * in a tree ordered by priority (earliest deadline among deadline tasks,
 * arrival order among equals) and the lock goes to the top waiter; while a
 * higher-priority task waits, the owner runs at the waiter's priority, and
 * the boost follows chains of owners that are themselves blocked.  The
 * futex code also takes and releases these locks on behalf of other
 * tasks (the proxy forms) and asks for full deadlock detection.
 *
 * Lock order: a lock's wait_lock before a task's pi_lock; the chain walk,
 * which must go the other way, only try-locks.  Relies on the red-black
 * trees, the spin lock, the scheduler's priority fields and rt_mutex_setprio,
 * and the high-resolution sleeper timers.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>
#include <vexor/rbtree.h>
#include <vexor/spinlock.h>

struct task_struct;
struct hrtimer_sleeper;
struct wake_q_head;

/*
 * wait_lock (taken without disabling interrupts) guards waiters and
 * waiters_leftmost.  owner: the owning task with bit 0 set while the lock
 * has waiters (which forces every fast path into the slow path); 0 free.
 */
struct rt_mutex {
	raw_spinlock_t wait_lock;
	struct rb_root waiters;
	struct rb_node *waiters_leftmost;
	struct task_struct *owner;
#ifdef CONFIG_LOCKDEP
	struct lockdep_map dep_map;
#endif
};

/*
 * A blocked task's record, on its stack.  tree_entry is in the lock's
 * waiter tree (under its wait_lock), pi_tree_entry in the owner's
 * pi_waiters while this is the lock's top waiter (under the owner's
 * pi_lock); prio is the task's priority when last queued.
 */
struct rt_mutex_waiter {
	struct rb_node tree_entry;
	struct rb_node pi_tree_entry;
	struct task_struct *task;
	struct rt_mutex *lock;
	int prio;
	u64 deadline;
};

#define RT_MUTEX_HAS_WAITERS 1UL

#define __RT_MUTEX_INITIALIZER(name)                                            \
	{ .wait_lock = __RAW_SPIN_LOCK_UNLOCKED((name).wait_lock), .waiters = RB_ROOT, \
	  .waiters_leftmost = nullptr, .owner = nullptr __LOCKDEP_MAP_INIT(#name) }
#define DEFINE_RT_MUTEX(name) struct rt_mutex name = __RT_MUTEX_INITIALIZER(name)

#ifdef __cplusplus
extern "C" {
#endif

/* The longest chain one walk follows. */
extern int max_lock_depth;

/* key: the lock's class (a static key of the initialisation site); name is its name. */
void __rt_mutex_init(struct rt_mutex *lock, const char *name, struct lock_class_key *key);
void rt_mutex_destroy(struct rt_mutex *lock);

void rt_mutex_lock(struct rt_mutex *lock);
/* 0, or -EINTR. */
[[nodiscard]] int rt_mutex_lock_interruptible(struct rt_mutex *lock);
/* 0, -EINTR or -ETIMEDOUT; timer (absolute expiry) may be null. */
[[nodiscard]] int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timer);
/* As rt_mutex_timed_lock, with full deadlock detection: also -EDEADLK. */
[[nodiscard]] int rt_mutex_timed_futex_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timer);
/* 1 taken, 0 not; never sleeps; not from interrupt context. */
[[nodiscard]] int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);
/* As rt_mutex_trylock, for the futex code: not tracked by the lock validator. */
[[nodiscard]] int rt_mutex_futex_trylock(struct rt_mutex *lock);
/* The next owner is left in wake_q; true when the caller must then restore its priority. */
[[nodiscard]] bool rt_mutex_futex_unlock(struct rt_mutex *lock, struct wake_q_head *wake_q);

/* Taking and releasing on behalf of another task. */
void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *proxy_owner);
void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *proxy_owner);
/* 1 taken, 0 queued, or -EDEADLK. */
[[nodiscard]] int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
					    struct task_struct *task);
/* 0, -EINTR or -ETIMEDOUT. */
[[nodiscard]] int rt_mutex_finish_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to,
					     struct rt_mutex_waiter *waiter);
struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock);

/* Priority inheritance, for the scheduler. */
int rt_mutex_getprio(struct task_struct *task);
int rt_mutex_get_effective_prio(struct task_struct *task, int newprio);
struct task_struct *rt_mutex_get_top_task(struct task_struct *task);
void rt_mutex_adjust_prio(struct task_struct *task);
/* Called with task->pi_lock held. */
void __rt_mutex_adjust_prio(struct task_struct *task);
void rt_mutex_adjust_pi(struct task_struct *task);

#ifdef __cplusplus
}
#endif

#define rt_mutex_init(lock) __rt_mutex_init((lock), #lock, LOCKDEP_KEY(#lock))

static inline bool rt_mutex_is_locked(const struct rt_mutex *lock)
{
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != nullptr;
}
