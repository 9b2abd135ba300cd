/*
 * IEEE 754 arithmetic on bit images (interface in ieee754.h).  Both
 * formats share one implementation written over a description of the
 * format; the single and double entry points instantiate it.
 *
 * Working form: sign, unbiased exponent and an integer mantissa with the
 * hidden bit; a denormal has the minimum exponent and no hidden bit.
 * Results are computed with three extra low bits (guard, round, sticky)
 * below the last mantissa bit, and the format routine rounds and packs
 * them, detecting tininess after rounding.
 */
#include "ieee754.h"

namespace {

/* A description of one binary format. */
struct sp_format {
	using bits = u32;
	static constexpr int MBITS = 23;	/* fraction bits */
	static constexpr int EBITS = 8;
	static constexpr int EMIN = -126;
	static constexpr int EMAX = 127;
	static constexpr int BIAS = 127;
	static constexpr bits DEFAULT_NAN = 0x7fbfffffu;
};

struct dp_format {
	using bits = u64;
	static constexpr int MBITS = 52;
	static constexpr int EBITS = 11;
	static constexpr int EMIN = -1022;
	static constexpr int EMAX = 1023;
	static constexpr int BIAS = 1023;
	static constexpr bits DEFAULT_NAN = 0x7ff7ffffffffffffull;
};

template <class F> using bits_t = typename F::bits;

template <class F> constexpr int WIDTH = F::MBITS + F::EBITS + 1;
template <class F> constexpr int HB = F::MBITS + 3;	/* hidden bit in the working form */
template <class F> constexpr bits_t<F> FRAC_MASK = (bits_t<F>(1) << F::MBITS) - 1;
template <class F> constexpr int EXP_ALL = (1 << F::EBITS) - 1;
template <class F> constexpr bits_t<F> SIGN_BIT = bits_t<F>(1) << (WIDTH<F> - 1);

/* --- status: the FCSR word of the caller --- */

u32 &csr() { return *ieee754_fcsr(); }
unsigned int rounding() { return csr() & FPU_CSR_RM; }
bool flush_to_zero() { return csr() & FPU_CSR_FS; }
void clear_cause() { csr() &= ~FPU_CSR_ALL_X; }

/* Raising an exception sets both its cause and its flag bit. */
void raise(u32 x)
{
	csr() |= (x << FPU_CSR_CAUSE_SHIFT) | (x << FPU_CSR_FLAG_SHIFT);
}

/* --- bit helpers, 32/64-bit clean (no 128-bit type on the target) --- */

int clz64(u64 x)
{
	u32 hi = (u32)(x >> 32);
	if (hi)
		return __builtin_clz(hi);
	return 32 + __builtin_clz((u32)x);
}

/* Index of the most significant set bit of a non-zero value. */
int msb64(u64 x) { return 63 - clz64(x); }

/* Right shift that ORs every bit shifted out into bit 0. */
template <class B>
B shift_right_sticky(B x, int s)
{
	constexpr int width = sizeof(B) * 8;
	if (s <= 0)
		return x;
	if (s >= width)
		return x != 0;
	return (x >> s) | ((x & ((B(1) << s) - 1)) != 0);
}

struct u128 {
	u64 hi, lo;
};

u128 mul_64x64(u64 a, u64 b)
{
	u64 a0 = (u32)a, a1 = a >> 32, b0 = (u32)b, b1 = b >> 32;
	u64 p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
	u64 mid = (p00 >> 32) + (u32)p01 + (u32)p10;
	return { p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (u32)p00 };
}

/* x >> s with the bits shifted out ORed into bit 0; 0 < s < 64, result fits 64 bits. */
u64 shift_right_sticky(u128 x, int s)
{
	u64 lost = x.lo & ((u64(1) << s) - 1);
	return (x.hi << (64 - s)) | (x.lo >> s) | (lost != 0);
}

/* --- unpacking and packing --- */

template <class F>
struct operand {
	int cls;
	int sign;
	int exp;
	bits_t<F> mant;
};

template <class F>
operand<F> unpack(bits_t<F> x)
{
	operand<F> o;
	o.sign = (int)(x >> (WIDTH<F> - 1));
	int e = (int)((x >> F::MBITS) & EXP_ALL<F>);
	bits_t<F> f = x & FRAC_MASK<F>;
	if (e == EXP_ALL<F>) {
		o.cls = f == 0 ? IEEE754_CLASS_INF
			: (f >> (F::MBITS - 1)) ? IEEE754_CLASS_SNAN : IEEE754_CLASS_QNAN;
		o.exp = F::EMAX + 1;
		o.mant = f;
	} else if (e == 0) {
		o.cls = f == 0 ? IEEE754_CLASS_ZERO : IEEE754_CLASS_DNORM;
		o.exp = F::EMIN;
		o.mant = f;
	} else {
		o.cls = IEEE754_CLASS_NORM;
		o.exp = e - F::BIAS;
		o.mant = f | (bits_t<F>(1) << F::MBITS);
	}
	return o;
}

/* Unpack an operand of an operation: with FS a denormal becomes a zero of its sign, inexactly. */
template <class F>
operand<F> unpack_op(bits_t<F> x)
{
	operand<F> o = unpack<F>(x);
	if (o.cls == IEEE754_CLASS_DNORM && flush_to_zero()) {
		raise(IEEE754_INEXACT);
		o.cls = IEEE754_CLASS_ZERO;
		o.mant = 0;
	}
	return o;
}

bool is_nan(int cls) { return cls == IEEE754_CLASS_SNAN || cls == IEEE754_CLASS_QNAN; }

/* A denormal's mantissa shifted up to the hidden bit, its exponent below the minimum. */
template <class F>
void normalise(operand<F> &o)
{
	while (!(o.mant >> F::MBITS)) {
		o.mant <<= 1;
		o.exp--;
	}
}

template <class F>
bits_t<F> pack(int sign, int biased_exp, bits_t<F> frac)
{
	return (bits_t<F>(sign) << (WIDTH<F> - 1)) | (bits_t<F>(biased_exp) << F::MBITS) | frac;
}

template <class F> bits_t<F> zero(int sign) { return pack<F>(sign, 0, 0); }
template <class F> bits_t<F> inf(int sign) { return pack<F>(sign, EXP_ALL<F>, 0); }
template <class F> bits_t<F> largest(int sign) { return pack<F>(sign, EXP_ALL<F> - 1, FRAC_MASK<F>); }
template <class F> bits_t<F> smallest_normal(int sign) { return pack<F>(sign, 1, 0); }

template <class F>
bits_t<F> nanxcpt()
{
	raise(IEEE754_INVALID_OPERATION);
	return F::DEFAULT_NAN;
}

/* The NaN rules of every two-operand operation; true when *r holds the result. */
template <class F>
bool nan_rules(const operand<F> &a, const operand<F> &b, bits_t<F> x, bits_t<F> y, bits_t<F> *r)
{
	if (a.cls == IEEE754_CLASS_SNAN || b.cls == IEEE754_CLASS_SNAN) {
		*r = nanxcpt<F>();
		return true;
	}
	if (a.cls == IEEE754_CLASS_QNAN) {
		*r = x;
		return true;
	}
	if (b.cls == IEEE754_CLASS_QNAN) {
		*r = y;
		return true;
	}
	return false;
}

/* --- rounding and the format routine --- */

template <class F>
bits_t<F> get_rounding(int sn, bits_t<F> xm)
{
	if (xm & 7) {
		switch (rounding()) {
		case FPU_CSR_RN:
			xm += 3 + ((xm >> 3) & 1);
			break;
		case FPU_CSR_RZ:
			break;
		case FPU_CSR_RU:
			if (!sn)
				xm += 8;
			break;
		case FPU_CSR_RD:
			if (sn)
				xm += 8;
			break;
		}
	}
	return xm;
}

/*
 * Round and pack sign sn, exponent xe and mantissa xm with its three extra
 * bits.  A mantissa below the hidden bit comes either with the minimum
 * exponent (a denormal) or normalised with a smaller exponent.
 */
template <class F>
bits_t<F> format(int sn, int xe, bits_t<F> xm)
{
	using B = bits_t<F>;

	if (xe < F::EMIN) {
		if (flush_to_zero()) {
			raise(IEEE754_UNDERFLOW | IEEE754_INEXACT);
			switch (rounding()) {
			case FPU_CSR_RU:
				return sn ? zero<F>(1) : smallest_normal<F>(0);
			case FPU_CSR_RD:
				return sn ? smallest_normal<F>(1) : zero<F>(0);
			default:
				return zero<F>(sn);
			}
		}
		B rounded = get_rounding<F>(sn, xm);
		if (xe == F::EMIN - 1 && (rounded >> (HB<F> + 1))) {
			/* Rounded at full precision it reaches the normal range: not tiny. */
			raise(IEEE754_INEXACT);
			xm = (rounded >> 1) & ~B(7);
		} else {
			xm = shift_right_sticky(xm, F::EMIN - xe);
		}
		xe = F::EMIN;
	}
	if (xm & 7) {
		raise(IEEE754_INEXACT);
		if (!(xm >> HB<F>))
			raise(IEEE754_UNDERFLOW);
		xm = get_rounding<F>(sn, xm);
		if (xm >> (HB<F> + 1)) {
			xm >>= 1;
			xe++;
		}
	}
	xm >>= 3;
	if (xe > F::EMAX) {
		raise(IEEE754_OVERFLOW | IEEE754_INEXACT);
		switch (rounding()) {
		case FPU_CSR_RN:
			return inf<F>(sn);
		case FPU_CSR_RZ:
			return largest<F>(sn);
		case FPU_CSR_RU:
			return sn ? largest<F>(1) : inf<F>(0);
		default:
			return sn ? inf<F>(1) : largest<F>(0);
		}
	}
	if (!(xm >> F::MBITS)) {
		/* With underflow trapping enabled even an exact tiny result underflows. */
		if (csr() & (IEEE754_UNDERFLOW << FPU_CSR_ENABLE_SHIFT))
			raise(IEEE754_UNDERFLOW);
		return pack<F>(sn, 0, xm);
	}
	return pack<F>(sn, xe + F::BIAS, xm & FRAC_MASK<F>);
}

/* --- add and subtract --- */

template <class F>
bits_t<F> add_sub(bits_t<F> x, bits_t<F> y, bool sub)
{
	using B = bits_t<F>;

	clear_cause();
	operand<F> a = unpack_op<F>(x), b = unpack_op<F>(y);
	B r;
	if (nan_rules<F>(a, b, x, y, &r))
		return r;

	int ys = b.sign ^ sub;
	if (a.cls == IEEE754_CLASS_INF || b.cls == IEEE754_CLASS_INF) {
		if (a.cls == IEEE754_CLASS_INF && b.cls == IEEE754_CLASS_INF && a.sign != ys)
			return nanxcpt<F>();
		return a.cls == IEEE754_CLASS_INF ? x : inf<F>(ys);
	}
	if (a.cls == IEEE754_CLASS_ZERO && b.cls == IEEE754_CLASS_ZERO) {
		if (a.sign == ys)
			return zero<F>(a.sign);
		return zero<F>(rounding() == FPU_CSR_RD);
	}
	if (a.cls == IEEE754_CLASS_ZERO)
		return sub ? y ^ SIGN_BIT<F> : y;
	if (b.cls == IEEE754_CLASS_ZERO)
		return x;

	int xs = a.sign, xe = a.exp, ye = b.exp;
	B xm = a.mant << 3, ym = b.mant << 3;
	if (xe > ye) {
		ym = shift_right_sticky(ym, xe - ye);
	} else if (ye > xe) {
		xm = shift_right_sticky(xm, ye - xe);
		xe = ye;
	}
	if (xs == ys) {
		xm += ym;
		if (xm >> (HB<F> + 1)) {
			xm = shift_right_sticky(xm, 1);
			xe++;
		}
	} else {
		if (xm >= ym) {
			xm -= ym;
		} else {
			xm = ym - xm;
			xs = ys;
		}
		if (xm == 0)
			return zero<F>(rounding() == FPU_CSR_RD);
		while (!(xm >> HB<F>)) {
			xm <<= 1;
			xe--;
		}
	}
	return format<F>(xs, xe, xm);
}

/* --- multiply --- */

template <class F>
bits_t<F> op_mul(bits_t<F> x, bits_t<F> y)
{
	using B = bits_t<F>;

	clear_cause();
	operand<F> a = unpack_op<F>(x), b = unpack_op<F>(y);
	B r;
	if (nan_rules<F>(a, b, x, y, &r))
		return r;

	int sn = a.sign ^ b.sign;
	if ((a.cls == IEEE754_CLASS_INF && b.cls == IEEE754_CLASS_ZERO) ||
	    (a.cls == IEEE754_CLASS_ZERO && b.cls == IEEE754_CLASS_INF))
		return nanxcpt<F>();
	if (a.cls == IEEE754_CLASS_INF || b.cls == IEEE754_CLASS_INF)
		return inf<F>(sn);
	if (a.cls == IEEE754_CLASS_ZERO || b.cls == IEEE754_CLASS_ZERO)
		return zero<F>(sn);

	normalise(a);
	normalise(b);
	int re = a.exp + b.exp;
	/* The product lies in [2^(2m), 2^(2m+2)); bring its top bit to the hidden bit. */
	u128 p = mul_64x64(a.mant, b.mant);
	constexpr int top = 2 * F::MBITS + 1;
	bool carry;
	if constexpr (top >= 64)
		carry = (p.hi >> (top - 64)) & 1;
	else
		carry = (p.lo >> top) & 1;
	if (carry)
		re++;
	B rm = (B)shift_right_sticky(p, top - HB<F> - (carry ? 0 : 1));
	return format<F>(sn, re, rm);
}

/* --- divide --- */

template <class F>
bits_t<F> op_div(bits_t<F> x, bits_t<F> y)
{
	using B = bits_t<F>;

	clear_cause();
	operand<F> a = unpack_op<F>(x), b = unpack_op<F>(y);
	B r;
	if (nan_rules<F>(a, b, x, y, &r))
		return r;

	int sn = a.sign ^ b.sign;
	if ((a.cls == IEEE754_CLASS_ZERO && b.cls == IEEE754_CLASS_ZERO) ||
	    (a.cls == IEEE754_CLASS_INF && b.cls == IEEE754_CLASS_INF))
		return nanxcpt<F>();
	if (a.cls == IEEE754_CLASS_INF)
		return inf<F>(sn);
	if (b.cls == IEEE754_CLASS_INF)
		return zero<F>(sn);
	if (b.cls == IEEE754_CLASS_ZERO) {
		raise(IEEE754_ZERO_DIVIDE);
		return inf<F>(sn);
	}
	if (a.cls == IEEE754_CLASS_ZERO)
		return zero<F>(sn);

	normalise(a);
	normalise(b);
	int re = a.exp - b.exp;
	B rem = a.mant, dm = b.mant;
	if (rem < dm) {
		rem <<= 1;
		re--;
	}
	/* Restoring division, one quotient bit at a time, down to the extra bits. */
	B q = 0;
	for (int i = 0; i <= HB<F>; i++) {
		q <<= 1;
		if (rem >= dm) {
			rem -= dm;
			q |= 1;
		}
		rem <<= 1;
	}
	return format<F>(sn, re, q | (rem != 0));
}

/* --- square root --- */

/* Integer square root of the 2n-bit value v (n <= 64); *exact when no remainder. */
u64 isqrt(u128 v, int n, bool *exact)
{
	u64 root = 0, rem = 0;
	for (int i = n - 1; i >= 0; i--) {
		int bit = 2 * i;
		u64 pair = bit >= 64 ? (v.hi >> (bit - 64)) & 3 : (v.lo >> bit) & 3;
		rem = (rem << 2) | pair;
		u64 trial = (root << 2) | 1;
		root <<= 1;
		if (rem >= trial) {
			rem -= trial;
			root |= 1;
		}
	}
	*exact = rem == 0;
	return root;
}

template <class F>
bits_t<F> op_sqrt(bits_t<F> x)
{
	using B = bits_t<F>;

	clear_cause();
	operand<F> a = unpack_op<F>(x);
	switch (a.cls) {
	case IEEE754_CLASS_SNAN:
		return nanxcpt<F>();
	case IEEE754_CLASS_QNAN:
		return x;
	case IEEE754_CLASS_ZERO:
		return zero<F>(a.sign);
	default:
		break;
	}
	if (a.sign)
		return nanxcpt<F>();
	if (a.cls == IEEE754_CLASS_INF)
		return x;

	normalise(a);
	u64 m = a.mant;
	int e = a.exp;
	if (e & 1) {
		m <<= 1;
		e--;
	}
	/*
	 * The root of m * 2^(2 HB - MBITS) has its top bit at the working
	 * form's hidden bit; the radicand has up to 2 HB + 2 bits.
	 */
	constexpr int shift = 2 * HB<F> - F::MBITS;
	static_assert(shift > 0 && shift < 64);
	u128 v = { m >> (64 - shift), m << shift };
	bool exact;
	u64 root = isqrt(v, HB<F> + 1, &exact);
	return format<F>(0, e / 2, (B)root | !exact);
}

/* --- negation and absolute value: arithmetic, rounding toward minus infinity --- */

template <class F>
bits_t<F> sub_toward_minus_infinity(bits_t<F> x, bool sub)
{
	u32 &c = csr();
	u32 mode = c & FPU_CSR_RM;
	c = (c & ~FPU_CSR_RM) | FPU_CSR_RD;
	bits_t<F> r = add_sub<F>(zero<F>(0), x, sub);
	csr() = (csr() & ~FPU_CSR_RM) | mode;
	return r;
}

template <class F>
bits_t<F> op_neg(bits_t<F> x)
{
	return sub_toward_minus_infinity<F>(x, true);
}

template <class F>
bits_t<F> op_abs(bits_t<F> x)
{
	return sub_toward_minus_infinity<F>(x, (x & SIGN_BIT<F>) != 0);
}

/* --- compare --- */

template <class F>
int op_cmp(bits_t<F> x, bits_t<F> y, int mask, int sig)
{
	using B = bits_t<F>;

	clear_cause();
	operand<F> a = unpack_op<F>(x), b = unpack_op<F>(y);
	/* A flushed operand leaves only the inexact flag behind. */
	clear_cause();
	if (is_nan(a.cls) || is_nan(b.cls)) {
		if (sig || a.cls == IEEE754_CLASS_SNAN || b.cls == IEEE754_CLASS_SNAN)
			raise(IEEE754_INVALID_OPERATION);
		return (mask & IEEE754_CUN) != 0;
	}
	if (a.cls == IEEE754_CLASS_ZERO)
		x = zero<F>(a.sign);
	if (b.cls == IEEE754_CLASS_ZERO)
		y = zero<F>(b.sign);
	/* Sign-magnitude images as ordered integers: -0 meets +0. */
	B vx = x & SIGN_BIT<F> ? SIGN_BIT<F> - x : x;
	B vy = y & SIGN_BIT<F> ? SIGN_BIT<F> - y : y;
	vx ^= SIGN_BIT<F>;
	vy ^= SIGN_BIT<F>;
	int rel = vx < vy ? IEEE754_CLT : vx == vy ? IEEE754_CEQ : IEEE754_CGT;
	return (mask & rel) != 0;
}

/* --- conversions to integers --- */

/* To a W-bit signed integer in the current rounding mode. */
template <class F, int W>
u64 to_int(bits_t<F> x)
{
	constexpr u64 int_max = (u64(1) << (W - 1)) - 1;
	constexpr u64 int_min = u64(1) << (W - 1);	/* its magnitude */

	clear_cause();
	operand<F> a = unpack_op<F>(x);
	switch (a.cls) {
	case IEEE754_CLASS_SNAN:
	case IEEE754_CLASS_QNAN:
	case IEEE754_CLASS_INF:
		raise(IEEE754_INVALID_OPERATION);
		return int_max;
	case IEEE754_CLASS_ZERO:
		return 0;
	default:
		break;
	}
	/* Only a negative value of magnitude 2^(W-1) before rounding may still fit. */
	if (a.exp >= W - 1 && !(a.exp == W - 1 && a.sign)) {
		raise(IEEE754_INVALID_OPERATION);
		return int_max;
	}
	u64 ip;
	bool guard = false, sticky = false;
	u64 m = a.mant;
	if (a.exp >= F::MBITS) {
		ip = m << (a.exp - F::MBITS);
	} else {
		int s = F::MBITS - a.exp;
		if (s > F::MBITS + 1) {
			ip = 0;
			sticky = true;
		} else {
			ip = m >> s;
			guard = (m >> (s - 1)) & 1;
			sticky = (m & ((u64(1) << (s - 1)) - 1)) != 0;
		}
	}
	bool inexact = guard || sticky;
	bool up = false;
	switch (rounding()) {
	case FPU_CSR_RN:
		up = guard && (sticky || (ip & 1));
		break;
	case FPU_CSR_RZ:
		break;
	case FPU_CSR_RU:
		up = inexact && !a.sign;
		break;
	case FPU_CSR_RD:
		up = inexact && a.sign;
		break;
	}
	ip += up;
	if (ip > (a.sign ? int_min : int_max)) {
		raise(IEEE754_INVALID_OPERATION);
		return int_max;
	}
	if (inexact)
		raise(IEEE754_INEXACT);
	return a.sign ? 0 - ip : ip;
}

/* --- conversions from integers --- */

template <class F>
bits_t<F> from_int(s64 v)
{
	clear_cause();
	if (v == 0)
		return zero<F>(0);
	int sn = v < 0;
	u64 mag = sn ? 0 - (u64)v : (u64)v;
	int top = msb64(mag);
	u64 xm = top <= HB<F> ? mag << (HB<F> - top) : shift_right_sticky(mag, top - HB<F>);
	return format<F>(sn, top, (bits_t<F>)xm);
}

/* --- conversions between the formats --- */

ieee754sp sp_from_dp(ieee754dp x)
{
	clear_cause();
	operand<dp_format> a = unpack_op<dp_format>(x);
	switch (a.cls) {
	case IEEE754_CLASS_SNAN:
		return nanxcpt<sp_format>();
	case IEEE754_CLASS_QNAN: {
		u32 frac = (u32)(a.mant >> (dp_format::MBITS - sp_format::MBITS));
		if (!frac)
			return sp_format::DEFAULT_NAN;
		return pack<sp_format>(a.sign, EXP_ALL<sp_format>, frac);
	}
	case IEEE754_CLASS_INF:
		return inf<sp_format>(a.sign);
	case IEEE754_CLASS_ZERO:
		return zero<sp_format>(a.sign);
	case IEEE754_CLASS_DNORM:
		/* Far below the smallest single denormal. */
		raise(IEEE754_UNDERFLOW | IEEE754_INEXACT);
		if (rounding() == FPU_CSR_RU && !a.sign)
			return pack<sp_format>(0, 0, 1);
		if (rounding() == FPU_CSR_RD && a.sign)
			return pack<sp_format>(1, 0, 1);
		return zero<sp_format>(a.sign);
	default:
		break;
	}
	u64 xm = shift_right_sticky(a.mant, dp_format::MBITS - sp_format::MBITS - 3);
	return format<sp_format>(a.sign, a.exp, (u32)xm);
}

ieee754dp dp_from_sp(ieee754sp x)
{
	constexpr int widen = dp_format::MBITS - sp_format::MBITS;

	clear_cause();
	operand<sp_format> a = unpack_op<sp_format>(x);
	switch (a.cls) {
	case IEEE754_CLASS_SNAN:
		return nanxcpt<dp_format>();
	case IEEE754_CLASS_QNAN:
		return pack<dp_format>(a.sign, EXP_ALL<dp_format>, (u64)a.mant << widen);
	case IEEE754_CLASS_INF:
		return inf<dp_format>(a.sign);
	case IEEE754_CLASS_ZERO:
		return zero<dp_format>(a.sign);
	default:
		break;
	}
	normalise(a);
	return pack<dp_format>(a.sign, a.exp + dp_format::BIAS,
			       ((u64)a.mant << widen) & FRAC_MASK<dp_format>);
}

} // namespace

