/*
 * The out-of-memory killer.  When reclaim cannot free memory for an
 * allocation, the killer scores every user process by the memory its
 * death would free, adjusted by the process's oom_score_adj, and kills
 * the worst one (or the worst of its children, so that less work is
 * lost), marking it as a victim that may use the memory reserves so that
 * it can exit.  Policies: panic instead, kill the allocating task, print
 * a task table.  The freezer switches the killer off while tasks are
 * frozen.
 *
 * oom_lock keeps one run at a time; the process and thread lists are
 * walked under RCU or the task-list read lock, address-space counters and
 * command names are read under the thread's task lock.  Relies on the
 * task lists, signals, the address-space counters and the page allocator's
 * memory report.
 */
#include <vexor/oom.h>
#include <vexor/atomic.h>
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/cred.h>
#include <vexor/dump_stack.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/freezer.h>
#include <vexor/gfp.h>
#include <vexor/init.h>
#include <vexor/mm.h>
#include <vexor/mm_init.h>
#include <vexor/mutex.h>
#include <vexor/notifier.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/ratelimit.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/show_mem.h>
#include <vexor/signal.h>
#include <vexor/swap.h>
#include <vexor/sysctl.h>
#include <vexor/wait.h>

#include "reclaim_pending.h"
#include "swap_pending.h"

extern "C" {

DEFINE_MUTEX(oom_lock);
bool oom_killer_disabled;
int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int sysctl_oom_dump_tasks = 1;

} // extern "C"

namespace {

atomic_t oom_victims = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(oom_victims_wait);
BLOCKING_NOTIFIER_HEAD(oom_notify_list);
DEFINE_RATELIMIT_STATE(oom_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

/* Process 1 and kernel threads are never killed. */
bool oom_unkillable_task(struct task_struct *p)
{
	if (p->tgid == 1)
		return true;
	if (p->flags & PF_KTHREAD)
		return true;
	return false;
}

bool same_group(const struct task_struct *a, const struct task_struct *b) { return a->signal == b->signal; }

/* Exiting without a core dump of its process: it will free its memory soon. */
bool task_will_free_mem(struct task_struct *task)
{
	return (task->flags & PF_EXITING) && !(task->signal->flags & SIGNAL_GROUP_COREDUMP);
}

bool oom_task_origin(const struct task_struct *p) { return p->signal->oom_flags & OOM_FLAG_ORIGIN; }

unsigned long oom_total_pages()
{
	return totalram_pages + (total_swap_pages > 0 ? (unsigned long)total_swap_pages : 0);
}

/* The report's task table; called under RCU. */
void dump_tasks()
	__no_thread_safety_because("find_lock_task_mm returns the thread it found with its task lock held")
{
	printk(KERN_INFO "[ pid ]   uid  tgid total_vm      rss nr_ptes nr_pmds swapents oom_score_adj name\n");
	rcu_read_lock();
	struct task_struct *p;
	list_for_each_entry(p, &init_task.tasks, tasks) {
		if (oom_unkillable_task(p))
			continue;
		struct task_struct *task = find_lock_task_mm(p);
		if (!task)
			continue;
		struct mm_struct *mm = task->mm;
		printk(KERN_INFO "[%5d] %5d %5d %8lu %8lu %7ld %7ld %8lu         %5hd %s\n", task->pid,
		       (int)task->real_cred->uid, task->tgid, mm->total_vm,
		       get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES),
		       (long)atomic_read(&mm->nr_ptes), 0L, get_mm_counter(mm, MM_SWAPENTS),
		       task->signal->oom_score_adj, task->comm);
		task_unlock(task);
	}
	rcu_read_unlock();
}

void dump_header(struct task_struct *p, gfp_t gfp_mask, int order)
{
	task_lock(current);
	printk(KERN_WARNING "%s invoked oom-killer: gfp_mask=0x%x, order=%d, oom_score_adj=%hd\n", current->comm,
	       gfp_mask, order, current->signal->oom_score_adj);
	task_unlock(current);
	dump_stack();
	show_mem(1);
	if (sysctl_oom_dump_tasks)
		dump_tasks();
	(void)p;
}

} // namespace

