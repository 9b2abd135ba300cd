/*
 * Signals: making a signal pending and taking it off again.
 *
 * Sending checks the sender's right, decides whether the target ignores
 * the signal, applies the side effects of the job-control signals, queues
 * the signal with its record (charged to the receiving user, within its
 * RLIMIT_SIGPENDING), picks a thread of the group that does not block it
 * and wakes it, and turns a fatal signal into a group exit at once.  Every
 * send ends in __send_signal, under the target's siglock.
 *
 * Taking a signal (get_signal, on the way back to user mode) runs group
 * stops and the parent's notices, performs the default actions and hands
 * the first signal with a user handler to the frame code, which reports
 * back through signal_setup_done.  Here too are the blocked-mask and
 * action-table operations, the signal system calls and the hand-over of a
 * thread's signals at exit.
 *
 * Locks: all signal state of a thread group is guarded by its siglock,
 * taken with interrupts off.  tasklist_lock comes before any siglock, so a
 * siglock holder that must notify a parent or test the process group lets
 * its lock go first.  A traced task stops for its tracer (ptrace_stop) at
 * every signal it takes, at the events the tracer asked for and at trap
 * requests; the tracer resumes it with the signal to deliver in its exit
 * code.
 */
#include <vexor/signal.h>
#include <vexor/task_work.h>
#include <vexor/hrtimer.h>
#include <vexor/binfmts.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/freezer.h>
#include <vexor/init.h>
#include <vexor/jiffies.h>
#include <vexor/kernel.h>
#include <vexor/lockdep.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/printk.h>
#include <vexor/ptrace.h>
#include <vexor/ratelimit.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/time.h>
#include <vexor/uidgid.h>
#include <vexor/wait.h>
#include <vexor/wait_bit.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/uaccess.h>

