/*
 * Number parsing: the strict parsers' accept/reject rules and ranges, the
 * lenient parsers against the C library's strtoull on inputs both read
 * alike, and formatted input against the C library's sscanf.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {
int libc_vsscanf(const char *buf, const char *fmt, va_list ap) { return vsscanf(buf, fmt, ap); }
} // namespace

#include "host_rename.h"
#include <vexor/kernel.h>
#include <vexor/errno.h>

#undef sscanf
#undef vsscanf
#undef snprintf
#undef strchr

namespace {

template <typename T>
struct parse_case {
	const char *text;
	unsigned int base;
	int err;
	T value;
};

TEST(kstrtox, strict_unsigned_rules)
{
	const parse_case<unsigned long long> cases[] = {
		{"42", 10, 0, 42},
		{"42\n", 10, 0, 42},
		{"42\n\n", 10, -EINVAL, 0},
		{"42 ", 10, -EINVAL, 0},
		{" 42", 10, -EINVAL, 0},
		{"", 10, -EINVAL, 0},
		{"\n", 10, -EINVAL, 0},
		{"+42", 10, 0, 42},
		{"++42", 10, -EINVAL, 0},
		{"-1", 10, -EINVAL, 0},
		{"0x1f", 0, 0, 31},
		{"0X1F", 0, 0, 31},
		{"017", 0, 0, 15},
		{"0", 0, 0, 0},
		{"0x", 0, -EINVAL, 0},
		{"08", 0, -EINVAL, 0},
		{"0x1f", 16, 0, 31},
		{"1f", 16, 0, 31},
		{"0x", 16, -EINVAL, 0},
		{"777", 8, 0, 511},
		{"101", 2, 0, 5},
		{"18446744073709551615", 10, 0, 18446744073709551615ull},
		{"18446744073709551616", 10, -ERANGE, 0},
		{"99999999999999999999999", 10, -ERANGE, 0},
		{"0xffffffffffffffff", 0, 0, 18446744073709551615ull},
		{"0x10000000000000000", 0, -ERANGE, 0},
		{"1777777777777777777777", 8, 0, 18446744073709551615ull},
		{"2000000000000000000000", 8, -ERANGE, 0},
		{"00000000000000000000000000042", 10, 0, 42},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		unsigned long long v = 12345;
		EXPECT_EQ(kstrtoull(c.text, c.base, &v), c.err);
		EXPECT_EQ(v, c.err ? 12345ull : c.value);
	}
}

TEST(kstrtox, strict_signed_and_narrow_ranges)
{
	const parse_case<long long> ll[] = {
		{"-9223372036854775808", 10, 0, INT64_MIN},
		{"-9223372036854775809", 10, -ERANGE, 0},
		{"9223372036854775807", 10, 0, INT64_MAX},
		{"9223372036854775808", 10, -ERANGE, 0},
		{"-0", 10, -ERANGE, 0},
		{"-+5", 10, -EINVAL, 0},
		{"+-5", 10, -EINVAL, 0},
		{"-", 10, -EINVAL, 0},
		{"-0x10", 0, 0, -16},
		{"-5\n", 10, 0, -5},
	};
	for (const auto &c : ll) {
		SCOPED_TRACE(c.text);
		long long v = 77;
		EXPECT_EQ(kstrtoll(c.text, c.base, &v), c.err);
		EXPECT_EQ(v, c.err ? 77 : c.value);
	}

	int i = 0;
	EXPECT_EQ(kstrtoint("-2147483648", 10, &i), 0);
	EXPECT_EQ(i, INT32_MIN);
	EXPECT_EQ(kstrtoint("2147483648", 10, &i), -ERANGE);
	EXPECT_EQ(kstrtoint("2147483647", 10, &i), 0);
	EXPECT_EQ(i, INT32_MAX);

	unsigned int u = 0;
	EXPECT_EQ(kstrtouint("4294967295", 10, &u), 0);
	EXPECT_EQ(u, 4294967295u);
	EXPECT_EQ(kstrtouint("4294967296", 10, &u), -ERANGE);
	EXPECT_EQ(kstrtouint("-1", 10, &u), -EINVAL);

	unsigned long ul = 0;
	EXPECT_EQ(_kstrtoul("4294967296", 10, &ul), -ERANGE);
	long l = 0;
	EXPECT_EQ(_kstrtol("-2147483649", 10, &l), -ERANGE);
	EXPECT_EQ(_kstrtol("-2147483648", 10, &l), 0);
	EXPECT_EQ(l, -2147483648l);

	u16 u16v = 0;
	s16 s16v = 0;
	u8 u8v = 0;
	s8 s8v = 0;
	EXPECT_EQ(kstrtou16("65535", 10, &u16v), 0);
	EXPECT_EQ(u16v, 65535);
	EXPECT_EQ(kstrtou16("65536", 10, &u16v), -ERANGE);
	EXPECT_EQ(kstrtos16("-32768", 10, &s16v), 0);
	EXPECT_EQ(s16v, -32768);
	EXPECT_EQ(kstrtos16("32768", 10, &s16v), -ERANGE);
	EXPECT_EQ(kstrtou8("255", 10, &u8v), 0);
	EXPECT_EQ(u8v, 255);
	EXPECT_EQ(kstrtou8("256", 10, &u8v), -ERANGE);
	EXPECT_EQ(u8v, 255);
	EXPECT_EQ(kstrtos8("-129", 10, &s8v), -ERANGE);
	EXPECT_EQ(kstrtos8("-128", 10, &s8v), 0);
	EXPECT_EQ(s8v, -128);
}

/* Every 64-bit value survives a round trip, and one digit more overflows. */
TEST(kstrtox, strict_round_trip_and_overflow_sweep)
{
	std::mt19937_64 rng(2102);
	for (int i = 0; i < 20000; i++) {
		const unsigned long long v = rng() >> (rng() % 64);
		const unsigned int base = (unsigned int[]){8, 10, 16}[i % 3];
		char text[32];
		snprintf(text, sizeof(text), base == 8 ? "%llo" : base == 10 ? "%llu" : "%llx", v);
		unsigned long long got = 0;
		ASSERT_EQ(kstrtoull(text, base, &got), 0) << text;
		ASSERT_EQ(got, v);
		/* Appending a digit overflows exactly when the true value passes 2^64 - 1. */
		std::string longer = std::string(text) + "7";
		const unsigned __int128 big = (unsigned __int128)v * base + 7;
		const int want = big > UINT64_MAX ? -ERANGE : 0;
		ASSERT_EQ(kstrtoull(longer.c_str(), base, &got), want) << longer;
	}
}

