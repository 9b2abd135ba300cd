/*
 * Page dirtying, cleaning and write-out, and how much of memory may be
 * dirty.  Dirty and writeback state of page-cache pages is kept in step
 * with the zone counters, the writeback context's counters, the dirtying
 * task's count and the tags of the page-cache index; write_cache_pages
 * writes a mapping's dirty pages through its file system's page writer.
 * The dirty limits derive from the dirtyable memory and the vm tunables,
 * each device's share from its recent share of writeout completions, and
 * balance_dirty_pages paces dirtying tasks so that the number of dirty
 * pages settles at a set point between the background and the hard limit.
 */
#include <vexor/backing-dev.h>
#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/fs.h>
#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/string.h>
#include <vexor/math64.h>
#include <vexor/mm_init.h>
#include <vexor/mmzone.h>
#include <vexor/notifier.h>
#include <vexor/pagemap.h>
#include <vexor/pagevec.h>
#include <vexor/percpu.h>
#include <vexor/printk.h>
#include <vexor/rculist.h>
#include <vexor/rcupdate.h>
#include <vexor/rmap.h>
#include <vexor/sched.h>
#include <vexor/spinlock.h>
#include <vexor/sysctl.h>
#include <vexor/timer.h>
#include <vexor/vmstat.h>
#include <vexor/writeback.h>

#include "pagecache_pending.h"

namespace {

constexpr unsigned long MAX_PAUSE = 200;		/* ticks: longest pause and bandwidth interval */
constexpr unsigned long BANDWIDTH_INTERVAL = 200;
constexpr unsigned int RATELIMIT_CALC_SHIFT = 10;
constexpr unsigned long DIRTY_POLL_THRESH = 32;
constexpr unsigned long VM_COMPLETIONS_PERIOD_LEN = 3 * HZ;
constexpr unsigned long BW_PERIOD = 4096;		/* 3 s rounded up to a power of two */
constexpr unsigned long WRITEBACK_TAG_BATCH = 4096;
constexpr int AOP_WRITEPAGE_ACTIVATE = 0x80000;
constexpr loff_t LLONG_MAX_OFF = 0x7fffffffffffffffLL;

/* The counter error bound E: processors x 8 x (1 + log2 processors) pages. */
unsigned long wb_stat_error()
{
	unsigned long n = nr_cpu_ids;
	unsigned long lg = 0;
	while ((2UL << lg) <= n)
		lg++;
	return n * 8 * (1 + lg);
}

int ilog2_or_minus1(unsigned long v)
{
	if (v == 0)
		return -1;
	int r = 0;
	while (v >>= 1)
		r++;
	return r;
}

unsigned long global_state(enum zone_stat_item item)
{
	long v = static_cast<long>(global_page_state(item));
	return v < 0 ? 0 : static_cast<unsigned long>(v);
}

unsigned long umin(unsigned long a, unsigned long b) { return a < b ? a : b; }
unsigned long umax(unsigned long a, unsigned long b) { return a > b ? a : b; }

} // namespace

DEFINE_PER_CPU(int, bdp_ratelimits);
DEFINE_PER_CPU(int, dirty_throttle_leaks);

extern "C" {

int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 5 * 100;	/* centiseconds */
unsigned int dirty_expire_interval = 30 * 100;		/* centiseconds */
int laptop_mode;
unsigned long ratelimit_pages = 32;
struct wb_domain global_wb_domain;

/* Free pages held back from dirtying count as not dirtyable. */
unsigned long global_dirtyable_memory(void)
{
	unsigned long x = global_state(NR_FREE_PAGES);
	x -= umin(x, dirty_balance_reserve);
	x += global_state(NR_INACTIVE_FILE);
	x += global_state(NR_ACTIVE_FILE);
	return x + 1;	/* never 0 */
}

void domain_dirty_limits(struct dirty_throttle_control *dtc)
{
	const unsigned long available = dtc->avail;
	unsigned long thresh, bg_thresh;

	if (vm_dirty_bytes)
		thresh = DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE);
	else
		thresh = static_cast<unsigned long>(vm_dirty_ratio) * available / 100;
	if (dirty_background_bytes)
		bg_thresh = DIV_ROUND_UP(dirty_background_bytes, PAGE_SIZE);
	else
		bg_thresh = static_cast<unsigned long>(dirty_background_ratio) * available / 100;
	if (bg_thresh >= thresh)
		bg_thresh = thresh / 2;

	struct task_struct *tsk = current;
	if ((tsk->flags & PF_LESS_THROTTLE) || rt_task(tsk)) {
		bg_thresh += bg_thresh / 4;
		thresh += thresh / 4;
	}
	dtc->thresh = thresh;
	dtc->bg_thresh = bg_thresh;
}

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	struct dirty_throttle_control gdtc = {};
	gdtc.avail = global_dirtyable_memory();
	domain_dirty_limits(&gdtc);
	*pbackground = gdtc.bg_thresh;
	*pdirty = gdtc.thresh;
}

unsigned long __wb_calc_thresh(struct dirty_throttle_control *dtc)
{
	const unsigned long thresh = dtc->thresh;
	struct backing_dev_info *bdi = dtc->wb->bdi;
	unsigned long numerator, denominator;

	fprop_fraction_percpu(&global_wb_domain.completions, dtc->wb_completions, &numerator, &denominator);
	if (denominator == 0)
		denominator = 1;

	unsigned long base = thresh * (100 - bdi_min_ratio) / 100;
	u64 wb_thresh = static_cast<u64>(base) * numerator;
	wb_thresh = div64_u64(wb_thresh, denominator);
	wb_thresh += div64_u64(static_cast<u64>(thresh) * bdi->min_ratio, 100);
	u64 cap = div64_u64(static_cast<u64>(thresh) * bdi->max_ratio, 100);
	if (wb_thresh > cap)
		wb_thresh = cap;
	return static_cast<unsigned long>(wb_thresh);
}

unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh)
{
	struct dirty_throttle_control gdtc = {};
	gdtc.wb = wb;
	gdtc.wb_completions = &wb->completions;
	gdtc.thresh = thresh;
	return __wb_calc_thresh(&gdtc);
}

bool wb_over_bg_thresh(struct bdi_writeback *wb)
{
	struct dirty_throttle_control gdtc = {};
	gdtc.wb = wb;
	gdtc.wb_completions = &wb->completions;
	gdtc.avail = global_dirtyable_memory();
	gdtc.dirty = global_state(NR_FILE_DIRTY) + global_state(NR_UNSTABLE_NFS);
	domain_dirty_limits(&gdtc);

	if (gdtc.dirty > gdtc.bg_thresh)
		return true;
	return static_cast<unsigned long>(wb_stat(wb, WB_RECLAIMABLE)) > __wb_calc_thresh(&gdtc);
}

bool zone_dirty_ok(struct zone *zone)
{
	unsigned long nr = zone_page_state(zone, NR_FREE_PAGES);
	nr -= umin(nr, zone->dirty_balance_reserve);
	nr += zone_page_state(zone, NR_INACTIVE_FILE);
	nr += zone_page_state(zone, NR_ACTIVE_FILE);

	unsigned long limit;
	if (vm_dirty_bytes)
		limit = static_cast<unsigned long>(
			div64_u64(static_cast<u64>(DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE)) * nr, global_dirtyable_memory()));
	else
		limit = static_cast<unsigned long>(vm_dirty_ratio) * nr / 100;
	struct task_struct *tsk = current;
	if ((tsk->flags & PF_LESS_THROTTLE) || rt_task(tsk))
		limit += limit / 4;

	return zone_page_state(zone, NR_FILE_DIRTY) + zone_page_state(zone, NR_UNSTABLE_NFS) +
		       zone_page_state(zone, NR_WRITEBACK) <=
	       limit;
}

void throttle_vm_writeout(unsigned int gfp_mask)
{
	for (;;) {
		unsigned long background_thresh, dirty_thresh;
		global_dirty_limits(&background_thresh, &dirty_thresh);
		if (dirty_thresh < global_wb_domain.dirty_limit)
			dirty_thresh = global_wb_domain.dirty_limit;
		/* Let reclaim run a little over the limit: it has pages to clean too. */
		dirty_thresh += dirty_thresh / 10;

		if (global_state(NR_UNSTABLE_NFS) + global_state(NR_WRITEBACK) <= dirty_thresh)
			break;
		(void)congestion_wait(BLK_RW_ASYNC, HZ / 10);

		/* Only a caller that may recurse into both file systems and I/O waits more than once. */
		if ((gfp_mask & (__GFP_FS | __GFP_IO)) != (__GFP_FS | __GFP_IO))
			break;
	}
}

void writeback_set_ratelimit(void)
{
	unsigned long background_thresh, dirty_thresh;
	global_dirty_limits(&background_thresh, &dirty_thresh);
	global_wb_domain.dirty_limit = dirty_thresh;
	ratelimit_pages = dirty_thresh / (num_online_cpus() * 32);
	if (ratelimit_pages < 16)
		ratelimit_pages = 16;
}

} // extern "C"

namespace {

int ratelimit_handler(struct notifier *, unsigned long action, void *)
{
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_ONLINE:
	case CPU_DEAD:
		writeback_set_ratelimit();
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

constinit struct notifier ratelimit_nb = {
	.callback = ratelimit_handler,
	.next = nullptr,
	.priority = 0,
};

void writeout_period(unsigned long data)
{
	auto *dom = reinterpret_cast<struct wb_domain *>(data);
	int miss_periods = static_cast<int>((jiffies - dom->period_time) / VM_COMPLETIONS_PERIOD_LEN);

	if (fprop_new_period(&dom->completions, miss_periods + 1)) {
		dom->period_time = dom->period_time + static_cast<unsigned long>(miss_periods) * VM_COMPLETIONS_PERIOD_LEN +
				   VM_COMPLETIONS_PERIOD_LEN;
		if (dom->period_time == 0)
			dom->period_time = 1;
		(void)mod_timer(&dom->period_timer, dom->period_time);
	} else {
		/* Nothing left to age: stop until the next completion. */
		dom->period_time = 0;
	}
}

void wb_domain_writeout_inc(struct wb_domain *dom, struct fprop_local_percpu *completions, unsigned int max_prop_frac)
{
	__fprop_inc_percpu_max(&dom->completions, completions, static_cast<int>(max_prop_frac));
	if (!dom->period_time) {
		unsigned long t = jiffies + VM_COMPLETIONS_PERIOD_LEN;
		dom->period_time = t ? t : 1;
		(void)mod_timer(&dom->period_timer, dom->period_time);
	}
}

} // namespace

extern "C" {

void wb_writeout_inc(struct bdi_writeback *wb)
{
	unsigned long flags;
	local_irq_save(flags);
	__inc_wb_stat(wb, WB_WRITTEN);
	wb_domain_writeout_inc(&global_wb_domain, &wb->completions, wb->bdi->max_prop_frac);
	local_irq_restore(flags);
}

int wb_domain_init(struct wb_domain *dom, unsigned int gfp)
{
	memset(dom, 0, sizeof(*dom));
	spin_lock_init(&dom->lock);
	init_timer_deferrable(&dom->period_timer);
	dom->period_timer.function = writeout_period;
	dom->period_timer.data = reinterpret_cast<unsigned long>(dom);
	dom->dirty_limit_tstamp = jiffies;
	return fprop_global_init(&dom->completions, gfp);
}

void page_writeback_init(void)
{
	BUG_ON(wb_domain_init(&global_wb_domain, GFP_KERNEL));
	writeback_set_ratelimit();
	(void)register_cpu_notifier(&ratelimit_nb);
}

void laptop_io_completion(struct backing_dev_info *info)
{
	(void)mod_timer(&info->laptop_mode_wb_timer, jiffies + static_cast<unsigned long>(laptop_mode));
}

/* The handler of a device's laptop-mode timer; data is the backing device. */
void laptop_mode_timer_fn(unsigned long data)
{
	auto *bdi = reinterpret_cast<struct backing_dev_info *>(data);
	long nr_pages = static_cast<long>(global_state(NR_FILE_DIRTY) + global_state(NR_UNSTABLE_NFS));

	/* Once the disk spun up, flush it completely. */
	if (!bdi_has_dirty_io(bdi))
		return;
	if (wb_has_dirty_io(&bdi->wb))
		wb_start_writeback(&bdi->wb, nr_pages, true, WB_REASON_LAPTOP_TIMER);
}

void laptop_sync_completion(void)
{
	struct backing_dev_info *bdi;
	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
		(void)del_timer(&bdi->laptop_mode_wb_timer);
	rcu_read_unlock();
}

/* The tunables' handlers: of each ratio/bytes pair at most one stays non-zero. */
int dirty_background_ratio_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		dirty_background_bytes = 0;
	return ret;
}

int dirty_background_bytes_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		dirty_background_ratio = 0;
	return ret;
}

