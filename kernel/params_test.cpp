/*
 * Tests of the parameter parser and the standard parameter types: the
 * word grammar (quotes, "-" as "_", a bare "--"), bare booleans, failures
 * that keep earlier words, arrays that overflow, strings that do not fit.
 */
#include <vexor/ktest.h>
#include <vexor/moduleparam.h>
#include <vexor/string.h>
#include <vexor/errno.h>
#include <vexor/panic.h>

namespace {

int pa, pb, foo_bar;
char *px;
int py;
bool enable, locked_on, inv;
int bint_v;
int arr[4];
unsigned int arr_n;
char fixed[6];
unsigned long long big;
unsigned char byte_v;

const param_string fixed_str = { .maxlen = sizeof(fixed), .string = fixed };
const param_array arr_desc = {
	.max = 4, .elemsize = sizeof(int), .num = &arr_n, .ops = &param_ops_int, .elem = arr };

#define P(n, o, var) { .name = n, .mod = nullptr, .ops = &o, .perm = 0644, .level = -1, .flags = 0, .arg = (void *)(var) }
const kernel_param params[] = {
	P("a", param_ops_int, &pa),
	P("b", param_ops_int, &pb),
	P("foo_bar", param_ops_int, &foo_bar),
	P("x", param_ops_charp, &px),
	P("y", param_ops_int, &py),
	P("enable", param_ops_bool, &enable),
	P("locked_on", param_ops_bool_enable_only, &locked_on),
	P("inv", param_ops_invbool, &inv),
	P("bint", param_ops_bint, &bint_v),
	P("arr", param_array_ops, &arr_desc),
	P("fixed", param_ops_string, &fixed_str),
	P("big", param_ops_ullong, &big),
	P("byte", param_ops_byte, &byte_v),
	{ .name = "lvl", .mod = nullptr, .ops = &param_ops_int, .perm = 0, .level = 3, .flags = 0, .arg = &pb },
	{ .name = "danger", .mod = nullptr, .ops = &param_ops_int, .perm = 0644, .level = -1,
	  .flags = KERNEL_PARAM_FL_UNSAFE, .arg = &py },
};

char line[256];

char *parse(const char *s)
{
	strlcpy(line, s, sizeof(line));
	return parse_args("test", line, params, ARRAY_SIZE(params), -1, -1, nullptr, nullptr);
}

int unknown_calls;
int count_unknown(char *param, char *val, const char *, void *)
{
	unknown_calls++;
	return strcmp(param, "known_elsewhere") == 0 ? 0 : -ENOENT;
}

} // namespace

KTEST(params, word_grammar, KTEST_STAGE_EARLY)
{
	pa = pb = 0;
	char *r = parse("a=1 b");
	KT_EXPECT(t, IS_ERR(r) && PTR_ERR(r) == -EINVAL);
	KT_EXPECT_EQ(t, pa, 1);

	KT_EXPECT(t, parse("  foo-bar=3  ") == nullptr);
	KT_EXPECT_EQ(t, foo_bar, 3);

	KT_EXPECT(t, parse("x=\"hello world\" y=2") == nullptr);
	KT_EXPECT_STREQ(t, px, "hello world");
	KT_EXPECT_EQ(t, py, 2);
	KT_EXPECT(t, parse("\"x=quoted whole\"") == nullptr);
	KT_EXPECT_STREQ(t, px, "quoted whole");

	r = parse("a=5 -- b=2 rest");
	KT_EXPECT(t, r && !IS_ERR(r));
	if (r && !IS_ERR(r))
		KT_EXPECT_STREQ(t, r, "b=2 rest");
	KT_EXPECT_EQ(t, pa, 5);

	r = parse("nosuch=1");
	KT_EXPECT(t, IS_ERR(r) && PTR_ERR(r) == -ENOENT);
	strlcpy(line, "known_elsewhere=1 a=7", sizeof(line));
	unknown_calls = 0;
	KT_EXPECT(t, parse_args("test", line, params, ARRAY_SIZE(params), -1, -1, nullptr, count_unknown) == nullptr);
	KT_EXPECT_EQ(t, unknown_calls, 1);
	KT_EXPECT_EQ(t, pa, 7);

	/* A parameter of another level is skipped silently. */
	pb = 0;
	KT_EXPECT(t, parse("lvl=9") == nullptr);
	KT_EXPECT_EQ(t, pb, 0);

	KT_EXPECT(t, parameq("foo-bar", "foo_bar"));
	KT_EXPECT(t, !parameq("foo", "foo_bar"));
	KT_EXPECT(t, parameqn("a-b=", "a_bc", 3));
}

