/*
 * Helpers that tests share.  Kept apart from the runner, which must not
 * depend on the services it tests.
 */
#include <vexor/ktest.h>

#include <vexor/atomic.h>
#include <vexor/clockchips.h>
#include <vexor/completion.h>
#include <vexor/console.h>
#include <vexor/cpumask.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/init.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/kthread.h>
#include <vexor/lockdep.h>
#include <vexor/printk.h>
#include <vexor/math64.h>
#include <vexor/rcupdate.h>
#include <vexor/preempt.h>
#include <vexor/sched.h>
#include <vexor/sched_policy.h>
#include <vexor/smp.h>
#include <vexor/timekeeping.h>
#include <vexor/timer.h>
#include <vexor/workqueue.h>
#include <asm/setup.h>
#include <asm/smp.h>
#include <asm/tlb.h>

#include "sched/sched.h"

namespace {

/*
 * The hung-test watchdog: a late test, or the start-up from the early
 * initcalls to the first late test, that runs past its budget is reported
 * once.  A timer looks every few seconds and at once names what each CPU
 * runs, straight on the early console; then a thread that sleeps until
 * then replays the kernel log (the late stage has no console, so what was
 * logged since the boot console went, such as a stall warning, was never
 * shown) and prints every task's state and stack.  It registers a console
 * and may sleep, which the timer may not.
 */
constexpr unsigned long watch_budget = 150 * HZ;
constexpr unsigned long watch_period = 10 * HZ;

/* The phases that are not tests; never in the test table. */
constexpr ktest_case startup_phase = {
	.suite = "ktest", .name = "start-up", .fn = nullptr, .stage = KTEST_STAGE_LATE, .manual = 1,
};
constexpr ktest_case late_setup_phase = {
	.suite = "ktest", .name = "late-stage-set-up", .fn = nullptr, .stage = KTEST_STAGE_LATE, .manual = 1,
};

const ktest_case *volatile watched;
volatile unsigned long watched_since;
const ktest_case *dumped;
/* The last one named by the timer. */
const ktest_case *reported;
struct timer_list watch_timer;
struct task_struct *dump_thread;

/* The lock validator's reports counted so far, by the stage set-up and the end of each test. */
unsigned int lock_reports_seen;

/* Where process 1 runs the late tests. */
constexpr unsigned int runner_cpu = 0;
bool late_stage;
int late_prio;
unsigned int late_policy;

void dump_write(struct console *, const char *s, unsigned int n) { early_console_write(nullptr, s, n); }

struct console dump_console = {
	.name = "ttyS", .write = dump_write, .read = nullptr, .device = nullptr, .unblank = nullptr,
	.setup = nullptr, .match = nullptr, .flags = 0, .index = 0, .cflag = 0, .data = nullptr, .next = nullptr,
};

bool overdue(const ktest_case *tc)
{
	return tc && tc != dumped && time_after(jiffies, watched_since + watch_budget);
}

int dump_fn(void *)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		const ktest_case *tc = watched;
		if (overdue(tc)) {
			__set_current_state(TASK_RUNNING);
			dumped = tc;
			ktest_printf("ktest: %s.%s still runs after %lu s; the kernel log, then the tasks:\n",
				     tc->suite, tc->name, watch_budget / HZ);
			dump_console.flags = CON_PRINTBUFFER;
			register_console(&dump_console);
			show_state_filter(0);
			unsigned int cpu;
			for_each_online_cpu(cpu)
				dump_cpu_task((int)cpu);
			show_workqueue_state();
			(void)unregister_console(&dump_console);
			ktest_printf("ktest: end of the dump\n");
			continue;
		}
		schedule();
	}
	return 0;
}

/*
 * What each CPU runs, from the timer: the dump thread may never get to
 * run (its CPU stuck with interrupts off, or the scheduler stuck).
 */
