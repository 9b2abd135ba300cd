/*
 * Spin locks: the fair ticket lock raw_spinlock_t (spinlock_t is the same
 * lock; this system has no sleeping spin locks) and the read-write spin
 * lock rwlock_t, with the forms that also disable local interrupts or
 * bottom halves.  Taking one never touches the preemption count: there is
 * no kernel preemption, holding a lock only forbids sleeping.  A holder
 * must release on the CPU that took the lock; neither lock is recursive.
 * A lock that an interrupt handler takes is taken with the _irq/_irqsave
 * forms elsewhere, one that softirq code takes with the _bh forms.  The
 * _irq lock and unlock forms assume interrupts were enabled; the
 * _irqsave/_irqrestore pair may nest.
 *
 * The acquiring entry points are out of line, in the lock text range that
 * in_lock_functions recognises; the plain unlocks are expanded in place.
 * Relies on the processor's lock operations (asm/spinlock.h), the
 * interrupt state (vexor/irqflags.h) and the bottom-half count
 * (vexor/bottom_half.h).
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>
#include <vexor/irqflags.h>
#include <vexor/spinlock_types.h>
#include <vexor/lockdep.h>

#if defined(VEXOR_HOST_TEST)
#include <host_spinlock.h>
#else
#include <asm/spinlock.h>
#endif

struct __capability("spinlock") raw_spinlock {
	arch_spinlock_t raw_lock;
#ifdef CONFIG_LOCKDEP
	struct lockdep_map dep_map;
#endif
};
typedef struct raw_spinlock raw_spinlock_t;
typedef struct raw_spinlock spinlock_t;

struct __capability("rwlock") rwlock {
	arch_rwlock_t raw_lock;
#ifdef CONFIG_LOCKDEP
	struct lockdep_map dep_map;
#endif
};

#ifndef CONFIG_LOCKDEP
static_assert(sizeof(struct raw_spinlock) == 4 && sizeof(struct rwlock) == 4, "the run image's locks are one word");
#endif
typedef struct rwlock rwlock_t;

/* The static initialisers: the lock's class is named after the expression given. */
#define __RAW_SPIN_LOCK_UNLOCKED(name) { .raw_lock = __ARCH_SPIN_LOCK_UNLOCKED __LOCKDEP_MAP_INIT(#name) }
#define __SPIN_LOCK_UNLOCKED(name)     __RAW_SPIN_LOCK_UNLOCKED(name)
#define __RW_LOCK_UNLOCKED(name)       { .raw_lock = __ARCH_RW_LOCK_UNLOCKED __LOCKDEP_MAP_INIT(#name) }
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)
#define DEFINE_SPINLOCK(name)     spinlock_t name = __SPIN_LOCK_UNLOCKED(name)
#define DEFINE_RWLOCK(name)       rwlock_t name = __RW_LOCK_UNLOCKED(name)

/*
 * Initialisation at run time: the lock gets the class of the site (the
 * macros below), or the class key given.  Initialising is not acquiring.
 */
static __always_inline void __raw_spin_lock_init(raw_spinlock_t *lock, struct lock_class_key *key)
	__no_thread_safety_because("initialisation is not a hold")
{
	lock->raw_lock.slock = 0;
	lockdep_set_key(lock, key);
}

static __always_inline void __rwlock_init(rwlock_t *lock, struct lock_class_key *key)
	__no_thread_safety_because("initialisation is not a hold")
{
	lock->raw_lock.lock = 0;
	lockdep_set_key(lock, key);
}

#define raw_spin_lock_init(lock) __raw_spin_lock_init((lock), LOCKDEP_KEY(#lock))
#define spin_lock_init(lock)     __raw_spin_lock_init((lock), LOCKDEP_KEY(#lock))
#define rwlock_init(lock)        __rwlock_init((lock), LOCKDEP_KEY(#lock))

#if !defined(VEXOR_HOST_TEST)
#ifdef __cplusplus
extern "C" {
#endif

void _raw_spin_lock(raw_spinlock_t *lock) __acquires(lock);
/* A lock of a class already held, taken in a fixed order: see LOCKDEP_SUBCLASS. */
void _raw_spin_lock_nested(raw_spinlock_t *lock, unsigned int subclass) __acquires(lock);
void _raw_spin_lock_irq(raw_spinlock_t *lock) __acquires(lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock) __acquires(lock);
void _raw_spin_lock_bh(raw_spinlock_t *lock) __acquires(lock);
int _raw_spin_trylock(raw_spinlock_t *lock) __try_acquires(1, lock);
int _raw_spin_trylock_bh(raw_spinlock_t *lock) __try_acquires(1, lock);
void _raw_spin_unlock(raw_spinlock_t *lock) __releases(lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags) __releases(lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock) __releases(lock);

void _raw_read_lock(rwlock_t *lock) __acquires_shared(lock);
void _raw_read_lock_irq(rwlock_t *lock) __acquires_shared(lock);
unsigned long _raw_read_lock_irqsave(rwlock_t *lock) __acquires_shared(lock);
void _raw_read_lock_bh(rwlock_t *lock) __acquires_shared(lock);
int _raw_read_trylock(rwlock_t *lock) __try_acquires_shared(1, lock);
void _raw_read_unlock(rwlock_t *lock) __releases_shared(lock);
void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags) __releases_shared(lock);
void _raw_read_unlock_bh(rwlock_t *lock) __releases_shared(lock);

