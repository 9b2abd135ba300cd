/*
 * The directory-entry cache: allocation of dentries and their names, the
 * hash of (parent, name) in bit-locked chains with its lock-free and
 * locked lookups, references, the per-super-block LRU with its second
 * chance and the shrinking of it; and the start-up of the file layer's
 * caches.  A dentry that was ever hashed is freed only after an RCU grace
 * period, so the lock-free lookup may run against dentries being killed:
 * it checks each dentry's sequence counter, and d_lookup repeats while
 * the rename sequence moved.
 *
 * Killing goes against the lock order (the dentry's lock is held when its
 * inode's and parent's locks are wanted), so those are only tried and
 * the kill starts over when one is busy.  The kill continues upward,
 * parent after child, in a loop.
 */
#include <vexor/sysctl.h>
#include <vexor/dcache.h>
#include <vexor/mount.h>
#include <vexor/lockdep.h>
#include <vexor/bug.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/mm_init.h>
#include <vexor/percpu.h>
#include <vexor/printk.h>
#include <vexor/ratelimit.h>
#include <vexor/sched.h>
#include <vexor/shrinker.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/sysfs.h>

extern "C" {
constinit seqlock_t rename_lock = { .seqcount = SEQCNT_ZERO, .lock = __RAW_SPIN_LOCK_UNLOCKED(rename_lock.lock) };
/* The 4096-byte objects of copied path names (fs/namei.cpp). */
struct kmem_cache *names_cachep;
}

namespace {

unsigned int d_hash_shift;
unsigned int d_hash_mask;
struct hlist_bl_head *dentry_hashtable;
unsigned long dhash_entries;
struct kmem_cache *dentry_cache;

DEFINE_PER_CPU(long, nr_dentry);
DEFINE_PER_CPU(long, nr_dentry_unused);

/* A name of 36 bytes or more: shared by renames, freed with its last user. */
struct external_name {
	union {
		atomic_t count;
		struct rcu_head head;
	} u;
	unsigned char name[];
};

struct external_name *external_name(struct dentry *dentry)
{
	return container_of(const_cast<unsigned char *>(dentry->d_name.name), struct external_name, name[0]);
}

bool dname_external(const struct dentry *dentry) { return dentry->d_name.name != dentry->d_iname; }

long sum_over_cpus(long *pcp)
{
	long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(pcp, cpu);
	return sum < 0 ? 0 : sum;
}

void __d_free(struct rcu_head *head)
{
	struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);
	kmem_cache_free(dentry_cache, dentry);
}

void __d_free_external(struct rcu_head *head)
{
	struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);
	kfree(external_name(dentry));
	kmem_cache_free(dentry_cache, dentry);
}

/* The dentry is dead and off every list but possibly a private shrink list's owner. */
void dentry_free(struct dentry *dentry) __no_thread_safety_because("a killed dentry is reachable only by RCU readers")
{
	WARN_ON(!hlist_unhashed(&dentry->d_u.d_alias));
	if (dname_external(dentry)) {
		struct external_name *p = external_name(dentry);
		if (atomic_dec_and_test(&p->u.count)) {
			call_rcu_sched(&dentry->d_u.d_rcu, __d_free_external);
			return;
		}
	}
	if (!(dentry->d_flags & DENTRY_RCU_VISIBLE))
		__d_free(&dentry->d_u.d_rcu);
	else
		call_rcu_sched(&dentry->d_u.d_rcu, __d_free);
}

