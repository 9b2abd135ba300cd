/*
 * debug_locks_off: turns lock debugging off, once and for all, and makes the
 * console show every message so that the report that follows is seen.
 * debug_locks only ever goes from 1 to 0, by an atomic exchange, so exactly
 * one caller sees the old value 1.  Relies on the console levels of printk.
 */
#include <vexor/debug_locks.h>
#include <vexor/printk.h>
#include <asm/cmpxchg.h>

extern "C" {

int debug_locks = 1;
int debug_locks_silent;

int debug_locks_off(void)
{
	if (!xchg(&debug_locks, 0))
		return 0;
	if (debug_locks_silent)
		return 0;
	if (console_loglevel)
		console_loglevel = 15;
	return 1;
}

} // extern "C"
