/*
 * Weak stand-ins for the services of internals.h whose owners are not in
 * the tree yet; the owners' definitions replace them at link time.  Where
 * doing nothing is what the missing layer would do with nothing to do
 * (no asynchronous start-up work), they do nothing.
 */
#include "internals.h"

#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/printk.h>

namespace {

[[noreturn]] void no_service(const char *what)
{
	printk(KERN_EMERG "%s called, but its service is not in the kernel\n", what);
	BUG();
}

} // namespace

extern "C" {

__weak void async_synchronize_full(void)
{
}

/* Without RCU's extended quiescent states there is nothing to tell. */
__weak void rcu_irq_enter(void)
{
}

__weak void rcu_irq_exit(void)
{
}

__weak void pm_system_wakeup(void)
{
	no_service("pm_system_wakeup");
}


} // extern "C"
