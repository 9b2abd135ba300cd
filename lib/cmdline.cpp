/*
 * Boot-option value parsers of include/vexor/cmdline.h.  Numbers come from
 * the lenient parsers of include/vexor/kernel.h with base detection; the
 * list parser never writes past the caller's array, ranges included.
 */
#include <vexor/cmdline.h>
#include <vexor/kernel.h>
#include <vexor/string.h>

extern "C" {

int get_option(char **str, int *pint)
{
	char *cur = *str;
	if (!cur || !*cur)
		return 0;

	/* A lone sign is no number: the digits must start after it. */
	const char *digits = cur + (*cur == '-');
	char *end;
	long value = simple_strtol(cur, &end, 0);
	if (end <= digits)
		return 0;
	*pint = (int)value;
	*str = end;
	if (*end == ',') {
		(*str)++;
		return 2;
	}
	if (*end == '-')
		return 3;
	return 1;
}

char *get_options(const char *str, int nints, int *ints)
{
	char *s = const_cast<char *>(str);
	int i = 1;

	while (i < nints) {
		int res = get_option(&s, &ints[i]);
		if (res == 0)
			break;
		if (res == 3) {
			/* s is at the '-'; the upper bound is read again as the next number. */
			long long lower = ints[i];
			long long upper = simple_strtol(++s, nullptr, 0);
			if (upper < lower)
				break;
			long long x = lower;
			for (; x < upper && i < nints; x++)
				ints[i++] = (int)x;
			/* A range cut short by the end of the array ends the list. */
			if (x < upper)
				break;
			continue;
		}
		i++;
		if (res == 1)
			break;
	}
	if (nints > 0)
		ints[0] = i - 1;
	return s;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
	char *end;
	unsigned long long ret = simple_strtoull(ptr, &end, 0);

	switch (*end) {
	case 'E':
	case 'e':
		ret <<= 10;
		[[fallthrough]];
	case 'P':
	case 'p':
		ret <<= 10;
		[[fallthrough]];
	case 'T':
	case 't':
		ret <<= 10;
		[[fallthrough]];
	case 'G':
	case 'g':
		ret <<= 10;
		[[fallthrough]];
	case 'M':
	case 'm':
		ret <<= 10;
		[[fallthrough]];
	case 'K':
	case 'k':
		ret <<= 10;
		end++;
		break;
	default:
		break;
	}
	if (retptr)
		*retptr = end;
	return ret;
}

bool parse_option_str(const char *str, const char *option)
{
	size_t len = strlen(option);
	while (*str) {
		if (!strncmp(str, option, len)) {
			str += len;
			if (!*str || *str == ',')
				return true;
		}
		while (*str && *str != ',')
			str++;
		if (*str == ',')
			str++;
	}
	return false;
}

}