/* The LRU helpers: each called with the dentry's lock held. */
void d_lru_add(struct dentry *dentry) __requires(dentry->d_lockref.lock)
{
	WARN_ON_ONCE(dentry->d_flags & (DENTRY_LRU_LIST | DENTRY_SHRINK_LIST));
	dentry->d_flags |= DENTRY_LRU_LIST;
	this_cpu_inc(nr_dentry_unused);
	WARN_ON_ONCE(!list_lru_add(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

void d_lru_del(struct dentry *dentry) __requires(dentry->d_lockref.lock)
{
	WARN_ON_ONCE(!(dentry->d_flags & DENTRY_LRU_LIST));
	dentry->d_flags &= ~DENTRY_LRU_LIST;
	this_cpu_dec(nr_dentry_unused);
	WARN_ON_ONCE(!list_lru_del(&dentry->d_sb->s_dentry_lru, &dentry->d_lru));
}

void d_shrink_del(struct dentry *dentry) __requires(dentry->d_lockref.lock)
{
	WARN_ON_ONCE((dentry->d_flags & (DENTRY_LRU_LIST | DENTRY_SHRINK_LIST)) !=
		     (DENTRY_LRU_LIST | DENTRY_SHRINK_LIST));
	list_del_init(&dentry->d_lru);
	dentry->d_flags &= ~(DENTRY_SHRINK_LIST | DENTRY_LRU_LIST);
	this_cpu_dec(nr_dentry_unused);
}

void d_shrink_add(struct dentry *dentry, struct list_head *list) __requires(dentry->d_lockref.lock)
{
	WARN_ON_ONCE(dentry->d_flags & (DENTRY_LRU_LIST | DENTRY_SHRINK_LIST));
	list_add(&dentry->d_lru, list);
	dentry->d_flags |= DENTRY_SHRINK_LIST | DENTRY_LRU_LIST;
	this_cpu_inc(nr_dentry_unused);
}

/* Inside an LRU walk: the LRU node lock and the dentry's lock are held. */
void d_lru_isolate(struct list_lru_one *lru, struct dentry *dentry) __requires(dentry->d_lockref.lock)
{
	dentry->d_flags &= ~DENTRY_LRU_LIST;
	this_cpu_dec(nr_dentry_unused);
	list_lru_isolate(lru, &dentry->d_lru);
}

void d_lru_shrink_move(struct list_lru_one *lru, struct dentry *dentry, struct list_head *list)
	__requires(dentry->d_lockref.lock)
{
	dentry->d_flags |= DENTRY_SHRINK_LIST;
	list_lru_isolate_move(lru, &dentry->d_lru, list);
}

/*
 * Called with the dentry's and its parent's locks held: marks it killed
 * and takes it off the parent's children, keeping its forward link so
 * that a tree walk that stood on it can still go on to the next live
 * sibling (the memory stays until a grace period has passed).
 */
void dentry_unlist(struct dentry *dentry, struct dentry *parent) __requires(dentry->d_lockref.lock)
{
	dentry->d_flags |= DENTRY_KILLED;
	if (list_empty(&dentry->d_child))
		return;
	__list_del_entry(&dentry->d_child);
}

/*
 * Called with the dentry's lock, its parent's (unless a root) and its
 * inode's (if positive) held; all are released.  The dentry is killed:
 * unhashed, off its parent, its inode put.  It is freed here unless it is
 * on a private shrink list, whose owner then frees it.
 */
void __dentry_kill(struct dentry *dentry, struct dentry *parent)
	__no_thread_safety_because("the parent and inode locks are taken by trylock paths the caller chose")
{
	lockref_mark_dead(&dentry->d_lockref);
	if (dentry->d_flags & DENTRY_OP_PRUNE)
		dentry->d_op->d_prune(dentry);
	if ((dentry->d_flags & DENTRY_LRU_LIST) && !(dentry->d_flags & DENTRY_SHRINK_LIST))
		d_lru_del(dentry);
	__d_drop(dentry);
	dentry_unlist(dentry, parent);
	if (parent)
		raw_spin_unlock(&parent->d_lockref.lock);

	struct inode *inode = dentry->d_inode;
	if (inode) {
		write_seqcount_begin(&dentry->d_seq);
		dentry->d_inode = nullptr;
		dentry->d_flags &= ~DENTRY_TYPE_MASK;
		hlist_del_init(&dentry->d_u.d_alias);
		write_seqcount_end(&dentry->d_seq);
		raw_spin_unlock(&dentry->d_lockref.lock);
		raw_spin_unlock(&inode->i_lock);
		if (dentry->d_op && dentry->d_op->d_iput)
			dentry->d_op->d_iput(dentry, inode);
		else
			iput(inode);
	} else {
		raw_spin_unlock(&dentry->d_lockref.lock);
	}

	BUG_ON(dentry->d_lockref.count > 0);
	this_cpu_dec(nr_dentry);
	if (dentry->d_op && dentry->d_op->d_release)
		dentry->d_op->d_release(dentry);

	raw_spin_lock(&dentry->d_lockref.lock);
	bool can_free = true;
	if (dentry->d_flags & DENTRY_SHRINK_LIST) {
		dentry->d_flags |= DENTRY_MAY_FREE;
		can_free = false;
	}
	raw_spin_unlock(&dentry->d_lockref.lock);
	if (can_free)
		dentry_free(dentry);
}

/*
 * Called with the dentry's lock held and its count at 1.  Tries the
 * inode's and the parent's locks; when one is busy, gives everything up
 * and returns the dentry itself, for the caller to start over.  Otherwise
 * kills it and returns its parent, whose reference it held (null for a
 * root).
 */
struct dentry *dentry_kill(struct dentry *dentry)
	__no_thread_safety_because("the locks tried here are released by __dentry_kill")
{
	struct inode *inode = dentry->d_inode;
	struct dentry *parent = nullptr;

	if (inode && !raw_spin_trylock(&inode->i_lock))
		goto failed;
	if (!IS_ROOT(dentry)) {
		parent = dentry->d_parent;
		if (!raw_spin_trylock(&parent->d_lockref.lock)) {
			if (inode)
				raw_spin_unlock(&inode->i_lock);
			goto failed;
		}
	}
	__dentry_kill(dentry, parent);
	return parent;

failed:
	raw_spin_unlock(&dentry->d_lockref.lock);
	cpu_relax();
	return dentry;
}

/*
 * Called with the dentry's lock held: locks its parent too, against the
 * order, by trying and otherwise dropping and retaking both.  Null for a
 * root or a dead dentry.
 */
struct dentry *lock_parent(struct dentry *dentry)
	__no_thread_safety_because("returns with the parent's lock held when the result is not null")
{
	struct dentry *parent = dentry->d_parent;
	if (IS_ROOT(dentry))
		return nullptr;
	if (dentry->d_lockref.count < 0)
		return nullptr;
	if (raw_spin_trylock(&parent->d_lockref.lock))
		return parent;
	rcu_read_lock();
	raw_spin_unlock(&dentry->d_lockref.lock);
again:
	parent = __atomic_load_n(&dentry->d_parent, __ATOMIC_ACQUIRE);
	raw_spin_lock(&parent->d_lockref.lock);
	if (parent != dentry->d_parent) {
		raw_spin_unlock(&parent->d_lockref.lock);
		goto again;
	}
	rcu_read_unlock();
	if (parent != dentry)
		raw_spin_lock_nested(&dentry->d_lockref.lock, DENTRY_D_LOCK_NESTED);
	else
		parent = nullptr;
	return parent;
}

/*
 * The killing of a shrink list's dentries and, after each, of the
 * ancestors that it left unused and unhashed.
 */
void shrink_dentry_list(struct list_head *list)
	__no_thread_safety_because("follows the trylock and lock_parent results, which the analysis cannot")
{
	while (!list_empty(list)) {
		struct dentry *dentry = list_entry(list->prev, struct dentry, d_lru);
		raw_spin_lock(&dentry->d_lockref.lock);
		struct dentry *parent = lock_parent(dentry);

		d_shrink_del(dentry);

		if (dentry->d_lockref.count > 0) {
			/* Used again meanwhile: it survives. */
			raw_spin_unlock(&dentry->d_lockref.lock);
			if (parent)
				raw_spin_unlock(&parent->d_lockref.lock);
			continue;
		}

		if (dentry->d_flags & DENTRY_KILLED) {
			bool can_free = dentry->d_flags & DENTRY_MAY_FREE;
			raw_spin_unlock(&dentry->d_lockref.lock);
			if (parent)
				raw_spin_unlock(&parent->d_lockref.lock);
			if (can_free)
				dentry_free(dentry);
			continue;
		}

		struct inode *inode = dentry->d_inode;
		if (inode && !raw_spin_trylock(&inode->i_lock)) {
			d_shrink_add(dentry, list);
			raw_spin_unlock(&dentry->d_lockref.lock);
			if (parent)
				raw_spin_unlock(&parent->d_lockref.lock);
			continue;
		}

		__dentry_kill(dentry, parent);

		/* Prune the ancestors this left unused, as dput would, iteratively. */
		dentry = parent;
		while (dentry && !lockref_put_or_lock(&dentry->d_lockref)) {
			parent = lock_parent(dentry);
			if (dentry->d_lockref.count != 1) {
				dentry->d_lockref.count--;
				raw_spin_unlock(&dentry->d_lockref.lock);
				if (parent)
					raw_spin_unlock(&parent->d_lockref.lock);
				break;
			}
			inode = dentry->d_inode;
			if (inode && !raw_spin_trylock(&inode->i_lock)) {
				raw_spin_unlock(&dentry->d_lockref.lock);
				if (parent)
					raw_spin_unlock(&parent->d_lockref.lock);
				cpu_relax();
				continue;
			}
			__dentry_kill(dentry, parent);
			dentry = parent;
		}
	}
}

/* The LRU walk's callback for memory pressure; the LRU node lock is held, so the dentry lock is only tried. */
enum lru_status dentry_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *, void *arg)
{
	auto *freeable = static_cast<struct list_head *>(arg);
	struct dentry *dentry = container_of(item, struct dentry, d_lru);

	if (!raw_spin_trylock(&dentry->d_lockref.lock))
		return LRU_SKIP;

	if (dentry->d_lockref.count) {
		/* In use again: it was left on the LRU lazily. */
		WARN_ON_ONCE((dentry->d_flags & (DENTRY_LRU_LIST | DENTRY_SHRINK_LIST)) != DENTRY_LRU_LIST);
		d_lru_isolate(lru, dentry);
		raw_spin_unlock(&dentry->d_lockref.lock);
		return LRU_REMOVED;
	}

	if (dentry->d_flags & DENTRY_REFERENCED) {
		dentry->d_flags &= ~DENTRY_REFERENCED;
		raw_spin_unlock(&dentry->d_lockref.lock);
		return LRU_ROTATE;
	}

	WARN_ON_ONCE((dentry->d_flags & (DENTRY_LRU_LIST | DENTRY_SHRINK_LIST)) != DENTRY_LRU_LIST);
	d_lru_shrink_move(lru, dentry, freeable);
	raw_spin_unlock(&dentry->d_lockref.lock);
	return LRU_REMOVED;
}

/* The same for a full shrink: every unlocked dentry goes to the list, referenced or not. */
enum lru_status dentry_lru_isolate_shrink(struct list_head *item, struct list_lru_one *lru, spinlock_t *,
					  void *arg)
{
	auto *freeable = static_cast<struct list_head *>(arg);
	struct dentry *dentry = container_of(item, struct dentry, d_lru);

	if (!raw_spin_trylock(&dentry->d_lockref.lock))
		return LRU_SKIP;
	d_lru_shrink_move(lru, dentry, freeable);
	raw_spin_unlock(&dentry->d_lockref.lock);
	return LRU_REMOVED;
}

/* Whether the directory compares names itself; operation flags are set before a dentry is shared, then stay. */
bool d_has_compare(const struct dentry *dir)
	__no_thread_safety_because("the operation flags never change once the dentry is shared")
{
	return __atomic_load_n(&dir->d_flags, __ATOMIC_RELAXED) & DENTRY_OP_COMPARE;
}

/* What a d_walk callback answers. */
enum walk_verdict {
	WALK_CONTINUE = 0,
	WALK_QUIT = 1,		/* stop at once */
	WALK_NORETRY = 2,	/* go on, but do not repeat the walk after a rename */
	WALK_SKIP = 3,		/* do not descend into this dentry */
};

/*
 * Visits parent and every dentry below it, each with its lock held while
 * enter runs (children locked inside their parent's lock).  The first
 * pass runs against the rename sequence; a rename meanwhile repeats the
 * walk with rename_lock held, unless a callback said NORETRY.  finish
 * runs, with parent locked, when a pass completed undisturbed.
 */
void d_walk(struct dentry *parent, void *data, enum walk_verdict (*enter)(void *, struct dentry *),
	    void (*finish)(void *))
	__no_thread_safety_because("the walk hands a directory's lock down to its child and back up")
{
	bool locked = false;
	bool retry = true;
	unsigned int seq = 0;
	struct dentry *this_parent;
	struct list_head *next;

again:
	if (locked)
		write_seqlock(&rename_lock);
	else
		seq = read_seqbegin(&rename_lock);
	this_parent = parent;
	raw_spin_lock(&this_parent->d_lockref.lock);

	switch (enter(data, this_parent)) {
	case WALK_CONTINUE:
		break;
	case WALK_QUIT:
	case WALK_SKIP:
		goto out_unlock;
	case WALK_NORETRY:
		retry = false;
		break;
	}
repeat:
	next = this_parent->d_subdirs.next;
resume:
	while (next != &this_parent->d_subdirs) {
		struct dentry *dentry = list_entry(next, struct dentry, d_child);
		next = next->next;

		raw_spin_lock_nested(&dentry->d_lockref.lock, DENTRY_D_LOCK_NESTED);
		switch (enter(data, dentry)) {
		case WALK_CONTINUE:
			break;
		case WALK_QUIT:
			raw_spin_unlock(&dentry->d_lockref.lock);
			goto out_unlock;
		case WALK_NORETRY:
			retry = false;
			break;
		case WALK_SKIP:
			raw_spin_unlock(&dentry->d_lockref.lock);
			continue;
		}
		if (!list_empty(&dentry->d_subdirs)) {
			raw_spin_unlock(&this_parent->d_lockref.lock);
			/* The child is now the parent whose children are locked under it. */
			lockdep_release(&dentry->d_lockref.lock);
			lockdep_acquire(&dentry->d_lockref.lock, 0);
			this_parent = dentry;
			goto repeat;
		}
		raw_spin_unlock(&dentry->d_lockref.lock);
	}

	/* This level is done: go up and resume after the child we came from. */
	rcu_read_lock();
ascend:
	if (this_parent != parent) {
		struct dentry *child = this_parent;
		this_parent = child->d_parent;
		raw_spin_unlock(&child->d_lockref.lock);
		raw_spin_lock(&this_parent->d_lockref.lock);
		/* A rename may have taken us up the wrong parent. */
		if (!locked && read_seqretry(&rename_lock, seq))
			goto rename_retry;
		/* The next sibling still alive; killed ones keep their forward link. */
		do {
			next = child->d_child.next;
			if (next == &this_parent->d_subdirs)
				goto ascend;
			child = list_entry(next, struct dentry, d_child);
		} while (child->d_flags & DENTRY_KILLED);
		rcu_read_unlock();
		goto resume;
	}
	if (!locked && read_seqretry(&rename_lock, seq))
		goto rename_retry;
	rcu_read_unlock();
	if (finish)
		finish(data);

out_unlock:
	raw_spin_unlock(&this_parent->d_lockref.lock);
	if (locked)
		write_sequnlock(&rename_lock);
	return;

rename_retry:
	raw_spin_unlock(&this_parent->d_lockref.lock);
	rcu_read_unlock();
	if (!retry)
		return;
	locked = true;
	goto again;
}

/* One pass of shrink_dcache_parent: what it found and collected. */
struct select_data {
	struct dentry *start;
	struct list_head dispose;
	int found;
};

/* Called with the dentry's lock held, from d_walk. */
enum walk_verdict select_collect(void *_data, struct dentry *dentry)
	__no_thread_safety_because("d_walk holds the dentry's lock across the callback")
{
	auto *data = static_cast<struct select_data *>(_data);
	enum walk_verdict ret = WALK_CONTINUE;

	if (data->start == dentry)
		goto out;
	if (dentry->d_flags & DENTRY_SHRINK_LIST) {
		data->found++;
	} else {
		if (dentry->d_flags & DENTRY_LRU_LIST)
			d_lru_del(dentry);
		if (!dentry->d_lockref.count) {
			d_shrink_add(dentry, &data->dispose);
			data->found++;
		}
	}
	/* Give the processor up between passes rather than collect a whole tree at once. */
	if (!list_empty(&data->dispose))
		ret = need_resched() ? WALK_QUIT : WALK_NORETRY;
out:
	return ret;
}

/*
 * The unmount check: every dentry of a tree being shut down must be
 * unused by now but the tree's root, which its caller holds once.
 */
enum walk_verdict umount_check(void *_data, struct dentry *dentry)
	__no_thread_safety_because("d_walk holds the dentry's lock across the callback")
{
	auto *root = static_cast<struct dentry *>(_data);
	if (!list_empty(&dentry->d_subdirs))
		return WALK_CONTINUE;
	if (dentry == root && dentry->d_lockref.count == 1)
		return WALK_CONTINUE;
	struct inode *inode = dentry->d_inode;
	struct super_block *sb = dentry->d_sb;
	printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%s}  still in use (%d) [unmount of %s %s]\n", dentry,
	       inode ? inode->i_ino : 0UL, reinterpret_cast<const char *>(dentry->d_name.name),
	       dentry->d_lockref.count, sb->s_type ? sb->s_type->name : "", sb->s_id);
	WARN_ON(1);
	return WALK_CONTINUE;
}

