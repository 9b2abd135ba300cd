/*
 * The status files of a process: stat, status and statm.
 */
#include <vexor/capability.h>
#include <vexor/cputime.h>
#include <vexor/cred.h>
#include <vexor/fdtable.h>
#include <vexor/fork.h>
#include <vexor/jiffies.h>
#include <vexor/mm.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/seq_file.h>
#include <vexor/signal.h>
#include <vexor/string.h>
#include <vexor/string_helpers.h>
#include <vexor/tty.h>
#include <vexor/uidgid.h>
#include <uapi/resource.h>
#include <asm/processor.h>

#include "internal.h"

namespace {

/* Drops the siglock that __lock_task_sighand took. */
__no_thread_safety_because("the siglock is held when __lock_task_sighand returns the table")
void unlock_sighand(struct task_struct *t, unsigned long flags) { spin_unlock_irqrestore(&t->sighand->siglock, flags); }

bool pid_alive_task(const struct task_struct *p) { return p->pids[PIDTYPE_PID].pid != nullptr; }

int task_thread_cpu(const struct task_struct *p) { return task_thread_info(const_cast<struct task_struct *>(p))->cpu; }

constexpr const char *task_state_array[] = {
	"R (running)", "S (sleeping)", "D (disk sleep)", "T (stopped)", "t (tracing stop)", "X (dead)", "Z (zombie)",
};

const char *get_task_state(struct task_struct *tsk)
{
	unsigned int state = ((unsigned int)tsk->state | (unsigned int)tsk->exit_state) & 0x3F;
	/* A parked kernel thread counts as sleeping. */
	if (tsk->state == 0x200)
		state = 1;
	unsigned int idx = state ? 32 - __builtin_clz(state) : 0;
	if (idx >= ARRAY_SIZE(task_state_array))
		idx = ARRAY_SIZE(task_state_array) - 1;
	return task_state_array[idx];
}

void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set)
{
	seq_puts(m, header);
	for (int i = _NSIG; i > 0; i -= 4) {
		int x = 0;
		/* Digit for signals i - 3 to i, the lowest in bit 0. */
		if (sigismember(set, i - 3))
			x |= 1;
		if (sigismember(set, i - 2))
			x |= 2;
		if (sigismember(set, i - 1))
			x |= 4;
		if (sigismember(set, i))
			x |= 8;
		seq_printf(m, "%x", x);
	}
	seq_putc(m, '\n');
}

void render_cap_t(struct seq_file *m, const char *header, const kernel_cap_t *a)
{
	seq_puts(m, header);
	seq_printf(m, "%08x%08x\n", a->cap[1], a->cap[0]);
}

void collect_sigign_sigcatch(struct task_struct *p, sigset_t *ign, sigset_t *catch_)
{
	struct k_sigaction *k = p->sighand->action;
	for (int i = 1; i <= _NSIG; ++i, ++k) {
		if (k->sa_handler == SIG_IGN)
			sigaddset(ign, i);
		else if (k->sa_handler != SIG_DFL)
			sigaddset(catch_, i);
	}
}

void task_name(struct seq_file *m, struct task_struct *p)
{
	char tcomm[TASK_COMM_LEN];
	task_lock(p);
	memcpy(tcomm, p->comm, sizeof(tcomm));
	task_unlock(p);
	tcomm[TASK_COMM_LEN - 1] = 0;
	char out[4 * TASK_COMM_LEN];
	seq_puts(m, "Name:\t");
	int n = string_escape_mem(tcomm, strlen(tcomm), out, sizeof(out), ESC_SPACE | ESC_SPECIAL, "\n\\");
	if (n > (int)sizeof(out))
		n = sizeof(out);
	seq_write(m, out, n);
	seq_putc(m, '\n');
}

void task_state(struct seq_file *m, pid_namespace *ns, struct pid *pid, struct task_struct *p)
{
	rcu_read_lock();
	const struct cred *cred = p->cred;
	pid_t ppid = pid_alive_task(p) ? task_tgid_nr_ns(p->real_parent, ns) : 0;
	pid_t tpid = 0;
	if (p->ptrace && pid_alive_task(p))
		tpid = task_tgid_nr_ns(p->parent, ns);
	task_lock(p);
	int max_fds = 0;
	if (p->files)
		max_fds = (int)files_fdtable(p->files)->max_fds;
	task_unlock(p);
	seq_printf(m,
		   "State:\t%s\nTgid:\t%d\nNgid:\t%d\nPid:\t%d\nPPid:\t%d\nTracerPid:\t%d\nUid:\t%d\t%d\t%d\t%d\n"
		   "Gid:\t%d\t%d\t%d\t%d\nFDSize:\t%d\nGroups:\t",
		   get_task_state(p), task_tgid_nr_ns(p, ns), 0, pid_nr_ns(pid, ns), ppid, tpid, (int)cred->uid,
		   (int)cred->euid, (int)cred->suid, (int)cred->fsuid, (int)cred->gid, (int)cred->egid,
		   (int)cred->sgid, (int)cred->fsgid, max_fds);
	struct group_info *group_info = cred->group_info;
	for (int g = 0; group_info && g < group_info->ngroups; g++)
		seq_printf(m, "%d ", (int)GROUP_AT(group_info, g));
	rcu_read_unlock();
	seq_putc(m, '\n');
}

