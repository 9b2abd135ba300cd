/*
 * The page cache's index and page locking.  Each file's address_space
 * maps page indexes to pages in a radix tree whose writers hold the tree
 * lock with interrupts off; readers walk it under RCU and take
 * speculative references, re-checking the slot afterwards, so that a page
 * removed or freed under them is never returned.  Evicted pages leave
 * shadow entries behind (mm/workingset.cpp), counted in each node's count
 * word above bit 7; a node with shadows and no pages goes on the
 * shadow-node list, and comes off it when a page is stored in it again.
 *
 * Waits on page bits (the lock, writeback) sleep on the zone's hashed
 * wait table, keyed by (flags word, bit): unrelated waiters of a bucket
 * are not woken.  The waits count as I/O wait.
 *
 * Lock order: page lock, then the tree lock (interrupts off), then the
 * shadow-node list's lock.  Relies on the radix tree, the page allocator,
 * the LRU batches (mm/swap.cpp), workingset detection and the bit waits.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/list_lru.h>
#include <vexor/lockdep.h>
#include <vexor/mm.h>
#include <vexor/mmzone.h>
#include <vexor/pagemap.h>
#include <vexor/pagevec.h>
#include <vexor/printk.h>
#include <vexor/radix-tree.h>
#include <vexor/rcupdate.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/spinlock.h>
#include <vexor/swap.h>
#include <vexor/vmstat.h>
#include <vexor/wait_bit.h>
#include <vexor/writeback.h>

#include <vexor/file.h>
#include <vexor/signal.h>
#include <vexor/uio.h>
#include <asm/cacheflush-page.h>
#include <asm/pgtable.h>

#include "memory_pending.h"
#include "pagecache_pending.h"

namespace {

/*
 * A reference on the page found in slot under RCU; false when the page was
 * freed, or moved or freed and reused before the reference: look again.
 */
bool pin_slot_page(void **slot, struct page *page)
{
	if (!page_cache_get_speculative(page))
		return false;
	if (unlikely(page != radix_tree_deref_slot(slot))) {
		page_cache_release(page);
		return false;
	}
	return true;
}

constexpr loff_t loff_max = static_cast<loff_t>(~0ULL >> 1);

/* The page index of a byte offset; offsets beyond the last index give the last one. */
pgoff_t byte_to_index(loff_t pos)
{
	unsigned long long index = static_cast<unsigned long long>(pos) >> PAGE_CACHE_SHIFT;
	return index > ~0UL ? ~0UL : static_cast<pgoff_t>(index);
}

/* The allocation bits that matter to reclaim: what an insertion's node preload may use. */
constexpr gfp_t gfp_reclaim_mask = 0x13ef0u;

/* Bit 0 of a slot value: the radix tree's retry marker; bit 1: an exceptional entry. */
inline bool radix_tree_exception(const void *entry)
{
	return reinterpret_cast<uintptr_t>(entry) & (RADIX_TREE_INDIRECT_PTR | RADIX_TREE_EXCEPTIONAL_ENTRY);
}

/* The uninterruptible page wait: an I/O sleep. */
int sleep_on_page(struct wait_bit_key *)
{
	io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
	return 0;
}

/* Only a fatal signal ends a killable page wait, with -EINTR. */
int sleep_on_page_killable(struct wait_bit_key *)
{
	if (fatal_signal_pending(current))
		return -EINTR;
	io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
	return 0;
}

int sleep_on_page_killable_timeout(struct wait_bit_key *key)
{
	if (fatal_signal_pending(current))
		return -EINTR;
	unsigned long now = jiffies;
	if (time_after_eq(now, key->timeout))
		return -EAGAIN;
	io_schedule_timeout(static_cast<long>(key->timeout - now));
	return 0;
}

void init_page_wait(struct wait_bit_queue *q, struct page *page, int bit_nr)
{
	q->key.flags = &page->flags;
	q->key.bit_nr = bit_nr;
	q->key.timeout = 0;
	q->wait.flags = 0;
	q->wait.task = current;
	q->wait.func = wake_bit_function;
	INIT_LIST_HEAD(&q->wait.entry);
}

/* Wakes the waiters of (page, bit); the caller made the bit change visible. */
void wake_up_page(struct page *page, int bit)
{
	__wake_up_bit(page_waitqueue(page), &page->flags, bit);
}

int wait_on_page_bit_action(struct page *page, int bit_nr, wait_bit_action_f action, unsigned int mode,
			    unsigned long timeout)
{
	struct wait_bit_queue wait;

	init_page_wait(&wait, page, bit_nr);
	if (timeout)
		wait.key.timeout = jiffies + timeout;
	if (!test_bit(static_cast<unsigned long>(bit_nr), &page->flags))
		return 0;
	return __wait_on_bit(page_waitqueue(page), &wait, action, mode);
}

/*
 * A shadow entry that sat alone in the root slot ends up in slot 0 of the
 * leaf that the tree grows under it, and the tree counts it there as an
 * ordinary item (1), not as a shadow (128).  Put the count right, so that
 * the node's page and shadow counts stay true.  Called with the tree lock
 * held, right after a growth that moved a root shadow down.
 */
void fix_moved_root_shadow(struct address_space *mapping) __requires(mapping->tree_lock)
{
	struct radix_tree_node *node;
	void **slot;

	void *entry = __radix_tree_lookup(&mapping->page_tree, 0, &node, &slot);
	if (node && radix_tree_exceptional_entry(entry)) {
		BUG_ON(workingset_node_pages(node) == 0);
		workingset_node_pages_dec(node);
		workingset_node_shadows_inc(node);
		if (!workingset_node_pages(node) && list_empty(&node->private_list)) {
			node->private_data = mapping;
			list_lru_add(&workingset_shadow_nodes, &node->private_list);
		}
	}
}

int page_cache_tree_insert(struct address_space *mapping, struct page *page, void **shadowp)
	__requires(mapping->tree_lock)
{
	struct radix_tree_node *node;
	void **slot;
	struct radix_tree *tree = &mapping->page_tree;
	bool root_shadow = tree->height == 0 && tree->rnode && radix_tree_exceptional_entry(tree->rnode);

	int error = __radix_tree_create(tree, static_cast<u32>(page->index), &node, &slot);
	if (error)
		return error;
	if (root_shadow && tree->height > 0)
		fix_moved_root_shadow(mapping);

	void *p = *slot;
	if (p) {
		if (!radix_tree_exceptional_entry(p))
			return -EEXIST;
		if (shadowp)
			*shadowp = p;
		mapping->nrshadows--;
		if (node)
			workingset_node_shadows_dec(node);
	}
	radix_tree_replace_slot(slot, page);
	mapping->nrpages++;
	if (node) {
		workingset_node_pages_inc(node);
		/* The list's membership is guarded by the tree lock, so the emptiness test needs no list lock. */
		if (!list_empty(&node->private_list))
			list_lru_del(&workingset_shadow_nodes, &node->private_list);
	}
	return 0;
}

