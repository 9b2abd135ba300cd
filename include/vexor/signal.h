/*
 * The signal layer: the handler table (sighand_struct), the thread
 * group's record (signal_struct) with its resource limits, the queued
 * signal (sigqueue), the set operations, the job-control word, and the
 * calls that send, queue, take and deliver signals.  The siginfo record
 * is the processor's (asm/siginfo.h).
 */
#pragma once

#include <vexor/atomic.h>
#include <vexor/hrtimer_types.h>
#include <vexor/list.h>
#include <vexor/mutex.h>
#include <vexor/sched.h>
#include <vexor/seqlock.h>
#include <vexor/spinlock.h>
#include <vexor/wait.h>

#include <vexor/signum.h>
#include <asm/siginfo.h>

struct pid;

/* The handler values: 0 the default action, 1 ignore, else a user address. */
#define SIG_DFL		((void (*)(int))0)
#define SIG_IGN		((void (*)(int))1)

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
#define SIGNAL_GROUP_COREDUMP	0x00000008	/* a core dump is in progress */
#define SIGNAL_CLD_STOPPED	0x00000010	/* tell the parent of a stop */
#define SIGNAL_CLD_CONTINUED	0x00000020	/* tell the parent of a continue */
#define SIGNAL_CLD_MASK		(SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
#define SIGNAL_UNKILLABLE	0x00000040	/* process 1 of a namespace */
#define SIGNAL_STOP_MASK	(SIGNAL_CLD_MASK | SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED)

/* The job-control word of a task (task_struct::jobctl), under the siglock. */
#define JOBCTL_STOP_SIGMASK	0xffffUL	/* the signal of the pending group stop */
#define JOBCTL_STOP_DEQUEUED	(1UL << 16)	/* a stop signal was taken off a queue */
#define JOBCTL_STOP_PENDING	(1UL << 17)	/* the task is to take part in a group stop */
#define JOBCTL_STOP_CONSUME	(1UL << 18)	/* its part still counts in group_stop_count */
#define JOBCTL_TRAP_STOP	(1UL << 19)	/* a stop trap for the tracer */
#define JOBCTL_TRAP_NOTIFY	(1UL << 20)	/* a notify trap for the tracer */
#define JOBCTL_TRAPPING		(1UL << 21)	/* a tracer waits for the trap */
#define JOBCTL_LISTENING	(1UL << 22)	/* stopped, but may report events */
#define JOBCTL_TRAP_MASK	(JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK	(JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)

/* Special values a sender passes in place of a siginfo. */
#define SEND_SIG_NOINFO	((struct siginfo *)0)	/* from a user's kill: made up from the sender */
#define SEND_SIG_PRIV	((struct siginfo *)1)	/* from the kernel: SI_KERNEL, pid 0, uid 0 */
#define SEND_SIG_FORCED	((struct siginfo *)2)	/* as PRIV, never queued with a record, not ignorable by init */

/* A queued signal and its record; SIGQUEUE_PREALLOC entries belong to a POSIX timer. */
#define SIGQUEUE_PREALLOC	1
struct sigqueue {
	struct list_head list;
	int flags;
	siginfo_t info;
	struct user_struct *user;	/* charged for it; holds a reference */
};

/* What get_signal hands the frame code: the action, the record and the signal. */
struct ksignal {
	struct k_sigaction ka;
	siginfo_t info;
	int sig;
};

/* The handler table; shared by CLONE_SIGHAND.  siglock guards the actions. */
struct sighand_struct {
	atomic_t count;
	struct k_sigaction action[_NSIG];
	spinlock_t siglock;
	struct waitqueue_head signalfd_wqh;
};

