/*
 * Process tracing: the ptrace system call, attach and detach, the access
 * check that /proc and the futex lists share, the tracer-tracee link and
 * the generic requests.  The processor's requests (registers, watch
 * points) are arch_ptrace's, which hands everything else to
 * ptrace_request.  The stops themselves are signal delivery's
 * (kernel/signal.cpp).
 *
 * Locks: tasklist_lock guards the links and task->ptrace (attach and
 * trace-me write it, the per-request check reads it).  The tracee's
 * siglock guards its moves between stopped, traced and frozen, its exit
 * code while resuming and its job-control word.  Attach holds the tracee's
 * credential-change mutex, as exec does while it computes credentials.
 */
#include <vexor/ptrace.h>
#include <vexor/binfmts.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/gup.h>
#include <vexor/mm.h>
#include <vexor/mutex.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/string.h>
#include <vexor/uidgid.h>
#include <vexor/wait_bit.h>
#include <asm/thread_info.h>

namespace {

constexpr int jobctl_trapping_bit = 21;

bool same_group(const struct task_struct *a, const struct task_struct *b)
{
	return a->signal == b->signal;
}

/*
 * Called with tasklist_lock held for reading.  Makes a traced tracee
 * unkillable for the length of one request: state 8 without the wake-on-
 * kill bit.  A pending SIGKILL always wins: then nothing is frozen.
 */
bool ptrace_freeze_traced(struct task_struct *task)
{
	/* A listening tracee may leave its stop at any time. */
	if (task->jobctl & JOBCTL_LISTENING)
		return false;
	bool ret = false;
	spin_lock_irq(&task->sighand->siglock);
	if ((task->state & __TASK_TRACED) && !sigismember(&task->pending.signal, SIGKILL)) {
		task->state = __TASK_TRACED;
		ret = true;
	}
	spin_unlock_irq(&task->sighand->siglock);
	return ret;
}

void ptrace_unfreeze_traced(struct task_struct *task)
	__no_thread_safety_because("the siglock is held only when __lock_task_sighand found the table")
{
	if (task->state != __TASK_TRACED)
		return;
	WARN_ON(!task->ptrace || task->parent != current);
	unsigned long flags;
	if (__lock_task_sighand(task, &flags)) {
		if (sigismember(&task->pending.signal, SIGKILL))
			wake_up_state(task, __TASK_TRACED);
		else
			task->state = TASK_TRACED;
		spin_unlock_irqrestore(&task->sighand->siglock, flags);
	}
}

/* The caller must trace child, and (unless ignore_state) child must be stopped for it. */
int ptrace_check_attach(struct task_struct *child, bool ignore_state)
{
	int ret = -ESRCH;
	read_lock(&tasklist_lock);
	if (child->ptrace && child->parent == current) {
		WARN_ON(child->state == __TASK_TRACED);
		if (ignore_state || ptrace_freeze_traced(child))
			ret = 0;
	}
	read_unlock(&tasklist_lock);

	if (!ret && !ignore_state) {
		if (!wait_task_inactive(child, __TASK_TRACED)) {
			/* Only a SIGKILL can have thawed it meanwhile. */
			WARN_ON(child->state == __TASK_TRACED);
			ret = -ESRCH;
		}
	}
	return ret;
}

/* Ids match: the caller's real ids equal all three of the target's. */
bool ids_match(const struct cred *cred, const struct cred *tcred)
{
	return uid_eq(cred->uid, tcred->euid) && uid_eq(cred->uid, tcred->suid) && uid_eq(cred->uid, tcred->uid) &&
	       gid_eq(cred->gid, tcred->egid) && gid_eq(cred->gid, tcred->sgid) && gid_eq(cred->gid, tcred->gid);
}

bool has_trace_cap(struct user_namespace *ns, unsigned int mode)
{
	return (mode & PTRACE_MODE_NOAUDIT) ? has_ns_capability_noaudit(current, ns, CAP_SYS_PTRACE)
					     : ns_capable(ns, CAP_SYS_PTRACE);
}

/*
 * Decides for a traced zombie that lost its tracer whether it is dead now.
 * Called with tasklist_lock held for writing.
 */
bool __ptrace_detach(struct task_struct *tracer, struct task_struct *p)
{
	__ptrace_unlink(p);
	if (p->exit_state != EXIT_ZOMBIE)
		return false;

	bool dead = !thread_group_leader(p);
	if (!dead && thread_group_empty(p)) {
		if (!same_group(p->real_parent, tracer)) {
			dead = do_notify_parent(p, p->exit_signal);
		} else {
			/* The tracer's group is the parent's: its own SIGCHLD setting decides. */
			struct sighand_struct *sh = tracer->sighand;
			if (sh->action[SIGCHLD - 1].sa_handler == SIG_IGN ||
			    (sh->action[SIGCHLD - 1].sa_flags & SA_NOCLDWAIT)) {
				__wake_up_parent(p, tracer);
				dead = true;
			}
		}
	}
	if (dead)
		p->exit_state = EXIT_DEAD;
	return dead;
}

int ptrace_traceme()
{
	int ret = -EPERM;
	write_lock_irq(&tasklist_lock);
	if (!current->ptrace) {
		ret = cap_ptrace_traceme(current->parent);
		/* A parent on its way out would never collect the stops. */
		if (!ret && !(current->real_parent->flags & PF_EXITING)) {
			current->ptrace = PT_PTRACED;
			__ptrace_link(current, current->real_parent);
		}
	}
	write_unlock_irq(&tasklist_lock);
	return ret;
}

int ptrace_attach(struct task_struct *task, long request, unsigned long addr, unsigned long flags)
{
	bool seize = request == PTRACE_SEIZE;
	int retval;

	if (seize) {
		if (addr != 0 || (flags & ~(unsigned long)PTRACE_O_MASK))
			return -EIO;
		flags = PT_PTRACED | PT_SEIZED | (flags << PT_OPT_FLAG_SHIFT);
	} else {
		flags = PT_PTRACED;
	}

	if (unlikely(task->flags & PF_KTHREAD))
		return -EPERM;
	if (same_group(task, current))
		return -EPERM;

	/* Exec computes new credentials under this mutex: the check below sees either set whole. */
	if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;

	task_lock(task);
	retval = __ptrace_may_access(task, PTRACE_MODE_ATTACH);
	task_unlock(task);
	if (retval)
		goto unlock_creds;

	write_lock_irq(&tasklist_lock);
	retval = -EPERM;
	if (unlikely(task->exit_state))
		goto unlock_tasklist;
	if (task->ptrace)
		goto unlock_tasklist;

	rcu_read_lock();
	if (ns_capable(rcu_dereference(task->real_cred)->user_ns, CAP_SYS_PTRACE))
		flags |= PT_PTRACE_CAP;
	rcu_read_unlock();
	task->ptrace = (unsigned int)flags;
	__ptrace_link(task, current);

	/* A seizing tracer stops nothing. */
	if (!seize)
		(void)send_sig_info(SIGSTOP, SEND_SIG_FORCED, task);

	spin_lock(&task->sighand->siglock);
	/*
	 * A task already in group stop is moved to the traced stop, so that
	 * the tracer's first wait sees it traced; the tracer waits below for
	 * the trapping bit, which the tracee clears on the way.
	 */
	if ((task->state & __TASK_STOPPED) && task_set_jobctl_pending(task, JOBCTL_TRAP_STOP | JOBCTL_TRAPPING))
		signal_wake_up_state(task, __TASK_STOPPED);
	spin_unlock(&task->sighand->siglock);

	retval = 0;
unlock_tasklist:
	write_unlock_irq(&tasklist_lock);
unlock_creds:
	mutex_unlock(&task->signal->cred_guard_mutex);
	if (!retval)
		(void)out_of_line_wait_on_bit(&task->jobctl, jobctl_trapping_bit, bit_wait, TASK_UNINTERRUPTIBLE);
	return retval;
}

int ptrace_detach(struct task_struct *child, unsigned int data)
{
	if (!valid_signal((int)data))
		return -EIO;

	ptrace_disable(child);
	clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);

