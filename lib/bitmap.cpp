/*
 * Bitmap operations: word-wise logic and comparisons over the first nbits
 * bits, shifts, ranges, aligned region allocation, ordinal mappings, and
 * the hex-mask and range-list text forms.
 *
 * Relies on the bit search (find_bit.cpp), the software population count,
 * the character classes and, for text from user space, the fault-handled
 * user copy.  The parsers and mappings set bits atomically, word by word;
 * everything else is plain read-modify-write and the caller's to lock.
 */
#include <vexor/bitmap.h>
#include <vexor/ctype.h>
#include <vexor/errno.h>
#include <vexor/hweight.h>

#ifndef VEXOR_HOST_TEST
#include <vexor/bitops.h>
#include <asm/uaccess.h>
#endif

#include "bitops_soft.h"

#ifndef VEXOR_HOST_TEST
static_assert(BITS_PER_LONG == 32, "bitmaps are arrays of 32-bit words here");
#endif

namespace {

constexpr unsigned int word_of(unsigned long nr) { return nr / BITS_PER_LONG; }

bool test_bit_in(unsigned long nr, const unsigned long *map)
{
	return (map[word_of(nr)] >> (nr % BITS_PER_LONG)) & 1;
}

/* Atomic set of one bit: the processor's set_bit; host tests use the compiler's atomics. */
void set_bit_atomic(unsigned long nr, unsigned long *map)
{
#ifndef VEXOR_HOST_TEST
	set_bit(nr, map);
#else
	__atomic_fetch_or(&map[word_of(nr)], 1UL << (nr % BITS_PER_LONG), __ATOMIC_RELAXED);
#endif
}

unsigned int weight_of(unsigned long w)
{
#if BITS_PER_LONG == 64
	return static_cast<unsigned int>(__sw_hweight64(w));
#else
	return __sw_hweight32(w);
#endif
}

} // namespace

int __bitmap_equal(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;

	for (k = 0; k < lim; k++)
		if (bitmap1[k] != bitmap2[k])
			return 0;
	if (nbits % BITS_PER_LONG)
		if ((bitmap1[k] ^ bitmap2[k]) & BITMAP_LAST_WORD_MASK(nbits))
			return 0;
	return 1;
}

void __bitmap_complement(unsigned long *dst, const unsigned long *src, unsigned int nbits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = ~src[k];
}

int __bitmap_and(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		 unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;

	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & bitmap2[k]);
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = bitmap1[k] & bitmap2[k] & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

void __bitmap_or(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		 unsigned int nbits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = bitmap1[k] | bitmap2[k];
}

void __bitmap_xor(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		  unsigned int nbits)
{
	for (unsigned int k = 0; k < BITS_TO_LONGS(nbits); k++)
		dst[k] = bitmap1[k] ^ bitmap2[k];
}

int __bitmap_andnot(unsigned long *dst, const unsigned long *bitmap1, const unsigned long *bitmap2,
		    unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	unsigned long result = 0;

	for (k = 0; k < lim; k++)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k]);
	if (nbits % BITS_PER_LONG)
		result |= (dst[k] = bitmap1[k] & ~bitmap2[k] & BITMAP_LAST_WORD_MASK(nbits));
	return result != 0;
}

int __bitmap_intersects(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;

	for (k = 0; k < lim; k++)
		if (bitmap1[k] & bitmap2[k])
			return 1;
	if (nbits % BITS_PER_LONG)
		if (bitmap1[k] & bitmap2[k] & BITMAP_LAST_WORD_MASK(nbits))
			return 1;
	return 0;
}

int __bitmap_subset(const unsigned long *bitmap1, const unsigned long *bitmap2, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;

	for (k = 0; k < lim; k++)
		if (bitmap1[k] & ~bitmap2[k])
			return 0;
	if (nbits % BITS_PER_LONG)
		if (bitmap1[k] & ~bitmap2[k] & BITMAP_LAST_WORD_MASK(nbits))
			return 0;
	return 1;
}

int __bitmap_weight(const unsigned long *bitmap, unsigned int nbits)
{
	unsigned int k, lim = nbits / BITS_PER_LONG;
	int w = 0;

	for (k = 0; k < lim; k++)
		w += weight_of(bitmap[k]);
	if (nbits % BITS_PER_LONG)
		w += weight_of(bitmap[k] & BITMAP_LAST_WORD_MASK(nbits));
	return w;
}