namespace {

constexpr unsigned long bit(int sig)
{
	return 1UL << (sig - 1);
}

/* The fixed sets; only signals below 32 belong to them. */
constexpr unsigned long kernel_only_set = bit(SIGKILL) | bit(SIGSTOP);
constexpr unsigned long stop_set = bit(SIGSTOP) | bit(SIGTSTP) | bit(SIGTTIN) | bit(SIGTTOU);
constexpr unsigned long ignore_set = bit(SIGCHLD) | bit(SIGWINCH) | bit(SIGURG) | bit(SIGCONT);
constexpr unsigned long coredump_set = bit(SIGQUIT) | bit(SIGILL) | bit(SIGTRAP) | bit(SIGABRT) | bit(SIGEMT) |
				       bit(SIGFPE) | bit(SIGBUS) | bit(SIGSEGV) | bit(SIGSYS) | bit(SIGXCPU) |
				       bit(SIGXFSZ);
constexpr unsigned long synchronous_set =
	bit(SIGILL) | bit(SIGTRAP) | bit(SIGFPE) | bit(SIGBUS) | bit(SIGSEGV) | bit(SIGSYS);
static_assert(kernel_only_set == 0x00400100 && stop_set == 0x06C00000 && ignore_set == 0x011A0000 &&
	      coredump_set == 0x60000EFC && synchronous_set == 0x00000E98);

constexpr int SIGRTMIN = 32;

bool sig_in(int sig, unsigned long set)
{
	return sig < SIGRTMIN && (bit(sig) & set);
}

bool sig_kernel_only(int sig) { return sig_in(sig, kernel_only_set); }
bool sig_kernel_stop(int sig) { return sig_in(sig, stop_set); }
bool sig_kernel_ignore(int sig) { return sig_in(sig, ignore_set); }
bool sig_kernel_coredump(int sig) { return sig_in(sig, coredump_set); }

struct kmem_cache *sigqueue_cachep;
static_assert(sizeof(struct sigqueue) == 144, "the sigqueue cache's objects are 144 bytes");

void (*sig_handler(struct task_struct *t, int sig))(int)
{
	return t->sighand->action[sig - 1].sa_handler;
}

bool sig_handler_ignored(void (*handler)(int), int sig)
{
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
	void (*handler)(int) = sig_handler(t, sig);
	if (unlikely(t->signal->flags & SIGNAL_UNKILLABLE) && handler == SIG_DFL && !force)
		return true;
	return sig_handler_ignored(handler, sig);
}

/* Whether sending sig to t can be dropped at once; called with t's siglock held. */
bool sig_ignored(struct task_struct *t, int sig, bool force)
{
	/* A blocked signal may be unblocked or waited for before it is taken. */
	if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
		return false;
	if (!sig_task_ignored(t, sig, force))
		return false;
	/* A tracer sees every signal. */
	return !t->ptrace;
}

bool sig_fatal(struct task_struct *t, int sig)
{
	return !sig_kernel_ignore(sig) && !sig_kernel_stop(sig) && sig_handler(t, sig) == SIG_DFL;
}

bool has_pending_signals(const sigset_t *signal, const sigset_t *blocked)
{
	unsigned long ready = 0;
	for (int i = 0; i < _NSIG_WORDS; i++)
		ready |= signal->sig[i] & ~blocked->sig[i];
	return ready != 0;
}

bool sigequalsets(const sigset_t *a, const sigset_t *b)
{
	return !memcmp(a, b, sizeof(*a));
}

bool is_si_special(const struct siginfo *info)
{
	return info <= SEND_SIG_FORCED;
}

/* Sent by a user (kill, sigqueue), not by the kernel. */
bool si_fromuser(const struct siginfo *info)
{
	return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

struct siginfo *si_special(int priv)
{
	return priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO;
}

/* The real uid of a task's objective credentials as user space sees it. */
u32 task_uid_munged(struct task_struct *t)
{
	rcu_read_lock();
	kuid_t uid = t->real_cred->uid;
	rcu_read_unlock();
	return uid_valid(uid) ? uid : (u32)overflowuid;
}

int task_tgid_vnr(struct task_struct *t)
{
	return pid_vnr(t->group_leader->pids[PIDTYPE_PID].pid);
}

int task_pid_vnr(struct task_struct *t)
{
	return pid_vnr(t->pids[PIDTYPE_PID].pid);
}

bool same_thread_group(const struct task_struct *a, const struct task_struct *b)
{
	return a->signal == b->signal;
}

template <typename F>
void for_each_thread(struct task_struct *p, F f)
{
	struct task_struct *t;
	list_for_each_entry(t, &p->signal->thread_head, thread_node)
		f(t);
}

/* The record's header and its first five union words, or all of it for codes below 0. */
void copy_siginfo(siginfo_t *to, const siginfo_t *from)
{
	if (from->si_code < 0) {
		memcpy(to, from, sizeof(*to));
	} else {
		memset(to, 0, sizeof(*to));
		memcpy(to, from, 3 * sizeof(int) + sizeof(from->_sifields._sigchld));
	}
}

DEFINE_RATELIMIT_STATE(dropped_ratelimit, 5 * HZ, 10);

void print_dropped_signal(int sig)
{
	if (!print_fatal_signals)
		return;
	if (!__ratelimit(&dropped_ratelimit))
		return;
	printk(KERN_INFO "%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->comm, current->pid, sig);
}

/*
 * An entry charged to t's user (the count is raised first, so concurrent
 * senders all see each other), or null at the limit or out of memory.
 */
struct sigqueue *__sigqueue_alloc(int sig, struct task_struct *t, gfp_t flags, bool override_rlimit)
{
	rcu_read_lock();
	struct user_struct *user = get_uid(t->real_cred->user);
	atomic_inc(&user->sigpending);
	rcu_read_unlock();

	struct sigqueue *q = nullptr;
	if (override_rlimit || (unsigned long)atomic_read(&user->sigpending) <= task_rlimit(t, RLIMIT_SIGPENDING))
		q = static_cast<struct sigqueue *>(kmem_cache_alloc(sigqueue_cachep, flags));
	else
		print_dropped_signal(sig);

	if (unlikely(!q)) {
		atomic_dec(&user->sigpending);
		free_uid(user);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->list);
	q->flags = 0;
	q->user = user;
	return q;
}

/* A POSIX timer's entry stays with its timer. */
void __sigqueue_free(struct sigqueue *q)
{
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	atomic_dec(&q->user->sigpending);
	free_uid(q->user);
	kmem_cache_free(sigqueue_cachep, q);
}

/* Takes sig's first entry off list into info; the bit stays while another entry remains. */
void collect_signal(int sig, struct sigpending *list, siginfo_t *info)
{
	struct sigqueue *q, *first = nullptr;
	list_for_each_entry(q, &list->list, list) {
		if (q->info.si_signo == sig) {
			if (first)
				goto still_pending;
			first = q;
		}
	}
	sigdelset(&list->signal, sig);
	if (first) {
still_pending:
		list_del_init(&first->list);
		copy_siginfo(info, &first->info);
		__sigqueue_free(first);
	} else {
		/* Queued without a record (at the limit or forced): made up. */
		memset(info, 0, sizeof(*info));
		info->si_signo = sig;
		info->si_errno = 0;
		info->si_code = SI_USER;
		info->si_pid = 0;
		info->si_uid = 0;
	}
}

int __dequeue_signal(struct sigpending *pending, sigset_t *mask, siginfo_t *info)
{
	int sig = next_signal(pending, mask);
	if (!sig)
		return 0;
	struct task_struct *tsk = current;
	if (tsk->notifier && sigismember(tsk->notifier_mask, sig) && !tsk->notifier(tsk->notifier_data)) {
		/* The driver keeps it pending for now. */
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
		return 0;
	}
	collect_signal(sig, pending, info);
	return sig;
}

/* Entries of the given code class and the mask. */
void flush_mask_of_all_threads(sigset_t *mask, struct task_struct *p)
{
	flush_sigqueue_mask(mask, &p->signal->shared_pending);
	for_each_thread(p, [mask](struct task_struct *t) { flush_sigqueue_mask(mask, &t->pending); });
}

/* ---- The job-control word ---- */

bool task_is_stopped(const struct task_struct *t)
{
	return (t->state & __TASK_STOPPED) != 0;
}

constexpr int jobctl_trapping_bit = 21;

} // namespace

extern "C" {

int print_fatal_signals;

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wuninitialized"

constinit struct sighand_struct init_sighand = {
	.count = ATOMIC_INIT(1),
	.action = {},
	.siglock = __SPIN_LOCK_UNLOCKED(init_sighand.siglock),
	.signalfd_wqh = __WAIT_QUEUE_HEAD_INITIALIZER(init_sighand.signalfd_wqh),
};

#define INIT_RLIMITS_ALL { RLIM_INFINITY, RLIM_INFINITY }

constinit struct signal_struct init_signals = {
	.sigcnt = ATOMIC_INIT(1),
	.live = ATOMIC_INIT(1),
	.nr_threads = 1,
	.thread_head = { &init_task.thread_node, &init_task.thread_node },
	.wait_chldexit = __WAIT_QUEUE_HEAD_INITIALIZER(init_signals.wait_chldexit),
	.curr_target = &init_task,
	.shared_pending = { .list = { &init_signals.shared_pending.list, &init_signals.shared_pending.list },
			    .signal = {} },
	.posix_timers = { &init_signals.posix_timers, &init_signals.posix_timers },
	.cpu_timers = { { &init_signals.cpu_timers[0], &init_signals.cpu_timers[0] },
			{ &init_signals.cpu_timers[1], &init_signals.cpu_timers[1] },
			{ &init_signals.cpu_timers[2], &init_signals.cpu_timers[2] } },
	.stats_lock = { SEQCNT_ZERO, __RAW_SPIN_LOCK_UNLOCKED(init_signals.stats_lock.lock) },
	.rlim = {
		INIT_RLIMITS_ALL, INIT_RLIMITS_ALL, INIT_RLIMITS_ALL, INIT_RLIMITS_ALL,
		INIT_RLIMITS_ALL, INIT_RLIMITS_ALL, INIT_RLIMITS_ALL, INIT_RLIMITS_ALL,
		INIT_RLIMITS_ALL, INIT_RLIMITS_ALL, INIT_RLIMITS_ALL, INIT_RLIMITS_ALL,
		INIT_RLIMITS_ALL, INIT_RLIMITS_ALL, INIT_RLIMITS_ALL, INIT_RLIMITS_ALL,
	},
	.cred_guard_mutex = __MUTEX_INITIALIZER(init_signals.cred_guard_mutex),
};

#pragma clang diagnostic pop

#ifdef CONFIG_KTEST
void (*ktest_force_sig_hook)(int sig, struct task_struct *task);
#endif

bool task_set_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	BUG_ON(mask & ~(JOBCTL_PENDING_MASK | JOBCTL_STOP_CONSUME | JOBCTL_STOP_SIGMASK | JOBCTL_TRAPPING));
	BUG_ON((mask & JOBCTL_TRAPPING) && !(mask & JOBCTL_PENDING_MASK));
	if (unlikely(fatal_signal_pending(task) || (task->flags & PF_EXITING)))
		return false;
	if (mask & JOBCTL_STOP_SIGMASK)
		task->jobctl &= ~JOBCTL_STOP_SIGMASK;
	task->jobctl |= mask;
	return true;
}

void task_clear_jobctl_trapping(struct task_struct *task)
{
	if (unlikely(task->jobctl & JOBCTL_TRAPPING)) {
		task->jobctl &= ~JOBCTL_TRAPPING;
		smp_mb();
		wake_up_bit(&task->jobctl, jobctl_trapping_bit);
	}
}

void task_clear_jobctl_pending(struct task_struct *task, unsigned long mask)
{
	BUG_ON(mask & ~JOBCTL_PENDING_MASK);
	if (mask & JOBCTL_STOP_PENDING)
		mask |= JOBCTL_STOP_CONSUME | JOBCTL_STOP_DEQUEUED;
	task->jobctl &= ~mask;
	if (!(task->jobctl & JOBCTL_PENDING_MASK))
		task_clear_jobctl_trapping(task);
}

/*
 * Counts task out of the group stop; true when that completed it.  The
 * group's flags keep their bits outside the stop state (the unkillable
 * mark of process 1 among them).
 */
bool task_participate_group_stop(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	bool consume = task->jobctl & JOBCTL_STOP_CONSUME;

	WARN_ON_ONCE(!(task->jobctl & JOBCTL_STOP_PENDING));
	task_clear_jobctl_pending(task, JOBCTL_STOP_PENDING);
	if (!consume)
		return false;
	if (!WARN_ON_ONCE(sig->group_stop_count == 0))
		sig->group_stop_count--;
	if (!sig->group_stop_count && !(sig->flags & SIGNAL_STOP_STOPPED)) {
		sig->flags = (sig->flags & ~SIGNAL_STOP_MASK) | SIGNAL_STOP_STOPPED;
		return true;
	}
	return false;
}

/* ---- Pending flag and wake-ups ---- */

bool recalc_sigpending_tsk(struct task_struct *t)
{
	if ((t->jobctl & JOBCTL_PENDING_MASK) || has_pending_signals(&t->pending.signal, &t->blocked) ||
	    has_pending_signals(&t->signal->shared_pending.signal, &t->blocked)) {
		set_tsk_thread_flag(t, TIF_SIGPENDING);
		return true;
	}
	/* Only the task itself clears the flag (recalc_sigpending), so a sender's mark is never lost. */
	return false;
}

void recalc_sigpending_and_wake(struct task_struct *t)
{
	if (recalc_sigpending_tsk(t))
		signal_wake_up(t, false);
}

void recalc_sigpending(void)
{
	if (!recalc_sigpending_tsk(current) && !freezing(current))
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
}

void signal_wake_up_state(struct task_struct *t, unsigned int state)
{
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	/* A task running on another CPU notices at its next return to user mode. */
	if (!wake_up_state(t, state | TASK_INTERRUPTIBLE))
		kick_process(t);
}

int next_signal(struct sigpending *pending, sigset_t *mask)
{
	unsigned long *s = pending->signal.sig, *m = mask->sig;
	unsigned long x = s[0] & ~m[0];
	if (x) {
		/* Faults are taken before anything else that is pending. */
		if (x & synchronous_set)
			x &= synchronous_set;
		return __builtin_ctzl(x) + 1;
	}
	for (int i = 1; i < _NSIG_WORDS; i++) {
		x = s[i] & ~m[i];
		if (x)
			return i * _NSIG_BPW + __builtin_ctzl(x) + 1;
	}
	return 0;
}

/* ---- Queues ---- */

void flush_sigqueue(struct sigpending *queue)
{
	sigemptyset(&queue->signal);
	while (!list_empty(&queue->list)) {
		struct sigqueue *q = list_first_entry(&queue->list, struct sigqueue, list);
		list_del_init(&q->list);
		__sigqueue_free(q);
	}
}

int flush_sigqueue_mask(sigset_t *mask, struct sigpending *s)
{
	sigset_t m;
	sigandsets(&m, mask, &s->signal);
	if (sigisemptyset(&m))
		return 0;
	sigandnsets(&s->signal, &s->signal, mask);
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &s->list, list) {
		if (sigismember(mask, q->info.si_signo)) {
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	return 1;
}

void flush_signals(struct task_struct *t)
{
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

static void __flush_itimer_signals(struct sigpending *pending)
{
	sigset_t signal = pending->signal, retain;
	sigemptyset(&retain);
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &pending->list, list) {
		int sig = q->info.si_signo;
		if (likely(q->info.si_code != SI_TIMER)) {
			sigaddset(&retain, sig);
		} else {
			sigdelset(&signal, sig);
			list_del_init(&q->list);
			__sigqueue_free(q);
		}
	}
	sigorsets(&pending->signal, &signal, &retain);
}

void flush_itimer_signals(void)
{
	struct task_struct *tsk = current;
	unsigned long flags;
	spin_lock_irqsave(&tsk->sighand->siglock, flags);
	__flush_itimer_signals(&tsk->pending);
	__flush_itimer_signals(&tsk->signal->shared_pending);
	spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
}

void ignore_signals(struct task_struct *t)
{
	for (struct k_sigaction &ka : t->sighand->action)
		ka.sa_handler = SIG_IGN;
	flush_signals(t);
}

void flush_signal_handlers(struct task_struct *t, int force_default)
{
	for (struct k_sigaction &ka : t->sighand->action) {
		if (force_default || ka.sa_handler != SIG_IGN)
			ka.sa_handler = SIG_DFL;
		ka.sa_flags = 0;
		sigemptyset(&ka.sa_mask);
	}
}

int unhandled_signal(struct task_struct *tsk, int sig)
{
	void (*handler)(int) = tsk->sighand->action[sig - 1].sa_handler;
	if (tsk->tgid == 1)
		return 1;
	if (handler != SIG_IGN && handler != SIG_DFL)
		return 0;
	return !tsk->ptrace;
}

void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask)
{
	unsigned long flags;
	spin_lock_irqsave(&current->sighand->siglock, flags);
	current->notifier_mask = mask;
	current->notifier_data = priv;
	current->notifier = notifier;
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
}

void unblock_all_signals(void)
{
	unsigned long flags;
	spin_lock_irqsave(&current->sighand->siglock, flags);
	current->notifier = nullptr;
	current->notifier_data = nullptr;
	recalc_sigpending();
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
}

/* Called with tsk's siglock held; returns with it held. */
int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info)
	__no_thread_safety_because("the siglock is dropped only around the timer re-arm")
{
	int signr = __dequeue_signal(&tsk->pending, mask, info);
	if (!signr) {
		signr = __dequeue_signal(&tsk->signal->shared_pending, mask, info);
		/* A periodic ITIMER_REAL runs on only as its signals are taken. */
		if (unlikely(signr == SIGALRM)) {
			struct hrtimer *tmr = &tsk->signal->real_timer;
			if (!hrtimer_is_queued(tmr) && tsk->signal->it_real_incr != 0) {
				(void)hrtimer_forward(tmr, tmr->base->get_time(), tsk->signal->it_real_incr);
				hrtimer_start(tmr, hrtimer_get_softexpires(tmr), HRTIMER_MODE_ABS);
			}
		}
	}
	recalc_sigpending();
	if (!signr)
		return 0;
	if (unlikely(sig_kernel_stop(signr))) {
		/*
		 * Marks that a stop signal was taken: a SIGCONT or SIGKILL that
		 * comes before the stop is carried out clears the mark and so
		 * cancels the stop (do_signal_stop).
		 */
		current->jobctl |= JOBCTL_STOP_DEQUEUED;
	}
	if ((info->si_code & __SI_MASK) == __SI_TIMER && info->si_sys_private) {
		/* The timer lock comes before the siglock: re-arm with interrupts still off. */
		spin_unlock(&tsk->sighand->siglock);
		do_schedule_next_timer(info);
		spin_lock(&tsk->sighand->siglock);
	}
	return signr;
}

/* ---- Sending ---- */

int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t)
{
	if (!valid_signal(sig))
		return -EINVAL;
	if (!si_fromuser(info))
		return 0;
	if (same_thread_group(current, t))
		return 0;

	const struct cred *cred = current_cred();
	rcu_read_lock();
	const struct cred *tcred = t->real_cred;
	bool ok = uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) ||
		  uid_eq(cred->uid, tcred->suid) || uid_eq(cred->uid, tcred->uid);
	struct user_namespace *ns = tcred->user_ns;
	rcu_read_unlock();
	if (ok || ns_capable(ns, CAP_KILL))
		return 0;

	/* Job control within a session needs no matching ids. */
	if (sig == SIGCONT) {
		struct pid *sid = task_session(t);
		if (!sid || sid == task_session(current))
			return 0;
	}
	return -EPERM;
}

