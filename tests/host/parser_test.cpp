/*
 * Option and token parsing: boot-option integers, lists and sizes, the
 * token matcher with its conversions, match_wildcard, and glob_match
 * against a table of Python fnmatch results.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

extern "C" void *vx_memcpy(void *d, const void *s, size_t n) { return memcpy(d, s, n); }
extern "C" void *vx_memmove(void *d, const void *s, size_t n) { return memmove(d, s, n); }
extern "C" void *vx_memset(void *d, int c, size_t n) { return memset(d, c, n); }
extern "C" [[noreturn]] void __vexor_bug(const char *, int) { abort(); }
/* The hex-digit helper of the hex-dump library, which brings the formatter along. */
extern "C" int hex_to_bin(char ch)
{
	const char *digits = "0123456789abcdef", *p = strchr(digits, ch | 0x20);
	return ch && p && *p ? p - digits : -1;
}

#include "host_rename.h"
#include <vexor/cmdline.h>
#include <vexor/glob.h>
#include <vexor/net_utils.h>
#include <vexor/parser.h>

TEST(cmdline, get_option_returns_and_positions)
{
	struct {
		const char *s;
		int ret, value;
		size_t consumed;
	} cases[] = {
		{ "5,6", 2, 5, 2 }, { "5", 1, 5, 1 },	  { "-5", 1, -5, 2 },	{ "7-9", 3, 7, 1 },
		{ "x", 0, 99, 0 },  { "", 0, 99, 0 },	  { "-", 0, 99, 0 },	{ "-x", 0, 99, 0 },
		{ "0x1f;", 1, 31, 4 }, { "010,", 2, 8, 4 }, { "12 ", 1, 12, 2 },
	};
	for (auto &c : cases) {
		char *p = const_cast<char *>(c.s);
		int v = 99;
		EXPECT_EQ(get_option(&p, &v), c.ret) << c.s;
		EXPECT_EQ(v, c.value) << c.s;
		EXPECT_EQ((size_t)(p - c.s), c.consumed) << c.s;
	}
	char *null = nullptr;
	int v = 99;
	EXPECT_EQ(get_option(&null, &v), 0);
}

TEST(cmdline, get_options_lists_and_ranges)
{
	struct {
		const char *s;
		int nints;
		std::vector<int> want;
		size_t stop;
	} cases[] = {
		{ "1,3-5,9", 10, { 1, 3, 4, 5, 9 }, 7 },
		{ "1,2,3", 3, { 1, 2 }, 4 },		/* full: stops before the 3 */
		{ "4-4", 10, { 4 }, 3 },
		{ "5-3,7", 10, {}, 2 },			/* a falling range ends the list */
		{ "1,5-3", 10, { 1 }, 4 },
		{ "1 2", 10, { 1 }, 1 },
		{ "1,x", 10, { 1 }, 2 },
		{ "", 10, {}, 0 },
		{ "-3--1", 10, { -3, -2, -1 }, 5 },
		{ "0x10,010", 10, { 16, 8 }, 8 },
		/* Ranges are cut at the end of the array, never written past it. */
		{ "1-100", 4, { 1, 2, 3 }, 2 },
		{ "1-3", 3, { 1, 2 }, 2 },
		{ "9,1-5", 4, { 9, 1, 2 }, 4 },
	};
	for (auto &c : cases) {
		std::vector<int> ints(c.nints + 4, 0x5a5a);
		const char *end = get_options(c.s, c.nints, ints.data());
		ASSERT_EQ(ints[0], (int)c.want.size()) << c.s;
		for (size_t i = 0; i < c.want.size(); i++)
			EXPECT_EQ(ints[i + 1], c.want[i]) << c.s << " " << i;
		for (size_t i = c.nints; i < ints.size(); i++)
			EXPECT_EQ(ints[i], 0x5a5a) << c.s << ": wrote past the array at " << i;
		EXPECT_EQ((size_t)(end - c.s), c.stop) << c.s;
	}
}

