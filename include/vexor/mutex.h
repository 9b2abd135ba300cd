/*
 * Mutexes: one owner at a time.  Until the scheduler provides sleeping
 * waits, a contended mutex_lock waits by spinning; the lock word is taken
 * by an atomic exchange, so this is correct on any number of CPUs.
 */
#pragma once

#include <vexor/compiler.h>

struct __capability("mutex") mutex {
	unsigned int locked;
};

#define __MUTEX_INITIALIZER(name) { .locked = 0 }
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

static inline void mutex_init(struct mutex *lock) __no_thread_safety
{
	__atomic_store_n(&lock->locked, 0u, __ATOMIC_RELEASE);
}

/* 1 when taken. */
[[nodiscard]] static inline int mutex_trylock(struct mutex *lock) __try_acquires(1, lock) __no_thread_safety
{
	return !__atomic_exchange_n(&lock->locked, 1u, __ATOMIC_ACQUIRE);
}

static inline void mutex_lock(struct mutex *lock) __acquires(lock) __no_thread_safety
{
	while (!mutex_trylock(lock))
		while (__atomic_load_n(&lock->locked, __ATOMIC_RELAXED))
			;
}

static inline void mutex_unlock(struct mutex *lock) __releases(lock) __no_thread_safety
{
	__atomic_store_n(&lock->locked, 0u, __ATOMIC_RELEASE);
}

static inline bool mutex_is_locked(struct mutex *lock)
{
	return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED) != 0;
}
