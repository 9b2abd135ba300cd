/*
 * The formatting engine, number parsing and software division as the
 * processor runs them: a known table of texts through vsnprintf (32-bit
 * long and size_t, 64-bit arguments in aligned slots, the decimal
 * converter on 64-bit values), and the 64-bit division paths, which the
 * host build takes with native instructions.
 */
#include <vexor/ktest.h>
#include <vexor/kernel.h>
#include <vexor/errno.h>
#include <vexor/hexdump.h>
#include <vexor/ioport.h>
#include <vexor/math64.h>
#include <vexor/string_helpers.h>
#include <vexor/cred.h>
#include <vexor/delay.h>
#include <vexor/hrtimer.h>

/* Some rows use the kernel's rules where C's format check objects ('#' on %p, '0' with '-'). */
#pragma clang diagnostic ignored "-Wformat"

namespace {

char buf[160];

const char *fmt_text(const char *fmt, ...) __printf(1, 2);
const char *fmt_text(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return buf;
}

} // namespace

KTEST(vsprintf, known_table, KTEST_STAGE_EARLY)
{
	KT_EXPECT_STREQ(t, fmt_text("%d|%u|%x|%#X|%#o", -2147483647 - 1, 4294967295u, 255u, 255u, 8u),
			"-2147483648|4294967295|ff|0XFF|010");
	/* A 64-bit argument after a 32-bit one sits in an aligned slot. */
	KT_EXPECT_STREQ(t, fmt_text("%d %lld %d %llu", 1, -2LL, 3, 18446744073709551615ULL),
			"1 -2 3 18446744073709551615");
	KT_EXPECT_STREQ(t, fmt_text("%lld|%llu|%llu|%llx", (-9223372036854775807LL - 1),
				    100000000ULL, 4294967296ULL, 0x123456789abcdefULL),
			"-9223372036854775808|100000000|4294967296|123456789abcdef");
	KT_EXPECT_STREQ(t, fmt_text("%ld|%lu|%zu|%zd|%td|%hhd|%hu", -5L, 4294967295UL, (size_t)7,
				    (ssize_t)-7, (ptrdiff_t)-1, 0xFF, 0x1FFFF),
			"-5|4294967295|7|-7|-1|-1|65535");
	KT_EXPECT_STREQ(t, fmt_text("[%5s|%-5s|%.1s|%08d|%-08d|%*d]", "ab", "cd", "ab", -12, -12, -4, 7),
			"[   ab|cd   |a|-0000012|-12     |7   ]");
	KT_EXPECT_STREQ(t, fmt_text("%p|%#p|%p", (void *)0x1234abcd, (void *)0x1234abcd, nullptr),
			"1234abcd|0x1234abcd|  (null)");

	static const u8 ip4[4] = {192, 168, 0, 1};
	static const u8 ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
	static const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	KT_EXPECT_STREQ(t, fmt_text("%pI4 %pi4 %pI6c %pMR", ip4, ip4, ip6, mac),
			"192.168.0.1 192.168.000.001 2001:db8::1:0:0:1 55:44:33:22:11:00");
	static const struct resource mem = {0x10000000, 0x1000ffff, "regs",
					    IORESOURCE_MEM | IORESOURCE_PREFETCH};
	static const unsigned long bits[2] = {0x3af, 0xff};
	KT_EXPECT_STREQ(t, fmt_text("%pR %*ph %*pbl %*pb", &mem, 3, ip4, 10, bits, 40, bits),
			"[mem 0x10000000-0x1000ffff pref] c0 a8 00 0-3,5,7-9 ff,000003af");
	/* Cut inside a pointer extension: still terminated, still the full length. */
	char cut[20];
	KT_EXPECT_EQ(t, snprintf(cut, sizeof(cut), "%pR %*pbl", &mem, 10, bits), 42);
	KT_EXPECT_STREQ(t, cut, "[mem 0x10000000-0x1");
}

KTEST(vsprintf, truncation_and_lengths, KTEST_STAGE_EARLY)
{
	char small[4];
	KT_EXPECT_EQ(t, snprintf(small, sizeof(small), "%s", "hello"), 5);
	KT_EXPECT_STREQ(t, small, "hel");
	KT_EXPECT_EQ(t, scnprintf(small, sizeof(small), "%s", "hello"), 3);
	KT_EXPECT_EQ(t, snprintf(nullptr, 0, "%llu", 18446744073709551615ULL), 20);
	KT_EXPECT_EQ(t, num_to_str(buf, 20, 18446744073709551615ULL), 20);
	buf[20] = '\0';
	KT_EXPECT_STREQ(t, buf, "18446744073709551615");
}

KTEST(vsprintf, parsing_on_32bit_long, KTEST_STAGE_EARLY)
{
	unsigned long long ull = 0;
	unsigned long ul = 0;
	long l = 0;
	KT_EXPECT_EQ(t, kstrtoull("18446744073709551615", 10, &ull), 0);
	KT_EXPECT(t, ull == 18446744073709551615ULL);
	KT_EXPECT_EQ(t, kstrtoull("18446744073709551616", 10, &ull), -ERANGE);
	KT_EXPECT_EQ(t, kstrtoul("4294967295\n", 0, &ul), 0);
	KT_EXPECT(t, ul == 4294967295UL);
	KT_EXPECT_EQ(t, kstrtoul("4294967296", 0, &ul), -ERANGE);
	KT_EXPECT_EQ(t, kstrtol("-2147483648", 10, &l), 0);
	KT_EXPECT_EQ(t, l, -2147483647L - 1);
	KT_EXPECT_EQ(t, kstrtol("0x1f ", 0, &l), -EINVAL);

	int a = 0, b = 0;
	long long c = 0;
	KT_EXPECT_EQ(t, sscanf("1234 -9000000000", "%1d%d %lld", &a, &b, &c), 3);
	KT_EXPECT_EQ(t, a, 1);
	KT_EXPECT_EQ(t, b, 234);
	KT_EXPECT(t, c == -9000000000LL);
}