void _raw_write_lock(rwlock_t *lock) __acquires(lock);
void _raw_write_lock_irq(rwlock_t *lock) __acquires(lock);
unsigned long _raw_write_lock_irqsave(rwlock_t *lock) __acquires(lock);
void _raw_write_lock_bh(rwlock_t *lock) __acquires(lock);
int _raw_write_trylock(rwlock_t *lock) __try_acquires(1, lock);
void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags) __releases(lock);
void _raw_write_unlock_bh(rwlock_t *lock) __releases(lock);

/* True when addr lies in the out-of-line lock entry points. */
bool in_lock_functions(unsigned long addr);
extern char __lock_text_start[], __lock_text_end[];

#ifdef __cplusplus
}
#endif

static __always_inline void raw_spin_lock(raw_spinlock_t *lock) __acquires(lock)
{
	_raw_spin_lock(lock);
}

static __always_inline void raw_spin_lock_nested(raw_spinlock_t *lock, unsigned int subclass) __acquires(lock)
{
	if constexpr (lockdep_enabled)
		_raw_spin_lock_nested(lock, subclass);
	else
		_raw_spin_lock(lock);
}

static __always_inline bool raw_spin_trylock(raw_spinlock_t *lock) __try_acquires(true, lock)
{
	return _raw_spin_trylock(lock) != 0;
}

static __always_inline void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
	__releases(lock)
{
	_raw_spin_unlock_irqrestore(lock, flags);
}

#else /* VEXOR_HOST_TEST: host tests link no entry points, the few common forms are inline. */

static __always_inline void raw_spin_lock(raw_spinlock_t *lock) __acquires(lock)
	__no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	arch_spin_lock(&lock->raw_lock);
}

static __always_inline bool raw_spin_trylock(raw_spinlock_t *lock) __try_acquires(true, lock)
	__no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	return arch_spin_trylock(&lock->raw_lock);
}

static __always_inline void raw_spin_lock_nested(raw_spinlock_t *lock, unsigned int) __acquires(lock)
	__no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	arch_spin_lock(&lock->raw_lock);
}

static __always_inline unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock)
	__acquires(lock) __no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	unsigned long flags = arch_local_irq_save();
	arch_spin_lock(&lock->raw_lock);
	return flags;
}

static __always_inline void raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
	__releases(lock) __no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	arch_spin_unlock(&lock->raw_lock);
	arch_local_irq_restore(flags);
}

static __always_inline void read_lock(rwlock_t *lock) __acquires_shared(lock)
	__no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	arch_read_lock(&lock->raw_lock);
}
static __always_inline void read_unlock(rwlock_t *lock) __releases_shared(lock)
	__no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	arch_read_unlock(&lock->raw_lock);
}
static __always_inline void write_lock(rwlock_t *lock) __acquires(lock)
	__no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	arch_write_lock(&lock->raw_lock);
}
static __always_inline void write_unlock(rwlock_t *lock) __releases(lock)
	__no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	arch_write_unlock(&lock->raw_lock);
}

#endif /* VEXOR_HOST_TEST */

static __always_inline void raw_spin_unlock(raw_spinlock_t *lock) __releases(lock)
	__no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	lockdep_release(lock);
	arch_spin_unlock(&lock->raw_lock);
}

static __always_inline bool raw_spin_is_locked(const raw_spinlock_t *lock)
{
	return arch_spin_is_locked(&lock->raw_lock);
}

static __always_inline bool raw_spin_is_contended(const raw_spinlock_t *lock)
{
	return arch_spin_is_contended(&lock->raw_lock);
}

/* Waits until whoever holds the lock now has released it; takes nothing. */
static __always_inline void raw_spin_unlock_wait(const raw_spinlock_t *lock)
{
	arch_spin_unlock_wait(&lock->raw_lock);
}

#define raw_spin_lock_irqsave(lock, flags) ((flags) = _raw_spin_lock_irqsave(lock))

/* spinlock_t is the same lock; these names read better in most code. */
static __always_inline void spin_lock(spinlock_t *lock) __acquires(lock)
{
	raw_spin_lock(lock);
}
static __always_inline void spin_lock_nested(spinlock_t *lock, unsigned int subclass) __acquires(lock)
{
	raw_spin_lock_nested(lock, subclass);
}
static __always_inline bool spin_trylock(spinlock_t *lock) __try_acquires(true, lock)
{
	return raw_spin_trylock(lock);
}
static __always_inline void spin_unlock(spinlock_t *lock) __releases(lock)
{
	raw_spin_unlock(lock);
}
static __always_inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
	__releases(lock)
{
	raw_spin_unlock_irqrestore(lock, flags);
}
static __always_inline bool spin_is_locked(const spinlock_t *lock) { return raw_spin_is_locked(lock); }
static __always_inline bool spin_is_contended(const spinlock_t *lock) { return raw_spin_is_contended(lock); }
static __always_inline void spin_unlock_wait(const spinlock_t *lock) { raw_spin_unlock_wait(lock); }
#define spin_lock_irqsave(lock, flags) ((flags) = _raw_spin_lock_irqsave(lock))

