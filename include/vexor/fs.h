/*
 * The object model of the file layer: the inode, the super block as far
 * as the inode and dentry caches need it, and their operation tables;
 * the inode cache's interface (fs/inode.cpp).
 *
 * Lock order of the caches: inode_hash_lock or inode_sb_list_lock, then
 * an inode's i_lock, then a list_lru node lock.  The LRU walks, which
 * hold the node lock, only try inode locks.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/list.h>
#include <vexor/list_bl.h>
#include <vexor/list_lru.h>
#include <vexor/mutex.h>
#include <vexor/rwsem.h>
#include <vexor/rcupdate.h>
#include <vexor/seqlock.h>
#include <vexor/spinlock.h>
#include <vexor/time.h>
#include <vexor/types.h>
#include <vexor/uidgid.h>

struct dentry;
struct dentry_operations;
struct path;
struct vfsmount;
struct file;
struct file_operations;
struct inode_operations;
struct super_block;
struct writeback_control;
struct shrink_control;

/* Inode state bits (i_state). */
#define ISTATE_DIRTY_SYNC	0x1u
#define ISTATE_DIRTY_DATASYNC	0x2u
#define ISTATE_DIRTY_PAGES	0x4u
#define __ISTATE_NEW		3	/* wait bit for the end of set-up and of eviction */
#define ISTATE_NEW		(1u << __ISTATE_NEW)
#define ISTATE_WILL_FREE	0x10u
#define ISTATE_FREEING		0x20u
#define ISTATE_CLEAR		0x40u
#define __ISTATE_SYNC		7
#define ISTATE_SYNC		(1u << __ISTATE_SYNC)
#define ISTATE_REFERENCED	0x100u
#define __ISTATE_DIO_WAKEUP	9
#define ISTATE_LINKABLE		0x400u
#define ISTATE_DIRTY_TIME	0x800u
#define ISTATE_DIRTY_TIME_EXPIRED 0x1000u
#define ISTATE_DIRTY_INODE	(ISTATE_DIRTY_SYNC | ISTATE_DIRTY_DATASYNC)
#define ISTATE_DIRTY		(ISTATE_DIRTY_INODE | ISTATE_DIRTY_PAGES)
#define ISTATE_DIRTY_ALL	(ISTATE_DIRTY | ISTATE_DIRTY_TIME)

/* i_opflags: cached facts about the operation table, set lazily by the dentry cache. */
#define IOP_LOOKUP	0x2u
#define IOP_NOFOLLOW	0x4u

/* Super-block flags (s_flags) the caches look at. */
#define MS_ACTIVE	0x40000000UL

/* The value of an ACL pointer that is not cached yet. */
#define ACL_NOT_CACHED	(reinterpret_cast<struct posix_acl *>(-1))

struct posix_acl;

/*
 * An in-memory inode.  Key: (h) inode_hash_lock, (i) i_lock, (s)
 * inode_sb_list_lock, (l) the LRU node lock of the super block's inode
 * LRU, (a) atomic, (c) set by the creator before it is visible, then
 * constant, (m) i_mutex, (f) the owning file system's rules, (z) the size
 * sequence counter.  i_state changes under (i); its ISTATE_NEW bit
 * clears with a barrier before the wake-up of bit 3.
 */
