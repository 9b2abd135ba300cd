/*
 * The processor's ticket spin lock and read-write spin lock.  With LL/SC
 * (kernel_llsc, fixed at build time) every update is a
 * load-linked/store-conditional retry loop; without it the update is a
 * plain read-modify-write with local interrupts disabled, which is atomic
 * only on a single CPU, the only configuration that lacks LL/SC.  Each
 * operation takes the form as a template argument, so that tests run both.
 * Every acquire ends with a SYNC and every release begins with one, so that
 * the accesses of the critical section stay inside it on both CPUs.
 * Relies on the lock words and the ticket arithmetic of
 * vexor/spinlock_types.h.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>
#include <vexor/irqflags.h>
#include <vexor/spinlock_types.h>
#include <asm/barrier.h>
#include <asm/cpu-info.h>

/* Adds one to the next-ticket half; returns the word before.  Orders nothing. */
template <bool llsc = kernel_llsc>
static __always_inline u32 __arch_spin_take_ticket(arch_spinlock_t *lock)
{
	u32 old;

	if constexpr (llsc) {
		u32 tmp;
		__asm__ __volatile__(
			"	.set	push\n"
			"	.set	noreorder\n"
			"1:	ll	%0, %2\n"
			"	addu	%1, %0, %3\n"
			"	sc	%1, %2\n"
			"	beqz	%1, 1b\n"
			"	 nop\n"
			"	.set	pop\n"
			: "=&r"(old), "=&r"(tmp), "+ZC"(lock->slock)
			: "r"(TICKET_ONE)
			: "memory");
	} else {
		unsigned long flags = arch_local_irq_save();
		old = lock->slock;
		lock->slock = old + TICKET_ONE;
		arch_local_irq_restore(flags);
	}
	return old;
}

/* Takes a ticket only when it would be served at once.  Orders nothing. */
template <bool llsc = kernel_llsc>
static __always_inline bool __arch_spin_take_free(arch_spinlock_t *lock)
{
	u32 old, tmp, taken;

	if constexpr (llsc) {
		__asm__ __volatile__(
			"	.set	push\n"
			"	.set	noreorder\n"
			"1:	ll	%0, %3\n"
			"	srl	%1, %0, 16\n"
			"	andi	%2, %0, 0xffff\n"
			"	bne	%1, %2, 2f\n"
			"	 move	%2, $0\n"
			"	addu	%1, %0, %4\n"
			"	sc	%1, %3\n"
			"	beqz	%1, 1b\n"
			"	 li	%2, 1\n"
			"2:\n"
			"	.set	pop\n"
			: "=&r"(old), "=&r"(tmp), "=&r"(taken), "+ZC"(lock->slock)
			: "r"(TICKET_ONE)
			: "memory");
	} else {
		unsigned long flags = arch_local_irq_save();
		old = lock->slock;
		taken = !__ticket_word_locked(old);
		if (taken)
			lock->slock = old + TICKET_ONE;
		arch_local_irq_restore(flags);
	}
	return taken != 0;
}

template <bool llsc = kernel_llsc>
static __always_inline void arch_spin_lock(arch_spinlock_t *lock)
{
	u32 old;

	if constexpr (llsc) {
		u32 tmp;
		/*
		 * The ticket is served at once when the old word equals itself
		 * with its halves swapped (ROTR, in the retry branch's slot, where
		 * a retry just recomputes it).  Then the lock is taken and the
		 * likely branch's slot gives the SYNC; a waiter falls through to
		 * the back-off, which ends with its own.
		 */
		__asm__ goto(
			"	.set	push\n"
			"	.set	noreorder\n"
			"1:	ll	%0, %2\n"
			"	addu	%1, %0, %3\n"
			"	sc	%1, %2\n"
			"	beqz	%1, 1b\n"
			"	 rotr	%1, %0, 16\n"
			"	beql	%1, %0, %l[taken]\n"
			"	 sync\n"
			"	.set	pop\n"
			: "=&r"(old), "=&r"(tmp), "+ZC"(lock->slock)
			: "r"(TICKET_ONE)
			: "memory"
			: taken);
		__ticket_spin_wait(lock, __ticket_next(old), __ticket_served(old));
		smp_llsc_mb();
		return;
	taken:
		return;
	} else {
		old = __arch_spin_take_ticket<llsc>(lock);
		u16 ticket = __ticket_next(old);

		if (unlikely(ticket != __ticket_served(old)))
			__ticket_spin_wait(lock, ticket, __ticket_served(old));
		smp_llsc_mb();
	}
}

template <bool llsc = kernel_llsc>
static __always_inline bool arch_spin_trylock(arch_spinlock_t *lock)
{
	if (!__arch_spin_take_free<llsc>(lock))
		return false;
	smp_llsc_mb();
	return true;
}

/* Only the served half is written, so takers may keep adding to the other. */
static __always_inline void arch_spin_unlock(arch_spinlock_t *lock)
{
	u16 next = (u16)(lock->h.serving_now + 1);
	smp_mb();
	lock->h.serving_now = next;
	smp_mb();
}

/*
 * The release for a caller whose last step was a full barrier.  Between
 * that barrier and the store there is only the read of the served half,
 * which the store depends on and which is the same halfword, so the
 * release's own leading barrier would order nothing that is not ordered
 * already: every earlier access is behind the caller's barrier.
 */
static __always_inline void arch_spin_unlock_after_mb(arch_spinlock_t *lock)
{
	u16 next = (u16)(lock->h.serving_now + 1);
	lock->h.serving_now = next;
	smp_mb();
}

static __always_inline bool arch_spin_is_locked(const arch_spinlock_t *lock)
{
	return __ticket_word_locked(lock->slock);
}