bool prepare_signal(int sig, struct task_struct *p, bool force)
{
	struct signal_struct *signal = p->signal;
	sigset_t flush;

	if (signal->flags & (SIGNAL_GROUP_EXIT | SIGNAL_GROUP_COREDUMP)) {
		if (signal->flags & SIGNAL_GROUP_COREDUMP)
			return sig == SIGKILL;
		/* Dying already: only the ignore test is left. */
	} else if (sig_kernel_stop(sig)) {
		siginitset(&flush, sigmask(SIGCONT));
		flush_mask_of_all_threads(&flush, p);
	} else if (sig == SIGCONT) {
		siginitset(&flush, stop_set);
		flush_sigqueue_mask(&flush, &signal->shared_pending);
		for_each_thread(p, [&flush](struct task_struct *t) {
			flush_sigqueue_mask(&flush, &t->pending);
			task_clear_jobctl_pending(t, JOBCTL_STOP_PENDING);
			/* A seizing tracer is told; a tracee in its traced stop stays there. */
			if (likely(!(t->ptrace & PT_SEIZED)))
				wake_up_state(t, __TASK_STOPPED);
			else
				ptrace_trap_notify(t);
		});

		/* The parent hears of it from the next get_signal of any thread. */
		unsigned int why = 0;
		if (signal->flags & SIGNAL_STOP_STOPPED)
			why = SIGNAL_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why = SIGNAL_CLD_STOPPED;
		if (why) {
			signal->flags = (signal->flags & ~SIGNAL_STOP_MASK) | why | SIGNAL_STOP_CONTINUED;
			signal->group_stop_count = 0;
			signal->group_exit_code = 0;
		}
	}
	return !sig_ignored(p, sig, force);
}

/* Whether p can take sig now; called with its siglock held. */
static bool wants_signal(int sig, struct task_struct *p)
{
	if (sigismember(&p->blocked, sig))
		return false;
	if (p->flags & PF_EXITING)
		return false;
	if (sig == SIGKILL)
		return true;
	if (task_is_stopped_or_traced(p))
		return false;
	return task_curr(p) || !signal_pending(p);
}

void complete_signal(int sig, struct task_struct *p, bool group)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;

	if (wants_signal(sig, p)) {
		t = p;
	} else if (!group || thread_group_empty(p)) {
		/* It waits in the queue until p unblocks it. */
		return;
	} else {
		/* Start where the last search ended, so group signals spread over the threads. */
		t = signal->curr_target;
		while (!wants_signal(sig, t)) {
			t = next_thread(t);
			if (t == signal->curr_target)
				return;
		}
		signal->curr_target = t;
	}

	if (sig_fatal(p, sig) && !(signal->flags & SIGNAL_UNKILLABLE) && !signal_group_exit(signal) &&
	    !sigismember(&t->real_blocked, sig) && (sig == SIGKILL || !t->ptrace) && !sig_kernel_coredump(sig)) {
		/* The whole group dies: no thread need take the signal itself first. */
		signal->flags = SIGNAL_GROUP_EXIT;
		signal->group_exit_code = sig;
		signal->group_stop_count = 0;
		t = p;
		do {
			task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
			sigaddset(&t->pending.signal, SIGKILL);
			signal_wake_up(t, true);
		} while ((t = next_thread(t)) != p);
		return;
	}
	signal_wake_up(t, sig == SIGKILL);
}

