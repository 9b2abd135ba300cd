/*
 * Name-space objects as files: the header every kind of namespace
 * embeds, the kind's operations, and the internal file system "nsfs"
 * that gives each object one dentry and inode, made on demand, for /proc
 * links and the set-namespace call (fs/nsfs.cpp).
 */
#pragma once

#include <vexor/types.h>

struct task_struct;
struct nsproxy;
struct path;
struct file;
struct inode;
struct vfsmount;

/* Embedded in each namespace object; stashed changes only by compare-and-exchange. */
struct ns_common {
	struct dentry *stashed;			/* the nsfs dentry representing it now, or null */
	const struct proc_ns_operations *ops;	/* (c) */
	unsigned int inum;			/* (c) from the /proc inode-number allocator */
};

/*
 * A kind of namespace.  get: the task's object, referenced, or null;
 * put drops that reference; install puts the object into a namespace set
 * being built for the caller (0 or an error).
 */
struct proc_ns_operations {
	const char *name;
	int type;				/* its CLONE_NEW flag */
	struct ns_common *(*get)(struct task_struct *task);
	void (*put)(struct ns_common *ns);
	int (*install)(struct nsproxy *nsproxy, struct ns_common *ns);
};

#define NSFS_MAGIC	0x6e736673

#ifdef __cplusplus
extern "C" {
#endif

extern const struct proc_ns_operations mntns_operations;
extern struct vfsmount *nsfs_mnt;

/* The path (nsfs mount, dentry) of task's namespace of that kind: 0, -ENOENT when it has none, -ENOMEM. */
[[nodiscard]] int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops);
/* "kind:[inode]" into buf (truncated to size): its length, or -ENOENT. */
int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops);
/* The open file of fd, referenced, if it is a namespace file: -EBADF, or -EINVAL for another file. */
struct file *proc_ns_fget(int fd);
/* The object behind a namespace file's inode. */
struct ns_common *get_proc_ns(const struct inode *inode);
/* The object behind a dentry of nsfs, or null for any other dentry. */
struct ns_common *ns_of_dentry(struct dentry *dentry);
void nsfs_init(void);

#ifdef __cplusplus
}
#endif
