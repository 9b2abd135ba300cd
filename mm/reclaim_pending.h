/*
 * Services that page reclaim calls whose owners are not in the tree yet:
 * backing devices and their congestion, the flusher threads and the
 * write-out of one page, buffer heads, swap-slot allocation and the
 * freezer's thaw of one task.
 * Declared with their owners' names; the weak definitions in
 * pending_mm.cpp report what is true while those layers are missing.
 * Each declaration goes when its owner's header lands.
 */
#pragma once

#include <vexor/types.h>

struct backing_dev_info;
struct page;
struct task_struct;

#ifndef BLK_RW_ASYNC
#define BLK_RW_ASYNC 0
#endif
#define BLK_RW_SYNC 1

#ifdef __cplusplus
extern "C" {
#endif

/* Buffer heads take more memory than their limit allows. */
extern int buffer_heads_over_limit;


/* Swap slots: the free count, and putting an anonymous page into the swap cache. */
long get_nr_swap_pages(void);
int add_to_swap(struct page *page);

/* Wakes a frozen task so that it can act on a kill. */
bool __thaw_task(struct task_struct *p);

#ifdef __cplusplus
}
#endif
