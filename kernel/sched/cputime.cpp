/*
 * Tick-based CPU-time accounting.  Each tick charges one tick to the task
 * it interrupted, as user time, as system, softirq or hard-interrupt time
 * by the interrupt nesting under the tick, or as idle or I/O-wait time
 * when it found the idle task with nothing but the tick on top; the ticks
 * a tickless idle CPU skipped are charged as idle on its way out.  The
 * per-CPU totals feed /proc/stat; a running group CPU timer gets the same
 * charges.  Since the split is only sampled, reports scale it to the
 * precise run time and never let either half go backwards.
 *
 * Relies on the run queues (idle task, I/O-wait count), the preemption
 * count's interrupt nesting, and the exit path, which folds a dead
 * thread's times into its group under the group's statistics lock.
 */
#include <vexor/cputime.h>

#include <vexor/atomic.h>
#include <vexor/jiffies.h>
#include <vexor/kernel_stat.h>
#include <vexor/math64.h>
#include <vexor/percpu.h>
#include <vexor/preempt.h>
#include <vexor/rcupdate.h>
#include <vexor/sched_policy.h>
#include <vexor/signal.h>

#include "sched.h"

namespace {

/* The task runs a virtual CPU: its system time is the guest's user time. */
constexpr unsigned int PF_VCPU = 0x00000010u;

/* One tick of CPU time; scaled time equals it on this system. */
constexpr unsigned long cputime_one_jiffy = 1;

unsigned int irq_count()
{
	return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK);
}

/* A group's totals are kept only while its CPU timer runs and the task is not yet reaped. */
bool cputimer_running(struct task_struct *tsk)
{
	if (!__atomic_load_n(&tsk->signal->cputimer.running, __ATOMIC_RELAXED))
		return false;
	return tsk->sighand != nullptr;
}

void account_group_user_time(struct task_struct *tsk, unsigned long cputime)
{
	if (cputimer_running(tsk))
		atomic64_add((s64)cputime, &tsk->signal->cputimer.cputime_atomic.utime);
}

void account_group_system_time(struct task_struct *tsk, unsigned long cputime)
{
	if (cputimer_running(tsk))
		atomic64_add((s64)cputime, &tsk->signal->cputimer.cputime_atomic.stime);
}

void cpustat_add(enum cpu_usage_stat index, unsigned long cputime)
{
	kcpustat_this_cpu->cpustat[index] += cputime;
}

void account_guest_time(struct task_struct *p, unsigned long cputime, unsigned long cputime_scaled)
{
	p->utime += cputime;
	p->utimescaled += cputime_scaled;
	account_group_user_time(p, cputime);
	p->gtime += cputime;
	if (task_nice(p) > 0) {
		cpustat_add(CPUTIME_NICE, cputime);
		cpustat_add(CPUTIME_GUEST_NICE, cputime);
	} else {
		cpustat_add(CPUTIME_USER, cputime);
		cpustat_add(CPUTIME_GUEST, cputime);
	}
}

/*
 * stime * rtime / total with a 32 x 32 -> 64-bit product and a 32-bit
 * divisor: bits are moved from the larger factor to the smaller while
 * that keeps both in 32 bits, else dropped from rtime and total alike.
 */
u64 scale_stime(u64 stime, u64 rtime, u64 total)
{
	for (;;) {
		if (stime > rtime) {
			const u64 t = stime;
			stime = rtime;
			rtime = t;
		}
		if (total >> 32)
			goto drop_precision;
		if (!(rtime >> 32))
			break;
		if (stime >> 31)
			goto drop_precision;
		stime <<= 1;
		rtime >>= 1;
		continue;
drop_precision:
		rtime >>= 1;
		total >>= 1;
	}
	return div_u64((u64)(u32)stime * (u64)(u32)rtime, (u32)total);
}

/* Raises *counter to new unless it already is at least that (never lowers it). */
void cputime_advance(unsigned long *counter, unsigned long new_value)
{
	unsigned long old = __atomic_load_n(counter, __ATOMIC_RELAXED);
	while (new_value > old) {
		if (__atomic_compare_exchange_n(counter, &old, new_value, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED))
			break;
	}
}

