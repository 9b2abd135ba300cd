/*
 * The character-class table of include/vexor/ctype.h, for ISO 8859-1:
 * one byte of class bits per character.  A compile-time check at the end
 * rebuilds the table from the class ranges, so a mistyped entry does not
 * compile.
 */
#include <vexor/ctype.h>

extern "C" {

/* constexpr, so the compile-time check below can read it. */
constexpr unsigned char _ctype[256] = {
	_C, _C, _C, _C, _C, _C, _C, _C,	/* 00-07 */
	_C, _C|_S, _C|_S, _C|_S, _C|_S, _C|_S, _C, _C,	/* 08-0f */
	_C, _C, _C, _C, _C, _C, _C, _C,	/* 10-17 */
	_C, _C, _C, _C, _C, _C, _C, _C,	/* 18-1f */
	_S|_SP, _P, _P, _P, _P, _P, _P, _P,	/* 20-27 */
	_P, _P, _P, _P, _P, _P, _P, _P,	/* 28-2f */
	_D, _D, _D, _D, _D, _D, _D, _D,	/* 30-37 */
	_D, _D, _P, _P, _P, _P, _P, _P,	/* 38-3f */
	_P, _U|_X, _U|_X, _U|_X, _U|_X, _U|_X, _U|_X, _U,	/* 40-47 */
	_U, _U, _U, _U, _U, _U, _U, _U,	/* 48-4f */
	_U, _U, _U, _U, _U, _U, _U, _U,	/* 50-57 */
	_U, _U, _U, _P, _P, _P, _P, _P,	/* 58-5f */
	_P, _L|_X, _L|_X, _L|_X, _L|_X, _L|_X, _L|_X, _L,	/* 60-67 */
	_L, _L, _L, _L, _L, _L, _L, _L,	/* 68-6f */
	_L, _L, _L, _L, _L, _L, _L, _L,	/* 70-77 */
	_L, _L, _L, _P, _P, _P, _P, _C,	/* 78-7f */
	0, 0, 0, 0, 0, 0, 0, 0,	/* 80-87 */
	0, 0, 0, 0, 0, 0, 0, 0,	/* 88-8f */
	0, 0, 0, 0, 0, 0, 0, 0,	/* 90-97 */
	0, 0, 0, 0, 0, 0, 0, 0,	/* 98-9f */
	_S|_SP, _P, _P, _P, _P, _P, _P, _P,	/* a0-a7 */
	_P, _P, _P, _P, _P, _P, _P, _P,	/* a8-af */
	_P, _P, _P, _P, _P, _P, _P, _P,	/* b0-b7 */
	_P, _P, _P, _P, _P, _P, _P, _P,	/* b8-bf */
	_U, _U, _U, _U, _U, _U, _U, _U,	/* c0-c7 */
	_U, _U, _U, _U, _U, _U, _U, _U,	/* c8-cf */
	_U, _U, _U, _U, _U, _U, _U, _P,	/* d0-d7 */
	_U, _U, _U, _U, _U, _U, _U, _L,	/* d8-df */
	_L, _L, _L, _L, _L, _L, _L, _L,	/* e0-e7 */
	_L, _L, _L, _L, _L, _L, _L, _L,	/* e8-ef */
	_L, _L, _L, _L, _L, _L, _L, _P,	/* f0-f7 */
	_L, _L, _L, _L, _L, _L, _L, _L,	/* f8-ff */
};

}

namespace {

struct class_range {
	unsigned char lo, hi, bits;
};

constexpr class_range ranges[] = {
	{ 0x00, 0x1f, _C }, { 0x7f, 0x7f, _C },
	{ 0x09, 0x0d, _S }, { 0x20, 0x20, _S | _SP }, { 0xa0, 0xa0, _S | _SP },
	{ 0x21, 0x2f, _P }, { 0x3a, 0x40, _P }, { 0x5b, 0x60, _P }, { 0x7b, 0x7e, _P },
	{ 0xa1, 0xbf, _P }, { 0xd7, 0xd7, _P }, { 0xf7, 0xf7, _P },
	{ 0x30, 0x39, _D },
	{ 0x41, 0x46, _X }, { 0x61, 0x66, _X },
	{ 0x41, 0x5a, _U }, { 0xc0, 0xd6, _U }, { 0xd8, 0xde, _U },
	{ 0x61, 0x7a, _L }, { 0xdf, 0xf6, _L }, { 0xf8, 0xff, _L },
};

constexpr unsigned char expected_class(unsigned int c)
{
	unsigned char bits = 0;
	for (const class_range &r : ranges)
		if (c >= r.lo && c <= r.hi)
			bits |= r.bits;
	return bits;
}


constexpr bool table_matches_ranges()
{
	for (unsigned int c = 0; c < 256; c++)
		if (_ctype[c] != expected_class(c))
			return false;
	return true;
}

static_assert(table_matches_ranges(), "character table disagrees with its class ranges");

} // namespace
