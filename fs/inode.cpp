/*
 * The inode cache.  Inodes are found by (super block, number or key) in
 * a global hash of single-pointer buckets sized from memory at boot; each
 * super block lists all its inodes and keeps its unused clean ones on an
 * LRU that memory reclaim shrinks.  An inode lives while it has
 * references; the last iput either leaves it cached on the LRU or evicts
 * it.  Inodes being set up carry ISTATE_NEW and inodes being evicted
 * ISTATE_FREEING; lookups that meet either sleep on bit 3 of the state
 * word.  Inodes of super blocks without their own destroy operation go
 * back to "inode_cache" only after an RCU grace period, so that lock-free
 * readers may keep looking at them.
 *
 * Lock order: inode_hash_lock or inode_sb_list_lock, then i_lock, then
 * the LRU node lock.  The LRU walk holds the node lock and only tries
 * i_lock.  The hash table is never held across an allocation: lookups
 * allocate outside it and look again.
 */
#include <vexor/sysctl.h>
#include <vexor/fs.h>
#include <vexor/writeback.h>
#include <vexor/bug.h>
#include <vexor/cdev.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/mm_init.h>
#include <vexor/pagemap.h>
#include <vexor/percpu.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/shrinker.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/wait_bit.h>
#include <uapi/stat.h>

extern "C" {
/* Guards every chain of the hash and every inode's hash link. */
DEFINE_SPINLOCK(inode_hash_lock);
/* Guards every super block's list of all inodes. */
DEFINE_SPINLOCK(inode_sb_list_lock);
}

namespace {

/* The page-cache operations of an inode whose file system gives none. */
constexpr struct address_space_operations empty_aops = {};

unsigned int i_hash_mask;
unsigned int i_hash_shift;
struct hlist_head *inode_hashtable;
unsigned long ihash_entries;
struct kmem_cache *inode_cachep;

DEFINE_PER_CPU(long, nr_inodes);
DEFINE_PER_CPU(long, nr_unused);
DEFINE_PER_CPU(unsigned int, last_ino);
atomic_t shared_last_ino = ATOMIC_INIT(0);

constexpr unsigned long GOLDEN_RATIO_PRIME = 0x9e370001UL;

unsigned long hash(const struct super_block *sb, unsigned long hashval)
{
	unsigned long tmp = (hashval * (unsigned long)sb) ^ ((GOLDEN_RATIO_PRIME + hashval) >> 6);
	tmp = tmp ^ ((tmp ^ GOLDEN_RATIO_PRIME) >> i_hash_shift);
	return tmp & i_hash_mask;
}

long sum_over_cpus(long *pcp)
{
	long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(pcp, cpu);
	return sum < 0 ? 0 : sum;
}

/* A waiter on bit 3 of the inode's state word, not yet queued. */
void init_new_waiter(struct wait_bit_queue *q, struct inode *inode)
{
	q->key.flags = &inode->i_state;
	q->key.bit_nr = __ISTATE_NEW;
	q->key.timeout = 0;
	q->wait.flags = 0;
	q->wait.task = get_current();
	q->wait.func = wake_bit_function;
	INIT_LIST_HEAD(&q->wait.entry);
}

/*
 * Called with inode_hash_lock and the inode's i_lock held, for an inode
 * that is being freed: sleeps until its eviction ends.  Returns with
 * inode_hash_lock held again and i_lock released; the caller restarts its
 * walk, since the chain may have changed meanwhile.
 */
void __wait_on_freeing_inode(struct inode *inode) __requires(inode_hash_lock) __releases(inode->i_lock)
{
	struct wait_bit_queue wait;
	init_new_waiter(&wait, inode);
	struct waitqueue_head *wq = bit_waitqueue(&inode->i_state, __ISTATE_NEW);
	prepare_to_wait(wq, &wait.wait, TASK_UNINTERRUPTIBLE);
	spin_unlock(&inode->i_lock);
	spin_unlock(&inode_hash_lock);
	schedule();
	finish_wait(wq, &wait.wait);
	spin_lock(&inode_hash_lock);
}

/*
 * Called with inode_hash_lock held; returns with it held.  A referenced
 * inode of sb with the number, or null.  Inodes being freed are waited
 * for, never returned.
 */
struct inode *__find_inode_fast(struct super_block *sb, struct hlist_head *head, unsigned long ino)
	__requires(inode_hash_lock)
{
	struct inode *inode;
repeat:
	hlist_for_each_entry(inode, head, i_hash) {
		if (inode->i_ino != ino || inode->i_sb != sb)
			continue;
		spin_lock(&inode->i_lock);
		if (inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE)) {
			__wait_on_freeing_inode(inode);
			goto repeat;
		}
		__iget(inode);
		spin_unlock(&inode->i_lock);
		return inode;
	}
	return nullptr;
}

