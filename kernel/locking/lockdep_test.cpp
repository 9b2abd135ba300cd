/*
 * Tests of the lock validator: faults planted on locks of the test's own
 * classes are each reported once, with the lock names and the places they
 * were taken, and the validator is re-armed afterwards (the planted
 * classes lose their edges) so that it keeps watching the rest of the
 * suite.  What is reported is read back from the kernel log.
 */
#include <vexor/ktest.h>
#include <vexor/completion.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/kthread.h>
#include <vexor/lockdep.h>
#include <vexor/mutex.h>
#include <vexor/preempt.h>
#include <vexor/printk.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/spinlock.h>

namespace {

DEFINE_SPINLOCK(lockdep_test_a);
DEFINE_SPINLOCK(lockdep_test_b);
DEFINE_RWLOCK(lockdep_test_rw);
DEFINE_MUTEX(lockdep_test_mutex);

/* Two locks of one class: initialised at one site. */
spinlock_t same_class[2];

void init_same_class(spinlock_t *l)
{
	spin_lock_init(l);
}


/* How often text is in the kernel log. */
unsigned int log_count(const char *text)
{
	const char *log = log_buf_addr_get();
	u32 len = log_buf_len_get();
	unsigned int n = 0;
	for (u32 i = 0; log && i < len; i++) {
		u32 k = 0;
		while (text[k] && i + k < len && log[i + k] == text[k])
			k++;
		if (!text[k])
			n++;
	}
	return n;
}

/* --- the steps of the planted faults, each run in a thread of its own --- */

__noinline void take_ab() __no_thread_safety_because("a test of the run-time validator")
{
	spin_lock(&lockdep_test_a);
	spin_lock(&lockdep_test_b);
	spin_unlock(&lockdep_test_b);
	spin_unlock(&lockdep_test_a);
}

__noinline void take_ba() __no_thread_safety_because("a test of the run-time validator")
{
	spin_lock(&lockdep_test_b);
	spin_lock(&lockdep_test_a);
	spin_unlock(&lockdep_test_a);
	spin_unlock(&lockdep_test_b);
}

/* A held, B only tried: the order B then A elsewhere is no inversion. */
__noinline void take_a_try_b() __no_thread_safety_because("a test of the run-time validator")
{
	spin_lock(&lockdep_test_a);
	if (spin_trylock(&lockdep_test_b))
		spin_unlock(&lockdep_test_b);
	spin_unlock(&lockdep_test_a);
}

/* Readers of a read-write spin lock may nest. */
__noinline void read_twice() __no_thread_safety_because("a test of the run-time validator")
{
	read_lock(&lockdep_test_rw);
	read_lock(&lockdep_test_rw);
	read_unlock(&lockdep_test_rw);
	read_unlock(&lockdep_test_rw);
}

__noinline void take_same_class() __no_thread_safety_because("a test of the run-time validator")
{
	spin_lock(&same_class[0]);
	spin_lock(&same_class[1]);
	spin_unlock(&same_class[1]);
	spin_unlock(&same_class[0]);
}

/* The unlock of a lock nobody holds; the lock word is put right again. */
__noinline void release_unheld() __no_thread_safety_because("a test of the run-time validator")
{
	spin_unlock(&lockdep_test_a);
	struct lock_class_key *key = lockdep_test_a.dep_map.key;
	spin_lock_init(&lockdep_test_a);
	lockdep_test_a.dep_map.key = key;
}

__noinline void assert_unheld()
{
	lockdep_assert_held(&lockdep_test_b);
}

struct step_run {
	void (*step)();
	struct completion done;
};

int step_thread(void *data)
{
	auto *run = static_cast<step_run *>(data);
	run->step();
	complete(&run->done);
	ktest_wait_for_stop();
	return 0;
}

/* Runs step in a thread of its own, on this CPU, and waits for it. */
bool run_step(void (*step)())
{
	step_run run = { .step = step, .done = {} };
	init_completion(&run.done);
	struct task_struct *p = ktest_kthread_on(step_thread, &run, smp_processor_id(), "lockdep_test");
	if (IS_ERR(p))
		return false;
	wait_for_completion(&run.done);
	(void)kthread_stop(p);
	return true;
}

/* The thread that dies holding the mutex. */
int die_holding(void *) __no_thread_safety_because("a test of the run-time validator")
{
	mutex_lock(&lockdep_test_mutex);
	return 0;
}

void rearm(unsigned int reports)
{
	struct lock_class_key *const keys[] = {
		lockdep_test_a.dep_map.key, lockdep_test_b.dep_map.key, lockdep_test_rw.dep_map.key,
		lockdep_test_mutex.dep_map.key, same_class[0].dep_map.key,
	};
	lockdep_ktest_rearm(keys, ARRAY_SIZE(keys), reports);
}

constexpr const char *cycle_header = "lock validator: possible circular locking dependency";

} // namespace

