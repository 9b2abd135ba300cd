/*
 * Task exit and reaping: do_exit in its fixed order, the hand-over of
 * children to a new parent and the notice to the own parent, the final
 * unlinking (release_task), group exit, the orphaned-process-group rule
 * of job control, and the wait calls as far as kernel threads waiting for
 * their children use them.  No tracer and no user address space exist
 * yet, so those steps have nothing to do.  Relies on fork's records and
 * lock, the signal layer, pid records, credentials and the scheduler.
 */
#include <vexor/writeback.h>
#include <vexor/ptrace.h>
#include <vexor/proc_fs.h>
#include <vexor/fork.h>
#include <uapi/resource.h>
#include <vexor/bug.h>
#include <vexor/completion.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/fs_struct.h>
#include <vexor/hardirq.h>
#include <vexor/nsproxy.h>
#include <vexor/mm.h>
#include <vexor/cputime.h>
#include <vexor/panic.h>
#include <vexor/percpu.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/pipe_fs_i.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/task_work.h>
#include <vexor/oom.h>
#include <vexor/posix-timers.h>
#include <vexor/hrtimer.h>
#include <vexor/tty.h>
#include <vexor/wait.h>
#include <asm/uaccess.h>

extern "C" void exit_mm(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;
	if (!mm)
		return;
	/* The space stays this CPU's active one until the next switch drops the hold. */
	mmgrab(mm);
	task_lock(tsk);
	tsk->mm = nullptr;
	task_unlock(tsk);
	mmput(mm);
	/* The victim's memory is gone: the killer may choose again. */
	if (test_tsk_thread_flag(tsk, TIF_MEMDIE))
		exit_oom_victim();
}

namespace {

/* Called with tasklist_lock held for writing. */
struct task_struct *find_child_reaper(struct task_struct *father) __requires(tasklist_lock)
{
	struct pid_namespace *ns = task_active_pid_ns(father);
	struct task_struct *reaper = ns->child_reaper;
	if (likely(reaper != father))
		return reaper;
	struct task_struct *t;
	list_for_each_entry(t, &father->signal->thread_head, thread_node) {
		if (!(t->flags & PF_EXITING)) {
			ns->child_reaper = t;
			return t;
		}
	}
	write_unlock_irq(&tasklist_lock);
	panic("Attempted to kill init! exitcode=0x%08x\n",
	      father->signal->group_exit_code ? father->signal->group_exit_code : father->exit_code);
}

/* A thread of p's group that is not exiting, or null. */
struct task_struct *find_alive_thread(struct task_struct *p)
{
	struct task_struct *t;
	list_for_each_entry(t, &p->signal->thread_head, thread_node)
		if (!(t->flags & PF_EXITING))
			return t;
	return nullptr;
}

/* Called with tasklist_lock held for writing. */
struct task_struct *find_new_reaper(struct task_struct *father, struct task_struct *child_reaper)
	__requires(tasklist_lock)
{
	struct task_struct *thread = find_alive_thread(father);
	if (thread)
		return thread;
	if (father->signal->has_child_subreaper) {
		for (struct task_struct *reaper = father->real_parent;
		     reaper != &init_task && reaper->signal != child_reaper->signal;
		     reaper = reaper->real_parent) {
			if (!reaper->signal->is_child_subreaper)
				continue;
			thread = find_alive_thread(reaper);
			if (thread)
				return thread;
		}
	}
	return child_reaper;
}

/*
 * Whether no member of pgrp (but ignored) has a parent in another process
 * group of the same session, which could continue it.  Children of
 * process 1 do not count: it does no job control.  Called with
 * tasklist_lock held.
 */
bool will_become_orphaned_pgrp(struct pid *pgrp, struct task_struct *ignored)
{
	if (!pgrp)
		return true;
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
		if ((p == ignored) || (p->exit_state && thread_group_empty(p)) ||
		    p->real_parent->pid == 1)
			continue;
		if (task_pgrp(p->real_parent) != pgrp && task_session(p->real_parent) == task_session(p))
			return false;
	}
	return true;
}

/* Called with tasklist_lock held. */
bool has_stopped_jobs(struct pid *pgrp)
{
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node)
		if (p->signal->flags & SIGNAL_STOP_STOPPED)
			return true;
	return false;
}

