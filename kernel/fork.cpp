/*
 * Task creation: the fork paths (_do_fork, do_fork, kernel_thread,
 * fork_idle) and the fork, clone and unshare calls of user programs, the
 * copy of a task and of the records it shares or copies, the system-wide
 * thread limit, the caches of the task layer, the release of an address
 * space at exit and exec, and the final freeing of a task record.  No
 * tracer, no System V IPC, no I/O context and no secure-computing filter
 * exist yet, so their steps have nothing to copy.  Relies on the
 * scheduler (sched_fork, wake_up_new_task), credentials, pid records, the
 * object and page allocators and the processor's thread set-up.
 */
#include <vexor/ptrace.h>
#include <vexor/fork.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/completion.h>
#include <vexor/cred.h>
#include <vexor/errno.h>
#include <vexor/fdtable.h>
#include <vexor/fs_struct.h>
#include <vexor/futex.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/kernel.h>
#include <vexor/math64.h>
#include <vexor/mm.h>
#include <vexor/mm_init.h>
#include <vexor/mmzone.h>
#include <vexor/nsproxy.h>
#include <vexor/percpu.h>
#include <vexor/pid.h>
#include <vexor/pid_namespace.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/signalfd.h>
#include <vexor/posix-timers.h>
#include <vexor/hrtimer.h>
#include <vexor/slab.h>
#include <vexor/string.h>
#include <vexor/sysctl.h>
#include <vexor/task_work.h>
#include <vexor/tty.h>
#include <vexor/vmstat.h>
#include <asm/pgalloc.h>
#include <asm/processor.h>
#include <asm/uaccess.h>

#define CAP_SYS_ADMIN		21
#define CAP_SYS_RESOURCE	24

