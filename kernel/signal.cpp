/*
 * The part of the signal layer that creation and exit need: the boot
 * task's handler table and group record, the exiting mark, the parent's
 * notice of a child's death with the "ignore SIGCHLD: reap at once" rule,
 * and ignore_signals for kernel threads.  Queueing, sending and delivery
 * of signals are not here yet: no signal is ever pending, so the notice
 * only wakes the parent's waiters.  Relies on the wait queues and the task
 * list lock of fork.
 */
#include <vexor/signal.h>
#include <vexor/bug.h>
#include <vexor/fork.h>
#include <vexor/sched.h>
#include <vexor/string.h>
#include <vexor/wait.h>

namespace {

void init_sigpending(struct sigpending *p)
{
	INIT_LIST_HEAD(&p->list);
	memset(&p->signal, 0, sizeof(p->signal));
}

} // namespace

extern "C" {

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
};

#pragma clang diagnostic pop

void flush_signals(struct task_struct *t)
{
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	init_sigpending(&t->pending);
	init_sigpending(&t->signal->shared_pending);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

void ignore_signals(struct task_struct *t)
{
	for (struct k_sigaction &ka : t->sighand->action)
		ka.sa_handler = SIG_IGN;
	flush_signals(t);
}

/* Nothing can be pending for the group yet, so there is nothing to hand over. */
void exit_signals(struct task_struct *tsk)
{
	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= PF_EXITING;
	spin_unlock_irq(&tsk->sighand->siglock);
}

void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
	__wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

bool do_notify_parent(struct task_struct *tsk, int sig)
{
	BUG_ON(sig == -1);
	BUG_ON(task_is_stopped_or_traced(tsk));

	/* A parent that exec'd since the fork gets the plain SIGCHLD. */
	if (sig != SIGCHLD && tsk->parent_exec_id != tsk->parent->self_exec_id)
		sig = SIGCHLD;

	bool autoreap = false;
	struct sighand_struct *psig = tsk->parent->sighand;
	unsigned long flags;
	spin_lock_irqsave(&psig->siglock, flags);
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (psig->action[SIGCHLD - 1].sa_handler == SIG_IGN ||
	     (psig->action[SIGCHLD - 1].sa_flags & SA_NOCLDWAIT)))
		autoreap = true;
	/* FIXME: the signal itself is sent once signals can be queued. */
	__wake_up_parent(tsk, tsk->parent);
	spin_unlock_irqrestore(&psig->siglock, flags);
	return autoreap;
}

} // extern "C"
