/*
 * Controlling terminals and job control: which session holds a terminal,
 * which of its process groups is in the foreground, the checks that stop
 * background groups from changing or reading it, and what a session
 * leader's terminal does when the leader lets go of it.
 *
 * The process side (signal_struct's leader, tty, tty_old_pgrp) changes
 * under the group's siglock; the terminal side (session, pgrp) under the
 * terminal's ctrl_lock, which nests inside the siglock.
 */
#include <vexor/capability.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fork.h>
#include <vexor/pid.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/tty.h>

#include "tty.h"

namespace {

bool is_ignored(int sig)
{
	return sigismember(&current->blocked, sig) || current->sighand->action[sig - 1].sa_handler == SIG_IGN;
}

/* The walk over a pid's tasks of one link type; tasklist_lock held. */
template <typename F> void for_each_pid_task(struct pid *pid, int type, F f)
{
	if (!pid)
		return;
	struct task_struct *p;
	struct hlist_node *n;
	hlist_for_each_entry_safe(p, n, &pid->tasks[type], pids[type].node)
		f(p);
}

/* Caller holds the siglock of current. */
void __proc_set_tty_locked(struct tty_struct *tty)
{
	unsigned long flags;

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	/* A terminal taken from another session keeps nothing of it. */
	put_pid(tty->session);
	put_pid(tty->pgrp);
	tty->pgrp = get_pid(task_pgrp(current));
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	tty->session = get_pid(task_session(current));
	if (current->signal->tty) {
		pr_debug("tty not NULL!!\n");
		tty_kref_put(current->signal->tty);
	}
	put_pid(current->signal->tty_old_pgrp);
	current->signal->tty = tty_kref_get(tty);
	current->signal->tty_old_pgrp = nullptr;
}

int tiocsctty(struct tty_struct *tty, struct file *file, int arg)
{
	int ret = 0;

	tty_lock(tty);
	read_lock(&tasklist_lock);

	if (current->signal->leader && task_session(current) == tty->session)
		goto unlock;

	if (!current->signal->leader || current->signal->tty) {
		ret = -EPERM;
		goto unlock;
	}

	if (tty->session) {
		/* Only a privileged steal takes a terminal from the session that holds it. */
		if (arg == 1 && capable(CAP_SYS_ADMIN)) {
			session_clear_tty(tty->session);
		} else {
			ret = -EPERM;
			goto unlock;
		}
	}
	spin_lock_irq(&current->sighand->siglock);
	__proc_set_tty(tty);
	spin_unlock_irq(&current->sighand->siglock);
unlock:
	read_unlock(&tasklist_lock);
	tty_unlock(tty);
	return ret;
}

/* The session of a process group: its first member's, else the process's of that number. */
struct pid *session_of_pgrp(struct pid *pgrp)
{
	struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID);

	if (!p)
		p = pid_task(pgrp, PIDTYPE_PID);
	return p ? task_session(p) : nullptr;
}

int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, user_ptr<int> p)
{
	/* A pty master reads its slave's group; anyone else only on its own terminal. */
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	struct pid *pid = tty_get_pgrp(real_tty);
	int nr = pid_vnr(pid);
	put_pid(pid);
	return copy_to_user(p, &nr, sizeof(nr)) ? -EFAULT : 0;
}

int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, user_ptr<int> p)
{
	int pgrp_nr;
	int retval = tty_check_change(real_tty);

	if (retval == -EIO)
		return -ENOTTY;
	if (retval)
		return retval;
	if (!current->signal->tty || current->signal->tty != real_tty || real_tty->session != task_session(current))
		return -ENOTTY;
	if (copy_from_user(&pgrp_nr, p, sizeof(pgrp_nr)))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;

	rcu_read_lock();
	struct pid *pgrp = find_vpid(pgrp_nr);
	retval = -ESRCH;
	if (!pgrp)
		goto out_unlock;
	retval = -EPERM;
	if (session_of_pgrp(pgrp) != task_session(current))
		goto out_unlock;
	retval = 0;
	spin_lock_irq(&real_tty->ctrl_lock);
	put_pid(real_tty->pgrp);
	real_tty->pgrp = get_pid(pgrp);
	spin_unlock_irq(&real_tty->ctrl_lock);
out_unlock:
	rcu_read_unlock();
	return retval;
}

