/*
 * The out-of-memory killer as the page allocator calls it, and the global
 * mutex that serialises it.
 * FIXME: declarations only; the killer is not in the tree yet, and code
 * that calls these is not linked until it is.
 */
#pragma once

#include <vexor/types.h>

struct mutex;
struct zonelist;

#ifdef __cplusplus
extern "C" {
#endif

extern struct mutex oom_lock;

/* false when the killer is disabled; true when memory was or will be freed. */
bool out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, void *nodemask, bool force_kill);
/* A user page fault ran out of memory: kill something or let the task retry. */
void pagefault_out_of_memory(void);

#ifdef __cplusplus
}
#endif