TEST(kstrtox, lenient_parsers_match_strtoull)
{
	const char *texts[] = {"12abc", "0x1A", "0X", "0x", "0", "017", "019", "z", "",
			       "18446744073709551615", "ffffffffffffffffff", "-5", "0x0x1",
			       "777777", "1234567890123"};
	for (const char *t : texts) {
		for (unsigned int base : {0u, 8u, 10u, 16u}) {
			SCOPED_TRACE(testing::Message() << '"' << t << "\" base " << base);
			if (t[0] == '-')
				continue;
			char *kend, *cend;
			errno = 0;
			const unsigned long long want = strtoull(t, &cend, (int)base);
			const bool overflowed = errno == ERANGE;
			const unsigned long long got = simple_strtoull(t, &kend, base);
			/* The C library clamps an overflow; the kernel's value wraps. */
			if (!overflowed) {
				EXPECT_EQ(got, want);
			}
			/* "0x" without digits: C backs up to the '0', the kernel stays past "0x" for base 16. */
			if (!(base == 16 && t[0] == '0' && (t[1] | 0x20) == 'x' && !(t[2] && strchr("0123456789abcdefABCDEF", t[2])))) {
				EXPECT_EQ(kend - t, cend - t);
			}
		}
	}
	char *end;
	EXPECT_EQ(simple_strtoul("12abc", &end, 10), 12ul);
	EXPECT_STREQ(end, "abc");
	EXPECT_EQ(simple_strtoul("12abc", &end, 16), 0x12abcul);
	EXPECT_EQ(simple_strtoul("0x", &end, 16), 0ul);
	EXPECT_STREQ(end, "");
	EXPECT_EQ(simple_strtoll("-0x10", &end, 0), -16);
	EXPECT_EQ(simple_strtol("-42z", &end, 10), -42);
	EXPECT_STREQ(end, "z");
	EXPECT_EQ(simple_strtol("+42", &end, 10), 0);
	EXPECT_STREQ(end, "+42");
	EXPECT_EQ(simple_strtoull(" 5", &end, 10), 0ull);
	EXPECT_STREQ(end, " 5");
	EXPECT_EQ(simple_strtoull("99999999999999999999", nullptr, 10),
		  (unsigned long long)((unsigned __int128)9999999999ull * 10000000000ull + 9999999999ull));
}