int __send_signal(int sig, struct siginfo *info, struct task_struct *t, bool group)
{
	lockdep_assert_held(&t->sighand->siglock);
	if (!prepare_signal(sig, t, info == SEND_SIG_FORCED))
		return 0;

	struct sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
	/* A classic signal is pending at most once per queue. */
	if (sig < SIGRTMIN && sigismember(&pending->signal, sig))
		return 0;

	if (info != SEND_SIG_FORCED) {
		/* Classic signals from users or the kernel get through the limit: they cost no entry when repeated. */
		bool override_rlimit = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
		struct sigqueue *q = __sigqueue_alloc(sig, t, GFP_ATOMIC, override_rlimit);
		if (q) {
			list_add_tail(&q->list, &pending->list);
			if (info == SEND_SIG_NOINFO) {
				memset(&q->info, 0, sizeof(q->info));
				q->info.si_signo = sig;
				q->info.si_errno = 0;
				q->info.si_code = SI_USER;
				q->info.si_pid = task_tgid_nr_ns(current, task_active_pid_ns(t));
				q->info.si_uid = task_uid_munged(current);
			} else if (info == SEND_SIG_PRIV) {
				memset(&q->info, 0, sizeof(q->info));
				q->info.si_signo = sig;
				q->info.si_errno = 0;
				q->info.si_code = SI_KERNEL;
				q->info.si_pid = 0;
				q->info.si_uid = 0;
			} else {
				copy_siginfo(&q->info, info);
			}
		} else if (!is_si_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER) {
			/* A queued real-time signal without its record would lose its value: refuse it. */
			return -EAGAIN;
		}
		/* Otherwise the signal arrives without its record. */
	}

	if (waitqueue_active(&t->sighand->signalfd_wqh))
		wake_up(&t->sighand->signalfd_wqh);
	sigaddset(&pending->signal, sig);
	complete_signal(sig, t, group);
	return 0;
}

int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	return __send_signal(sig, info, p, true);
}

struct sighand_struct *__lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
	__no_thread_safety_because("returns with the siglock held only when it returns the table")
{
	struct sighand_struct *sighand;
	for (;;) {
		local_irq_save(*flags);
		rcu_read_lock();
		/* The tables are type-stable across a grace period: recheck the owner after locking. */
		sighand = __atomic_load_n(&tsk->sighand, __ATOMIC_ACQUIRE);
		if (unlikely(!sighand)) {
			rcu_read_unlock();
			local_irq_restore(*flags);
			break;
		}
		spin_lock(&sighand->siglock);
		if (likely(sighand == tsk->sighand)) {
			rcu_read_unlock();
			break;
		}
		spin_unlock(&sighand->siglock);
		rcu_read_unlock();
		local_irq_restore(*flags);
	}
	return sighand;
}

int do_send_sig_info(int sig, struct siginfo *info, struct task_struct *p, bool group)
	__no_thread_safety_because("the siglock is held when __lock_task_sighand returns the table")
{
	unsigned long flags;
	struct sighand_struct *sighand = __lock_task_sighand(p, &flags);
	if (!sighand)
		return -ESRCH;
	int ret = __send_signal(sig, info, p, group);
	spin_unlock_irqrestore(&sighand->siglock, flags);
	return ret;
}

int send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	if (!valid_signal(sig))
		return -EINVAL;
	return do_send_sig_info(sig, info, p, false);
}

int send_sig(int sig, struct task_struct *p, int priv)
{
	return send_sig_info(sig, si_special(priv), p);
}

int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	rcu_read_lock();
	int ret = check_kill_permission(sig, info, p);
	rcu_read_unlock();
	if (!ret && sig)
		ret = do_send_sig_info(sig, info, p, true);
	return ret;
}

int force_sig_info(int sig, struct siginfo *info, struct task_struct *t)
{
#ifdef CONFIG_KTEST
	/* Tests of the instruction emulators catch the signals those send. */
	if (ktest_force_sig_hook) {
		ktest_force_sig_hook(sig, t);
		return 0;
	}
#endif
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	struct k_sigaction *action = &t->sighand->action[sig - 1];
	bool ignored = action->sa_handler == SIG_IGN;
	bool blocked = sigismember(&t->blocked, sig);
	if (blocked || ignored) {
		action->sa_handler = SIG_DFL;
		if (blocked) {
			sigdelset(&t->blocked, sig);
			recalc_sigpending_and_wake(t);
		}
	}
	/* A fault the task cannot handle kills even process 1. */
	if (action->sa_handler == SIG_DFL)
		t->signal->flags &= ~SIGNAL_UNKILLABLE;
	int ret = __send_signal(sig, info, t, false);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return ret;
}

void force_sig(int sig, struct task_struct *p)
{
	(void)force_sig_info(sig, SEND_SIG_PRIV, p);
}

int force_sigsegv(int sig, struct task_struct *p)
{
	if (sig == SIGSEGV) {
		/* The fault came from setting up the SIGSEGV handler's frame: no second try. */
		unsigned long flags;
		spin_lock_irqsave(&p->sighand->siglock, flags);
		p->sighand->action[sig - 1].sa_handler = SIG_DFL;
		spin_unlock_irqrestore(&p->sighand->siglock, flags);
	}
	force_sig(SIGSEGV, p);
	return 0;
}

int zap_other_threads(struct task_struct *p)
{
	int count = 0;
	p->signal->group_stop_count = 0;
	for (struct task_struct *t = next_thread(p); t != p; t = next_thread(t)) {
		task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
		count++;
		if (t->exit_state)
			continue;
		sigaddset(&t->pending.signal, SIGKILL);
		signal_wake_up(t, true);
	}
	return count;
}

int kill_pid_info(int sig, struct siginfo *info, struct pid *pid)
{
	int error = -ESRCH;
	rcu_read_lock();
	for (;;) {
		struct task_struct *p = pid_task(pid, PIDTYPE_PID);
		if (!p)
			break;
		error = group_send_sig_info(sig, info, p);
		/* Unhashed meanwhile (an exec gave the pid to another thread): look again. */
		if (likely(error != -ESRCH))
			break;
	}
	rcu_read_unlock();
	return error;
}

int kill_pid(struct pid *pid, int sig, int priv)
{
	return kill_pid_info(sig, si_special(priv), pid);
}

int kill_proc_info(int sig, struct siginfo *info, int pid)
{
	rcu_read_lock();
	int error = kill_pid_info(sig, info, find_vpid(pid));
	rcu_read_unlock();
	return error;
}

int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp)
{
	if (!pgrp)
		return -ESRCH;
	bool success = false;
	int retval = -ESRCH;
	struct task_struct *p;
	hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pids[PIDTYPE_PGID].node) {
		int err = group_send_sig_info(sig, info, p);
		success |= !err;
		retval = err;
	}
	return success ? 0 : retval;
}

int kill_pgrp(struct pid *pgrp, int sig, int priv)
{
	read_lock(&tasklist_lock);
	int ret = __kill_pgrp_info(sig, si_special(priv), pgrp);
	read_unlock(&tasklist_lock);
	return ret;
}

int kill_pid_info_as_cred(int sig, struct siginfo *info, struct pid *pid, const struct cred *cred, u32 secid)
{
	(void)secid;
	if (!valid_signal(sig))
		return -EINVAL;
	int ret = -ESRCH;
	rcu_read_lock();
	struct task_struct *p = pid_task(pid, PIDTYPE_PID);
	if (p) {
		if (si_fromuser(info)) {
			const struct cred *pcred = p->real_cred;
			if (!uid_eq(cred->euid, pcred->suid) && !uid_eq(cred->euid, pcred->uid) &&
			    !uid_eq(cred->uid, pcred->suid) && !uid_eq(cred->uid, pcred->uid)) {
				rcu_read_unlock();
				return -EPERM;
			}
		}
		ret = sig ? do_send_sig_info(sig, info, p, true) : 0;
	}
	rcu_read_unlock();
	return ret;
}

/* ---- POSIX timer entries ---- */

struct sigqueue *sigqueue_alloc(void)
{
	struct sigqueue *q = __sigqueue_alloc(-1, current, GFP_KERNEL, false);
	if (q)
		q->flags |= SIGQUEUE_PREALLOC;
	return q;
}

void sigqueue_free(struct sigqueue *q)
{
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	spinlock_t *lock = &current->sighand->siglock;
	unsigned long flags;
	/* Under the lock, so that a dequeue in progress either still sees the mark or has unlinked it. */
	spin_lock_irqsave(lock, flags);
	q->flags &= ~SIGQUEUE_PREALLOC;
	bool queued = !list_empty(&q->list);
	spin_unlock_irqrestore(lock, flags);
	/* A queued entry is freed by the dequeue that takes it. */
	if (!queued)
		__sigqueue_free(q);
}

int send_sigqueue(struct sigqueue *q, struct task_struct *t, int group)
	__no_thread_safety_because("the siglock is held when __lock_task_sighand returns the table")
{
	int sig = q->info.si_signo;
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));

	unsigned long flags;
	struct sighand_struct *sighand = __lock_task_sighand(t, &flags);
	if (!sighand)
		return -1;
	int ret = 1;
	if (prepare_signal(sig, t, false)) {
		ret = 0;
		if (unlikely(!list_empty(&q->list))) {
			/* Still pending from the last expiry: count the overrun instead. */
			BUG_ON(q->info.si_code != SI_TIMER);
			q->info.si_overrun++;
		} else {
			q->info.si_overrun = 0;
			if (waitqueue_active(&t->sighand->signalfd_wqh))
				wake_up(&t->sighand->signalfd_wqh);
			struct sigpending *pending = group ? &t->signal->shared_pending : &t->pending;
			list_add_tail(&q->list, &pending->list);
			sigaddset(&pending->signal, sig);
			complete_signal(sig, t, group);
		}
	}
	spin_unlock_irqrestore(&sighand->siglock, flags);
	return ret;
}