/* Shuts one tree of an unmounted super block down; its caller's reference on root is dropped. */
void do_one_tree(struct dentry *root)
{
	shrink_dcache_parent(root);
	d_walk(root, root, umount_check, nullptr);
	d_drop(root);
	dput(root);
}

enum walk_verdict genocide_one(void *data, struct dentry *dentry)
	__no_thread_safety_because("d_walk holds the dentry's lock across the callback")
{
	auto *root = static_cast<struct dentry *>(data);
	if (dentry == root)
		return WALK_CONTINUE;
	if (d_unhashed(dentry) || !dentry->d_inode)
		return WALK_SKIP;
	if (!(dentry->d_flags & DENTRY_GENOCIDE)) {
		dentry->d_flags |= DENTRY_GENOCIDE;
		dentry->d_lockref.count--;
	}
	return WALK_CONTINUE;
}

enum walk_verdict check_mount(void *data, struct dentry *dentry)
	__no_thread_safety_because("d_walk holds the dentry's lock across the callback")
{
	if (dentry->d_flags & DENTRY_MOUNTED) {
		*static_cast<int *>(data) = 1;
		return WALK_QUIT;
	}
	return WALK_CONTINUE;
}

bool name_matches(const struct dentry *dentry, const unsigned char *str, const struct hashed_name *name)
{
	return memcmp(str, name->name, name->len) == 0;
}

int dhash_entries_setup(char *str)
{
	if (!str)
		return 0;
	unsigned long n;
	if (_kstrtoul(str, 0, &n))
		return 0;
	dhash_entries = n;
	return 1;
}

} // namespace

__setup("dhash_entries=", dhash_entries_setup);

