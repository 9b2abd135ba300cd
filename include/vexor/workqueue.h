/*
 * Workqueues: a work item is a function run later, in process context, by
 * a kworker thread of a worker pool.  A workqueue is the named front end
 * that items are queued on; it decides which pool runs them (the CPU's own
 * pools for a bound workqueue, a shared pool per set of attributes for an
 * unbound one), how many may be active at once, and it offers flushing.
 *
 * Queueing works from any context, also hard interrupts; flushing,
 * cancelling with _sync, draining and creating or destroying workqueues
 * may sleep.  The pending bit of an item's data word is its ownership
 * token: set by whoever queues it, cleared when a worker starts it.
 */
#pragma once

#include <vexor/list.h>
#include <vexor/cpumask.h>
#include <vexor/timer.h>
#include <vexor/gfp.h>

struct task_struct;
struct work_item;
typedef void (*work_func_t)(struct work_item *work);

/*
 * The data word.  With WORK_STRUCT_PWQ set (queued) bits 8-31 are the
 * address of the pool_workqueue and bits 4-7 the flush colour; otherwise
 * bit 4 is the canceling flag and bits 5-31 the id of the pool the item
 * last ran on.
 */
#define WORK_STRUCT_PENDING_BIT 0
#define WORK_STRUCT_DELAYED_BIT 1
#define WORK_STRUCT_PWQ_BIT     2
#define WORK_STRUCT_LINKED_BIT  3
#define WORK_STRUCT_PENDING     0x1L
#define WORK_STRUCT_DELAYED     0x2L
#define WORK_STRUCT_PWQ         0x4L
#define WORK_STRUCT_LINKED      0x8L
#define WORK_STRUCT_COLOR_SHIFT 4
#define WORK_STRUCT_COLOR_BITS  4
#define WORK_STRUCT_FLAG_BITS   8
#define WORK_STRUCT_FLAG_MASK   ((1L << WORK_STRUCT_FLAG_BITS) - 1)
#define WORK_STRUCT_WQ_DATA_MASK (~WORK_STRUCT_FLAG_MASK)
#define WORK_NR_COLORS          15
#define WORK_NO_COLOR           15
#define WORK_OFFQ_CANCELING     0x10L
#define WORK_OFFQ_FLAG_BITS     5
#define WORK_OFFQ_POOL_SHIFT    5
#define WORK_OFFQ_POOL_NONE     0x7FFFFFFL
/* No pool, no flags: a fresh or fully cancelled item (0xFFFFFFE0). */
#define WORK_STRUCT_NO_POOL     (-32L)

struct work_item {
	long data;		/* the word above, changed atomically */
	struct list_head entry;	/* on a work list while queued, else empty */
	work_func_t func;
};

/* A work item set up at build time, as INIT_WORK sets one up. */
#define __WORK_INITIALIZER(n, f) { .data = WORK_STRUCT_NO_POOL, .entry = LIST_HEAD_INIT((n).entry), .func = (f) }
#define DECLARE_WORK(n, f) struct work_item n = __WORK_INITIALIZER(n, f)

/* Queue on no particular CPU: the current one for bound workqueues. */
#define WORK_CPU_UNBOUND NR_CPUS

/* Workqueue flags. */
#define WQ_UNBOUND          0x00002u
#define WQ_FREEZABLE        0x00004u
#define WQ_MEM_RECLAIM      0x00008u
#define WQ_HIGHPRI          0x00010u
#define WQ_CPU_INTENSIVE    0x00020u
#define WQ_SYSFS            0x00040u
#define WQ_POWER_EFFICIENT  0x00080u
#define __WQ_DRAINING       0x10000u
#define __WQ_ORDERED        0x20000u

#define WQ_MAX_ACTIVE 512
#define WQ_DFL_ACTIVE (WQ_MAX_ACTIVE / 2)
/* The larger of WQ_MAX_ACTIVE and 4 per possible CPU. */
#define WQ_UNBOUND_MAX_ACTIVE (WQ_MAX_ACTIVE > 4 * NR_CPUS ? WQ_MAX_ACTIVE : 4 * NR_CPUS)

struct workqueue;

/* A work item queued once its timer (interrupt-safe) fires. */
struct delayed_work {
	struct work_item work;
	struct timer_list timer;
	struct workqueue *wq;	/* target, written when the timer is armed */
	int cpu;
};

/* For execute_in_process_context. */
struct execute_work {
	struct work_item work;
};

/* Attributes of an unbound workqueue's pools. */
struct workqueue_attrs {
	int nice;
	struct cpumask cpumask;
	bool no_numa;
};

/* work_busy bits. */
#define WORK_BUSY_PENDING 0x1u
#define WORK_BUSY_RUNNING 0x2u