extern "C" {

struct task_struct *find_lock_task_mm(struct task_struct *p)
	__no_thread_safety_because("returns with the lock of the thread it found held")
{
	rcu_read_lock();
	struct task_struct *t = p;
	do {
		task_lock(t);
		if (likely(t->mm)) {
			rcu_read_unlock();
			return t;
		}
		task_unlock(t);
		t = next_thread(t);
	} while (t != p);
	rcu_read_unlock();
	return nullptr;
}

unsigned long oom_badness(struct task_struct *p, void *, const void *, unsigned long totalpages)
	__no_thread_safety_because("find_lock_task_mm returns the thread it found with its task lock held")
{
	if (oom_unkillable_task(p))
		return 0;
	p = find_lock_task_mm(p);
	if (!p)
		return 0;
	long adj = p->signal->oom_score_adj;
	if (adj == OOM_SCORE_ADJ_MIN) {
		task_unlock(p);
		return 0;
	}
	struct mm_struct *mm = p->mm;
	long points = (long)(get_mm_counter(mm, MM_FILEPAGES) + get_mm_counter(mm, MM_ANONPAGES) +
			     get_mm_counter(mm, MM_SWAPENTS)) + atomic_read(&mm->nr_ptes);
	task_unlock(p);

	/* Administrators' processes are worth a little more. */
	if (has_capability_noaudit(p, CAP_SYS_ADMIN))
		points -= (points * 3) / 100;
	points += adj * (long)(totalpages / 1000);
	/* An eligible task never scores 0: 0 means "may not be killed". */
	return points > 0 ? (unsigned long)points : 1;
}

enum oom_scan_t oom_scan_process_thread(struct task_struct *task, unsigned long, const void *, bool force_kill)
{
	if (oom_unkillable_task(task))
		return OOM_SCAN_CONTINUE;
	/* A victim is already using the reserves: killing another would not help it. */
	if (test_tsk_thread_flag(task, TIF_MEMDIE)) {
		if (!force_kill)
			return OOM_SCAN_ABORT;
	}
	if (!task->mm)
		return OOM_SCAN_CONTINUE;
	if (oom_task_origin(task))
		return OOM_SCAN_SELECT;
	if (task_will_free_mem(task) && !force_kill)
		return OOM_SCAN_ABORT;
	return OOM_SCAN_OK;
}

void mark_oom_victim(struct task_struct *tsk)
{
	WARN_ON(oom_killer_disabled);
	if (test_tsk_thread_flag(tsk, TIF_MEMDIE))
		return;
	set_tsk_thread_flag(tsk, TIF_MEMDIE);
	/* A frozen victim could never free its memory. */
	(void)__thaw_task(tsk);
	atomic_inc(&oom_victims);
}

void exit_oom_victim(void)
{
	clear_tsk_thread_flag(current, TIF_MEMDIE);
	if (!atomic_dec_return(&oom_victims))
		wake_up_all(&oom_victims_wait);
}

bool oom_killer_disable(void)
{
	mutex_lock(&oom_lock);
	if (test_tsk_thread_flag(current, TIF_MEMDIE)) {
		mutex_unlock(&oom_lock);
		return false;
	}
	oom_killer_disabled = true;
	mutex_unlock(&oom_lock);
	wait_event(oom_victims_wait, !atomic_read(&oom_victims));
	return true;
}

void oom_killer_enable(void) { oom_killer_disabled = false; }

void oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, unsigned int points,
		      unsigned long totalpages, void *memcg, void *nodemask, const char *message)
	__no_thread_safety_because("the victim's task lock is taken by find_lock_task_mm")
{
	struct task_struct *victim = p;
	unsigned int victim_points = 0;

	/* Already on its way out: it only needs the reserves to finish. */
	task_lock(p);
	if (p->mm && task_will_free_mem(p)) {
		mark_oom_victim(p);
		task_unlock(p);
		put_task_struct(p);
		return;
	}
	task_unlock(p);

	if (___ratelimit(&oom_rs, "oom_kill_process"))
		dump_header(p, gfp_mask, order);

	task_lock(p);
	printk(KERN_ERR "%s: Kill process %d (%s) score %u or sacrifice child\n", message, p->pid, p->comm, points);
	task_unlock(p);

	/* A child with its own address space is sacrificed for its parent, so that less work is lost. */
	read_lock(&tasklist_lock);
	struct task_struct *t = p;
	do {
		struct task_struct *child;
		list_for_each_entry(child, &t->children, sibling) {
			if (child->mm == p->mm)
				continue;
			unsigned int child_points = (unsigned int)oom_badness(child, memcg, nodemask, totalpages);
			if (child_points > victim_points) {
				put_task_struct(victim);
				victim = child;
				victim_points = child_points;
				get_task_struct(victim);
			}
		}
		t = next_thread(t);
	} while (t != p);
	read_unlock(&tasklist_lock);

	p = find_lock_task_mm(victim);
	if (!p) {
		put_task_struct(victim);
		return;
	}
	if (p != victim) {
		get_task_struct(p);
		put_task_struct(victim);
		victim = p;
	}

	struct mm_struct *mm = victim->mm;
	mark_oom_victim(victim);
	printk(KERN_ERR "Killed process %d (%s) total-vm:%lukB, anon-rss:%lukB, file-rss:%lukB\n", victim->pid,
	       victim->comm, mm->total_vm * 4, get_mm_counter(mm, MM_ANONPAGES) * 4,
	       get_mm_counter(mm, MM_FILEPAGES) * 4);
	task_unlock(victim);

	/*
	 * Processes outside the victim's group that share its address space
	 * would keep the memory alive: they die too, without the reserves.
	 */
	rcu_read_lock();
	list_for_each_entry(p, &init_task.tasks, tasks) {
		if (p->mm != mm || same_group(p, victim) || (p->flags & PF_KTHREAD))
			continue;
		if (p->signal->oom_score_adj == OOM_SCORE_ADJ_MIN)
			continue;
		task_lock(p);
		printk(KERN_ERR "Kill process %d (%s) sharing same memory\n", p->pid, p->comm);
		task_unlock(p);
		(void)do_send_sig_info(SIGKILL, SEND_SIG_FORCED, p, true);
	}
	rcu_read_unlock();

	(void)do_send_sig_info(SIGKILL, SEND_SIG_FORCED, victim, true);
	put_task_struct(victim);
}

