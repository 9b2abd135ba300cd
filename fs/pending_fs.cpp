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
#include <vexor/standin.h>
#include <vexor/task_work.h>
#include "pending_fs.h"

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
 * Stand-ins for the open-file layer's calls into services not in the tree
 * yet (fs/pending_fs.h).  None can be reached before its owner lands: no
 * file is opened through a mount, on a regular file of a mounted file
 * system, with a module's table, on a character device, under event-poll
 * watches or with mandatory locks; and every task is still a kernel
 * thread, whose last fput goes to the work queue.  Each reports the call
 * and stops.
 */
namespace {

[[noreturn]] void not_in_kernel(const char *what, const void *arg)
{
	printk(KERN_EMERG "%s(%p) called, but its service is not in the kernel\n", what, arg);
	BUG();
}

} // namespace

extern "C" {

/* A null mount is no reference, as in the owner's. */
__attribute__((weak)) void mntput(struct vfsmount *mnt)
{
	if (mnt)
		not_in_kernel("mntput", mnt);
}
STANDIN(mntput);

__attribute__((weak)) void __mnt_drop_write(struct vfsmount *mnt)
{
	not_in_kernel("__mnt_drop_write", mnt);
}
STANDIN(__mnt_drop_write);

__attribute__((weak)) int __sb_start_write(struct super_block *sb, int, bool)
{
	not_in_kernel("__sb_start_write", sb);
}
STANDIN(__sb_start_write);

__attribute__((weak)) void __sb_end_write(struct super_block *sb, int)
{
	not_in_kernel("__sb_end_write", sb);
}
STANDIN(__sb_end_write);

__attribute__((weak)) int task_work_add(struct task_struct *task, struct callback_head *, bool)
{
	not_in_kernel("task_work_add", task);
}
STANDIN(task_work_add);

__attribute__((weak)) void module_put(struct module *module)
{
	not_in_kernel("module_put", module);
}
STANDIN(module_put);

__attribute__((weak)) void cdev_put(struct cdev *p)
{
	not_in_kernel("cdev_put", p);
}
STANDIN(cdev_put);

__attribute__((weak)) void eventpoll_release_file(struct file *file)
{
	not_in_kernel("eventpoll_release_file", file);
}
STANDIN(eventpoll_release_file);

__attribute__((weak)) int locks_mandatory_area(int, struct inode *inode, struct file *, loff_t, size_t)
{
	not_in_kernel("locks_mandatory_area", inode);
}
STANDIN(locks_mandatory_area);

} // extern "C"