/* A CPU interval timer of the group, in jiffies; the errors are ns of rounding, made up as it runs. */
struct cpu_itimer {
	cputime_t expires;
	cputime_t incr;
	u32 error;
	u32 incr_error;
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
	struct list_head posix_timers;		/* (s) */
	int posix_timer_id;			/* next POSIX timer id to try (the id hash lock) */
	struct hrtimer real_timer;		/* ITIMER_REAL, relative on CLOCK_MONOTONIC */
	ktime_t it_real_incr;			/* (s) its interval, 0 for one-shot */
	struct cpu_itimer it[2];		/* (s) ITIMER_PROF, ITIMER_VIRTUAL */
	struct task_cputime cputime_expires;	/* (s) earliest expiry of the process CPU timers */
	struct list_head cpu_timers[3];		/* (s) */
	struct pid *leader_pid;
	/* The session's terminal side (s): leader of its session, controlling terminal (counted), and the
	 * foreground group a leader's exit signals once the terminal is gone (counted). */
	int leader;
	struct tty_struct *tty;
	struct pid *tty_old_pgrp;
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
	/* Held by exec while it computes new credentials and by a tracer attaching: neither sees half of the other. */
	struct mutex cred_guard_mutex;
	unsigned int oom_flags;			/* OOM_FLAG_*: bit 0 the origin of memory pressure */
};

#ifdef __cplusplus
extern "C" {
#endif

struct cred;
struct user_struct;

extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;
/* Non-zero: fatal signals and dropped ones are reported ("print-fatal-signals="). */
extern int print_fatal_signals;

void signals_init(void);

/* ---- Queueing (the callers of the __ forms hold the target's siglock) ---- */
int __send_signal(int sig, struct siginfo *info, struct task_struct *t, bool group);
bool prepare_signal(int sig, struct task_struct *p, bool force);
void complete_signal(int sig, struct task_struct *p, bool group);
int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
void signal_wake_up_state(struct task_struct *t, unsigned int state);
bool recalc_sigpending_tsk(struct task_struct *t);
void recalc_sigpending(void);
void recalc_sigpending_and_wake(struct task_struct *t);
/* The siglock of tsk taken with interrupts saved, or null when tsk has released it. */
struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags);

/* The job-control word (under the siglock); also the tracer's. */
bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask);
void task_clear_jobctl_trapping(struct task_struct *task);
bool task_participate_group_stop(struct task_struct *task);
/* Tells the parent (or the tracer) of a stop or continue; called with tasklist_lock held for reading. */
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why);

/* ---- Sending ---- */
int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group);
int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t);
/* Forced, synchronous signals: delivered even when blocked or ignored (the action is reset). */
int force_sig_info(int sig, struct siginfo *info, struct task_struct *t);
void force_sig(int sig, struct task_struct *p);
int force_sigsegv(int sig, struct task_struct *p);
int zap_other_threads(struct task_struct *p);
int kill_pid_info(int sig, struct siginfo *info, struct pid *pid);
int kill_pid(struct pid *pid, int sig, int priv);
int kill_proc_info(int sig, struct siginfo *info, int pid);
/* Called with tasklist_lock held for reading. */
int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp);
int kill_pgrp(struct pid *pgrp, int sig, int priv);
int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid, const struct cred *cred, u32 secid);

/* ---- POSIX timer entries ---- */
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
/* 0 queued or overrun counted, 1 ignored, -1 the task is gone. */
int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group);

/* ---- Taking signals and delivery ---- */
int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info);
int next_signal(struct sigpending *pending, sigset_t *mask);
bool get_signal(struct ksignal *ksig);
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
/*
 * What the return to user mode does with a system call that a signal
 * interrupted (ret: its result; ksig: the signal whose handler runs, or
 * null when none does): RESTART_NONE leave the result, RESTART_AGAIN
 * execute the call again, RESTART_SYSCALL enter restart_syscall instead,
 * RESTART_EINTR fail with -EINTR.
 */
