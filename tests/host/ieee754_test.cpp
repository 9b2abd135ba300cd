/*
 * The IEEE 754 library of the FPU emulator against the host's own
 * arithmetic: every operation, both formats and all four rounding modes,
 * over edge operands (zeros, denormals, the normal range's ends,
 * infinities, NaNs), operands made to give exact ties and underflows, and
 * a seeded random sweep.  Non-NaN results and the raised exceptions must
 * match the host bit for bit (the host, like the library, detects
 * tininess after rounding).  The host's quiet-NaN bit is the opposite of
 * the library's, so cases with NaN operands or results are judged by the
 * library's NaN rules instead.  Flush-to-zero and the underflow enable
 * have no host counterpart and are checked against their rules.
 */
#include <gtest/gtest.h>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "../../arch/mips/math-emu/ieee754.h"

namespace {
u32 test_fcsr;
}

extern "C" u32 *ieee754_fcsr(void) { return &test_fcsr; }

namespace {

constexpr u32 I = IEEE754_INEXACT, U = IEEE754_UNDERFLOW, O = IEEE754_OVERFLOW,
	      Z = IEEE754_ZERO_DIVIDE, V = IEEE754_INVALID_OPERATION;

const int host_modes[4] = { FE_TONEAREST, FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD };

/* The host's raised exceptions in FCSR order. */
u32 host_flags()
{
	u32 x = 0;
	if (fetestexcept(FE_INEXACT))
		x |= I;
	if (fetestexcept(FE_UNDERFLOW))
		x |= U;
	if (fetestexcept(FE_OVERFLOW))
		x |= O;
	if (fetestexcept(FE_DIVBYZERO))
		x |= Z;
	if (fetestexcept(FE_INVALID))
		x |= V;
	return x;
}

/* Runs f under host rounding mode `mode` (FCSR encoding) with the flags cleared. */
template <typename Fn>
auto on_host(unsigned int mode, u32 *flags, Fn f)
{
	fesetround(host_modes[mode]);
	feclearexcept(FE_ALL_EXCEPT);
	auto r = f();
	*flags = host_flags();
	fesetround(FE_TONEAREST);
	return r;
}

/* Sets the library's FCSR: mode, no flags, causes or enables. */
void lib_mode(unsigned int mode, u32 extra = 0) { test_fcsr = mode | extra; }
u32 lib_cause() { return (test_fcsr >> FPU_CSR_CAUSE_SHIFT) & 0x3f; }
u32 lib_flags() { return (test_fcsr >> FPU_CSR_FLAG_SHIFT) & 0x1f; }

float f_of(u32 b) { float f; memcpy(&f, &b, 4); return f; }
double d_of(u64 b) { double d; memcpy(&d, &b, 8); return d; }
u32 bits_of(float f) { u32 b; memcpy(&b, &f, 4); return b; }
u64 bits_of(double d) { u64 b; memcpy(&b, &d, 8); return b; }

/* A format as the tests see it: host type, bit layout and the library's operations. */
struct SP {
	using bits = u32;
	using host = float;
	static constexpr int MBITS = 23, EMIN = -126, EMAX = 127, BIAS = 127;
	static constexpr bits DEFAULT_NAN = 0x7fbfffff;
	static constexpr const char *name = "sp";
	static host h(bits b) { return f_of(b); }
	static bits b(host v) { return bits_of(v); }
	static bits add(bits x, bits y) { return ieee754sp_add(x, y); }
	static bits sub(bits x, bits y) { return ieee754sp_sub(x, y); }
	static bits mul(bits x, bits y) { return ieee754sp_mul(x, y); }
	static bits div(bits x, bits y) { return ieee754sp_div(x, y); }
	static bits sqrt(bits x) { return ieee754sp_sqrt(x); }
	static bits neg(bits x) { return ieee754sp_neg(x); }
	static bits abs(bits x) { return ieee754sp_abs(x); }
	static int cmp(bits x, bits y, int c, int s) { return ieee754sp_cmp(x, y, c, s); }
	static s32 tint(bits x) { return ieee754sp_tint(x); }
	static s64 tlong(bits x) { return ieee754sp_tlong(x); }
	static bits fint(s32 x) { return ieee754sp_fint(x); }
	static bits flong(s64 x) { return ieee754sp_flong(x); }
	static host host_sqrt(host v) { return sqrtf(v); }
};

struct DP {
	using bits = u64;
	using host = double;
	static constexpr int MBITS = 52, EMIN = -1022, EMAX = 1023, BIAS = 1023;
	static constexpr bits DEFAULT_NAN = 0x7ff7ffffffffffffull;
	static constexpr const char *name = "dp";
	static host h(bits b) { return d_of(b); }
	static bits b(host v) { return bits_of(v); }
	static bits add(bits x, bits y) { return ieee754dp_add(x, y); }
	static bits sub(bits x, bits y) { return ieee754dp_sub(x, y); }
	static bits mul(bits x, bits y) { return ieee754dp_mul(x, y); }
	static bits div(bits x, bits y) { return ieee754dp_div(x, y); }
	static bits sqrt(bits x) { return ieee754dp_sqrt(x); }
	static bits neg(bits x) { return ieee754dp_neg(x); }
	static bits abs(bits x) { return ieee754dp_abs(x); }
	static int cmp(bits x, bits y, int c, int s) { return ieee754dp_cmp(x, y, c, s); }
	static s32 tint(bits x) { return ieee754dp_tint(x); }
	static s64 tlong(bits x) { return ieee754dp_tlong(x); }
	static bits fint(s32 x) { return ieee754dp_fint(x); }
	static bits flong(s64 x) { return ieee754dp_flong(x); }
	static host host_sqrt(host v) { return ::sqrt(v); }
};

template <class F> constexpr typename F::bits SIGN = typename F::bits(1) << (F::MBITS + (sizeof(typename F::bits) == 4 ? 8 : 11));
template <class F> constexpr typename F::bits EXP_MASK = SIGN<F> - (typename F::bits(1) << F::MBITS);
template <class F> constexpr typename F::bits FRAC = (typename F::bits(1) << F::MBITS) - 1;
template <class F> constexpr typename F::bits QUIET_BIT = typename F::bits(1) << (F::MBITS - 1);

template <class F> bool is_nan(typename F::bits x) { return (x & EXP_MASK<F>) == EXP_MASK<F> && (x & FRAC<F>); }
/* The library's encoding: the top fraction bit marks a signalling NaN. */
template <class F> bool is_snan(typename F::bits x) { return is_nan<F>(x) && (x & QUIET_BIT<F>); }
template <class F> bool is_qnan(typename F::bits x) { return is_nan<F>(x) && !(x & QUIET_BIT<F>); }

template <class F>
typename F::bits make(int sign, int biased, typename F::bits frac)
{
	return (sign ? SIGN<F> : 0) | (typename F::bits(biased) << F::MBITS) | (frac & FRAC<F>);
}

/* Edge operands of a format, both signs. */
template <class F>
std::vector<typename F::bits> edges()
{
	using B = typename F::bits;
	const int emax = (int)(EXP_MASK<F> >> F::MBITS);
	std::vector<B> v;
	const B mags[] = {
		0, 1, 2, 3, FRAC<F>, FRAC<F> - 1, FRAC<F> >> 1,		/* zero, denormals */
		make<F>(0, 1, 0), make<F>(0, 1, 1), make<F>(0, 2, 0),	/* smallest normals */
		make<F>(0, emax - 1, FRAC<F>), make<F>(0, emax - 1, FRAC<F> - 1), make<F>(0, emax - 1, 0),
		make<F>(0, F::BIAS, 0), make<F>(0, F::BIAS, 1), make<F>(0, F::BIAS - 1, FRAC<F>),
		make<F>(0, F::BIAS + 1, 0), make<F>(0, F::BIAS - 1, 0), make<F>(0, F::BIAS, FRAC<F>),
		make<F>(0, F::BIAS + 30, 0), make<F>(0, F::BIAS + 31, 0), make<F>(0, F::BIAS + 31, 1),
		make<F>(0, F::BIAS + 62, FRAC<F>), make<F>(0, F::BIAS + 63, 0),
		make<F>(0, F::BIAS + F::MBITS, 1),			/* an odd integer at the mantissa's end */
		make<F>(0, F::BIAS - 1, 1),				/* just above one half */
		make<F>(0, emax, 0),					/* infinity */
		make<F>(0, emax, 1), make<F>(0, emax, FRAC<F> >> 1),	/* quiet NaNs */
		make<F>(0, emax, QUIET_BIT<F>), make<F>(0, emax, FRAC<F>), /* signalling NaNs */
	};
	for (B m : mags) {
		v.push_back(m);
		v.push_back(m | SIGN<F>);
	}
	return v;
}

/*
 * Random operands: any bit image, or a value near a chosen exponent with a
 * mantissa of few significant bits, which makes exact results, ties and
 * cancellations common.
 */
template <class F>
struct operand_source {
	using B = typename F::bits;
	std::mt19937_64 rng;
	explicit operand_source(u64 seed) : rng(seed) {}

