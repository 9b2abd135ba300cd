/*
 * Stand-ins (vexor/standin.h) for the services of internals.h whose owners
 * are not built yet; the owners' definitions replace them at link time.
 */
#include "internals.h"

#include <vexor/bug.h>
#include <vexor/printk.h>
#include <vexor/standin.h>

extern "C" {

/* System sleep: no suspend can be under way for a wake-up to abort. */
__weak void pm_system_wakeup(void)
{
	printk(KERN_EMERG "pm_system_wakeup called, but its service is not in the kernel\n");
	BUG();
}
STANDIN(pm_system_wakeup);

} // extern "C"
