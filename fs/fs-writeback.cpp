/*
 * Inode writeback: which dirty inodes of a backing device are written, in
 * what order and how much at a time.  Inodes enter their context's lists
 * when first dirtied (__mark_inode_dirty), ordered by the time they were
 * dirtied; a pass moves the expired ones to b_io and writes them from its
 * tail, revisiting busy ones through b_more_io.  One worker per context
 * serves queued work items (sync, flush requests) and its own periodic
 * and background passes; queued work pre-empts the open-ended passes.  A
 * data-integrity pass cannot be kept running by a file dirtied during it:
 * the to-write tags fix its page set and the inode's dirtied time moves
 * to now.
 */
#include <vexor/backing-dev.h>
#include <vexor/bug.h>
#include <vexor/dcache.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/kthread.h>
#include <vexor/pagemap.h>
#include <vexor/printk.h>
#include <vexor/rculist.h>
#include <vexor/rcupdate.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <vexor/sysctl.h>
#include <vexor/vmstat.h>
#include <vexor/wait_bit.h>
#include <vexor/workqueue.h>
#include <vexor/writeback.h>


namespace {

constexpr long MIN_WRITEBACK_PAGES = 1024;
constexpr loff_t LLONG_MAX_OFF = 0x7fffffffffffffffLL;

struct wb_completion {
	atomic_t cnt;	/* 1 for the waiter itself */
};

/* One queued request.  Callers that wait keep it on their stack. */
struct writeback_work {
	long nr_pages;
	struct super_block *sb;
	unsigned long *older_than_this;
	enum writeback_sync_modes sync_mode;
	unsigned int tagged_writepages : 1;
	unsigned int for_kupdate : 1;
	unsigned int range_cyclic : 1;
	unsigned int for_background : 1;
	unsigned int for_sync : 1;
	unsigned int auto_free : 1;
	enum wb_reason reason;
	struct list_head list;
	struct wb_completion *done;
};

struct inode *wb_inode(struct list_head *head) { return list_entry(head, struct inode, i_io_list); }

bool inode_unhashed(struct inode *inode) { return hlist_unhashed(&inode->i_hash); }

/*
 * The state word read without the inode's lock: a hint only, for the
 * fast exits whose decision is made again under the lock (or, for the
 * under-sync bit, a bit that only its one holder changes).
 */
unsigned long inode_state_unlocked(struct inode *inode)
	__no_thread_safety_because("a hint re-checked under the lock or a bit owned by the caller")
{
	return __atomic_load_n(&inode->i_state, __ATOMIC_RELAXED);
}

/* Whether the inode is a block-device inode (of the internal block-device file system). */
bool sb_is_blkdev_sb(struct super_block *sb) { return sb && sb->s_type && sb->s_type->name && !strcmp(sb->s_type->name, "bdev"); }

/* Called with the list lock held.  Returns whether the context became populated. */
bool wb_io_lists_populated(struct bdi_writeback *wb) __requires(wb->list_lock)
{
	if (wb_has_dirty_io(wb))
		return false;
	set_bit(WB_has_dirty_io, &wb->state);
	WARN_ON_ONCE(!wb->avg_write_bandwidth);
	atomic_add(static_cast<int>(wb->avg_write_bandwidth), &wb->bdi->tot_write_bandwidth);
	return true;
}

void wb_io_lists_depopulated(struct bdi_writeback *wb) __requires(wb->list_lock)
{
	if (wb_has_dirty_io(wb) && list_empty(&wb->b_dirty) && list_empty(&wb->b_io) && list_empty(&wb->b_more_io)) {
		clear_bit(WB_has_dirty_io, &wb->state);
		WARN_ON_ONCE(atomic_sub_return(static_cast<int>(wb->avg_write_bandwidth), &wb->bdi->tot_write_bandwidth) <
			     0);
	}
}

/* Called with the list lock held: moves the inode and keeps has-dirty-I/O right. */
bool inode_io_list_move_locked(struct inode *inode, struct bdi_writeback *wb, struct list_head *head) __requires(wb->list_lock)
{
	list_move(&inode->i_io_list, head);
	if (head != &wb->b_dirty_time)
		return wb_io_lists_populated(wb);
	wb_io_lists_depopulated(wb);
	return false;
}

void inode_io_list_del_locked(struct inode *inode, struct bdi_writeback *wb) __requires(wb->list_lock)
{
	list_del_init(&inode->i_io_list);
	wb_io_lists_depopulated(wb);
}

void wb_wakeup(struct bdi_writeback *wb)
{
	spin_lock_bh(&wb->work_lock);
	if (test_bit(WB_registered, &wb->state))
		(void)mod_delayed_work(bdi_wq, &wb->dwork, 0);
	spin_unlock_bh(&wb->work_lock);
}

void wb_queue_work(struct bdi_writeback *wb, struct writeback_work *work)
{
	spin_lock_bh(&wb->work_lock);
	if (!test_bit(WB_registered, &wb->state)) {
		/* Dropped: the waiter's count is not raised, so it does not block. */
		spin_unlock_bh(&wb->work_lock);
		return;
	}
	if (work->done)
		atomic_inc(&work->done->cnt);
	list_add_tail(&work->list, &wb->work_list);
	(void)mod_delayed_work(bdi_wq, &wb->dwork, 0);
	spin_unlock_bh(&wb->work_lock);
}

void wb_wait_for_completion(struct backing_dev_info *bdi, struct wb_completion *done)
{
	atomic_dec(&done->cnt);	/* the waiter's own */
	wait_event(bdi->wb_waitq, !atomic_read(&done->cnt));
}

/* Called with the list lock held. */
void redirty_tail(struct inode *inode, struct bdi_writeback *wb) __requires(wb->list_lock)
{
	if (!list_empty(&wb->b_dirty)) {
		struct inode *tail = wb_inode(wb->b_dirty.next);
		if (time_before(inode->dirtied_when, tail->dirtied_when))
			inode->dirtied_when = jiffies;
	}
	(void)inode_io_list_move_locked(inode, wb, &wb->b_dirty);
}

void requeue_io(struct inode *inode, struct bdi_writeback *wb) __requires(wb->list_lock)
{
	(void)inode_io_list_move_locked(inode, wb, &wb->b_more_io);
}

void inode_sync_complete(struct inode *inode) __requires(inode->i_lock)
{
	inode->i_state &= ~ISTATE_SYNC;
	if (!(inode->i_state & ISTATE_FREEING))
		inode_add_lru_locked(inode);
	smp_mb();
	wake_up_bit(&inode->i_state, __ISTATE_SYNC);
}

/* A time after now only comes from a wrapped tick counter: count it as old. */
bool inode_dirtied_after(struct inode *inode, unsigned long t)
{
	bool ret = time_after(inode->dirtied_when, t);
	ret = ret && time_before_eq(inode->dirtied_when, jiffies);
	return ret;
}

constexpr int EXPIRE_DIRTY_ATIME = 0x0001;

/* Called with the list lock held.  Moves expired inodes from delaying_queue to dispatch_queue. */
int move_expired_inodes(struct list_head *delaying_queue, struct list_head *dispatch_queue, int flags,
			struct writeback_work *work)
{
	unsigned long *older_than_this = nullptr;
	unsigned long expire_time;
	LIST_HEAD(tmp);
	struct super_block *sb = nullptr;
	bool do_sb_sort = false;
	int moved = 0;

