/*
 * Inode writeback as the time and attribute updates meet it on every
 * change.  There are no writeback lists or workers yet: marking an inode
 * dirty records the bits in its state word, where the iput and LRU rules
 * of the inode cache already see them.  Inode writeback fills this file
 * in with the lists and the workers.
 */
#include <vexor/fs.h>

extern "C" {

void __mark_inode_dirty(struct inode *inode, int flags)
{
	/* Time stamps only matter while no other dirt would write them anyway. */
	unsigned long mask = (unsigned long)flags & ISTATE_DIRTY_ALL;
	if (mask & ISTATE_DIRTY_INODE)
		mask &= ~ISTATE_DIRTY_TIME;
	spin_lock(&inode->i_lock);
	if ((inode->i_state & ISTATE_DIRTY_INODE) && mask == ISTATE_DIRTY_TIME)
		mask = 0;
	if (mask & ISTATE_DIRTY_INODE)
		inode->i_state &= ~ISTATE_DIRTY_TIME;
	inode->i_state |= mask;
	spin_unlock(&inode->i_lock);
}

} // extern "C"
