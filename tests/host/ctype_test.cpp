/*
 * The character-class table against the C library's classes in the C
 * locale for ASCII, and against the Latin-1 classes for the upper half.
 */
#include <gtest/gtest.h>
#include <cctype>

namespace {
struct libc_classes {
	int alnum, alpha, cntrl, digit, graph, lower, print, punct, space, upper, xdigit;
};
libc_classes libc_classify(int c)
{
	return { !!isalnum(c), !!isalpha(c), !!iscntrl(c), !!isdigit(c), !!isgraph(c), !!islower(c),
		 !!isprint(c), !!ispunct(c), !!isspace(c), !!isupper(c), !!isxdigit(c) };
}
int libc_tolower(int c) { return tolower(c); }
int libc_toupper(int c) { return toupper(c); }
} // namespace

#include "host_rename.h"
#include <vexor/ctype.h>

TEST(ctype, ascii_agrees_with_c_library)
{
	for (int c = 0; c < 128; c++) {
		libc_classes r = libc_classify(c);
		SCOPED_TRACE(c);
		EXPECT_EQ(isalnum(c), r.alnum);
		EXPECT_EQ(isalpha(c), r.alpha);
		EXPECT_EQ(iscntrl(c), r.cntrl);
		EXPECT_EQ(isdigit(c), r.digit);
		EXPECT_EQ(isgraph(c), r.graph);
		EXPECT_EQ(islower(c), r.lower);
		EXPECT_EQ(isprint(c), r.print);
		EXPECT_EQ(ispunct(c), r.punct);
		EXPECT_EQ(isspace(c), r.space);
		EXPECT_EQ(isupper(c), r.upper);
		EXPECT_EQ(isxdigit(c), r.xdigit);
		EXPECT_EQ(tolower(c), libc_tolower(c));
		EXPECT_EQ(toupper(c), libc_toupper(c));
		EXPECT_TRUE(isascii(c));
	}
}

TEST(ctype, latin1_upper_half)
{
	for (int c = 0x80; c < 0xa0; c++)
		EXPECT_EQ(_ctype[c], 0) << c;
	EXPECT_TRUE(isspace(0xa0));
	EXPECT_TRUE(isprint(0xa0));
	EXPECT_FALSE(isgraph(0xa0));
	EXPECT_TRUE(ispunct(0xd7));
	EXPECT_TRUE(ispunct(0xf7));
	EXPECT_FALSE(isalpha(0xd7));
	EXPECT_TRUE(islower(0xdf));
	EXPECT_FALSE(isascii(0xe9));
	/* Latin-1 capitals lower-case by 0x20, also when passed as a signed char. */
	EXPECT_EQ(tolower(0xc9), 0xe9);
	EXPECT_EQ(tolower((char)0xc9), 0xe9);
	EXPECT_EQ(toupper(0xe9), 0xc9);
	EXPECT_EQ(toupper(0xdf), 0xbf);
	EXPECT_EQ(toupper(0xf7), 0xf7);
	EXPECT_EQ(tolower(0xd7), 0xd7);
	for (int c = 0xc0; c <= 0xde; c++)
		if (c != 0xd7) {
			EXPECT_EQ(toupper(tolower(c)), c) << c;
		}
	EXPECT_EQ(_tolower('Q'), 'q');
}