enum { RESTART_NONE, RESTART_AGAIN, RESTART_SYSCALL, RESTART_EINTR };
int signal_restart_action(long ret, const struct ksignal *ksig);
int flush_sigqueue_mask(sigset_t *mask, struct sigpending *s);
void flush_sigqueue(struct sigpending *queue);
void flush_signals(struct task_struct *t);
void flush_itimer_signals(void);
void flush_signal_handlers(struct task_struct *t, int force_default);
/* Sets every signal's action of the task to "ignore" and flushes what is pending. */
void ignore_signals(struct task_struct *t);
int unhandled_signal(struct task_struct *tsk, int sig);
void kernel_sigaction(int sig, void (*action)(int));
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask);
void unblock_all_signals(void);

/* ---- Blocked masks ---- */
void set_current_blocked(sigset_t *newset);
void __set_current_blocked(const sigset_t *newset);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);

/* ---- Records shown to user space ---- */
int copy_siginfo_to_user(user_ptr<siginfo_t> to, const siginfo_t *from);
int do_sigaltstack(user_ptr<void> uss, user_ptr<void> uoss, unsigned long sp);
int __save_altstack(user_ptr<void> uss, unsigned long sp);
int restore_altstack(user_ptr<void> uss);
long do_no_restart_syscall(struct restart_block *param);

/* ---- Exit and notifications ---- */
/* Marks the task exiting and hands its group's pending signals and group-stop part to the others. */
void exit_signals(struct task_struct *tsk);
/*
 * Tells tsk's parent that tsk died.  Called with tasklist_lock held for
 * writing.  True when tsk is to be reaped at once (the parent ignores
 * SIGCHLD or asked for no zombies).
 */
bool do_notify_parent(struct task_struct *tsk, int sig);
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
void __cleanup_sighand(struct sighand_struct *sighand);
/* Whether the current process group is orphaned (kernel/exit.cpp; takes tasklist_lock). */
int is_current_pgrp_orphaned(void);

/* ---- System calls (arguments as plain words; user addresses as unsigned long) ---- */
long sys_kill(int pid, int sig);
long sys_tkill(int pid, int sig);
long sys_tgkill(int tgid, int pid, int sig);
long sys_rt_sigqueueinfo(int pid, int sig, unsigned long uinfo);
long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, unsigned long uinfo);
long sys_rt_sigaction(int sig, unsigned long act, unsigned long oact, unsigned long sigsetsize);
long sys_rt_sigprocmask(int how, unsigned long nset, unsigned long oset, unsigned long sigsetsize);
long sys_sigprocmask(int how, unsigned long nset, unsigned long oset);
long sys_rt_sigpending(unsigned long uset, unsigned long sigsetsize);
long sys_sigpending(unsigned long uset);
long sys_sgetmask(void);
long sys_ssetmask(int newmask);
long sys_rt_sigtimedwait(unsigned long uthese, unsigned long uinfo, unsigned long uts, unsigned long sigsetsize);
long sys_rt_sigsuspend(unsigned long unewset, unsigned long sigsetsize);
long sys_pause(void);
long sys_sigaltstack(unsigned long uss, unsigned long uoss);
long sys_restart_syscall(void);
/* The o32 forms (arch/mips/kernel/signal.cpp). */
long sys_sigaction(int sig, unsigned long act, unsigned long oact);
long sys_sigsuspend(unsigned long mask_ptr);

#ifdef CONFIG_KTEST
/* While set, forced signals go to it instead of being sent (tests of the instruction emulators). */
extern void (*ktest_force_sig_hook)(int sig, struct task_struct *task);
#endif

/* ---- POSIX timers' part (kernel/time) ---- */
/* Re-arms the timer of a periodic timer signal just taken; called with interrupts off. */
void do_schedule_next_timer(struct siginfo *info);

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

/* ---- Signal sets: signal n is bit n - 1 ---- */

#define _NSIG_BPW	32
#define _NSIG_WORDS	(_NSIG / _NSIG_BPW)

static inline unsigned long sigmask(int sig)
{
	return 1UL << ((sig - 1) % _NSIG_BPW);
}

