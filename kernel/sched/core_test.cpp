/*
 * Tests of the scheduler core with a round-robin test class put at the top
 * of the class chain: the queue primitives, real switches between two
 * hand-made kernel tasks on static stacks (sleeping, waking, dying), the
 * sleep decisions of __schedule for pending signals and preemptions, the
 * scheduling-while-atomic report, the remote wake list, wake queues,
 * affinity and the fallback CPU, and the idle task.  The early tests run
 * as the boot task, which is CPU 0's idle task; each puts the interrupt
 * state, the class chain and the taint mask back.  The late one wakes real
 * threads on the other CPU through the remote wake list.
 */
#include <vexor/ktest.h>
#include <vexor/irqflags.h>
#include <vexor/printk.h>
#include <vexor/panic.h>
#include <vexor/string.h>
#include <vexor/errno.h>
#include <vexor/bug.h>
#include <vexor/delay.h>
#include <vexor/jiffies.h>
#include <vexor/kthread.h>
#include <vexor/smp.h>
#include <vexor/kallsyms.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/switch_to.h>
#include "sched.h"
#include "test_task.h"
#include "test_class.h"

namespace {

__aligned(THREAD_SIZE) union thread_union stacks[3];
constinit struct task_struct tasks[3] = {};

/* A kernel task of the test class on static stack n, not yet queued. */
struct task_struct *make_task(int n, const char *name, void (*fn)(unsigned long), unsigned long arg)
{
	return ktest_init_task(&tasks[n], &stacks[n], 9000 + n, name, &test_sched_class, fn, arg);
}

} // namespace

KTEST(sched, queue_primitives_count_runnable_and_sleepers, KTEST_STAGE_EARLY)
{
	test_class_fixture fx;
	struct rq *rq = this_rq();
	struct task_struct *a = make_task(0, "q-a", nullptr, 0);
	struct task_struct *b = make_task(1, "q-b", nullptr, 0);

	raw_spin_lock(&rq->lock);
	unsigned int nr = rq->nr_running;
	long unint = rq->nr_uninterruptible;

	/* A sleeper in D state counts as uninterruptible until it is queued again. */
	a->state = TASK_UNINTERRUPTIBLE;
	activate_task(rq, a, 0);
	b->state = TASK_INTERRUPTIBLE;
	activate_task(rq, b, 0);
	KT_EXPECT_EQ(t, rq->nr_running, nr + 2);
	KT_EXPECT_EQ(t, rq->nr_uninterruptible, unint - 1);
	KT_EXPECT(t, tq.enqueued[0] == a && tq.enqueued[1] == b);

	deactivate_task(rq, a, DEQUEUE_SLEEP);
	KT_EXPECT_EQ(t, rq->nr_uninterruptible, unint);
	/* The no-load bit keeps a D sleeper out of the count. */
	b->state = TASK_UNINTERRUPTIBLE | TASK_NOLOAD;
	deactivate_task(rq, b, DEQUEUE_SLEEP);
	KT_EXPECT_EQ(t, rq->nr_uninterruptible, unint);
	KT_EXPECT_EQ(t, rq->nr_running, nr);
	KT_EXPECT_EQ(t, tq.dequeues, 2);
	raw_spin_unlock(&rq->lock);
}

/* The clock update's early exit against the signed-delta form it stands for. */
KTEST(sched, rq_clock_advance_matches_signed_delta_form, KTEST_STAGE_EARLY)
{
	static const struct {
		u64 clock, clock_task, now;
	} cases[] = {
		{ 5000000, 4000000, 5000000 },			/* no time passed */
		{ 5000000, 4000000, 6000000 },			/* one step */
		{ 0xfff00000ULL, 0x10ULL, 0x100100000ULL },	/* carry into the high word */
		{ 0x100000000ULL, 0xffffffffULL, 0x100000001ULL }, /* carry in the task clock */
		{ 6000000, 4000000, 5000000 },			/* went backwards */
		{ 0x100000000ULL, 7, 0xffffffffULL },		/* backwards across the word */
		{ 0, 0, 0x7fffffffffffffffULL },		/* largest forward step */
		{ 0, 0, 0x8000000000000000ULL },		/* reads as negative: ignored */
		{ ~0ULL - 5, 3, 2 },				/* wraps forwards */
	};
	/* Static: a run queue is too big for the stack. */
	static struct rq r;
	for (const auto &c : cases) {
		r.clock = c.clock;
		r.clock_task = c.clock_task;
		rq_clock_advance(&r, c.now);

		u64 want_clock = c.clock, want_task = c.clock_task;
		s64 delta = (s64)(c.now - c.clock);
		if (delta >= 0) {
			want_clock += (u64)delta;
			want_task += (u64)delta;
		}
		KT_EXPECT_EQ(t, r.clock, want_clock);
		KT_EXPECT_EQ(t, r.clock_task, want_task);
	}
}

