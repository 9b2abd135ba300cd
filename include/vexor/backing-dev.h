/*
 * Backing devices: the write-back persona of whatever stores a file
 * system's pages.  Each carries its capabilities, its share limits of the
 * dirty threshold, its congestion state and one embedded writeback
 * context, which holds the device's dirty inodes, its bandwidth estimates
 * and the work queue its worker serves (mm/backing-dev.cpp, with inode
 * writeback in fs/fs-writeback.cpp).
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/flex_proportions.h>
#include <vexor/fs.h>
#include <vexor/list.h>
#include <vexor/percpu_counter.h>
#include <vexor/spinlock.h>
#include <vexor/timer.h>
#include <vexor/wait.h>
#include <vexor/workqueue.h>
#include <vexor/writeback.h>

struct device;
struct dentry;
struct zone;

/* Capability bits. */
#define BDI_CAP_NO_ACCT_DIRTY	0x00000001u	/* dirty pages are not counted */
#define BDI_CAP_NO_WRITEBACK	0x00000002u	/* pages are never written back */
#define BDI_CAP_NO_ACCT_WB	0x00000004u	/* pages under writeback are not counted */
#define BDI_CAP_STABLE_WRITES	0x00000008u	/* a page under writeback must not change */
#define BDI_CAP_STRICTLIMIT	0x00000010u	/* the device's own share limits it */
#define BDI_CAP_CGROUP_WRITEBACK 0x00000020u	/* request-queue devices; nothing here depends on it */
#define BDI_CAP_NO_ACCT_AND_WRITEBACK (BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB)

/* Writeback context state bits. */
enum wb_state {
	WB_registered = 0,	/* work may be queued */
	WB_writeback_running,	/* the worker is inside a writeback pass */
	WB_has_dirty_io,	/* b_dirty, b_io or b_more_io is not empty */
};

/* Congestion directions and bits. */
enum { BLK_RW_ASYNC = 0, BLK_RW_SYNC = 1 };
enum wb_congested_state {
	WB_async_congested = 0,	/* the device is write congested */
	WB_sync_congested,	/* the device is read congested */
};

enum wb_stat_item {
	WB_RECLAIMABLE,
	WB_WRITEBACK,
	WB_DIRTIED,
	WB_WRITTEN,
	NR_WB_STAT_ITEMS
};

/* Reason codes of queued writeback work. */
enum wb_reason : int {
	WB_REASON_BACKGROUND,
	WB_REASON_TRY_TO_FREE_PAGES,
	WB_REASON_SYNC,
	WB_REASON_PERIODIC,
	WB_REASON_LAPTOP_TIMER,
	WB_REASON_FREE_MORE_MEM,
	WB_REASON_FS_FREE_SPACE,
	WB_REASON_FORKER_THREAD,
	WB_REASON_MAX,
};

/* Shared by the writeback contexts of one device; here exactly one. */
struct bdi_writeback_congested {
	unsigned long state;	/* WB_*_congested bits, atomic */
	atomic_t refcnt;	/* one per attached context */
};

struct backing_dev_info;

/*
 * Key: (l) list_lock, (w) work_lock, (a) atomic bit operations,
 * (u) plain words written under list_lock, read without it.
 */
struct bdi_writeback {
	struct backing_dev_info *bdi;
	unsigned long state;			/* (a) WB_* bits */
	unsigned long last_old_flush;		/* last periodic flush, jiffies */

	struct list_head b_dirty;		/* (l) dirty inodes, newest at the head */
	struct list_head b_io;			/* (l) chosen for the current pass */
	struct list_head b_more_io;		/* (l) to revisit */
	struct list_head b_dirty_time;		/* (l) only time stamps dirty */
	spinlock_t list_lock;

	struct percpu_counter stat[NR_WB_STAT_ITEMS];
	struct bdi_writeback_congested *congested;

	unsigned long bw_time_stamp;		/* (u) last bandwidth update */
	unsigned long dirtied_stamp;		/* (u) */
	unsigned long written_stamp;		/* (u) */
	unsigned long write_bandwidth;		/* (u) pages per second */
	unsigned long avg_write_bandwidth;	/* (u) */
	unsigned long dirty_ratelimit;		/* (u) */
	unsigned long balanced_dirty_ratelimit;	/* (u) */

	struct fprop_local_percpu completions;
	int dirty_exceeded;

	spinlock_t work_lock;			/* taken with bottom halves off */
	struct list_head work_list;		/* (w) */
	struct delayed_work dwork;		/* runs wb_workfn */
};

