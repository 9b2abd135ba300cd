/*
 * Host stand-in for the processor's bit operations on unsigned long words.
 */
#pragma once

#include <vexor/compiler.h>

#define BITS_PER_LONG_HOST (8 * sizeof(unsigned long))

static inline void set_bit(unsigned long nr, volatile unsigned long *addr)
{
	__atomic_fetch_or(addr + nr / BITS_PER_LONG_HOST, 1UL << (nr % BITS_PER_LONG_HOST), __ATOMIC_RELAXED);
}
static inline void clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(addr + nr / BITS_PER_LONG_HOST, ~(1UL << (nr % BITS_PER_LONG_HOST)), __ATOMIC_RELAXED);
}
static inline void __set_bit(unsigned long nr, volatile unsigned long *addr)
{
	addr[nr / BITS_PER_LONG_HOST] = addr[nr / BITS_PER_LONG_HOST] | (1UL << (nr % BITS_PER_LONG_HOST));
}
static inline void __clear_bit(unsigned long nr, volatile unsigned long *addr)
{
	addr[nr / BITS_PER_LONG_HOST] = addr[nr / BITS_PER_LONG_HOST] & ~(1UL << (nr % BITS_PER_LONG_HOST));
}
static inline int test_bit(unsigned long nr, const volatile unsigned long *addr)
{
	return (addr[nr / BITS_PER_LONG_HOST] >> (nr % BITS_PER_LONG_HOST)) & 1;
}
static inline int test_and_set_bit(unsigned long nr, volatile unsigned long *addr)
{
	unsigned long mask = 1UL << (nr % BITS_PER_LONG_HOST);
	return (__atomic_fetch_or(addr + nr / BITS_PER_LONG_HOST, mask, __ATOMIC_SEQ_CST) & mask) != 0;
}