namespace {

struct kmem_cache *mm_cachep;

constexpr unsigned int min_threads = 20;
constexpr unsigned int max_threads_limit = 0x3FFFFFFF;
constexpr unsigned int thread_stack_order = 1;	/* two pages */

struct kmem_cache *task_struct_cachep;
struct kmem_cache *sighand_cachep;
struct kmem_cache *signal_cachep;

void account_kernel_stack(void *stack, int delta)
{
	mod_zone_page_state(page_zone(virt_to_page(stack)), NR_KERNEL_STACK, delta);
}

struct task_struct *dup_task_struct(struct task_struct *orig)
{
	auto *tsk = static_cast<struct task_struct *>(kmem_cache_alloc(task_struct_cachep, GFP_KERNEL));
	if (!tsk)
		return nullptr;
	void *stack = reinterpret_cast<void *>(__get_free_pages(GFP_KERNEL, thread_stack_order));
	if (!stack) {
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	if (arch_dup_task_struct(tsk, orig) != 0) {
		free_pages(reinterpret_cast<unsigned long>(stack), thread_stack_order);
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	tsk->stack = stack;
	tsk->seccomp.filter = nullptr;
	*task_thread_info(tsk) = *task_thread_info(orig);
	task_thread_info(tsk)->task = tsk;
	clear_tsk_need_resched(tsk);
	*end_of_stack(tsk) = STACK_END_MAGIC;
	atomic_set(&tsk->usage, 2);
	tsk->splice_pipe = nullptr;
	tsk->task_frag.page = nullptr;
	account_kernel_stack(stack, 1);
	task_pi_init(tsk);
	return tsk;
}

int copy_files(unsigned long clone_flags, struct task_struct *tsk)
{
	struct files_struct *oldf = current->files;
	if (!oldf)
		return 0;
	if (clone_flags & CLONE_FILES) {
		atomic_inc(&oldf->count);
		return 0;
	}
	int error;
	struct files_struct *newf = dup_fd(oldf, &error);
	if (!newf)
		return error;
	tsk->files = newf;
	return 0;
}

int copy_fs(unsigned long clone_flags, struct task_struct *tsk)
{
	struct fs_struct *fs = current->fs;
	if (!fs)
		return 0;
	if (clone_flags & CLONE_FS) {
		spin_lock(&fs->lock);
		if (fs->in_exec) {
			spin_unlock(&fs->lock);
			return -EAGAIN;
		}
		fs->users++;
		spin_unlock(&fs->lock);
		return 0;
	}
	tsk->fs = copy_fs_struct(fs);
	return tsk->fs ? 0 : -ENOMEM;
}

int copy_sighand(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_SIGHAND) {
		atomic_inc(&current->sighand->count);
		return 0;
	}
	auto *sig = static_cast<struct sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
	tsk->sighand = sig;
	if (!sig)
		return -ENOMEM;
	atomic_set(&sig->count, 1);
	spin_lock_irq(&current->sighand->siglock);
	memcpy(sig->action, current->sighand->action, sizeof(sig->action));
	spin_unlock_irq(&current->sighand->siglock);
	return 0;
}

int copy_signal(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_THREAD)
		return 0;
	auto *sig = static_cast<struct signal_struct *>(kmem_cache_zalloc(signal_cachep, GFP_KERNEL));
	tsk->signal = sig;
	if (!sig)
		return -ENOMEM;
	sig->nr_threads = 1;
	atomic_set(&sig->live, 1);
	atomic_set(&sig->sigcnt, 1);
	sig->thread_head = { &tsk->thread_node, &tsk->thread_node };
	tsk->thread_node = { &sig->thread_head, &sig->thread_head };
	init_waitqueue_head(&sig->wait_chldexit);
	mutex_init(&sig->cred_guard_mutex);
	sig->curr_target = tsk;
	INIT_LIST_HEAD(&sig->shared_pending.list);
	INIT_LIST_HEAD(&sig->posix_timers);
	for (struct list_head &l : sig->cpu_timers)
		INIT_LIST_HEAD(&l);
	hrtimer_init(&sig->real_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sig->real_timer.function = it_real_fn;
	task_lock(current->group_leader);
	memcpy(sig->rlim, current->signal->rlim, sizeof(sig->rlim));
	task_unlock(current->group_leader);
	/* A finite CPU limit is watched by the process CPU timer from the start. */
	if (sig->rlim[RLIMIT_CPU].rlim_cur != RLIM_INFINITY) {
		sig->cputime_expires.stime = sig->rlim[RLIMIT_CPU].rlim_cur * HZ;
		sig->cputimer.running = 1;
	}
	/* The controlling terminal is taken when the child joins the session (copy_process). */
	sig->tty = nullptr;
	sig->oom_score_adj = current->signal->oom_score_adj;
	sig->oom_score_adj_min = current->signal->oom_score_adj_min;
	sig->has_child_subreaper = current->signal->has_child_subreaper ||
				   current->signal->is_child_subreaper;
	return 0;
}

void free_signal_struct(struct signal_struct *sig)
{
	tty_kref_put(sig->tty);
	kmem_cache_free(signal_cachep, sig);
}

void put_signal_struct(struct signal_struct *sig)
{
	if (atomic_dec_and_test(&sig->sigcnt))
		free_signal_struct(sig);
}

int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
	tsk->min_flt = tsk->maj_flt = 0;
	tsk->nvcsw = tsk->nivcsw = 0;
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;
	/* The parent's cached mappings are not the child's. */
	tsk->vmacache_seqnum = 0;
	for (auto &v : tsk->vmacache)
		v = nullptr;
	struct mm_struct *oldmm = current->mm;
	if (!oldmm)
		return 0;
	struct mm_struct *mm;
	if (clone_flags & CLONE_VM) {
		atomic_inc(&oldmm->mm_users);
		mm = oldmm;
	} else {
		mm = dup_mm(tsk);
		if (!mm)
			return -ENOMEM;
	}
	tsk->mm = mm;
	tsk->active_mm = mm;
	return 0;
}

void sighand_ctor(void *data)
{
	auto *sighand = static_cast<struct sighand_struct *>(data);
	spin_lock_init(&sighand->siglock);
	__init_waitqueue_head(&sighand->signalfd_wqh, "&sighand->signalfd_wqh", nullptr);
}

void init_task_pid(struct task_struct *task, int type, struct pid *pid)
{
	task->pids[type].pid = pid;
}

/* Called with tasklist_lock held for writing. */
bool is_child_reaper(struct pid *pid)
{
	return pid->numbers[pid->level].nr == 1;
}

struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
				 unsigned long stack_size, unsigned long child_tidptr,
				 struct pid *pid, int trace)
{
	int retval;
	struct task_struct *p;

