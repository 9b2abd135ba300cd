/*
 * Softirq processing and tasklets.
 *
 * Each CPU keeps a word of pending vector bits (irq_stat) and two tasklet
 * lists, all touched only by that CPU with interrupts disabled.  Pending
 * vectors run on the way out of the outermost hard interrupt
 * (invoke_softirq), when bottom halves are enabled again
 * (__local_bh_enable_ip) and in the CPU's thread "ksoftirqd/%u" when a pass
 * overruns its budget of 2 ms or 10 restarts.  Handlers run with interrupts
 * enabled and 0x100 added to the preempt count, so a softirq never nests in
 * another on the same CPU.
 *
 * Also the timer-driven tasklet (tasklet_hrtimer).
 *
 * Relies on the preempt count (vexor/preempt.h), the current task and the
 * wake-up of the scheduler, the per-vector counts of kernel_stat.h, the
 * per-CPU thread framework (vexor/smpboot.h) and high-resolution timers.
 */
#include <vexor/bottom_half.h>
#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/hrtimer.h>
#include <vexor/init.h>
#include <vexor/interrupt.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/kernel_stat.h>
#include <vexor/notifier.h>
#include <vexor/preempt.h>
#include <vexor/printk.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/smpboot.h>
#include <vexor/softirq.h>

namespace {

constexpr unsigned int max_softirq_restart = 10;
constexpr unsigned long max_softirq_time = 2;	/* jiffies: 2 ms */

/* Installed at boot, never removed. */
softirq_action softirq_vec[NR_SOFTIRQS];

/* A tasklet list: tail is the address of the last next field, or of head. */
struct tasklet_head {
	tasklet *head;
	tasklet **tail;
};

DEFINE_PER_CPU(tasklet_head, tasklet_vec);
DEFINE_PER_CPU(tasklet_head, tasklet_hi_vec);
/* The per-CPU thread framework keeps its threads in an array indexed by CPU. */
task_struct *ksoftirqd[NR_CPUS];

void set_softirq_pending(unsigned int pending)
{
	raw_cpu_ptr(&irq_stat)->__softirq_pending = pending;
}

/* Puts the preempt count back to a value saved before a handler ran. */
void restore_preempt_count(unsigned int count)
{
	unsigned int now = preempt_count();
	if (now > count)
		__preempt_count_sub(now - count);
	else
		__preempt_count_add(count - now);
}

/* The end of a round of softirq processing is a quiescent state of RCU's bottom-half flavour. */
void rcu_bh_quiescent_state()
{
	rcu_bh_qs();
}

/* Wakes this CPU's softirq thread so that work raised outside interrupts is not left waiting. */
void wakeup_softirqd()
{
	task_struct *tsk = ksoftirqd[smp_processor_id()];
	if (tsk && tsk->state != TASK_RUNNING)
		wake_up_process(tsk);
}

void tasklet_append(tasklet_head *list, tasklet *t)
{
	t->next = nullptr;
	*list->tail = t;
	list->tail = &t->next;
}

bool tasklet_trylock(tasklet *t)
{
	return !tasklet_test_and_set_state(t, TASKLET_STATE_RUN);
}

void tasklet_unlock(tasklet *t)
{
	__atomic_fetch_and(&t->state, ~(1ul << TASKLET_STATE_RUN), __ATOMIC_SEQ_CST);
}

bool tasklet_test_and_clear_sched(tasklet *t)
{
	return (__atomic_fetch_and(&t->state, ~(1ul << TASKLET_STATE_SCHED), __ATOMIC_SEQ_CST) >>
		TASKLET_STATE_SCHED) & 1;
}

bool tasklet_state_set(const tasklet *t, int bit)
{
	return (__atomic_load_n(&t->state, __ATOMIC_ACQUIRE) >> bit) & 1;
}

/* Runs one CPU's list of one kind; tasklets that cannot run now go back on the list. */
void tasklet_action_common(tasklet_head *lists, unsigned int vector)
{
	tasklet_head *tl = raw_cpu_ptr(lists);

	local_irq_disable();
	tasklet *list = tl->head;
	tl->head = nullptr;
	tl->tail = &tl->head;
	local_irq_enable();

	while (list) {
		tasklet *t = list;
		list = list->next;

		if (tasklet_trylock(t)) {
			if (!atomic_read(&t->count)) {
				/* On the list but not scheduled: the list is corrupt. */
				if (!tasklet_test_and_clear_sched(t))
					BUG();
				t->func(t->data);
				tasklet_unlock(t);
				continue;
			}
			tasklet_unlock(t);
		}

		/* Disabled, or running on the other CPU: try again on the next run. */
		local_irq_disable();
		tasklet_append(tl, t);
		__raise_softirq_irqoff(vector);
		local_irq_enable();
	}
}

void tasklet_action(softirq_action *)
{
	tasklet_action_common(&tasklet_vec, TASKLET_SOFTIRQ);
}

void tasklet_hi_action(softirq_action *)
{
	tasklet_action_common(&tasklet_hi_vec, HI_SOFTIRQ);
}

void __tasklet_schedule_common(tasklet_head *lists, tasklet *t, unsigned int vector)
{
	unsigned long flags;
	local_irq_save(flags);
	tasklet_append(raw_cpu_ptr(lists), t);
	raise_softirq_irqoff(vector);
	local_irq_restore(flags);
}

/* Moves a dead CPU's list onto this CPU's list of the same kind. */
void takeover_tasklet_list(tasklet_head *lists, unsigned int dead, unsigned int vector)
{
	tasklet_head *from = per_cpu_ptr(lists, dead);
	if (from->head) {
		tasklet_head *to = raw_cpu_ptr(lists);
		*to->tail = from->head;
		to->tail = from->tail;
		from->head = nullptr;
		from->tail = &from->head;
	}
	raise_softirq_irqoff(vector);
}

int cpu_callback(notifier *, unsigned long action, void *hcpu)
{
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		unsigned int dead = static_cast<unsigned int>(reinterpret_cast<unsigned long>(hcpu));
		local_irq_disable();
		takeover_tasklet_list(&tasklet_vec, dead, TASKLET_SOFTIRQ);
		takeover_tasklet_list(&tasklet_hi_vec, dead, HI_SOFTIRQ);
		local_irq_enable();
	}
	return NOTIFY_OK;
}