/*
 * A process group that becomes orphaned while some of it is stopped would
 * never be continued: it gets SIGHUP and SIGCONT.  parent null: tsk's own
 * exit; else tsk's parent leaves.  Called with tasklist_lock held.
 */
void kill_orphaned_pgrp(struct task_struct *tsk, struct task_struct *parent)
{
	struct pid *pgrp = task_pgrp(tsk);
	struct task_struct *ignored_task = tsk;
	if (!parent)
		parent = tsk->real_parent;
	else
		ignored_task = nullptr;
	if (task_pgrp(parent) != pgrp && task_session(parent) == task_session(tsk) &&
	    will_become_orphaned_pgrp(pgrp, ignored_task) && has_stopped_jobs(pgrp)) {
		(void)__kill_pgrp_info(SIGHUP, SEND_SIG_PRIV, pgrp);
		(void)__kill_pgrp_info(SIGCONT, SEND_SIG_PRIV, pgrp);
	}
}

/* Called with tasklist_lock held for writing. */
void reparent_leader(struct task_struct *father, struct task_struct *p, struct list_head *dead)
	__requires(tasklist_lock)
{
	if (unlikely(p->exit_state == EXIT_DEAD))
		return;
	p->exit_signal = SIGCHLD;
	if (!p->ptrace && p->exit_state == EXIT_ZOMBIE && thread_group_empty(p)) {
		if (do_notify_parent(p, p->exit_signal)) {
			p->exit_state = EXIT_DEAD;
			list_add(&p->ptrace_entry, dead);
		}
	}
	/* The father may have been the one that kept p's process group from being orphaned. */
	kill_orphaned_pgrp(p, father);
}

/* Called with tasklist_lock held for writing. */
void forget_original_parent(struct task_struct *father, struct list_head *dead) __requires(tasklist_lock)
{
	if (unlikely(!list_empty(&father->ptraced)))
		exit_ptrace(father, dead);
	struct task_struct *reaper = find_child_reaper(father);
	if (list_empty(&father->children))
		return;
	reaper = find_new_reaper(father, reaper);
	struct task_struct *p;
	list_for_each_entry(p, &father->children, sibling) {
		struct task_struct *t;
		list_for_each_entry(t, &p->signal->thread_head, thread_node) {
			t->real_parent = reaper;
			if (t->parent == father) {
				BUG_ON(t->ptrace);
				t->parent = t->real_parent;
			}
			if (t->pdeath_signal)
				(void)group_send_sig_info(t->pdeath_signal, SEND_SIG_NOINFO, t);
		}
		if (reaper->signal != father->signal)
			reparent_leader(father, p, dead);
	}
	list_splice_tail_init(&father->children, &reaper->children);
}

void exit_notify(struct task_struct *tsk)
{
	LIST_HEAD(dead);
	write_lock_irq(&tasklist_lock);
	forget_original_parent(tsk, &dead);
	if (atomic_read(&tsk->signal->live) == 0)
		kill_orphaned_pgrp(tsk->group_leader, nullptr);

	bool autoreap;
	if (unlikely(tsk->ptrace)) {
		/* The tracer hears first; the parent's own notice follows at detach or reaping. */
		int sig = thread_group_leader(tsk) && thread_group_empty(tsk) &&
				  tsk->parent->signal == tsk->real_parent->signal
			  ? tsk->exit_signal
			  : SIGCHLD;
		autoreap = do_notify_parent(tsk, sig);
	} else if (thread_group_leader(tsk)) {
		autoreap = thread_group_empty(tsk) && do_notify_parent(tsk, tsk->exit_signal);
	} else {
		autoreap = true;
	}
	tsk->exit_state = autoreap ? EXIT_DEAD : EXIT_ZOMBIE;
	if (tsk->exit_state == EXIT_DEAD)
		list_add(&tsk->ptrace_entry, &dead);
	if (unlikely(tsk->signal->notify_count < 0) && tsk->signal->group_exit_task)
		wake_up_process(tsk->signal->group_exit_task);
	write_unlock_irq(&tasklist_lock);

	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, &dead, ptrace_entry) {
		list_del_init(&p->ptrace_entry);
		release_task(p);
	}
}

void delayed_put_task_struct(struct rcu_head *rhp)
{
	put_task_struct(container_of(rhp, struct task_struct, rcu));
}

