/*
 * Host stand-ins for the services the formatting engine and the hex dumps
 * call (the symbol table, the warning report, the clock framework, the
 * log), for tests that build those files without their owners.  Weak, so
 * that a test that records these calls defines its own.  A symbol prints
 * in the form the symbol table gives for an unknown address.
 */
#include <stdio.h>
#include <stdlib.h>

struct clk;

extern "C" {

[[gnu::weak]] int sprint_symbol(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}

[[gnu::weak]] int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}

[[gnu::weak]] int sprint_backtrace(char *buffer, unsigned long address)
{
	return sprintf(buffer, "0x%lx", address);
}

[[gnu::weak]] void warn_slowpath_null(const char *, int) {}
[[gnu::weak]] void warn_slowpath_fmt(const char *, int, const char *, ...) {}

/* No test has a clock: asking one's rate is a fault in the test. */
[[gnu::weak]] unsigned long clk_get_rate(struct clk *)
{
	abort();
}

[[gnu::weak]] int printk(const char *, ...)
{
	return 0;
}

} // extern "C"
