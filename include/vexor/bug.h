/*
 * Broken internal invariants: BUG() stops the system with the source
 * position; BUG_ON(cond) does so when cond holds.  __vexor_bug is the
 * architecture's fatal trap.
 */
#pragma once

#include <vexor/compiler.h>

#ifdef __cplusplus
extern "C" {
#endif

[[noreturn]] void __vexor_bug(const char *file, int line) __cold;

#ifdef __cplusplus
}
#endif

#define BUG() __vexor_bug(__FILE__, __LINE__)
#define BUG_ON(cond)            \
	do {                        \
		if (unlikely(cond))     \
			BUG();              \
	} while (0)