	if ((clone_flags & CLONE_PARENT) && (current->signal->flags & SIGNAL_UNKILLABLE))
		return ERR_PTR<struct task_struct>(-EINVAL);
	if ((clone_flags & CLONE_SIGHAND) &&
	    ((clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)) ||
	     task_active_pid_ns(current) != current->nsproxy->pid_ns_for_children))
		return ERR_PTR<struct task_struct>(-EINVAL);

	p = dup_task_struct(current);
	if (!p)
		return ERR_PTR<struct task_struct>(-ENOMEM);

	retval = -EAGAIN;
	if (atomic_read(&p->real_cred->user->processes) >= (int)task_rlimit(p, RLIMIT_NPROC) &&
	    p->real_cred->user != &root_user && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
		goto bad_fork_free;
	current->flags &= ~PF_NPROC_EXCEEDED;

	retval = copy_creds(p, clone_flags);
	if (retval < 0)
		goto bad_fork_free;

	retval = -EAGAIN;
	if (nr_threads >= max_threads)
		goto bad_fork_cleanup_count;

	p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER);
	p->flags |= PF_FORKNOEXEC;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	p->vfork_done = nullptr;
	spin_lock_init(&p->alloc_lock);
	INIT_LIST_HEAD(&p->pending.list);
	memset(&p->pending.signal, 0, sizeof(p->pending.signal));
	p->utime = p->stime = p->gtime = 0;
	p->utimescaled = p->stimescaled = 0;
	p->prev_cputime = {};
	p->default_timer_slack_ns = current->timer_slack_ns;
	p->cputime_expires = {};
	for (struct list_head &l : p->cpu_timers)
		INIT_LIST_HEAD(&l);
	/* FIXME: start times are taken once the kernel has a clock. */
	p->start_time = 0;
	p->real_start_time = 0;
	p->io_context = nullptr;
	p->pagefault_disabled = 0;

	retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;

	INIT_LIST_HEAD(&p->sysvshm.shm_clist);
	p->sysvsem.undo_list = nullptr;
	retval = copy_files(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;
	retval = copy_fs(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_files;
	retval = copy_sighand(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_fs;
	retval = copy_signal(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_sighand;
	retval = copy_mm(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_signal;
	retval = copy_namespaces(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_mm;
	retval = copy_thread(clone_flags, stack_start, stack_size, p);
	if (retval)
		goto bad_fork_cleanup_namespaces;

	if (pid != &init_struct_pid) {
		pid = alloc_pid(p->nsproxy->pid_ns_for_children);
		if (IS_ERR(pid)) {
			retval = PTR_ERR(pid);
			goto bad_fork_cleanup_namespaces;
		}
	}

	p->set_child_tid = user_ptr<int>((clone_flags & CLONE_CHILD_SETTID) ? child_tidptr : 0);
	p->clear_child_tid = user_ptr<int>((clone_flags & CLONE_CHILD_CLEARTID) ? child_tidptr : 0);
	p->plug = nullptr;
	p->robust_list = user_ptr<struct robust_list_head>();
	INIT_LIST_HEAD(&p->pi_state_list);
	p->pi_state_cache = nullptr;
	if ((clone_flags & (CLONE_VM | CLONE_VFORK)) == CLONE_VM) {
		p->sas_ss_sp = 0;
		p->sas_ss_size = 0;
	}
	clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);
	p->pid = pid_nr(pid);
	if (clone_flags & CLONE_THREAD) {
		p->exit_signal = -1;
		p->group_leader = current->group_leader;
		p->tgid = current->tgid;
	} else {
		p->exit_signal = (clone_flags & CLONE_PARENT) ? current->group_leader->exit_signal
							      : (int)(clone_flags & CSIGNAL);
		p->group_leader = p;
		p->tgid = p->pid;
	}
	p->nr_dirtied = 0;
	p->nr_dirtied_pause = 32;
	p->dirty_paused_when = 0;
	p->pdeath_signal = 0;
	INIT_LIST_HEAD(&p->thread_group);
	p->task_works = nullptr;

	write_lock_irq(&tasklist_lock);
	if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
		p->real_parent = current->real_parent;
		p->parent_exec_id = current->parent_exec_id;
	} else {
		p->real_parent = current;
		p->parent_exec_id = current->self_exec_id;
	}

	spin_lock(&current->sighand->siglock);
	p->seccomp = current->seccomp;
	if (current->atomic_flags & 1UL)
		p->atomic_flags |= 1UL;

	/* A signal that arrived meanwhile must be handled first: the call is restarted. */
	recalc_sigpending();
	if (signal_pending(current)) {
		spin_unlock(&current->sighand->siglock);
		write_unlock_irq(&tasklist_lock);
		retval = -ERESTARTNOINTR;
		goto bad_fork_free_pid;
	}

	if (likely(p->pid)) {
		INIT_LIST_HEAD(&p->ptrace_entry);
		INIT_LIST_HEAD(&p->ptraced);
		p->jobctl = 0;
		p->ptrace = 0;
		p->parent = p->real_parent;
		/* The child of a traced task is traced too when asked, and stops at once. */
		if (unlikely(current->ptrace) && ((clone_flags & CLONE_PTRACE) || trace)) {
			p->ptrace = current->ptrace;
			__ptrace_link(p, current->parent);
			if (p->ptrace & PT_SEIZED)
				(void)task_set_jobctl_pending(p, JOBCTL_TRAP_STOP);
			else
				sigaddset(&p->pending.signal, SIGSTOP);
			set_tsk_thread_flag(p, TIF_SIGPENDING);
		}

		init_task_pid(p, PIDTYPE_PID, pid);
		if (thread_group_leader(p)) {
			init_task_pid(p, PIDTYPE_PGID, current->group_leader->pids[PIDTYPE_PGID].pid);
			init_task_pid(p, PIDTYPE_SID, current->group_leader->pids[PIDTYPE_SID].pid);
			if (is_child_reaper(pid)) {
				p->nsproxy->pid_ns_for_children->child_reaper = p;
				p->signal->flags |= SIGNAL_UNKILLABLE;
			}
			p->signal->leader_pid = pid;
			/*
			 * Shares the parent's controlling terminal, taken under the
			 * task-list lock together with the session join: a hangup that
			 * clears the session's terminal either sees the child or
			 * leaves nothing to take.
			 */
			p->signal->tty = tty_kref_get(current->signal->tty);
			list_add_tail(&p->sibling, &p->real_parent->children);
			list_add_tail(&p->tasks, &init_task.tasks);
			attach_pid(p, PIDTYPE_PGID);
			attach_pid(p, PIDTYPE_SID);
			__this_cpu_inc(process_counts);
		} else {
			current->signal->nr_threads++;
			atomic_inc(&current->signal->live);
			atomic_inc(&current->signal->sigcnt);
			list_add_tail(&p->thread_group, &p->group_leader->thread_group);
			list_add_tail(&p->thread_node, &p->signal->thread_head);
		}
		attach_pid(p, PIDTYPE_PID);
		nr_threads++;
	}

	total_forks++;
	spin_unlock(&current->sighand->siglock);
	write_unlock_irq(&tasklist_lock);
	return p;

bad_fork_free_pid:
	if (pid != &init_struct_pid)
		free_pid(pid);
bad_fork_cleanup_namespaces:
	exit_task_namespaces(p);
bad_fork_cleanup_mm:
	if (p->mm)
		mmput(p->mm);
bad_fork_cleanup_signal:
	if (!(clone_flags & CLONE_THREAD))
		free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
	__cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
	exit_fs(p);
bad_fork_cleanup_files:
	exit_files(p);
bad_fork_cleanup_count:
	atomic_dec(&p->cred->user->processes);
	exit_creds(p);
bad_fork_free:
	free_task(p);
	return ERR_PTR<struct task_struct>(retval);
}

} // namespace

extern "C" {

DEFINE_RWLOCK(tasklist_lock);
DEFINE_PER_CPU(unsigned long, process_counts);
int max_threads;
int nr_threads;
unsigned long total_forks;
unsigned long default_dump_filter = 0x8C;

int nr_processes(void)
{
	int total = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		total += (int)per_cpu(process_counts, cpu);
	return total;
}

void __cleanup_sighand(struct sighand_struct *sighand)
{
	if (atomic_dec_and_test(&sighand->count)) {
		/* Signal-file pollers may still hold the record's queue. */
		signalfd_cleanup(sighand);
		kmem_cache_free(sighand_cachep, sighand);
	}
}

/*
 * A fresh record (zero-filled, or a copy being made fresh): one user, one
 * reference, no mappings, its own page directory.  Null (the record freed)
 * without a directory.
 */
static struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p)
	__no_thread_safety_because("the record is not yet published: nobody else can take its mmap_sem")
{
	mm->mmap = nullptr;
	mm->mm_rb = RB_ROOT;
	mm->vmacache_seqnum = 0;
	mm->highest_vm_end = 0;
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	init_rwsem(&mm->mmap_sem);
	INIT_LIST_HEAD(&mm->mmlist);
	mm->map_count = 0;
	mm->locked_vm = 0;
	mm->pinned_vm = 0;
	atomic_set(&mm->nr_ptes, 0);
	for (auto &c : mm->rss_stat)
		atomic_set(&c, 0);
	spin_lock_init(&mm->page_table_lock);
	cpumask_clear(mm_cpumask(mm));
	for (auto &asid : mm->context.asid)
		asid = 0;
	atomic_set(&mm->context.fp_mode_switching, 0);
	if (current->mm) {
		mm->flags = current->mm->flags & 0x1FF;
		mm->def_flags = current->mm->def_flags & 0x40000000;
	} else {
		mm->flags = default_dump_filter;
		mm->def_flags = 0;
	}
	mm->pgd = pgd_alloc();
	if (!mm->pgd) {
		kmem_cache_free(mm_cachep, mm);
		return nullptr;
	}
	return mm;
}

struct mm_struct *mm_alloc(void)
{
	auto *mm = static_cast<struct mm_struct *>(kmem_cache_zalloc(mm_cachep, GFP_KERNEL));
	if (!mm)
		return nullptr;
	return mm_init(mm, current);
}

/*
 * The fork copy: a record made fresh from the parent's, then every
 * mapping the parent lets its children have, with the page-table entries
 * of those that hold private pages.  On failure the partial copy is torn
 * down like any space.
 */
struct mm_struct *dup_mm(struct task_struct *tsk)
{
	struct mm_struct *oldmm = current->mm;
	auto *mm = static_cast<struct mm_struct *>(kmem_cache_alloc(mm_cachep, GFP_KERNEL));
	if (!mm)
		return nullptr;
	memcpy(mm, oldmm, sizeof(*mm));
	if (!mm_init(mm, tsk))
		return nullptr;
	if (dup_mmap(mm, oldmm)) {
		mmput(mm);
		return nullptr;
	}
	mm->hiwater_rss = get_mm_rss(mm);
	mm->hiwater_vm = mm->total_vm;
	return mm;
}

void __mmdrop(struct mm_struct *mm)
{
	BUG_ON(mm == &init_mm);
	pgd_free(mm->pgd);
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		long x = atomic_read(&mm->rss_stat[i]);
		if (unlikely(x))
			printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", mm, i, x);
	}
	if (atomic_read(&mm->nr_ptes))
		printk(KERN_ALERT "BUG: non-zero nr_ptes on freeing mm: %ld\n", (long)atomic_read(&mm->nr_ptes));
	kmem_cache_free(mm_cachep, mm);
}

void mmput(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_users)) {
		/* FIXME: asynchronous I/O contexts, the executable file and the swap-off list, with their owners. */
		exit_mmap(mm);
		mmdrop(mm);
	}
}

