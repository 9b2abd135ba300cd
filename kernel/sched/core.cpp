/*
 * The scheduler core: one run queue per CPU, the pick of the next task
 * through the class chain and the switch to it, the voluntary scheduling
 * points (schedule, _cond_resched, yield, io_schedule_timeout), the tick
 * and reschedule-IPI entry points, the wake-up of sleeping and new tasks,
 * moving tasks between CPUs, and the start-up of the run queues.  The
 * policies live in the classes; the core only walks their tables.  Relies
 * on the processor's resume (asm/switch_to.h), the per-CPU areas, RCU's
 * quiescent-state note, the workqueue's sleeping and waking hooks, and the
 * fair class's load tracking and balancing entry points.
 */
#include "sched.h"
#include "fair.h"
#include "../workqueue_internal.h"

#include <vexor/kernel.h>
#include <vexor/printk.h>
#include <vexor/mm.h>
#include <asm/mmu_context.h>
#include <vexor/panic.h>
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/string.h>
#include <vexor/irqflags.h>
#include <vexor/bottom_half.h>
#include <vexor/hardirq.h>
#include <vexor/softirq.h>
#include <vexor/jiffies.h>
#include <vexor/hrtimer.h>
#include <vexor/ratelimit.h>
#include <vexor/sched_clock.h>
#include <vexor/cpu.h>
#include <vexor/init.h>
#include <vexor/notifier.h>
#include <vexor/rcupdate.h>
#include <vexor/dump_stack.h>
#include <vexor/loadavg.h>
#include <vexor/smpboot.h>
#include <vexor/workqueue.h>
#include <asm/smp.h>
#include <asm/switch_to.h>
#include <asm/traps.h>

extern "C" {

DEFINE_PER_CPU(struct rq, runqueues);

/* The last-level-cache domain id of each CPU; 0 for both until domains are built. */
DEFINE_PER_CPU(int, sd_llc_id);

/* Until sched_init links in the class chain, only the idle class. */
const struct sched_class *sched_class_highest = &idle_sched_class;

int scheduler_running;

unsigned int sysctl_sched_migration_cost = 500000;

/* Load weights by nice -20..19, and 2^32 / weight. */
const int prio_to_weight[40] = {
	88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705,
	14949, 11916, 9548,  7620,  6100,  4904,  3906,  3121,
	2501,  1991,  1586,  1277,  1024,  820,   655,   526,
	423,   335,   272,   215,   172,   137,   110,   87,
	70,    56,    45,    36,    29,    23,    18,    15,
};

const u32 prio_to_wmult[40] = {
	48388,    59856,    76040,    92818,     118348,    147320,    184698,    229616,
	287308,   360437,   449829,   563644,    704093,    875809,    1099582,   1376151,
	1717300,  2157191,  2708050,  3363326,   4194304,   5237765,   6557202,   8165337,
	10153587, 12820798, 15790321, 19976592,  24970740,  31350126,  39045157,  49367440,
	61356676, 76695844, 95443717, 119304647, 148102320, 186737708, 238609294, 286331153,
};

} // extern "C"

extern "C" char __sched_text_start[], __sched_text_end[];

namespace {

/* The sleeping priority's weight of the idle policy. */
constexpr unsigned long WEIGHT_IDLEPRIO = 3;
constexpr u32 WMULT_IDLEPRIO = 0x55555555;

/* Half of sysctl_sched_time_avg (1000 ms), in ns. */
constexpr u64 sched_avg_period = 500000000ULL;

/* The one-word CPU masks of this system. */
bool masks_equal(const struct cpumask *a, const struct cpumask *b)
{
	return a->bits[0] == b->bits[0];
}

bool masks_intersect(const struct cpumask *a, const struct cpumask *b)
{
	return (a->bits[0] & b->bits[0]) != 0;
}

bool cpu_is_active(unsigned int cpu)
{
	return cpumask_test_cpu(cpu, cpu_active_mask);
}

void mask_of_cpu(struct cpumask *m, unsigned int cpu)
{
	cpumask_clear(m);
	cpumask_set_cpu(cpu, m);
}

/* Deadline, real-time or normal by policy. */
bool policy_is_dl(unsigned int policy) { return policy == SCHED_DEADLINE; }
bool policy_is_rt(unsigned int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }

int normal_prio_of(const struct task_struct *p)
{
	if (policy_is_dl(p->policy))
		return MAX_DL_PRIO - 1;
	if (policy_is_rt(p->policy))
		return MAX_RT_PRIO - 1 - (int)p->rt_priority;
	return p->static_prio;
}

/* Without the platform's IPI no second CPU runs, so nothing asks for one. */
void send_resched_ipi(int cpu)
{
	smp_send_reschedule(cpu);
}

struct task_struct *task_of_wake_entry(struct llist_node *n)
{
	return llist_entry(n, struct task_struct, wake_entry);
}

} // namespace

/* ------------------------------------------------------------------ */
/* Locking run queues and tasks.                                        */