/* The load test on a state read once, against the task form, over states and flags. */
KTEST(sched, state_contributes_to_load_matches_task_form, KTEST_STAGE_EARLY)
{
	static const long states[] = {
		TASK_RUNNING, TASK_INTERRUPTIBLE, TASK_UNINTERRUPTIBLE, TASK_KILLABLE, TASK_IDLE,
		TASK_UNINTERRUPTIBLE | TASK_WAKEKILL | TASK_NOLOAD, TASK_WAKING, TASK_DEAD, TASK_PARKED,
		TASK_NOLOAD, TASK_INTERRUPTIBLE | TASK_NOLOAD, TASK_UNINTERRUPTIBLE | TASK_WAKING,
	};
	static const unsigned int flags[] = { 0, PF_FROZEN, PF_KTHREAD, PF_KTHREAD | PF_FROZEN, PF_WQ_WORKER };
	struct task_struct *p = &tasks[0];
	for (long st : states) {
		for (unsigned int f : flags) {
			p->state = st;
			p->flags = f;
			KT_EXPECT_EQ(t, state_contributes_to_load(st, f), task_contributes_to_load(p));
		}
	}
	p->state = TASK_RUNNING;
	p->flags = 0;
}

/* The rotated atomic-context test of the switch against the masked form. */
KTEST(sched, preempt_count_atomic_test_matches_mask, KTEST_STAGE_EARLY)
{
	static const unsigned int counts[] = {
		0, PREEMPT_ACTIVE, 1, 0xff, 0x100, 0x10000, 0x100000, 0x400000,
		PREEMPT_ACTIVE | 1, PREEMPT_ACTIVE | 0x100, PREEMPT_ACTIVE | 0x80000000u,
		0x80000000u, 0x001fffff, 0xffdfffffu, 0xffffffffu, PREEMPT_ACTIVE << 1, PREEMPT_ACTIVE >> 1,
	};
	for (unsigned int c : counts)
		KT_EXPECT_EQ(t, preempt_count_is_atomic(c), (c & ~PREEMPT_ACTIVE) != 0);
}

/* The FPU save mode and flag clearing of the switch step, over the flag combinations. */
KTEST(sched, switch_fp_save_takes_the_used_flags, KTEST_STAGE_EARLY)
{
	const unsigned long fpu = 1UL << TIF_USEDFPU, msa = 1UL << TIF_USEDMSA;
	const unsigned long others = (1UL << TIF_NEED_RESCHED) | (1UL << TIF_SIGPENDING);
	static const struct {
		bool fpu, msa;
	} cases[] = { { false, false }, { true, false }, { false, true }, { true, true } };
	for (const auto &c : cases) {
		const unsigned long rests[] = { 0UL, others };
		for (unsigned long rest : rests) {
			struct thread_info ti = {};
			ti.flags = rest | (c.fpu ? fpu : 0) | (c.msa ? msa : 0);
			s32 mode = __switch_fp_save(&ti);
			KT_EXPECT_EQ(t, mode, c.fpu ? (s32)FP_SAVE_SCALAR : (s32)FP_SAVE_NONE);
			KT_EXPECT_EQ(t, ti.flags, rest);
		}
	}
}

/* need_resched reads the running thread_info directly: it must agree with current's flag. */
KTEST(sched, need_resched_follows_the_current_task_flag, KTEST_STAGE_EARLY)
{
	unsigned long flags;
	local_irq_save(flags);
	bool was = test_tsk_need_resched(current);
	set_tsk_need_resched(current);
	KT_EXPECT(t, need_resched());
	clear_tsk_need_resched(current);
	KT_EXPECT(t, !need_resched());
	if (was)
		set_tsk_need_resched(current);
	local_irq_restore(flags);
}

namespace {

struct task_struct *peer;
int wake_first, wake_second;

/* A: runs, yields (through its class) to B, wakes the sleeping B twice, yields, dies. */
void ping(unsigned long)
{
	ktest_trace_step('1');
	yield();
	ktest_trace_step('3');
	wake_first = wake_up_process(peer);
	wake_second = wake_up_process(peer);
	schedule();
	ktest_trace_step('5');
	ktest_task_exit();
}

/* B: sleeps until A wakes it, then dies. */
void pong(unsigned long)
{
	ktest_trace_step('2');
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	ktest_trace_step('4');
	ktest_task_exit();
}

} // namespace