/* Called with tasklist_lock held for writing and the siglock. */
void __unhash_process(struct task_struct *p, bool group_dead)
{
	nr_threads--;
	detach_pid(p, PIDTYPE_PID);
	if (group_dead) {
		detach_pid(p, PIDTYPE_PGID);
		detach_pid(p, PIDTYPE_SID);
		list_del_init(&p->tasks);
		list_del_init(&p->sibling);
	}
	list_del_init(&p->thread_group);
	list_del_init(&p->thread_node);
}

void __exit_signal(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	bool group_dead = thread_group_leader(tsk);
	struct sighand_struct *sighand = tsk->sighand;

	spin_lock(&sighand->siglock);
	posix_cpu_timers_exit(tsk);
	if (group_dead)
		posix_cpu_timers_exit_group(tsk);
	if (!group_dead) {
		if (sig->notify_count > 0 && !--sig->notify_count)
			wake_up_process(sig->group_exit_task);
		if (tsk == sig->curr_target)
			sig->curr_target = list_entry(tsk->thread_node.next, struct task_struct, thread_node);
	}
	/* Group CPU-time readers retry across this (thread_group_cputime). */
	write_seqlock(&sig->stats_lock);
	sig->utime += tsk->utime;
	sig->stime += tsk->stime;
	sig->gtime += tsk->gtime;
	sig->min_flt += tsk->min_flt;
	sig->maj_flt += tsk->maj_flt;
	sig->nvcsw += tsk->nvcsw;
	sig->nivcsw += tsk->nivcsw;
	sig->sum_sched_runtime += tsk->se.sum_exec_runtime;
	sig->nr_threads--;
	__unhash_process(tsk, group_dead);
	write_sequnlock(&sig->stats_lock);
	/* Under the siglock: a POSIX timer's sigqueue_free may be looking at its entry. */
	flush_sigqueue(&tsk->pending);
	tsk->sighand = nullptr;
	spin_unlock(&sighand->siglock);
	__cleanup_sighand(sighand);
	clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
	if (group_dead)
		flush_sigqueue(&sig->shared_pending);
}


/* ---- Waiting for children ---- */

constexpr int WNOHANG = 0x00000001;
constexpr int WUNTRACED = 0x00000002;
constexpr int WSTOPPED = WUNTRACED;
constexpr int WEXITED = 0x00000004;
constexpr int WCONTINUED = 0x00000008;
constexpr int WNOWAIT = 0x01000000;
constexpr int __WNOTHREAD = 0x20000000;
constexpr int __WALL = 0x40000000;
constexpr int __WCLONE = static_cast<int>(0x80000000u);


constexpr int P_ALL = 0;
constexpr int P_PID = 1;
constexpr int P_PGID = 2;

/* Shown for a uid that cannot be represented. */

/* The head of a wait result's siginfo: this processor's order is signo, code, errno. */
struct wait_siginfo {
	int signo;
	int code;
	int err;
	int pid;
	u32 uid;
	int status;
};

/* The user record of resource usage: two time values and fourteen counters. */
constexpr unsigned long rusage_size = 2 * 2 * sizeof(u32) + 14 * sizeof(u32);

struct wait_opts {
	int wo_type;			/* PIDTYPE_PID, PIDTYPE_PGID or PIDTYPE_MAX (any) */
	int wo_flags;
	struct pid *wo_pid;
	unsigned long wo_info;
	unsigned long wo_stat;
	int *wo_kstat;			/* a kernel caller's status word, instead of wo_stat */
	unsigned long wo_rusage;
	struct wait_queue_entry child_wait;
	int notask_error;
};

[[nodiscard]] int put_user_int(unsigned long addr, int v)
{
	return copy_to_user(user_ptr<int>(addr), &v, sizeof(v)) ? -EFAULT : 0;
}

/* The child's own usage and its children's, as getrusage's "both" gives them. */
[[nodiscard]] int put_rusage(unsigned long addr, struct task_struct *p)
{
	struct rusage ru;
	getrusage(p, RUSAGE_BOTH, &ru);
	static_assert(sizeof(ru) == rusage_size);
	return copy_to_user(user_ptr<struct rusage>(addr), &ru, sizeof(ru)) ? -EFAULT : 0;
}

