/*
 * Workqueues.  Work items run in kworker threads that belong to worker
 * pools: two per CPU (normal and nice -20) and shared unbound pools, one
 * per distinct set of attributes.  A workqueue reaches its pools through
 * pool_workqueue records, which count active items against max_active and
 * carry the flush colours.
 *
 * Concurrency management: a bound pool counts its running workers in
 * nr_running with the help of the scheduler's sleep and wake hooks, wakes
 * an idle worker only when the last running one blocks with work pending,
 * and keeps one idle worker in reserve (the manager creates more).  When
 * workers cannot be created, the mayday timer hands the items of
 * workqueues with a rescuer thread to that rescuer.
 *
 * Lock order: CPU hotplug, wq_pool_mutex, wq->mutex, pool->attach_mutex,
 * pool->lock, wq_mayday_lock.  Records found through a work item's data
 * word (pools, unbound pool_workqueues, workqueues) are freed only after a
 * sched-RCU grace period, because __queue_work looks them up without locks.
 */
#define MODULE_PARAM_PREFIX "workqueue."

#include "workqueue_internal.h"

#include <vexor/atomic.h>
#include <vexor/bitops.h>
#include <vexor/bug.h>
#include <vexor/completion.h>
#include <vexor/cpu.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/idr.h>
#include <vexor/init.h>
#include <vexor/jhash.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/kthread.h>
#include <vexor/moduleparam.h>
#include <vexor/mutex.h>
#include <vexor/notifier.h>
#include <vexor/percpu.h>
#include <vexor/preempt.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/sched_policy.h>
#include <vexor/slab.h>
#include <vexor/spinlock.h>
#include <vexor/string.h>
#include <vexor/dump_stack.h>
#include <vexor/timer.h>
#include <vexor/wait.h>
#include <asm/uaccess.h>

namespace {

/* Pool flags. */
constexpr unsigned int POOL_DISASSOCIATED = 0x4;	/* CPU offline: run unbound, unmanaged */

/* Worker flags. */
constexpr unsigned int WORKER_DIE = 0x2;
constexpr unsigned int WORKER_IDLE = 0x4;
constexpr unsigned int WORKER_PREP = 0x8;
constexpr unsigned int WORKER_CPU_INTENSIVE = 0x40;
constexpr unsigned int WORKER_UNBOUND = 0x80;
constexpr unsigned int WORKER_REBOUND = 0x100;
/* A worker with any of these does not count in nr_running. */
constexpr unsigned int WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND;
static_assert(WORKER_NOT_RUNNING == 0x1C8);

constexpr int NR_STD_WORKER_POOLS = 2;		/* normal and high priority */
constexpr int UNBOUND_POOL_HASH_ORDER = 6;
constexpr int BUSY_WORKER_HASH_ORDER = 6;

constexpr int MAX_IDLE_WORKERS_RATIO = 4;	/* one idle per 4 busy beyond 2 */
constexpr unsigned long IDLE_WORKER_TIMEOUT = 300 * HZ;
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = HZ / 100 >= 2 ? HZ / 100 : 2;
constexpr unsigned long MAYDAY_INTERVAL = HZ / 10;
constexpr unsigned long CREATE_COOLDOWN = HZ;
static_assert(IDLE_WORKER_TIMEOUT == 300000 && MAYDAY_INITIAL_TIMEOUT == 10 && MAYDAY_INTERVAL == 100);

constexpr int RESCUER_NICE_LEVEL = -20;
constexpr int HIGHPRI_NICE_LEVEL = -20;
constexpr int WQ_NAME_LEN = 24;
constexpr int WORKER_DESC_LEN = 24;

constexpr int WORK_CPU_CURRENT = WORK_CPU_UNBOUND;

inline u32 hash_32(u32 val, unsigned int bits)
{
	return (val * 0x9E370001u) >> (32 - bits);
}

} // namespace

namespace {
/* The two global locks of the record keys below; defined with the other globals. */
extern struct mutex wq_pool_mutex;
extern spinlock_t wq_mayday_lock;
} // namespace

/*
 * A worker pool.  Key: (L) lock, (M) wq_pool_mutex, (A) attach_mutex,
 * (X) only the pool's own CPU, or with preemption off on it.
 */
struct worker_pool {
	spinlock_t lock;
	int cpu;			/* (I) the bound CPU, -1 for unbound */
	int node;			/* (I) 0 for per-CPU pools, -1 for unbound */
	int id;				/* (I) in worker_pool_idr */
	unsigned int flags;		/* (L) POOL_*; changed under (A) too, so (A) alone reads it */
	struct list_head worklist __guarded_by(lock);	/* (L) runnable items */
	int nr_workers;			/* (L) */
	int nr_idle;			/* (L) */
	struct list_head idle_list __guarded_by(lock);	/* (L) most recently idle first */
	struct timer_list idle_timer;	/* reaps idle workers (deferrable) */
	struct timer_list mayday_timer;	/* calls the rescuers */
	struct hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER] __guarded_by(lock);	/* (L) by work item address */
	struct mutex manager_arb;	/* held by the manager */
	struct worker *manager __guarded_by(lock);		/* (L) */
	struct mutex attach_mutex;
	struct list_head workers __guarded_by(attach_mutex);	/* (A) every attached worker */
	struct completion *detach_completion;	/* (A) the last detach signals it */
	struct ida worker_ida;
	struct workqueue_attrs *attrs;	/* (I) */
	struct hlist_node hash_node __guarded_by(wq_pool_mutex);	/* (M) in unbound_pool_hash */
	int refcnt;			/* (M) pool_workqueues using an unbound pool */
	/* Changed without the lock by the scheduler hooks; on its own line. */
	atomic_t nr_running __attribute__((aligned(32)));
	struct rcu_head rcu;
};

/*
 * What links a workqueue to a pool.  Key: (L) pool lock, (W) wq->mutex,
 * (R) wq_mayday_lock.  Aligned to 256 bytes: the address shares the data
 * word of queued items with their flags.
 */
struct alignas(1 << WORK_STRUCT_FLAG_BITS) pool_workqueue {
	struct worker_pool *pool;	/* (I) */
	struct workqueue *wq;		/* (I) */
	int work_color;			/* (W) and (L) to change, either to read */
	int flush_color;		/* (L) -1 when none */
	int refcnt;			/* (L) */
	int nr_in_flight[WORK_NR_COLORS];	/* (L) per colour */
	int nr_active;			/* (L) */
	int max_active;			/* (W) and (L) to change, either to read; 0 while frozen */
	struct list_head delayed_works;	/* (L) waiting for max_active */
	struct list_head pwqs_node;	/* (W) on wq->pwqs; the state dump walks it under sched-RCU alone */
	struct list_head mayday_node __guarded_by(wq_mayday_lock);	/* (R) on wq->maydays */
	struct work_item unbound_release_work;
	struct rcu_head rcu;
};
static_assert(sizeof(pool_workqueue) % 256 == 0);

/* A flush_workqueue caller, on its stack.  Key: (F) wq->mutex. */
struct wq_flusher {
	struct list_head list;		/* (F) */
	int flush_color;		/* (F) */
	struct completion done;
};

/* Key: (PL) wq_pool_mutex, (WQ) wq->mutex, (FR) wq->mutex for writes, read anywhere. */
struct workqueue {
	struct list_head pwqs;		/* (WQ) */
	struct list_head list;		/* (PL) on the global list */
	struct mutex mutex;
	int work_color;			/* (WQ) */
	int flush_color __guarded_by(mutex);		/* (WQ) */
	atomic_t nr_pwqs_to_flush;
	struct wq_flusher *first_flusher;	/* (WQ); the last record of a flush colour reads it under (L) */
	struct list_head flusher_queue __guarded_by(mutex);	/* (WQ) */
	struct list_head flusher_overflow __guarded_by(mutex);	/* (WQ) */
	struct list_head maydays __guarded_by(wq_mayday_lock);	/* (R) pool_workqueues asking for rescue */
	struct worker *rescuer;		/* (I) */
	int nr_drainers __guarded_by(mutex);		/* (WQ) */
	int saved_max_active;		/* (WQ) */
	struct workqueue_attrs *unbound_attrs;	/* (WQ) and (PL) to change, either to read */
	struct pool_workqueue *dfl_pwq;	/* (WQ) and (PL) to change, either to read */
	void *wq_dev;			/* the sysfs device, none yet */
	char name[WQ_NAME_LEN];		/* (I) */
	struct rcu_head rcu;
	unsigned int flags;		/* (FR) */
	struct pool_workqueue *cpu_pwqs;	/* (I) per-CPU storage, bound only */
	struct pool_workqueue *numa_pwq_tbl[];	/* (FR) unbound only: one node */
};

/* The flush barrier that flush_work inserts, on the flusher's stack. */
struct wq_barrier {
	struct work_item work;
	struct completion done;
	struct task_struct *task;	/* the waiter, for the dump */
};

extern "C" {

struct workqueue *system_wq;
struct workqueue *system_highpri_wq;
struct workqueue *system_long_wq;
struct workqueue *system_unbound_wq;
struct workqueue *system_freezable_wq;
struct workqueue *system_power_efficient_wq;
struct workqueue *system_freezable_power_efficient_wq;

int wq_fail_create_worker_pool = -1;
unsigned long wq_idle_worker_timeout = IDLE_WORKER_TIMEOUT;

} // extern "C"

namespace {

DEFINE_PER_CPU(struct worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools) __attribute__((aligned(32)));

DEFINE_MUTEX(wq_pool_mutex);
DEFINE_SPINLOCK(wq_mayday_lock);
struct list_head workqueues __guarded_by(wq_pool_mutex) = LIST_HEAD_INIT(workqueues);	/* (PL) every workqueue */
/* (PL); also read for a workqueue not yet listed, which is adjusted again under (PL) as it joins. */
constinit bool workqueue_freezing;
constinit struct idr worker_pool_idr = {};		/* (PL) pools by id, read under sched-RCU */
constinit struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER] __guarded_by(wq_pool_mutex) = {};	/* (PL) */
constinit struct cpumask wq_unbound_cpumask = {};	/* (PL) CPUs unbound workqueues may use */
constinit struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
constinit struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
constinit struct kmem_cache *pwq_cache;
DECLARE_WAIT_QUEUE_HEAD(cancel_waitq);	/* concurrent cancels sleep here */

constinit bool wq_power_efficient;
constinit bool wq_disable_numa;

inline unsigned long *work_data_bits(struct work_item *work)
{
	return reinterpret_cast<unsigned long *>(&work->data);
}

inline unsigned long work_data(const struct work_item *work)
{
	return __atomic_load_n(reinterpret_cast<const unsigned long *>(&work->data), __ATOMIC_RELAXED);
}

inline int work_color_to_flags(int color)
{
	return color << WORK_STRUCT_COLOR_SHIFT;
}

inline int get_work_color(const struct work_item *work)
{
	return (int)((work_data(work) >> WORK_STRUCT_COLOR_SHIFT) & ((1 << WORK_STRUCT_COLOR_BITS) - 1));
}

inline int work_next_color(int color)
{
	return (color + 1) % WORK_NR_COLORS;
}

inline void set_work_data(struct work_item *work, unsigned long data, unsigned long flags)
{
	WARN_ON_ONCE(!(work_data(work) & WORK_STRUCT_PENDING));
	__atomic_store_n(reinterpret_cast<unsigned long *>(&work->data), data | flags, __ATOMIC_RELAXED);
}

inline void set_work_pwq(struct work_item *work, struct pool_workqueue *pwq, unsigned long extra_flags)
{
	set_work_data(work, reinterpret_cast<unsigned long>(pwq),
		      WORK_STRUCT_PENDING | WORK_STRUCT_PWQ | extra_flags);
}

inline void set_work_pool_and_keep_pending(struct work_item *work, int pool_id)
{
	set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, WORK_STRUCT_PENDING);
}

/* The worker owns the item from here: clear pending after its last use of the queue. */
inline void set_work_pool_and_clear_pending(struct work_item *work, int pool_id)
{
	smp_wmb();
	set_work_data(work, (unsigned long)pool_id << WORK_OFFQ_POOL_SHIFT, 0);
}

