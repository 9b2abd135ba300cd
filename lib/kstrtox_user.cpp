/*
 * The strict number parsers for text in user memory (attribute and /proc
 * writes): the text is copied into a buffer on the stack sized for the
 * longest text of the type (sign, digits in base 2, newline and NUL), so a
 * longer write is judged by its first bytes only.  Relies on the user-copy
 * routines and kstrtox.cpp.
 */
#include <vexor/kernel.h>
#include <vexor/errno.h>
#include <asm/uaccess.h>

namespace {

/* Copies at most N - 1 bytes of the user text and terminates it. */
template <size_t N>
[[nodiscard]] int copy_text(char (&buf)[N], user_ptr<const char> s, size_t count)
{
	if (count > N - 1)
		count = N - 1;
	if (copy_from_user(buf, s, count))
		return -EFAULT;
	buf[count] = '\0';
	return 0;
}

/* Text buffers: a sign, the digits of the type in base 2, a newline and a NUL. */
constexpr size_t len64 = 1 + 64 + 1 + 1;
constexpr size_t len32 = 1 + 32 + 1 + 1;
constexpr size_t len16 = 1 + 16 + 1 + 1;
constexpr size_t len8 = 1 + 8 + 1 + 1;

} // namespace

#define KSTRTOX_FROM_USER(name, parser, type, len)                                        \
	int name(user_ptr<const char> s, size_t count, unsigned int base, type *res)      \
	{                                                                                 \
		char buf[len];                                                            \
		const int err = copy_text(buf, s, count);                                 \
		if (err)                                                                  \
			return err;                                                       \
		return parser(buf, base, res);                                            \
	}

extern "C" {

KSTRTOX_FROM_USER(kstrtoull_from_user, kstrtoull, unsigned long long, len64)
KSTRTOX_FROM_USER(kstrtoll_from_user, kstrtoll, long long, len64)
KSTRTOX_FROM_USER(kstrtoul_from_user, kstrtoul, unsigned long, len32)
KSTRTOX_FROM_USER(kstrtol_from_user, kstrtol, long, len32)
KSTRTOX_FROM_USER(kstrtouint_from_user, kstrtouint, unsigned int, len32)
KSTRTOX_FROM_USER(kstrtoint_from_user, kstrtoint, int, len32)
KSTRTOX_FROM_USER(kstrtou16_from_user, kstrtou16, u16, len16)
KSTRTOX_FROM_USER(kstrtos16_from_user, kstrtos16, s16, len16)
KSTRTOX_FROM_USER(kstrtou8_from_user, kstrtou8, u8, len8)
KSTRTOX_FROM_USER(kstrtos8_from_user, kstrtos8, s8, len8)

} // extern "C"