struct inode {
	u16 i_mode;				/* (f) */
	u16 i_opflags;				/* (f) set lazily, idempotent */
	kuid_t i_uid;				/* (f) */
	kgid_t i_gid;				/* (f) */
	unsigned int i_flags;			/* (f) */
	struct posix_acl *i_acl;		/* (f) ACL_NOT_CACHED until read */
	struct posix_acl *i_default_acl;	/* (f) */
	const struct inode_operations *i_op;	/* (c) */
	struct super_block *i_sb;		/* (c) */
	struct address_space *i_mapping;	/* (c) null: no page cache yet */
	unsigned long i_ino;			/* (c) */
	unsigned int i_nlink;			/* (f) */
	dev_t i_rdev;				/* (c) */
	loff_t i_size;				/* (z) */
	struct timespec i_atime;		/* (f) */
	struct timespec i_mtime;		/* (f) */
	struct timespec i_ctime;		/* (f) */
	spinlock_t i_lock;
	unsigned short i_bytes;			/* (i) */
	unsigned int i_blkbits;			/* (c) */
	u64 i_blocks;				/* (i) */
	seqcount_t i_size_seqcount;
	unsigned long i_state __guarded_by(i_lock);	/* (i) */
	struct mutex i_mutex;
	unsigned long dirtied_when;		/* writeback */
	unsigned long dirtied_time_when;	/* writeback */
	struct hlist_node i_hash;		/* (h) and (i) to change; unhashed: pprev null */
	struct list_head i_io_list;		/* writeback */
	struct list_head i_lru;			/* (l); empty when on no LRU */
	struct list_head i_sb_list;		/* (s) */
	union {
		struct hlist_head i_dentry;	/* (i) aliases */
		struct rcu_head i_rcu;		/* the free after a grace period */
	};
	u64 i_version;				/* (i) */
	atomic_t i_count;			/* (a) */
	atomic_t i_dio_count;			/* (a) */
	atomic_t i_writecount;			/* (a) */
	const struct file_operations *i_fop;	/* (c) */
	struct file_lock_context *i_flctx;	/* (f) */
	struct list_head i_devices;		/* character-device list */
	void *i_special;			/* pipe, block or character device, link body */
	u32 i_generation;			/* (c) */
	u32 i_fsnotify_mask;			/* notification */
	struct hlist_head i_fsnotify_marks;	/* notification */
	void *i_private;			/* (f) */
};

/*
 * Operations of a super block: the file system's table, read-only.  The
 * inode cache calls the slots below; a missing slot has the default said
 * at each.  (The mount layer adds the remaining slots with its own
 * contracts.)
 */
struct super_operations {
	/*
	 * Allocate an inode embedded in the file system's record; null when
	 * memory is short.  No locks held; may sleep.  Default: an object of
	 * "inode_cache".
	 */
	struct inode *(*alloc_inode)(struct super_block *sb);
	/*
	 * Free an inode alloc_inode made.  No locks held, no references left;
	 * lock-free lookups may still be reading it, so the memory must stay
	 * valid until an RCU grace period has passed.  Default: "inode_cache"
	 * after a grace period.
	 */
	void (*destroy_inode)(struct inode *inode);
	/*
	 * Write the inode's metadata; wbc says whether to wait.  No locks held;
	 * may sleep.  0 or a negative error.  Default: nothing is written.
	 */
	int (*write_inode)(struct inode *inode, struct writeback_control *wbc);
	/*
	 * Decide at the last iput whether to evict (1) or keep it cached (0).
	 * Called with the inode's i_lock held; must not sleep.  Default: evict
	 * when the link count is 0 or the inode is unhashed.
	 */
	int (*drop_inode)(struct inode *inode);
	/*
	 * Release the file system's part of an inode being evicted and call
	 * clear_inode.  ISTATE_FREEING is set, no references, no locks held;
	 * may sleep.  Default: clear_inode.
	 */
	void (*evict_inode)(struct inode *inode);
};

/*
 * A file-system type, as far as the caches name it in messages.  (The
 * type registry adds its operations and list links.)
 */
struct fs_type {
	const char *name;
};

/*
 * A mounted file system, as far as the caches need it.  Key: (s)
 * inode_sb_list_lock, (a) atomic, (c) set at creation, then constant,
 * (u) the super block's umount lock (the mount layer's).
 */
struct super_block {
	unsigned long s_flags;			/* (u) MS_ACTIVE while mounted */
	struct fs_type *s_type;			/* (c) */
	struct rw_semaphore s_umount;		/* held for writing across unmount */
	char s_id[32];				/* (c) its name in messages */
	unsigned char s_blocksize_bits;		/* (c) */
	loff_t s_maxbytes;			/* (c) the largest file size */
	u32 s_time_gran;			/* (c) ns: the granularity of its time stamps */
	struct mutex s_vfs_rename_mutex;	/* cross-directory renames */
	const struct super_operations *s_op;	/* (c) */
	struct dentry *s_root;			/* (u) */
	const struct dentry_operations *s_d_op;	/* (c) default for its dentries */
	struct hlist_bl_head s_anon;		/* its own bit lock: disconnected roots */
	struct list_head s_inodes;		/* (s) every inode of it */
	struct list_lru s_dentry_lru;		/* its own locks */
	struct list_lru s_inode_lru;		/* its own locks */
	atomic_t s_remove_count;		/* (a) zero-link inodes not yet evicted */
	void *s_fs_info;			/* (c) */
};

