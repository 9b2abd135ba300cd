/*
 * Tests of page dirtying and write-out, the dirty limits and the throttle
 * arithmetic, and of inode writeback through a backing device: a mapping
 * whose page writer records each call (and may fail, decline or dirty
 * other pages), the counters around a dirty-write-clean cycle, and a
 * small file system whose inodes are written by the device's worker.
 */
#include <vexor/backing-dev.h>
#include <vexor/errno.h>
#include <vexor/completion.h>
#include <vexor/kernfs.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/pagemap.h>
#include <vexor/printk.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/delay.h>
#include <vexor/device.h>
#include <vexor/sched.h>
#include <vexor/vmstat.h>
#include <vexor/writeback.h>
#include <vexor/sysctl.h>
#include <asm/ktest_user_window.h>

#include "pagecache_ktest.h"
#include "../drivers/base/base.h"
#include "../fs/vfs_test_fixture.h"

namespace {

struct backing_dev_info *ktest_bdi;
constexpr struct super_operations ktest_sops = {};
struct super_block *ktest_sb;

} // namespace

extern "C" struct backing_dev_info *ktest_writeback_bdi(void)
{
	if (!ktest_bdi) {
		ktest_bdi = static_cast<struct backing_dev_info *>(kzalloc(sizeof(*ktest_bdi), GFP_KERNEL | __GFP_NOFAIL));
		BUG_ON(bdi_setup_and_register(ktest_bdi, "ktest"));
	}
	return ktest_bdi;
}

extern "C" struct super_block *ktest_writeback_sb(void)
{
	if (!ktest_sb) {
		auto *sb = static_cast<struct super_block *>(kzalloc(sizeof(*ktest_sb), GFP_KERNEL | __GFP_NOFAIL));
		sb->s_op = &ktest_sops;
		strcpy(sb->s_id, "ktest");
		sb->s_bdi = ktest_writeback_bdi();
		ktest_sb = sb;
	}
	return ktest_sb;
}

