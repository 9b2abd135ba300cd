/*
 * The directory-entry cache: a dentry is one name in a directory, bound
 * to an inode or to nothing (a negative entry).  Dentries are found by
 * (parent, name) in a hash of bit-locked chains, lock-free by the path
 * walk or with the dentry lock; unused ones stay cached on their super
 * block's LRU until memory pressure or unmount frees them, after an RCU
 * grace period once they were ever visible to lock-free readers.
 *
 * Lock order: an inode's i_lock, then the dentry locks of its aliases; a
 * parent's d_lock before a child's; d_lock before a hash chain's bit lock
 * and before the LRU node lock.  The LRU walk and the kill paths only try
 * locks against that order and back off.
 */
#pragma once

#include <vexor/fs.h>
#include <vexor/list.h>
#include <vexor/list_bl.h>
#include <vexor/lockref.h>
#include <vexor/rcupdate.h>
#include <vexor/seqlock.h>
#include <vexor/types.h>

struct shrink_control;

/* One name component: hash and length side by side, then the characters (not NUL-terminated). */
struct hashed_name {
	u32 hash;
	u32 len;
	const unsigned char *name;
};

#define HASHED_NAME_INIT(n, l) { .hash = 0, .len = (l), .name = reinterpret_cast<const unsigned char *>(n) }

/* The name hash of the cache: each byte folded in as (h + (c << 4) + (c >> 4)) * 11. */
static inline u32 full_name_hash(const unsigned char *name, unsigned int len)
{
	u32 hash = 0;
	while (len--) {
		u32 c = *name++;
		hash = (hash + (c << 4) + (c >> 4)) * 11;
	}
	return hash;
}

#define DENTRY_INLINE_NAME_LEN 36	/* names up to 35 bytes and their NUL live in the dentry */

/* Dentry flags (d_flags). */
#define DENTRY_OP_HASH			0x1u
#define DENTRY_OP_COMPARE		0x2u
#define DENTRY_OP_REVALIDATE		0x4u
#define DENTRY_OP_DELETE		0x8u
#define DENTRY_OP_PRUNE			0x10u
#define DENTRY_DISCONNECTED		0x20u
#define DENTRY_REFERENCED		0x40u
#define DENTRY_RCU_VISIBLE		0x80u
#define DENTRY_CANT_MOUNT		0x100u
#define DENTRY_GENOCIDE			0x200u
#define DENTRY_SHRINK_LIST		0x400u
#define DENTRY_OP_WEAK_REVALIDATE	0x800u
#define DENTRY_PARENT_WATCHED		0x4000u
#define DENTRY_KILLED			0x8000u
#define DENTRY_MOUNTED			0x10000u
#define DENTRY_NEED_AUTOMOUNT		0x20000u
#define DENTRY_MANAGE_TRANSIT		0x40000u
#define DENTRY_LRU_LIST			0x80000u
#define DENTRY_TYPE_MASK		0x700000u
#define DENTRY_TYPE_MISS		0x000000u
#define DENTRY_TYPE_DIR			0x200000u
#define DENTRY_TYPE_AUTODIR		0x300000u
#define DENTRY_TYPE_REGULAR		0x400000u
#define DENTRY_TYPE_SPECIAL		0x500000u
#define DENTRY_TYPE_SYMLINK		0x600000u
#define DENTRY_MAY_FREE			0x800000u
#define DENTRY_FALLTHRU			0x1000000u
#define DENTRY_OP_SELECT_INODE		0x2000000u

struct dentry_operations;

/*
 * A dentry.  Key: (d) d_lockref.lock, the dentry lock; (q) changes also
 * advance d_seq by 2, for lock-free readers; (b) the hash chain's bit
 * lock, taken with (d) held; (p) the parent's dentry lock; (l) the LRU
 * node lock, taken with (d) held, or the owner of a private shrink list;
 * (c) set at allocation, then constant.  Lock-free lookups read d_parent,
 * d_name and d_hash under RCU and check d_seq afterwards.
 */
/* A child's lock taken under its parent's: the one nesting of the dentry locks. */
#define DENTRY_D_LOCK_NESTED	SINGLE_DEPTH_NESTING