KTEST(lockdep, planted_inversion_reported_once_with_both_chains, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, lock_is_held(&lockdep_test_a.dep_map) == 0);
	unsigned int reports = lockdep_reports();
	unsigned int headers = log_count(cycle_header);

	KT_ASSERT(t, run_step(take_ab));
	KT_EXPECT_EQ(t, lockdep_reports(), reports);
	KT_ASSERT(t, run_step(take_ba));
	KT_EXPECT_EQ(t, lockdep_reports(), reports + 1);
	KT_EXPECT_EQ(t, log_count(cycle_header), headers + 1);
	/* The new lock and the held one, this task's chain, then the recorded one. */
	KT_EXPECT(t, ktest_log_contains("is trying to take lockdep_test_a at "));
	KT_EXPECT(t, ktest_log_contains("while holding lockdep_test_b; the chain of this task:"));
	KT_EXPECT(t, ktest_log_contains(" #0: lockdep_test_b, taken at "));
	KT_EXPECT(t, ktest_log_contains("but lockdep_test_a was taken before lockdep_test_b elsewhere"));
	KT_EXPECT(t, ktest_log_contains(" -> lockdep_test_a, taken at "));
	KT_EXPECT(t, ktest_log_contains("    then lockdep_test_b, taken at "));
	KT_EXPECT(t, ktest_log_contains("take_ab"));
	KT_EXPECT(t, ktest_log_contains("take_ba"));

	/* Once: the validator is off now, the same inversion again goes unreported. */
	KT_EXPECT_EQ(t, lock_is_held(&lockdep_test_a.dep_map), -1);
	KT_ASSERT(t, run_step(take_ba));
	KT_EXPECT_EQ(t, log_count(cycle_header), headers + 1);

	/* Re-armed, with the planted classes forgotten: B then A is a fresh order. */
	rearm(reports);
	KT_EXPECT_EQ(t, lock_is_held(&lockdep_test_a.dep_map), 0);
	KT_ASSERT(t, run_step(take_ba));
	KT_EXPECT_EQ(t, lockdep_reports(), reports);
	KT_EXPECT_EQ(t, log_count(cycle_header), headers + 1);
	rearm(reports);
}

/* What is no fault: a trylock records no order, readers of a read-write spin lock nest. */
KTEST(lockdep, trylock_and_nested_readers_not_reported, KTEST_STAGE_LATE)
{
	unsigned int reports = lockdep_reports();
	KT_ASSERT(t, run_step(take_a_try_b));
	KT_ASSERT(t, run_step(take_ba));
	KT_ASSERT(t, run_step(read_twice));
	KT_EXPECT_EQ(t, lockdep_reports(), reports);
	rearm(reports);
}