	write_lock_irq(&tasklist_lock);
	WARN_ON(!child->ptrace || child->exit_state);
	/* The signal it resumes with. */
	child->exit_code = (int)data;
	bool dead = __ptrace_detach(current, child);
	write_unlock_irq(&tasklist_lock);

	if (unlikely(dead))
		release_task(child);
	return 0;
}

int ptrace_setoptions(struct task_struct *child, unsigned long data)
{
	if (data & ~(unsigned long)PTRACE_O_MASK)
		return -EINVAL;
	unsigned int flags = child->ptrace;
	flags &= ~(PT_TRACE_MASK | PT_EXITKILL);
	flags |= (unsigned int)(data << PT_OPT_FLAG_SHIFT);
	child->ptrace = flags;
	return 0;
}

int ptrace_getsiginfo(struct task_struct *child, siginfo_t *info)
	__no_thread_safety_because("the siglock is held only when __lock_task_sighand found the table")
{
	unsigned long flags;
	int error = -ESRCH;
	if (__lock_task_sighand(child, &flags)) {
		error = -EINVAL;
		if (likely(child->last_siginfo != nullptr)) {
			memcpy(info, child->last_siginfo, sizeof(*info));
			error = 0;
		}
		spin_unlock_irqrestore(&child->sighand->siglock, flags);
	}
	return error;
}

