/*
 * The out-of-line spin-lock and read-write-lock entry points: one copy of
 * each acquiring form and of the releases that restore interrupts or
 * re-enable bottom halves.  They live in a text range of their own,
 * __lock_text_start to __lock_text_end, so that in_lock_functions (and the
 * scheduler through it) can tell that an address lies inside one.
 * Interrupts or bottom halves go off before the lock is taken and come
 * back only after it is released.  Relies on the processor's lock
 * operations, the interrupt state and the bottom-half count.
 */
#include <vexor/spinlock.h>
#include <vexor/bottom_half.h>
#include <vexor/irqflags.h>

#define __lockfunc __section(".spinlock.text") __noinline \
	__no_thread_safety_because("the primitive: the processor's operations change the lock word")

/* Where a _bh release returns to, for the softirq accounting. */
#define CALLER_IP() ((unsigned long)__builtin_return_address(0))

extern "C" {

void __lockfunc _raw_spin_lock(raw_spinlock_t *lock)
{
	lockdep_acquire(lock, 0);
	arch_spin_lock(&lock->raw_lock);
}

#ifdef CONFIG_LOCKDEP
/* Only the validator tells subclasses apart; elsewhere raw_spin_lock_nested is the plain lock. */
void __lockfunc _raw_spin_lock_nested(raw_spinlock_t *lock, unsigned int subclass)
{
	lockdep_acquire(lock, LOCKDEP_SUBCLASS(subclass));
	arch_spin_lock(&lock->raw_lock);
}
#endif

void __lockfunc _raw_spin_lock_irq(raw_spinlock_t *lock)
{
	arch_local_irq_disable();
	lockdep_acquire(lock, 0);
	arch_spin_lock(&lock->raw_lock);
}

unsigned long __lockfunc _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	lockdep_acquire(lock, 0);
	arch_spin_lock(&lock->raw_lock);
	return flags;
}

void __lockfunc _raw_spin_lock_bh(raw_spinlock_t *lock)
{
	local_bh_disable();
	lockdep_acquire(lock, 0);
	arch_spin_lock(&lock->raw_lock);
}

int __lockfunc _raw_spin_trylock(raw_spinlock_t *lock)
{
	if (!arch_spin_trylock(&lock->raw_lock))
		return 0;
	lockdep_acquire(lock, LOCKDEP_TRY);
	return 1;
}

int __lockfunc _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
	local_bh_disable();
	if (arch_spin_trylock(&lock->raw_lock)) {
		lockdep_acquire(lock, LOCKDEP_TRY);
		return 1;
	}
	__local_bh_enable_ip(CALLER_IP(), SOFTIRQ_DISABLE_OFFSET);
	return 0;
}

/*
 * The plain releases are expanded inline in this kernel; these copies are
 * for callers that take the entry points by name.
 */
void __lockfunc _raw_spin_unlock(raw_spinlock_t *lock)
{
	lockdep_release_ip(lock, _RET_IP_);
	arch_spin_unlock(&lock->raw_lock);
}

void __lockfunc _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	lockdep_release_ip(lock, _RET_IP_);
	arch_spin_unlock(&lock->raw_lock);
	arch_local_irq_restore(flags);
}

void __lockfunc _raw_spin_unlock_bh(raw_spinlock_t *lock)
{
	lockdep_release_ip(lock, _RET_IP_);
	arch_spin_unlock(&lock->raw_lock);
	__local_bh_enable_ip(CALLER_IP(), SOFTIRQ_DISABLE_OFFSET);
}

void __lockfunc _raw_read_lock(rwlock_t *lock)
{
	lockdep_acquire(lock, LOCKDEP_READ);
	arch_read_lock(&lock->raw_lock);
}

void __lockfunc _raw_read_lock_irq(rwlock_t *lock)
{
	arch_local_irq_disable();
	lockdep_acquire(lock, LOCKDEP_READ);
	arch_read_lock(&lock->raw_lock);
}

unsigned long __lockfunc _raw_read_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	lockdep_acquire(lock, LOCKDEP_READ);
	arch_read_lock(&lock->raw_lock);
	return flags;
}

void __lockfunc _raw_read_lock_bh(rwlock_t *lock)
{
	local_bh_disable();
	lockdep_acquire(lock, LOCKDEP_READ);
	arch_read_lock(&lock->raw_lock);
}

int __lockfunc _raw_read_trylock(rwlock_t *lock)
{
	if (!arch_read_trylock(&lock->raw_lock))
		return 0;
	lockdep_acquire(lock, LOCKDEP_TRY | LOCKDEP_READ);
	return 1;
}

void __lockfunc _raw_read_unlock(rwlock_t *lock)
{
	lockdep_release_ip(lock, _RET_IP_);
	arch_read_unlock(&lock->raw_lock);
}

void __lockfunc _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	lockdep_release_ip(lock, _RET_IP_);
	arch_read_unlock(&lock->raw_lock);
	arch_local_irq_restore(flags);
}

void __lockfunc _raw_read_unlock_bh(rwlock_t *lock)
{
	lockdep_release_ip(lock, _RET_IP_);
	arch_read_unlock(&lock->raw_lock);
	__local_bh_enable_ip(CALLER_IP(), SOFTIRQ_DISABLE_OFFSET);
}

void __lockfunc _raw_write_lock(rwlock_t *lock)
{
	lockdep_acquire(lock, 0);
	arch_write_lock(&lock->raw_lock);
}

void __lockfunc _raw_write_lock_irq(rwlock_t *lock)
{
	arch_local_irq_disable();
	lockdep_acquire(lock, 0);
	arch_write_lock(&lock->raw_lock);
}

unsigned long __lockfunc _raw_write_lock_irqsave(rwlock_t *lock)
{
	unsigned long flags = arch_local_irq_save();
	lockdep_acquire(lock, 0);
	arch_write_lock(&lock->raw_lock);
	return flags;
}

void __lockfunc _raw_write_lock_bh(rwlock_t *lock)
{
	local_bh_disable();
	lockdep_acquire(lock, 0);
	arch_write_lock(&lock->raw_lock);
}

int __lockfunc _raw_write_trylock(rwlock_t *lock)
{
	if (!arch_write_trylock(&lock->raw_lock))
		return 0;
	lockdep_acquire(lock, LOCKDEP_TRY);
	return 1;
}

void __lockfunc _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
	lockdep_release_ip(lock, _RET_IP_);
	arch_write_unlock(&lock->raw_lock);
	arch_local_irq_restore(flags);
}

void __lockfunc _raw_write_unlock_bh(rwlock_t *lock)
{
	lockdep_release_ip(lock, _RET_IP_);
	arch_write_unlock(&lock->raw_lock);
	__local_bh_enable_ip(CALLER_IP(), SOFTIRQ_DISABLE_OFFSET);
}

bool in_lock_functions(unsigned long addr)
{
	return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}

} // extern "C"