/* The same with the file system's key and test. */
struct inode *__find_inode(struct super_block *sb, struct hlist_head *head, int (*test)(struct inode *, void *),
			   void *data) __requires(inode_hash_lock)
{
	struct inode *inode;
repeat:
	hlist_for_each_entry(inode, head, i_hash) {
		if (inode->i_sb != sb || !test(inode, data))
			continue;
		spin_lock(&inode->i_lock);
		if (inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE)) {
			__wait_on_freeing_inode(inode);
			goto repeat;
		}
		__iget(inode);
		spin_unlock(&inode->i_lock);
		return inode;
	}
	return nullptr;
}

bool inode_is_new(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	bool is_new = inode->i_state & ISTATE_NEW;
	spin_unlock(&inode->i_lock);
	return is_new;
}

/* Sleeps while the inode is being set up by its creator. */
void wait_on_inode(struct inode *inode)
{
	struct wait_bit_queue wait;
	init_new_waiter(&wait, inode);
	struct waitqueue_head *wq = bit_waitqueue(&inode->i_state, __ISTATE_NEW);
	for (;;) {
		prepare_to_wait(wq, &wait.wait, TASK_UNINTERRUPTIBLE);
		if (!inode_is_new(inode))
			break;
		schedule();
	}
	finish_wait(wq, &wait.wait);
}

/*
 * Whether a found inode that was new is still the live one.  A creator
 * that failed to read it (iget_failed) unhashes it before it clears
 * ISTATE_NEW, so a waiter that finds it unhashed after the wait must not
 * use it: it drops it and looks again.
 */
bool inode_unhashed_after_wait(struct inode *inode)
{
	spin_lock(&inode_hash_lock);
	bool gone = hlist_unhashed(&inode->i_hash);
	spin_unlock(&inode_hash_lock);
	return gone;
}

struct inode *alloc_inode(struct super_block *sb)
{
	struct inode *inode;
	if (sb->s_op && sb->s_op->alloc_inode)
		inode = sb->s_op->alloc_inode(sb);
	else
		inode = static_cast<struct inode *>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
	if (!inode)
		return nullptr;
	(void)inode_init_always(sb, inode);
	return inode;
}

void i_callback(struct rcu_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	kmem_cache_free(inode_cachep, inode);
}

void __destroy_inode(struct inode *inode)
{
	if (!inode->i_nlink) {
		WARN_ON(atomic_read(&inode->i_sb->s_remove_count) == 0);
		atomic_dec(&inode->i_sb->s_remove_count);
	}
	/* Cached ACLs are not made by anything yet: a cached one is corruption. */
	BUG_ON(inode->i_acl && inode->i_acl != ACL_NOT_CACHED);
	BUG_ON(inode->i_default_acl && inode->i_default_acl != ACL_NOT_CACHED);
	this_cpu_dec(nr_inodes);
}

void destroy_inode(struct inode *inode)
{
	BUG_ON(!list_empty(&inode->i_lru));
	__destroy_inode(inode);
	if (inode->i_sb->s_op && inode->i_sb->s_op->destroy_inode)
		inode->i_sb->s_op->destroy_inode(inode);
	else
		call_rcu_sched(&inode->i_rcu, i_callback);
}