/*
 * Word k of the result takes the top of source word off + k and the bottom
 * of the word above it; reading ahead of the writes makes dst == src safe.
 */
void __bitmap_shift_right(unsigned long *dst, const unsigned long *src, unsigned int shift,
			  unsigned int nbits)
{
	const unsigned int lim = BITS_TO_LONGS(nbits);
	const unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;
	const unsigned long mask = BITMAP_LAST_WORD_MASK(nbits);
	unsigned int k;

	for (k = 0; off + k < lim; k++) {
		unsigned long upper = 0, lower;

		if (rem && off + k + 1 < lim) {
			upper = src[off + k + 1];
			if (off + k + 1 == lim - 1)
				upper &= mask;
			upper <<= BITS_PER_LONG - rem;
		}
		lower = src[off + k];
		if (off + k == lim - 1)
			lower &= mask;
		lower >>= rem;
		dst[k] = lower | upper;
	}
	for (; k < lim; k++)
		dst[k] = 0;
}

/* From the top word down, so that dst == src is safe. */
void __bitmap_shift_left(unsigned long *dst, const unsigned long *src, unsigned int shift,
			 unsigned int nbits)
{
	const unsigned int lim = BITS_TO_LONGS(nbits);
	const unsigned int off = shift / BITS_PER_LONG, rem = shift % BITS_PER_LONG;

	for (unsigned int k = lim; k-- > off;) {
		unsigned int from = k - off;
		unsigned long lower = 0;

		if (rem && from > 0)
			lower = src[from - 1] >> (BITS_PER_LONG - rem);
		dst[k] = (src[from] << rem) | lower;
	}
	for (unsigned int k = 0; k < off && k < lim; k++)
		dst[k] = 0;
}

void bitmap_set(unsigned long *map, unsigned int start, unsigned int len)
{
	unsigned long *p = map + word_of(start);
	const unsigned int size = start + len;
	int bits_to_set = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

	while (len && static_cast<int>(len) - bits_to_set >= 0) {
		*p++ |= mask_to_set;
		len -= bits_to_set;
		bits_to_set = BITS_PER_LONG;
		mask_to_set = ~0UL;
	}
	if (len) {
		mask_to_set &= BITMAP_LAST_WORD_MASK(size);
		*p |= mask_to_set;
	}
}

void bitmap_clear(unsigned long *map, unsigned int start, unsigned int len)
{
	unsigned long *p = map + word_of(start);
	const unsigned int size = start + len;
	int bits_to_clear = BITS_PER_LONG - (start % BITS_PER_LONG);
	unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

	while (len && static_cast<int>(len) - bits_to_clear >= 0) {
		*p++ &= ~mask_to_clear;
		len -= bits_to_clear;
		bits_to_clear = BITS_PER_LONG;
		mask_to_clear = ~0UL;
	}
	if (len) {
		mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
		*p &= ~mask_to_clear;
	}
}

unsigned long bitmap_find_next_zero_area_off(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr,
					     unsigned long align_mask, unsigned long align_offset)
{
	for (;;) {
		unsigned long index = find_next_zero_bit(map, size, start);

		/* Align the start of the area, counting the offset in. */
		index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
		unsigned long end = index + nr;
		if (end > size)
			return end;
		unsigned long i = find_next_bit(map, end, index);
		if (i < end) {
			start = i + 1;
			continue;
		}
		return index;
	}
}

/* Regions: 2^order bits at pos, which is a multiple of 2^order. */
namespace {

enum class reg_op { isfree, alloc, release };

bool region_op(unsigned long *bitmap, unsigned int pos, int order, reg_op op)
{
	const unsigned int nbits_reg = 1U << order;
	const unsigned int index = pos / BITS_PER_LONG;
	const unsigned int nlongs_reg = BITS_TO_LONGS(nbits_reg);
	const unsigned int nbitsinlong = nbits_reg < BITS_PER_LONG ? nbits_reg : BITS_PER_LONG;

	/* Built in two steps so that a full word does not shift by its width. */
	unsigned long mask = 1UL << (nbitsinlong - 1);
	mask += mask - 1;
	mask <<= pos % BITS_PER_LONG;

	switch (op) {
	case reg_op::isfree:
		for (unsigned int i = 0; i < nlongs_reg; i++)
			if (bitmap[index + i] & mask)
				return false;
		return true;
	case reg_op::alloc:
		for (unsigned int i = 0; i < nlongs_reg; i++)
			bitmap[index + i] |= mask;
		break;
	case reg_op::release:
		for (unsigned int i = 0; i < nlongs_reg; i++)
			bitmap[index + i] &= ~mask;
		break;
	}
	return true;
}

} // namespace

