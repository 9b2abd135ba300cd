/*
 * Tests of exception-table sorting and search over a built table and over
 * the kernel's own, and of the kernel text tests at their boundaries.
 */
#include <vexor/ktest.h>
#include <vexor/extable.h>
#include <vexor/sections.h>
#include <vexor/start.h>
#include <vexor/init.h>

extern "C" {
__noinline __init int extable_test_init_probe(void);
__noinline __init int extable_test_init_probe(void)
{
	barrier();
	return 7;
}
}

KTEST(extable, sort_and_search_built_table, KTEST_STAGE_EARLY)
{
	static struct extable_entry table[] = {
		{ 0x80004000u, 1 }, { 0x80001000u, 2 }, { 0xfffffff0u, 3 }, { 0x80003000u, 4 },
		{ 0x80002000u, 5 }, { 0x00000010u, 6 }, { 0x80005000u, 7 },
	};
	const unsigned int n = ARRAY_SIZE(table);
	sort_extable(table, table + n);
	for (unsigned int i = 1; i < n; i++)
		KT_EXPECT(t, table[i - 1].insn < table[i].insn);

	static const struct { u32 insn; u32 fixup; } cases[] = {
		{ 0x80001000u, 2 }, { 0x80005000u, 7 }, { 0xfffffff0u, 3 }, { 0x10u, 6 },
		{ 0x80001004u, 0 }, { 0u, 0 }, { 0xffffffffu, 0 },
	};
	for (const auto &c : cases) {
		const struct extable_entry *e = search_extable(table, table + n - 1, c.insn);
		if (c.fixup) {
			KT_ASSERT(t, e != nullptr);
			KT_EXPECT_EQ(t, e->fixup, c.fixup);
		} else {
			KT_EXPECT(t, e == nullptr);
		}
	}
	KT_EXPECT(t, search_extable(table, table, 0x10u) != nullptr);
	KT_EXPECT(t, search_extable(table + 1, table, 0x10u) == nullptr);
}

KTEST(extable, kernel_table_finds_every_entry, KTEST_STAGE_EARLY)
{
	sort_main_extable();
	size_t n = ((uintptr_t)__stop___ex_table - (uintptr_t)__start___ex_table) / sizeof(struct extable_entry);
	for (const struct extable_entry *e = __start___ex_table; e < __start___ex_table + n; e++) {
		if (e > __start___ex_table)
			KT_EXPECT(t, e[-1].insn <= e->insn);
		const struct extable_entry *f = search_exception_tables(e->insn);
		KT_ASSERT(t, f != nullptr);
		KT_EXPECT_EQ(t, f->insn, e->insn);
	}
	KT_EXPECT(t, search_exception_tables((unsigned long)_etext + 0x100000) == nullptr);
}

KTEST(extable, kernel_text_boundaries, KTEST_STAGE_EARLY)
{
	KT_EXPECT(t, core_kernel_text((unsigned long)_stext));
	KT_EXPECT(t, core_kernel_text((unsigned long)_etext - 4));
	KT_EXPECT(t, !core_kernel_text((unsigned long)_etext));
	KT_EXPECT(t, func_ptr_is_kernel_text((void *)&core_kernel_text));
	KT_EXPECT(t, core_kernel_data((unsigned long)_sdata));
	KT_EXPECT(t, !core_kernel_data((unsigned long)_edata));

	unsigned long init = (unsigned long)&extable_test_init_probe;
	KT_EXPECT_EQ(t, system_state, SYSTEM_BOOTING);
	KT_EXPECT(t, core_kernel_text(init));
	KT_EXPECT(t, kernel_text_address(init));
	system_state = SYSTEM_RUNNING;
	KT_EXPECT(t, !core_kernel_text(init));
	KT_EXPECT(t, !kernel_text_address(init));
	KT_EXPECT(t, __kernel_text_address(init));
	system_state = SYSTEM_BOOTING;
	KT_EXPECT(t, !__kernel_text_address((unsigned long)_einittext));
}