	if ((flags & EXPIRE_DIRTY_ATIME) == 0) {
		older_than_this = work->older_than_this;
	} else if (!work->for_sync) {
		expire_time = jiffies - static_cast<unsigned long>(dirtytime_expire_interval) * HZ;
		older_than_this = &expire_time;
	}
	while (!list_empty(delaying_queue)) {
		struct inode *inode = wb_inode(delaying_queue->prev);
		if (older_than_this && inode_dirtied_after(inode, *older_than_this))
			break;
		list_move(&inode->i_io_list, &tmp);
		moved++;
		if (flags & EXPIRE_DIRTY_ATIME) {
			spin_lock(&inode->i_lock);
			inode->i_state |= ISTATE_DIRTY_TIME_EXPIRED;
			spin_unlock(&inode->i_lock);
		}
		if (sb_is_blkdev_sb(inode->i_sb))
			continue;
		if (sb && sb != inode->i_sb)
			do_sb_sort = true;
		sb = inode->i_sb;
	}

	if (!do_sb_sort) {
		list_splice(&tmp, dispatch_queue);
		return moved;
	}
	/* Keep the inodes of each super block together, so that s_umount is taken once per group. */
	while (!list_empty(&tmp)) {
		sb = wb_inode(tmp.prev)->i_sb;
		struct list_head *pos, *n;
		for (pos = tmp.prev, n = pos->prev; pos != &tmp; pos = n, n = pos->prev) {
			struct inode *inode = wb_inode(pos);
			if (inode->i_sb == sb)
				list_move(&inode->i_io_list, dispatch_queue);
		}
	}
	return moved;
}

/* Called with the list lock held, when b_io is empty. */
void queue_io(struct bdi_writeback *wb, struct writeback_work *work) __requires(wb->list_lock)
{
	list_splice_init(&wb->b_more_io, &wb->b_io);
	int moved = move_expired_inodes(&wb->b_dirty, &wb->b_io, 0, work);
	moved += move_expired_inodes(&wb->b_dirty_time, &wb->b_io, EXPIRE_DIRTY_ATIME, work);
	if (moved)
		(void)wb_io_lists_populated(wb);
}

int write_inode(struct inode *inode, struct writeback_control *wbc)
{
	const struct super_operations *op = inode->i_sb ? inode->i_sb->s_op : nullptr;
	if (op && op->write_inode && !is_bad_inode(inode))
		return op->write_inode(inode, wbc);
	return 0;
}

/*
 * Sleeps once on the under-sync bit.  Called with the inode's lock held;
 * returns with it released.
 */
void inode_sleep_on_writeback(struct inode *inode) __releases(inode->i_lock)
{
	struct waitqueue_head *wqh = bit_waitqueue(&inode->i_state, __ISTATE_SYNC);
	struct wait_bit_queue q;
	q.key.flags = &inode->i_state;
	q.key.bit_nr = __ISTATE_SYNC;
	q.key.timeout = 0;
	q.wait.flags = 0;
	q.wait.task = get_current();
	q.wait.func = wake_bit_function;
	INIT_LIST_HEAD(&q.wait.entry);
	prepare_to_wait(wqh, &q.wait, TASK_UNINTERRUPTIBLE);
	bool sleep = inode->i_state & ISTATE_SYNC;
	spin_unlock(&inode->i_lock);
	if (sleep)
		schedule();
	finish_wait(wqh, &q.wait);
}

/* Called with the inode's lock held; returns with it held. */
void __inode_wait_for_writeback(struct inode *inode) __requires(inode->i_lock)
{
	while (inode->i_state & ISTATE_SYNC) {
		inode_sleep_on_writeback(inode);
		spin_lock(&inode->i_lock);
	}
}

/* Called with the list lock and the inode's lock held: places the inode by its state after writing. */
void requeue_inode(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc)
	__requires(wb->list_lock, inode->i_lock)
{
	if (inode->i_state & ISTATE_FREEING)
		return;

	/* The same sync must not pick the inode again. */
	if ((inode->i_state & ISTATE_DIRTY) && (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
		inode->dirtied_when = jiffies;

	if (wbc->pages_skipped) {
		redirty_tail(inode, wb);
		return;
	}
	if (mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY)) {
		if (wbc->nr_to_write <= 0)
			requeue_io(inode, wb);	/* its slice was used up */
		else
			redirty_tail(inode, wb);	/* blocked otherwise: wait a full expiry period */
	} else if (inode->i_state & ISTATE_DIRTY) {
		redirty_tail(inode, wb);
	} else if (inode->i_state & ISTATE_DIRTY_TIME) {
		inode->dirtied_when = jiffies;
		(void)inode_io_list_move_locked(inode, wb, &wb->b_dirty_time);
	} else {
		inode_io_list_del_locked(inode, wb);
	}
}

/* Writes the inode's pages and then its metadata; the under-sync bit is set.  The first error wins. */
int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
	struct address_space *mapping = inode->i_mapping;

	WARN_ON(!(inode_state_unlocked(inode) & ISTATE_SYNC));

	int ret = do_writepages(mapping, wbc);

	/* Data must be on storage before the metadata that points at it; sync waits on its own. */
	if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
		int err = filemap_fdatawait(mapping);
		if (ret == 0)
			ret = err;
	}

