/*
 * Host stand-in for the processor's lock operations (asm/spinlock.h): the
 * same ticket and read-write algorithms with the compiler's atomic
 * operations in place of LL/SC and SYNC, so that kernel code using spin
 * locks runs in host tests, on several host threads too.  The ticket
 * arithmetic is the kernel's own, from vexor/spinlock_types.h.
 *
 * A waiter yields the host CPU between looks at the lock, where the
 * kernel's spins.  Host threads are not CPUs: on a loaded machine the
 * holder, or the waiter whose ticket is served next, may not be running,
 * and waiters that spin keep it off the CPU (four threads on one lock took
 * anything from 0.06 s to 742 s).
 */
#pragma once

#include <vexor/spinlock_types.h>

/*
 * The C library's yield, declared as it declares it: its header would
 * bring a struct sched_param that clashes with the kernel's.
 */
#ifdef __cplusplus
extern "C" int sched_yield(void) noexcept;
#else
int sched_yield(void);
#endif

static inline void host_lock_wait(void)
{
	sched_yield();
}

static inline void arch_spin_lock(arch_spinlock_t *lock)
{
	u32 old = __atomic_fetch_add(&lock->slock, TICKET_ONE, __ATOMIC_RELAXED);
	u16 ticket = __ticket_next(old);
	while (__atomic_load_n(&lock->h.serving_now, __ATOMIC_ACQUIRE) != ticket)
		host_lock_wait();
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static inline bool arch_spin_trylock(arch_spinlock_t *lock)
{
	u32 old = __atomic_load_n(&lock->slock, __ATOMIC_RELAXED);
	do {
		if (__ticket_word_locked(old))
			return false;
	} while (!__atomic_compare_exchange_n(&lock->slock, &old, old + TICKET_ONE, true,
					      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
	return true;
}

static inline void arch_spin_unlock(arch_spinlock_t *lock)
{
	u16 next = (u16)(lock->h.serving_now + 1);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	__atomic_store_n(&lock->h.serving_now, next, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static inline bool arch_spin_is_locked(const arch_spinlock_t *lock)
{
	return __ticket_word_locked(lock->slock);
}

static inline bool arch_spin_is_contended(const arch_spinlock_t *lock)
{
	return __ticket_word_contended(lock->slock);
}

static inline void arch_spin_unlock_wait(const arch_spinlock_t *lock)
{
	u32 word = lock->slock;
	if (__ticket_word_locked(word))
		while (__atomic_load_n(&lock->h.serving_now, __ATOMIC_ACQUIRE) == __ticket_served(word))
			host_lock_wait();
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static inline bool arch_read_trylock(arch_rwlock_t *rw)
{
	u32 v = __atomic_load_n(&rw->lock, __ATOMIC_RELAXED);
	do {
		if (v & RW_LOCK_WRITER)
			return false;
	} while (!__atomic_compare_exchange_n(&rw->lock, &v, v + 1, true, __ATOMIC_SEQ_CST,
					      __ATOMIC_RELAXED));
	return true;
}

static inline void arch_read_lock(arch_rwlock_t *rw)
{
	while (!arch_read_trylock(rw))
		host_lock_wait();
}

static inline void arch_read_unlock(arch_rwlock_t *rw)
{
	__atomic_fetch_sub(&rw->lock, 1u, __ATOMIC_SEQ_CST);
}

static inline bool arch_write_trylock(arch_rwlock_t *rw)
{
	u32 v = 0;
	return __atomic_compare_exchange_n(&rw->lock, &v, RW_LOCK_WRITER, false, __ATOMIC_SEQ_CST,
					   __ATOMIC_RELAXED);
}

static inline void arch_write_lock(arch_rwlock_t *rw)
{
	while (!arch_write_trylock(rw))
		host_lock_wait();
}

static inline void arch_write_unlock(arch_rwlock_t *rw)
{
	__atomic_store_n(&rw->lock, 0u, __ATOMIC_SEQ_CST);
}

static inline bool arch_read_can_lock(const arch_rwlock_t *rw) { return !(rw->lock & RW_LOCK_WRITER); }
static inline bool arch_write_can_lock(const arch_rwlock_t *rw) { return rw->lock == 0; }

/*
 * Bottom halves do not exist on the host: the kernel's out-of-line
 * bottom-half lock forms are declared for code that takes them, and a
 * test that links such code supplies them.
 */
struct raw_spinlock;
#ifdef __cplusplus
extern "C" {
#endif
void _raw_spin_lock_bh(struct raw_spinlock *lock);
void _raw_spin_unlock_bh(struct raw_spinlock *lock);
#ifdef __cplusplus
}
#endif