void watch_report(const ktest_case *tc)
{
	ktest_printf("ktest: %s.%s still runs after %lu s (jiffies %lu, on CPU %u)\n", tc->suite, tc->name,
		     (jiffies - watched_since) / HZ, jiffies, raw_smp_processor_id());
	unsigned int cpu;
	rcu_read_lock();
	for_each_online_cpu(cpu) {
		const struct task_struct *p = cpu_curr(cpu);
		ktest_printf("ktest:   CPU %u runs %s (pid %d, state %ld)\n", cpu, p->comm, p->pid, p->state);
	}
	rcu_read_unlock();
}

void watch_tick(unsigned long)
{
	const ktest_case *tc = watched;
	if (overdue(tc) && tc != reported) {
		reported = tc;
		watch_report(tc);
	}
	if (overdue(tc))
		wake_up_process(dump_thread);
	mod_timer(&watch_timer, jiffies + watch_period);
}

void watch(const ktest_case *what)
{
	watched_since = jiffies;
	watched = what;
}

void watch_start()
{
	if (dump_thread)
		return;
	dump_thread = kthread_run(dump_fn, nullptr, "ktest_watch");
	if (IS_ERR(dump_thread)) {
		dump_thread = nullptr;
		return;
	}
	setup_timer(&watch_timer, watch_tick, 0);
	mod_timer(&watch_timer, jiffies + watch_period);
}

/* From the first initcall that may start threads: a stall in start-up is reported too. */
int __init watch_start_up()
{
	watch(&startup_phase);
	watch_start();
	return 0;
}
early_initcall(watch_start_up);

/* The held CPU's state: set by it when it arrives, by the test to release it. */
volatile bool hold_arrived, hold_release, hold_gave_up;
/* When the held CPU arrived; for the report of a hold that gave up. */
ktime_t hold_arrived_at;
/* Long enough for a host that keeps the releasing CPU from running for a while. */
constexpr ktime_t HOLD_LIMIT = 10 * (ktime_t)NSEC_PER_SEC;

/*
 * The clock is read rarely (ktest_deadline_passed): a loop of clock reads
 * with interrupts off starved the releasing CPU for as long as the hold
 * lasted.
 */
void hold_here(void *)
{
	hold_arrived_at = ktime_get();
	const ktime_t give_up = hold_arrived_at + HOLD_LIMIT;
	__atomic_store_n(&hold_arrived, true, __ATOMIC_RELEASE);
	for (unsigned int polls = 0; !__atomic_load_n(&hold_release, __ATOMIC_ACQUIRE);) {
		if (ktest_deadline_passed(&polls, give_up)) {
			__atomic_store_n(&hold_gave_up, true, __ATOMIC_RELEASE);
			break;
		}
		cpu_relax();
	}
	__atomic_store_n(&hold_arrived, false, __ATOMIC_RELEASE);
}

/* The steps of the running test's tasks; the length is published after the letter. */
char trace_buf[32];
unsigned int trace_len;

/* The reader and writer of ktest_rcu_race. */
struct rcu_race {
	void (*write)(void *);
	void (*read_pass)(void *);
	void *data;
	bool stop;
	atomic_t passes;
	struct completion reader_done, writer_done;
};
rcu_race race;

int race_reader(void *)
{
	while (!__atomic_load_n(&race.stop, __ATOMIC_ACQUIRE)) {
		rcu_read_lock();
		race.read_pass(race.data);
		rcu_read_unlock();
		atomic_inc(&race.passes);
		cond_resched();
	}
	complete(&race.reader_done);
	return 0;
}

int race_writer(void *)
{
	/* The writes race a reader that runs, not one still waiting for its CPU on a loaded host. */
	const unsigned long until = jiffies + 10 * HZ;
	while (!atomic_read(&race.passes) && time_before(jiffies, until))
		msleep(1);
	race.write(race.data);
	__atomic_store_n(&race.stop, true, __ATOMIC_RELEASE);
	complete(&race.writer_done);
	return 0;
}

