/*
 * Tests of the symbol table decoder: lookups by address and by name,
 * aliases, sizes that reach the end of text, return addresses, addresses
 * outside the kernel.  kallsyms.dump prints every symbol for the host-side
 * comparison with the image's own symbol table (tools/kallsyms_check.py).
 */
#include <vexor/ktest.h>
#include <vexor/kallsyms.h>
#include <vexor/sections.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/string.h>
#include <vexor/errno.h>

extern "C" {
__noinline int kallsyms_test_probe(int x);
__noinline int kallsyms_test_probe(int x)
{
	barrier();
	return x * 3 + 1;
}
int kallsyms_test_alias(int x) __attribute__((alias("kallsyms_test_probe")));
__noinline __init int kallsyms_test_init_probe(int x);
__noinline __init int kallsyms_test_init_probe(int x)
{
	barrier();
	return x * 5 + 2;
}
}

namespace {

char name[KSYM_NAME_LEN];
char sym[KSYM_SYMBOL_LEN];

struct walk {
	unsigned long count;
	unsigned long last;
	bool ascending;
};

int count_symbol(void *data, const char *, struct module *, unsigned long addr)
{
	walk *w = static_cast<walk *>(data);
	if (addr < w->last)
		w->ascending = false;
	w->last = addr;
	w->count++;
	return 0;
}

} // namespace

KTEST(kallsyms, lookup_by_address_and_name, KTEST_STAGE_EARLY)
{
	unsigned long addr = (unsigned long)&kallsyms_test_probe;
	unsigned long size = 0, offset = 1;
	char *modname = (char *)1;

	const char *n = kallsyms_lookup(addr, &size, &offset, &modname, name);
	KT_ASSERT(t, n != nullptr);
	/* Either alias may come first; its size is the function's, never 0. */
	KT_EXPECT(t, strcmp(n, "kallsyms_test_probe") == 0 || strcmp(n, "kallsyms_test_alias") == 0);
	KT_EXPECT_EQ(t, offset, 0ul);
	KT_EXPECT(t, size >= 8 && size < 256);
	KT_EXPECT(t, modname == nullptr);

	unsigned long size2, offset2;
	KT_EXPECT(t, kallsyms_lookup_size_offset(addr + 4, &size2, &offset2));
	KT_EXPECT_EQ(t, size2, size);
	KT_EXPECT_EQ(t, offset2, 4ul);

	char want[KSYM_SYMBOL_LEN];
	snprintf(want, sizeof(want), "%s+0x4/%#lx", n, size);
	KT_EXPECT_EQ(t, sprint_symbol(sym, addr + 4), (int)strlen(want));
	KT_EXPECT_STREQ(t, sym, want);
	(void)sprint_symbol_no_offset(sym, addr + 4);
	KT_EXPECT_STREQ(t, sym, n);
	/* The formatter's %pS and %ps come from here. */
	char fmt_out[KSYM_SYMBOL_LEN];
	snprintf(fmt_out, sizeof(fmt_out), "%pS", (void *)(addr + 4));
	KT_EXPECT_STREQ(t, fmt_out, want);
	snprintf(fmt_out, sizeof(fmt_out), "%ps", (void *)(addr + 4));
	KT_EXPECT_STREQ(t, fmt_out, n);

	/* A return address just behind the function still names it. */
	snprintf(want, sizeof(want), "%s+%#lx/%#lx", n, size, size);
	(void)sprint_backtrace(sym, addr + size);
	KT_EXPECT_STREQ(t, sym, want);

	KT_EXPECT_EQ(t, kallsyms_lookup_name("kallsyms_test_probe"), addr);
	KT_EXPECT_EQ(t, kallsyms_lookup_name("kallsyms_test_alias"), addr);
	KT_EXPECT_EQ(t, kallsyms_lookup_name("no_such_symbol_here"), 0ul);
	KT_EXPECT_EQ(t, lookup_symbol_name(addr, name), 0);

	/* Start-up text has symbols too. */
	unsigned long iaddr = (unsigned long)&kallsyms_test_init_probe;
	KT_EXPECT(t, iaddr >= (unsigned long)_sinittext && iaddr < (unsigned long)_einittext);
	(void)sprint_symbol(sym, iaddr);
	KT_EXPECT(t, memcmp(sym, "kallsyms_test_init_probe+0x0/", 29) == 0);

	/* Outside every code range: the bare address. */
	KT_EXPECT_EQ(t, sprint_symbol(sym, 0x1234), 6);
	KT_EXPECT_STREQ(t, sym, "0x1234");
	KT_EXPECT(t, !kallsyms_lookup_size_offset(0x1234, &size2, &offset2));
	KT_EXPECT_EQ(t, lookup_symbol_name(0x1234, name), -ERANGE);
}

