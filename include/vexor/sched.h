/*
 * The task record and the scheduler's interface: task states and flags,
 * priorities and policies, the scheduling entities each class keeps in a
 * task, the scheduling-class operation table, the current task, the
 * need-resched and signal-pending tests, and the entry points that put a
 * task to sleep, wake it and move it between CPUs.  The run queues
 * themselves are private to kernel/sched.  Relies on the thread record of
 * the processor (asm/processor.h, asm/thread_info.h), the lock, list and
 * tree types of the core library and the per-CPU masks.
 */
#pragma once

#include <limits.h>
#include <vexor/compiler.h>
#include <vexor/types.h>
#include <vexor/list.h>
#include <vexor/llist.h>
#include <vexor/plist.h>
#include <vexor/rbtree.h>
#include <vexor/atomic.h>
#include <vexor/spinlock.h>
#include <vexor/cpumask.h>
#include <vexor/preempt.h>
#include <vexor/rcupdate.h>
#include <vexor/hrtimer_types.h>
#include <asm/barrier.h>
#include <asm/thread_info.h>
#include <asm/processor.h>
#include <asm/uaccess.h>

/*
 * Task states (the state word; values are bits).  Task dumps print the
 * letter of TASK_STATE_TO_CHAR_STR at one plus the lowest set bit.
 */
#define TASK_RUNNING		0
#define TASK_INTERRUPTIBLE	1
#define TASK_UNINTERRUPTIBLE	2
#define __TASK_STOPPED		4
#define __TASK_TRACED		8
#define EXIT_DEAD		16
#define EXIT_ZOMBIE		32
#define TASK_DEAD		64
#define TASK_WAKEKILL		128
#define TASK_WAKING		256
#define TASK_PARKED		512
#define TASK_NOLOAD		1024
#define TASK_STATE_MAX		2048

#define TASK_STATE_TO_CHAR_STR	"RSDTtXZxKWPN"

#define EXIT_TRACE		(EXIT_ZOMBIE | EXIT_DEAD)

#define TASK_KILLABLE		(TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_STOPPED		(TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_TRACED		(TASK_WAKEKILL | __TASK_TRACED)
#define TASK_IDLE		(TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
/* What wake_up_process wakes. */
#define TASK_NORMAL		(TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_ALL		(TASK_NORMAL | __TASK_STOPPED | __TASK_TRACED)

/* Process flags (the flags word). */
#define PF_EXITING		0x00000004u	/* getting shut down */
#define PF_EXITPIDONE		0x00000008u	/* pi exit done on shut down */
#define PF_WQ_WORKER		0x00000020u	/* a workqueue worker */
#define PF_FORKNOEXEC		0x00000040u	/* forked but did not exec */
#define PF_SUPERPRIV		0x00000100u	/* used super-user privileges */
#define PF_DUMPCORE		0x00000200u	/* dumped core */
#define PF_SIGNALED		0x00000400u	/* killed by a signal */
#define PF_MEMALLOC		0x00000800u	/* allocating memory for reclaim */
#define PF_NPROC_EXCEEDED	0x00001000u	/* process limit exceeded at the last set-uid */
#define PF_USED_ASYNC		0x00004000u	/* queued asynchronous work */
#define PF_NOFREEZE		0x00008000u	/* never frozen */
#define PF_FROZEN		0x00010000u	/* frozen for system suspend */
#define PF_KSWAPD		0x00040000u	/* the page-reclaim thread */
#define PF_MEMALLOC_NOIO	0x00080000u	/* allocations must not start I/O */
#define PF_LESS_THROTTLE	0x00100000u	/* throttle writes less */
#define PF_KTHREAD		0x00200000u	/* a kernel thread */
#define PF_RANDOMIZE		0x00400000u	/* the new program gets a randomised layout */
#define PF_SWAPWRITE		0x00800000u	/* allowed to write to swap */
#define PF_NO_SETAFFINITY	0x04000000u	/* CPU affinity fixed by the kernel */
#define PF_FREEZER_SKIP		0x40000000u	/* the freezer need not wait for it */
#define PF_SUSPEND_TASK		0x80000000u	/* the task that runs system suspend */