inline void clear_work_data(struct work_item *work)
{
	smp_wmb();
	set_work_data(work, (unsigned long)WORK_STRUCT_NO_POOL, 0);
}

struct pool_workqueue *get_work_pwq(struct work_item *work)
{
	unsigned long data = work_data(work);
	if (data & WORK_STRUCT_PWQ)
		return reinterpret_cast<struct pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK);
	return nullptr;
}

/*
 * The pool the item is queued on or last ran on.  Called with interrupts
 * off (sched-RCU); the answer is stable only under that pool's lock.
 */
struct worker_pool *get_work_pool(struct work_item *work)
{
	unsigned long data = work_data(work);
	if (data & WORK_STRUCT_PWQ)
		return reinterpret_cast<struct pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK)->pool;
	int pool_id = (int)((data & 0xFFFFFFFFul) >> WORK_OFFQ_POOL_SHIFT);
	if (pool_id == WORK_OFFQ_POOL_NONE)
		return nullptr;
	return static_cast<struct worker_pool *>(idr_find(&worker_pool_idr, pool_id));
}

int get_work_pool_id(struct work_item *work)
{
	unsigned long data = work_data(work);
	if (data & WORK_STRUCT_PWQ)
		return reinterpret_cast<struct pool_workqueue *>(data & WORK_STRUCT_WQ_DATA_MASK)->pool->id;
	return (int)((data & 0xFFFFFFFFul) >> WORK_OFFQ_POOL_SHIFT);
}

void mark_work_canceling(struct work_item *work)
{
	unsigned long pool_id = (unsigned long)get_work_pool_id(work) << WORK_OFFQ_POOL_SHIFT;
	set_work_data(work, pool_id | WORK_OFFQ_CANCELING, WORK_STRUCT_PENDING);
}

bool work_is_canceling(struct work_item *work)
{
	unsigned long data = work_data(work);
	return !(data & WORK_STRUCT_PWQ) && (data & WORK_OFFQ_CANCELING);
}

inline struct worker_pool *cpu_pools(int cpu)
{
	return per_cpu(cpu_worker_pools, cpu);
}

#define for_each_cpu_worker_pool(pool, cpu) \
	for ((pool) = &cpu_pools(cpu)[0]; (pool) < &cpu_pools(cpu)[NR_STD_WORKER_POOLS]; (pool)++)

#define for_each_pwq(pwq, wq) list_for_each_entry((pwq), &(wq)->pwqs, pwqs_node)

inline struct pool_workqueue *cpu_pwq(struct workqueue *wq, int cpu)
{
	return per_cpu_ptr(wq->cpu_pwqs, cpu);
}

/* The current task's worker record, or null. */
inline struct worker *current_wq_worker()
{
	if (current->flags & PF_WQ_WORKER)
		return static_cast<struct worker *>(kthread_data(current));
	return nullptr;
}

/*
 * Need for workers; all called with the pool lock held, the scheduler
 * hooks read them without it.
 */
bool __need_more_worker(struct worker_pool *pool)
{
	return !atomic_read(&pool->nr_running);
}

bool need_more_worker(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && __need_more_worker(pool);
}

bool may_start_working(struct worker_pool *pool)
{
	return pool->nr_idle;
}

bool keep_working(struct worker_pool *pool)
{
	return !list_empty(&pool->worklist) && atomic_read(&pool->nr_running) <= 1;
}

bool need_to_create_worker(struct worker_pool *pool)
{
	return need_more_worker(pool) && !may_start_working(pool);
}

bool too_many_workers(struct worker_pool *pool)
{
	bool managing = mutex_is_locked(&pool->manager_arb);
	int nr_idle = pool->nr_idle + managing;
	int nr_busy = pool->nr_workers - nr_idle;
	return nr_idle > 2 && (nr_idle - 2) * MAX_IDLE_WORKERS_RATIO >= nr_busy;
}

struct worker *first_idle_worker(struct worker_pool *pool)
{
	if (unlikely(list_empty(&pool->idle_list)))
		return nullptr;
	return list_first_entry(&pool->idle_list, struct worker, entry);
}

void wake_up_worker(struct worker_pool *pool)
{
	struct worker *worker = first_idle_worker(pool);
	if (likely(worker))
		wake_up_process(worker->task);
}

/* Pool lock held.  Setting a not-running flag takes the worker out of nr_running. */
void worker_set_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;
	WARN_ON_ONCE(worker->task != current);
	if ((flags & WORKER_NOT_RUNNING) && !(worker->flags & WORKER_NOT_RUNNING))
		atomic_dec(&pool->nr_running);
	worker->flags |= flags;
}

void worker_clr_flags(struct worker *worker, unsigned int flags)
{
	struct worker_pool *pool = worker->pool;
	unsigned int oflags = worker->flags;
	WARN_ON_ONCE(worker->task != current);
	worker->flags &= ~flags;
	if ((flags & WORKER_NOT_RUNNING) && (oflags & WORKER_NOT_RUNNING))
		if (!(worker->flags & WORKER_NOT_RUNNING))
			atomic_inc(&pool->nr_running);
}

void worker_enter_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(worker->flags & WORKER_IDLE) ||
	    WARN_ON_ONCE(!list_empty(&worker->entry) && (worker->hentry.next || worker->hentry.pprev)))
		return;
	worker->flags |= WORKER_IDLE;
	pool->nr_idle++;
	worker->last_active = jiffies;
	list_add(&worker->entry, &pool->idle_list);
	/* (A pending timer is later than this only after the idle time was shortened.) */
	if (too_many_workers(pool) && (!timer_pending(&pool->idle_timer) ||
				       time_after(pool->idle_timer.expires, jiffies + wq_idle_worker_timeout)))
		mod_timer(&pool->idle_timer, jiffies + wq_idle_worker_timeout);
	/* Sanity: an associated pool with every worker idle runs nothing. */
	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && pool->nr_workers == pool->nr_idle &&
		     atomic_read(&pool->nr_running));
}

void worker_leave_idle(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	if (WARN_ON_ONCE(!(worker->flags & WORKER_IDLE)))
		return;
	worker_clr_flags(worker, WORKER_IDLE);
	pool->nr_idle--;
	list_del_init(&worker->entry);
}

struct worker *find_worker_executing_work(struct worker_pool *pool, struct work_item *work)
{
	struct worker *worker;
	struct hlist_head *head = &pool->busy_hash[hash_32((u32)reinterpret_cast<unsigned long>(work),
							    BUSY_WORKER_HASH_ORDER)];
	hlist_for_each_entry(worker, head, hentry)
		if (worker->current_work == work && worker->current_func == work->func)
			return worker;
	return nullptr;
}

/*
 * Moves the item and the chain linked behind it to head.  *nextp, when
 * given, is advanced past the chain for a caller walking the list.
 */
void move_linked_works(struct work_item *work, struct list_head *head, struct work_item **nextp)
{
	struct work_item *n;
	for (;; work = n) {
		n = list_next_entry(work, entry);
		list_move_tail(&work->entry, head);
		if (!(work_data(work) & WORK_STRUCT_LINKED))
			break;
	}
	if (nextp)
		*nextp = n;
}

void get_pwq(struct pool_workqueue *pwq)
{
	WARN_ON_ONCE(pwq->refcnt <= 0);
	pwq->refcnt++;
}

/* Pool lock held.  The last reference of an unbound record retires it. */
void put_pwq(struct pool_workqueue *pwq)
{
	if (likely(--pwq->refcnt))
		return;
	if (WARN_ON_ONCE(!(pwq->wq->flags & WQ_UNBOUND)))
		return;
	(void)queue_work_on(WORK_CPU_UNBOUND, system_wq, &pwq->unbound_release_work);
}

void put_pwq_unlocked(struct pool_workqueue *pwq)
{
	if (pwq) {
		spin_lock_irq(&pwq->pool->lock);
		put_pwq(pwq);
		spin_unlock_irq(&pwq->pool->lock);
	}
}

void pwq_activate_delayed_work(struct work_item *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	move_linked_works(work, &pwq->pool->worklist, nullptr);
	__clear_bit(WORK_STRUCT_DELAYED_BIT, work_data_bits(work));
	pwq->nr_active++;
}

void pwq_activate_first_delayed(struct pool_workqueue *pwq)
{
	pwq_activate_delayed_work(list_first_entry(&pwq->delayed_works, struct work_item, entry));
}

