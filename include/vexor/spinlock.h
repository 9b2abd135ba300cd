/*
 * Raw spin locks: a lock word taken with an atomic exchange (ll/sc), and the
 * forms that also save and disable local interrupts.  Until the ticket lock
 * of the locking library replaces the body, this test-and-set lock is what
 * every raw spin lock uses; it is correct on any number of CPUs, merely not
 * fair.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/irqflags.h>

struct __capability("spinlock") raw_spinlock {
	volatile unsigned int locked;
};
typedef struct raw_spinlock raw_spinlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(name) { .locked = 0 }
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)

static __always_inline void raw_spin_lock_init(raw_spinlock_t *lock) __no_thread_safety
{
	lock->locked = 0;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static __always_inline void raw_spin_lock(raw_spinlock_t *lock) __acquires(lock) __no_thread_safety
{
	while (__atomic_exchange_n(&lock->locked, 1u, __ATOMIC_ACQUIRE))
		while (lock->locked)
			;
}

static __always_inline bool raw_spin_trylock(raw_spinlock_t *lock) __try_acquires(true, lock) __no_thread_safety
{
	return !__atomic_exchange_n(&lock->locked, 1u, __ATOMIC_ACQUIRE);
}

static __always_inline void raw_spin_unlock(raw_spinlock_t *lock) __releases(lock) __no_thread_safety
{
	__atomic_store_n(&lock->locked, 0u, __ATOMIC_RELEASE);
}

static __always_inline bool raw_spin_is_locked(raw_spinlock_t *lock)
{
	return lock->locked != 0;
}

static __always_inline unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock) __acquires(lock)
{
	unsigned long flags = arch_local_irq_save();
	raw_spin_lock(lock);
	return flags;
}

static __always_inline void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags) __releases(lock)
{
	raw_spin_unlock(lock);
	arch_local_irq_restore(flags);
}

#define raw_spin_lock_irqsave(lock, flags) ((flags) = _raw_spin_lock_irqsave(lock))
