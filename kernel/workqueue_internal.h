/*
 * What the workqueue code shares with the scheduler and with its own
 * tests: the worker record behind every kworker thread, the two scheduler
 * hooks that keep concurrency management informed, and the test knobs that
 * make worker creation fail on purpose and shorten the idle time of workers.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/workqueue.h>

struct task_struct;
struct worker_pool;
struct pool_workqueue;

/*
 * One per kworker thread (and one per rescuer).  Key: (L) the pool lock,
 * (A) the pool's attach_mutex, (I) set once at creation; current_* and
 * desc are also read without locks by the task-dump helpers.
 */
struct worker {
	union {
		struct list_head entry;		/* (L) on idle_list while idle */
		struct hlist_node hentry;	/* (L) in busy_hash while busy */
	};
	struct work_item *current_work;		/* (L) */
	work_func_t current_func;		/* (L) */
	struct pool_workqueue *current_pwq;	/* (L) */
	bool desc_valid;			/* the worker itself */
	char desc[24];				/* set_worker_desc */
	struct list_head scheduled;		/* (L) items to run next */
	struct task_struct *task;		/* (I) */
	struct worker_pool *pool;		/* (A); a rescuer's under (L) of the pool it serves */
	struct list_head node;			/* (A) on the pool's workers list */
	unsigned long last_active;		/* (L) jiffies when it last became idle */
	unsigned int flags;			/* (L) WORKER_*; (A) or none at attach and detach */
	int id;					/* (I) */
	struct workqueue *rescue_wq;		/* (I) the workqueue a rescuer serves */
};

#ifdef __cplusplus
extern "C" {
#endif

/* Scheduler hooks, for tasks with PF_WQ_WORKER; see kernel/sched/core.cpp. */
void wq_worker_waking_up(struct task_struct *task, int cpu);
struct task_struct *wq_worker_sleeping(struct task_struct *task, int cpu);

/*
 * Test equipment: while not -1, creating a worker for the pool with this id
 * fails as an allocation failure would.
 */
extern int wq_fail_create_worker_pool;
/* Test equipment: how long a surplus worker idles before it is reaped (IDLE_WORKER_TIMEOUT). */
extern unsigned long wq_idle_worker_timeout;
/* Test equipment: the idle workers of the pool with this id, or -1 if there is none. */
int wq_pool_nr_idle(int pool_id);

#ifdef __cplusplus
}
#endif