TEST(cmdline, memparse_suffixes)
{
	struct {
		const char *s;
		unsigned long long value;
		size_t end;
	} cases[] = {
		{ "64K", 65536, 3 },
		{ "1g", 1073741824, 2 },
		{ "0x10M", 16777216, 5 },
		{ "12", 12, 2 },
		{ "4X", 4, 1 },
		{ "3t", 3ULL << 40, 2 },
		{ "2P", 2ULL << 50, 2 },
		{ "1e", 1ULL << 60, 2 },
		{ "16E", 0, 3 },		/* shifted out of 64 bits */
		{ "0x1e", 30, 4 },		/* a hex digit, not the suffix */
		{ "010k", 8192, 4 },
		{ "kb", 0, 1 },
	};
	for (auto &c : cases) {
		char *end = nullptr;
		EXPECT_EQ(memparse(c.s, &end), c.value) << c.s;
		EXPECT_EQ((size_t)(end - c.s), c.end) << c.s;
	}
	EXPECT_EQ(memparse("2m", nullptr), 2ULL << 20);
}

TEST(cmdline, parse_option_str_whole_elements)
{
	EXPECT_FALSE(parse_option_str("foo,barbaz", "bar"));
	EXPECT_TRUE(parse_option_str("foo,barbaz", "barbaz"));
	EXPECT_TRUE(parse_option_str("foo,barbaz", "foo"));
	EXPECT_FALSE(parse_option_str("foo,barbaz", "baz"));
	EXPECT_FALSE(parse_option_str("foo", "fo"));
	EXPECT_FALSE(parse_option_str("", "foo"));
	EXPECT_TRUE(parse_option_str("a,bar,", "bar"));
}

namespace {
enum { opt_uid, opt_mode, opt_size, opt_pct, opt_pair, opt_hex, opt_neg, opt_many, opt_bad, opt_err };
const token_table tokens[] = {
	{ opt_uid, "uid=%u" },
	{ opt_mode, "mode=%o" },
	{ opt_size, "size=%2s" },
	{ opt_pct, "rate=%d%%" },
	{ opt_pair, "pair=%d:%s" },
	{ opt_hex, "mask=%x!" },
	{ opt_neg, "off=%d" },
	{ opt_many, "m=%u,%u,%u,%u" },
	{ opt_bad, "bad=%q" },
	{ opt_err, nullptr },
};

struct match_result {
	int token;
	std::vector<std::string> pieces;
};

match_result match(const char *s, int npieces)
{
	std::string copy = s;
	token_piece args[MAX_OPT_ARGS] = {};
	match_result r;
	r.token = match_token(copy.data(), tokens, args);
	for (int i = 0; i < npieces; i++)
		r.pieces.emplace_back(args[i].from, args[i].to);
	return r;
}
} // namespace

TEST(parser, match_token_conversions)
{
	struct {
		const char *s;
		int token;
		std::vector<std::string> pieces;
	} cases[] = {
		{ "mode=0755", opt_mode, { "0755" } },
		{ "uid=", opt_err, {} },
		{ "uid=12", opt_uid, { "12" } },
		{ "uid=0x1F", opt_uid, { "0x1F" } },
		{ "uid=12x", opt_err, {} },		/* text left over */
		{ "size=ab", opt_size, { "ab" } },
		{ "size=a", opt_size, { "a" } },
		{ "size=abc", opt_err, {} },		/* the c is left over */
		{ "size=", opt_err, {} },
		{ "rate=50%", opt_pct, { "50" } },
		{ "rate=50", opt_err, {} },
		{ "pair=-7:xy", opt_pair, { "-7", "xy" } },
		{ "mask=ff!", opt_hex, { "ff" } },
		{ "mask=0xff!", opt_hex, { "0xff" } },
		{ "mask=g!", opt_err, {} },
		{ "mode=9", opt_err, {} },		/* not an octal digit */
		{ "off=-3", opt_neg, { "-3" } },
		{ "m=1,2,3,4", opt_err, {} },		/* a fourth conversion */
		{ "bad=1", opt_err, {} },
		{ "UID=1", opt_err, {} },
	};
	for (auto &c : cases) {
		match_result r = match(c.s, c.pieces.size());
		EXPECT_EQ(r.token, c.token) << c.s;
		if (r.token == c.token) {
			EXPECT_EQ(r.pieces, c.pieces) << c.s;
		}
	}
}

