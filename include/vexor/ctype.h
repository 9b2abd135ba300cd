/*
 * Character classes of the ISO 8859-1 set.  One 256-entry table of class
 * bits, indexed by the unsigned byte value, answers every test; the
 * formatting, parsing and string code of the kernel all consult it, so a
 * byte is classified the same way everywhere.
 */
#pragma once

#include <vexor/types.h>

#define _U  0x01 /* upper case */
#define _L  0x02 /* lower case */
#define _D  0x04 /* digit */
#define _C  0x08 /* control */
#define _P  0x10 /* punctuation */
#define _S  0x20 /* white space */
#define _X  0x40 /* hex letter */
#define _SP 0x80 /* hard space: 0x20 and 0xA0 */

#ifdef __cplusplus
extern "C" {
#endif

extern const unsigned char _ctype[256];

#ifdef __cplusplus
}
#endif

static inline unsigned char __ismask(int c)
{
	return _ctype[(unsigned char)c];
}

static inline int isalnum(int c) { return (__ismask(c) & (_U | _L | _D)) != 0; }
static inline int isalpha(int c) { return (__ismask(c) & (_U | _L)) != 0; }
static inline int iscntrl(int c) { return (__ismask(c) & _C) != 0; }
static inline int isdigit(int c) { return (__ismask(c) & _D) != 0; }
static inline int isgraph(int c) { return (__ismask(c) & (_P | _U | _L | _D)) != 0; }
static inline int islower(int c) { return (__ismask(c) & _L) != 0; }
static inline int isprint(int c) { return (__ismask(c) & (_P | _U | _L | _D | _SP)) != 0; }
static inline int ispunct(int c) { return (__ismask(c) & _P) != 0; }
static inline int isspace(int c) { return (__ismask(c) & _S) != 0; }
static inline int isupper(int c) { return (__ismask(c) & _U) != 0; }
static inline int isxdigit(int c) { return (__ismask(c) & (_D | _X)) != 0; }
static inline int isascii(int c) { return (unsigned char)c <= 0x7f; }

/* Latin-1 capitals map too: case differs by 0x20 across the whole set. */
static inline unsigned char tolower(unsigned char c)
{
	return isupper(c) ? c + 0x20 : c;
}

static inline unsigned char toupper(unsigned char c)
{
	return islower(c) ? c - 0x20 : c;
}

/* Lower case of an ASCII letter, without the table: the caller knows c is one. */
static inline char _tolower(char c)
{
	return c | 0x20;
}
