/*
 * Stand-ins (vexor/standin.h) for the services that the processor code
 * calls and whose owners are not built yet: reading an open file (the
 * file systems).  No open file exists yet, so reaching one is a kernel
 * fault: it reports the call and stops.  The owner's definition replaces
 * it at link time.
 */
#include "pending_fs.h"
#include <vexor/bug.h>
#include <vexor/printk.h>
#include <vexor/standin.h>

extern "C" {

__attribute__((weak)) int kernel_read(struct file *file, loff_t offset, char *, unsigned long count)
{
	printk(KERN_EMERG "kernel_read(%p, %lld, %lu), but there is no file system\n", file, (long long)offset, count);
	BUG();
}
STANDIN(kernel_read);

} // extern "C"
