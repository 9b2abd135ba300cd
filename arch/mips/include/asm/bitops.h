/*
 * Atomic bit operations on bitmaps of 32-bit words (bit nr lives in word
 * nr >> 5 under mask 1 << (nr & 31)), the non-atomic __ forms, and the bit
 * searches built on CLZ.  The atomic forms are LL/SC loops when the kernel
 * is built with LL/SC (kernel_llsc) and otherwise call the
 * interrupt-disabling versions in arch/mips/lib/bitops.cpp; each takes the
 * form as a template argument, so that tests run both.  The test_and_ forms
 * are full barriers.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/compiler.h>
#include <asm/barrier.h>
#include <asm/cpu-info.h>

#ifdef __cplusplus
extern "C" {
#endif
void __mips_set_bit(unsigned long nr, volatile unsigned long *addr);
void __mips_clear_bit(unsigned long nr, volatile unsigned long *addr);
void __mips_change_bit(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long *addr);
int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long *addr);
#ifdef __cplusplus
}
#endif

#define __BITOPS_WORD(nr, addr) ((addr) + ((nr) >> 5))
#define __BITOPS_MASK(nr)       (1UL << ((nr) & 31))

/* word = word <insn> mask in an LL/SC loop; returns the old word. */
#define __BITOPS_LLSC(insn, m, mask)                               \
	({                                                         \
		unsigned long __old, __tmp;                        \
		__asm__ __volatile__(                              \
			"	.set	push\n"                    \
			"	.set	noreorder\n"               \
			"1:	ll	%0, %2\n"                  \
			"	" insn "	%1, %0, %3\n"      \
			"	sc	%1, %2\n"                  \
			"	beqz	%1, 1b\n"                  \
			"	 nop\n"                            \
			"	.set	pop\n"                     \
			: "=&r"(__old), "=&r"(__tmp), "+ZC"(*(m))  \
			: "r"(mask)                                \
			: "memory");                               \
		__old;                                             \
	})

/*
 * The same for a bit number known at build time: word = word <insn> imm,
 * where insn takes the bit position (ins with $0 clears it) or a 16-bit
 * immediate mask (ori, xori), so no mask has to be loaded first.
 */
#define __BITOPS_LLSC_IMM(insn, m, imm)                            \
	do {                                                       \
		unsigned long __tmp;                               \
		__asm__ __volatile__(                              \
			"	.set	push\n"                    \
			"	.set	noreorder\n"               \
			"1:	ll	%0, %1\n"                  \
			"	" insn "\n"                        \
			"	sc	%0, %1\n"                  \
			"	beqz	%0, 1b\n"                  \
			"	 nop\n"                            \
			"	.set	pop\n"                     \
			: "=&r"(__tmp), "+ZC"(*(m))                \
			: "i"(imm)                                 \
			: "memory");                               \
	} while (0)

/* A bit number known at build time whose mask fits an immediate. */
#define __BITOPS_IMM_MASK(nr) (__builtin_constant_p(nr) && ((nr) & 31) < 16)

template <bool llsc = kernel_llsc>
static __always_inline void set_bit(unsigned long nr, volatile unsigned long *addr)
{
	if constexpr (llsc) {
		if (__BITOPS_IMM_MASK(nr))
			__BITOPS_LLSC_IMM("ori	%0, %0, %2", __BITOPS_WORD(nr, addr), __BITOPS_MASK(nr));
		else
			(void)__BITOPS_LLSC("or", __BITOPS_WORD(nr, addr), __BITOPS_MASK(nr));
	} else {
		__mips_set_bit(nr, addr);
	}
}

template <bool llsc = kernel_llsc>
static __always_inline void clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	if constexpr (llsc) {
		if (__builtin_constant_p(nr))
			__BITOPS_LLSC_IMM("ins	%0, $0, %2, 1", __BITOPS_WORD(nr, addr), nr & 31);
		else
			(void)__BITOPS_LLSC("and", __BITOPS_WORD(nr, addr), ~__BITOPS_MASK(nr));
	} else {
		__mips_clear_bit(nr, addr);
	}
}

template <bool llsc = kernel_llsc>
static __always_inline void change_bit(unsigned long nr, volatile unsigned long *addr)
{
	if constexpr (llsc) {
		if (__BITOPS_IMM_MASK(nr))
			__BITOPS_LLSC_IMM("xori	%0, %0, %2", __BITOPS_WORD(nr, addr), __BITOPS_MASK(nr));
		else
			(void)__BITOPS_LLSC("xor", __BITOPS_WORD(nr, addr), __BITOPS_MASK(nr));
	} else {
		__mips_change_bit(nr, addr);
	}
}

