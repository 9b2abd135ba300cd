/*
 * devtmpfs: a file system whose nodes the kernel keeps, one for every
 * registered device with a device number, named as the device, its type
 * or its class asks, removed when the device goes.
 *
 * One kernel thread, "kdevtmpfs", makes every change.  It runs in a mount
 * namespace of its own whose root is the one devtmpfs instance, so its
 * relative names always land there whatever user space mounts elsewhere.
 * Callers push a request that lives on their stack and sleep until the
 * thread has handled it; requests therefore never race with each other.
 * Every directory and node the thread makes carries the address of
 * `thread` in its inode's private field: only those are ever removed, so
 * what user space made or replaced stays.
 */
#include "base.h"

#include <vexor/completion.h>
#include <vexor/dcache.h>
#include <vexor/device.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/fs.h>
#include <vexor/fs_struct.h>
#include <vexor/init.h>
#include <vexor/kdev_t.h>
#include <vexor/kernel.h>
#include <vexor/kthread.h>
#include <vexor/mutex.h>
#include <vexor/namei.h>
#include <vexor/namei_ops.h>
#include <vexor/path.h>
#include <vexor/printk.h>
#include <vexor/ramfs.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/stat.h>
#include <vexor/string.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>

extern "C" long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
			 void *data_page);

namespace {

/* The thread, and by its address the mark on everything it created. */
constinit struct task_struct *thread;

constinit int mount_dev = 1;

/* A request, on the requester's stack until the thread completes it. */
struct req {
	struct req *next;
	struct completion done;
	int err;
	const char *name;
	umode_t mode;		/* 0: delete */
	kuid_t uid;
	kgid_t gid;
	struct device *dev;
};

constinit DEFINE_SPINLOCK(req_lock);
constinit struct req *requests __guarded_by(req_lock);

constinit DECLARE_COMPLETION(setup_done);

void *const devtmpfs_mark = &thread;

struct dentry *dev_mount(struct fs_type *fs_type, int flags, const char *, void *data)
{
	/* The one instance is shared by the thread's root and every user mount. */
	return mount_single(fs_type, flags, data, ramfs_fill_super);
}

constinit struct fs_type dev_fs_type = {
	.name = "devtmpfs",
	.mount = dev_mount,
	.kill_sb = kill_litter_super,
};

bool is_blockdev(struct device *dev)
{
	return block_class_ptr && dev->class_ == block_class_ptr;
}

int __init mount_param(char *str)
{
	mount_dev = (int)simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("devtmpfs.mount=", mount_param);

/* Queues req and sleeps until the thread has handled it. */
int submit(struct req *req)
{
	init_completion(&req->done);
	spin_lock(&req_lock);
	req->next = requests;
	requests = req;
	spin_unlock(&req_lock);
	wake_up_process(thread);
	wait_for_completion(&req->done);
	return req->err;
}

/* Run by the thread: its current directory is the instance's root. */
int dev_mkdir(const char *name, umode_t mode)
{
	struct path path;
	struct dentry *dentry = kern_path_create(AT_FDCWD, name, &path, LK_DIRECTORY);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	int err = vfs_mkdir(d_inode(path.dentry), dentry, mode);
	if (!err)
		d_inode(dentry)->i_private = devtmpfs_mark;
	done_path_create(&path, dentry);
	return err;
}

/* Makes every missing parent directory of nodepath. */
int create_path(const char *nodepath)
{
	char *path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return -ENOMEM;
	int err = 0;
	for (char *s = path; (s = strchr(s, '/')) != nullptr; s++) {
		*s = '\0';
		err = dev_mkdir(path, 0755);
		if (err && err != -EEXIST)
			break;
		*s = '/';
	}
	kfree(path);
	return err;
}

int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
	struct path path;
	struct dentry *dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
	if (dentry == ERR_PTR<struct dentry>(-ENOENT)) {
		(void)create_path(nodename);
		dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
	}
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);

	int err = vfs_mknod(d_inode(path.dentry), dentry, mode, dev->devt);
	if (!err) {
		/* The creator's umask must not decide the node's mode. */
		struct iattr newattrs = {};
		newattrs.ia_mode = mode;
		newattrs.ia_uid = uid;
		newattrs.ia_gid = gid;
		newattrs.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID;
		struct inode *inode = d_inode(dentry);
		mutex_lock_nested(&inode->i_mutex, I_MUTEX_CHILD);
		(void)notify_change(dentry, &newattrs, nullptr);
		mutex_unlock(&inode->i_mutex);
		inode->i_private = devtmpfs_mark;
	}
	done_path_create(&path, dentry);
	return err;
}

int dev_rmdir(const char *name)
	__no_thread_safety_because("kern_path_locked returns with the parent's i_mutex held")
{
	struct path parent;
	struct dentry *dentry = kern_path_locked(name, &parent);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	int err;
	if (d_inode(dentry)) {
		if (d_inode(dentry)->i_private == devtmpfs_mark)
			err = vfs_rmdir(d_inode(parent.dentry), dentry);
		else
			err = -EPERM;
	} else {
		err = -ENOENT;
	}
	dput(dentry);
	mutex_unlock(&d_inode(parent.dentry)->i_mutex);
	path_put(&parent);
	return err;
}

/* Removes the parents of nodepath from the innermost out while they are empty and ours. */
int delete_path(const char *nodepath)
{
	char *path = kstrdup(nodepath, GFP_KERNEL);
	if (!path)
		return -ENOMEM;
	int err = 0;
	for (;;) {
		char *base = strrchr(path, '/');
		if (!base)
			break;
		*base = '\0';
		err = dev_rmdir(path);
		if (err)
			break;
	}
	kfree(path);
	return err;
}