KTEST(sched, schedule_switches_between_two_tasks, KTEST_STAGE_EARLY)
{
	test_class_fixture fx;
	ktest_trace_reset();
	struct task_struct *a = make_task(0, "ping", ping, 0);
	struct task_struct *b = make_task(1, "pong", pong, 0);
	peer = b;
	u64 switches = this_rq()->nr_switches;

	wake_up_new_task(a);
	wake_up_new_task(b);
	/* A test task outranks the idle task: the wake-up asked the idle task to reschedule. */
	KT_EXPECT(t, test_tsk_need_resched(current));
	KT_EXPECT_EQ(t, this_rq()->nr_running, 2u);

	schedule();

	KT_EXPECT_STREQ(t, ktest_trace(), "12345");
	KT_EXPECT_EQ(t, tq.yields, 1);
	KT_EXPECT_EQ(t, wake_first, 1);
	KT_EXPECT_EQ(t, wake_second, 0);
	KT_EXPECT(t, this_rq()->curr == current && current == idle_task(0));
	KT_EXPECT_EQ(t, this_rq()->nr_running, 0u);
	KT_EXPECT(t, !a->on_cpu && !b->on_cpu && !a->on_rq && !b->on_rq);
	/* One reference each went with the final switch; B slept once of its own accord. */
	KT_EXPECT_EQ(t, atomic_read(&a->usage), 1);
	KT_EXPECT_EQ(t, atomic_read(&b->usage), 1);
	KT_EXPECT_EQ(t, b->nvcsw, 2ul);
	KT_EXPECT_EQ(t, a->nivcsw, 2ul);
	KT_EXPECT_EQ(t, this_rq()->nr_switches - switches, 6ull);
	KT_EXPECT(t, !test_tsk_need_resched(current));
	KT_EXPECT(t, !task_stack_end_corrupted(a) && !task_stack_end_corrupted(b));
}

namespace {

constexpr unsigned long sigkill_bit = 1UL << (SIGKILL - 1);
constexpr unsigned long sigint_bit = 1UL << (2 - 1);

/* One call of schedule by the test task, and whether it should have slept. */
struct sleep_case {
	long state;
	unsigned long pending;		/* signals in the private set; any sets TIF_SIGPENDING */
	bool as_preemption;		/* through _cond_resched with need-resched set */
	bool sleeps;
};

constexpr sleep_case sleep_cases[] = {
	{ TASK_INTERRUPTIBLE, sigint_bit, false, false },	/* a signal ends the sleep at once */
	{ TASK_UNINTERRUPTIBLE, sigint_bit, false, true },	/* D ignores signals */
	{ TASK_KILLABLE, sigint_bit, false, true },		/* killable: only SIGKILL counts */
	{ TASK_KILLABLE, sigkill_bit, false, false },
	{ TASK_INTERRUPTIBLE, 0, false, true },
	{ TASK_INTERRUPTIBLE, 0, true, false },			/* a preemption never dequeues */
};

bool woken[ARRAY_SIZE(sleep_cases)];
bool stayed_running[ARRAY_SIZE(sleep_cases)];
int cond_resched_result;

void sleeper(unsigned long)
{
	struct task_struct *p = current;
	for (unsigned int i = 0; i < ARRAY_SIZE(sleep_cases); i++) {
		const sleep_case &c = sleep_cases[i];
		p->pending.signal.sig[0] = c.pending;
		if (c.pending)
			set_tsk_thread_flag(p, TIF_SIGPENDING);
		set_current_state(c.state);
		if (c.as_preemption) {
			set_tsk_need_resched(p);
			cond_resched_result = _cond_resched();
			stayed_running[i] = !woken[i];
			__set_current_state(TASK_RUNNING);
		} else {
			schedule();
			stayed_running[i] = !woken[i] && p->state == TASK_RUNNING;
		}
		p->pending.signal.sig[0] = 0;
		clear_tsk_thread_flag(p, TIF_SIGPENDING);
	}
	ktest_task_exit();
}

} // namespace

