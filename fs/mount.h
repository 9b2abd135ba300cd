/*
 * The mount tree's records, private to the file layer: a mount with its
 * place in the tree, the mountpoint record of a dentry that has mounts on
 * it, and the mount namespace.  fs/namespace.cpp keeps them.
 *
 * Locks, outermost first: the mountpoint directory's i_mutex, namespace_sem
 * (written across every change of topology), mount_lock (a sequence lock:
 * written whenever the hash, the children lists, the mountpoint lists or
 * the propagation marks change; lock-free readers of the hash check its
 * sequence), then dentry locks.
 *
 * Key: (n) namespace_sem held for writing, (m) mount_lock held for
 * writing, (r) also read under RCU, (c) constant after creation, (p) per
 * CPU, summed under (m), (o) the owner of the final teardown.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/errno.h>
#include <vexor/fs_pin.h>
#include <vexor/list.h>
#include <vexor/llist.h>
#include <vexor/mount.h>
#include <vexor/path.h>
#include <vexor/proc_ns.h>
#include <vexor/rcupdate.h>
#include <vexor/rwsem.h>
#include <vexor/seqlock.h>
#include <vexor/task_work.h>
#include <vexor/wait.h>

struct path;
struct fs_struct;
struct task_struct;
struct file;
struct inode;
struct user_namespace;

struct mnt_namespace {
	atomic_t count;
	struct ns_common ns;			/* its namespace file's part */
	struct mount *root;			/* (n) */
	struct list_head list;			/* (n)(m) every mount, parents before children */
	struct user_namespace *user_ns;		/* (c) */
	u64 seq;				/* (c) */
	wait_queue_head_t poll;
	u64 event;				/* (n) `event` at the last change */
};

struct mnt_pcp {
	int mnt_count;
	int mnt_writers;
};

/* One per dentry with mounts on it; while it exists the dentry is marked mounted. */
struct mountpoint {
	struct hlist_node m_hash;		/* (n) */
	struct dentry *m_dentry;		/* (c) */
	struct hlist_head m_list;		/* (m) the mounts on it */
	int m_count;				/* (n) */
};

struct mount {
	struct hlist_node mnt_hash;		/* (m)(r) */
	struct mount *mnt_parent;		/* (m)(r) itself when it has none */
	struct dentry *mnt_mountpoint;		/* (m)(r) its own root when it has no parent */
	struct vfsmount mnt;
	union {
		struct rcu_head mnt_rcu;	/* the free after a grace period */
		struct llist_node mnt_llist;	/* on delayed_mntput_list */
		struct callback_head mnt_twork;	/* the final teardown as task work */
	};
	struct mnt_pcp *mnt_pcp;		/* (p) */
	struct list_head mnt_mounts;		/* (m) children */
	struct list_head mnt_child;		/* (m) in the parent's mnt_mounts */
	struct list_head mnt_instance;		/* (m) in its super block's s_mounts */
	const char *mnt_devname;		/* (c) */
	struct list_head mnt_list;		/* (n) in its namespace's list, or a private one */
	struct list_head mnt_expire;		/* (n) */
	struct list_head mnt_share;		/* (n) peer ring */
	struct list_head mnt_slave_list;	/* (n) its slaves */
	struct list_head mnt_slave;		/* (n) in its master's list */
	struct mount *mnt_master;		/* (n) */
	struct mnt_namespace *mnt_ns;		/* (n) null once unmounted; MNT_NS_INTERNAL for kernel mounts */
	struct mountpoint *mnt_mp;		/* (m) */
	struct hlist_node mnt_mp_list;		/* (m) in mnt_mp->m_list */
	u32 mnt_fsnotify_mask;
	struct hlist_head mnt_fsnotify_marks;
	int mnt_id;				/* (c) */
	int mnt_group_id;			/* (n) peer group, 0: none */
	int mnt_expiry_mark;			/* cleared by every mntput */
	struct hlist_head mnt_pins;		/* pin_lock */
	struct fs_pin mnt_umount;		/* its own umount pin: drop_mountpoint */
	struct dentry *mnt_ex_mountpoint;	/* (o) the former mountpoint, released by the pin */
};

/*
 * One open mount listing (the sequence file's private record): the
 * namespace and the reader's root, both referenced, the line printer,
 * and the position cached between chunks with the event it was taken at.
 */
struct seq_file;
struct proc_mounts {
	struct mnt_namespace *ns;
	struct path root;
	int (*show)(struct seq_file *m, struct vfsmount *mnt);
	void *cached_mount;
	u64 cached_event;
	long long cached_index;
};

/* The namespace of a kernel-internal mount: never torn down by mntput. */
#define MNT_NS_INTERNAL reinterpret_cast<struct mnt_namespace *>(-EINVAL)