int dirty_ratio_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	int old_ratio = vm_dirty_ratio;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
		vm_dirty_bytes = 0;
		writeback_set_ratelimit();
	}
	return ret;
}

int dirty_bytes_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	unsigned long old_bytes = vm_dirty_bytes;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
		vm_dirty_ratio = 0;
		writeback_set_ratelimit();
	}
	return ret;
}

/* The new interval is used at the next arming of a worker. */
int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp,
				      loff_t *ppos)
{
	return proc_dointvec(table, write, buffer, lenp, ppos);
}

/*
 * Page dirtying and cleaning.
 */

bool mapping_cap_account_dirty(struct address_space *mapping)
{
	return bdi_cap_account_dirty(inode_to_bdi(mapping->host));
}

bool mapping_cap_writeback_dirty(struct address_space *mapping)
{
	return bdi_cap_writeback_dirty(inode_to_bdi(mapping->host));
}

bool mapping_tagged(struct address_space *mapping, int tag)
{
	return radix_tree_tagged(&mapping->page_tree, static_cast<unsigned int>(tag));
}

/* Called with the mapping's tree lock held and interrupts off. */
void account_page_dirtied(struct page *page, struct address_space *mapping)
{
	if (!mapping_cap_account_dirty(mapping))
		return;
	struct bdi_writeback *wb = inode_to_wb(mapping->host);
	__inc_zone_page_state(page, NR_FILE_DIRTY);
	__inc_zone_page_state(page, NR_DIRTIED);
	__inc_wb_stat(wb, WB_RECLAIMABLE);
	__inc_wb_stat(wb, WB_DIRTIED);
	current->nr_dirtied++;
	__this_cpu_inc(bdp_ratelimits);
}

void account_page_cleaned(struct page *page, struct address_space *mapping)
{
	if (!mapping_cap_account_dirty(mapping))
		return;
	struct bdi_writeback *wb = inode_to_wb(mapping->host);
	unsigned long flags;
	local_irq_save(flags);
	__dec_zone_page_state(page, NR_FILE_DIRTY);
	__dec_wb_stat(wb, WB_RECLAIMABLE);
	local_irq_restore(flags);
}

void account_page_redirty(struct page *page)
{
	struct address_space *mapping = page->mapping;
	if (!mapping || !mapping_cap_account_dirty(mapping))
		return;
	struct bdi_writeback *wb = inode_to_wb(mapping->host);
	current->nr_dirtied--;
	dec_zone_page_state(page, NR_DIRTIED);
	unsigned long flags;
	local_irq_save(flags);
	__dec_wb_stat(wb, WB_DIRTIED);
	local_irq_restore(flags);
}

int __set_page_dirty_no_writeback(struct page *page)
{
	/* No dirty accounting: the mapping has no backing store to write to. */
	if (!PageDirty(page))
		return !test_and_set_bit(PG_dirty, &page->flags);
	return 0;
}

int __set_page_dirty_nobuffers(struct page *page)
{
	if (test_and_set_bit(PG_dirty, &page->flags))
		return 0;
	struct address_space *mapping = page_mapping(page);
	if (!mapping)
		return 1;

	unsigned long flags;
	spin_lock_irqsave(&mapping->tree_lock, flags);
	/* The page may have been truncated meanwhile. */
	if (page_mapping(page) == mapping) {
		WARN_ON_ONCE(!PagePrivate(page) && !PageUptodate(page));
		account_page_dirtied(page, mapping);
		(void)radix_tree_tag_set(&mapping->page_tree, static_cast<u32>(page->index), PAGECACHE_TAG_DIRTY);
	}
	spin_unlock_irqrestore(&mapping->tree_lock, flags);
	if (mapping->host)
		__mark_inode_dirty(mapping->host, ISTATE_DIRTY_PAGES);
	return 1;
}

int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
	wbc->pages_skipped++;
	int ret = __set_page_dirty_nobuffers(page);
	account_page_redirty(page);
	return ret;
}

int set_page_dirty(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	if (mapping) {
		/* A page dirtied again must not be rotated for reclaim when its writeback ends. */
		if (PageReclaim(page))
			ClearPageReclaim(page);
		if (mapping->a_ops->set_page_dirty)
			return mapping->a_ops->set_page_dirty(page);
		return __set_page_dirty_buffers(page);
	}
	return !test_and_set_bit(PG_dirty, &page->flags);
}

int set_page_dirty_lock(struct page *page)
{
	lock_page(page);
	int ret = set_page_dirty(page);
	unlock_page(page);
	return ret;
}