namespace {

constexpr loff_t WHOLE = 0x7fffffffffffffffLL;
constexpr int KEEP_ACTIVE = 0x80000;

/* What the recording writer did and is told to do. */
struct recorder {
	unsigned int calls;
	pgoff_t log[64];
	long fail_index;	/* -EIO for this index */
	long keep_index;	/* declines with the keep-active result */
	long redirty_index;	/* declines through redirty_page_for_writepage */
	long dirty_ahead;	/* dirties the page this far ahead, if cached (0: none) */
	struct address_space *mapping;
} rec;

void rec_reset(struct address_space *mapping)
{
	rec = {};
	rec.fail_index = rec.keep_index = rec.redirty_index = -1;
	rec.mapping = mapping;
}

int rec_writepage(struct page *page, struct writeback_control *wbc)
{
	if (rec.calls < 64)
		rec.log[rec.calls] = page->index;
	rec.calls++;
	if ((long)page->index == rec.fail_index) {
		unlock_page(page);
		return -EIO;
	}
	if ((long)page->index == rec.keep_index) {
		/* As a writer that keeps the page in memory does: dirty again, still locked. */
		(void)set_page_dirty(page);
		return KEEP_ACTIVE;
	}
	if ((long)page->index == rec.redirty_index) {
		(void)redirty_page_for_writepage(wbc, page);
		unlock_page(page);
		return 0;
	}
	if (rec.dirty_ahead) {
		struct page *other = find_get_page(rec.mapping, page->index + (pgoff_t)rec.dirty_ahead);
		if (other) {
			(void)set_page_dirty(other);
			put_page(other);
		}
	}
	(void)test_set_page_writeback(page);
	unlock_page(page);
	end_page_writeback(page);
	return 0;
}

constexpr struct address_space_operations rec_aops = {
	.writepage = rec_writepage,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

/* A mapping on the test device with pages at the given indexes, all clean. */
struct wb_file {
	struct test_mapping *tm = nullptr;
	struct page *pages[48] = {};
	unsigned int n = 0;

	bool init(const pgoff_t *idx, unsigned int count)
	{
		tm = tm_create(&rec_aops, true);
		if (!tm)
			return false;
		for (unsigned int i = 0; i < count && i < 48; i++) {
			pages[i] = tm_add(tm, idx[i]);
			if (!pages[i])
				return false;
			n++;
		}
		rec_reset(tm_mapping(tm));
		return true;
	}
	struct address_space *mapping() { return tm_mapping(tm); }
	void dirty(pgoff_t index)
	{
		struct page *p = find_get_page(mapping(), index);
		if (p) {
			(void)set_page_dirty(p);
			put_page(p);
		}
	}
	bool is_dirty(pgoff_t index)
	{
		struct page *p = find_get_page(mapping(), index);
		bool d = p && PageDirty(p);
		if (p)
			put_page(p);
		return d;
	}
	~wb_file()
	{
		/* Removal of a dirty page would be a caller's fault: clean them first. */
		for (unsigned int i = 0; i < n; i++) {
			cancel_dirty_page(pages[i]);
			put_page(pages[i]);
		}
		tm_destroy(tm);
	}
};

struct wbc_args {
	bool cyclic;
	int sync_mode;
	long nr_to_write;
};

struct writeback_control make_wbc(const wbc_args &a)
{
	struct writeback_control wbc = {};
	wbc.nr_to_write = a.nr_to_write;
	wbc.sync_mode = static_cast<enum writeback_sync_modes>(a.sync_mode);
	wbc.range_cyclic = a.cyclic;
	wbc.range_start = 0;
	wbc.range_end = WHOLE;
	return wbc;
}

} // namespace

/*
 * Passes of write_cache_pages over a file dirty at a few indexes: the
 * order of the writer's calls, what the call returns, where the next
 * cyclic pass resumes, and which pages stay dirty.
 */
KTEST(writeback, write_cache_pages_passes, KTEST_STAGE_LATE)
{
	static const pgoff_t idx[] = { 3, 5, 6, 7, 8, 9, 100, 200 };
	static const struct {
		const char *name;
		pgoff_t dirty[4];
		unsigned int ndirty;
		unsigned long start_index;	/* the mapping's write-back index before */
		long fail, keep, redirty;
		wbc_args args;
		unsigned int calls;
		pgoff_t order[4];
		int ret;
		unsigned long next_index;	/* after */
		pgoff_t left_dirty;		/* a page that stays dirty, or ~0 */
	} cases[] = {
		{ "cyclic from 100 wraps to 5", { 5, 200 }, 2, 100, -1, -1, -1, { true, WB_SYNC_NONE, 1024 },
		  2, { 200, 5 }, 0, 5, ~0UL },
		{ "EIO at 7 stops and moves past it", { 5, 7, 9 }, 3, 0, 7, -1, -1, { true, WB_SYNC_NONE, 1024 },
		  2, { 5, 7 }, -EIO, 8, 9 },
		{ "keep-active leaves the page dirty", { 6, 8 }, 2, 0, -1, 6, -1, { false, WB_SYNC_ALL, 1024 },
		  2, { 6, 8 }, 0, 8, ~0UL },
		{ "one page allowed writes one", { 3, 5, 6 }, 3, 0, -1, -1, -1, { true, WB_SYNC_NONE, 1 },
		  1, { 3 }, 0, 3, 5 },
		{ "declined page is dirty again", { 5, 9 }, 2, 0, -1, -1, 5, { false, WB_SYNC_ALL, 1024 },
		  2, { 5, 9 }, 0, 9, 5 },
	};
	for (const auto &c : cases) {
		const int failures = t->failures;
		wb_file f;
		KT_ASSERT(t, f.init(idx, sizeof(idx) / sizeof(idx[0])));
		for (unsigned int i = 0; i < c.ndirty; i++)
			f.dirty(c.dirty[i]);
		f.mapping()->writeback_index = c.start_index;
		rec.fail_index = c.fail;
		rec.keep_index = c.keep;
		rec.redirty_index = c.redirty;
		struct writeback_control wbc = make_wbc(c.args);

		int ret = do_writepages(f.mapping(), &wbc);
		KT_EXPECT_EQ(t, ret, c.ret);
		KT_EXPECT_EQ(t, rec.calls, c.calls);
		for (unsigned int i = 0; i < c.calls && i < 4; i++)
			KT_EXPECT_EQ(t, rec.log[i], c.order[i]);
		KT_EXPECT_EQ(t, f.mapping()->writeback_index, c.next_index);
		if (c.keep >= 0)
			KT_EXPECT(t, f.is_dirty((pgoff_t)c.keep));
		if (c.left_dirty != ~0UL)
			KT_EXPECT(t, f.is_dirty(c.left_dirty));
		if (c.redirty >= 0)
			KT_EXPECT_EQ(t, wbc.pages_skipped, 1L);
		if (t->failures != failures)
			printk(KERN_INFO "write_cache_pages case failed: %s\n", c.name);
	}
}

/*
 * A data-integrity pass over a file that is dirtied as fast as it is
 * written ends after the pages that were dirty when it began; a pass
 * with nothing allowed writes nothing.
 */
KTEST(writeback, integrity_pass_ends_under_dirtying, KTEST_STAGE_LATE)
{
	pgoff_t idx[40];
	for (unsigned int i = 0; i < 40; i++)
		idx[i] = i;
	wb_file f;
	KT_ASSERT(t, f.init(idx, 40));
	for (pgoff_t i = 0; i < 10; i++)
		f.dirty(i);
	rec.dirty_ahead = 10;

	struct writeback_control none = make_wbc({ false, WB_SYNC_ALL, 0 });
	KT_EXPECT_EQ(t, do_writepages(f.mapping(), &none), 0);
	KT_EXPECT_EQ(t, rec.calls, 0u);

	struct writeback_control wbc = make_wbc({ false, WB_SYNC_ALL, 0x7fffffff });
	KT_EXPECT_EQ(t, do_writepages(f.mapping(), &wbc), 0);
	KT_EXPECT_EQ(t, rec.calls, 10u);
	for (pgoff_t i = 10; i < 20; i++)
		KT_EXPECT(t, f.is_dirty(i));
	for (pgoff_t i = 0; i < 10; i++)
		KT_EXPECT(t, !f.is_dirty(i));
}

/*
 * The counters of a dirty, decline, write and clean cycle: the zone's and
 * the device's dirty counts come back to where they were, the writeback
 * count to zero, the written counts grow by the pages written, and a
 * declined page is not counted twice as dirtied.  Dirtying a dirty page
 * changes nothing.
 */
KTEST(writeback, counters_return_to_zero, KTEST_STAGE_LATE)
{
	static const pgoff_t idx[] = { 0, 1, 2, 3 };
	wb_file f;
	KT_ASSERT(t, f.init(idx, 4));
	struct bdi_writeback *wb = &ktest_writeback_bdi()->wb;
	struct zone *zone = page_zone(f.pages[0]);

	const long z_dirty = (long)zone_page_state_snapshot(zone, NR_FILE_DIRTY);
	const long z_dirtied = (long)zone_page_state_snapshot(zone, NR_DIRTIED);
	const long z_written = (long)zone_page_state_snapshot(zone, NR_WRITTEN);
	const s64 w_recl = percpu_counter_sum(&wb->stat[WB_RECLAIMABLE]);
	const s64 w_wb = percpu_counter_sum(&wb->stat[WB_WRITEBACK]);
	const s64 w_dirtied = percpu_counter_sum(&wb->stat[WB_DIRTIED]);
	const s64 w_written = percpu_counter_sum(&wb->stat[WB_WRITTEN]);
	const int task_dirtied = current->nr_dirtied;

	for (pgoff_t i = 0; i < 4; i++)
		KT_EXPECT_EQ(t, set_page_dirty(f.pages[i]), 1);
	KT_EXPECT_EQ(t, set_page_dirty(f.pages[0]), 0);
	KT_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_FILE_DIRTY), z_dirty + 4);
	KT_EXPECT_EQ(t, percpu_counter_sum(&wb->stat[WB_RECLAIMABLE]), w_recl + 4);
	KT_EXPECT_EQ(t, current->nr_dirtied, task_dirtied + 4);

	/* Page 2 is declined once, then written by a second pass. */
	rec.redirty_index = 2;
	struct writeback_control wbc = make_wbc({ false, WB_SYNC_ALL, 1024 });
	KT_EXPECT_EQ(t, do_writepages(f.mapping(), &wbc), 0);
	KT_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_FILE_DIRTY), z_dirty + 1);
	rec.redirty_index = -1;
	wbc = make_wbc({ false, WB_SYNC_ALL, 1024 });
	KT_EXPECT_EQ(t, do_writepages(f.mapping(), &wbc), 0);

	KT_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_FILE_DIRTY), z_dirty);
	KT_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_DIRTIED), z_dirtied + 4);
	KT_EXPECT_EQ(t, (long)zone_page_state_snapshot(zone, NR_WRITTEN), z_written + 4);
	KT_EXPECT_EQ(t, percpu_counter_sum(&wb->stat[WB_RECLAIMABLE]), w_recl);
	KT_EXPECT_EQ(t, percpu_counter_sum(&wb->stat[WB_WRITEBACK]), w_wb);
	KT_EXPECT_EQ(t, percpu_counter_sum(&wb->stat[WB_DIRTIED]), w_dirtied + 4);
	KT_EXPECT_EQ(t, percpu_counter_sum(&wb->stat[WB_WRITTEN]), w_written + 4);
	KT_EXPECT_EQ(t, current->nr_dirtied, task_dirtied + 4);
	current->nr_dirtied = task_dirtied;
}