KTEST(sched, sleep_decision_by_state_and_signals, KTEST_STAGE_EARLY)
{
	test_class_fixture fx;
	struct task_struct *s = make_task(0, "sleeper", sleeper, 0);
	for (bool &w : woken)
		w = false;
	wake_up_new_task(s);

	/* The test runs again whenever the task sleeps or dies. */
	for (unsigned int rounds = 0; rounds <= ARRAY_SIZE(sleep_cases); rounds++) {
		schedule();
		if (s->state == TASK_DEAD)
			break;
		unsigned int i;
		for (i = 0; i < ARRAY_SIZE(sleep_cases) && (woken[i] || !sleep_cases[i].sleeps); i++)
			;
		KT_ASSERT(t, i < ARRAY_SIZE(sleep_cases));
		KT_EXPECT(t, !s->on_rq);
		woken[i] = true;
		KT_EXPECT_EQ(t, wake_up_process(s), 1);
	}
	KT_EXPECT_EQ(t, s->state, (long)TASK_DEAD);
	for (unsigned int i = 0; i < ARRAY_SIZE(sleep_cases); i++) {
		KT_EXPECT_EQ(t, woken[i], sleep_cases[i].sleeps);
		KT_EXPECT_EQ(t, stayed_running[i], !sleep_cases[i].sleeps);
	}
	KT_EXPECT_EQ(t, cond_resched_result, 1);
}

namespace {

void atomic_sleeper(unsigned long)
{
	/* Bottom halves disabled: a report, and the switch still happens. */
	__preempt_count_add(SOFTIRQ_DISABLE_OFFSET);
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
	__preempt_count_sub(SOFTIRQ_DISABLE_OFFSET);
	ktest_trace_step('b');
	ktest_task_exit();
}

} // namespace

KTEST(sched, scheduling_while_atomic_is_reported_and_switches, KTEST_STAGE_EARLY)
{
	test_class_fixture fx;
	ktest_trace_reset();
	struct task_struct *p = make_task(0, "atomic-t", atomic_sleeper, 0);
	tainted_mask &= ~(1u << TAINT_WARN);
	wake_up_new_task(p);

	schedule();
	KT_EXPECT(t, !p->on_rq && p->state == TASK_UNINTERRUPTIBLE);
	KT_EXPECT(t, ktest_log_contains("BUG: scheduling while atomic: atomic-t/9000/0x00000200"));
	KT_EXPECT(t, test_taint(TAINT_WARN));
	wake_up_process(p);
	schedule();
	KT_EXPECT_STREQ(t, ktest_trace(), "b");

	/* The idle task in a sleep state is reported and keeps running. */
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	KT_EXPECT(t, ktest_log_contains("bad: scheduling from the idle thread!"));
	KT_EXPECT(t, this_rq()->curr == current);
	__set_current_state(TASK_RUNNING);
	current->on_rq = TASK_ON_RQ_QUEUED;
}

namespace {

unsigned long iowait_seen;

void io_sleeper(unsigned long)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	io_schedule_timeout(MAX_SCHEDULE_TIMEOUT);
	iowait_seen = current->in_iowait;
	ktest_task_exit();
}

} // namespace

KTEST(sched, io_wait_counted_while_sleeping, KTEST_STAGE_EARLY)
{
	test_class_fixture fx;
	struct task_struct *p = make_task(0, "io-t", io_sleeper, 0);
	unsigned long before = nr_iowait_cpu(0);
	iowait_seen = 1;
	wake_up_new_task(p);

	schedule();
	KT_EXPECT(t, !p->on_rq && p->in_iowait);
	KT_EXPECT_EQ(t, nr_iowait_cpu(0), before + 1);
	KT_EXPECT_EQ(t, nr_iowait(), before + 1);
	wake_up_process(p);
	schedule();
	KT_EXPECT_EQ(t, p->state, (long)TASK_DEAD);
	KT_EXPECT_EQ(t, iowait_seen, 0ul);
	KT_EXPECT_EQ(t, nr_iowait_cpu(0), before);
}

KTEST(sched, cond_resched_only_outside_atomic_context, KTEST_STAGE_EARLY)
{
	test_class_fixture fx;
	set_tsk_need_resched(current);
	preempt_disable();
	KT_EXPECT_EQ(t, _cond_resched(), 0);
	KT_EXPECT(t, test_tsk_need_resched(current));
	preempt_enable();
	/* Nothing else runnable: it schedules, picks the idle task again and clears the flag. */
	KT_EXPECT_EQ(t, _cond_resched(), 1);
	KT_EXPECT(t, !test_tsk_need_resched(current));
	KT_EXPECT_EQ(t, _cond_resched(), 0);
}