#ifdef __cplusplus
extern "C" {
#endif

extern spinlock_t inode_sb_list_lock;

/* The inode cache. */
void inode_init_once(struct inode *inode);
int inode_init_always(struct super_block *sb, struct inode *inode);
struct inode *new_inode_pseudo(struct super_block *sb);
struct inode *new_inode(struct super_block *sb);
void inode_sb_list_add(struct inode *inode);
unsigned int get_next_ino(void);
int no_open(struct inode *inode, struct file *file);

void __insert_inode_hash(struct inode *inode, unsigned long hashval);
void __remove_inode_hash(struct inode *inode);
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			   int (*set)(struct inode *, void *), void *data);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
		       void *data);
struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
			      int (*test)(struct inode *, void *), void *data);
[[nodiscard]] int insert_inode_locked(struct inode *inode);
[[nodiscard]] int insert_inode_locked4(struct inode *inode, unsigned long hashval,
				      int (*test)(struct inode *, void *), void *data);
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
				int (*match)(struct inode *, unsigned long, void *), void *data);
unsigned long iunique(struct super_block *sb, unsigned long max_reserved);
/* Evicts the unused inodes of sb; 1 if one was in use (or dirty while kill_dirty is false). */
int invalidate_inodes(struct super_block *sb, bool kill_dirty);
void unlock_new_inode(struct inode *inode);

void __iget(struct inode *inode);
void ihold(struct inode *inode);
struct inode *igrab(struct inode *inode);
void iput(struct inode *inode);
int generic_delete_inode(struct inode *inode);
void clear_inode(struct inode *inode);
void evict_inodes(struct super_block *sb);
long prune_icache_sb(struct super_block *sb, struct shrink_control *sc);
void inode_add_lru(struct inode *inode);
void inode_lru_list_del(struct inode *inode);
unsigned long get_nr_dirty_inodes(void);
/* Inodes allocated and initialised, and those on an LRU, summed over the CPUs. */
long get_nr_inodes(void);
long get_nr_inodes_unused(void);

/* Writeback's part: write an inode now, waiting when sync is 1. */
int write_inode_now(struct inode *inode, int sync);

void inode_init_early(void);
void inode_init(void);
/* Start-up: the hash tables from boot memory, then the object caches. */
void vfs_caches_init_early(void);
void vfs_caches_init(void);

#ifdef __cplusplus
}
#endif

static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
static inline void remove_inode_hash(struct inode *inode)
{
	if (!hlist_unhashed(&inode->i_hash))
		__remove_inode_hash(inode);
}

/*
 * Names, permission checks, attribute changes and the small inode
 * services (fs/namei.cpp, fs/attr.cpp, fs/inode_services.cpp,
 * fs/bad_inode.cpp, fs/stack.cpp).
 */
#include <uapi/stat.h>

typedef u16 umode_t;

/* Super-block flags these services test. */
#define MS_RDONLY	0x1UL
#define MS_SYNCHRONOUS	0x10UL
#define MS_DIRSYNC	0x80UL
#define MS_NOATIME	0x400UL
#define MS_NODIRATIME	0x800UL
#define MS_POSIXACL	0x10000UL
#define MS_I_VERSION	0x800000UL
#define MS_LAZYTIME	0x2000000UL
#define MS_NOSEC	0x10000000UL	/* inodes may remember they have no set-id bit to clear */

/* Inode flags (i_flags). */
#define S_SYNC		0x1u	/* synchronous writes */
#define S_NOATIME	0x2u	/* no access-time updates */
#define S_APPEND	0x4u	/* append only */
#define S_IMMUTABLE	0x8u
#define S_DIRSYNC	0x40u	/* synchronous directory changes */
#define S_NOCMTIME	0x80u	/* no modify/change-time updates */
#define S_SWAPFILE	0x100u
#define S_PRIVATE	0x200u
#define S_AUTOMOUNT	0x800u
#define S_NOSEC		0x1000u	/* no privilege bits to clear: set by file_remove_privs */

