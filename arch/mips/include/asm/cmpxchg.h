/*
 * 32-bit exchange and compare-exchange.  With LL/SC (kernel_llsc, fixed at
 * build time) they are load-linked/store-conditional retry loops; without
 * it a plain read-modify-write with local interrupts disabled, which is
 * atomic only on a single CPU.  Each takes the form as a template argument,
 * so that tests run both.  Both forms are full barriers.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/compiler.h>
#include <vexor/irqflags.h>
#include <asm/barrier.h>
#include <asm/cpu-info.h>

template <bool llsc = kernel_llsc>
static __always_inline u32 __xchg_u32(volatile u32 *m, u32 val)
{
	u32 retval;

	smp_mb__before_llsc();
	if constexpr (llsc) {
		u32 tmp;
		__asm__ __volatile__(
			"	.set	push\n"
			"	.set	noreorder\n"
			"1:	ll	%0, %2\n"
			"	move	%1, %z3\n"
			"	sc	%1, %2\n"
			"	beqz	%1, 1b\n"
			"	 nop\n"
			"	.set	pop\n"
			: "=&r"(retval), "=&r"(tmp), "+ZC"(*m)
			: "Jr"(val)
			: "memory");
	} else {
		unsigned long flags = arch_local_irq_save();
		retval = *m;
		*m = val;
		arch_local_irq_restore(flags);
	}
	smp_llsc_mb();
	return retval;
}

/* Store new at m if it holds old; returns what m held. */
template <bool llsc = kernel_llsc>
static __always_inline u32 __cmpxchg_u32(volatile u32 *m, u32 old, u32 new_)
{
	u32 retval;

	smp_mb__before_llsc();
	if constexpr (llsc) {
		u32 tmp;
		__asm__ __volatile__(
			"	.set	push\n"
			"	.set	noreorder\n"
			"1:	ll	%0, %2\n"
			"	bne	%0, %z3, 2f\n"
			"	 move	%1, %z4\n"
			"	sc	%1, %2\n"
			"	beqz	%1, 1b\n"
			"	 nop\n"
			"2:\n"
			"	.set	pop\n"
			: "=&r"(retval), "=&r"(tmp), "+ZC"(*m)
			: "Jr"(old), "Jr"(new_)
			: "memory");
	} else {
		unsigned long flags = arch_local_irq_save();
		retval = *m;
		if (retval == old)
			*m = new_;
		arch_local_irq_restore(flags);
	}
	smp_llsc_mb();
	return retval;
}

#ifdef __cplusplus
/* xchg and cmpxchg on any 32-bit object (integers, pointers). */
template <bool llsc = kernel_llsc, typename T>
static __always_inline T xchg(volatile T *ptr, T val)
{
	static_assert(sizeof(T) == 4, "xchg works on 32-bit objects only");
	return __builtin_bit_cast(T, __xchg_u32<llsc>(reinterpret_cast<volatile u32 *>(ptr),
						       __builtin_bit_cast(u32, val)));
}

template <bool llsc = kernel_llsc, typename T>
static __always_inline T cmpxchg(volatile T *ptr, T old, T new_)
{
	static_assert(sizeof(T) == 4, "cmpxchg works on 32-bit objects only");
	return __builtin_bit_cast(T, __cmpxchg_u32<llsc>(reinterpret_cast<volatile u32 *>(ptr),
						    __builtin_bit_cast(u32, old),
						    __builtin_bit_cast(u32, new_)));
}
#define xchg(ptr, v)           xchg((ptr), (__typeof__(*(ptr)))(v))
#define cmpxchg(ptr, o, n)     cmpxchg((ptr), (__typeof__(*(ptr)))(o), (__typeof__(*(ptr)))(n))
#endif
