/*
 * Counting semaphores: a count of available units and a queue of
 * sleepers served strictly in arrival order: a release while tasks wait
 * hands the unit to the first of them, never to a newcomer.  Unlike a
 * mutex a semaphore may be released by another task or an interrupt
 * handler.  Relies on the spin lock and the scheduler.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/list.h>
#include <vexor/spinlock.h>

struct task_struct;

/* lock (taken with interrupts disabled) guards count and wait_list. */
struct __capability("semaphore") semaphore {
	spinlock_t lock;
	unsigned int count;
	struct list_head wait_list;
};

/* A sleeper, on its stack; up is set by the releaser that handed it a unit. */
struct semaphore_waiter {
	struct list_head list;
	struct task_struct *task;
	bool up;
};

#define __SEMAPHORE_INITIALIZER(name, n)                                        \
	{ .lock = __SPIN_LOCK_UNLOCKED((name).lock), .count = (n),              \
	  .wait_list = LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

/*
 * The validator tracks the semaphore's own lock, whose class key is the
 * initialisation site's; a semaphore itself is no owned lock (any task may
 * release it), so its downs and ups are not tracked.
 */
static inline void __sema_init(struct semaphore *sem, int val, struct lock_class_key *key)
{
	__raw_spin_lock_init(&sem->lock, key);
	sem->count = (unsigned int)val;
	INIT_LIST_HEAD(&sem->wait_list);
}
#define sema_init(sem, val) __sema_init((sem), (val), LOCKDEP_KEY(#sem))

#ifdef __cplusplus
extern "C" {
#endif

void down(struct semaphore *sem) __acquires(sem);
/* 0, or -EINTR when a signal (killable: SIGKILL) is pending. */
[[nodiscard]] int down_interruptible(struct semaphore *sem) __try_acquires(0, sem);
[[nodiscard]] int down_killable(struct semaphore *sem) __try_acquires(0, sem);
/* 0, or -ETIME when the time-out (jiffies) ran out. */
[[nodiscard]] int down_timeout(struct semaphore *sem, long timeout) __try_acquires(0, sem);
/* 0 when taken, 1 when not: the opposite sense of mutex_trylock. */
[[nodiscard]] int down_trylock(struct semaphore *sem) __try_acquires(0, sem);
void up(struct semaphore *sem) __releases(sem);

#ifdef __cplusplus
}
#endif