/* Policies. */
#define SCHED_NORMAL		0
#define SCHED_FIFO		1
#define SCHED_RR		2
#define SCHED_BATCH		3
#define SCHED_IDLE		5
#define SCHED_DEADLINE		6
#define SCHED_RESET_ON_FORK	0x40000000

/* Priorities: 0 most urgent; real-time 0-99, normal 100-139, deadline -1. */
#define MAX_NICE		19
#define MIN_NICE		(-20)
#define NICE_WIDTH		(MAX_NICE - MIN_NICE + 1)
#define MAX_USER_RT_PRIO	100
#define MAX_RT_PRIO		MAX_USER_RT_PRIO
#define MAX_PRIO		(MAX_RT_PRIO + NICE_WIDTH)
#define DEFAULT_PRIO		(MAX_RT_PRIO + NICE_WIDTH / 2)
#define MAX_DL_PRIO		0
#define NICE_TO_PRIO(nice)	((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio)	((prio) - DEFAULT_PRIO)

#define NICE_0_LOAD		1024
#define SCHED_CAPACITY_SCALE	1024

/* enqueue_task flags. */
#define ENQUEUE_WAKEUP		1
#define ENQUEUE_HEAD		2
#define ENQUEUE_WAKING		4
#define ENQUEUE_REPLENISH	8
/* dequeue_task flags. */
#define DEQUEUE_SLEEP		1

/* Wake flags, seen by check_preempt_curr and select_task_rq. */
#define WF_SYNC			0x01
#define WF_FORK			0x02
#define WF_MIGRATED		0x04

/* Balance flags of select_task_rq (shared with the scheduling domains). */
#define SD_BALANCE_EXEC		0x0004
#define SD_BALANCE_FORK		0x0008
#define SD_BALANCE_WAKE		0x0010

/* The value 1 ends a wake queue, so a null next marks a free node. */
#define WAKE_Q_TAIL ((struct wake_q_node *)1)

/* The word just above a stack's thread_info; overwritten when the stack overflowed. */
#define STACK_END_MAGIC		0x57AC6E9Du

#define TASK_COMM_LEN		16

#define MAX_SCHEDULE_TIMEOUT	LONG_MAX

#include <vexor/signum.h>

struct rq;
struct task_struct;
struct cred;
struct mm_struct;
struct vm_area_struct;
struct fs_struct;
struct files_struct;
struct nameidata;
struct nsproxy;
struct signal_struct;
struct sighand_struct;
struct pid;
struct completion;
struct io_context;
struct bio_list;
struct blk_plug;
struct reclaim_state;
struct backing_dev_info;
struct siginfo;
struct robust_list_head;
struct futex_pi_state;
struct pipe_inode_info;
struct rt_mutex_waiter;
struct seccomp_filter;
struct sem_undo_list;
struct callback_head;
struct page;

typedef unsigned long cputime_t;

/* A signal set: 128 signals, one bit each (signal n is bit n - 1). */
typedef struct {
	unsigned long sig[128 / (8 * sizeof(unsigned long))];
} sigset_t;

/* Signals queued for a task or a thread group. */
struct sigpending {
	struct list_head list;
	sigset_t signal;
};

/* What restarts an interrupted system call; its users fill the arguments. */
struct restart_block {
	long (*fn)(struct restart_block *);
	unsigned long arg[6];
};

/* A pid record's link from a task, one per pid type. */
struct pid_link {
	struct hlist_node node;
	struct pid *pid;
};

#define PIDTYPE_PID		0
#define PIDTYPE_PGID		1
#define PIDTYPE_SID		2
#define PIDTYPE_MAX		3

struct prev_cputime {
	cputime_t utime;
	cputime_t stime;
};

/* Expiry values of the process CPU timers. */
struct task_cputime {
	cputime_t utime;
	cputime_t stime;
	unsigned long long sum_exec_runtime;
};

struct sysv_sem {
	struct sem_undo_list *undo_list;
};

struct sysv_shm {
	struct list_head shm_clist;
};

struct seccomp {
	int mode;
	struct seccomp_filter *filter;
};

struct page_frag {
	struct page *page;
	u16 offset;
	u16 size;
};

/* A load weight and its lazily computed inverse (0: not computed). */
struct load_weight {
	unsigned long weight;
	u32 inv_weight;
};