	spin_lock(&inode->i_lock);
	unsigned long dirty = inode->i_state & ISTATE_DIRTY;
	if (inode->i_state & ISTATE_DIRTY_TIME) {
		if ((dirty & ISTATE_DIRTY_INODE) || (inode->i_state & ISTATE_DIRTY_TIME_EXPIRED) ||
		    time_after(jiffies, inode->dirtied_time_when + static_cast<unsigned long>(dirtytime_expire_interval) * HZ)) {
			dirty |= ISTATE_DIRTY_TIME | ISTATE_DIRTY_TIME_EXPIRED;
		}
	} else {
		inode->i_state &= ~ISTATE_DIRTY_TIME_EXPIRED;
	}
	inode->i_state &= ~dirty;

	/* Pairs with the barrier of __mark_inode_dirty: either it sees the bits cleared or we see the tag. */
	smp_mb();
	if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
		inode->i_state |= ISTATE_DIRTY_PAGES;
	spin_unlock(&inode->i_lock);

	if (dirty & ISTATE_DIRTY_TIME)
		__mark_inode_dirty(inode, ISTATE_DIRTY_SYNC);
	if (dirty & ~ISTATE_DIRTY_PAGES) {
		int err = write_inode(inode, wbc);
		if (ret == 0)
			ret = err;
	}
	return ret;
}