namespace {

/* Sets the tunables for one test and puts the old values back. */
struct tunables {
	int ratio = vm_dirty_ratio, bg_ratio = dirty_background_ratio;
	unsigned long bytes = vm_dirty_bytes, bg_bytes = dirty_background_bytes;
	~tunables()
	{
		vm_dirty_ratio = ratio;
		dirty_background_ratio = bg_ratio;
		vm_dirty_bytes = bytes;
		dirty_background_bytes = bg_bytes;
		writeback_set_ratelimit();
	}
};

} // namespace

/*
 * The thresholds from dirtyable memory and the tunables, raised by a
 * quarter for a less-throttled task; the rate limit of the dirtying
 * processors; and the position curve's fixed points.
 */
KTEST(writeback, limits_and_position_arithmetic, KTEST_STAGE_LATE)
{
	tunables saved;
	static const struct {
		int ratio, bg_ratio;
		unsigned long bytes;
		bool less_throttle;
		unsigned long thresh, bg;
	} rows[] = {
		{ 20, 10, 0, false, 10000, 5000 },
		{ 20, 10, 0, true, 12500, 6250 },
		{ 20, 10, 8192, false, 2, 1 },
		{ 20, 20, 0, false, 10000, 5000 },
		{ 25, 10, 0, false, 12500, 5000 },
	};
	for (const auto &r : rows) {
		vm_dirty_ratio = r.ratio;
		dirty_background_ratio = r.bg_ratio;
		vm_dirty_bytes = r.bytes;
		dirty_background_bytes = 0;
		struct dirty_throttle_control dtc = {};
		dtc.avail = 50000;
		const unsigned int flags = current->flags;
		if (r.less_throttle)
			current->flags |= PF_LESS_THROTTLE;
		domain_dirty_limits(&dtc);
		current->flags = flags;
		KT_EXPECT_EQ(t, dtc.thresh, r.thresh);
		KT_EXPECT_EQ(t, dtc.bg_thresh, r.bg);
	}

	/* 640 pages of dirty threshold over the processors' 32-page shares, at least 16. */
	vm_dirty_bytes = 640 * PAGE_SIZE;
	writeback_set_ratelimit();
	unsigned long expect = 640 / (num_online_cpus() * 32);
	KT_EXPECT_EQ(t, ratelimit_pages, expect < 16 ? 16UL : expect);
	KT_EXPECT_EQ(t, global_wb_domain.dirty_limit, 640UL);

	static const struct {
		unsigned long setpoint, dirty, limit;
		long ratio;
	} curve[] = {
		{ 7499, 7499, 10000, 1024 },	/* flat at the set point */
		{ 7499, 10000, 10000, 0 },	/* zero at the limit */
		{ 7499, 0, 10000, 2048 },	/* doubled far below */
		{ 7499, 8749, 10000, 897 },	/* x = -511: 1024 - 127, each step truncating */
		{ 7499, 6249, 10000, 1151 },
		{ 100, 100, 100, 1024 },	/* an empty span is odd, never a division by zero */
	};
	for (const auto &c : curve)
		KT_EXPECT_EQ(t, pos_ratio_polynom(c.setpoint, c.dirty, c.limit), c.ratio);
}

