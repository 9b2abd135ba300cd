/*
 * The object model of the file layer: the inode, the super block and the
 * file-system type, and their operation tables; the interfaces of the
 * inode cache (fs/inode.cpp), of super blocks with their writer levels
 * (fs/super.cpp) and of the type registry (fs/filesystems.cpp).
 *
 * Lock order of the caches: inode_hash_lock or inode_sb_list_lock, then
 * an inode's i_lock, then a list_lru node lock.  The LRU walks, which
 * hold the node lock, only try inode locks.  Super blocks: s_umount, then
 * sb_lock; sb_lock is innermost and never held across a sleep.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/list.h>
#include <vexor/kdev_t.h>
#include <vexor/list_bl.h>
#include <vexor/list_lru.h>
#include <vexor/mutex.h>
#include <vexor/percpu_counter.h>
#include <vexor/preempt.h>
#include <vexor/radix-tree.h>
#include <vexor/rbtree.h>
#include <vexor/rwsem.h>
#include <vexor/rcupdate.h>
#include <vexor/seqlock.h>
#include <vexor/shrinker.h>
#include <vexor/spinlock.h>
#include <vexor/time.h>
#include <vexor/types.h>
#include <vexor/uidgid.h>
#include <vexor/wait.h>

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
struct bdev;
struct backing_dev_info;
struct export_operations;
struct xattr_handler;
struct seq_file;
struct statfs_info;
struct page;
struct module;
struct workqueue;
struct kiocb;
struct iov_iter;
struct swap_info_struct;
struct address_space;

/* A device block number, and a page's index in its file. */
typedef u64 sector_t;
typedef unsigned long pgoff_t;

/*
 * The page cache's calls into a file system.  A missing slot means the
 * operation is not supported; each caller says what it does then.  Pages
 * handed in are referenced by the caller.
 */
struct address_space_operations {
	/* Write one locked dirty page; unlocks it.  0 or a negative error. */
	int (*writepage)(struct page *page, struct writeback_control *wbc);
	/*
	 * Start reading one locked page that is not up to date; it is
	 * unlocked when the read ends, up to date on success.  A negative
	 * result: the read was not started.  AOP_TRUNCATED_PAGE: the page was
	 * found truncated and unlocked; look it up again.
	 */
	int (*readpage)(struct file *file, struct page *page);
	/* Write many pages.  Missing: the generic page-by-page writer. */
	int (*writepages)(struct address_space *mapping, struct writeback_control *wbc);
	/* Mark a page dirty and tag it; non-zero when it became dirty. */
	int (*set_page_dirty)(struct page *page);
	/* Read a list of new pages, inserting them into the cache itself. */
	int (*readpages)(struct file *file, struct address_space *mapping, struct list_head *pages,
			 unsigned int nr_pages);
	/* Prepare the page of a buffered write; returned locked in *pagep. */
	int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			   unsigned int flags, struct page **pagep, void **fsdata);
	/* Commit copied bytes, unlock and release the page; the bytes accepted. */
	int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			 unsigned int copied, struct page *page, void *fsdata);
	/* The device block of a file block. */
	sector_t (*bmap)(struct address_space *mapping, sector_t block);
	/* Drop private data for a byte range of a locked page being truncated. */
	void (*invalidatepage)(struct page *page, unsigned int offset, unsigned int length);
	/* Try to free a locked page's private data; non-zero when released. */
	int (*releasepage)(struct page *page, gfp_t gfp);
	/* Called after a page has left the cache; no locks held, the page still referenced. */
	void (*freepage)(struct page *page);
	/* Uncached transfer. */
	ssize_t (*direct_IO)(struct kiocb *iocb, struct iov_iter *iter, loff_t offset);
	/* Write a dirty locked page synchronously before invalidation; the page stays locked. */
	int (*launder_page)(struct page *page);
	/* Whether a byte range is valid in a page that is not up to date. */
	int (*is_partially_uptodate)(struct page *page, unsigned long from, unsigned long count);
	/* A page's real dirty and writeback state, for reclaim. */
	void (*check_dirty_writeback)(struct page *page, bool *dirty, bool *writeback);
	/* Remove a page with a memory error. */
	int (*error_remove_page)(struct address_space *mapping, struct page *page);
	/* Swap-file support. */
	int (*swap_activate)(struct swap_info_struct *sis, struct file *file, sector_t *span);
	void (*swap_deactivate)(struct file *file);
};

