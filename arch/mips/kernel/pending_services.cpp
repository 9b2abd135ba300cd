/*
 * Stand-ins (vexor/standin.h) for the services that the processor code
 * calls and whose owners are not built yet: forced signals (the signal
 * layer) and reading an open file (the file systems).  No user task and no
 * open file exist yet, so reaching one is a kernel fault: each reports the
 * call and stops.  The owners' definitions replace them at link time.
 */
#include "pending_services.h"
#include "pending_fs.h"
#include <vexor/bug.h>
#include <vexor/printk.h>
#include <vexor/standin.h>

extern "C" {

#ifdef CONFIG_KTEST
void (*pending_force_sig_hook)(int sig, struct task_struct *task);
#endif

__attribute__((weak)) void force_sig(int sig, struct task_struct *task)
{
#ifdef CONFIG_KTEST
	if (pending_force_sig_hook) {
		pending_force_sig_hook(sig, task);
		return;
	}
#endif
	printk(KERN_EMERG "force_sig: signal %d for task %p, but there is no signal layer\n", sig, task);
	BUG();
}
STANDIN(force_sig);

__attribute__((weak)) int kernel_read(struct file *file, loff_t offset, char *, unsigned long count)
{
	printk(KERN_EMERG "kernel_read(%p, %lld, %lu), but there is no file system\n", file, (long long)offset, count);
	BUG();
}
STANDIN(kernel_read);

} // extern "C"