/* ---- Notifying the parent ---- */

void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
	__wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

bool do_notify_parent(struct task_struct *tsk, int sig)
{
	BUG_ON(sig == -1);
	BUG_ON(task_is_stopped_or_traced(tsk));
	BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

	/* A parent that exec'd since the fork gets the plain SIGCHLD. */
	if (sig != SIGCHLD && tsk->parent_exec_id != tsk->parent->self_exec_id)
		sig = SIGCHLD;

	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_errno = 0;
	rcu_read_lock();
	info.si_pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(tsk->parent));
	rcu_read_unlock();
	info.si_uid = task_uid_munged(tsk);
	info.si_utime = jiffies_to_clock_t(tsk->utime + tsk->signal->utime);
	info.si_stime = jiffies_to_clock_t(tsk->stime + tsk->signal->stime);
	info.si_status = tsk->exit_code & 0x7f;
	if (tsk->exit_code & 0x80) {
		info.si_code = CLD_DUMPED;
	} else if (tsk->exit_code & 0x7f) {
		info.si_code = CLD_KILLED;
	} else {
		info.si_code = CLD_EXITED;
		info.si_status = tsk->exit_code >> 8;
	}

	bool autoreap = false;
	struct sighand_struct *psig = tsk->parent->sighand;
	unsigned long flags;
	spin_lock_irqsave(&psig->siglock, flags);
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN ||
	     (psig->action[SIGCHLD - 1].sa_flags & SA_NOCLDWAIT))) {
		/* No zombie; with the action "ignore" not even the signal. */
		autoreap = true;
		if (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN)
			sig = 0;
	}
	if (valid_signal(sig) && sig)
		(void)__group_send_sig_info(sig, &info, tsk->parent);
	__wake_up_parent(tsk, tsk->parent);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return autoreap;
}

/* Called with tasklist_lock held for reading. */
void do_notify_parent_cldstop(struct task_struct *tsk, bool for_ptracer, int why)
{
	struct task_struct *parent;
	if (for_ptracer) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}

	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGCHLD;
	info.si_errno = 0;
	rcu_read_lock();
	info.si_pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
	rcu_read_unlock();
	info.si_uid = task_uid_munged(tsk);
	info.si_utime = jiffies_to_clock_t(tsk->utime);
	info.si_stime = jiffies_to_clock_t(tsk->stime);
	info.si_code = why;
	switch (why) {
	case CLD_CONTINUED:
		info.si_status = SIGCONT;
		break;
	case CLD_STOPPED:
		info.si_status = tsk->signal->group_exit_code & 0x7f;
		break;
	case CLD_TRAPPED:
		info.si_status = tsk->exit_code & 0x7f;
		break;
	default:
		BUG();
	}

	struct sighand_struct *sighand = parent->sighand;
	unsigned long flags;
	spin_lock_irqsave(&sighand->siglock, flags);
	if (sighand->action[SIGCHLD - 1].sa_handler != SIG_IGN &&
	    !(sighand->action[SIGCHLD - 1].sa_flags & SA_NOCLDSTOP))
		(void)__group_send_sig_info(SIGCHLD, &info, parent);
	/* A waiting parent wakes even when it asked for no signal. */
	__wake_up_parent(tsk, parent);
	spin_unlock_irqrestore(&sighand->siglock, flags);
}

/* ---- Blocked masks ---- */

/* Offers the shared signals in which to the other threads; called with the siglock held. */
static void retarget_shared_pending(struct task_struct *tsk, sigset_t *which)
{
	sigset_t retarget;
	sigandsets(&retarget, &tsk->signal->shared_pending.signal, which);
	if (sigisemptyset(&retarget))
		return;
	for (struct task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t)) {
		if (t->flags & PF_EXITING)
			continue;
		if (!has_pending_signals(&retarget, &t->blocked))
			continue;
		/* t takes those it does not block. */
		sigandsets(&retarget, &retarget, &t->blocked);
		if (!signal_pending(t))
			signal_wake_up(t, false);
		if (sigisemptyset(&retarget))
			break;
	}
}

static void __set_task_blocked(struct task_struct *tsk, const sigset_t *newset)
{
	if (signal_pending(tsk) && !thread_group_empty(tsk)) {
		sigset_t newblocked;
		sigandnsets(&newblocked, newset, &current->blocked);
		retarget_shared_pending(tsk, &newblocked);
	}
	tsk->blocked = *newset;
	recalc_sigpending();
}

void __set_current_blocked(const sigset_t *newset)
{
	struct task_struct *tsk = current;
	if (sigequalsets(&tsk->blocked, newset))
		return;
	spin_lock_irq(&tsk->sighand->siglock);
	__set_task_blocked(tsk, newset);
	spin_unlock_irq(&tsk->sighand->siglock);
}

void set_current_blocked(sigset_t *newset)
{
	sigdelsetmask(newset, kernel_only_set);
	__set_current_blocked(newset);
}

int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
	struct task_struct *tsk = current;
	sigset_t newset;
	if (oldset)
		*oldset = tsk->blocked;
	switch (how) {
	case SIG_BLOCK:
		sigorsets(&newset, &tsk->blocked, set);
		break;
	case SIG_UNBLOCK:
		sigandnsets(&newset, &tsk->blocked, set);
		break;
	case SIG_SETMASK:
		newset = *set;
		break;
	default:
		return -EINVAL;
	}
	__set_current_blocked(&newset);
	return 0;
}

/* ---- Actions ---- */

int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	struct task_struct *p = current;
	if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig)))
		return -EINVAL;

	struct k_sigaction *k = &p->sighand->action[sig - 1];
	spin_lock_irq(&p->sighand->siglock);
	if (oact)
		*oact = *k;
	if (act) {
		sigdelsetmask(&act->sa_mask, kernel_only_set);
		*k = *act;
		/*
		 * A signal that becomes ignored is discarded now, from every
		 * queue of the group: a later unblock must not deliver it.
		 */
		if (sig_handler_ignored(sig_handler(p, sig), sig)) {
			sigset_t mask;
			sigemptyset(&mask);
			sigaddset(&mask, sig);
			flush_mask_of_all_threads(&mask, p);
		}
	}
	spin_unlock_irq(&p->sighand->siglock);
	return 0;
}

void kernel_sigaction(int sig, void (*action)(int))
{
	spin_lock_irq(&current->sighand->siglock);
	current->sighand->action[sig - 1].sa_handler = action;
	if (action == SIG_IGN) {
		sigset_t mask;
		sigemptyset(&mask);
		sigaddset(&mask, sig);
		flush_sigqueue_mask(&mask, &current->signal->shared_pending);
		flush_sigqueue_mask(&mask, &current->pending);
		recalc_sigpending();
	}
	spin_unlock_irq(&current->sighand->siglock);
}

/* ---- Stops and delivery ---- */

static void try_to_freeze(void)
{
	if (unlikely(freezing(current)))
		(void)__refrigerator(false);
}

/*
 * Called with the current siglock held; true when the task stopped, and
 * then the lock has been released.
 */
static bool do_signal_stop(int signr)
	__no_thread_safety_because("releases the siglock only when it returns true")
{
	struct signal_struct *sig = current->signal;

	if (!(current->jobctl & JOBCTL_STOP_PENDING)) {
		unsigned long gstop = JOBCTL_STOP_PENDING | JOBCTL_STOP_CONSUME;
		/* A SIGCONT or SIGKILL after the dequeue cancelled the stop. */
		if (!likely(current->jobctl & JOBCTL_STOP_DEQUEUED) || unlikely(signal_group_exit(sig)))
			return false;
		/* A group stopped already keeps the signal that stopped it. */
		if (!(sig->flags & SIGNAL_STOP_STOPPED))
			sig->group_exit_code = signr;
		sig->group_stop_count = 0;
		if (task_set_jobctl_pending(current, (unsigned long)signr | gstop))
			sig->group_stop_count++;
		for (struct task_struct *t = next_thread(current); t != current; t = next_thread(t)) {
			if (!task_is_stopped(t) && task_set_jobctl_pending(t, (unsigned long)signr | gstop)) {
				sig->group_stop_count++;
				/* A seizing tracer hears of the stop through a notify trap. */
				if (likely(!(t->ptrace & PT_SEIZED)))
					signal_wake_up(t, false);
				else
					ptrace_trap_notify(t);
			}
		}
	}

	if (unlikely(current->ptrace)) {
		/* A traced task stops for its tracer: the caller's next pass traps. */
		task_set_jobctl_pending(current, JOBCTL_TRAP_STOP);
		return false;
	}
	bool notify = task_participate_group_stop(current);
	__set_current_state(TASK_STOPPED);
	spin_unlock_irq(&current->sighand->siglock);
	if (notify) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(current, false, CLD_STOPPED);
		read_unlock(&tasklist_lock);
	}
	/* Until SIGCONT or SIGKILL. */
	schedule();
	try_to_freeze();
	return true;
}

