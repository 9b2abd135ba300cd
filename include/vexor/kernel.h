/*
 * The formatting engine's entry points (the printf family into a caller's
 * buffer and formatted input), the strict and lenient number parsers, and
 * the small integer helpers every file wants: min, max, clamp and rounding.
 * Only the compiler's freestanding headers are needed, so host tests of
 * pure code include it too.
 */
#pragma once

#include <stdarg.h>
#include <limits.h>
#include <vexor/compiler.h>
#include <vexor/types.h>

/*
 * The record behind %pV: a nested format and its argument list, printed in
 * place as if its text stood in the outer format.
 */
struct va_format {
	const char *fmt;
	va_list *va;
};

#ifdef __cplusplus
template <typename T> class user_ptr;   /* <asm/uaccess.h> */

extern "C" {
#endif

/* Governs %pK: 0 prints kernel pointers, 1 only to privileged readers, 2 never. */
extern int kptr_restrict;

/* How %pK treats the calling context under kptr_restrict levels above 0. */
enum kptr_context {
	KPTR_CONTEXT_ATOMIC = -1,	/* interrupt or softirq: no reader to judge */
	KPTR_CONTEXT_UNPRIVILEGED = 0,
	KPTR_CONTEXT_PRIVILEGED = 1,	/* CAP_SYSLOG with unchanged user and group IDs */
};
enum kptr_context kptr_reader_context(void);

int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
/* The formatted text in a new allocation (free with kfree); null when memory is short. */
char *kvasprintf(gfp_t gfp, const char *fmt, va_list args) __printf(2, 0);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) __printf(3, 0);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vsprintf(char *buf, const char *fmt, va_list args) __printf(2, 0);
int sprintf(char *buf, const char *fmt, ...) __printf(2, 3);
int num_to_str(char *buf, int size, unsigned long long num);

int vsscanf(const char *buf, const char *fmt, va_list args);
int sscanf(const char *buf, const char *fmt, ...);

/* Strict parsers: 0 and the value stored, or -EINVAL / -ERANGE and nothing stored. */
[[nodiscard]] int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll(const char *s, unsigned int base, long long *res);
[[nodiscard]] int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
[[nodiscard]] int _kstrtol(const char *s, unsigned int base, long *res);
[[nodiscard]] int kstrtouint(const char *s, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint(const char *s, unsigned int base, int *res);
[[nodiscard]] int kstrtou16(const char *s, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16(const char *s, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8(const char *s, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8(const char *s, unsigned int base, s8 *res);

#ifdef __cplusplus
/* The strict parsers on user text: -EFAULT when it cannot be copied. */
[[nodiscard]] int kstrtoull_from_user(user_ptr<const char> s, size_t count, unsigned int base,
				      unsigned long long *res);
[[nodiscard]] int kstrtoll_from_user(user_ptr<const char> s, size_t count, unsigned int base,
				     long long *res);
[[nodiscard]] int kstrtoul_from_user(user_ptr<const char> s, size_t count, unsigned int base,
				     unsigned long *res);
[[nodiscard]] int kstrtol_from_user(user_ptr<const char> s, size_t count, unsigned int base, long *res);
[[nodiscard]] int kstrtouint_from_user(user_ptr<const char> s, size_t count, unsigned int base,
				       unsigned int *res);
[[nodiscard]] int kstrtoint_from_user(user_ptr<const char> s, size_t count, unsigned int base, int *res);
[[nodiscard]] int kstrtou16_from_user(user_ptr<const char> s, size_t count, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16_from_user(user_ptr<const char> s, size_t count, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8_from_user(user_ptr<const char> s, size_t count, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8_from_user(user_ptr<const char> s, size_t count, unsigned int base, s8 *res);
#endif

/* Lenient parsers: as far as the digits go; *endp receives where they stopped. */
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);

#ifdef __cplusplus
}

/* kstrtoul and kstrtol take the 32-bit or the 64-bit path by the size of long. */
[[nodiscard]] static inline int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	if (sizeof(unsigned long) == sizeof(unsigned long long))
		return kstrtoull(s, base, reinterpret_cast<unsigned long long *>(res));
	return _kstrtoul(s, base, res);
}

[[nodiscard]] static inline int kstrtol(const char *s, unsigned int base, long *res)
{
	if (sizeof(long) == sizeof(long long))
		return kstrtoll(s, base, reinterpret_cast<long long *>(res));
	return _kstrtol(s, base, res);
}

/* min/max/clamp insist on one type, as a silent signed/unsigned mix is a bug. */
template <typename T>
static constexpr T min(T a, T b) { return a < b ? a : b; }
template <typename T>
static constexpr T max(T a, T b) { return a > b ? a : b; }
template <typename T>
static constexpr T clamp(T val, T lo, T hi) { return val < lo ? lo : (val > hi ? hi : val); }

#define min_t(type, a, b)         min<type>((type)(a), (type)(b))
#define max_t(type, a, b)         max<type>((type)(a), (type)(b))
#define clamp_t(type, v, lo, hi)  clamp<type>((type)(v), (type)(lo), (type)(hi))
#endif

/* Rounding for 32-bit operands; 64-bit ones go through <vexor/math64.h>. */
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
#define roundup(x, y)      ((((x) + ((y) - 1)) / (y)) * (y))
