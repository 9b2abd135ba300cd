/*
 * Services that the buddy allocator (page_alloc.cpp) is written against
 * but that are not in the tree yet: the current task's command name,
 * flags and priority, the tick counter and one-tick sleeps, the page dump,
 * the module list, the message rate limit, the memory report, write
 * congestion and the dirty limits.  Declared with their owners' names so
 * that the allocator compiles; it is not linked into the kernel until
 * these exist.  Each declaration goes when its owner's header lands.
 */
#pragma once

#include <vexor/compiler.h>
#include <vexor/types.h>

struct mutex;
struct page;
struct reclaim_state;
struct zone;

/*
 * FIXME: the task record belongs to the process layer; these are the
 * fields the allocator reads, not its layout.
 */
struct task_struct {
	unsigned int flags;
	int prio;
	char comm[16];
	struct reclaim_state *reclaim_state;
	bool memdie; /* chosen by the out-of-memory killer (FIXME: a thread flag) */
};

#define PF_EXITING       0x00000004u
#define PF_DUMPCORE      0x00000200u
#define PF_MEMALLOC      0x00000800u /* allocating for reclaim */
#define PF_MEMALLOC_NOIO 0x00080000u /* no I/O while allocating */

#define MAX_RT_PRIO 100
#define HZ 1000

/* FIXME: the message rate limit of the core library. */
struct ratelimit_state {
	int interval;
	int burst;
	int printed;
	int missed;
	unsigned long begin;
};

#define DEFAULT_RATELIMIT_INTERVAL (5 * HZ)
#define DEFAULT_RATELIMIT_BURST 10

#define BLK_RW_ASYNC 0

#ifdef __cplusplus
extern "C" {
#endif

struct task_struct *get_current(void);

/* FIXME: system suspend's mutex. */
extern struct mutex pm_mutex;

extern volatile unsigned long jiffies;
long schedule_timeout_uninterruptible(long timeout);

void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags);
void print_modules(void);
int ___ratelimit(struct ratelimit_state *rs, const char *func);
void show_mem(unsigned int filter);

long wait_iff_congested(struct zone *zone, int sync, long timeout);
bool zone_dirty_ok(struct zone *zone);

#ifdef __cplusplus
}
#endif

#define current get_current()
#define SHOW_MEM_FILTER_NODES 0x0001u
