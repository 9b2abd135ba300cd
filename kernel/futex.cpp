/*
 * Futexes.  A futex is a 32-bit word in user memory; user space does the
 * uncontended work with its own atomic instructions and enters here only
 * to sleep until the word changes or to wake sleepers.  No per-futex
 * object exists: a sleeper is a futex_q on its own kernel stack, queued in
 * one bucket of a global hash table under a key naming the word (the
 * address space and address for a private or shared anonymous word, the
 * inode and page index for a word in a file).
 *
 * On top of the same buckets: priority-inheriting futexes, whose word
 * holds the owner's thread id and whose waiters block on an rt-mutex held
 * on the owner's behalf (a futex_pi_state), so that the owner runs at the
 * priority of its best waiter; requeueing a condition-variable wait onto
 * such a futex without waking; and the robust lists through which a dying
 * thread marks the user locks it held as owner-died.
 *
 * Lock order: a bucket lock, then an rt-mutex's wait_lock, then a task's
 * pi_lock (interrupts off).  User words are read and compare-exchanged
 * with page faults disabled under the bucket lock; a fault always drops
 * the lock before the page is faulted in and the step is retried.
 */
#include <vexor/ptrace.h>
#include <vexor/futex.h>
#include <vexor/binfmts.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cpumask.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/freezer.h>
#include <vexor/gup.h>
#include <vexor/hrtimer.h>
#include <vexor/init.h>
#include <vexor/jhash.h>
#include <vexor/list.h>
#include <vexor/mm.h>
#include <vexor/mm_init.h>
#include <vexor/page-flags.h>
#include <vexor/pagemap.h>
#include <vexor/pid.h>
#include <vexor/plist.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/rtmutex.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/slab.h>
#include <vexor/smp.h>
#include <vexor/spinlock.h>
#include <vexor/timekeeping.h>
#include <vexor/uaccess.h>
#include <asm/futex.h>
#include <asm/uaccess.h>

int futex_cmpxchg_enabled;

namespace {

/* Flags derived from the command word. */
constexpr unsigned int FLAGS_SHARED = 0x01;
constexpr unsigned int FLAGS_CLOCKRT = 0x02;
constexpr unsigned int FLAGS_HAS_TIMEOUT = 0x04;

/* Low bits of futex_key.offset. */
constexpr unsigned int FUT_OFF_INODE = 1;
constexpr unsigned int FUT_OFF_MMSHARED = 2;

constexpr int VERIFY_READ = 0;
constexpr int VERIFY_WRITE = 1;

/* Real-time waiters queue by their priority; every fair waiter shares the last slot. */
constexpr int FUTEX_MAX_PRIO = 100;

/*
 * Names one futex word; compared as a whole.  word: the page-aligned
 * address (private, shared anonymous) or the page index (inode); ptr: the
 * address space or the inode; offset: the byte offset in the page with the
 * key's kind in its two low bits.  Inode keys hold an inode reference,
 * shared anonymous keys one on the address-space record.
 */
struct futex_key {
	unsigned long word;
	void *ptr;
	unsigned int offset;
};
static_assert(sizeof(futex_key) == 12, "the key is hashed as three words");

bool match_futex(const futex_key *a, const futex_key *b)
{
	return a && b && a->word == b->word && a->ptr == b->ptr && a->offset == b->offset;
}

/*
 * One hash slot, on its own cache line.  waiters counts the tasks queued
 * or about to queue (atomic, read without the lock); lock guards chain.
 */
struct alignas(64) futex_hash_bucket {
	atomic_t waiters;
	spinlock_t lock;
	struct plist_head chain; /* (lock) futex_q records by priority */
};

} // namespace

/*
 * The priority-inheritance state of a futex with waiters.  list: in the
 * owner's pi_state_list (owner's pi_lock); pi_mutex: held on behalf of
 * the user owner; owner: null after the owner exited; refcount: one per
 * futex_q using it; key: for the clean-up at the owner's exit.
 */
struct futex_pi_state {
	struct list_head list;
	struct rt_mutex pi_mutex;
	struct task_struct *owner;
	atomic_t refcount;
	futex_key key;
};