extern "C" {

struct hlist_bl_head *d_hash(const struct dentry *parent, u32 hash)
{
	u32 h = (u32)(((unsigned long)parent >> 6) + hash) * 0x9e370001u;
	return dentry_hashtable + (h >> (32 - d_hash_shift));
}

struct dentry *__d_alloc(struct super_block *sb, const struct hashed_name *name)
{
	auto *dentry = static_cast<struct dentry *>(kmem_cache_alloc(dentry_cache, GFP_KERNEL));
	if (!dentry)
		return nullptr;
	dentry->d_iname[DENTRY_INLINE_NAME_LEN - 1] = 0;

	unsigned char *dname;
	if (name->len > DENTRY_INLINE_NAME_LEN - 1) {
		size_t size = offsetof(struct external_name, name[1]) + name->len;
		auto *p = static_cast<struct external_name *>(kmalloc(size, GFP_KERNEL));
		if (!p) {
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
		atomic_set(&p->u.count, 1);
		dname = p->name;
	} else {
		dname = dentry->d_iname;
	}

	dentry->d_name.len = name->len;
	dentry->d_name.hash = name->hash;
	memcpy(dname, name->name, name->len);
	dname[name->len] = 0;
	/* Lock-free readers may see the dentry before its name is complete. */
	__atomic_store_n(&dentry->d_name.name, dname, __ATOMIC_RELEASE);

	raw_spin_lock_init(&dentry->d_lockref.lock);
	raw_spin_lock(&dentry->d_lockref.lock);
	dentry->d_lockref.count = 1;
	dentry->d_flags = 0;
	raw_spin_unlock(&dentry->d_lockref.lock);
	dentry->d_seq.sequence = 0;
	dentry->d_inode = nullptr;
	dentry->d_parent = dentry;
	dentry->d_sb = sb;
	dentry->d_op = nullptr;
	dentry->d_fsdata = nullptr;
	dentry->d_time = 0;
	INIT_HLIST_BL_NODE(&dentry->d_hash);
	INIT_LIST_HEAD(&dentry->d_lru);
	INIT_LIST_HEAD(&dentry->d_subdirs);
	INIT_HLIST_NODE(&dentry->d_u.d_alias);
	INIT_LIST_HEAD(&dentry->d_child);
	d_set_d_op(dentry, sb->s_d_op);

	this_cpu_inc(nr_dentry);
	return dentry;
}

struct dentry *d_alloc(struct dentry *parent, const struct hashed_name *name)
{
	struct dentry *dentry = __d_alloc(parent->d_sb, name);
	if (!dentry)
		return nullptr;
	raw_spin_lock(&parent->d_lockref.lock);
	/* The parent is referenced by the caller, so it is alive: a plain increment under its lock. */
	parent->d_lockref.count++;
	dentry->d_parent = parent;
	/*
	 * A tree walk may reach it through the parent's children and leave
	 * its lock on the way up, so it must outlive a grace period even if
	 * it is never hashed.
	 */
	raw_spin_lock_nested(&dentry->d_lockref.lock, DENTRY_D_LOCK_NESTED);
	dentry->d_flags |= DENTRY_RCU_VISIBLE;
	raw_spin_unlock(&dentry->d_lockref.lock);
	list_add(&dentry->d_child, &parent->d_subdirs);
	raw_spin_unlock(&parent->d_lockref.lock);
	return dentry;
}

struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
	struct hashed_name q;
	q.name = reinterpret_cast<const unsigned char *>(name);
	q.len = (u32)strlen(name);
	q.hash = full_name_hash(q.name, q.len);
	return d_alloc(parent, &q);
}

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct hashed_name *name)
{
	return __d_alloc(sb, name);
}

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
	__no_thread_safety_because("called on a dentry its creator alone can see")
{
	WARN_ON_ONCE(dentry->d_op);
	WARN_ON_ONCE(dentry->d_flags & (DENTRY_OP_HASH | DENTRY_OP_COMPARE | DENTRY_OP_REVALIDATE |
					DENTRY_OP_WEAK_REVALIDATE | DENTRY_OP_DELETE | DENTRY_OP_SELECT_INODE));
	dentry->d_op = op;
	if (!op)
		return;
	if (op->d_hash)
		dentry->d_flags |= DENTRY_OP_HASH;
	if (op->d_compare)
		dentry->d_flags |= DENTRY_OP_COMPARE;
	if (op->d_revalidate)
		dentry->d_flags |= DENTRY_OP_REVALIDATE;
	if (op->d_weak_revalidate)
		dentry->d_flags |= DENTRY_OP_WEAK_REVALIDATE;
	if (op->d_delete)
		dentry->d_flags |= DENTRY_OP_DELETE;
	if (op->d_prune)
		dentry->d_flags |= DENTRY_OP_PRUNE;
	if (op->d_select_inode)
		dentry->d_flags |= DENTRY_OP_SELECT_INODE;
}

void __d_drop(struct dentry *dentry)
{
	if (d_unhashed(dentry))
		return;
	struct hlist_bl_head *b =
		IS_ROOT(dentry) ? &dentry->d_sb->s_anon : d_hash(dentry->d_parent, dentry->d_name.hash);
	hlist_bl_lock(b);
	hlist_bl_del_init_rcu(&dentry->d_hash);
	hlist_bl_unlock(b);
	/* Lock-free walkers that saw it hashed fail their re-check. */
	write_seqcount_begin(&dentry->d_seq);
	write_seqcount_end(&dentry->d_seq);
}

void d_drop(struct dentry *dentry)
{
	raw_spin_lock(&dentry->d_lockref.lock);
	__d_drop(dentry);
	raw_spin_unlock(&dentry->d_lockref.lock);
}

void __d_rehash(struct dentry *dentry, struct hlist_bl_head *b)
{
	BUG_ON(!d_unhashed(dentry));
	hlist_bl_lock(b);
	dentry->d_flags |= DENTRY_RCU_VISIBLE;
	hlist_bl_add_head_rcu(&dentry->d_hash, b);
	hlist_bl_unlock(b);
}

void d_rehash(struct dentry *dentry)
{
	raw_spin_lock(&dentry->d_lockref.lock);
	__d_rehash(dentry, d_hash(dentry->d_parent, dentry->d_name.hash));
	raw_spin_unlock(&dentry->d_lockref.lock);
}

/*
 * Lock-free: called under RCU; takes no lock and no reference.  The
 * caller must check *seqp against the dentry's sequence before it trusts
 * what it found.
 */
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct hashed_name *name, unsigned int *seqp)
	__no_thread_safety_because("a lock-free reader: each dentry's sequence counter validates what it read")
{
	u32 hash = name->hash;
	u32 len = name->len;
	struct hlist_bl_head *b = d_hash(parent, hash);
	struct hlist_bl_node *node;
	struct dentry *dentry;
	bool op_compare = __atomic_load_n(&parent->d_flags, __ATOMIC_RELAXED) & DENTRY_OP_COMPARE;

	hlist_bl_for_each_entry_rcu(dentry, node, b, d_hash) {
		unsigned int seq;
seqretry:
		seq = __atomic_load_n(&dentry->d_seq.sequence, __ATOMIC_ACQUIRE) & ~1u;
		if (__atomic_load_n(&dentry->d_parent, __ATOMIC_RELAXED) != parent)
			continue;
		if (d_unhashed(dentry))
			continue;
		if (op_compare) {
			if (__atomic_load_n(&dentry->d_name.hash, __ATOMIC_RELAXED) != hash)
				continue;
			*seqp = seq;
			u32 tlen = __atomic_load_n(&dentry->d_name.len, __ATOMIC_RELAXED);
			const unsigned char *tname = __atomic_load_n(&dentry->d_name.name, __ATOMIC_ACQUIRE);
			if (read_seqcount_retry(&dentry->d_seq, seq)) {
				cpu_relax();
				goto seqretry;
			}
			if (parent->d_op->d_compare(parent, dentry, tlen, reinterpret_cast<const char *>(tname), name) == 0)
				return dentry;
			continue;
		}
		/* Hash and length in one step before the bytes. */
		if (__atomic_load_n(&dentry->d_name.hash, __ATOMIC_RELAXED) != hash ||
		    __atomic_load_n(&dentry->d_name.len, __ATOMIC_RELAXED) != len)
			continue;
		*seqp = seq;
		const unsigned char *tname = __atomic_load_n(&dentry->d_name.name, __ATOMIC_ACQUIRE);
		if (!memcmp(tname, name->name, len))
			return dentry;
	}
	return nullptr;
}