void cancel_dirty_page(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	if (mapping && mapping_cap_account_dirty(mapping)) {
		if (test_and_clear_bit(PG_dirty, &page->flags))
			account_page_cleaned(page, mapping);
	} else {
		ClearPageDirty(page);
	}
}

/* Called with the page locked. */
int clear_page_dirty_for_io(struct page *page)
{
	struct address_space *mapping = page_mapping(page);

	BUG_ON(!PageLocked(page));
	if (mapping && mapping_cap_account_dirty(mapping)) {
		/*
		 * Write-protect the user mappings first: a store through one
		 * after the dirty bit is cleared must fault and dirty the page
		 * again, and a store made before must not be lost.
		 */
		if (page_mkclean(page))
			(void)set_page_dirty(page);
		if (test_and_clear_bit(PG_dirty, &page->flags)) {
			struct bdi_writeback *wb = inode_to_wb(mapping->host);
			dec_zone_page_state(page, NR_FILE_DIRTY);
			unsigned long flags;
			local_irq_save(flags);
			__dec_wb_stat(wb, WB_RECLAIMABLE);
			local_irq_restore(flags);
			return 1;
		}
		return 0;
	}
	return test_and_clear_bit(PG_dirty, &page->flags);
}

int __test_set_page_writeback(struct page *page, bool keep_write)
{
	struct address_space *mapping = page_mapping(page);
	int ret;

	if (mapping) {
		struct backing_dev_info *bdi = inode_to_bdi(mapping->host);
		unsigned long flags;
		spin_lock_irqsave(&mapping->tree_lock, flags);
		ret = test_and_set_bit(PG_writeback, &page->flags);
		if (!ret) {
			(void)radix_tree_tag_set(&mapping->page_tree, static_cast<u32>(page->index),
						 PAGECACHE_TAG_WRITEBACK);
			if (bdi_cap_account_writeback(bdi))
				__inc_wb_stat(&bdi->wb, WB_WRITEBACK);
		}
		if (!PageDirty(page))
			(void)radix_tree_tag_clear(&mapping->page_tree, static_cast<u32>(page->index),
						   PAGECACHE_TAG_DIRTY);
		if (!keep_write)
			(void)radix_tree_tag_clear(&mapping->page_tree, static_cast<u32>(page->index),
						   PAGECACHE_TAG_TOWRITE);
		spin_unlock_irqrestore(&mapping->tree_lock, flags);
	} else {
		ret = test_and_set_bit(PG_writeback, &page->flags);
	}
	if (!ret)
		inc_zone_page_state(page, NR_WRITEBACK);
	return ret;
}

/* May be called from interrupts: the tree lock is taken with them saved. */
int test_clear_page_writeback(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	int ret;

	if (mapping) {
		struct backing_dev_info *bdi = inode_to_bdi(mapping->host);
		unsigned long flags;
		spin_lock_irqsave(&mapping->tree_lock, flags);
		ret = test_and_clear_bit(PG_writeback, &page->flags);
		if (ret) {
			(void)radix_tree_tag_clear(&mapping->page_tree, static_cast<u32>(page->index),
						   PAGECACHE_TAG_WRITEBACK);
			if (bdi_cap_account_writeback(bdi)) {
				__dec_wb_stat(&bdi->wb, WB_WRITEBACK);
				wb_writeout_inc(&bdi->wb);
			}
		}
		spin_unlock_irqrestore(&mapping->tree_lock, flags);
	} else {
		ret = test_and_clear_bit(PG_writeback, &page->flags);
	}
	if (ret) {
		dec_zone_page_state(page, NR_WRITEBACK);
		inc_zone_page_state(page, NR_WRITTEN);
	}
	return ret;
}

void wait_for_stable_page(struct page *page)
{
	if (bdi_cap_stable_pages_required(inode_to_bdi(page->mapping ? page->mapping->host : nullptr)))
		wait_on_page_writeback(page);
}

/*
 * Write-out.
 */

void tag_pages_for_writeback(struct address_space *mapping, unsigned long start, unsigned long end)
{
	u32 first = static_cast<u32>(start);
	unsigned long tagged;

	do {
		spin_lock_irq(&mapping->tree_lock);
		tagged = radix_tree_range_tag_if_tagged(&mapping->page_tree, &first, static_cast<u32>(end),
							 WRITEBACK_TAG_BATCH, PAGECACHE_TAG_DIRTY,
							 PAGECACHE_TAG_TOWRITE);
		spin_unlock_irq(&mapping->tree_lock);
		WARN_ON_ONCE(tagged > WRITEBACK_TAG_BATCH);
		cond_resched();
		/* A wrap of the next index to 0 means that the top index was tagged. */
	} while (tagged >= WRITEBACK_TAG_BATCH && first);
}

int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage, void *data)
{
	int ret = 0;
	bool done = false;
	struct pagevec pvec;
	unsigned long writeback_index = 0;
	unsigned long index, end, done_index;
	bool cycled;
	bool range_whole = false;
	int tag;

	pagevec_init(&pvec, 0);
	if (wbc->range_cyclic) {
		writeback_index = mapping->writeback_index;
		index = writeback_index;
		cycled = index == 0;
		end = ~0UL;
	} else {
		index = static_cast<unsigned long>(wbc->range_start >> PAGE_SHIFT);
		end = static_cast<unsigned long>(wbc->range_end >> PAGE_SHIFT);
		if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX_OFF)
			range_whole = true;
		cycled = true;
	}
	if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)
		tag = PAGECACHE_TAG_TOWRITE;
	else
		tag = PAGECACHE_TAG_DIRTY;