notifier cpu_nfb = { .callback = cpu_callback, .next = nullptr, .priority = 0 };

/* The timer's callback, in hard-interrupt context: hand over to the HI softirq. */
enum hrtimer_restart __hrtimer_tasklet_trampoline(hrtimer *timer)
{
	tasklet_hrtimer *ttimer = container_of(timer, tasklet_hrtimer, timer);
	tasklet_hi_schedule(&ttimer->tasklet);
	return HRTIMER_NORESTART;
}

void __tasklet_hrtimer_trampoline(unsigned long data)
{
	tasklet_hrtimer *ttimer = reinterpret_cast<tasklet_hrtimer *>(data);
	if (ttimer->function(&ttimer->timer) != HRTIMER_NORESTART) {
		const ktime_t soft = hrtimer_get_softexpires(&ttimer->timer);
		hrtimer_start_range_ns(&ttimer->timer, soft,
				       static_cast<u32>(hrtimer_get_expires(&ttimer->timer) - soft), HRTIMER_MODE_ABS);
	}
}

int ksoftirqd_should_run(unsigned int cpu)
{
	return per_cpu(irq_stat, cpu).__softirq_pending != 0;
}

void run_ksoftirqd(unsigned int)
{
	local_irq_disable();
	if (local_softirq_pending()) {
		__do_softirq();
		local_irq_enable();
		/* FIXME: a run that does not yield reports a voluntary quiescent state once RCU exists. */
		_cond_resched();
		return;
	}
	local_irq_enable();
}

smp_hotplug_thread softirq_threads = {
	.store = ksoftirqd,
	.list = {},
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.thread_comm = "ksoftirqd/%u",
};

int __init spawn_ksoftirqd()
{
	register_cpu_notifier(&cpu_nfb);
	BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
	return 0;
}
early_initcall(spawn_ksoftirqd);

} // namespace