void inode_sb_list_del(struct inode *inode)
{
	if (!list_empty(&inode->i_sb_list)) {
		spin_lock(&inode_sb_list_lock);
		list_del_init(&inode->i_sb_list);
		spin_unlock(&inode_sb_list_lock);
	}
}

void wake_up_inode_new_bit(struct inode *inode) __requires(inode->i_lock)
{
	smp_mb();
	wake_up_bit(&inode->i_state, __ISTATE_NEW);
}

/*
 * Evicts an inode that has ISTATE_FREEING set and is off the LRU; no
 * locks held.  The inode is gone on return.
 */
void evict(struct inode *inode)
{
	const struct super_operations *op = inode->i_sb->s_op;

	spin_lock(&inode->i_lock);
	BUG_ON(!(inode->i_state & ISTATE_FREEING));
	spin_unlock(&inode->i_lock);
	BUG_ON(!list_empty(&inode->i_lru));

	if (!list_empty(&inode->i_io_list))
		inode_wb_list_del(inode);
	inode_sb_list_del(inode);

	/* A writer that is still at the inode must be done with it first. */
	inode_wait_for_writeback(inode);
	if (op && op->evict_inode) {
		op->evict_inode(inode);
	} else {
		truncate_inode_pages_final(&inode->i_data);
		clear_inode(inode);
	}
	if (S_ISCHR(inode->i_mode) && inode->i_special)
		cd_forget(inode);

	remove_inode_hash(inode);

	spin_lock(&inode->i_lock);
	wake_up_inode_new_bit(inode);
	BUG_ON(inode->i_state != (ISTATE_FREEING | ISTATE_CLEAR));
	spin_unlock(&inode->i_lock);

	destroy_inode(inode);
}

/* Evicts every inode of a private list linked through i_lru. */
void dispose_list(struct list_head *head)
{
	while (!list_empty(head)) {
		struct inode *inode = list_first_entry(head, struct inode, i_lru);
		list_del_init(&inode->i_lru);
		evict(inode);
	}
}

/*
 * Called with the inode's i_lock held.  Takes it off its LRU if it is
 * there; the LRU node lock nests inside i_lock.
 */
void __inode_lru_list_del(struct inode *inode) __requires(inode->i_lock)
{
	if (list_lru_del(&inode->i_sb->s_inode_lru, &inode->i_lru))
		this_cpu_dec(nr_unused);
}

/* Called with the inode's i_lock held: puts an unused clean inode on its LRU. */
void __inode_add_lru(struct inode *inode) __requires(inode->i_lock)
{
	if (inode->i_state & (ISTATE_DIRTY_ALL | ISTATE_SYNC | ISTATE_FREEING | ISTATE_WILL_FREE))
		return;
	if (atomic_read(&inode->i_count))
		return;
	if (!(inode->i_sb->s_flags & MS_ACTIVE))
		return;
	if (list_lru_add(&inode->i_sb->s_inode_lru, &inode->i_lru))
		this_cpu_inc(nr_unused);
}

/*
 * Called with the inode's i_lock held, which is released: the decision of
 * the last reference.  The inode is cached or evicted.
 */
void __iput_final(struct inode *inode) __releases(inode->i_lock)
{
	struct super_block *sb = inode->i_sb;
	const struct super_operations *op = sb->s_op;

	WARN_ON(inode->i_state & ISTATE_NEW);

	int drop;
	if (op && op->drop_inode)
		drop = op->drop_inode(inode);
	else
		drop = !inode->i_nlink || hlist_unhashed(&inode->i_hash);

	if (!drop && (sb->s_flags & MS_ACTIVE)) {
		inode->i_state |= ISTATE_REFERENCED;
		__inode_add_lru(inode);
		spin_unlock(&inode->i_lock);
		return;
	}

	if (!drop) {
		/* Unmount is under way: write it out and evict it rather than cache it. */
		inode->i_state |= ISTATE_WILL_FREE;
		spin_unlock(&inode->i_lock);
		(void)write_inode_now(inode, 1);
		spin_lock(&inode->i_lock);
		WARN_ON(inode->i_state & ISTATE_NEW);
		inode->i_state &= ~ISTATE_WILL_FREE;
	}

	inode->i_state |= ISTATE_FREEING;
	__inode_lru_list_del(inode);
	spin_unlock(&inode->i_lock);
	evict(inode);
}