/*
 * At exit and exec: the thread's clear-child-tid word is zeroed unless a
 * signal killed it or nobody else shares the space to look, and a vfork
 * parent waiting for this space is released.
 */
void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	/* The user locks this thread still holds are released while the space is still there. */
	if (unlikely(tsk->robust_list.uaddr())) {
		exit_robust_list(tsk);
		tsk->robust_list = user_ptr<struct robust_list_head>();
	}
	if (unlikely(!list_empty(&tsk->pi_state_list)))
		exit_pi_state_list(tsk);

	if (tsk->clear_child_tid.uaddr() != 0) {
		if (!(tsk->flags & PF_SIGNALED) && mm && atomic_read(&mm->mm_users) > 1) {
			unsigned long addr = tsk->clear_child_tid.uaddr();
			int zero = 0;
			if (addr < USER_ADDR_LIMIT && USER_ADDR_LIMIT - addr >= sizeof(zero))
				(void)copy_to_user(tsk->clear_child_tid, &zero, sizeof(zero));
			/* A joining thread waits on the word. */
			(void)sys_futex(addr, FUTEX_WAKE, 1, 0, 0, 0);
		}
		tsk->clear_child_tid = user_ptr<int>();
	}
	task_lock(tsk);
	struct completion *vfork = tsk->vfork_done;
	tsk->vfork_done = nullptr;
	task_unlock(tsk);
	if (vfork)
		complete(vfork);
}