extern "C" {

DEFINE_PER_CPU(irq_cpustat_t, irq_stat);

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "BLOCK_IOPOLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

void open_softirq(unsigned int nr, void (*action)(struct softirq_action *h))
{
	softirq_vec[nr].action = action;
}

void __raise_softirq_irqoff(unsigned int nr)
{
	raw_cpu_ptr(&irq_stat)->__softirq_pending |= 1u << nr;
}

void raise_softirq_irqoff(unsigned int nr)
{
	__raise_softirq_irqoff(nr);
	/* In interrupt the softirq runs on the way out; elsewhere nothing would run it soon. */
	if (!in_interrupt())
		wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
	unsigned long flags;
	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

void __do_softirq(void)
{
	const unsigned long end = jiffies + max_softirq_time;
	unsigned int restart = max_softirq_restart;
	task_struct *tsk = current;
	/* Handlers must not inherit the right to dip into the memory reserves. */
	const unsigned int old_flags = tsk->flags;
	tsk->flags &= ~PF_MEMALLOC;

	unsigned int pending = local_softirq_pending();
	__preempt_count_add(SOFTIRQ_OFFSET);

	for (;;) {
		set_softirq_pending(0);
		local_irq_enable();

		while (pending) {
			unsigned int nr = static_cast<unsigned int>(__builtin_ctz(pending));
			pending &= pending - 1;
			softirq_action *h = &softirq_vec[nr];
			/* A vector nobody opened: report it rather than jump to address 0. */
			if (WARN_ON_ONCE(!h->action))
				continue;
			kstat_this_cpu->softirqs[nr]++;
			unsigned int prev_count = preempt_count();
			h->action(h);
			if (unlikely(prev_count != preempt_count())) {
				pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
				       nr, softirq_to_name[nr], reinterpret_cast<void *>(h->action), prev_count,
				       preempt_count());
				restore_preempt_count(prev_count);
			}
		}

		rcu_bh_quiescent_state();
		local_irq_disable();

		pending = local_softirq_pending();
		if (!pending)
			break;
		if (time_before(jiffies, end) && !need_resched() && --restart)
			continue;
		wakeup_softirqd();
		break;
	}

	WARN_ON_ONCE(!irqs_disabled());
	__preempt_count_sub(SOFTIRQ_OFFSET);
	WARN_ON_ONCE(in_interrupt());
	tsk->flags = (tsk->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
}

void do_softirq(void)
{
	if (in_interrupt())
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (local_softirq_pending())
		__do_softirq();
	local_irq_restore(flags);
}

void invoke_softirq(void)
{
	if (in_interrupt() || !local_softirq_pending())
		return;
	if (!force_irqthreads)
		__do_softirq();
	else
		wakeup_softirqd();
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	(void)ip;
	WARN_ON_ONCE(in_irq() || irqs_disabled());
	/* The last 1 keeps the count non-zero while the softirqs run. */
	__preempt_count_sub(cnt - 1);
	if (unlikely(!in_interrupt() && local_softirq_pending()))
		do_softirq();
	__preempt_count_sub(1);
}

void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_irq());
	WARN_ON_ONCE(!irqs_disabled());
	__preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
}

void tasklet_init(struct tasklet *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->data = data;
}

void __tasklet_schedule(struct tasklet *t)
{
	__tasklet_schedule_common(&tasklet_vec, t, TASKLET_SOFTIRQ);
}

void __tasklet_hi_schedule(struct tasklet *t)
{
	__tasklet_schedule_common(&tasklet_hi_vec, t, HI_SOFTIRQ);
}

void __tasklet_hi_schedule_first(struct tasklet *t)
{
	BUG_ON(!irqs_disabled());
	tasklet_head *hi = raw_cpu_ptr(&tasklet_hi_vec);
	t->next = hi->head;
	hi->head = t;
	/* On an empty list t is also the last: later appends go after it. */
	if (hi->tail == &hi->head)
		hi->tail = &t->next;
	__raise_softirq_irqoff(HI_SOFTIRQ);
}

void tasklet_kill(struct tasklet *t)
{
	if (in_interrupt())
		pr_notice("softirq: Attempt to kill tasklet from interrupt\n");

	while (tasklet_test_and_set_state(t, TASKLET_STATE_SCHED)) {
		do {
			yield();
		} while (tasklet_state_set(t, TASKLET_STATE_SCHED));
	}
	tasklet_unlock_wait(t);
	__atomic_fetch_and(&t->state, ~(1ul << TASKLET_STATE_SCHED), __ATOMIC_SEQ_CST);
}

void tasklet_kill_immediate(struct tasklet *t, unsigned int cpu)
{
	BUG_ON(cpumask_test_cpu(cpu, cpu_online_mask));
	BUG_ON(tasklet_state_set(t, TASKLET_STATE_RUN));

	if (!tasklet_state_set(t, TASKLET_STATE_SCHED))
		return;

	tasklet_head *tl = &per_cpu(tasklet_vec, cpu);
	for (tasklet **i = &tl->head; *i; i = &(*i)->next) {
		if (*i == t) {
			*i = t->next;
			if (!*i)
				tl->tail = i;
			return;
		}
	}
	BUG();
}

void tasklet_hrtimer_init(struct tasklet_hrtimer *ttimer, enum hrtimer_restart (*function)(struct hrtimer *),
			  clockid_t which_clock, enum hrtimer_mode mode)
{
	hrtimer_init(&ttimer->timer, which_clock, mode);
	ttimer->timer.function = __hrtimer_tasklet_trampoline;
	tasklet_init(&ttimer->tasklet, __tasklet_hrtimer_trampoline, reinterpret_cast<unsigned long>(ttimer));
	ttimer->function = function;
}

void softirq_init(void)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
		per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

} // extern "C"