TEST(parser, match_strlcpy_bounds)
{
	char text[] = "abcdef";
	token_piece p = { text + 1, text + 4 };
	char buf[8];
	memset(buf, 'z', sizeof(buf));
	EXPECT_EQ(match_strlcpy(buf, &p, 3), 3u);
	EXPECT_STREQ(buf, "bc");
	EXPECT_EQ(buf[3], 'z');
	EXPECT_EQ(match_strlcpy(buf, &p, 8), 3u);
	EXPECT_STREQ(buf, "bcd");
	EXPECT_EQ(match_strlcpy(buf, &p, 0), 3u);
	EXPECT_STREQ(buf, "bcd");
}

TEST(parser, match_wildcard_cases)
{
	struct {
		const char *pat, *str;
		bool match;
	} cases[] = {
		{ "a*c", "abbbc", true }, { "a*c", "abbbcd", false }, { "a?c", "abc", true },
		{ "a?c", "ac", false },	  { "*", "", true },	       { "a**", "a", true },
		{ "a*b*", "a", false },	  { "*b", "abab", true },      { "", "", true },
		{ "", "a", false },	  { "ab", "a", false },	       { "*x*y", "axbxcy", true },
		{ "[a]", "a", false },
	};
	for (auto &c : cases)
		EXPECT_EQ(match_wildcard(c.pat, c.str), c.match) << c.pat << " ~ " << c.str;
}

