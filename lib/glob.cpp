/*
 * glob_match of include/vexor/glob.h.  Pattern and string are walked
 * together; each '*' records a restart point and a mismatch retries from
 * the last one with the string one character further on.  Retrying only
 * the last '*' is enough: an earlier one could only give up characters
 * that the later '*' is able to take as well.  No allocation, no recursion.
 */
#include <vexor/glob.h>

extern "C" {

bool glob_match(const char *pat, const char *str)
{
	const char *back_pat = nullptr, *back_str = nullptr;

	for (;;) {
		unsigned char c = *str++;
		unsigned char d = *pat++;

		switch (d) {
		case '?':
			if (c == '\0')
				return false;
			continue;

		case '*':
			if (*pat == '\0')
				return true;
			back_pat = pat;
			back_str = --str;
			continue;

		case '[': {
			bool inverted = *pat == '!';
			const char *cls = pat + inverted;
			bool match = false;
			unsigned char a = *cls++;

			/* The first member may be ']'; an unterminated class is a literal '['. */
			do {
				unsigned char b = a;
				if (a == '\0')
					goto literal;
				if (cls[0] == '-' && cls[1] != ']') {
					b = cls[1];
					if (b == '\0')
						goto literal;
					cls += 2;
				}
				match |= a <= c && c <= b;
			} while ((a = *cls++) != ']');

			/* A class stands for one character, which the end of the string is not. */
			if (c == '\0' || match == inverted)
				goto backtrack;
			pat = cls;
			continue;
		}

		case '\\':
			d = *pat++;
			break;

		default:
			break;
		}
	literal:
		if (c == d) {
			if (d == '\0')
				return true;
			continue;
		}
	backtrack:
		if (c == '\0' || !back_pat)
			return false;
		pat = back_pat;
		str = ++back_str;
	}
}

}