int __add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask,
			       void **shadowp)
{
	BUG_ON(!PageLocked(page));

	int error = radix_tree_maybe_preload(gfp_mask & ~__GFP_HIGHMEM);
	if (error)
		return error;

	page_cache_get(page);
	page->mapping = mapping;
	page->index = offset;

	spin_lock_irq(&mapping->tree_lock);
	error = page_cache_tree_insert(mapping, page, shadowp);
	radix_tree_preload_end();
	if (unlikely(error)) {
		page->mapping = nullptr;
		spin_unlock_irq(&mapping->tree_lock);
		page_cache_release(page);
		return error;
	}
	__inc_zone_page_state(page, NR_FILE_PAGES);
	spin_unlock_irq(&mapping->tree_lock);
	return 0;
}

void page_cache_tree_delete(struct address_space *mapping, struct page *page, void *shadow)
	__requires(mapping->tree_lock)
{
	struct radix_tree_node *node;
	void **slot;

	BUG_ON(!PageLocked(page));
	void *entry = __radix_tree_lookup(&mapping->page_tree, static_cast<u32>(page->index), &node, &slot);
	BUG_ON(entry != page);

	if (shadow) {
		mapping->nrshadows++;
		/*
		 * The shadow count goes up before the page count goes down, so
		 * that a final truncation racing with reclaim never sees both at
		 * 0 while a shadow is in the tree.
		 */
		smp_wmb();
	}
	mapping->nrpages--;

	if (!node) {
		/* The root slot: its tags live in the root's flag word. */
		mapping->page_tree.gfp_mask &= __GFP_BITS_MASK;
		radix_tree_replace_slot(slot, shadow);
		return;
	}

	u32 index = static_cast<u32>(page->index);
	u32 offset = index & RADIX_TREE_MAP_MASK;
	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		if ((node->tags[tag][offset / 32] >> (offset % 32)) & 1)
			(void)radix_tree_tag_clear(&mapping->page_tree, index, tag);

	radix_tree_replace_slot(slot, shadow);
	workingset_node_pages_dec(node);
	if (shadow)
		workingset_node_shadows_inc(node);
	else if (__radix_tree_delete_node(&mapping->page_tree, node))
		return;

	/* A node left with shadows only is reclaimable by the shadow shrinker. */
	if (!workingset_node_pages(node) && list_empty(&node->private_list)) {
		node->private_data = mapping;
		list_lru_add(&workingset_shadow_nodes, &node->private_list);
	}
}

} // namespace

extern "C" {

int mapping_mapped(struct address_space *mapping)
{
	return !RB_EMPTY_ROOT(&mapping->i_mmap);
}

struct waitqueue_head *page_waitqueue(struct page *page)
{
	const struct zone *zone = page_zone(page);
	u32 hash = static_cast<u32>(reinterpret_cast<uintptr_t>(page)) * 0x9e370001u;
	return &zone->wait_table[hash >> (32 - zone->wait_table_bits)];
}

void add_page_wait_queue(struct page *page, struct wait_queue_entry *waiter)
{
	struct waitqueue_head *q = page_waitqueue(page);
	unsigned long flags;

	spin_lock_irqsave(&q->lock, flags);
	__add_wait_queue(q, waiter);
	spin_unlock_irqrestore(&q->lock, flags);
}

void __lock_page(struct page *page)
{
	struct wait_bit_queue wait;

	init_page_wait(&wait, page, PG_locked);
	(void)__wait_on_bit_lock(page_waitqueue(page), &wait, sleep_on_page, TASK_UNINTERRUPTIBLE);
}

int __lock_page_killable(struct page *page)
{
	struct wait_bit_queue wait;

	init_page_wait(&wait, page, PG_locked);
	return __wait_on_bit_lock(page_waitqueue(page), &wait, sleep_on_page_killable, TASK_KILLABLE);
}

int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
	__no_thread_safety_because("a fault holds mm's mmap_sem for reading on entry; dropping it is the contract")
{
	if (flags & FAULT_FLAG_ALLOW_RETRY) {
		/* The caller retries the fault, which takes mmap_sem again. */
		if (flags & FAULT_FLAG_RETRY_NOWAIT)
			return 0;
		up_read(&mm->mmap_sem);
		if (flags & FAULT_FLAG_KILLABLE)
			(void)wait_on_page_bit_killable(page, PG_locked);
		else
			wait_on_page_locked(page);
		return 0;
	}
	if (flags & FAULT_FLAG_KILLABLE) {
		if (__lock_page_killable(page)) {
			up_read(&mm->mmap_sem);
			return 0;
		}
	} else {
		__lock_page(page);
	}
	return 1;
}

void unlock_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	clear_bit_unlock(PG_locked, &page->flags);
	smp_mb__after_atomic();
	wake_up_page(page, PG_locked);
}

void wait_on_page_bit(struct page *page, int bit_nr)
{
	(void)wait_on_page_bit_action(page, bit_nr, sleep_on_page, TASK_UNINTERRUPTIBLE, 0);
}

int wait_on_page_bit_killable(struct page *page, int bit_nr)
{
	return wait_on_page_bit_action(page, bit_nr, sleep_on_page_killable, TASK_KILLABLE, 0);
}

int wait_on_page_bit_killable_timeout(struct page *page, int bit_nr, unsigned long timeout)
{
	/* A zero time-out would mean none at all to the wait: give up at once instead. */
	if (!timeout)
		return test_bit(static_cast<unsigned long>(bit_nr), &page->flags) ? -EAGAIN : 0;
	return wait_on_page_bit_action(page, bit_nr, sleep_on_page_killable_timeout, TASK_KILLABLE, timeout);
}

struct page *wait_on_page_read(struct page *page)
{
	if (!IS_ERR(page)) {
		wait_on_page_locked(page);
		if (!PageUptodate(page)) {
			page_cache_release(page);
			page = ERR_PTR<struct page>(-EIO);
		}
	}
	return page;
}

void end_page_writeback(struct page *page)
{
	if (PageReclaim(page)) {
		ClearPageReclaim(page);
		rotate_reclaimable_page(page);
	}
	if (!test_clear_page_writeback(page))
		BUG();
	smp_mb__after_atomic();
	wake_up_page(page, PG_writeback);
}

void page_endio(struct page *page, int rw, int err)
{
	if (rw == 0) {
		if (!err) {
			/* The data must be visible before the bit that says it is. */
			smp_wmb();
			SetPageUptodate(page);
		} else {
			ClearPageUptodate(page);
			SetPageError(page);
		}
		unlock_page(page);
	} else {
		if (err) {
			SetPageError(page);
			if (page->mapping)
				mapping_set_error(page->mapping, err);
		}
		end_page_writeback(page);
	}
}