int ihash_entries_setup(char *str)
{
	if (!str)
		return 0;
	unsigned long n;
	if (_kstrtoul(str, 0, &n))
		return 0;
	ihash_entries = n;
	return 1;
}

/*
 * The LRU walk's callback.  Called with the LRU node lock held, so the
 * inode's lock can only be tried.  Inodes in use or dirty were left on
 * the LRU lazily and come off here; a referenced inode gets one more pass.
 */
enum lru_status inode_lru_isolate(struct list_head *item, struct list_lru_one *lru, spinlock_t *,
				  void *arg)
{
	auto *freeable = static_cast<struct list_head *>(arg);
	struct inode *inode = container_of(item, struct inode, i_lru);

	if (!spin_trylock(&inode->i_lock))
		return LRU_SKIP;

	if (atomic_read(&inode->i_count) || (inode->i_state & ~ISTATE_REFERENCED)) {
		list_lru_isolate(lru, &inode->i_lru);
		spin_unlock(&inode->i_lock);
		this_cpu_dec(nr_unused);
		return LRU_REMOVED;
	}

	if (inode->i_state & ISTATE_REFERENCED) {
		inode->i_state &= ~ISTATE_REFERENCED;
		spin_unlock(&inode->i_lock);
		return LRU_ROTATE;
	}

	/*
	 * An inode with page-cache pages or buffers would be emptied here
	 * before eviction; neither exists yet, so every clean unused inode
	 * is evicted directly.
	 */
	WARN_ON(inode->i_state & ISTATE_NEW);
	inode->i_state |= ISTATE_FREEING;
	list_lru_isolate_move(lru, &inode->i_lru, freeable);
	spin_unlock(&inode->i_lock);
	this_cpu_dec(nr_unused);
	return LRU_REMOVED;
}

} // namespace

__setup("ihash_entries=", ihash_entries_setup);

extern "C" {

constinit const struct inode_operations empty_iops = {};

/* An inode's default open operation: nothing can be opened through it. */
int no_open(struct inode *, struct file *) { return -ENXIO; }

void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
	inode->i_mode = mode;
	if (S_ISCHR(mode)) {
		inode->i_fop = &def_chr_fops;
		inode->i_rdev = rdev;
	} else if (S_ISBLK(mode)) {
		inode->i_fop = &def_blk_fops;
		inode->i_rdev = rdev;
	} else if (S_ISFIFO(mode)) {
		inode->i_fop = &pipefifo_fops;
	} else if (!S_ISSOCK(mode)) {
		printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode, inode->i_sb->s_id,
		       inode->i_ino);
	}
}

void address_space_init_once(struct address_space *mapping)
{
	memset(mapping, 0, sizeof(*mapping));
	INIT_RADIX_TREE(&mapping->page_tree, GFP_ATOMIC);
	spin_lock_init(&mapping->tree_lock);
	__init_rwsem(&mapping->i_mmap_rwsem, "&mapping->i_mmap_rwsem", nullptr);
	mapping->i_mmap = RB_ROOT;
	spin_lock_init(&mapping->private_lock);
	INIT_LIST_HEAD(&mapping->private_list);
}

void inode_init_once(struct inode *inode)
{
	memset(inode, 0, sizeof(*inode));
	address_space_init_once(&inode->i_data);
	INIT_HLIST_NODE(&inode->i_hash);
	INIT_LIST_HEAD(&inode->i_devices);
	INIT_LIST_HEAD(&inode->i_io_list);
	INIT_LIST_HEAD(&inode->i_lru);
	inode->i_size_seqcount.sequence = 0;
	INIT_HLIST_HEAD(&inode->i_fsnotify_marks);
}

