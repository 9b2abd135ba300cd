/*
 * Runner of the in-kernel tests.  The boot option "ktest=" selects tests by
 * comma-separated patterns over "suite.name" ('*' matches any run of
 * characters); without it every test runs except the manual ones.
 * "ktest_shard=I/N" keeps the suites of one of N shares.  Output
 * goes to the early console, which every stage of start-up has.
 */
#include <vexor/ktest.h>
#include <vexor/start.h>
#include <asm/setup.h>
#include <asm/qfw.h>
#include <stdarg.h>

namespace {

int passed, failed;

bool ktest_streq_n(const char *a, const char *b, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

/* --- a small formatter: the test runner must not depend on what it tests --- */
struct out_buf {
	char text[512];
	unsigned int len;
	void put(char c) { if (len + 1 < sizeof(text)) text[len++] = c; }
	void puts(const char *s) { while (*s) put(*s++); }
};

void put_u64(out_buf &o, unsigned long long v, unsigned int base)
{
	char digits[24];
	int n = 0;
	do {
		/* Long division by shifting: no compiler helper for 64-bit division. */
		unsigned long long q = 0, r = 0;
		for (int i = 63; i >= 0; i--) {
			r = (r << 1) | ((v >> i) & 1);
			if (r >= base) {
				r -= base;
				q |= 1ULL << i;
			}
		}
		digits[n++] = "0123456789abcdef"[r];
		v = q;
	} while (v);
	while (n)
		o.put(digits[--n]);
}

void vformat(out_buf &o, const char *fmt, va_list ap)
{
	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			o.put(*fmt);
			continue;
		}
		int longs = 0;
		fmt++;
		while (*fmt == 'l') {
			longs++;
			fmt++;
		}
		switch (*fmt) {
		case 's': {
			const char *s = va_arg(ap, const char *);
			o.puts(s ? s : "(null)");
			break;
		}
		case 'c':
			o.put((char)va_arg(ap, int));
			break;
		case 'd': {
			long long v = longs >= 2 ? va_arg(ap, long long) : longs ? va_arg(ap, long) : va_arg(ap, int);
			if (v < 0) {
				o.put('-');
				v = -v;
			}
			put_u64(o, (unsigned long long)v, 10);
			break;
		}
		case 'u':
		case 'x': {
			unsigned long long v = longs >= 2 ? va_arg(ap, unsigned long long)
				: longs ? va_arg(ap, unsigned long) : va_arg(ap, unsigned int);
			put_u64(o, v, *fmt == 'u' ? 10 : 16);
			break;
		}
		case '%':
			o.put('%');
			break;
		default:
			o.put('%');
			o.put(*fmt);
			break;
		}
	}
	o.text[o.len] = 0;
}

void emit(const out_buf &o)
{
	early_console_write(nullptr, o.text, o.len);
}

/* --- selection --- */
bool glob_match(const char *pat, const char *pat_end, const char *s)
{
	if (pat == pat_end)
		return !*s;
	if (*pat == '*') {
		for (;;) {
			if (glob_match(pat + 1, pat_end, s))
				return true;
			if (!*s)
				return false;
			s++;
		}
	}
	return *s && *s == *pat && glob_match(pat + 1, pat_end, s + 1);
}

/* The value of option key (with its '=') on the command line, or null. */
const char *option_value(const char *key, unsigned int key_len, unsigned int *len)
{
	const char *p = boot_command_line;
	while (*p) {
		while (*p == ' ')
			p++;
		const char *word = p;
		while (*p && *p != ' ')
			p++;
		if ((unsigned int)(p - word) >= key_len && ktest_streq_n(word, key, key_len)) {
			*len = (unsigned int)(p - word) - key_len;
			return word + key_len;
		}
	}
	return nullptr;
}

/* The value of "ktest=" on the command line, or null. */
const char *selection(unsigned int *len)
{
	return option_value("ktest=", 6, len);
}

