/*
 * File locks and leases as close and the final release of a file reach
 * them on every file.  No lock can be taken yet (the lock calls come with
 * the lock layer), so no inode has a lock context: these are the fast
 * paths of an inode without one.  A context that is not null can only
 * come from corrupted memory, and stops the system.  The lock layer fills
 * this file in.
 */
#include <vexor/bug.h>
#include <vexor/file.h>
#include <vexor/printk.h>
#include "pending_fs.h"

namespace {

void no_lock_context(const char *what, struct file *filp)
{
	struct inode *inode = file_inode(filp);
	if (inode && inode->i_flctx) {
		printk(KERN_EMERG "%s(%p): no lock context can exist before the lock layer\n", what, filp);
		BUG();
	}
}

} // namespace

extern "C" {

void locks_remove_file(struct file *filp)
{
	no_lock_context("locks_remove_file", filp);
}

void locks_remove_posix(struct file *filp, void *)
{
	no_lock_context("locks_remove_posix", filp);
}

} // extern "C"