/* Cases worked out by Python's fnmatch.fnmatchcase; '\' is ours alone and tested below. */
TEST(glob, agrees_with_fnmatch_table)
{
	static const struct {
		const char *pat, *str;
		bool match;
	} cases[] = {
	{ "a*c", "abbbc", true },
	{ "[!a]*", "abc", false },
	{ "[a-c]x", "bx", true },
	{ "[ab", "[ab", true },
	{ "*", "a/b", true },
	{ "a*", "a", true },
	{ "*a*b", "xaab", true },
	{ "\?", "", false },
	{ "\?", "a", true },
	{ "[!a]", "", false },
	{ "[]a]", "]", true },
	{ "[!]a]", "b", true },
	{ "[!]a]", "]", false },
	{ "[z-a]", "m", false },
	{ "[!z-a]", "m", true },
	{ "[a-]", "-", true },
	{ "*.txt", "dir/file.txt", true },
	{ "*.txt", "file.txt.gz", false },
	{ "a*b*c", "abcbc", true },
	{ "a*b*c", "acb", false },
	{ "**", "", true },
	{ "[--0]", "/", true },
	{ "[^a]", "^", true },
	{ "[!", "[!", true },
	{ "[a-", "[a-", true },
	{ "[]", "[]", true },
	{ "a[]]b", "a]b", true },
	{ "*[0-9]", "x7", true },
	{ "*[0-9]", "x7y", false },
	{ "\?\?-]", "[-![ba", false },
	{ "[]ba", "--!!", false },
	{ "]abaa", "b", false },
	{ "a\?!\?-", "b!]-", false },
	{ "b", "!]-", false },
	{ "b[!-[", "", false },
	{ "b", "a]-", false },
	{ "a", "!abba-", false },
	{ "**b-", "!]]a]]", false },
	{ "*", "abb!aa", true },
	{ "\?", "-b![b-", false },
	{ "-]**b", "-ba", false },
	{ "[a-", "-", false },
	{ "ba]-\?[a", "[]]-aa", false },
	{ "-", "!ba[", false },
	{ "!\?]", "-[b-", false },
	{ "][", "[", false },
	{ "-]", "![b!-", false },
	{ "b*ab", "", false },
	{ "[", "!", false },
	{ "*[*\?[]", "abb-[", true },
	{ "b[--ab", "--", false },
	{ "aa", "]", false },
	{ "]b!", "-", false },
	{ "]aa", "]!]", false },
	{ "a", "!a-a", false },
	{ "[!]bb\?", "]!a!", false },
	{ "]!!b\?b", "-a-[a[", false },
	{ "**abbb", "a]-!]", false },
	{ "\?\?\?b", "[a][", false },
	{ "b\?", "[!-]a]", false },
	{ "]-]", "]!--b]", false },
	{ "[-*-", "-", false },
	{ "!-", "b", false },
	{ "!ab[", "ba--]b", false },
	{ "**\?!\?!b", "a][a!!", false },
	{ "![a", "b--ba", false },
	{ "[-]ab\?b", "[!!]a", false },
	{ "--\?[]a", "-[!abb", false },
	{ "!]*", "!ba-!-", false },
	{ "\?\?", "!", false },
	{ "*", "[![]", true },
	{ "!-bb", "b", false },
	{ "b[![", "a][aa", false },
	{ "!*[\?", "", false },
	{ "b*", "ab[]!b", false },
	{ "]\?\?b", "b-[[]!", false },
	{ "][[*-", "b[", false },
	{ "[\?-*b", "a[-a", false },
	{ "a*b\?b", "ba[--", false },
	{ "*[-\?\?]!", "-[]", false },
	{ "-", "[a]", false },
	{ "aa", "b", false },
	{ "a[", "!]", false },
	{ "\?b", "![a", false },
	{ "[-*a**]", "b![!", false },
	{ "-]", "!", false },
	{ "!]!!--", "babbb!", false },
	{ "[", "a--", false },
	{ "]-*ab", "[", false },
	{ "!!b!-b", "aaa", false },
	{ "\?]-]b-]", "b]!a[a", false },
	{ "\?b", "a]---[", false },
	{ "*-!", "", false },
	{ "a-]*\?!", "]-b[b", false },
	{ "a", "a!", false },
	{ "*-![[b]", "-b][!]", false },
	{ "*]*-]b!", "-a", false },
	{ "!", "[ab]!", false },
	{ "!-*", "b[a-", false },
	{ "\?-b*a", "", false },
	{ "b-[\?*", "ab!-", false },
	{ "b", "]]", false },
	{ "*b\?", "!a[[!a", false },
	{ "]*\?]", "-[[[a-", false },
	{ "*[*[", "[]", false },
	{ "[[[a", "", false },
	{ "-a]**a!", "-a[!]", false },
	{ "-", "!-]", false },
	{ "-ab\?]-b", "", false },
	{ "*\?b-a", "[b", false },
	{ "!", "b!-", false },
	{ "[*!]", "!b", false },
	{ "*", "!]b!", true },
	{ "*", "[", true },
	{ "*", "", true },
	{ "[]\?", "[]]", true },
	{ "\?", "]", true },
	{ "*", "a-a]", true },
	{ "\?*", "!b]a!-", true },
	{ "*b", "abb", true },
	{ "*", "!!", true },
	{ "**", "[-]]", true },
	{ "\?*", "b[", true },
	{ "*", "][a-!-", true },
	{ "*", "-", true },
	{ "\?*]", "b[!b-]", true },
	{ "\?*b", "a-a![b", true },
	{ "*\?", "a!b!", true },
	{ "*!", "]-[!", true },
	{ "\?[", "-[", true },
	{ "*", "aaaa--", true },
	{ "*", "!", true },
	{ "a[\?", "a[[", true },
	{ "[", "[", true },
	{ "*", "-ba[a", true },
	{ "!*", "!-[", true },
	{ "**b*-", "!]]b-", true },
	{ "b", "b", true },
	{ "]*", "]-!!a", true },
	{ "\?\?", "]-", true },
	{ "\?*[", "bb!][", true },
	{ "*", "!!]b", true },
	{ "*", "ab!--a", true },
	{ "*\?", "![[!]", true },
	{ "*", "]a-]", true },
	{ "*", "a]b", true },
	{ "*", "][!-bb", true },
	{ "**", "b[", true },
	{ "*", "][a!", true },
	{ "b-*", "b-", true },
	{ "*", "a!b!aa", true },
	{ "-*", "-]]!", true },
	{ "*", "[]-ab", true },
	{ "*", "!]a]", true },
	{ "*", "b-]-", true },
	{ "*\?*", "aaa[", true },
	{ "*", "-]!aa[", true },
	{ "*", "]][", true },
	{ "b*\?*", "ba-]a", true },
	{ "**", "a[b]]", true },
	{ "*", "[][!!-", true },
	{ "*", "ab", true },
	{ "!", "!", true },
	{ "*\?[", "]-[", true },
	{ "-*", "-a]", true },
	{ "*\?", "]]bb", true },
	{ "]", "]", true },
	{ "b[a", "b[a", true },
	{ "*", "![a!-]", true },
	{ "[baa]b", "ab", true },
	{ "**", "[", true },
	{ "**", "]-", true },
	{ "aa", "aa", true },
	{ "*", "--", true },
	{ "*\?]\?\?*", "a![]-]", true },
	{ "*", "]", true },
	{ "*", "a", true },
	{ "*", "!-]]ba", true },
	{ "\?***", "[bb]", true },
	{ "*", "a[", true },
	{ "\?]", "]]", true },
	{ "]a*", "]aa", true },
	{ "\?\?*", "!b[bb", true },
	{ "!a", "!a", true },
	{ "\?*", "[-", true },
	{ "*", "[a]]!", true },
	{ "bb*", "bb[a", true },
	{ "**\?*", "a", true },
	};
	for (auto &c : cases)
		EXPECT_EQ(glob_match(c.pat, c.str), c.match) << c.pat << " ~ " << c.str;
}