void check_panic_on_oom(enum oom_constraint constraint, gfp_t gfp_mask, int order, const void *, void *)
{
	if (likely(!sysctl_panic_on_oom))
		return;
	(void)constraint;
	dump_header(nullptr, gfp_mask, order);
	panic("Out of memory: %s panic_on_oom is enabled\n", sysctl_panic_on_oom == 2 ? "compulsory" : "system-wide");
}

int register_oom_notifier(struct notifier *nb) { return blocking_notifier_chain_register(&oom_notify_list, nb); }

int unregister_oom_notifier(struct notifier *nb)
{
	return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}

} // extern "C"

namespace {

/* The thread with the highest score, with a reference; ERR_PTR(-1) when the scan was aborted. */
struct task_struct *select_bad_process(unsigned int *ppoints, unsigned long totalpages, const void *nodemask,
				       bool force_kill)
{
	struct task_struct *chosen = nullptr;
	unsigned long chosen_points = 0;

	rcu_read_lock();
	struct task_struct *g;
	list_for_each_entry(g, &init_task.tasks, tasks) {
		struct task_struct *p = g;
		do {
			unsigned long points;
			switch (oom_scan_process_thread(p, totalpages, nodemask, force_kill)) {
			case OOM_SCAN_SELECT:
				chosen = p;
				chosen_points = ~0UL;
				goto next;
			case OOM_SCAN_CONTINUE:
				goto next;
			case OOM_SCAN_ABORT:
				rcu_read_unlock();
				return reinterpret_cast<struct task_struct *>(-1L);
			case OOM_SCAN_OK:
				break;
			}
			points = oom_badness(p, nullptr, nodemask, totalpages);
			if (!points || points < chosen_points)
				goto next;
			/* Leaders are preferred for display. */
			if (points == chosen_points && chosen && thread_group_leader(chosen))
				goto next;
			chosen = p;
			chosen_points = points;
next:
			p = next_thread(p);
		} while (p != g);
	}
	if (chosen)
		get_task_struct(chosen);
	rcu_read_unlock();
	*ppoints = (unsigned int)(chosen_points * 1000 / totalpages);
	return chosen;
}

constinit int oom_zero = 0;
constinit int oom_two = 2;

constinit struct ctl_table oom_sysctl_table[] = {
	{
		.procname = "panic_on_oom",
		.data = &sysctl_panic_on_oom,
		.maxlen = sizeof(sysctl_panic_on_oom),
		.mode = 0644,
		.proc_handler = proc_dointvec_minmax,
		.extra1 = &oom_zero,
		.extra2 = &oom_two,
	},
	{
		.procname = "oom_kill_allocating_task",
		.data = &sysctl_oom_kill_allocating_task,
		.maxlen = sizeof(sysctl_oom_kill_allocating_task),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{
		.procname = "oom_dump_tasks",
		.data = &sysctl_oom_dump_tasks,
		.maxlen = sizeof(sysctl_oom_dump_tasks),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{},
};

} // namespace

extern "C" {

bool out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, void *nodemask, bool force_kill)
{
	(void)zonelist;
	if (oom_killer_disabled)
		return false;

	unsigned long freed = 0;
	(void)blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
	if (freed > 0)
		return true;

	/* A task on its way out gets the reserves to finish, and nothing else dies. */
	if (current->mm && (fatal_signal_pending(current) || task_will_free_mem(current))) {
		mark_oom_victim(current);
		return true;
	}

	unsigned long totalpages = oom_total_pages();
	check_panic_on_oom(CONSTRAINT_NONE, gfp_mask, order, nodemask, nullptr);

	if (sysctl_oom_kill_allocating_task && current->mm && !oom_unkillable_task(current) &&
	    current->signal->oom_score_adj != OOM_SCORE_ADJ_MIN) {
		get_task_struct(current);
		oom_kill_process(current, gfp_mask, order, 0, totalpages, nullptr, nodemask,
				 "Out of memory (oom_kill_allocating_task)");
		return true;
	}

	unsigned int points = 0;
	struct task_struct *p = select_bad_process(&points, totalpages, nodemask, force_kill);
	if (!p) {
		dump_header(nullptr, gfp_mask, order);
		panic("Out of memory and no killable processes...\n");
	}
	if (p != reinterpret_cast<struct task_struct *>(-1L)) {
		oom_kill_process(p, gfp_mask, order, points, totalpages, nullptr, nodemask, "Out of memory");
		/* Give the victim the processor so that it can die and free its memory. */
		(void)schedule_timeout_killable(1);
	}
	return true;
}

void pagefault_out_of_memory(void)
{
	if (!mutex_trylock(&oom_lock))
		return;
	if (!out_of_memory(nullptr, 0, 0, nullptr, false)) {
		/* The killer is disabled, and a victim is stuck faulting: it should have exited. */
		WARN_ON(test_tsk_thread_flag(current, TIF_MEMDIE));
	}
	mutex_unlock(&oom_lock);
}

} // extern "C"

static int __init oom_init(void)
{
	if (!register_sysctl("vm", oom_sysctl_table))
		pr_err("oom: cannot register the vm settings\n");
	return 0;
}
device_initcall(oom_init);