void cputime_adjust(const struct task_cputime *curr, struct prev_cputime *prev, unsigned long *ut,
		    unsigned long *st)
{
	const unsigned long rtime = nsecs_to_jiffies((s64)curr->sum_exec_runtime);
	unsigned long stime;

	/* Ticks can run ahead of the precise time; then the last report stands. */
	if ((u64)__atomic_load_n(&prev->stime, __ATOMIC_RELAXED) +
		    __atomic_load_n(&prev->utime, __ATOMIC_RELAXED) >=
	    rtime)
		goto out;

	if (curr->utime == 0)
		stime = rtime;
	else if (curr->stime == 0)
		stime = 0;
	else
		stime = (unsigned long)scale_stime(curr->stime, rtime, (u64)curr->stime + curr->utime);

	cputime_advance(&prev->stime, stime);
	cputime_advance(&prev->utime, rtime - stime);
out:
	*ut = __atomic_load_n(&prev->utime, __ATOMIC_RELAXED);
	*st = __atomic_load_n(&prev->stime, __ATOMIC_RELAXED);
}

} // namespace

extern "C" {

DEFINE_PER_CPU(struct kernel_cpustat, kernel_cpustat);

void account_user_time(struct task_struct *p, unsigned long cputime, unsigned long cputime_scaled)
{
	p->utime += cputime;
	p->utimescaled += cputime_scaled;
	account_group_user_time(p, cputime);
	cpustat_add(task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER, cputime);
}

/* hardirq_offset: the interrupt levels of the charging path itself (the tick's one). */
void account_system_time(struct task_struct *p, int hardirq_offset, unsigned long cputime,
			 unsigned long cputime_scaled)
{
	if ((p->flags & PF_VCPU) && irq_count() - (unsigned int)hardirq_offset == 0) {
		account_guest_time(p, cputime, cputime_scaled);
		return;
	}

	enum cpu_usage_stat index;
	if (hardirq_count() - (unsigned int)hardirq_offset)
		index = CPUTIME_IRQ;
	else if (in_serving_softirq())
		index = CPUTIME_SOFTIRQ;
	else
		index = CPUTIME_SYSTEM;

	p->stime += cputime;
	p->stimescaled += cputime_scaled;
	account_group_system_time(p, cputime);
	cpustat_add(index, cputime);
}

void account_idle_time(unsigned long cputime)
{
	struct rq *rq = this_rq();
	cpustat_add(atomic_read(&rq->nr_iowait) > 0 ? CPUTIME_IOWAIT : CPUTIME_IDLE, cputime);
}

void account_steal_time(unsigned long cputime)
{
	cpustat_add(CPUTIME_STEAL, cputime);
}

void account_process_tick(struct task_struct *p, int user_tick)
{
	struct rq *rq = this_rq();

	if (user_tick)
		account_user_time(p, cputime_one_jiffy, cputime_one_jiffy);
	else if (p != rq->idle || irq_count() != HARDIRQ_OFFSET)
		account_system_time(p, (int)HARDIRQ_OFFSET, cputime_one_jiffy, cputime_one_jiffy);
	else
		account_idle_time(cputime_one_jiffy);
}

void account_idle_ticks(unsigned long ticks)
{
	account_idle_time(ticks * cputime_one_jiffy);
}

void account_steal_ticks(unsigned long ticks)
{
	account_steal_time(ticks * cputime_one_jiffy);
}

void account_group_exec_runtime(struct task_struct *p, unsigned long long ns)
{
	if (cputimer_running(p))
		atomic64_add((s64)ns, &p->signal->cputimer.cputime_atomic.sum_exec_runtime);
}

void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times)
{
	struct signal_struct *sig = tsk->signal;
	unsigned int seq, nextseq = 0;
	unsigned long flags;

	rcu_read_lock();
	do {
		/* First pass without the lock; if an exit raced with it, once more under it. */
		seq = nextseq;
		flags = read_seqbegin_or_lock_irqsave(&sig->stats_lock, &seq);
		times->utime = sig->utime;
		times->stime = sig->stime;
		times->sum_exec_runtime = sig->sum_sched_runtime;
		struct task_struct *t;
		list_for_each_entry(t, &sig->thread_head, thread_node) {
			times->utime += t->utime;
			times->stime += t->stime;
			times->sum_exec_runtime += task_sched_runtime(t);
		}
		nextseq = 1;
	} while (need_seqretry(&sig->stats_lock, seq));
	done_seqretry_irqrestore(&sig->stats_lock, seq, flags);
	rcu_read_unlock();
}

void task_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st)
{
	const struct task_cputime cputime = {
		.utime = p->utime,
		.stime = p->stime,
		.sum_exec_runtime = p->se.sum_exec_runtime,
	};
	cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

void thread_group_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st)
{
	struct task_cputime cputime;
	thread_group_cputime(p, &cputime);
	cputime_adjust(&cputime, &p->signal->prev_cputime, ut, st);
}

} // extern "C"