/* Per-entity load tracking. */
struct sched_avg {
	u64 last_runnable_update;
	s64 decay_count;
	unsigned long load_avg_contrib;
	unsigned long utilization_avg_contrib;
	u32 runnable_avg_sum;
	u32 avg_period;
	u32 running_avg_sum;
};

/* The fair class's part of a task. */
struct sched_entity {
	struct load_weight load;
	struct rb_node run_node;
	struct list_head group_node;
	unsigned int on_rq;
	u64 exec_start;
	u64 sum_exec_runtime;
	u64 vruntime;
	u64 prev_sum_exec_runtime;
	u64 nr_migrations;
	struct sched_avg avg;
};

/* The real-time class's part of a task. */
struct sched_rt_entity {
	struct list_head run_list;
	unsigned long timeout;
	unsigned long watchdog_stamp;
	unsigned int time_slice;
	struct sched_rt_entity *back;
};

/* The deadline class's part of a task. */
struct sched_dl_entity {
	struct rb_node rb_node;
	u64 dl_runtime;
	u64 dl_deadline;
	u64 dl_period;
	u64 dl_bw;
	s64 runtime;
	u64 deadline;
	unsigned int flags;
	int dl_throttled;
	int dl_new;
	int dl_boosted;
	int dl_yielded;
	/* Refills the budget at the deadline; holds a task reference while queued. */
	struct hrtimer dl_timer;
};

/* A task's link in a wake queue (see wake_q_add). */
struct wake_q_node {
	struct wake_q_node *next;
};

/* A caller-owned list of tasks to wake once the caller's locks are dropped. */
struct wake_q_head {
	struct wake_q_node *first;
	struct wake_q_node **lastp;
};

#define WAKE_Q(name) struct wake_q_head name = { WAKE_Q_TAIL, &name.first }

/*
 * One thread.  Key to what guards which field:
 *   (r) the task's run-queue lock, (p) pi_lock, (t) alloc_lock (the task
 *   lock), (l) tasklist_lock; (c) only the task itself or its creator
 *   before it runs; (a) atomic or written once.  Two letters: written
 *   with both held, read with either; "r|p": written with either held.
 *   Fields the lock analysis can check carry __guarded_by; a run-queue
 *   lock is found through the task and cannot be named there.
 */
struct task_struct {
	volatile long state;			/* (c) sleep states, by the task; (r|p) waking and running, by wakers */
	void *stack;				/* (a) the 8 KiB stack, thread_info at its base */
	atomic_t usage;				/* (a) references */
	unsigned int flags;			/* (c) PF_* */
	unsigned int ptrace;

	/* Scheduling. */
	struct llist_node wake_entry;		/* on a CPU's remote wake list */
	int on_cpu;				/* (r) current on some CPU or being switched away */
	int wake_cpu;				/* (r|p) where it last ran; the run-queue lock when a queued task moves */
	int on_rq;				/* (r) 0 not queued, 1 queued, 2 migrating */
	int prio;				/* (r,p) effective priority */
	int static_prio;			/* 120 + nice */
	int normal_prio;
	unsigned int rt_priority;		/* 0-99 */
	const struct sched_class *sched_class;	/* (r,p) */
	struct sched_entity se;
	struct sched_rt_entity rt;
	struct sched_dl_entity dl;
	unsigned int policy;			/* (r,p) SCHED_* */
	unsigned int wakee_flips;		/* (c) fair placement: changes of last_wakee, as a waker */
	unsigned long wakee_flip_decay_ts;	/* (c) jiffies of the last halving */
	struct task_struct *last_wakee;		/* (c) */
	int nr_cpus_allowed;			/* (r,p) */
	struct cpumask cpus_allowed;		/* (r,p) */
	struct plist_node pushable_tasks;	/* (r) real-time push list */
	struct rb_node pushable_dl_tasks;	/* (r) deadline push tree */
	struct wake_q_node wake_q;		/* (a) on some caller's wake queue */
	unsigned sched_reset_on_fork : 1;
	unsigned sched_contributes_to_load : 1;	/* (p) set when the wake-up is decided; read when it queues the task */
	unsigned in_iowait : 1;			/* (c) */

	struct list_head tasks;			/* (l) thread-group leaders, head init_task */

