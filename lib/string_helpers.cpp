/*
 * Sizes with three significant figures and a unit, and backslash escaping
 * both ways.  string_escape_mem is the engine of %pE and never writes past
 * its output size, yet returns the length the whole output would have;
 * string_unescape may work in place because it never writes ahead of what
 * it has read.  Relies on the character classes and the formatting engine.
 */
#include <vexor/string_helpers.h>
#include <vexor/ctype.h>
#include <vexor/kernel.h>
#include <vexor/math64.h>

namespace {

/* The output of string_escape_mem: stores only within osz, counts everything. */
struct esc_out {
	char *dst;
	size_t osz;
	size_t pos;

	void put(char c)
	{
		if (pos < osz)
			dst[pos] = c;
		pos++;
	}
};

bool escape_space(esc_out &o, unsigned char c)
{
	char to;
	switch (c) {
	case '\n': to = 'n'; break;
	case '\r': to = 'r'; break;
	case '\t': to = 't'; break;
	case '\v': to = 'v'; break;
	case '\f': to = 'f'; break;
	default: return false;
	}
	o.put('\\');
	o.put(to);
	return true;
}

bool escape_special(esc_out &o, unsigned char c)
{
	char to;
	switch (c) {
	case '\\': to = '\\'; break;
	case '\a': to = 'a'; break;
	case 0x1B: to = 'e'; break;
	default: return false;
	}
	o.put('\\');
	o.put(to);
	return true;
}

void escape_octal(esc_out &o, unsigned char c)
{
	o.put('\\');
	o.put(char('0' + ((c >> 6) & 7)));
	o.put(char('0' + ((c >> 3) & 7)));
	o.put(char('0' + (c & 7)));
}

void escape_hex(esc_out &o, unsigned char c)
{
	static constexpr char digits[] = "0123456789abcdef";
	o.put('\\');
	o.put('x');
	o.put(digits[c >> 4]);
	o.put(digits[c & 15]);
}

/* A NUL byte counts as one of only's characters, as its terminator. */
bool in_only(const char *only, unsigned char c)
{
	for (;; only++) {
		if ((unsigned char)*only == c)
			return true;
		if (!*only)
			return false;
	}
}

inline bool is_odigit(char c) { return c >= '0' && c <= '7'; }

bool unescape_space(char **src, char **dst)
{
	char to;
	switch (**src) {
	case 'n': to = '\n'; break;
	case 'r': to = '\r'; break;
	case 't': to = '\t'; break;
	case 'v': to = '\v'; break;
	case 'f': to = '\f'; break;
	default: return false;
	}
	*(*dst)++ = to;
	(*src)++;
	return true;
}

bool unescape_octal(char **src, char **dst)
{
	char *s = *src;
	if (!is_odigit(*s))
		return false;
	unsigned int num = (unsigned int)(*s++ - '0');
	/* Three digits at most, and no third once a byte could not hold the next. */
	while (num < 32 && is_odigit(*s) && s - *src < 3)
		num = num * 8 + (unsigned int)(*s++ - '0');
	*(*dst)++ = (char)num;
	*src = s;
	return true;
}

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

bool unescape_hex(char **src, char **dst)
{
	char *s = *src;
	if (*s != 'x')
		return false;
	int num = hex_digit(s[1]);
	if (num < 0)
		return false;
	s += 2;
	const int lo = hex_digit(*s);
	if (lo >= 0) {
		num = num << 4 | lo;
		s++;
	}
	*(*dst)++ = (char)num;
	*src = s;
	return true;
}

bool unescape_special(char **src, char **dst)
{
	char to;
	switch (**src) {
	case '"': to = '"'; break;
	case '\\': to = '\\'; break;
	case 'a': to = '\a'; break;
	case 'e': to = 0x1B; break;
	default: return false;
	}
	*(*dst)++ = to;
	(*src)++;
	return true;
}

} // namespace

extern "C" {

void string_get_size(u64 size, u64 blk_size, enum string_size_units units,
		     char *buf, int len)
{
	static const char *const units_10[] = {
		"B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB",
	};
	static const char *const units_2[] = {
		"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB",
	};
	const char *const *names = units == STRING_UNITS_2 ? units_2 : units_10;
	const u32 d = units == STRING_UNITS_2 ? 1024 : 1000;
	char frac[8] = "";
	u32 remainder = 0;
	unsigned int i = 0;

	/* A zero block size would divide by zero below; the product is 0 anyway. */
	if (size && blk_size) {
		while (blk_size >= d) {
			remainder = do_div(blk_size, d);
			i++;
		}
		/* size * blk_size in two steps, so the product cannot overflow. */
		if (size >= d / (u32)blk_size) {
			remainder = do_div(size, d) * (u32)blk_size;
			i++;
		} else {
			remainder *= (u32)size;
		}
		size = size * blk_size + remainder / d;
		remainder %= d;
		while (size >= d) {
			remainder = do_div(size, d);
			i++;
		}
		/* Three significant figures: as many decimals as the integer part leaves. */
		unsigned int j = 0;
		for (u32 sf = (u32)size; sf * 10 < 1000; sf *= 10)
			j++;
		if (j) {
			snprintf(frac, sizeof(frac), ".%03u", remainder * 1000 / d);
			frac[j + 1] = '\0';
		}
	} else {
		size = 0;
	}
	snprintf(buf, (size_t)len, "%u%s %s", (u32)size, frac, i < 9 ? names[i] : "UNK");
}

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz,
		      unsigned int flags, const char *only)
{
	esc_out o{dst, osz, 0};
	const bool is_dict = only && *only;

	for (size_t n = 0; n < isz; n++) {
		const unsigned char c = (unsigned char)src[n];

		if (((flags & ESC_NP) && isprint(c)) || (is_dict && !in_only(only, c))) {
			o.put((char)c);
			continue;
		}
		if ((flags & ESC_SPACE) && escape_space(o, c))
			continue;
		if ((flags & ESC_SPECIAL) && escape_special(o, c))
			continue;
		if ((flags & ESC_NULL) && c == 0) {
			o.put('\\');
			o.put('0');
			continue;
		}
		if (flags & ESC_OCTAL) {
			escape_octal(o, c);
			continue;
		}
		if (flags & ESC_HEX) {
			escape_hex(o, c);
			continue;
		}
		o.put((char)c);
	}
	return (int)o.pos;
}

int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	if (size == 0)
		size = (size_t)-1;
	while (*src && --size) {
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;
			if ((flags & UNESC_SPACE) && unescape_space(&src, &out))
				continue;
			if ((flags & UNESC_OCTAL) && unescape_octal(&src, &out))
				continue;
			if ((flags & UNESC_HEX) && unescape_hex(&src, &out))
				continue;
			if ((flags & UNESC_SPECIAL) && unescape_special(&src, &out))
				continue;
			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return (int)(out - dst);
}

} // extern "C"