namespace {

/*
 * A waiting task, on its stack.  list is in the bucket's chain under the
 * bucket's lock, which lock_ptr names; the waker sets lock_ptr to null
 * (after a write barrier) once it unqueued the record, and the record may
 * vanish right after.  A requeue switches lock_ptr to the second bucket.
 */
struct futex_q {
	struct plist_node list;
	struct task_struct *task;
	spinlock_t *lock_ptr;
	futex_key key;
	struct futex_pi_state *pi_state;
	struct rt_mutex_waiter *rt_waiter;
	futex_key *requeue_pi_key;
	u32 bitset;
};

void futex_q_init(futex_q *q)
{
	*q = futex_q{};
	q->bitset = FUTEX_BITSET_MATCH_ANY;
}

/* Both set once by futex_init, before any user task exists. */
futex_hash_bucket *futex_queues;
unsigned long futex_hashsize;

struct task_struct *pi_mutex_owner(const struct rt_mutex *lock)
{
	unsigned long owner = reinterpret_cast<unsigned long>(__atomic_load_n(&lock->owner, __ATOMIC_RELAXED));
	return reinterpret_cast<struct task_struct *>(owner & ~RT_MUTEX_HAS_WAITERS);
}

int futex_tid(struct task_struct *p)
{
	return p->pid;
}

/*
 * Ordering against lost wake-ups: the waiter counts itself and takes the
 * bucket lock (a full barrier) before it reads the word; the waker writes
 * the word, then its key lookup issues a full barrier before it reads
 * waiters.  So one of them sees the other.
 */
void hb_waiters_inc(futex_hash_bucket *hb)
{
	atomic_inc(&hb->waiters);
	smp_mb();
}

void hb_waiters_dec(futex_hash_bucket *hb)
{
	atomic_dec(&hb->waiters);
}

bool hb_waiters_pending(futex_hash_bucket *hb)
{
	return atomic_read(&hb->waiters) != 0;
}

futex_hash_bucket *hash_futex(const futex_key *key)
{
	u32 words[2] = {static_cast<u32>(key->word), static_cast<u32>(reinterpret_cast<unsigned long>(key->ptr))};
	u32 hash = jhash2(words, 2, key->offset);
	return &futex_queues[hash & (futex_hashsize - 1)];
}

void get_futex_key_refs(futex_key *key)
{
	if (!key->ptr)
		return;
	switch (key->offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
	case FUT_OFF_INODE:
		ihold(static_cast<struct inode *>(key->ptr));
		break;
	case FUT_OFF_MMSHARED:
		mmgrab(static_cast<struct mm_struct *>(key->ptr));
		break;
	default:
		/* A private key takes nothing, but orders like the others (see hb_waiters_inc). */
		smp_mb();
		break;
	}
}

void drop_futex_key_refs(futex_key *key)
{
	if (!key->ptr) {
		/* Only a key that was never taken gets here. */
		WARN_ON_ONCE(1);
		return;
	}
	switch (key->offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
	case FUT_OFF_INODE:
		iput(static_cast<struct inode *>(key->ptr));
		break;
	case FUT_OFF_MMSHARED:
		mmdrop(static_cast<struct mm_struct *>(key->ptr));
		break;
	}
}

void put_futex_key(futex_key *key)
{
	drop_futex_key_refs(key);
}

/*
 * The key of the word at uaddr: 0, -EINVAL (misaligned), -EFAULT, or the
 * page lookup's error.  rw is VERIFY_WRITE when the caller will change
 * the word; a read-only anonymous page cannot then be named.
 */
int get_futex_key(u32 uaddr, unsigned int fshared, futex_key *key, int rw)
{
	struct mm_struct *mm = current->mm;
	unsigned long address = uaddr;
	struct page *page;
	bool ro = false;
	int err;

	key->offset = address % PAGE_SIZE;
	if (unlikely((address % sizeof(u32)) != 0))
		return -EINVAL;
	address -= key->offset;
	if (unlikely(!access_ok(user_ptr<u32>(uaddr), sizeof(u32))))
		return -EFAULT;

	if (!fshared) {
		key->word = address;
		key->ptr = mm;
		get_futex_key_refs(key);
		return 0;
	}

again:
	err = get_user_pages_fast(address, 1, 1, &page);
	if (err == -EFAULT && rw == VERIFY_READ) {
		err = get_user_pages_fast(address, 1, 0, &page);
		ro = true;
	}
	if (err < 0)
		return err;
	if (err == 0)
		return -EFAULT;
	err = 0;

	struct page *page_head = compound_head(page);
	if (page != page_head) {
		get_page(page_head);
		put_page(page);
	}

	lock_page(page_head);
	if (!page_head->mapping) {
		/* A shared-memory page moving to swap: look again once it settled. */
		bool swizzled = PageSwapCache(page_head);
		unlock_page(page_head);
		put_page(page_head);
		if (swizzled)
			goto again;
		return -EFAULT;
	}

	if (PageAnon(page_head)) {
		if (ro) {
			err = -EFAULT;
			goto out;
		}
		key->offset |= FUT_OFF_MMSHARED;
		key->word = address;
		key->ptr = mm;
	} else {
		key->offset |= FUT_OFF_INODE;
		key->ptr = page_head->mapping->host;
		key->word = page_head->index + static_cast<unsigned long>(page - page_head);
	}
	get_futex_key_refs(key);

out:
	unlock_page(page_head);
	put_page(page_head);
	return err;
}

/* Resolves a write fault at uaddr in the current space: 0 or the error. */
int fault_in_user_writeable(u32 uaddr)
{
	struct mm_struct *mm = current->mm;
	down_read(&mm->mmap_sem);
	int ret = fixup_user_fault(current, mm, uaddr, FAULT_FLAG_WRITE);
	up_read(&mm->mmap_sem);
	return ret < 0 ? ret : 0;
}

/* Reads the word, faulting it in if need be: 0 or -EFAULT. */
int get_futex_value(u32 *dest, u32 uaddr)
{
	return copy_from_user(dest, user_ptr<u32>(uaddr), sizeof(u32)) ? -EFAULT : 0;
}

/* Reads the word without sleeping (a bucket lock may be held): 0 or -EFAULT. */
int get_futex_value_locked(u32 *dest, u32 uaddr)
{
	pagefault_disable();
	unsigned long left = __copy_from_user_inatomic(dest, user_ptr<u32>(uaddr), sizeof(u32));
	pagefault_enable();
	WARN_ON_ONCE(current->pagefault_disabled < 0);
	return left ? -EFAULT : 0;
}

int cmpxchg_futex_value_locked(u32 *curval, u32 uaddr, u32 uval, u32 newval)
{
	pagefault_disable();
	int ret = futex_atomic_cmpxchg_inatomic(curval, user_ptr<u32>(uaddr), uval, newval);
	pagefault_enable();
	WARN_ON_ONCE(current->pagefault_disabled < 0);
	return ret;
}

/* A sleep the freezer may freeze the task in. */
void futex_freezable_schedule()
{
	current->flags |= PF_FREEZER_SKIP;
	schedule();
	current->flags &= ~PF_FREEZER_SKIP;
	if (unlikely(freezing(current)))
		(void)__refrigerator(false);
}

/* Counts a waiter, takes the bucket lock and records it in q: the bucket. */
futex_hash_bucket *queue_lock(futex_q *q) __no_thread_safety_because("returns with the bucket's lock held")
{
	futex_hash_bucket *hb = hash_futex(&q->key);
	hb_waiters_inc(hb);
	q->lock_ptr = &hb->lock;
	spin_lock(&hb->lock);
	return hb;
}

void queue_unlock(futex_hash_bucket *hb) __releases(hb->lock)
{
	spin_unlock(&hb->lock);
	hb_waiters_dec(hb);
}

/* Called with the bucket lock held; returns with it dropped. */
void queue_me(futex_q *q, futex_hash_bucket *hb) __releases(hb->lock)
{
	int prio = current->normal_prio < FUTEX_MAX_PRIO ? current->normal_prio : FUTEX_MAX_PRIO;
	plist_node_init(&q->list, prio);
	plist_add(&q->list, &hb->chain);
	q->task = current;
	spin_unlock(&hb->lock);
}

/* Called with the lock of the bucket q is in held. */
void __unqueue_futex(futex_q *q)
{
	if (WARN_ON_ONCE(!q->lock_ptr || plist_node_empty(&q->list)))
		return;
	futex_hash_bucket *hb = container_of(q->lock_ptr, futex_hash_bucket, lock);
	plist_del(&q->list, &hb->chain);
	hb_waiters_dec(hb);
}

/*
 * Puts q's task on the wake queue and unqueues it; the bucket lock is
 * held.  The record may vanish once lock_ptr is null.
 */
void mark_wake_futex(struct wake_q_head *wake_q, futex_q *q)
{
	struct task_struct *p = q->task;
	if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
		return;
	wake_q_add(wake_q, p);
	__unqueue_futex(q);
	smp_wmb();
	__atomic_store_n(&q->lock_ptr, nullptr, __ATOMIC_RELAXED);
}

/* The first queued record with this key, or null; the bucket lock is held. */
futex_q *futex_top_waiter(futex_hash_bucket *hb, const futex_key *key)
{
	futex_q *this_q;
	plist_for_each_entry(this_q, &hb->chain, list) {
		if (match_futex(&this_q->key, key))
			return this_q;
	}
	return nullptr;
}

/* Two buckets in address order; one lock when they are the same. */
void double_lock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2)
	__no_thread_safety_because("takes one or two locks, by address")
{
	if (hb1 > hb2) {
		futex_hash_bucket *t = hb1;
		hb1 = hb2;
		hb2 = t;
	}
	spin_lock(&hb1->lock);
	if (hb1 != hb2)
		spin_lock_nested(&hb2->lock, SINGLE_DEPTH_NESTING);
}

void double_unlock_hb(futex_hash_bucket *hb1, futex_hash_bucket *hb2)
	__no_thread_safety_because("releases what double_lock_hb took")
{
	spin_unlock(&hb1->lock);
	if (hb1 != hb2)
		spin_unlock(&hb2->lock);
}

/* ---- Priority-inheritance states ---- */

int refill_pi_state_cache()
{
	if (likely(current->pi_state_cache))
		return 0;
	auto *pi_state = static_cast<futex_pi_state *>(kzalloc(sizeof(futex_pi_state), GFP_KERNEL));
	if (!pi_state)
		return -ENOMEM;
	INIT_LIST_HEAD(&pi_state->list);
	pi_state->owner = nullptr;
	atomic_set(&pi_state->refcount, 1);
	pi_state->key = futex_key{};
	current->pi_state_cache = pi_state;
	return 0;
}

futex_pi_state *alloc_pi_state()
{
	futex_pi_state *pi_state = current->pi_state_cache;
	WARN_ON(!pi_state);
	current->pi_state_cache = nullptr;
	return pi_state;
}

/* Drops a reference; the last one unlinks the state and keeps it as the spare or frees it. */
void free_pi_state(futex_pi_state *pi_state)
{
	if (!pi_state)
		return;
	if (!atomic_dec_and_test(&pi_state->refcount))
		return;

	if (pi_state->owner) {
		struct task_struct *owner = pi_state->owner;
		raw_spin_lock_irq(&owner->pi_lock);
		list_del_init(&pi_state->list);
		raw_spin_unlock_irq(&owner->pi_lock);
		rt_mutex_proxy_unlock(&pi_state->pi_mutex, owner);
	}

	if (current->pi_state_cache) {
		kfree(pi_state);
	} else {
		pi_state->owner = nullptr;
		atomic_set(&pi_state->refcount, 1);
		current->pi_state_cache = pi_state;
	}
}

