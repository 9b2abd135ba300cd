/*
 * 64-bit atomic counters for a processor whose LL/SC works on 32 bits only.
 * Each counter is guarded by one of 16 raw spin locks chosen by hashing its
 * address; every operation takes that lock with interrupts saved and
 * disabled, so the counters are safe from interrupt handlers.  No operation
 * takes two locks, so counters sharing a lock serialise but cannot
 * deadlock.  Relies on the raw spin locks of vexor/spinlock.h.
 */
#include <vexor/atomic.h>
#include <vexor/spinlock.h>

namespace {

/* One lock per cache line, so CPUs contending for different locks do not share lines. */
struct alignas(64) atomic64_lock_slot {
	raw_spinlock_t lock;
};
static_assert(sizeof(atomic64_lock_slot) == 64);

constinit atomic64_lock_slot atomic64_lock[16] = {};

raw_spinlock_t *lock_addr(const atomic64_t *v)
{
	unsigned long a = (unsigned long)(uintptr_t)v >> 6;
	a ^= (a >> 8) ^ (a >> 16);
	return &atomic64_lock[a & 15].lock;
}

/* Runs fn(counter) under the counter's lock and returns its result. */
template <typename Fn>
s64 locked(const atomic64_t *v, Fn fn)
{
	raw_spinlock_t *lock = lock_addr(v);
	unsigned long flags;
	raw_spin_lock_irqsave(lock, flags);
	s64 r = fn(const_cast<atomic64_t *>(v));
	raw_spin_unlock_irqrestore(lock, flags);
	return r;
}

/* Wrapping arithmetic: the counter overflows like the hardware would. */
s64 wrap_add(s64 a, s64 b) { return (s64)((u64)a + (u64)b); }

} // namespace

extern "C" {

s64 atomic64_read(const atomic64_t *v)
{
	return locked(v, [](atomic64_t *c) { return c->counter; });
}

void atomic64_set(atomic64_t *v, s64 i)
{
	locked(v, [i](atomic64_t *c) { return c->counter = i; });
}

void atomic64_add(s64 a, atomic64_t *v)
{
	locked(v, [a](atomic64_t *c) { return c->counter = wrap_add(c->counter, a); });
}

void atomic64_sub(s64 a, atomic64_t *v)
{
	locked(v, [a](atomic64_t *c) { return c->counter = wrap_add(c->counter, (s64)-(u64)a); });
}

s64 atomic64_add_return(s64 a, atomic64_t *v)
{
	return locked(v, [a](atomic64_t *c) { return c->counter = wrap_add(c->counter, a); });
}

s64 atomic64_sub_return(s64 a, atomic64_t *v)
{
	return locked(v, [a](atomic64_t *c) { return c->counter = wrap_add(c->counter, (s64)-(u64)a); });
}

s64 atomic64_dec_if_positive(atomic64_t *v)
{
	return locked(v, [](atomic64_t *c) {
		s64 n = wrap_add(c->counter, -1);
		if (n >= 0)
			c->counter = n;
		return n;
	});
}

s64 atomic64_cmpxchg(atomic64_t *v, s64 o, s64 n)
{
	return locked(v, [o, n](atomic64_t *c) {
		s64 prev = c->counter;
		if (prev == o)
			c->counter = n;
		return prev;
	});
}

s64 atomic64_xchg(atomic64_t *v, s64 n)
{
	return locked(v, [n](atomic64_t *c) {
		s64 prev = c->counter;
		c->counter = n;
		return prev;
	});
}

int atomic64_add_unless(atomic64_t *v, s64 a, s64 u)
{
	return (int)locked(v, [a, u](atomic64_t *c) -> s64 {
		if (c->counter == u)
			return 0;
		c->counter = wrap_add(c->counter, a);
		return 1;
	});
}

} // extern "C"
