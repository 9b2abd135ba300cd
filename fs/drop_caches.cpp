/*
 * "drop_caches": an administrator's write of 1 drops the clean, unmapped
 * page cache of every super block, 2 the reclaimable slab objects, 3
 * both; 4 only silences the log of later writes.
 */
#include <vexor/drop_caches.h>

#include <vexor/fs.h>
#include <vexor/pagemap.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/shrinker.h>
#include <vexor/spinlock.h>
#include <vexor/sysctl.h>
#include <vexor/vmstat.h>

namespace {

/* Set for good by a write with bit 4; the write that sets it is still logged. */
int quiet;

} // namespace

extern "C" {

constinit int sysctl_drop_caches;

void drop_pagecache_sb(struct super_block *sb, void *)
{
	struct inode *inode, *toput_inode = nullptr;
	spin_lock(&inode_sb_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		if ((inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE | ISTATE_NEW)) ||
		    inode->i_mapping->nrpages == 0) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		__iget(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(&inode_sb_list_lock);

		invalidate_mapping_pages(inode->i_mapping, 0, (pgoff_t)-1);
		/* Dropped only now, so that our place in the list stayed valid while unlocked. */
		iput(toput_inode);
		toput_inode = inode;

		spin_lock(&inode_sb_list_lock);
	}
	spin_unlock(&inode_sb_list_lock);
	iput(toput_inode);
}

int drop_caches_sysctl_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *length, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, length, ppos);
	if (ret)
		return ret;
	if (write) {
		if (sysctl_drop_caches & 1) {
			iterate_supers(drop_pagecache_sb, nullptr);
			count_vm_event(DROP_PAGECACHE);
		}
		if (sysctl_drop_caches & 2) {
			drop_slab();
			count_vm_event(DROP_SLAB);
		}
		if (!quiet)
			pr_info("%s (%d): drop_caches: %d\n", current->comm, current->pid, sysctl_drop_caches);
		quiet |= sysctl_drop_caches & 4;
	}
	return 0;
}

} // extern "C"
