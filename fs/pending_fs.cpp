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

/*
 * Services the mount tree calls whose owners are not in the tree yet: the
 * super-block layer, task work and mount propagation.
 */
#include "mount.h"

#include <vexor/errno.h>
#include <vexor/panic.h>
#include <vexor/standin.h>

extern "C" {

/* Stands in for the super-block layer's mount of a file-system type. */
__attribute__((weak)) struct dentry *mount_fs(struct fs_type *type, int, const char *, void *)
{
	panic("mount_fs(%s) called, but there is no super-block layer", type->name);
}
STANDIN(mount_fs);

/*
 * Stands in for the super-block layer: drops an active reference that is
 * not the last.  The last one would shut the super block down, which only
 * that layer can do.
 */
__attribute__((weak)) void deactivate_super(struct super_block *sb)
{
	int v = atomic_read(&sb->s_active);
	while (v > 1) {
		int old = atomic_cmpxchg(&sb->s_active, v, v - 1);
		if (old == v)
			return;
		v = old;
	}
	panic("deactivate_super(%s): the last active reference, but there is no super-block layer", sb->s_id);
}
STANDIN(deactivate_super);

/* Stands in for the super block's writer levels (freezing). */
__attribute__((weak)) int __sb_start_write(struct super_block *sb, int level, bool)
{
	panic("__sb_start_write(%s, %d) called, but there are no writer levels", sb->s_id, level);
}
STANDIN(__sb_start_write);

__attribute__((weak)) void __sb_end_write(struct super_block *sb, int level)
{
	panic("__sb_end_write(%s, %d) called, but there are no writer levels", sb->s_id, level);
}
STANDIN(__sb_end_write);

/*
 * Stands in for task work: the queue refuses every record, so that callers
 * take their other way (the mount and file teardowns: their delayed work).
 */
__attribute__((weak)) int task_work_add(struct task_struct *, struct callback_head *, bool)
{
	return -ESRCH;
}
STANDIN(task_work_add);

/* Stand in for mount propagation: nothing makes a mount shared outside the tree's tests yet. */
__attribute__((weak)) int propagate_mnt(struct mount *dest_mnt, struct mountpoint *, struct mount *,
					 struct hlist_head *)
{
	panic("propagate_mnt(%d) called, but there is no mount propagation", dest_mnt->mnt_id);
}
STANDIN(propagate_mnt);

__attribute__((weak)) int propagate_umount(struct list_head *)
{
	panic("propagate_umount called, but there is no mount propagation");
}
STANDIN(propagate_umount);

__attribute__((weak)) void propagate_mount_unlock(struct mount *mnt)
{
	panic("propagate_mount_unlock(%d) called, but there is no mount propagation", mnt->mnt_id);
}
STANDIN(propagate_mount_unlock);

/*
 * Making a mount private is all umount_tree asks, and a mount with no
 * peers, slaves or master only has to drop its peer-group ID and the
 * shared and unbindable marks; anything else needs the propagation layer.
 */
__attribute__((weak)) void change_mnt_propagation(struct mount *mnt, int type)
{
	if (type != MS_PRIVATE || !list_empty(&mnt->mnt_share) || !list_empty(&mnt->mnt_slave_list) ||
	    mnt->mnt_master)
		panic("change_mnt_propagation(%d, %#x) called, but there is no mount propagation", mnt->mnt_id,
		      type);
	if (mnt->mnt_group_id)
		mnt_release_group_id(mnt);
	list_del_init(&mnt->mnt_slave);
	mnt->mnt.mnt_flags &= ~(MNT_SHARED | MNT_UNBINDABLE);
}
STANDIN(change_mnt_propagation);

} // extern "C"