struct task_struct *futex_find_get_task(int pid)
{
	rcu_read_lock();
	struct task_struct *p = find_task_by_vpid(pid);
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	return p;
}

/* Checks the word against an existing state and takes a reference on it. */
int attach_to_pi_state(u32 uval, futex_pi_state *pi_state, futex_pi_state **ps)
{
	int pid = static_cast<int>(uval & FUTEX_TID_MASK);

	if (unlikely(!pi_state))
		return -EINVAL;
	WARN_ON(!atomic_read(&pi_state->refcount));

	if (uval & FUTEX_OWNER_DIED) {
		/* The owner died: an id of 0 is what its clean-up left; with no state owner, nothing else is. */
		if (!pi_state->owner) {
			if (pid)
				return -EINVAL;
			goto out_state;
		}
		if (!pid)
			goto out_state;
	} else {
		if (!pi_state->owner)
			return -EINVAL;
	}
	if (pid != futex_tid(pi_state->owner))
		return -EINVAL;
out_state:
	atomic_inc(&pi_state->refcount);
	*ps = pi_state;
	return 0;
}

/* Makes the spare state, held for the task the word names, the futex's state. */
int attach_to_pi_owner(u32 uval, const futex_key *key, futex_pi_state **ps)
{
	int pid = static_cast<int>(uval & FUTEX_TID_MASK);
	if (!pid)
		return -ESRCH;
	struct task_struct *p = futex_find_get_task(pid);
	if (!p)
		return -ESRCH;
	if (unlikely(p->flags & PF_KTHREAD)) {
		put_task_struct(p);
		return -EPERM;
	}

	/* The exit path sets PF_EXITING and runs exit_pi_state_list; a state attached after that would leak. */
	raw_spin_lock_irq(&p->pi_lock);
	if (unlikely(p->flags & PF_EXITING)) {
		int ret = (p->flags & PF_EXITPIDONE) ? -ESRCH : -EAGAIN;
		raw_spin_unlock_irq(&p->pi_lock);
		put_task_struct(p);
		return ret;
	}

	futex_pi_state *pi_state = alloc_pi_state();
	rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
	pi_state->key = *key;
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &p->pi_state_list);
	pi_state->owner = p;
	raw_spin_unlock_irq(&p->pi_lock);

	put_task_struct(p);
	*ps = pi_state;
	return 0;
}

int lookup_pi_state(u32 uval, futex_hash_bucket *hb, const futex_key *key, futex_pi_state **ps)
{
	futex_q *match = futex_top_waiter(hb, key);
	if (match)
		return attach_to_pi_state(uval, match->pi_state, ps);
	return attach_to_pi_owner(uval, key, ps);
}

int lock_pi_update_atomic(u32 uaddr, u32 uval, u32 newval)
{
	u32 curval;
	if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)))
		return -EFAULT;
	return curval != uval ? -EAGAIN : 0;
}

/*
 * One attempt to take the PI futex at uaddr for task, the bucket lock
 * held: 1 taken, 0 attached to the state (*ps) to block on, or an error.
 */
int futex_lock_pi_atomic(u32 uaddr, futex_hash_bucket *hb, const futex_key *key, futex_pi_state **ps,
			 struct task_struct *task, bool set_waiters)
{
	u32 uval, newval;
	u32 vpid = static_cast<u32>(futex_tid(task));

	if (get_futex_value_locked(&uval, uaddr))
		return -EFAULT;
	if (unlikely((uval & FUTEX_TID_MASK) == vpid))
		return -EDEADLK;

	futex_q *match = futex_top_waiter(hb, key);
	if (unlikely(match))
		return attach_to_pi_state(uval, match->pi_state, ps);

	if (!(uval & FUTEX_TID_MASK)) {
		/* Free (perhaps after an owner died: the bit stays for the new owner to see). */
		newval = (uval & FUTEX_OWNER_DIED) | vpid;
		if (set_waiters)
			newval |= FUTEX_WAITERS;
		int ret = lock_pi_update_atomic(uaddr, uval, newval);
		return ret < 0 ? ret : 1;
	}

	/* Owned: from now on the owner's unlock must come here. */
	int ret = lock_pi_update_atomic(uaddr, uval, uval | FUTEX_WAITERS);
	if (unlikely(ret))
		return ret;
	return attach_to_pi_owner(uval, key, ps);
}

/*
 * Makes newowner the owner of q's state and of the word.  Called with
 * q->lock_ptr held; a fault drops it for a while.
 */
int fixup_pi_state_owner(u32 uaddr, futex_q *q, struct task_struct *newowner)
	__no_thread_safety_because("drops and retakes the bucket lock through lock_ptr around a fault")
{
	futex_pi_state *pi_state = q->pi_state;
	struct task_struct *oldowner = pi_state->owner;
	u32 newtid = static_cast<u32>(futex_tid(newowner)) | FUTEX_WAITERS;
	u32 uval, curval, newval;
	int ret;

	if (!pi_state->owner)
		newtid |= FUTEX_OWNER_DIED;
retry:
	if (get_futex_value_locked(&uval, uaddr))
		goto handle_fault;
	for (;;) {
		newval = (uval & FUTEX_OWNER_DIED) | newtid;
		if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
			goto handle_fault;
		if (curval == uval)
			break;
		uval = curval;
	}

	if (pi_state->owner) {
		raw_spin_lock_irq(&pi_state->owner->pi_lock);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		raw_spin_unlock_irq(&pi_state->owner->pi_lock);
	}
	pi_state->owner = newowner;
	raw_spin_lock_irq(&newowner->pi_lock);
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &newowner->pi_state_list);
	raw_spin_unlock_irq(&newowner->pi_lock);
	return 0;

handle_fault:
	spin_unlock(q->lock_ptr);
	ret = fault_in_user_writeable(uaddr);
	spin_lock(q->lock_ptr);
	/* Someone else fixed the owner while the lock was dropped. */
	if (pi_state->owner != oldowner)
		return 0;
	if (ret)
		return ret;
	goto retry;
}

/*
 * After blocking on the state's rt-mutex: makes the state and the word
 * agree with who holds the rt-mutex.  Called with q->lock_ptr held.
 * Returns an error, or whether the caller holds the lock (0 or 1).
 */
int fixup_owner(u32 uaddr, futex_q *q, int locked)
{
	int ret = 0;
	futex_pi_state *pi_state = q->pi_state;

	if (locked) {
		/* Got it, perhaps by stealing it from the designated next owner. */
		if (pi_state->owner != current)
			ret = fixup_pi_state_owner(uaddr, q, current);
		goto out;
	}

	if (pi_state->owner == current) {
		/* The unlock named us, but the rt-mutex went elsewhere or timed out meanwhile. */
		if (rt_mutex_futex_trylock(&pi_state->pi_mutex)) {
			locked = 1;
			goto out;
		}
		raw_spin_lock(&pi_state->pi_mutex.wait_lock);
		struct task_struct *owner = pi_mutex_owner(&pi_state->pi_mutex);
		if (!owner)
			owner = rt_mutex_next_owner(&pi_state->pi_mutex);
		raw_spin_unlock(&pi_state->pi_mutex.wait_lock);
		ret = fixup_pi_state_owner(uaddr, q, owner);
		goto out;
	}

	if (pi_mutex_owner(&pi_state->pi_mutex) == current)
		printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", ret,
		       static_cast<void *>(pi_state->pi_mutex.owner), static_cast<void *>(pi_state->owner));
