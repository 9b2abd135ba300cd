/*
 * bust_spinlocks: brackets the printing of an oops.  Entering raises
 * oops_in_progress, which tells the log and console code to get the report
 * out whatever locks are held; leaving unblanks the consoles so that the
 * report is visible and lowers the count again.  The count is updated with
 * plain increments: two CPUs oopsing at once may lose one, which only moves
 * the wake-up of the log readers.
 */
#include <vexor/debug_locks.h>
#include <vexor/printk.h>
#include <vexor/console.h>

extern "C" void bust_spinlocks(int yes)
{
	if (yes) {
		++oops_in_progress;
		return;
	}
	/* FIXME: unblank the screen here once the virtual terminals exist. */
	console_unblank();
	/* FIXME: when this reaches 0, wake the log readers once they and irq work exist. */
	--oops_in_progress;
}