extern "C" {

const ieee754sp __ieee754sp_spcvals[17] = {
	0x00000000, 0x80000000, 0x3f800000, 0xbf800000, 0x41200000, 0xc1200000,
	0x7f800000, 0xff800000, 0x7fbfffff, 0x7f7fffff, 0xff7fffff, 0x00800000,
	0x80800000, 0x00000001, 0x80000001, 0x4f000000, 0x5f000000,
};

const ieee754dp __ieee754dp_spcvals[17] = {
	0x0000000000000000ull, 0x8000000000000000ull, 0x3ff0000000000000ull,
	0xbff0000000000000ull, 0x4024000000000000ull, 0xc024000000000000ull,
	0x7ff0000000000000ull, 0xfff0000000000000ull, 0x7ff7ffffffffffffull,
	0x7fefffffffffffffull, 0xffefffffffffffffull, 0x0010000000000000ull,
	0x8010000000000000ull, 0x0000000000000001ull, 0x8000000000000001ull,
	0x41e0000000000000ull, 0x43e0000000000000ull,
};

int ieee754sp_class(ieee754sp x) { return unpack<sp_format>(x).cls; }
int ieee754dp_class(ieee754dp x) { return unpack<dp_format>(x).cls; }

ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y) { return add_sub<sp_format>(x, y, false); }
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y) { return add_sub<sp_format>(x, y, true); }
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y) { return op_mul<sp_format>(x, y); }
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y) { return op_div<sp_format>(x, y); }
ieee754sp ieee754sp_sqrt(ieee754sp x) { return op_sqrt<sp_format>(x); }
ieee754sp ieee754sp_neg(ieee754sp x) { return op_neg<sp_format>(x); }
ieee754sp ieee754sp_abs(ieee754sp x) { return op_abs<sp_format>(x); }
int ieee754sp_cmp(ieee754sp x, ieee754sp y, int c, int sig) { return op_cmp<sp_format>(x, y, c, sig); }
s32 ieee754sp_tint(ieee754sp x) { return (s32)(u32)to_int<sp_format, 32>(x); }
s64 ieee754sp_tlong(ieee754sp x) { return (s64)to_int<sp_format, 64>(x); }
ieee754sp ieee754sp_fint(s32 x) { return from_int<sp_format>(x); }
ieee754sp ieee754sp_flong(s64 x) { return from_int<sp_format>(x); }
ieee754sp ieee754sp_fdp(ieee754dp x) { return sp_from_dp(x); }

ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y) { return add_sub<dp_format>(x, y, false); }
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y) { return add_sub<dp_format>(x, y, true); }
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y) { return op_mul<dp_format>(x, y); }
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y) { return op_div<dp_format>(x, y); }
ieee754dp ieee754dp_sqrt(ieee754dp x) { return op_sqrt<dp_format>(x); }
ieee754dp ieee754dp_neg(ieee754dp x) { return op_neg<dp_format>(x); }
ieee754dp ieee754dp_abs(ieee754dp x) { return op_abs<dp_format>(x); }
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int c, int sig) { return op_cmp<dp_format>(x, y, c, sig); }
s32 ieee754dp_tint(ieee754dp x) { return (s32)(u32)to_int<dp_format, 32>(x); }
s64 ieee754dp_tlong(ieee754dp x) { return (s64)to_int<dp_format, 64>(x); }
ieee754dp ieee754dp_fint(s32 x) { return from_int<dp_format>(x); }
ieee754dp ieee754dp_flong(s64 x) { return from_int<dp_format>(x); }
ieee754dp ieee754dp_fsp(ieee754sp x) { return dp_from_sp(x); }

ieee754sp ieee754sp_format(int sn, int xe, u32 xm) { return format<sp_format>(sn, xe, xm); }
ieee754dp ieee754dp_format(int sn, int xe, u64 xm) { return format<dp_format>(sn, xe, xm); }
u32 ieee754sp_get_rounding(int sn, u32 xm) { return get_rounding<sp_format>(sn, xm); }
u64 ieee754dp_get_rounding(int sn, u64 xm) { return get_rounding<dp_format>(sn, xm); }

ieee754sp ieee754sp_nanxcpt(ieee754sp) { return nanxcpt<sp_format>(); }
ieee754dp ieee754dp_nanxcpt(ieee754dp) { return nanxcpt<dp_format>(); }

} // extern "C"