/*
 * The context-switch counts of the boot before the early tests: their
 * hand-made tasks switch on the boot CPU, but are gone again before the
 * scheduler starts, which checks that nothing has switched yet.
 */
u64 early_switches[NR_CPUS];

/* The board's operations while counting, and what they forward to. */
constinit struct smp_ops counting_ops = {};
const struct smp_ops *counted_ops;
constexpr unsigned int counted_actions = 2;
unsigned int ipis_sent[NR_CPUS][counted_actions];

void count_ipi(int cpu, unsigned int action)
{
	for (unsigned int bit = 0; bit < counted_actions; bit++)
		if (action & (1u << bit))
			__atomic_fetch_add(&ipis_sent[cpu][bit], 1u, __ATOMIC_RELAXED);
}

void counting_send_single(int cpu, unsigned int action)
{
	count_ipi(cpu, action);
	counted_ops->send_ipi_single(cpu, action);
}

void counting_send_mask(const struct cpumask *mask, unsigned int action)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask)
		count_ipi((int)cpu, action);
	counted_ops->send_ipi_mask(mask, action);
}

} // namespace

extern "C" {

void ktest_stage_setup(int stage, bool begin)
{
	/* A report of the start-up before the stage's first test is no test's fault: it fails a phase of its own. */
	if (begin && lockdep_reports() != lock_reports_seen) {
		lock_reports_seen = lockdep_reports();
		ktest_printf("ktest:   the lock validator reported a fault before the first test of the stage (above)\n");
		ktest_printf("ktest: FAIL ktest.start-up\n");
	}
	if (stage == KTEST_STAGE_EARLY) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			if (begin)
				early_switches[cpu] = cpu_rq(cpu)->nr_switches;
			else
				cpu_rq(cpu)->nr_switches = early_switches[cpu];
		}
		return;
	}
	if (stage != KTEST_STAGE_LATE)
		return;
	if (begin) {
		watch(&late_setup_phase);
		watch_start();
	} else {
		watched = nullptr;
	}
	/* Cannot fail: either mask holds the runner's CPU, which stays up. */
	(void)set_cpus_allowed_ptr(current, begin ? cpumask_of(runner_cpu) : cpu_all_mask);
	late_stage = begin;
	if (begin) {
		late_prio = current->prio;
		late_policy = current->policy;
	} else if (dump_thread) {
		(void)del_timer_sync(&watch_timer);
	}
}

void ktest_test_begin(const struct ktest_case *tc)
{
	if (!late_stage)
		return;
	watch(tc);
}

void ktest_test_end(struct ktest *t)
{
	/* A lock validator report during the test is the test's fault. */
	if (late_stage)
		lockdep_assert_no_locks("the end of a test");
	if (lockdep_reports() != lock_reports_seen) {
		lock_reports_seen = lockdep_reports();
		ktest_fail(t, __FILE__, __LINE__, "the lock validator reported a fault (above)");
	}
	/* The refill handler writes its entries with the live PageMask: anything but 4 KiB pages breaks later tests. */
	if (read_c0_pagemask() != 0) {
		ktest_fail(t, __FILE__, __LINE__, "left the TLB page mask at %x", read_c0_pagemask());
		write_c0_pagemask(0);
		ehb();
	}
	if (!late_stage)
		return;
	watched = nullptr;
	if (irqs_disabled()) {
		ktest_fail(t, __FILE__, __LINE__, "left interrupts off");
		local_irq_enable();
	}
	if (preempt_count()) {
		ktest_fail(t, __FILE__, __LINE__, "left preempt count %x", preempt_count());
		__preempt_count_sub(preempt_count());
	}
	if (!cpumask_equal(&current->cpus_allowed, cpumask_of(runner_cpu))) {
		ktest_fail(t, __FILE__, __LINE__, "left process 1 free to leave CPU %u", runner_cpu);
		/* Cannot fail: the runner's CPU stays up. */
		(void)set_cpus_allowed_ptr(current, cpumask_of(runner_cpu));
	}
	if (current->prio != late_prio || current->policy != late_policy) {
		ktest_fail(t, __FILE__, __LINE__, "left process 1 at priority %d policy %u", current->prio,
			   current->policy);
		struct sched_param sp = { .sched_priority = 0 };
		(void)sched_setscheduler_nocheck(current, (int)late_policy, &sp);
	}
}