/* i_opflags: the inode has no permission operation (set lazily under i_lock). */
#define IOP_FASTPERM	0x1u

/* The permission mask: what a caller asks of inode_permission. */
#define PERM_EXEC	0x1
#define PERM_WRITE	0x2
#define PERM_READ	0x4
#define PERM_APPEND	0x8
#define PERM_ACCESS	0x10
#define PERM_OPEN	0x20
#define PERM_CHDIR	0x40
#define PERM_NOT_BLOCK	0x80	/* lockless walk: must not sleep, may answer -ECHILD */

/* The valid mask of an iattr. */
#define ATTR_MODE	0x1u
#define ATTR_UID	0x2u
#define ATTR_GID	0x4u
#define ATTR_SIZE	0x8u
#define ATTR_ATIME	0x10u
#define ATTR_MTIME	0x20u
#define ATTR_CTIME	0x40u
#define ATTR_ATIME_SET	0x80u
#define ATTR_MTIME_SET	0x100u
#define ATTR_FORCE	0x200u	/* skip the permission checks */
#define ATTR_KILL_SUID	0x800u
#define ATTR_KILL_SGID	0x1000u
#define ATTR_FILE	0x2000u
#define ATTR_KILL_PRIV	0x4000u
#define ATTR_OPEN	0x8000u	/* the truncation of an open with O_TRUNC */
#define ATTR_TIMES_SET	0x10000u

/* A requested change of an inode's attributes; owned by the caller. */
struct iattr {
	unsigned int ia_valid;
	umode_t ia_mode;
	kuid_t ia_uid;
	kgid_t ia_gid;
	loff_t ia_size;
	struct timespec ia_atime;
	struct timespec ia_mtime;
	struct timespec ia_ctime;
	struct file *ia_file;		/* with ATTR_FILE */
};

/* Which times update_time sets. */
#define S_ATIME		0x1
#define S_MTIME		0x2
#define S_CTIME		0x4
#define S_VERSION	0x8

struct file_stat;
struct user_namespace;

/*
 * The operations of an inode: the file system's table per kind of inode,
 * read-only.  A null slot means the operation is not supported, unless
 * the caller's own rule says otherwise at the slot.  Slots the caller's
 * layer does not call yet carry its contract when it lands.
 */
