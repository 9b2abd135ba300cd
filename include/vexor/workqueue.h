/*
 * Work items: a function run later in process context by a worker of the
 * workqueue it was queued on.  system_wq is the system workqueue "events".
 */
#pragma once

#include <vexor/list.h>
#include <vexor/cpumask.h>
#include <vexor/timer.h>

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

/* A work item queued once its timer (interrupt-safe when asked) fires. */
struct delayed_work {
	struct work_item work;
	struct timer_list timer;
	struct workqueue *wq;
	int cpu;
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct workqueue *system_wq;
extern struct workqueue *system_power_efficient_wq;
void delayed_work_timer_fn(unsigned long data);
/* True when it queued, false when the item was already pending; delay in jiffies. */
bool queue_delayed_work_on(int cpu, struct workqueue *wq, struct delayed_work *dwork, unsigned long delay);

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

static inline void INIT_DELAYED_WORK_IRQSAFE(struct delayed_work *dwork, work_func_t func)
{
	INIT_WORK(&dwork->work, func);
	init_timer_key(&dwork->timer, TIMER_IRQSAFE, "dwork", nullptr);
	dwork->timer.function = delayed_work_timer_fn;
	dwork->timer.data = reinterpret_cast<unsigned long>(dwork);
}

static inline bool queue_delayed_work(struct workqueue *wq, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