	struct mm_struct *mm;			/* (t) */
	struct mm_struct *active_mm;		/* (r) borrowed by kernel threads; changed by the switch */
	u32 vmacache_seqnum;
	struct vm_area_struct *vmacache[4];

	int exit_state;
	int exit_code, exit_signal;
	int pdeath_signal;
	unsigned long jobctl;
	unsigned int personality;
	unsigned in_execve : 1;
	unsigned long atomic_flags;		/* (a) bit 0: no new privileges */
	struct restart_block restart_block;

	pid_t pid;
	pid_t tgid;

	struct task_struct *real_parent;	/* (l) */
	struct task_struct *parent;		/* (l) the tracer while traced */
	struct list_head children;		/* (l) */
	struct list_head sibling;		/* (l) in the parent's children */
	struct task_struct *group_leader;
	struct list_head ptraced;		/* (l) */
	struct list_head ptrace_entry;		/* (l) */

	struct pid_link pids[PIDTYPE_MAX];	/* (l) */
	struct list_head thread_group;		/* (l) */
	struct list_head thread_node;		/* (l) in signals' thread list */

	struct completion *vfork_done;		/* (t) */
	user_ptr<int> set_child_tid;		/* the thread id is stored here at first run */
	user_ptr<int> clear_child_tid;		/* cleared and woken as a futex at exit */

	cputime_t utime, stime, utimescaled, stimescaled;
	cputime_t gtime;
	struct prev_cputime prev_cputime;
	unsigned long nvcsw, nivcsw;		/* (r) voluntary and involuntary switches */
	u64 start_time;				/* monotonic ns */
	u64 real_start_time;			/* boot-based ns */
	unsigned long min_flt, maj_flt;
	struct task_cputime cputime_expires;
	struct list_head cpu_timers[3];

	const struct cred *real_cred;		/* objective credentials */
	const struct cred *cred;		/* acting credentials */

	char comm[TASK_COMM_LEN];		/* (t) */

	struct sysv_sem sysvsem;
	struct sysv_shm sysvshm;

	struct fs_struct *fs;			/* (t) */
	struct files_struct *files;		/* (t) */
	struct nsproxy *nsproxy;		/* (t) */
	struct signal_struct *signal;
	struct sighand_struct *sighand;

	sigset_t blocked, real_blocked;
	sigset_t saved_sigmask;
	struct sigpending pending;
	unsigned long sas_ss_sp;
	size_t sas_ss_size;
	int (*notifier)(void *priv);
	void *notifier_data;
	sigset_t *notifier_mask;

	struct callback_head *task_works;
	/* Carries the final put of a released task past a grace period. */
	struct rcu_head rcu;

	struct seccomp seccomp;

	u32 parent_exec_id;
	u32 self_exec_id;

	spinlock_t alloc_lock;

	raw_spinlock_t pi_lock;
	struct rb_root pi_waiters __guarded_by(pi_lock);	/* (p) rt-mutex waiters boosting this task */
	struct rb_node *pi_waiters_leftmost __guarded_by(pi_lock);	/* (p) */
	struct rt_mutex_waiter *pi_blocked_on __guarded_by(pi_lock);	/* (p) */
	void *journal_info;
	struct bio_list *bio_list;
	struct blk_plug *plug;
	struct reclaim_state *reclaim_state;
	struct backing_dev_info *backing_dev_info;
	struct io_context *io_context;
	unsigned long ptrace_message;
	struct siginfo *last_siginfo;
	user_ptr<struct robust_list_head> robust_list;	/* the user's robust-list head, or 0 */
	struct list_head pi_state_list;
	struct futex_pi_state *pi_state_cache;

	struct pipe_inode_info *splice_pipe;
	struct page_frag task_frag;
	int nr_dirtied;
	int nr_dirtied_pause;
	unsigned long dirty_paused_when;
	unsigned long timer_slack_ns;
	unsigned long default_timer_slack_ns;
	int pagefault_disabled;

	/* The processor's part, at the offsets the assembly reads in every image. */
	struct thread_struct thread;
	struct nameidata *nameidata;		/* the task's innermost path walk (fs/namei.cpp); own use only */
#ifdef CONFIG_LOCKDEP
	struct lockdep_task lockdep;		/* the locks the task holds (test image) */
#endif
};