struct inode_operations {
	/* Fill the negative dentry or return another to use; directory's i_mutex held; may sleep. */
	struct dentry *(*lookup)(struct inode *dir, struct dentry *dentry, unsigned int flags);
	const char *(*follow_link)(struct dentry *dentry, void **cookie);
	/*
	 * 0 or a negative error for the permission mask.  With PERM_NOT_BLOCK
	 * called lock-free and must not sleep (-ECHILD asks for a retry with
	 * references).  Missing: generic_permission.
	 */
	int (*permission)(struct inode *inode, int mask);
	struct posix_acl *(*get_acl)(struct inode *inode, int type);
	int (*readlink)(struct dentry *dentry, char *buffer, int buflen);
	void (*put_link)(struct inode *inode, void *cookie);
	int (*create)(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
	int (*link)(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
	int (*unlink)(struct inode *dir, struct dentry *dentry);
	int (*symlink)(struct inode *dir, struct dentry *dentry, const char *name);
	int (*mkdir)(struct inode *dir, struct dentry *dentry, umode_t mode);
	int (*rmdir)(struct inode *dir, struct dentry *dentry);
	int (*mknod)(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
	int (*rename)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		      struct dentry *new_dentry);
	int (*rename2)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		       struct dentry *new_dentry, unsigned int flags);
	/* Apply a change; the inode's i_mutex held; may sleep.  Missing: simple_setattr. */
	int (*setattr)(struct dentry *dentry, struct iattr *attr);
	int (*getattr)(struct vfsmount *mnt, struct dentry *dentry, struct file_stat *stat);
	int (*setxattr)(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
	ssize_t (*getxattr)(struct dentry *dentry, const char *name, void *value, size_t size);
	ssize_t (*listxattr)(struct dentry *dentry, char *list, size_t size);
	int (*removexattr)(struct dentry *dentry, const char *name);
	int (*fiemap)(struct inode *inode, void *fieinfo, u64 start, u64 len);
	/* Set the S_ATIME/S_MTIME/S_CTIME/S_VERSION times; may sleep.  Missing: generic_update_time. */
	int (*update_time)(struct inode *inode, struct timespec *time, int flags);
	int (*atomic_open)(struct inode *dir, struct dentry *dentry, struct file *file, unsigned int open_flag,
			   umode_t create_mode, int *opened);
	int (*tmpfile)(struct inode *dir, struct dentry *dentry, umode_t mode);
	int (*set_acl)(struct inode *inode, struct posix_acl *acl, int type);
};

#ifdef __cplusplus
extern "C" {
#endif

/* Permission checks (fs/namei.cpp). */
[[nodiscard]] int generic_permission(struct inode *inode, int mask);
[[nodiscard]] int __inode_permission(struct inode *inode, int mask);
[[nodiscard]] int inode_permission(struct inode *inode, int mask);
/* True when the caller may not remove or rename inode out of the sticky directory dir. */
bool __check_sticky(struct inode *dir, struct inode *inode);
/* The ACL check of generic_permission; -EAGAIN: the inode has no access ACL. */
[[nodiscard]] int check_acl(struct inode *inode, int mask);

/* Link counts, ownership, times and privileges (fs/inode_services.cpp). */
void inc_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void clear_nlink(struct inode *inode);
void set_nlink(struct inode *inode, unsigned int nlink);
void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode);
bool inode_owner_or_capable(const struct inode *inode);
/* The capability, held over an inode whose owner and group the caller's namespace maps. */
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap);
struct timespec current_fs_time(struct super_block *sb);
[[nodiscard]] int generic_update_time(struct inode *inode, struct timespec *time, int flags);
int should_remove_suid(struct dentry *dentry);
int dentry_needs_remove_privs(struct dentry *dentry);
int inode_needs_sync(struct inode *inode);
void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask);
void lock_two_nondirectories(struct inode *a, struct inode *b);
void unlock_two_nondirectories(struct inode *a, struct inode *b);
void inode_dio_wait(struct inode *inode);

/* Attribute changes (fs/attr.cpp). */
[[nodiscard]] int inode_change_ok(const struct inode *inode, struct iattr *attr);
[[nodiscard]] int inode_newsize_ok(const struct inode *inode, loff_t offset);
void setattr_copy(struct inode *inode, const struct iattr *attr);
/* Called with the inode's i_mutex held. */
[[nodiscard]] int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
/* The default setattr: size and attributes copied into the inode, which is marked dirty. */
[[nodiscard]] int simple_setattr(struct dentry *dentry, struct iattr *attr);

/* Stacked file systems' copies (fs/stack.cpp). */
void fsstack_copy_inode_size(struct inode *dst, struct inode *src);
void fsstack_copy_attr_all(struct inode *dest, const struct inode *src);

/* Bad inodes: every operation fails with -EIO (fs/bad_inode.cpp). */
void make_bad_inode(struct inode *inode);
bool is_bad_inode(struct inode *inode);
void iget_failed(struct inode *inode);

/* Record that the inode has the ISTATE_DIRTY_ bits in flags to write (inode writeback). */
void __mark_inode_dirty(struct inode *inode, int flags);

/* The operations an inode has before its file system gives it any. */
extern const struct inode_operations empty_iops;

#ifdef __cplusplus
}
#endif

static inline bool IS_RDONLY(const struct inode *inode) { return inode->i_sb->s_flags & MS_RDONLY; }
static inline bool IS_IMMUTABLE(const struct inode *inode) { return inode->i_flags & S_IMMUTABLE; }
static inline bool IS_APPEND(const struct inode *inode) { return inode->i_flags & S_APPEND; }
static inline bool IS_NOSEC(const struct inode *inode) { return inode->i_flags & S_NOSEC; }
static inline bool IS_POSIXACL(const struct inode *inode) { return inode->i_sb->s_flags & MS_POSIXACL; }
static inline bool IS_SWAPFILE(const struct inode *inode) { return inode->i_flags & S_SWAPFILE; }