/*
 * Stops current for its tracer.  Called with the siglock held; returns
 * with it held, having let it go while stopped.  The tracer's answer is in
 * current->exit_code.
 */
static void ptrace_stop(int exit_code, int why, bool clear_code, siginfo_t *info)
	__no_thread_safety_because("drops and retakes the siglock around the stop")
{
	bool gstop_done = false;

	__set_current_state(TASK_TRACED);
	current->last_siginfo = info;
	current->exit_code = exit_code;

	/* A stop for a group stop counts as this thread's part in it. */
	if (why == CLD_STOPPED && (current->jobctl & JOBCTL_STOP_PENDING))
		gstop_done = task_participate_group_stop(current);
	task_clear_jobctl_pending(current, JOBCTL_TRAP_STOP);
	if (info && (info->si_code >> 8) == PTRACE_EVENT_STOP)
		task_clear_jobctl_pending(current, JOBCTL_TRAP_NOTIFY);
	/* An attaching tracer waits for this. */
	task_clear_jobctl_trapping(current);

	spin_unlock_irq(&current->sighand->siglock);
	read_lock(&tasklist_lock);
	if (likely(current->ptrace)) {
		do_notify_parent_cldstop(current, true, why);
		if (gstop_done && current->parent != current->real_parent)
			do_notify_parent_cldstop(current, false, why);
		read_unlock(&tasklist_lock);
		schedule();
		try_to_freeze();
	} else {
		/* The tracer went away meanwhile. */
		if (gstop_done)
			do_notify_parent_cldstop(current, false, why);
		__set_current_state(TASK_RUNNING);
		if (clear_code)
			current->exit_code = 0;
		read_unlock(&tasklist_lock);
	}

	spin_lock_irq(&current->sighand->siglock);
	current->last_siginfo = nullptr;
	current->jobctl &= ~JOBCTL_LISTENING;
	recalc_sigpending();
}

/* Called with the siglock held. */
static void ptrace_do_notify(int signr, int exit_code, int why)
{
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = signr;
	info.si_code = exit_code;
	info.si_pid = task_pid_vnr(current);
	info.si_uid = task_uid_munged(current);
	ptrace_stop(exit_code, why, true, &info);
}

/* A requested trap: the tracer sees a stop (seized: an event stop). Siglock held. */
static void do_jobctl_trap(void)
{
	struct signal_struct *signal = current->signal;
	int signr = (int)(current->jobctl & JOBCTL_STOP_SIGMASK);

	if (current->ptrace & PT_SEIZED) {
		if (!signal->group_stop_count && !(signal->flags & SIGNAL_STOP_STOPPED))
			signr = SIGTRAP;
		WARN_ON_ONCE(!signr);
		ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED);
	} else {
		WARN_ON_ONCE(!signr);
		ptrace_stop(signr, CLD_STOPPED, false, nullptr);
		current->exit_code = 0;
	}
}

/*
 * Shows a dequeued signal to the tracer; returns the signal to act on
 * (the tracer's choice) or 0.  Siglock held.
 */
static int ptrace_signal(int signr, siginfo_t *info)
{
	/* A stop signal the tracer lets through still counts as dequeued. */
	current->jobctl |= JOBCTL_STOP_DEQUEUED;
	ptrace_stop(signr, CLD_TRAPPED, false, info);

	signr = current->exit_code;
	if (signr == 0)
		return 0;
	current->exit_code = 0;

	/* Another signal than the one shown comes from the tracer. */
	if (signr != info->si_signo) {
		memset(info, 0, sizeof(*info));
		info->si_signo = signr;
		info->si_errno = 0;
		info->si_code = SI_USER;
		rcu_read_lock();
		info->si_pid = __task_pid_nr_ns(current->parent, PIDTYPE_PID, task_active_pid_ns(current));
		info->si_uid = task_uid_munged(current->parent);
		rcu_read_unlock();
	}

	/* Blocked now: it waits in the queue like any other. */
	if (sigismember(&current->blocked, signr)) {
		(void)__send_signal(signr, info, current, false);
		return 0;
	}
	return signr;
}

static void print_fatal_signal(int signr)
{
	printk(KERN_INFO "potentially unexpected fatal signal %d.\n", signr);
	show_regs(task_pt_regs(current));
}

bool get_signal(struct ksignal *ksig)
	__no_thread_safety_because("the stop and the orphan test drop the siglock on some paths")
{
	struct sighand_struct *sighand = current->sighand;
	struct signal_struct *signal = current->signal;
	int signr;

	if (unlikely(__atomic_load_n(&current->task_works, __ATOMIC_RELAXED)))
		task_work_run();
	try_to_freeze();

relock:
	spin_lock_irq(&sighand->siglock);
	/* A stop or continue of the group is told to the parent by whichever thread comes first. */
	if (unlikely(signal->flags & SIGNAL_CLD_MASK)) {
		int why = (signal->flags & SIGNAL_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		signal->flags &= ~SIGNAL_CLD_MASK;
		spin_unlock_irq(&sighand->siglock);
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(current, false, why);
		/* A tracer other than the parent hears of it too. */
		struct task_struct *leader = current->group_leader;
		if (leader->ptrace && leader->parent != leader->real_parent)
			do_notify_parent_cldstop(leader, true, why);
		read_unlock(&tasklist_lock);
		goto relock;
	}

	for (;;) {
		if (unlikely(current->jobctl & JOBCTL_STOP_PENDING) && do_signal_stop(0))
			goto relock;

		if (unlikely(current->jobctl & JOBCTL_TRAP_MASK)) {
			do_jobctl_trap();
			spin_unlock_irq(&sighand->siglock);
			goto relock;
		}

		signr = dequeue_signal(current, &current->blocked, &ksig->info);
		if (!signr)
			break;

		if (unlikely(current->ptrace) && signr != SIGKILL) {
			signr = ptrace_signal(signr, &ksig->info);
			if (!signr)
				continue;
		}

		struct k_sigaction *ka = &sighand->action[signr - 1];
		if (ka->sa_handler == SIG_IGN)
			continue;
		if (ka->sa_handler != SIG_DFL) {
			ksig->ka = *ka;
			if (ka->sa_flags & SA_RESETHAND)
				ka->sa_handler = SIG_DFL;
			break;
		}

		/* The default action. */
		if (sig_kernel_ignore(signr))
			continue;
		/* Process 1 takes only the signals that cannot be caught. */
		if (unlikely(signal->flags & SIGNAL_UNKILLABLE) && !sig_kernel_only(signr))
			continue;

		if (sig_kernel_stop(signr)) {
			/*
			 * Terminal stops of an orphaned process group are dropped:
			 * nobody is left to continue it.  The test takes
			 * tasklist_lock, so the siglock goes first.
			 */
			if (signr != SIGSTOP) {
				spin_unlock_irq(&sighand->siglock);
				if (is_current_pgrp_orphaned())
					goto relock;
				spin_lock_irq(&sighand->siglock);
			}
			if (likely(do_signal_stop(ksig->info.si_signo)))
				goto relock;
			/* A SIGCONT came in between. */
			continue;
		}

		spin_unlock_irq(&sighand->siglock);
		current->flags |= PF_SIGNALED;
		if (sig_kernel_coredump(signr)) {
			if (print_fatal_signals)
				print_fatal_signal(ksig->info.si_signo);
			do_coredump(&ksig->info);
		}
		do_group_exit(ksig->info.si_signo);
	}
	spin_unlock_irq(&sighand->siglock);

	ksig->sig = signr;
	return ksig->sig > 0;
}

void ptrace_notify(int exit_code)
{
	BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
	if (unlikely(__atomic_load_n(&current->task_works, __ATOMIC_RELAXED)))
		task_work_run();
	spin_lock_irq(&current->sighand->siglock);
	ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED);
	spin_unlock_irq(&current->sighand->siglock);
}

