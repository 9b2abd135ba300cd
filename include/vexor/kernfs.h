/*
 * kernfs: an in-memory tree of named nodes (directories, attribute files
 * and symbolic links) that sysfs is built on.  The tree is the authority;
 * the VFS objects that will mirror it are made on demand by the mount
 * side.  Owners may remove a node at any time: every call into an owner's
 * callbacks holds an active reference on the node, and removal
 * deactivates the subtree and waits until no such call is running.
 *
 * Locks: kernfs_mutex (one for every hierarchy) serialises changes of
 * every tree, lookups, activation, removal and renaming; kernfs_rename_lock
 * (interrupts off) guards parent and name for readers that may not sleep.
 * count and active are atomics taken without locks.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/compiler.h>
#include <vexor/idr.h>
#include <vexor/list.h>
#include <vexor/mutex.h>
#include <vexor/rbtree.h>
#include <vexor/types.h>
#include <vexor/wait.h>

#include <uapi/stat.h>

#ifndef S_IALLUGO
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | 0777)
#endif

struct kernfs_node;
struct kernfs_root;
struct kernfs_iattrs;
struct kernfs_open_node;
struct kernfs_open_file;
struct seq_file;
struct vm_area_struct;
struct file;

enum kernfs_node_type {
	KERNFS_DIR = 0x0001,
	KERNFS_FILE = 0x0002,
	KERNFS_LINK = 0x0004,
};

#define KERNFS_TYPE_MASK 0x000f

enum kernfs_node_flag {
	KERNFS_ACTIVATED = 0x0010,   /* set once by activation, never cleared */
	KERNFS_NS = 0x0020,          /* directory whose children all carry a tag */
	KERNFS_HAS_SEQ_SHOW = 0x0040,
	KERNFS_HAS_MMAP = 0x0080,
	KERNFS_SUICIDAL = 0x0400,    /* kernfs_remove_self has claimed the removal */
	KERNFS_SUICIDED = 0x0800,    /* ... and finished it */
	KERNFS_EMPTY_DIR = 0x1000,   /* nothing may be added or moved into it */
};

enum kernfs_root_flag {
	/* New nodes stay invisible until the owner calls kernfs_activate. */
	KERNFS_ROOT_CREATE_DEACTIVATED = 0x0001,
	/* Opening a file checks its mode and operations (sysfs). */
	KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x0002,
};

/* The deactivation bias: INT_MIN + 1, so a new node reads inactive. */
#define KN_DEACTIVATED_BIAS (-0x7fffffff)

struct kernfs_elem_dir {
	unsigned long subdirs;            /* linked child directories */
	struct rb_root children;          /* by (hash, ns, name) */
	struct kernfs_root *root;         /* the hierarchy this directory is in */
};

struct kernfs_elem_symlink {
	struct kernfs_node *target_kn;    /* the link holds a reference on it */
};

struct kernfs_elem_attr {
	const struct kernfs_ops *ops;
	struct kernfs_open_node *open;
	loff_t size;
	struct kernfs_node *notify_next;  /* link in the notification list */
};

/*
 * One node.  (m) kernfs_mutex; (r) kernfs_mutex and kernfs_rename_lock
 * for writers, either for readers; (a) atomic.
 */
struct kernfs_node {
	atomic_t count;                   /* (a) the node is freed at 0 */
	atomic_t active;                  /* (a) active references, biased while inactive */
	struct kernfs_node *parent;       /* (r) null only for a hierarchy's root node */
	const char *name;                 /* (r) a constant of the image, or owned */
	struct rb_node rb;                /* (m) link in the parent's children */
	const void *ns;                   /* (r) namespace tag */
	unsigned int hash;                /* (m) of name and ns; the readdir position */
	union {
		struct kernfs_elem_dir dir;
		struct kernfs_elem_symlink symlink;
		struct kernfs_elem_attr attr;
	};
	void *priv;                       /* the owner's */
	unsigned short flags;             /* (m) type and kernfs_node_flag bits */
	u16 mode;                         /* (m) file type and permission bits */
	unsigned int ino;                 /* from the hierarchy's ida, 1 and up */
	struct kernfs_iattrs *iattr;      /* (m) null until attributes are set or asked for */
};

/*
 * An owner's answers to directory changes made from user space.  A null
 * table or slot makes the change fail with -EPERM.  Each is called with an
 * active reference on the nodes involved and may sleep.
 */