/* The other faults, each reported once by its own header, the validator re-armed after each. */
KTEST(lockdep, planted_faults_reported, KTEST_STAGE_LATE)
{
	init_same_class(&same_class[0]);
	init_same_class(&same_class[1]);
	static const struct {
		void (*step)();
		const char *header;
		const char *detail;
	} cases[] = {
		{ take_same_class, "lock validator: possible recursive locking: a second lock of a class held",
		  "take_same_class" },
		{ release_unheld, "lock validator: release of a lock not held", "lockdep_test_a at " },
		{ assert_unheld, "lock validator: a lock asserted held is not held", "&lockdep_test_b (lockdep_test_b) at " },
	};
	for (const auto &c : cases) {
		unsigned int reports = lockdep_reports();
		unsigned int headers = log_count(c.header);
		KT_ASSERT(t, run_step(c.step));
		KT_EXPECT_EQ(t, lockdep_reports(), reports + 1);
		KT_EXPECT_EQ(t, log_count(c.header), headers + 1);
		KT_EXPECT(t, ktest_log_contains(c.detail));
		rearm(reports);
	}

	/* A thread that dies holding a mutex. */
	unsigned int reports = lockdep_reports();
	unsigned int headers = log_count("lock validator: a task died holding locks");
	struct task_struct *p = kthread_run(die_holding, nullptr, "lockdep_die");
	KT_ASSERT(t, !IS_ERR(p));
	for (int i = 0; i < 200 && lockdep_reports() == reports; i++)
		msleep(10);
	KT_EXPECT_EQ(t, lockdep_reports(), reports + 1);
	KT_EXPECT_EQ(t, log_count("lock validator: a task died holding locks"), headers + 1);
	KT_EXPECT(t, ktest_log_contains(" #0: lockdep_test_mutex, taken at "));
	struct lock_class_key *key = lockdep_test_mutex.dep_map.key;
	mutex_init(&lockdep_test_mutex);
	lockdep_test_mutex.dep_map.key = key;
	rearm(reports);
}

/* --- interrupt state: the steps run as if in an interrupt raise the count an interrupt raises --- */

namespace {

template <unsigned int Offset, bool IrqsOff>
struct as_if_in {
	as_if_in()
	{
		if (IrqsOff)
			local_irq_disable();
		__preempt_count_add(Offset);
	}
	~as_if_in()
	{
		__preempt_count_sub(Offset);
		if (IrqsOff)
			local_irq_enable();
	}
};
using in_hardirq = as_if_in<HARDIRQ_OFFSET, true>;
using in_softirq = as_if_in<SOFTIRQ_OFFSET, false>;

__noinline void a_in_hardirq() __no_thread_safety_because("a test of the run-time validator")
{
	in_hardirq irq;
	spin_lock(&lockdep_test_a);
	spin_unlock(&lockdep_test_a);
}

__noinline void a_tried_in_hardirq() __no_thread_safety_because("a test of the run-time validator")
{
	in_hardirq irq;
	if (spin_trylock(&lockdep_test_a))
		spin_unlock(&lockdep_test_a);
}

__noinline void a_in_softirq() __no_thread_safety_because("a test of the run-time validator")
{
	in_softirq irq;
	spin_lock(&lockdep_test_a);
	spin_unlock(&lockdep_test_a);
}

__noinline void a_irqs_on() __no_thread_safety_because("a test of the run-time validator")
{
	spin_lock(&lockdep_test_a);
	spin_unlock(&lockdep_test_a);
}

__noinline void a_irqsave() __no_thread_safety_because("a test of the run-time validator")
{
	unsigned long flags;
	spin_lock_irqsave(&lockdep_test_a, flags);
	spin_unlock_irqrestore(&lockdep_test_a, flags);
}

__noinline void a_bh() __no_thread_safety_because("a test of the run-time validator")
{
	spin_lock_bh(&lockdep_test_a);
	spin_unlock_bh(&lockdep_test_a);
}

__noinline void b_irqs_on() __no_thread_safety_because("a test of the run-time validator")
{
	spin_lock(&lockdep_test_b);
	spin_unlock(&lockdep_test_b);
}

/* A, then B, all with interrupts off. */
__noinline void ab_irqs_off() __no_thread_safety_because("a test of the run-time validator")
{
	unsigned long flags;
	spin_lock_irqsave(&lockdep_test_a, flags);
	spin_lock(&lockdep_test_b);
	spin_unlock(&lockdep_test_b);
	spin_unlock_irqrestore(&lockdep_test_a, flags);
}

__noinline void rw_read_in_hardirq() __no_thread_safety_because("a test of the run-time validator")
{
	in_hardirq irq;
	read_lock(&lockdep_test_rw);
	read_unlock(&lockdep_test_rw);
}

__noinline void rw_read_irqs_on() __no_thread_safety_because("a test of the run-time validator")
{
	read_lock(&lockdep_test_rw);
	read_unlock(&lockdep_test_rw);
}

__noinline void rw_write_irqs_on() __no_thread_safety_because("a test of the run-time validator")
{
	write_lock(&lockdep_test_rw);
	write_unlock(&lockdep_test_rw);
}

struct irq_state_case {
	void (*steps[3])();
	const char *header;	/* null: nothing is reported */
	const char *detail[2];
};

constexpr const char *inconsistent = "lock validator: inconsistent lock state";
constexpr const char *hard_order = "lock validator: hardirq-safe lock held while a hardirq-unsafe lock is taken";

} // namespace