KTEST(kallsyms, table_covers_text, KTEST_STAGE_EARLY)
{
	walk w = { 0, 0, true };
	KT_EXPECT_EQ(t, kallsyms_on_each_symbol(count_symbol, &w), 0);
	KT_EXPECT(t, w.count > 50);
	KT_EXPECT(t, w.ascending);
	KT_EXPECT_EQ(t, w.last, (unsigned long)_einittext);

	/* The last symbol of kernel text ends where kernel text ends. */
	unsigned long size, offset;
	unsigned long end = (unsigned long)_etext;
	KT_ASSERT(t, kallsyms_lookup_size_offset(end - 4, &size, &offset));
	KT_EXPECT_EQ(t, end - 4 - offset + size, end);
	KT_EXPECT(t, kallsyms_lookup_size_offset((unsigned long)_stext, &size, &offset));
	KT_EXPECT_EQ(t, offset, 0ul);
}

namespace {

int dump_symbol(void *, const char *n, struct module *, unsigned long addr)
{
	unsigned long size, offset;
	if (!kallsyms_lookup_size_offset(addr, &size, &offset))
		return 0;
	/* The symbol that contains the middle of this one, as the decoder sees it. */
	(void)sprint_symbol(sym, addr + size / 2);
	/* Tabs between the fields: a C++ name may hold spaces. */
	ktest_printf("ksym %lx\t%s\t%s\n", addr, n, sym);
	return 0;
}

} // namespace

namespace {

/* File-local C++ functions: their symbols are mangled in the image. */
__noinline int local_probe(int x)
{
	barrier();
	return x * 7 + 3;
}

struct probe_holder {
	static __noinline int member_probe(const char *s, int n)
	{
		barrier();
		return s[0] + n;
	}
};

} // namespace

/* Stack dumps name C++ functions as they read in the source, not mangled. */
KTEST(kallsyms, cpp_functions_by_their_source_names, KTEST_STAGE_EARLY)
{
	static const struct {
		unsigned long addr;
		const char *name;
	} cases[] = {
		{ (unsigned long)&local_probe, "local_probe" },
		{ (unsigned long)&probe_holder::member_probe, "probe_holder::member_probe" },
	};
	for (const auto &c : cases) {
		char want[KSYM_SYMBOL_LEN];
		snprintf(want, sizeof(want), "%s+0x0/", c.name);
		(void)sprint_symbol(sym, c.addr);
		KT_EXPECT(t, memcmp(sym, want, strlen(want)) == 0);
		KT_EXPECT_EQ(t, kallsyms_lookup_name(c.name), c.addr);
		if (t->failures) {
			ktest_printf("kallsyms: %s printed as %s\n", c.name, sym);
			return;
		}
	}
	/* The unwinder finds the scheduler's main function by its name. */
	KT_EXPECT(t, kallsyms_lookup_name("__schedule") != 0);
}

KTEST_MANUAL(kallsyms, dump, KTEST_STAGE_EARLY)
{
	KT_EXPECT_EQ(t, kallsyms_on_each_symbol(dump_symbol, nullptr), 0);
}