int ptrace_setsiginfo(struct task_struct *child, const siginfo_t *info)
	__no_thread_safety_because("the siglock is held only when __lock_task_sighand found the table")
{
	unsigned long flags;
	int error = -ESRCH;
	if (__lock_task_sighand(child, &flags)) {
		error = -EINVAL;
		if (likely(child->last_siginfo != nullptr)) {
			memcpy(child->last_siginfo, info, sizeof(*info));
			error = 0;
		}
		spin_unlock_irqrestore(&child->sighand->siglock, flags);
	}
	return error;
}

int ptrace_peek_siginfo(struct task_struct *child, unsigned long addr, unsigned long data)
{
	struct ptrace_peeksiginfo_args arg;
	if (copy_from_user(&arg, user_ptr<struct ptrace_peeksiginfo_args>(addr), sizeof(arg)))
		return -EFAULT;
	if (arg.flags & ~PTRACE_PEEKSIGINFO_SHARED)
		return -EINVAL;
	if (arg.nr < 0)
		return -EINVAL;

	struct sigpending *pending =
		(arg.flags & PTRACE_PEEKSIGINFO_SHARED) ? &child->signal->shared_pending : &child->pending;
	int i, ret = 0;
	for (i = 0; i < arg.nr;) {
		siginfo_t info;
		s32 off = (s32)(u32)arg.off + i;
		bool found = false;

		spin_lock_irq(&child->sighand->siglock);
		struct sigqueue *q;
		list_for_each_entry(q, &pending->list, list) {
			if (!off--) {
				found = true;
				if (q->info.si_code < 0)
					memcpy(&info, &q->info, sizeof(info));
				else
					memcpy(&info, &q->info, 32);
				break;
			}
		}
		spin_unlock_irq(&child->sighand->siglock);
		if (!found)
			break;

		user_ptr<siginfo_t> usi(data + sizeof(siginfo_t) * (unsigned long)i);
		if (copy_siginfo_to_user(usi, &info)) {
			ret = -EFAULT;
			break;
		}
		/* The raw code, as it was queued: the user copy shows it in the user's form. */
		int code = info.si_code;
		if (copy_to_user(usi.cast<char>() + offsetof(siginfo_t, si_code), &code, sizeof(code))) {
			ret = -EFAULT;
			break;
		}
		i++;
		if (signal_pending(current))
			break;
		cond_resched();
	}
	if (i > 0)
		return i;
	return ret;
}