void task_sig(struct seq_file *m, struct task_struct *p)
{
	sigset_t pending, shpending, blocked, ignored, caught;
	int num_threads = 0;
	unsigned long qsize = 0, qlim = 0;
	unsigned long flags;
	sigemptyset(&pending);
	sigemptyset(&shpending);
	sigemptyset(&blocked);
	sigemptyset(&ignored);
	sigemptyset(&caught);
	if (__lock_task_sighand(p, &flags)) {
		pending = p->pending.signal;
		shpending = p->signal->shared_pending.signal;
		blocked = p->blocked;
		collect_sigign_sigcatch(p, &ignored, &caught);
		num_threads = get_nr_threads(p);
		qsize = (unsigned long)atomic_read(&p->real_cred->user->sigpending);
		qlim = task_rlimit(p, RLIMIT_SIGPENDING);
		unlock_sighand(p, flags);
	}
	seq_printf(m, "Threads:\t%d\n", num_threads);
	seq_printf(m, "SigQ:\t%lu/%lu\n", qsize, qlim);
	render_sigset_t(m, "SigPnd:\t", &pending);
	render_sigset_t(m, "ShdPnd:\t", &shpending);
	render_sigset_t(m, "SigBlk:\t", &blocked);
	render_sigset_t(m, "SigIgn:\t", &ignored);
	render_sigset_t(m, "SigCgt:\t", &caught);
}

void task_cap(struct seq_file *m, struct task_struct *p)
{
	const struct cred *cred = get_task_cred(p);
	kernel_cap_t inh = cred->cap_inheritable, prm = cred->cap_permitted, eff = cred->cap_effective,
		     bnd = cred->cap_bset;
	put_cred(cred);
	render_cap_t(m, "CapInh:\t", &inh);
	render_cap_t(m, "CapPrm:\t", &prm);
	render_cap_t(m, "CapEff:\t", &eff);
	render_cap_t(m, "CapBnd:\t", &bnd);
}