/* Pool lock held: an item of this colour finished or was taken back. */
void pwq_dec_nr_in_flight(struct pool_workqueue *pwq, int color)
{
	if (color == WORK_NO_COLOR)
		goto out_put;
	pwq->nr_in_flight[color]--;
	pwq->nr_active--;
	if (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
		pwq_activate_first_delayed(pwq);

	if (likely(pwq->flush_color != color))
		goto out_put;
	if (pwq->nr_in_flight[color])
		goto out_put;
	pwq->flush_color = -1;
	/* The last record of this colour wakes the first flusher. */
	if (atomic_dec_and_test(&pwq->wq->nr_pwqs_to_flush))
		complete(&pwq->wq->first_flusher->done);
out_put:
	put_pwq(pwq);
}

/* Pool lock held. */
void insert_work(struct pool_workqueue *pwq, struct work_item *work, struct list_head *head,
		 unsigned long extra_flags)
{
	struct worker_pool *pool = pwq->pool;
	set_work_pwq(work, pwq, extra_flags);
	list_add_tail(&work->entry, head);
	get_pwq(pwq);
	/* Pairs with the barrier in the sleeping hook: either it sees the item or we see it asleep. */
	smp_mb();
	if (__need_more_worker(pool))
		wake_up_worker(pool);
}

/* Whether the current task is an item of this workqueue (it may queue while draining). */
bool is_chained_work(struct workqueue *wq)
{
	struct worker *worker = current_wq_worker();
	return worker && worker->current_pwq && worker->current_pwq->wq == wq;
}

void __queue_work(int cpu, struct workqueue *wq, struct work_item *work)
	__no_thread_safety_because("locks the item's last pool or pwq's pool, then names either pwq->pool")
{
	unsigned int req_cpu = (unsigned int)cpu;
	WARN_ON_ONCE(!irqs_disabled());

	if (unlikely(wq->flags & __WQ_DRAINING) && WARN_ON_ONCE(!is_chained_work(wq)))
		return;
retry:
	if (req_cpu == WORK_CPU_UNBOUND)
		cpu = (int)raw_smp_processor_id();

	struct pool_workqueue *pwq;
	if (!(wq->flags & WQ_UNBOUND))
		pwq = cpu_pwq(wq, cpu);
	else
		pwq = __atomic_load_n(&wq->numa_pwq_tbl[0], __ATOMIC_ACQUIRE);

	/* Still running on the pool it last ran on: queue it there again (non-reentrance). */
	struct worker_pool *last_pool = get_work_pool(work);
	if (last_pool && last_pool != pwq->pool) {
		spin_lock(&last_pool->lock);
		struct worker *worker = find_worker_executing_work(last_pool, work);
		if (worker && worker->current_pwq->wq == wq) {
			pwq = worker->current_pwq;
		} else {
			spin_unlock(&last_pool->lock);
			spin_lock(&pwq->pool->lock);
		}
	} else {
		spin_lock(&pwq->pool->lock);
	}

	if (unlikely(!pwq->refcnt)) {
		if (wq->flags & WQ_UNBOUND) {
			/* Being replaced by apply_workqueue_attrs: the new one is published. */
			spin_unlock(&pwq->pool->lock);
			cpu_relax();
			goto retry;
		}
		WARN_ONCE(true, "workqueue: per-cpu pwq for %s on cpu%d has 0 refcnt", wq->name, cpu);
	}

	if (WARN_ON(!list_empty(&work->entry))) {
		spin_unlock(&pwq->pool->lock);
		return;
	}

	pwq->nr_in_flight[pwq->work_color]++;
	unsigned long work_flags = (unsigned long)work_color_to_flags(pwq->work_color);
	struct list_head *worklist;
	if (likely(pwq->nr_active < pwq->max_active)) {
		pwq->nr_active++;
		worklist = &pwq->pool->worklist;
	} else {
		work_flags |= WORK_STRUCT_DELAYED;
		worklist = &pwq->delayed_works;
	}
	insert_work(pwq, work, worklist, work_flags);
	spin_unlock(&pwq->pool->lock);
}

void __queue_delayed_work(int cpu, struct workqueue *wq, struct delayed_work *dwork, unsigned long delay)
{
	struct timer_list *timer = &dwork->timer;
	struct work_item *work = &dwork->work;

	WARN_ON_ONCE(timer->function != delayed_work_timer_fn ||
		     timer->data != reinterpret_cast<unsigned long>(dwork));
	WARN_ON_ONCE(timer_pending(timer));
	WARN_ON_ONCE(!list_empty(&work->entry));

	/* No delay: queue now, with no timer in between. */
	if (!delay) {
		__queue_work(cpu, wq, &dwork->work);
		return;
	}
	dwork->wq = wq;
	dwork->cpu = cpu;
	timer->expires = jiffies + delay;
	if (unlikely(cpu != WORK_CPU_UNBOUND))
		add_timer_on(timer, cpu);
	else
		add_timer(timer);
}

/*
 * Takes the pending bit of an item that may be queued.  1: it was pending
 * and is now ours, off every list; 0: it was idle and is now ours;
 * -EAGAIN: being queued or dequeued, try again; -ENOENT: someone is
 * cancelling it.  Returns with interrupts disabled (*flags saved) on 0/1.
 */
int try_to_grab_pending(struct work_item *work, bool is_dwork, unsigned long *flags)
{
	local_irq_save(*flags);

	if (is_dwork) {
		struct delayed_work *dwork = to_delayed_work(work);
		if (likely(del_timer(&dwork->timer)))
			return 1;
	}
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
		return 0;

	struct worker_pool *pool = get_work_pool(work);
	if (pool) {
		spin_lock(&pool->lock);
		/* Queued on this very pool: the pointer is trusted under its lock only. */
		struct pool_workqueue *pwq = get_work_pwq(work);
		if (pwq && pwq->pool == pool) {
			if (work_data(work) & WORK_STRUCT_DELAYED)
				pwq_activate_delayed_work(work);
			list_del_init(&work->entry);
			pwq_dec_nr_in_flight(pwq, get_work_color(work));
			set_work_pool_and_keep_pending(work, pool->id);
			spin_unlock(&pool->lock);
			return 1;
		}
		spin_unlock(&pool->lock);
	}
	local_irq_restore(*flags);
	if (work_is_canceling(work))
		return -ENOENT;
	cpu_relax();
	return -EAGAIN;
}

void wq_barrier_func(struct work_item *work)
{
	struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
	complete(&barr->done);
}

/*
 * Pool lock held.  Queues the barrier right behind target (linked to it),
 * or at the head of the worker's scheduled list when target is running.
 */
void insert_wq_barrier(struct pool_workqueue *pwq, struct wq_barrier *barr, struct work_item *target,
		       struct worker *worker)
{
	INIT_WORK(&barr->work, wq_barrier_func);
	barr->work.data = WORK_STRUCT_NO_POOL | WORK_STRUCT_PENDING;
	init_completion(&barr->done);
	barr->task = current;

	struct list_head *head;
	unsigned long linked = 0;
	if (worker) {
		head = worker->scheduled.next;
	} else {
		unsigned long *bits = work_data_bits(target);
		head = target->entry.next;
		linked = *bits & WORK_STRUCT_LINKED;
		__set_bit(WORK_STRUCT_LINKED_BIT, bits);
	}
	insert_work(pwq, &barr->work, head, (unsigned long)work_color_to_flags(WORK_NO_COLOR) | linked);
}

bool start_flush_work(struct work_item *work, struct wq_barrier *barr)
{
	local_irq_disable();
	struct worker_pool *pool = get_work_pool(work);
	if (!pool) {
		local_irq_enable();
		return false;
	}
	spin_lock(&pool->lock);
	struct worker *worker = nullptr;
	struct pool_workqueue *pwq = get_work_pwq(work);
	if (pwq) {
		if (unlikely(pwq->pool != pool))
			goto already_gone;
	} else {
		worker = find_worker_executing_work(pool, work);
		if (!worker)
			goto already_gone;
		pwq = worker->current_pwq;
	}
	insert_wq_barrier(pwq, barr, work, worker);
	spin_unlock_irq(&pool->lock);
	return true;
already_gone:
	spin_unlock_irq(&pool->lock);
	return false;
}

/* A cancel sleeping on another cancel of the same item. */
struct cwt_wait {
	wait_queue_t wait;
	struct work_item *work;
};

int cwt_wakefn(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	struct cwt_wait *cwait = container_of(wait, struct cwt_wait, wait);
	if (cwait->work != key)
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

bool __cancel_work_timer(struct work_item *work, bool is_dwork)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(work, is_dwork, &flags);
		/*
		 * Another task is cancelling it and may be waiting for it to
		 * finish: sleep until that cancel is done rather than spin.
		 */
		if (unlikely(ret == -ENOENT)) {
			struct cwt_wait cwait;
			init_waitqueue_func_entry(&cwait.wait, cwt_wakefn);
			cwait.wait.task = current;
			cwait.work = work;
			prepare_to_wait_exclusive(&cancel_waitq, &cwait.wait, TASK_UNINTERRUPTIBLE);
			if (work_is_canceling(work))
				schedule();
			finish_wait(&cancel_waitq, &cwait.wait);
		}
	} while (unlikely(ret < 0));

	/* Ours now: canceling keeps others off until it is flushed. */
	mark_work_canceling(work);
	local_irq_restore(flags);

	flush_work(work);
	clear_work_data(work);

	/* Pairs with the test of work_is_canceling before the sleep above. */
	smp_mb();
	if (waitqueue_active(&cancel_waitq))
		__wake_up(&cancel_waitq, TASK_NORMAL, 1, work);
	return ret;
}

/*
 * Flushing a workqueue: prepares every pool_workqueue for a flush of
 * flush_color (-1: none) and moves them to work_color (-1: keep).  True
 * when some record has items of flush_color in flight.  wq->mutex held.
 */
bool flush_workqueue_prep_pwqs(struct workqueue *wq, int flush_color, int work_color)
{
	bool wait = false;
	struct pool_workqueue *pwq;

	if (flush_color >= 0) {
		WARN_ON_ONCE(atomic_read(&wq->nr_pwqs_to_flush));
		atomic_set(&wq->nr_pwqs_to_flush, 1);
	}
	for_each_pwq(pwq, wq) {
		struct worker_pool *pool = pwq->pool;
		spin_lock_irq(&pool->lock);
		if (flush_color >= 0) {
			WARN_ON_ONCE(pwq->flush_color != -1);
			if (pwq->nr_in_flight[flush_color]) {
				pwq->flush_color = flush_color;
				atomic_inc(&wq->nr_pwqs_to_flush);
				wait = true;
			}
		}
		if (work_color >= 0) {
			WARN_ON_ONCE(work_color != work_next_color(pwq->work_color));
			pwq->work_color = work_color;
		}
		spin_unlock_irq(&pool->lock);
	}
	if (flush_color >= 0 && atomic_dec_and_test(&wq->nr_pwqs_to_flush))
		complete(&wq->first_flusher->done);
	return wait;
}

/*
 * Worker management.
 */

/* Under attach_mutex the worker joins the pool and takes its CPU mask. */
void worker_attach_to_pool(struct worker *worker, struct worker_pool *pool)
{
	mutex_lock(&pool->attach_mutex);
	/* May fail while the CPU is down; reapplied when it comes up. */
	(void)set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask);
	if (pool->flags & POOL_DISASSOCIATED)
		worker->flags |= WORKER_UNBOUND;
	list_add_tail(&worker->node, &pool->workers);
	mutex_unlock(&pool->attach_mutex);
}

void worker_detach_from_pool(struct worker *worker, struct worker_pool *pool)
{
	struct completion *detach_completion = nullptr;
	mutex_lock(&pool->attach_mutex);
	list_del(&worker->node);
	if (list_empty(&pool->workers))
		detach_completion = pool->detach_completion;
	mutex_unlock(&pool->attach_mutex);

	worker->flags &= ~(WORKER_UNBOUND | WORKER_REBOUND);
	if (detach_completion)
		complete(detach_completion);
}

struct worker *alloc_worker()
{
	auto *worker = static_cast<struct worker *>(kzalloc(sizeof(struct worker), GFP_KERNEL));
	if (worker) {
		INIT_LIST_HEAD(&worker->entry);
		INIT_LIST_HEAD(&worker->scheduled);
		INIT_LIST_HEAD(&worker->node);
		/* On no list and not yet counted. */
		worker->flags = WORKER_PREP;
	}
	return worker;
}

int worker_thread(void *worker_ptr);

struct worker *create_worker(struct worker_pool *pool)
{
	if (unlikely(pool->id == wq_fail_create_worker_pool))
		return nullptr;

	int id = ida_simple_get(&pool->worker_ida, 0, 0, GFP_KERNEL);
	if (id < 0)
		return nullptr;

	struct worker *worker = alloc_worker();
	if (!worker)
		goto fail;
	worker->pool = pool;
	worker->id = id;

	char id_buf[16];
	if (pool->cpu >= 0)
		snprintf(id_buf, sizeof(id_buf), "%d:%d%s", pool->cpu, id, pool->attrs->nice < 0 ? "H" : "");
	else
		snprintf(id_buf, sizeof(id_buf), "u%d:%d", pool->id, id);

	worker->task = kthread_create_on_node(worker_thread, worker, pool->node, "kworker/%s", id_buf);
	if (IS_ERR(worker->task))
		goto fail;

	set_user_nice(worker->task, pool->attrs->nice);
	/* User space may not move a kworker. */
	worker->task->flags |= PF_NO_SETAFFINITY;

	worker_attach_to_pool(worker, pool);

	spin_lock_irq(&pool->lock);
	worker->pool->nr_workers++;
	worker_enter_idle(worker);
	wake_up_process(worker->task);
	spin_unlock_irq(&pool->lock);
	return worker;

fail:
	ida_simple_remove(&pool->worker_ida, (unsigned int)id);
	kfree(worker);
	return nullptr;
}

/* Pool lock held.  The thread finishes the job itself. */
void destroy_worker(struct worker *worker)
{
	struct worker_pool *pool = worker->pool;
	if (WARN_ON(worker->current_work) || WARN_ON(!list_empty(&worker->scheduled)) ||
	    WARN_ON(!(worker->flags & WORKER_IDLE)))
		return;
	pool->nr_workers--;
	pool->nr_idle--;
	list_del_init(&worker->entry);
	worker->flags |= WORKER_DIE;
	wake_up_process(worker->task);
}

void idle_worker_timeout(unsigned long data)
{
	auto *pool = reinterpret_cast<struct worker_pool *>(data);
	spin_lock_irq(&pool->lock);
	while (too_many_workers(pool)) {
		/* The idle list is most recent first: the tail has idled longest. */
		struct worker *worker = list_entry(pool->idle_list.prev, struct worker, entry);
		unsigned long expires = worker->last_active + wq_idle_worker_timeout;
		if (time_before(jiffies, expires)) {
			mod_timer(&pool->idle_timer, expires);
			break;
		}
		destroy_worker(worker);
	}
	spin_unlock_irq(&pool->lock);
}

/* wq_mayday_lock and the pool lock held. */
void send_mayday(struct work_item *work)
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct workqueue *wq = pwq->wq;
	if (!wq->rescuer)
		return;
	if (list_empty(&pwq->mayday_node)) {
		/* The rescuer drops this reference when it is done with the record. */
		get_pwq(pwq);
		list_add_tail(&pwq->mayday_node, &wq->maydays);
		wake_up_process(wq->rescuer->task);
	}
}

void pool_mayday_timeout(unsigned long data)
{
	auto *pool = reinterpret_cast<struct worker_pool *>(data);
	struct work_item *work;

	spin_lock_irq(&pool->lock);
	spin_lock(&wq_mayday_lock);
	if (need_to_create_worker(pool)) {
		list_for_each_entry(work, &pool->worklist, entry)
			send_mayday(work);
	}
	spin_unlock(&wq_mayday_lock);
	spin_unlock_irq(&pool->lock);
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INTERVAL);
}