int ptrace_resume(struct task_struct *child, long request, unsigned long data)
	__no_thread_safety_because("the siglock is taken only when another thread could race")
{
	if (!valid_signal((int)data))
		return -EIO;

	if (request == PTRACE_SYSCALL)
		set_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
	else
		clear_tsk_thread_flag(child, TIF_SYSCALL_TRACE);
	/* No hardware single step on this processor. */
	if (request == PTRACE_SINGLESTEP)
		return -EIO;

	/*
	 * With other threads in the caller's group, one of them may be
	 * resuming the same tracee: the exit code is stored under its
	 * siglock then.
	 */
	bool need_siglock = data && !thread_group_empty(current);
	if (need_siglock)
		spin_lock_irq(&child->sighand->siglock);
	child->exit_code = (int)data;
	wake_up_state(child, __TASK_TRACED);
	if (need_siglock)
		spin_unlock_irq(&child->sighand->siglock);
	return 0;
}

int ptrace_regset(struct task_struct *task, long req, unsigned int type, unsigned long data)
{
	struct {
		u32 base;
		u32 len;
	} iov;
	if (copy_from_user(&iov, user_ptr<char>(data), sizeof(iov)))
		return -EFAULT;

	const struct user_regset_view *view = task_user_regset_view(task);
	const struct user_regset *regset = nullptr;
	for (unsigned int i = 0; i < view->n; i++) {
		if (view->regsets[i].core_note_type == type) {
			regset = &view->regsets[i];
			break;
		}
	}
	if (!regset || (iov.len % regset->size) != 0)
		return -EINVAL;

	unsigned int size = regset->n * regset->size;
	unsigned int len = iov.len < size ? iov.len : size;
	if (req == PTRACE_GETREGSET ? !regset->get : !regset->set)
		return -EOPNOTSUPP;
	if (!access_ok(user_ptr<char>(iov.base), len))
		return -EFAULT;

	int ret;
	if (req == PTRACE_GETREGSET)
		ret = regset->get(task, regset, 0, len, nullptr, user_ptr<void>(iov.base));
	else
		ret = regset->set(task, regset, 0, len, nullptr, user_ptr<const void>(iov.base));
	if (!ret) {
		iov.len = len;
		if (copy_to_user(user_ptr<char>(data + offsetof(decltype(iov), len)), &iov.len, sizeof(iov.len)))
			ret = -EFAULT;
	}
	return ret;
}

} // namespace

extern "C" {

int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	/* Threads of one process may always look at each other. */
	if (same_group(task, current))
		return 0;

	rcu_read_lock();
	const struct cred *cred = current_cred();
	const struct cred *tcred = rcu_dereference(task->real_cred);
	if (!ids_match(cred, tcred) && !has_trace_cap(tcred->user_ns, mode)) {
		rcu_read_unlock();
		return -EPERM;
	}
	struct user_namespace *ns = tcred->user_ns;
	rcu_read_unlock();

	/* A space that is not dumpable by its owner, and a kernel thread's (none), need the capability. */
	smp_rmb();
	bool dumpable = task->mm && get_dumpable(task->mm) == 1;
	if (!dumpable && !has_trace_cap(ns, mode))
		return -EPERM;

	return cap_ptrace_access_check(task, mode);
}

bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	task_lock(task);
	int err = __ptrace_may_access(task, mode);
	task_unlock(task);
	return !err;
}

void __ptrace_link(struct task_struct *child, struct task_struct *new_parent)
{
	BUG_ON(!list_empty(&child->ptrace_entry));
	list_add(&child->ptrace_entry, &new_parent->ptraced);
	child->parent = new_parent;
}