int do_task_stat(struct seq_file *m, pid_namespace *ns, struct pid *pid, struct task_struct *task, int whole)
{
	unsigned long vsize = 0, eip = 0, esp = 0, wchan = 0;
	int priority, nice, tty_pgrp = -1, tty_nr = 0;
	sigset_t sigign, sigcatch;
	char state = *get_task_state(task);
	pid_t ppid = 0, pgid = -1, sid = -1;
	int num_threads = 0;
	int permitted = ptrace_may_access(task, PROC_MODE_READ | PROC_MODE_NOAUDIT);
	struct mm_struct *mm;
	unsigned long long start_time;
	unsigned long cmin_flt = 0, cmaj_flt = 0, min_flt = 0, maj_flt = 0;
	unsigned long cutime = 0, cstime = 0, utime = 0, stime = 0, gtime = 0, cgtime = 0;
	unsigned long rsslim = 0;
	char tcomm[TASK_COMM_LEN];
	unsigned long flags;

	task_lock(task);
	memcpy(tcomm, task->comm, sizeof(tcomm));
	task_unlock(task);
	tcomm[TASK_COMM_LEN - 1] = 0;

	mm = get_task_mm(task);
	if (mm) {
		vsize = task_vsize(mm);
		if (permitted) {
			eip = KSTK_EIP(task);
			esp = KSTK_ESP(task);
		}
	}

	sigemptyset(&sigign);
	sigemptyset(&sigcatch);

	if (__lock_task_sighand(task, &flags)) {
		struct signal_struct *sig = task->signal;
		if (sig->tty) {
			struct pid *pgrp = tty_get_pgrp(sig->tty);
			tty_pgrp = pid_nr_ns(pgrp, ns);
			put_pid(pgrp);
			dev_t dev = tty_devnum(sig->tty);
			unsigned int maj = dev >> 20, min = dev & 0xFFFFF;
			tty_nr = (int)((min & 0xFF) | (maj << 8) | ((min & ~0xFFu) << 12));
		}
		num_threads = get_nr_threads(task);
		collect_sigign_sigcatch(task, &sigign, &sigcatch);
		cmin_flt = sig->cmin_flt;
		cmaj_flt = sig->cmaj_flt;
		cutime = sig->cutime;
		cstime = sig->cstime;
		cgtime = sig->cgtime;
		rsslim = __atomic_load_n(&sig->rlim[RLIMIT_RSS].rlim_cur, __ATOMIC_RELAXED);
		if (whole) {
			struct task_struct *t = task;
			do {
				min_flt += t->min_flt;
				maj_flt += t->maj_flt;
				gtime += t->gtime;
				t = next_thread(t);
			} while (t != task);
			min_flt += sig->min_flt;
			maj_flt += sig->maj_flt;
			thread_group_cputime_adjusted(task, &utime, &stime);
			gtime += sig->gtime;
		}
		sid = pid_nr_ns(task_session(task), ns);
		ppid = task_tgid_nr_ns(task->real_parent, ns);
		pgid = pid_nr_ns(task_pgrp(task), ns);
		unlock_sighand(task, flags);
	}

	if (permitted && (!whole || num_threads < 2))
		wchan = get_wchan(task);
	if (!whole) {
		min_flt = task->min_flt;
		maj_flt = task->maj_flt;
		task_cputime_adjusted(task, &utime, &stime);
		gtime = task->gtime;
	}

	priority = task_prio(task);
	nice = task->static_prio - 120;
	start_time = nsec_to_clock_t(task->real_start_time);

	seq_printf(m, "%d (%s) %c", pid_nr_ns(pid, ns), tcomm, state);
	seq_put_decimal_ll(m, ' ', ppid);
	seq_put_decimal_ll(m, ' ', pgid);
	seq_put_decimal_ll(m, ' ', sid);
	seq_put_decimal_ll(m, ' ', tty_nr);
	seq_put_decimal_ll(m, ' ', tty_pgrp);
	seq_put_decimal_ull(m, ' ', task->flags);
	seq_put_decimal_ull(m, ' ', min_flt);
	seq_put_decimal_ull(m, ' ', cmin_flt);
	seq_put_decimal_ull(m, ' ', maj_flt);
	seq_put_decimal_ull(m, ' ', cmaj_flt);
	seq_put_decimal_ull(m, ' ', (unsigned long)jiffies_to_clock_t(utime));
	seq_put_decimal_ull(m, ' ', (unsigned long)jiffies_to_clock_t(stime));
	seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cutime));
	seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cstime));
	seq_put_decimal_ll(m, ' ', priority);
	seq_put_decimal_ll(m, ' ', nice);
	seq_put_decimal_ll(m, ' ', num_threads);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', start_time);
	seq_put_decimal_ull(m, ' ', vsize);
	seq_put_decimal_ull(m, ' ', mm ? get_mm_rss(mm) : 0);
	seq_put_decimal_ull(m, ' ', rsslim);
	seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->start_code : 1) : 0);
	seq_put_decimal_ull(m, ' ', mm ? (permitted ? mm->end_code : 1) : 0);
	seq_put_decimal_ull(m, ' ', (permitted && mm) ? mm->start_stack : 0);
	seq_put_decimal_ull(m, ' ', esp);
	seq_put_decimal_ull(m, ' ', eip);
	/* The real-time signals are not shown: first word only. */
	seq_put_decimal_ull(m, ' ', task->pending.signal.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, ' ', task->blocked.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, ' ', sigign.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, ' ', sigcatch.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, ' ', (permitted && (!whole || num_threads < 2)) ? wchan : 4294967295UL);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ll(m, ' ', task->exit_signal);
	seq_put_decimal_ll(m, ' ', task_thread_cpu(task));
	seq_put_decimal_ull(m, ' ', task->rt_priority);
	seq_put_decimal_ull(m, ' ', task->policy);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', (unsigned long)jiffies_to_clock_t(gtime));
	seq_put_decimal_ll(m, ' ', jiffies_to_clock_t(cgtime));
	if (mm && permitted) {
		seq_put_decimal_ull(m, ' ', mm->start_data);
		seq_put_decimal_ull(m, ' ', mm->end_data);
		seq_put_decimal_ull(m, ' ', mm->start_brk);
		seq_put_decimal_ull(m, ' ', mm->arg_start);
		seq_put_decimal_ull(m, ' ', mm->arg_end);
		seq_put_decimal_ull(m, ' ', mm->env_start);
		seq_put_decimal_ull(m, ' ', mm->env_end);
	} else {
		seq_puts(m, " 0 0 0 0 0 0 0");
	}
	seq_put_decimal_ll(m, ' ', permitted ? task->exit_code : 0);
	seq_putc(m, '\n');
	if (mm)
		mmput(mm);
	return 0;
}

} // namespace