struct dentry *__d_lookup(const struct dentry *parent, const struct hashed_name *name)
{
	u32 hash = name->hash;
	struct hlist_bl_head *b = d_hash(parent, hash);
	struct hlist_bl_node *node;
	struct dentry *found = nullptr;
	struct dentry *dentry;

	rcu_read_lock();
	hlist_bl_for_each_entry_rcu(dentry, node, b, d_hash) {
		if (__atomic_load_n(&dentry->d_name.hash, __ATOMIC_RELAXED) != hash)
			continue;
		raw_spin_lock(&dentry->d_lockref.lock);
		bool match = dentry->d_parent == parent && !d_unhashed(dentry);
		if (match) {
			if (d_has_compare(parent))
				match = parent->d_op->d_compare(parent, dentry, dentry->d_name.len,
								reinterpret_cast<const char *>(dentry->d_name.name),
								name) == 0;
			else
				match = dentry->d_name.len == name->len &&
					name_matches(dentry, dentry->d_name.name, name);
		}
		if (match) {
			dentry->d_lockref.count++;
			found = dentry;
			raw_spin_unlock(&dentry->d_lockref.lock);
			break;
		}
		raw_spin_unlock(&dentry->d_lockref.lock);
	}
	rcu_read_unlock();
	return found;
}

struct dentry *d_lookup(const struct dentry *parent, const struct hashed_name *name)
{
	for (;;) {
		unsigned int seq = read_seqbegin(&rename_lock);
		struct dentry *dentry = __d_lookup(parent, name);
		if (dentry)
			return dentry;
		if (!read_seqretry(&rename_lock, seq))
			return nullptr;
	}
}

struct dentry *d_hash_and_lookup(struct dentry *dir, struct hashed_name *name)
	__no_thread_safety_because("the flag tested is set at allocation, before the dentry is shared")
{
	name->hash = full_name_hash(name->name, name->len);
	if (dir->d_flags & DENTRY_OP_HASH) {
		int err = dir->d_op->d_hash(dir, name);
		if (err < 0)
			return static_cast<struct dentry *>(ERR_PTR(err));
	}
	return d_lookup(dir, name);
}

struct dentry *dget_parent(struct dentry *dentry)
{
	rcu_read_lock();
	struct dentry *ret = __atomic_load_n(&dentry->d_parent, __ATOMIC_ACQUIRE);
	int gotref = lockref_get_not_zero(&ret->d_lockref);
	rcu_read_unlock();
	if (gotref) {
		if (__atomic_load_n(&dentry->d_parent, __ATOMIC_ACQUIRE) == ret)
			return ret;
		dput(ret);
	}
	for (;;) {
		ret = __atomic_load_n(&dentry->d_parent, __ATOMIC_ACQUIRE);
		raw_spin_lock(&ret->d_lockref.lock);
		if (ret != dentry->d_parent) {
			raw_spin_unlock(&ret->d_lockref.lock);
			continue;
		}
		BUG_ON(!ret->d_lockref.count);
		ret->d_lockref.count++;
		raw_spin_unlock(&ret->d_lockref.lock);
		return ret;
	}
}

/*
 * Drops a reference.  The last one caches a hashed dentry on its super
 * block's LRU (referenced, for a second chance) and kills an unhashed,
 * disconnected or d_delete-refused one, then goes on with the parent,
 * whose reference the dead dentry held, in a loop.
 */
void dput(struct dentry *dentry)
	__no_thread_safety_because("lockref_put_or_lock returns with the lock held only on its 0 result")
{
	while (dentry) {
		if (lockref_put_or_lock(&dentry->d_lockref))
			return;
		/* Locked, count at 1 (or it reached 1 meanwhile under the lock). */
		if (dentry->d_lockref.count > 1) {
			dentry->d_lockref.count--;
			raw_spin_unlock(&dentry->d_lockref.lock);
			return;
		}
		bool kill = d_unhashed(dentry) || (dentry->d_flags & DENTRY_DISCONNECTED);
		if (!kill && (dentry->d_flags & DENTRY_OP_DELETE))
			kill = dentry->d_op->d_delete(dentry) != 0;
		if (!kill) {
			if (!(dentry->d_flags & DENTRY_REFERENCED))
				dentry->d_flags |= DENTRY_REFERENCED;
			if (!(dentry->d_flags & DENTRY_LRU_LIST))
				d_lru_add(dentry);
			dentry->d_lockref.count--;
			raw_spin_unlock(&dentry->d_lockref.lock);
			return;
		}
		/* dentry_kill returns the dentry itself when a lock was busy: try it again. */
		dentry = dentry_kill(dentry);
	}
}

long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(dispose);
	unsigned long remaining = sc->nr_to_scan;
	long freed = (long)list_lru_walk_node(&sb->s_dentry_lru, sc->nid, dentry_lru_isolate, &dispose, &remaining);
	shrink_dentry_list(&dispose);
	return freed;
}

void shrink_dcache_sb(struct super_block *sb)
{
	long freed;
	do {
		LIST_HEAD(dispose);
		unsigned long remaining = ~0UL;
		freed = (long)list_lru_walk_node(&sb->s_dentry_lru, 0, dentry_lru_isolate_shrink, &dispose,
						 &remaining);
		shrink_dentry_list(&dispose);
		cond_resched();
	} while (freed > 0);
}

struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
	for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent) {
		if (p->d_parent == p1)
			return p;
	}
	return nullptr;
}

int is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
	if (new_dentry == old_dentry)
		return 1;
	int result;
	unsigned int seq;
	do {
		seq = read_seqbegin(&rename_lock);
		/* The walk up needs the ancestors alive, not locked. */
		rcu_read_lock();
		result = d_ancestor(old_dentry, new_dentry) != nullptr;
		rcu_read_unlock();
	} while (read_seqretry(&rename_lock, seq));
	return result;
}

void d_set_fallthru(struct dentry *dentry)
{
	raw_spin_lock(&dentry->d_lockref.lock);
	dentry->d_flags |= DENTRY_FALLTHRU;
	raw_spin_unlock(&dentry->d_lockref.lock);
}

int d_set_mounted(struct dentry *dentry)
	__no_thread_safety_because("walks the ancestors taking each one's lock in turn")
{
	int ret = -ENOENT;
	write_seqlock(&rename_lock);
	for (struct dentry *p = dentry->d_parent; !IS_ROOT(p); p = p->d_parent) {
		raw_spin_lock(&p->d_lockref.lock);
		bool gone = d_unhashed(p);
		raw_spin_unlock(&p->d_lockref.lock);
		if (gone)
			goto out;
	}
	raw_spin_lock(&dentry->d_lockref.lock);
	if (!d_unhashed(dentry) || IS_ROOT(dentry)) {
		dentry->d_flags |= DENTRY_MOUNTED;
		ret = 0;
	}
	raw_spin_unlock(&dentry->d_lockref.lock);
out:
	write_sequnlock(&rename_lock);
	return ret;
}

void shrink_dcache_parent(struct dentry *parent)
{
	for (;;) {
		struct select_data data;
		data.start = parent;
		INIT_LIST_HEAD(&data.dispose);
		data.found = 0;

		d_walk(parent, &data, select_collect, nullptr);
		if (!data.found)
			break;
		shrink_dentry_list(&data.dispose);
		cond_resched();
	}
}

void shrink_dcache_for_umount(struct super_block *sb)
{
	if (down_read_trylock(&sb->s_umount)) {
		up_read(&sb->s_umount);
		WARN(1, "s_umount should've been locked");
	}

	struct dentry *dentry = sb->s_root;
	sb->s_root = nullptr;
	if (dentry)
		do_one_tree(dentry);

	while (!hlist_bl_empty(&sb->s_anon)) {
		dentry = dget(hlist_bl_entry(hlist_bl_first(&sb->s_anon), struct dentry, d_hash));
		do_one_tree(dentry);
	}
}

int have_submounts(struct dentry *parent)
{
	int ret = 0;
	d_walk(parent, &ret, check_mount, nullptr);
	return ret;
}