int writeback_single_inode(struct inode *inode, struct bdi_writeback *wb, struct writeback_control *wbc)
{
	int ret = 0;

	spin_lock(&inode->i_lock);
	if (!atomic_read(&inode->i_count))
		WARN_ON(!(inode->i_state & (ISTATE_WILL_FREE | ISTATE_FREEING)));
	else
		WARN_ON(inode->i_state & ISTATE_WILL_FREE);

	if (inode->i_state & ISTATE_SYNC) {
		if (wbc->sync_mode != WB_SYNC_ALL)
			goto out;
		__inode_wait_for_writeback(inode);
	}
	WARN_ON(inode->i_state & ISTATE_SYNC);

	if (!(inode->i_state & ISTATE_DIRTY_ALL) &&
	    (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_WRITEBACK)))
		goto out;
	inode->i_state |= ISTATE_SYNC;
	spin_unlock(&inode->i_lock);

	ret = __writeback_single_inode(inode, wbc);

	spin_lock(&wb->list_lock);
	spin_lock(&inode->i_lock);
	/* Still dirty: it stays where it is, so that a concurrent sync does not skip it. */
	if (!(inode->i_state & ISTATE_DIRTY_ALL))
		inode_io_list_del_locked(inode, wb);
	spin_unlock(&wb->list_lock);
	inode_sync_complete(inode);
out:
	spin_unlock(&inode->i_lock);
	return ret;
}

long writeback_chunk_size(struct bdi_writeback *wb, struct writeback_work *work)
{
	if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages)
		return 0x7fffffffL;
	long pages = static_cast<long>(wb->avg_write_bandwidth / 2);
	long limit = static_cast<long>(global_wb_domain.dirty_limit / 8);
	if (pages > limit)
		pages = limit;
	if (pages > work->nr_pages)
		pages = work->nr_pages;
	return (pages + MIN_WRITEBACK_PAGES) & ~(MIN_WRITEBACK_PAGES - 1);
}

/* Called with the list lock held; may drop and retake it.  Returns pages written plus inodes cleaned. */
long writeback_sb_inodes(struct super_block *sb, struct bdi_writeback *wb, struct writeback_work *work) __requires(wb->list_lock)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = work->sync_mode;
	wbc.tagged_writepages = work->tagged_writepages;
	wbc.for_periodic = work->for_kupdate;
	wbc.for_background = work->for_background;
	wbc.for_sync = work->for_sync;
	wbc.range_cyclic = work->range_cyclic;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX_OFF;
	const unsigned long start_time = jiffies;
	long wrote = 0;

	while (!list_empty(&wb->b_io)) {
		struct inode *inode = wb_inode(wb->b_io.prev);

		if (inode->i_sb != sb) {
			if (work->sb) {
				/* Not ours: leave it for a later pass. */
				redirty_tail(inode, wb);
				continue;
			}
			/* The caller moves on to the next super block. */
			break;
		}

		spin_lock(&inode->i_lock);
		if (inode->i_state & (ISTATE_NEW | ISTATE_FREEING | ISTATE_WILL_FREE)) {
			spin_unlock(&inode->i_lock);
			redirty_tail(inode, wb);
			continue;
		}
		if ((inode->i_state & ISTATE_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
			/* No waiting for a busy inode in a non-integrity pass. */
			spin_unlock(&inode->i_lock);
			requeue_io(inode, wb);
			continue;
		}
		spin_unlock(&wb->list_lock);

		if (inode->i_state & ISTATE_SYNC) {
			/* Data integrity: wait once, then look at the inode again. */
			inode_sleep_on_writeback(inode);
			spin_lock(&wb->list_lock);
			continue;
		}
		inode->i_state |= ISTATE_SYNC;
		spin_unlock(&inode->i_lock);

		long write_chunk = writeback_chunk_size(wb, work);
		wbc.nr_to_write = write_chunk;
		wbc.pages_skipped = 0;

		(void)__writeback_single_inode(inode, &wbc);

		long written = write_chunk - wbc.nr_to_write;
		work->nr_pages -= written;
		wrote += written;

		spin_lock(&wb->list_lock);
		spin_lock(&inode->i_lock);
		if (!(inode->i_state & ISTATE_DIRTY_ALL))
			wrote++;
		requeue_inode(inode, wb, &wbc);
		inode_sync_complete(inode);
		spin_unlock(&inode->i_lock);
		/* Yield the list lock after each inode. */
		spin_unlock(&wb->list_lock);
		cond_resched();
		spin_lock(&wb->list_lock);

		if (wrote) {
			if (time_is_before_jiffies(start_time + HZ / 10UL))
				break;
			if (work->nr_pages <= 0)
				break;
		}
	}
	return wrote;
}