int add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask)
{
	return __add_to_page_cache_locked(page, mapping, offset, gfp_mask, nullptr);
}

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask)
{
	void *shadow = nullptr;

	/* Nobody else can see the page yet. */
	__SetPageLocked(page);
	int ret = __add_to_page_cache_locked(page, mapping, offset, gfp_mask, &shadow);
	if (unlikely(ret)) {
		__ClearPageLocked(page);
		return ret;
	}
	if (shadow && workingset_refault(shadow)) {
		SetPageActive(page);
		workingset_activation(page);
	} else {
		ClearPageActive(page);
	}
	lru_cache_add(page);
	return 0;
}

void __delete_from_page_cache(struct page *page, void *shadow)
	__no_thread_safety_because("the callers hold the tree lock through their own mapping pointer")
{
	struct address_space *mapping = page->mapping;

	lockdep_assert_held(&mapping->tree_lock);
	page_cache_tree_delete(mapping, page, shadow);
	/* The index stays: truncation's lookups rely on it. */
	page->mapping = nullptr;

	__dec_zone_page_state(page, NR_FILE_PAGES);
	if (PageSwapBacked(page))
		__dec_zone_page_state(page, NR_SHMEM);
	BUG_ON(page_mapped(page));

	if (WARN_ON_ONCE(PageDirty(page)))
		account_page_cleaned(page, mapping);
}

void delete_from_page_cache(struct page *page)
{
	struct address_space *mapping = page->mapping;

	BUG_ON(!PageLocked(page));
	void (*freepage)(struct page *) = mapping->a_ops->freepage;
	spin_lock_irq(&mapping->tree_lock);
	__delete_from_page_cache(page, nullptr);
	spin_unlock_irq(&mapping->tree_lock);

	if (freepage)
		freepage(page);
	page_cache_release(page);
}

int replace_page_cache_page(struct page *old, struct page *new_page, gfp_t gfp_mask)
{
	BUG_ON(!PageLocked(old));
	BUG_ON(!PageLocked(new_page));
	BUG_ON(new_page->mapping);

	int error = radix_tree_preload(gfp_mask & ~__GFP_HIGHMEM);
	if (error)
		return error;

	struct address_space *mapping = old->mapping;
	void (*freepage)(struct page *) = mapping->a_ops->freepage;
	pgoff_t offset = old->index;

	page_cache_get(new_page);
	new_page->mapping = mapping;
	new_page->index = offset;

	spin_lock_irq(&mapping->tree_lock);
	__delete_from_page_cache(old, nullptr);
	error = page_cache_tree_insert(mapping, new_page, nullptr);
	BUG_ON(error);
	__inc_zone_page_state(new_page, NR_FILE_PAGES);
	if (PageSwapBacked(new_page))
		__inc_zone_page_state(new_page, NR_SHMEM);
	spin_unlock_irq(&mapping->tree_lock);
	radix_tree_preload_end();

	if (freepage)
		freepage(old);
	page_cache_release(old);
	return 0;
}

struct page *find_get_entry(struct address_space *mapping, pgoff_t offset)
{
	struct page *page;

	rcu_read_lock();
repeat:
	page = nullptr;
	void **pagep = radix_tree_lookup_slot(&mapping->page_tree, static_cast<u32>(offset));
	if (pagep) {
		page = static_cast<struct page *>(radix_tree_deref_slot(pagep));
		if (unlikely(!page))
			goto out;
		if (radix_tree_exception(page)) {
			if (radix_tree_deref_retry(page))
				goto repeat;
			/* A shadow or swap entry: returned as it is, without a reference. */
			goto out;
		}
		if (!pin_slot_page(pagep, page))
			goto repeat;
	}
out:
	rcu_read_unlock();
	return page;
}

struct page *find_lock_entry(struct address_space *mapping, pgoff_t offset)
{
	struct page *page;

repeat:
	page = find_get_entry(mapping, offset);
	if (page && !radix_tree_exception(page)) {
		lock_page(page);
		if (unlikely(page->mapping != mapping)) {
			unlock_page(page);
			page_cache_release(page);
			goto repeat;
		}
		BUG_ON(page->index != offset);
	}
	return page;
}

struct page *pagecache_get_page(struct address_space *mapping, pgoff_t offset, unsigned int fgp_flags,
				gfp_t gfp_mask)
{
	struct page *page;

repeat:
	page = find_get_entry(mapping, offset);
	if (radix_tree_exceptional_entry(page))
		page = nullptr;
	if (page) {
		if (fgp_flags & FGP_LOCK) {
			if (fgp_flags & FGP_NOWAIT) {
				if (!trylock_page(page)) {
					page_cache_release(page);
					return nullptr;
				}
			} else {
				lock_page(page);
			}
			/* Truncated meanwhile. */
			if (unlikely(page->mapping != mapping)) {
				unlock_page(page);
				page_cache_release(page);
				goto repeat;
			}
			BUG_ON(page->index != offset);
		}
		if (fgp_flags & FGP_ACCESSED)
			mark_page_accessed(page);
		return page;
	}

	if (!(fgp_flags & FGP_CREAT))
		return nullptr;

	if ((fgp_flags & FGP_WRITE) && mapping_cap_account_dirty(mapping))
		gfp_mask |= __GFP_WRITE;
	if (fgp_flags & FGP_NOFS)
		gfp_mask &= ~__GFP_FS;

	page = __page_cache_alloc(gfp_mask);
	if (!page)
		return nullptr;

	/* A new page is inserted locked: a caller that did not ask for the lock gets it anyway. */
	if (WARN_ON_ONCE(!(fgp_flags & FGP_LOCK)))
		fgp_flags |= FGP_LOCK;
	if (fgp_flags & FGP_ACCESSED)
		__SetPageReferenced(page);

	int err = add_to_page_cache_lru(page, mapping, offset, gfp_mask & gfp_reclaim_mask);
	if (unlikely(err)) {
		page_cache_release(page);
		if (err == -EEXIST)
			goto repeat;
		return nullptr;
	}
	return page;
}

unsigned int find_get_entries(struct address_space *mapping, pgoff_t start, unsigned int nr_entries,
			      struct page **entries, pgoff_t *indices)
{
	void **slot;
	struct radix_tree_cursor iter;
	unsigned int ret = 0;

	if (!nr_entries)
		return 0;

	rcu_read_lock();
restart:
	radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, static_cast<u32>(start)) {
		struct page *page;
	repeat:
		page = static_cast<struct page *>(radix_tree_deref_slot(slot));
		if (unlikely(!page))
			continue;
		if (radix_tree_exception(page)) {
			if (radix_tree_deref_retry(page)) {
				/* Only the entry at index 0 moves in or out of the root: nothing taken yet. */
				WARN_ON(iter.index);
				ret = 0;
				goto restart;
			}
			goto export_entry;
		}
		if (!pin_slot_page(slot, page))
			goto repeat;
	export_entry:
		indices[ret] = iter.index;
		entries[ret] = page;
		if (++ret == nr_entries)
			break;
	}
	rcu_read_unlock();
	return ret;
}