[[nodiscard]] int put_wait_info(unsigned long addr, int code, int pid, u32 uid, int status)
{
	const wait_siginfo info = {
		.signo = SIGCHLD, .code = (int)(short)code, .err = 0,	/* the code without its class */
		.pid = pid, .uid = uid, .status = status,
	};
	return copy_to_user(user_ptr<wait_siginfo>(addr), &info, sizeof(info)) ? -EFAULT : 0;
}

struct pid *task_pid_type(struct task_struct *task, int type)
{
	if (type != PIDTYPE_PID)
		task = task->group_leader;
	return task->pids[type].pid;
}

bool eligible_pid(const wait_opts *wo, struct task_struct *p)
{
	return wo->wo_type == PIDTYPE_MAX || task_pid_type(p, wo->wo_type) == wo->wo_pid;
}

bool eligible_child(const wait_opts *wo, struct task_struct *p)
{
	if (!eligible_pid(wo, p))
		return false;
	if (((p->exit_signal != SIGCHLD) ^ ((wo->wo_flags & __WCLONE) != 0)) && !(wo->wo_flags & __WALL))
		return false;
	return true;
}

int child_wait_callback(struct wait_queue_entry *entry, unsigned int mode, int sync, void *key)
{
	wait_opts *wo = container_of(entry, wait_opts, child_wait);
	auto *p = static_cast<struct task_struct *>(key);
	if (!eligible_pid(wo, p))
		return 0;
	if ((wo->wo_flags & __WNOTHREAD) && entry->task != p->parent)
		return 0;
	return default_wake_function(entry, mode, sync, key);
}

u32 task_uid_munged(struct task_struct *p)
{
	kuid_t uid = p->real_cred->uid;
	return uid_valid(uid) ? uid : (u32)overflowuid;
}

bool delay_group_leader(struct task_struct *p)
{
	return thread_group_leader(p) && !thread_group_empty(p);
}

/* Drops the reference the caller took on p. */
int wait_noreap_copyout(wait_opts *wo, struct task_struct *p, int pid, u32 uid, int why, int status)
{
	int retval = wo->wo_rusage ? put_rusage(wo->wo_rusage, p) : 0;
	put_task_struct(p);
	if (!retval && wo->wo_info)
		retval = put_wait_info(wo->wo_info, why, pid, uid, status);
	return retval ? retval : pid;
}

