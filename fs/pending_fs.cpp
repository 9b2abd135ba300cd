/*
 * Weak definitions of services that the inode cache and super blocks
 * call and whose owners are not in the tree yet.  The
 * notification layer has no marks to tear down at unmount.  Block
 * devices cannot exist yet, so a call that needs one is reported and the
 * system stopped (STANDIN).  The owners' definitions
 * replace these at link time.
 */
#include <vexor/fs.h>
#include <vexor/bug.h>
#include <vexor/printk.h>
#include <vexor/errno.h>
#include <vexor/standin.h>

extern "C" {
void fsnotify_unmount_inodes(struct list_head *list);
int bdev_read_only(struct bdev *bdev);
void invalidate_bdev(struct bdev *bdev);
dev_t blk_lookup_devt(const char *name, int partno);
void printk_all_partitions(void);
int nfs_root_data(char **root_device, char **root_data);
}
#include "pending_fs.h"

#include <vexor/binfmts.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/mm.h>
#include <vexor/sched.h>
#include <vexor/signal.h>

extern "C" {

/* Stands in for the notification layer: no inode carries a mark yet. */
__attribute__((weak)) void fsnotify_unmount_inodes(struct list_head *)
{
}

[[noreturn]] static void no_service(const char *what, const void *obj)
{
	printk(KERN_EMERG "%s(%p) called, but its service is not in the kernel\n", what, obj);
	BUG();
}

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

/*
 * Least path of the name-space operations' call into the dentry cache.
 * Deleting a name only unhashes it, so that
 * the inode goes with the last reference instead of the dentry staying
 * behind as a negative entry.
 */
#include <vexor/dcache.h>
#include <vexor/file.h>
#include <vexor/nsproxy.h>
#include <vexor/sched.h>

extern "C" {

/*
 * Least path of the block layer's open of a device inode: it does not
 * exist yet, so there is no device to open.
 */
__attribute__((weak)) constinit const struct file_operations def_blk_fops = {
	.open = no_open,
};

__attribute__((weak)) void d_delete(struct dentry *dentry)
{
	d_drop(dentry);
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

__attribute__((weak)) void module_put(struct module *module)
{
	not_in_kernel("module_put", module);
}
STANDIN(module_put);

/* No module can exist without the loader: only built-in (null) owners reach the pin. */
__attribute__((weak)) bool try_module_get(struct module *module)
{
	not_in_kernel("try_module_get", module);
}
STANDIN(try_module_get);

__attribute__((weak)) int locks_mandatory_area(int, struct inode *inode, struct file *, loff_t, size_t)
{
	not_in_kernel("locks_mandatory_area", inode);
}
STANDIN(locks_mandatory_area);

} // extern "C"

/*
 * POSIX ACLs: no file system sets MS_POSIXACL yet, so the permission
 * check never asks for an ACL; one that does stops the system.
 */
#include <vexor/posix_acl.h>
#include <vexor/standin.h>

extern "C" {

__attribute__((weak)) struct posix_acl *get_acl(struct inode *inode, int type)
{
	printk(KERN_EMERG "get_acl(%p, %#x) called, but its service is not in the kernel\n", inode, type);
	BUG();
}
STANDIN(get_acl);

__attribute__((weak)) int posix_acl_permission(struct inode *inode, const struct posix_acl *, int)
{
	printk(KERN_EMERG "posix_acl_permission(%p) called, but its service is not in the kernel\n", inode);
	BUG();
}
STANDIN(posix_acl_permission);

__attribute__((weak)) void posix_acl_release(struct posix_acl *acl)
{
	printk(KERN_EMERG "posix_acl_release(%p) called, but its service is not in the kernel\n", acl);
	BUG();
}
STANDIN(posix_acl_release);

} // extern "C"

/*
 * File leases: no lease can be taken yet, so no inode has a lock context
 * and an attribute change never breaks one.
 */
extern "C" {

__attribute__((weak)) int __break_lease(struct inode *inode, unsigned int, unsigned int)
{
	printk(KERN_EMERG "__break_lease(%p) called, but its service is not in the kernel\n", inode);
	BUG();
}
STANDIN(__break_lease);

} // extern "C"

/*
 * The path walk's calls into services not in the tree yet.  Invalidating a
 * dentry that its revalidation refused, least path: unhash it so the next
 * lookup asks the file system (no submount of it needs detaching while no
 * file system revalidates).
 */
#include <vexor/namei.h>

extern "C" {


__attribute__((weak)) void d_invalidate(struct dentry *dentry)
{
	d_drop(dentry);
}

} // extern "C"

/*
 * The open path's calls into services not in the tree yet.  Mandatory
 * locks and controlling terminals cannot exist yet, so their calls report
 * and stop.
 */
#include "internal.h"
#include <vexor/file.h>

extern "C" {

__attribute__((weak)) int locks_mandatory_locked(struct file *file)
{
	printk(KERN_EMERG "locks_mandatory_locked(%p) called, but its service is not in the kernel\n", file);
	BUG();
}
STANDIN(locks_mandatory_locked);

__attribute__((weak)) void tty_vhangup_self(void)
{
	printk(KERN_EMERG "tty_vhangup_self called, but its service is not in the kernel\n");
	BUG();
}
STANDIN(tty_vhangup_self);

/*
 * Stand in for the block layer's disks and the network root, which the root mount of process 1 uses: no disk exists, so
 * no root name resolves and no root can be mounted yet.
 */
__attribute__((weak)) dev_t blk_lookup_devt(const char *, int)
{
	return 0;
}
STANDIN(blk_lookup_devt);

__attribute__((weak)) void printk_all_partitions(void)
{
}

__attribute__((weak)) int nfs_root_data(char **, char **)
{
	return -ENODEV;
}

} // extern "C"

/*
 * Least path of the tracing layer's access check until it is built: the
 * same process, or the same ids with a dumpable address space, or the
 * right to trace; then the capability layer's check.
 */
extern "C" {

__attribute__((weak)) bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	if (task == current || task->signal == current->signal)
		return true;
	const struct cred *cred = current_cred();
	const struct cred *tcred = get_task_cred(task);
	bool ok = uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) && uid_eq(cred->uid, tcred->uid) &&
		  gid_eq(cred->gid, tcred->egid) && gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid);
	bool traced = ns_capable(tcred->user_ns, CAP_SYS_PTRACE);
	put_cred(tcred);
	if (!ok && !traced)
		return false;
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		bool dumpable = get_dumpable(mm) == 1;
		mmput(mm);
		if (!dumpable && !traced)
			return false;
	}
	return cap_ptrace_access_check(task, mode) == 0;
}

__attribute__((weak)) struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
	struct mm_struct *mm = get_task_mm(task);
	if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		mm = ERR_PTR<struct mm_struct>(-EACCES);
	}
	return mm;
}

} // extern "C"