extern "C" struct rq *__task_rq_lock(struct task_struct *p)
	__no_thread_safety_because("returns the run queue it locked, which no contract can name")
{
	for (;;) {
		struct rq *rq = task_rq(p);
		raw_spin_lock(&rq->lock);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
			return rq;
		raw_spin_unlock(&rq->lock);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

extern "C" void __task_rq_unlock(struct rq *rq)
{
	raw_spin_unlock(&rq->lock);
}

extern "C" struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags)
	__no_thread_safety_because("returns the run queue it locked, which no contract can name")
{
	for (;;) {
		raw_spin_lock_irqsave(&p->pi_lock, *flags);
		struct rq *rq = task_rq(p);
		raw_spin_lock(&rq->lock);
		if (likely(rq == task_rq(p) && !task_on_rq_migrating(p)))
			return rq;
		raw_spin_unlock(&rq->lock);
		raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
		while (unlikely(task_on_rq_migrating(p)))
			cpu_relax();
	}
}

extern "C" void task_rq_unlock(struct rq *rq, struct task_struct *p, unsigned long *flags)
{
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock_irqrestore(&p->pi_lock, *flags);
}

/* Interrupts must be off; the lower address goes first. */
extern "C" void double_rq_lock(struct rq *rq1, struct rq *rq2)
	__no_thread_safety_because("rq1 and rq2 may be one run queue, locked once")
{
	if (rq1 == rq2) {
		raw_spin_lock(&rq1->lock);
	} else if (rq1 < rq2) {
		raw_spin_lock(&rq1->lock);
		raw_spin_lock(&rq2->lock);
	} else {
		raw_spin_lock(&rq2->lock);
		raw_spin_lock(&rq1->lock);
	}
}

extern "C" void double_rq_unlock(struct rq *rq1, struct rq *rq2)
	__no_thread_safety_because("rq1 and rq2 may be one run queue, locked once")
{
	raw_spin_unlock(&rq1->lock);
	if (rq1 != rq2)
		raw_spin_unlock(&rq2->lock);
}

/* ------------------------------------------------------------------ */
/* The run-queue clock and the queue primitives (run-queue lock held).  */

extern "C" void update_rq_clock(struct rq *rq)
{
	if (rq->clock_skip_update & RQCF_ACT_SKIP)
		return;
	rq_clock_advance(rq, sched_clock_cpu(cpu_of(rq)));
}

extern "C" void set_load_weight(struct task_struct *p)
{
	struct load_weight *load = &p->se.load;
	if (p->policy == SCHED_IDLE) {
		load->weight = WEIGHT_IDLEPRIO;
		load->inv_weight = WMULT_IDLEPRIO;
		return;
	}
	int idx = p->static_prio - MAX_RT_PRIO;
	load->weight = (unsigned long)prio_to_weight[idx];
	load->inv_weight = prio_to_wmult[idx];
}

extern "C" void enqueue_task(struct rq *rq, struct task_struct *p, int flags)
{
	update_rq_clock(rq);
	p->sched_class->enqueue_task(rq, p, flags);
}

extern "C" void dequeue_task(struct rq *rq, struct task_struct *p, int flags)
{
	update_rq_clock(rq);
	p->sched_class->dequeue_task(rq, p, flags);
}

extern "C" void activate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible--;
	enqueue_task(rq, p, flags);
}

extern "C" void deactivate_task(struct rq *rq, struct task_struct *p, int flags)
{
	if (task_contributes_to_load(p))
		rq->nr_uninterruptible++;
	dequeue_task(rq, p, flags);
}

extern "C" void sched_avg_update(struct rq *rq)
{
	while ((s64)(rq->clock - rq->age_stamp) > (s64)sched_avg_period) {
		rq->age_stamp += sched_avg_period;
		rq->rt_avg /= 2;
	}
}

/* ------------------------------------------------------------------ */
/* Rescheduling requests.                                               */

extern "C" void resched_curr(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	if (test_tsk_need_resched(curr))
		return;
	int cpu = cpu_of(rq);
	set_tsk_need_resched(curr);
	if (cpu != (int)smp_processor_id())
		send_resched_ipi(cpu);
}

extern "C" void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;
	local_irq_save(flags);
	if (raw_spin_trylock(&rq->lock)) {
		resched_curr(rq);
		raw_spin_unlock(&rq->lock);
	}
	local_irq_restore(flags);
}

extern "C" void kick_process(struct task_struct *p)
{
	preempt_disable();
	int cpu = (int)task_cpu(p);
	if (cpu != (int)smp_processor_id() && task_curr(p))
		send_resched_ipi(cpu);
	preempt_enable();
}

extern "C" void wake_up_nohz_cpu(int cpu)
{
	if (cpu == (int)smp_processor_id())
		return;
	set_tsk_need_resched(cpu_rq(cpu)->idle);
	send_resched_ipi(cpu);
}

extern "C" void check_preempt_curr(struct rq *rq, struct task_struct *p, int flags)
{
	struct task_struct *curr = rq->curr;
	if (p->sched_class == curr->sched_class) {
		curr->sched_class->check_preempt_curr(rq, p, flags);
	} else {
		/* Of another class: the class higher in the chain wins. */
		for_each_class(cls) {
			if (cls == curr->sched_class)
				break;
			if (cls == p->sched_class) {
				resched_curr(rq);
				break;
			}
		}
	}
	/* A wake-up preemption updated the clock; the coming __schedule need not. */
	if (task_on_rq_queued(curr) && test_tsk_need_resched(curr))
		rq->clock_skip_update |= RQCF_REQ_SKIP;
}

/* ------------------------------------------------------------------ */
/* Picking and switching.                                               */

namespace {

/* An oops in progress keeps its report readable: no second report from here. */
void __schedule_bug(struct task_struct *prev)
{
	if (oops_in_progress)
		return;
	printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid,
	       preempt_count());
	/* FIXME: list the loaded modules once the module loader exists. */
	dump_stack();
	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
}

void schedule_debug(struct task_struct *prev)
{
	if (unlikely(preempt_count_is_atomic(preempt_count()) && prev->state != TASK_DEAD))
		__schedule_bug(prev);
}

/* The walk down the whole class chain; a retry sentinel starts it again. */
struct task_struct *pick_next_task_slow(struct rq *rq, struct task_struct *prev)
{
	struct task_struct *p;
again:
	for_each_class(cls) {
		p = cls->pick_next_task(rq, prev);
		if (p) {
			if (unlikely(p == RETRY_TASK))
				goto again;
			return p;
		}
	}
	BUG(); /* the idle class always has a task */
}

/*
 * Only fair tasks runnable and prev fair: the fair class alone answers, as
 * the walk would (the stop, deadline and real-time classes have nothing
 * queued when every runnable task is fair), and an empty answer means the
 * idle task.
 */
struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev)
{
	if (likely(prev->sched_class == &fair_sched_class && rq->nr_running == rq->cfs.h_nr_running)) {
		struct task_struct *p = fair_sched_class.pick_next_task(rq, prev);
		if (unlikely(p == RETRY_TASK))
			return pick_next_task_slow(rq, prev);
		if (unlikely(!p))
			p = idle_sched_class.pick_next_task(rq, prev);
		return p;
	}
	return pick_next_task_slow(rq, prev);
}