struct mm_struct *get_task_mm(struct task_struct *task)
{
	task_lock(task);
	struct mm_struct *mm = task->mm;
	if (mm) {
		if (task->flags & PF_KTHREAD)
			mm = nullptr;
		else
			atomic_inc(&mm->mm_users);
	}
	task_unlock(task);
	return mm;
}

struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
	/* Held so that an exec cannot swap the space and credentials between the check and the use. */
	int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (err)
		return ERR_PTR<struct mm_struct>(err);
	struct mm_struct *mm = get_task_mm(task);
	if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		mm = ERR_PTR<struct mm_struct>(-EACCES);
	}
	mutex_unlock(&task->signal->cred_guard_mutex);
	return mm;
}

void free_task(struct task_struct *tsk)
{
	/* The spare priority-inheritance state the futex code may have left. */
	kfree(tsk->pi_state_cache);
	account_kernel_stack(tsk->stack, -1);
	free_pages(reinterpret_cast<unsigned long>(tsk->stack), thread_stack_order);
	kmem_cache_free(task_struct_cachep, tsk);
}

void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(atomic_read(&tsk->usage));
	WARN_ON(tsk == current);
	exit_creds(tsk);
	put_signal_struct(tsk->signal);
	free_task(tsk);
}

void set_max_threads(unsigned int max_threads_suggested)
{
	u64 threads = div_u64((u64)totalram_pages * PAGE_SIZE, (u64)THREAD_SIZE * 8);
	if (threads > max_threads_suggested)
		threads = max_threads_suggested;
	max_threads = (int)clamp_t(u64, threads, min_threads, max_threads_limit);
}