/* A task's stack: the thread_info at its base. */
union thread_union {
	struct thread_info thread_info;
	unsigned long stack[THREAD_SIZE / sizeof(long)];
};

/*
 * A scheduling class.  Each class is one constant table in read-only data;
 * the classes chain through next in priority order: stop, deadline,
 * real-time, fair, idle.
 *
 * Locks: every slot is called with the run-queue lock of rq (the task's
 * CPU) held and interrupts off, and returns with them so, unless its
 * comment says otherwise.  A slot may drop and retake the run-queue lock
 * only where its comment allows it (pick_next_task); the core then
 * re-checks what it read before.
 *
 * Sleeping: no slot may sleep, not even those called without the
 * run-queue lock: they run inside the scheduler's own paths (the wake-up,
 * fork and switch tail), where a sleep would enter the scheduler again.
 *
 * Missing slots: the core calls enqueue_task, dequeue_task,
 * check_preempt_curr, pick_next_task, put_prev_task, select_task_rq,
 * set_curr_task, task_tick, switched_to, prio_changed and yield_task
 * without testing them, so a class must fill them.  Every other slot may
 * be null, and a null slot means the class has nothing to do at that
 * event: the call is skipped (get_rr_interval: a null slot reads as 0,
 * no round-robin slice).
 */
struct sched_class {
	const struct sched_class *next;

	/* Queue a task (flags ENQUEUE_*). */
	void (*enqueue_task)(struct rq *rq, struct task_struct *p, int flags);
	/* Remove it (DEQUEUE_SLEEP: it goes to sleep). */
	void (*dequeue_task)(struct rq *rq, struct task_struct *p, int flags);
	/* The current task yields. */
	void (*yield_task)(struct rq *rq);
	/* Make p run next; non-zero if done.  Both run-queue locks held. */
	bool (*yield_to_task)(struct rq *rq, struct task_struct *p, bool preempt);
	/* A newly runnable task of this class: preempt the current one? */
	void (*check_preempt_curr)(struct rq *rq, struct task_struct *p, int flags);
	/*
	 * Put prev back through its own class if this class picks, and return
	 * the next task; null when the class has nothing; RETRY_TASK when a
	 * higher class became runnable meanwhile.  May drop the run-queue lock
	 * to pull tasks from other CPUs, and then returns RETRY_TASK if a
	 * higher class gained a task while it was dropped.
	 */
	struct task_struct *(*pick_next_task)(struct rq *rq, struct task_struct *prev);
	/* The current task stops being current. */
	void (*put_prev_task)(struct rq *rq, struct task_struct *p);
	/*
	 * Choose a CPU (sd_flag SD_BALANCE_*, wake flags WF_*).  Called with
	 * p->pi_lock held and no run-queue lock (it reads other CPUs' queues
	 * without their locks, so its answer is a hint the caller re-checks).
	 */
	int (*select_task_rq)(struct task_struct *p, int task_cpu, int sd_flag, int flags);
	/* p changes to new_cpu (called before the change, with p->pi_lock or the old queue's lock held). */
	void (*migrate_task_rq)(struct task_struct *p, int new_cpu);
	/* A wake-up is about to choose a CPU (p->pi_lock held). */
	void (*task_waking)(struct task_struct *p);
	/* A wake-up completed. */
	void (*task_woken)(struct rq *rq, struct task_struct *p);
	/* Affinity is about to change. */
	void (*set_cpus_allowed)(struct task_struct *p, const struct cpumask *newmask);
	/* The run queue joins or leaves its root domain. */
	void (*rq_online)(struct rq *rq);
	void (*rq_offline)(struct rq *rq);
	/* The current task became current again after a class or priority change. */
	void (*set_curr_task)(struct rq *rq);
	/* The tick, for the current task. */
	void (*task_tick)(struct rq *rq, struct task_struct *p, int queued);
	/* A new task is being set up, not yet visible to any other CPU (no lock held). */
	void (*task_fork)(struct task_struct *p);
	/* A dead task was switched away from for the last time (no lock held, in the switch tail). */
	void (*task_dead)(struct task_struct *p);
	/* The task left or joined the class. */
	void (*switched_from)(struct rq *this_rq, struct task_struct *task);
	void (*switched_to)(struct rq *this_rq, struct task_struct *task);
	/* Priority changed within the class. */
	void (*prio_changed)(struct rq *this_rq, struct task_struct *task, int oldprio);
	/* The round-robin interval in ticks. */
	unsigned int (*get_rr_interval)(struct rq *rq, struct task_struct *task);
	/* Bring the current task's run-time statistics up to date. */
	void (*update_curr)(struct rq *rq);
};

