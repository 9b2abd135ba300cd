/*
 * The start-up root's content when no archive came with the image or the
 * boot loader: the console node process 1 opens first, and the directory
 * the real root is mounted on.
 */
#include "do_mounts.h"

#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/kdev_t.h>
#include <vexor/namei.h>
#include <vexor/namei_ops.h>
#include <vexor/printk.h>
#include <uapi/fcntl.h>

namespace {

int make_node(const char *name, umode_t mode, dev_t dev)
{
	struct path parent;
	struct dentry *d = kern_path_create(AT_FDCWD, name, &parent, S_ISDIR(mode) ? LK_DIRECTORY : 0);
	if (IS_ERR(d))
		return (int)PTR_ERR(d);
	struct inode *dir = d_inode(parent.dentry);
	int err = S_ISDIR(mode) ? vfs_mkdir(dir, d, mode & 07777) : vfs_mknod(dir, d, mode, dev);
	done_path_create(&parent, d);
	return err;
}

} // namespace

extern "C" int __init default_rootfs(void)
{
	int err = make_node("/dev", S_IFDIR | 0755, 0);
	if (!err)
		err = make_node("/dev/console", S_IFCHR | 0600, MKDEV(5, 1));
	if (!err)
		err = make_node("/root", S_IFDIR | 0700, 0);
	if (err)
		printk(KERN_WARNING "Failed to create a rootfs\n");
	return err;
}
