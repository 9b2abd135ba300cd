/*
 * Weak definitions of services that the inode cache and super blocks
 * call and whose owners are not in the tree yet.  Inode writeback: with
 * no writeback lists, nothing can make an inode dirty but its file
 * system, so a clean inode has nothing to write; a dirty one cannot be
 * written, which is reported and stops the system.  Syncing a file
 * system has only the file system's own sync_fs to run, and the
 * notification layer has no marks to tear down at unmount.  No module
 * loader exists, so no module request can succeed.  Block
 * devices and umount pins cannot exist yet, so a call that needs one is
 * reported and the system stopped (STANDIN).  The owners' definitions
 * replace these at link time.
 */
#include <vexor/fs.h>
#include <vexor/bug.h>
#include <vexor/printk.h>
#include <vexor/errno.h>
#include <vexor/standin.h>

extern "C" {
void fsnotify_unmount_inodes(struct list_head *list);
void group_pin_kill(struct hlist_head *p);
int bdev_read_only(struct bdev *bdev);
void invalidate_bdev(struct bdev *bdev);
int __request_module(bool wait, const char *fmt, ...);
}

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

/*
 * Stands in for the sync calls' sync_filesystem: with no writeback and no
 * block-device cache, the file system's sync_fs, without and then with
 * waiting, is all there is to do.
 */
__attribute__((weak)) int sync_filesystem(struct super_block *sb)
{
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	if (sb->s_flags & MS_RDONLY)
		return 0;
	if (sb->s_op->sync_fs) {
		int ret = sb->s_op->sync_fs(sb, 0);
		if (ret < 0)
			return ret;
		return sb->s_op->sync_fs(sb, 1);
	}
	return 0;
}

/* Stands in for the module loader: there is none, so nothing can be loaded. */
__attribute__((weak)) int __request_module(bool, const char *, ...)
{
	return -ENOSYS;
}

/* Stands in for the notification layer: no inode carries a mark yet. */
__attribute__((weak)) void fsnotify_unmount_inodes(struct list_head *)
{
}

[[noreturn]] static void no_service(const char *what, const void *obj)
{
	printk(KERN_EMERG "%s(%p) called, but its service is not in the kernel\n", what, obj);
	BUG();
}

/* Stands in for umount pins: nothing can attach one yet. */
__attribute__((weak)) void group_pin_kill(struct hlist_head *p)
{
	no_service("group_pin_kill", p);
}
STANDIN(group_pin_kill);

/* Stand in for the block layer: no super block has a block device yet. */
__attribute__((weak)) int bdev_read_only(struct bdev *bdev)
{
	no_service("bdev_read_only", bdev);
}
STANDIN(bdev_read_only);

__attribute__((weak)) void invalidate_bdev(struct bdev *bdev)
{
	no_service("invalidate_bdev", bdev);
}
STANDIN(invalidate_bdev);

} // extern "C"
