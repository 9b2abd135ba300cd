/*
 * The kernel's printk for host test programs: the text of each call is
 * formatted, appended to printk_log and kept as one entry of printk_lines,
 * so that a test can look for what was printed.  A program that links the
 * kernel's own formatter defines HOST_PRINTK_KERNEL_FORMAT first, to get
 * its extensions (%pS and the like); one that compares printed text without
 * the level prefixes ("\001" and a digit) defines HOST_PRINTK_NO_LEVELS.
 * Include in one source file of a program.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

inline std::string printk_log;
inline std::vector<std::string> printk_lines;

#ifdef HOST_PRINTK_KERNEL_FORMAT
extern "C" int vx_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
#endif

extern "C" int printk(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
#ifdef HOST_PRINTK_KERNEL_FORMAT
	int n = vx_vsnprintf(buf, sizeof(buf), fmt, ap);
#else
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
#endif
	va_end(ap);
	const char *text = buf;
#ifdef HOST_PRINTK_NO_LEVELS
	while (text[0] == '\001' && text[1])
		text += 2;
#endif
	printk_log += text;
	printk_lines.emplace_back(text);
	return n;
}