/*
 * "ktest_shard=I/N": only the suites whose name hashes to I modulo N, so
 * that N boots share the suite between them; a whole suite stays in one
 * boot.
 */
bool in_shard(const char *suite)
{
	unsigned int len;
	const char *v = option_value("ktest_shard=", 12, &len);
	if (!v)
		return true;
	unsigned int i = 0, n = 0, k = 0;
	while (k < len && v[k] >= '0' && v[k] <= '9')
		i = i * 10 + (unsigned int)(v[k++] - '0');
	if (k < len && v[k] == '/')
		k++;
	while (k < len && v[k] >= '0' && v[k] <= '9')
		n = n * 10 + (unsigned int)(v[k++] - '0');
	if (n == 0)
		return true;
	u32 h = 2166136261u;
	for (const char *c = suite; *c; c++)
		h = (h ^ (u8)*c) * 16777619u;
	return h % n == i;
}

bool selected(const ktest_case *tc)
{
	char full[128];
	unsigned int n = 0;
	for (const char *s = tc->suite; *s && n < sizeof(full) - 2; s++)
		full[n++] = *s;
	full[n++] = '.';
	for (const char *s = tc->name; *s && n < sizeof(full) - 1; s++)
		full[n++] = *s;
	full[n] = 0;

	if (!in_shard(tc->suite))
		return false;
	unsigned int len;
	const char *sel = selection(&len);
	if (!sel)
		return !tc->manual;
	const char *end = sel + len;
	while (sel < end) {
		const char *comma = sel;
		while (comma < end && *comma != ',')
			comma++;
		if (glob_match(sel, comma, full)) {
			/* A manual test runs only when a pattern names it without a wildcard. */
			bool wildcard = false;
			for (const char *c = sel; c < comma; c++)
				wildcard |= *c == '*';
			if (!tc->manual || !wildcard)
				return true;
		}
		sel = comma + 1;
	}
	return false;
}

} // namespace

extern "C" void ktest_printf(const char *fmt, ...)
{
	out_buf o{};
	va_list ap;
	va_start(ap, fmt);
	vformat(o, fmt, ap);
	va_end(ap);
	emit(o);
}

extern "C" void ktest_fail(struct ktest *t, const char *file, int line, const char *fmt, ...)
{
	t->failures++;
	out_buf o{};
	o.puts("ktest:   ");
	o.puts(file);
	o.put(':');
	put_u64(o, (unsigned long long)line, 10);
	o.puts(": ");
	va_list ap;
	va_start(ap, fmt);
	out_buf msg{};
	vformat(msg, fmt, ap);
	va_end(ap);
	o.puts(msg.text);
	o.put('\n');
	o.text[o.len] = 0;
	emit(o);
}

extern "C" void ktest_run_stage(int stage)
{
#ifdef CONFIG_KTEST
	ktest_stage_setup(stage, true);
#endif
	for (const ktest_case *tc = __ktest_start; tc < __ktest_end; tc++) {
		if (tc->stage != stage || !selected(tc))
			continue;
		ktest t = { .tc = tc, .failures = 0 };
#ifdef CONFIG_KTEST
		ktest_test_begin(tc);
#endif
		tc->fn(&t);
#ifdef CONFIG_KTEST
		ktest_test_end(&t);
#endif
		if (t.failures) {
			failed++;
			ktest_printf("ktest: FAIL %s.%s\n", tc->suite, tc->name);
		} else {
			passed++;
			ktest_printf("ktest: ok %s.%s\n", tc->suite, tc->name);
		}
	}
#ifdef CONFIG_KTEST
	ktest_stage_setup(stage, false);
#endif
}

extern "C" void ktest_finish(void)
{
#ifdef CONFIG_KTEST
	ktest_printf("ktest: %d passed, %d failed\n", passed, failed);
#ifdef CONFIG_BOARD_EMU
	vtrl_emu_power_off(failed ? 1 : 0);
#else
	qfw_exit(0, failed ? 1 : 0);
#endif
#endif
}
