/*
 * The scheduler's private records: the per-CPU run queue with its fair,
 * real-time and deadline sub-queues, the locking steps on run queues and
 * tasks, and the queue primitives the classes and the core share.  Each
 * class owns the contents of its sub-queue; the core reads only the counts
 * here.  Relies on the per-CPU areas and the task record (vexor/sched.h).
 */
#pragma once

#include <vexor/sched.h>
#include <vexor/percpu.h>
#include <vexor/llist.h>
#include <vexor/rbtree.h>
#include <vexor/atomic.h>
#include <vexor/irq_work.h>
#include <vexor/hrtimer.h>
#include <vexor/jiffies.h>
#include <vexor/cpumask.h>
#include <vexor/rcupdate.h>
#include <vexor/stop_machine.h>
#include "cpupri.h"
#include "cpudeadline.h"

struct mm_struct;
struct sched_domain;

/* The fair sub-queue (the fair class fills in its tree and load state). */
struct cfs_rq {
	struct load_weight load;
	unsigned int nr_running;
	unsigned int h_nr_running;	/* equal to nr_running: no task groups */
	u64 min_vruntime;
	u64 min_vruntime_copy;		/* written after min_vruntime, for lock-free readers */
	struct rb_root tasks_timeline;	/* queued entities by vruntime; curr is not in it */
	struct rb_node *rb_leftmost;
	struct sched_entity *curr, *next, *last, *skip;
	unsigned long runnable_load_avg, blocked_load_avg, utilization_load_avg;
	atomic64_t decay_counter;
	u64 last_decay;
	atomic64_t removed_load;
};

/* The real-time class's priority array: bit 100 is always set, ending the search. */
struct rt_prio_array {
	unsigned long bitmap[(MAX_RT_PRIO + 1 + 8 * sizeof(long) - 1) / (8 * sizeof(long))];
	struct list_head queue[MAX_RT_PRIO];
};

/* The real-time sub-queue (run-queue lock; the times also under rt_runtime_lock). */
struct rt_rq {
	struct rt_prio_array active;
	unsigned int rt_nr_running;
	struct {
		int curr;	/* most urgent queued task; MAX_RT_PRIO when empty */
		int next;	/* most urgent pushable task; MAX_RT_PRIO when none */
	} highest_prio;
	unsigned long rt_nr_migratory;
	unsigned long rt_nr_total;
	int overloaded;
	struct plist_head pushable_tasks;
	unsigned int push_flags;
	int push_cpu;
	struct irq_work push_work;
	raw_spinlock_t push_lock;
	int rt_queued;
	int rt_throttled;
	u64 rt_time;
	u64 rt_runtime;
	raw_spinlock_t rt_runtime_lock;
};

/* The real-time bandwidth limit: runtime ns of every period. */
struct rt_bandwidth {
	raw_spinlock_t rt_runtime_lock;
	ktime_t rt_period;
	u64 rt_runtime;
	struct hrtimer rt_period_timer;
	unsigned int rt_period_active;
};

#define RUNTIME_INF	((u64)~0ULL)
#define RR_TIMESLICE	(100 * HZ / 1000)

/* ---- deadline class: sub-queue, bandwidth records (begin) ---- */

/*
 * The deadline sub-queue (run-queue lock): queued entities by absolute
 * deadline, and the queued, not running, migratable ones in the pushable
 * tree.  earliest_dl.curr is the earliest queued deadline, .next the
 * earliest pushable one (0 when none).
 */
struct dl_rq {
	struct rb_root rb_root;
	struct rb_node *rb_leftmost;
	unsigned long dl_nr_running;
	struct {
		u64 curr;
		u64 next;
	} earliest_dl;
	unsigned long dl_nr_migratory;
	int overloaded;
	struct rb_root pushable_dl_tasks_root;
	struct rb_node *pushable_dl_tasks_leftmost;
};

