/*
 * Services that the buddy allocator (page_alloc.cpp) calls but whose
 * owners are not in the tree yet: the module list, write congestion, the
 * dirty limits and system suspend's mutex.  Declared with their owners' names; the
 * definitions in pending_mm.cpp fail or report plainly until the owners
 * replace them.  Each declaration goes when its owner's header lands.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

struct mutex;
struct page;
struct zone;

#define BLK_RW_ASYNC 0

#ifdef __cplusplus
extern "C" {
#endif

extern struct mutex pm_mutex;

void print_modules(void);

long wait_iff_congested(struct zone *zone, int sync, long timeout);
bool zone_dirty_ok(struct zone *zone);

#ifdef __cplusplus
}
#endif