KTEST(sched, remote_wake_list_activates_in_reverse_order, KTEST_STAGE_EARLY)
{
	test_class_fixture fx;
	struct task_struct *p[3];
	const char *names[] = { "wl-a", "wl-b", "wl-c" };
	for (int i = 0; i < 3; i++) {
		p[i] = make_task(i, names[i], nullptr, 0);
		p[i]->state = TASK_WAKING;
	}
	/* Only the first push onto an empty list would have sent the IPI. */
	KT_EXPECT(t, llist_add(&p[0]->wake_entry, &this_rq()->wake_list));
	KT_EXPECT(t, !llist_add(&p[1]->wake_entry, &this_rq()->wake_list));
	KT_EXPECT(t, !llist_add(&p[2]->wake_entry, &this_rq()->wake_list));
	KT_EXPECT_EQ(t, idle_cpu(0), 0);

	sched_ttwu_pending();
	KT_EXPECT_EQ(t, tq.enqueues, 3);
	KT_EXPECT(t, tq.enqueued[0] == p[2] && tq.enqueued[1] == p[1] && tq.enqueued[2] == p[0]);
	KT_EXPECT(t, llist_empty(&this_rq()->wake_list));

	struct rq *rq = this_rq();
	raw_spin_lock(&rq->lock);
	for (struct task_struct *q : p) {
		KT_EXPECT(t, q->state == TASK_RUNNING && task_on_rq_queued(q));
		deactivate_task(rq, q, 0);
		q->on_rq = 0;
	}
	raw_spin_unlock(&rq->lock);
	KT_EXPECT_EQ(t, idle_cpu(0), 1);
}

KTEST(sched, wake_ups_of_queued_and_sleeping_tasks, KTEST_STAGE_EARLY)
{
	test_class_fixture fx;
	struct rq *rq = this_rq();
	struct task_struct *a = make_task(0, "wq-a", nullptr, 0);
	struct task_struct *b = make_task(1, "wq-b", nullptr, 0);

	/* Set a sleep state but not yet switched out: only the state changes. */
	raw_spin_lock(&rq->lock);
	activate_task(rq, a, 0);
	a->on_rq = TASK_ON_RQ_QUEUED;
	raw_spin_unlock(&rq->lock);
	a->state = TASK_INTERRUPTIBLE;
	KT_EXPECT_EQ(t, wake_up_process(a), 1);
	KT_EXPECT_EQ(t, a->state, (long)TASK_RUNNING);
	KT_EXPECT_EQ(t, tq.enqueues, 1);
	KT_EXPECT_EQ(t, wake_up_process(a), 0);

	/* A wake-up limited to other states leaves the sleeper alone. */
	b->state = TASK_UNINTERRUPTIBLE;
	KT_EXPECT_EQ(t, wake_up_state(b, TASK_INTERRUPTIBLE), 0);
	KT_EXPECT_EQ(t, b->state, (long)TASK_UNINTERRUPTIBLE);

	/* A task on one wake queue is not queued on a second, nor referenced twice. */
	WAKE_Q(q1);
	WAKE_Q(q2);
	wake_q_add(&q1, b);
	wake_q_add(&q2, b);
	KT_EXPECT(t, q2.first == WAKE_Q_TAIL && q2.lastp == &q2.first);
	KT_EXPECT(t, q1.first == &b->wake_q && b->wake_q.next == WAKE_Q_TAIL);
	KT_EXPECT_EQ(t, atomic_read(&b->usage), 3);
	wake_up_q(&q1);
	KT_EXPECT_EQ(t, atomic_read(&b->usage), 2);
	KT_EXPECT(t, b->wake_q.next == nullptr);
	KT_EXPECT(t, b->state == TASK_RUNNING && task_on_rq_queued(b));
	KT_EXPECT_EQ(t, tq.enqueues, 2);

	raw_spin_lock(&rq->lock);
	deactivate_task(rq, a, 0);
	deactivate_task(rq, b, 0);
	a->on_rq = b->on_rq = 0;
	raw_spin_unlock(&rq->lock);
}

/* A wake-up that leaves the queued current task marked for rescheduling asks the coming switch to skip its clock update. */
KTEST(sched, wake_up_preemption_requests_clock_skip, KTEST_STAGE_EARLY)
{
	static const struct {
		int curr_on_rq;
		bool resched, skip;
	} cases[] = {
		{ TASK_ON_RQ_QUEUED, true, true },
		{ TASK_ON_RQ_QUEUED, false, false },
		{ 0, true, false },		/* going to sleep: the switch dequeues it anyway */
		{ 0, false, false },
		{ TASK_ON_RQ_MIGRATING, true, false },
	};
	test_class_fixture fx;
	struct rq *rq = this_rq();
	struct task_struct *curr = make_task(0, "cs-curr", nullptr, 0);
	struct task_struct *p = make_task(1, "cs-p", nullptr, 0);

	raw_spin_lock(&rq->lock);
	struct task_struct *saved_curr = rq->curr;
	unsigned int saved_skip = rq->clock_skip_update;
	rq->curr = curr;
	for (const auto &c : cases) {
		curr->on_rq = c.curr_on_rq;
		if (c.resched)
			set_tsk_need_resched(curr);
		else
			clear_tsk_need_resched(curr);
		rq->clock_skip_update = 0;
		check_preempt_curr(rq, p, 0);
		KT_EXPECT_EQ(t, rq->clock_skip_update & RQCF_REQ_SKIP, c.skip ? RQCF_REQ_SKIP : 0u);
	}
	rq->curr = saved_curr;
	rq->clock_skip_update = saved_skip;
	raw_spin_unlock(&rq->lock);
	curr->on_rq = 0;
	clear_tsk_need_resched(curr);
}