/* A root domain's admitted deadline bandwidth (units of 2^-20 CPU), under lock. */
struct dl_bw {
	raw_spinlock_t lock;
	u64 bw;		/* per CPU; all ones: unlimited */
	u64 total_bw;
};

/* The global deadline bandwidth: dl_runtime ns of every dl_period ns. */
struct dl_bandwidth {
	raw_spinlock_t dl_runtime_lock;
	u64 dl_runtime;
	u64 dl_period;
};

/* ---- deadline class (end) ---- */

/* ---- root domain (begin): the fields the deadline and real-time classes use ---- */

/*
 * A set of CPUs that balance together; every run queue points at one.
 * refcount counts the attached run queues (plus one for def_root_domain);
 * span and online change under the run-queue lock of the CPU concerned;
 * dlo_mask/dlo_count and rto_mask/rto_count are atomic (write barrier
 * between bit and count), overload is read without locks; dl_bw under
 * its own lock.  Freed after an rcu_sched grace period once nothing is
 * attached.
 */
struct root_domain {
	atomic_t refcount;
	atomic_t rto_count;
	struct rcu_head rcu;
	struct cpumask span;
	struct cpumask online;
	bool overload;
	struct cpumask dlo_mask;
	atomic_t dlo_count;
	struct dl_bw dl_bw;
	struct cpudl cpudl;
	struct cpumask rto_mask;
	struct cpupri cpupri;
};

/* ---- root domain (end) ---- */

#if defined(__clang__)
#define __asserts_held(...) __attribute__((assert_capability(__VA_ARGS__)))
#else
#define __asserts_held(...)
#endif

/* A callback a class queues on a run queue while holding its lock. */
struct balance_callback {
	struct balance_callback *next;
	void (*func)(struct rq *rq);
};

/* Clock-update skip flags. */
#define RQCF_REQ_SKIP	0x01	/* the next __schedule need not update the clock */
#define RQCF_ACT_SKIP	0x02	/* skipping now */

/* nohz_flags bits. */
#define NOHZ_TICK_STOPPED	0
#define NOHZ_BALANCE_KICK	1

#define CPU_LOAD_IDX_MAX	5

/* Queued states of a task. */
#define TASK_ON_RQ_QUEUED	1
#define TASK_ON_RQ_MIGRATING	2

/*
 * A CPU's run queue.  Key to what guards which field:
 *   (l) lock, taken with interrupts off (the tick and the reschedule IPI
 *   take it too; two are taken in address order); (o) written under
 *   lock, also read without it (sums over CPUs, placement, balancing of
 *   another CPU, peeks that the locked path checks again); (a) atomic or
 *   lock-free; (i) set at start-up.  Fields that only (l) code touches
 *   carry __guarded_by.  The sub-queues' keys are their own.
 */
struct rq {
	raw_spinlock_t lock;
	unsigned int nr_running;		/* (o) */
	unsigned long cpu_load[CPU_LOAD_IDX_MAX];	/* (o) */
	unsigned long last_load_update_tick;	/* (o) */
	u64 nohz_stamp;
	unsigned long nohz_flags;		/* (a) bit operations */
	struct load_weight load;		/* (o) */
	unsigned long nr_load_updates;
	u64 nr_switches;			/* (o) */

	struct cfs_rq cfs;
	struct rt_rq rt;
	struct dl_rq dl;

	long nr_uninterruptible;		/* (o) only the sum over CPUs is meaningful */

	struct task_struct *curr, *idle, *stop;	/* (o) curr and stop; (i) idle */
	unsigned long next_balance;		/* (o) jiffies, by this CPU's balancing */
	struct mm_struct *prev_mm __guarded_by(lock);	/* (l) */

	unsigned int clock_skip_update __guarded_by(lock);	/* (l) */
	u64 clock;				/* (o) */
	u64 clock_task;				/* (o) */

	atomic_t nr_iowait;			/* (a) */