static inline void sigaddset(sigset_t *set, int sig)
{
	set->sig[(sig - 1) / _NSIG_BPW] |= sigmask(sig);
}

static inline void sigdelset(sigset_t *set, int sig)
{
	set->sig[(sig - 1) / _NSIG_BPW] &= ~sigmask(sig);
}

static inline bool sigismember(const sigset_t *set, int sig)
{
	return (set->sig[(sig - 1) / _NSIG_BPW] & sigmask(sig)) != 0;
}

static inline bool sigisemptyset(const sigset_t *set)
{
	return !(set->sig[0] | set->sig[1] | set->sig[2] | set->sig[3]);
}

static inline void sigemptyset(sigset_t *set)
{
	for (unsigned long &w : set->sig)
		w = 0;
}

static inline void sigfillset(sigset_t *set)
{
	for (unsigned long &w : set->sig)
		w = ~0UL;
}

static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	for (int i = 0; i < _NSIG_WORDS; i++)
		r->sig[i] = a->sig[i] | b->sig[i];
}

static inline void sigandsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	for (int i = 0; i < _NSIG_WORDS; i++)
		r->sig[i] = a->sig[i] & b->sig[i];
}

static inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b)
{
	for (int i = 0; i < _NSIG_WORDS; i++)
		r->sig[i] = a->sig[i] & ~b->sig[i];
}

static inline void signotset(sigset_t *set)
{
	for (unsigned long &w : set->sig)
		w = ~w;
}

/* Operations on the first word only: the fixed sets hold signals below 32. */
static inline void sigaddsetmask(sigset_t *set, unsigned long mask)
{
	set->sig[0] |= mask;
}

static inline void sigdelsetmask(sigset_t *set, unsigned long mask)
{
	set->sig[0] &= ~mask;
}

static inline void siginitset(sigset_t *set, unsigned long mask)
{
	sigemptyset(set);
	set->sig[0] = mask;
}

static inline bool valid_signal(unsigned long sig)
{
	return sig <= _NSIG;
}

static inline bool signal_group_exit(const struct signal_struct *sig)
{
	return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exit_task != nullptr;
}

static inline struct task_struct *next_thread(const struct task_struct *p)
{
	return list_entry(p->thread_group.next, struct task_struct, thread_group);
}

/* A thread group's process group and session, through its leader. */
static inline struct pid *task_pgrp(struct task_struct *task)
{
	return task->group_leader->pids[PIDTYPE_PGID].pid;
}

static inline struct pid *task_session(struct task_struct *task)
{
	return task->group_leader->pids[PIDTYPE_SID].pid;
}

static inline void signal_wake_up(struct task_struct *t, bool resume)
{
	signal_wake_up_state(t, resume ? TASK_WAKEKILL : 0);
}

static inline void set_restore_sigmask(void)
{
	set_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
}

static inline void clear_restore_sigmask(void)
{
	clear_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
}

static inline bool test_and_clear_restore_sigmask(void)
{
	if (!test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK))
		return false;
	clear_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
	return true;
}

/* The return to user mode without a handler to run puts back the mask sigsuspend replaced. */
static inline void restore_saved_sigmask(void)
{
	if (test_and_clear_restore_sigmask())
		__set_current_blocked(&current->saved_sigmask);
}

/* The mask a signal frame is to restore. */
static inline sigset_t *sigmask_to_save(void)
{
	sigset_t *res = &current->blocked;
	if (unlikely(test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK)))
		res = &current->saved_sigmask;
	return res;
}

/* The alternate stack: whether sp lies on it (above the base, at most its size above). */
static inline bool on_sig_stack(unsigned long sp)
{
	return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}

static inline int sas_ss_flags(unsigned long sp)
{
	if (!current->sas_ss_size)
		return SS_DISABLE;
	return on_sig_stack(sp) ? SS_ONSTACK : 0;
}
