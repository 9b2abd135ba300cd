/*
 * The parameter record of every writeback call and the page-state
 * transitions of write-out that the page cache needs today
 * (mm/page-writeback.cpp): the writeback bit with its tree tag and zone
 * counters, the cancelling of a truncated page's dirty state, and the
 * hand-over of a mapping's write-out to its file system.
 */
#pragma once

#include <vexor/types.h>

struct address_space;
struct page;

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

#ifdef __cplusplus
extern "C" {
#endif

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