/* The result of readpage when the page was truncated meanwhile. */
#define AOP_TRUNCATED_PAGE 0x80001

/*
 * A file's page cache.  Key: (t) tree_lock, always taken with interrupts
 * off because writeback completion edits tags from interrupts; readers
 * of page_tree use RCU and speculative page references.  (m) i_mmap_rwsem,
 * (p) private_lock, (a) atomic, (c) set up with the inode, then constant.
 * The count word of each radix-tree node holds its page slots in bits 0-6
 * and 128 per shadow entry above them.
 */
struct address_space {
	struct inode *host;			/* (c) owner; null for internal mappings */
	struct radix_tree page_tree;		/* (t) pages and exceptional entries */
	spinlock_t tree_lock;
	atomic_t i_mmap_writable;		/* (a) shared writable memory mappings */
	struct rb_root i_mmap;			/* (m) areas mapping this file */
	struct rw_semaphore i_mmap_rwsem;
	unsigned long nrpages;			/* (t) pages in page_tree */
	unsigned long nrshadows;		/* (t) shadow entries in page_tree */
	unsigned long writeback_index;		/* where the next cyclic writeback resumes */
	const struct address_space_operations *a_ops;	/* (c) */
	unsigned long flags;			/* (a) allocation mask in bits 0-24, AS_* above */
	spinlock_t private_lock;
	struct list_head private_list;		/* (p) associated buffers of other mappings */
	void *private_data;			/* (p) the mapping whose list our buffers are on */
};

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

/*
 * Super-block flags (s_flags): the mount flags that a super block keeps,
 * and the internal bits above them.
 */
#define MS_RDONLY	0x1UL
#define MS_SYNCHRONOUS	0x10UL
#define MS_MANDLOCK	0x40UL
#define MS_SILENT	0x8000UL
#define MS_I_VERSION	0x800000UL
#define MS_LAZYTIME	0x2000000UL
#define MS_NOSEC	0x10000000UL	/* inodes may remember they have no set-id bit to clear */
#define MS_BORN		0x20000000UL	/* the type's mount returned a root */
#define MS_ACTIVE	0x40000000UL
#define MS_NOUSER	0x80000000UL	/* not mountable by users */
/* The flags a remount may change. */
#define MS_RMT_MASK	(MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_I_VERSION | MS_LAZYTIME)


/* Open modes of a block device, as mount_bdev opens it. */
typedef unsigned int fmode_t;
#define FMODE_READ	0x1u
#define FMODE_WRITE	0x2u
#define FMODE_EXCL	0x80u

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
	struct address_space *i_mapping;	/* (c) &i_data unless the file system redirects it */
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
	struct address_space i_data;		/* the inode's own page cache */
};

/*
 * Operations of a super block: the file system's table, read-only.  A
 * missing slot has the default said at each; the callers are the inode
 * cache (the inode slots), super blocks and freezing (put_super, sync_fs,
 * freeze_fs, unfreeze_fs, remount_fs and the cached-object pair), the
 * mount layer (umount_begin and the show slots) and writeback.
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
	/* The inode was made dirty (flags: the ISTATE_DIRTY bits).  No locks held.  Default: nothing. */
	void (*dirty_inode)(struct inode *inode, int flags);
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
	/*
	 * Release the file system's private state at unmount, after every
	 * inode was evicted.  s_umount held for writing; may sleep.
	 */
	void (*put_super)(struct super_block *sb);
	/*
	 * Make the file system's own metadata stable: start it (wait 0), then
	 * wait for it (wait 1).  s_umount held; may sleep.  0 or an error.
	 */
	int (*sync_fs)(struct super_block *sb, int wait);
	/* Never filled: freezing is freeze_super's, the file system's part is freeze_fs. */
	int (*freeze_super)(struct super_block *sb);
	/*
	 * Make the on-disk state consistent for a freeze; every writer level is
	 * blocked and drained.  s_umount held for writing; may sleep.  0 or an
	 * error, which unfreezes the file system again.
	 */
	int (*freeze_fs)(struct super_block *sb);
	/* Never filled: see freeze_super. */
	int (*thaw_super)(struct super_block *sb);
	/* Undo freeze_fs.  s_umount held for writing.  An error keeps it frozen. */
	int (*unfreeze_fs)(struct super_block *sb);
	/* Fill the statistics record.  The dentry is referenced; may sleep. */
	int (*statfs)(struct dentry *dentry, struct statfs_info *buf);
	/*
	 * Change the mount options: flags holds the requested MS_ flags and may
	 * be changed; data the option text.  s_umount held for writing; may
	 * sleep.  0 or an error, which a forced remount ignores.
	 */
	int (*remount_fs)(struct super_block *sb, int *flags, char *data);
	/* A forced unmount begins: wake the file system's waiters.  No locks held. */
	void (*umount_begin)(struct super_block *sb);
	/* Lines of the mount listings; the dentry is the mount's root. */
	int (*show_options)(struct seq_file *m, struct dentry *root);
	int (*show_devname)(struct seq_file *m, struct dentry *root);
	int (*show_path)(struct seq_file *m, struct dentry *root);
	int (*show_stats)(struct seq_file *m, struct dentry *root);
	/* Whether the block device's page may be freed (1) now.  Page lock held. */
	int (*bdev_try_to_free_page)(struct super_block *sb, struct page *page, gfp_t gfp);
	/*
	 * Objects of the file system's own caches that the super block's
	 * shrinker may ask it to free, and the freeing of up to
	 * sc->nr_to_scan of them (the count freed).  Counting takes no lock;
	 * freeing runs with s_umount held shared.  Default: none.
	 */
	long (*nr_cached_objects)(struct super_block *sb, struct shrink_control *sc);
	long (*free_cached_objects)(struct super_block *sb, struct shrink_control *sc);
};