/* A kernel thread borrows the previous task's address space through its record count. */
void mm_lazy_get(struct mm_struct *mm) { mmgrab(mm); }
void mm_lazy_put(struct mm_struct *mm) { mmdrop(mm); }

void __balance_callback_list(struct rq *rq)
{
	if (unlikely(rq->balance_callback))
		__balance_callback(rq);
}

/* The scheduler's last word on a dead task, after its CPU has let it go. */
void finish_dead_task(struct task_struct *prev)
{
	if (prev->sched_class->task_dead)
		prev->sched_class->task_dead(prev);
	put_task_struct(prev);
}

/*
 * Runs in the new task's context with this CPU's run-queue lock held,
 * interrupts off; returns this CPU's run queue.  The end of the switch,
 * and the first step of schedule_tail for a new task.
 */
struct rq *finish_task_switch(struct task_struct *prev)
	__no_thread_safety_because("releases this CPU's run-queue lock, taken by the task switched away from")
{
	struct rq *rq = this_rq();
	struct mm_struct *mm = rq->prev_mm;
	rq->prev_mm = nullptr;

	/*
	 * A dead prev may be freed as soon as on_cpu is clear and the lock is
	 * dropped, so its state is read before.
	 */
	long prev_state = prev->state;
	/* prev took the run-queue lock; this task releases it. */
	lockdep_handoff(prev, &rq->lock, prev_state == TASK_DEAD);
	finish_arch_switch(prev);
	smp_mb();
	prev->on_cpu = 0;
	smp_mb();
	raw_spin_unlock_irq(&rq->lock);

	if (unlikely(mm))
		mm_lazy_put(mm);
	if (unlikely(prev_state == TASK_DEAD))
		finish_dead_task(prev);
	return rq;
}

struct rq *context_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next) __releases(rq->lock)
	__no_thread_safety_because("the task switched to releases rq's lock; prev returns here later without it")
{
	next->on_cpu = 1;

	struct mm_struct *mm = next->mm;
	struct mm_struct *oldmm = prev->active_mm;
	if (likely(!mm)) {
		next->active_mm = oldmm;
		if (unlikely(oldmm))
			mm_lazy_get(oldmm);
	} else {
		next->active_mm = mm;
		switch_mm(oldmm, mm, next);
	}
	if (!prev->mm) {
		prev->active_mm = nullptr;
		rq->prev_mm = oldmm;
	}

	switch_to(prev, next, prev);
	barrier();
	/* Back in next, which may have last run on the other CPU: rq is stale there. */
	return finish_task_switch(prev);
}

/* Wakes a workqueue worker on this run queue (its lock held) while another sleeps. */
void try_to_wake_up_local(struct rq *rq, struct task_struct *p) __requires(rq->lock)
{
	if (WARN_ON_ONCE(rq != this_rq()) || WARN_ON_ONCE(p == current))
		return;

	if (!raw_spin_trylock(&p->pi_lock)) {
		raw_spin_unlock(&rq->lock);
		raw_spin_lock(&p->pi_lock);
		raw_spin_lock(&rq->lock);
	}
	if (p->state & TASK_NORMAL) {
		if (!task_on_rq_queued(p)) {
			activate_task(rq, p, ENQUEUE_WAKEUP);
			p->on_rq = TASK_ON_RQ_QUEUED;
			wq_worker_waking_up(p, cpu_of(rq));
		}
		ttwu_do_wakeup(rq, p, 0);
	}
	raw_spin_unlock(&p->pi_lock);
}

/* A workqueue worker going to sleep may have to hand its work to another. */
void wq_worker_going_to_sleep(struct rq *rq, struct task_struct *prev) __requires(rq->lock)
{
	struct task_struct *to_wakeup = wq_worker_sleeping(prev, cpu_of(rq));
	if (to_wakeup)
		try_to_wake_up_local(rq, to_wakeup);
}

/* Called with interrupts on; returns with them on. */
__noinline void __sched __schedule()
{
	/* Preemption is off: this CPU's run queue holds up to the switch. */
	struct rq *rq = this_rq();
	rcu_note_context_switch();
	struct task_struct *prev = rq->curr;

	schedule_debug(prev);

	smp_mb();
	raw_spin_lock_irq(&rq->lock);
	rq->clock_skip_update <<= 1;

	/*
	 * With the run-queue lock held and interrupts off, prev's state stays
	 * as read: a waker finds prev queued and waits for this lock.
	 */
	long state = prev->state;
	unsigned long *switch_count = &prev->nivcsw;
	if (state && !(preempt_count() & PREEMPT_ACTIVE)) {
		if (unlikely(signal_pending_state(state, prev))) {
			prev->state = TASK_RUNNING;
		} else {
			deactivate_task(rq, prev, DEQUEUE_SLEEP);
			prev->on_rq = 0;
			if (prev->flags & PF_WQ_WORKER)
				wq_worker_going_to_sleep(rq, prev);
		}
		switch_count = &prev->nvcsw;
	}

	if (task_on_rq_queued(prev))
		update_rq_clock(rq);

	struct task_struct *next = pick_next_task(rq, prev);
	clear_tsk_need_resched(prev);
	rq->clock_skip_update = 0;

	if (likely(prev != next)) {
		rq->nr_switches++;
		rq->curr = next;
		++*switch_count;
		rq = context_switch(rq, prev, next);
	} else {
		raw_spin_unlock_irq(&rq->lock);
	}
	__balance_callback_list(rq);
}

/* Schedules as a preemption: the task stays queued whatever its state. */
void __sched preempt_schedule_common()
{
	do {
		__preempt_count_add(PREEMPT_ACTIVE);
		__schedule();
		__preempt_count_sub(PREEMPT_ACTIVE);
		barrier();
	} while (need_resched());
}

bool should_resched()
{
	return preempt_count() == 0 && need_resched();
}

} // namespace

extern "C" void __balance_callback(struct rq *rq)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	struct balance_callback *head = rq->balance_callback;
	rq->balance_callback = nullptr;
	while (head) {
		struct balance_callback *next = head->next;
		head->next = nullptr;
		head->func(rq);
		head = next;
	}
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