/*
 * Called with the pool lock held, returns with it held; drops it while
 * creating.  Retries every CREATE_COOLDOWN while a worker is needed; the
 * mayday timer calls the rescuers meanwhile.
 */
void maybe_create_worker(struct worker_pool *pool) __requires(pool->lock)
{
restart:
	spin_unlock_irq(&pool->lock);
	mod_timer(&pool->mayday_timer, jiffies + MAYDAY_INITIAL_TIMEOUT);
	for (;;) {
		if (create_worker(pool) || !need_to_create_worker(pool))
			break;
		schedule_timeout_interruptible((long)CREATE_COOLDOWN);
		if (!need_to_create_worker(pool))
			break;
	}
	del_timer_sync(&pool->mayday_timer);
	spin_lock_irq(&pool->lock);
	if (need_to_create_worker(pool))
		goto restart;
}

/* Pool lock held.  False when another worker is the manager. */
bool manage_workers(struct worker *worker)
	__no_thread_safety_because("holds worker->pool's lock, which its caller took under another name")
{
	struct worker_pool *pool = worker->pool;
	if (!mutex_trylock(&pool->manager_arb))
		return false;
	pool->manager = worker;
	maybe_create_worker(pool);
	pool->manager = nullptr;
	mutex_unlock(&pool->manager_arb);
	return true;
}

/*
 * Runs one item.  Called with the pool lock held (interrupts off), drops it
 * around the function.
 */
void process_one_work(struct worker *worker, struct work_item *work)
	__no_thread_safety_because("holds worker->pool's lock, which its callers took under other names")
{
	struct pool_workqueue *pwq = get_work_pwq(work);
	struct worker_pool *pool = worker->pool;
	bool cpu_intensive = pwq->wq->flags & WQ_CPU_INTENSIVE;

	WARN_ON_ONCE(!(pool->flags & POOL_DISASSOCIATED) && raw_smp_processor_id() != (unsigned int)pool->cpu);

	/* Already running on another worker of this pool: run it there afterwards. */
	struct worker *collision = find_worker_executing_work(pool, work);
	if (unlikely(collision)) {
		move_linked_works(work, &collision->scheduled, nullptr);
		return;
	}

	hlist_add_head(&worker->hentry, &pool->busy_hash[hash_32((u32)reinterpret_cast<unsigned long>(work),
								    BUSY_WORKER_HASH_ORDER)]);
	worker->current_work = work;
	worker->current_func = work->func;
	worker->current_pwq = pwq;
	int work_color = get_work_color(work);
	list_del_init(&work->entry);

	/* Does not count for concurrency management from here. */
	if (unlikely(cpu_intensive))
		worker_set_flags(worker, WORKER_CPU_INTENSIVE);

	/* Unbound and CPU-intensive pools may need another worker now. */
	if (need_more_worker(pool))
		wake_up_worker(pool);

	set_work_pool_and_clear_pending(work, pool->id);
	spin_unlock_irq(&pool->lock);

	worker->current_func(work);

	if (unlikely(preempt_count())) {
		pr_err("BUG: workqueue leaked lock or atomic: %s/0x%08x/%d\n"
		       "     last function: %pf\n",
		       current->comm, preempt_count(), current->pid, (void *)worker->current_func);
		dump_stack();
	}

	/* A long chain of items must not starve the CPU. */
	if (!cond_resched())
		rcu_all_qs();

	spin_lock_irq(&pool->lock);
	if (unlikely(cpu_intensive))
		worker_clr_flags(worker, WORKER_CPU_INTENSIVE);
	hlist_del_init(&worker->hentry);
	worker->current_work = nullptr;
	worker->current_func = nullptr;
	worker->current_pwq = nullptr;
	worker->desc_valid = false;
	pwq_dec_nr_in_flight(pwq, work_color);
}

void process_scheduled_works(struct worker *worker)
{
	while (!list_empty(&worker->scheduled)) {
		struct work_item *work = list_first_entry(&worker->scheduled, struct work_item, entry);
		process_one_work(worker, work);
	}
}

int worker_thread(void *worker_ptr)
{
	auto *worker = static_cast<struct worker *>(worker_ptr);
	struct worker_pool *pool = worker->pool;

	/* The scheduler hooks need the worker flag from the start. */
	worker->task->flags |= PF_WQ_WORKER;
woke_up:
	spin_lock_irq(&pool->lock);

	if (unlikely(worker->flags & WORKER_DIE)) {
		spin_unlock_irq(&pool->lock);
		WARN_ON_ONCE(!list_empty(&worker->entry));
		worker->task->flags &= ~PF_WQ_WORKER;
		set_task_comm(worker->task, "kworker/dying");
		ida_simple_remove(&pool->worker_ida, (unsigned int)worker->id);
		worker_detach_from_pool(worker, pool);
		kfree(worker);
		return 0;
	}

	worker_leave_idle(worker);
recheck:
	if (!need_more_worker(pool))
		goto sleep;

	/* Keep an idle worker in reserve before taking the last one's work. */
	if (unlikely(!may_start_working(pool)) && manage_workers(worker))
		goto recheck;

	WARN_ON_ONCE(!list_empty(&worker->scheduled));

	/* Counted in nr_running again from here. */
	worker_clr_flags(worker, WORKER_PREP | WORKER_REBOUND);

	do {
		struct work_item *work = list_first_entry(&pool->worklist, struct work_item, entry);
		if (likely(!(work_data(work) & WORK_STRUCT_LINKED))) {
			process_one_work(worker, work);
			if (unlikely(!list_empty(&worker->scheduled)))
				process_scheduled_works(worker);
		} else {
			move_linked_works(work, &worker->scheduled, nullptr);
			process_scheduled_works(worker);
		}
	} while (keep_working(pool));

	worker_set_flags(worker, WORKER_PREP);
sleep:
	/* The wake-up comes under the pool lock, so no wake-up is lost. */
	worker_enter_idle(worker);
	__set_current_state(TASK_INTERRUPTIBLE);
	spin_unlock_irq(&pool->lock);
	schedule();
	goto woke_up;
}

/*
 * The rescuer of a memory-reclaim workqueue: it runs the items that the
 * mayday timer handed it when a pool could not create workers.  It keeps
 * WORKER_PREP forever, so it never counts in nr_running.
 */
int rescuer_thread(void *rescuer_ptr)
{
	auto *rescuer = static_cast<struct worker *>(rescuer_ptr);
	struct workqueue *wq = rescuer->rescue_wq;
	struct list_head *scheduled = &rescuer->scheduled;

	set_user_nice(current, RESCUER_NICE_LEVEL);
	rescuer->task->flags |= PF_WQ_WORKER;
repeat:
	set_current_state(TASK_INTERRUPTIBLE);
	/* Asked to stop: the maydays still queued are served first. */
	bool should_stop = kthread_should_stop();

	spin_lock_irq(&wq_mayday_lock);
	while (!list_empty(&wq->maydays)) {
		struct pool_workqueue *pwq = list_first_entry(&wq->maydays, struct pool_workqueue, mayday_node);
		struct worker_pool *pool = pwq->pool;
		struct work_item *work, *n;

		__set_current_state(TASK_RUNNING);
		list_del_init(&pwq->mayday_node);
		spin_unlock_irq(&wq_mayday_lock);

		worker_attach_to_pool(rescuer, pool);

		spin_lock_irq(&pool->lock);
		rescuer->pool = pool;

		WARN_ON_ONCE(!list_empty(scheduled));
		list_for_each_entry_safe(work, n, &pool->worklist, entry)
			if (get_work_pwq(work) == pwq)
				move_linked_works(work, scheduled, &n);

		if (!list_empty(scheduled)) {
			process_scheduled_works(rescuer);
			/* Still stuck: come back to this record after the others. */
			if (need_to_create_worker(pool)) {
				spin_lock(&wq_mayday_lock);
				get_pwq(pwq);
				list_move_tail(&pwq->mayday_node, &wq->maydays);
				spin_unlock(&wq_mayday_lock);
			}
		}
		/* The reference that send_mayday took. */
		put_pwq(pwq);

		if (need_more_worker(pool))
			wake_up_worker(pool);

		rescuer->pool = nullptr;
		spin_unlock_irq(&pool->lock);

		worker_detach_from_pool(rescuer, pool);
		spin_lock_irq(&wq_mayday_lock);
	}
	spin_unlock_irq(&wq_mayday_lock);

	if (should_stop) {
		__set_current_state(TASK_RUNNING);
		rescuer->task->flags &= ~PF_WQ_WORKER;
		return 0;
	}
	WARN_ON_ONCE(!(rescuer->flags & WORKER_NOT_RUNNING));
	schedule();
	goto repeat;
}

/*
 * Pools and attributes.
 */

void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
	to->nice = from->nice;
	to->cpumask = from->cpumask;
	/* no_numa is not a pool attribute; only the workqueue's copy keeps it. */
	to->no_numa = from->no_numa;
}

u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
	u32 nice = (u32)attrs->nice;
	u32 hash = jhash(&nice, sizeof(nice), 0);
	return jhash(cpumask_bits(&attrs->cpumask), sizeof(attrs->cpumask.bits), hash);
}

bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
	return a->nice == b->nice && memcmp(&a->cpumask, &b->cpumask, sizeof(a->cpumask)) == 0;
}

void cpumask_and_to(struct cpumask *dst, const struct cpumask *a, const struct cpumask *b)
{
	for (size_t i = 0; i < ARRAY_SIZE(dst->bits); i++)
		dst->bits[i] = a->bits[i] & b->bits[i];
}

int init_worker_pool(struct worker_pool *pool)
{
	spin_lock_init(&pool->lock);
	pool->id = -1;
	pool->cpu = -1;
	pool->node = -1;
	pool->flags |= POOL_DISASSOCIATED;
	INIT_LIST_HEAD(&pool->worklist);
	INIT_LIST_HEAD(&pool->idle_list);
	for (auto &head : pool->busy_hash)
		INIT_HLIST_HEAD(&head);

	init_timer_key(&pool->idle_timer, TIMER_DEFERRABLE, "pool->idle_timer", nullptr);
	pool->idle_timer.function = idle_worker_timeout;
	pool->idle_timer.data = reinterpret_cast<unsigned long>(pool);
	setup_timer(&pool->mayday_timer, pool_mayday_timeout, reinterpret_cast<unsigned long>(pool));

	mutex_init(&pool->manager_arb);
	mutex_init(&pool->attach_mutex);
	INIT_LIST_HEAD(&pool->workers);
	ida_init(&pool->worker_ida);
	INIT_HLIST_NODE(&pool->hash_node);
	pool->refcnt = 1;
	atomic_set(&pool->nr_running, 0);

	pool->attrs = alloc_workqueue_attrs(GFP_KERNEL);
	if (!pool->attrs)
		return -ENOMEM;
	return 0;
}

/* wq_pool_mutex held. */
int worker_pool_assign_id(struct worker_pool *pool)
	__requires(wq_pool_mutex)
{
	int ret = idr_alloc(&worker_pool_idr, pool, 0, WORK_OFFQ_POOL_NONE, GFP_KERNEL);
	if (ret >= 0) {
		pool->id = ret;
		return 0;
	}
	return ret;
}

void rcu_free_pool(struct rcu_head *rcu)
{
	struct worker_pool *pool = container_of(rcu, struct worker_pool, rcu);
	ida_destroy(&pool->worker_ida);
	free_workqueue_attrs(pool->attrs);
	kfree(pool);
}