/* Called with t's siglock held. */
void ptrace_trap_notify(struct task_struct *t)
{
	WARN_ON_ONCE(!(t->ptrace & PT_SEIZED));
	(void)task_set_jobctl_pending(t, JOBCTL_TRAP_NOTIFY);
	signal_wake_up_state(t, (t->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
}

void signal_setup_done(int failed, struct ksignal *ksig, int stepping)
{
	if (failed) {
		force_sigsegv(ksig->sig, current);
		return;
	}
	/* The frame holds the mask to restore; the handler runs with its own. */
	clear_restore_sigmask();
	sigset_t blocked;
	sigorsets(&blocked, &current->blocked, &ksig->ka.sa_mask);
	if (!(ksig->ka.sa_flags & SA_NODEFER))
		sigaddset(&blocked, ksig->sig);
	set_current_blocked(&blocked);
	if (stepping)
		ptrace_notify(SIGTRAP);
}

int signal_restart_action(long ret, const struct ksignal *ksig)
{
	switch (ret) {
	case -ERESTART_RESTARTBLOCK:
		return ksig ? RESTART_EINTR : RESTART_SYSCALL;
	case -ERESTARTNOHAND:
		return ksig ? RESTART_EINTR : RESTART_AGAIN;
	case -ERESTARTSYS:
		return !ksig || (ksig->ka.sa_flags & SA_RESTART) ? RESTART_AGAIN : RESTART_EINTR;
	case -ERESTARTNOINTR:
		return RESTART_AGAIN;
	default:
		return RESTART_NONE;
	}
}

/* ---- Exit ---- */

void exit_signals(struct task_struct *tsk)
{
	if (thread_group_empty(tsk) || signal_group_exit(tsk->signal)) {
		tsk->flags |= PF_EXITING;
		return;
	}

	bool group_stop_done = false;
	spin_lock_irq(&tsk->sighand->siglock);
	/* From now on the task takes no group-wide signal and no part in a group stop. */
	tsk->flags |= PF_EXITING;
	if (signal_pending(tsk)) {
		sigset_t unblocked = tsk->blocked;
		signotset(&unblocked);
		retarget_shared_pending(tsk, &unblocked);
	}
	if (unlikely(tsk->jobctl & JOBCTL_STOP_PENDING))
		group_stop_done = task_participate_group_stop(tsk);
	spin_unlock_irq(&tsk->sighand->siglock);

	/* The last one of a group stop tells the parent, even on its way out. */
	if (unlikely(group_stop_done)) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(tsk, false, CLD_STOPPED);
		read_unlock(&tasklist_lock);
	}
}

/* ---- Records shown to user space ---- */

int copy_siginfo_to_user(user_ptr<siginfo_t> to, const siginfo_t *from)
{
	if (from->si_code < 0)
		return copy_to_user(to, from, sizeof(*from)) ? -EFAULT : 0;

	/* The header, with the code as user space knows it, then only the class's own fields. */
	struct {
		int signo, code, err;
	} head = { from->si_signo, (int)(short)from->si_code, from->si_errno };
	unsigned long left = copy_to_user(to, &head, sizeof(head));
	const char *fields = reinterpret_cast<const char *>(&from->_sifields);
	user_ptr<char> ufields = to.cast<char>() + 12;
	auto put = [&](unsigned long offset, unsigned long len) {
		left |= copy_to_user(ufields + offset, fields + offset, len);
	};
	switch (from->si_code & __SI_MASK) {
	case __SI_KILL:
		put(0, 8);
		break;
	case __SI_TIMER:
		put(0, 12);	/* timer id, overrun, value */
		break;
	case __SI_POLL:
		put(0, 8);
		break;
	case __SI_FAULT:
		put(0, 4);
		if (from->si_signo == SIGBUS && (from->si_code == BUS_MCEERR_AR || from->si_code == BUS_MCEERR_AO))
			put(4, 2);
		if (from->si_signo == SIGSEGV && from->si_code == SEGV_BNDERR)
			put(8, 8);
		break;
	case __SI_CHLD:
		put(0, 20);
		break;
	case __SI_RT:
	case __SI_MESGQ:
		put(0, 12);
		break;
	case __SI_SYS:
		put(0, 12);
		break;
	default:
		put(0, 8);
		break;
	}
	return left ? -EFAULT : 0;
}

/* The alternate-stack record: base, size, flags. */
struct user_stack {
	u32 ss_sp;
	u32 ss_size;
	int ss_flags;
};
static_assert(sizeof(user_stack) == 12);

int do_sigaltstack(user_ptr<void> uss, user_ptr<void> uoss, unsigned long sp)
{
	struct task_struct *tsk = current;
	const user_stack oss = { (u32)tsk->sas_ss_sp, (u32)tsk->sas_ss_size, sas_ss_flags(sp) };

	if (uss.uaddr()) {
		user_stack ss;
		if (copy_from_user(&ss, uss, sizeof(ss)))
			return -EFAULT;
		if (on_sig_stack(sp))
			return -EPERM;
		if (ss.ss_flags != SS_DISABLE && ss.ss_flags != SS_ONSTACK && ss.ss_flags != 0)
			return -EINVAL;
		if (ss.ss_flags == SS_DISABLE) {
			ss.ss_size = 0;
			ss.ss_sp = 0;
		} else if (ss.ss_size < MINSIGSTKSZ) {
			return -ENOMEM;
		}
		tsk->sas_ss_sp = ss.ss_sp;
		tsk->sas_ss_size = ss.ss_size;
	}
	if (uoss.uaddr() && copy_to_user(uoss, &oss, sizeof(oss)))
		return -EFAULT;
	return 0;
}

int __save_altstack(user_ptr<void> uss, unsigned long sp)
{
	const user_stack st = { (u32)current->sas_ss_sp, (u32)current->sas_ss_size, sas_ss_flags(sp) };
	return copy_to_user(uss, &st, sizeof(st)) ? -EFAULT : 0;
}

int restore_altstack(user_ptr<void> uss)
{
	/* Only a fault counts: a frame with a bad record keeps the stack as it is. */
	int err = do_sigaltstack(uss, user_ptr<void>(), task_pt_regs(current)->regs[29]);
	return err == -EFAULT ? err : 0;
}

long do_no_restart_syscall(struct restart_block *)
{
	return -EINTR;
}

/* ---- System calls ---- */

static void prepare_kill_siginfo(int sig, siginfo_t *info, int code)
{
	memset(info, 0, sizeof(*info));
	info->si_signo = sig;
	info->si_errno = 0;
	info->si_code = code;
	info->si_pid = task_tgid_vnr(current);
	info->si_uid = task_uid_munged(current);
}

static int kill_something_info(int sig, struct siginfo *info, int pid)
{
	if (pid > 0) {
		rcu_read_lock();
		int ret = kill_pid_info(sig, info, find_vpid(pid));
		rcu_read_unlock();
		return ret;
	}

	int ret;
	read_lock(&tasklist_lock);
	if (pid != -1) {
		ret = __kill_pgrp_info(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
	} else {
		/* Everyone but process 1 and the caller; permission refusals do not count as errors. */
		int retval = 0, count = 0;
		struct task_struct *p;
		list_for_each_entry(p, &init_task.tasks, tasks) {
			if (task_pid_vnr(p) > 1 && !same_thread_group(p, current)) {
				int err = group_send_sig_info(sig, info, p);
				count++;
				if (err != -EPERM)
					retval = err;
			}
		}
		ret = count ? retval : -ESRCH;
	}
	read_unlock(&tasklist_lock);
	return ret;
}

long sys_kill(int pid, int sig)
{
	siginfo_t info;
	prepare_kill_siginfo(sig, &info, SI_USER);
	return kill_something_info(sig, &info, pid);
}

static int do_send_specific(int tgid, int pid, int sig, struct siginfo *info)
{
	int error = -ESRCH;
	rcu_read_lock();
	struct task_struct *p = find_task_by_vpid(pid);
	if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
		error = check_kill_permission(sig, info, p);
		if (!error && sig) {
			error = do_send_sig_info(sig, info, p, false);
			/* The thread was on its way out: as if it had taken the signal. */
			if (unlikely(error == -ESRCH))
				error = 0;
		}
	}
	rcu_read_unlock();
	return error;
}

static int do_tkill(int tgid, int pid, int sig)
{
	siginfo_t info;
	prepare_kill_siginfo(sig, &info, SI_TKILL);
	return do_send_specific(tgid, pid, sig, &info);
}

long sys_tgkill(int tgid, int pid, int sig)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, sig);
}

long sys_tkill(int pid, int sig)
{
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, sig);
}

/* A user may not pretend that the kernel or kill sent the signal, except to itself. */
static bool forged_code(const siginfo_t *info, int pid)
{
	return (info->si_code >= 0 || info->si_code == SI_TKILL) && task_pid_vnr(current) != pid;
}

