/*
 * The formatting engine against the C library's snprintf on the subset
 * both define alike (every buffer size, and a seeded random sweep of
 * flags, widths, precisions and qualifiers), and against fixed texts for
 * the kernel's own conversions and its deliberate differences.
 */
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

std::string libc_format(const char *fmt, va_list ap)
{
	va_list aq;
	va_copy(aq, ap);
	const int n = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	std::string s((size_t)n + 1, '\0');
	vsnprintf(s.data(), s.size(), fmt, ap);
	s.resize((size_t)n);
	return s;
}

} // namespace

#include "host_rename.h"
#include <vexor/kernel.h>
#include <vexor/ioport.h>
#include <vexor/string_helpers.h>

extern enum kptr_context host_kptr_context;

/* The test itself uses the C library's versions of these. */
#undef memcpy
#undef memset
#undef strchr
#undef strcmp
#undef snprintf
#undef vsnprintf
#undef sprintf
#undef vsprintf

/* The symbol table, stood in for by texts that show which form was asked for. */
extern "C" int sprint_symbol(char *buffer, unsigned long address)
{
	return sprintf(buffer, "sym+%#lx/0x40", address & 0xff);
}
extern "C" int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return sprintf(buffer, "sym");
}
extern "C" int sprint_backtrace(char *buffer, unsigned long address)
{
	return sprintf(buffer, "sym+%#lx/0x40", (address - 1) & 0xff);
}