extern "C" void __sched schedule(void)
{
	/*
	 * FIXME: a task going to sleep flushes its block plug
	 * (blk_flush_plug_list) once the block layer exists; no task has one.
	 */
	do {
		__schedule();
	} while (need_resched());
}

extern "C" void __sched schedule_preempt_disabled(void)
{
	schedule();
}

extern "C" void schedule_tail(struct task_struct *prev)
{
	struct rq *rq = finish_task_switch(prev);
	__balance_callback_list(rq);

	struct task_struct *p = current;
	if (p->set_child_tid.uaddr() != 0 && p->set_child_tid.uaddr() < USER_ADDR_LIMIT) {
		int pid = p->pid;
		/* A fault leaves the word unwritten, as an invalid address does. */
		(void)copy_to_user(p->set_child_tid, &pid, sizeof(pid));
	}
}

extern "C" int __sched _cond_resched(void)
{
	if (should_resched()) {
		preempt_schedule_common();
		return 1;
	}
	return 0;
}

extern "C" int __sched __cond_resched_lock(spinlock_t *lock) __requires(lock)
{
	if (should_resched()) {
		spin_unlock(lock);
		preempt_schedule_common();
		spin_lock(lock);
		return 1;
	}
	return 0;
}

extern "C" int __sched __cond_resched_softirq(void)
{
	BUG_ON(!in_softirq());
	if (preempt_count() == SOFTIRQ_DISABLE_OFFSET && need_resched()) {
		local_bh_enable();
		preempt_schedule_common();
		local_bh_disable();
		return 1;
	}
	return 0;
}

extern "C" void __sched preempt_schedule_irq(void)
{
	BUG_ON(preempt_count() || !irqs_disabled());
	do {
		__preempt_count_add(PREEMPT_ACTIVE);
		local_irq_enable();
		__schedule();
		local_irq_disable();
		__preempt_count_sub(PREEMPT_ACTIVE);
		barrier();
	} while (need_resched());
}

extern "C" void __sched yield(void)
{
	set_current_state(TASK_RUNNING);
	local_irq_disable();
	struct rq *rq = this_rq();
	raw_spin_lock(&rq->lock);
	current->sched_class->yield_task(rq);
	/* Interrupts stay off: the switch turns them on. */
	raw_spin_unlock(&rq->lock);
	schedule();
}

extern "C" int __sched yield_to(struct task_struct *p, bool preempt)
{
	struct task_struct *curr = current;
	struct rq *rq = this_rq();
	struct rq *p_rq = task_rq(p);
	unsigned long flags;
	int yielded = 0;

	if (rq->nr_running == 1 && p_rq->nr_running == 1)
		return -ESRCH;

	local_irq_save(flags);
	rq = this_rq();
	for (;;) {
		p_rq = task_rq(p);
		double_rq_lock(rq, p_rq);
		if (task_rq(p) == p_rq)
			break;
		double_rq_unlock(rq, p_rq);
	}

	if (curr->sched_class->yield_to_task && curr->sched_class == p->sched_class &&
	    !task_running(p_rq, p) && p->state == TASK_RUNNING) {
		yielded = curr->sched_class->yield_to_task(rq, p, preempt);
		if (yielded && preempt && rq != p_rq)
			resched_curr(p_rq);
	}
	double_rq_unlock(rq, p_rq);
	local_irq_restore(flags);

	if (yielded > 0)
		schedule();
	return yielded;
}

extern "C" long __sched io_schedule_timeout(long timeout)
{
	struct task_struct *p = current;
	unsigned int old_iowait = p->in_iowait;
	p->in_iowait = 1;
	/* FIXME: flush the block plug here once the block layer exists. */
	struct rq *rq = this_rq();
	atomic_inc(&rq->nr_iowait);
	long ret = schedule_timeout(timeout);
	p->in_iowait = old_iowait;
	atomic_dec(&rq->nr_iowait);
	return ret;
}

/* ------------------------------------------------------------------ */
/* The tick and the reschedule IPI.                                     */

extern "C" void scheduler_tick(void)
{
	int cpu = (int)smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *curr = rq->curr;

	raw_spin_lock(&rq->lock);
	update_rq_clock(rq);
	curr->sched_class->task_tick(rq, curr, 0);
	update_cpu_load_active(rq);
	calc_global_load_tick(rq);
	raw_spin_unlock(&rq->lock);

	rq->idle_balance = (unsigned char)idle_cpu(cpu);
	trigger_load_balance(rq);
}

namespace {

/* An idle-balance kick is pending for this CPU; a stale one is dropped. */
bool got_nohz_idle_kick()
{
	int cpu = (int)smp_processor_id();
	unsigned long *flags = &cpu_rq(cpu)->nohz_flags;
	if (!test_bit(NOHZ_BALANCE_KICK, flags))
		return false;
	if (idle_cpu(cpu) && !need_resched())
		return true;
	clear_bit(NOHZ_BALANCE_KICK, flags);
	return false;
}

} // namespace

extern "C" void scheduler_ipi(void)
{
	if (llist_empty(&this_rq()->wake_list) && !got_nohz_idle_kick())
		return;
	irq_enter();
	sched_ttwu_pending();
	if (unlikely(got_nohz_idle_kick())) {
		this_rq()->idle_balance = 1;
		raise_softirq_irqoff(SCHED_SOFTIRQ);
	}
	irq_exit();
}

/* ------------------------------------------------------------------ */
/* Queries.                                                             */

extern "C" int idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (rq->curr != rq->idle)
		return 0;
	if (rq->nr_running)
		return 0;
	if (!llist_empty(&rq->wake_list))
		return 0;
	return 1;
}

extern "C" struct task_struct *idle_task(int cpu)
{
	return cpu_rq(cpu)->idle;
}

extern "C" int task_curr(const struct task_struct *p)
{
	return cpu_curr(task_cpu(p)) == p;
}

extern "C" bool single_task_running(void)
{
	return this_rq()->nr_running == 1;
}

