/*
 * Read-write semaphores: any number of readers or one writer, sleeping.
 * All state changes happen under the semaphore's wait lock with
 * interrupts disabled, so releases may come from any context that cannot
 * sleep.  Waiters are served in arrival order, except that an arriving
 * writer or a trylock may take a free semaphore ahead of the queue.
 * Relies on the spin lock and the scheduler.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/list.h>
#include <vexor/spinlock.h>

struct task_struct;

/*
 * activity: 0 free, n > 0 held by n readers, -1 held by a writer.
 * wait_lock (interrupts disabled) guards activity and wait_list.
 */
struct __capability("rw_semaphore") rw_semaphore {
	int activity;
	spinlock_t wait_lock;
	struct list_head wait_list;
#ifdef CONFIG_LOCKDEP
	struct lockdep_map dep_map;
#endif
};

#define RWSEM_WAITING_FOR_WRITE 0
#define RWSEM_WAITING_FOR_READ  1

/*
 * A sleeper, on its stack.  A reader's task is cleared by the waker once
 * the read hold is granted; the reader keeps a task reference meanwhile.
 */
struct rwsem_waiter {
	struct list_head list;
	struct task_struct *task;
	int type;
};

#define __RWSEM_INITIALIZER(name)                                               \
	{ .activity = 0, .wait_lock = __SPIN_LOCK_UNLOCKED((name).wait_lock),   \
	  .wait_list = LIST_HEAD_INIT((name).wait_list) __LOCKDEP_MAP_INIT(#name) }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

#ifdef __cplusplus
extern "C" {
#endif

/* key: the semaphore's class (a static key of the initialisation site). */
void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);
void down_read(struct rw_semaphore *sem) __acquires_shared(sem);
void down_write(struct rw_semaphore *sem) __acquires(sem);
/* 1 when taken, 0 when not; never sleep. */
[[nodiscard]] int down_read_trylock(struct rw_semaphore *sem) __try_acquires_shared(1, sem);
[[nodiscard]] int down_write_trylock(struct rw_semaphore *sem) __try_acquires(1, sem);
void up_read(struct rw_semaphore *sem) __releases_shared(sem);
void up_write(struct rw_semaphore *sem) __releases(sem);
/* The write hold becomes a read hold. */
void downgrade_write(struct rw_semaphore *sem) __releases(sem) __acquires_shared(sem);
int rwsem_is_locked(struct rw_semaphore *sem);

#ifdef __cplusplus
}
#endif

#define init_rwsem(sem) __init_rwsem((sem), #sem, LOCKDEP_KEY(#sem))