int bitmap_find_free_region(unsigned long *bitmap, unsigned int bits, int order)
{
	for (unsigned int pos = 0, end; (end = pos + (1U << order)) <= bits; pos = end) {
		if (!region_op(bitmap, pos, order, reg_op::isfree))
			continue;
		region_op(bitmap, pos, order, reg_op::alloc);
		return static_cast<int>(pos);
	}
	return -ENOMEM;
}

int bitmap_allocate_region(unsigned long *bitmap, unsigned int pos, int order)
{
	if (!region_op(bitmap, pos, order, reg_op::isfree))
		return -EBUSY;
	region_op(bitmap, pos, order, reg_op::alloc);
	return 0;
}

void bitmap_release_region(unsigned long *bitmap, unsigned int pos, int order)
{
	region_op(bitmap, pos, order, reg_op::release);
}

int bitmap_pos_to_ord(const unsigned long *buf, unsigned int pos, unsigned int nbits)
{
	if (pos >= nbits || !test_bit_in(pos, buf))
		return -1;
	return __bitmap_weight(buf, pos);
}

unsigned int bitmap_ord_to_pos(const unsigned long *buf, unsigned int ord, unsigned int nbits)
{
	unsigned long pos;

	for (pos = find_first_bit(buf, nbits); pos < nbits && ord;
	     pos = find_next_bit(buf, nbits, pos + 1))
		ord--;
	return static_cast<unsigned int>(pos);
}

void bitmap_remap(unsigned long *dst, const unsigned long *src, const unsigned long *old,
		  const unsigned long *new_, unsigned int nbits)
{
	if (dst == src)
		return;
	bitmap_zero(dst, nbits);

	const int w = bitmap_weight(new_, nbits);
	unsigned long oldbit;
	for_each_set_bit(oldbit, src, nbits) {
		int n = bitmap_pos_to_ord(old, static_cast<unsigned int>(oldbit), nbits);
		if (n < 0 || w == 0)
			set_bit_atomic(oldbit, dst);
		else
			set_bit_atomic(bitmap_ord_to_pos(new_, n % w, nbits), dst);
	}
}

int bitmap_bitremap(int oldbit, const unsigned long *old, const unsigned long *new_, int bits)
{
	const int w = bitmap_weight(new_, bits);
	const int n = bitmap_pos_to_ord(old, oldbit, bits);

	if (n < 0 || w == 0)
		return oldbit;
	return static_cast<int>(bitmap_ord_to_pos(new_, n % w, bits));
}

void bitmap_onto(unsigned long *dst, const unsigned long *orig, const unsigned long *relmap,
		 unsigned int bits)
{
	if (dst == orig)
		return;
	bitmap_zero(dst, bits);

	unsigned int m = 0;
	unsigned long n;
	for_each_set_bit(n, relmap, bits) {
		if (test_bit_in(m, orig))
			set_bit_atomic(n, dst);
		m++;
	}
}

void bitmap_fold(unsigned long *dst, const unsigned long *orig, unsigned int sz, unsigned int nbits)
{
	if (dst == orig)
		return;
	bitmap_zero(dst, sz);

	unsigned long oldbit;
	for_each_set_bit(oldbit, orig, nbits)
		set_bit_atomic(oldbit % sz, dst);
}

/* Text forms. */
namespace {

constexpr unsigned int CHUNKSZ = 32;

/* The next character of kernel or user text; false on a user fault. */
bool next_char(const char *&p, int is_user, int &c)
{
	if (is_user) {
#ifndef VEXOR_HOST_TEST
		char ch;
		if (copy_from_user(&ch, user_ptr<const char>(reinterpret_cast<unsigned long>(p)), 1))
			return false;
		p++;
		c = static_cast<unsigned char>(ch);
		return true;
#else
		return false;
#endif
	}
	c = static_cast<unsigned char>(*p++);
	return true;
}

int hex_value(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	return (c | 0x20) - 'a' + 10;
}

unsigned int bits_to_hold(u32 v)
{
	return v ? bitmap_detail::fls_soft(v) + 1 : 0;
}

} // namespace