int libc_sscanf(const char *buf, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const int n = libc_vsscanf(buf, fmt, ap);
	va_end(ap);
	return n;
}

TEST(vsscanf, shared_subset_matches_c_library)
{
	struct {
		const char *text, *fmt;
	} const cases[] = {
		{"12 34", "%d %d"},
		{"1234", "%1d%d"},
		{"  -17,0x2a", "%d,%x"},
		{"777 0x1A 017 -9", "%o %i %i %i"},
		{"abc", "%d"},
		{"5", "%d%d"},
		{"12345678", "%3u%2u%u"},
		{"ff", "%x%x"},
		{"x=9", "x=%d"},
		{"x=9", "y=%d"},
		{"4294967295 -1", "%u %d"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << '"' << c.text << "\" with \"" << c.fmt << '"');
		int k[4] = {-1, -1, -1, -1}, l[4] = {-1, -1, -1, -1};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat"
		const int kn = vx_sscanf(c.text, c.fmt, &k[0], &k[1], &k[2], &k[3]);
		const int ln = libc_sscanf(c.text, c.fmt, &l[0], &l[1], &l[2], &l[3]);
#pragma GCC diagnostic pop
		EXPECT_EQ(kn, ln);
		for (int i = 0; i < 4; i++)
			EXPECT_EQ(k[i], l[i]) << "field " << i;
	}
}

TEST(vsscanf, strings_characters_counts_and_sizes)
{
	char s1[16] = {}, s2[16] = {}, c3[4] = {};
	int n1 = -1, n2 = -1, v = 0;
	EXPECT_EQ(vx_sscanf("  hello world", "%s %3s%n", s1, s2, &n1), 2);
	EXPECT_STREQ(s1, "hello");
	EXPECT_STREQ(s2, "wor");
	EXPECT_EQ(n1, 11);

	EXPECT_EQ(vx_sscanf("5", "%d%n", &v, &n2), 1);
	EXPECT_EQ(v, 5);
	EXPECT_EQ(n2, 1);

	EXPECT_EQ(vx_sscanf("abcd", "%3c", c3), 1);
	EXPECT_EQ(std::string(c3, 3), "abc");
	EXPECT_EQ(c3[3], '\0');

	unsigned char hh = 0;
	short h = 0;
	long long ll = 0;
	unsigned long long ull = 0;
	size_t z = 0;
	EXPECT_EQ(vx_sscanf("300 -2 -9223372036854775808 18446744073709551615 77",
			    "%hhu %hd %lld %llu %zu", &hh, &h, &ll, &ull, &z), 5);
	EXPECT_EQ(hh, 44);
	EXPECT_EQ(h, -2);
	EXPECT_EQ(ll, INT64_MIN);
	EXPECT_EQ(ull, UINT64_MAX);
	EXPECT_EQ(z, 77u);

	/* Suppressed fields, a literal percent and a zero width. */
	int a = 0, b = 0;
	EXPECT_EQ(vx_sscanf("skip 10% 20", "%*s %d%% %d", &a, &b), 2);
	EXPECT_EQ(a, 10);
	EXPECT_EQ(b, 20);
	EXPECT_EQ(vx_sscanf("10 20", "%0d", &a), 0);
	EXPECT_EQ(vx_sscanf("", "%n", &a), 0);
	EXPECT_EQ(a, 0);
	EXPECT_EQ(vx_sscanf("12", "%i", &a), 1);
	EXPECT_EQ(vx_sscanf("0x1A", "%i", &a), 1);
	EXPECT_EQ(a, 26);
	EXPECT_EQ(vx_sscanf("0x1A", "%3i", &a), 1);
	EXPECT_EQ(a, 1);
}

} // namespace