out:
	return ret ? ret : locked;
}

/* Unqueues a PI waiter and drops its state reference; releases q->lock_ptr. */
void unqueue_me_pi(futex_q *q) __no_thread_safety_because("releases the bucket lock through lock_ptr")
{
	WARN_ON(plist_node_empty(&q->list));
	__unqueue_futex(q);
	BUG_ON(!q->pi_state);
	free_pi_state(q->pi_state);
	q->pi_state = nullptr;
	spin_unlock(q->lock_ptr);
}

/* Releases one rt-mutex the caller holds and wakes its next owner; any lock may be held. */
void futex_rt_mutex_release(struct rt_mutex *lock)
{
	WAKE_Q(wake_q);
	bool deboost = rt_mutex_futex_unlock(lock, &wake_q);
	wake_up_q(&wake_q);
	if (deboost)
		rt_mutex_adjust_prio(current);
}

/* ---- Waiting and waking ---- */

/*
 * Looks up the key, locks the bucket and checks the word against val.
 * Returns 0 with *hb locked and the key held, or an error with neither.
 */
int futex_wait_setup(u32 uaddr, u32 val, unsigned int flags, futex_q *q, futex_hash_bucket **hb)
	__no_thread_safety_because("returns with the bucket's lock held on success")
{
	u32 uval;
	int ret;

retry:
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q->key, VERIFY_READ);
	if (unlikely(ret != 0))
		return ret;
retry_private:
	*hb = queue_lock(q);
	ret = get_futex_value_locked(&uval, uaddr);
	if (ret) {
		queue_unlock(*hb);
		ret = get_futex_value(&uval, uaddr);
		if (ret)
			goto out;
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		put_futex_key(&q->key);
		goto retry;
	}
	if (uval != val) {
		queue_unlock(*hb);
		ret = -EAGAIN;
	}
out:
	if (ret)
		put_futex_key(&q->key);
	return ret;
}

/* Queues q (releasing the bucket lock) and sleeps until woken, signalled or timed out. */
void futex_wait_queue_me(futex_hash_bucket *hb, futex_q *q, struct hrtimer_sleeper *timeout)
	__no_thread_safety_because("entered with the lock futex_wait_setup left held; releases it")
{
	set_current_state(TASK_INTERRUPTIBLE);
	queue_me(q, hb);
	if (timeout) {
		const ktime_t soft = hrtimer_get_softexpires(&timeout->timer);
		hrtimer_start_range_ns(&timeout->timer, soft,
				       static_cast<u32>(hrtimer_get_expires(&timeout->timer) - soft), HRTIMER_MODE_ABS);
	}
	/* A waker may have unqueued us already: then the wake-up is in, or on its way. */
	if (likely(!plist_node_empty(&q->list))) {
		if (!timeout || __atomic_load_n(&timeout->task, __ATOMIC_ACQUIRE))
			futex_freezable_schedule();
	}
	__set_current_state(TASK_RUNNING);
}

/* 1 when the sleeper unqueued itself, 0 when a waker did; drops the key either way. */
int unqueue_me(futex_q *q) __no_thread_safety_because("locks the bucket that lock_ptr names, which may change")
{
	int ret = 0;
retry:
	spinlock_t *lock_ptr = __atomic_load_n(&q->lock_ptr, __ATOMIC_ACQUIRE);
	if (lock_ptr) {
		spin_lock(lock_ptr);
		/* A requeue may have moved us to another bucket before we got its lock. */
		if (unlikely(lock_ptr != q->lock_ptr)) {
			spin_unlock(lock_ptr);
			goto retry;
		}
		__unqueue_futex(q);
		BUG_ON(q->pi_state);
		spin_unlock(lock_ptr);
		ret = 1;
	}
	drop_futex_key_refs(&q->key);
	return ret;
}

bool sleeper_fired(const struct hrtimer_sleeper *to)
{
	return to && !__atomic_load_n(&to->task, __ATOMIC_ACQUIRE);
}

void futex_timer_init(struct hrtimer_sleeper *to, unsigned int flags, s64 abs_time, u32 slack)
{
	hrtimer_init(&to->timer, (flags & FLAGS_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_init_sleeper(to, current);
	hrtimer_set_expires_range_ns(&to->timer, abs_time, slack);
}

int futex_wait(u32 uaddr, unsigned int flags, u32 val, s64 *abs_time, u32 bitset)
{
	struct hrtimer_sleeper timeout, *to = nullptr;
	futex_hash_bucket *hb;
	futex_q q;
	int ret;

	if (!bitset)
		return -EINVAL;
	futex_q_init(&q);
	q.bitset = bitset;

	if (abs_time) {
		to = &timeout;
		futex_timer_init(to, flags, *abs_time, static_cast<u32>(current->timer_slack_ns));
	}

retry:
	ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
	if (ret)
		goto out;
	futex_wait_queue_me(hb, &q, to);

	ret = 0;
	if (!unqueue_me(&q))
		goto out;
	ret = -ETIMEDOUT;
	if (sleeper_fired(to))
		goto out;
	/* Woken with no reason to return: wait again. */
	if (!signal_pending(current))
		goto retry;

	ret = -ERESTARTSYS;
	if (!abs_time)
		goto out;

	{
		struct restart_block *restart = &current->restart_block;
		const u64 expires = static_cast<u64>(hrtimer_get_expires(&to->timer));
		restart->fn = futex_wait_restart;
		restart->arg[0] = uaddr;
		restart->arg[1] = val;
		restart->arg[2] = flags | FLAGS_HAS_TIMEOUT;
		restart->arg[3] = bitset;
		restart->arg[4] = static_cast<u32>(expires);
		restart->arg[5] = static_cast<u32>(expires >> 32);
		ret = -ERESTART_RESTARTBLOCK;
	}
out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret;
}

/* Wakes up to nr_wake waiters whose bitset shares a bit with bitset. */
int futex_wake(u32 uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
	futex_key key{};
	futex_q *this_q, *next;
	WAKE_Q(wake_q);

	if (!bitset)
		return -EINVAL;
	int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, VERIFY_READ);
	if (unlikely(ret != 0))
		return ret;

	futex_hash_bucket *hb = hash_futex(&key);
	/* Nobody queued or queueing: no lock to take. */
	if (!hb_waiters_pending(hb))
		goto out_put_key;

	spin_lock(&hb->lock);
	list_for_each_entry_safe(this_q, next, &hb->chain.node_list, list.node_list) {
		if (!match_futex(&this_q->key, &key))
			continue;
		if (this_q->pi_state || this_q->rt_waiter) {
			ret = -EINVAL;
			break;
		}
		if (!(this_q->bitset & bitset))
			continue;
		mark_wake_futex(&wake_q, this_q);
		if (++ret >= nr_wake)
			break;
	}
	spin_unlock(&hb->lock);
	wake_up_q(&wake_q);
out_put_key:
	put_futex_key(&key);
	return ret;
}

/*
 * Decodes and applies the wake-op operation to the word at uaddr: the
 * comparison's result (0 or 1), or an error.
 */
int futex_atomic_op_inuser(u32 encoded_op, u32 uaddr)
{
	int op = (encoded_op >> 28) & 7;
	int cmp = (encoded_op >> 24) & 15;
	int oparg = static_cast<int>(encoded_op << 8) >> 20;
	int cmparg = static_cast<int>(encoded_op << 20) >> 20;
	u32 oldval;

	/* The processor shifts by the count's low five bits; so do we, without undefined behaviour. */
	if (encoded_op & (static_cast<u32>(FUTEX_OP_OPARG_SHIFT) << 28))
		oparg = static_cast<int>(1u << (oparg & 31));

	if (!access_ok(user_ptr<u32>(uaddr), sizeof(u32)))
		return -EFAULT;

	pagefault_disable();
	int ret = arch_futex_atomic_op_inuser(op, static_cast<u32>(oparg), &oldval, user_ptr<u32>(uaddr));
	pagefault_enable();
	if (ret)
		return ret;

	int old = static_cast<int>(oldval);
	switch (cmp) {
	case FUTEX_OP_CMP_EQ:
		return old == cmparg;
	case FUTEX_OP_CMP_NE:
		return old != cmparg;
	case FUTEX_OP_CMP_LT:
		return old < cmparg;
	case FUTEX_OP_CMP_LE:
		return old <= cmparg;
	case FUTEX_OP_CMP_GT:
		return old > cmparg;
	case FUTEX_OP_CMP_GE:
		return old >= cmparg;
	default:
		return -ENOSYS;
	}
}

int futex_wake_op(u32 uaddr1, unsigned int flags, u32 uaddr2, int nr_wake, int nr_wake2, u32 op)
{
	futex_key key1{}, key2{};
	futex_hash_bucket *hb1, *hb2;
	futex_q *this_q, *next;
	int ret, op_ret;
	WAKE_Q(wake_q);

retry:
	ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, VERIFY_READ);
	if (unlikely(ret != 0))
		goto out;
	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, VERIFY_WRITE);
	if (unlikely(ret != 0))
		goto out_put_key1;

	hb1 = hash_futex(&key1);
	hb2 = hash_futex(&key2);

