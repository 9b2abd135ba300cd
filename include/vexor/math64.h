/*
 * 64-bit division for a processor without a 64-bit divide instruction:
 * the in-line 64-by-32 division (do_div), 64-by-64 divisions built on it,
 * and small integer helpers (square root, gcd, lcm, division by a fixed
 * divisor through multiplication).  No divisor may be zero.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

/*
 * Division of a 32-bit a by a fixed d, set up once by reciprocal_value(d):
 * t = (a * m) >> 32 (64-bit product); a / d = (t + ((a - t) >> sh1)) >> sh2.
 */
struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

#ifdef __cplusplus
extern "C" {
#endif

u32 __div64_32(u64 *n, u32 d);
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
s64 div64_s64(s64 dividend, s64 divisor);
u32 int_sqrt(u32 x);
unsigned long gcd(unsigned long a, unsigned long b);
unsigned long lcm(unsigned long a, unsigned long b);
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
struct reciprocal_value reciprocal_value(u32 d);

#ifdef __cplusplus
}

/* 64-by-32 division in line: a 32-bit divide when the dividend fits 32 bits. */
template <typename T>
static inline u32 __do_div(T &n, u32 base)
{
	static_assert(sizeof(T) == 8 && T(-1) > T(0), "do_div divides an unsigned 64-bit lvalue");
	if ((n >> 32) == 0) {
		const u32 lo = (u32)n;
		n = lo / base;
		return lo % base;
	}
	u64 v = n;
	const u32 rem = __div64_32(&v, base);
	n = v;
	return rem;
}

/* Divides the u64 lvalue n by base in place and yields the remainder. */
#define do_div(n, base) __do_div((n), (base))

static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
	*remainder = do_div(dividend, divisor);
	return dividend;
}

static inline u64 div_u64(u64 dividend, u32 divisor)
{
	do_div(dividend, divisor);
	return dividend;
}
#endif