void d_genocide(struct dentry *parent)
{
	d_walk(parent, parent, genocide_one, nullptr);
}

long get_nr_dentry(void) { return sum_over_cpus(&nr_dentry); }
long get_nr_dentry_unused(void) { return sum_over_cpus(&nr_dentry_unused); }

void __init vfs_caches_init_early(void)
{
	/* One bucket per 8 KiB of low memory, or what "dhash_entries=" asked for. */
	dentry_hashtable = static_cast<struct hlist_bl_head *>(alloc_large_system_hash(
		"Dentry cache", sizeof(struct hlist_bl_head), dhash_entries, 13, HASH_EARLY, &d_hash_shift,
		&d_hash_mask, 0, 0));
	for (unsigned int i = 0; i <= d_hash_mask; i++)
		INIT_HLIST_BL_HEAD(&dentry_hashtable[i]);
	inode_init_early();
}

void __init vfs_caches_init(void)
{
	names_cachep = kmem_cache_create("names_cache", 4096, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	dentry_cache = kmem_cache_create("dentry", sizeof(struct dentry), 8, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
					 nullptr);
	inode_init();
	files_init();
	files_maxfiles_init();
	mnt_init();
}

/* A root dentry "/" for the inode; null (and the inode put) if it cannot be made. */
struct dentry *d_make_root(struct inode *root_inode)
{
	struct dentry *res = nullptr;
	if (root_inode) {
		const struct hashed_name name = HASHED_NAME_INIT("/", 1);
		res = __d_alloc(root_inode->i_sb, &name);
		if (res)
			d_instantiate(res, root_inode);
		else
			iput(root_inode);
	}
	return res;
}

} // extern "C"

/*
 * Instantiation, aliases and renames.  An inode's aliases are the
 * dentries on its i_dentry list, each there exactly while its d_inode
 * points at the inode; a directory has at most one connected alias, and
 * any other is a disconnected root on its super block's anonymous list
 * until a lookup splices it into the tree.  Renames run inside the
 * rename_lock write section with each moved dentry's sequence counter
 * odd, so lock-free walkers retry through either.
 *
 * Lock order: the inode's i_lock, then the dentry locks; parents before
 * children, the ancestor parent first; two dentries in address order.
 */
namespace {

/* The type flags of a dentry bound to inode; called with the inode's lock held, if any. */
unsigned int d_flags_for_inode(struct inode *inode)
{
	if (!inode)
		return DENTRY_TYPE_MISS;

	unsigned int add_flags;
	if (S_ISDIR(inode->i_mode)) {
		add_flags = DENTRY_TYPE_DIR;
		if (unlikely(!(inode->i_opflags & IOP_LOOKUP))) {
			if (unlikely(!inode->i_op->lookup))
				add_flags = DENTRY_TYPE_AUTODIR;
			else
				inode->i_opflags |= IOP_LOOKUP;
		}
	} else {
		add_flags = S_ISREG(inode->i_mode) ? DENTRY_TYPE_REGULAR : DENTRY_TYPE_SPECIAL;
		if (unlikely(!(inode->i_opflags & IOP_NOFOLLOW))) {
			if (unlikely(inode->i_op->follow_link))
				add_flags = DENTRY_TYPE_SYMLINK;
			else
				inode->i_opflags |= IOP_NOFOLLOW;
		}
	}
	if (unlikely(inode->i_flags & S_AUTOMOUNT))
		add_flags |= DENTRY_NEED_AUTOMOUNT;
	return add_flags;
}

/* Notification events on children, and the events a parent can watch for them. */
constexpr u32 FS_EVENT_ON_CHILD = 0x8000000;
constexpr u32 FS_EVENTS_POSS_ON_CHILD = 0x303ff;

/* Called with the dentry's lock held: whether its parent's watchers want its events. */
void __update_parent_watched(struct dentry *dentry) __requires(dentry->d_lockref.lock)
{
	struct inode *dir = __atomic_load_n(&dentry->d_parent->d_inode, __ATOMIC_ACQUIRE);
	u32 mask = dir ? __atomic_load_n(&dir->i_fsnotify_mask, __ATOMIC_RELAXED) : 0;
	if ((mask & FS_EVENT_ON_CHILD) && (mask & FS_EVENTS_POSS_ON_CHILD))
		dentry->d_flags |= DENTRY_PARENT_WATCHED;
	else
		dentry->d_flags &= ~DENTRY_PARENT_WATCHED;
}

void __d_free_external_name(struct rcu_head *head)
{
	kfree(container_of(head, struct external_name, u.head));
}

/* Called with both dentries locked: dentry takes target's name; its own external one is dropped. */
void copy_name(struct dentry *dentry, struct dentry *target)
	__no_thread_safety_because("__d_move holds both dentry locks")
{
	struct external_name *old_name = dname_external(dentry) ? external_name(dentry) : nullptr;
	if (unlikely(dname_external(target))) {
		atomic_inc(&external_name(target)->u.count);
		dentry->d_name.hash = target->d_name.hash;
		dentry->d_name.len = target->d_name.len;
		__atomic_store_n(&dentry->d_name.name, target->d_name.name, __ATOMIC_RELEASE);
	} else {
		memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
		dentry->d_name.hash = target->d_name.hash;
		dentry->d_name.len = target->d_name.len;
		__atomic_store_n(&dentry->d_name.name, (const unsigned char *)dentry->d_iname, __ATOMIC_RELEASE);
	}
	/* Lock-free readers may still be comparing against the old buffer. */
	if (old_name && atomic_dec_and_test(&old_name->u.count))
		call_rcu_sched(&old_name->u.head, __d_free_external_name);
}

/* Called with both dentries locked: the names change places, with no allocation. */
void swap_names(struct dentry *dentry, struct dentry *target)
	__no_thread_safety_because("__d_move holds both dentry locks")
{
	if (unlikely(dname_external(target))) {
		if (unlikely(dname_external(dentry))) {
			const unsigned char *tmp = target->d_name.name;
			target->d_name.name = dentry->d_name.name;
			dentry->d_name.name = tmp;
		} else {
			/* The inline name moves into target's unused inline area, target's buffer to dentry. */
			memcpy(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1);
			dentry->d_name.name = target->d_name.name;
			target->d_name.name = target->d_iname;
		}
	} else if (unlikely(dname_external(dentry))) {
		memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
		target->d_name.name = dentry->d_name.name;
		dentry->d_name.name = dentry->d_iname;
	} else {
		static_assert(DENTRY_INLINE_NAME_LEN % sizeof(u32) == 0);
		for (unsigned int i = 0; i < DENTRY_INLINE_NAME_LEN; i += sizeof(u32)) {
			u32 a, b;
			memcpy(&a, dentry->d_iname + i, sizeof(a));
			memcpy(&b, target->d_iname + i, sizeof(b));
			memcpy(dentry->d_iname + i, &b, sizeof(b));
			memcpy(target->d_iname + i, &a, sizeof(a));
		}
	}
	u32 hash = dentry->d_name.hash, len = dentry->d_name.len;
	dentry->d_name.hash = target->d_name.hash;
	dentry->d_name.len = target->d_name.len;
	target->d_name.hash = hash;
	target->d_name.len = len;
}

void dentry_lock_for_move(struct dentry *dentry, struct dentry *target)
	__no_thread_safety_because("takes two or three dentry locks and up to two parents, released by __d_move")
{
	if (IS_ROOT(dentry) || dentry->d_parent == target->d_parent) {
		raw_spin_lock(&target->d_parent->d_lockref.lock);
	} else if (d_ancestor(dentry->d_parent, target->d_parent)) {
		raw_spin_lock(&dentry->d_parent->d_lockref.lock);
		raw_spin_lock_nested(&target->d_parent->d_lockref.lock, DENTRY_D_LOCK_NESTED);
	} else {
		raw_spin_lock(&target->d_parent->d_lockref.lock);
		raw_spin_lock_nested(&dentry->d_parent->d_lockref.lock, DENTRY_D_LOCK_NESTED);
	}
	if (target < dentry) {
		raw_spin_lock_nested(&target->d_lockref.lock, 2);
		raw_spin_lock_nested(&dentry->d_lockref.lock, 3);
	} else {
		raw_spin_lock_nested(&dentry->d_lockref.lock, 2);
		raw_spin_lock_nested(&target->d_lockref.lock, 3);
	}
}

void dentry_unlock_for_move(struct dentry *dentry, struct dentry *target)
	__no_thread_safety_because("releases what dentry_lock_for_move took, after the move")
{
	if (target->d_parent != dentry->d_parent)
		raw_spin_unlock(&dentry->d_parent->d_lockref.lock);
	if (target->d_parent != target)
		raw_spin_unlock(&target->d_parent->d_lockref.lock);
	raw_spin_unlock(&target->d_lockref.lock);
	raw_spin_unlock(&dentry->d_lockref.lock);
}

/*
 * Inside the rename_lock write section: dentry takes target's place and
 * name; target is unhashed, or with exchange takes dentry's.  A root
 * dentry (a disconnected tree being spliced in) takes target's parent,
 * and target becomes a root.
 */
void __d_move(struct dentry *dentry, struct dentry *target, bool exchange)
	__no_thread_safety_because("the locks of both dentries and their parents are held between the helpers")
{
	if (!dentry->d_inode)
		printk(KERN_WARNING "VFS: moving negative dcache entry\n");
	BUG_ON(d_ancestor(dentry, target));
	BUG_ON(d_ancestor(target, dentry));

	dentry_lock_for_move(dentry, target);

	write_seqcount_begin(&dentry->d_seq);
	write_seqcount_begin(&target->d_seq);

	/* The buckets of the old names and parents: each takes the other's. */
	struct hlist_bl_head *to_dentry = d_hash(target->d_parent, target->d_name.hash);
	struct hlist_bl_head *to_target = d_hash(dentry->d_parent, dentry->d_name.hash);
	__d_drop(dentry);
	__d_rehash(dentry, to_dentry);
	__d_drop(target);
	if (exchange)
		__d_rehash(target, to_target);

	if (exchange)
		swap_names(dentry, target);
	else
		copy_name(dentry, target);

	if (IS_ROOT(dentry)) {
		dentry->d_parent = target->d_parent;
		target->d_parent = target;
		list_del_init(&target->d_child);
		list_move(&dentry->d_child, &dentry->d_parent->d_subdirs);
	} else {
		struct dentry *tmp = dentry->d_parent;
		dentry->d_parent = target->d_parent;
		target->d_parent = tmp;
		list_move(&target->d_child, &target->d_parent->d_subdirs);
		list_move(&dentry->d_child, &dentry->d_parent->d_subdirs);
		if (exchange)
			__update_parent_watched(target);
		__update_parent_watched(dentry);
	}

	write_seqcount_end(&target->d_seq);
	write_seqcount_end(&dentry->d_seq);

	dentry_unlock_for_move(dentry, target);
}

/* Called with the inode's lock held: its first alias, referenced, or null. */
struct dentry *__d_find_any_alias(struct inode *inode) __requires(inode->i_lock)
{
	if (hlist_empty(&inode->i_dentry))
		return nullptr;
	struct dentry *alias = hlist_entry(inode->i_dentry.first, struct dentry, d_u.d_alias);
	lockref_get(&alias->d_lockref);
	return alias;
}

/* Called with the inode's lock held: d_find_alias's walk. */
struct dentry *__d_find_alias(struct inode *inode) __requires(inode->i_lock)
	__no_thread_safety_because("each alias's lock is taken and released in the walk")
{
	struct dentry *alias, *discon_alias;
again:
	discon_alias = nullptr;
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
		raw_spin_lock(&alias->d_lockref.lock);
		if (S_ISDIR(inode->i_mode) || !d_unhashed(alias)) {
			if (IS_ROOT(alias) && (alias->d_flags & DENTRY_DISCONNECTED)) {
				discon_alias = alias;
			} else {
				alias->d_lockref.count++;
				raw_spin_unlock(&alias->d_lockref.lock);
				return alias;
			}
		}
		raw_spin_unlock(&alias->d_lockref.lock);
	}
	if (discon_alias) {
		alias = discon_alias;
		raw_spin_lock(&alias->d_lockref.lock);
		if (S_ISDIR(inode->i_mode) || !d_unhashed(alias)) {
			alias->d_lockref.count++;
			raw_spin_unlock(&alias->d_lockref.lock);
			return alias;
		}
		raw_spin_unlock(&alias->d_lockref.lock);
		goto again;
	}
	return nullptr;
}