#ifdef __cplusplus
extern "C" {
#endif

extern struct workqueue *system_wq;
extern struct workqueue *system_highpri_wq;
extern struct workqueue *system_long_wq;
extern struct workqueue *system_unbound_wq;
extern struct workqueue *system_freezable_wq;
extern struct workqueue *system_power_efficient_wq;
extern struct workqueue *system_freezable_power_efficient_wq;

struct workqueue *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active, void *key,
					const char *lock_name, ...) __printf(1, 6);
void destroy_workqueue(struct workqueue *wq);
void workqueue_set_max_active(struct workqueue *wq, int max_active);
struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask);
void free_workqueue_attrs(struct workqueue_attrs *attrs);
[[nodiscard]] int apply_workqueue_attrs(struct workqueue *wq, const struct workqueue_attrs *attrs);
[[nodiscard]] int workqueue_set_unbound_cpumask(const struct cpumask *cpumask);

/* True when it queued, false when the item was already pending. */
bool queue_work_on(int cpu, struct workqueue *wq, struct work_item *work);
/* As queue_work_on; the delay is in jiffies, 0 queues at once. */
bool queue_delayed_work_on(int cpu, struct workqueue *wq, struct delayed_work *dwork, unsigned long delay);
/* True when the item was pending before and is now re-armed. */
bool mod_delayed_work_on(int cpu, struct workqueue *wq, struct delayed_work *dwork, unsigned long delay);
void delayed_work_timer_fn(unsigned long data);

/* True when it waited for a queued or running instance. */
bool flush_work(struct work_item *work);
bool flush_delayed_work(struct delayed_work *dwork);
void flush_workqueue(struct workqueue *wq);
void drain_workqueue(struct workqueue *wq);
/* True if the item was pending; waits for a running instance to finish. */
bool cancel_work_sync(struct work_item *work);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
/* Does not wait for a running instance; any context. */
bool cancel_delayed_work(struct delayed_work *dwork);

unsigned int work_busy(struct work_item *work);
bool workqueue_congested(int cpu, struct workqueue *wq);
int execute_in_process_context(work_func_t fn, struct execute_work *ew);
long work_on_cpu(int cpu, long (*fn)(void *arg), void *arg);
[[nodiscard]] int schedule_on_each_cpu(work_func_t func);

bool current_is_workqueue_rescuer(void);
void set_worker_desc(const char *fmt, ...) __printf(1, 2);
void print_worker_info(const char *log_lvl, struct task_struct *task);
void show_workqueue_state(void);

void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);

#ifdef __cplusplus
}
#endif

static inline void INIT_WORK(struct work_item *work, work_func_t func)
{
	work->data = WORK_STRUCT_NO_POOL;
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

static inline void INIT_DELAYED_WORK(struct delayed_work *dwork, work_func_t func)
{
	INIT_WORK(&dwork->work, func);
	init_timer_key(&dwork->timer, TIMER_IRQSAFE, "dwork", nullptr);
	dwork->timer.function = delayed_work_timer_fn;
	dwork->timer.data = reinterpret_cast<unsigned long>(dwork);
}

/* Delayed work timers are always interrupt-safe; the two forms are one. */
static inline void INIT_DELAYED_WORK_IRQSAFE(struct delayed_work *dwork, work_func_t func)
{
	INIT_DELAYED_WORK(dwork, func);
}

static inline struct delayed_work *to_delayed_work(struct work_item *work)
{
	return reinterpret_cast<struct delayed_work *>(work);
}

static inline bool work_pending(const struct work_item *work)
{
	return __atomic_load_n(&work->data, __ATOMIC_RELAXED) & WORK_STRUCT_PENDING;
}

static inline bool delayed_work_pending(const struct delayed_work *dwork)
{
	return work_pending(&dwork->work);
}

#define alloc_workqueue(fmt, flags, max_active, ...) \
	__alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
/* At most one item at a time, in queueing order. */
#define alloc_ordered_workqueue(fmt, flags, ...) \
	alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##__VA_ARGS__)

static inline bool queue_work(struct workqueue *wq, struct work_item *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, wq, work);
}

static inline bool queue_delayed_work(struct workqueue *wq, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool mod_delayed_work(struct workqueue *wq, struct delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}

static inline bool schedule_work_on(int cpu, struct work_item *work)
{
	return queue_work_on(cpu, system_wq, work);
}

static inline bool schedule_work(struct work_item *work)
{
	return queue_work_on(WORK_CPU_UNBOUND, system_wq, work);
}

static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}

static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(WORK_CPU_UNBOUND, system_wq, dwork, delay);
}

static inline void flush_scheduled_work(void)
{
	flush_workqueue(system_wq);
}