/* "threads-max": 20 .. 0x3fffffff, and never above what memory allows. */
int sysctl_max_threads(struct ctl_table *table, int write, user_ptr<> buffer, size_t *lenp, loff_t *ppos)
{
	int threads = max_threads;
	int min = (int)min_threads, max = (int)max_threads_limit;
	struct ctl_table t = *table;
	t.data = &threads;
	t.extra1 = &min;
	t.extra2 = &max;
	int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	set_max_threads((unsigned int)threads);
	return 0;
}

void __init fork_init(void)
{
	task_struct_cachep = kmem_cache_create("task_struct", sizeof(struct task_struct), 8,
					       SLAB_PANIC, nullptr);
	set_max_threads(max_threads_limit);
	init_task.signal->rlim[RLIMIT_NPROC].rlim_cur = (unsigned long)max_threads / 2;
	init_task.signal->rlim[RLIMIT_NPROC].rlim_max = (unsigned long)max_threads / 2;
	init_task.signal->rlim[RLIMIT_SIGPENDING] = init_task.signal->rlim[RLIMIT_NPROC];
}

void __init proc_caches_init(void)
{
	sighand_cachep = kmem_cache_create("sighand_cache", sizeof(struct sighand_struct), 0,
					   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_DESTROY_BY_RCU,
					   sighand_ctor);
	signal_cachep = kmem_cache_create("signal_cache", sizeof(struct signal_struct), 0,
					  SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	files_cache_init();
	fs_cache_init();
	mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				      nullptr);
	mmap_init();
	nsproxy_cache_init();
}