/* Called with tasklist_lock held for reading; releases it when it returns non-zero. */
int wait_task_zombie(wait_opts *wo, struct task_struct *p)
	__no_thread_safety_because("releases tasklist_lock only when it returns non-zero")
{
	if (!(wo->wo_flags & WEXITED))
		return 0;
	int pid = pid_vnr(p->pids[PIDTYPE_PID].pid);
	u32 uid = task_uid_munged(p);

	if (wo->wo_flags & WNOWAIT) {
		int status = p->exit_code;
		get_task_struct(p);
		read_unlock(&tasklist_lock);
		int why = (status & 0x7f) == 0 ? CLD_EXITED : (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
		status = why == CLD_EXITED ? status >> 8 : status & 0x7f;
		return wait_noreap_copyout(wo, p, pid, uid, why, status);
	}

	/*
	 * Only one waiter claims it.  A leader collected by a tracer outside
	 * its parent's group stays a zombie for the parent, who is told below.
	 */
	int state = (p->parent->signal != p->real_parent->signal && thread_group_leader(p)) ? EXIT_TRACE : EXIT_DEAD;
	int old = EXIT_ZOMBIE;
	if (!__atomic_compare_exchange_n(&p->exit_state, &old, state, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		return 0;
	read_unlock(&tasklist_lock);

	if (thread_group_leader(p)) {
		struct signal_struct *psig = current->signal;
		struct signal_struct *sig = p->signal;
		/* The group's times as getrusage shows them: the same sum, whoever asks. */
		unsigned long tgutime, tgstime;
		thread_group_cputime_adjusted(p, &tgutime, &tgstime);
		spin_lock_irq(&current->sighand->siglock);
		write_seqlock(&psig->stats_lock);
		psig->cutime += tgutime + sig->cutime;
		psig->cstime += tgstime + sig->cstime;
		psig->cgtime += p->gtime + sig->gtime + sig->cgtime;
		psig->cmin_flt += p->min_flt + sig->min_flt + sig->cmin_flt;
		psig->cmaj_flt += p->maj_flt + sig->maj_flt + sig->cmaj_flt;
		psig->cnvcsw += p->nvcsw + sig->nvcsw + sig->cnvcsw;
		psig->cnivcsw += p->nivcsw + sig->nivcsw + sig->cnivcsw;
		psig->cinblock += sig->inblock + sig->cinblock;
		psig->coublock += sig->oublock + sig->coublock;
		unsigned long maxrss = sig->maxrss > sig->cmaxrss ? sig->maxrss : sig->cmaxrss;
		if (psig->cmaxrss < maxrss)
			psig->cmaxrss = maxrss;
		write_sequnlock(&psig->stats_lock);
		spin_unlock_irq(&current->sighand->siglock);
	}

	int retval = wo->wo_rusage ? put_rusage(wo->wo_rusage, p) : 0;
	int status = (p->signal->flags & SIGNAL_GROUP_EXIT) ? p->signal->group_exit_code : p->exit_code;
	if (wo->wo_kstat)
		*wo->wo_kstat = status;
	if (!retval && wo->wo_stat)
		retval = put_user_int(wo->wo_stat, status);
	if (!retval && wo->wo_info) {
		int why, st;
		if ((status & 0x7f) == 0) {
			why = CLD_EXITED;
			st = status >> 8;
		} else {
			why = (status & 0x80) ? CLD_DUMPED : CLD_KILLED;
			st = status & 0x7f;
		}
		retval = put_wait_info(wo->wo_info, why, pid, uid, st);
	}
	if (!retval)
		retval = pid;
	if (state == EXIT_TRACE) {
		write_lock_irq(&tasklist_lock);
		__ptrace_unlink(p);
		state = do_notify_parent(p, p->exit_signal) ? EXIT_DEAD : EXIT_ZOMBIE;
		p->exit_state = state;
		write_unlock_irq(&tasklist_lock);
	}
	if (state == EXIT_DEAD)
		release_task(p);
	return retval;
}

/* Called with tasklist_lock held for reading; releases it when it returns non-zero. */
int wait_task_stopped(wait_opts *wo, bool ptrace, struct task_struct *p)
	__no_thread_safety_because("releases tasklist_lock only when it returns non-zero")
{
	if (!ptrace && !(wo->wo_flags & WUNTRACED))
		return 0;
	int *p_code;
	if (ptrace) {
		if (!task_is_stopped_or_traced(p) || (p->jobctl & 0x400000))
			return 0;
		p_code = &p->exit_code;
	} else {
		if (!(p->signal->flags & SIGNAL_STOP_STOPPED))
			return 0;
		p_code = &p->signal->group_exit_code;
	}
	int exit_code = 0;
	spin_lock_irq(&p->sighand->siglock);
	if (*p_code) {
		exit_code = *p_code;
		if (!(wo->wo_flags & WNOWAIT))
			*p_code = 0;
	}
	u32 uid = task_uid_munged(p);
	spin_unlock_irq(&p->sighand->siglock);
	if (!exit_code)
		return 0;

	get_task_struct(p);
	int pid = pid_vnr(p->pids[PIDTYPE_PID].pid);
	int why = ptrace ? CLD_TRAPPED : CLD_STOPPED;
	read_unlock(&tasklist_lock);
	if (unlikely(wo->wo_flags & WNOWAIT))
		return wait_noreap_copyout(wo, p, pid, uid, why, exit_code);

	int retval = wo->wo_rusage ? put_rusage(wo->wo_rusage, p) : 0;
	if (wo->wo_kstat)
		*wo->wo_kstat = (exit_code << 8) | 0x7f;
	if (!retval && wo->wo_stat)
		retval = put_user_int(wo->wo_stat, (exit_code << 8) | 0x7f);
	if (!retval && wo->wo_info)
		retval = put_wait_info(wo->wo_info, why, pid, uid, exit_code);
	put_task_struct(p);
	if (!retval)
		retval = pid;
	BUG_ON(!retval);
	return retval;
}

/* Called with tasklist_lock held for reading; releases it when it returns non-zero. */
int wait_task_continued(wait_opts *wo, struct task_struct *p)
	__no_thread_safety_because("releases tasklist_lock only when it returns non-zero")
{
	if (!(wo->wo_flags & WCONTINUED))
		return 0;
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED))
		return 0;
	spin_lock_irq(&p->sighand->siglock);
	if (!(p->signal->flags & SIGNAL_STOP_CONTINUED)) {
		spin_unlock_irq(&p->sighand->siglock);
		return 0;
	}
	if (!(wo->wo_flags & WNOWAIT))
		p->signal->flags &= ~SIGNAL_STOP_CONTINUED;
	u32 uid = task_uid_munged(p);
	spin_unlock_irq(&p->sighand->siglock);

	int pid = pid_vnr(p->pids[PIDTYPE_PID].pid);
	get_task_struct(p);
	read_unlock(&tasklist_lock);

	if (!wo->wo_info) {
		int retval = wo->wo_rusage ? put_rusage(wo->wo_rusage, p) : 0;
		put_task_struct(p);
		if (wo->wo_kstat)
			*wo->wo_kstat = 0xffff;
		if (!retval && wo->wo_stat)
			retval = put_user_int(wo->wo_stat, 0xffff);
		return retval ? retval : pid;
	}
	return wait_noreap_copyout(wo, p, pid, uid, CLD_CONTINUED, SIGCONT);
}

/* Called with tasklist_lock held for reading; releases it when it returns non-zero. */
int wait_consider_task(wait_opts *wo, bool ptrace, struct task_struct *p)
{
	int exit_state = __atomic_load_n(&p->exit_state, __ATOMIC_RELAXED);
	if (unlikely(exit_state == EXIT_DEAD))
		return 0;
	if (!eligible_child(wo, p))
		return 0;
	if (unlikely(exit_state == EXIT_TRACE)) {
		if (!ptrace)
			wo->notask_error = 0;
		return 0;
	}
	/* A child traced by its own parent's group is waited for as a tracee. */
	if (likely(!ptrace) && unlikely(p->ptrace) && p->parent->signal == p->real_parent->signal)
		ptrace = true;
	if (exit_state == EXIT_ZOMBIE) {
		if (!delay_group_leader(p) && (unlikely(ptrace) || likely(!p->ptrace)))
			return wait_task_zombie(wo, p);
		if (likely(!ptrace) || (wo->wo_flags & (WCONTINUED | WEXITED)))
			wo->notask_error = 0;
	} else {
		wo->notask_error = 0;
	}
	int ret = wait_task_stopped(wo, ptrace, p);
	if (ret)
		return ret;
	return wait_task_continued(wo, p);
}

/* Called with tasklist_lock held for reading. */
int do_wait_thread(wait_opts *wo, struct task_struct *tsk)
{
	struct task_struct *p;
	list_for_each_entry(p, &tsk->children, sibling) {
		int ret = wait_consider_task(wo, false, p);
		if (ret)
			return ret;
	}
	list_for_each_entry(p, &tsk->ptraced, ptrace_entry) {
		int ret = wait_consider_task(wo, true, p);
		if (ret)
			return ret;
	}
	return 0;
}

long do_wait(wait_opts *wo)
	__no_thread_safety_because("tasklist_lock is dropped by the wait_task_* helper that returns non-zero")
{
	long retval;
	init_waitqueue_func_entry(&wo->child_wait, child_wait_callback);
	wo->child_wait.task = current;
	add_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
repeat:
	wo->notask_error = -ECHILD;
	if (wo->wo_type < PIDTYPE_MAX &&
	    (!wo->wo_pid || hlist_empty(&wo->wo_pid->tasks[wo->wo_type])))
		goto notask;

	set_current_state(TASK_INTERRUPTIBLE);
	read_lock(&tasklist_lock);
	retval = do_wait_thread(wo, current);
	if (retval)
		goto end;
	if (!(wo->wo_flags & __WNOTHREAD)) {
		struct task_struct *t;
		list_for_each_entry(t, &current->signal->thread_head, thread_node) {
			if (t == current)
				continue;
			retval = do_wait_thread(wo, t);
			if (retval)
				goto end;
		}
	}
	read_unlock(&tasklist_lock);
notask:
	retval = wo->notask_error;
	if (!retval && !(wo->wo_flags & WNOHANG)) {
		retval = -ERESTARTSYS;
		if (!signal_pending(current)) {
			schedule();
			goto repeat;
		}
	}
end:
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&current->signal->wait_chldexit, &wo->child_wait);
	return retval;
}

} // namespace