/* Called with the inode's lock held: an alias of the same parent and name, referenced, or null. */
struct dentry *__d_instantiate_unique(struct dentry *entry, struct inode *inode) __requires(inode->i_lock)
{
	const unsigned char *name = entry->d_name.name;
	struct dentry *alias;
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
		if (alias->d_name.hash != entry->d_name.hash || alias->d_parent != entry->d_parent ||
		    alias->d_name.len != entry->d_name.len)
			continue;
		if (memcmp(alias->d_name.name, name, entry->d_name.len))
			continue;
		dget(alias);
		return alias;
	}
	__d_instantiate(entry, inode);
	return nullptr;
}

struct dentry *__d_obtain_alias(struct inode *inode, bool disconnected)
	__no_thread_safety_because("the new dentry's lock nests in the inode's, then the list's bit lock")
{
	static const struct hashed_name anonstring = HASHED_NAME_INIT("/", 1);

	if (!inode)
		return ERR_PTR<struct dentry>(-ESTALE);
	if (IS_ERR(inode))
		return ERR_CAST<struct dentry>(inode);

	struct dentry *res = d_find_any_alias(inode);
	if (res)
		goto out_iput;

	{
		struct dentry *tmp = __d_alloc(inode->i_sb, &anonstring);
		if (!tmp) {
			res = ERR_PTR<struct dentry>(-ENOMEM);
			goto out_iput;
		}

		spin_lock(&inode->i_lock);
		res = __d_find_any_alias(inode);
		if (res) {
			spin_unlock(&inode->i_lock);
			dput(tmp);
			goto out_iput;
		}

		unsigned int add_flags = d_flags_for_inode(inode);
		if (disconnected)
			add_flags |= DENTRY_DISCONNECTED;

		raw_spin_lock(&tmp->d_lockref.lock);
		__atomic_store_n(&tmp->d_inode, inode, __ATOMIC_RELEASE);
		tmp->d_flags |= add_flags | DENTRY_RCU_VISIBLE;
		hlist_add_head(&tmp->d_u.d_alias, &inode->i_dentry);
		hlist_bl_lock(&tmp->d_sb->s_anon);
		hlist_bl_add_head_rcu(&tmp->d_hash, &tmp->d_sb->s_anon);
		hlist_bl_unlock(&tmp->d_sb->s_anon);
		raw_spin_unlock(&tmp->d_lockref.lock);
		spin_unlock(&inode->i_lock);
		return tmp;
	}

out_iput:
	iput(inode);
	return res;
}

} // namespace