/* fs_type flags. */
#define FS_REQUIRES_DEV		0x1u	/* mounts a block device */
#define FS_BINARY_MOUNTDATA	0x2u	/* the option data is not text */
#define FS_HAS_SUBTYPE		0x4u	/* "type.subtype" names it too */
#define FS_USERNS_MOUNT		0x8u	/* may be mounted in a user namespace */
#define FS_USERNS_VISIBLE	0x20u	/* ... where it is already visible */
#define FS_RENAME_DOES_D_MOVE	0x8000u	/* its rename moves the dentries itself */

/*
 * A file-system type: a static record of its file system, registered
 * with register_filesystem.  Key: (c) constant, (r) file_systems_lock,
 * (s) sb_lock.
 */
struct fs_type {
	const char *name;			/* (c) without "." */
	unsigned int fs_flags;			/* (c) FS_ */
	/*
	 * Find or make the instance for the mount and return its root dentry,
	 * referenced, with the super block's s_umount held for writing (the
	 * mount_* helpers do this); an error pointer otherwise.  flags: the
	 * MS_ flags; name: the device name; data: the options.  May sleep.
	 */
	struct dentry *(*mount)(struct fs_type *type, int flags, const char *name, void *data);
	/*
	 * Shut the instance down after its last active reference: called
	 * with s_umount held for writing, which it releases (through
	 * generic_shutdown_super); the caller puts the record after.  Usually
	 * one of the kill_*_super helpers.  May sleep.
	 */
	void (*kill_sb)(struct super_block *sb);
	struct module *owner;			/* (c) null: built in */
	struct fs_type *next;			/* (r) null while unregistered */
	struct hlist_head fs_supers;		/* (s) its super blocks, newest first */
};

/* Writer levels; a frozen level blocks its writers and those below it. */
enum {
	SB_UNFROZEN = 0,
	SB_FREEZE_WRITE = 1,		/* ordinary writes */
	SB_FREEZE_PAGEFAULT = 2,	/* page faults that dirty pages */
	SB_FREEZE_FS = 3,		/* the file system's internal writes */
	SB_FREEZE_COMPLETE = 4,		/* frozen: freeze_fs has run */
};
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)

struct sb_writers {
	struct percpu_counter counter[SB_FREEZE_LEVELS];	/* writers in each level */
	struct waitqueue_head wait;		/* a freezer waits for a level to drain */
	int frozen;				/* SB_ level; written under s_umount */
	struct waitqueue_head wait_unfrozen;	/* writers wait for the thaw */
};

/* Quota bookkeeping: kept for the record's shape, unused by the core. */
struct sb_quota_info {
	struct mutex dqio_mutex;
	struct mutex dqonoff_mutex;
};

/*
 * One instance of a mounted file system.  Key: (g) sb_lock, (u) s_umount,
 * (a) atomic, (c) set at creation (by sget's set callback or fill_super
 * under s_umount held for writing), then constant, (s)
 * inode_sb_list_lock, (m) mount_lock, (f) the file system's.  The record
 * is freed one RCU grace period after its last passive reference, so that
 * lock-free walkers may still look at it.
 */