#if !defined(VEXOR_HOST_TEST)

static __always_inline void raw_spin_lock_irq(raw_spinlock_t *lock) __acquires(lock)
{
	_raw_spin_lock_irq(lock);
}

static __always_inline void raw_spin_lock_bh(raw_spinlock_t *lock) __acquires(lock)
{
	_raw_spin_lock_bh(lock);
}

static __always_inline bool raw_spin_trylock_bh(raw_spinlock_t *lock) __try_acquires(true, lock)
{
	return _raw_spin_trylock_bh(lock) != 0;
}

static __always_inline void raw_spin_unlock_irq(raw_spinlock_t *lock) __releases(lock)
	__no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	lockdep_release(lock);
	arch_spin_unlock(&lock->raw_lock);
	arch_local_irq_enable();
}

static __always_inline void raw_spin_unlock_bh(raw_spinlock_t *lock) __releases(lock)
{
	_raw_spin_unlock_bh(lock);
}

static __always_inline void spin_lock_irq(spinlock_t *lock) __acquires(lock)
{
	_raw_spin_lock_irq(lock);
}
static __always_inline void spin_lock_bh(spinlock_t *lock) __acquires(lock)
{
	_raw_spin_lock_bh(lock);
}
static __always_inline bool spin_trylock_bh(spinlock_t *lock) __try_acquires(true, lock)
{
	return _raw_spin_trylock_bh(lock) != 0;
}
static __always_inline void spin_unlock_irq(spinlock_t *lock) __releases(lock)
{
	raw_spin_unlock_irq(lock);
}
static __always_inline void spin_unlock_bh(spinlock_t *lock) __releases(lock)
{
	_raw_spin_unlock_bh(lock);
}

/* Read-write spin locks. */
static __always_inline void read_lock(rwlock_t *lock) __acquires_shared(lock)
{
	_raw_read_lock(lock);
}
static __always_inline void read_lock_irq(rwlock_t *lock) __acquires_shared(lock)
{
	_raw_read_lock_irq(lock);
}
static __always_inline void read_lock_bh(rwlock_t *lock) __acquires_shared(lock)
{
	_raw_read_lock_bh(lock);
}
static __always_inline bool read_trylock(rwlock_t *lock) __try_acquires_shared(true, lock)
{
	return _raw_read_trylock(lock) != 0;
}
static __always_inline void read_unlock(rwlock_t *lock) __releases_shared(lock)
	__no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	lockdep_release(lock);
	arch_read_unlock(&lock->raw_lock);
}
static __always_inline void read_unlock_irq(rwlock_t *lock) __releases_shared(lock)
	__no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	lockdep_release(lock);
	arch_read_unlock(&lock->raw_lock);
	arch_local_irq_enable();
}
static __always_inline void read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
	__releases_shared(lock)
{
	_raw_read_unlock_irqrestore(lock, flags);
}
static __always_inline void read_unlock_bh(rwlock_t *lock) __releases_shared(lock)
{
	_raw_read_unlock_bh(lock);
}
#define read_lock_irqsave(lock, flags) ((flags) = _raw_read_lock_irqsave(lock))

static __always_inline void write_lock(rwlock_t *lock) __acquires(lock)
{
	_raw_write_lock(lock);
}
static __always_inline void write_lock_irq(rwlock_t *lock) __acquires(lock)
{
	_raw_write_lock_irq(lock);
}
static __always_inline void write_lock_bh(rwlock_t *lock) __acquires(lock)
{
	_raw_write_lock_bh(lock);
}
static __always_inline bool write_trylock(rwlock_t *lock) __try_acquires(true, lock)
{
	return _raw_write_trylock(lock) != 0;
}
static __always_inline void write_unlock(rwlock_t *lock) __releases(lock)
	__no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	lockdep_release(lock);
	arch_write_unlock(&lock->raw_lock);
}
static __always_inline void write_unlock_irq(rwlock_t *lock) __releases(lock)
	__no_thread_safety_because("the primitive: the processor's operations change the lock word")
{
	lockdep_release(lock);
	arch_write_unlock(&lock->raw_lock);
	arch_local_irq_enable();
}
static __always_inline void write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
	__releases(lock)
{
	_raw_write_unlock_irqrestore(lock, flags);
}
static __always_inline void write_unlock_bh(rwlock_t *lock) __releases(lock)
{
	_raw_write_unlock_bh(lock);
}
#define write_lock_irqsave(lock, flags) ((flags) = _raw_write_lock_irqsave(lock))

static __always_inline bool read_can_lock(const rwlock_t *lock) { return arch_read_can_lock(&lock->raw_lock); }
static __always_inline bool write_can_lock(const rwlock_t *lock) { return arch_write_can_lock(&lock->raw_lock); }

#endif /* !VEXOR_HOST_TEST */