struct dentry {
	unsigned int d_flags __guarded_by(d_lockref.lock);	/* (d) */
	seqcount_t d_seq;
	struct hlist_bl_node d_hash;		/* (d)(b)(q) */
	struct dentry *d_parent;		/* (d)(q) itself for a root */
	struct hashed_name d_name;		/* (d)(q) the pointer is published last */
	struct inode *d_inode;			/* (d)(q) null: negative */
	unsigned char d_iname[DENTRY_INLINE_NAME_LEN];	/* (d) */
	struct lockref d_lockref;		/* count of references; LOCKREF_DEAD once killed */
	const struct dentry_operations *d_op;	/* (d) */
	struct super_block *d_sb;		/* (c) */
	unsigned long d_time;			/* file system's */
	void *d_fsdata;				/* file system's */
	struct list_head d_lru;			/* (d)(l) */
	struct list_head d_child;		/* (p) in the parent's d_subdirs */
	struct list_head d_subdirs;		/* (d) children */
	union {
		struct hlist_node d_alias;	/* (i) of the inode */
		struct rcu_head d_rcu;		/* the free after a grace period */
	} d_u;
};

/*
 * A dentry's operations: the file system's table, read-only.  A missing
 * slot means the default behaviour said at it.  d_set_d_op caches which
 * slots are present in the dentry's flags.
 */
struct dentry_operations {
	/* The path walk's check of a cached entry (1 valid, 0 invalid, negative error; ECHILD: retry with references). Default: valid. */
	int (*d_revalidate)(struct dentry *dentry, unsigned int flags);
	/* The same for the last component of a walk that jumped; default: valid. */
	int (*d_weak_revalidate)(struct dentry *dentry, unsigned int flags);
	/*
	 * Rewrite a name's hash (and may normalise it) before a lookup in
	 * dentry.  May be called lock-free under RCU; must not sleep.  0 or a
	 * negative error.  Default: full_name_hash.
	 */
	int (*d_hash)(const struct dentry *dentry, struct hashed_name *name);
	/*
	 * 0 when the child's name (len, str) equals name in parent.  Called
	 * lock-free under RCU (the name may be changing: the caller checks
	 * d_seq afterwards) or with the child's lock held; must not sleep.
	 * Default: equal lengths and bytes.
	 */
	int (*d_compare)(const struct dentry *parent, const struct dentry *dentry, unsigned int len,
			 const char *str, const struct hashed_name *name);
	/*
	 * Whether the last dput should kill the dentry (non-zero) rather than
	 * cache it.  Called with the dentry lock held; must not sleep.
	 * Default: cache while hashed.
	 */
	int (*d_delete)(const struct dentry *dentry);
	/* The file system's release of a killed dentry; no locks held, may sleep. Default: nothing. */
	void (*d_release)(struct dentry *dentry);
	/* Called when a dentry is about to be killed, with its lock and its parent's held; must not sleep. */
	void (*d_prune)(struct dentry *dentry);
	/* Drop the inode of a dentry going negative or dying; no locks held. Default: iput. */
	void (*d_iput)(struct dentry *dentry, struct inode *inode);
	/* The name of a pseudo file for path strings. */
	char *(*d_dname)(struct dentry *dentry, char *buffer, int buflen);
	/* Mount something here during a walk (path walk's contract). */
	struct vfsmount *(*d_automount)(struct path *path);
	/* Manage transit through the dentry during a walk (path walk's contract). */
	int (*d_manage)(struct dentry *dentry, bool rcu_walk);
	/* The inode to use for an open of a stacked file system. */
	struct inode *(*d_select_inode)(struct dentry *dentry, unsigned int flags);
};

#ifdef __cplusplus
extern "C" {
#endif

/* The rename sequence: renames write it, lookups that must not miss read it. */
extern seqlock_t rename_lock;

struct dentry *__d_alloc(struct super_block *sb, const struct hashed_name *name);
struct dentry *d_alloc(struct dentry *parent, const struct hashed_name *name);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct hashed_name *name);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
/* A root dentry "/" for the inode; null (and the inode put) if it cannot be made. */
struct dentry *d_make_root(struct inode *root_inode);

void __d_drop(struct dentry *dentry) __requires(dentry->d_lockref.lock);
void d_drop(struct dentry *dentry);
void __d_rehash(struct dentry *dentry, struct hlist_bl_head *b) __requires(dentry->d_lockref.lock);
void d_rehash(struct dentry *dentry);
struct hlist_bl_head *d_hash(const struct dentry *parent, u32 hash);

struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct hashed_name *name, unsigned int *seqp);
struct dentry *__d_lookup(const struct dentry *parent, const struct hashed_name *name);
struct dentry *d_lookup(const struct dentry *parent, const struct hashed_name *name);
struct dentry *d_hash_and_lookup(struct dentry *dir, struct hashed_name *name);

struct dentry *dget_parent(struct dentry *dentry);
void dput(struct dentry *dentry);

long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc);
void shrink_dcache_sb(struct super_block *sb);
void shrink_dcache_parent(struct dentry *parent);
/* Called with s_umount held for writing: frees the super block's trees, reporting dentries still in use. */
void shrink_dcache_for_umount(struct super_block *sb);
int have_submounts(struct dentry *parent);
/* The dentry on p2's path up whose parent is p1, or null: non-null when p2 lies strictly below p1. */
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2);
/* 1 if new_dentry is old_dentry or lies below it. */
int is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
void d_set_fallthru(struct dentry *dentry);
/* Marks a mount point: 0, or -ENOENT when it or an ancestor was unhashed meanwhile. */
[[nodiscard]] int d_set_mounted(struct dentry *dentry);
void d_genocide(struct dentry *parent);

/*
 * Binding inodes to dentries and moving names (the inode reference given
 * passes to the dentry unless said otherwise).  __d_instantiate is called
 * with the inode's lock held.
 */
void __d_instantiate(struct dentry *dentry, struct inode *inode);
void d_instantiate(struct dentry *dentry, struct inode *inode);
/* An existing unhashed alias of the same parent and name, referenced (the inode reference dropped), or null. */
struct dentry *d_instantiate_unique(struct dentry *dentry, struct inode *inode);
/* -EBUSY (the inode reference dropped) for a directory that has an alias already. */
[[nodiscard]] int d_instantiate_no_diralias(struct dentry *dentry, struct inode *inode);
void d_tmpfile(struct dentry *dentry, struct inode *inode);
/* A lookup's result: null when dentry was used, else the dentry to use (referenced) or an error pointer. */
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct hashed_name *name);
/* An alias of an inode reached without a path (the reference consumed); -ESTALE for null. */
struct dentry *d_obtain_alias(struct inode *inode);
struct dentry *d_obtain_root(struct inode *inode);
/* A referenced alias, a connected one preferred, or null. */
struct dentry *d_find_alias(struct inode *inode);
struct dentry *d_find_any_alias(struct inode *inode);
/* dentry takes target's parent and name; target is unhashed. */
void d_move(struct dentry *dentry, struct dentry *target);
/* The two positive, non-root dentries exchange parents and names. */
void d_exchange(struct dentry *dentry1, struct dentry *dentry2);
/* Called with the parent's i_mutex held: the same name spelled in another case. */
void dentry_update_name_case(struct dentry *dentry, const struct hashed_name *name);

/* Dentries allocated, and those on an LRU or a shrink list, summed over the CPUs. */
long get_nr_dentry(void);
/* The words of fs.dentry-state. */
struct dentry_stat_t {
	long nr_dentry;
	long nr_unused;
	long age_limit;   /* seconds */
	long want_pages;
	long dummy[2];
};
extern struct dentry_stat_t dentry_stat;
long get_nr_dentry_unused(void);

#ifdef __cplusplus
}
#endif

static inline struct dentry *dget(struct dentry *dentry)
{
	if (dentry)
		lockref_get(&dentry->d_lockref);
	return dentry;
}

static inline bool d_unhashed(const struct dentry *dentry) { return hlist_bl_unhashed(&dentry->d_hash); }
/* Bind and hash: a lookup's positive or negative answer. */
static inline void d_add(struct dentry *dentry, struct inode *inode)
{
	d_instantiate(dentry, inode);
	d_rehash(dentry);
}
static inline bool IS_ROOT(const struct dentry *dentry) { return dentry == dentry->d_parent; }
static inline struct inode *d_inode(const struct dentry *dentry) { return dentry->d_inode; }
static inline unsigned int d_count(const struct dentry *dentry)
	__no_thread_safety_because("a snapshot of the count for tests and diagnostics")
{
	return (unsigned int)dentry->d_lockref.count;
}