	B any() { return (B)rng(); }
	B short_mantissa(int biased)
	{
		int keep = 1 + (int)(rng() % (F::MBITS + 1));
		B frac = (B)rng() & FRAC<F>;
		frac &= ~((B(1) << (F::MBITS - keep + 1)) - 1) | (keep > F::MBITS ? FRAC<F> : 0);
		const int emax = (int)(EXP_MASK<F> >> F::MBITS);
		if (biased < 0)
			biased = 0;
		if (biased > emax - 1)
			biased = emax - 1;
		return make<F>((int)(rng() & 1), biased, frac);
	}
	int exponent()
	{
		const int emax = (int)(EXP_MASK<F> >> F::MBITS);
		switch (rng() % 4) {
		case 0: return (int)(rng() % (unsigned)emax);
		case 1: return (int)(rng() % 8);				/* near the denormals */
		case 2: return emax - 1 - (int)(rng() % 8);		/* near overflow */
		default: return F::BIAS - 40 + (int)(rng() % 80);
		}
	}
	/* A pair: unrelated, or the second a given distance below or near the first. */
	std::pair<B, B> pair()
	{
		switch (rng() % 4) {
		case 0:
			return { any(), any() };
		case 1: {
			int e = exponent();
			return { short_mantissa(e), short_mantissa(e - (int)(rng() % (F::MBITS + 4))) };
		}
		case 2: {
			int e = exponent();
			return { short_mantissa(e), short_mantissa(e + 1 - (int)(rng() % 3)) };
		}
		default: {
			/* Products and quotients near the ends of the range. */
			int e = exponent();
			return { short_mantissa(e), short_mantissa(2 * F::BIAS - e + (int)(rng() % 5) - 2) };
		}
		}
	}
};

enum class op2 { add, sub, mul, div };

template <class F>
typename F::bits lib_op(op2 op, typename F::bits x, typename F::bits y)
{
	switch (op) {
	case op2::add: return F::add(x, y);
	case op2::sub: return F::sub(x, y);
	case op2::mul: return F::mul(x, y);
	default: return F::div(x, y);
	}
}

template <class F>
typename F::host host_op(op2 op, typename F::host a, typename F::host b)
{
	volatile typename F::host va = a, vb = b, r;
	switch (op) {
	case op2::add: r = va + vb; break;
	case op2::sub: r = va - vb; break;
	case op2::mul: r = va * vb; break;
	default: r = va / vb; break;
	}
	return r;
}

const char *op_name(op2 op)
{
	static const char *names[] = { "add", "sub", "mul", "div" };
	return names[(int)op];
}

struct expected_nan {
	u64 bits;
	u32 cause;
};

/* The NaN rules of the two-operand operations. */
template <class F>
expected_nan nan_rule(typename F::bits x, typename F::bits y)
{
	if (is_snan<F>(x) || is_snan<F>(y))
		return { F::DEFAULT_NAN, V };
	if (is_qnan<F>(x))
		return { x, 0 };
	if (is_qnan<F>(y))
		return { y, 0 };
	return { F::DEFAULT_NAN, V };	/* an invalid operation on numbers */
}

/* One case of a two-operand operation: against the host, or the NaN rules. */
template <class F>
void check_op2(op2 op, unsigned int mode, typename F::bits x, typename F::bits y)
{
	lib_mode(mode);
	typename F::bits r = lib_op<F>(op, x, y);
	u32 cause = lib_cause(), flags = lib_flags();
	u32 hflags;
	typename F::host h = on_host(mode, &hflags, [&] { return host_op<F>(op, F::h(x), F::h(y)); });
	if (is_nan<F>(x) || is_nan<F>(y) || std::isnan(h)) {
		expected_nan e = nan_rule<F>(x, y);
		ASSERT_EQ(r, e.bits) << F::name << " " << op_name(op) << std::hex << " x=" << x << " y=" << y
				     << " mode " << mode;
		ASSERT_EQ(cause, e.cause) << F::name << " " << op_name(op) << std::hex << " x=" << x << " y=" << y;
	} else {
		ASSERT_EQ(r, F::b(h)) << F::name << " " << op_name(op) << std::hex << " x=" << x << " y=" << y
				      << " mode " << mode;
		ASSERT_EQ(cause, hflags) << F::name << " " << op_name(op) << std::hex << " x=" << x
					 << " y=" << y << " mode " << mode;
	}
	ASSERT_EQ(flags, cause & 0x1f) << "every raised exception sets its flag too";
}

template <class F>
void sweep_op2(op2 op, u64 seed)
{
	auto e = edges<F>();
	operand_source<F> src(seed);
	for (unsigned int mode = 0; mode < 4; mode++) {
		for (auto x : e)
			for (auto y : e)
				ASSERT_NO_FATAL_FAILURE(check_op2<F>(op, mode, x, y));
		for (int i = 0; i < 60000; i++) {
			auto [x, y] = src.pair();
			ASSERT_NO_FATAL_FAILURE(check_op2<F>(op, mode, x, y));
		}
	}
}

TEST(ieee754, add_sub_mul_div_match_the_host_in_every_mode)
{
	for (op2 op : { op2::add, op2::sub, op2::mul, op2::div }) {
		ASSERT_NO_FATAL_FAILURE(sweep_op2<SP>(op, 11 + (int)op));
		ASSERT_NO_FATAL_FAILURE(sweep_op2<DP>(op, 23 + (int)op));
	}
}

/* Products whose exact value lies halfway between two neighbours. */
template <class F>
void exact_ties()
{
	using B = typename F::bits;
	std::mt19937_64 rng(77);
	int ties = 0;
	for (unsigned int mode = 0; mode < 4; mode++) {
		for (int i = 0; i < 20000; i++) {
			/* (2^k + odd) * (2^j + odd) with k + j = the mantissa width + 1 gives p + 1 bits. */
			int k = 1 + (int)(rng() % F::MBITS), j = F::MBITS + 1 - k;
			B ma = (B(1) << k) | ((B)rng() & ((B(1) << k) - 1)) | 1;
			B mb = (B(1) << j) | ((B)rng() & ((B(1) << j) - 1)) | 1;
			B x = make<F>((int)(rng() & 1), F::BIAS + (int)(rng() % 8), (ma << (F::MBITS - k)));
			B y = make<F>((int)(rng() & 1), F::BIAS - (int)(rng() % 8), (mb << (F::MBITS - j)));
			ASSERT_NO_FATAL_FAILURE(check_op2<F>(op2::mul, mode, x, y));
			/* x + half an ulp of x, with the ulp's neighbour bits random. */
			B xa = make<F>(0, F::BIAS, (B)rng());
			B half = make<F>(0, F::BIAS - F::MBITS - 1, (B)rng() & ~(FRAC<F> >> 3));
			ASSERT_NO_FATAL_FAILURE(check_op2<F>(op2::add, mode, xa, half));
			ASSERT_NO_FATAL_FAILURE(check_op2<F>(op2::sub, mode, xa, half));
			ties++;
		}
	}
	EXPECT_GT(ties, 0);
}

TEST(ieee754, exact_ties_round_as_the_host_does)
{
	ASSERT_NO_FATAL_FAILURE(exact_ties<SP>());
	ASSERT_NO_FATAL_FAILURE(exact_ties<DP>());
}

/*
 * d rounded to an integer in the current host mode, by adding and taking
 * away 2^52, so that only the host's basic arithmetic is trusted (this
 * host's rint was seen to round in the wrong direction).
 */
double round_to_integer(double d)
{
	if (!(fabs(d) < 0x1p52))
		return d;
	volatile double c = copysign(0x1p52, d), v = d, t;
	t = v + c;
	t = t - c;
	return t;
}

template <class F>
void check_unary(unsigned int mode, typename F::bits x)
{
	using B = typename F::bits;
	u32 hflags;

	/* Square root: correctly rounded, as the host's is. */
	lib_mode(mode);
	B r = F::sqrt(x);
	u32 cause = lib_cause();
	typename F::host h = on_host(mode, &hflags, [&] {
		volatile typename F::host v = F::h(x), out;
		out = F::host_sqrt(v);
		return (typename F::host)out;
	});
	if (is_snan<F>(x) || (!is_nan<F>(x) && std::isnan(h))) {
		ASSERT_EQ(r, F::DEFAULT_NAN) << std::hex << "sqrt " << x;
		ASSERT_EQ(cause, V);
	} else if (is_qnan<F>(x)) {
		ASSERT_EQ(r, x);
		ASSERT_EQ(cause, 0u);
	} else {
		ASSERT_EQ(r, F::b(h)) << F::name << std::hex << " sqrt " << x << " mode " << mode;
		ASSERT_EQ(cause, hflags) << F::name << std::hex << " sqrt " << x << " mode " << mode;
	}

	/* Negation and absolute value: sign changes, quiet NaNs untouched. */
	for (int which = 0; which < 2; which++) {
		lib_mode(mode);
		r = which ? F::abs(x) : F::neg(x);
		cause = lib_cause();
		if (is_snan<F>(x)) {
			ASSERT_EQ(r, F::DEFAULT_NAN);
			ASSERT_EQ(cause, V);
		} else if (is_qnan<F>(x)) {
			ASSERT_EQ(r, x);
			ASSERT_EQ(cause, 0u);
		} else {
			ASSERT_EQ(r, which ? x & ~SIGN<F> : x ^ SIGN<F>) << std::hex << x << " mode " << mode;
			ASSERT_EQ(cause, 0u);
		}
	}

	/* To integers: the host's rint in the same mode, and the range checks. */
	for (int wide = 0; wide < 2; wide++) {
		lib_mode(mode);
		s64 got = wide ? F::tlong(x) : (s64)F::tint(x);
		cause = lib_cause();
		double d = (double)F::h(x), ri = on_host(mode, &hflags, [&] { return round_to_integer(d); });
		double lo = wide ? -0x1p63 : -0x1p31, hi = wide ? 0x1p63 : 0x1p31;
		if (std::isnan(d) || !(ri >= lo && ri < hi)) {
			ASSERT_EQ(got, wide ? INT64_MAX : (s64)INT32_MAX) << std::hex << x << " mode " << mode;
			ASSERT_EQ(cause, V) << std::hex << x;
		} else {
			ASSERT_EQ(got, (s64)ri) << F::name << (wide ? " tlong " : " tint ") << std::hex << x
						<< " mode " << mode;
			ASSERT_EQ(cause, ri != d ? I : 0u) << std::hex << x << " mode " << mode;
		}
	}
}

template <class F>
void sweep_unary(u64 seed)
{
	using B = typename F::bits;
	auto e = edges<F>();
	operand_source<F> src(seed);
	for (unsigned int mode = 0; mode < 4; mode++) {
		for (auto x : e)
			ASSERT_NO_FATAL_FAILURE(check_unary<F>(mode, x));
		for (int i = 0; i < 100000; i++) {
			B x = i & 1 ? src.any() : src.short_mantissa(src.exponent());
			ASSERT_NO_FATAL_FAILURE(check_unary<F>(mode, x));
		}
		/* Values near integers and halves, and near the integer limits. */
		for (int i = 0; i < 20000; i++) {
			double base = (double)(s64)(src.rng() % 2000) - 1000 + (i & 1 ? 0.5 : 0);
			typename F::host v = (typename F::host)base;
			B x = F::b(v);
			ASSERT_NO_FATAL_FAILURE(check_unary<F>(mode, x));
			ASSERT_NO_FATAL_FAILURE(check_unary<F>(mode, x + 1));
			ASSERT_NO_FATAL_FAILURE(check_unary<F>(mode, x - 1));
			for (double lim : { 0x1p31, -0x1p31, 0x1p63, -0x1p63 }) {
				B l = F::b((typename F::host)lim);
				ASSERT_NO_FATAL_FAILURE(check_unary<F>(mode, l + (B)(src.rng() % 5) - 2));
			}
		}
	}
}

TEST(ieee754, sqrt_neg_abs_and_integer_conversions_match_the_host)
{
	ASSERT_NO_FATAL_FAILURE(sweep_unary<SP>(5));
	ASSERT_NO_FATAL_FAILURE(sweep_unary<DP>(6));
}

/* The predicate masks of the sixteen compare conditions (low three bits). */
constexpr int cmptab[8] = { 0, IEEE754_CUN, IEEE754_CEQ, IEEE754_CEQ | IEEE754_CUN, IEEE754_CLT,
			    IEEE754_CLT | IEEE754_CUN, IEEE754_CLT | IEEE754_CEQ,
			    IEEE754_CLT | IEEE754_CEQ | IEEE754_CUN };

template <class F>
void check_cmp(typename F::bits x, typename F::bits y)
{
	bool nan = is_nan<F>(x) || is_nan<F>(y);
	typename F::host a = F::h(x), b = F::h(y);
	int rel = nan ? IEEE754_CUN : a < b ? IEEE754_CLT : a == b ? IEEE754_CEQ : IEEE754_CGT;
	for (int cond = 0; cond < 16; cond++) {
		int mask = cmptab[cond & 7], sig = cond & 8;
		lib_mode(FPU_CSR_RN);
		int r = F::cmp(x, y, mask, sig);
		ASSERT_EQ(r, (mask & rel) != 0) << F::name << std::hex << " x=" << x << " y=" << y << " cond " << cond;
		u32 v = nan && (sig || is_snan<F>(x) || is_snan<F>(y)) ? V : 0;
		ASSERT_EQ(lib_cause(), v) << std::hex << x << " " << y << " cond " << cond;
	}
}

TEST(ieee754, compares_of_all_sixteen_conditions)
{
	auto es = edges<SP>();
	for (auto x : es)
		for (auto y : es)
			ASSERT_NO_FATAL_FAILURE(check_cmp<SP>(x, y));
	auto ed = edges<DP>();
	for (auto x : ed)
		for (auto y : ed)
			ASSERT_NO_FATAL_FAILURE(check_cmp<DP>(x, y));
	operand_source<SP> s(3);
	operand_source<DP> d(4);
	for (int i = 0; i < 50000; i++) {
		auto [x, y] = s.pair();
		ASSERT_NO_FATAL_FAILURE(check_cmp<SP>(x, y));
		auto [p, q] = d.pair();
		ASSERT_NO_FATAL_FAILURE(check_cmp<DP>(p, q));
	}
}

void check_fdp(unsigned int mode, u64 x)
{
	lib_mode(mode);
	u32 r = ieee754sp_fdp(x);
	u32 cause = lib_cause(), hflags;
	float h = on_host(mode, &hflags, [&] {
		volatile double v = d_of(x);
		volatile float out = (float)v;
		return (float)out;
	});
	if (is_snan<DP>(x)) {
		ASSERT_EQ(r, SP::DEFAULT_NAN);
		ASSERT_EQ(cause, V);
	} else if (is_qnan<DP>(x)) {
		u32 frac = (u32)((x & FRAC<DP>) >> 29);
		ASSERT_EQ(r, frac ? (u32)(x >> 32 & 0x80000000u) | 0x7f800000u | frac : SP::DEFAULT_NAN) << std::hex << x;
		ASSERT_EQ(cause, 0u);
	} else {
		ASSERT_EQ(r, bits_of(h)) << "fdp " << std::hex << x << " mode " << mode;
		ASSERT_EQ(cause, hflags) << "fdp " << std::hex << x << " mode " << mode;
	}
}

void check_fsp(u32 x)
{
	lib_mode(FPU_CSR_RN);
	u64 r = ieee754dp_fsp(x);
	if (is_snan<SP>(x)) {
		ASSERT_EQ(r, DP::DEFAULT_NAN);
		ASSERT_EQ(lib_cause(), V);
	} else if (is_qnan<SP>(x)) {
		ASSERT_EQ(r, (u64)(x & 0x80000000u) << 32 | 0x7ff0000000000000ull | (u64)(x & FRAC<SP>) << 29);
		ASSERT_EQ(lib_cause(), 0u);
	} else {
		ASSERT_EQ(r, bits_of((double)f_of(x))) << std::hex << x;
		ASSERT_EQ(lib_cause(), 0u);
	}
}

template <class F>
void check_from_int(unsigned int mode, s64 v, bool wide)
{
	lib_mode(mode);
	typename F::bits r = wide ? F::flong(v) : F::fint((s32)v);
	u32 cause = lib_cause(), hflags;
	typename F::host h = on_host(mode, &hflags, [&] {
		volatile s64 l = v;
		volatile s32 w = (s32)v;
		volatile typename F::host out = wide ? (typename F::host)l : (typename F::host)w;
		return (typename F::host)out;
	});
	ASSERT_EQ(r, F::b(h)) << F::name << (wide ? " flong " : " fint ") << v << " mode " << mode;
	ASSERT_EQ(cause, hflags) << v;
}

TEST(ieee754, format_and_integer_conversions_match_the_host)
{
	std::mt19937_64 rng(9);
	auto ed = edges<DP>();
	auto es = edges<SP>();
	operand_source<DP> src(10);
	for (unsigned int mode = 0; mode < 4; mode++) {
		for (auto x : ed)
			ASSERT_NO_FATAL_FAILURE(check_fdp(mode, x));
		for (int i = 0; i < 100000; i++) {
			/* Doubles all over, and inside and around the single range. */
			u64 x = i & 1 ? src.any() : src.short_mantissa(DP::BIAS - 160 + (int)(rng() % 320));
			ASSERT_NO_FATAL_FAILURE(check_fdp(mode, x));
		}
		const s64 ints[] = { 0, 1, -1, 16777216, 16777217, -16777217, 16777219, INT32_MAX, INT32_MIN,
				     (1ll << 53) + 1, -(1ll << 53) - 3, INT64_MAX, INT64_MIN, INT64_MIN + 1 };
		for (s64 v : ints) {
			for (bool wide : { false, true }) {
				ASSERT_NO_FATAL_FAILURE(check_from_int<SP>(mode, v, wide));
				ASSERT_NO_FATAL_FAILURE(check_from_int<DP>(mode, v, wide));
			}
		}
		for (int i = 0; i < 50000; i++) {
			s64 v = (s64)(rng() >> (rng() % 64));
			if (rng() & 1)
				v = -v;
			for (bool wide : { false, true }) {
				ASSERT_NO_FATAL_FAILURE(check_from_int<SP>(mode, v, wide));
				ASSERT_NO_FATAL_FAILURE(check_from_int<DP>(mode, v, wide));
			}
		}
	}
	for (auto x : es)
		ASSERT_NO_FATAL_FAILURE(check_fsp(x));
	for (int i = 0; i < 100000; i++)
		ASSERT_NO_FATAL_FAILURE(check_fsp((u32)rng()));
}

/* Fixed cases: the documented results, and the rules without a host counterpart. */
TEST(ieee754, documented_special_results)
{
	const u32 one = 0x3f800000, zero = 0, inf = 0x7f800000;

	lib_mode(FPU_CSR_RN);
	EXPECT_EQ(ieee754sp_div(one, zero), inf);
	EXPECT_EQ(lib_cause(), Z);
	EXPECT_EQ(lib_flags(), Z);

	lib_mode(FPU_CSR_RN);
	EXPECT_EQ(ieee754sp_mul(zero, inf), 0x7fbfffffu);
	EXPECT_EQ(lib_cause(), V);

	lib_mode(FPU_CSR_RN);
	EXPECT_EQ(ieee754sp_add(0x7f800001, one), 0x7f800001u);	/* quiet: passed on unchanged */
	EXPECT_EQ(lib_cause(), 0u);
	EXPECT_EQ(ieee754sp_add(0x7fc00000, one), 0x7fbfffffu);	/* signalling: never quietened */
	EXPECT_EQ(lib_cause(), V);
	EXPECT_EQ(ieee754sp_neg(0x7f800001), 0x7f800001u);

	lib_mode(FPU_CSR_RZ);
	EXPECT_EQ(ieee754sp_mul(0x7f7fffff, 0x40000000), 0x7f7fffffu);
	EXPECT_EQ(lib_cause(), O | I);

	lib_mode(FPU_CSR_RN);
	EXPECT_EQ(ieee754sp_tint(0x4f000000), INT32_MAX);
	EXPECT_EQ(lib_cause(), V);
	EXPECT_EQ(ieee754sp_tint(0xcf000000), INT32_MIN);
	EXPECT_EQ(lib_cause(), 0u);
	EXPECT_EQ(ieee754dp_tlong(0xc3e0000000000000ull), INT64_MIN);
	EXPECT_EQ(lib_cause(), 0u);
	EXPECT_EQ(ieee754sp_tint(0xff800000), INT32_MAX);	/* whatever the sign */
	EXPECT_EQ(lib_cause(), V);

	EXPECT_EQ(ieee754sp_cmp(0, 0x80000000, IEEE754_CEQ, 0), 1);
	EXPECT_EQ(ieee754dp_cmp(0, 0x8000000000000000ull, IEEE754_CEQ, 1), 1);

	lib_mode(FPU_CSR_RN);
	EXPECT_EQ(ieee754dp_sqrt(0x8000000000000000ull), 0x8000000000000000ull);
	EXPECT_EQ(lib_cause(), 0u);
	EXPECT_EQ(ieee754dp_sqrt(0x4000000000000000ull), 0x3ff6a09e667f3bcdull);
	EXPECT_EQ(lib_cause(), I);
	EXPECT_EQ(ieee754dp_sqrt(0xfff0000000000000ull), 0x7ff7ffffffffffffull);
	EXPECT_EQ(lib_cause(), V);

	/* Cancellation gives -0 only when rounding toward minus infinity. */
	lib_mode(FPU_CSR_RN);
	EXPECT_EQ(ieee754sp_sub(one, one), 0u);
	lib_mode(FPU_CSR_RD);
	EXPECT_EQ(ieee754sp_sub(one, one), 0x80000000u);
	EXPECT_EQ(ieee754sp_add(0, 0x80000000), 0x80000000u);

	/* The default NaN keeps its encoding through the double-to-single conversion of a NaN with a zero top. */
	lib_mode(FPU_CSR_RN);
	EXPECT_EQ(ieee754sp_fdp(0x7ff0000000000001ull), 0x7fbfffffu);
	EXPECT_EQ(ieee754sp_fdp(0xfff0000020000000ull), 0xff800001u);
}

TEST(ieee754, tininess_is_detected_after_rounding)
{
	/* (1 - 2^-26) * 2^-126 rounds to the smallest normal at full precision: no underflow. */
	u64 d = bits_of(ldexp(1.0 - ldexp(1.0, -26), -126));
	lib_mode(FPU_CSR_RN);
	EXPECT_EQ(ieee754sp_fdp(d), 0x00800000u);
	EXPECT_EQ(lib_cause(), I);
	/* (1 - 2^-24) * 2^-126 is exact at full precision, so tiny: it underflows, though it rounds up. */
	lib_mode(FPU_CSR_RN);
	EXPECT_EQ(ieee754sp_mul(0x3f7fffff, 0x00800000), 0x00800000u);
	EXPECT_EQ(lib_cause(), U | I);
	/* Toward zero neither rounds up. */
	lib_mode(FPU_CSR_RZ);
	EXPECT_EQ(ieee754sp_fdp(d), 0x007fffffu);
	EXPECT_EQ(lib_cause(), U | I);
}

TEST(ieee754, flush_to_zero_operands_and_results)
{
	const u32 min_normal = 0x00800000, half = 0x3f000000, one = 0x3f800000;

	/* A tiny result: zero, or the smallest normal when rounding away from zero. */
	const struct {
		unsigned int mode;
		u32 x;
		u32 result;
	} tiny[] = {
		{ FPU_CSR_RN, min_normal, 0 },
		{ FPU_CSR_RZ, min_normal | 0x80000000, 0x80000000 },
		{ FPU_CSR_RU, min_normal, min_normal },
		{ FPU_CSR_RU, min_normal | 0x80000000, 0x80000000 },
		{ FPU_CSR_RD, min_normal, 0 },
		{ FPU_CSR_RD, min_normal | 0x80000000, min_normal | 0x80000000 },
	};
	for (const auto &c : tiny) {
		lib_mode(c.mode, FPU_CSR_FS);
		EXPECT_EQ(ieee754sp_mul(c.x, half), c.result) << "mode " << c.mode;
		EXPECT_EQ(lib_cause(), U | I);
	}
	lib_mode(FPU_CSR_RU, FPU_CSR_FS);
	EXPECT_EQ(ieee754dp_mul(0x0010000000000000ull, 0x3fe0000000000000ull), 0x0010000000000000ull);

	/* A denormal operand counts as a zero of its sign, inexactly. */
	lib_mode(FPU_CSR_RN, FPU_CSR_FS);
	EXPECT_EQ(ieee754sp_add(0x00000005, one), one);
	EXPECT_EQ(lib_cause(), I);
	EXPECT_EQ(ieee754sp_mul(0x80000005, 0x7f800000), 0x7fbfffffu);	/* zero times infinity */
	EXPECT_EQ(lib_cause(), I | V);
	EXPECT_EQ(ieee754sp_neg(0x00000005), 0x80000000u);
	EXPECT_EQ(lib_cause(), I);
	EXPECT_EQ(ieee754sp_sqrt(0x80000005), 0x80000000u);
	EXPECT_EQ(lib_cause(), I);
	EXPECT_EQ(ieee754sp_tint(0x00000005), 0);
	EXPECT_EQ(lib_cause(), I);
	EXPECT_EQ(ieee754sp_fdp(0x0000000000000005ull), 0u);
	EXPECT_EQ(lib_cause(), I);

	/* The compare sees zeros too, and keeps only the inexact flag. */
	lib_mode(FPU_CSR_RN, FPU_CSR_FS);
	EXPECT_EQ(ieee754sp_cmp(0x00000005, 0x80000000, IEEE754_CEQ, 0), 1);
	EXPECT_EQ(lib_cause(), 0u);
	EXPECT_EQ(lib_flags(), I);
}

TEST(ieee754, underflow_enable_reports_exact_tiny_results)
{
	const u32 min_normal = 0x00800000, half = 0x3f000000;
	const u32 u_enable = IEEE754_UNDERFLOW << FPU_CSR_ENABLE_SHIFT;

	lib_mode(FPU_CSR_RN);
	EXPECT_EQ(ieee754sp_mul(min_normal, half), 0x00400000u);
	EXPECT_EQ(lib_cause(), 0u);
	lib_mode(FPU_CSR_RN, u_enable);
	EXPECT_EQ(ieee754sp_mul(min_normal, half), 0x00400000u);
	EXPECT_EQ(lib_cause(), U);
	lib_mode(FPU_CSR_RN, u_enable);
	EXPECT_EQ(ieee754dp_mul(0x0010000000000000ull, 0x3fe0000000000000ull), 0x0008000000000000ull);
	EXPECT_EQ(lib_cause(), U);
}

TEST(ieee754, operations_clear_the_cause_field_and_keep_the_flags)
{
	test_fcsr = FPU_CSR_ALL_X | (Z << FPU_CSR_FLAG_SHIFT);
	EXPECT_EQ(ieee754sp_add(0x3f800000, 0x3f800000), 0x40000000u);
	EXPECT_EQ(lib_cause(), 0u);
	EXPECT_EQ(lib_flags(), Z);
	EXPECT_EQ(test_fcsr & FPU_CSR_RM, 0u);
}

} // namespace