retry_private:
	double_lock_hb(hb1, hb2);
	op_ret = futex_atomic_op_inuser(op, uaddr2);
	if (unlikely(op_ret < 0)) {
		double_unlock_hb(hb1, hb2);
		if (op_ret != -EFAULT) {
			ret = op_ret;
			goto out_put_keys;
		}
		ret = fault_in_user_writeable(uaddr2);
		if (ret)
			goto out_put_keys;
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		put_futex_key(&key2);
		put_futex_key(&key1);
		goto retry;
	}

	list_for_each_entry_safe(this_q, next, &hb1->chain.node_list, list.node_list) {
		if (!match_futex(&this_q->key, &key1))
			continue;
		if (this_q->pi_state || this_q->rt_waiter) {
			ret = -EINVAL;
			goto out_unlock;
		}
		mark_wake_futex(&wake_q, this_q);
		if (++ret >= nr_wake)
			break;
	}

	if (op_ret > 0) {
		op_ret = 0;
		list_for_each_entry_safe(this_q, next, &hb2->chain.node_list, list.node_list) {
			if (!match_futex(&this_q->key, &key2))
				continue;
			if (this_q->pi_state || this_q->rt_waiter) {
				ret = -EINVAL;
				goto out_unlock;
			}
			mark_wake_futex(&wake_q, this_q);
			if (++op_ret >= nr_wake2)
				break;
		}
		ret += op_ret;
	}

out_unlock:
	double_unlock_hb(hb1, hb2);
	wake_up_q(&wake_q);
out_put_keys:
	put_futex_key(&key2);
out_put_key1:
	put_futex_key(&key1);
out:
	return ret;
}

/* Moves q from hb1 to hb2 under key2; both bucket locks are held. */
void requeue_futex(futex_q *q, futex_hash_bucket *hb1, futex_hash_bucket *hb2, futex_key *key2)
{
	if (likely(hb1 != hb2)) {
		plist_del(&q->list, &hb1->chain);
		hb_waiters_dec(hb1);
		plist_add(&q->list, &hb2->chain);
		hb_waiters_inc(hb2);
		q->lock_ptr = &hb2->lock;
	}
	get_futex_key_refs(key2);
	q->key = *key2;
}

/*
 * A requeue-PI waiter that got the PI futex on its behalf: it leaves the
 * queue with the second key and the second bucket's lock, and wakes.
 */
void requeue_pi_wake_futex(futex_q *q, futex_key *key, futex_hash_bucket *hb)
{
	get_futex_key_refs(key);
	q->key = *key;
	__unqueue_futex(q);
	WARN_ON(!q->rt_waiter);
	q->rt_waiter = nullptr;
	q->lock_ptr = &hb->lock;
	wake_up_state(q->task, TASK_NORMAL);
}

/*
 * Tries to take the PI futex pifutex for the top waiter of key1: its
 * thread id when it got it, 0 when there is no waiter or it was
 * attached to the owner (*ps), or an error.  Both bucket locks held.
 */
int futex_proxy_trylock_atomic(u32 pifutex, futex_hash_bucket *hb1, futex_hash_bucket *hb2, futex_key *key1,
			       futex_key *key2, futex_pi_state **ps, bool set_waiters)
{
	u32 curval;
	if (get_futex_value_locked(&curval, pifutex))
		return -EFAULT;

	futex_q *top_waiter = futex_top_waiter(hb1, key1);
	if (!top_waiter)
		return 0;
	if (!match_futex(top_waiter->requeue_pi_key, key2))
		return -EINVAL;

	int vpid = futex_tid(top_waiter->task);
	int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top_waiter->task, set_waiters);
	if (ret == 1) {
		requeue_pi_wake_futex(top_waiter, key2, hb2);
		return vpid;
	}
	return ret;
}

int futex_requeue(u32 uaddr1, unsigned int flags, u32 uaddr2, int nr_wake, int nr_requeue, u32 *cmpval,
		  bool requeue_pi)
{
	futex_key key1{}, key2{};
	int drop_count = 0, task_count = 0, ret;
	futex_pi_state *pi_state = nullptr;
	futex_hash_bucket *hb1, *hb2;
	futex_q *this_q, *next;
	WAKE_Q(wake_q);

	if (requeue_pi) {
		/* Requeueing onto itself would make the waiter its own owner. */
		if (uaddr1 == uaddr2)
			return -EINVAL;
		if (refill_pi_state_cache())
			return -ENOMEM;
		/* Only the top waiter may be handed the PI futex at once; the rest are requeued. */
		if (nr_wake != 1)
			return -EINVAL;
	}

retry:
	ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, VERIFY_READ);
	if (unlikely(ret != 0))
		goto out;
	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, requeue_pi ? VERIFY_WRITE : VERIFY_READ);
	if (unlikely(ret != 0))
		goto out_put_key1;
	if (requeue_pi && match_futex(&key1, &key2)) {
		ret = -EINVAL;
		goto out_put_keys;
	}

	hb1 = hash_futex(&key1);
	hb2 = hash_futex(&key2);