extern "C" {

unsigned long task_vsize(struct mm_struct *mm) { return PAGE_SIZE * mm->total_vm; }

unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text, unsigned long *data,
			 unsigned long *resident)
{
	*shared = get_mm_counter(mm, MM_FILEPAGES);
	*text = (((mm->end_code + PAGE_SIZE - 1) & PAGE_MASK) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
	*data = mm->total_vm - mm->shared_vm;
	*resident = *shared + get_mm_counter(mm, MM_ANONPAGES);
	return mm->total_vm;
}

void task_mem(struct seq_file *m, struct mm_struct *mm)
{
	unsigned long hiwater_vm = mm->hiwater_vm, total_vm = mm->total_vm;
	if (hiwater_vm < total_vm)
		hiwater_vm = total_vm;
	unsigned long total_rss = get_mm_rss(mm);
	unsigned long hiwater_rss = mm->hiwater_rss;
	if (hiwater_rss < total_rss)
		hiwater_rss = total_rss;
	unsigned long data = mm->total_vm - mm->shared_vm - mm->stack_vm;
	unsigned long text = (((mm->end_code + PAGE_SIZE - 1) & PAGE_MASK) - (mm->start_code & PAGE_MASK)) >> 10;
	unsigned long lib = (mm->exec_vm << (PAGE_SHIFT - 10)) - text;
	unsigned long swap = get_mm_counter(mm, MM_SWAPENTS);
	unsigned long ptes = (unsigned long)atomic_read(&mm->nr_ptes) * PAGE_SIZE;
	seq_printf(m,
		   "VmPeak:\t%8lu kB\nVmSize:\t%8lu kB\nVmLck:\t%8lu kB\nVmPin:\t%8lu kB\nVmHWM:\t%8lu kB\n"
		   "VmRSS:\t%8lu kB\nVmData:\t%8lu kB\nVmStk:\t%8lu kB\nVmExe:\t%8lu kB\nVmLib:\t%8lu kB\n"
		   "VmPTE:\t%8lu kB\nVmPMD:\t%8lu kB\nVmSwap:\t%8lu kB\n",
		   hiwater_vm << (PAGE_SHIFT - 10), total_vm << (PAGE_SHIFT - 10), mm->locked_vm << (PAGE_SHIFT - 10),
		   mm->pinned_vm << (PAGE_SHIFT - 10), hiwater_rss << (PAGE_SHIFT - 10),
		   total_rss << (PAGE_SHIFT - 10), data << (PAGE_SHIFT - 10), mm->stack_vm << (PAGE_SHIFT - 10),
		   text, lib, ptes >> 10, 0UL, swap << (PAGE_SHIFT - 10));
}

int proc_pid_status(struct seq_file *m, pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	task_name(m, task);
	task_state(m, ns, pid, task);
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		task_mem(m, mm);
		mmput(mm);
	}
	task_sig(m, task);
	task_cap(m, task);
	seq_printf(m, "Seccomp:\t%d\n", task->seccomp.mode);
	seq_printf(m, "Cpus_allowed:\t%*pb\n", (int)nr_cpu_ids, cpumask_bits(&task->cpus_allowed));
	seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", (int)nr_cpu_ids, cpumask_bits(&task->cpus_allowed));
	seq_printf(m, "voluntary_ctxt_switches:\t%lu\nnonvoluntary_ctxt_switches:\t%lu\n", task->nvcsw, task->nivcsw);
	return 0;
}

int proc_tgid_stat(struct seq_file *m, pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, 1);
}

int proc_tid_stat(struct seq_file *m, pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, 0);
}

int proc_pid_statm(struct seq_file *m, pid_namespace *, struct pid *, struct task_struct *task)
{
	unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		size = task_statm(mm, &shared, &text, &data, &resident);
		mmput(mm);
	}
	seq_put_decimal_ull(m, 0, size);
	seq_put_decimal_ull(m, ' ', resident);
	seq_put_decimal_ull(m, ' ', shared);
	seq_put_decimal_ull(m, ' ', text);
	seq_put_decimal_ull(m, ' ', 0);
	seq_put_decimal_ull(m, ' ', data);
	seq_put_decimal_ull(m, ' ', 0);
	seq_putc(m, '\n');
	return 0;
}

} // extern "C"
