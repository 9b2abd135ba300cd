/*
 * Page reclaim as the page allocator calls it: direct reclaim and the
 * wake-up of the node's reclaim thread, and the record a task points to
 * while it reclaims.
 * FIXME: declarations only; page reclaim is not in the tree yet, and code
 * that calls these is not linked until it is.
 */
#pragma once

#include <vexor/types.h>

struct zone;
struct zonelist;
enum zone_type : int;

/* Pages freed by slab shrinking while the task reclaims. */
struct reclaim_state {
	unsigned long reclaimed_slab;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Direct reclaim; the number of pages reclaimed, 0 for no progress. */
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, void *nodemask);
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx);

#ifdef __cplusplus
}
#endif