retry_private:
	hb_waiters_inc(hb2);
	double_lock_hb(hb1, hb2);

	if (likely(cmpval != nullptr)) {
		u32 curval;
		ret = get_futex_value_locked(&curval, uaddr1);
		if (unlikely(ret)) {
			double_unlock_hb(hb1, hb2);
			hb_waiters_dec(hb2);
			ret = get_futex_value(&curval, uaddr1);
			if (ret)
				goto out_put_keys;
			if (!(flags & FLAGS_SHARED))
				goto retry_private;
			put_futex_key(&key2);
			put_futex_key(&key1);
			goto retry;
		}
		if (curval != *cmpval) {
			ret = -EAGAIN;
			goto out_unlock;
		}
	}

	if (requeue_pi && (task_count - nr_wake < nr_requeue)) {
		ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, nr_requeue != 0);
		if (ret > 0) {
			/* The top waiter owns uaddr2 now: its id is the word's, whatever user space did since. */
			WARN_ON(pi_state);
			drop_count++;
			task_count++;
			ret = lookup_pi_state(static_cast<u32>(ret), hb2, &key2, &pi_state);
		}

		switch (ret) {
		case 0:
			break;
		case -EFAULT:
			free_pi_state(pi_state);
			pi_state = nullptr;
			double_unlock_hb(hb1, hb2);
			hb_waiters_dec(hb2);
			put_futex_key(&key2);
			put_futex_key(&key1);
			ret = fault_in_user_writeable(uaddr2);
			if (!ret)
				goto retry;
			goto out;
		case -EAGAIN:
			/* The owner is exiting or the word moved: let it finish. */
			free_pi_state(pi_state);
			pi_state = nullptr;
			double_unlock_hb(hb1, hb2);
			hb_waiters_dec(hb2);
			put_futex_key(&key2);
			put_futex_key(&key1);
			_cond_resched();
			goto retry;
		default:
			goto out_unlock;
		}
	}

	list_for_each_entry_safe(this_q, next, &hb1->chain.node_list, list.node_list) {
		if (task_count - nr_wake >= nr_requeue)
			break;
		if (!match_futex(&this_q->key, &key1))
			continue;

		/* Plain and requeue-PI waiters must not meet the other kind of command. */
		if ((requeue_pi && !this_q->rt_waiter) || (!requeue_pi && this_q->rt_waiter) || this_q->pi_state) {
			ret = -EINVAL;
			break;
		}

		if (++task_count <= nr_wake && !requeue_pi) {
			mark_wake_futex(&wake_q, this_q);
			continue;
		}

		if (requeue_pi && !match_futex(this_q->requeue_pi_key, &key2)) {
			ret = -EINVAL;
			break;
		}

		if (requeue_pi) {
			atomic_inc(&pi_state->refcount);
			this_q->pi_state = pi_state;
			ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, this_q->rt_waiter, this_q->task);
			if (ret == 1) {
				requeue_pi_wake_futex(this_q, &key2, hb2);
				drop_count++;
				continue;
			} else if (ret) {
				this_q->pi_state = nullptr;
				free_pi_state(pi_state);
				goto out_unlock;
			}
		}
		requeue_futex(this_q, hb1, hb2, &key2);
		drop_count++;
	}

out_unlock:
	free_pi_state(pi_state);
	double_unlock_hb(hb1, hb2);
	wake_up_q(&wake_q);
	hb_waiters_dec(hb2);

	/* Each requeued or woken-by-requeue record held a first-key reference through its key. */
	while (--drop_count >= 0)
		drop_futex_key_refs(&key1);

out_put_keys:
	put_futex_key(&key2);
out_put_key1:
	put_futex_key(&key1);
out:
	return ret ? ret : task_count;
}

/* ---- The PI commands ---- */

int futex_lock_pi(u32 uaddr, unsigned int flags, s64 *time, bool trylock)
	__no_thread_safety_because("the bucket lock is retaken through lock_ptr after blocking")
{
	struct hrtimer_sleeper timeout, *to = nullptr;
	futex_hash_bucket *hb;
	futex_q q;
	int res, ret;

	futex_q_init(&q);
	if (refill_pi_state_cache())
		return -ENOMEM;

	if (time) {
		to = &timeout;
		hrtimer_init(&to->timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
		hrtimer_init_sleeper(to, current);
		hrtimer_set_expires_range_ns(&to->timer, *time, 0);
	}

retry:
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q.key, VERIFY_WRITE);
	if (unlikely(ret != 0))
		goto out;

retry_private:
	hb = queue_lock(&q);
	ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, false);
	if (unlikely(ret)) {
		switch (ret) {
		case 1:
			ret = 0;
			goto out_unlock_put_key;
		case -EFAULT:
			goto uaddr_faulted;
		case -EAGAIN:
			/* The owner is exiting, or the word changed under us: wait a little and look again. */
			queue_unlock(hb);
			put_futex_key(&q.key);
			_cond_resched();
			goto retry;
		default:
			goto out_unlock_put_key;
		}
	}

	queue_me(&q, hb);

	WARN_ON(!q.pi_state);
	if (!trylock)
		ret = rt_mutex_timed_futex_lock(&q.pi_state->pi_mutex, to);
	else
		ret = rt_mutex_futex_trylock(&q.pi_state->pi_mutex) ? 0 : -EAGAIN;

	spin_lock(q.lock_ptr);
	res = fixup_owner(uaddr, &q, !ret);
	if (res)
		ret = (res < 0) ? res : 0;
	/* Failed after all, but holding the rt-mutex: give it on. */
	if (ret && pi_mutex_owner(&q.pi_state->pi_mutex) == current)
		futex_rt_mutex_release(&q.pi_state->pi_mutex);

	unqueue_me_pi(&q);
	goto out_put_key;

out_unlock_put_key:
	queue_unlock(hb);
out_put_key:
	put_futex_key(&q.key);
out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret != -EINTR ? ret : -ERESTARTNOINTR;

uaddr_faulted:
	queue_unlock(hb);
	ret = fault_in_user_writeable(uaddr);
	if (ret)
		goto out_put_key;
	if (!(flags & FLAGS_SHARED))
		goto retry_private;
	put_futex_key(&q.key);
	goto retry;
}

/*
 * Hands the PI futex to the best waiter: the rt-mutex's top waiter, else
 * the queued one.  Called with the bucket lock held; on success returns
 * 0 with it released, else an error with it held.
 */
int wake_futex_pi(u32 uaddr, u32 uval, futex_q *this_q, futex_hash_bucket *hb)
	__no_thread_safety_because("releases the bucket lock on success only")
{
	futex_pi_state *pi_state = this_q->pi_state;
	u32 curval, newval;
	WAKE_Q(wake_q);
	int ret = 0;

	if (!pi_state)
		return -EINVAL;
	/* Only the state's owner may hand it on. */
	if (pi_state->owner != current)
		return -EINVAL;

	raw_spin_lock(&pi_state->pi_mutex.wait_lock);
	struct task_struct *new_owner = rt_mutex_next_owner(&pi_state->pi_mutex);
	/* No rt-mutex waiter yet: the queued one is on its way to block. */
	if (!new_owner)
		new_owner = this_q->task;

	newval = FUTEX_WAITERS | static_cast<u32>(futex_tid(new_owner));
	if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
		ret = -EFAULT;
	else if (curval != uval)
		ret = -EINVAL;
	if (ret) {
		raw_spin_unlock(&pi_state->pi_mutex.wait_lock);
		return ret;
	}

	raw_spin_lock_irq(&pi_state->owner->pi_lock);
	WARN_ON(list_empty(&pi_state->list));
	list_del_init(&pi_state->list);
	raw_spin_unlock_irq(&pi_state->owner->pi_lock);

	raw_spin_lock_irq(&new_owner->pi_lock);
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &new_owner->pi_state_list);
	pi_state->owner = new_owner;
	raw_spin_unlock_irq(&new_owner->pi_lock);

	raw_spin_unlock(&pi_state->pi_mutex.wait_lock);

	bool deboost = rt_mutex_futex_unlock(&pi_state->pi_mutex, &wake_q);
	spin_unlock(&hb->lock);
	wake_up_q(&wake_q);
	if (deboost)
		rt_mutex_adjust_prio(current);
	return 0;
}

int futex_unlock_pi(u32 uaddr, unsigned int flags)
	__no_thread_safety_because("wake_futex_pi releases the bucket lock on success")
{
	u32 curval, uval;
	u32 vpid = static_cast<u32>(futex_tid(current));
	futex_key key{};
	int ret;

retry:
	if (get_futex_value(&uval, uaddr))
		return -EFAULT;
	/* Only the owner may unlock; a free word (id 0) is not the caller's either. */
	if ((uval & FUTEX_TID_MASK) != vpid)
		return -EPERM;

	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, VERIFY_WRITE);
	if (ret)
		return ret;

	{
		futex_hash_bucket *hb = hash_futex(&key);
		spin_lock(&hb->lock);

		futex_q *match = futex_top_waiter(hb, &key);
		if (match) {
			ret = wake_futex_pi(uaddr, uval, match, hb);
			if (!ret)
				goto out_putkey;
			if (ret == -EFAULT)
				goto pi_faulted_locked;
			goto out_unlock_hb;
		}

		/* No waiter: the word goes back to free, owner-died and all. */
		if (cmpxchg_futex_value_locked(&curval, uaddr, uval, 0))
			goto pi_faulted_locked;
		ret = (curval == uval) ? 0 : -EAGAIN;

out_unlock_hb:
		spin_unlock(&hb->lock);
		goto out_putkey;

pi_faulted_locked:
		spin_unlock(&hb->lock);
		put_futex_key(&key);
		ret = fault_in_user_writeable(uaddr);
		if (!ret)
			goto retry;
		return ret;
	}
