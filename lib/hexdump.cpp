/*
 * Hex digits to bytes and back, and hex dumps of memory: one line at a time
 * into a caller's buffer (groups of 1, 2, 4 or 8 bytes read as native
 * integers, with an optional ASCII column), and a printing wrapper that
 * sends each line to the kernel log.  The digit tables are the formatting
 * engine's.
 */
#include <vexor/hexdump.h>
#include <vexor/ctype.h>
#include <vexor/kernel.h>
#include <vexor/printk.h>

extern "C" {

int hex_to_bin(char ch)
{
	if (ch >= '0' && ch <= '9')
		return ch - '0';
	ch = _tolower(ch);
	if (ch >= 'a' && ch <= 'f')
		return ch - 'a' + 10;
	return -1;
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		const int hi = hex_to_bin(*src++);
		if (hi < 0)
			return -1;
		const int lo = hex_to_bin(*src++);
		if (lo < 0)
			return -1;
		*dst++ = (u8)(hi << 4 | lo);
	}
	return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
	const u8 *s = static_cast<const u8 *>(src);
	while (count--) {
		*dst++ = hex_asc_hi(*s);
		*dst++ = hex_asc_lo(*s);
		s++;
	}
	return dst;
}

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize,
		       char *linebuf, size_t linebuflen, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	size_t lx = 0;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > (size_t)rowsize)
		len = (size_t)rowsize;
	if (groupsize != 1 && groupsize != 2 && groupsize != 4 && groupsize != 8)
		groupsize = 1;
	if (len % (size_t)groupsize)
		groupsize = 1;

	const size_t ngroups = len / (size_t)groupsize;
	const size_t ascii_column = (size_t)(rowsize * 2 + rowsize / groupsize + 1);

	if (!linebuflen)
		goto overflow;
	if (!len)
		goto done;

	if (groupsize == 1) {
		for (size_t j = 0; j < len; j++) {
			/* Separator, two digits and the NUL must fit. */
			if (lx + (j ? 1 : 0) + 3 > linebuflen) {
				linebuf[lx] = '\0';
				goto overflow;
			}
			if (j)
				linebuf[lx++] = ' ';
			linebuf[lx++] = hex_asc_hi(ptr[j]);
			linebuf[lx++] = hex_asc_lo(ptr[j]);
		}
	} else {
		for (size_t j = 0; j < ngroups; j++) {
			const u8 *g = ptr + j * (size_t)groupsize;
			const char *sep = j ? " " : "";
			int ret;
			if (groupsize == 8) {
				u64 v;
				__builtin_memcpy(&v, g, sizeof(v));
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%16.16llx", sep,
					       (unsigned long long)v);
			} else if (groupsize == 4) {
				u32 v;
				__builtin_memcpy(&v, g, sizeof(v));
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%8.8x", sep, v);
			} else {
				u16 v;
				__builtin_memcpy(&v, g, sizeof(v));
				ret = snprintf(linebuf + lx, linebuflen - lx, "%s%4.4x", sep, v);
			}
			if ((size_t)ret >= linebuflen - lx)
				goto overflow;
			lx += (size_t)ret;
		}
	}

	if (!ascii)
		goto done;
	while (lx < ascii_column) {
		if (lx + 2 > linebuflen) {
			linebuf[lx] = '\0';
			goto overflow;
		}
		linebuf[lx++] = ' ';
	}
	for (size_t j = 0; j < len; j++) {
		if (lx + 2 > linebuflen) {
			linebuf[lx] = '\0';
			goto overflow;
		}
		const u8 ch = ptr[j];
		linebuf[lx++] = (isascii(ch) && isprint(ch)) ? (char)ch : '.';
	}
done:
	linebuf[lx] = '\0';
	return (int)lx;
overflow:
	if (ascii)
		return (int)(ascii_column + len);
	return (int)(((size_t)groupsize * 2 + 1) * ngroups) - 1;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type,
		    int rowsize, int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);
	/* The longest line: 32 bytes as hex with separators, the gap, the ASCII column. */
	char linebuf[32 * 3 + 2 + 32 + 1];

	if (rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len; i += (size_t)rowsize) {
		const size_t linelen = len - i < (size_t)rowsize ? len - i : (size_t)rowsize;
		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);
		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}

void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len)
{
	print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}

} // extern "C"