long sys_rt_sigqueueinfo(int pid, int sig, unsigned long uinfo)
{
	siginfo_t info;
	if (copy_from_user(&info, user_ptr<siginfo_t>(uinfo), sizeof(info)))
		return -EFAULT;
	if (forged_code(&info, pid))
		return -EPERM;
	info.si_signo = sig;
	return kill_proc_info(sig, &info, pid);
}

long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, unsigned long uinfo)
{
	siginfo_t info;
	if (copy_from_user(&info, user_ptr<siginfo_t>(uinfo), sizeof(info)))
		return -EFAULT;
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	if (forged_code(&info, pid))
		return -EPERM;
	info.si_signo = sig;
	return do_send_specific(tgid, pid, sig, &info);
}

/* The user's sigaction record: flags, handler, mask. */
struct user_sigaction {
	u32 sa_flags;
	u32 sa_handler;
	u32 sa_mask[4];
};
static_assert(sizeof(user_sigaction) == 24);

long sys_rt_sigaction(int sig, unsigned long act, unsigned long oact, unsigned long sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	struct k_sigaction new_ka, old_ka;
	if (act) {
		user_sigaction u;
		if (copy_from_user(&u, user_ptr<user_sigaction>(act), sizeof(u)))
			return -EFAULT;
		new_ka.sa_flags = u.sa_flags;
		new_ka.sa_handler = reinterpret_cast<void (*)(int)>(u.sa_handler);
		for (int i = 0; i < _NSIG_WORDS; i++)
			new_ka.sa_mask.sig[i] = u.sa_mask[i];
	}
	int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		user_sigaction u = { old_ka.sa_flags, (u32) reinterpret_cast<unsigned long>(old_ka.sa_handler), {} };
		for (int i = 0; i < _NSIG_WORDS; i++)
			u.sa_mask[i] = (u32)old_ka.sa_mask.sig[i];
		if (copy_to_user(user_ptr<user_sigaction>(oact), &u, sizeof(u)))
			return -EFAULT;
	}
	return ret;
}

long sys_rt_sigprocmask(int how, unsigned long nset, unsigned long oset, unsigned long sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t old_set = current->blocked;
	if (nset) {
		sigset_t new_set;
		if (copy_from_user(&new_set, user_ptr<sigset_t>(nset), sizeof(new_set)))
			return -EFAULT;
		sigdelsetmask(&new_set, kernel_only_set);
		int error = sigprocmask(how, &new_set, nullptr);
		if (error)
			return error;
	}
	if (oset && copy_to_user(user_ptr<sigset_t>(oset), &old_set, sizeof(old_set)))
		return -EFAULT;
	return 0;
}

long sys_sigprocmask(int how, unsigned long nset, unsigned long oset)
{
	u32 old_set = (u32)current->blocked.sig[0];
	if (nset) {
		u32 new_set;
		if (copy_from_user(&new_set, user_ptr<u32>(nset), sizeof(new_set)))
			return -EFAULT;
		sigset_t new_blocked = current->blocked;
		switch (how) {
		case SIG_BLOCK:
			sigaddsetmask(&new_blocked, new_set);
			break;
		case SIG_UNBLOCK:
			sigdelsetmask(&new_blocked, new_set);
			break;
		case SIG_SETMASK:
			new_blocked.sig[0] = new_set;
			break;
		default:
			return -EINVAL;
		}
		set_current_blocked(&new_blocked);
	}
	if (oset && copy_to_user(user_ptr<u32>(oset), &old_set, sizeof(old_set)))
		return -EFAULT;
	return 0;
}

static void do_sigpending(sigset_t *set)
{
	spin_lock_irq(&current->sighand->siglock);
	sigorsets(set, &current->pending.signal, &current->signal->shared_pending.signal);
	spin_unlock_irq(&current->sighand->siglock);
	/* Only the blocked ones: an unblocked one is as good as delivered. */
	sigandsets(set, &current->blocked, set);
}

long sys_rt_sigpending(unsigned long uset, unsigned long sigsetsize)
{
	if (sigsetsize > sizeof(sigset_t))
		return -EINVAL;
	sigset_t set;
	do_sigpending(&set);
	return copy_to_user(user_ptr<sigset_t>(uset), &set, sigsetsize) ? -EFAULT : 0;
}

long sys_sigpending(unsigned long uset)
{
	return sys_rt_sigpending(uset, sizeof(u32));
}

long sys_sgetmask(void)
{
	return (long)current->blocked.sig[0];
}

long sys_ssetmask(int newmask)
{
	long old = (long)current->blocked.sig[0];
	sigset_t newset;
	siginitset(&newset, (unsigned long)newmask);
	set_current_blocked(&newset);
	return old;
}

static int do_sigtimedwait(const sigset_t *which, siginfo_t *info, const struct timespec *ts)
{
	struct task_struct *tsk = current;
	long timeout = MAX_SCHEDULE_TIMEOUT;
	if (ts) {
		if (ts->tv_sec < 0 || (unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
			return -EINVAL;
		timeout = (long)timespec_to_jiffies(ts);
		/* At least the time asked for: the current tick has partly gone. */
		if (ts->tv_sec || ts->tv_nsec)
			timeout++;
	}

	sigset_t mask = *which;
	sigdelsetmask(&mask, kernel_only_set);
	signotset(&mask);

	spin_lock_irq(&tsk->sighand->siglock);
	int sig = dequeue_signal(tsk, &mask, info);
	if (!sig && timeout) {
		/*
		 * The wanted signals are unblocked for the wait; the old mask is
		 * kept in real_blocked, which also keeps them from being ignored
		 * at send time (sig_ignored).
		 */
		tsk->real_blocked = tsk->blocked;
		sigandsets(&tsk->blocked, &tsk->blocked, &mask);
		recalc_sigpending();
		spin_unlock_irq(&tsk->sighand->siglock);

		timeout = schedule_timeout_interruptible(timeout);
		try_to_freeze();

		spin_lock_irq(&tsk->sighand->siglock);
		__set_task_blocked(tsk, &tsk->real_blocked);
		sigemptyset(&tsk->real_blocked);
		sig = dequeue_signal(tsk, &mask, info);
	}
	spin_unlock_irq(&tsk->sighand->siglock);

	if (sig)
		return sig;
	return timeout ? -EINTR : -EAGAIN;
}

long sys_rt_sigtimedwait(unsigned long uthese, unsigned long uinfo, unsigned long uts, unsigned long sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t these;
	if (copy_from_user(&these, user_ptr<sigset_t>(uthese), sizeof(these)))
		return -EFAULT;
	struct timespec ts;
	if (uts) {
		struct {
			s32 sec, nsec;
		} uts32;
		if (copy_from_user(&uts32, user_ptr<u32>(uts), sizeof(uts32)))
			return -EFAULT;
		ts.tv_sec = uts32.sec;
		ts.tv_nsec = uts32.nsec;
	}
	siginfo_t info;
	int ret = do_sigtimedwait(&these, &info, uts ? &ts : nullptr);
	if (ret > 0 && uinfo && copy_siginfo_to_user(user_ptr<siginfo_t>(uinfo), &info))
		ret = -EFAULT;
	return ret;
}

/* Sleeps until a signal is pending. */
static void sleep_for_signal(void)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(current))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

long sys_rt_sigsuspend(unsigned long unewset, unsigned long sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t newset;
	if (copy_from_user(&newset, user_ptr<sigset_t>(unewset), sizeof(newset)))
		return -EFAULT;
	/* The frame of the handler that ends the wait restores the old mask (or do_signal without one). */
	current->saved_sigmask = current->blocked;
	set_current_blocked(&newset);
	sleep_for_signal();
	set_restore_sigmask();
	return -ERESTARTNOHAND;
}

long sys_pause(void)
{
	sleep_for_signal();
	return -ERESTARTNOHAND;
}

long sys_sigaltstack(unsigned long uss, unsigned long uoss)
{
	return do_sigaltstack(user_ptr<void>(uss), user_ptr<void>(uoss), task_pt_regs(current)->regs[29]);
}

long sys_restart_syscall(void)
{
	struct restart_block *restart = &current->restart_block;
	/* A task that never had a call interrupted has nothing to restart. */
	if (!restart->fn)
		return do_no_restart_syscall(restart);
	return restart->fn(restart);
}

static int __init setup_print_fatal_signals(char *str)
{
	print_fatal_signals = (int)simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("print-fatal-signals=", setup_print_fatal_signals);

void __init signals_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), __alignof__(struct sigqueue),
					    SLAB_PANIC, nullptr);
}

} // extern "C"