/*
 * A device's share of the threshold is bounded by its minimum and maximum
 * ratios, and the ratio settings refuse what cannot hold.
 */
KTEST(writeback, device_share_and_ratio_bounds, KTEST_STAGE_LATE)
{
	struct backing_dev_info *bdi = static_cast<struct backing_dev_info *>(kzalloc(sizeof(*bdi), GFP_KERNEL));
	KT_ASSERT(t, bdi);
	KT_ASSERT(t, bdi_setup_and_register(bdi, "a-name-of-forty-characters-for-the-test!") == 0);
	KT_EXPECT(t, strncmp(dev_name(bdi->dev), "a-name-of-forty-characters-f-", 29) == 0);
	/* Registering again keeps the one device. */
	struct device *dev = bdi->dev;
	KT_EXPECT_EQ(t, bdi_register(bdi, nullptr, "other"), 0);
	KT_EXPECT(t, bdi->dev == dev);

	KT_EXPECT_EQ(t, bdi_set_min_ratio(bdi, 30), 0);
	KT_EXPECT(t, wb_calc_thresh(&bdi->wb, 10000) >= 3000);
	KT_EXPECT_EQ(t, bdi_set_max_ratio(bdi, 20), -EINVAL);	/* below the minimum */
	KT_EXPECT_EQ(t, bdi_set_max_ratio(bdi, 101), -EINVAL);
	const unsigned int sum = bdi_min_ratio;
	KT_EXPECT_EQ(t, bdi_set_min_ratio(bdi, 30 + (100 - sum)), -EINVAL);	/* the sum would reach 100 */
	KT_EXPECT_EQ(t, bdi->min_ratio, 30u);
	KT_EXPECT_EQ(t, bdi_min_ratio, sum);
	KT_EXPECT_EQ(t, bdi_set_min_ratio(bdi, 0), 0);
	KT_EXPECT_EQ(t, bdi_set_max_ratio(bdi, 1), 0);
	KT_EXPECT_EQ(t, bdi->max_prop_frac, 10u);
	KT_EXPECT(t, wb_calc_thresh(&bdi->wb, 10000) <= 100);

	/* Nothing congested: the wait returns the whole timeout (less what a yield took). */
	long left = wait_iff_congested(page_zone(virt_to_page(bdi)), BLK_RW_ASYNC, 50);
	KT_EXPECT(t, left > 40 && left <= 50);

	bdi_destroy(bdi);
	kfree(bdi);
}