KTEST(sched, affinity_changes_and_fallback_cpu, KTEST_STAGE_EARLY)
{
	test_class_fixture fx;
	struct task_struct *p = make_task(0, "aff", nullptr, 0);
	struct cpumask same = p->cpus_allowed, none = {}, cpu1 = {};
	cpumask_set_cpu(1, &cpu1);

	KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &same), 0);
	KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &none), -EINVAL);
	KT_EXPECT(t, p->cpus_allowed.bits[0] == same.bits[0]);

	/* Its only CPU is not online: the mask widens to every possible CPU. */
	if (!cpu_online(1)) {
		p->cpus_allowed = cpu1;
		p->nr_cpus_allowed = 1;
		KT_EXPECT_EQ(t, select_fallback_rq(1, p), 0);
		KT_EXPECT(t, p->cpus_allowed.bits[0] == cpu_possible_mask->bits[0]);
		KT_EXPECT_EQ(t, p->nr_cpus_allowed, (int)cpumask_weight(cpu_possible_mask));
	}
}

/* The one-word allowed-and-online test of the wake-up against the generic mask tests. */
KTEST(sched, cpu_allowed_online_matches_mask_tests, KTEST_STAGE_EARLY)
{
	struct task_struct *p = &tasks[0];
	struct cpumask saved = p->cpus_allowed;
	static const unsigned long masks[] = { 0, 1, 2, 3, ~0UL, ~0UL << 1, 1UL << (NR_CPUS - 1) };
	for (unsigned long m : masks) {
		p->cpus_allowed.bits[0] = m;
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			KT_EXPECT_EQ(t, task_cpu_allowed_online(p, cpu),
				     cpumask_test_cpu(cpu, &p->cpus_allowed) && cpu_online(cpu));
	}
	p->cpus_allowed = saved;
}

/* The finish step's release form leaves the lock word as the plain release does. */
KTEST(sched, release_after_barrier_matches_plain_release, KTEST_STAGE_EARLY)
{
	static const u32 words[] = {
		0x00010000,	/* held, no waiters */
		0x00050004,	/* held, waiters */
		0x0000ffff,	/* served half wraps */
		0xffffffff,	/* both halves at the top */
		0x12345678,
	};
	for (u32 w : words) {
		arch_spinlock_t a = {}, b = {};
		a.slock = w;
		b.slock = w;
		arch_spin_unlock(&a);
		arch_spin_unlock_after_mb(&b);
		KT_EXPECT_EQ(t, b.slock, a.slock);
	}
}

KTEST(sched, boot_task_is_cpu0_idle_task, KTEST_STAGE_EARLY)
{
	KT_EXPECT(t, current == &init_task);
	KT_EXPECT(t, idle_task(0) == &init_task);
	KT_EXPECT_STREQ(t, init_task.comm, "swapper/0");
	KT_EXPECT(t, init_task.sched_class == &idle_sched_class);
	KT_EXPECT(t, init_task.on_cpu == 1 && init_task.on_rq == TASK_ON_RQ_QUEUED);
	KT_EXPECT(t, init_task.flags & PF_KTHREAD);
	/* Start-up marked the end of its stack, and nothing has run over it. */
	KT_EXPECT(t, !task_stack_end_corrupted(&init_task));
	KT_EXPECT_EQ(t, idle_cpu(0), 1);
	KT_EXPECT_EQ(t, this_rq()->cpu, 0);
	KT_EXPECT_EQ(t, this_rq()->cpu_capacity, (unsigned long)SCHED_CAPACITY_SCALE);
	KT_EXPECT_EQ(t, init_task.se.load.weight, 1024ul);
}

namespace {

int sleep_until_stopped(void *)
{
	ktest_wait_for_stop();
	return 0;
}

/* What a call queued behind the wake-ups found when the held CPU took its interrupt. */
struct wake_probe {
	struct task_struct *p[3];
	volatile int queued;     /* how many of the three were on their run queue */
	volatile bool ran;
	call_single_data csd;
};

void probe_wakees(void *info)
{
	auto *w = static_cast<wake_probe *>(info);
	int n = 0;
	for (struct task_struct *p : w->p)
		n += task_on_rq_queued(p) ? 1 : 0;
	w->queued = n;
	__atomic_store_n(&w->ran, true, __ATOMIC_RELEASE);
}

} // namespace