template <bool llsc = kernel_llsc>
static __always_inline int test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
	int r;
	smp_mb__before_llsc();
	if constexpr (llsc)
		r = (__BITOPS_LLSC("or", __BITOPS_WORD(nr, addr), __BITOPS_MASK(nr)) & __BITOPS_MASK(nr)) != 0;
	else
		r = __mips_test_and_set_bit(nr, addr);
	smp_llsc_mb();
	return r;
}

/* Acquire semantics are enough for a bit lock; the full barrier gives them. */
template <bool llsc = kernel_llsc>
static __always_inline int test_and_set_bit_lock(unsigned long nr, volatile unsigned long *addr)
{
	return test_and_set_bit<llsc>(nr, addr);
}

template <bool llsc = kernel_llsc>
static __always_inline int test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	int r;
	smp_mb__before_llsc();
	if constexpr (llsc)
		r = (__BITOPS_LLSC("and", __BITOPS_WORD(nr, addr), ~__BITOPS_MASK(nr)) & __BITOPS_MASK(nr)) != 0;
	else
		r = __mips_test_and_clear_bit(nr, addr);
	smp_llsc_mb();
	return r;
}

template <bool llsc = kernel_llsc>
static __always_inline int test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
	int r;
	smp_mb__before_llsc();
	if constexpr (llsc)
		r = (__BITOPS_LLSC("xor", __BITOPS_WORD(nr, addr), __BITOPS_MASK(nr)) & __BITOPS_MASK(nr)) != 0;
	else
		r = __mips_test_and_change_bit(nr, addr);
	smp_llsc_mb();
	return r;
}

/* Release a bit lock: everything before it is visible first. */
template <bool llsc = kernel_llsc>
static __always_inline void clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
	smp_mb__before_atomic();
	clear_bit<llsc>(nr, addr);
}

/* Non-atomic forms, for bitmaps that a lock or a single owner protects. */
static __always_inline void __set_bit(unsigned long nr, volatile unsigned long *addr)
{
	*__BITOPS_WORD(nr, addr) = *__BITOPS_WORD(nr, addr) | __BITOPS_MASK(nr);
}

static __always_inline void __clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	*__BITOPS_WORD(nr, addr) = *__BITOPS_WORD(nr, addr) & ~__BITOPS_MASK(nr);
}

static __always_inline void __change_bit(unsigned long nr, volatile unsigned long *addr)
{
	*__BITOPS_WORD(nr, addr) = *__BITOPS_WORD(nr, addr) ^ __BITOPS_MASK(nr);
}

static __always_inline int __test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
	unsigned long old = *__BITOPS_WORD(nr, addr);
	*__BITOPS_WORD(nr, addr) = old | __BITOPS_MASK(nr);
	return (old & __BITOPS_MASK(nr)) != 0;
}

static __always_inline int __test_and_clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	unsigned long old = *__BITOPS_WORD(nr, addr);
	*__BITOPS_WORD(nr, addr) = old & ~__BITOPS_MASK(nr);
	return (old & __BITOPS_MASK(nr)) != 0;
}

static __always_inline int __test_and_change_bit(unsigned long nr, volatile unsigned long *addr)
{
	unsigned long old = *__BITOPS_WORD(nr, addr);
	*__BITOPS_WORD(nr, addr) = old ^ __BITOPS_MASK(nr);
	return (old & __BITOPS_MASK(nr)) != 0;
}

static __always_inline void __clear_bit_unlock(unsigned long nr, volatile unsigned long *addr)
{
	smp_mb();
	__clear_bit(nr, addr);
}

static __always_inline int test_bit(unsigned long nr, const volatile unsigned long *addr)
{
	return (*__BITOPS_WORD(nr, addr) & __BITOPS_MASK(nr)) != 0;
}

/* Bit searches: CLZ counts leading zeros (32 for 0). */
static __always_inline unsigned long __clz(unsigned long x)
{
	unsigned long n;
	__asm__("clz\t%0, %1" : "=r"(n) : "r"(x));
	return n;
}

/* Index of the most significant set bit; undefined for 0. */
static __always_inline unsigned long __fls(unsigned long word) { return 31 - __clz(word); }
/* Index of the least significant set bit; undefined for 0. */
static __always_inline unsigned long __ffs(unsigned long word) { return __fls(word & -word); }
/* 1-based positions, 0 for no bit set. */
static __always_inline int fls(unsigned int x) { return 32 - (int)__clz(x); }
static __always_inline int ffs(int x) { return x ? (int)__ffs((unsigned long)x) + 1 : 0; }
/* First zero bit; undefined for ~0. */
static __always_inline unsigned long ffz(unsigned long word) { return __ffs(~word); }