KTEST(params, booleans, KTEST_STAGE_EARLY)
{
	static const struct { const char *text; long err; bool want; } cases[] = {
		{ "enable", 0, true }, { "enable=n", 0, false }, { "enable=yes", 0, true },
		{ "enable=0", 0, false }, { "enable=Y", 0, true }, { "enable=2", -EINVAL, true },
	};
	for (const auto &c : cases) {
		char *r = parse(c.text);
		KT_EXPECT_EQ(t, r ? PTR_ERR(r) : 0, c.err);
		KT_EXPECT_EQ(t, enable, c.want);
	}

	locked_on = false;
	KT_EXPECT(t, parse("locked_on=0 locked_on") == nullptr);
	KT_EXPECT(t, locked_on);
	char *r = parse("locked_on=0");
	KT_EXPECT(t, IS_ERR(r) && PTR_ERR(r) == -EROFS);
	KT_EXPECT(t, locked_on);

	KT_EXPECT(t, parse("inv=1 bint") == nullptr);
	KT_EXPECT(t, !inv);
	KT_EXPECT_EQ(t, bint_v, 1);
	/* invbool takes no bare name. */
	r = parse("inv");
	KT_EXPECT(t, IS_ERR(r) && PTR_ERR(r) == -EINVAL);

	char buf[8];
	KT_EXPECT_EQ(t, param_ops_invbool.get(buf, &params[7]), 1);
	KT_EXPECT_STREQ(t, buf, "Y");
	KT_EXPECT_EQ(t, param_ops_bool.get(buf, &params[6]), 1);
	KT_EXPECT_STREQ(t, buf, "Y");
}

KTEST(params, numbers_arrays_strings, KTEST_STAGE_EARLY)
{
	KT_EXPECT(t, parse("big=0x100000000 byte=010") == nullptr);
	KT_EXPECT_EQ(t, big, 0x100000000ull);
	KT_EXPECT_EQ(t, byte_v, 8);
	char *r = parse("byte=256");
	KT_EXPECT(t, IS_ERR(r) && PTR_ERR(r) == -ERANGE);
	r = parse("a=12x");
	KT_EXPECT(t, IS_ERR(r) && PTR_ERR(r) == -EINVAL);

	KT_EXPECT(t, parse("arr=1,2,3") == nullptr);
	KT_EXPECT_EQ(t, arr_n, 3u);
	KT_EXPECT_EQ(t, arr[2], 3);
	static char page[4096];
	kernel_param_lock(nullptr);
	int n = param_array_ops.get(page, &params[9]);
	kernel_param_unlock(nullptr);
	KT_EXPECT_EQ(t, n, 5);
	KT_EXPECT_STREQ(t, page, "1,2,3");

	/* Five values for four places: four are set, then the parse fails. */
	r = parse("arr=5,6,7,8,9");
	KT_EXPECT(t, IS_ERR(r) && PTR_ERR(r) == -EINVAL);
	KT_EXPECT_EQ(t, arr_n, 4u);
	KT_EXPECT_EQ(t, arr[3], 8);
	/* An empty value is one empty element, which an integer refuses. */
	r = parse("arr=");
	KT_EXPECT(t, IS_ERR(r) && PTR_ERR(r) == -EINVAL);
	KT_EXPECT_EQ(t, arr_n, 0u);
	r = parse("arr=1,x");
	KT_EXPECT(t, IS_ERR(r) && PTR_ERR(r) == -EINVAL);

	KT_EXPECT(t, parse("fixed=abcde") == nullptr);
	KT_EXPECT_STREQ(t, fixed, "abcde");
	r = parse("fixed=abcdef");
	KT_EXPECT(t, IS_ERR(r) && PTR_ERR(r) == -ENOSPC);
	KT_EXPECT_STREQ(t, fixed, "abcde");
	KT_EXPECT_EQ(t, param_ops_string.get(page, &params[10]), 5);
	KT_EXPECT_STREQ(t, page, "abcde");

	pa = 10;
	KT_EXPECT_EQ(t, param_ops_int.get(page, &params[0]), 2);
	KT_EXPECT_STREQ(t, page, "10");
}

/* Setting an unsafe parameter still sets it, and taints the kernel. */
KTEST(params, unsafe_parameter_taints, KTEST_STAGE_EARLY)
{
	const u32 saved = tainted_mask;
	tainted_mask &= ~(1u << TAINT_UNSAFE_PARAM);
	KT_EXPECT(t, parse("y=1") == nullptr);
	KT_EXPECT(t, !test_taint(TAINT_UNSAFE_PARAM));
	KT_EXPECT(t, parse("danger=7") == nullptr);
	KT_EXPECT_EQ(t, py, 7);
	KT_EXPECT(t, test_taint(TAINT_UNSAFE_PARAM));
	tainted_mask = saved;
}