/* Clone flags of clone_mnt and copy_tree. */
#define CL_EXPIRE		0x01
#define CL_SLAVE		0x02
#define CL_COPY_UNBINDABLE	0x04
#define CL_MAKE_SHARED		0x08
#define CL_PRIVATE		0x10
#define CL_SHARED_TO_SLAVE	0x20
#define CL_UNPRIVILEGED		0x40
#define CL_COPY_MNT_NS_FILE	0x80
#define CL_COPY_ALL		(CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE)

/* Propagation types of change_mnt_propagation (the mount call's flags). */
#define MS_UNBINDABLE		0x20000
#define MS_PRIVATE		0x40000
#define MS_SLAVE		0x80000
#define MS_SHARED		0x100000

/* umount_tree's ways. */
#define UMOUNT_SYNC		1
#define UMOUNT_PROPAGATE	2
#define UMOUNT_CONNECTED	4

static inline struct mount *real_mount(struct vfsmount *mnt) { return container_of(mnt, struct mount, mnt); }
static inline bool mnt_has_parent(const struct mount *mnt) { return mnt != mnt->mnt_parent; }
static inline bool is_mounted(struct vfsmount *mnt)
{
	/* neither detached nor internal */
	struct mnt_namespace *ns = __atomic_load_n(&real_mount(mnt)->mnt_ns, __ATOMIC_RELAXED);
	return ns && ns != MNT_NS_INTERNAL;
}
static inline bool IS_MNT_SHARED(const struct mount *mnt) { return mnt->mnt.mnt_flags & MNT_SHARED; }
static inline bool IS_MNT_SLAVE(const struct mount *mnt) { return mnt->mnt_master; }
static inline bool IS_MNT_UNBINDABLE(const struct mount *mnt) { return mnt->mnt.mnt_flags & MNT_UNBINDABLE; }
static inline bool IS_MNT_LOCKED(const struct mount *mnt) { return mnt->mnt.mnt_flags & MNT_LOCKED; }
static inline bool IS_MNT_MARKED(const struct mount *mnt) { return mnt->mnt.mnt_flags & MNT_MARKED; }

#ifdef __cplusplus
extern "C" {
#endif

extern seqlock_t mount_lock;
extern struct rw_semaphore namespace_sem;
/* The global change counter of the tree, read into a namespace at each change. */
extern u64 event;

struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
struct mount *__lookup_mnt_last(struct vfsmount *mnt, struct dentry *dentry);
/* Turns a mount found under RCU into a counted one: false when mount_lock's sequence moved past seq. */
[[nodiscard]] bool legitimize_mnt(struct vfsmount *mnt, unsigned int seq);
int mnt_get_count(struct mount *mnt) __requires(mount_lock.lock);
int mnt_get_writers(struct mount *mnt) __requires(mount_lock.lock);

struct mountpoint *lock_mount(struct path *path);
void unlock_mount(struct mountpoint *mp);
void put_mountpoint(struct mountpoint *mp);
[[nodiscard]] int graft_tree(struct mount *mnt, struct mount *parent, struct mountpoint *mp);
[[nodiscard]] int attach_recursive_mnt(struct mount *source_mnt, struct mount *dest_mnt, struct mountpoint *dest_mp,
				       struct path *parent_path);
void mnt_set_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *child)
	__requires(mount_lock.lock);
void umount_tree(struct mount *mnt, int how) __requires(mount_lock.lock);
void namespace_unlock(void) __releases(namespace_sem);
void namespace_lock(void) __acquires(namespace_sem);
void __detach_mounts(struct dentry *dentry);

struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag);
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag);
struct mount *next_mnt(struct mount *p, struct mount *root);
[[nodiscard]] int mnt_alloc_group_id(struct mount *mnt);
void mnt_release_group_id(struct mount *mnt);
[[nodiscard]] int invent_group_ids(struct mount *mnt, bool recurse);
void cleanup_group_ids(struct mount *mnt, struct mount *end);
/* Makes mnt read-only: 0, or -EBUSY while it has writers. */
[[nodiscard]] int mnt_make_readonly(struct mount *mnt);
void mnt_make_writable(struct mount *mnt);
void touch_mnt_namespace(struct mnt_namespace *ns);
/*
 * Sets up a namespace record around root (a mount outside any namespace),
 * which becomes its only mount.  On failure root is dropped and the error
 * pointer returned.
 */
struct mnt_namespace *create_mnt_ns(struct vfsmount *root);
void put_mnt_ns(struct mnt_namespace *ns);
/*
 * Without CLONE_NEWNS in flags: ns, referenced once more.  With it: a new
 * namespace holding a copy of ns's tree, with new_fs's root and directory
 * moved onto the copies of their mounts.  The caller keeps its own
 * reference on ns either way; an error pointer on failure.
 */
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct user_namespace *user_ns,
				  struct fs_struct *new_fs);
/* Whether dentry on mnt is at or below root, climbing through mount points; mount_lock held. */
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);
bool path_is_under(const struct path *path1, const struct path *path2);
/* Whether the caller's root is not its namespace's root (followed down through stacked mounts). */
bool current_chrooted(void);
/* 1 when no mount of the tree has more than the two references of being mounted and looked at. */
int may_umount_tree(struct vfsmount *mnt);
/* Starts the delayed teardowns at once and waits for them (tests and shutdown). */
void mnt_flush_delayed(void);

