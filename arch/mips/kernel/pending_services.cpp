/*
 * Weak definitions of the services in pending_task.h, pending_services.h
 * and pending_fs.h.  No user task exists until the task layer does, and a
 * kernel-mode fault reaching these is not recoverable yet, so each task
 * service reports the call and stops the system instead of pretending to
 * act; the file read finds no file.  The real definitions replace them at
 * link time.
 */
#include "pending_services.h"
#include "pending_fs.h"
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/printk.h>

extern "C" {

void (*pending_force_sig_hook)(int sig, struct task_struct *task);
u32 (*pending_saved_fcsr_hook)(struct task_struct *task);

/* Stands in for the signal layer's forced signals. */
__attribute__((weak)) void force_sig(int sig, struct task_struct *task)
{
	if (pending_force_sig_hook) {
		pending_force_sig_hook(sig, task);
		return;
	}
	printk(KERN_EMERG "force_sig: signal %d for task %p, but there is no task layer\n", sig, task);
	BUG();
}

/* Stands in for the task record's command name. */
__attribute__((weak)) const char *pending_task_comm(struct task_struct *)
{
	return "(no task)";
}

/* Stands in for the FP status saved in the task's thread state. */
__attribute__((weak)) u32 pending_task_saved_fcsr(struct task_struct *task)
{
	if (pending_saved_fcsr_hook)
		return pending_saved_fcsr_hook(task);
	printk(KERN_EMERG "saved FCSR of task %p asked for, but there is no task layer\n", task);
	BUG();
}

/* Stands in for the file systems: no file is open, so nothing can be read. */
__attribute__((weak)) int kernel_read(struct file *, loff_t, char *, unsigned long)
{
	return -EIO;
}

} // extern "C"