/* Called with the list lock held. */
long __writeback_inodes_wb(struct bdi_writeback *wb, struct writeback_work *work) __requires(wb->list_lock)
{
	const unsigned long start_time = jiffies;
	long wrote = 0;

	while (!list_empty(&wb->b_io)) {
		struct inode *inode = wb_inode(wb->b_io.prev);
		struct super_block *sb = inode->i_sb;

		if (!trylock_super(sb)) {
			/* Being unmounted or remounted: try again later. */
			redirty_tail(inode, wb);
			continue;
		}
		wrote += writeback_sb_inodes(sb, wb, work);
		up_read(&sb->s_umount);

		if (wrote) {
			if (time_is_before_jiffies(start_time + HZ / 10UL))
				break;
			if (work->nr_pages <= 0)
				break;
		}
	}
	return wrote;
}

long writeback_inodes_wb(struct bdi_writeback *wb, long nr_pages, enum wb_reason reason)
{
	struct writeback_work work = {};
	work.nr_pages = nr_pages;
	work.sync_mode = WB_SYNC_NONE;
	work.range_cyclic = 1;
	work.reason = reason;

	spin_lock(&wb->list_lock);
	if (list_empty(&wb->b_io))
		queue_io(wb, &work);
	(void)__writeback_inodes_wb(wb, &work);
	spin_unlock(&wb->list_lock);
	return nr_pages - work.nr_pages;
}

long wb_writeback(struct bdi_writeback *wb, struct writeback_work *work)
{
	unsigned long wb_start = jiffies;
	long nr_pages = work->nr_pages;
	unsigned long oldest_jif = jiffies;
	long progress;

	work->older_than_this = &oldest_jif;

	spin_lock(&wb->list_lock);
	for (;;) {
		if (work->nr_pages <= 0)
			break;
		/* Explicit work goes first; the open-ended passes restart after it. */
		if ((work->for_background || work->for_kupdate) && !list_empty(&wb->work_list))
			break;
		if (work->for_background && !wb_over_bg_thresh(wb))
			break;

		if (work->for_kupdate) {
			oldest_jif = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
		} else if (work->for_background) {
			oldest_jif = jiffies;
		}

		if (list_empty(&wb->b_io))
			queue_io(wb, work);
		if (work->sb)
			progress = writeback_sb_inodes(work->sb, wb, work);
		else
			progress = __writeback_inodes_wb(wb, work);

		wb_update_bandwidth(wb, wb_start);

		if (progress)
			continue;
		if (list_empty(&wb->b_more_io))
			break;
		/* Nothing could be written, but inodes are in flight: wait for one. */
		struct inode *inode = wb_inode(wb->b_more_io.prev);
		spin_lock(&inode->i_lock);
		spin_unlock(&wb->list_lock);
		if (inode->i_state & ISTATE_SYNC)
			inode_sleep_on_writeback(inode);
		else
			spin_unlock(&inode->i_lock);
		spin_lock(&wb->list_lock);
	}
	spin_unlock(&wb->list_lock);
	return nr_pages - work->nr_pages;
}

struct writeback_work *get_next_work_item(struct bdi_writeback *wb)
{
	struct writeback_work *work = nullptr;
	spin_lock_bh(&wb->work_lock);
	if (!list_empty(&wb->work_list)) {
		work = list_entry(wb->work_list.next, struct writeback_work, list);
		list_del_init(&work->list);
	}
	spin_unlock_bh(&wb->work_lock);
	return work;
}