extern "C" unsigned long nr_running(void)
{
	unsigned long sum = 0;
	unsigned int i;
	for_each_online_cpu(i)
		sum += cpu_rq(i)->nr_running;
	return sum;
}

extern "C" unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;
	unsigned int i;
	for_each_possible_cpu(i)
		sum += cpu_rq(i)->nr_switches;
	return sum;
}

extern "C" unsigned long nr_iowait(void)
{
	unsigned long sum = 0;
	unsigned int i;
	for_each_possible_cpu(i)
		sum += (unsigned long)atomic_read(&cpu_rq(i)->nr_iowait);
	return sum;
}

extern "C" unsigned long nr_iowait_cpu(int cpu)
{
	return (unsigned long)atomic_read(&cpu_rq(cpu)->nr_iowait);
}

extern "C" void get_iowait_load(unsigned long *nr_waiters, unsigned long *load)
{
	struct rq *rq = this_rq();
	*nr_waiters = (unsigned long)atomic_read(&rq->nr_iowait);
	*load = rq->load.weight;
}

/*
 * An idle CPU hands its timers to the first busy CPU of its domains, from
 * the lowest up, so that they do not keep it from sleeping; this CPU when
 * it is busy, has no domains or finds no busy CPU.
 */
extern "C" int get_nohz_timer_target(void)
{
	int cpu = (int)smp_processor_id();
	if (!idle_cpu(cpu))
		return cpu;

	rcu_read_lock();
	struct sched_domain *sd;
	for_each_domain(cpu, sd) {
		int i;
		for_each_cpu(i, sched_domain_span(sd)) {
			if (!idle_cpu(i)) {
				cpu = i;
				goto unlock;
			}
		}
	}
unlock:
	rcu_read_unlock();
	return cpu;
}

extern "C" unsigned long long task_sched_runtime(struct task_struct *p)
{
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	rq_lock_held(rq);
	/* A running task's current slice is counted too. */
	if (rq->curr == p && task_on_rq_queued(p)) {
		update_rq_clock(rq);
		if (p->sched_class->update_curr)
			p->sched_class->update_curr(rq);
	}
	unsigned long long ns = p->se.sum_exec_runtime;
	task_rq_unlock(rq, p, &flags);
	return ns;
}

extern "C" int task_prio(const struct task_struct *p)
{
	return p->prio - MAX_RT_PRIO;
}

extern "C" unsigned long get_parent_ip(unsigned long addr)
{
	if (in_lock_functions(addr))
		return 0;
	return addr;
}