retry:
	if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages)
		tag_pages_for_writeback(mapping, index, end);
	done_index = index;
	while (!done && index <= end) {
		unsigned int nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, tag,
							   static_cast<unsigned int>(umin(end - index, PAGEVEC_SIZE - 1)) + 1);
		if (nr_pages == 0)
			break;

		for (unsigned int i = 0; i < nr_pages; i++) {
			struct page *page = pvec.pages[i];

			if (page->index > end) {
				done = true;
				break;
			}
			done_index = page->index;
			lock_page(page);

			/* Truncated, or cleaned by someone else, while we waited for the lock. */
			if (page->mapping != mapping || !PageDirty(page)) {
				unlock_page(page);
				continue;
			}
			if (PageWriteback(page)) {
				if (wbc->sync_mode != WB_SYNC_NONE) {
					wait_on_page_writeback(page);
				} else {
					unlock_page(page);
					continue;
				}
			}
			BUG_ON(PageWriteback(page));
			if (!clear_page_dirty_for_io(page)) {
				unlock_page(page);
				continue;
			}

			int err = (*writepage)(page, wbc, data);
			if (err) {
				if (err == AOP_WRITEPAGE_ACTIVATE) {
					unlock_page(page);
					err = 0;
				} else {
					/* Later passes start past the failed page instead of stalling on it. */
					ret = err;
					done_index = page->index + 1;
					done = true;
					break;
				}
			}

			if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
				done = true;
				break;
			}
		}
		pagevec_release(&pvec);
		cond_resched();
		/* The lookup wrapped past the top index: nothing lies beyond. */
		if (index == 0)
			break;
	}
	if (!cycled && !done) {
		/* Wrap once to the pages before where this cyclic pass began. */
		cycled = true;
		index = 0;
		end = writeback_index - 1;
		goto retry;
	}
	if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
		mapping->writeback_index = done_index;
	return ret;
}

} // extern "C"

namespace {

int __writepage(struct page *page, struct writeback_control *wbc, void *data)
{
	auto *mapping = static_cast<struct address_space *>(data);
	int ret = mapping->a_ops->writepage(page, wbc);
	mapping_set_error(mapping, ret);
	return ret;
}

} // namespace

extern "C" {

int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (!mapping->a_ops->writepage)
		return 0;
	/* The block layer's plug joins here once it exists; the pages' I/O is submitted as written. */
	return write_cache_pages(mapping, wbc, __writepage, mapping);
}

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (wbc->nr_to_write <= 0)
		return 0;
	if (mapping->a_ops->writepages)
		return mapping->a_ops->writepages(mapping, wbc);
	return generic_writepages(mapping, wbc);
}

int write_one_page(struct page *page, int wait)
{
	struct address_space *mapping = page->mapping;
	int ret = 0;
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;

	BUG_ON(!PageLocked(page));
	if (wait)
		wait_on_page_writeback(page);

	if (clear_page_dirty_for_io(page)) {
		get_page(page);
		ret = mapping->a_ops->writepage(page, &wbc);
		if (ret == 0 && wait) {
			wait_on_page_writeback(page);
			if (PageError(page))
				ret = -EIO;
		}
		put_page(page);
	} else {
		unlock_page(page);
	}
	return ret;
}

/*
 * Dirty throttling and bandwidth estimation.
 */

long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
	s64 x = div64_s64((static_cast<s64>(setpoint) - static_cast<s64>(dirty)) << RATELIMIT_CALC_SHIFT,
			  static_cast<s64>((limit - setpoint) | 1));
	s64 pos_ratio = x;
	pos_ratio = pos_ratio * x / (1 << RATELIMIT_CALC_SHIFT);
	pos_ratio = pos_ratio * x / (1 << RATELIMIT_CALC_SHIFT);
	pos_ratio += 1 << RATELIMIT_CALC_SHIFT;
	if (pos_ratio < 0)
		pos_ratio = 0;
	if (pos_ratio > 2 << RATELIMIT_CALC_SHIFT)
		pos_ratio = 2 << RATELIMIT_CALC_SHIFT;
	return static_cast<long>(pos_ratio);
}

} // extern "C"

namespace {

unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh) { return (thresh + bg_thresh) / 2; }

unsigned long hard_dirty_limit(unsigned long thresh) { return umax(thresh, global_wb_domain.dirty_limit); }

} // namespace

extern "C" {

void wb_position_ratio(struct dirty_throttle_control *dtc)
{
	struct bdi_writeback *wb = dtc->wb;
	const unsigned long write_bw = wb->avg_write_bandwidth;
	const unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
	const unsigned long limit = hard_dirty_limit(dtc->thresh);
	const unsigned long wb_thresh = dtc->wb_thresh;

	dtc->pos_ratio = 0;
	if (unlikely(dtc->dirty >= limit))
		return;

	const unsigned long setpoint = (freerun + limit) / 2;
	long long pos_ratio = pos_ratio_polynom(setpoint, dtc->dirty, limit);

	if (unlikely(wb->bdi->capabilities & BDI_CAP_STRICTLIMIT)) {
		if (dtc->wb_dirty < 8) {
			dtc->pos_ratio = static_cast<unsigned long>(
				pos_ratio * 2 < (2 << RATELIMIT_CALC_SHIFT) ? pos_ratio * 2 : (2 << RATELIMIT_CALC_SHIFT));
			return;
		}
		if (dtc->wb_dirty >= wb_thresh)
			return;
		unsigned long wb_setpoint = dirty_freerun_ceiling(wb_thresh, dtc->wb_bg_thresh);
		if (wb_setpoint == 0 || wb_setpoint == wb_thresh)
			return;
		long long wb_pos_ratio = pos_ratio_polynom(wb_setpoint, dtc->wb_dirty, wb_thresh);
		dtc->pos_ratio = static_cast<unsigned long>(pos_ratio < wb_pos_ratio ? pos_ratio : wb_pos_ratio);
		return;
	}

	/* The context's own control line: an idle device still gets a usable share. */
	unsigned long x_intercept;
	unsigned long t = umin(wb_thresh, dtc->thresh);
	t = umax(t, (limit - dtc->dirty) / 8);
	u64 x = div64_u64(static_cast<u64>(t) << 16, dtc->thresh | 1);
	unsigned long wb_setpoint = static_cast<unsigned long>(static_cast<u64>(setpoint) * x >> 16);
	unsigned long span = static_cast<unsigned long>((static_cast<u64>(dtc->thresh - t) + 8 * write_bw) * x >> 16);
	x_intercept = wb_setpoint + span;

	if (dtc->wb_dirty < x_intercept - span / 4) {
		pos_ratio = static_cast<long long>(div64_u64(static_cast<u64>(pos_ratio) * (x_intercept - dtc->wb_dirty),
							     span | 1));
	} else {
		pos_ratio /= 4;
	}

	/* Keep a reserve below which the context's writers speed up. */
	x_intercept = t / 2;
	if (dtc->wb_dirty < x_intercept) {
		if (dtc->wb_dirty > x_intercept / 8)
			pos_ratio = static_cast<long long>(div64_u64(static_cast<u64>(pos_ratio) * x_intercept, dtc->wb_dirty));
		else
			pos_ratio *= 8;
	}
	dtc->pos_ratio = static_cast<unsigned long>(pos_ratio);
}

} // extern "C"

