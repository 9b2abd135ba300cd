/*
 * Option and token parsing on the target, where long is 32 bits: 64-bit
 * sizes from memparse, integer lists, token conversions and glob classes
 * over bytes above 0x7f.
 */
#include <vexor/cmdline.h>
#include <vexor/glob.h>
#include <vexor/ktest.h>
#include <vexor/net_utils.h>
#include <vexor/parser.h>

KTEST(parser, boot_option_values, KTEST_STAGE_EARLY)
{
	char *end;
	KT_EXPECT_EQ(t, memparse("3t", &end), 3ULL << 40);
	KT_EXPECT_EQ(t, *end, '\0');
	KT_EXPECT_EQ(t, memparse("0x10M", nullptr), 16777216ULL);
	KT_EXPECT_EQ(t, memparse("4X", &end), 4ULL);
	KT_EXPECT_EQ(t, *end, 'X');

	int ints[6] = { 0, 0, 0, 0, 0, 0x5a5a };
	get_options("1,3-5,9", 5, ints);
	KT_EXPECT_EQ(t, ints[0], 4);
	KT_EXPECT_EQ(t, ints[1], 1);
	KT_EXPECT_EQ(t, ints[4], 5);
	KT_EXPECT_EQ(t, ints[5], 0x5a5a);

	char text[] = "-5,6";
	char *p = text;
	int v = 0;
	KT_EXPECT_EQ(t, get_option(&p, &v), 2);
	KT_EXPECT_EQ(t, v, -5);
	KT_EXPECT(t, !parse_option_str("foo,barbaz", "bar"));
	KT_EXPECT(t, parse_option_str("foo,barbaz", "barbaz"));
}

KTEST(parser, match_token_and_glob, KTEST_STAGE_EARLY)
{
	enum { opt_uid, opt_mode, opt_size, opt_err };
	static const token_table tokens[] = {
		{ opt_uid, "uid=%u" },
		{ opt_mode, "mode=%o" },
		{ opt_size, "size=%2s" },
		{ opt_err, nullptr },
	};
	token_piece args[MAX_OPT_ARGS];
	char mode[] = "mode=0755", uid[] = "uid=", size[] = "size=abc";
	KT_EXPECT_EQ(t, match_token(mode, tokens, args), (int)opt_mode);
	char piece[8];
	KT_EXPECT_EQ(t, match_strlcpy(piece, &args[0], sizeof(piece)), 4u);
	KT_EXPECT_STREQ(t, piece, "0755");
	KT_EXPECT_EQ(t, match_token(uid, tokens, args), (int)opt_err);
	KT_EXPECT_EQ(t, match_token(size, tokens, args), (int)opt_err);
	KT_EXPECT(t, match_wildcard("a*c", "abbbc"));

	KT_EXPECT(t, glob_match("a*c", "abbbc"));
	KT_EXPECT(t, !glob_match("[!a]*", "abc"));
	KT_EXPECT(t, glob_match("[ab", "[ab"));
	KT_EXPECT(t, glob_match("\\*", "*"));
	KT_EXPECT(t, glob_match("[\x80-\xff]x", "\xe9x"));
	KT_EXPECT(t, !glob_match("[!\x80-\xff]", "\xe9"));

	u8 mac[6] = {};
	KT_EXPECT(t, mac_pton("AA:bb:CC:dd:EE:ff", mac));
	KT_EXPECT_EQ(t, mac[0], 0xaa);
	KT_EXPECT_EQ(t, mac[5], 0xff);
	KT_EXPECT(t, !mac_pton("00:11:22:33:44:5", mac));
	KT_EXPECT_EQ(t, mac[5], 0xff);
}
