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
#include <vexor/preempt.h>
#include <vexor/radix-tree.h>
#include <vexor/rbtree.h>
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
struct page;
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
void address_space_init_once(struct address_space *mapping);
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