namespace {

void wb_update_write_bandwidth(struct bdi_writeback *wb, unsigned long elapsed, unsigned long written)
{
	const unsigned long period = BW_PERIOD;
	unsigned long avg = wb->avg_write_bandwidth;
	const unsigned long old = wb->write_bandwidth;

	/* A re-dirtied page may have made the counter fall. */
	u64 bw = static_cast<u64>(written - umin(written, wb->written_stamp)) * HZ;
	if (unlikely(elapsed > period)) {
		bw = div64_u64(bw, elapsed);
		avg = static_cast<unsigned long>(bw);
	} else {
		bw += static_cast<u64>(old) * (period - elapsed);
		bw >>= 12;	/* / period */
		if (avg > old && old >= static_cast<unsigned long>(bw))
			avg -= (avg - old) >> 3;
		if (avg < old && old <= static_cast<unsigned long>(bw))
			avg += (old - avg) >> 3;
	}
	if (avg < 1)
		avg = 1;
	if (wb_has_dirty_io(wb)) {
		long delta = static_cast<long>(avg) - static_cast<long>(wb->avg_write_bandwidth);
		WARN_ON_ONCE(atomic_add_return(static_cast<int>(delta), &wb->bdi->tot_write_bandwidth) <= 0);
	}
	wb->write_bandwidth = static_cast<unsigned long>(bw);
	wb->avg_write_bandwidth = avg;
}

void update_dirty_limit(struct dirty_throttle_control *dtc)
{
	struct wb_domain *dom = &global_wb_domain;
	unsigned long thresh = dtc->thresh;
	unsigned long limit = dom->dirty_limit;

	if (limit < thresh) {
		limit = thresh;	/* rise at once */
	} else {
		/* Fall slowly, never below the dirty pages. */
		thresh = umax(thresh, dtc->dirty);
		if (limit > thresh)
			limit -= (limit - thresh) >> 5;
		else
			return;
	}
	dom->dirty_limit = limit;
}

void domain_update_bandwidth(struct dirty_throttle_control *dtc, unsigned long now)
{
	struct wb_domain *dom = &global_wb_domain;
	if (time_before(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL))
		return;
	spin_lock(&dom->lock);
	if (time_after_eq(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL)) {
		update_dirty_limit(dtc);
		dom->dirty_limit_tstamp = now;
	}
	spin_unlock(&dom->lock);
}

void wb_update_dirty_ratelimit(struct dirty_throttle_control *dtc, unsigned long dirtied, unsigned long elapsed)
{
	struct bdi_writeback *wb = dtc->wb;
	unsigned long dirty = dtc->dirty;
	unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
	unsigned long limit = hard_dirty_limit(dtc->thresh);
	unsigned long setpoint = (freerun + limit) / 2;
	unsigned long write_bw = wb->avg_write_bandwidth;
	unsigned long dirty_ratelimit = wb->dirty_ratelimit;
	unsigned long step, x;

	unsigned long dirty_rate = (dirtied - wb->dirtied_stamp) * HZ / elapsed;
	unsigned long task_ratelimit =
		static_cast<unsigned long>(static_cast<u64>(dirty_ratelimit) * dtc->pos_ratio >> RATELIMIT_CALC_SHIFT) + 1;
	unsigned long balanced_dirty_ratelimit =
		static_cast<unsigned long>(div64_u64(static_cast<u64>(task_ratelimit) * write_bw, dirty_rate | 1));
	if (unlikely(balanced_dirty_ratelimit > write_bw))
		balanced_dirty_ratelimit = write_bw;

	if (unlikely(wb->bdi->capabilities & BDI_CAP_STRICTLIMIT)) {
		dirty = dtc->wb_dirty;
		if (dtc->wb_dirty < 8)
			setpoint = dtc->wb_dirty + 1;
		else
			setpoint = (dtc->wb_thresh + dtc->wb_bg_thresh) / 2;
	}

	if (dirty < setpoint) {
		x = umin(umin(wb->balanced_dirty_ratelimit, balanced_dirty_ratelimit), task_ratelimit);
		step = dirty_ratelimit < x ? x - dirty_ratelimit : 0;
	} else {
		x = umax(umax(wb->balanced_dirty_ratelimit, balanced_dirty_ratelimit), task_ratelimit);
		step = dirty_ratelimit > x ? dirty_ratelimit - x : 0;
	}

	/* Damping: the nearer the rate limit to its target, the smaller the step. */
	unsigned long shift = dirty_ratelimit / (2 * step + 1);
	if (shift < 32)
		step >>= shift;
	else
		step = 0;
	step = (step + 7) / 8;

	if (dirty_ratelimit < balanced_dirty_ratelimit)
		dirty_ratelimit += step;
	else
		dirty_ratelimit -= step;

	wb->dirty_ratelimit = umax(dirty_ratelimit, 1UL);
	wb->balanced_dirty_ratelimit = balanced_dirty_ratelimit;
}

} // namespace

