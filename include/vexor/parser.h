/*
 * Token matching for option strings (mount options and the like).  A table
 * of patterns such as "uid=%u" or "mode=%o" is tried in order against a
 * string; the pieces matched by the conversions are handed back unparsed,
 * for the match_ helpers to turn into values.
 */
#pragma once

#include <vexor/types.h>

/* Most conversions one pattern may hold. */
#define MAX_OPT_ARGS 3

/* One entry of a token table; the last has a null pattern and the no-match token. */
struct token_table {
	int token;
	const char *pattern;
};

/* A piece of the matched string: from up to (not including) to; not NUL-terminated. */
struct token_piece {
	char *from;
	char *to;
};

#ifdef __cplusplus
extern "C" {
#endif

int match_token(char *s, const struct token_table *table, struct token_piece args[MAX_OPT_ARGS]);
size_t match_strlcpy(char *dest, const struct token_piece *piece, size_t size);
bool match_wildcard(const char *pattern, const char *str);
/* These copy the piece into a temporary allocation: -ENOMEM when memory is short. */
[[nodiscard]] int match_int(const struct token_piece *piece, int *result);
[[nodiscard]] int match_octal(const struct token_piece *piece, int *result);
[[nodiscard]] int match_hex(const struct token_piece *piece, int *result);
char *match_strdup(const struct token_piece *piece);

#ifdef __cplusplus
}
#endif