struct kernfs_syscall_ops {
	int (*remount_fs)(struct kernfs_root *root, int *flags, char *data);
	int (*show_options)(struct seq_file *sf, struct kernfs_root *root);
	int (*mkdir)(struct kernfs_node *parent, const char *name, u16 mode);
	int (*rmdir)(struct kernfs_node *kn);
	int (*rename)(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
};

/* One hierarchy. */
struct kernfs_root {
	struct kernfs_node *kn;           /* the root node */
	unsigned int flags;               /* kernfs_root_flag bits */
	struct ida ino_ida;               /* (m) inode numbers */
	struct kernfs_syscall_ops *syscall_ops;
	struct list_head supers;          /* (m) superblocks of its mounts */
	struct waitqueue_head deactivate_waitq; /* draining and self-removal wait here */
};

/*
 * An attribute file's operations, called by the open-file layer with an
 * active reference on the node and the open file's mutex held; each may
 * sleep.  seq_show and prealloc exclude each other.  A missing read or
 * write makes that access fail with -EINVAL.
 */
struct kernfs_ops {
	int (*seq_show)(struct seq_file *sf, void *v);
	void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
	void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
	void (*seq_stop)(struct seq_file *sf, void *v);
	ssize_t (*read)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	size_t atomic_write_len;          /* largest write taken whole; 0: one page */
	bool prealloc;                    /* the read/write buffer is allocated at open */
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	int (*mmap)(struct kernfs_open_file *of, struct vm_area_struct *vma);
};

/* One open of an attribute file (made by the open-file layer). */
struct kernfs_open_file {
	struct kernfs_node *kn;
	struct file *file;
	void *priv;                       /* the owner's */
	struct mutex mutex;               /* serialises the operation calls of this open */
	int event;                        /* the open node's event count at the last read */
	struct list_head list;            /* in the open node's files */
	char *prealloc_buf;
	size_t atomic_write_len;
	bool mmapped;
	const void *vm_ops;
};

static inline enum kernfs_node_type kernfs_type(const struct kernfs_node *kn)
{
	return static_cast<enum kernfs_node_type>(kn->flags & KERNFS_TYPE_MASK);
}

static inline bool kernfs_ns_enabled(const struct kernfs_node *kn)
{
	return kn->flags & KERNFS_NS;
}

#ifdef __cplusplus
extern "C" {
#endif

extern struct mutex kernfs_mutex;

/* Makes a directory namespaced: called while it is still empty. */
void kernfs_enable_ns(struct kernfs_node *kn);

/* Start-up: the node cache; the system cannot run without it. */
void kernfs_init(void);

/* A new hierarchy, or an error pointer (-ENOMEM). */
struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(struct kernfs_root *root);
struct kernfs_root *kernfs_root(struct kernfs_node *kn);

/*
 * Each returns the new node, or an error pointer.  Its one reference is
 * the tree's, dropped by removal: a caller that keeps the node past its
 * removal takes one of its own with kernfs_get.
 */
struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, u16 mode, void *priv,
					 const void *ns);
struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name);
struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target);
struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, u16 mode, loff_t size,
					 const struct kernfs_ops *ops, void *priv, const void *ns, void *key);

/* For the file layer: a node with a reference on parent (null on failure), then linked (0 or error). */
struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, u16 mode, unsigned int flags);
[[nodiscard]] int kernfs_add_one(struct kernfs_node *kn);
void kernfs_activate(struct kernfs_node *kn);

/* kernfs_find_ns is called with kernfs_mutex held and takes no reference. */
struct kernfs_node *kernfs_find_ns(struct kernfs_node *parent, const char *name, const void *ns)
	__requires(kernfs_mutex);
struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns);

void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
/* The node, or null when it is deactivated. */
struct kernfs_node *kernfs_get_active(struct kernfs_node *kn);
void kernfs_put_active(struct kernfs_node *kn);
void kernfs_break_active_protection(struct kernfs_node *kn);
void kernfs_unbreak_active_protection(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn);

void kernfs_remove(struct kernfs_node *kn);
[[nodiscard]] int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns);
/* True for the caller that removed the node; called from the node's own callback. */
bool kernfs_remove_self(struct kernfs_node *kn);
[[nodiscard]] int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
				   const void *new_ns);

/* The full length of the name ("/" for a root node); copied truncated and terminated. */
size_t kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen);
/* The path inside buf, or null (buf then holds "") when it does not fit. */
char *kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen);
void pr_cont_kernfs_name(struct kernfs_node *kn);
void pr_cont_kernfs_path(struct kernfs_node *kn);

/* The relative path from a link's directory to its target, into a 4096-byte page: 0 or an error. */
[[nodiscard]] int kernfs_get_target_path(struct kernfs_node *parent, struct kernfs_node *target, char *path);

/* Removal calls this after draining a file node: user mappings of it go. */
void kernfs_unmap_bin_file(struct kernfs_node *kn);

/* Wakes pollers and watchers of an attribute file; callable from any context. */
void kernfs_notify(struct kernfs_node *kn);

struct fs_type;
struct super_block;
struct dentry;
struct iattr;

/*
 * Mounts root with namespace tag ns: the root dentry (referenced) or an
 * error pointer.  *new_sb_created, when given, says whether the super
 * block was made by this call.
 */
struct dentry *kernfs_mount_ns(struct fs_type *fs_type, int flags, struct kernfs_root *root, unsigned long magic,
			       bool *new_sb_created, const void *ns);
void kernfs_kill_sb(struct super_block *sb);
/* root's super block for ns with an active reference, null, or -EINVAL while it is torn down. */
struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns);
struct kernfs_root *kernfs_root_from_sb(struct super_block *sb);
const void *kernfs_super_ns(struct super_block *sb);

/* The node's attribute record, made on first use; null when memory is short. */
struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn);
[[nodiscard]] int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);

#ifdef __cplusplus
}
#endif

static inline struct kernfs_node *kernfs_find_and_get(struct kernfs_node *kn, const char *name)
{
	return kernfs_find_and_get_ns(kn, name, nullptr);
}

static inline struct kernfs_node *kernfs_create_dir(struct kernfs_node *parent, const char *name, u16 mode,
						    void *priv)
{
	return kernfs_create_dir_ns(parent, name, mode, priv, nullptr);
}

static inline int kernfs_remove_by_name(struct kernfs_node *parent, const char *name)
{
	return kernfs_remove_by_name_ns(parent, name, nullptr);
}

static inline int kernfs_rename(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name)
{
	return kernfs_rename_ns(kn, new_parent, new_name, kn->ns);
}
