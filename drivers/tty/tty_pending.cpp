/*
 * Stand-ins for what the terminal core calls before its owners exist: a
 * call reports itself and stops the system, since none of them can be
 * done in part.
 */
#include <vexor/bug.h>
#include <vexor/printk.h>
#include <vexor/standin.h>
#include <vexor/tty.h>

#include "tty_pending.h"

extern "C" {

#define TTY_STANDIN_STOP(what)                                                      \
	do {                                                                            \
		pr_emerg("%s: called, but %s does not exist yet\n", __func__, what);     \
		BUG();                                                                  \
	} while (0)

__attribute__((weak)) void do_SAK_work(struct work_item *work)
{
	TTY_STANDIN_STOP("the terminal hangup");
}
STANDIN(do_SAK_work);

}
