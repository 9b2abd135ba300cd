/*
 * NUL-terminated strings and byte buffers.  The block routines memcpy,
 * memmove and memset come from the processor library; everything else is
 * in lib/string.cpp, written without processor-specific instructions.
 * String copy and compare are short inline sequences expanded at each use.
 */
#pragma once

#include <vexor/types.h>

#ifdef __cplusplus
extern "C" {
#endif

void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int c, size_t n);

size_t strlen(const char *s);
size_t strnlen(const char *s, size_t count);
char *strchr(const char *s, int c);
char *strchrnul(const char *s, int c);
char *strrchr(const char *s, int c);
char *strnchr(const char *s, size_t count, int c);
size_t strspn(const char *s, const char *accept);
size_t strcspn(const char *s, const char *reject);
char *strpbrk(const char *s, const char *set);
char *strstr(const char *s1, const char *s2);
char *strnstr(const char *s1, const char *s2, size_t len);
void *memchr(const void *s, int c, size_t n);
void *memscan(void *addr, int c, size_t size);
void *memchr_inv(const void *start, int c, size_t bytes);
int memcmp(const void *a, const void *b, size_t n);

int strcasecmp(const char *s1, const char *s2);
int strncasecmp(const char *s1, const char *s2, size_t len);
bool sysfs_streq(const char *s1, const char *s2);

char *strcat(char *dest, const char *src);
char *strncat(char *dest, const char *src, size_t count);
size_t strlcpy(char *dest, const char *src, size_t size);
size_t strlcat(char *dest, const char *src, size_t count);
char *strreplace(char *s, char old, char new_);
void memzero_explicit(void *p, size_t n);

char *strsep(char **stringp, const char *delim);
char *skip_spaces(const char *s);
char *strim(char *s);
[[nodiscard]] int strtobool(const char *s, bool *res);

#ifdef __cplusplus
}
#endif

static inline char *strcpy(char *dest, const char *src)
{
	char *d = dest;
	while ((*d++ = *src++) != '\0')
		;
	return dest;
}

/* Copies at most count bytes and pads the rest of the count with NULs. */
static inline char *strncpy(char *dest, const char *src, size_t count)
{
	char *d = dest;
	for (; count; count--, d++) {
		*d = *src;
		if (*src)
			src++;
	}
	return dest;
}

static inline int strcmp(const char *s1, const char *s2)
{
	const unsigned char *a = (const unsigned char *)s1, *b = (const unsigned char *)s2;
	for (;; a++, b++) {
		if (*a != *b)
			return *a - *b;
		if (!*a)
			return 0;
	}
}

static inline int strncmp(const char *s1, const char *s2, size_t count)
{
	const unsigned char *a = (const unsigned char *)s1, *b = (const unsigned char *)s2;
	for (; count; count--, a++, b++) {
		if (*a != *b)
			return *a - *b;
		if (!*a)
			break;
	}
	return 0;
}

/* Allocated copies (general allocator, the caller's flags); null when memory is short. */
#ifdef __cplusplus
extern "C" {
#endif
char *kstrdup(const char *s, gfp_t gfp);
/* s itself when it lies in the kernel's read-only data; free with kfree_const. */
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *x);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);

/* The words of str (split at white space) in one allocation; free with argv_free. */
char **argv_split(gfp_t gfp, const char *str, int *argcp);
void argv_free(char **argv);
#ifdef __cplusplus
}
#endif