unsigned int find_get_pages(struct address_space *mapping, pgoff_t start, unsigned int nr_pages,
			    struct page **pages)
{
	void **slot;
	struct radix_tree_cursor iter;
	unsigned int ret = 0;

	if (unlikely(!nr_pages))
		return 0;

	rcu_read_lock();
restart:
	radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, static_cast<u32>(start)) {
		struct page *page;
	repeat:
		page = static_cast<struct page *>(radix_tree_deref_slot(slot));
		if (unlikely(!page))
			continue;
		if (radix_tree_exception(page)) {
			if (radix_tree_deref_retry(page)) {
				WARN_ON(iter.index);
				ret = 0;
				goto restart;
			}
			/* Shadow and swap entries are not pages. */
			continue;
		}
		if (!pin_slot_page(slot, page))
			goto repeat;
		pages[ret] = page;
		if (++ret == nr_pages)
			break;
	}
	rcu_read_unlock();
	return ret;
}

unsigned int find_get_pages_contig(struct address_space *mapping, pgoff_t index, unsigned int nr_pages,
				   struct page **pages)
{
	void **slot;
	struct radix_tree_cursor iter;
	unsigned int ret = 0;

	if (unlikely(!nr_pages))
		return 0;

	rcu_read_lock();
restart:
	radix_tree_for_each_contig(slot, &mapping->page_tree, &iter, static_cast<u32>(index)) {
		struct page *page;
	repeat:
		page = static_cast<struct page *>(radix_tree_deref_slot(slot));
		/* A hole ends the run. */
		if (unlikely(!page))
			break;
		if (radix_tree_exception(page)) {
			if (radix_tree_deref_retry(page)) {
				ret = 0;
				goto restart;
			}
			break;
		}
		if (!pin_slot_page(slot, page))
			goto repeat;
		/* Truncated or moved meanwhile: the run ends before it. */
		if (page->mapping == nullptr || page->index != iter.index) {
			page_cache_release(page);
			break;
		}
		pages[ret] = page;
		if (++ret == nr_pages)
			break;
	}
	rcu_read_unlock();
	return ret;
}

unsigned int find_get_pages_tag(struct address_space *mapping, pgoff_t *index, int tag, unsigned int nr_pages,
				struct page **pages)
{
	void **slot;
	struct radix_tree_cursor iter;
	unsigned int ret = 0;

	if (unlikely(!nr_pages))
		return 0;

	rcu_read_lock();
restart:
	radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, static_cast<u32>(*index),
				   static_cast<unsigned int>(tag)) {
		struct page *page;
	repeat:
		page = static_cast<struct page *>(radix_tree_deref_slot(slot));
		if (unlikely(!page))
			continue;
		if (radix_tree_exception(page)) {
			if (radix_tree_deref_retry(page)) {
				ret = 0;
				goto restart;
			}
			/* Tags are read in bulk, so a page may have become a shadow since: skip it. */
			continue;
		}
		if (!pin_slot_page(slot, page))
			goto repeat;
		pages[ret] = page;
		if (++ret == nr_pages)
			break;
	}
	rcu_read_unlock();

	if (ret)
		*index = pages[ret - 1]->index + 1;
	return ret;
}

pgoff_t page_cache_next_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
	for (unsigned long i = 0; i < max_scan; i++) {
		void *entry = radix_tree_lookup(&mapping->page_tree, static_cast<u32>(index));
		if (!entry || radix_tree_exceptional_entry(entry))
			break;
		index++;
		if (index == 0)
			break;
	}
	return index;
}

pgoff_t page_cache_prev_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
	for (unsigned long i = 0; i < max_scan; i++) {
		void *entry = radix_tree_lookup(&mapping->page_tree, static_cast<u32>(index));
		if (!entry || radix_tree_exceptional_entry(entry))
			break;
		index--;
		if (index == ~0UL)
			break;
	}
	return index;
}

int try_to_release_page(struct page *page, gfp_t gfp_mask)
{
	struct address_space *const mapping = page->mapping;

	BUG_ON(!PageLocked(page));
	if (PageWriteback(page))
		return 0;
	if (mapping && mapping->a_ops->releasepage)
		return mapping->a_ops->releasepage(page, gfp_mask);
	return try_to_free_buffers(page);
}

/*
 * Write-out and its waits.  These take no lock of their own: pages are
 * pinned by the batch while they are waited on, and the tag lookup is
 * lock-free.  The mapping's error bits are test-and-cleared, so each
 * recorded error is reported to exactly one caller.
 */
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
	struct writeback_control wbc = {};

	if (!mapping_cap_writeback_dirty(mapping))
		return 0;
	wbc.nr_to_write = 0x7fffffff;
	wbc.range_start = start;
	wbc.range_end = end;
	wbc.sync_mode = static_cast<enum writeback_sync_modes>(sync_mode);
	return do_writepages(mapping, &wbc);
}

int filemap_fdatawrite(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, loff_max, WB_SYNC_ALL);
}

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
	return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_flush(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, loff_max, WB_SYNC_NONE);
}

int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	int ret = 0;

	if (end_byte >= start_byte) {
		pgoff_t index = byte_to_index(start_byte);
		const pgoff_t end = byte_to_index(end_byte);
		struct pagevec pvec;
		unsigned int nr_pages;

		pagevec_init(&pvec, 0);
		while (index <= end &&
		       (nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_WRITEBACK,
						      static_cast<unsigned int>(min(end - index, (pgoff_t)PAGEVEC_SIZE - 1)) + 1)) != 0) {
			for (unsigned int i = 0; i < nr_pages; i++) {
				struct page *page = pvec.pages[i];
				if (page->index > end)
					continue;
				wait_on_page_writeback(page);
				if (test_and_clear_bit(PG_error, &page->flags))
					ret = -EIO;
			}
			pagevec_release(&pvec);
			cond_resched();
			/* The last page was at the top index: nothing lies beyond. */
			if (index == 0)
				break;
		}
	}

	int ret2 = filemap_check_errors(mapping);
	if (!ret)
		ret = ret2;
	return ret;
}

int filemap_fdatawait(struct address_space *mapping)
{
	loff_t i_size = mapping->host ? i_size_read(mapping->host) : 0;

	if (i_size == 0)
		return 0;
	return filemap_fdatawait_range(mapping, 0, i_size - 1);
}

int filemap_write_and_wait(struct address_space *mapping)
{
	int err;

	if (mapping->nrpages) {
		err = filemap_fdatawrite(mapping);
		/*
		 * After an I/O error from the write-out, waiting would only
		 * report it again; any other error still lets the pages that
		 * were started be waited for.
		 */
		if (err != -EIO) {
			int err2 = filemap_fdatawait(mapping);
			if (!err)
				err = err2;
		}
	} else {
		err = filemap_check_errors(mapping);
	}
	return err;
}