/* What pick_next_task returns when the walk must start again from the top. */
#define RETRY_TASK ((struct task_struct *)-1UL)

#ifdef __cplusplus
extern "C" {
#endif

extern struct task_struct init_task;
extern union thread_union init_thread_union;

extern const struct sched_class stop_sched_class;
extern const struct sched_class dl_sched_class;
extern const struct sched_class rt_sched_class;
extern const struct sched_class fair_sched_class;
extern const struct sched_class idle_sched_class;

/* Makes stop the CPU's stopper, in the stop class (stop parked, off its run queue). */
void sched_set_stop_task(int cpu, struct task_struct *stop);

/* Set when sched_init has made the boot task the idle task of CPU 0. */
extern int scheduler_running;

/* The current task (the task of the running thread_info). */
#if defined(VEXOR_HOST_TEST)
struct task_struct *get_current(void);
#else
__always_inline struct task_struct *get_current(void)
{
	return current_thread_info()->task;
}
#endif

/* The personality word: the previous value; 0xffffffff only asks. */
long sys_personality(unsigned int personality);
struct seq_file;
struct inode;
struct file;
int execdomains_proc_show(struct seq_file *m, void *v);
int execdomains_proc_open(struct inode *inode, struct file *file);

/* The scheduling system calls: 0, a count or a result, or a negative error. */
long SyS_nice(int increment);
long SyS_sched_setscheduler(int pid, int policy, unsigned long param);
long SyS_sched_setparam(int pid, unsigned long param);
long SyS_sched_getscheduler(int pid);
long SyS_sched_getparam(int pid, unsigned long param);
long sys_sched_setattr(int pid, unsigned long uattr, unsigned int flags);
long SyS_sched_getattr(int pid, unsigned long uattr, unsigned int size, unsigned int flags);
long sys_sched_setaffinity(int pid, unsigned int len, unsigned long user_mask);
long sys_sched_getaffinity(int pid, unsigned int len, unsigned long user_mask);
long sys_sched_yield(void);
long SyS_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
long sys_sched_rr_get_interval(int pid, unsigned long interval);
/* The real-time bandwidth (microseconds; runtime -1: unlimited) and the round-robin slice in ticks. */
extern int sysctl_sched_rt_period;
extern int sysctl_sched_rt_runtime;
extern int sched_rr_timeslice;
struct ctl_table;
/* The sysctl files of the real-time bandwidth (both) and of the round-robin slice. */
int sched_rt_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos);
int sched_rr_handler(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos);
#if !defined(VEXOR_HOST_TEST)
/* In-kernel affinity by pid (host tests see the C library's functions of these names). */
struct cpumask;
long sched_setaffinity(int pid, const struct cpumask *in_mask);
long sched_getaffinity(int pid, struct cpumask *mask);
#endif

/* Giving up the CPU (may sleep; no spin lock held, interrupts on). */
void schedule(void);
void schedule_preempt_disabled(void);
void schedule_tail(struct task_struct *prev);
void preempt_schedule_irq(void);
int _cond_resched(void);
int __cond_resched_lock(spinlock_t *lock);
int __cond_resched_softirq(void);
void yield(void);
int yield_to(struct task_struct *p, bool preempt);
long io_schedule_timeout(long timeout);

/* Sleeping with a time-out in ticks: the ticks left, 0 when the time ran out. */
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);

/* Waking (any context; never sleeps).  1 when the task was woken. */
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
void wake_q_add(struct wake_q_head *head, struct task_struct *task);
void wake_up_q(struct wake_q_head *head);
void sched_ttwu_pending(void);
void wake_up_if_idle(int cpu);
bool cpus_share_cache(int this_cpu, int that_cpu);

/* Rescheduling requests. */
void resched_cpu(int cpu);
void kick_process(struct task_struct *p);
void wake_up_nohz_cpu(int cpu);