out_putkey:
	put_futex_key(&key);
	return ret;
}

/*
 * Called with the bucket lock held: a requeue-PI waiter that woke before
 * it was requeued (signal, time-out or spurious) leaves the first queue.
 */
int handle_early_requeue_pi_wakeup(futex_hash_bucket *hb, futex_q *q, futex_key *key2,
				   struct hrtimer_sleeper *timeout)
{
	int ret = 0;
	if (!match_futex(&q->key, key2)) {
		WARN_ON(q->lock_ptr && (&hb->lock != q->lock_ptr));
		plist_del(&q->list, &hb->chain);
		hb_waiters_dec(hb);
		ret = -EAGAIN;
		if (sleeper_fired(timeout))
			ret = -ETIMEDOUT;
		else if (signal_pending(current))
			ret = -ERESTARTNOINTR;
	}
	return ret;
}

int futex_wait_requeue_pi(u32 uaddr, unsigned int flags, u32 val, s64 *abs_time, u32 bitset, u32 uaddr2)
	__no_thread_safety_because("the bucket lock is taken through lock_ptr, which the requeue switched")
{
	struct hrtimer_sleeper timeout, *to = nullptr;
	struct rt_mutex_waiter rt_waiter;
	struct rt_mutex *pi_mutex = nullptr;
	futex_hash_bucket *hb;
	futex_key key2{};
	futex_q q;
	int res, ret;

	if (uaddr == uaddr2)
		return -EINVAL;
	if (!bitset)
		return -EINVAL;
	futex_q_init(&q);

	if (abs_time) {
		to = &timeout;
		futex_timer_init(to, flags, *abs_time, static_cast<u32>(current->timer_slack_ns));
	}

	rt_waiter = rt_mutex_waiter{};
	RB_CLEAR_NODE(&rt_waiter.pi_tree_entry);
	RB_CLEAR_NODE(&rt_waiter.tree_entry);
	rt_waiter.task = nullptr;

	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, VERIFY_WRITE);
	if (unlikely(ret != 0))
		goto out;

	q.bitset = bitset;
	q.rt_waiter = &rt_waiter;
	q.requeue_pi_key = &key2;

	ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
	if (ret)
		goto out_key2;

	if (match_futex(&q.key, &key2)) {
		queue_unlock(hb);
		ret = -EINVAL;
		goto out_put_keys;
	}

	futex_wait_queue_me(hb, &q, to);

	spin_lock(&hb->lock);
	ret = handle_early_requeue_pi_wakeup(hb, &q, &key2, to);
	spin_unlock(&hb->lock);
	if (ret)
		goto out_put_keys;

	if (!q.rt_waiter) {
		/* The requeue took the PI futex for us and woke us. */
		if (q.pi_state) {
			spin_lock(q.lock_ptr);
			if (q.pi_state->owner != current)
				ret = fixup_pi_state_owner(uaddr2, &q, current);
			/* The requeue's reference, whether or not the owner needed fixing. */
			free_pi_state(q.pi_state);
			q.pi_state = nullptr;
			spin_unlock(q.lock_ptr);
		}
	} else {
		/* Requeued as a waiter of the PI futex's rt-mutex: wait for it there. */
		WARN_ON(!q.pi_state);
		pi_mutex = &q.pi_state->pi_mutex;
		ret = rt_mutex_finish_proxy_lock(pi_mutex, to, &rt_waiter);

		spin_lock(q.lock_ptr);
		res = fixup_owner(uaddr2, &q, !ret);
		if (res)
			ret = (res < 0) ? res : 0;
		unqueue_me_pi(&q);
	}

	if (ret == -EFAULT) {
		if (pi_mutex && pi_mutex_owner(pi_mutex) == current)
			futex_rt_mutex_release(pi_mutex);
	} else if (ret == -EINTR) {
		/* The word has changed by now, so a restart would only fail. */
		ret = -EAGAIN;
	}

out_put_keys:
	put_futex_key(&q.key);
out_key2:
	put_futex_key(&key2);
out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret;
}

/* ---- Robust lists ---- */

/* Reads one pointer word of a robust list: the entry and its PI bit. */
int fetch_robust_entry(u32 *entry, u32 head_word, unsigned int *pi)
{
	u32 uentry;
	if (copy_from_user(&uentry, user_ptr<u32>(head_word), sizeof(uentry)))
		return -EFAULT;
	*entry = uentry & ~1u;
	*pi = uentry & 1;
	return 0;
}

} // namespace

/* ---- Entry points ---- */

