/*
 * The /proc file system: entries that subsystems create and remove at run
 * time, the per-inode record every procfs inode carries, and the calls
 * that make /proc/sys and the process part reach them.
 *
 * An entry is created with one reference (not reachable), registered
 * under its parent (reachable, with an inode number), and removed: new
 * calls into its file operations fail, callers already inside are
 * waited for, and the release of every file still open is called by the
 * remover.  The record goes with its last reference.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/fs.h>
#include <vexor/list.h>
#include <vexor/rbtree.h>
#include <vexor/spinlock.h>
#include <vexor/types.h>

struct completion;
struct ctl_table;
struct dentry;
struct file;
struct inode;
struct path;
struct pid;
struct pid_namespace;
struct seq_file;
struct sysctl_table_header;
struct task_struct;

/*
 * One /proc entry.  Key: (t) proc_subdir_lock, (o) openers_lock,
 * (a) atomic, (c) set at creation, then constant.
 */
struct proc_dir_entry {
	unsigned int inode_number;			/* (c) once registered */
	u16 mode;					/* (f) setattr copies back */
	unsigned int link_count;			/* (t) 0: the inode keeps the VFS default */
	kuid_t uid;
	kgid_t gid;
	loff_t size;					/* 0: the inode's size stays 0 */
	const struct inode_operations *inode_ops;	/* (c) none: a permanently empty directory */
	const struct file_operations *file_ops;	/* (c) */
	struct proc_dir_entry *parent;			/* (t) */
	struct rb_root children;			/* (t) */
	struct rb_node sibling_node;			/* (t) */
	void *data;					/* (c) the owner's; a link's target */
	atomic_t ref_count;				/* (a) */
	atomic_t in_use;				/* (a) callers inside; negative once removal began */
	struct completion *drain_done;			/* the remover waits here */
	struct list_head openers;			/* (o) proc_entry_opener */
	spinlock_t openers_lock;
	u8 name_len;					/* (c) 1 to 255 */
	char name[];					/* (c) NUL-terminated */
};

/* The show function of a one-record file, or the resolver of a process's link. */
union proc_op {
	int (*proc_get_link)(struct dentry *dentry, struct path *path);
	int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			 struct task_struct *task);
};

/* Every procfs inode, per-process and /proc/sys ones included. */
struct proc_inode_info {
	struct pid *pid;				/* counted, or none */
	int fd;
	union proc_op op;
	struct proc_dir_entry *entry;			/* referenced, or none */
	struct sysctl_table_header *sysctl_header;	/* referenced, or none */
	struct ctl_table *sysctl_entry;
	const void *namespace_ops;
	struct inode vfs_inode;
};

static inline struct proc_inode_info *PROC_I(const struct inode *inode)
{
	return container_of(const_cast<struct inode *>(inode), struct proc_inode_info, vfs_inode);
}

static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->entry; }

#ifdef __cplusplus
extern "C" {
#endif

extern struct proc_dir_entry proc_root;
extern const struct file_operations proc_reg_file_ops;

/* Creation: the entry, or none after the warnings of the naming rules.  parent none: the root. */
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					const struct file_operations *fops, void *data);
static inline struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
						 const struct file_operations *fops)
{
	return proc_create_data(name, mode, parent, fops, nullptr);
}
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest);
struct proc_dir_entry *proc_create_mount_point(const char *name);
/* A read-only one-record file whose text show makes; data reaches show as m->private_data. */
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data);
static inline struct proc_dir_entry *proc_create_single(const char *name, umode_t mode,
							struct proc_dir_entry *parent,
							int (*show)(struct seq_file *, void *))
{
	return proc_create_single_data(name, mode, parent, show, nullptr);
}

/* Removal: may sleep; never from inside the entry's own operations. */
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
[[nodiscard]] int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *entry);

void proc_set_size(struct proc_dir_entry *entry, loff_t size);
void proc_set_user(struct proc_dir_entry *entry, kuid_t uid, kgid_t gid);
void *PDE_DATA(const struct inode *inode);
void *proc_get_parent_data(const struct inode *inode);
void pde_put(struct proc_dir_entry *entry);

/* Inode numbers of entries: 0xF0000000 upwards. */
[[nodiscard]] int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);

/* Inodes; proc_get_inode consumes one reference of the entry. */
struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *entry);
struct inode *proc_alloc_inode(struct super_block *sb);
void proc_destroy_inode(struct inode *inode);
void proc_evict_inode(struct inode *inode);
void proc_init_inodecache(void);

/* Entry directories. */
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
struct dentry *proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry);
int proc_readdir(struct file *file, struct readdir_context *ctx);
int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct readdir_context *ctx);
int proc_getattr(struct vfsmount *mnt, struct dentry *dentry, struct file_stat *stat);
int proc_notify_change(struct dentry *dentry, struct iattr *iattr);

/* The mount and the root directory. */
void proc_root_init(void);
int pid_ns_prepare_proc(struct pid_namespace *ns);
void pid_ns_release_proc(struct pid_namespace *ns);
void proc_self_init(void);
void proc_thread_self_init(void);
int proc_setup_self(struct super_block *sb);
int proc_setup_thread_self(struct super_block *sb);

/* The process part of the root (per-process directories come later). */
struct dentry *proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct readdir_context *ctx);
/* Invalidates the dentries of an exiting thread (task release). */
void proc_flush_task(struct task_struct *task);

/* /proc/sys. */
int proc_sys_init(void);
void sysctl_head_put(struct sysctl_table_header *head);

/* /proc/tty (the tty driver's entries). */
void proc_tty_init(void);
extern struct proc_dir_entry *proc_tty_driver;
/* /proc/tty/ldiscs, the line-discipline registry's file. */
extern const struct file_operations tty_ldiscs_proc_fops;
struct tty_driver;
/* /proc/tty/driver/NAME for a driver with a name and a show table; nothing otherwise. */
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);

#ifdef __cplusplus
}
#endif