/* wq_pool_mutex held.  The last user of an unbound pool takes it down. */
void put_unbound_pool(struct worker_pool *pool)
	__requires(wq_pool_mutex)
{
	DECLARE_COMPLETION(detach_completion);

	if (--pool->refcnt)
		return;
	if (WARN_ON(!(pool->cpu < 0)) || WARN_ON(!list_empty(&pool->worklist)))
		return;

	if (pool->id >= 0)
		idr_remove(&worker_pool_idr, pool->id);
	hlist_del_init(&pool->hash_node);

	/* Become the manager so that no worker is created behind our back. */
	mutex_lock(&pool->manager_arb);
	spin_lock_irq(&pool->lock);
	struct worker *worker;
	while ((worker = first_idle_worker(pool)))
		destroy_worker(worker);
	WARN_ON(pool->nr_workers || pool->nr_idle);
	spin_unlock_irq(&pool->lock);

	mutex_lock(&pool->attach_mutex);
	if (!list_empty(&pool->workers))
		pool->detach_completion = &detach_completion;
	mutex_unlock(&pool->attach_mutex);
	if (pool->detach_completion)
		wait_for_completion(pool->detach_completion);
	mutex_unlock(&pool->manager_arb);

	del_timer_sync(&pool->idle_timer);
	del_timer_sync(&pool->mayday_timer);
	call_rcu_sched(&pool->rcu, rcu_free_pool);
}

/* wq_pool_mutex held.  A pool with these attributes, shared, or null. */
struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs)
	__requires(wq_pool_mutex)
{
	u32 hash = wqattrs_hash(attrs);
	struct hlist_head *bucket = &unbound_pool_hash[hash_32(hash, UNBOUND_POOL_HASH_ORDER)];
	struct worker_pool *pool;

	hlist_for_each_entry(pool, bucket, hash_node) {
		if (wqattrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	}

	pool = static_cast<struct worker_pool *>(kzalloc(sizeof(*pool), GFP_KERNEL));
	if (!pool || init_worker_pool(pool) < 0)
		goto fail;
	/*
	 * A class of its own for the lock validator: put_pwq queues the
	 * release item on a per-CPU pool under an unbound pool's lock.
	 */
	lockdep_set_class_named(&pool->lock, "unbound pool->lock");
	copy_workqueue_attrs(pool->attrs, attrs);
	pool->attrs->no_numa = false;
	if (worker_pool_assign_id(pool) < 0)
		goto fail;
	if (!create_worker(pool))
		goto fail;
	hlist_add_head(&pool->hash_node, bucket);
	return pool;
fail:
	if (pool) {
		if (pool->attrs)
			put_unbound_pool(pool);
		else
			kfree(pool);
	}
	return nullptr;
}

void rcu_free_pwq(struct rcu_head *rcu)
{
	kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

void rcu_free_wq(struct rcu_head *rcu)
{
	struct workqueue *wq = container_of(rcu, struct workqueue, rcu);
	if (!(wq->flags & WQ_UNBOUND))
		free_percpu(wq->cpu_pwqs);
	else
		free_workqueue_attrs(wq->unbound_attrs);
	kfree(wq->rescuer);
	kfree(wq);
}

/* Retires an unbound record once its last reference went (queued on "events"). */
void pwq_unbound_release_workfn(struct work_item *work)
{
	struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, unbound_release_work);
	struct workqueue *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;

	if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
		return;

	mutex_lock(&wq->mutex);
	list_del(&pwq->pwqs_node);
	bool is_last = list_empty(&wq->pwqs);
	mutex_unlock(&wq->mutex);

	mutex_lock(&wq_pool_mutex);
	put_unbound_pool(pool);
	mutex_unlock(&wq_pool_mutex);

	call_rcu_sched(&pwq->rcu, rcu_free_pwq);
	if (is_last)
		call_rcu_sched(&wq->rcu, rcu_free_wq);
}

/* wq->mutex held: applies the workqueue's limit, or 0 while it is frozen. */
void pwq_adjust_max_active(struct pool_workqueue *pwq)
{
	struct workqueue *wq = pwq->wq;
	bool freezable = wq->flags & WQ_FREEZABLE;

	if (!freezable && pwq->max_active == wq->saved_max_active)
		return;

	spin_lock_irq(&pwq->pool->lock);
	if (!freezable || !workqueue_freezing) {
		pwq->max_active = wq->saved_max_active;
		while (!list_empty(&pwq->delayed_works) && pwq->nr_active < pwq->max_active)
			pwq_activate_first_delayed(pwq);
		/* Activated items need a worker; max_active may also have grown. */
		wake_up_worker(pwq->pool);
	} else {
		pwq->max_active = 0;
	}
	spin_unlock_irq(&pwq->pool->lock);
}

void init_pwq(struct pool_workqueue *pwq, struct workqueue *wq, struct worker_pool *pool)
{
	BUG_ON((unsigned long)pwq & WORK_STRUCT_FLAG_MASK);
	memset(pwq, 0, sizeof(*pwq));
	pwq->pool = pool;
	pwq->wq = wq;
	pwq->flush_color = -1;
	pwq->refcnt = 1;
	INIT_LIST_HEAD(&pwq->delayed_works);
	INIT_LIST_HEAD(&pwq->pwqs_node);
	INIT_LIST_HEAD(&pwq->mayday_node);
	INIT_WORK(&pwq->unbound_release_work, pwq_unbound_release_workfn);
}

/* wq->mutex held. */
void link_pwq(struct pool_workqueue *pwq)
{
	struct workqueue *wq = pwq->wq;
	if (!list_empty(&pwq->pwqs_node))
		return;
	/* Joins in the current colour: a flush in progress does not wait for it. */
	pwq->work_color = wq->work_color;
	pwq_adjust_max_active(pwq);
	list_add(&pwq->pwqs_node, &wq->pwqs);
}

/* wq_pool_mutex held. */
struct pool_workqueue *alloc_unbound_pwq(struct workqueue *wq, const struct workqueue_attrs *attrs)
	__requires(wq_pool_mutex)
{
	struct worker_pool *pool = get_unbound_pool(attrs);
	if (!pool)
		return nullptr;
	auto *pwq = static_cast<struct pool_workqueue *>(kmem_cache_zalloc(pwq_cache, GFP_KERNEL));
	if (!pwq) {
		put_unbound_pool(pool);
		return nullptr;
	}
	init_pwq(pwq, wq, pool);
	return pwq;
}

/* What apply_workqueue_attrs prepares before it commits. */
struct apply_wqattrs_ctx {
	struct workqueue *wq;
	struct workqueue_attrs *attrs;	/* the given ones, masked by the possible CPUs */
	struct list_head list;		/* in workqueue_set_unbound_cpumask's batch */
	struct pool_workqueue *dfl_pwq;
	struct pool_workqueue *pwq_tbl[1];
};

void apply_wqattrs_cleanup(struct apply_wqattrs_ctx *ctx)
{
	if (!ctx)
		return;
	put_pwq_unlocked(ctx->pwq_tbl[0]);
	put_pwq_unlocked(ctx->dfl_pwq);
	free_workqueue_attrs(ctx->attrs);
	kfree(ctx);
}

/* wq_pool_mutex held. */
struct apply_wqattrs_ctx *apply_wqattrs_prepare(struct workqueue *wq, const struct workqueue_attrs *attrs)
	__requires(wq_pool_mutex)
{
	auto *ctx = static_cast<struct apply_wqattrs_ctx *>(kzalloc(sizeof(struct apply_wqattrs_ctx), GFP_KERNEL));
	struct workqueue_attrs *new_attrs = alloc_workqueue_attrs(GFP_KERNEL);
	if (!ctx || !new_attrs)
		goto out_free;

	/* Keep the CPUs unbound work may use; all of them when none is left. */
	copy_workqueue_attrs(new_attrs, attrs);
	cpumask_and_to(&new_attrs->cpumask, &new_attrs->cpumask, &wq_unbound_cpumask);
	if (unlikely(cpumask_empty(&new_attrs->cpumask)))
		new_attrs->cpumask = wq_unbound_cpumask;

	ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
	if (!ctx->dfl_pwq)
		goto out_free;
	/* One memory node: its entry is the default record, one more reference. */
	ctx->dfl_pwq->refcnt++;
	ctx->pwq_tbl[0] = ctx->dfl_pwq;

	copy_workqueue_attrs(new_attrs, attrs);
	cpumask_and_to(&new_attrs->cpumask, &new_attrs->cpumask, cpu_possible_mask);
	ctx->attrs = new_attrs;
	ctx->wq = wq;
	return ctx;

out_free:
	free_workqueue_attrs(new_attrs);
	apply_wqattrs_cleanup(ctx);
	return nullptr;
}

/* wq->mutex held.  Installs pwq as the node's record and returns the old one. */
struct pool_workqueue *numa_pwq_tbl_install(struct workqueue *wq, struct pool_workqueue *pwq)
{
	link_pwq(pwq);
	struct pool_workqueue *old = wq->numa_pwq_tbl[0];
	__atomic_store_n(&wq->numa_pwq_tbl[0], pwq, __ATOMIC_RELEASE);
	return old;
}

void apply_wqattrs_commit(struct apply_wqattrs_ctx *ctx)
{
	mutex_lock(&ctx->wq->mutex);
	copy_workqueue_attrs(ctx->wq->unbound_attrs, ctx->attrs);
	ctx->pwq_tbl[0] = numa_pwq_tbl_install(ctx->wq, ctx->pwq_tbl[0]);
	link_pwq(ctx->dfl_pwq);
	struct pool_workqueue *old = ctx->wq->dfl_pwq;
	ctx->wq->dfl_pwq = ctx->dfl_pwq;
	ctx->dfl_pwq = old;
	mutex_unlock(&ctx->wq->mutex);
}

void apply_wqattrs_lock() __acquires(wq_pool_mutex)
{
	get_online_cpus();
	mutex_lock(&wq_pool_mutex);
}

void apply_wqattrs_unlock() __releases(wq_pool_mutex)
{
	mutex_unlock(&wq_pool_mutex);
	put_online_cpus();
}

/* wq_pool_mutex held. */
int apply_workqueue_attrs_locked(struct workqueue *wq, const struct workqueue_attrs *attrs)
	__requires(wq_pool_mutex)
{
	if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
		return -EINVAL;
	/* An ordered workqueue keeps its single record. */
	if (WARN_ON((wq->flags & __WQ_ORDERED) && !list_empty(&wq->pwqs)))
		return -EINVAL;
	struct apply_wqattrs_ctx *ctx = apply_wqattrs_prepare(wq, attrs);
	if (!ctx)
		return -ENOMEM;
	apply_wqattrs_commit(ctx);
	apply_wqattrs_cleanup(ctx);
	return 0;
}

int alloc_and_link_pwqs(struct workqueue *wq)
{
	bool highpri = wq->flags & WQ_HIGHPRI;

	if (!(wq->flags & WQ_UNBOUND)) {
		wq->cpu_pwqs = static_cast<struct pool_workqueue *>(
			__alloc_percpu(sizeof(struct pool_workqueue), alignof(struct pool_workqueue)));
		if (!wq->cpu_pwqs)
			return -ENOMEM;
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct pool_workqueue *pwq = per_cpu_ptr(wq->cpu_pwqs, cpu);
			init_pwq(pwq, wq, &cpu_pools((int)cpu)[highpri]);
			mutex_lock(&wq->mutex);
			link_pwq(pwq);
			mutex_unlock(&wq->mutex);
		}
		return 0;
	}

	int ret;
	get_online_cpus();
	mutex_lock(&wq_pool_mutex);
	if (wq->flags & __WQ_ORDERED) {
		ret = apply_workqueue_attrs_locked(wq, ordered_wq_attrs[highpri]);
		/* An ordered workqueue must have only its default record. */
		WARN(!ret && (wq->pwqs.next != &wq->dfl_pwq->pwqs_node || wq->pwqs.prev != &wq->dfl_pwq->pwqs_node),
		     "ordering guarantee broken for workqueue %s\n", wq->name);
	} else {
		ret = apply_workqueue_attrs_locked(wq, unbound_std_wq_attrs[highpri]);
	}
	mutex_unlock(&wq_pool_mutex);
	put_online_cpus();
	return ret;
}

int wq_clamp_max_active(int max_active, unsigned int flags, const char *name)
{
	int lim = flags & WQ_UNBOUND ? max_t(int, WQ_MAX_ACTIVE, 4 * (int)cpumask_weight(cpu_possible_mask)) : WQ_MAX_ACTIVE;
	if (max_active < 1 || max_active > lim)
		pr_warn("workqueue: max_active %d requested for %s is out of range, clamping between %d and %d\n",
			max_active, name, 1, lim);
	return clamp_t(int, max_active, 1, lim);
}

