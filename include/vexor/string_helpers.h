/*
 * Text conversions between raw bytes and what people read: sizes with three
 * significant figures and a unit, and backslash escaping and unescaping
 * (the engine of %pE and of the parsers of user-supplied strings).
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

enum string_size_units {
	STRING_UNITS_10 = 0,   /* powers of 1000: kB, MB, ... */
	STRING_UNITS_2 = 1,    /* powers of 1024: KiB, MiB, ... */
};

/* Classes escaped by string_escape_mem. */
#define ESC_SPACE   0x01
#define ESC_SPECIAL 0x02
#define ESC_NULL    0x04
#define ESC_OCTAL   0x08
#define ESC_ANY     (ESC_SPACE | ESC_SPECIAL | ESC_NULL | ESC_OCTAL)
#define ESC_NP      0x10
#define ESC_ANY_NP  (ESC_ANY | ESC_NP)
#define ESC_HEX     0x20

/* Sequences turned back into bytes by string_unescape. */
#define UNESC_SPACE   0x01
#define UNESC_OCTAL   0x02
#define UNESC_HEX     0x04
#define UNESC_SPECIAL 0x08
#define UNESC_ANY     (UNESC_SPACE | UNESC_OCTAL | UNESC_HEX | UNESC_SPECIAL)

#ifdef __cplusplus
extern "C" {
#endif

void string_get_size(u64 size, u64 blk_size, enum string_size_units units,
		     char *buf, int len);
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz,
		      unsigned int flags, const char *only);
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);

#ifdef __cplusplus
}
#endif