struct super_block {
	struct list_head s_list;		/* (g) on super_blocks */
	dev_t s_dev;				/* (c) */
	unsigned char s_blocksize_bits;		/* (c) */
	unsigned long s_blocksize;		/* (c) */
	loff_t s_maxbytes;			/* (c) */
	struct fs_type *s_type;			/* (c) */
	const struct super_operations *s_op;	/* (c) never null once made by sget */
	const void *dq_op;			/* unused: no quotas */
	const void *s_qcop;			/* unused: no quotas */
	const struct export_operations *s_export_op;	/* (c) */
	unsigned long s_flags;			/* (u) MS_ */
	unsigned long s_iflags;			/* (u) */
	unsigned long s_magic;			/* (c) */
	struct dentry *s_root;			/* (u) */
	struct rw_semaphore s_umount;
	int s_count;				/* (g) passive references */
	atomic_t s_active;			/* (a) active references */
	const struct xattr_handler **s_xattr;	/* (c) */
	struct list_head s_inodes;		/* (s) every inode of it */
	struct hlist_bl_head s_anon;		/* its own bit lock: disconnected roots */
	struct list_head s_mounts;		/* (m) its mount records */
	struct bdev *s_bdev;			/* (c) */
	struct backing_dev_info *s_bdi;		/* (c) the no-op device unless the file system sets one */
	void *s_mtd;				/* unused */
	struct hlist_node s_instances;		/* (g) on s_type->fs_supers; unhashed at shutdown */
	unsigned int s_quota_types;		/* unused */
	struct sb_quota_info s_dquot;		/* unused */
	struct sb_writers s_writers;
	char s_id[32];				/* (c) its name in messages */
	u8 s_uuid[16];				/* (c) */
	void *s_fs_info;			/* (c) */
	unsigned int s_max_links;		/* (c) 0: no limit */
	fmode_t s_mode;				/* (c) the block device's open mode */
	u32 s_time_gran;			/* (c) ns */
	struct mutex s_vfs_rename_mutex;	/* cross-directory renames */
	char *s_subtype;			/* (u) owned */
	char *s_options;			/* (u) owned */
	const struct dentry_operations *s_d_op;	/* (c) default for its dentries */
	int cleancache_poolid;			/* (c) -1 */
	struct shrinker s_shrink;		/* registered from sget to deactivation */
	atomic_t s_remove_count;		/* (a) zero-link inodes not yet evicted */
	int s_readonly_remount;			/* (u) a read-only remount is under way */
	struct workqueue *s_dio_done_wq;	/* (u) made on demand */
	struct hlist_head s_pins;		/* (m) umount pins */
	struct list_lru s_dentry_lru __aligned(32);	/* its own locks */
	struct list_lru s_inode_lru __aligned(32);	/* its own locks */
	struct rcu_head rcu;
};

/* Inode flags (i_flags). */
#ifndef S_DEAD
#define S_DEAD		0x10u		/* a removed directory: listing it gives -ENOENT */
#endif
#ifndef S_PRIVATE
#define S_PRIVATE	0x200u		/* an internal inode: no security or notification hooks */
#endif

/*
 * What a directory's iterate operation is given: it calls actor once per
 * entry from pos on and advances pos, so that pos on return is where the
 * next listing continues.  actor answers 0 for more, anything else to
 * stop.  Callers embed the context at the start of their own state.
 */
struct readdir_context;
typedef int (*filldir_t)(struct readdir_context *ctx, const char *name, int namelen, loff_t pos, u64 ino,
			 unsigned int d_type);
struct readdir_context {
	filldir_t actor;
	loff_t pos;
};

/* Entry types as listings pass them: the file-type bits of the mode, shifted down. */
#define DT_UNKNOWN	0
#define DT_DIR		4
#define DT_LNK		10
#define DT_REG		8

static inline bool dir_emit(struct readdir_context *ctx, const char *name, int namelen, u64 ino, unsigned int type)
{
	return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}

