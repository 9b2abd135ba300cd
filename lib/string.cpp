/*
 * String and byte-buffer routines of include/vexor/string.h, in plain C++
 * (the processor library has the tuned memcpy, memmove and memset).  Byte
 * comparisons are on unsigned values; searches for a character compare
 * char values.  Character classes come from include/vexor/ctype.h; a broken
 * caller contract stops the kernel through BUG_ON.
 */
#include <vexor/string.h>
#include <vexor/bug.h>
#include <vexor/ctype.h>
#include <vexor/errno.h>

namespace {

typedef u32 __attribute__((may_alias)) u32_alias;

/* Keeps a store to p alive although nothing reads p afterwards. */
inline void barrier_data(void *p)
{
	__asm__ __volatile__("" : : "r"(p) : "memory");
}

const u8 *check_bytes(const u8 *p, u8 value, size_t n)
{
	for (; n; n--, p++)
		if (*p != value)
			return p;
	return nullptr;
}

} // namespace

extern "C" {

size_t strlen(const char *s)
{
	const char *p = s;
	while (*p)
		p++;
	return p - s;
}

size_t strnlen(const char *s, size_t count)
{
	size_t n = 0;
	while (n < count && s[n])
		n++;
	return n;
}

char *strchr(const char *s, int c)
{
	for (; *s != (char)c; s++)
		if (*s == '\0')
			return nullptr;
	return const_cast<char *>(s);
}

char *strchrnul(const char *s, int c)
{
	while (*s && *s != (char)c)
		s++;
	return const_cast<char *>(s);
}

char *strrchr(const char *s, int c)
{
	const char *last = nullptr;
	do {
		if (*s == (char)c)
			last = s;
	} while (*s++);
	return const_cast<char *>(last);
}

char *strnchr(const char *s, size_t count, int c)
{
	for (; count && *s; count--, s++)
		if (*s == (char)c)
			return const_cast<char *>(s);
	return nullptr;
}

size_t strspn(const char *s, const char *accept)
{
	size_t n = 0;
	for (; s[n]; n++)
		if (!strchr(accept, s[n]))
			break;
	return n;
}

size_t strcspn(const char *s, const char *reject)
{
	size_t n = 0;
	for (; s[n]; n++)
		if (strchr(reject, s[n]))
			break;
	return n;
}

char *strpbrk(const char *s, const char *set)
{
	for (; *s; s++)
		if (strchr(set, *s))
			return const_cast<char *>(s);
	return nullptr;
}

char *strstr(const char *s1, const char *s2)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return const_cast<char *>(s1);
	for (size_t l1 = strlen(s1); l1 >= l2; l1--, s1++)
		if (!memcmp(s1, s2, l2))
			return const_cast<char *>(s1);
	return nullptr;
}

/* Compares the len bytes of s1 as they are, NUL or not: callers pass buffers. */
char *strnstr(const char *s1, const char *s2, size_t len)
{
	size_t l2 = strlen(s2);
	if (!l2)
		return const_cast<char *>(s1);
	for (; len >= l2; len--, s1++)
		if (!memcmp(s1, s2, l2))
			return const_cast<char *>(s1);
	return nullptr;
}

void *memchr(const void *s, int c, size_t n)
{
	const u8 *p = static_cast<const u8 *>(s);
	for (; n; n--, p++)
		if (*p == (u8)c)
			return const_cast<u8 *>(p);
	return nullptr;
}

/* Compares as int against the unsigned byte: a c outside 0..255 never matches. */
void *memscan(void *addr, int c, size_t size)
{
	u8 *p = static_cast<u8 *>(addr);
	for (; size; size--, p++)
		if (*p == c)
			return p;
	return p;
}

/*
 * Checks that large areas (poison, zeroed memory) hold one value, so the
 * aligned middle is compared 8 bytes at a time.
 */