/* New tasks and moving tasks between CPUs. */
[[nodiscard]] int sched_fork(unsigned long clone_flags, struct task_struct *p);
void wake_up_new_task(struct task_struct *p);
void set_task_cpu(struct task_struct *p, unsigned int new_cpu);
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask);
[[nodiscard]] int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask);
int select_fallback_rq(int cpu, struct task_struct *p);
int migration_cpu_stop(void *data);
int migrate_swap(struct task_struct *cur, struct task_struct *p);
void sched_exec(void);
unsigned long wait_task_inactive(struct task_struct *p, long match_state);

/* Queries. */
int idle_cpu(int cpu);
struct task_struct *idle_task(int cpu);
int task_curr(const struct task_struct *p);
bool single_task_running(void);
unsigned long nr_running(void);
unsigned long long nr_context_switches(void);
unsigned long nr_iowait(void);
unsigned long nr_iowait_cpu(int cpu);
void get_iowait_load(unsigned long *nr_waiters, unsigned long *load);
int get_nohz_timer_target(void);
unsigned long long task_sched_runtime(struct task_struct *p);
int task_prio(const struct task_struct *p);
int in_sched_functions(unsigned long addr);
unsigned long get_parent_ip(unsigned long addr);

/* Priority changes by the rt-mutex priority inheritance. */
void rt_mutex_setprio(struct task_struct *p, int prio);

/* Diagnostics. */
void sched_show_task(struct task_struct *p);
void show_state_filter(unsigned long state_filter);
void dump_cpu_task(int cpu);

/* The tick and the reschedule IPI (interrupt context). */
void scheduler_tick(void);
void scheduler_ipi(void);

/* Idle tasks and start-up. */
void init_idle(struct task_struct *idle, int cpu);
void init_idle_bootup_task(struct task_struct *idle);
void idle_task_exit(void);
__noreturn void cpu_startup_entry(int state);
void default_idle_call(void);
void cpu_idle_poll_ctrl(bool enable);
void sched_idle_set_state(void *state);
/* Non-zero: idle loops spin instead of waiting. */
extern int cpu_idle_force_poll;
/* Steps of the idle loop the platform may fill. */
void arch_cpu_idle_prepare(void);
void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
__noreturn void arch_cpu_idle_dead(void);
void sched_init(void);
void sched_init_smp(void);

/* Task references. */
void __put_task_struct(struct task_struct *t);

#ifdef __cplusplus
}
#endif

#define current get_current()

static inline struct thread_info *task_thread_info(const struct task_struct *p)
{
	return static_cast<struct thread_info *>(p->stack);
}

#define task_stack_page(task) ((task)->stack)

/* The lowest word of the usable stack, just above the thread_info. */
static inline unsigned long *end_of_stack(const struct task_struct *p)
{
	return reinterpret_cast<unsigned long *>(task_thread_info(p) + 1);
}

static inline unsigned int task_cpu(const struct task_struct *p)
{
	return task_thread_info(p)->cpu;
}

static inline void get_task_struct(struct task_struct *t)
{
	atomic_inc(&t->usage);
}

static inline void put_task_struct(struct task_struct *t)
{
	if (atomic_sub_return(1, &t->usage) == 0)
		__put_task_struct(t);
}

/* The rt-mutex state of a task record no other task can reach yet. */
static inline void task_pi_init(struct task_struct *p)
	__no_thread_safety_because("p is not yet visible to any other task")
{
	raw_spin_lock_init(&p->pi_lock);
	p->pi_waiters = RB_ROOT;
	p->pi_waiters_leftmost = nullptr;
	p->pi_blocked_on = nullptr;
}

static inline bool is_idle_task(const struct task_struct *p)
{
	return p->pid == 0;
}

/* Thread flags: the processor's atomic bit operations on thread_info->flags. */
static inline void set_ti_thread_flag(struct thread_info *ti, int flag)
{
#if defined(VEXOR_HOST_TEST)
	__atomic_fetch_or(&ti->flags, 1UL << flag, __ATOMIC_SEQ_CST);
#else
	set_bit((unsigned long)flag, &ti->flags);
#endif
}