#ifdef __cplusplus
extern "C" {
#endif

extern spinlock_t inode_sb_list_lock;

/* The inode cache. */
void address_space_init_once(struct address_space *mapping);
void inode_init_once(struct inode *inode);
int inode_init_always(struct super_block *sb, struct inode *inode);
/* Lists a directory through its iterate operation under its i_mutex; 0 or a negative error. */
[[nodiscard]] int iterate_dir(struct file *file, struct readdir_context *ctx);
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
/* The same, called with the inode's i_lock held. */
void inode_add_lru_locked(struct inode *inode) __requires(inode->i_lock);
void inode_lru_list_del(struct inode *inode);
unsigned long get_nr_dirty_inodes(void);
/* Inodes allocated and initialised, and those on an LRU, summed over the CPUs. */
long get_nr_inodes(void);
/* The words of fs.inode-state; fs.inode-nr shows the first two. */
struct inodes_stat_t {
	long nr_inodes;
	long nr_unused;
	long dummy[5];
};
extern struct inodes_stat_t inodes_stat;
long get_nr_inodes_unused(void);

/* Writeback's part: write an inode now, waiting when sync is 1. */
int write_inode_now(struct inode *inode, int sync);

/* Super blocks (fs/super.cpp). */
extern struct list_head super_blocks;
extern spinlock_t sb_lock;
/* Percentage by which the super-block shrinker scales its counts; 100 by default. */
extern int sysctl_vfs_cache_pressure;

/*
 * Finds the instance of type for which test(sb, data) is nonzero, or
 * makes one with set(sb, data) (a null test always makes one).  Returns
 * it with an active reference and s_umount held for writing, or an error
 * pointer (-ENOMEM, or set's error).  May sleep.
 */
struct super_block *sget(struct fs_type *type, int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data);
[[nodiscard]] int set_anon_super(struct super_block *s, void *data);
int compare_single(struct super_block *s, void *data);
int ns_test_super(struct super_block *sb, void *data);
[[nodiscard]] int ns_set_super(struct super_block *sb, void *data);

/*
 * Mount helpers for a type's mount: a referenced root dentry with
 * s_umount held for writing, or an error pointer.  fill_super(sb, data,
 * silent) sets s_root; silent is 1 when flags hold MS_SILENT.
 */
struct dentry *mount_nodev(struct fs_type *type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_single(struct fs_type *type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_ns(struct fs_type *type, int flags, void *ns,
			int (*fill_super)(struct super_block *, void *, int));
/*
 * Calls the type's mount and marks the instance born; the root dentry,
 * referenced, with s_umount released, or an error pointer.  The mount
 * layer's way in.
 */
struct dentry *mount_fs(struct fs_type *type, int flags, const char *name, void *data);

/* Kill helpers for a type's kill_sb; s_umount held for writing. */
void generic_shutdown_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);

/* References: active ones keep it mounted, passive ones (s_count) its memory. */
void deactivate_super(struct super_block *sb);
/* Called with s_umount held for writing, which it releases. */
void deactivate_locked_super(struct super_block *sb);
void put_super(struct super_block *sb);
void __put_super(struct super_block *sb) __requires(sb_lock);
/* 1 with s_umount held for writing and an active reference taken, 0 if it is dying; drops sb_lock. */
int grab_super(struct super_block *sb) __releases(sb_lock);

/*
 * Look-ups by block device or device number: a passive reference and
 * s_umount held shared (drop_super releases both), or null.
 * get_super_thawed also waits until it is not frozen; get_active_super
 * takes an active reference and leaves s_umount free.
 */
struct super_block *get_super(struct bdev *bdev);
struct super_block *get_super_thawed(struct bdev *bdev);
struct super_block *get_active_super(struct bdev *bdev);
struct super_block *user_get_super(dev_t dev);
void drop_super(struct super_block *sb);
/* 1 with s_umount held shared if it is hashed, born and has a root; 0 without waiting. */
int trylock_super(struct super_block *sb) __try_acquires_shared(1, sb->s_umount);

/* f runs with s_umount held shared, for each born instance with a root. */
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);
void iterate_supers_type(struct fs_type *type, void (*f)(struct super_block *, void *), void *arg);

/* s_umount held for writing; 0, -EBUSY (frozen, writers, open unlinked files), -EACCES or remount_fs's error. */
[[nodiscard]] int do_remount_sb(struct super_block *sb, int flags, void *data, int force);
/* Queues the forced read-only remount of every block-device instance. */
void emergency_remount(void);
/* -EBUSY when writers or open unlinked files block a read-only remount; else marks it under way. */
[[nodiscard]] int sb_prepare_remount_readonly(struct super_block *sb);

/* Anonymous device numbers: major 0, minors 1 to 0xfffff.  0, -ENOMEM or -EMFILE. */
[[nodiscard]] int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);

