/*
 * Formatted input: reads fields from a string by a scanf-style format and
 * stores them through the argument pointers.  Numbers go through the
 * lenient parsers, so a field is as long as its digits (or its width);
 * the result is the number of fields stored, and the scan stops quietly
 * at the first mismatch.
 */
#include <vexor/kernel.h>
#include <vexor/ctype.h>
#include <vexor/math64.h>
#include "kstrtox.h"

namespace {

const char *skip_ws(const char *s)
{
	while (isspace(*s))
		s++;
	return s;
}

} // namespace

extern "C" {

int vsscanf(const char *buf, const char *fmt, va_list args)
{
	const char *str = buf;
	int num = 0;

	while (*fmt) {
		/* A run of white space in the format matches any, even none. */
		if (isspace(*fmt)) {
			fmt = skip_ws(fmt);
			str = skip_ws(str);
			continue;
		}
		if (*fmt != '%') {
			if (*fmt++ != *str++)
				break;
			continue;
		}
		++fmt;

		if (*fmt == '*') {
			if (!*str)
				break;
			while (!isspace(*fmt) && *fmt != '%' && *fmt)
				fmt++;
			while (!isspace(*str) && *str)
				str++;
			continue;
		}

		int field_width = -1;
		if (isdigit(*fmt)) {
			field_width = 0;
			while (isdigit(*fmt) && field_width < 1000000)
				field_width = field_width * 10 + (*fmt++ - '0');
			if (field_width == 0)
				break;
		}

		char qualifier = 0;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 'Z') {
			qualifier = *fmt++;
			if (qualifier == *fmt && qualifier == 'h') {
				qualifier = 'H';
				fmt++;
			} else if (qualifier == *fmt && qualifier == 'l') {
				qualifier = 'L';
				fmt++;
			}
		}
		if (!*fmt)
			break;
		if (*fmt == 'n') {
			*va_arg(args, int *) = (int)(str - buf);
			++fmt;
			continue;
		}
		if (!*str)
			break;

		unsigned int base = 10;
		bool is_sign = false;
		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 32767;
			str = skip_ws(str);
			while (*str && !isspace(*str) && field_width--)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			[[fallthrough]];
		case 'd':
			is_sign = true;
			[[fallthrough]];
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		str = skip_ws(str);
		char digit = *str;
		if (is_sign && digit == '-')
			digit = str[1];
		if (!digit || (base == 16 && !isxdigit(digit)) ||
		    (base == 10 && !isdigit(digit)) ||
		    (base == 8 && (digit < '0' || digit > '7')) ||
		    (base == 0 && !isdigit(digit)))
			break;

		char *next;
		unsigned long long u = 0;
		long long s = 0;
		if (is_sign)
			s = qualifier == 'L' ? simple_strtoll(str, &next, base)
					     : simple_strtol(str, &next, base);
		else
			u = qualifier == 'L' ? simple_strtoull(str, &next, base)
					     : simple_strtoul(str, &next, base);

		/* A field longer than its width: drop the surplus digits again. */
		if (field_width > 0 && next - str > field_width) {
			if (base == 0)
				_parse_integer_fixup_radix(str, &base);
			while (next - str > field_width) {
				if (is_sign) {
					s32 rem;
					s = div_s64_rem(s, (s32)base, &rem);
				} else {
					do_div(u, base);
				}
				--next;
			}
		}

		switch (qualifier) {
		case 'H':
			if (is_sign)
				*va_arg(args, signed char *) = (signed char)s;
			else
				*va_arg(args, unsigned char *) = (unsigned char)u;
			break;
		case 'h':
			if (is_sign)
				*va_arg(args, short *) = (short)s;
			else
				*va_arg(args, unsigned short *) = (unsigned short)u;
			break;
		case 'l':
			if (is_sign)
				*va_arg(args, long *) = (long)s;
			else
				*va_arg(args, unsigned long *) = (unsigned long)u;
			break;
		case 'L':
			if (is_sign)
				*va_arg(args, long long *) = s;
			else
				*va_arg(args, unsigned long long *) = u;
			break;
		case 'z':
		case 'Z':
			if (is_sign)
				*va_arg(args, ssize_t *) = (ssize_t)s;
			else
				*va_arg(args, size_t *) = (size_t)u;
			break;
		default:
			if (is_sign)
				*va_arg(args, int *) = (int)s;
			else
				*va_arg(args, unsigned int *) = (unsigned int)u;
			break;
		}
		num++;
		str = next;
	}
	return num;
}

int sscanf(const char *buf, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int n = vsscanf(buf, fmt, args);
	va_end(args);
	return n;
}

} // extern "C"