int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, user_ptr<int> p)
{
	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	if (!real_tty->session)
		return -ENOTTY;
	int nr = pid_vnr(real_tty->session);
	return copy_to_user(p, &nr, sizeof(nr)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

int tty_check_change(struct tty_struct *tty)
{
	unsigned long flags;
	struct pid *pgrp, *tty_pgrp;
	int ret = 0;

	if (current->signal->tty != tty)
		return 0;

	rcu_read_lock();
	pgrp = task_pgrp(current);

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	tty_pgrp = tty->pgrp;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);

	if (tty_pgrp && pgrp != tty_pgrp) {
		if (is_ignored(SIGTTOU))
			goto out_rcu;
		if (is_current_pgrp_orphaned()) {
			ret = -EIO;
			goto out_rcu;
		}
		(void)kill_pgrp(pgrp, SIGTTOU, 1);
		rcu_read_unlock();
		set_tsk_thread_flag(current, TIF_SIGPENDING);
		return -ERESTARTSYS;
	}
out_rcu:
	rcu_read_unlock();
	if (!tty_pgrp)
		pr_warn("tty_check_change: tty->pgrp == NULL!\n");
	return ret;
}

struct tty_struct *get_current_tty(void)
{
	unsigned long flags;

	spin_lock_irqsave(&current->sighand->siglock, flags);
	struct tty_struct *tty = tty_kref_get(current->signal->tty);
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	return tty;
}

void __proc_set_tty(struct tty_struct *tty)
{
	__proc_set_tty_locked(tty);
}

void proc_clear_tty(struct task_struct *p)
{
	unsigned long flags;

	spin_lock_irqsave(&p->sighand->siglock, flags);
	struct tty_struct *tty = p->signal->tty;
	p->signal->tty = nullptr;
	spin_unlock_irqrestore(&p->sighand->siglock, flags);
	tty_kref_put(tty);
}

void session_clear_tty(struct pid *session)
{
	for_each_pid_task(session, PIDTYPE_SID, [](struct task_struct *p) { proc_clear_tty(p); });
}

void disassociate_ctty(int on_exit)
{
	if (!current->signal->leader)
		return;

	struct tty_struct *tty = get_current_tty();
	if (tty) {
		if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
			__tty_hangup(tty, 1);
		} else {
			struct pid *tty_pgrp = tty_get_pgrp(tty);
			if (tty_pgrp) {
				(void)kill_pgrp(tty_pgrp, SIGHUP, on_exit);
				if (!on_exit)
					(void)kill_pgrp(tty_pgrp, SIGCONT, on_exit);
				put_pid(tty_pgrp);
			}
		}
		tty_kref_put(tty);
	} else if (on_exit) {
		spin_lock_irq(&current->sighand->siglock);
		struct pid *old_pgrp = current->signal->tty_old_pgrp;
		current->signal->tty_old_pgrp = nullptr;
		spin_unlock_irq(&current->sighand->siglock);
		if (old_pgrp) {
			(void)kill_pgrp(old_pgrp, SIGHUP, on_exit);
			(void)kill_pgrp(old_pgrp, SIGCONT, on_exit);
			put_pid(old_pgrp);
		}
		return;
	}

	spin_lock_irq(&current->sighand->siglock);
	put_pid(current->signal->tty_old_pgrp);
	current->signal->tty_old_pgrp = nullptr;
	tty = tty_kref_get(current->signal->tty);
	if (tty) {
		unsigned long flags;

		spin_lock_irqsave(&tty->ctrl_lock, flags);
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->session = nullptr;
		tty->pgrp = nullptr;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	}
	spin_unlock_irq(&current->sighand->siglock);
	tty_kref_put(tty);

	read_lock(&tasklist_lock);
	session_clear_tty(task_session(current));
	read_unlock(&tasklist_lock);
}

void no_tty(void)
{
	disassociate_ctty(0);
	proc_clear_tty(current);
}

void tty_vhangup_self(void)
{
	struct tty_struct *tty = get_current_tty();

	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
}

long tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
		       unsigned long arg)
{
	user_ptr<int> p(arg);

	switch (cmd) {
	case TIOCNOTTY:
		if (current->signal->tty != tty)
			return -ENOTTY;
		no_tty();
		return 0;
	case TIOCSCTTY:
		return tiocsctty(real_tty, file, (int)arg);
	case TIOCGPGRP:
		return tiocgpgrp(tty, real_tty, p);
	case TIOCSPGRP:
		return tiocspgrp(tty, real_tty, p);
	case TIOCGSID:
		return tiocgsid(tty, real_tty, p);
	}
	return -ENOIOCTLCMD;
}

} // extern "C"