/* Freezing: 0, -EBUSY (already frozen), -EINVAL (thaw of an unfrozen one) or the file system's error. */
[[nodiscard]] int freeze_super(struct super_block *sb);
[[nodiscard]] int thaw_super(struct super_block *sb);
/* 1 when the write may go on (always when wait), 0 when level is frozen and !wait. */
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);

/*
 * Sync calls' part: write the instance's dirty state and wait for it.
 * s_umount held.  0 or an error.
 */
int sync_filesystem(struct super_block *sb);
/* Queues a write-back of every file system and returns at once; any context. */
void emergency_sync(void);

/* The type registry (fs/filesystems.cpp). */
/* 0, or -EBUSY when it is on a list already or its name is taken. */
[[nodiscard]] int register_filesystem(struct fs_type *type);
/* 0, or -EINVAL when it is not registered; waits for a grace period. */
int unregister_filesystem(struct fs_type *type);
/* The type named by name ("type" or "type.subtype"), with its owner pinned, or null. */
struct fs_type *get_fs_type(const char *name);
void get_filesystem(struct fs_type *type);
void put_filesystem(struct fs_type *type);
/* The /proc/filesystems lines of every type, at most 4016 bytes of a page; the length. */
int get_filesystem_list(char *buf);
/*
 * The /proc/filesystems text, whole, into buf of size bytes; the length
 * the whole text needs (as snprintf), so that a short buffer can be
 * retried.
 */
int filesystems_format(char *buf, size_t size);

void inode_init_early(void);
void inode_init(void);
/* Start-up: the hash tables from boot memory, then the object caches. */
void vfs_caches_init_early(void);
void vfs_caches_init(void);

#ifdef __cplusplus
}
#endif

/* The writer levels' three pairs; the trylock forms return 0 while frozen. */
static inline void sb_start_write(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE, true); }
static inline int sb_start_write_trylock(struct super_block *sb) { return __sb_start_write(sb, SB_FREEZE_WRITE, false); }
static inline void sb_end_write(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
static inline void sb_start_pagefault(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_PAGEFAULT, true); }
static inline void sb_end_pagefault(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_start_intwrite(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_FS, true); }
static inline int sb_start_intwrite_trylock(struct super_block *sb) { return __sb_start_write(sb, SB_FREEZE_FS, false); }
static inline void sb_end_intwrite(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_FS); }

static inline void insert_inode_hash(struct inode *inode) { __insert_inode_hash(inode, inode->i_ino); }
static inline void remove_inode_hash(struct inode *inode)
{
	if (!hlist_unhashed(&inode->i_hash))
		__remove_inode_hash(inode);
}

/*
 * The size of a file.  A 64-bit size is two words on this processor, so
 * readers retry on the size sequence counter; writers are serialised by
 * the inode's i_mutex.
 */
static inline loff_t i_size_read(const struct inode *inode)
{
	loff_t size;
	unsigned int seq;
	do {
		seq = read_seqcount_begin(&inode->i_size_seqcount);
		size = inode->i_size;
	} while (read_seqcount_retry(&inode->i_size_seqcount, seq));
	return size;
}

static inline void i_size_write(struct inode *inode, loff_t size)
{
	preempt_disable();
	write_seqcount_begin(&inode->i_size_seqcount);
	inode->i_size = size;
	write_seqcount_end(&inode->i_size_seqcount);
	preempt_enable();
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
template <typename T> class user_ptr;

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
	/* Copy the link text to the user buffer: bytes copied or a negative error; may sleep.  Missing: EINVAL. */
	int (*readlink)(struct dentry *dentry, user_ptr<char> buffer, int buflen);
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

/* Sets the mode of a device, FIFO or socket inode and the file operations that open it. */
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
/* The opens of block devices and FIFOs (the block layer's and the pipes'). */
extern const struct file_operations def_blk_fops;
extern const struct file_operations pipefifo_fops;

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
/* The access-time rules (mount and super-block flags, relative access time). */
bool atime_needs_update(const struct path *path, struct inode *inode);
/* Writes the access time when the rules ask for it; a frozen or read-only file system skips it. */
void touch_atime(const struct path *path);
/* Modify and change times before a write: 0, or the update operation's error. */
int file_update_time(struct file *file);
/* Clears set-user-ID, set-group-ID and capabilities before a write; the inode's i_mutex held. */
[[nodiscard]] int file_remove_privs(struct file *file);
int inode_needs_sync(struct inode *inode);
/* The device block of a file block, as the mapping's bmap answers; 0 (a hole) when it has none. */
sector_t bmap(struct inode *inode, sector_t block);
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