static __always_inline bool arch_spin_is_contended(const arch_spinlock_t *lock)
{
	return __ticket_word_contended(lock->slock);
}

/* Waits until the holder seen on entry (if any) has released the lock. */
static __always_inline void arch_spin_unlock_wait(const arch_spinlock_t *lock)
{
	u32 word = lock->slock;
	if (__ticket_word_locked(word)) {
		u16 held = __ticket_served(word);
		while (lock->h.serving_now == held)
			barrier();
	}
	smp_mb();
}

/* Read-write lock: readers count up from 0, a writer sets the top bit. */

template <bool llsc = kernel_llsc>
static __always_inline void arch_read_lock(arch_rwlock_t *rw)
{
	if constexpr (llsc) {
		u32 tmp;
		__asm__ __volatile__(
			"	.set	push\n"
			"	.set	noreorder\n"
			"1:	ll	%0, %1\n"
			"	bltz	%0, 1b\n"
			"	 addiu	%0, %0, 1\n"
			"	sc	%0, %1\n"
			"	beqz	%0, 1b\n"
			"	 nop\n"
			"	.set	pop\n"
			: "=&r"(tmp), "+ZC"(rw->lock)
			:
			: "memory");
	} else {
		for (;;) {
			unsigned long flags = arch_local_irq_save();
			u32 v = rw->lock;
			bool got = !(v & RW_LOCK_WRITER);
			if (got)
				rw->lock = v + 1;
			arch_local_irq_restore(flags);
			if (got)
				break;
			barrier();
		}
	}
	smp_llsc_mb();
}

template <bool llsc = kernel_llsc>
static __always_inline bool arch_read_trylock(arch_rwlock_t *rw)
{
	u32 tmp, taken;

	if constexpr (llsc) {
		__asm__ __volatile__(
			"	.set	push\n"
			"	.set	noreorder\n"
			"1:	ll	%0, %2\n"
			"	bltz	%0, 2f\n"
			"	 move	%1, $0\n"
			"	addiu	%0, %0, 1\n"
			"	sc	%0, %2\n"
			"	beqz	%0, 1b\n"
			"	 li	%1, 1\n"
			"2:\n"
			"	.set	pop\n"
			: "=&r"(tmp), "=&r"(taken), "+ZC"(rw->lock)
			:
			: "memory");
	} else {
		unsigned long flags = arch_local_irq_save();
		tmp = rw->lock;
		taken = !(tmp & RW_LOCK_WRITER);
		if (taken)
			rw->lock = tmp + 1;
		arch_local_irq_restore(flags);
	}
	if (!taken)
		return false;
	smp_llsc_mb();
	return true;
}

template <bool llsc = kernel_llsc>
static __always_inline void arch_read_unlock(arch_rwlock_t *rw)
{
	smp_mb__before_llsc();
	if constexpr (llsc) {
		u32 tmp;
		__asm__ __volatile__(
			"	.set	push\n"
			"	.set	noreorder\n"
			"1:	ll	%0, %1\n"
			"	addiu	%0, %0, -1\n"
			"	sc	%0, %1\n"
			"	beqz	%0, 1b\n"
			"	 nop\n"
			"	.set	pop\n"
			: "=&r"(tmp), "+ZC"(rw->lock)
			:
			: "memory");
	} else {
		unsigned long flags = arch_local_irq_save();
		rw->lock = rw->lock - 1;
		arch_local_irq_restore(flags);
	}
}

template <bool llsc = kernel_llsc>
static __always_inline void arch_write_lock(arch_rwlock_t *rw)
{
	if constexpr (llsc) {
		u32 tmp;
		__asm__ __volatile__(
			"	.set	push\n"
			"	.set	noreorder\n"
			"1:	ll	%0, %1\n"
			"	bnez	%0, 1b\n"
			"	 lui	%0, 0x8000\n"
			"	sc	%0, %1\n"
			"	beqz	%0, 1b\n"
			"	 nop\n"
			"	.set	pop\n"
			: "=&r"(tmp), "+ZC"(rw->lock)
			:
			: "memory");
	} else {
		for (;;) {
			unsigned long flags = arch_local_irq_save();
			bool got = rw->lock == 0;
			if (got)
				rw->lock = RW_LOCK_WRITER;
			arch_local_irq_restore(flags);
			if (got)
				break;
			barrier();
		}
	}
	smp_llsc_mb();
}

template <bool llsc = kernel_llsc>
static __always_inline bool arch_write_trylock(arch_rwlock_t *rw)
{
	u32 tmp, taken;

	if constexpr (llsc) {
		__asm__ __volatile__(
			"	.set	push\n"
			"	.set	noreorder\n"
			"1:	ll	%0, %2\n"
			"	bnez	%0, 2f\n"
			"	 move	%1, $0\n"
			"	lui	%0, 0x8000\n"
			"	sc	%0, %2\n"
			"	beqz	%0, 1b\n"
			"	 li	%1, 1\n"
			"2:\n"
			"	.set	pop\n"
			: "=&r"(tmp), "=&r"(taken), "+ZC"(rw->lock)
			:
			: "memory");
	} else {
		unsigned long flags = arch_local_irq_save();
		taken = rw->lock == 0;
		if (taken)
			rw->lock = RW_LOCK_WRITER;
		arch_local_irq_restore(flags);
	}
	if (!taken)
		return false;
	smp_llsc_mb();
	return true;
}

static __always_inline void arch_write_unlock(arch_rwlock_t *rw)
{
	smp_mb();
	rw->lock = 0;
}

static __always_inline bool arch_read_can_lock(const arch_rwlock_t *rw)
{
	return !(rw->lock & RW_LOCK_WRITER);
}

static __always_inline bool arch_write_can_lock(const arch_rwlock_t *rw)
{
	return rw->lock == 0;
}
