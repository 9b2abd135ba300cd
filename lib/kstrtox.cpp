/*
 * Text to integers.  The strict family (kstrto*) takes a whole string as
 * one number with at most one trailing newline and reports stray text,
 * empty input and overflow as errors; the lenient family (simple_strto*)
 * reads as far as digits go and never fails.  Both share one base rule and
 * one digit scanner, which detects overflow without 64-bit multiplication
 * checks on every digit.  Relies on the character classes and div64.
 */
#include <vexor/kernel.h>
#include <vexor/ctype.h>
#include <vexor/errno.h>
#include <vexor/math64.h>
#include "kstrtox.h"

extern "C" {

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if (_tolower(s[1]) == 'x' && isxdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && _tolower(s[1]) == 'x')
		s += 2;
	return s;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *p)
{
	unsigned long long res = 0;
	unsigned int rv = 0;
	bool overflow = false;

	for (;; s++, rv++) {
		const char c = *s;
		const char lc = _tolower(c);
		unsigned int val;

		if (c >= '0' && c <= '9')
			val = (unsigned int)(c - '0');
		else if (lc >= 'a' && lc <= 'f')
			val = (unsigned int)(lc - 'a' + 10);
		else
			break;
		if (val >= base)
			break;
		/* Only a value with its top nibble in use can overflow on the next digit. */
		if (res & (~0ULL << 60)) {
			if (res > div64_u64(~0ULL - val, base))
				overflow = true;
		}
		res = res * base + val;
	}
	*p = res;
	if (overflow)
		rv |= KSTRTOX_OVERFLOW;
	return rv;
}

} // extern "C"

namespace {

[[nodiscard]] int _kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long r;

	s = _parse_integer_fixup_radix(s, &base);
	const unsigned int rv = _parse_integer(s, base, &r);
	if (rv & KSTRTOX_OVERFLOW)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = r;
	return 0;
}

} // namespace

extern "C" {

int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return _kstrtoull(s, base, res);
}

int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long tmp;
	int rv;

	if (s[0] == '-') {
		rv = _kstrtoull(s + 1, base, &tmp);
		if (rv < 0)
			return rv;
		/* -0 is refused too: the negation must come out negative. */
		if ((long long)(0 - tmp) >= 0)
			return -ERANGE;
		*res = (long long)(0 - tmp);
	} else {
		rv = kstrtoull(s, base, &tmp);
		if (rv < 0)
			return rv;
		if ((long long)tmp < 0)
			return -ERANGE;
		*res = (long long)tmp;
	}
	return 0;
}

/* Unsigned and signed narrowing: parse in 64 bits, then check the range. */
#define KSTRTO_UNSIGNED(name, type, maxv)                                     \
	int name(const char *s, unsigned int base, type *res)                 \
	{                                                                     \
		unsigned long long tmp;                                       \
		const int rv = kstrtoull(s, base, &tmp);                      \
		if (rv < 0)                                                   \
			return rv;                                            \
		if (tmp > (unsigned long long)(maxv))                         \
			return -ERANGE;                                       \
		*res = (type)tmp;                                             \
		return 0;                                                     \
	}

#define KSTRTO_SIGNED(name, type, minv, maxv)                                 \
	int name(const char *s, unsigned int base, type *res)                 \
	{                                                                     \
		long long tmp;                                                \
		const int rv = kstrtoll(s, base, &tmp);                       \
		if (rv < 0)                                                   \
			return rv;                                            \
		if (tmp < (long long)(minv) || tmp > (long long)(maxv))       \
			return -ERANGE;                                       \
		*res = (type)tmp;                                             \
		return 0;                                                     \
	}

KSTRTO_UNSIGNED(_kstrtoul, unsigned long, 0xFFFFFFFFu)
KSTRTO_UNSIGNED(kstrtouint, unsigned int, 0xFFFFFFFFu)
KSTRTO_UNSIGNED(kstrtou16, u16, 0xFFFFu)
KSTRTO_UNSIGNED(kstrtou8, u8, 0xFFu)
KSTRTO_SIGNED(_kstrtol, long, INT_MIN, INT_MAX)
KSTRTO_SIGNED(kstrtoint, int, INT_MIN, INT_MAX)
KSTRTO_SIGNED(kstrtos16, s16, -32768, 32767)
KSTRTO_SIGNED(kstrtos8, s8, -128, 127)

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	unsigned long long result;

	cp = _parse_integer_fixup_radix(cp, &base);
	const unsigned int rv = _parse_integer(cp, base, &result);
	cp += rv & ~KSTRTOX_OVERFLOW;
	if (endp)
		*endp = const_cast<char *>(cp);
	return result;
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return (unsigned long)simple_strtoull(cp, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return (long long)(0 - simple_strtoull(cp + 1, endp, base));
	return (long long)simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return (long)(0UL - simple_strtoul(cp + 1, endp, base));
	return (long)simple_strtoul(cp, endp, base);
}

} // extern "C"
