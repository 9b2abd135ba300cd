/*
 * Internet-checksum partial sums.  The sum is built from aligned word loads:
 * an odd start is summed one byte off (its first byte shifted into the high
 * half) and corrected at the end by swapping the bytes of each 16-bit half,
 * so the result folds to the same checksum at any alignment.  Large buffers
 * go in 128-byte blocks whose word pairs are added together before they
 * enter the sum.  The copying forms use the fault-handled copy routine of
 * asm/uaccess.h for user memory.
 */
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include <vexor/errno.h>

extern "C" void *memcpy(void *dst, const void *src, size_t n);

namespace {

/* One's-complement addition: the carry out comes back in at bit 0. */
inline u32 addc(u32 s, u32 v)
{
	s += v;
	return s + (s < v);
}

inline u32 word(const u8 *p) { return *reinterpret_cast<const u32 *>(p); }

inline u32 unaligned_word(const u8 *p)
{
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

/* n words at p (p word-aligned) into s. */
inline u32 add_words(u32 s, const u8 *p, int n)
{
	for (int i = 0; i < n; i++)
		s = addc(s, word(p + 4 * i));
	return s;
}

/* Fewer than 8 bytes: a word if bit 2 is set, then a halfword into the high half and a byte. */
u32 add_tail(u32 s, const u8 *p, int len)
{
	if (len & 4) {
		s = addc(s, unaligned_word(p));
		p += 4;
	}
	u32 w = 0;
	if (len & 2) {
		w = ((u32)p[0] | (u32)p[1] << 8) << 16;
		p += 2;
	}
	if (len & 1)
		w |= p[0];
	return addc(s, w);
}

} // namespace

extern "C" {

u32 csum_partial(const void *buf, int len, u32 sum)
{
	const u8 *p = static_cast<const u8 *>(buf);
	u32 s = 0;
	bool odd = false;

	if (len >= 8) {
		if ((uintptr_t)p & 1) {
			s = addc(s, (u32)p[0] << 8);
			odd = true;
			p++;
			len--;
		}
		if ((uintptr_t)p & 2) {
			s = addc(s, (u32)p[0] | (u32)p[1] << 8);
			p += 2;
			len -= 2;
		}
		if (len < 56) {
			for (; len >= 4; len -= 4, p += 4)
				s = addc(s, word(p));
		} else {
			/* To a 32-byte boundary. */
			for (int step = 4; step <= 16; step *= 2)
				if ((uintptr_t)p & step) {
					s = add_words(s, p, step / 4);
					p += step;
					len -= step;
				}
			for (; len >= 128; len -= 128, p += 128) {
				u32 block = 0;
				for (int i = 0; i < 32; i += 2)
					block = addc(block, addc(word(p + 4 * i), word(p + 4 * i + 4)));
				s = addc(s, block);
			}
			if (len & 64) {
				s = add_words(s, p, 16);
				p += 64;
			}
			if (len & 32) {
				s = add_words(s, p, 8);
				p += 32;
			}
			len &= 31;
			for (; len >= 4; len -= 4, p += 4)
				s = addc(s, word(p));
		}
	}
	s = add_tail(s, p, len);
	if (odd)
		s = (s & 0x00ff00ff) << 8 | ((s >> 8) & 0x00ff00ff);
	return addc(s, sum);
}

/*
 * The sum of the bytes as they lie at dst, so a copy is summed exactly as
 * a later csum_partial of the destination would be.
 */
u32 csum_partial_copy_nocheck(const void *src, void *dst, int len, u32 sum)
{
	memcpy(dst, src, (size_t)len);
	return csum_partial(dst, len, sum);
}

u32 __csum_partial_copy_kernel(const void *src, void *dst, int len, u32 sum, int *)
{
	return csum_partial_copy_nocheck(src, dst, len, sum);
}

u32 __csum_partial_copy_from_user(const void *src, void *dst, int len, u32 sum, int *err)
{
	/* The copy routine leaves the unreadable part of dst zeroed, which adds nothing. */
	if (__copy_user_raw(dst, src, (unsigned long)len))
		*err = -EFAULT;
	return csum_partial(dst, len, sum);
}

u32 __csum_partial_copy_to_user(const void *src, void *dst, int len, u32 sum, int *err)
{
	if (__copy_user_raw(dst, src, (unsigned long)len)) {
		*err = -EFAULT;
		return (u32)-1;
	}
	return csum_partial(src, len, sum);
}

} // extern "C"