static int __init coredump_filter_setup(char *s)
{
	default_dump_filter = (simple_strtoul(s, nullptr, 0) << 2) & 0x1FC;
	return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

long _do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
	      unsigned long parent_tidptr, unsigned long child_tidptr, unsigned long tls)
{
	(void)tls;
	/* The creation is reported when the tracer asked for this kind of it. */
	int trace = 0;
	if (!(clone_flags & CLONE_UNTRACED)) {
		if (clone_flags & CLONE_VFORK)
			trace = PTRACE_EVENT_VFORK;
		else if ((clone_flags & CSIGNAL) != SIGCHLD)
			trace = PTRACE_EVENT_CLONE;
		else
			trace = PTRACE_EVENT_FORK;
		if (likely(!ptrace_event_enabled(current, trace)))
			trace = 0;
	}

	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
		return -EINVAL;
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return -EINVAL;
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return -EINVAL;

	struct task_struct *p = copy_process(clone_flags, stack_start, stack_size, child_tidptr,
					     nullptr, trace);
	if (IS_ERR(p))
		return PTR_ERR(p);

	struct completion vfork;
	struct pid *pid = get_task_pid(p, PIDTYPE_PID);
	long nr = pid_vnr(pid);

	if (clone_flags & CLONE_PARENT_SETTID) {
		/* Only a user address is written, whatever the caller's address limit. */
		int v = (int)nr;
		/* A fault leaves the word unwritten, as an invalid address does. */
		if (parent_tidptr < USER_ADDR_LIMIT && USER_ADDR_LIMIT - parent_tidptr >= sizeof(v))
			(void)copy_to_user(user_ptr<int>(parent_tidptr), &v, sizeof(v));
	}
	if (clone_flags & CLONE_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}

	wake_up_new_task(p);

	/* The tracer knows the child by its number in the tracer's namespace. */
	if (unlikely(trace)) {
		rcu_read_lock();
		unsigned long msg = (unsigned long)pid_nr_ns(pid, task_active_pid_ns(current->parent));
		rcu_read_unlock();
		ptrace_event(trace, msg);
	}

	if (clone_flags & CLONE_VFORK) {
		bool done = wait_for_completion_killable(&vfork) == 0;
		if (!done) {
			task_lock(p);
			p->vfork_done = nullptr;
			task_unlock(p);
		}
		put_task_struct(p);
		if (done)
			ptrace_event(PTRACE_EVENT_VFORK_DONE, (unsigned long)nr);
	}
	put_pid(pid);
	return nr;
}

long do_fork(unsigned long clone_flags, unsigned long stack_start, unsigned long stack_size,
	     unsigned long parent_tidptr, unsigned long child_tidptr)
{
	return _do_fork(clone_flags, stack_start, stack_size, parent_tidptr, child_tidptr, 0);
}

long kernel_thread(int (*fn)(void *arg), void *arg, unsigned long flags)
{
	return _do_fork(flags | CLONE_VM | CLONE_UNTRACED, reinterpret_cast<unsigned long>(fn),
			reinterpret_cast<unsigned long>(arg), 0, 0, 0);
}

struct task_struct *fork_idle(int cpu)
{
	struct task_struct *task = copy_process(CLONE_VM, 0, 0, 0, &init_struct_pid, 0);
	if (!IS_ERR(task)) {
		for (int type = 0; type < PIDTYPE_MAX; type++)
			init_task_pid(task, type, &init_struct_pid);
		init_idle(task, cpu);
	}
	return task;
}

long sys_fork(void)
{
	return _do_fork(SIGCHLD, 0, 0, 0, 0, 0);
}

/* The o32 order: the thread pointer comes before the child's tid address. */
long sys_clone(unsigned long clone_flags, unsigned long newsp, unsigned long parent_tidptr,
	       unsigned long tls, unsigned long child_tidptr)
{
	return _do_fork(clone_flags, newsp, 0, parent_tidptr, child_tidptr, tls);
}

long SyS_set_tid_address(unsigned long tidptr)
{
	current->clear_child_tid = user_ptr<int>(tidptr);
	return __task_pid_nr_ns(current, PIDTYPE_PID, nullptr);
}