KTEST(div64, software_division, KTEST_STAGE_EARLY)
{
	u64 n = ~0ULL;
	KT_EXPECT_EQ(t, __div64_32(&n, 10), 5u);
	KT_EXPECT(t, n == 1844674407370955161ULL);
	u64 m = 1000000000000ULL;
	KT_EXPECT_EQ(t, do_div(m, 7), 1000000000000ULL % 7);
	KT_EXPECT(t, m == 142857142857ULL);
	u64 rem;
	KT_EXPECT(t, div64_u64(~0ULL, (1ULL << 32) + 1) == 4294967295ULL);
	KT_EXPECT(t, div64_u64_rem(14304489884587837940ULL, 4663711466ULL, &rem) == 3067190152ULL);
	KT_EXPECT(t, rem == 14304489884587837940ULL - 3067190152ULL * 4663711466ULL);
	KT_EXPECT(t, div64_s64(7, -2) == -3);
	s32 srem;
	KT_EXPECT(t, div_s64_rem(-7, 2, &srem) == -3);
	KT_EXPECT_EQ(t, srem, -1);
	KT_EXPECT_EQ(t, int_sqrt(4294967295u), 65535u);
	const struct reciprocal_value R = reciprocal_value(7);
	KT_EXPECT_EQ(t, R.m, 0x24924925u);
	const u32 q = (u32)(((u64)100 * R.m) >> 32);
	KT_EXPECT_EQ(t, (q + ((100 - q) >> R.sh1)) >> R.sh2, 14u);
}

KTEST(string_helpers, sizes_and_dumps, KTEST_STAGE_EARLY)
{
	char size[16];
	string_get_size(~0ULL, 1, STRING_UNITS_2, size, sizeof(size));
	KT_EXPECT_STREQ(t, size, "15.9 EiB");
	string_get_size(3 * 1024, 4096, STRING_UNITS_2, size, sizeof(size));
	KT_EXPECT_STREQ(t, size, "12.0 MiB");

	static const u8 row[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	char line[80];
	KT_EXPECT_EQ(t, hex_dump_to_buffer(row, 8, 16, 8, line, sizeof(line), false), 16);
	KT_EXPECT_STREQ(t, line, "0807060504030201");
	KT_EXPECT_EQ(t, hex_dump_to_buffer(row, 4, 16, 2, line, sizeof(line), false), 9);
	KT_EXPECT_STREQ(t, line, "0201 0403");
}

KTEST(vsprintf, symbols_from_the_table, KTEST_STAGE_EARLY)
{
	const unsigned long fn = (unsigned long)(uintptr_t)&num_to_str;
	KT_EXPECT_STREQ(t, fmt_text("[%ps|%-12ps]", (void *)(fn + 4), (void *)fn), "[num_to_str|num_to_str  ]");
	fmt_text("%pS", (void *)(fn + 4));
	buf[sizeof("num_to_str+0x4/0x") - 1] = '\0';
	KT_EXPECT_STREQ(t, buf, "num_to_str+0x4/0x");
	/* %pB looks up one byte back and reports the offset one higher. */
	fmt_text("%pB", (void *)(fn + 4));
	buf[sizeof("num_to_str+0x4/0x") - 1] = '\0';
	KT_EXPECT_STREQ(t, buf, "num_to_str+0x4/0x");
	fmt_text("%pSR", (void *)(fn + 5));
	buf[sizeof("num_to_str+0x4/0x") - 1] = '\0';
	KT_EXPECT_STREQ(t, buf, "num_to_str+0x4/0x");
}

namespace {

char irq_text[32];
volatile bool irq_done;

enum hrtimer_restart format_in_interrupt(struct hrtimer *)
{
	scnprintf(irq_text, sizeof(irq_text), "%pK", (void *)0x80001000);
	irq_done = true;
	return HRTIMER_NORESTART;
}

} // namespace

/* Level 1 shows addresses only to a privileged reader that is not acting for someone else. */
KTEST(vsprintf, restricted_pointer_readers, KTEST_STAGE_LATE)
{
	void *p = (void *)0x80001000;
	const int saved = kptr_restrict;
	kptr_restrict = 1;

	/* Process 1 holds every capability. */
	KT_EXPECT_STREQ(t, fmt_text("%pK", p), "80001000");

	/* A set-user-ID reader: the capability is there, the IDs differ. */
	struct cred *setid = prepare_creds();
	KT_ASSERT(t, setid);
	setid->euid = 1000;
	const struct cred *old = override_creds(setid);
	KT_EXPECT_STREQ(t, fmt_text("%pK", p), "00000000");
	revert_creds(old);
	put_cred(setid);

	/* The tick's hard interrupt has no reader to judge. */
	static struct hrtimer timer;
	hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	timer.function = format_in_interrupt;
	irq_done = false;
	hrtimer_start(&timer, 1000000, HRTIMER_MODE_REL);
	for (int i = 0; i < 1000 && !irq_done; i++)
		msleep(5);
	KT_ASSERT(t, irq_done);
	KT_EXPECT_STREQ(t, irq_text, "pK-error");

	kptr_restrict = 2;
	KT_EXPECT_STREQ(t, fmt_text("%pK", p), "00000000");
	kptr_restrict = saved;
}