int inode_init_always(struct super_block *sb, struct inode *inode)
{
	inode->i_sb = sb;
	inode->i_blkbits = sb->s_blocksize_bits;
	inode->i_flags = 0;
	atomic_set(&inode->i_count, 1);
	/* The file layer's open is not in yet: an inode without file operations ends in no_open. */
	inode->i_op = &empty_iops;
	inode->i_fop = nullptr;
	inode->i_nlink = 1;
	inode->i_opflags = 0;
	inode->i_uid = 0;
	inode->i_gid = 0;
	atomic_set(&inode->i_writecount, 0);
	inode->i_size = 0;
	inode->i_blocks = 0;
	inode->i_bytes = 0;
	inode->i_generation = 0;
	inode->i_special = nullptr;
	inode->i_rdev = 0;
	inode->dirtied_when = 0;
	spin_lock_init(&inode->i_lock);
	/* One class for every inode, so that freed and reused inodes meet the same order rules. */
	__mutex_init(&inode->i_mutex, "&inode->i_mutex", LOCKDEP_KEY("&inode->i_mutex"));
	atomic_set(&inode->i_dio_count, 0);
	struct address_space *const mapping = &inode->i_data;
	mapping->a_ops = &empty_aops;
	mapping->host = inode;
	mapping->flags = 0;
	mapping_set_gfp_mask(mapping, GFP_HIGHUSER_MOVABLE);
	atomic_set(&mapping->i_mmap_writable, 0);
	mapping->private_data = nullptr;
	mapping->writeback_index = 0;
	inode->i_mapping = mapping;
	inode->i_private = nullptr;
	INIT_HLIST_HEAD(&inode->i_dentry);
	inode->i_acl = ACL_NOT_CACHED;
	inode->i_default_acl = ACL_NOT_CACHED;
	inode->i_fsnotify_mask = 0;
	inode->i_flctx = nullptr;
	this_cpu_inc(nr_inodes);
	return 0;
}

struct inode *new_inode_pseudo(struct super_block *sb)
{
	struct inode *inode = alloc_inode(sb);
	if (inode) {
		spin_lock(&inode->i_lock);
		inode->i_state = 0;
		spin_unlock(&inode->i_lock);
		INIT_LIST_HEAD(&inode->i_sb_list);
	}
	return inode;
}

struct inode *new_inode(struct super_block *sb)
{
	struct inode *inode = new_inode_pseudo(sb);
	if (inode)
		inode_sb_list_add(inode);
	return inode;
}

void inode_sb_list_add(struct inode *inode)
{
	spin_lock(&inode_sb_list_lock);
	list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
	spin_unlock(&inode_sb_list_lock);
}

/*
 * Each CPU hands out numbers from a private batch of 1024 and touches the
 * shared counter once per batch.  Never 0; not unique after a wrap.
 */
unsigned int get_next_ino(void)
{
	constexpr unsigned int batch = 1024;
	preempt_disable();
	unsigned int *p = this_cpu_ptr(&last_ino);
	unsigned int res = *p;
	if ((res & (batch - 1)) == 0)
		res = (unsigned int)atomic_add_return(batch, &shared_last_ino) - batch;
	res++;
	if (!res)
		res++;
	*p = res;
	preempt_enable();
	return res;
}

void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
	struct hlist_head *b = inode_hashtable + hash(inode->i_sb, hashval);
	spin_lock(&inode_hash_lock);
	spin_lock(&inode->i_lock);
	hlist_add_head(&inode->i_hash, b);
	spin_unlock(&inode->i_lock);
	spin_unlock(&inode_hash_lock);
}

void __remove_inode_hash(struct inode *inode)
{
	spin_lock(&inode_hash_lock);
	spin_lock(&inode->i_lock);
	hlist_del_init(&inode->i_hash);
	spin_unlock(&inode->i_lock);
	spin_unlock(&inode_hash_lock);
}

void unlock_new_inode(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	WARN_ON(!(inode->i_state & ISTATE_NEW));
	inode->i_state &= ~ISTATE_NEW;
	wake_up_inode_new_bit(inode);
	spin_unlock(&inode->i_lock);
}

struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);
	struct inode *inode;
