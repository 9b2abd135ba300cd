/*
 * Hex digits to bytes and back, and the hex-dump line formatter with its
 * printing wrapper through the kernel log.  The digit tables are shared
 * with the formatting engine.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

/* Prefix of each hex-dump line. */
enum {
	DUMP_PREFIX_NONE = 0,
	DUMP_PREFIX_ADDRESS = 1,   /* the line's address as %p prints it */
	DUMP_PREFIX_OFFSET = 2,    /* eight hex digits of the offset */
};

#ifdef __cplusplus
extern "C" {
#endif

extern const char hex_asc[];
extern const char hex_asc_upper[];

int hex_to_bin(char ch);
[[nodiscard]] int hex2bin(u8 *dst, const char *src, size_t count);
char *bin2hex(char *dst, const void *src, size_t count);
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize,
		       char *linebuf, size_t linebuflen, bool ascii);
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type,
		    int rowsize, int groupsize, const void *buf, size_t len, bool ascii);
void print_hex_dump_bytes(const char *prefix_str, int prefix_type,
			  const void *buf, size_t len);

#ifdef __cplusplus
}
#endif

#define hex_asc_lo(x)       hex_asc[((x) & 0x0f)]
#define hex_asc_hi(x)       hex_asc[((x) & 0xf0) >> 4]
#define hex_asc_upper_lo(x) hex_asc_upper[((x) & 0x0f)]
#define hex_asc_upper_hi(x) hex_asc_upper[((x) & 0xf0) >> 4]
