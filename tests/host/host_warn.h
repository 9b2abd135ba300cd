/*
 * The kernel's warning entry points for host tests whose printk records
 * the log: the "WARNING: at file:line" line and the message go through
 * that printk; a test that counts backtraces defines HOST_WARN_DUMP_STACK.
 * Include in one source file of a test program, after its printk.
 */
#pragma once

#include <cstdarg>
#include <cstdio>

extern "C" int printk(const char *fmt, ...);
#ifdef HOST_WARN_DUMP_STACK
extern "C" void dump_stack(void);
#endif

extern "C" void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...)
{
	char msg[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(msg, sizeof(msg), fmt, ap);
	va_end(ap);
	printk("\0014WARNING: at %s:%d\n", file, line);
	printk("\0014%s", msg);
#ifdef HOST_WARN_DUMP_STACK
	dump_stack();
#endif
}

extern "C" void warn_slowpath_null(const char *file, int line)
{
	printk("\0014WARNING: at %s:%d\n", file, line);
#ifdef HOST_WARN_DUMP_STACK
	dump_stack();
#endif
}
