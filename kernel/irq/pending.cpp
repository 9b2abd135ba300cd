/*
 * Weak stand-ins for the services of internals.h whose owners are not in
 * the tree yet; the owners' definitions replace them at link time.
 */
#include "internals.h"

#include <vexor/bug.h>
#include <vexor/printk.h>

extern "C" {

/* Stands in for the asynchronous start-up calls: none exist, so none is waited for. */
__weak void async_synchronize_full(void)
{
}

/* Stands in for system sleep: no suspend can be under way for a wake-up to abort. */
__weak void pm_system_wakeup(void)
{
	printk(KERN_EMERG "pm_system_wakeup called, but its service is not in the kernel\n");
	BUG();
}

} // extern "C"