long wb_check_background_flush(struct bdi_writeback *wb)
{
	if (wb_over_bg_thresh(wb)) {
		struct writeback_work work = {};
		work.nr_pages = 0x7fffffffL;
		work.sync_mode = WB_SYNC_NONE;
		work.for_background = 1;
		work.range_cyclic = 1;
		work.reason = WB_REASON_BACKGROUND;
		return wb_writeback(wb, &work);
	}
	return 0;
}

long wb_check_old_data_flush(struct bdi_writeback *wb)
{
	if (!dirty_writeback_interval)
		return 0;
	unsigned long expired = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
	if (time_before(jiffies, expired))
		return 0;
	wb->last_old_flush = jiffies;
	long nr_pages = static_cast<long>(get_nr_dirty_pages());
	if (nr_pages) {
		struct writeback_work work = {};
		work.nr_pages = nr_pages;
		work.sync_mode = WB_SYNC_NONE;
		work.for_kupdate = 1;
		work.range_cyclic = 1;
		work.reason = WB_REASON_PERIODIC;
		return wb_writeback(wb, &work);
	}
	return 0;
}

long wb_do_writeback(struct bdi_writeback *wb)
{
	struct writeback_work *work;
	long wrote = 0;

	set_bit(WB_writeback_running, &wb->state);
	while ((work = get_next_work_item(wb)) != nullptr) {
		struct wb_completion *done = work->done;
		wrote += wb_writeback(wb, work);
		if (work->auto_free)
			kfree(work);
		if (done && atomic_dec_and_test(&done->cnt))
			wake_up_all(&wb->bdi->wb_waitq);
	}
	wrote += wb_check_old_data_flush(wb);
	wrote += wb_check_background_flush(wb);
	clear_bit(WB_writeback_running, &wb->state);
	return wrote;
}

void bdi_split_work_and_wait(struct super_block *sb, struct writeback_work *base_work)
{
	struct backing_dev_info *bdi = sb->s_bdi;
	struct wb_completion done = { .cnt = ATOMIC_INIT(1) };
	base_work->auto_free = 0;
	base_work->done = &done;
	wb_queue_work(&bdi->wb, base_work);
	wb_wait_for_completion(bdi, &done);
}

void __writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason, bool skip_if_busy)
{
	struct backing_dev_info *bdi = sb->s_bdi;
	if (!bdi || bdi == &noop_backing_dev_info || !bdi_has_dirty_io(bdi))
		return;
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	if (skip_if_busy && test_bit(WB_writeback_running, &bdi->wb.state))
		return;
	struct writeback_work work = {};
	work.sb = sb;
	work.sync_mode = WB_SYNC_NONE;
	work.tagged_writepages = 1;
	work.nr_pages = static_cast<long>(nr);
	work.reason = reason;
	bdi_split_work_and_wait(sb, &work);
}

} // namespace

extern "C" {

void wb_workfn(struct work_item *work)
{
	struct bdi_writeback *wb = container_of(to_delayed_work(work), struct bdi_writeback, dwork);

	set_worker_desc("flush-%s", wb->bdi->name ? wb->bdi->name : "?");
	struct task_struct *tsk = current;
	const unsigned int old_flags = tsk->flags;
	tsk->flags |= PF_SWAPWRITE;

	if (likely(!current_is_workqueue_rescuer() || !test_bit(WB_registered, &wb->state))) {
		do {
			(void)wb_do_writeback(wb);
		} while (!list_empty(&wb->work_list));
	} else {
		/* On the rescuer: one limited pass only. */
		(void)writeback_inodes_wb(wb, 1024, WB_REASON_FORKER_THREAD);
	}

	if (!list_empty(&wb->work_list))
		(void)mod_delayed_work(bdi_wq, &wb->dwork, 0);
	else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
		wb_wakeup_delayed(wb);

	if (!(old_flags & PF_SWAPWRITE))
		tsk->flags &= ~PF_SWAPWRITE;
}

void wb_start_writeback(struct bdi_writeback *wb, long nr_pages, bool range_cyclic, enum wb_reason reason)
{
	if (!wb_has_dirty_io(wb))
		return;
	auto *work = static_cast<struct writeback_work *>(kzalloc(sizeof(struct writeback_work), GFP_ATOMIC));
	if (!work) {
		/* At least write old data. */
		wb_wakeup(wb);
		return;
	}
	work->sync_mode = WB_SYNC_NONE;
	work->nr_pages = nr_pages;
	work->range_cyclic = range_cyclic;
	work->reason = reason;
	work->auto_free = 1;
	wb_queue_work(wb, work);
}

void wb_start_background_writeback(struct bdi_writeback *wb) { wb_wakeup(wb); }

unsigned long get_nr_dirty_pages(void)
{
	long dirty = static_cast<long>(global_page_state(NR_FILE_DIRTY));
	long unstable = static_cast<long>(global_page_state(NR_UNSTABLE_NFS));
	return static_cast<unsigned long>(dirty < 0 ? 0 : dirty) + static_cast<unsigned long>(unstable < 0 ? 0 : unstable) +
	       get_nr_dirty_inodes();
}

void wakeup_flusher_threads(long nr_pages, enum wb_reason reason)
{
	if (!nr_pages)
		nr_pages = static_cast<long>(get_nr_dirty_pages());
	struct backing_dev_info *bdi;
	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
		if (!bdi_has_dirty_io(bdi))
			continue;
		wb_start_writeback(&bdi->wb, nr_pages, false, reason);
	}
	rcu_read_unlock();
}

