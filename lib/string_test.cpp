/*
 * Strings and character classes on the target: the cases whose results
 * depend on char signedness, word size or alignment, where the host run
 * could not speak for this build.
 */
#include <vexor/ctype.h>
#include <vexor/errno.h>
#include <vexor/ktest.h>
#include <vexor/string.h>

KTEST(string, ctype_latin1, KTEST_STAGE_EARLY)
{
	KT_EXPECT_EQ(t, tolower((char)0xC9), 0xE9);
	KT_EXPECT_EQ(t, toupper(0xE9), 0xC9);
	KT_EXPECT(t, isspace((char)0xA0));
	KT_EXPECT(t, !isalpha((char)0xD7));
	KT_EXPECT(t, isxdigit('f') && !isxdigit('g'));
	KT_EXPECT_EQ(t, _ctype[0x85], 0);
}

KTEST(string, compare_and_search, KTEST_STAGE_EARLY)
{
	KT_EXPECT(t, memcmp("\x80", "\x7f", 1) > 0);
	KT_EXPECT(t, strcmp("\xe9", "e") > 0);
	KT_EXPECT(t, strcasecmp("a", "B") < 0);
	KT_EXPECT_EQ(t, strncasecmp("ABC", "abd", 2), 0);
	KT_EXPECT_EQ(t, strcasecmp("\xc9T", "\xe9t"), 0);
	const char *s = "foobarbaz";
	KT_EXPECT(t, strchr(s, 'b') == s + 3);
	KT_EXPECT(t, strrchr(s, 'b') == s + 6);
	KT_EXPECT(t, strchr(s, 0) == s + 9);
	KT_EXPECT(t, strchr("a\xe9", 0xe9) != nullptr);
	KT_EXPECT(t, strstr(s, "baz") == s + 6);
	KT_EXPECT(t, strnstr(s, "bar", 5) == nullptr);
	KT_EXPECT(t, memchr(s, 'z' + 256, 9) == s + 8);
	unsigned char b[4] = { 1, 2, 0xff, 4 };
	KT_EXPECT(t, memscan(b, -1, 4) == b + 4);
	KT_EXPECT_EQ(t, strspn("aab", "a"), 2u);
	KT_EXPECT_EQ(t, strcspn("aab", "b"), 2u);
}

KTEST(string, memchr_inv_alignments, KTEST_STAGE_EARLY)
{
	static u8 area[128] __aligned(8);
	for (unsigned int off = 0; off < 8; off++) {
		memset(area, 0, sizeof(area));
		KT_EXPECT(t, memchr_inv(area + off, 0, 100) == nullptr);
		static const unsigned int bad_bytes[] = { 0, 7, 16, 57, 99 };
		for (unsigned int bad : bad_bytes) {
			area[off + bad] = 1;
			KT_EXPECT(t, memchr_inv(area + off, 0, 100) == area + off + bad);
			area[off + bad] = 0;
		}
	}
}

KTEST(string, copies_and_trims, KTEST_STAGE_EARLY)
{
	char buf[8];
	KT_EXPECT_EQ(t, strlcpy(buf, "hello", 3), 5u);
	KT_EXPECT_STREQ(t, buf, "he");
	strcpy(buf, "ab");
	KT_EXPECT_EQ(t, strlcat(buf, "cd", 4), 4u);
	KT_EXPECT_STREQ(t, buf, "abc");
	strcpy(buf, "x");
	KT_EXPECT_STREQ(t, strncat(buf, "yzw", 2), "xyz");
	char sp[] = "  x\t\n";
	KT_EXPECT_STREQ(t, strim(sp), "x");
	char list[] = "a,,b";
	char *p = list;
	KT_EXPECT_STREQ(t, strsep(&p, ","), "a");
	KT_EXPECT_STREQ(t, strsep(&p, ","), "");
	KT_EXPECT_STREQ(t, strsep(&p, ","), "b");
	KT_EXPECT(t, strsep(&p, ",") == nullptr);
	KT_EXPECT(t, sysfs_streq("abc\n", "abc") && !sysfs_streq("abc\n\n", "abc"));
	bool v = false;
	KT_EXPECT_EQ(t, strtobool("yes", &v), 0);
	KT_EXPECT(t, v);
	KT_EXPECT_EQ(t, strtobool("2", &v), -EINVAL);
	char pad[6];
	strncpy(pad, "ab", sizeof(pad));
	KT_EXPECT(t, pad[2] == 0 && pad[5] == 0);
}
