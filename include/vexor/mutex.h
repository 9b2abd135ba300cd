/*
 * Mutexes: the sleeping lock of process context.  One counter decides
 * ownership on the fast paths (1 free, 0 held, negative held with possible
 * sleepers); a task that finds the lock held queues itself and sleeps.
 * Unlock frees the lock and wakes the first waiter, which must win it
 * again: there is no hand-off, no owner field and no spinning on the
 * owner.  A mutex is released by the task that took it.
 *
 * Wound/wait mutexes (vexor/ww_mutex.h) build on this one.  Relies on the
 * atomic counters, the spin lock and the scheduler.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/atomic.h>
#include <vexor/list.h>
#include <vexor/spinlock.h>

struct task_struct;

/*
 * count is changed by atomic read-modify-write, except two plain stores
 * made by a holder; wait_lock guards wait_list and the sleep hand-shake.
 */
struct __capability("mutex") mutex {
	atomic_t count;
	spinlock_t wait_lock;
	struct list_head wait_list;
#ifdef CONFIG_LOCKDEP
	struct lockdep_map dep_map;
#endif
};

/* One sleeper of the slow path, on its stack; on wait_list under wait_lock. */
struct mutex_waiter {
	struct list_head list;
	struct task_struct *task;
};

#define __MUTEX_INITIALIZER(name)                                               \
	{ .count = ATOMIC_INIT(1), .wait_lock = __SPIN_LOCK_UNLOCKED(name.wait_lock), \
	  .wait_list = LIST_HEAD_INIT((name).wait_list) __LOCKDEP_MAP_INIT(#name) }
#ifdef CONFIG_LOCKDEP
/* A mutex of the class key. */
#define __MUTEX_INITIALIZER_KEY(name, k)                                        \
	{ .count = ATOMIC_INIT(1), .wait_lock = __SPIN_LOCK_UNLOCKED(name.wait_lock), \
	  .wait_list = LIST_HEAD_INIT((name).wait_list), .dep_map = { .key = (k) } }
#else
#define __MUTEX_INITIALIZER_KEY(name, k) __MUTEX_INITIALIZER(name)
#endif
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

#ifdef __cplusplus
extern "C" {
#endif

/* key: the lock's class (a static key of the initialisation site); name is its name. */
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);
void mutex_lock(struct mutex *lock) __acquires(lock);
/* mutex_lock for a lock of a class already held in a fixed order: the validator sees subclass's class. */
void mutex_lock_nested(struct mutex *lock, unsigned int subclass) __acquires(lock);
/* 0, or -EINTR when a signal (killable: SIGKILL) is pending. */
[[nodiscard]] int mutex_lock_interruptible(struct mutex *lock) __try_acquires(0, lock);
[[nodiscard]] int mutex_lock_killable(struct mutex *lock) __try_acquires(0, lock);
/* 1 when taken, 0 when not; never sleeps. */
[[nodiscard]] int mutex_trylock(struct mutex *lock) __try_acquires(1, lock);
void mutex_unlock(struct mutex *lock) __releases(lock);
/* 1 with the lock held when the counter dropped to 0; else 0. */
[[nodiscard]] int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);

#ifdef __cplusplus
}
#endif

#define mutex_init(lock) __mutex_init((lock), #lock, LOCKDEP_KEY(#lock))

static inline bool mutex_is_locked(struct mutex *lock)
{
	return atomic_read(&lock->count) != 1;
}
