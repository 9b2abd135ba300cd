/*
 * Bit numbers of the lowest and highest set bit of a word, found by
 * halving (no bit-scan instruction), for the bitmap library's own use.
 * Private to lib/.
 */
#pragma once

#include <vexor/bitmap.h>

namespace bitmap_detail {

/* Index of the lowest set bit; word must be non-zero. */
constexpr unsigned int ffs_soft(unsigned long word)
{
	unsigned int num = 0;
#if BITS_PER_LONG == 64
	if ((word & 0xffffffffUL) == 0) {
		num += 32;
		word >>= 32;
	}
#endif
	if ((word & 0xffff) == 0) {
		num += 16;
		word >>= 16;
	}
	if ((word & 0xff) == 0) {
		num += 8;
		word >>= 8;
	}
	if ((word & 0xf) == 0) {
		num += 4;
		word >>= 4;
	}
	if ((word & 0x3) == 0) {
		num += 2;
		word >>= 2;
	}
	if ((word & 0x1) == 0)
		num += 1;
	return num;
}

/* Index of the highest set bit; word must be non-zero. */
constexpr unsigned int fls_soft(unsigned long word)
{
	unsigned int num = BITS_PER_LONG - 1;
#if BITS_PER_LONG == 64
	if (!(word & (~0UL << 32))) {
		num -= 32;
		word <<= 32;
	}
#endif
	if (!(word & (~0UL << (BITS_PER_LONG - 16)))) {
		num -= 16;
		word <<= 16;
	}
	if (!(word & (~0UL << (BITS_PER_LONG - 8)))) {
		num -= 8;
		word <<= 8;
	}
	if (!(word & (~0UL << (BITS_PER_LONG - 4)))) {
		num -= 4;
		word <<= 4;
	}
	if (!(word & (~0UL << (BITS_PER_LONG - 2)))) {
		num -= 2;
		word <<= 2;
	}
	if (!(word & (~0UL << (BITS_PER_LONG - 1))))
		num -= 1;
	return num;
}

static_assert(ffs_soft(1) == 0 && ffs_soft(0x80000000UL) == 31 && ffs_soft(0x60) == 5);
static_assert(fls_soft(1) == 0 && fls_soft(0x80000000UL) == 31 && fls_soft(0x60) == 6);

} // namespace bitmap_detail