again:
	spin_lock(&inode_hash_lock);
	inode = __find_inode_fast(sb, head, ino);
	spin_unlock(&inode_hash_lock);
	if (inode)
		goto found;

	{
		struct inode *fresh = alloc_inode(sb);
		if (!fresh)
			return nullptr;

		spin_lock(&inode_hash_lock);
		inode = __find_inode_fast(sb, head, ino);
		if (inode) {
			/* Another task hashed it while we allocated. */
			spin_unlock(&inode_hash_lock);
			destroy_inode(fresh);
			goto found;
		}
		fresh->i_ino = ino;
		spin_lock(&fresh->i_lock);
		fresh->i_state = ISTATE_NEW;
		hlist_add_head(&fresh->i_hash, head);
		spin_unlock(&fresh->i_lock);
		inode_sb_list_add(fresh);
		spin_unlock(&inode_hash_lock);
		return fresh;
	}

found:
	wait_on_inode(inode);
	if (inode_unhashed_after_wait(inode)) {
		iput(inode);
		goto again;
	}
	return inode;
}

struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			   int (*set)(struct inode *, void *), void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);
	struct inode *inode;
again:
	spin_lock(&inode_hash_lock);
	inode = __find_inode(sb, head, test, data);
	spin_unlock(&inode_hash_lock);
	if (inode)
		goto found;

	{
		struct inode *fresh = alloc_inode(sb);
		if (!fresh)
			return nullptr;

		spin_lock(&inode_hash_lock);
		inode = __find_inode(sb, head, test, data);
		if (inode) {
			spin_unlock(&inode_hash_lock);
			destroy_inode(fresh);
			goto found;
		}
		if (set(fresh, data)) {
			spin_unlock(&inode_hash_lock);
			destroy_inode(fresh);
			return nullptr;
		}
		spin_lock(&fresh->i_lock);
		fresh->i_state = ISTATE_NEW;
		hlist_add_head(&fresh->i_hash, head);
		spin_unlock(&fresh->i_lock);
		inode_sb_list_add(fresh);
		spin_unlock(&inode_hash_lock);
		return fresh;
	}

found:
	wait_on_inode(inode);
	if (inode_unhashed_after_wait(inode)) {
		iput(inode);
		goto again;
	}
	return inode;
}

struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
			      int (*test)(struct inode *, void *), void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);
	spin_lock(&inode_hash_lock);
	struct inode *inode = __find_inode(sb, head, test, data);
	spin_unlock(&inode_hash_lock);
	return inode;
}

struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
		       void *data)
{
	for (;;) {
		struct inode *inode = ilookup5_nowait(sb, hashval, test, data);
		if (!inode)
			return nullptr;
		wait_on_inode(inode);
		if (!inode_unhashed_after_wait(inode))
			return inode;
		iput(inode);
	}
}

struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);
	for (;;) {
		spin_lock(&inode_hash_lock);
		struct inode *inode = __find_inode_fast(sb, head, ino);
		spin_unlock(&inode_hash_lock);
		if (!inode)
			return nullptr;
		wait_on_inode(inode);
		if (!inode_unhashed_after_wait(inode))
			return inode;
		iput(inode);
	}
}

namespace {

int same_ino(struct inode *inode, void *data)
{
	return inode->i_ino == *static_cast<unsigned long *>(data);
}

} // namespace

/* The number is the key: the keyed insertion with a test of i_ino. */
int insert_inode_locked(struct inode *inode)
{
	unsigned long ino = inode->i_ino;
	return insert_inode_locked4(inode, ino, same_ino, &ino);
}