void *memchr_inv(const void *start, int c, size_t bytes)
{
	const u8 *p = static_cast<const u8 *>(start);
	u8 value = (u8)c;

	if (bytes <= 16)
		return const_cast<u8 *>(check_bytes(p, value, bytes));

	size_t prefix = (8 - ((uintptr_t)p & 7)) & 7;
	if (const u8 *r = check_bytes(p, value, prefix))
		return const_cast<u8 *>(r);
	p += prefix;
	bytes -= prefix;

	u32 pattern = value * 0x01010101u;
	for (size_t words = bytes / 8; words; words--, p += 8) {
		const u32_alias *w = reinterpret_cast<const u32_alias *>(p);
		if (w[0] != pattern || w[1] != pattern)
			return const_cast<u8 *>(check_bytes(p, value, 8));
	}
	return const_cast<u8 *>(check_bytes(p, value, bytes % 8));
}

int memcmp(const void *a, const void *b, size_t n)
{
	const u8 *p = static_cast<const u8 *>(a), *q = static_cast<const u8 *>(b);
	for (; n; n--, p++, q++)
		if (*p != *q)
			return *p - *q;
	return 0;
}

int strcasecmp(const char *s1, const char *s2)
{
	int c1, c2;
	do {
		c1 = tolower(*s1++);
		c2 = tolower(*s2++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

int strncasecmp(const char *s1, const char *s2, size_t len)
{
	int c1 = 0, c2 = 0;
	if (!len)
		return 0;
	do {
		c1 = (unsigned char)*s1++;
		c2 = (unsigned char)*s2++;
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		c1 = tolower(c1);
		c2 = tolower(c2);
		if (c1 != c2)
			break;
	} while (--len);
	return c1 - c2;
}

/* A value written to a sysfs file arrives with one trailing newline. */
bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}

char *strcat(char *dest, const char *src)
{
	strcpy(dest + strlen(dest), src);
	return dest;
}

char *strncat(char *dest, const char *src, size_t count)
{
	if (!count)
		return dest;
	char *d = dest + strlen(dest);
	while (count-- && *src)
		*d++ = *src++;
	*d = '\0';
	return dest;
}

size_t strlcpy(char *dest, const char *src, size_t size)
{
	size_t ret = strlen(src);
	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src, len);
		dest[len] = '\0';
	}
	return ret;
}

size_t strlcat(char *dest, const char *src, size_t count)
{
	size_t dsize = strlen(dest);
	size_t len = strlen(src);
	size_t res = dsize + len;

	/* dest must already be terminated inside its buffer: stop rather than overrun it. */
	BUG_ON(dsize >= count);
	dest += dsize;
	count -= dsize;
	if (len >= count)
		len = count - 1;
	memcpy(dest, src, len);
	dest[len] = '\0';
	return res;
}

char *strreplace(char *s, char old, char new_)
{
	for (; *s; s++)
		if (*s == old)
			*s = new_;
	return s;
}

/* For secrets: the clearing must survive although the buffer is dead. */
void memzero_explicit(void *p, size_t n)
{
	memset(p, 0, n);
	barrier_data(p);
}

char *strsep(char **stringp, const char *delim)
{
	char *s = *stringp;
	if (!s)
		return nullptr;
	char *end = strpbrk(s, delim);
	if (end)
		*end++ = '\0';
	*stringp = end;
	return s;
}

char *skip_spaces(const char *s)
{
	while (isspace(*s))
		s++;
	return const_cast<char *>(s);
}

char *strim(char *s)
{
	size_t size = strlen(s);
	if (!size)
		return s;
	while (size && isspace(s[size - 1]))
		size--;
	s[size] = '\0';
	return skip_spaces(s);
}

int strtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y':
	case 'Y':
	case '1':
		*res = true;
		return 0;
	case 'n':
	case 'N':
	case '0':
		*res = false;
		return 0;
	default:
		return -EINVAL;
	}
}

}