	struct root_domain *rd;			/* (o) */
	struct sched_domain *sd;		/* (o) published for RCU readers */
	unsigned long cpu_capacity;		/* (o) by the balancer of its group */
	unsigned long cpu_capacity_orig;	/* (o) */

	struct balance_callback *balance_callback;	/* (o) peeked before the lock is taken */
	unsigned char idle_balance;		/* (o) this CPU only, at the tick */
	int active_balance __guarded_by(lock);	/* (l) */
	int push_cpu __guarded_by(lock);	/* (l) */
	struct cpu_stop_work active_balance_work;	/* (a) the stopper's */

	int cpu;				/* (i) */
	int online;				/* (o) */

	struct list_head cfs_tasks __guarded_by(lock);	/* (l) */

	u64 rt_avg;				/* (o) */
	u64 age_stamp;				/* (o) */
	u64 idle_stamp;				/* (o) */
	u64 avg_idle;				/* (o) */
	u64 max_idle_balance_cost;		/* (o) */

	unsigned long calc_load_update;		/* (o) */
	long calc_load_active;			/* (o) */

	struct llist_head wake_list;		/* (a) */
};

/* Scheduling-domain flags. */
#define SD_LOAD_BALANCE		0x0001
#define SD_BALANCE_NEWIDLE	0x0002
/* SD_BALANCE_EXEC 0x4, SD_BALANCE_FORK 0x8 and SD_BALANCE_WAKE 0x10 are in vexor/sched.h. */
#define SD_WAKE_AFFINE		0x0020
#define SD_SHARE_CPUCAPACITY	0x0080
#define SD_SHARE_POWERDOMAIN	0x0100
#define SD_SHARE_PKG_RESOURCES	0x0200
#define SD_SERIALIZE		0x0400
#define SD_ASYM_PACKING		0x0800
#define SD_PREFER_SIBLING	0x1000
#define SD_OVERLAP		0x2000
#define SD_NUMA			0x4000

/*
 * The capacity record a group shares with the same group seen from the
 * other CPUs of its domain.  capacity and next_update are written by the
 * group's balance CPU; imbalance and nr_busy_cpus by any balancer.
 */
struct sched_group_capacity {
	atomic_t ref;
	unsigned int capacity;
	unsigned long next_update;	/* jiffies */
	int imbalance;			/* a pinned task kept the last balance off */
	atomic_t nr_busy_cpus;
	struct cpumask cpumask;		/* the balance mask */
};

/* One group of a domain's ring; built once, read-only afterwards but for sgc. */
struct sched_group {
	struct sched_group *next;
	atomic_t ref;
	unsigned int group_weight;
	struct sched_group_capacity *sgc;
	struct cpumask cpumask;
};

/*
 * A CPU's domain at one topology level.  Built by build_sched_domains,
 * published in the run queue and read by the balancers under the rcu_sched
 * read lock; the balance state (last_balance .. next_decay_max_lb_cost) is
 * written only by the CPU that owns the domain.
 */
struct sched_domain {
	struct sched_domain *parent;
	struct sched_domain *child;
	struct sched_group *groups;
	unsigned long min_interval;	/* ms */
	unsigned long max_interval;	/* ms */
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	unsigned int busy_idx;
	unsigned int idle_idx;
	unsigned int newidle_idx;
	unsigned int wake_idx;
	unsigned int forkexec_idx;
	unsigned int smt_gain;
	int nohz_idle;
	int flags;
	int level;
	unsigned long last_balance;	/* jiffies */
	unsigned int balance_interval;	/* ms */
	unsigned int nr_balance_failed;
	u64 max_newidle_lb_cost;
	unsigned long next_decay_max_lb_cost;
	void *private_data;		/* the level's storage while building */
	struct rcu_head rcu;
	unsigned int span_weight;
	struct cpumask span;
};

static inline struct cpumask *sched_domain_span(struct sched_domain *sd)
{
	return &sd->span;
}

static inline struct cpumask *sched_group_cpus(struct sched_group *sg)
{
	return &sg->cpumask;
}

