/*
 * _atomic_dec_and_lock: decrement a counter, and take a lock only when the
 * decrement may reach zero, so the common case stays lock-free.  Returns 1
 * with the lock held when the counter reached 0, else 0 without it.
 */
#include <asm/atomic.h>
#include <vexor/spinlock.h>

extern "C" int _atomic_dec_and_lock(atomic_t *counter, raw_spinlock_t *lock)
{
	/* Not the last reference: a plain atomic decrement that never passes 1. */
	int c = atomic_read(counter);
	while (c != 1) {
		int old = atomic_cmpxchg(counter, c, c - 1);
		if (old == c)
			return 0;
		c = old;
	}

	raw_spin_lock(lock);
	if (atomic_dec_and_test(counter))
		return 1;
	raw_spin_unlock(lock);
	return 0;
}