/* Whether a worker of pwq's pool is still processing an item of pwq. */
bool pwq_has_running_worker(struct pool_workqueue *pwq)
{
	struct worker_pool *pool = pwq->pool;
	bool running = false;
	spin_lock_irq(&pool->lock);
	for (auto &head : pool->busy_hash) {
		struct worker *worker;
		hlist_for_each_entry(worker, &head, hentry)
			if (worker->current_pwq == pwq)
				running = true;
	}
	spin_unlock_irq(&pool->lock);
	return running;
}

bool pwq_busy(struct pool_workqueue *pwq)
{
	for (int i = 0; i < WORK_NR_COLORS; i++)
		if (pwq->nr_in_flight[i])
			return true;
	if (pwq != pwq->wq->dfl_pwq && pwq->refcnt > 1)
		return true;
	if (pwq->nr_active || !list_empty(&pwq->delayed_works))
		return true;
	return false;
}

/*
 * CPU hotplug.
 */

/* On the departing CPU: its pools go on without concurrency management. */
void wq_unbind_fn(struct work_item *)
{
	int cpu = (int)smp_processor_id();
	struct worker_pool *pool;

	for_each_cpu_worker_pool(pool, cpu) {
		struct worker *worker;
		mutex_lock(&pool->attach_mutex);
		spin_lock_irq(&pool->lock);
		list_for_each_entry(worker, &pool->workers, node)
			worker->flags |= WORKER_UNBOUND;
		pool->flags |= POOL_DISASSOCIATED;
		spin_unlock_irq(&pool->lock);
		mutex_unlock(&pool->attach_mutex);

		/* Let the scheduler hooks see the flags before nr_running is reset. */
		schedule();
		atomic_set(&pool->nr_running, 0);

		spin_lock_irq(&pool->lock);
		wake_up_worker(pool);
		spin_unlock_irq(&pool->lock);
	}
}

void rebind_workers(struct worker_pool *pool)
{
	struct worker *worker;

	mutex_lock(&pool->attach_mutex);
	list_for_each_entry(worker, &pool->workers, node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask) < 0);

	spin_lock_irq(&pool->lock);
	pool->flags &= ~POOL_DISASSOCIATED;
	list_for_each_entry(worker, &pool->workers, node) {
		unsigned int worker_flags = worker->flags;
		/* An idle worker rejoins at once; a busy one when it finishes its item. */
		if (worker_flags & WORKER_IDLE)
			wake_up_process(worker->task);
		WARN_ON_ONCE(!(worker_flags & WORKER_UNBOUND));
		worker_flags |= WORKER_REBOUND;
		worker_flags &= ~WORKER_UNBOUND;
		__atomic_store_n(&worker->flags, worker_flags, __ATOMIC_RELAXED);
	}
	spin_unlock_irq(&pool->lock);
	mutex_unlock(&pool->attach_mutex);
}

/* The only online CPU of an unbound pool's mask came up: let its workers use it. */
void restore_unbound_workers_cpumask(struct worker_pool *pool, int cpu)
{
	struct worker *worker;
	if (!cpumask_test_cpu((unsigned int)cpu, &pool->attrs->cpumask))
		return;
	unsigned int online = 0;
	unsigned int c;
	for_each_cpu_and(c, &pool->attrs->cpumask, cpu_online_mask)
		online++;
	if (online != 1)
		return;
	mutex_lock(&pool->attach_mutex);
	list_for_each_entry(worker, &pool->workers, node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, &pool->attrs->cpumask) < 0);
	mutex_unlock(&pool->attach_mutex);
}

int pool_idr_rebind(int, void *p, void *data)
{
	auto *pool = static_cast<struct worker_pool *>(p);
	int cpu = (int)reinterpret_cast<unsigned long>(data);
	if (pool->cpu == cpu)
		rebind_workers(pool);
	else if (pool->cpu < 0)
		restore_unbound_workers_cpumask(pool, cpu);
	return 0;
}

int workqueue_cpu_up_callback(struct notifier *, unsigned long action, void *hcpu)
{
	int cpu = (int)reinterpret_cast<unsigned long>(hcpu);
	struct worker_pool *pool;

	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE:
		for_each_cpu_worker_pool(pool, cpu) {
			if (pool->nr_workers)
				continue;
			if (!create_worker(pool))
				return NOTIFY_BAD;
		}
		break;
	case CPU_DOWN_FAILED:
	case CPU_ONLINE:
		mutex_lock(&wq_pool_mutex);
		(void)idr_for_each(&worker_pool_idr, pool_idr_rebind, hcpu);
		mutex_unlock(&wq_pool_mutex);
		break;
	}
	return NOTIFY_OK;
}

int workqueue_cpu_down_callback(struct notifier *, unsigned long action, void *hcpu)
{
	int cpu = (int)reinterpret_cast<unsigned long>(hcpu);
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_DOWN_PREPARE: {
		struct work_item unbind_work;
		INIT_WORK(&unbind_work, wq_unbind_fn);
		(void)queue_work_on(cpu, system_highpri_wq, &unbind_work);
		flush_work(&unbind_work);
		break;
	}
	}
	return NOTIFY_OK;
}

constinit struct notifier workqueue_cpu_up_nb = {
	.callback = workqueue_cpu_up_callback,
	.next = nullptr,
	.priority = 5,
};

constinit struct notifier workqueue_cpu_down_nb = {
	.callback = workqueue_cpu_down_callback,
	.next = nullptr,
	.priority = -5,
};

/*
 * Probes for a task that may be anywhere (the dump helpers): a bad
 * pointer gives zeroes instead of a fault.
 */
template <typename T>
bool probe_read(T *dst, const void *src, size_t size = sizeof(T))
{
	return !probe_kernel_read(dst, src, size);
}

void pr_cont_pool_info(struct worker_pool *pool)
{
	pr_cont(" cpus=");
	bool first = true;
	unsigned int cpu;
	for_each_cpu(cpu, &pool->attrs->cpumask) {
		pr_cont("%s%u", first ? "" : ",", cpu);
		first = false;
	}
	if (pool->node != -1)
		pr_cont(" node=%d", pool->node);
	pr_cont(" flags=0x%x nice=%d", pool->flags, pool->attrs->nice);
}

void pr_cont_work(bool comma, struct work_item *work)
{
	if (work->func == wq_barrier_func) {
		struct wq_barrier *barr = container_of(work, struct wq_barrier, work);
		pr_cont("%s BAR(%d)", comma ? "," : "", barr->task->pid);
	} else {
		pr_cont("%s %pf", comma ? "," : "", (void *)work->func);
	}
}

/* Pool lock held. */
void show_pwq(struct pool_workqueue *pwq)
{
	struct worker_pool *pool = pwq->pool;
	struct work_item *work;
	struct worker *worker;
	bool has_in_flight = false, has_pending = false, has_delayed = false;

	pr_info("  pwq %d:", pool->id);
	pr_cont_pool_info(pool);
	pr_cont(" active=%d/%d%s\n", pwq->nr_active, pwq->max_active,
		!list_empty(&pwq->mayday_node) ? " MAYDAY" : "");

	for (auto &head : pool->busy_hash)
		hlist_for_each_entry(worker, &head, hentry)
			if (worker->current_pwq == pwq)
				has_in_flight = true;
	if (has_in_flight) {
		bool comma = false;
		pr_info("    in-flight:");
		for (auto &head : pool->busy_hash) {
			hlist_for_each_entry(worker, &head, hentry) {
				if (worker->current_pwq != pwq)
					continue;
				pr_cont("%s %d%s:%pf", comma ? "," : "", worker->task->pid,
					worker == pwq->wq->rescuer ? "(RESCUER)" : "", (void *)worker->current_func);
				list_for_each_entry(work, &worker->scheduled, entry)
					pr_cont_work(false, work);
				comma = true;
			}
		}
		pr_cont("\n");
	}

	list_for_each_entry(work, &pool->worklist, entry)
		if (get_work_pwq(work) == pwq)
			has_pending = true;
	if (has_pending) {
		bool comma = false;
		pr_info("    pending:");
		list_for_each_entry(work, &pool->worklist, entry) {
			if (get_work_pwq(work) != pwq)
				continue;
			pr_cont_work(comma, work);
			comma = !(work_data(work) & WORK_STRUCT_LINKED);
		}
		pr_cont("\n");
	}

	has_delayed = !list_empty(&pwq->delayed_works);
	if (has_delayed) {
		bool comma = false;
		pr_info("    delayed:");
		list_for_each_entry(work, &pwq->delayed_works, entry) {
			pr_cont_work(comma, work);
			comma = !(work_data(work) & WORK_STRUCT_LINKED);
		}
		pr_cont("\n");
	}
}

int show_pool_cb(int, void *p, void *)
{
	auto *pool = static_cast<struct worker_pool *>(p);
	struct worker *worker;
	unsigned long flags;

	spin_lock_irqsave(&pool->lock, flags);
	if (pool->nr_workers != pool->nr_idle) {
		pr_info("pool %d:", pool->id);
		pr_cont_pool_info(pool);
		pr_cont(" workers=%d", pool->nr_workers);
		if (pool->manager)
			pr_cont(" manager: %d", pool->manager->task->pid);
		bool first = true;
		list_for_each_entry(worker, &pool->idle_list, entry) {
			pr_cont(" %s%d", first ? "idle: " : "", worker->task->pid);
			first = false;
		}
		pr_cont("\n");
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	return 0;
}

} // namespace

extern "C" {

int wq_pool_nr_idle(int pool_id)
{
	int nr_idle = -1;
	rcu_read_lock_sched();
	auto *pool = static_cast<struct worker_pool *>(idr_find(&worker_pool_idr, pool_id));
	if (pool) {
		spin_lock_irq(&pool->lock);
		nr_idle = pool->nr_idle;
		spin_unlock_irq(&pool->lock);
	}
	rcu_read_unlock_sched();
	return nr_idle;
}


/*
 * Scheduler hooks.
 */

void wq_worker_waking_up(struct task_struct *task, int cpu)
{
	auto *worker = static_cast<struct worker *>(kthread_data(task));
	if (!(worker->flags & WORKER_NOT_RUNNING)) {
		WARN_ON_ONCE(worker->pool->cpu != cpu);
		atomic_inc(&worker->pool->nr_running);
	}
}

/*
 * Called with the run queue lock held and interrupts off, by the worker's
 * own CPU; the task it returns is woken there.
 */
struct task_struct *wq_worker_sleeping(struct task_struct *task, int cpu)
{
	auto *worker = static_cast<struct worker *>(kthread_data(task));
	if (worker->flags & WORKER_NOT_RUNNING)
		return nullptr;
	struct worker_pool *pool = worker->pool;

	if (WARN_ON_ONCE(cpu != (int)raw_smp_processor_id() || pool->cpu != cpu))
		return nullptr;

	/*
	 * The pool lock is not taken: the worklist is read racily, and
	 * insert_work's barrier makes sure a queuer sees nr_running at 0
	 * when this misses its item.
	 */
	if (atomic_dec_and_test(&pool->nr_running) && !list_empty(&pool->worklist)) {
		struct worker *to_wakeup = first_idle_worker(pool);
		return to_wakeup ? to_wakeup->task : nullptr;
	}
	return nullptr;
}

bool queue_work_on(int cpu, struct workqueue *wq, struct work_item *work)
{
	bool ret = false;
	unsigned long flags;

	local_irq_save(flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) {
		__queue_work(cpu, wq, work);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

void delayed_work_timer_fn(unsigned long data)
{
	auto *dwork = reinterpret_cast<struct delayed_work *>(data);
	/* Interrupt-safe timer: interrupts are off here. */
	__queue_work(dwork->cpu, dwork->wq, &dwork->work);
}

bool queue_delayed_work_on(int cpu, struct workqueue *wq, struct delayed_work *dwork, unsigned long delay)
{
	struct work_item *work = &dwork->work;
	bool ret = false;
	unsigned long flags;

	local_irq_save(flags);
	if (!test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		ret = true;
	}
	local_irq_restore(flags);
	return ret;
}

bool mod_delayed_work_on(int cpu, struct workqueue *wq, struct delayed_work *dwork, unsigned long delay)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(&dwork->work, true, &flags);
	} while (unlikely(ret == -EAGAIN));

	if (likely(ret >= 0)) {
		__queue_delayed_work(cpu, wq, dwork, delay);
		local_irq_restore(flags);
	}
	/* -ENOENT: a cancel is in progress; leave the item to it. */
	return ret;
}

bool flush_work(struct work_item *work)
{
	struct wq_barrier barr;
	cond_resched();
	if (start_flush_work(work, &barr)) {
		wait_for_completion(&barr.done);
		return true;
	}
	return false;
}

bool flush_delayed_work(struct delayed_work *dwork)
{
	local_irq_disable();
	if (del_timer_sync(&dwork->timer))
		__queue_work(dwork->cpu, dwork->wq, &dwork->work);
	local_irq_enable();
	return flush_work(&dwork->work);
}

bool cancel_work_sync(struct work_item *work)
{
	return __cancel_work_timer(work, false);
}

bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return __cancel_work_timer(&dwork->work, true);
}

