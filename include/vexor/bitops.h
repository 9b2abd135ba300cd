/*
 * Bit operations: the processor's atomic and non-atomic bit operations and
 * bit searches (asm/bitops.h), and the helpers for naming bits.
 */
#pragma once

#include <vexor/types.h>
#include <asm/bitops.h>

#define BITS_PER_BYTE 8
#ifndef BITS_PER_LONG
#define BITS_PER_LONG (__SIZEOF_LONG__ * 8)
#endif
#define BIT(nr)       (1UL << (nr))
#define BIT_MASK(nr)  (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr)  ((nr) / BITS_PER_LONG)