/* Key: (b) bdi_lock. */
struct backing_dev_info {
	struct list_head bdi_list;		/* (b) registered devices, RCU readers */
	unsigned long ra_pages;			/* read-ahead, pages */
	unsigned int capabilities;
	int (*congested_fn)(void *, int);	/* when set, answers congestion queries */
	void *congested_data;
	const char *name;
	unsigned int min_ratio;			/* (b) percent */
	unsigned int max_ratio;			/* (b) percent */
	unsigned int max_prop_frac;		/* (b) max_ratio on the 1024 scale */
	atomic_t tot_write_bandwidth;		/* averages of contexts holding dirty inodes */
	struct bdi_writeback wb;
	struct bdi_writeback_congested *wb_congested;
	struct waitqueue_head wb_waitq;		/* waiters for queued work */
	struct device *dev;			/* null until registered */
	struct timer_list laptop_mode_wb_timer;
	struct dentry *debug_dir;
	struct dentry *debug_stats;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct backing_dev_info noop_backing_dev_info;
extern spinlock_t bdi_lock;
extern struct list_head bdi_list;
extern struct workqueue *bdi_wq;
/* Sum of every device's minimum ratio; (b). */
extern unsigned int bdi_min_ratio;

[[nodiscard]] int bdi_init(struct backing_dev_info *bdi);
void bdi_destroy(struct backing_dev_info *bdi);
[[nodiscard]] int bdi_register(struct backing_dev_info *bdi, struct device *parent, const char *fmt, ...)
	__printf(3, 4);
[[nodiscard]] int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev);
[[nodiscard]] int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name);
[[nodiscard]] int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio);
[[nodiscard]] int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio);

void set_wb_congested(struct bdi_writeback_congested *congested, int sync);
void clear_wb_congested(struct bdi_writeback_congested *congested, int sync);
long congestion_wait(int sync, long timeout);
long wait_iff_congested(struct zone *zone, int sync, long timeout);
void wb_wakeup_delayed(struct bdi_writeback *wb);

/* Inode writeback's worker (fs/fs-writeback.cpp). */
void wb_workfn(struct work_item *work);
void wb_start_writeback(struct bdi_writeback *wb, long nr_pages, bool range_cyclic, enum wb_reason reason);
void wb_start_background_writeback(struct bdi_writeback *wb);

/* The backing device of an inode (null: none gives the no-op device). */
struct backing_dev_info *inode_to_bdi(struct inode *inode);

#ifdef __cplusplus
}
#endif

static inline struct bdi_writeback *inode_to_wb(struct inode *inode) { return &inode_to_bdi(inode)->wb; }

static inline bool wb_has_dirty_io(struct bdi_writeback *wb) { return test_bit(WB_has_dirty_io, &wb->state); }

static inline bool bdi_has_dirty_io(struct backing_dev_info *bdi)
{
	/* A non-zero total means that some context of the device holds dirty inodes. */
	return atomic_read(&bdi->tot_write_bandwidth) > 0;
}

static inline void __add_wb_stat(struct bdi_writeback *wb, enum wb_stat_item item, s64 amount)
{
	__percpu_counter_add(&wb->stat[item], amount, 8 * 2);
}
static inline void __inc_wb_stat(struct bdi_writeback *wb, enum wb_stat_item item) { __add_wb_stat(wb, item, 1); }
static inline void __dec_wb_stat(struct bdi_writeback *wb, enum wb_stat_item item) { __add_wb_stat(wb, item, -1); }
static inline s64 wb_stat(struct bdi_writeback *wb, enum wb_stat_item item)
{
	return percpu_counter_read_positive(&wb->stat[item]);
}
static inline s64 wb_stat_sum(struct bdi_writeback *wb, enum wb_stat_item item)
{
	return percpu_counter_sum_positive(&wb->stat[item]);
}

static inline int wb_congested(struct bdi_writeback *wb, int cong_bits)
{
	struct backing_dev_info *bdi = wb->bdi;
	if (bdi->congested_fn)
		return bdi->congested_fn(bdi->congested_data, cong_bits);
	return static_cast<int>(wb->congested->state & static_cast<unsigned long>(cong_bits));
}
static inline int bdi_read_congested(struct backing_dev_info *bdi) { return wb_congested(&bdi->wb, 1 << WB_sync_congested); }
static inline int bdi_write_congested(struct backing_dev_info *bdi) { return wb_congested(&bdi->wb, 1 << WB_async_congested); }

static inline bool bdi_cap_stable_pages_required(struct backing_dev_info *bdi)
{
	return bdi->capabilities & BDI_CAP_STABLE_WRITES;
}
static inline bool bdi_cap_writeback_dirty(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}
static inline bool bdi_cap_account_dirty(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}
static inline bool bdi_cap_account_writeback(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & (BDI_CAP_NO_ACCT_WB | BDI_CAP_NO_WRITEBACK));
}
