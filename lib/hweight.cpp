/*
 * Population counts in software by the parallel bit-count method; the byte
 * sums are folded with shifts, not a multiplication.
 */
#include <vexor/bitmap.h>
#include <vexor/hweight.h>

unsigned int __sw_hweight32(unsigned int w)
{
	w = w - ((w >> 1) & 0x55555555);
	w = (w & 0x33333333) + ((w >> 2) & 0x33333333);
	w = (w + (w >> 4)) & 0x0f0f0f0f;
	w = w + (w >> 8);
	return (w + (w >> 16)) & 0xff;
}

unsigned int __sw_hweight16(unsigned int w)
{
	return __sw_hweight32(w & 0xffff);
}

unsigned int __sw_hweight8(unsigned int w)
{
	return __sw_hweight32(w & 0xff);
}

unsigned long __sw_hweight64(u64 w)
{
	return __sw_hweight32(static_cast<unsigned int>(w)) +
	       __sw_hweight32(static_cast<unsigned int>(w >> 32));
}