static inline struct cpumask *sched_group_mask(struct sched_group *sg)
{
	return &sg->sgc->cpumask;
}

/* A CPU's domains from the lowest up; under rcu_read_lock_sched. */
#define for_each_domain(cpu, __sd) \
	for (__sd = rcu_dereference(cpu_rq(cpu)->sd); __sd; __sd = __sd->parent)

#define for_each_lower_domain(sd) for (; sd; sd = sd->child)

static inline unsigned int group_first_cpu(struct sched_group *group)
{
	return cpumask_first(sched_group_cpus(group));
}

/* Attributes of one domain partition: its relax level, -1 for the default. */
struct sched_domain_attr {
	int relax_domain_level;
};

/* Idle kinds of a balance attempt. */
enum cpu_idle_type {
	CPU_IDLE = 0,
	CPU_NOT_IDLE = 1,
	CPU_NEWLY_IDLE = 2,
};

#ifdef __cplusplus
extern "C" {
#endif

DECLARE_PER_CPU(struct rq, runqueues);

/* Shortcuts into each CPU's domains, set when they are attached. */
DECLARE_PER_CPU(struct sched_domain *, sd_llc);
DECLARE_PER_CPU(int, sd_llc_size);
DECLARE_PER_CPU(int, sd_llc_id);
DECLARE_PER_CPU(struct sched_domain *, sd_busy);
DECLARE_PER_CPU(struct sched_domain *, sd_numa);
DECLARE_PER_CPU(struct sched_domain *, sd_asym);

extern int scheduler_running;
extern unsigned long max_load_balance_interval;
extern struct root_domain def_root_domain;

/* Root domains and run-queue online state (topology.cpp). */
void init_defrootdomain(void);
void rq_attach_root(struct rq *rq, struct root_domain *rd);
void set_rq_online(struct rq *rq);
void set_rq_offline(struct rq *rq);
int group_balance_cpu(struct sched_group *sg);
/*
 * Replaces the domain partition by ndoms masks (kmalloc'ed with
 * alloc_sched_domains) and attributes (kmalloc'ed or nullptr), which it
 * then owns; no masks: the active CPUs outside "isolcpus=".  May sleep.
 */
void partition_sched_domains(int ndoms_new, struct cpumask *doms_new, struct sched_domain_attr *dattr_new);
struct cpumask *alloc_sched_domains(unsigned int ndoms);
void free_sched_domains(struct cpumask *doms, unsigned int ndoms);

/* Load balancing in the fair class. */
void update_group_capacity(struct sched_domain *sd, int cpu);
void update_max_interval(void);
int idle_balance(struct rq *this_rq);
int active_load_balance_cpu_stop(void *data);

/*
 * The top of the class chain (stop, deadline, real-time, fair, idle: those
 * linked in; each class's next names the next one linked in).  Set by
 * sched_init.
 */
extern const struct sched_class *sched_class_highest;

extern const int prio_to_weight[40];
extern const u32 prio_to_wmult[40];
extern unsigned int sysctl_sched_migration_cost;

/* The queue primitives: rq's lock held, interrupts off. */
void update_rq_clock(struct rq *rq) __requires(rq->lock);
void enqueue_task(struct rq *rq, struct task_struct *p, int flags) __requires(rq->lock);
void dequeue_task(struct rq *rq, struct task_struct *p, int flags) __requires(rq->lock);
void activate_task(struct rq *rq, struct task_struct *p, int flags) __requires(rq->lock);
void deactivate_task(struct rq *rq, struct task_struct *p, int flags) __requires(rq->lock);
void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags) __requires(rq->lock);
void resched_curr(struct rq *rq);
void set_load_weight(struct task_struct *p);
void __balance_callback(struct rq *rq) __excludes(rq->lock);
/*
 * p's run queue, locked (and p's pi_lock with task_rq_lock), once p is
 * not migrating.  The lock analysis cannot name a run queue found only
 * under its lock: callers state it with rq_lock_held.
 */
struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags) __acquires(p->pi_lock);
void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long *flags) __releases(rq->lock, p->pi_lock);
struct rq *__task_rq_lock(struct task_struct *p);
void __task_rq_unlock(struct rq *rq) __releases(rq->lock);
/* Both locks in address order, one when rq1 is rq2; interrupts off. */
void double_rq_lock(struct rq *rq1, struct rq *rq2) __acquires(rq1->lock, rq2->lock);
void double_rq_unlock(struct rq *rq1, struct rq *rq2) __releases(rq1->lock, rq2->lock);
void ttwu_do_wakeup(struct rq *rq, struct task_struct *p, int wake_flags) __requires(rq->lock);
void ttwu_do_activate(struct rq *rq, struct task_struct *p) __requires(rq->lock);
/*
 * Called with rq locked; return the run queue p is queued on then, locked
 * in place of rq's (rq itself when p stayed).
 */
struct rq *move_queued_task(struct rq *rq, struct task_struct *p, int new_cpu);
struct rq *__migrate_task(struct rq *rq, struct task_struct *p, int dest_cpu);
void sched_avg_update(struct rq *rq);

/* The real-time class's bandwidth and start-up. */
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sched_rr_timeslice;
extern struct rt_bandwidth def_rt_bandwidth;
void init_rt_rq(struct rt_rq *rt_rq);
void init_rt_bandwidth(struct rt_bandwidth *rt_b, u64 period, u64 runtime);
void init_sched_rt_class(void);
bool sched_rt_bandwidth_account(struct rt_rq *rt_rq);

/* ---- deadline class interface (begin) ---- */
extern struct dl_bandwidth def_dl_bandwidth;
void init_dl_rq(struct dl_rq *dl_rq);
void init_dl_bandwidth(struct dl_bandwidth *dl_b, u64 period, u64 runtime);
void init_dl_bw(struct dl_bw *dl_b);
void init_dl_task_timer(struct sched_dl_entity *dl_se);
void init_sched_dl_class(void);
u64 to_ratio(u64 period, u64 runtime);
struct dl_bw *dl_bw_of(int cpu);
int dl_bw_cpus(int cpu);
/* The deadline parameters of a task that leaves the class for good. */
void __dl_clear_params(struct task_struct *p);
/* ---- deadline class interface (end) ---- */

/*
 * What the real-time and deadline classes tell the shared push step
 * (push.cpp).  Every function is called with the run-queue lock of the
 * queue it is given held, interrupts off, except find_cpu (the task's
 * run-queue lock only) and takes when refuse_unlocked asks for it
 * unlocked.
 */
struct push_class {
	int max_tries;			/* CPUs tried before the push gives up */
	bool refuse_unlocked;		/* takes, read without the target's lock, may end the search */
	bool (*overloaded)(const struct rq *rq);	/* rq holds more than it can run */
	struct task_struct *(*pick_pushable)(struct rq *rq);	/* the first pushable task, or null */
	bool (*runs_here_first)(const struct rq *rq, const struct task_struct *p);	/* p preempts rq's current task */
	int (*find_cpu)(struct task_struct *p);	/* a CPU where p would run sooner; -1 none */
	bool (*takes)(const struct rq *target, const struct task_struct *p);	/* target would run p before its own queue */
};

/*
 * Takes busiest's lock too; this_rq's lock is dropped and retaken when the
 * address order demands it (returns 1 then: the caller checks again what
 * it read).  Interrupts off, this_rq locked.
 */
int double_lock_balance(struct rq *this_rq, struct rq *busiest) __requires(this_rq->lock) __acquires(busiest->lock);
void double_unlock_balance(struct rq *this_rq, struct rq *busiest) __requires(this_rq->lock) __releases(busiest->lock);
/* A CPU that takes task, its run queue locked as well as rq (see rq_lock_held); null with only rq locked. */
struct rq *find_lock_push_target(struct task_struct *task, struct rq *rq, const struct push_class *pc)
	__requires(rq->lock);
