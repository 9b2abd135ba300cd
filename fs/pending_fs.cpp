/*
 * Weak definitions of services that the inode cache calls and whose
 * owners are not in the tree yet.  Inode writeback: with no writeback
 * lists, nothing can make an inode dirty but its file system, so a clean
 * inode has nothing to write; a dirty one cannot be written, which is
 * reported and stops the system.  The owners' definitions replace these
 * at link time.
 */
#include <vexor/fs.h>
#include <vexor/bug.h>
#include <vexor/printk.h>

extern "C" {

/* Stands in for inode writeback. */
__attribute__((weak)) int write_inode_now(struct inode *inode, int)
	__no_thread_safety_because("reads the state word of an inode only its caller can see")
{
	if (!(inode->i_state & ISTATE_DIRTY_ALL))
		return 0;
	printk(KERN_EMERG "write_inode_now(%p) called, but its service is not in the kernel\n", inode);
	BUG();
}

} // extern "C"