TEST(glob, quoting_and_byte_ranges)
{
	struct {
		const char *pat, *str;
		bool match;
	} cases[] = {
		{ "\\*", "*", true }, { "\\*", "a", false },	 { "a\\?", "a?", true },
		{ "a\\?", "ab", false }, { "\\[a]", "[a]", true },
		{ "[\x80-\xff]", "\xe9", true }, { "[!\x80-\xff]", "\xe9", false }, { "[a-\xff]", "\x7f", true },
		/* A class never matches the end of the string, inverted or not. */
		{ "a[!b]", "a", false }, { "*[!b]", "", false },
	};
	for (auto &c : cases)
		EXPECT_EQ(glob_match(c.pat, c.str), c.match) << c.pat << " ~ " << c.str;
}

TEST(net_utils, mac_pton_forms)
{
	struct {
		const char *s;
		bool ok;
		u8 mac[6];
	} cases[] = {
		{ "AA:bb:CC:dd:EE:ff", true, { 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff } },
		{ "00:11:22:33:44:55 trailing", true, { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 } },
		{ "00:11:22:33:44:5", false, {} },
		{ "00-11-22-33-44-55", false, {} },
		{ "00:11:22:33:44:5g", false, {} },
		{ "0:11:22:33:44:55x", false, {} },
		{ "", false, {} },
	};
	for (auto &c : cases) {
		u8 mac[6] = { 1, 2, 3, 4, 5, 6 };
		EXPECT_EQ(mac_pton(c.s, mac), c.ok) << c.s;
		const u8 untouched[6] = { 1, 2, 3, 4, 5, 6 };
		EXPECT_EQ(0, __builtin_memcmp(mac, c.ok ? c.mac : untouched, 6)) << c.s;
	}
}