void __mark_inode_dirty(struct inode *inode, int flags)
{
	struct super_block *sb = inode->i_sb;
	unsigned long uflags = static_cast<unsigned long>(flags);

	if (uflags & (ISTATE_DIRTY_INODE | ISTATE_DIRTY_TIME)) {
		if (sb && sb->s_op && sb->s_op->dirty_inode)
			sb->s_op->dirty_inode(inode, flags);
	}
	if (uflags & ISTATE_DIRTY_INODE)
		uflags &= ~ISTATE_DIRTY_TIME;
	const bool dirtytime = uflags & ISTATE_DIRTY_TIME;

	/* Pairs with the barrier of __writeback_single_inode. */
	smp_mb();
	const unsigned long seen = inode_state_unlocked(inode);
	if (((seen & uflags) == uflags) || (dirtytime && (seen & ISTATE_DIRTY_INODE)))
		return;

	if (unlikely(block_dump) && !(inode->i_ino == 0 && sb && !strcmp(sb->s_id, "bdev"))) {
		struct dentry *dentry = d_find_alias(inode);
		if (dentry) {
			spin_lock(&dentry->d_lockref.lock);
			printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, current->pid,
			       inode->i_ino, reinterpret_cast<const char *>(dentry->d_name.name), sb ? sb->s_id : "?");
			spin_unlock(&dentry->d_lockref.lock);
			dput(dentry);
		} else {
			printk(KERN_DEBUG "%s(%d): dirtied inode %lu (?) on %s\n", current->comm, current->pid,
			       inode->i_ino, sb ? sb->s_id : "?");
		}
	}

	spin_lock(&inode->i_lock);
	if (dirtytime && (inode->i_state & ISTATE_DIRTY_INODE))
		goto out_unlock_inode;
	if ((inode->i_state & uflags) != uflags) {
		const bool was_dirty = inode->i_state & ISTATE_DIRTY;

		if (uflags & ISTATE_DIRTY_INODE)
			inode->i_state &= ~ISTATE_DIRTY_TIME;
		inode->i_state |= uflags;

		/* The writer will place it by its final state. */
		if (inode->i_state & ISTATE_SYNC)
			goto out_unlock_inode;
		if (!S_ISBLK(inode->i_mode) && inode_unhashed(inode))
			goto out_unlock_inode;
		if (inode->i_state & ISTATE_FREEING)
			goto out_unlock_inode;

		/* Already dirty: it keeps its place, which keeps the lists in dirtied-time order. */
		if (!was_dirty) {
			struct backing_dev_info *bdi = inode_to_bdi(inode);
			struct bdi_writeback *wb = &bdi->wb;
			spin_unlock(&inode->i_lock);
			spin_lock(&wb->list_lock);
			WARN(bdi_cap_writeback_dirty(bdi) && !test_bit(WB_registered, &wb->state),
			     "bdi-%s not registered\n", bdi->name);

			inode->dirtied_when = jiffies;
			if (dirtytime)
				inode->dirtied_time_when = jiffies;
			bool wakeup_bdi;
			/* The list lock keeps the writers away, which are the only ones to clear the bits. */
			if (inode_state_unlocked(inode) & ISTATE_DIRTY)
				wakeup_bdi = inode_io_list_move_locked(inode, wb, &wb->b_dirty);
			else
				wakeup_bdi = inode_io_list_move_locked(inode, wb, &wb->b_dirty_time);
			spin_unlock(&wb->list_lock);

			if (wakeup_bdi && bdi_cap_writeback_dirty(bdi))
				wb_wakeup_delayed(wb);
			return;
		}
	}
