/*
 * Work items: a function run later in process context by a worker of the
 * workqueue it was queued on.  system_wq is the system workqueue "events".
 */
#pragma once

#include <vexor/list.h>
#include <vexor/cpumask.h>

struct work_item;
typedef void (*work_func_t)(struct work_item *work);

struct work_item {
	long data;		/* pool and pending bits; WORK_STRUCT_NO_POOL when idle */
	struct list_head entry;
	work_func_t func;
};

struct workqueue;

#define WORK_STRUCT_NO_POOL (-32L)
/* Queue on any CPU. */
#define WORK_CPU_UNBOUND NR_CPUS

static inline void INIT_WORK(struct work_item *work, work_func_t func)
{
	work->data = WORK_STRUCT_NO_POOL;
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

#ifdef __cplusplus
extern "C" {
#endif

extern struct workqueue *system_wq;

/* True when it queued, false when the item was already pending. */
bool queue_work_on(int cpu, struct workqueue *wq, struct work_item *work);
/* True if the item was pending; waits for a running instance to finish. */
bool cancel_work_sync(struct work_item *work);

#ifdef __cplusplus
}
#endif

static inline bool schedule_work(struct work_item *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, system_wq, work);
}