static inline void clear_ti_thread_flag(struct thread_info *ti, int flag)
{
#if defined(VEXOR_HOST_TEST)
	__atomic_fetch_and(&ti->flags, ~(1UL << flag), __ATOMIC_SEQ_CST);
#else
	clear_bit((unsigned long)flag, &ti->flags);
#endif
}

static inline bool test_ti_thread_flag(const struct thread_info *ti, int flag)
{
	return (__atomic_load_n(&ti->flags, __ATOMIC_RELAXED) >> flag) & 1;
}

static inline void set_tsk_thread_flag(struct task_struct *p, int flag)
{
	set_ti_thread_flag(task_thread_info(p), flag);
}

static inline void clear_tsk_thread_flag(struct task_struct *p, int flag)
{
	clear_ti_thread_flag(task_thread_info(p), flag);
}

static inline bool test_tsk_thread_flag(const struct task_struct *p, int flag)
{
	return test_ti_thread_flag(task_thread_info(p), flag);
}

static inline void set_tsk_need_resched(struct task_struct *p)
{
	set_tsk_thread_flag(p, TIF_NEED_RESCHED);
}

static inline void clear_tsk_need_resched(struct task_struct *p)
{
	clear_tsk_thread_flag(p, TIF_NEED_RESCHED);
}

static inline bool test_tsk_need_resched(const struct task_struct *p)
{
	return test_tsk_thread_flag(p, TIF_NEED_RESCHED);
}

static inline bool need_resched(void)
{
#if defined(VEXOR_HOST_TEST)
	return test_tsk_need_resched(current);
#else
	/* current's thread_info is the running one: no detour through the task. */
	return test_ti_thread_flag(current_thread_info(), TIF_NEED_RESCHED);
#endif
}

static inline bool signal_pending(const struct task_struct *p)
{
	return unlikely(test_tsk_thread_flag(p, TIF_SIGPENDING));
}

static inline bool __fatal_signal_pending(const struct task_struct *p)
{
	constexpr unsigned int bit = SIGKILL - 1;
	return (p->pending.signal.sig[bit / (8 * sizeof(unsigned long))] >>
		(bit % (8 * sizeof(unsigned long)))) & 1;
}

static inline bool fatal_signal_pending(const struct task_struct *p)
{
	return signal_pending(p) && __fatal_signal_pending(p);
}

/* Whether a signal ends a sleep in state. */
static inline bool signal_pending_state(long state, const struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return false;
	if (!signal_pending(p))
		return false;
	return (state & TASK_INTERRUPTIBLE) || __fatal_signal_pending(p);
}

/*
 * Preparing to sleep: the state store is followed by a full barrier, so
 * that the condition test that follows cannot be ordered before it (a
 * waker changes the condition first, then wakes).
 */
#define __set_current_state(state_value) do { current->state = (state_value); } while (0)
#if defined(VEXOR_HOST_TEST)
#define set_current_state(state_value) \
	do { current->state = (state_value); __atomic_thread_fence(__ATOMIC_SEQ_CST); } while (0)
#else
#define set_current_state(state_value) smp_store_mb(current->state, (state_value))
#endif

#define cond_resched() _cond_resched()
#define cond_resched_lock(lock) __cond_resched_lock(lock)
#define cond_resched_softirq() __cond_resched_softirq()

static inline bool task_is_stopped_or_traced(const struct task_struct *p)
{
	return (p->state & (__TASK_STOPPED | __TASK_TRACED)) != 0;
}

static inline bool task_contributes_to_load(const struct task_struct *p)
{
	return (p->state & TASK_UNINTERRUPTIBLE) != 0 && (p->flags & PF_FROZEN) == 0 &&
	       (p->state & TASK_NOLOAD) == 0;
}

static inline bool dl_prio(int prio)
{
	return prio < MAX_DL_PRIO;
}

static inline bool rt_prio(int prio)
{
	return prio < MAX_RT_PRIO;
}

static inline bool dl_task(const struct task_struct *p)
{
	return dl_prio(p->prio);
}

static inline bool rt_task(const struct task_struct *p)
{
	return rt_prio(p->prio);
}

/* A task's stack-end word (above its thread_info) still holds the marker. */
static inline bool task_stack_end_corrupted(const struct task_struct *p)
{
	return *end_of_stack(p) != STACK_END_MAGIC;
}
