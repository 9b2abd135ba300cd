/*
 * Weak definitions of what sysfs's files need of a service not in the
 * tree yet: sequence files.  No file can be opened before open files
 * exist, so the show of a text attribute through a sequence file cannot
 * be reached; a call is reported and stops the system.  The definition
 * built with sequence files replaces this at link time.
 */
#include "sysfs.h"

#include <vexor/bug.h>
#include <vexor/printk.h>
#include <vexor/standin.h>

extern "C" {

__attribute__((weak)) int sysfs_kf_seq_show(struct seq_file *sf, void *)
{
	printk(KERN_EMERG "sysfs_kf_seq_show(%p) called, but its service is not in the kernel\n", sf);
	BUG();
}
STANDIN(sysfs_kf_seq_show);

} // extern "C"
