/*
 * The parameter record of every writeback call; page dirtying, cleaning
 * and write-out with their counters, the dirty limits, the writer
 * throttle and its tunables (mm/page-writeback.cpp); inode writeback and
 * the flusher requests (fs/fs-writeback.cpp).
 */
#pragma once

#include <vexor/flex_proportions.h>
#include <vexor/percpu.h>
#include <vexor/spinlock.h>
#include <vexor/timer.h>
#include <vexor/types.h>

struct address_space;
struct page;
struct inode;
struct super_block;
struct zone;
struct bdi_writeback;
struct backing_dev_info;
enum wb_reason : int;

enum writeback_sync_modes {
	WB_SYNC_NONE = 0,	/* do not wait for pages already under writeback */
	WB_SYNC_ALL = 1,	/* data integrity: wait for them and write everything tagged */
};

/* Made by each caller on its stack, zeroed except for what it sets. */
struct writeback_control {
	long nr_to_write;		/* pages still allowed; decremented per page written */
	long pages_skipped;		/* pages a writer declined and re-dirtied */
	loff_t range_start;		/* first byte */
	loff_t range_end;		/* last byte, inclusive; LLONG_MAX: the end of the file */
	enum writeback_sync_modes sync_mode;
	unsigned for_periodic : 1;
	unsigned for_background : 1;
	unsigned tagged_writepages : 1;
	unsigned for_reclaim : 1;
	unsigned range_cyclic : 1;
	unsigned for_sync : 1;
};

/* Bandwidths and rate limits of a new context, pages per second (100 MiB/s). */
#define INIT_BW (100 << (20 - 12))

/* The writeback domain: the writeout-completion proportions and the hard dirty limit. */
struct wb_domain {
	spinlock_t lock;
	struct fprop_global completions;
	struct timer_list period_timer;	/* deferrable, runs writeout_period */
	unsigned long period_time;	/* end of the next period; 0 when idle */
	unsigned long dirty_limit_tstamp;
	unsigned long dirty_limit;	/* (lock) falls slowly, rises at once */
};

/* Working values of one throttle computation; zeroed, then filled. */
struct dirty_throttle_control {
	struct bdi_writeback *wb;
	struct fprop_local_percpu *wb_completions;
	unsigned long avail;
	unsigned long dirty;
	unsigned long thresh;
	unsigned long bg_thresh;
	unsigned long wb_dirty;
	unsigned long wb_thresh;
	unsigned long wb_bg_thresh;
	unsigned long pos_ratio;
};

/* Pages dirtied on this processor since its last check, and by tasks that exited before being throttled. */
DECLARE_PER_CPU(int, bdp_ratelimits);
DECLARE_PER_CPU(int, dirty_throttle_leaks);

#ifdef __cplusplus
extern "C" {
#endif

extern struct wb_domain global_wb_domain;
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;
extern unsigned int dirty_expire_interval;
extern unsigned int dirtytime_expire_interval;
extern int laptop_mode;
extern int block_dump;
extern unsigned long ratelimit_pages;

/* Page dirtying and cleaning. */
int __set_page_dirty_nobuffers(struct page *page);
int set_page_dirty_lock(struct page *page);
void account_page_dirtied(struct page *page, struct address_space *mapping);
void account_page_redirty(struct page *page);
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page);
int clear_page_dirty_for_io(struct page *page);
void wait_for_stable_page(struct page *page);
bool mapping_tagged(struct address_space *mapping, int tag);

/* Write-out. */
typedef int (*writepage_t)(struct page *page, struct writeback_control *wbc, void *data);
void tag_pages_for_writeback(struct address_space *mapping, unsigned long start, unsigned long end);
[[nodiscard]] int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
				    writepage_t writepage, void *data);
[[nodiscard]] int write_one_page(struct page *page, int wait);

/* Dirty limits and writeout proportions. */
unsigned long global_dirtyable_memory(void);
void domain_dirty_limits(struct dirty_throttle_control *dtc);
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
unsigned long __wb_calc_thresh(struct dirty_throttle_control *dtc);
unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh);
bool wb_over_bg_thresh(struct bdi_writeback *wb);
bool zone_dirty_ok(struct zone *zone);
void throttle_vm_writeout(unsigned int gfp_mask);
void writeback_set_ratelimit(void);
void wb_writeout_inc(struct bdi_writeback *wb);
[[nodiscard]] int wb_domain_init(struct wb_domain *dom, unsigned int gfp);
void page_writeback_init(void);
void laptop_io_completion(struct backing_dev_info *info);
void laptop_sync_completion(void);
void laptop_mode_timer_fn(unsigned long data);

/* Dirty throttling and bandwidth estimation. */
void balance_dirty_pages_ratelimited(struct address_space *mapping);
void wb_update_bandwidth(struct bdi_writeback *wb, unsigned long start_time);
void __wb_update_bandwidth(struct dirty_throttle_control *dtc, unsigned long start_time, bool update_ratelimit);
long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit);
void wb_position_ratio(struct dirty_throttle_control *dtc);

/* Inode writeback. */
void wakeup_flusher_threads(long nr_pages, enum wb_reason reason);
unsigned long get_nr_dirty_pages(void);
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
bool try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
bool try_to_writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
void sync_inodes_sb(struct super_block *sb);
[[nodiscard]] int sync_inode(struct inode *inode, struct writeback_control *wbc);
[[nodiscard]] int sync_inode_metadata(struct inode *inode, int wait);
void inode_wait_for_writeback(struct inode *inode);
void inode_wb_list_del(struct inode *inode);

/* Whether the mapping's backing device counts its dirty pages, and whether it writes them back. */
bool mapping_cap_account_dirty(struct address_space *mapping);
bool mapping_cap_writeback_dirty(struct address_space *mapping);

[[nodiscard]] int do_writepages(struct address_space *mapping, struct writeback_control *wbc);
[[nodiscard]] int generic_writepages(struct address_space *mapping, struct writeback_control *wbc);

/* The old writeback bit; the page's tree tags and the zone counters follow the change. */
int __test_set_page_writeback(struct page *page, bool keep_write);
int test_clear_page_writeback(struct page *page);

void account_page_cleaned(struct page *page, struct address_space *mapping);
void cancel_dirty_page(struct page *page);
int set_page_dirty(struct page *page);
/* Sets the dirty bit of a page whose mapping is never written back; 1 when it was clean. */
int __set_page_dirty_no_writeback(struct page *page);

#ifdef __cplusplus
}
#endif

static inline int test_set_page_writeback(struct page *page) { return __test_set_page_writeback(page, false); }