extern "C" int in_sched_functions(unsigned long addr)
{
	return in_lock_functions(addr) ||
	       (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}

/* ------------------------------------------------------------------ */
/* Diagnostics.                                                         */

extern "C" void sched_show_task(struct task_struct *p)
{
	static const char stat_nam[] = TASK_STATE_TO_CHAR_STR;
	unsigned long state = (unsigned long)p->state;
	unsigned int idx = state ? (unsigned int)__builtin_ctzl(state) + 1 : 0;

	printk(KERN_INFO "%-15.15s %c", p->comm, idx < sizeof(stat_nam) - 1 ? stat_nam[idx] : '?');
	if (idx == 0)
		printk(KERN_CONT " running  ");
	else
		printk(KERN_CONT " %08lx ", thread_saved_pc(p));
	int ppid = 0;
	rcu_read_lock();
	if (p->pids[PIDTYPE_PID].pid && p->real_parent)
		ppid = p->real_parent->pid;
	rcu_read_unlock();
	printk(KERN_CONT "%5lu %5d %6d 0x%08lx\n", 0UL, p->pid, ppid,
	       (unsigned long)task_thread_info(p)->flags);
	print_worker_info(KERN_INFO, p);
	show_stack(p, nullptr);
}

extern "C" void show_state_filter(unsigned long state_filter)
{
	printk(KERN_INFO "  task                PC stack   pid father\n");
	rcu_read_lock();
	/* Every thread of every thread group on the task list. */
	for (struct task_struct *g = list_next_entry(&init_task, tasks); g != &init_task;
	     g = list_next_entry(g, tasks)) {
		struct task_struct *t = g;
		do {
			if (!state_filter || ((unsigned long)t->state & state_filter))
				sched_show_task(t);
			t = list_next_entry(t, thread_group);
		} while (t != g);
	}
	rcu_read_unlock();
}

extern "C" void dump_cpu_task(int cpu)
{
	pr_info("Task dump for CPU %d:\n", cpu);
	sched_show_task(cpu_curr(cpu));
}

/* ------------------------------------------------------------------ */
/* Waking.                                                              */

namespace {

int select_task_rq(struct task_struct *p, int cpu, int sd_flags, int wake_flags)
{
	if (p->nr_cpus_allowed > 1)
		cpu = p->sched_class->select_task_rq(p, cpu, sd_flags, wake_flags);
	if (unlikely(!task_cpu_allowed_online(p, (unsigned int)cpu)))
		cpu = select_fallback_rq((int)task_cpu(p), p);
	return cpu;
}

void update_avg(u64 *avg, u64 sample)
{
	s64 diff = (s64)(sample - *avg);
	*avg += (u64)(diff >> 3);
}

/* The run queue went idle earlier: fold the time it stayed idle into its average. */
void ttwu_update_idle_avg(struct rq *rq)
{
	u64 delta = rq->clock - rq->idle_stamp;
	u64 max = 2 * rq->max_idle_balance_cost;
	update_avg(&rq->avg_idle, delta);
	if (rq->avg_idle > max)
		rq->avg_idle = max;
	rq->idle_stamp = 0;
}

/* Still queued (its switch-out has not happened): only the state changes. */
int ttwu_remote(struct task_struct *p, int wake_flags)
{
	int ret = 0;
	struct rq *rq = __task_rq_lock(p);
	rq_lock_held(rq);
	if (task_on_rq_queued(p)) {
		update_rq_clock(rq);
		ttwu_do_wakeup(rq, p, wake_flags);
		ret = 1;
	}
	__task_rq_unlock(rq);
	return ret;
}

void ttwu_queue_remote(struct task_struct *p, int cpu)
{
	/* Several wake-ups before the IPI is taken cost one IPI. */
	if (llist_add(&p->wake_entry, &cpu_rq(cpu)->wake_list))
		send_resched_ipi(cpu);
}

void ttwu_queue(struct task_struct *p, int cpu)
{
	/* A CPU that shares no cache with this one gets the task through its wake list. */
	if (!cpus_share_cache((int)smp_processor_id(), cpu)) {
		/*
		 * The reading only keeps that CPU's clock in step with this one
		 * (one clock serves both here); the run queue's own clock is
		 * updated when the list is served.
		 */
		sched_clock_cpu(cpu);
		ttwu_queue_remote(p, cpu);
		return;
	}
	struct rq *rq = cpu_rq(cpu);
	raw_spin_lock(&rq->lock);
	ttwu_do_activate(rq, p);
	raw_spin_unlock(&rq->lock);
}

void __set_task_cpu(struct task_struct *p, unsigned int cpu)
{
	smp_wmb();
	task_thread_info(p)->cpu = cpu;
	p->wake_cpu = (int)cpu;
}

/* The scheduling state of a task that is not yet (or no longer) queued anywhere. */
void __sched_fork(struct task_struct *p)
{
	p->on_rq = 0;
	p->se.on_rq = 0;
	p->se.exec_start = 0;
	p->se.sum_exec_runtime = 0;
	p->se.prev_sum_exec_runtime = 0;
	p->se.nr_migrations = 0;
	p->se.vruntime = 0;
	INIT_LIST_HEAD(&p->se.group_node);

	RB_CLEAR_NODE(&p->dl.rb_node);
	init_dl_task_timer(&p->dl);
	__dl_clear_params(p);

	INIT_LIST_HEAD(&p->rt.run_list);
	p->rt.timeout = 0;
	p->rt.time_slice = (unsigned int)sched_rr_timeslice;
	p->rt.back = nullptr;
}

DEFINE_RATELIMIT_STATE(fallback_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

} // namespace

extern "C" void ttwu_do_wakeup(struct rq *rq, struct task_struct *p, int wake_flags)
{
	check_preempt_curr(rq, p, wake_flags);
	p->state = TASK_RUNNING;
	if (p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);

	if (rq->idle_stamp)
		ttwu_update_idle_avg(rq);
}

extern "C" void ttwu_do_activate(struct rq *rq, struct task_struct *p)
{
	if (p->sched_contributes_to_load)
		rq->nr_uninterruptible--;
	activate_task(rq, p, ENQUEUE_WAKEUP | ENQUEUE_WAKING);
	p->on_rq = TASK_ON_RQ_QUEUED;
	if (p->flags & PF_WQ_WORKER)
		wq_worker_waking_up(p, cpu_of(rq));
	ttwu_do_wakeup(rq, p, 0);
}

extern "C" int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	unsigned long flags;
	int success = 0;

	smp_mb();
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	if (!(p->state & (long)state))
		goto out;

	success = 1;
	if (p->on_rq && ttwu_remote(p, wake_flags))
		goto out;

	/* Wait until the other CPU has switched it out completely. */
	while (p->on_cpu)
		cpu_relax();
	smp_rmb();

	/* Neither running nor queued, p cannot change its own state, and wakers hold pi_lock. */
	p->sched_contributes_to_load = state_contributes_to_load(p->state, p->flags);
	p->state = TASK_WAKING;
	if (p->sched_class->task_waking)
		p->sched_class->task_waking(p);

	{
		int cpu = select_task_rq(p, p->wake_cpu, SD_BALANCE_WAKE, wake_flags);
		if ((int)task_cpu(p) != cpu)
			set_task_cpu(p, (unsigned int)cpu);
		ttwu_queue(p, cpu);
	}
out:
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	return success;
}

/* A stopped or traced task draws a warning and is still tried. */
extern "C" int wake_up_process(struct task_struct *p)
{
	WARN_ON(task_is_stopped_or_traced(p));
	return try_to_wake_up(p, TASK_NORMAL, 0);
}

extern "C" int wake_up_state(struct task_struct *p, unsigned int state)
{
	return try_to_wake_up(p, state, 0);
}

extern "C" void wake_q_add(struct wake_q_head *head, struct task_struct *task)
{
	struct wake_q_node *node = &task->wake_q;
	/* Already on some wake queue: that wake-up will do. */
	if (cmpxchg(&node->next, (struct wake_q_node *)nullptr, WAKE_Q_TAIL))
		return;
	get_task_struct(task);
	*head->lastp = node;
	head->lastp = &node->next;
}

extern "C" void wake_up_q(struct wake_q_head *head)
{
	struct wake_q_node *node = head->first;
	while (node != WAKE_Q_TAIL) {
		struct task_struct *task = container_of(node, struct task_struct, wake_q);
		node = node->next;
		task->wake_q.next = nullptr;
		wake_up_process(task);
		put_task_struct(task);
	}
}

extern "C" void sched_ttwu_pending(void)
{
	struct rq *rq = this_rq();
	struct llist_node *llist = llist_del_all(&rq->wake_list);
	if (!llist)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&rq->lock, flags);
	while (llist) {
		struct task_struct *p = task_of_wake_entry(llist);
		llist = llist->next;
		ttwu_do_activate(rq, p);
	}
	raw_spin_unlock_irqrestore(&rq->lock, flags);
}

extern "C" void wake_up_if_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	rcu_read_lock();
	if (is_idle_task(rq->curr)) {
		unsigned long flags;
		raw_spin_lock_irqsave(&rq->lock, flags);
		if (is_idle_task(rq->curr))
			send_resched_ipi(cpu);
		raw_spin_unlock_irqrestore(&rq->lock, flags);
	}
	rcu_read_unlock();
}

extern "C" bool cpus_share_cache(int this_cpu, int that_cpu)
{
	return per_cpu(sd_llc_id, this_cpu) == per_cpu(sd_llc_id, that_cpu);
}

/* ------------------------------------------------------------------ */
/* New tasks.                                                           */

