/*
 * 32-bit atomic counters.  With LL/SC (kernel_llsc, fixed at build time)
 * every operation is a load-linked/store-conditional retry loop, otherwise
 * a plain read-modify-write with local interrupts disabled (atomic only on
 * a single CPU, which is the only configuration without LL/SC).  Each
 * operation takes the form as a template argument, so that tests run both.
 * Operations that return a value are full barriers; the others order
 * nothing.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/compiler.h>
#include <vexor/irqflags.h>
#include <asm/barrier.h>
#include <asm/cmpxchg.h>
#include <asm/cpu-info.h>

typedef struct {
	volatile int counter;
} atomic_t;

#define ATOMIC_INIT(i) { (i) }

static __always_inline int atomic_read(const atomic_t *v) { return v->counter; }
static __always_inline void atomic_set(atomic_t *v, int i) { v->counter = i; }

/*
 * Each op as an LL/SC loop or under disabled interrupts; returns the new
 * value, no barrier.  The loop computes the new value again in the retry
 * branch's delay slot, where a retry overwrites it, so that the SC can
 * consume its own copy without a move.
 */
#define ATOMIC_OP(op, insn, cop)                                               \
	template <bool llsc = kernel_llsc>                                     \
	static __always_inline int __mips_atomic_##op(int i, atomic_t *v)     \
	{                                                                      \
		int result;                                                    \
		if constexpr (llsc) {                                          \
			int old, tmp;                                          \
			__asm__ __volatile__(                                  \
				"	.set	push\n"                        \
				"	.set	noreorder\n"                   \
				"1:	ll	%1, %3\n"                      \
				"	" insn "	%2, %1, %z4\n"         \
				"	sc	%2, %3\n"                      \
				"	beqz	%2, 1b\n"                      \
				"	 " insn "	%0, %1, %z4\n"         \
				"	.set	pop\n"                         \
				: "=&r"(result), "=&r"(old), "=&r"(tmp),       \
				  "+ZC"(v->counter)                            \
				: "Jr"(i)                                      \
				: "memory");                                   \
		} else {                                                       \
			unsigned long flags = arch_local_irq_save();           \
			int old = v->counter;                                  \
			result = (int)((unsigned)old cop (unsigned)i);         \
			v->counter = result;                                   \
			arch_local_irq_restore(flags);                         \
		}                                                              \
		return result;                                                 \
	}                                                                      \
	template <bool llsc = kernel_llsc>                                     \
	static __always_inline void atomic_##op(int i, atomic_t *v)            \
	{                                                                      \
		(void)__mips_atomic_##op<llsc>(i, v);                          \
	}

ATOMIC_OP(add, "addu", +)
ATOMIC_OP(sub, "subu", -)
ATOMIC_OP(and, "and", &)
ATOMIC_OP(or, "or", |)
ATOMIC_OP(xor, "xor", ^)
#undef ATOMIC_OP

template <bool llsc = kernel_llsc>
static __always_inline int atomic_add_return(int i, atomic_t *v)
{
	smp_mb__before_llsc();
	int r = __mips_atomic_add<llsc>(i, v);
	smp_llsc_mb();
	return r;
}

template <bool llsc = kernel_llsc>
static __always_inline int atomic_sub_return(int i, atomic_t *v)
{
	smp_mb__before_llsc();
	int r = __mips_atomic_sub<llsc>(i, v);
	smp_llsc_mb();
	return r;
}

template <bool llsc = kernel_llsc>
static __always_inline void atomic_inc(atomic_t *v) { atomic_add<llsc>(1, v); }
template <bool llsc = kernel_llsc>
static __always_inline void atomic_dec(atomic_t *v) { atomic_sub<llsc>(1, v); }
template <bool llsc = kernel_llsc>
static __always_inline int atomic_inc_return(atomic_t *v) { return atomic_add_return<llsc>(1, v); }
template <bool llsc = kernel_llsc>
static __always_inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return<llsc>(1, v); }
template <bool llsc = kernel_llsc>
static __always_inline bool atomic_inc_and_test(atomic_t *v) { return atomic_add_return<llsc>(1, v) == 0; }
template <bool llsc = kernel_llsc>
static __always_inline bool atomic_dec_and_test(atomic_t *v) { return atomic_sub_return<llsc>(1, v) == 0; }
template <bool llsc = kernel_llsc>
static __always_inline bool atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return<llsc>(i, v) == 0; }
template <bool llsc = kernel_llsc>
static __always_inline bool atomic_add_negative(int i, atomic_t *v) { return atomic_add_return<llsc>(i, v) < 0; }

template <bool llsc = kernel_llsc>
static __always_inline int atomic_xchg(atomic_t *v, int n)
{
	return (int)__xchg_u32<llsc>((volatile u32 *)&v->counter, (u32)n);
}

template <bool llsc = kernel_llsc>
static __always_inline int atomic_cmpxchg(atomic_t *v, int old, int n)
{
	return (int)__cmpxchg_u32<llsc>((volatile u32 *)&v->counter, (u32)old, (u32)n);
}

/* Add a to v unless v is u; returns the old value. */
template <bool llsc = kernel_llsc>
static __always_inline int __atomic_add_unless(atomic_t *v, int a, int u)
{
	int c = atomic_read(v);
	for (;;) {
		if (c == u)
			break;
		int old = atomic_cmpxchg<llsc>(v, c, (int)((unsigned)c + (unsigned)a));
		if (old == c)
			break;
		c = old;
	}
	return c;
}

template <bool llsc = kernel_llsc>
static __always_inline bool atomic_add_unless(atomic_t *v, int a, int u)
{
	return __atomic_add_unless<llsc>(v, a, u) != u;
}

template <bool llsc = kernel_llsc>
static __always_inline bool atomic_inc_not_zero(atomic_t *v) { return atomic_add_unless<llsc>(v, 1, 0); }

/* v - 1, stored only when it is not negative; returns v - 1 either way. */
template <bool llsc = kernel_llsc>
static __always_inline int atomic_dec_if_positive(atomic_t *v)
{
	int c = atomic_read(v);
	for (;;) {
		int dec = c - 1;
		if (dec < 0)
			return dec;
		int old = atomic_cmpxchg<llsc>(v, c, dec);
		if (old == c)
			return dec;
		c = old;
	}
}

struct raw_spinlock;
#ifdef __cplusplus
extern "C" {
#endif
/* Decrements counter; 1 with lock held when it reached 0, else 0 without the lock. */
int _atomic_dec_and_lock(atomic_t *counter, struct raw_spinlock *lock) __try_acquires(1, lock);
#ifdef __cplusplus
}
#endif
#define atomic_dec_and_lock(counter, lock) _atomic_dec_and_lock((counter), (lock))
