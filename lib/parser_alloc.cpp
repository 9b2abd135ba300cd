/*
 * The allocating match_ helpers of include/vexor/parser.h: each copies the
 * matched piece into a NUL-terminated temporary from kmalloc (the piece
 * lies inside a longer string) and parses or returns that.
 */
#include <vexor/errno.h>
#include <vexor/gfp.h>
#include <vexor/kernel.h>
#include <vexor/parser.h>
#include <vexor/slab.h>
#include <vexor/string.h>

namespace {

char *piece_dup(const token_piece *piece)
{
	size_t len = (size_t)(piece->to - piece->from);
	auto *buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (buf) {
		memcpy(buf, piece->from, len);
		buf[len] = '\0';
	}
	return buf;
}

int match_number(const token_piece *piece, int *result, unsigned int base)
{
	char *buf = piece_dup(piece);
	if (!buf)
		return -ENOMEM;
	char *endp;
	long val = simple_strtol(buf, &endp, base);
	int ret = 0;
	if (endp == buf)
		ret = -EINVAL;
	else
		*result = (int)val;
	kfree(buf);
	return ret;
}

} // namespace

extern "C" {

int match_int(const struct token_piece *piece, int *result)
{
	return match_number(piece, result, 0);
}

int match_octal(const struct token_piece *piece, int *result)
{
	return match_number(piece, result, 8);
}

int match_hex(const struct token_piece *piece, int *result)
{
	return match_number(piece, result, 16);
}

char *match_strdup(const struct token_piece *piece)
{
	return piece_dup(piece);
}

} // extern "C"