/* A mount of a root that a file system made (s_umount released), outside any namespace. */
struct vfsmount *vfs_create_mount(struct dentry *root, int flags, const char *name);
/* Kills the pins attached to the mount (fs/fs_pin.cpp). */
void mnt_pin_kill(struct mount *m);

/* The mount is in the caller's namespace. */
bool our_mnt(struct vfsmount *mnt);
/* A private copy of the mount subtree at path, outside any namespace; -EINVAL outside the caller's. */
struct vfsmount *collect_mounts(struct path *path);
void drop_collected_mounts(struct vfsmount *mnt);
/* f on root, then on each mount of its list; the first nonzero result. */
int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root);
/* A single private clone of path's mount at path's dentry (-EINVAL for an unbindable one); internal with _internal. */
struct vfsmount *clone_private_mount(const struct path *path);
struct vfsmount *mnt_clone_internal(const struct path *path);
/* The super-block root of name inside mnt, s_umount held for writing; mnt is consumed. */
struct dentry *mount_subtree(struct vfsmount *mnt, const char *name);
/* 1 when the mount is not busy. */
int may_umount(struct vfsmount *mnt);

/* The mount namespace a mount-namespace file's dentry stands for, or null for any other dentry. */
struct mnt_namespace *mnt_ns_of_file(struct dentry *dentry);

/*
 * The mount calls.  do_mount is their worker on kernel strings (the
 * start-up code's root mount calls it too); data_page, when given, is
 * NUL-terminated text or the file system's binary options.
 */
long do_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
	      void *data_page);
long SyS_mount(unsigned long dev_name, unsigned long dir_name, unsigned long type, unsigned long flags,
	       unsigned long data);
long SyS_umount(unsigned long name, int flags);
long SyS_oldumount(unsigned long name);
long SyS_pivot_root(unsigned long new_root, unsigned long put_old);
long sys_mount(unsigned long dev_name, unsigned long dir_name, unsigned long type, unsigned long flags,
	       unsigned long data);
long sys_umount(unsigned long name, int flags);
long sys_oldumount(unsigned long name);
long sys_pivot_root(unsigned long new_root, unsigned long put_old);
/* Adds a new mount (one reference, outside any namespace) at path with mnt_flags: 0 or an error. */
[[nodiscard]] int do_add_mount(struct mount *newmnt, struct path *path, int mnt_flags);
/* Automounted mounts: put on an expiry list, and expired when unused between two passes. */
void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
void mark_mounts_for_expiry(struct list_head *mounts);

/*
 * The mount listings (fs/proc_namespace.cpp): the line printers of
 * "mounts", "mountinfo" and "mountstats", the listing's iterator, and the
 * open of a listing of task's namespace as seen from task's root, with
 * the /proc files' open, poll and release and their tables.
 */
extern const struct seq_operations mounts_op;
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;
int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt);
int show_mountinfo(struct seq_file *m, struct vfsmount *mnt);
int show_vfsstat(struct seq_file *m, struct vfsmount *mnt);
[[nodiscard]] int mounts_open_task(struct task_struct *task, struct file *file,
				   int (*show)(struct seq_file *, struct vfsmount *));
int mounts_open(struct inode *inode, struct file *file);
int mountinfo_open(struct inode *inode, struct file *file);
int mountstats_open(struct inode *inode, struct file *file);
int mounts_release(struct inode *inode, struct file *file);
struct poll_table_struct;
unsigned int mounts_poll(struct file *file, struct poll_table_struct *wait);
/* A show_options that prints the saved option string; saving and replacing it. */
int generic_show_options(struct seq_file *m, struct dentry *root);
void save_mount_options(struct super_block *sb, char *options);
void replace_mount_options(struct super_block *sb, char *options);

/* The propagation layer's part: peers and slaves of shared mounts. */
[[nodiscard]] int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
				struct hlist_head *tree_list);
[[nodiscard]] int propagate_umount(struct list_head *list) __requires(mount_lock.lock);
void propagate_mount_unlock(struct mount *mnt) __requires(mount_lock.lock);
void change_mnt_propagation(struct mount *mnt, int type);
/* 1 when mnt, or a copy propagated from it, holds more references than being mounted gives. */
int propagate_mount_busy(struct mount *mnt, int refcnt) __requires(mount_lock.lock);
/* The peer-group ID of the nearest master group with a member reachable from root; 0 if none. */
int get_dominating_id(struct mount *mnt, const struct path *root);


#ifdef __cplusplus
}
#endif

static inline void lock_mount_hash(void) __acquires(mount_lock.lock) { write_seqlock(&mount_lock); }
static inline void unlock_mount_hash(void) __releases(mount_lock.lock) { write_sequnlock(&mount_lock); }
static inline void get_mnt_ns(struct mnt_namespace *ns) { atomic_inc(&ns->count); }