extern "C" int sched_fork(unsigned long clone_flags, struct task_struct *p)
{
	__sched_fork(p);
	p->state = TASK_RUNNING;
	p->prio = current->normal_prio;

	if (unlikely(p->sched_reset_on_fork)) {
		if (policy_is_dl(p->policy) || policy_is_rt(p->policy)) {
			p->policy = SCHED_NORMAL;
			p->static_prio = NICE_TO_PRIO(0);
			p->rt_priority = 0;
		} else if (PRIO_TO_NICE(p->static_prio) < 0) {
			p->static_prio = NICE_TO_PRIO(0);
		}
		p->prio = p->normal_prio = normal_prio_of(p);
		set_load_weight(p);
		p->sched_reset_on_fork = 0;
	}

	if (dl_prio(p->prio))
		return -EAGAIN;
	p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
	if (p->sched_class->task_fork)
		p->sched_class->task_fork(p);

	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	set_task_cpu(p, smp_processor_id());
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);

	p->on_cpu = 0;
	task_thread_info(p)->preempt_count = 0;
	plist_node_init(&p->pushable_tasks, MAX_PRIO);
	RB_CLEAR_NODE(&p->pushable_dl_tasks);
	return 0;
}

extern "C" void wake_up_new_task(struct task_struct *p)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	set_task_cpu(p, (unsigned int)select_task_rq(p, (int)task_cpu(p), SD_BALANCE_FORK, 0));
	init_task_runnable_average(p);
	struct rq *rq = __task_rq_lock(p);
	rq_lock_held(rq);
	activate_task(rq, p, 0);
	p->on_rq = TASK_ON_RQ_QUEUED;
	check_preempt_curr(rq, p, WF_FORK);
	if (p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);
	task_rq_unlock(rq, p, &flags);
}

/* ------------------------------------------------------------------ */
/* Moving tasks between CPUs.                                           */

extern "C" void set_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	if (task_cpu(p) != new_cpu) {
		if (p->sched_class->migrate_task_rq)
			p->sched_class->migrate_task_rq(p, (int)new_cpu);
		p->se.nr_migrations++;
	}
	__set_task_cpu(p, new_cpu);
}

extern "C" void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
	if (p->sched_class->set_cpus_allowed)
		p->sched_class->set_cpus_allowed(p, new_mask);
	p->cpus_allowed = *new_mask;
	p->nr_cpus_allowed = (int)cpumask_weight(new_mask);
}

namespace {

struct migration_arg {
	struct task_struct *task;
	int dest_cpu;
};

} // namespace

extern "C" struct rq *move_queued_task(struct rq *rq, struct task_struct *p, int new_cpu)
	__no_thread_safety_because("returns the new CPU's run queue locked in place of rq's")
{
	dequeue_task(rq, p, 0);
	p->on_rq = TASK_ON_RQ_MIGRATING;
	set_task_cpu(p, (unsigned int)new_cpu);
	raw_spin_unlock(&rq->lock);

	rq = cpu_rq(new_cpu);
	raw_spin_lock(&rq->lock);
	BUG_ON((int)task_cpu(p) != new_cpu);
	p->on_rq = TASK_ON_RQ_QUEUED;
	enqueue_task(rq, p, 0);
	check_preempt_curr(rq, p, 0);
	return rq;
}

extern "C" struct rq *__migrate_task(struct rq *rq, struct task_struct *p, int dest_cpu)
{
	if (unlikely(!cpu_is_active((unsigned int)dest_cpu)))
		return rq;
	if (!cpumask_test_cpu((unsigned int)dest_cpu, &p->cpus_allowed))
		return rq;
	return move_queued_task(rq, p, dest_cpu);
}

extern "C" int migration_cpu_stop(void *data)
{
	struct migration_arg *arg = static_cast<struct migration_arg *>(data);
	struct task_struct *p = arg->task;
	struct rq *rq = this_rq();

	local_irq_disable();
	/* A wake-up of p still waiting on this CPU's list is queued first. */
	sched_ttwu_pending();
	raw_spin_lock(&p->pi_lock);
	raw_spin_lock(&rq->lock);
	if (task_rq(p) == rq && task_on_rq_queued(p))
		rq = __migrate_task(rq, p, arg->dest_cpu);
	raw_spin_unlock(&rq->lock);
	raw_spin_unlock(&p->pi_lock);
	local_irq_enable();
	return 0;
}

extern "C" int set_cpus_allowed_ptr(struct task_struct *p, const struct cpumask *new_mask)
{
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	rq_lock_held(rq);
	int ret = 0;

	if (masks_equal(&p->cpus_allowed, new_mask))
		goto out;
	if (!masks_intersect(new_mask, cpu_active_mask)) {
		ret = -EINVAL;
		goto out;
	}
	do_set_cpus_allowed(p, new_mask);
	if (cpumask_test_cpu(task_cpu(p), new_mask))
		goto out;

	{
		struct cpumask dest;
		dest.bits[0] = new_mask->bits[0] & cpu_active_mask->bits[0];
		int dest_cpu = (int)cpumask_first(&dest);
		if (task_running(rq, p) || p->state == TASK_WAKING) {
			struct migration_arg arg = { p, dest_cpu };
			task_rq_unlock(rq, p, &flags);
			/*
			 * A running task is moved by its CPU's stopper.  That fails
			 * (-ENOENT) only while the CPU goes down, and the CPU going
			 * down moves p to a CPU of its new mask itself.
			 */
			(void)stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
			return 0;
		}
		if (task_on_rq_queued(p))
			rq = move_queued_task(rq, p, dest_cpu);
	}
out:
	task_rq_unlock(rq, p, &flags);
	return ret;
}