namespace {

/* The kernel's text for fmt, measured first as every caller may. */
std::string kfmt(const char *fmt, ...)
{
	va_list ap, aq;
	va_start(ap, fmt);
	va_copy(aq, ap);
	const int n = vx_vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	std::string s((size_t)n + 1, '\x7f');
	const int m = vx_vsnprintf(s.data(), s.size(), fmt, ap);
	va_end(ap);
	EXPECT_EQ(n, m);
	EXPECT_EQ(s[(size_t)n], '\0');
	s.resize((size_t)n);
	return s;
}

/*
 * Formats with both engines into every buffer size from 0 to the length
 * plus 2, with guard bytes behind, and checks text, termination and the
 * returned length.
 */
__attribute__((format(printf, 1, 2))) void same_as_libc(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const std::string want = libc_format(fmt, ap);
	va_end(ap);

	for (size_t size = 0; size <= want.size() + 2; size++) {
		char buf[512];
		ASSERT_LT(size + 8, sizeof(buf));
		memset(buf, 0x55, sizeof(buf));
		va_start(ap, fmt);
		const int n = vx_vsnprintf(size ? buf : nullptr, size, fmt, ap);
		va_end(ap);
		SCOPED_TRACE(testing::Message() << "format \"" << fmt << "\" size " << size);
		ASSERT_EQ(n, (int)want.size());
		if (size) {
			const size_t stored = std::min(size - 1, want.size());
			EXPECT_EQ(std::string(buf, stored), want.substr(0, stored));
			EXPECT_EQ(buf[stored], '\0');
		}
		for (size_t i = size; i < size + 8; i++)
			ASSERT_EQ((unsigned char)buf[i], 0x55) << "write past the buffer at " << i;
	}
}

TEST(vsprintf, standard_conversions_match_c_library_at_every_size)
{
	same_as_libc("plain text");
	same_as_libc("%d %i %u", -12345, 678, 4000000000u);
	same_as_libc("[%5d|%-5d|%05d|%+d|% d|%+05d]", 42, 42, -42, 0, 7, -3);
	same_as_libc("[%x|%X|%#x|%#X|%o|%#o|%08x|%-#10x]", 255u, 255u, 255u, 255u, 8u, 8u, 0xabcu, 0x1fu);
	same_as_libc("[%.3d|%.5u|%10.4d|%-10.4x]", 7, 42u, -5, 0xbu);
	same_as_libc("[%*d|%-*d|%*d|%.*d]", 6, 1, 6, 2, -6, 3, 4, 5);
	same_as_libc("[%hhu|%hhd|%hu|%hd]", 0x1ff, 0xff, 0x1ffff, 0xffff);
	same_as_libc("[%ld|%lu|%lx]", -9000000000000000000l, 18000000000000000000ul, 0xdeadbeefl);
	same_as_libc("[%lld|%llu|%llx|%llo]", (long long)INT64_MIN, (unsigned long long)UINT64_MAX,
		     0x123456789abcdefull, 01777ull);
	same_as_libc("[%zu|%zd|%zx|%td]", (size_t)123456, (ssize_t)-99, (size_t)0xfff, (ptrdiff_t)-5);
	same_as_libc("[%c|%3c|%-3c|%%]", 'a', 'b', 'c');
	same_as_libc("[%s|%5s|%-5s|%.2s|%7.3s|%-7.3s|%.*s|%s]", "ab", "ab", "cd", "xyz", "hello",
		     "hello", 3, "abcdef", "");
	same_as_libc("%s and %s", "one", "two");
}

TEST(vsprintf, decimal_converter_agrees_across_its_range_boundaries)
{
	/* put_dec_trunc8, the four-digit groups and the leading-zero trim all meet here. */
	for (unsigned long long base = 1; base != 0 && base <= 10000000000000000000ull; base *= 10) {
		for (long long d = -2; d <= 2; d++) {
			const unsigned long long v = base + (unsigned long long)d;
			same_as_libc("%llu", v);
		}
	}
	for (int shift = 0; shift < 64; shift++) {
		const unsigned long long v = 1ull << shift;
		same_as_libc("%llu %llu %lld", v, v - 1, (long long)(0 - v));
	}
	std::mt19937_64 rng(2101);
	for (int i = 0; i < 20000; i++) {
		const unsigned long long v = rng() >> (rng() % 64);
		char want[32];
		snprintf(want, sizeof(want), "%llu", v);
		ASSERT_EQ(kfmt("%llu", v), want);
	}
}

/* A seeded sweep over every combination of flags, width, precision and qualifier. */
TEST(vsprintf, random_integer_formats_match_c_library)
{
	std::mt19937_64 rng(4632);
	const char *flag_sets[] = {"", "-", "+", " ", "#", "0", "-+", "+0", " 0", "#0", "-#", "+ "};
	const char convs[] = {'d', 'i', 'u', 'x', 'X', 'o'};
	const char *quals[] = {"hh", "h", "", "l", "ll", "z"};

	for (int i = 0; i < 6000; i++) {
		const char conv = convs[rng() % 6];
		const char *qual = quals[rng() % 6];
		const char *flags = flag_sets[rng() % 12];
		std::string fmt = "<%";
		fmt += flags;
		if (rng() % 2)
			fmt += std::to_string(rng() % 25);
		bool has_prec = rng() % 3 == 0;
		if (has_prec)
			fmt += "." + std::to_string(1 + rng() % 20);
		/* The kernel keeps '0' padding under a precision; C drops it. */
		if (has_prec && strchr(flags, '0'))
			continue;
		/* C counts the octal '#' zero into the precision; the kernel puts it in front. */
		if (has_prec && conv == 'o' && strchr(flags, '#'))
			continue;
		fmt += qual;
		fmt += conv;
		fmt += ">";
		unsigned long long v = rng() >> (rng() % 64);
		/* A zero differs under '#' for x (0x0) and is the same otherwise. */
		if (v == 0 && strchr(flags, '#'))
			v = 1;
		SCOPED_TRACE(fmt);
		const char *f = fmt.c_str();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
		if (!strcmp(qual, "ll"))
			same_as_libc(f, v);
		else if (!strcmp(qual, "l"))
			same_as_libc(f, (unsigned long)v);
		else if (!strcmp(qual, "z"))
			same_as_libc(f, (size_t)v);
		else
			same_as_libc(f, (unsigned int)v);
#pragma GCC diagnostic pop
	}
}

struct fixed_case {
	std::string got;
	const char *want;
};

TEST(vsprintf, kernel_rules_where_c_differs)
{
	const fixed_case cases[] = {
		{kfmt("%#x", 0u), "0x0"},
		{kfmt("%#o|%#o", 8u, 0u), "010|0"},
		{kfmt("%.0d", 0), "0"},
		{kfmt("%08d|%-08d|", -12, -12), "-0000012|-12     |"},
		{kfmt("%08.3d", 7), "00000007"},
		{kfmt("%*d|", -4, 7), "7   |"},
		{kfmt("%.*d|", -4, 7), "7|"},
		{kfmt("%s", (char *)nullptr), "(null)"},
		{kfmt("%.3s", (char *)nullptr), "(nu"},
		{kfmt("%s", (char *)100), "(null)"},
		/* "%.s" has no limit; a negative "*" precision is 0, not absent as in C. */
		{kfmt("%.s|%.*s|", "abc", -1, "abc"), "abc||"},
		{kfmt("%hhn|%ll", 1), "%n|%"},
		{kfmt("%n|%y|%5y|%-#5.3y", 1, 2), "%n|%y|%y|%y"},
		{kfmt("100%"), "100%"},
		{kfmt("%5%"), "%"},
		/* Widths and precisions are 16-bit: 40000 wraps negative and pads nothing. */
		{kfmt("[%40000d]", 7), "[7]"},
		{kfmt("[%.40000d]", 7), "[7]"},
		{kfmt("[%+u|% x]", 5u, 5u), "[5|5]"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want);
}

TEST(vsprintf, truncation_and_returned_lengths)
{
	char buf[8];

	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(vx_snprintf(buf, 4, "%s", "hello"), 5);
	EXPECT_STREQ(buf, "hel");
	EXPECT_EQ(buf[4], 'x');
	EXPECT_EQ(scnprintf(buf, 4, "%s", "hello"), 3);
	EXPECT_EQ(scnprintf(buf, 8, "%s", "hello"), 5);
	EXPECT_EQ(scnprintf(buf, 0, "%s", "hello"), 0);
	EXPECT_EQ(scnprintf(buf, 6, "%s", "hello"), 5);
	EXPECT_EQ(scnprintf(buf, 5, "%s", "hello"), 4);

	/* Size 0 measures and writes nothing, not even the NUL. */
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(vx_snprintf(buf, 0, "%d-%s", 123, "abc"), 7);
	EXPECT_EQ(buf[0], 'x');
	EXPECT_EQ(vx_snprintf(nullptr, 0, "%p", (void *)buf), (int)(2 * sizeof(void *)));

	/* Sizes beyond INT_MAX are refused without touching the buffer. */
	EXPECT_EQ(vx_snprintf(buf, (size_t)INT_MAX + 1, "abc"), 0);
	EXPECT_EQ(buf[0], 'x');
	EXPECT_EQ(vx_sprintf(buf, "%d", 1234567), 7);
	EXPECT_STREQ(buf, "1234567");
}

TEST(vsprintf, num_to_str_fits_or_writes_nothing)
{
	char buf[24];
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(num_to_str(buf, 4, 12345), 0);
	EXPECT_EQ(buf[0], 'x');
	EXPECT_EQ(num_to_str(buf, 5, 12345), 5);
	EXPECT_EQ(std::string(buf, 6), "12345x");
	EXPECT_EQ(num_to_str(buf, 1, 7), 1);
	EXPECT_EQ(buf[0], '7');
	EXPECT_EQ(num_to_str(buf, 20, 18446744073709551615ull), 20);
	EXPECT_EQ(std::string(buf, 20), "18446744073709551615");
}

std::string hexptr(const void *p, bool alt)
{
	char want[32];
	snprintf(want, sizeof(want), alt ? "0x%0*llx" : "%0*llx", (int)(2 * sizeof(void *)),
		 (unsigned long long)(uintptr_t)p);
	return want;
}

TEST(vsprintf, plain_pointers_and_restricted_pointers)
{
	void *p = (void *)(uintptr_t)0x1234abcd;
	EXPECT_EQ(kfmt("%p", p), hexptr(p, false));
	EXPECT_EQ(kfmt("%#p", p), hexptr(p, true));
	EXPECT_EQ(kfmt("%p", nullptr), std::string(2 * sizeof(void *) - 6, ' ') + "(null)");
	EXPECT_EQ(kfmt("%-10p|", nullptr), "(null)    |");
	EXPECT_EQ(kfmt("%pZzz|", p), hexptr(p, false) + "|");

	const std::string zeros(2 * sizeof(void *), '0');
	const std::string plain = hexptr(p, false);
	const std::string err = std::string(2 * sizeof(void *) - 8, ' ') + "pK-error";
	struct {
		int level;
		kptr_context ctx;
		std::string shown;
	} const cases[] = {
		{0, KPTR_CONTEXT_ATOMIC, plain},
		{0, KPTR_CONTEXT_UNPRIVILEGED, plain},
		{1, KPTR_CONTEXT_PRIVILEGED, plain},
		{1, KPTR_CONTEXT_UNPRIVILEGED, zeros},
		{1, KPTR_CONTEXT_ATOMIC, err},
		{2, KPTR_CONTEXT_PRIVILEGED, zeros},
		{2, KPTR_CONTEXT_ATOMIC, err},
	};
	for (const auto &c : cases) {
		kptr_restrict = c.level;
		host_kptr_context = c.ctx;
		SCOPED_TRACE(testing::Message() << "level " << c.level << " context " << c.ctx);
		EXPECT_EQ(kfmt("%pK", p), c.shown);
		if (c.ctx != KPTR_CONTEXT_ATOMIC) {
			EXPECT_EQ(kfmt("%pK", nullptr), zeros);
		}
	}
	kptr_restrict = 1;
	host_kptr_context = KPTR_CONTEXT_ATOMIC;
	EXPECT_EQ(kfmt("%-10pK|", p), "pK-error  |");
	kptr_restrict = 0;
	host_kptr_context = KPTR_CONTEXT_UNPRIVILEGED;
}

TEST(vsprintf, network_addresses)
{
	const unsigned char ip4[4] = {192, 168, 0, 1};
	const unsigned char mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	const fixed_case cases[] = {
		{kfmt("%pI4|%pi4|%pI4h|%pI4n", ip4, ip4, ip4, ip4),
		 "192.168.0.1|192.168.000.001|1.0.168.192|192.168.0.1"},
		{kfmt("[%16pI4]", ip4), "[     192.168.0.1]"},
		{kfmt("%pM|%pMR|%pm|%pMF|%pmR", mac, mac, mac, mac, mac),
		 "00:11:22:33:44:55|55:44:33:22:11:00|001122334455|00-11-22-33-44-55|554433221100"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want);

	struct {
		unsigned char addr[16];
		const char *full, *compressed;
	} const v6[] = {
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
		 "0000:0000:0000:0000:0000:0000:0000:0001", "::1"},
		{{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
		 "2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4},
		 "0000:0000:0000:0000:0000:ffff:0102:0304", "::ffff:1.2.3.4"},
		{{0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
		 "0001:0000:0002:0000:0000:0000:0000:0000", "1:0:2::"},
		{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x5e, 0xfe, 10, 0, 0, 1},
		 "fe80:0000:0000:0000:0200:5efe:0a00:0001", "fe80::200:5efe:10.0.0.1"},
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
		 "0000:0000:0000:0000:0000:0000:0000:0000", "::"},
		{{0x12, 0x34, 0xab, 0xcd, 0, 0, 0x56, 0x78, 0, 0, 0, 0, 0x9a, 0xbc, 0, 0},
		 "1234:abcd:0000:5678:0000:0000:9abc:0000", "1234:abcd:0:5678::9abc:0"},
	};
	for (const auto &c : v6) {
		EXPECT_EQ(kfmt("%pI6", c.addr), c.full);
		EXPECT_EQ(kfmt("%pI6c", c.addr), c.compressed);
		std::string plain = c.full;
		plain.erase(std::remove(plain.begin(), plain.end(), ':'), plain.end());
		EXPECT_EQ(kfmt("%pi6", c.addr), plain);
	}
}

TEST(vsprintf, socket_addresses)
{
	unsigned char sin[16] = {};
	const uint16_t inet = 2, inet6 = 10;
	memcpy(sin, &inet, 2);
	sin[2] = 0x1f; sin[3] = 0x90;   /* port 8080 */
	sin[4] = 10; sin[5] = 0; sin[6] = 0; sin[7] = 1;
	EXPECT_EQ(kfmt("%pIS|%pISp|%piSp", sin, sin, sin), "10.0.0.1|10.0.0.1:8080|010.000.000.001:8080");

	unsigned char sin6[28] = {};
	memcpy(sin6, &inet6, 2);
	sin6[2] = 0x00; sin6[3] = 0x50;                      /* port 80 */
	sin6[4] = 0xf1; sin6[5] = 0x23; sin6[6] = 0x45; sin6[7] = 0x67; /* flow info */
	sin6[8] = 0xfe; sin6[9] = 0x80; sin6[23] = 1;
	const uint32_t scope = 3;
	memcpy(sin6 + 24, &scope, 4);
	EXPECT_EQ(kfmt("%pISc", sin6), "fe80::1");
	EXPECT_EQ(kfmt("%pISpc", sin6), "[fe80::1]:80");
	EXPECT_EQ(kfmt("%pISpfsc", sin6), "[fe80::1]:80/19088743%3");
	EXPECT_EQ(kfmt("%pIS", sin6), "fe80:0000:0000:0000:0000:0000:0000:0001");

	unsigned char bad[16] = {7};
	EXPECT_EQ(kfmt("%pIS", bad), "(invalid address)");
}

TEST(vsprintf, byte_buffers_bitmaps_and_uuids)
{
	const unsigned char bytes[3] = {1, 2, 3};
	unsigned char many[100];
	for (int i = 0; i < 100; i++)
		many[i] = (unsigned char)i;
	EXPECT_EQ(kfmt("%*ph|%*phN|%*phC|%*phD|%ph", 3, bytes, 3, bytes, 3, bytes, 3, bytes, bytes),
		  "01 02 03|010203|01:02:03|01-02-03|01");
	EXPECT_EQ(kfmt("[%*ph]", 0, bytes), "[]");
	EXPECT_EQ(kfmt("%*phN", 100, many).size(), 128u);
	EXPECT_EQ(kfmt("%*ph", 2, (void *)16), "(null)");

	unsigned long all[2] = {~0ul, ~0ul};
	unsigned long some[2] = {0x3af, 0};   /* bits 0-3, 5, 7-9 */
	unsigned long none[2] = {};
	EXPECT_EQ(kfmt("%*pb|%*pbl", 40, all, 40, some), "ff,ffffffff|0-3,5,7-9");
	EXPECT_EQ(kfmt("%*pb|%*pbl", 32, some, 10, some), "000003af|0-3,5,7-9");
	/* A "*" width of -3 is a left-aligned 3, so three bits. */
	EXPECT_EQ(kfmt("[%*pbl|%*pb|%*pb]", 64, none, 0, all, -3, all), "[||7]");
	EXPECT_EQ(kfmt("%*pb", 68, all), "f,ffffffff,ffffffff");
	EXPECT_EQ(kfmt("%*pbl", 70, all), "0-69");

	unsigned char uuid[16];
	for (int i = 0; i < 16; i++)
		uuid[i] = (unsigned char)i;
	EXPECT_EQ(kfmt("%pU|%pUb", uuid, uuid),
		  "00010203-0405-0607-0809-0a0b0c0d0e0f|00010203-0405-0607-0809-0a0b0c0d0e0f");
	EXPECT_EQ(kfmt("%pUL|%pUl|%pUB", uuid, uuid, uuid),
		  "03020100-0504-0706-0809-0A0B0C0D0E0F|03020100-0504-0706-0809-0a0b0c0d0e0f|"
		  "00010203-0405-0607-0809-0A0B0C0D0E0F");
}

TEST(vsprintf, resources)
{
	const struct resource mem = {0x10000000, 0x1000ffff, "regs", IORESOURCE_MEM | IORESOURCE_PREFETCH};
	const struct resource irq = {62, 62, "irq", IORESOURCE_IRQ};
	const struct resource io = {0x3f8, 0x3ff, "uart", IORESOURCE_IO};
	const struct resource bus = {0, 0x1f, "bus", IORESOURCE_BUS | IORESOURCE_WINDOW};
	const struct resource unset = {0x100, 0x1ff, "new", IORESOURCE_MEM | IORESOURCE_UNSET | IORESOURCE_DISABLED};
	const struct resource odd = {1, 2, "odd", 0x80000000ul};
	const fixed_case cases[] = {
		{kfmt("%pR", &mem), "[mem 0x10000000-0x1000ffff pref]"},
		{kfmt("%pr", &mem), "[mem 0x10000000-0x1000ffff flags 0x2200]"},
		{kfmt("%pR", &irq), "[irq 62]"},
		{kfmt("%pR", &io), "[io  0x03f8-0x03ff]"},
		{kfmt("%pR", &bus), "[bus 00-1f window]"},
		{kfmt("%pR", &unset), "[mem size 0x00000100 disabled]"},
		{kfmt("%pR", &odd), "[??? 0x00000001-0x00000002 flags 0x80000000]"},
		{kfmt("<%40pR>", &irq), "<                                [irq 62]>"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.got, c.want);
}

TEST(vsprintf, escaped_buffers_and_symbols_without_a_table)
{
	const char raw[] = {'a', '\n', (char)0x80, '\\', 0};
	/* No letter: every class, but printable bytes (the backslash too) pass. */
	EXPECT_EQ(kfmt("%*pE", 5, raw), "a\\n\\200\\\\0");
	EXPECT_EQ(kfmt("%*pEs", 2, raw), "a\\n");
	EXPECT_EQ(kfmt("%*pEo", 2, raw), "\\141\\012");
	EXPECT_EQ(kfmt("%*pEhp", 3, raw), "a\\x0a\\x80");
	EXPECT_EQ(kfmt("%*pEn", 5, raw), std::string("a\n\x80\\\\0", 6));
	EXPECT_EQ(kfmt("[%*pE]", 0, raw), "[]");
	EXPECT_EQ(kfmt("%pE", raw), "a");

	/* The symbol forms pick the lookup; R clears bit 0; letters after them are swallowed. */
	void *code = (void *)(uintptr_t)0x80001234;
	EXPECT_EQ(kfmt("%pS|%ps|%pF|%pf|%pSR|%pBx|", code, code, code, code, (void *)0x80001235, code),
		  "sym+0x34/0x40|sym|sym+0x34/0x40|sym|sym+0x34/0x40|sym+0x33/0x40|");
	EXPECT_EQ(kfmt("[%15pS|%-5ps|%.5pS]", code, code, code), "[  sym+0x34/0x40|sym  |sym+0]");
}

void nested(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void nested(std::string *out, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	struct va_format vaf = {fmt, &ap};
	*out = kfmt("<%pV|%pV>", &vaf, &vaf);
	va_end(ap);

	/* The nested text is cut with the outer one, and still counts in full. */
	va_start(ap, fmt);
	char small[6];
	EXPECT_EQ(vx_snprintf(small, sizeof(small), "<%pV>", &vaf), 6);
	EXPECT_EQ(std::string(small), "<42-x");
	va_end(ap);
}

TEST(vsprintf, nested_formats_and_word_forms)
{
	std::string s;
	nested(&s, "%d-%s", 42, "x");
	EXPECT_EQ(s, "<42-x|42-x>");

	const unsigned long long features = 0x1234;
	EXPECT_EQ(kfmt("%pNF|%8pNF|%pN", &features, &features, &features),
		  "0x0000000000001234|0x001234|" + hexptr(&features, false));
	const phys_addr_t pa = 0xabc;
	EXPECT_EQ(kfmt("%pa", &pa), "0x" + std::string(2 * sizeof(pa) - 3, '0') + "abc");
}

} // namespace
