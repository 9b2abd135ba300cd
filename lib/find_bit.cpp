/*
 * Bit search in bitmaps: the next set or clear bit at or after an offset,
 * and the last set bit.  Both forward searches share one routine that
 * inverts each word for the clear-bit case.
 */
#include <vexor/bitmap.h>

#include "bitops_soft.h"

using bitmap_detail::ffs_soft;
using bitmap_detail::fls_soft;

namespace {

unsigned long find_next(const unsigned long *addr, unsigned long nbits, unsigned long start,
			unsigned long invert)
{
	if (start >= nbits)
		return nbits;

	unsigned long tmp = addr[start / BITS_PER_LONG] ^ invert;
	tmp &= BITMAP_FIRST_WORD_MASK(start);
	start -= start % BITS_PER_LONG;

	while (!tmp) {
		start += BITS_PER_LONG;
		if (start >= nbits)
			return nbits;
		tmp = addr[start / BITS_PER_LONG] ^ invert;
	}

	unsigned long found = start + ffs_soft(tmp);
	return found < nbits ? found : nbits;
}

} // namespace

unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_next(addr, size, offset, 0UL);
}

unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return find_next(addr, size, offset, ~0UL);
}

unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	if (!size)
		return size;

	unsigned long idx = (size - 1) / BITS_PER_LONG;
	unsigned long val = addr[idx] & BITMAP_LAST_WORD_MASK(size);
	for (;;) {
		if (val)
			return idx * BITS_PER_LONG + fls_soft(val);
		if (!idx)
			return size;
		val = addr[--idx];
	}
}
