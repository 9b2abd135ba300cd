/*
 * Token matching of include/vexor/parser.h.  A pattern is literal text with
 * conversions: "%s" (the rest, or at most a given width), "%d" and "%u"
 * (decimal with base detection), "%o" (octal), "%x" (hex) and "%%".  The
 * numeric conversions use the lenient parsers of include/vexor/kernel.h.
 */
#include <vexor/parser.h>
#include <vexor/ctype.h>
#include <vexor/kernel.h>
#include <vexor/string.h>

namespace {

/* Whether the whole of s matches pattern p; the conversions' pieces go to args. */
bool match_one(char *s, const char *p, token_piece args[])
{
	int argc = 0;

	if (!p)
		return true;
	for (;;) {
		const char *meta = strchr(p, '%');
		if (!meta)
			return strcmp(p, s) == 0;
		size_t lit = meta - p;
		if (strncmp(p, s, lit))
			return false;
		s += lit;
		p = meta + 1;

		long width = -1;
		if (isdigit(*p)) {
			width = 0;
			/* Capped: any width past the string's length means the rest. */
			for (; isdigit(*p); p++)
				if (width < 100000000)
					width = width * 10 + (*p - '0');
		} else if (*p == '%') {
			if (*s++ != '%')
				return false;
			p++;
			continue;
		}

		if (argc >= MAX_OPT_ARGS)
			return false;
		token_piece &a = args[argc];
		a.from = s;
		switch (*p++) {
		case 's': {
			size_t rest = strlen(s);
			if (!rest)
				return false;
			if (width < 0 || (size_t)width > rest)
				width = rest;
			a.to = s + width;
			break;
		}
		case 'd':
			simple_strtol(s, &a.to, 0);
			break;
		case 'u':
			simple_strtoul(s, &a.to, 0);
			break;
		case 'o':
			simple_strtoul(s, &a.to, 8);
			break;
		case 'x':
			simple_strtoul(s, &a.to, 16);
			break;
		default:
			return false;
		}
		if (a.to == a.from)
			return false;
		s = a.to;
		argc++;
	}
}

} // namespace

extern "C" {

int match_token(char *s, const struct token_table *table, struct token_piece args[MAX_OPT_ARGS])
{
	const token_table *t = table;
	while (!match_one(s, t->pattern, args))
		t++;
	return t->token;
}

size_t match_strlcpy(char *dest, const struct token_piece *piece, size_t size)
{
	size_t ret = piece->to - piece->from;
	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, piece->from, len);
		dest[len] = '\0';
	}
	return ret;
}

/* '*' any run, '?' any one character; trailing '*'s match the empty rest. */
bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str, *p = pattern;
	bool star = false;

	while (*s) {
		switch (*p) {
		case '?':
			s++;
			p++;
			break;
		case '*':
			star = true;
			str = s;
			if (!*++p)
				return true;
			pattern = p;
			break;
		default:
			if (*s == *p) {
				s++;
				p++;
			} else {
				if (!star)
					return false;
				s = ++str;
				p = pattern;
			}
			break;
		}
	}
	while (*p == '*')
		p++;
	return !*p;
}

}