int unshare_files(struct files_struct **displaced)
{
	struct task_struct *task = current;
	*displaced = nullptr;
	struct files_struct *old = task->files;
	if (!old || atomic_read(&old->count) <= 1)
		return 0;
	int error;
	struct files_struct *copy = dup_fd(old, &error);
	if (!copy)
		return error;
	task_lock(task);
	task->files = copy;
	task_unlock(task);
	*displaced = old;
	return 0;
}

long SyS_unshare(unsigned long unshare_flags)
{
	/* What each request implies: a thread group needs shared handlers and space, and so on. */
	if (unshare_flags & CLONE_NEWUSER)
		unshare_flags |= CLONE_THREAD | CLONE_FS;
	if (unshare_flags & CLONE_THREAD)
		unshare_flags |= CLONE_VM;
	if (unshare_flags & CLONE_VM)
		unshare_flags |= CLONE_SIGHAND;
	if (unshare_flags & CLONE_NEWNS)
		unshare_flags |= CLONE_FS;

	constexpr unsigned long allowed = CLONE_THREAD | CLONE_FS | CLONE_NEWNS | CLONE_SIGHAND | CLONE_VM |
					  CLONE_FILES | CLONE_SYSVSEM | CLONE_NEWUTS | CLONE_NEWIPC |
					  CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
	if (unshare_flags & ~allowed)
		return -EINVAL;
	/* A thread group, a handler table or a space shared with others cannot be split off. */
	if ((unshare_flags & (CLONE_THREAD | CLONE_SIGHAND | CLONE_VM)) && current->mm &&
	    atomic_read(&current->mm->mm_users) > 1)
		return -EINVAL;

	struct fs_struct *new_fs = nullptr;
	struct files_struct *new_fd = nullptr;
	struct nsproxy *new_nsproxy = nullptr;
	int err = 0;

	struct fs_struct *fs = current->fs;
	if ((unshare_flags & CLONE_FS) && fs && fs->users > 1) {
		new_fs = copy_fs_struct(fs);
		if (!new_fs)
			return -ENOMEM;
	}
	struct files_struct *fd = current->files;
	if ((unshare_flags & CLONE_FILES) && fd && atomic_read(&fd->count) > 1) {
		new_fd = dup_fd(fd, &err);
		if (!new_fd)
			goto bad_unshare_cleanup_fs;
	}
	/* No user namespaces: nothing to unshare into. */
	if (unshare_flags & CLONE_NEWUSER) {
		err = -EINVAL;
		goto bad_unshare_cleanup_fd;
	}
	err = unshare_nsproxy_namespaces(unshare_flags, &new_nsproxy, nullptr, new_fs);
	if (err)
		goto bad_unshare_cleanup_fd;

	if (new_fs || new_fd || new_nsproxy || (unshare_flags & (CLONE_SYSVSEM | CLONE_NEWIPC))) {
		/* FIXME: leave the semaphore undo state and detach shared memory, with System V IPC. */
		if (new_nsproxy)
			switch_task_namespaces(current, new_nsproxy);
		task_lock(current);
		if (new_fs) {
			spin_lock(&fs->lock);
			current->fs = new_fs;
			if (--fs->users)
				new_fs = nullptr;
			else
				new_fs = fs;
			spin_unlock(&fs->lock);
		}
		if (new_fd) {
			fd = current->files;
			current->files = new_fd;
			new_fd = fd;
		}
		task_unlock(current);
	}

bad_unshare_cleanup_fd:
	if (new_fd)
		put_files_struct(new_fd);
bad_unshare_cleanup_fs:
	if (new_fs)
		free_fs_struct(new_fs);
	return err;
}

long sys_set_tid_address(unsigned long tidptr) __attribute__((alias("SyS_set_tid_address")));
long sys_unshare(unsigned long unshare_flags) __attribute__((alias("SyS_unshare")));

void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec)
{
	(void)exec;
	task_lock(tsk);
	strlcpy(tsk->comm, buf, sizeof(tsk->comm));
	task_unlock(tsk);
}

} // extern "C"

/* A signal-handler table of the cache fork uses, count 0 and actions unset: for exec's private copy. */
extern "C" struct sighand_struct *alloc_sighand(void)
{
	return static_cast<struct sighand_struct *>(kmem_cache_alloc(sighand_cachep, GFP_KERNEL));
}