int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	int err;

	if (mapping->nrpages) {
		err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
		if (err != -EIO) {
			int err2 = filemap_fdatawait_range(mapping, lstart, lend);
			if (!err)
				err = err2;
		}
	} else {
		err = filemap_check_errors(mapping);
	}
	return err;
}

int filemap_check_errors(struct address_space *mapping)
{
	int ret = 0;

	/* An I/O error recorded with an out-of-space one hides it; both are cleared. */
	if (test_bit(AS_ENOSPC, &mapping->flags) && test_and_clear_bit(AS_ENOSPC, &mapping->flags))
		ret = -ENOSPC;
	if (test_bit(AS_EIO, &mapping->flags) && test_and_clear_bit(AS_EIO, &mapping->flags))
		ret = -EIO;
	return ret;
}

} // extern "C"

/*
 * The generic read and write paths of page-cache files.  Reads take no
 * inode lock: they rely on page locks, the lock-free lookup, and on
 * reading the size only once a page is known up to date, so that a racing
 * truncation either takes the page away (its mapping cleared) or shortens
 * the part that is valid.  Buffered writes are serialised per inode by
 * i_mutex and hold each page's lock only between write_begin and
 * write_end; dirty throttling runs after each page with no page locked.
 */
namespace {

constexpr loff_t max_non_lfs = 0x7fffffff;

/* The file-size limit's slot among the resource limits. */
#ifndef RLIMIT_FSIZE
#define RLIMIT_FSIZE 1
#endif
/* O_SYNC is O_DSYNC plus this bit: metadata is synced too. */
constexpr unsigned int full_sync_bit = O_SYNC & ~O_DSYNC;

/* The access time of a read, unless the opener asked for none. */
void file_accessed(struct file *file)
{
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
}

inline bool mapping_writably_mapped(struct address_space *mapping)
{
	return atomic_read(&mapping->i_mmap_writable) > 0;
}

/*
 * The buffered read loop, from iocb->ki_pos into iter, adding to what an
 * earlier direct part already read (written).
 */
ssize_t do_generic_file_read(struct file *filp, loff_t *ppos, struct iov_iter *iter, ssize_t written)
{
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	struct file_ra_state *ra = &filp->f_ra;
	pgoff_t index = byte_to_index(*ppos);
	pgoff_t prev_index = byte_to_index(ra->prev_pos);
	unsigned int prev_offset = static_cast<unsigned int>(ra->prev_pos & (PAGE_CACHE_SIZE - 1));
	pgoff_t last_index = byte_to_index(*ppos + static_cast<loff_t>(iter->count) + PAGE_CACHE_SIZE - 1);
	unsigned long offset = static_cast<unsigned long>(*ppos & ~PAGE_CACHE_MASK);
	int error = 0;

	for (;;) {
		struct page *page;
		pgoff_t end_index;
		loff_t isize;
		unsigned long nr, ret;

		cond_resched();
find_page:
		page = find_get_page(mapping, index);
		if (!page) {
			page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
			page = find_get_page(mapping, index);
			if (unlikely(!page))
				goto no_cached_page;
		}
		if (PageReadahead(page))
			page_cache_async_readahead(mapping, ra, filp, page, index, last_index - index);
		if (!PageUptodate(page)) {
			if (inode->i_blkbits == PAGE_CACHE_SHIFT || !mapping->a_ops->is_partially_uptodate)
				goto page_not_up_to_date;
			if (!trylock_page(page))
				goto page_not_up_to_date;
			if (!page->mapping)
				goto page_not_up_to_date_locked;
			if (!mapping->a_ops->is_partially_uptodate(page, offset, iter->count))
				goto page_not_up_to_date_locked;
			unlock_page(page);
		}
page_ok:
		/* The size only now: a truncation before this point took the page or shortened it. */
		isize = i_size_read(inode);
		end_index = static_cast<pgoff_t>((static_cast<unsigned long long>(isize) - 1) >> PAGE_CACHE_SHIFT);
		if (unlikely(!isize || index > end_index)) {
			page_cache_release(page);
			goto out;
		}
		nr = PAGE_CACHE_SIZE;
		if (index == end_index) {
			nr = static_cast<unsigned long>(((isize - 1) & ~PAGE_CACHE_MASK) + 1);
			if (nr <= offset) {
				page_cache_release(page);
				goto out;
			}
		}
		nr -= offset;

		/* User mappings may have written through another cache colour. */
		if (mapping_writably_mapped(mapping))
			__flush_dcache_page(page);

		/* Repeated small reads of one page count as one access. */
		if (prev_index != index || offset != prev_offset)
			mark_page_accessed(page);
		prev_index = index;

		ret = copy_page_to_iter(page, offset, nr, iter);
		offset += ret;
		index += offset >> PAGE_CACHE_SHIFT;
		offset &= ~PAGE_CACHE_MASK;
		prev_offset = static_cast<unsigned int>(offset);

		page_cache_release(page);
		written += static_cast<ssize_t>(ret);
		if (!iov_iter_count(iter))
			goto out;
		if (ret < nr) {
			error = -EFAULT;
			goto out;
		}
		continue;

page_not_up_to_date:
		error = lock_page_killable(page);
		if (unlikely(error))
			goto readpage_error;
page_not_up_to_date_locked:
		/* Truncated before we had the lock. */
		if (!page->mapping) {
			unlock_page(page);
			page_cache_release(page);
			continue;
		}
		if (PageUptodate(page)) {
			unlock_page(page);
			goto page_ok;
		}
readpage:
		ClearPageError(page);
		error = mapping->a_ops->readpage(filp, page);
		if (unlikely(error)) {
			if (error == AOP_TRUNCATED_PAGE) {
				page_cache_release(page);
				error = 0;
				goto find_page;
			}
			goto readpage_error;
		}
		if (!PageUptodate(page)) {
			error = lock_page_killable(page);
			if (unlikely(error))
				goto readpage_error;
			if (!PageUptodate(page)) {
				if (page->mapping == nullptr) {
					/* Invalidated meanwhile: look it up again. */
					unlock_page(page);
					page_cache_release(page);
					goto find_page;
				}
				unlock_page(page);
				/* A device that fails reads gets smaller windows. */
				ra->ra_pages /= 4;
				error = -EIO;
				goto readpage_error;
			}
			unlock_page(page);
		}
		goto page_ok;

readpage_error:
		page_cache_release(page);
		goto out;

no_cached_page:
		page = __page_cache_alloc(mapping_gfp_mask(mapping) | __GFP_COLD);
		if (!page) {
			error = -ENOMEM;
			goto out;
		}
		error = add_to_page_cache_lru(page, mapping, index, mapping_gfp_mask(mapping) & GFP_KERNEL);
		if (error) {
			page_cache_release(page);
			if (error == -EEXIST) {
				error = 0;
				goto find_page;
			}
			goto out;
		}
		goto readpage;
	}

out:
	ra->prev_pos = (static_cast<loff_t>(prev_index) << PAGE_CACHE_SHIFT) | prev_offset;
	*ppos = (static_cast<loff_t>(index) << PAGE_CACHE_SHIFT) + static_cast<loff_t>(offset);
	file_accessed(filp);
	return written ? written : error;
}

/* The page of a cached read: looked up or read with filler; an error pointer on failure. */
struct page *do_read_cache_page(struct address_space *mapping, pgoff_t index, int (*filler)(void *, struct page *),
				void *data, gfp_t gfp)
{
	struct page *page;
	int err;
repeat:
	page = find_get_page(mapping, index);
	if (!page) {
		page = __page_cache_alloc(gfp | __GFP_COLD);
		if (!page)
			return static_cast<struct page *>(ERR_PTR(-ENOMEM));
		err = add_to_page_cache_lru(page, mapping, index, gfp);
		if (unlikely(err)) {
			page_cache_release(page);
			if (err == -EEXIST)
				goto repeat;
			return static_cast<struct page *>(ERR_PTR(err));
		}
filler:
		err = filler(data, page);
		if (err < 0) {
			page_cache_release(page);
			return static_cast<struct page *>(ERR_PTR(err));
		}
		page = wait_on_page_read(page);
		if (IS_ERR(page))
			return page;
		goto out;
	}
	if (PageUptodate(page))
		goto out;

	lock_page(page);
	if (!page->mapping) {
		unlock_page(page);
		page_cache_release(page);
		goto repeat;
	}
	if (PageUptodate(page)) {
		unlock_page(page);
		goto out;
	}
	goto filler;
out:
	mark_page_accessed(page);
	return page;
}

int readpage_filler(void *data, struct page *page)
{
	auto *mapping = static_cast<struct address_space *>(data);
	return mapping->a_ops->readpage(nullptr, page);
}

} // namespace