int __bitmap_parse(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
		   int nmaskbits)
{
	const unsigned int nbits_mask = static_cast<unsigned int>(nmaskbits);
	int c = 0, old_c;
	unsigned int totaldigits = 0, nchunks = 0, nbits = 0;

	bitmap_zero(maskp, nbits_mask);
	do {
		u32 chunk = 0;
		unsigned int ndigits = totaldigits;

		while (buflen) {
			old_c = c;
			if (!next_char(buf, is_user, c))
				return -EFAULT;
			buflen--;
			if (isspace(c))
				continue;
			/* Text after blanks that followed a digit: no embedded blanks. */
			if (totaldigits && c && isspace(old_c))
				return -EINVAL;
			if (c == '\0' || c == ',')
				break;
			if (!isxdigit(c))
				return -EINVAL;
			if (chunk & ~((1U << (CHUNKSZ - 4)) - 1))
				return -EOVERFLOW;
			chunk = (chunk << 4) | hex_value(c);
			totaldigits++;
		}
		if (ndigits == totaldigits)
			return -EINVAL;
		/* Leading zero chunks do not count against the width. */
		if (nchunks == 0 && chunk == 0)
			continue;

		__bitmap_shift_left(maskp, maskp, CHUNKSZ, nbits_mask);
		*maskp |= chunk;
		nchunks++;
		nbits += nchunks == 1 ? bits_to_hold(chunk) : CHUNKSZ;
		if (nbits > nbits_mask)
			return -EOVERFLOW;
	} while (buflen && c == ',');
	return 0;
}

/*
 * Numbers that do not fit 32 bits give -ERANGE rather than wrapping round
 * to a small, valid-looking bit number.
 */
int __bitmap_parselist(const char *buf, unsigned int buflen, int is_user, unsigned long *maskp,
		       int nmaskbits)
{
	const unsigned int nbits_mask = static_cast<unsigned int>(nmaskbits);
	int c = 0, old_c;
	unsigned int totaldigits = 0;

	bitmap_zero(maskp, nbits_mask);
	do {
		bool exp_digit = true, in_range = false;
		u32 a = 0, b = 0;

		while (buflen) {
			old_c = c;
			if (!next_char(buf, is_user, c))
				return -EFAULT;
			buflen--;
			if (isspace(c))
				continue;
			if (totaldigits && c && isspace(old_c))
				return -EINVAL;
			if (c == '\0' || c == ',')
				break;
			if (c == '-') {
				if (exp_digit || in_range)
					return -EINVAL;
				b = 0;
				in_range = true;
				continue;
			}
			if (!isdigit(c))
				return -EINVAL;
			u32 digit = static_cast<u32>(c - '0');
			if (b > (0xFFFFFFFFu - digit) / 10)
				return -ERANGE;
			b = b * 10 + digit;
			if (!in_range)
				a = b;
			exp_digit = false;
			totaldigits++;
		}
		if (b < a)
			return -EINVAL;
		if (b >= nbits_mask)
			return -ERANGE;
		if (!exp_digit)
			for (u32 bit = a;; bit++) {
				set_bit_atomic(bit, maskp);
				if (bit == b)
					break;
			}
	} while (buflen && c == ',');
	return 0;
}

int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
	unsigned int len = 0;

	while (buf[len] && buf[len] != '\n')
		len++;
	return __bitmap_parselist(buf, len, 0, maskp, nmaskbits);
}

#ifndef VEXOR_HOST_TEST
int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	if (!access_ok(user_ptr<const char>(reinterpret_cast<unsigned long>(ubuf)), ulen))
		return -EFAULT;
	return __bitmap_parse(ubuf, ulen, 1, maskp, nmaskbits);
}

int bitmap_parselist_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	if (!access_ok(user_ptr<const char>(reinterpret_cast<unsigned long>(ubuf)), ulen))
		return -EFAULT;
	return __bitmap_parselist(ubuf, ulen, 1, maskp, nmaskbits);
}
#endif