void __ptrace_unlink(struct task_struct *child)
{
	BUG_ON(!child->ptrace);

	child->ptrace = 0;
	child->parent = child->real_parent;
	list_del_init(&child->ptrace_entry);

	spin_lock(&child->sighand->siglock);
	/* Traps asked for by the tracer die with the link; a trapping attach is done with. */
	task_clear_jobctl_pending(child, JOBCTL_TRAP_MASK);
	task_clear_jobctl_trapping(child);

	/* A group stop that this tracee sat out in its traced stop is taken up again. */
	if (!(child->flags & PF_EXITING) &&
	    (child->signal->flags & SIGNAL_STOP_STOPPED || child->signal->group_stop_count)) {
		child->jobctl |= JOBCTL_STOP_PENDING;
		if (!(child->jobctl & JOBCTL_STOP_SIGMASK))
			child->jobctl |= SIGSTOP;
	}

	/* It re-enters the group stop, or leaves its traced stop. */
	if (child->jobctl & JOBCTL_STOP_PENDING || (child->state & __TASK_TRACED))
		signal_wake_up_state(child, __TASK_TRACED);
	spin_unlock(&child->sighand->siglock);
}

void exit_ptrace(struct task_struct *tracer, struct list_head *dead)
{
	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
		if (unlikely(p->ptrace & PT_EXITKILL))
			(void)send_sig_info(SIGKILL, SEND_SIG_FORCED, p);
		if (__ptrace_detach(tracer, p))
			list_add(&p->ptrace_entry, dead);
	}
}

int ptrace_readdata(struct task_struct *tsk, unsigned long src, user_ptr<char> dst, int len)
{
	int copied = 0;
	while (len > 0) {
		char buf[128];
		int want = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		int got = access_process_vm(tsk, src, buf, want, 0);
		if (!got)
			return copied ? copied : -EIO;
		if (copy_to_user(dst, buf, (unsigned long)got))
			return -EFAULT;
		copied += got;
		src += (unsigned long)got;
		dst = dst + (unsigned long)got;
		len -= got;
	}
	return copied;
}

int ptrace_writedata(struct task_struct *tsk, user_ptr<const char> src, unsigned long dst, int len)
{
	int copied = 0;
	while (len > 0) {
		char buf[128];
		int want = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		if (copy_from_user(buf, src, (unsigned long)want))
			return -EFAULT;
		int done = access_process_vm(tsk, dst, buf, want, 1);
		if (!done)
			return copied ? copied : -EIO;
		copied += done;
		src = src + (unsigned long)done;
		dst += (unsigned long)done;
		len -= done;
	}
	return copied;
}

