/*
 * IEEE 754 binary32 and binary64 arithmetic in software, for the FPU
 * emulator.  Values travel as their bit images (u32 single, u64 double).
 * The NaN encoding is this processor family's legacy one: the most
 * significant fraction bit set means signalling, clear means quiet; every
 * invalid operation delivers the fixed default NaN.
 *
 * The library has no state of its own.  It reads the rounding mode, the
 * enables and the flush-to-zero bit from, and writes cause and flag bits
 * into, the FCSR word that ieee754_fcsr() names: the current thread's
 * saved FP context in the kernel, a variable of the test on the host.
 * Every operation clears the cause field when it starts.  Pure code,
 * built for the host too.
 */
#pragma once

#include <vexor/types.h>

/* FCSR fields. */
#define FPU_CSR_RM		0x00000003u	/* rounding mode */
#define FPU_CSR_RN		0x0u		/* to nearest, ties to even */
#define FPU_CSR_RZ		0x1u		/* toward zero */
#define FPU_CSR_RU		0x2u		/* toward plus infinity */
#define FPU_CSR_RD		0x3u		/* toward minus infinity */
#define FPU_CSR_FLAG_SHIFT	2
#define FPU_CSR_ENABLE_SHIFT	7
#define FPU_CSR_CAUSE_SHIFT	12
#define FPU_CSR_ALL_F		0x0000007cu
#define FPU_CSR_ALL_E		0x00000f80u
#define FPU_CSR_ALL_X		0x0003f000u	/* cause bits, with unimplemented operation */
#define FPU_CSR_UNI_X		0x00020000u
#define FPU_CSR_COND		0x00800000u	/* condition code 0 */
#define FPU_CSR_FS		0x01000000u	/* flush denormals to zero */

/* The five IEEE exceptions, in FCSR order; shifted by the field's position. */
#define IEEE754_INEXACT		0x01u
#define IEEE754_UNDERFLOW	0x02u
#define IEEE754_OVERFLOW	0x04u
#define IEEE754_ZERO_DIVIDE	0x08u
#define IEEE754_INVALID_OPERATION 0x10u

/* Operand classes; the special-case tables are indexed by class(x) * 6 + class(y). */
#define IEEE754_CLASS_NORM	0
#define IEEE754_CLASS_ZERO	1
#define IEEE754_CLASS_DNORM	2
#define IEEE754_CLASS_INF	3
#define IEEE754_CLASS_SNAN	4
#define IEEE754_CLASS_QNAN	5

/* Compare predicate bits. */
#define IEEE754_CLT		0x01
#define IEEE754_CEQ		0x02
#define IEEE754_CGT		0x04
#define IEEE754_CUN		0x08

/* Indices into the constant tables. */
#define IEEE754_SPCVAL_PZERO		0
#define IEEE754_SPCVAL_NZERO		1
#define IEEE754_SPCVAL_PONE		2
#define IEEE754_SPCVAL_NONE		3
#define IEEE754_SPCVAL_PTEN		4
#define IEEE754_SPCVAL_NTEN		5
#define IEEE754_SPCVAL_PINFINITY	6
#define IEEE754_SPCVAL_NINFINITY	7
#define IEEE754_SPCVAL_INDEF		8
#define IEEE754_SPCVAL_PMAX		9
#define IEEE754_SPCVAL_NMAX		10
#define IEEE754_SPCVAL_PMIN		11
#define IEEE754_SPCVAL_NMIN		12
#define IEEE754_SPCVAL_PMIND		13
#define IEEE754_SPCVAL_NMIND		14
#define IEEE754_SPCVAL_P1E31		15
#define IEEE754_SPCVAL_P1E63		16

typedef u32 ieee754sp;
typedef u64 ieee754dp;

#ifdef __cplusplus
extern "C" {
#endif

/* The FCSR word the library works on (see above). */
u32 *ieee754_fcsr(void);

extern const ieee754sp __ieee754sp_spcvals[17];
extern const ieee754dp __ieee754dp_spcvals[17];

int ieee754sp_class(ieee754sp x);
int ieee754dp_class(ieee754dp x);

ieee754sp ieee754sp_add(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sub(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_mul(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_div(ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sqrt(ieee754sp x);
ieee754sp ieee754sp_neg(ieee754sp x);
ieee754sp ieee754sp_abs(ieee754sp x);
int ieee754sp_cmp(ieee754sp x, ieee754sp y, int cmp, int sig);
s32 ieee754sp_tint(ieee754sp x);
s64 ieee754sp_tlong(ieee754sp x);
ieee754sp ieee754sp_fint(s32 x);
ieee754sp ieee754sp_flong(s64 x);
ieee754sp ieee754sp_fdp(ieee754dp x);

ieee754dp ieee754dp_add(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sub(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_mul(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_div(ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sqrt(ieee754dp x);
ieee754dp ieee754dp_neg(ieee754dp x);
ieee754dp ieee754dp_abs(ieee754dp x);
int ieee754dp_cmp(ieee754dp x, ieee754dp y, int cmp, int sig);
s32 ieee754dp_tint(ieee754dp x);
s64 ieee754dp_tlong(ieee754dp x);
ieee754dp ieee754dp_fint(s32 x);
ieee754dp ieee754dp_flong(s64 x);
ieee754dp ieee754dp_fsp(ieee754sp x);

/*
 * Internal steps, exported for the tests: pack a sign, unbiased exponent
 * and mantissa carrying three extra low bits (hidden bit at bit 26 or 55)
 * into a rounded result; round such a mantissa at its extra bits; raise
 * invalid for a signalling NaN and give the default NaN.
 */
ieee754sp ieee754sp_format(int sn, int xe, u32 xm);
ieee754dp ieee754dp_format(int sn, int xe, u64 xm);
u32 ieee754sp_get_rounding(int sn, u32 xm);
u64 ieee754dp_get_rounding(int sn, u64 xm);
ieee754sp ieee754sp_nanxcpt(ieee754sp x);
ieee754dp ieee754dp_nanxcpt(ieee754dp x);

#ifdef __cplusplus
}
#endif