int insert_inode_locked4(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
			 void *data)
{
	struct super_block *sb = inode->i_sb;
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);

	for (;;) {
		struct inode *old = nullptr;
		spin_lock(&inode_hash_lock);
		struct inode *it;
		hlist_for_each_entry(it, head, i_hash) {
			if (it->i_sb != sb || !test(it, data))
				continue;
			spin_lock(&it->i_lock);
			if (it->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE)) {
				spin_unlock(&it->i_lock);
				continue;
			}
			__iget(it);
			spin_unlock(&it->i_lock);
			old = it;
			break;
		}
		if (!old) {
			spin_lock(&inode->i_lock);
			inode->i_state |= ISTATE_NEW;
			hlist_add_head(&inode->i_hash, head);
			spin_unlock(&inode->i_lock);
			spin_unlock(&inode_hash_lock);
			return 0;
		}
		spin_unlock(&inode_hash_lock);
		wait_on_inode(old);
		if (!inode_unhashed_after_wait(old)) {
			iput(old);
			return -EBUSY;
		}
		iput(old);
	}
}

struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
				int (*match)(struct inode *, unsigned long, void *), void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);
	struct inode *inode, *ret = nullptr;

	spin_lock(&inode_hash_lock);
	hlist_for_each_entry(inode, head, i_hash) {
		if (inode->i_sb != sb)
			continue;
		int mval = match(inode, hashval, data);
		if (mval == 0)
			continue;
		if (mval == 1)
			ret = inode;
		break;
	}
	spin_unlock(&inode_hash_lock);
	return ret;
}

/* Whether a hashed inode of sb has the number; called with inode_hash_lock held. */
static bool __ino_hashed(struct super_block *sb, unsigned long ino) __requires(inode_hash_lock)
{
	struct inode *inode;
	hlist_for_each_entry(inode, inode_hashtable + hash(sb, ino), i_hash) {
		if (inode->i_ino == ino && inode->i_sb == sb)
			return true;
	}
	return false;
}

/* Guards the counter behind iunique, which all super blocks share. */
static DEFINE_SPINLOCK(iunique_lock);
static unsigned int iunique_counter __guarded_by(iunique_lock);

unsigned long iunique(struct super_block *sb, unsigned long max_reserved)
{
	spin_lock(&iunique_lock);
	unsigned long res;
	for (;;) {
		if (iunique_counter <= max_reserved)
			iunique_counter = (unsigned int)max_reserved + 1;
		res = iunique_counter++;
		spin_lock(&inode_hash_lock);
		bool taken = __ino_hashed(sb, res);
		spin_unlock(&inode_hash_lock);
		if (!taken)
			break;
	}
	spin_unlock(&iunique_lock);
	return res;
}

int invalidate_inodes(struct super_block *sb, bool kill_dirty)
{
	int busy = 0;
	LIST_HEAD(dispose);
	spin_lock(&inode_sb_list_lock);
	struct inode *inode, *next;
	list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
		spin_lock(&inode->i_lock);
		if (inode->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		if (((inode->i_state & ISTATE_DIRTY_ALL) && !kill_dirty) || atomic_read(&inode->i_count)) {
			spin_unlock(&inode->i_lock);
			busy = 1;
			continue;
		}
		inode->i_state |= ISTATE_FREEING;
		__inode_lru_list_del(inode);
		spin_unlock(&inode->i_lock);
		list_add(&inode->i_lru, &dispose);
	}
	spin_unlock(&inode_sb_list_lock);
	dispose_list(&dispose);
	return busy;
}

void __iget(struct inode *inode)
{
	atomic_inc(&inode->i_count);
}

void ihold(struct inode *inode)
{
	WARN_ON(atomic_inc_return(&inode->i_count) < 2);
}

struct inode *igrab(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	if (!(inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE))) {
		__iget(inode);
		spin_unlock(&inode->i_lock);
		return inode;
	}
	spin_unlock(&inode->i_lock);
	return nullptr;
}

void iput(struct inode *inode)
{
	if (!inode)
		return;
	{
		spin_lock(&inode->i_lock);
		BUG_ON(inode->i_state & ISTATE_CLEAR);
		spin_unlock(&inode->i_lock);
	}
retry:
	if (atomic_dec_and_lock(&inode->i_count, &inode->i_lock)) {
		if (inode->i_nlink && (inode->i_state & ISTATE_DIRTY_TIME)) {
			/* Only its time stamps are dirty: have them written before it may go. */
			atomic_inc(&inode->i_count);
			inode->i_state &= ~ISTATE_DIRTY_TIME;
			inode->i_state |= ISTATE_DIRTY_SYNC;
			spin_unlock(&inode->i_lock);
			goto retry;
		}
		__iput_final(inode);
	}
}