/* Moves rq's first pushable task to a CPU that takes it; 1 if one moved.  rq locked. */
int push_one_task(struct rq *rq, const struct push_class *pc) __requires(rq->lock);


#ifdef __cplusplus
}
#endif

/*
 * States, for the lock analysis, that rq's lock is held: after the calls
 * that return a run queue they locked (task_rq_lock, __task_rq_lock,
 * find_lock_push_target).  Checks nothing at run time.
 */
static inline void rq_lock_held(struct rq *rq) __asserts_held(rq->lock) {}

#define cpu_rq(cpu)	(&per_cpu(runqueues, (cpu)))
#define this_rq()	this_cpu_ptr(&runqueues)
#define task_rq(p)	cpu_rq(task_cpu(p))
#define cpu_curr(cpu)	(cpu_rq(cpu)->curr)

#define for_each_class(class) \
	for (const struct sched_class *class = sched_class_highest; class; class = class->next)

static inline int task_on_rq_queued(const struct task_struct *p)
{
	return p->on_rq == TASK_ON_RQ_QUEUED;
}

static inline int task_on_rq_migrating(const struct task_struct *p)
{
	return p->on_rq == TASK_ON_RQ_MIGRATING;
}

static inline int task_running(const struct rq *rq, const struct task_struct *p)
{
	return p->on_cpu;
}

static inline int cpu_of(const struct rq *rq)
{
	return rq->cpu;
}

/*
 * Moves the run-queue clock and task clock on to now, a reading of the
 * scheduler clock; a reading that went backwards changes nothing.
 *
 * Nothing-elapsed exit: a reading equal to the clock adds a delta of 0,
 * so it may leave before the arithmetic.  It relies only on the clock
 * being the sum of the deltas added to it (this function alone moves it
 * forward), and is taken often because the scheduler clock advances in
 * whole ticks.  sched.rq_clock_advance_matches_signed_delta_form holds it
 * against the general form.
 */
static inline void rq_clock_advance(struct rq *rq, u64 now)
{
	if (now == rq->clock)
		return;
	s64 delta = (s64)(now - rq->clock);
	if (delta < 0)
		return;
	rq->clock = now;
	rq->clock_task += (u64)delta;
}

/* Bit 21 of the preempt count: __schedule entered as a preemption. */
constexpr unsigned int PREEMPT_ACTIVE = 0x200000;

/* The preempt count says atomic context: a bit other than PREEMPT_ACTIVE is set. */
static inline bool preempt_count_is_atomic(unsigned int count)
{
	return (count & ~PREEMPT_ACTIVE) != 0;
}

/* task_contributes_to_load for a state already read. */
static inline bool state_contributes_to_load(long state, unsigned int flags)
{
	return (state & TASK_UNINTERRUPTIBLE) && !(flags & PF_FROZEN) && !(state & TASK_NOLOAD);
}

/* cpu is in p's allowed mask and online. */
static inline bool task_cpu_allowed_online(const struct task_struct *p, unsigned int cpu)
{
	return cpumask_test_cpu(cpu, &p->cpus_allowed) && cpu_online(cpu);
}

/* Queues head (not already queued) to run once the lock is dropped. */
static inline void queue_balance_callback(struct rq *rq, struct balance_callback *head,
					  void (*func)(struct rq *rq))
{
	head->func = func;
	head->next = rq->balance_callback;
	rq->balance_callback = head;
}

/* A run queue getting its second runnable task marks its root domain overloaded. */
static inline void add_nr_running(struct rq *rq, unsigned int count)
{
	unsigned int prev_nr = rq->nr_running;
	rq->nr_running = prev_nr + count;
	if (prev_nr < 2 && rq->nr_running >= 2 && rq->rd && !rq->rd->overload)
		rq->rd->overload = true;
}

static inline void sub_nr_running(struct rq *rq, unsigned int count)
{
	rq->nr_running -= count;
}