bool cancel_delayed_work(struct delayed_work *dwork)
{
	unsigned long flags;
	int ret;
	do {
		ret = try_to_grab_pending(&dwork->work, true, &flags);
	} while (unlikely(ret == -EAGAIN));

	if (unlikely(ret < 0))
		return false;
	set_work_pool_and_clear_pending(&dwork->work, get_work_pool_id(&dwork->work));
	local_irq_restore(flags);
	return ret;
}

/*
 * Flush colours: each flusher takes the current work colour and moves the
 * workqueue to the next one, so that it waits only for items queued
 * before it.  Up to 14 flushes are in flight at once; callers beyond that
 * wait on the overflow queue and share the next colour that frees up.
 */
void flush_workqueue(struct workqueue *wq)
{
	struct wq_flusher this_flusher = {
		.list = LIST_HEAD_INIT(this_flusher.list),
		.flush_color = -1,
		.done = COMPLETION_INITIALIZER(this_flusher.done),
	};

	mutex_lock(&wq->mutex);

	int next_color = work_next_color(wq->work_color);
	if (next_color != wq->flush_color) {
		/* Colour space not full: take the current colour, advance it. */
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow));
		this_flusher.flush_color = wq->work_color;
		wq->work_color = next_color;

		if (!wq->first_flusher) {
			WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);
			wq->first_flusher = &this_flusher;
			if (!flush_workqueue_prep_pwqs(wq, wq->flush_color, wq->work_color)) {
				/* Nothing to flush: done. */
				wq->flush_color = next_color;
				wq->first_flusher = nullptr;
				goto out_unlock;
			}
		} else {
			WARN_ON_ONCE(wq->flush_color == this_flusher.flush_color);
			list_add_tail(&this_flusher.list, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}
	} else {
		/* Full: wait for a colour, assigned when one frees up. */
		list_add_tail(&this_flusher.list, &wq->flusher_overflow);
	}

	mutex_unlock(&wq->mutex);
	wait_for_completion(&this_flusher.done);

	/* Only the first flusher advances the colours; the others are done. */
	if (wq->first_flusher != &this_flusher)
		return;

	mutex_lock(&wq->mutex);
	if (wq->first_flusher != &this_flusher)
		goto out_unlock;

	wq->first_flusher = nullptr;
	WARN_ON_ONCE(!list_empty(&this_flusher.list));
	WARN_ON_ONCE(wq->flush_color != this_flusher.flush_color);

	for (;;) {
		struct wq_flusher *next, *tmp;

		/* Complete everyone waiting on the colour that just flushed. */
		list_for_each_entry_safe(next, tmp, &wq->flusher_queue, list) {
			if (next->flush_color != wq->flush_color)
				break;
			list_del_init(&next->list);
			complete(&next->done);
		}
		WARN_ON_ONCE(!list_empty(&wq->flusher_overflow) && wq->flush_color != work_next_color(wq->work_color));

		wq->flush_color = work_next_color(wq->flush_color);

		/* A colour is free again: the overflowed flushers share it. */
		if (!list_empty(&wq->flusher_overflow)) {
			list_for_each_entry(tmp, &wq->flusher_overflow, list)
				tmp->flush_color = wq->work_color;
			wq->work_color = work_next_color(wq->work_color);
			list_splice_tail_init(&wq->flusher_overflow, &wq->flusher_queue);
			flush_workqueue_prep_pwqs(wq, -1, wq->work_color);
		}

		if (list_empty(&wq->flusher_queue)) {
			WARN_ON_ONCE(wq->flush_color != wq->work_color);
			break;
		}

		/* Hand the first flusher's role to the next in line. */
		WARN_ON_ONCE(wq->flush_color == wq->work_color);
		next = list_first_entry(&wq->flusher_queue, struct wq_flusher, list);
		WARN_ON_ONCE(wq->flush_color != next->flush_color);
		list_del_init(&next->list);
		wq->first_flusher = next;
		if (flush_workqueue_prep_pwqs(wq, wq->flush_color, -1))
			break;
		/* Its colour had nothing in flight: go round for it too. */
		wq->first_flusher = nullptr;
	}

out_unlock:
	mutex_unlock(&wq->mutex);
}

void drain_workqueue(struct workqueue *wq)
{
	unsigned int flush_cnt = 0;
	struct pool_workqueue *pwq;

	/* Only the workqueue's own items may queue from here on. */
	mutex_lock(&wq->mutex);
	if (!wq->nr_drainers++)
		wq->flags |= __WQ_DRAINING;
	mutex_unlock(&wq->mutex);
reflush:
	flush_workqueue(wq);

	mutex_lock(&wq->mutex);
	for_each_pwq(pwq, wq) {
		spin_lock_irq(&pwq->pool->lock);
		bool drained = !pwq->nr_active && list_empty(&pwq->delayed_works);
		spin_unlock_irq(&pwq->pool->lock);
		if (drained)
			continue;
		if (++flush_cnt == 10 || (flush_cnt % 100 == 0 && flush_cnt <= 1000))
			pr_warn("workqueue %s: drain_workqueue() isn't complete after %u tries\n", wq->name,
				flush_cnt);
		mutex_unlock(&wq->mutex);
		goto reflush;
	}
	if (!--wq->nr_drainers)
		wq->flags &= ~__WQ_DRAINING;
	mutex_unlock(&wq->mutex);
}

unsigned int work_busy(struct work_item *work)
{
	unsigned int ret = 0;
	unsigned long flags;

	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;
	local_irq_save(flags);
	struct worker_pool *pool = get_work_pool(work);
	if (pool) {
		spin_lock(&pool->lock);
		if (find_worker_executing_work(pool, work))
			ret |= WORK_BUSY_RUNNING;
		spin_unlock(&pool->lock);
	}
	local_irq_restore(flags);
	return ret;
}

bool workqueue_congested(int cpu, struct workqueue *wq)
{
	preempt_disable();
	if (cpu == WORK_CPU_CURRENT)
		cpu = (int)smp_processor_id();
	struct pool_workqueue *pwq;
	if (!(wq->flags & WQ_UNBOUND))
		pwq = cpu_pwq(wq, cpu);
	else
		pwq = __atomic_load_n(&wq->numa_pwq_tbl[0], __ATOMIC_ACQUIRE);
	bool ret = !list_empty(&pwq->delayed_works);
	preempt_enable();
	return ret;
}

int execute_in_process_context(work_func_t fn, struct execute_work *ew)
{
	if (!in_interrupt()) {
		fn(&ew->work);
		return 0;
	}
	INIT_WORK(&ew->work, fn);
	schedule_work(&ew->work);
	return 1;
}

} // extern "C"

namespace {

struct work_for_cpu {
	struct work_item work;
	long (*fn)(void *arg);
	void *arg;
	long ret;
};

void work_for_cpu_fn(struct work_item *work)
{
	auto *wfc = container_of(work, struct work_for_cpu, work);
	wfc->ret = wfc->fn(wfc->arg);
}

} // namespace

extern "C" {

long work_on_cpu(int cpu, long (*fn)(void *arg), void *arg)
{
	struct work_for_cpu wfc = {.work = {}, .fn = fn, .arg = arg, .ret = 0};
	INIT_WORK(&wfc.work, work_for_cpu_fn);
	schedule_work_on(cpu, &wfc.work);
	flush_work(&wfc.work);
	return wfc.ret;
}

int schedule_on_each_cpu(work_func_t func)
{
	auto *works = static_cast<struct work_item *>(__alloc_percpu(sizeof(struct work_item), alignof(struct work_item)));
	if (!works)
		return -ENOMEM;
	unsigned int cpu;
	get_online_cpus();
	for_each_online_cpu(cpu) {
		struct work_item *work = per_cpu_ptr(works, cpu);
		INIT_WORK(work, func);
		schedule_work_on((int)cpu, work);
	}
	for_each_online_cpu(cpu)
		flush_work(per_cpu_ptr(works, cpu));
	put_online_cpus();
	free_percpu(works);
	return 0;
}

bool current_is_workqueue_rescuer(void)
{
	struct worker *worker = current_wq_worker();
	return worker && worker->rescue_wq;
}

void set_worker_desc(const char *fmt, ...)
{
	struct worker *worker = current_wq_worker();
	if (!worker)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(worker->desc, sizeof(worker->desc), fmt, args);
	va_end(args);
	worker->desc_valid = true;
}

void print_worker_info(const char *log_lvl, struct task_struct *task)
{
	if (!(task->flags & PF_WQ_WORKER))
		return;

	work_func_t fn = nullptr;
	char name[WQ_NAME_LEN] = {};
	char desc[WORKER_DESC_LEN] = {};
	struct pool_workqueue *pwq = nullptr;
	struct workqueue *wq = nullptr;
	bool desc_valid = false;

	/* The task may be anywhere: every read is a probe. */
	auto *worker = static_cast<struct worker *>(probe_kthread_data(task));
	if (!worker)
		return;
	(void)probe_read(&fn, &worker->current_func);
	(void)probe_read(&pwq, &worker->current_pwq);
	if (pwq)
		(void)probe_read(&wq, &pwq->wq);
	if (wq)
		(void)probe_read(name, wq->name, sizeof(name) - 1);
	(void)probe_read(&desc_valid, &worker->desc_valid);
	if (desc_valid)
		(void)probe_read(desc, worker->desc, sizeof(desc) - 1);

	if (fn || name[0] || desc[0]) {
		printk("%sWorkqueue: %s %pf", log_lvl, name, (void *)fn);
		if (desc[0])
			pr_cont(" (%s)", desc);
		pr_cont("\n");
	}
}

void show_workqueue_state(void)
{
	struct workqueue *wq;
	struct pool_workqueue *pwq;
	unsigned long flags;

	rcu_read_lock_sched();
	pr_info("Showing busy workqueues and worker pools:\n");
	list_for_each_entry(wq, &workqueues, list) {
		bool idle = true;
		for_each_pwq(pwq, wq) {
			if (pwq->nr_active || !list_empty(&pwq->delayed_works)) {
				idle = false;
				break;
			}
		}
		if (idle)
			continue;
		pr_info("workqueue %s: flags=0x%x\n", wq->name, wq->flags);
		for_each_pwq(pwq, wq) {
			spin_lock_irqsave(&pwq->pool->lock, flags);
			if (pwq->nr_active || !list_empty(&pwq->delayed_works))
				show_pwq(pwq);
			spin_unlock_irqrestore(&pwq->pool->lock, flags);
		}
	}
	(void)idr_for_each(&worker_pool_idr, show_pool_cb, nullptr);
	rcu_read_unlock_sched();
}

/*
 * Creating and destroying workqueues.
 */

struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask)
{
	auto *attrs = static_cast<struct workqueue_attrs *>(kzalloc(sizeof(struct workqueue_attrs), gfp_mask));
	if (attrs)
		attrs->cpumask = *cpu_possible_mask;
	return attrs;
}

void free_workqueue_attrs(struct workqueue_attrs *attrs)
{
	kfree(attrs);
}

int apply_workqueue_attrs(struct workqueue *wq, const struct workqueue_attrs *attrs)
{
	apply_wqattrs_lock();
	int ret = apply_workqueue_attrs_locked(wq, attrs);
	apply_wqattrs_unlock();
	return ret;
}