int generic_delete_inode(struct inode *) { return 1; }

void clear_inode(struct inode *inode)
{
	/*
	 * The file system's evict_inode emptied the page cache; a page left
	 * would outlive its inode.  Interrupts are saved, not enabled: inodes
	 * are evicted in early start-up too.
	 */
	unsigned long flags;
	spin_lock_irqsave(&inode->i_data.tree_lock, flags);
	BUG_ON(inode->i_data.nrpages);
	BUG_ON(inode->i_data.nrshadows);
	spin_unlock_irqrestore(&inode->i_data.tree_lock, flags);
	BUG_ON(!list_empty(&inode->i_data.private_list));
	spin_lock(&inode->i_lock);
	BUG_ON(!(inode->i_state & ISTATE_FREEING));
	BUG_ON(inode->i_state & ISTATE_CLEAR);
	inode->i_state = ISTATE_FREEING | ISTATE_CLEAR;
	spin_unlock(&inode->i_lock);
}

void evict_inodes(struct super_block *sb)
{
	LIST_HEAD(dispose);
	spin_lock(&inode_sb_list_lock);
	struct inode *inode, *next;
	list_for_each_entry_safe(inode, next, &sb->s_inodes, i_sb_list) {
		if (atomic_read(&inode->i_count))
			continue;
		spin_lock(&inode->i_lock);
		if (inode->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		inode->i_state |= ISTATE_FREEING;
		__inode_lru_list_del(inode);
		spin_unlock(&inode->i_lock);
		list_add(&inode->i_lru, &dispose);
	}
	spin_unlock(&inode_sb_list_lock);
	dispose_list(&dispose);
}

long prune_icache_sb(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(freeable);
	unsigned long remaining = sc->nr_to_scan;
	long freed = (long)list_lru_walk_node(&sb->s_inode_lru, sc->nid, inode_lru_isolate, &freeable, &remaining);
	dispose_list(&freeable);
	return freed;
}

/* Called with the inode's i_lock held: puts it on its LRU if nobody holds it and it is clean. */
void inode_add_lru_locked(struct inode *inode) __requires(inode->i_lock)
{
	__inode_add_lru(inode);
}

void inode_add_lru(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	__inode_add_lru(inode);
	spin_unlock(&inode->i_lock);
}

void inode_lru_list_del(struct inode *inode)
{
	if (list_lru_del(&inode->i_sb->s_inode_lru, &inode->i_lru))
		this_cpu_dec(nr_unused);
}

long get_nr_inodes(void) { return sum_over_cpus(&nr_inodes); }
long get_nr_inodes_unused(void) { return sum_over_cpus(&nr_unused); }

unsigned long get_nr_dirty_inodes(void)
{
	long n = get_nr_inodes() - get_nr_inodes_unused();
	return n > 0 ? (unsigned long)n : 0;
}

void __init inode_init_early(void)
{
	/* One bucket per 16 KiB of low memory, or what "ihash_entries=" asked for. */
	inode_hashtable = static_cast<struct hlist_head *>(alloc_large_system_hash(
		"Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, HASH_EARLY, &i_hash_shift,
		&i_hash_mask, 0, 0));
	for (unsigned int i = 0; i <= i_hash_mask; i++)
		INIT_HLIST_HEAD(&inode_hashtable[i]);
}

static void init_once(void *foo) { inode_init_once(static_cast<struct inode *>(foo)); }

void __init inode_init(void)
{
	inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, init_once);
}

} // extern "C"

extern "C" {

/* fs.inode-nr and fs.inode-state: inodes in use and unused, then five words kept at 0. */
struct inodes_stat_t inodes_stat;

int proc_nr_inodes(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	inodes_stat.nr_inodes = get_nr_inodes();
	inodes_stat.nr_unused = get_nr_inodes_unused();
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

} // extern "C"