extern "C" {

/* Called with the context's list lock held. */
void __wb_update_bandwidth(struct dirty_throttle_control *dtc, unsigned long start_time, bool update_ratelimit)
{
	struct bdi_writeback *wb = dtc->wb;
	unsigned long now = jiffies;
	unsigned long elapsed = now - wb->bw_time_stamp;

	if (elapsed < BANDWIDTH_INTERVAL)
		return;

	unsigned long dirtied = static_cast<unsigned long>(percpu_counter_read(&wb->stat[WB_DIRTIED]));
	unsigned long written = static_cast<unsigned long>(percpu_counter_read(&wb->stat[WB_WRITTEN]));

	/* Idle at least a second between flusher runs: only take a new snapshot. */
	if (!(elapsed > HZ && time_before(wb->bw_time_stamp, start_time))) {
		if (update_ratelimit) {
			domain_update_bandwidth(dtc, now);
			wb_update_dirty_ratelimit(dtc, dirtied, elapsed);
		}
		wb_update_write_bandwidth(wb, elapsed, written);
	}

	wb->dirtied_stamp = dirtied;
	wb->written_stamp = written;
	wb->bw_time_stamp = now;
}

void wb_update_bandwidth(struct bdi_writeback *wb, unsigned long start_time)
{
	struct dirty_throttle_control gdtc = {};
	gdtc.wb = wb;
	gdtc.wb_completions = &wb->completions;
	__wb_update_bandwidth(&gdtc, start_time, false);
}

} // extern "C"

namespace {

unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
	if (thresh > dirty)
		return 1UL << (ilog2_or_minus1(thresh - dirty) >> 1);
	return 1;
}

long wb_max_pause(struct bdi_writeback *wb, unsigned long wb_dirty)
{
	unsigned long bw = wb->avg_write_bandwidth;
	/* A small dirty pool must not drain while the task sleeps. */
	unsigned long t = wb_dirty / (1 + bw / 128);
	t++;
	return static_cast<long>(umin(t, MAX_PAUSE));
}

long wb_min_pause(struct bdi_writeback *wb, long max_pause, unsigned long task_ratelimit,
		  unsigned long dirty_ratelimit, int *nr_dirtied_pause)
{
	long hi = ilog2_or_minus1(wb->avg_write_bandwidth);
	long lo = ilog2_or_minus1(dirty_ratelimit);
	long t = HZ / 100;	/* target pause of 10 ms */

	/* Many concurrent dirtiers: each sleeps longer, 10 ms more per doubling. */
	if (hi > lo)
		t += (hi - lo) * (10 * HZ) / 1024;
	t = t < max_pause / 2 + 1 ? t : max_pause / 2 + 1;

	long pages = static_cast<long>(dirty_ratelimit * static_cast<unsigned long>(t) / 1024);
	if (pages < static_cast<long>(DIRTY_POLL_THRESH)) {
		t = max_pause;
		pages = static_cast<long>(dirty_ratelimit * static_cast<unsigned long>(t) / 1024);
		if (pages > static_cast<long>(DIRTY_POLL_THRESH)) {
			pages = DIRTY_POLL_THRESH;
			t = static_cast<long>(HZ * DIRTY_POLL_THRESH / dirty_ratelimit);
		}
	}
	long pause = static_cast<long>(HZ * static_cast<unsigned long>(pages) / (task_ratelimit + 1));
	if (pause > max_pause) {
		t = max_pause;
		pages = static_cast<long>(task_ratelimit * static_cast<unsigned long>(t) / 1024);
	}
	*nr_dirtied_pause = static_cast<int>(pages);
	return pages >= static_cast<long>(DIRTY_POLL_THRESH) ? 1 + t / 2 : t;
}

void wb_dirty_limits(struct dirty_throttle_control *dtc)
{
	struct bdi_writeback *wb = dtc->wb;
	dtc->wb_thresh = __wb_calc_thresh(dtc);
	dtc->wb_bg_thresh = dtc->thresh ? static_cast<unsigned long>(div64_u64(
						  static_cast<u64>(dtc->wb_thresh) * dtc->bg_thresh, dtc->thresh))
					: 0;
	/* Near small thresholds the approximate reads could run far off: sum exactly. */
	if (dtc->wb_thresh < 2 * wb_stat_error()) {
		unsigned long reclaimable = static_cast<unsigned long>(wb_stat_sum(wb, WB_RECLAIMABLE));
		dtc->wb_dirty = reclaimable + static_cast<unsigned long>(wb_stat_sum(wb, WB_WRITEBACK));
	} else {
		unsigned long reclaimable = static_cast<unsigned long>(wb_stat(wb, WB_RECLAIMABLE));
		dtc->wb_dirty = reclaimable + static_cast<unsigned long>(wb_stat(wb, WB_WRITEBACK));
	}
}