out_unlock_inode:
	spin_unlock(&inode->i_lock);
}

void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
	__writeback_inodes_sb_nr(sb, nr, reason, false);
}

void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason);
}

bool try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
	if (!down_read_trylock(&sb->s_umount))
		return false;
	__writeback_inodes_sb_nr(sb, nr, reason, true);
	up_read(&sb->s_umount);
	return true;
}

bool try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	return try_to_writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason);
}

} // extern "C"

namespace {

/* Waits for the writeback of every page of the super block's inodes. */
void wait_sb_inodes(struct super_block *sb)
{
	struct inode *old_inode = nullptr;

	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	spin_lock(&inode_sb_list_lock);
	struct inode *inode;
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		struct address_space *mapping = inode->i_mapping;

		spin_lock(&inode->i_lock);
		if ((inode->i_state & (ISTATE_FREEING | ISTATE_WILL_FREE | ISTATE_NEW)) || mapping->nrpages == 0) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		__iget(inode);
		spin_unlock(&inode->i_lock);
		spin_unlock(&inode_sb_list_lock);

		/* Our reference keeps this inode on the list; the previous one may go now. */
		if (old_inode)
			iput(old_inode);
		old_inode = inode;

		(void)filemap_fdatawait(mapping);
		cond_resched();
		spin_lock(&inode_sb_list_lock);
	}
	spin_unlock(&inode_sb_list_lock);
	if (old_inode)
		iput(old_inode);
}

} // namespace

extern "C" {

void sync_inodes_sb(struct super_block *sb)
{
	struct backing_dev_info *bdi = sb->s_bdi;
	if (!bdi || bdi == &noop_backing_dev_info)
		return;
	WARN_ON(!rwsem_is_locked(&sb->s_umount));

	struct writeback_work work = {};
	work.sb = sb;
	work.sync_mode = WB_SYNC_ALL;
	work.nr_pages = 0x7fffffffL;
	work.range_cyclic = 0;
	work.reason = WB_REASON_SYNC;
	work.for_sync = 1;
	bdi_split_work_and_wait(sb, &work);
	wait_sb_inodes(sb);
}

int write_inode_now(struct inode *inode, int sync)
{
	struct bdi_writeback *wb = inode_to_wb(inode);
	struct writeback_control wbc = {};
	wbc.nr_to_write = 0x7fffffffL;
	wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX_OFF;
	if (!bdi_cap_writeback_dirty(wb->bdi))
		wbc.nr_to_write = 0;
	return writeback_single_inode(inode, wb, &wbc);
}

int sync_inode(struct inode *inode, struct writeback_control *wbc)
{
	return writeback_single_inode(inode, inode_to_wb(inode), wbc);
}

int sync_inode_metadata(struct inode *inode, int wait)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.nr_to_write = 0;	/* metadata only */
	return sync_inode(inode, &wbc);
}

void inode_wait_for_writeback(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	__inode_wait_for_writeback(inode);
	spin_unlock(&inode->i_lock);
}

void inode_wb_list_del(struct inode *inode)
{
	struct bdi_writeback *wb = inode_to_wb(inode);
	spin_lock(&wb->list_lock);
	inode_io_list_del_locked(inode, wb);
	spin_unlock(&wb->list_lock);
}

unsigned int dirtytime_expire_interval = 12 * 60 * 60;
int block_dump;

} // extern "C"

namespace {

/* Set up by start_dirtytime_writeback before anything can queue it. */
struct delayed_work dirtytime_work;

void wakeup_dirtytime_writeback(struct work_item *)
{
	struct backing_dev_info *bdi;
	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
		if (!list_empty(&bdi->wb.b_dirty_time))
			wb_wakeup(&bdi->wb);
	}
	rcu_read_unlock();
	(void)schedule_delayed_work(&dirtytime_work, static_cast<unsigned long>(dirtytime_expire_interval) * HZ);
}

int start_dirtytime_writeback(void)
{
	INIT_DELAYED_WORK(&dirtytime_work, wakeup_dirtytime_writeback);
	(void)schedule_delayed_work(&dirtytime_work, static_cast<unsigned long>(dirtytime_expire_interval) * HZ);
	return 0;
}
device_initcall(start_dirtytime_writeback);

} // namespace

extern "C" int dirtytime_interval_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
					  loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		(void)mod_delayed_work(system_wq, &dirtytime_work, 0);
	return ret;
}
