/*
 * Broken internal invariants and unexpected conditions.  BUG() reports the
 * source position and raises the kernel-bug trap, which ends in the fatal
 * report; BUG_ON(cond) does so when cond holds.  The warnings report file,
 * line and a backtrace, taint the kernel and go on; each evaluates to its
 * condition.  The _ONCE forms keep one flag per call site.
 */
#pragma once

#include <vexor/compiler.h>

#ifdef __cplusplus
extern "C" {
#endif

[[noreturn]] void __vexor_bug(const char *file, int line) __cold;

void warn_slowpath_fmt(const char *file, int line, const char *fmt, ...) __printf(3, 4) __cold;
void warn_slowpath_fmt_taint(const char *file, int line, unsigned int taint, const char *fmt, ...)
	__printf(4, 5) __cold;
void warn_slowpath_null(const char *file, int line) __cold;

#ifdef __cplusplus
}
#endif

#define BUG() __vexor_bug(__FILE__, __LINE__)
#define BUG_ON(cond)            \
	do {                        \
		if (unlikely(cond))     \
			BUG();              \
	} while (0)

#define WARN_ON(cond)                                          \
	({                                                         \
		bool __ret_warn_on = !!(cond);                         \
		if (unlikely(__ret_warn_on))                           \
			warn_slowpath_null(__FILE__, __LINE__);            \
		unlikely(__ret_warn_on);                               \
	})

#define WARN(cond, fmt, ...)                                             \
	({                                                                   \
		bool __ret_warn_on = !!(cond);                                   \
		if (unlikely(__ret_warn_on))                                     \
			warn_slowpath_fmt(__FILE__, __LINE__, fmt, ##__VA_ARGS__);   \
		unlikely(__ret_warn_on);                                         \
	})

/* As WARN, with the caller's taint flag instead of the warning flag. */
#define WARN_TAINT(cond, taint, fmt, ...)                                           \
	({                                                                              \
		bool __ret_warn_on = !!(cond);                                              \
		if (unlikely(__ret_warn_on))                                                \
			warn_slowpath_fmt_taint(__FILE__, __LINE__, taint, fmt, ##__VA_ARGS__); \
		unlikely(__ret_warn_on);                                                    \
	})

#define WARN_ON_ONCE(cond)                                     \
	({                                                         \
		static bool __warned;                                  \
		bool __ret_warn_once = !!(cond);                       \
		if (unlikely(__ret_warn_once && !__warned)) {          \
			__warned = true;                                   \
			warn_slowpath_null(__FILE__, __LINE__);            \
		}                                                      \
		unlikely(__ret_warn_once);                             \
	})

#define WARN_ONCE(cond, fmt, ...)                                        \
	({                                                                   \
		static bool __warned;                                            \
		bool __ret_warn_once = !!(cond);                                 \
		if (unlikely(__ret_warn_once && !__warned)) {                    \
			__warned = true;                                             \
			warn_slowpath_fmt(__FILE__, __LINE__, fmt, ##__VA_ARGS__);   \
		}                                                                \
		unlikely(__ret_warn_once);                                       \
	})