/*
 * Three wake-ups for CPU 1 while it is held with interrupts off: the first
 * push onto its wake list sends the reschedule IPI, the others ride along,
 * and the list hands them over newest first.  A call queued after them is
 * acted on in the same interrupt, after the wake-ups.
 */
KTEST(sched, remote_wake_ups_share_one_ipi, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest: CPU 1 offline, skipped\n");
		return;
	}
	static wake_probe w;
	memset(&w, 0, sizeof(w));
	const char *names[] = { "wake-ipi/0", "wake-ipi/1", "wake-ipi/2" };
	for (int i = 0; i < 3; i++) {
		w.p[i] = ktest_kthread_on(sleep_until_stopped, nullptr, 1, names[i]);
		KT_ASSERT(t, !IS_ERR(w.p[i]));
	}
	for (struct task_struct *p : w.p)
		KT_EXPECT(t, ktest_wait_asleep(p, TASK_INTERRUPTIBLE));

	/*
	 * Another wake-up for CPU 1 that got onto its list before ours took
	 * the IPI first: try again then.  A hold that fails or gives up is a
	 * stall of the cross-CPU path and fails the test at once.
	 */
	bool held = false, intact = false;
	int woken = 0, queued = -1;
	unsigned int ipis_after_first = 0, resched_ipis = 0;
	bool newest_first = false;
	ktest_ipi_count_start();
	for (int attempt = 0; attempt < 10 && !woken; attempt++) {
		held = ktest_hold_cpu(1);
		unsigned long flags;
		local_irq_save(flags);
		const unsigned int before = ktest_ipis_sent(1, SMP_RESCHEDULE_YOURSELF);
		if (held && llist_empty(&cpu_rq(1)->wake_list)) {
			for (int i = 0; i < 3; i++) {
				woken += wake_up_process(w.p[i]);
				if (i == 0)
					ipis_after_first = ktest_ipis_sent(1, SMP_RESCHEDULE_YOURSELF) - before;
			}
			resched_ipis = ktest_ipis_sent(1, SMP_RESCHEDULE_YOURSELF) - before;
			struct llist_node *first = cpu_rq(1)->wake_list.first;
			newest_first = first == &w.p[2]->wake_entry && first->next == &w.p[1]->wake_entry &&
				       first->next->next == &w.p[0]->wake_entry && !first->next->next->next;
			w.csd.func = probe_wakees;
			w.csd.info = &w;
			queued = smp_call_function_single_async(1, &w.csd);
		}
		local_irq_restore(flags);
		intact = ktest_release_cpu();
		if (!held || !intact)
			break;
		if (!woken)
			msleep(10);
	}
	ktest_ipi_count_stop();

	KT_EXPECT(t, held && intact);
	KT_EXPECT_EQ(t, woken, 3);
	KT_EXPECT_EQ(t, ipis_after_first, 1u);
	KT_EXPECT_EQ(t, resched_ipis, 1u);
	KT_EXPECT(t, newest_first);
	KT_EXPECT_EQ(t, queued, 0);

	const unsigned long give_up = jiffies + 20 * HZ;
	while (!__atomic_load_n(&w.ran, __ATOMIC_ACQUIRE) && time_before(jiffies, give_up))
		msleep(1);
	KT_EXPECT(t, w.ran);
	if (held && intact)
		KT_EXPECT_EQ(t, w.queued, 3);
	KT_EXPECT(t, llist_empty(&cpu_rq(1)->wake_list));
	for (struct task_struct *p : w.p)
		(void)kthread_stop(p);
}

namespace {

/* Sleeps in schedule through a caller of the scheduler's own text. */
__noinline int sleep_through_sched_text(void *)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule_preempt_disabled();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

int sleep_in_schedule_timeout(void *)
{
	while (!kthread_should_stop())
		(void)schedule_timeout_interruptible(MAX_SCHEDULE_TIMEOUT);
	return 0;
}

/* The function that addr lies in starts at fn. */
bool address_in(unsigned long addr, const void *fn)
{
	unsigned long size, offset;
	return kallsyms_lookup_size_offset(addr, &size, &offset) && addr - offset == (unsigned long)fn;
}

} // namespace

/*
 * A sleeper's wait channel is the first caller outside the scheduler's
 * text, found from the frame the switch left on its stack: whichever way
 * it went to sleep through schedule, the frame must read the same.
 */