/* Whether the node is the one devtmpfs made for dev, untouched since. */
bool dev_mynode(struct device *dev, struct inode *inode, const struct file_stat *stat)
{
	if (inode->i_private != devtmpfs_mark)
		return false;
	if (is_blockdev(dev)) {
		if (!S_ISBLK(stat->mode))
			return false;
	} else if (!S_ISCHR(stat->mode)) {
		return false;
	}
	return stat->rdev == dev->devt;
}

int handle_remove(const char *nodename, struct device *dev)
	__no_thread_safety_because("kern_path_locked returns with the parent's i_mutex held")
{
	struct path parent;
	struct dentry *dentry = kern_path_locked(nodename, &parent);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);

	bool deleted = false;
	int err;
	if (d_inode(dentry)) {
		struct file_stat stat;
		struct path p = { .mnt = parent.mnt, .dentry = dentry };
		err = vfs_getattr(&p, &stat);
		if (!err && dev_mynode(dev, d_inode(dentry), &stat)) {
			/* Hard links made elsewhere must not keep a usable node. */
			struct iattr newattrs = {};
			newattrs.ia_uid = GLOBAL_ROOT_UID;
			newattrs.ia_gid = GLOBAL_ROOT_GID;
			newattrs.ia_mode = (umode_t)(stat.mode & ~0777);
			newattrs.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
			struct inode *inode = d_inode(dentry);
			mutex_lock_nested(&inode->i_mutex, I_MUTEX_CHILD);
			(void)notify_change(dentry, &newattrs, nullptr);
			mutex_unlock(&inode->i_mutex);
			err = vfs_unlink(d_inode(parent.dentry), dentry, nullptr);
			if (!err || err == -ENOENT)
				deleted = true;
		}
	} else {
		err = -ENOENT;
	}
	dput(dentry);
	mutex_unlock(&d_inode(parent.dentry)->i_mutex);
	path_put(&parent);
	if (deleted && strchr(nodename, '/'))
		(void)delete_path(nodename);
	return err;
}

int handle(const char *name, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
	if (mode)
		return handle_create(name, mode, uid, gid, dev);
	return handle_remove(name, dev);
}

/* Enters the private namespace with the instance as root and current directory. */
int devtmpfs_setup()
{
	int err = (int)SyS_unshare(CLONE_NEWNS);
	if (err)
		return err;
	char options[] = "mode=0755";
	err = (int)do_mount("devtmpfs", "/", "devtmpfs", MS_SILENT, options);
	if (err)
		return err;
	/* ".." from the old root lands on what is now mounted over it. */
	struct path root;
	err = kern_path("/..", LK_FOLLOW | LK_DIRECTORY, &root);
	if (err)
		return err;
	set_fs_pwd(current->fs, &root);
	set_fs_root(current->fs, &root);
	path_put(&root);
	return 0;
}

int devtmpfsd(void *p)
{
	/* The starter's result slot lives only until setup_done. */
	const int err = devtmpfs_setup();
	*static_cast<int *>(p) = err;
	complete(&setup_done);
	if (err)
		return err;
	for (;;) {
		spin_lock(&req_lock);
		while (requests) {
			struct req *req = requests;
			requests = nullptr;
			spin_unlock(&req_lock);
			while (req) {
				struct req *next = req->next;
				req->err = handle(req->name, req->mode, req->uid, req->gid, req->dev);
				complete(&req->done);
				req = next;
			}
			spin_lock(&req_lock);
		}
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock(&req_lock);
		schedule();
	}
}

} // namespace

extern "C" {

int devtmpfs_create_node(struct device *dev)
{
	if (!thread)
		return 0;
	struct req req;
	const char *tmp = nullptr;
	req.mode = 0;
	req.uid = GLOBAL_ROOT_UID;
	req.gid = GLOBAL_ROOT_GID;
	req.name = device_get_devnode(dev, &req.mode, &req.uid, &req.gid, &tmp);
	if (!req.name)
		return -ENOMEM;
	if (req.mode == 0)
		req.mode = 0600;
	req.mode |= is_blockdev(dev) ? S_IFBLK : S_IFCHR;
	req.dev = dev;
	int err = submit(&req);
	kfree(tmp);
	return err;
}

int devtmpfs_delete_node(struct device *dev)
{
	if (!thread)
		return 0;
	struct req req;
	const char *tmp = nullptr;
	req.name = device_get_devnode(dev, nullptr, nullptr, nullptr, &tmp);
	if (!req.name)
		return -ENOMEM;
	req.mode = 0;
	req.dev = dev;
	int err = submit(&req);
	kfree(tmp);
	return err;
}

int devtmpfs_mount(const char *mntdir)
{
	if (!mount_dev || !thread)
		return 0;
	int err = (int)do_mount("devtmpfs", mntdir, "devtmpfs", MS_SILENT, nullptr);
	if (err)
		printk(KERN_INFO "devtmpfs: error mounting %i\n", err);
	else
		printk(KERN_INFO "devtmpfs: mounted\n");
	return err;
}

int __init devtmpfs_init(void)
{
	int err = register_filesystem(&dev_fs_type);
	if (err) {
		printk(KERN_ERR "devtmpfs: unable to register devtmpfs type %i\n", err);
		return err;
	}
	struct task_struct *t = kthread_run(devtmpfsd, &err, "kdevtmpfs");
	if (IS_ERR(t)) {
		err = (int)PTR_ERR(t);
	} else {
		wait_for_completion(&setup_done);
		if (!err)
			thread = t;
	}
	if (err) {
		printk(KERN_ERR "devtmpfs: unable to create devtmpfs %i\n", err);
		(void)unregister_filesystem(&dev_fs_type);
		return err;
	}
	printk(KERN_INFO "devtmpfs: initialized\n");
	return 0;
}

} // extern "C"
