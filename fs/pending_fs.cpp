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

/* Signals: a size change past the file-size limit is the one sender here. */
extern "C" {

__attribute__((weak)) int send_sig(int sig, struct task_struct *p, int)
{
	printk(KERN_EMERG "send_sig(%d, %p) called, but its service is not in the kernel\n", sig, p);
	BUG();
}
STANDIN(send_sig);

} // extern "C"