extern "C" {

int is_current_pgrp_orphaned(void)
{
	read_lock(&tasklist_lock);
	int retval = will_become_orphaned_pgrp(task_pgrp(current), nullptr);
	read_unlock(&tasklist_lock);
	return retval;
}

void release_task(struct task_struct *p)
{
	struct task_struct *leader;
	bool zap_leader;
repeat:
	atomic_dec(&p->real_cred->user->processes);
	proc_flush_task(p);
	write_lock_irq(&tasklist_lock);
	BUG_ON(!list_empty(&p->ptraced));
	if (unlikely(p->ptrace))
		__ptrace_unlink(p);
	BUG_ON(!list_empty(&p->ptrace_entry));
	bool leader_gone = thread_group_leader(p);
	__exit_signal(p);
	if (leader_gone)
		__this_cpu_dec(process_counts);

	zap_leader = false;
	leader = p->group_leader;
	if (leader != p && thread_group_empty(leader) && leader->exit_state == EXIT_ZOMBIE) {
		zap_leader = do_notify_parent(leader, leader->exit_signal);
		if (zap_leader)
			leader->exit_state = EXIT_DEAD;
	}
	write_unlock_irq(&tasklist_lock);
	call_rcu_sched(&p->rcu, delayed_put_task_struct);

	p = leader;
	if (unlikely(zap_leader))
		goto repeat;
}

void do_exit(long code)
{
	struct task_struct *tsk = current;

	WARN_ON(tsk->plug);
	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(!tsk->pid))
		panic("Attempted to kill the idle task!");
	task_thread_info(tsk)->addr_limit = USER_ADDR_LIMIT;
	ptrace_event(PTRACE_EVENT_EXIT, (unsigned long)code);

	if (unlikely(tsk->flags & PF_EXITING)) {
		printk(KERN_ALERT "Fixing recursive fault but reboot is needed!\n");
		tsk->flags |= PF_EXITPIDONE;
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	}

	exit_signals(tsk);
	/* No other CPU may still hold our pi_lock when the record goes. */
	raw_spin_lock_irq(&tsk->pi_lock);
	raw_spin_unlock_irq(&tsk->pi_lock);

	if (unlikely(preempt_count()))
		printk(KERN_INFO "note: %s[%d] exited with preempt_count %d\n", tsk->comm, tsk->pid,
		       preempt_count());

	if (atomic_dec_and_test(&tsk->signal->live)) {
		/* The last thread out ends the process's timers. */
		hrtimer_cancel(&tsk->signal->real_timer);
		exit_itimers(tsk->signal);
		/* The process's peak resident size, for the wait and usage calls. */
		if (tsk->mm) {
			update_hiwater_rss(tsk->mm);
			if (tsk->signal->maxrss < tsk->mm->hiwater_rss)
				tsk->signal->maxrss = tsk->mm->hiwater_rss;
		}
		/* A session leader's terminal is hung up (a pty only signalled) as it goes. */
		disassociate_ctty(1);
	}
	tsk->exit_code = (int)code;

	/* Ends a vfork parent's wait (the kthread layer's exited completion too). */
	mm_release(tsk, tsk->mm);
	exit_mm(tsk);
	exit_files(tsk);
	exit_fs(tsk);
	exit_task_namespaces(tsk);
	task_work_run();
	/* The private pipe of the task's direct splices. */
	if (tsk->splice_pipe)
		free_pipe_info(tsk->splice_pipe);

	/* Pages dirtied but not yet throttled are charged to the next dirtier on this processor. */
	if (tsk->nr_dirtied)
		this_cpu_add(dirty_throttle_leaks, tsk->nr_dirtied);

	exit_notify(tsk);

	tsk->flags |= PF_EXITPIDONE;
	raw_spin_lock_irq(&tsk->pi_lock);
	raw_spin_unlock_irq(&tsk->pi_lock);
	tsk->state = TASK_DEAD;
	tsk->flags |= PF_NOFREEZE;
	schedule();
	BUG();
	for (;;)
		;
}