bool ktest_log_contains(const char *text)
{
	const char *log = log_buf_addr_get();
	u32 len = log_buf_len_get();
	for (u32 i = 0; log && i < len; i++) {
		u32 k = 0;
		while (text[k] && i + k < len && log[i + k] == text[k])
			k++;
		if (!text[k])
			return true;
	}
	return false;
}

struct task_struct *ktest_kthread_on(int (*fn)(void *), void *data, unsigned int cpu, const char *name)
{
	struct task_struct *p = kthread_create(fn, data, "%s", name);
	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	wake_up_process(p);
	return p;
}

struct task_struct *ktest_kthread_create_on(int (*fn)(void *), void *data, unsigned int cpu, int policy, int prio,
					    const char *name)
{
	struct task_struct *p = kthread_create(fn, data, "%s", name);
	if (IS_ERR(p))
		return p;
	kthread_bind(p, cpu);
	struct sched_param param = { .sched_priority = prio };
	int ret = sched_setscheduler_nocheck(p, policy, &param);
	if (ret) {
		/* Never woken: it ends without running fn. */
		(void)kthread_stop(p);
		return ERR_PTR<struct task_struct>(ret);
	}
	return p;
}

void ktest_trace_reset(void)
{
	__atomic_store_n(&trace_len, 0u, __ATOMIC_RELEASE);
	trace_buf[0] = 0;
}

void ktest_trace_step(char c)
{
	unsigned int n = trace_len;
	if (n + 1 < sizeof(trace_buf)) {
		trace_buf[n] = c;
		trace_buf[n + 1] = 0;
		__atomic_store_n(&trace_len, n + 1, __ATOMIC_RELEASE);
	}
}

const char *ktest_trace(void)
{
	return trace_buf;
}

unsigned int ktest_trace_len(void)
{
	return __atomic_load_n(&trace_len, __ATOMIC_ACQUIRE);
}

bool ktest_rcu_race(void (*write)(void *), void (*read_pass)(void *), void *data)
{
	race.write = write;
	race.read_pass = read_pass;
	race.data = data;
	race.stop = false;
	atomic_set(&race.passes, 0);
	init_completion(&race.reader_done);
	init_completion(&race.writer_done);
	const unsigned int writer_cpu = cpu_online(1) ? 1 : 0;
	struct task_struct *r = ktest_kthread_create_on(race_reader, nullptr, 0, SCHED_NORMAL, 0, "ktest-reader");
	struct task_struct *w = IS_ERR(r) ? r
					  : ktest_kthread_create_on(race_writer, nullptr, writer_cpu, SCHED_NORMAL, 0,
								    "ktest-writer");
	if (IS_ERR(w)) {
		if (!IS_ERR(r))
			(void)kthread_stop(r);
		return false;
	}
	wake_up_process(r);
	wake_up_process(w);
	wait_for_completion(&race.writer_done);
	wait_for_completion(&race.reader_done);
	return true;
}

unsigned int ktest_rcu_race_passes(void)
{
	return (unsigned int)atomic_read(&race.passes);
}

void ktest_clockevent_borrow(struct ktest_clockevent_loan *loan, struct clock_event_device *dev,
			     void (*handler)(struct clock_event_device *))
{
	loan->dev = dev;
	loan->handler = dev->event_handler;
	loan->next_event = dev->next_event;
	dev->event_handler = handler;
}