KTEST(sched, wait_channel_of_sleepers_is_their_caller, KTEST_STAGE_LATE)
{
	static const struct {
		int (*fn)(void *);
		const void *where;
		const char *name;
	} cases[] = {
		{ sleep_until_stopped, (const void *)ktest_wait_for_stop, "wchan-direct" },
		{ sleep_through_sched_text, (const void *)sleep_through_sched_text, "wchan-sched" },
		{ sleep_in_schedule_timeout, (const void *)schedule_timeout, "wchan-timeout" },
	};
	for (const auto &c : cases) {
		struct task_struct *p = ktest_kthread_on(c.fn, nullptr, 0, c.name);
		KT_ASSERT(t, !IS_ERR(p));
		KT_EXPECT(t, ktest_wait_asleep(p, TASK_INTERRUPTIBLE));
		unsigned long wchan = get_wchan(p);
		if (!address_in(wchan, c.where))
			ktest_printf("ktest: %s sleeps at %08lx\n", c.name, wchan);
		KT_EXPECT(t, address_in(wchan, c.where));
		(void)kthread_stop(p);
	}
}

namespace {

struct hop_record {
	int seen_cpu;	/* where the last wake-up found it */
	int rounds;	/* wake-ups served */
};

/* Sleeps in schedule and notes the CPU it comes back on each time. */
int note_cpu_after_each_sleep(void *data)
{
	auto *h = static_cast<hop_record *>(data);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
		__atomic_store_n(&h->seen_cpu, (int)smp_processor_id(), __ATOMIC_RELAXED);
		__atomic_add_fetch(&h->rounds, 1, __ATOMIC_RELEASE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

} // namespace

/*
 * The switch finishes on the run queue the task switched out from only
 * when it comes back on that CPU: moved while asleep, it must finish on
 * the new CPU's queue (the wrong lock dropped would stall the next round).
 */
KTEST(sched, switch_finishes_on_the_cpu_it_resumes_on, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest: CPU 1 offline, skipped\n");
		return;
	}
	static const unsigned int hops[] = { 1, 1, 0, 0, 1, 0 };
	static hop_record h;
	h = {};
	struct task_struct *p = ktest_kthread_on(note_cpu_after_each_sleep, &h, 0, "cpu-hop");
	KT_ASSERT(t, !IS_ERR(p));
	for (unsigned int cpu : hops) {
		KT_EXPECT(t, ktest_wait_asleep(p, TASK_INTERRUPTIBLE));
		KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, cpumask_of(cpu)), 0);
		const int before = __atomic_load_n(&h.rounds, __ATOMIC_ACQUIRE);
		wake_up_process(p);
		const unsigned long give_up = jiffies + 20 * HZ;
		while (__atomic_load_n(&h.rounds, __ATOMIC_ACQUIRE) == before && time_before(jiffies, give_up))
			msleep(1);
		KT_EXPECT_EQ(t, __atomic_load_n(&h.rounds, __ATOMIC_ACQUIRE), before + 1);
		KT_EXPECT_EQ(t, __atomic_load_n(&h.seen_cpu, __ATOMIC_RELAXED), (int)cpu);
	}
	KT_EXPECT(t, ktest_wait_asleep(p, TASK_INTERRUPTIBLE));
	(void)kthread_stop(p);
}

namespace {

struct timer_target_probe {
	int idle;	/* the probed CPU was idle when asked */
	int target;
};

void probe_timer_target(void *info)
{
	auto *p = static_cast<timer_target_probe *>(info);
	p->idle = idle_cpu((int)smp_processor_id());
	p->target = get_nohz_timer_target();
}

} // namespace

/*
 * Timers leave an idle CPU for a busy one of its domains: asked in an
 * interrupt on idle CPU 1 while this task spins on CPU 0 waiting for the
 * answer, the target is CPU 0; asked on busy CPU 0, it is CPU 0 itself.
 */
KTEST(sched, idle_cpu_names_a_busy_cpu_as_timer_target, KTEST_STAGE_LATE)
{
	if (!cpu_online(1)) {
		ktest_printf("ktest: CPU 1 offline, skipped\n");
		return;
	}
	KT_EXPECT_EQ(t, get_nohz_timer_target(), 0);

	/* CPU 1 may be running something at the moment: a few tries. */
	static timer_target_probe probe;
	bool asked_idle = false;
	for (int attempt = 0; attempt < 20 && !asked_idle; attempt++) {
		msleep(10);
		probe = { 0, -1 };
		KT_ASSERT(t, smp_call_function_single(1, probe_timer_target, &probe, 1) == 0);
		asked_idle = probe.idle;
	}
	KT_EXPECT(t, asked_idle);
	if (asked_idle)
		KT_EXPECT_EQ(t, probe.target, 0);
}