extern "C" {

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct file *file = iocb->ki_filp;
	ssize_t retval = 0;
	loff_t *ppos = &iocb->ki_pos;
	loff_t pos = *ppos;

	if (iocb->ki_flags & IOCB_DIRECT) {
		struct address_space *mapping = file->f_mapping;
		struct inode *inode = mapping->host;
		size_t count = iov_iter_count(iter);
		if (!count)
			return 0;
		loff_t size = i_size_read(inode);
		retval = filemap_write_and_wait_range(mapping, pos, pos + static_cast<loff_t>(count) - 1);
		if (!retval) {
			struct iov_iter data = *iter;
			retval = mapping->a_ops->direct_IO(iocb, &data, pos);
		}
		if (retval > 0) {
			*ppos = pos + retval;
			iov_iter_advance(iter, static_cast<size_t>(retval));
		}
		/* A short direct read before the end of the file goes on through the cache. */
		if (retval < 0 || !iov_iter_count(iter) || *ppos >= size) {
			file_accessed(file);
			return retval;
		}
	}
	return do_generic_file_read(file, ppos, iter, retval);
}

struct page *read_cache_page(struct address_space *mapping, pgoff_t index, int (*filler)(void *, struct page *),
			     void *data)
{
	return do_read_cache_page(mapping, index, filler, data, mapping_gfp_mask(mapping));
}

struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
	return do_read_cache_page(mapping, index, readpage_filler, mapping, gfp);
}

ssize_t generic_write_checks(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	const unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);

	if (!iov_iter_count(from))
		return 0;
	if (iocb->ki_flags & IOCB_APPEND)
		iocb->ki_pos = i_size_read(inode);
	loff_t pos = iocb->ki_pos;

	if (limit != RLIM_INFINITY) {
		if (pos >= static_cast<loff_t>(limit)) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		iov_iter_truncate(from, static_cast<size_t>(static_cast<loff_t>(limit) - pos));
	}

	/* Without large-file support a file ends at 2 GiB - 1. */
	if (unlikely(pos + static_cast<loff_t>(iov_iter_count(from)) > max_non_lfs && !(file->f_flags & O_LARGEFILE))) {
		if (pos >= max_non_lfs)
			return -EFBIG;
		iov_iter_truncate(from, static_cast<size_t>(max_non_lfs - pos));
	}

	const loff_t maxbytes = inode->i_sb->s_maxbytes;
	if (unlikely(pos >= maxbytes))
		return -EFBIG;
	if (static_cast<unsigned long long>(maxbytes - pos) < iov_iter_count(from))
		iov_iter_truncate(from, static_cast<size_t>(maxbytes - pos));
	return static_cast<ssize_t>(iov_iter_count(from));
}

int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			  unsigned int flags, struct page **pagep, void **fsdata)
{
	return mapping->a_ops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
			unsigned int copied, struct page *page, void *fsdata)
{
	return mapping->a_ops->write_end(file, mapping, pos, len, copied, page, fsdata);
}

struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned int flags)
{
	unsigned int fgp_flags = FGP_LOCK | FGP_ACCESSED | FGP_WRITE | FGP_CREAT;
	if (flags & AOP_FLAG_NOFS)
		fgp_flags |= FGP_NOFS;
	struct page *page = pagecache_get_page(mapping, index, fgp_flags, mapping_gfp_mask(mapping));
	if (page)
		wait_for_stable_page(page);
	return page;
}

ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from, loff_t pos)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	size_t write_len = iov_iter_count(from);
	loff_t end = pos + static_cast<loff_t>(write_len) - 1;

	ssize_t written = filemap_write_and_wait_range(mapping, pos, end);
	if (written)
		return written;

	/* Cached pages of the range go first; one that cannot go makes the caller write buffered. */
	if (mapping->nrpages) {
		written = invalidate_inode_pages2_range(mapping, byte_to_index(pos), byte_to_index(end));
		if (written) {
			if (written == -EBUSY)
				return 0;
			return written;
		}
	}

	struct iov_iter data = *from;
	written = mapping->a_ops->direct_IO(iocb, &data, pos);

	/* Readahead or a fault may have brought pages of the range back meanwhile. */
	if (mapping->nrpages)
		(void)invalidate_inode_pages2_range(mapping, byte_to_index(pos), byte_to_index(end));

	if (written > 0) {
		pos += written;
		iov_iter_advance(from, static_cast<size_t>(written));
		if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
			i_size_write(inode, pos);
			__mark_inode_dirty(inode, ISTATE_DIRTY);
		}
		iocb->ki_pos = pos;
	}
	return written;
}

ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos)
{
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *a_ops = mapping->a_ops;
	ssize_t written = 0;
	long status = 0;
	unsigned int flags = 0;

	/* A kernel source cannot fault: the file system may not have to handle a short copy. */
	if (!iter_is_iovec(i))
		flags |= AOP_FLAG_UNINTERRUPTIBLE;

	do {
		struct page *page;
		void *fsdata;
		unsigned long offset = static_cast<unsigned long>(pos & (PAGE_CACHE_SIZE - 1));
		unsigned long bytes = min<unsigned long>(PAGE_CACHE_SIZE - offset, iov_iter_count(i));
		size_t copied;

again:
		/*
		 * Fault the source in before any page is locked: copying from a
		 * mapping of the page being written would otherwise deadlock on
		 * its lock.
		 */
		if (unlikely(iov_iter_fault_in_readable(i, bytes))) {
			status = -EFAULT;
			break;
		}

		status = a_ops->write_begin(file, mapping, pos, static_cast<unsigned int>(bytes), flags, &page,
					    &fsdata);
		if (unlikely(status < 0))
			break;

		if (mapping_writably_mapped(mapping))
			__flush_dcache_page(page);
		copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
		__flush_dcache_page(page);

		status = a_ops->write_end(file, mapping, pos, static_cast<unsigned int>(bytes),
					  static_cast<unsigned int>(copied), page, fsdata);
		if (unlikely(status < 0))
			break;
		copied = static_cast<size_t>(status);

		cond_resched();

		iov_iter_advance(i, copied);
		if (unlikely(copied == 0)) {
			/*
			 * Nothing went in: the source spans a page not faulted in.
			 * Retry one segment at a time, so that a short segment is
			 * not retried for ever as a whole page.
			 */
			bytes = min<unsigned long>(PAGE_CACHE_SIZE - offset, iov_iter_single_seg_count(i));
			goto again;
		}
		pos += static_cast<loff_t>(copied);
		written += static_cast<ssize_t>(copied);

		balance_dirty_pages_ratelimited(mapping);
		if (fatal_signal_pending(current)) {
			status = -EINTR;
			break;
		}
	} while (iov_iter_count(i));

	return written ? written : status;
}

ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	ssize_t written = 0;
	ssize_t err;
	ssize_t status;

	/* Dirty throttling charges this task's writes to the mapping's device. */
	current->backing_dev_info = mapping->host->i_sb ? mapping->host->i_sb->s_bdi : nullptr;
	err = file_remove_privs(file);
	if (err)
		goto out;
	err = file_update_time(file);
	if (err)
		goto out;

	if (iocb->ki_flags & IOCB_DIRECT) {
		loff_t pos = iocb->ki_pos;
		written = generic_file_direct_write(iocb, from, pos);
		if (written < 0 || !iov_iter_count(from))
			goto out;

		/* The rest goes through the cache, and is then written and dropped again. */
		status = generic_perform_write(file, from, pos = iocb->ki_pos);
		if (unlikely(status < 0)) {
			err = status;
			goto out;
		}
		loff_t endbyte = pos + status - 1;
		err = filemap_write_and_wait_range(mapping, pos, endbyte);
		if (err == 0) {
			iocb->ki_pos = endbyte + 1;
			written += status;
			(void)invalidate_mapping_pages(mapping, byte_to_index(pos), byte_to_index(endbyte));
		}
		/* A failed write-out leaves only the direct part counted. */
	} else {
		written = generic_perform_write(file, from, iocb->ki_pos);
		if (likely(written > 0))
			iocb->ki_pos += written;
	}
out:
	current->backing_dev_info = nullptr;
	return written ? written : err;
}

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file->f_mapping->host;
	ssize_t ret;

	mutex_lock(&inode->i_mutex);
	ret = generic_write_checks(iocb, from);
	if (ret > 0)
		ret = __generic_file_write_iter(iocb, from);
	mutex_unlock(&inode->i_mutex);

	const bool sync_inode = (inode->i_sb->s_flags & MS_SYNCHRONOUS) || (inode->i_flags & S_SYNC);
	if (ret > 0 && ((file->f_flags & O_DSYNC) || sync_inode)) {
		/* Data only, unless the opener asked for full synchronous writes. */
		const int datasync = (file->f_flags & full_sync_bit) ? 0 : 1;
		int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1, datasync);
		if (err < 0)
			ret = err;
	}
	return ret;
}

} // extern "C"

/*
 * File mappings: the fault hook that finds or reads the page with the
 * mapping's read-around heuristics, fault-around that maps cached
 * neighbours in the same fault without sleeping, and the write
 * notification that dirties a page before a shared mapping writes it.
 * Faults hold mmap_sem for reading; a page-lock wait may drop it, and
 * then the fault is retried.  The size is checked before the page lock
 * and again under it, because truncation shrinks the size first and
 * removes pages under their lock afterwards.
 */
namespace {

/* Misses beyond hits after which read-around stops: the file is read at random. */
constexpr unsigned int mmap_lotsamiss = 100;

/* The page count of the file, rounded up. */
pgoff_t size_in_pages(struct inode *inode)
{
	loff_t size = i_size_read(inode);
	return static_cast<pgoff_t>((static_cast<unsigned long long>(size) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT);
}

/* A miss: read around the faulting page, or stream on, unless the mapping reads at random. */
void do_sync_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra, struct file *file, pgoff_t offset)
{
	struct address_space *mapping = file->f_mapping;
	if (vma->vm_flags & VM_RAND_READ)
		return;
	if (!ra->ra_pages)
		return;
	if (vma->vm_flags & VM_SEQ_READ) {
		page_cache_sync_readahead(mapping, ra, file, offset, ra->ra_pages);
		return;
	}
	if (ra->mmap_miss < mmap_lotsamiss * 10)
		ra->mmap_miss++;
	if (ra->mmap_miss > mmap_lotsamiss)
		return;
	const unsigned long ra_pages = max_sane_readahead(ra->ra_pages);
	long start = static_cast<long>(offset) - static_cast<long>(ra_pages / 2);
	ra->start = start > 0 ? static_cast<unsigned long>(start) : 0;
	ra->size = static_cast<unsigned int>(ra_pages);
	ra->async_size = static_cast<unsigned int>(ra_pages / 4);
	(void)__do_page_cache_readahead(mapping, file, ra->start, ra->size, ra->async_size);
}

/* A hit: it pays back a miss, and a marked page starts the next window. */
void do_async_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra, struct file *file,
			     struct page *page, pgoff_t offset)
{
	if (vma->vm_flags & VM_RAND_READ)
		return;
	if (ra->mmap_miss > 0)
		ra->mmap_miss--;
	if (PageReadahead(page))
		page_cache_async_readahead(file->f_mapping, ra, file, page, offset, ra->ra_pages);
}