extern "C" {

void __d_instantiate(struct dentry *dentry, struct inode *inode)
{
	unsigned int add_flags = d_flags_for_inode(inode);

	raw_spin_lock(&dentry->d_lockref.lock);
	if (inode)
		hlist_add_head(&dentry->d_u.d_alias, &inode->i_dentry);
	write_seqcount_begin(&dentry->d_seq);
	__atomic_store_n(&dentry->d_inode, inode, __ATOMIC_RELEASE);
	dentry->d_flags = (dentry->d_flags & ~(DENTRY_TYPE_MASK | DENTRY_NEED_AUTOMOUNT | DENTRY_FALLTHRU)) |
			  add_flags;
	write_seqcount_end(&dentry->d_seq);
	if (inode)
		__update_parent_watched(dentry);
	raw_spin_unlock(&dentry->d_lockref.lock);
}

void d_instantiate(struct dentry *entry, struct inode *inode)
	__no_thread_safety_because("the inode's lock is taken only for a positive entry")
{
	BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
	if (inode)
		spin_lock(&inode->i_lock);
	__d_instantiate(entry, inode);
	if (inode)
		spin_unlock(&inode->i_lock);
}

struct dentry *d_instantiate_unique(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
	if (!inode) {
		__d_instantiate(entry, nullptr);
		return nullptr;
	}
	spin_lock(&inode->i_lock);
	struct dentry *result = __d_instantiate_unique(entry, inode);
	spin_unlock(&inode->i_lock);
	if (!result)
		return nullptr;
	BUG_ON(!d_unhashed(result));
	iput(inode);
	return result;
}

int d_instantiate_no_diralias(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
	spin_lock(&inode->i_lock);
	if (S_ISDIR(inode->i_mode) && !hlist_empty(&inode->i_dentry)) {
		spin_unlock(&inode->i_lock);
		iput(inode);
		return -EBUSY;
	}
	__d_instantiate(entry, inode);
	spin_unlock(&inode->i_lock);
	return 0;
}

void d_tmpfile(struct dentry *dentry, struct inode *inode)
	__no_thread_safety_because("the parent's lock, then the dentry's nested in it")
{
	drop_nlink(inode);
	__mark_inode_dirty(inode, ISTATE_DIRTY);
	BUG_ON(dentry->d_name.name != dentry->d_iname || !hlist_unhashed(&dentry->d_u.d_alias) ||
	       !d_unhashed(dentry) || IS_ROOT(dentry));
	raw_spin_lock(&dentry->d_parent->d_lockref.lock);
	raw_spin_lock_nested(&dentry->d_lockref.lock, DENTRY_D_LOCK_NESTED);
	dentry->d_name.len = (u32)snprintf(reinterpret_cast<char *>(dentry->d_iname), DENTRY_INLINE_NAME_LEN, "#%llu",
					   (unsigned long long)inode->i_ino);
	raw_spin_unlock(&dentry->d_lockref.lock);
	raw_spin_unlock(&dentry->d_parent->d_lockref.lock);
	d_instantiate(dentry, inode);
}

struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
	__no_thread_safety_because("the inode lock and rename_lock are held across the branches")
{
	if (IS_ERR(inode))
		return ERR_CAST<struct dentry>(inode);

	BUG_ON(!d_unhashed(dentry));

	if (!inode) {
		__d_instantiate(dentry, nullptr);
		d_rehash(dentry);
		return nullptr;
	}

	spin_lock(&inode->i_lock);
	if (S_ISDIR(inode->i_mode)) {
		struct dentry *alias = __d_find_any_alias(inode);
		if (unlikely(alias)) {
			struct dentry *ret = alias;
			/* The directory is known under another name already: that one moves here. */
			write_seqlock(&rename_lock);
			if (unlikely(d_ancestor(alias, dentry))) {
				write_sequnlock(&rename_lock);
				spin_unlock(&inode->i_lock);
				struct super_block *sb = dentry->d_sb;
				static DEFINE_RATELIMIT_STATE(loop_rs, 5 * HZ, 10);
				if (__ratelimit(&loop_rs))
					printk(KERN_WARNING "VFS: Lookup of '%s' in %s %s would have caused loop\n",
					       reinterpret_cast<const char *>(dentry->d_name.name),
					       sb->s_type ? sb->s_type->name : "", sb->s_id);
				dput(alias);
				ret = ERR_PTR<struct dentry>(-ELOOP);
			} else if (IS_ROOT(alias)) {
				/* A disconnected tree: its root takes the looked-up place. */
				__d_move(alias, dentry, false);
				write_sequnlock(&rename_lock);
				spin_unlock(&inode->i_lock);
			} else if (alias->d_parent == dentry->d_parent) {
				__d_move(alias, dentry, false);
				spin_unlock(&inode->i_lock);
				write_sequnlock(&rename_lock);
			} else {
				/*
				 * A move between directories: the rename mutex and the old
				 * parent's i_mutex come before rename_lock in the lock order,
				 * so they are only tried; busy means the tree is changing.
				 */
				struct mutex *m1 = nullptr, *m2 = nullptr;
				ret = ERR_PTR<struct dentry>(-ESTALE);
				if (mutex_trylock(&alias->d_sb->s_vfs_rename_mutex)) {
					m1 = &alias->d_sb->s_vfs_rename_mutex;
					if (mutex_trylock(&alias->d_parent->d_inode->i_mutex)) {
						m2 = &alias->d_parent->d_inode->i_mutex;
						__d_move(alias, dentry, false);
						ret = alias;
					}
				}
				spin_unlock(&inode->i_lock);
				if (m2)
					mutex_unlock(m2);
				if (m1)
					mutex_unlock(m1);
				write_sequnlock(&rename_lock);
				if (IS_ERR(ret))
					dput(alias);
			}
			iput(inode);
			return ret;
		}
	}
	__d_instantiate(dentry, inode);
	spin_unlock(&inode->i_lock);
	d_rehash(dentry);
	return nullptr;
}

struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct hashed_name *name)
{
	struct dentry *found = d_hash_and_lookup(dentry->d_parent, name);
	if (found) {
		iput(inode);
		return found;
	}
	struct dentry *fresh = d_alloc(dentry->d_parent, name);
	if (!fresh) {
		iput(inode);
		return ERR_PTR<struct dentry>(-ENOMEM);
	}
	found = d_splice_alias(inode, fresh);
	if (found) {
		dput(fresh);
		return found;
	}
	return fresh;
}

struct dentry *d_obtain_alias(struct inode *inode) { return __d_obtain_alias(inode, true); }
struct dentry *d_obtain_root(struct inode *inode) { return __d_obtain_alias(inode, false); }

struct dentry *d_find_any_alias(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	struct dentry *de = __d_find_any_alias(inode);
	spin_unlock(&inode->i_lock);
	return de;
}

struct dentry *d_find_alias(struct inode *inode)
{
	if (hlist_empty(&inode->i_dentry))
		return nullptr;
	spin_lock(&inode->i_lock);
	struct dentry *de = __d_find_alias(inode);
	spin_unlock(&inode->i_lock);
	return de;
}

void d_move(struct dentry *dentry, struct dentry *target)
{
	write_seqlock(&rename_lock);
	__d_move(dentry, target, false);
	write_sequnlock(&rename_lock);
}

void d_exchange(struct dentry *dentry1, struct dentry *dentry2)
{
	write_seqlock(&rename_lock);
	WARN_ON(!dentry1->d_inode);
	WARN_ON(!dentry2->d_inode);
	WARN_ON(IS_ROOT(dentry1));
	WARN_ON(IS_ROOT(dentry2));
	__d_move(dentry1, dentry2, true);
	write_sequnlock(&rename_lock);
}

void dentry_update_name_case(struct dentry *dentry, const struct hashed_name *name)
{
	BUG_ON(!mutex_is_locked(&dentry->d_parent->d_inode->i_mutex));
	BUG_ON(dentry->d_name.len != name->len);
	raw_spin_lock(&dentry->d_lockref.lock);
	write_seqcount_begin(&dentry->d_seq);
	memcpy(const_cast<unsigned char *>(dentry->d_name.name), name->name, name->len);
	write_seqcount_end(&dentry->d_seq);
	raw_spin_unlock(&dentry->d_lockref.lock);
}

} // extern "C"

extern "C" {

/* fs.dentry-state: dentries, unused ones, the age limit, pages wanted, and two words kept at 0. */
struct dentry_stat_t dentry_stat = { .age_limit = 45 };

int proc_nr_dentry(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	dentry_stat.nr_dentry = get_nr_dentry();
	dentry_stat.nr_unused = get_nr_dentry_unused();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

} // extern "C"