extern "C" int select_fallback_rq(int cpu, struct task_struct *p)
{
	unsigned int dest_cpu;

	for_each_online_cpu(dest_cpu) {
		if (cpu_is_active(dest_cpu) && cpumask_test_cpu(dest_cpu, &p->cpus_allowed))
			return (int)dest_cpu;
	}

	int attempt = 0;
	for (;;) {
		for_each_cpu(dest_cpu, &p->cpus_allowed) {
			if (cpu_online(dest_cpu) && cpu_is_active(dest_cpu))
				goto out;
		}
		switch (attempt++) {
		case 0:
			break;
		case 1:
			do_set_cpus_allowed(p, cpu_possible_mask);
			break;
		default:
			BUG();
		}
	}
out:
	if (attempt && p->mm && __ratelimit(&fallback_rs))
		printk("process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm, cpu);
	return (int)dest_cpu;
}

extern "C" void sched_exec(void)
{
	struct task_struct *p = current;
	unsigned long flags;
	raw_spin_lock_irqsave(&p->pi_lock, flags);
	int dest_cpu = p->sched_class->select_task_rq(p, (int)task_cpu(p), SD_BALANCE_EXEC, 0);
	raw_spin_unlock_irqrestore(&p->pi_lock, flags);
	if (dest_cpu == (int)smp_processor_id() || !cpu_is_active((unsigned int)dest_cpu))
		return;
	struct migration_arg arg = { p, dest_cpu };
	/* The move at exec is a placement hint: if the stopper is gone (the CPU going down), p stays. */
	(void)stop_one_cpu(task_cpu(p), migration_cpu_stop, &arg);
}

extern "C" unsigned long wait_task_inactive(struct task_struct *p, long match_state)
{
	for (;;) {
		while (p->on_cpu) {
			if (match_state && unlikely(p->state != match_state))
				return 0;
			cpu_relax();
		}

		unsigned long flags;
		struct rq *rq = task_rq_lock(p, &flags);
		rq_lock_held(rq);
		bool running = task_running(rq, p);
		bool queued = task_on_rq_queued(p);
		unsigned long ncsw = 0;
		if (!match_state || p->state == match_state)
			ncsw = p->nvcsw | 0x80000000UL;
		task_rq_unlock(rq, p, &flags);

		if (unlikely(!ncsw))
			return 0;
		if (unlikely(running))
			continue;
		if (unlikely(queued)) {
			/* Preempted but runnable: give it a millisecond. */
			ktime_t to = 1000000;
			set_current_state(TASK_UNINTERRUPTIBLE);
			schedule_hrtimeout(&to, HRTIMER_MODE_REL);
			continue;
		}
		return ncsw;
	}
}

/* ------------------------------------------------------------------ */
/* Idle tasks and start-up.                                             */

extern "C" void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	raw_spin_lock_irqsave(&rq->lock, flags);
	__sched_fork(idle);
	idle->state = TASK_RUNNING;
	idle->se.exec_start = sched_clock_cpu(cpu);
	mask_of_cpu(&idle->cpus_allowed, (unsigned int)cpu);
	idle->nr_cpus_allowed = 1;
	__set_task_cpu(idle, (unsigned int)cpu);
	rq->curr = rq->idle = idle;
	idle->on_rq = TASK_ON_RQ_QUEUED;
	idle->on_cpu = 1;
	raw_spin_unlock_irqrestore(&rq->lock, flags);

	task_thread_info(idle)->preempt_count = 0;
	idle->sched_class = &idle_sched_class;
	snprintf(idle->comm, sizeof(idle->comm), "%s/%d", "swapper", cpu);
}

extern "C" void init_idle_bootup_task(struct task_struct *idle)
{
	idle->sched_class = &idle_sched_class;
}

extern "C" void sched_init(void)
	__no_thread_safety_because("sets up the run queues before another CPU or an interrupt can reach them")
{
	/* FIXME: the deadline bandwidth record comes with the deadline class. */
	sched_class_highest = &stop_sched_class;

	init_rt_bandwidth(&def_rt_bandwidth, (u64)sysctl_sched_rt_period * NSEC_PER_USEC,
			  sysctl_sched_rt_runtime < 0 ? RUNTIME_INF
						      : (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC);
	init_dl_bandwidth(&def_dl_bandwidth, (u64)sysctl_sched_rt_period * NSEC_PER_USEC,
			  sysctl_sched_rt_runtime < 0 ? RUNTIME_INF
						      : (u64)sysctl_sched_rt_runtime * NSEC_PER_USEC);
	init_defrootdomain();

	/*
	 * Each run queue's lock is a class of its own for the lock validator:
	 * two are nested, the lower address first (double_rq_lock, the balancers).
	 */
	static constinit struct lock_class_key rq_lock_keys[NR_CPUS] = {};
	unsigned int i;
	for_each_possible_cpu(i) {
		struct rq *rq = cpu_rq(i);
		if constexpr (lockdep_enabled)
			rq_lock_keys[i].name = "rq->lock";
		__raw_spin_lock_init(&rq->lock, &rq_lock_keys[i]);
		rq->nr_running = 0;
		rq->calc_load_active = 0;
		rq->calc_load_update = jiffies + LOAD_FREQ;
		init_cfs_rq(&rq->cfs);
		init_rt_rq(&rq->rt);
		rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
		init_dl_rq(&rq->dl);
		for (unsigned long &load : rq->cpu_load)
			load = 0;
		rq->last_load_update_tick = jiffies;
		rq->sd = nullptr;
		rq->rd = nullptr;
		rq->cpu_capacity = rq->cpu_capacity_orig = SCHED_CAPACITY_SCALE;
		rq->balance_callback = nullptr;
		rq->active_balance = 0;
		rq->next_balance = jiffies;
		rq->push_cpu = 0;
		rq->cpu = (int)i;
		rq->online = 0;
		rq->idle_stamp = 0;
		rq->avg_idle = 2 * (u64)sysctl_sched_migration_cost;
		rq->max_idle_balance_cost = sysctl_sched_migration_cost;
		INIT_LIST_HEAD(&rq->cfs_tasks);
		atomic_set(&rq->nr_iowait, 0);
		init_llist_head(&rq->wake_list);
		rq_attach_root(rq, &def_root_domain);
	}

	set_load_weight(&init_task);

	/* The boot task is fair for the moment, then CPU 0's idle task. */
	current->sched_class = &fair_sched_class;
	init_idle(current, (int)smp_processor_id());

	idle_thread_set_boot_cpu();
	this_rq()->age_stamp = sched_clock_cpu((int)smp_processor_id());
	init_sched_fair_class();
	scheduler_running = 1;
}