void ktest_clockevent_return(struct ktest_clockevent_loan *loan)
{
	struct clock_event_device *dev = loan->dev;
	dev->event_handler = loan->handler;
	if (dev->state == CLOCK_EVT_STATE_ONESHOT)
		(void)clockevents_program_event(dev, loan->next_event, true);
}

bool ktest_wait_asleep(struct task_struct *p, long state)
{
	const unsigned long give_up = jiffies + 20 * HZ;
	while (!(p->state == state && wait_task_inactive(p, state))) {
		if (time_after(jiffies, give_up))
			return false;
		msleep(1);
	}
	return true;
}

void ktest_wait_for_stop(void)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

/* The caller's CPUs before ktest_pin: process 1 runs the late tests bound to CPU 0. */
static struct cpumask pin_saved;

unsigned int ktest_pin(void)
{
	cpumask_copy(&pin_saved, &current->cpus_allowed);
	unsigned int cpu = raw_smp_processor_id();
	/* Cannot fail: the running CPU is active. */
	(void)set_cpus_allowed_ptr(current, cpumask_of(cpu));
	return cpu;
}

void ktest_unpin(void)
{
	int err = set_cpus_allowed_ptr(current, &pin_saved);
	if (err)
		pr_err("ktest: the test's CPUs could not be given back: %d\n", err);
}

bool ktest_hold_cpu(unsigned int cpu)
{
	if (cpu == raw_smp_processor_id() || !cpu_online(cpu))
		return false;
	hold_release = false;
	hold_gave_up = false;
	if (smp_call_function_single((int)cpu, hold_here, nullptr, 0))
		return false;
	const ktime_t give_up = ktime_get() + 10 * (ktime_t)NSEC_PER_SEC;
	while (!__atomic_load_n(&hold_arrived, __ATOMIC_ACQUIRE) && ktime_get() < give_up)
		cpu_relax();
	return __atomic_load_n(&hold_arrived, __ATOMIC_ACQUIRE);
}

bool ktest_release_cpu(void)
{
	const ktime_t released_at = ktime_get();
	__atomic_store_n(&hold_release, true, __ATOMIC_RELEASE);
	/* The next hold must not see this one's arrival. */
	const ktime_t give_up = released_at + 10 * (ktime_t)NSEC_PER_SEC;
	while (__atomic_load_n(&hold_arrived, __ATOMIC_ACQUIRE) && ktime_get() < give_up)
		cpu_relax();
	if (__atomic_load_n(&hold_gave_up, __ATOMIC_ACQUIRE)) {
		pr_err("ktest: the held CPU gave up; released %lld ms after it arrived\n",
		       (long long)div_u64((u64)(released_at - hold_arrived_at), NSEC_PER_MSEC));
		return false;
	}
	return true;
}

bool ktest_deadline_passed(unsigned int *polls, s64 deadline)
{
	if (++*polls % 4096 != 0)
		return false;
	return ktime_get() >= deadline;
}

void ktest_ipi_count_start(void)
{
	for (auto &row : ipis_sent)
		for (unsigned int &n : row)
			__atomic_store_n(&n, 0u, __ATOMIC_RELAXED);
	counted_ops = mp_ops;
	counting_ops = *mp_ops;
	counting_ops.send_ipi_single = counting_send_single;
	counting_ops.send_ipi_mask = counting_send_mask;
	__atomic_store_n(&mp_ops, &counting_ops, __ATOMIC_RELEASE);
}

void ktest_ipi_count_stop(void)
{
	__atomic_store_n(&mp_ops, counted_ops, __ATOMIC_RELEASE);
}

unsigned int ktest_ipis_sent(unsigned int cpu, unsigned int action)
{
	unsigned int bit = (unsigned int)__builtin_ctz(action);
	if (cpu >= NR_CPUS || bit >= counted_actions)
		return 0;
	return __atomic_load_n(&ipis_sent[cpu][bit], __ATOMIC_RELAXED);
}

} // extern "C"
