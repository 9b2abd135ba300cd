/*
 * The kernel's exception table and the kernel text tests.  A fault in
 * kernel code looks up its instruction here; an entry names the recovery
 * code to resume at.  The tests tell whether an address is kernel text,
 * start-up text, module text or kernel data.
 * Relies on: the table collected by the link script, sort and search.
 */
#include <vexor/extable.h>
#include <vexor/sections.h>
#include <vexor/printk.h>
#include <vexor/start.h>
#include <vexor/init.h>

extern "C" {
u32 main_extable_sort_needed = 1;
}

namespace {

bool init_kernel_text(unsigned long addr)
{
	return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

/* Entries of the kernel's table (linker symbols: compare as numbers). */
size_t main_extable_count()
{
	return ((uintptr_t)__stop___ex_table - (uintptr_t)__start___ex_table) / sizeof(struct extable_entry);
}

/* FIXME: the module list's text ranges once modules exist. */
bool is_module_text_address(unsigned long) { return false; }

} // namespace

extern "C" {

void __init sort_main_extable(void)
{
	size_t n = main_extable_count();
	if (main_extable_sort_needed && n) {
		pr_notice("Sorting __ex_table...\n");
		/* The table lies in the image, which is writable at start-up. */
		struct extable_entry *start = const_cast<struct extable_entry *>(__start___ex_table);
		sort_extable(start, start + n);
	}
}

/* FIXME: the modules' tables once modules exist. */
const struct extable_entry *search_module_extables(unsigned long)
{
	return nullptr;
}

const struct extable_entry *search_exception_tables(unsigned long addr)
{
	const struct extable_entry *e = nullptr;
	size_t n = main_extable_count();
	if (n)
		e = search_extable(__start___ex_table, __start___ex_table + n - 1, addr);
	if (!e)
		e = search_module_extables(addr);
	return e;
}

int core_kernel_text(unsigned long addr)
{
	if (addr >= (unsigned long)_stext && addr < (unsigned long)_etext)
		return 1;
	if (system_state == SYSTEM_BOOTING && init_kernel_text(addr))
		return 1;
	return 0;
}

int core_kernel_data(unsigned long addr)
{
	return addr >= (unsigned long)_sdata && addr < (unsigned long)_edata;
}

int __kernel_text_address(unsigned long addr)
{
	if (core_kernel_text(addr))
		return 1;
	if (is_module_text_address(addr))
		return 1;
	/* Saved stack traces may still hold start-up text after it was freed. */
	if (init_kernel_text(addr))
		return 1;
	return 0;
}

int kernel_text_address(unsigned long addr)
{
	if (core_kernel_text(addr))
		return 1;
	return is_module_text_address(addr);
}

int func_ptr_is_kernel_text(void *ptr)
{
	return kernel_text_address((unsigned long)ptr);
}

} // extern "C"