void complete_and_exit(struct completion *comp, long code)
{
	if (comp)
		complete(comp);
	do_exit(code);
}

void do_group_exit(int exit_code)
{
	BUG_ON(exit_code & 0x80);
	struct signal_struct *sig = current->signal;
	/* An exec replacing the group counts as its exit: its thread must survive the others. */
	if (signal_group_exit(sig)) {
		exit_code = sig->group_exit_code;
	} else if (!thread_group_empty(current)) {
		struct sighand_struct *sighand = current->sighand;
		spin_lock_irq(&sighand->siglock);
		if (signal_group_exit(sig)) {
			exit_code = sig->group_exit_code;
		} else {
			sig->group_exit_code = exit_code;
			sig->flags = SIGNAL_GROUP_EXIT;
			zap_other_threads(current);
		}
		spin_unlock_irq(&sighand->siglock);
	}
	do_exit(exit_code);
}

long sys_exit(int error_code)
{
	do_exit((error_code & 0xff) << 8);
}

long sys_exit_group(int error_code)
{
	do_group_exit((error_code & 0xff) << 8);
}

long SyS_waitid(int which, int upid, unsigned long infop, int options, unsigned long ru)
{
	if (options & ~(WNOHANG | WNOWAIT | WEXITED | WSTOPPED | WCONTINUED))
		return -EINVAL;
	if (!(options & (WEXITED | WSTOPPED | WCONTINUED)))
		return -EINVAL;

	int type;
	struct pid *pid = nullptr;
	switch (which) {
	case P_ALL:
		type = PIDTYPE_MAX;
		break;
	case P_PID:
		type = PIDTYPE_PID;
		if (upid <= 0)
			return -EINVAL;
		break;
	case P_PGID:
		type = PIDTYPE_PGID;
		if (upid <= 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	if (type < PIDTYPE_MAX)
		pid = find_get_pid(upid);

	wait_opts wo = {};
	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options;
	wo.wo_info = infop;
	wo.wo_rusage = ru;
	long ret = do_wait(&wo);
	if (ret > 0) {
		ret = 0;
	} else if (infop && ret == 0) {
		const wait_siginfo zero = {};
		if (copy_to_user(user_ptr<wait_siginfo>(infop), &zero, sizeof(zero)))
			ret = -EFAULT;
	}
	put_pid(pid);
	return ret;
}

long SyS_wait4(int upid, unsigned long stat_addr, int options, unsigned long ru)
{
	if (options & ~(WNOHANG | WUNTRACED | WCONTINUED | __WNOTHREAD | __WCLONE | __WALL))
		return -EINVAL;

	int type;
	struct pid *pid = nullptr;
	if (upid == -1) {
		type = PIDTYPE_MAX;
	} else if (upid < 0) {
		type = PIDTYPE_PGID;
		pid = find_get_pid(-upid);
	} else if (upid == 0) {
		type = PIDTYPE_PGID;
		pid = get_task_pid(current, PIDTYPE_PGID);
	} else {
		type = PIDTYPE_PID;
		pid = find_get_pid(upid);
	}

	wait_opts wo = {};
	wo.wo_type = type;
	wo.wo_pid = pid;
	wo.wo_flags = options | WEXITED;
	wo.wo_stat = stat_addr;
	wo.wo_rusage = ru;
	long ret = do_wait(&wo);
	put_pid(pid);
	return ret;
}

long kernel_wait4(int pid, int *status, int options)
{
	struct pid *p = find_get_pid(pid);
	wait_opts wo = {};
	wo.wo_type = PIDTYPE_PID;
	wo.wo_pid = p;
	wo.wo_flags = options | WEXITED;
	wo.wo_kstat = status;
	long ret = do_wait(&wo);
	put_pid(p);
	return ret;
}

long SyS_waitpid(int pid, unsigned long stat_addr, int options)
{
	return SyS_wait4(pid, stat_addr, options, 0);
}

/* The names the system-call table uses. */
long sys_waitid(int which, int upid, unsigned long infop, int options, unsigned long ru)
	__attribute__((alias("SyS_waitid")));
long sys_wait4(int upid, unsigned long stat_addr, int options, unsigned long ru) __attribute__((alias("SyS_wait4")));
long sys_waitpid(int pid, unsigned long stat_addr, int options) __attribute__((alias("SyS_waitpid")));

} // extern "C"
