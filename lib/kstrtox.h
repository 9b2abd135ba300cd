/*
 * The digit scanner and base rule shared by the number parsers of the core
 * library (kstrtox.cpp) and formatted input (vsscanf.cpp).
 */
#pragma once

/* Set in _parse_integer's count word when the value overflowed 64 bits. */
#define KSTRTOX_OVERFLOW (1U << 31)

#ifdef __cplusplus
extern "C" {
#endif

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

#ifdef __cplusplus
}
#endif