namespace {

/* A small file system on a device of its own whose writers record what they were asked. */
struct wbfs {
	struct vfs_test_sb vsb;
	struct backing_dev_info bdi;
	bool ready = false;
};
atomic_t inode_writes;
struct inode *appended;	/* the inode whose page writer dirties the next page */
/* When the appender first wrote, and how many of its writes came a tick or more later. */
unsigned long first_append_at;
bool appender_started;
atomic_t late_appends;

int wbfs_write_inode(struct inode *, struct writeback_control *)
{
	atomic_inc(&inode_writes);
	return 0;
}

constexpr struct super_operations wbfs_sops = {
	.write_inode = wbfs_write_inode,
};

atomic_t page_writes;

int wbfs_writepage(struct page *page, struct writeback_control *)
{
	atomic_inc(&page_writes);
	struct address_space *mapping = page->mapping;
	if (appended && mapping == appended->i_mapping) {
		if (!__atomic_exchange_n(&appender_started, true, __ATOMIC_RELAXED))
			__atomic_store_n(&first_append_at, jiffies, __ATOMIC_RELEASE);
		else if (time_after_eq(jiffies, __atomic_load_n(&first_append_at, __ATOMIC_ACQUIRE) + 1))
			atomic_inc(&late_appends);
		/* An appender: the next page appears dirty while this one is written. */
		struct page *next = find_or_create_page(mapping, page->index + 1, GFP_KERNEL);
		if (next) {
			SetPageUptodate(next);
			(void)set_page_dirty(next);
			unlock_page(next);
			put_page(next);
		}
	}
	(void)test_set_page_writeback(page);
	unlock_page(page);
	end_page_writeback(page);
	return 0;
}

constexpr struct address_space_operations wbfs_aops = {
	.writepage = wbfs_writepage,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

struct inode *wbfs_inode(struct wbfs &fs, unsigned int pages)
{
	struct inode *inode = fs.vsb.inode(0100644);
	if (!inode)
		return nullptr;
	inode->i_mapping->a_ops = &wbfs_aops;
	insert_inode_hash(inode);
	for (pgoff_t i = 0; i < pages; i++) {
		struct page *page = find_or_create_page(inode->i_mapping, i, GFP_KERNEL);
		if (!page)
			break;
		SetPageUptodate(page);
		(void)set_page_dirty(page);
		unlock_page(page);
		put_page(page);
	}
	i_size_write(inode, (loff_t)pages * PAGE_SIZE);
	return inode;
}

unsigned long list_len(struct bdi_writeback *wb, struct list_head *head)
{
	unsigned long n = 0;
	spin_lock(&wb->list_lock);
	struct list_head *p;
	list_for_each(p, head)
		n++;
	spin_unlock(&wb->list_lock);
	return n;
}

} // namespace

/*
 * Dirty inodes enter the device's dirty list once, keep their first
 * dirtied time, and sync_inodes_sb writes every page and every inode,
 * leaving the lists empty and the device without dirty I/O; an inode
 * appended to while it is synced does not keep the sync running.
 */
KTEST(writeback, sync_inodes_writes_all_and_ends, KTEST_STAGE_LATE)
{
	auto *fs = static_cast<struct wbfs *>(kzalloc(sizeof(struct wbfs), GFP_KERNEL));
	KT_ASSERT(t, fs);
	KT_ASSERT(t, fs->vsb.init());
	KT_ASSERT(t, bdi_setup_and_register(&fs->bdi, "wbfs") == 0);
	fs->vsb.sb.s_bdi = &fs->bdi;
	fs->vsb.sb.s_op = &wbfs_sops;
	struct bdi_writeback *wb = &fs->bdi.wb;
	atomic_set(&inode_writes, 0);
	atomic_set(&page_writes, 0);
	appended = nullptr;

	struct inode *a = wbfs_inode(*fs, 3);
	struct inode *b = wbfs_inode(*fs, 2);
	KT_ASSERT(t, a && b);
	__mark_inode_dirty(a, ISTATE_DIRTY);
	KT_EXPECT_EQ(t, list_len(wb, &wb->b_dirty), 2ul);
	KT_EXPECT(t, wb_has_dirty_io(wb));
	KT_EXPECT(t, bdi_has_dirty_io(&fs->bdi));
	/* Dirtying again keeps the first time and the place. */
	const unsigned long when = a->dirtied_when;
	__mark_inode_dirty(a, ISTATE_DIRTY);
	KT_EXPECT_EQ(t, a->dirtied_when, when);

	appender_started = false;
	atomic_set(&late_appends, 0);
	appended = b;
	down_read(&fs->vsb.sb.s_umount);
	sync_inodes_sb(&fs->vsb.sb);
	up_read(&fs->vsb.sb.s_umount);
	appended = nullptr;

	/*
	 * a's three pages and b's two.  Pages appended meanwhile are written
	 * only while the tick stands still: a page dirtied a tick after the
	 * sync began ends it, so at most one write of the appender comes a
	 * tick or more after its first (how many came before depends on how
	 * long the host held the tick back).
	 */
	KT_EXPECT(t, atomic_read(&page_writes) >= 5);
	KT_EXPECT(t, atomic_read(&late_appends) <= 1);
	if (atomic_read(&late_appends) > 1)
		pr_info("wbtest: %d page writes, %d of the appender's a tick or more after its first\n",
			atomic_read(&page_writes), atomic_read(&late_appends));
	KT_EXPECT(t, atomic_read(&inode_writes) >= 1);
	spin_lock(&a->i_lock);
	const bool a_clean = !(a->i_state & ISTATE_DIRTY_ALL);
	spin_unlock(&a->i_lock);
	KT_EXPECT(t, a_clean);
	KT_EXPECT_EQ(t, list_len(wb, &wb->b_io) + list_len(wb, &wb->b_more_io), 0ul);

	/* b still has its appended page dirty; a second sync cleans everything. */
	down_read(&fs->vsb.sb.s_umount);
	sync_inodes_sb(&fs->vsb.sb);
	up_read(&fs->vsb.sb.s_umount);
	KT_EXPECT_EQ(t, list_len(wb, &wb->b_dirty), 0ul);
	KT_EXPECT(t, !wb_has_dirty_io(wb));
	KT_EXPECT_EQ(t, atomic_read(&fs->bdi.tot_write_bandwidth), 0);

	iput(a);
	iput(b);
	KT_EXPECT(t, fs->vsb.done());
	bdi_destroy(&fs->bdi);
	kfree(fs);
}

extern "C" {
proc_handler dirty_ratio_handler;
proc_handler dirty_bytes_handler;
proc_handler nr_pdflush_threads_handler;
}

namespace {

alignas(8192) u8 sysctl_buf[8192];

/* Runs a handler on text in memory seen at a user address. */
struct sysctl_io {
	ktest_user_window window{ sysctl_buf, sizeof(sysctl_buf) };
	loff_t pos = 0;
	int write(ctl_table *table, const char *text)
	{
		size_t len = strlen(text);
		memcpy(sysctl_buf, text, len);
		pos = 0;
		return table->proc_handler(table, 1, ktest_user_window::at(sysctl_buf), &len, &pos);
	}
	int read(ctl_table *table, size_t room, size_t *len)
	{
		memset(sysctl_buf, 0, sizeof(sysctl_buf));
		*len = room;
		pos = 0;
		return table->proc_handler(table, 0, ktest_user_window::at(sysctl_buf), len, &pos);
	}
};

int zero_bound = 0;
int hundred_bound = 100;
unsigned long two_pages = 2 * PAGE_SIZE;

} // namespace

/*
 * The ratio and byte tunables exclude each other, refuse values out of
 * bounds, and a changed ratio recomputes the rate limit; the obsolete
 * thread count reads as "0\n" only into a buffer that holds it.
 */
KTEST(writeback, tunables_exclude_each_other, KTEST_STAGE_LATE)
{
	tunables saved;
	sysctl_io io;
	ctl_table ratio = { .procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(int), .mode = 0644,
			    .proc_handler = dirty_ratio_handler, .extra1 = &zero_bound, .extra2 = &hundred_bound };
	ctl_table bytes = { .procname = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(unsigned long),
			    .mode = 0644, .proc_handler = dirty_bytes_handler, .extra1 = &two_pages };
	ctl_table pdflush = { .procname = "nr_pdflush_threads", .mode = 0444,
			      .proc_handler = nr_pdflush_threads_handler };

	KT_EXPECT_EQ(t, io.write(&bytes, "1048576"), 0);
	KT_EXPECT_EQ(t, vm_dirty_bytes, 1048576UL);
	KT_EXPECT_EQ(t, vm_dirty_ratio, 0);
	unsigned long bg, dirty;
	global_dirty_limits(&bg, &dirty);
	KT_EXPECT_EQ(t, dirty, 256UL);

	KT_EXPECT_EQ(t, io.write(&ratio, "25"), 0);
	KT_EXPECT_EQ(t, vm_dirty_ratio, 25);
	KT_EXPECT_EQ(t, vm_dirty_bytes, 0UL);
	global_dirty_limits(&bg, &dirty);
	KT_EXPECT_EQ(t, dirty, global_dirtyable_memory() * 25 / 100);
	unsigned long expect = dirty / (num_online_cpus() * 32);
	KT_EXPECT_EQ(t, ratelimit_pages, expect < 16 ? 16UL : expect);

	KT_EXPECT_EQ(t, io.write(&bytes, "4096"), -EINVAL);
	KT_EXPECT_EQ(t, io.write(&ratio, "101"), -EINVAL);
	KT_EXPECT_EQ(t, vm_dirty_ratio, 25);
	KT_EXPECT_EQ(t, vm_dirty_bytes, 0UL);

	size_t len;
	KT_EXPECT_EQ(t, io.read(&pdflush, 2, &len), 0);
	KT_EXPECT_EQ(t, len, (size_t)0);
	KT_EXPECT_EQ(t, io.read(&pdflush, 16, &len), 0);
	KT_EXPECT_EQ(t, len, (size_t)2);
	KT_EXPECT_EQ(t, io.pos, (loff_t)2);
	KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(sysctl_buf), "0\n");
}