int workqueue_set_unbound_cpumask(const struct cpumask *cpumask)
{
	struct cpumask mask;
	cpumask_and_to(&mask, cpumask, cpu_possible_mask);
	if (cpumask_empty(&mask))
		return -EINVAL;

	int ret = 0;
	LIST_HEAD(ctxs);
	struct apply_wqattrs_ctx *ctx, *n;
	struct workqueue *wq;

	apply_wqattrs_lock();
	struct cpumask saved = wq_unbound_cpumask;
	wq_unbound_cpumask = mask;
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_UNBOUND) || (wq->flags & __WQ_ORDERED))
			continue;
		ctx = apply_wqattrs_prepare(wq, wq->unbound_attrs);
		if (!ctx) {
			ret = -ENOMEM;
			break;
		}
		list_add_tail(&ctx->list, &ctxs);
	}
	/* All or nothing. */
	list_for_each_entry_safe(ctx, n, &ctxs, list) {
		if (!ret)
			apply_wqattrs_commit(ctx);
		apply_wqattrs_cleanup(ctx);
	}
	if (ret)
		wq_unbound_cpumask = saved;
	apply_wqattrs_unlock();
	return ret;
}

struct workqueue *__alloc_workqueue_key(const char *fmt, unsigned int flags, int max_active, void *,
					const char *lock_name, ...)
{
	/* A power-efficient workqueue runs unbound only when asked on the command line. */
	if ((flags & WQ_POWER_EFFICIENT) && wq_power_efficient)
		flags |= WQ_UNBOUND;

	size_t tbl_size = flags & WQ_UNBOUND ? sizeof(struct pool_workqueue *) : 0;
	auto *wq = static_cast<struct workqueue *>(kzalloc(sizeof(struct workqueue) + tbl_size, GFP_KERNEL));
	if (!wq)
		return nullptr;
	if (flags & WQ_UNBOUND) {
		wq->unbound_attrs = alloc_workqueue_attrs(GFP_KERNEL);
		if (!wq->unbound_attrs) {
			kfree(wq);
			return nullptr;
		}
	}

	va_list args;
	va_start(args, lock_name);
	vsnprintf(wq->name, sizeof(wq->name), fmt, args);
	va_end(args);

	max_active = max_active ?: WQ_DFL_ACTIVE;
	max_active = wq_clamp_max_active(max_active, flags, wq->name);

	wq->flags = flags;
	wq->saved_max_active = max_active;
	mutex_init(&wq->mutex);
	atomic_set(&wq->nr_pwqs_to_flush, 0);
	INIT_LIST_HEAD(&wq->pwqs);
	INIT_LIST_HEAD(&wq->flusher_queue);
	INIT_LIST_HEAD(&wq->flusher_overflow);
	INIT_LIST_HEAD(&wq->maydays);
	INIT_LIST_HEAD(&wq->list);

	if (alloc_and_link_pwqs(wq) < 0)
		goto err_free_wq;

	/* Memory reclaim may wait on this workqueue: it must progress without new workers. */
	if (flags & WQ_MEM_RECLAIM) {
		struct worker *rescuer = alloc_worker();
		if (!rescuer)
			goto err_destroy;
		rescuer->rescue_wq = wq;
		rescuer->task = kthread_create(rescuer_thread, rescuer, "%s", wq->name);
		if (IS_ERR(rescuer->task)) {
			kfree(rescuer);
			goto err_destroy;
		}
		wq->rescuer = rescuer;
		rescuer->task->flags |= PF_NO_SETAFFINITY;
		wake_up_process(rescuer->task);
	}

	/* FIXME: WQ_SYSFS registers the workqueue's device once sysfs exists. */

	mutex_lock(&wq_pool_mutex);
	mutex_lock(&wq->mutex);
	struct pool_workqueue *pwq;
	for_each_pwq(pwq, wq)
		pwq_adjust_max_active(pwq);
	mutex_unlock(&wq->mutex);
	list_add_tail(&wq->list, &workqueues);
	mutex_unlock(&wq_pool_mutex);
	return wq;

err_free_wq:
	free_workqueue_attrs(wq->unbound_attrs);
	if (wq->cpu_pwqs)
		free_percpu(wq->cpu_pwqs);
	kfree(wq);
	return nullptr;
err_destroy:
	destroy_workqueue(wq);
	return nullptr;
}

void destroy_workqueue(struct workqueue *wq)
{
	struct pool_workqueue *pwq;

	drain_workqueue(wq);

	/*
	 * A flush barrier's waiter wakes inside the barrier's function, before
	 * its worker retakes the pool lock and drops the barrier's reference
	 * on the pool workqueue: wait for such workers to finish, or the
	 * check below would take a finished queue for a busy one.
	 */
	for_each_pwq(pwq, wq)
		while (pwq_has_running_worker(pwq))
			schedule_timeout_uninterruptible(1);

	/* Refuse to free what still has work: better a leak than a use after free. */
	mutex_lock(&wq->mutex);
	for_each_pwq(pwq, wq) {
		spin_lock_irq(&pwq->pool->lock);
		bool busy = pwq_busy(pwq);
		spin_unlock_irq(&pwq->pool->lock);
		if (WARN_ON(busy)) {
			mutex_unlock(&wq->mutex);
			return;
		}
	}
	mutex_unlock(&wq->mutex);

	mutex_lock(&wq_pool_mutex);
	list_del_init(&wq->list);
	mutex_unlock(&wq_pool_mutex);

	if (wq->rescuer)
		(void)kthread_stop(wq->rescuer->task);

	if (!(wq->flags & WQ_UNBOUND)) {
		/* Bound records are per-CPU storage and go with the workqueue. */
		call_rcu_sched(&wq->rcu, rcu_free_wq);
		return;
	}
	/* The last record's release work frees the workqueue. */
	pwq = wq->numa_pwq_tbl[0];
	__atomic_store_n(&wq->numa_pwq_tbl[0], nullptr, __ATOMIC_RELEASE);
	put_pwq_unlocked(pwq);

	pwq = wq->dfl_pwq;
	wq->dfl_pwq = nullptr;
	put_pwq_unlocked(pwq);
}

void workqueue_set_max_active(struct workqueue *wq, int max_active)
{
	struct pool_workqueue *pwq;

	if (WARN_ON(wq->flags & __WQ_ORDERED))
		return;
	max_active = wq_clamp_max_active(max_active, wq->flags, wq->name);

	mutex_lock(&wq->mutex);
	wq->saved_max_active = max_active;
	for_each_pwq(pwq, wq)
		pwq_adjust_max_active(pwq);
	mutex_unlock(&wq->mutex);
}

/*
 * Freezing, for the task freezer: freezable workqueues stop activating
 * items (max_active 0) until thawed.
 */
void freeze_workqueues_begin(void)
{
	struct workqueue *wq;
	struct pool_workqueue *pwq;

	mutex_lock(&wq_pool_mutex);
	WARN_ON_ONCE(workqueue_freezing);
	workqueue_freezing = true;
	list_for_each_entry(wq, &workqueues, list) {
		mutex_lock(&wq->mutex);
		for_each_pwq(pwq, wq)
			pwq_adjust_max_active(pwq);
		mutex_unlock(&wq->mutex);
	}
	mutex_unlock(&wq_pool_mutex);
}

bool freeze_workqueues_busy(void)
{
	bool busy = false;
	struct workqueue *wq;
	struct pool_workqueue *pwq;

	mutex_lock(&wq_pool_mutex);
	WARN_ON_ONCE(!workqueue_freezing);
	list_for_each_entry(wq, &workqueues, list) {
		if (!(wq->flags & WQ_FREEZABLE))
			continue;
		/* The records leave the list under wq->mutex; nr_active only falls while frozen, so a peek will do. */
		mutex_lock(&wq->mutex);
		for_each_pwq(pwq, wq) {
			WARN_ON_ONCE(pwq->nr_active < 0);
			if (pwq->nr_active) {
				busy = true;
				break;
			}
		}
		mutex_unlock(&wq->mutex);
		if (busy)
			break;
	}
	mutex_unlock(&wq_pool_mutex);
	return busy;
}

void thaw_workqueues(void)
{
	struct workqueue *wq;
	struct pool_workqueue *pwq;

	mutex_lock(&wq_pool_mutex);
	if (workqueue_freezing) {
		workqueue_freezing = false;
		list_for_each_entry(wq, &workqueues, list) {
			mutex_lock(&wq->mutex);
			for_each_pwq(pwq, wq)
				pwq_adjust_max_active(pwq);
			mutex_unlock(&wq->mutex);
		}
	}
	mutex_unlock(&wq_pool_mutex);
}

} // extern "C"

module_param_named(power_efficient, wq_power_efficient, bool, 0444);
module_param_named(disable_numa, wq_disable_numa, bool, 0444);

namespace {

/*
 * Early initcall, in process 1 before the second CPU starts: the per-CPU
 * pools, their first workers on the online CPU and the system workqueues.
 */
int __init init_workqueues(void)
{
	const int std_nice[NR_STD_WORKER_POOLS] = {0, HIGHPRI_NICE_LEVEL};

	wq_unbound_cpumask = *cpu_possible_mask;
	idr_init(&worker_pool_idr);
	for (auto &head : unbound_pool_hash)
		INIT_HLIST_HEAD(&head);
	pwq_cache = kmem_cache_create("pool_workqueue", sizeof(struct pool_workqueue), alignof(struct pool_workqueue),
				      SLAB_PANIC, nullptr);

	BUG_ON(register_cpu_notifier(&workqueue_cpu_up_nb));
	BUG_ON(register_cpu_notifier(&workqueue_cpu_down_nb));

	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct worker_pool *pool;
		int i = 0;
		for_each_cpu_worker_pool(pool, (int)cpu) {
			BUG_ON(init_worker_pool(pool));
			pool->cpu = (int)cpu;
			pool->attrs->cpumask = *cpumask_of(cpu);
			pool->attrs->nice = std_nice[i++];
			pool->node = 0;
			mutex_lock(&wq_pool_mutex);
			BUG_ON(worker_pool_assign_id(pool));
			mutex_unlock(&wq_pool_mutex);
		}
	}

	for_each_online_cpu(cpu) {
		struct worker_pool *pool;
		for_each_cpu_worker_pool(pool, (int)cpu) {
			pool->flags &= ~POOL_DISASSOCIATED;
			BUG_ON(!create_worker(pool));
		}
	}

	for (int i = 0; i < NR_STD_WORKER_POOLS; i++) {
		struct workqueue_attrs *attrs;
		BUG_ON(!(attrs = alloc_workqueue_attrs(GFP_KERNEL)));
		attrs->nice = std_nice[i];
		unbound_std_wq_attrs[i] = attrs;
		/* Ordered workqueues keep a single record whatever the node count. */
		BUG_ON(!(attrs = alloc_workqueue_attrs(GFP_KERNEL)));
		attrs->nice = std_nice[i];
		attrs->no_numa = true;
		ordered_wq_attrs[i] = attrs;
	}

	system_wq = alloc_workqueue("events", 0, 0);
	system_highpri_wq = alloc_workqueue("events_highpri", WQ_HIGHPRI, 0);
	system_long_wq = alloc_workqueue("events_long", 0, 0);
	system_unbound_wq = alloc_workqueue("events_unbound", WQ_UNBOUND, WQ_UNBOUND_MAX_ACTIVE);
	system_freezable_wq = alloc_workqueue("events_freezable", WQ_FREEZABLE, 0);
	system_power_efficient_wq = alloc_workqueue("events_power_efficient", WQ_POWER_EFFICIENT, 0);
	system_freezable_power_efficient_wq =
		alloc_workqueue("events_freezable_power_efficient", WQ_FREEZABLE | WQ_POWER_EFFICIENT, 0);
	BUG_ON(!system_wq || !system_highpri_wq || !system_long_wq || !system_unbound_wq || !system_freezable_wq ||
	       !system_power_efficient_wq || !system_freezable_power_efficient_wq);
	return 0;
}

} // namespace

early_initcall(init_workqueues);