/* Reads the page at offset into the cache: 0 (also when another inserted it) or a negative error. */
int page_cache_read(struct file *file, pgoff_t offset)
{
	struct address_space *mapping = file->f_mapping;
	int ret;
	do {
		struct page *page = __page_cache_alloc(mapping_gfp_mask(mapping) | __GFP_COLD);
		if (!page)
			return -ENOMEM;
		ret = add_to_page_cache_lru(page, mapping, offset, mapping_gfp_mask(mapping) & GFP_KERNEL);
		if (ret == 0)
			ret = mapping->a_ops->readpage(file, page);
		else if (ret == -EEXIST)
			ret = 0;
		page_cache_release(page);
	} while (ret == AOP_TRUNCATED_PAGE);
	return ret;
}

} // namespace

extern "C" {

int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct file_ra_state *ra = &file->f_ra;
	struct inode *inode = mapping->host;
	const pgoff_t offset = vmf->pgoff;
	struct page *page;
	int error;
	int ret = 0;

	if (offset >= size_in_pages(inode))
		return VM_FAULT_SIGBUS;

	page = find_get_page(mapping, offset);
	if (likely(page) && !(vmf->flags & FAULT_FLAG_TRIED)) {
		do_async_mmap_readahead(vma, ra, file, page, offset);
	} else if (!page) {
		do_sync_mmap_readahead(vma, ra, file, offset);
		count_vm_event(PGMAJFAULT);
		ret = VM_FAULT_MAJOR;
retry_find:
		page = find_get_page(mapping, offset);
		if (!page)
			goto no_cached_page;
	}

	if (!lock_page_or_retry(page, vma->vm_mm, vmf->flags)) {
		page_cache_release(page);
		return ret | VM_FAULT_RETRY;
	}

	/* Truncated before we had the lock. */
	if (unlikely(page->mapping != mapping)) {
		unlock_page(page);
		page_cache_release(page);
		goto retry_find;
	}
	BUG_ON(page->index != offset);

	if (unlikely(!PageUptodate(page)))
		goto page_not_uptodate;

	/* Again under the lock: a truncation that shrank the size may not have reached this page yet. */
	if (unlikely(offset >= size_in_pages(inode))) {
		unlock_page(page);
		page_cache_release(page);
		return VM_FAULT_SIGBUS;
	}
	vmf->page = page;
	return ret | VM_FAULT_LOCKED;

no_cached_page:
	error = page_cache_read(file, offset);
	if (error >= 0)
		goto retry_find;
	if (error == -ENOMEM)
		return VM_FAULT_OOM;
	return VM_FAULT_SIGBUS;

page_not_uptodate:
	/* A read of it failed before (or was never started): once more, synchronously. */
	ClearPageError(page);
	error = mapping->a_ops->readpage(file, page);
	if (!error) {
		wait_on_page_locked(page);
		if (!PageUptodate(page))
			error = -EIO;
	}
	page_cache_release(page);
	if (!error || error == AOP_TRUNCATED_PAGE)
		goto retry_find;
	/* A device that fails reads gets smaller windows. */
	ra->ra_pages /= 4;
	return VM_FAULT_SIGBUS;
}

void filemap_map_pages(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct radix_tree_cursor iter;
	void **slot;
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	const unsigned long address = reinterpret_cast<unsigned long>(vmf->virtual_address);

	rcu_read_lock();
	radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, static_cast<u32>(vmf->pgoff)) {
		if (iter.index > vmf->max_pgoff)
			break;
		struct page *page;
repeat:
		page = static_cast<struct page *>(radix_tree_deref_slot(slot));
		if (unlikely(!page))
			goto next;
		if (radix_tree_exception(page)) {
			if (radix_tree_deref_retry(page))
				break;
			goto next;
		}
		if (!pin_slot_page(slot, page))
			goto repeat;

		if (!PageUptodate(page) || PageReadahead(page))
			goto skip;
		if (!trylock_page(page))
			goto skip;
		if (page->mapping != mapping || !PageUptodate(page))
			goto unlock;
		if (page->index >= size_in_pages(mapping->host))
			goto unlock;
		{
			unsigned long *pte = vmf->pte + (page->index - vmf->pgoff);
			if (!pte_none(*pte))
				goto unlock;
			if (file->f_ra.mmap_miss > 0)
				file->f_ra.mmap_miss--;
			do_set_pte(vma, address + (page->index - vmf->pgoff) * PAGE_SIZE, page, pte, false, false);
		}
		/* The entry keeps the reference. */
		unlock_page(page);
		goto next;
unlock:
		unlock_page(page);
skip:
		page_cache_release(page);
next:
		if (iter.index == vmf->max_pgoff)
			break;
	}
	rcu_read_unlock();
}

int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct page *page = vmf->page;
	struct inode *inode = file_inode(vma->vm_file);
	int ret = VM_FAULT_LOCKED;

	sb_start_pagefault(inode->i_sb);
	(void)file_update_time(vma->vm_file);
	lock_page(page);
	if (page->mapping != inode->i_mapping) {
		unlock_page(page);
		ret = VM_FAULT_NOPAGE;
		goto out;
	}
	/*
	 * Dirty before the write happens: a freeze that writes pages back
	 * then sees it, and write-protects it again.
	 */
	(void)set_page_dirty(page);
	wait_for_stable_page(page);
out:
	sb_end_pagefault(inode->i_sb);
	return ret;
}

constinit const struct vm_operations_struct generic_file_vm_ops = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct address_space *mapping = file->f_mapping;
	if (!mapping->a_ops->readpage)
		return -ENOEXEC;
	file_accessed(file);
	vma->vm_ops = &generic_file_vm_ops;
	return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
		return -EINVAL;
	return generic_file_mmap(file, vma);
}

/*
 * The file side of a mapping: its node in the file's interval tree of
 * mappings, and the two counts the file keeps of its mappings (write
 * denial of a deny-write mapping on the inode, shared mappings on the
 * page cache).  Linked and unlinked under the tree's i_mmap_rwsem.
 */
void vma_file_link(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	down_write(&mapping->i_mmap_rwsem);
	if (vma->vm_flags & VM_DENYWRITE)
		atomic_dec(&file_inode(file)->i_writecount);
	if (vma->vm_flags & VM_SHARED)
		atomic_inc(&mapping->i_mmap_writable);
	vma_interval_tree_insert(vma, &mapping->i_mmap);
	up_write(&mapping->i_mmap_rwsem);
}

void vma_file_unlink(struct vm_area_struct *vma)
{
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	down_write(&mapping->i_mmap_rwsem);
	if (vma->vm_flags & VM_DENYWRITE)
		atomic_inc(&file_inode(file)->i_writecount);
	if (vma->vm_flags & VM_SHARED)
		atomic_dec(&mapping->i_mmap_writable);
	vma_interval_tree_remove(vma, &mapping->i_mmap);
	up_write(&mapping->i_mmap_rwsem);
}

void vma_file_get(struct vm_area_struct *vma)
{
	get_file(vma->vm_file);
}

void vma_file_put(struct vm_area_struct *vma)
{
	fput(vma->vm_file);
}

} // extern "C"