namespace {

/* The order in which the worker wrote the inodes' pages, by inode number. */
struct order_log {
	spinlock_t lock;
	unsigned long ino[8];
	unsigned int n;
} olog;

int ordered_writepage(struct page *page, struct writeback_control *)
{
	spin_lock(&olog.lock);
	if (olog.n < 8)
		olog.ino[olog.n++] = page->mapping->host->i_ino;
	spin_unlock(&olog.lock);
	(void)test_set_page_writeback(page);
	unlock_page(page);
	end_page_writeback(page);
	return 0;
}

constexpr struct address_space_operations ordered_aops = {
	.writepage = ordered_writepage,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

unsigned int olog_count()
{
	spin_lock(&olog.lock);
	unsigned int n = olog.n;
	spin_unlock(&olog.lock);
	return n;
}

struct intervals {
	unsigned int writeback = dirty_writeback_interval, expire = dirty_expire_interval;
	~intervals()
	{
		dirty_writeback_interval = writeback;
		dirty_expire_interval = expire;
	}
};

} // namespace

/*
 * The worker's periodic pass writes inodes only once they are older than
 * the expiry interval, oldest first; with no interval set it never runs
 * one.
 */
KTEST(writeback, periodic_pass_writes_expired_inodes_oldest_first, KTEST_STAGE_LATE)
{
	intervals saved;
	auto *fs = static_cast<struct wbfs *>(kzalloc(sizeof(struct wbfs), GFP_KERNEL));
	KT_ASSERT(t, fs);
	KT_ASSERT(t, fs->vsb.init());
	KT_ASSERT(t, bdi_setup_and_register(&fs->bdi, "wbfs") == 0);
	fs->vsb.sb.s_bdi = &fs->bdi;
	fs->vsb.sb.s_op = &wbfs_sops;
	spin_lock_init(&olog.lock);
	olog.n = 0;
	/* The worker writes only a live super block: hashed, born and with a root. */
	struct dentry *root = d_make_root(fs->vsb.inode(0040755));
	KT_ASSERT(t, root);
	static struct hlist_head instances;
	fs->vsb.sb.s_root = root;
	fs->vsb.sb.s_flags |= MS_BORN;
	hlist_add_head(&fs->vsb.sb.s_instances, &instances);

	/* No periodic passes at all: a dirty inode stays unwritten. */
	dirty_writeback_interval = 0;
	dirty_expire_interval = 0;
	struct inode *idle = wbfs_inode(*fs, 1);
	KT_ASSERT(t, idle);
	idle->i_mapping->a_ops = &ordered_aops;
	msleep(300);
	KT_EXPECT_EQ(t, olog_count(), 0u);
	/* An explicit sync still writes it. */
	down_read(&fs->vsb.sb.s_umount);
	sync_inodes_sb(&fs->vsb.sb);
	up_read(&fs->vsb.sb.s_umount);
	KT_EXPECT_EQ(t, olog_count(), 1u);
	olog.n = 0;
	iput(idle);

	/* Passes every 50 ms, inodes expire after 400 ms; the older inode goes first. */
	dirty_writeback_interval = 5;
	dirty_expire_interval = 40;
	struct inode *first = wbfs_inode(*fs, 0);
	struct inode *second = wbfs_inode(*fs, 0);
	KT_ASSERT(t, first && second);
	first->i_mapping->a_ops = &ordered_aops;
	second->i_mapping->a_ops = &ordered_aops;
	const unsigned long t0 = jiffies;
	struct page *p1 = find_or_create_page(first->i_mapping, 0, GFP_KERNEL);
	KT_ASSERT(t, p1);
	SetPageUptodate(p1);
	(void)set_page_dirty(p1);
	unlock_page(p1);
	put_page(p1);
	msleep(100);
	struct page *p2 = find_or_create_page(second->i_mapping, 0, GFP_KERNEL);
	KT_ASSERT(t, p2);
	SetPageUptodate(p2);
	(void)set_page_dirty(p2);
	unlock_page(p2);
	put_page(p2);
	i_size_write(first, PAGE_SIZE);
	i_size_write(second, PAGE_SIZE);

	msleep(200);
	/* Too young for the passes so far. */
	if (time_before(jiffies, t0 + msecs_to_jiffies(390)))
		KT_EXPECT_EQ(t, olog_count(), 0u);
	for (int i = 0; i < 100 && olog_count() < 2; i++)
		msleep(50);
	KT_EXPECT_EQ(t, olog_count(), 2u);
	KT_EXPECT_EQ(t, olog.ino[0], first->i_ino);
	KT_EXPECT_EQ(t, olog.ino[1], second->i_ino);

	iput(first);
	iput(second);
	hlist_del_init(&fs->vsb.sb.s_instances);
	fs->vsb.sb.s_root = nullptr;
	fs->vsb.sb.s_flags &= ~MS_BORN;
	dput(root);
	KT_EXPECT(t, fs->vsb.done());
	bdi_destroy(&fs->bdi);
	kfree(fs);
}

namespace {

/* A file of a device's sysfs directory, read (write null) or written through its kobject's operations. */
ssize_t device_file(struct device *dev, const char *name, const char *write, char *page)
{
	struct kobject *kobj = &dev->kobj;
	struct kernfs_node *kn = kernfs_find_and_get(kobj->dir_node, name);
	if (!kn)
		return -ENOENT;
	auto *attr = static_cast<struct attribute *>(kn->priv);
	kernfs_put(kn);
	memset(page, 0, PAGE_SIZE);
	if (write)
		return kobj->ktype->sysfs_ops->store(kobj, attr, write, strlen(write));
	return kobj->ktype->sysfs_ops->show(kobj, attr, page);
}

} // namespace

/*
 * A registered device appears in the "bdi" class with its four files:
 * the read-ahead size in KiB and the two ratios read back what was set,
 * a ratio the bounds refuse is refused through the file too, and the
 * stable-pages file only reads.
 */
KTEST(writeback, bdi_class_files_show_and_set_the_device, KTEST_STAGE_LATE)
{
	struct backing_dev_info *bdi = static_cast<struct backing_dev_info *>(kzalloc(sizeof(*bdi), GFP_KERNEL));
	KT_ASSERT(t, bdi);
	KT_ASSERT(t, bdi_setup_and_register(bdi, "ktfiles") == 0);
	struct device *dev = bdi->dev;
	KT_ASSERT(t, dev && dev->class_);
	KT_EXPECT_STREQ(t, dev->class_->name, "bdi");
	struct kernfs_node *link = kernfs_find_and_get(dev->class_->p->subsys.kobj.dir_node, dev_name(dev));
	KT_EXPECT(t, link && kernfs_type(link) == KERNFS_LINK && link->symlink.target_kn == dev->kobj.dir_node);
	kernfs_put(link);

	static char page[PAGE_SIZE];
	bdi->ra_pages = 32;
	KT_EXPECT_EQ(t, device_file(dev, "read_ahead_kb", nullptr, page), 4);
	KT_EXPECT_STREQ(t, page, "128\n");
	KT_EXPECT_EQ(t, device_file(dev, "read_ahead_kb", "512", page), 3);
	KT_EXPECT_EQ(t, bdi->ra_pages, 128ul);
	KT_EXPECT_EQ(t, device_file(dev, "read_ahead_kb", "lots", page), -EINVAL);

	KT_EXPECT_EQ(t, device_file(dev, "min_ratio", "5", page), 1);
	KT_EXPECT_EQ(t, bdi->min_ratio, 5u);
	KT_EXPECT_EQ(t, device_file(dev, "max_ratio", "4", page), -EINVAL);	/* below the minimum */
	KT_EXPECT_EQ(t, device_file(dev, "max_ratio", "60", page), 2);
	KT_EXPECT_EQ(t, device_file(dev, "max_ratio", nullptr, page), 3);
	KT_EXPECT_STREQ(t, page, "60\n");
	KT_EXPECT_EQ(t, device_file(dev, "min_ratio", nullptr, page), 2);
	KT_EXPECT_STREQ(t, page, "5\n");
	KT_EXPECT_EQ(t, device_file(dev, "min_ratio", "0", page), 1);

	KT_EXPECT_EQ(t, device_file(dev, "stable_pages_required", nullptr, page), 2);
	KT_EXPECT_STREQ(t, page, "0\n");
	KT_EXPECT(t, device_file(dev, "stable_pages_required", "1", page) < 0);

	/* Destroyed, the device leaves the class. */
	struct kernfs_node *class_dir = dev->class_->p->subsys.kobj.dir_node;
	char name[32];
	strlcpy(name, dev_name(dev), sizeof(name));
	bdi_destroy(bdi);
	link = kernfs_find_and_get(class_dir, name);
	KT_EXPECT(t, link == nullptr);
	kernfs_put(link);
	kfree(bdi);
}

namespace {

/* While set, every page written is dirtied again at once: background writeback never runs out. */
volatile bool keep_dirtying;
atomic_t redirty_writes;
constexpr pgoff_t redirty_pages = 128;

int redirtying_writepage(struct page *page, struct writeback_control *)
{
	atomic_inc(&redirty_writes);
	(void)test_set_page_writeback(page);
	unlock_page(page);
	end_page_writeback(page);
	if (keep_dirtying)
		(void)set_page_dirty(page);
	return 0;
}

constexpr struct address_space_operations redirtying_aops = {
	.writepage = redirtying_writepage,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

struct sync_run {
	struct super_block *sb;
	struct completion done;
};

int sync_thread(void *data)
{
	auto *run = static_cast<sync_run *>(data);
	down_read(&run->sb->s_umount);
	sync_inodes_sb(run->sb);
	up_read(&run->sb->s_umount);
	complete(&run->done);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * A background pass over pages dirtied again as fast as they are written
 * would never end; a sync queued meanwhile still runs, because the pass
 * gives way to queued work, and the pass ends once the dirtying stops.
 */
KTEST(writeback, sync_preempts_background_writeback, KTEST_STAGE_LATE)
{
	tunables saved;
	auto *fs = static_cast<struct wbfs *>(kzalloc(sizeof(struct wbfs), GFP_KERNEL));
	KT_ASSERT(t, fs);
	KT_ASSERT(t, fs->vsb.init());
	KT_ASSERT(t, bdi_setup_and_register(&fs->bdi, "wbfs") == 0);
	fs->vsb.sb.s_bdi = &fs->bdi;
	fs->vsb.sb.s_op = &wbfs_sops;
	struct dentry *root = d_make_root(fs->vsb.inode(0040755));
	KT_ASSERT(t, root);
	static struct hlist_head instances;
	fs->vsb.sb.s_root = root;
	fs->vsb.sb.s_flags |= MS_BORN;
	hlist_add_head(&fs->vsb.sb.s_instances, &instances);
	struct bdi_writeback *wb = &fs->bdi.wb;

	/*
	 * A threshold of one page, and enough dirty pages that the counters'
	 * per-processor deltas cannot hide them.
	 */
	dirty_background_ratio = 0;
	dirty_background_bytes = PAGE_SIZE;
	atomic_set(&redirty_writes, 0);
	keep_dirtying = true;
	struct inode *a = wbfs_inode(*fs, 0);
	struct inode *b = wbfs_inode(*fs, 0);
	KT_ASSERT(t, a && b);
	struct inode *const files[] = { a, b };
	for (struct inode *inode : files) {
		inode->i_mapping->a_ops = &redirtying_aops;
		for (pgoff_t i = 0; i < redirty_pages; i++) {
			struct page *page = find_or_create_page(inode->i_mapping, i, GFP_KERNEL);
			KT_ASSERT(t, page);
			SetPageUptodate(page);
			(void)set_page_dirty(page);
			unlock_page(page);
			put_page(page);
		}
		i_size_write(inode, (loff_t)redirty_pages * PAGE_SIZE);
	}
	KT_EXPECT(t, wb_over_bg_thresh(wb));
	wb_start_background_writeback(wb);
	for (int i = 0; i < 200 && atomic_read(&redirty_writes) < 600; i++)
		msleep(10);
	KT_ASSERT(t, atomic_read(&redirty_writes) >= 600);

	static sync_run run;
	run.sb = &fs->vsb.sb;
	init_completion(&run.done);
	struct task_struct *k = kthread_run(sync_thread, &run, "ktsync");
	KT_ASSERT(t, !IS_ERR(k));
	bool synced = wait_for_completion_timeout(&run.done, 3 * HZ) != 0;
	KT_EXPECT(t, synced);
	/* The background pass is still going: the pages keep being written. */
	int before = atomic_read(&redirty_writes);
	msleep(50);
	KT_EXPECT(t, atomic_read(&redirty_writes) > before);

	keep_dirtying = false;
	if (!synced)
		wait_for_completion(&run.done);
	(void)kthread_stop(k);
	for (int i = 0; i < 300 && (wb_has_dirty_io(wb) || test_bit(WB_writeback_running, &wb->state)); i++)
		msleep(10);
	KT_EXPECT(t, !wb_has_dirty_io(wb));

	iput(a);
	iput(b);
	hlist_del_init(&fs->vsb.sb.s_instances);
	fs->vsb.sb.s_root = nullptr;
	fs->vsb.sb.s_flags &= ~MS_BORN;
	dput(root);
	KT_EXPECT(t, fs->vsb.done());
	bdi_destroy(&fs->bdi);
	kfree(fs);
}
