/*
 * 64-bit division in software: the processor divides 32 bits at most, so
 * the 64-by-32 case is shift and subtract, and 64-by-64 divisions estimate
 * their quotient with one 64-by-32 division of shifted operands and fix it
 * up by one.  Also the integer square root, gcd and lcm, and the set-up of
 * division by a fixed divisor through multiplication.
 */
#include <vexor/math64.h>

extern "C" {

u32 __div64_32(u64 *n, u32 d)
{
	u64 rem = *n;
	u64 b = d;
	u64 res = 0, q = 1;
	u32 high = (u32)(rem >> 32);

	/* The high word alone: a 32-bit divide shortens the loop by 32 steps. */
	if (high >= d) {
		high /= d;
		res = (u64)high << 32;
		rem -= (u64)(high * d) << 32;
	}
	while ((s64)b > 0 && b < rem) {
		b <<= 1;
		q <<= 1;
	}
	do {
		if (rem >= b) {
			rem -= b;
			res += q;
		}
		b >>= 1;
		q >>= 1;
	} while (q);

	*n = res;
	return (u32)rem;
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 ret = 0;

	while (dividend >= divisor) {
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder)
{
	u64 quotient;

	if (dividend < 0) {
		quotient = 0 - (u64)dividend;
		u32 r = do_div(quotient, divisor < 0 ? 0u - (u32)divisor : (u32)divisor);
		*remainder = -(s32)r;
		if (divisor > 0)
			quotient = 0 - quotient;
	} else {
		quotient = (u64)dividend;
		u32 r = do_div(quotient, divisor < 0 ? 0u - (u32)divisor : (u32)divisor);
		*remainder = (s32)r;
		if (divisor < 0)
			quotient = 0 - quotient;
	}
	return (s64)quotient;
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
	const u32 high = (u32)(divisor >> 32);
	u64 quot;

	if (high == 0) {
		quot = dividend;
		*remainder = do_div(quot, (u32)divisor);
		return quot;
	}
	/*
	 * Both shifted so the divisor has exactly 32 significant bits: the
	 * estimate is then exact or one too high (one bit fewer would let it be
	 * several too high)...
	 */
	const int n = 32 - __builtin_clz(high);
	quot = dividend >> n;
	do_div(quot, (u32)(divisor >> n));
	/* ...so step down once and correct upwards. */
	if (quot != 0)
		quot--;
	u64 rem = dividend - quot * divisor;
	if (rem >= divisor) {
		quot++;
		rem -= divisor;
	}
	*remainder = rem;
	return quot;
}

u64 div64_u64(u64 dividend, u64 divisor)
{
	u64 rem;
	return div64_u64_rem(dividend, divisor, &rem);
}

s64 div64_s64(s64 dividend, s64 divisor)
{
	const u64 a = dividend < 0 ? 0 - (u64)dividend : (u64)dividend;
	const u64 b = divisor < 0 ? 0 - (u64)divisor : (u64)divisor;
	const u64 quot = div64_u64(a, b);
	return (dividend < 0) != (divisor < 0) ? (s64)(0 - quot) : (s64)quot;
}

u32 int_sqrt(u32 x)
{
	if (x <= 1)
		return x;
	u32 y = 0;
	u32 m = 1u << 30;
	for (int i = 0; i < 16; i++) {
		const u32 b = y + m;
		y >>= 1;
		if (x >= b) {
			x -= b;
			y += m;
		}
		m >>= 2;
	}
	return y;
}

unsigned long gcd(unsigned long a, unsigned long b)
{
	if (a < b) {
		const unsigned long t = a;
		a = b;
		b = t;
	}
	while (b) {
		const unsigned long r = a % b;
		a = b;
		b = r;
	}
	return a;
}

unsigned long lcm(unsigned long a, unsigned long b)
{
	if (a && b)
		return (a / gcd(a, b)) * b;
	return 0;
}

unsigned long lcm_not_zero(unsigned long a, unsigned long b)
{
	const unsigned long l = lcm(a, b);
	if (l)
		return l;
	return b ? b : a;
}

struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value R;
	const int l = d > 1 ? 32 - __builtin_clz(d - 1) : 0;
	/* (2^l - d) * 2^32 / d + 1: exact enough for every 32-bit dividend. */
	u64 m = ((1ULL << l) - d) << 32;
	if (m)
		__div64_32(&m, d);
	R.m = (u32)(m + 1);
	R.sh1 = (u8)(l < 1 ? l : 1);
	R.sh2 = (u8)(l - 1 > 0 ? l - 1 : 0);
	return R;
}

} // extern "C"
