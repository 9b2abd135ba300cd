/*
 * The LFSR113 generator step on a caller's state and the byte fill built on
 * it.  Pure functions of the state; the per-CPU states and their seeding
 * live in random32_percpu.cpp.
 */
#include <vexor/random.h>

namespace {

/* One Tausworthe component: ((s & c) << d) ^ (((s << a) ^ s) >> b). */
constexpr u32 taus(u32 s, int a, int b, u32 c, int d)
{
	return ((s & c) << d) ^ (((s << a) ^ s) >> b);
}

void put_le32(u8 *p, u32 v)
{
	p[0] = static_cast<u8>(v);
	p[1] = static_cast<u8>(v >> 8);
	p[2] = static_cast<u8>(v >> 16);
	p[3] = static_cast<u8>(v >> 24);
}

} // namespace

u32 prandom_u32_state(struct rnd_state *state)
{
	state->s1 = taus(state->s1, 6, 13, 0xFFFFFFFEu, 18);
	state->s2 = taus(state->s2, 2, 27, 0xFFFFFFF8u, 2);
	state->s3 = taus(state->s3, 13, 21, 0xFFFFFFF0u, 7);
	state->s4 = taus(state->s4, 3, 12, 0xFFFFFF80u, 13);
	return state->s1 ^ state->s2 ^ state->s3 ^ state->s4;
}

/* Whole groups of 4 bytes take one value each, little-endian; a 1-3 byte tail one more. */
void prandom_bytes_state(struct rnd_state *state, void *buf, size_t nbytes)
{
	u8 *p = static_cast<u8 *>(buf);

	for (; nbytes >= 4; nbytes -= 4, p += 4)
		put_le32(p, prandom_u32_state(state));
	if (nbytes) {
		u32 rem = prandom_u32_state(state);
		do {
			*p++ = static_cast<u8>(rem);
			rem >>= 8;
		} while (--nbytes);
	}
}