void balance_dirty_pages(struct address_space *, struct bdi_writeback *wb, unsigned long pages_dirtied)
{
	struct dirty_throttle_control gdtc = {};
	gdtc.wb = wb;
	gdtc.wb_completions = &wb->completions;
	struct dirty_throttle_control *const dtc = &gdtc;
	unsigned long nr_reclaimable;
	long period, pause, max_pause, min_pause;
	int nr_dirtied_pause;
	bool dirty_exceeded = false;
	unsigned long task_ratelimit, dirty_ratelimit;
	struct backing_dev_info *bdi = wb->bdi;
	const bool strictlimit = bdi->capabilities & BDI_CAP_STRICTLIMIT;
	const unsigned long start_time = jiffies;
	struct task_struct *tsk = current;

	for (;;) {
		unsigned long now = jiffies;
		unsigned long dirty, thresh, bg_thresh;

		nr_reclaimable = global_state(NR_FILE_DIRTY) + global_state(NR_UNSTABLE_NFS);
		gdtc.avail = global_dirtyable_memory();
		gdtc.dirty = nr_reclaimable + global_state(NR_WRITEBACK);
		domain_dirty_limits(&gdtc);

		if (unlikely(strictlimit)) {
			wb_dirty_limits(dtc);
			dirty = dtc->wb_dirty;
			thresh = dtc->wb_thresh;
			bg_thresh = dtc->wb_bg_thresh;
		} else {
			dirty = gdtc.dirty;
			thresh = gdtc.thresh;
			bg_thresh = gdtc.bg_thresh;
		}

		/* Free run: far enough below the limits, check again after fewer pages the nearer they are. */
		if (dirty <= dirty_freerun_ceiling(thresh, bg_thresh)) {
			tsk->dirty_paused_when = now;
			tsk->nr_dirtied = 0;
			tsk->nr_dirtied_pause = static_cast<int>(dirty_poll_interval(dirty, thresh));
			break;
		}

		if (unlikely(!test_bit(WB_writeback_running, &wb->state)))
			wb_start_background_writeback(wb);

		if (!strictlimit)
			wb_dirty_limits(dtc);

		dirty_exceeded = (gdtc.wb_dirty > gdtc.wb_thresh) && ((gdtc.dirty > gdtc.thresh) || strictlimit);
		if (dirty_exceeded && !wb->dirty_exceeded)
			wb->dirty_exceeded = 1;

		wb_position_ratio(dtc);

		if (time_is_before_jiffies(wb->bw_time_stamp + BANDWIDTH_INTERVAL)) {
			spin_lock(&wb->list_lock);
			__wb_update_bandwidth(dtc, start_time, true);
			spin_unlock(&wb->list_lock);
		}

		dirty_ratelimit = wb->dirty_ratelimit;
		task_ratelimit = static_cast<unsigned long>(static_cast<u64>(dirty_ratelimit) * gdtc.pos_ratio >>
							    RATELIMIT_CALC_SHIFT);
		max_pause = wb_max_pause(wb, gdtc.wb_dirty);
		min_pause = wb_min_pause(wb, max_pause, task_ratelimit, dirty_ratelimit, &nr_dirtied_pause);

		if (unlikely(task_ratelimit == 0)) {
			period = max_pause;
			pause = max_pause;
			goto pause;
		}
		period = static_cast<long>(HZ * pages_dirtied / task_ratelimit);
		pause = period;
		if (tsk->dirty_paused_when)
			pause -= static_cast<long>(now - tsk->dirty_paused_when);
		if (pause < min_pause) {
			if (pause < -HZ) {
				/* Idle for long: start afresh. */
				tsk->dirty_paused_when = now;
				tsk->nr_dirtied = 0;
			} else if (period) {
				/* Think time is credited to the next periods. */
				tsk->dirty_paused_when += static_cast<unsigned long>(period);
				tsk->nr_dirtied = 0;
			} else if (tsk->nr_dirtied_pause <= static_cast<int>(pages_dirtied)) {
				tsk->nr_dirtied_pause += static_cast<int>(pages_dirtied);
			}
			break;
		}
		if (unlikely(pause > max_pause)) {
			now += static_cast<unsigned long>(pause - max_pause < max_pause ? pause - max_pause : max_pause);
			pause = max_pause;
		}

	pause:
		__set_current_state(TASK_KILLABLE);
		(void)io_schedule_timeout(pause);

		tsk->dirty_paused_when = now + static_cast<unsigned long>(pause);
		tsk->nr_dirtied = 0;
		tsk->nr_dirtied_pause = nr_dirtied_pause;

		if (task_ratelimit)
			break;
		/* A device that stopped completing writes must not hold writers of others. */
		if (gdtc.wb_dirty <= wb_stat_error())
			break;
		if (fatal_signal_pending(tsk))
			break;
	}

	if (!dirty_exceeded && wb->dirty_exceeded)
		wb->dirty_exceeded = 0;
	if (test_bit(WB_writeback_running, &wb->state))
		return;
	if (laptop_mode)
		return;
	if (nr_reclaimable > gdtc.bg_thresh)
		wb_start_background_writeback(wb);
}

} // namespace

extern "C" {

void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
	struct inode *inode = mapping->host;
	struct backing_dev_info *bdi = inode_to_bdi(inode);
	struct bdi_writeback *wb = &bdi->wb;

	if (!bdi_cap_account_dirty(bdi))
		return;

	struct task_struct *tsk = current;
	int ratelimit = tsk->nr_dirtied_pause;
	if (wb->dirty_exceeded)
		ratelimit = ratelimit < 8 ? ratelimit : 8;

	preempt_disable();
	int *p = this_cpu_ptr(&bdp_ratelimits);
	if (unlikely(tsk->nr_dirtied >= ratelimit))
		*p = 0;
	else if (unlikely(*p >= static_cast<int>(ratelimit_pages))) {
		/* The processor as a whole has dirtied enough: this task enters the throttle now. */
		*p = 0;
		ratelimit = 0;
	}
	/* Pages of exited tasks are charged here, so that short-lived tasks cannot escape the throttle. */
	p = this_cpu_ptr(&dirty_throttle_leaks);
	if (*p > 0 && tsk->nr_dirtied < ratelimit) {
		int nr_pages_dirtied = ratelimit - tsk->nr_dirtied;
		if (*p < nr_pages_dirtied)
			nr_pages_dirtied = *p;
		*p -= nr_pages_dirtied;
		tsk->nr_dirtied += nr_pages_dirtied;
	}
	preempt_enable();

	if (unlikely(tsk->nr_dirtied >= ratelimit))
		balance_dirty_pages(mapping, wb, static_cast<unsigned long>(tsk->nr_dirtied));
}

} // extern "C"