int generic_ptrace_peekdata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	u32 tmp;
	int copied = access_process_vm(tsk, addr, &tmp, sizeof(tmp), 0);
	if (copied != sizeof(tmp))
		return -EIO;
	return copy_to_user(user_ptr<u32>(data), &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int generic_ptrace_pokedata(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	u32 tmp = (u32)data;
	int copied = access_process_vm(tsk, addr, &tmp, sizeof(tmp), 1);
	return copied == sizeof(tmp) ? 0 : -EIO;
}

int ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
	__no_thread_safety_because("the siglock is held only when __lock_task_sighand found the table")
{
	bool seized = child->ptrace & PT_SEIZED;
	int ret = -EIO;
	siginfo_t siginfo;
	unsigned long flags;

	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA:
		return generic_ptrace_peekdata(child, addr, data);
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		return generic_ptrace_pokedata(child, addr, data);

	case PTRACE_OLDSETOPTIONS:
	case PTRACE_SETOPTIONS:
		ret = ptrace_setoptions(child, data);
		break;
	case PTRACE_GETEVENTMSG: {
		u32 msg = (u32)child->ptrace_message;
		ret = copy_to_user(user_ptr<u32>(data), &msg, sizeof(msg)) ? -EFAULT : 0;
		break;
	}

	case PTRACE_PEEKSIGINFO:
		ret = ptrace_peek_siginfo(child, addr, data);
		break;
	case PTRACE_GETSIGINFO:
		ret = ptrace_getsiginfo(child, &siginfo);
		if (!ret)
			ret = copy_siginfo_to_user(user_ptr<siginfo_t>(data), &siginfo);
		break;
	case PTRACE_SETSIGINFO:
		if (copy_from_user(&siginfo, user_ptr<siginfo_t>(data), sizeof(siginfo)))
			ret = -EFAULT;
		else
			ret = ptrace_setsiginfo(child, &siginfo);
		break;

	case PTRACE_GETSIGMASK:
		if (addr != sizeof(sigset_t))
			return -EINVAL;
		ret = copy_to_user(user_ptr<sigset_t>(data), &child->blocked, sizeof(sigset_t)) ? -EFAULT : 0;
		break;
	case PTRACE_SETSIGMASK: {
		if (addr != sizeof(sigset_t))
			return -EINVAL;
		sigset_t new_set;
		if (copy_from_user(&new_set, user_ptr<sigset_t>(data), sizeof(sigset_t)))
			return -EFAULT;
		sigdelset(&new_set, SIGKILL);
		sigdelset(&new_set, SIGSTOP);
		/* The tracee is frozen in its traced stop: no one else changes its mask meanwhile. */
		spin_lock_irq(&child->sighand->siglock);
		child->blocked = new_set;
		spin_unlock_irq(&child->sighand->siglock);
		ret = 0;
		break;
	}

	case PTRACE_INTERRUPT:
		if (unlikely(!seized || !__lock_task_sighand(child, &flags)))
			break;
		/* Once set, the trap stop is taken; a listening tracee leaves its stop for it. */
		if (likely(task_set_jobctl_pending(child, JOBCTL_TRAP_STOP)))
			signal_wake_up_state(child, (child->jobctl & JOBCTL_LISTENING) ? __TASK_TRACED : 0);
		spin_unlock_irqrestore(&child->sighand->siglock, flags);
		ret = 0;
		break;

	case PTRACE_LISTEN:
		if (unlikely(!seized || !__lock_task_sighand(child, &flags)))
			break;
		{
			const siginfo_t *si = child->last_siginfo;
			if (likely(si && (si->si_code >> 8) == PTRACE_EVENT_STOP)) {
				child->jobctl |= JOBCTL_LISTENING;
				/* A notification that came meanwhile is reported at once. */
				if (child->jobctl & JOBCTL_TRAP_NOTIFY)
					signal_wake_up_state(child, __TASK_TRACED);
				ret = 0;
			}
		}
		spin_unlock_irqrestore(&child->sighand->siglock, flags);
		break;

	case PTRACE_DETACH:
		ret = ptrace_detach(child, (unsigned int)data);
		break;

	case PTRACE_SINGLESTEP:
	case PTRACE_SYSCALL:
	case PTRACE_CONT:
		return ptrace_resume(child, request, data);

	case PTRACE_KILL:
		if (child->exit_state)
			return 0;
		return ptrace_resume(child, request, SIGKILL);

	case PTRACE_GETREGSET:
	case PTRACE_SETREGSET:
		ret = ptrace_regset(child, request, (unsigned int)addr, data);
		break;

	default:
		break;
	}
	return ret;
}

long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
	if (request == PTRACE_TRACEME)
		return ptrace_traceme();

	rcu_read_lock();
	struct task_struct *child = find_task_by_vpid((int)pid);
	if (child)
		get_task_struct(child);
	rcu_read_unlock();
	if (!child)
		return -ESRCH;

	long ret;
	if (request == PTRACE_ATTACH || request == PTRACE_SEIZE) {
		ret = ptrace_attach(child, request, addr, data);
		goto out_put;
	}

	ret = ptrace_check_attach(child, request == PTRACE_KILL || request == PTRACE_INTERRUPT);
	if (ret < 0)
		goto out_put;

	ret = arch_ptrace(child, request, addr, data);
	if (ret || request != PTRACE_DETACH)
		ptrace_unfreeze_traced(child);

out_put:
	put_task_struct(child);
	return ret;
}

} // extern "C"