/*
 * A class used in an interrupt and taken with it on, either way round, and
 * a chain from an interrupt-safe class to an unsafe one, whichever of its
 * uses or edges comes last; and what is no fault.
 */
KTEST(lockdep, interrupt_state_faults_reported, KTEST_STAGE_LATE)
{
	static const irq_state_case cases[] = {
		{ { a_in_hardirq, a_irqs_on },
		  inconsistent,
		  { "takes lockdep_test_a with hardirqs on at ", "but it was taken in a hardirq at " } },
		{ { a_irqs_on, a_in_hardirq },
		  inconsistent,
		  { "takes lockdep_test_a in a hardirq at ", "but it was taken with hardirqs on at " } },
		{ { a_in_softirq, a_irqs_on },
		  inconsistent,
		  { "takes lockdep_test_a with softirqs on at ", "but it was taken in a softirq at " } },
		{ { rw_read_in_hardirq, rw_write_irqs_on },
		  inconsistent,
		  { "takes lockdep_test_rw with hardirqs on at ", "but it was taken for reading in a hardirq at " } },
		/* The edge comes last. */
		{ { a_in_hardirq, b_irqs_on, ab_irqs_off },
		  hard_order,
		  { " -> lockdep_test_a, held by this task", "lockdep_test_b was taken with hardirqs on at " } },
		/* The unsafe use comes last. */
		{ { ab_irqs_off, a_in_hardirq, b_irqs_on },
		  hard_order,
		  { "lockdep_test_a was taken in a hardirq at ", " -> lockdep_test_a, taken at " } },
		/* The safe use comes last. */
		{ { b_irqs_on, ab_irqs_off, a_in_hardirq },
		  hard_order,
		  { "    then lockdep_test_b, taken at ", "lockdep_test_b was taken with hardirqs on at " } },
		{ { a_in_hardirq, a_irqsave, ab_irqs_off }, nullptr, {} },
		{ { a_tried_in_hardirq, a_irqs_on }, nullptr, {} },
		{ { a_in_softirq, a_bh, a_irqsave }, nullptr, {} },
		{ { rw_read_in_hardirq, rw_read_irqs_on }, nullptr, {} },
	};
	for (const auto &c : cases) {
		unsigned int reports = lockdep_reports();
		unsigned int headers = c.header ? log_count(c.header) : 0;
		for (auto step : c.steps)
			if (step)
				KT_ASSERT(t, run_step(step));
		if (c.header) {
			KT_EXPECT_EQ(t, lockdep_reports(), reports + 1);
			KT_EXPECT_EQ(t, log_count(c.header), headers + 1);
			for (const char *d : c.detail)
				KT_EXPECT(t, ktest_log_contains(d));
		} else {
			KT_EXPECT_EQ(t, lockdep_reports(), reports);
		}
		rearm(reports);
	}
}
