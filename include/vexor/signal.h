/*
 * The signal layer's records as task creation and exit use them: the
 * handler table (sighand_struct) and the thread group's record
 * (signal_struct) with its resource limits, and the calls that exit and
 * kernel threads make.  Queueing and delivery are not here yet: no signal
 * can be sent, so a task's pending sets stay empty.
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/list.h>
#include <vexor/sched.h>
#include <vexor/seqlock.h>
#include <vexor/spinlock.h>
#include <vexor/wait.h>

#include <vexor/signum.h>

struct pid;

/* The handler values and the one flag the exit path reads. */
#define SIG_DFL		((void (*)(int))0)
#define SIG_IGN		((void (*)(int))1)
#define SA_NOCLDWAIT	0x00010000u

/* Resource limits, kept in the thread group's record. */
#define RLIMIT_CPU		0
#define RLIMIT_NOFILE		5
#define RLIMIT_NPROC		8
#define RLIMIT_SIGPENDING	11
#define RLIM_NLIMITS		16
#define RLIM_INFINITY		0x7FFFFFFFUL

struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};

struct k_sigaction {
	void (*sa_handler)(int);
	unsigned int sa_flags;
	sigset_t sa_mask;
};

/* Flags of signal_struct::flags. */
#define SIGNAL_STOP_STOPPED	0x00000001	/* the group is in group stop */
#define SIGNAL_STOP_CONTINUED	0x00000002	/* a continue is to be reported */
#define SIGNAL_GROUP_EXIT	0x00000004	/* the group exits as a whole */
#define SIGNAL_UNKILLABLE	0x00000040	/* process 1 of a namespace */

/* The handler table; shared by CLONE_SIGHAND.  siglock guards the actions. */
struct sighand_struct {
	atomic_t count;
	struct k_sigaction action[_NSIG];
	spinlock_t siglock;
	struct waitqueue_head signalfd_wqh;
};

/* Running totals of a thread group while its CPU timer runs: ticks, ticks, ns. */
struct task_cputime_atomic {
	atomic64_t utime;
	atomic64_t stime;
	atomic64_t sum_exec_runtime;
};

/* The group CPU timer: running = 0 while nobody needs the totals. */
struct thread_group_cputimer {
	struct task_cputime_atomic cputime_atomic;
	int running;
};

/*
 * One per thread group.  Key: (l) tasklist_lock, (s) the group's siglock,
 * (a) atomic; the dead threads' totals change under tasklist_lock with the
 * siglock held.
 */
struct signal_struct {
	atomic_t sigcnt;			/* (a) references */
	atomic_t live;				/* (a) threads not yet past exit */
	int nr_threads;				/* (l) and (s) to change, either to read */
	struct list_head thread_head;		/* (l) and (s) to change, either to walk; via thread_node */
	struct waitqueue_head wait_chldexit;	/* for the wait calls */
	struct task_struct *curr_target;	/* (s) next target of group signals */
	struct sigpending shared_pending;	/* (s) */
	int group_exit_code;			/* (s) */
	int notify_count;			/* (l) an exec waits for the others (<0, >0) */
	struct task_struct *group_exit_task;	/* (s) */
	int group_stop_count;			/* (s) */
	unsigned int flags;			/* (s) SIGNAL_* */
	unsigned is_child_subreaper : 1;
	unsigned has_child_subreaper : 1;
	struct list_head posix_timers;
	struct list_head cpu_timers[3];
	struct pid *leader_pid;
	/* Totals of dead threads and of reaped children. */
	cputime_t utime, stime, cutime, cstime;
	cputime_t gtime, cgtime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock;
	unsigned long maxrss, cmaxrss;
	unsigned long long sum_sched_runtime;
	/* stats_lock guards the dead threads' utime, stime and sum_sched_runtime above. */
	seqlock_t stats_lock;
	struct prev_cputime prev_cputime;	/* the last adjusted group times reported */
	struct thread_group_cputimer cputimer;
	struct rlimit rlim[RLIM_NLIMITS];	/* (the leader's task lock) */
	short oom_score_adj, oom_score_adj_min;
};

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Delivers sig to task as a forced, synchronous signal, even if blocked or
 * ignored.  FIXME: a stand-in until queueing and delivery are built
 * (arch/mips/kernel/pending_services.cpp).
 */
void force_sig(int sig, struct task_struct *task);

extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;

/* Sets every signal's action of the task to "ignore" and flushes what is pending. */
void ignore_signals(struct task_struct *t);
void flush_signals(struct task_struct *t);
/* Marks the current task exiting (PF_EXITING) under its siglock. */
void exit_signals(struct task_struct *tsk);
/*
 * Tells tsk's parent that tsk died.  Called with tasklist_lock held for
 * writing.  True when tsk is to be reaped at once (the parent ignores
 * SIGCHLD or asked for no zombies).
 */
bool do_notify_parent(struct task_struct *tsk, int sig);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
void __cleanup_sighand(struct sighand_struct *sighand);

#ifdef __cplusplus
}
#endif

static inline unsigned long task_rlimit(const struct task_struct *tsk, unsigned int limit)
{
	return __atomic_load_n(&tsk->signal->rlim[limit].rlim_cur, __ATOMIC_RELAXED);
}

static inline bool thread_group_leader(const struct task_struct *p)
{
	return p->exit_signal >= 0;
}

static inline bool thread_group_empty(const struct task_struct *p)
{
	return list_empty(&p->thread_group);
}

static inline int get_nr_threads(const struct task_struct *tsk)
{
	return tsk->signal->nr_threads;
}
