/*
 * Read-write semaphores: any number of readers or one writer.  Until the
 * scheduler provides sleeping waits, a contended down waits by spinning on
 * the count (readers >= 0, -1 for a writer); the count is changed by
 * compare-and-swap, so this is correct on any number of CPUs.
 */
#pragma once

#include <vexor/compiler.h>

#if defined(__clang__)
#define __rwsem_acquires_shared(x)        __attribute__((acquire_shared_capability(x)))
#define __rwsem_releases_shared(x)        __attribute__((release_shared_capability(x)))
#define __rwsem_try_acquires_shared(r, x) __attribute__((try_acquire_shared_capability(r, x)))
#else
#define __rwsem_acquires_shared(x)
#define __rwsem_releases_shared(x)
#define __rwsem_try_acquires_shared(r, x)
#endif

struct __capability("rw_semaphore") rw_semaphore {
	int count;
};

#define __RWSEM_INITIALIZER(name) { .count = 0 }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

static inline void init_rwsem(struct rw_semaphore *sem) __no_thread_safety
{
	__atomic_store_n(&sem->count, 0, __ATOMIC_RELEASE);
}

[[nodiscard]] static inline int down_read_trylock(struct rw_semaphore *sem) __rwsem_try_acquires_shared(1, sem) __no_thread_safety
{
	int c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
	while (c >= 0)
		if (__atomic_compare_exchange_n(&sem->count, &c, c + 1, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return 1;
	return 0;
}

static inline void down_read(struct rw_semaphore *sem) __rwsem_acquires_shared(sem) __no_thread_safety
{
	while (!down_read_trylock(sem))
		;
}

static inline void up_read(struct rw_semaphore *sem) __rwsem_releases_shared(sem) __no_thread_safety
{
	__atomic_fetch_sub(&sem->count, 1, __ATOMIC_RELEASE);
}

[[nodiscard]] static inline int down_write_trylock(struct rw_semaphore *sem) __try_acquires(1, sem) __no_thread_safety
{
	int c = 0;
	return __atomic_compare_exchange_n(&sem->count, &c, -1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

static inline void down_write(struct rw_semaphore *sem) __acquires(sem) __no_thread_safety
{
	while (!down_write_trylock(sem))
		;
}

static inline void up_write(struct rw_semaphore *sem) __releases(sem) __no_thread_safety
{
	__atomic_store_n(&sem->count, 0, __ATOMIC_RELEASE);
}