extern "C" {

long futex_wait_restart(struct restart_block *restart)
{
	u32 uaddr = static_cast<u32>(restart->arg[0]);
	unsigned int flags = static_cast<unsigned int>(restart->arg[2]);
	s64 t = static_cast<s64>(static_cast<u64>(static_cast<u32>(restart->arg[4])) |
				 static_cast<u64>(static_cast<u32>(restart->arg[5])) << 32);
	s64 *tp = (flags & FLAGS_HAS_TIMEOUT) ? &t : nullptr;

	restart->fn = do_no_restart_syscall;
	return futex_wait(uaddr, flags, static_cast<u32>(restart->arg[1]), tp, static_cast<u32>(restart->arg[3]));
}

int handle_futex_death(u32 uaddr, struct task_struct *curr, int pi)
{
	u32 uval, nval, mval;

	/* The word of a robust entry must be aligned like any futex. */
	if (uaddr % sizeof(u32))
		return -1;
retry:
	if (get_futex_value(&uval, uaddr))
		return -1;

	if ((uval & FUTEX_TID_MASK) == static_cast<u32>(futex_tid(curr))) {
		/* Keep the waiters bit: a later locker must still come to the kernel. */
		mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
		if (cmpxchg_futex_value_locked(&nval, uaddr, uval, mval)) {
			if (fault_in_user_writeable(uaddr))
				return -1;
			goto retry;
		}
		if (nval != uval)
			goto retry;
		/* PI waiters are handed the lock by exit_pi_state_list. */
		if (!pi && (uval & FUTEX_WAITERS))
			(void)futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
	}
	return 0;
}

void exit_robust_list(struct task_struct *curr)
{
	const u32 head = static_cast<u32>(curr->robust_list.uaddr());
	unsigned int limit = ROBUST_LIST_LIMIT, pi, pip, next_pi = 0;
	u32 entry, next_entry, pending;
	s32 futex_offset;
	int rc;

	if (!futex_cmpxchg_enabled)
		return;
	if (fetch_robust_entry(&entry, head + offsetof(robust_list_head, list), &pi))
		return;
	if (copy_from_user(&futex_offset, user_ptr<s32>(head + offsetof(robust_list_head, futex_offset)),
			   sizeof(futex_offset)))
		return;
	if (fetch_robust_entry(&pending, head + offsetof(robust_list_head, list_op_pending), &pip))
		return;

	next_entry = 0;
	while (entry != head) {
		/* The next pointer first: the death handling may let another thread free this entry. */
		rc = fetch_robust_entry(&next_entry, entry, &next_pi);
		/* The pending entry is handled last, once. */
		if (entry != pending) {
			if (handle_futex_death(entry + static_cast<u32>(futex_offset), curr, static_cast<int>(pi)))
				return;
		}
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		/* A circular list without the head must end too. */
		if (!--limit)
			break;
		_cond_resched();
	}

	if (pending)
		(void)handle_futex_death(pending + static_cast<u32>(futex_offset), curr, static_cast<int>(pip));
}

void exit_pi_state_list(struct task_struct *curr) __no_thread_safety_because("drops pi_lock to take the bucket lock first")
{
	struct list_head *next, *head = &curr->pi_state_list;

	if (!futex_cmpxchg_enabled)
		return;

	raw_spin_lock_irq(&curr->pi_lock);
	while (!list_empty(head)) {
		next = head->next;
		futex_pi_state *pi_state = list_entry(next, futex_pi_state, list);
		futex_key key = pi_state->key;
		futex_hash_bucket *hb = hash_futex(&key);
		raw_spin_unlock_irq(&curr->pi_lock);

		spin_lock(&hb->lock);
		raw_spin_lock_irq(&curr->pi_lock);
		/* A waiter changed the list while no lock was held: look again. */
		if (head->next != next) {
			raw_spin_unlock_irq(&curr->pi_lock);
			spin_unlock(&hb->lock);
			raw_spin_lock_irq(&curr->pi_lock);
			continue;
		}

		WARN_ON(pi_state->owner != curr);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		pi_state->owner = nullptr;
		raw_spin_unlock_irq(&curr->pi_lock);

		/* The top waiter takes it and finds the owner gone when it fixes the owner. */
		futex_rt_mutex_release(&pi_state->pi_mutex);

		spin_unlock(&hb->lock);
		raw_spin_lock_irq(&curr->pi_lock);
	}
	raw_spin_unlock_irq(&curr->pi_lock);
}

long do_futex(u32 uaddr, int op, u32 val, s64 *timeout, u32 uaddr2, u32 val2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	unsigned int flags = 0;

	if (!(op & FUTEX_PRIVATE_FLAG))
		flags |= FLAGS_SHARED;

	if (op & FUTEX_CLOCK_REALTIME) {
		flags |= FLAGS_CLOCKRT;
		if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI)
			return -ENOSYS;
	}

	switch (cmd) {
	case FUTEX_LOCK_PI:
	case FUTEX_UNLOCK_PI:
	case FUTEX_TRYLOCK_PI:
	case FUTEX_WAIT_REQUEUE_PI:
	case FUTEX_CMP_REQUEUE_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		break;
	}

	switch (cmd) {
	case FUTEX_WAIT:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAIT_BITSET:
		return futex_wait(uaddr, flags, val, timeout, val3);
	case FUTEX_WAKE:
		val3 = FUTEX_BITSET_MATCH_ANY;
		[[fallthrough]];
	case FUTEX_WAKE_BITSET:
		return futex_wake(uaddr, flags, static_cast<int>(val), val3);
	case FUTEX_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), nullptr, false);
	case FUTEX_CMP_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3, false);
	case FUTEX_WAKE_OP:
		return futex_wake_op(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), val3);
	case FUTEX_LOCK_PI:
		return futex_lock_pi(uaddr, flags, timeout, false);
	case FUTEX_UNLOCK_PI:
		return futex_unlock_pi(uaddr, flags);
	case FUTEX_TRYLOCK_PI:
		return futex_lock_pi(uaddr, flags, nullptr, true);
	case FUTEX_WAIT_REQUEUE_PI:
		val3 = FUTEX_BITSET_MATCH_ANY;
		return futex_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
	case FUTEX_CMP_REQUEUE_PI:
		return futex_requeue(uaddr, flags, uaddr2, static_cast<int>(val), static_cast<int>(val2), &val3, true);
	}
	return -ENOSYS;
}

long sys_futex(unsigned long uaddr, unsigned long op, unsigned long val, unsigned long utime, unsigned long uaddr2,
	       unsigned long val3)
{
	int cmd = static_cast<int>(op) & FUTEX_CMD_MASK;
	s64 t, *tp = nullptr;
	u32 val2 = 0;

	if (utime && (cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET ||
		      cmd == FUTEX_WAIT_REQUEUE_PI)) {
		struct {
			s32 tv_sec;
			s32 tv_nsec;
		} ts;
		if (copy_from_user(&ts, user_ptr<>(utime), sizeof(ts)))
			return -EFAULT;
		if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec > 999999999)
			return -EINVAL;
		t = static_cast<s64>(ts.tv_sec) * NSEC_PER_SEC + ts.tv_nsec;
		/* Only the plain wait is relative. */
		if (cmd == FUTEX_WAIT)
			t = ktime_add_safe(ktime_get(), t);
		tp = &t;
	}
	/* These commands carry a count where the others carry the time-out. */
	if (cmd == FUTEX_REQUEUE || cmd == FUTEX_CMP_REQUEUE || cmd == FUTEX_CMP_REQUEUE_PI || cmd == FUTEX_WAKE_OP)
		val2 = static_cast<u32>(utime);

	return do_futex(static_cast<u32>(uaddr), static_cast<int>(op), static_cast<u32>(val), tp,
			static_cast<u32>(uaddr2), val2, static_cast<u32>(val3));
}

long sys_set_robust_list(unsigned long head, unsigned long len)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (unlikely(len != sizeof(struct robust_list_head)))
		return -EINVAL;
	current->robust_list = user_ptr<struct robust_list_head>(head);
	return 0;
}

long sys_get_robust_list(unsigned long pid, unsigned long head_ptr, unsigned long len_ptr)
{
	u32 head;

	if (!futex_cmpxchg_enabled)
		return -ENOSYS;

	rcu_read_lock();
	struct task_struct *p = current;
	if (pid) {
		p = find_task_by_vpid(static_cast<int>(pid));
		if (!p) {
			rcu_read_unlock();
			return -ESRCH;
		}
	}
	get_task_struct(p);
	rcu_read_unlock();

	bool allowed = ptrace_may_access(p, PTRACE_MODE_READ);
	head = static_cast<u32>(p->robust_list.uaddr());
	put_task_struct(p);
	if (!allowed)
		return -EPERM;

	u32 len = sizeof(struct robust_list_head);
	if (copy_to_user(user_ptr<u32>(len_ptr), &len, sizeof(len)))
		return -EFAULT;
	if (copy_to_user(user_ptr<u32>(head_ptr), &head, sizeof(head)))
		return -EFAULT;
	return 0;
}

} // extern "C"

namespace {

/* Probes once whether compare-exchange on user memory exists: it faults on address 0 if it does. */
void futex_detect_cmpxchg()
{
	u32 curval;
	if (cmpxchg_futex_value_locked(&curval, 0, 0, 0) == -EFAULT)
		futex_cmpxchg_enabled = 1;
}

int futex_init()
{
	unsigned int futex_shift;
	unsigned long size = 256UL * cpumask_weight(cpu_possible_mask);
	unsigned long n = 1;
	while (n < size)
		n <<= 1;
	size = n;

	futex_queues = static_cast<futex_hash_bucket *>(
		alloc_large_system_hash("futex", sizeof(futex_hash_bucket), size, 0, size < 256 ? HASH_SMALL : 0,
					&futex_shift, nullptr, size, size));
	futex_hashsize = 1UL << futex_shift;

	futex_detect_cmpxchg();

	for (unsigned long i = 0; i < futex_hashsize; i++) {
		atomic_set(&futex_queues[i].waiters, 0);
		plist_head_init(&futex_queues[i].chain);
		spin_lock_init(&futex_queues[i].lock);
	}
	return 0;
}

} // namespace

device_initcall(futex_init);
