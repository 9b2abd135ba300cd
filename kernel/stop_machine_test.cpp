/*
 * The CPU stoppers, stop-machine and CPU hotplug of the second CPU, on the
 * real stopper threads and both CPUs.  Waits are bounded in jiffies and
 * generous: only an outcome is checked, never a duration.
 */
#include <vexor/stop_machine.h>

#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/fork.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/mm.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/sched.h>
#include <vexor/sched_policy.h>
#include <vexor/smp.h>
#include <vexor/smpboot.h>
#include <vexor/softirq.h>
#include <vexor/string.h>
#include <vexor/timer.h>

namespace {

constexpr unsigned long wait_limit = 5 * HZ;

/* Sleeps a tick at a time until cond holds or the limit passes. */
template <typename Cond> bool wait_until(Cond cond)
{
	unsigned long end = jiffies + wait_limit;
	while (!cond()) {
		if (time_after(jiffies, end))
			return false;
		msleep(1);
	}
	return true;
}

struct task_struct *find_task(const char *comm)
{
	struct task_struct *found = nullptr;
	read_lock(&tasklist_lock);
	for (struct task_struct *g = list_next_entry(&init_task, tasks); g != &init_task && !found;
	     g = list_next_entry(g, tasks)) {
		struct task_struct *p = g;
		do {
			if (!strcmp(p->comm, comm)) {
				found = p;
				break;
			}
			p = list_next_entry(p, thread_group);
		} while (p != g);
	}
	read_unlock(&tasklist_lock);
	return found;
}

/* ---- what a stopped function observes ---- */

struct observation {
	volatile int calls;
	volatile unsigned int cpu;
	volatile bool irqs_off;
	volatile bool ipi_seen_inside;
	volatile const char *comm;
	int ret;
};

volatile bool ipi_ran;
call_single_data probe_csd;

void mark_ipi(void *)
{
	ipi_ran = true;
}

int observe(void *arg)
{
	auto *o = static_cast<observation *>(arg);
	o->calls = o->calls + 1;
	o->cpu = smp_processor_id();
	o->irqs_off = irqs_disabled();
	o->comm = current->comm;
	return o->ret;
}

/*
 * Runs on CPU 0 while CPU 1 spins in the stopper: a cross-CPU call sent to
 * CPU 1 now must not be taken until the stop is over.
 */
int observe_and_probe_cpu1(void *arg)
{
	auto *o = static_cast<observation *>(arg);
	(void)observe(arg);
	ipi_ran = false;
	probe_csd.func = mark_ipi;
	probe_csd.info = nullptr;
	probe_csd.flags = 0;
	int err = smp_call_function_single_async(1, &probe_csd);
	if (err)
		return err; /* not the result the test waits for */
	for (int i = 0; i < 20; i++)
		udelay(1000);
	o->ipi_seen_inside = ipi_ran;
	return o->ret;
}

bool both_cpus_online()
{
	return cpu_online(0) && cpu_online(1);
}

} // namespace

KTEST(stop_machine, holds_the_other_cpu_still_with_interrupts_off, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, both_cpus_online());
	KT_ASSERT(t, stop_machine_initialized);

	observation o = {};
	o.ret = 42;
	KT_EXPECT_EQ(t, stop_machine(observe_and_probe_cpu1, &o, nullptr), 42);
	KT_EXPECT_EQ(t, o.calls, 1);
	KT_EXPECT_EQ(t, o.cpu, 0u);
	KT_EXPECT(t, o.irqs_off);
	KT_EXPECT_STREQ(t, (const char *)o.comm, "migration/0");
	KT_EXPECT(t, !o.ipi_seen_inside);
	/* Once released, CPU 1 takes the call it was sent. */
	KT_EXPECT(t, wait_until([] { return ipi_ran; }));

	/* An active set of CPU 1 runs the function there, once. */
	observation o1 = {};
	KT_EXPECT_EQ(t, stop_machine(observe, &o1, cpumask_of(1)), 0);
	KT_EXPECT_EQ(t, o1.calls, 1);
	KT_EXPECT_EQ(t, o1.cpu, 1u);
	KT_EXPECT(t, o1.irqs_off);
}

KTEST(stop_machine, one_cpu_two_cpus_and_masks, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, both_cpus_online());

	observation o = {};
	o.ret = 7;
	KT_EXPECT_EQ(t, stop_one_cpu(1, observe, &o), 7);
	KT_EXPECT_EQ(t, o.calls, 1);
	KT_EXPECT_EQ(t, o.cpu, 1u);
	KT_EXPECT_STREQ(t, (const char *)o.comm, "migration/1");
	KT_EXPECT(t, !o.irqs_off);

	/* Only cpu1 of the pair calls the function, with interrupts off on both. */
	observation two = {};
	two.ret = -5;
	KT_EXPECT_EQ(t, stop_two_cpus(1, 0, observe, &two), -5);
	KT_EXPECT_EQ(t, two.calls, 1);
	KT_EXPECT_EQ(t, two.cpu, 1u);
	KT_EXPECT(t, two.irqs_off);
	observation same = {};
	KT_EXPECT_EQ(t, stop_two_cpus(0, 0, observe, &same), 0);
	KT_EXPECT_EQ(t, same.calls, 1);

	/* stop_cpus: every masked CPU runs it; a non-zero result wins over 0. */
	struct per_cpu_ret {
		static int fn(void *arg)
		{
			auto *calls = static_cast<volatile int *>(arg);
			calls[smp_processor_id()] = calls[smp_processor_id()] + 1;
			return smp_processor_id() == 1 ? -5 : 0;
		}
	};
	volatile int calls[2] = { 0, 0 };
	KT_EXPECT_EQ(t, stop_cpus(cpu_online_mask, per_cpu_ret::fn, (void *)calls), -5);
	KT_EXPECT_EQ(t, calls[0], 1);
	KT_EXPECT_EQ(t, calls[1], 1);

	/* The nowait form loses the result without harm. */
	static cpu_stop_work work;
	static observation nw;
	nw = {};
	nw.ret = -1;
	stop_one_cpu_nowait(1, observe, &nw, &work);
	KT_EXPECT(t, wait_until([] { return nw.calls == 1; }));
	KT_EXPECT_EQ(t, nw.cpu, 1u);
}

namespace {

volatile bool spin_release;
volatile bool spinning;

int spin_until_released(void *)
{
	spinning = true;
	while (!spin_release)
		cpu_relax();
	return 0;
}

int run_stop_cpus_on_cpu1(void *)
{
	return stop_cpus(cpumask_of(1), spin_until_released, nullptr);
}

} // namespace

KTEST(stop_machine, try_stop_cpus_refuses_while_another_stop_runs, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, both_cpus_online());
	spin_release = false;
	spinning = false;
	struct task_struct *k = kthread_create(run_stop_cpus_on_cpu1, nullptr, "kt-stopper");
	KT_ASSERT(t, !IS_ERR(k));
	kthread_bind(k, 0);
	get_task_struct(k);
	wake_up_process(k);
	KT_EXPECT(t, wait_until([] { return spinning; }));
	observation o = {};
	KT_EXPECT_EQ(t, try_stop_cpus(cpumask_of(0), observe, &o), -EAGAIN);
	KT_EXPECT_EQ(t, o.calls, 0);
	spin_release = true;
	KT_EXPECT(t, wait_until([k] { return k->exit_state != 0 || k->state == TASK_DEAD; }));
	put_task_struct(k);
	KT_EXPECT_EQ(t, try_stop_cpus(cpumask_of(0), observe, &o), 0);
	KT_EXPECT_EQ(t, o.calls, 1);
}

namespace {

volatile bool rt_spinning;
volatile bool rt_stop;
volatile bool rt_done;

/* Spins at the highest real-time priority, offering a scheduling point each pass. */
int rt_spinner(void *)
{
	rt_spinning = true;
	unsigned long end = jiffies + wait_limit;
	while (!rt_stop && time_before(jiffies, end))
		_cond_resched();
	rt_done = true;
	return 0;
}

int see_rt_spinner(void *arg)
{
	auto *saw = static_cast<volatile bool *>(arg);
	*saw = rt_spinning && !rt_done;
	rt_stop = true;
	return 0;
}

} // namespace

KTEST(stop_machine, stop_class_preempts_a_realtime_task, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, both_cpus_online());
	rt_spinning = false;
	rt_stop = false;
	rt_done = false;
	struct task_struct *k = ktest_kthread_create_on(rt_spinner, nullptr, 1, SCHED_FIFO, MAX_RT_PRIO - 1, "kt-rt99");
	KT_ASSERT(t, !IS_ERR(k));
	wake_up_process(k);
	KT_ASSERT(t, wait_until([] { return rt_spinning; }));

	/* An equal real-time priority would wait for the spinner to finish. */
	volatile bool saw_spinner = false;
	KT_EXPECT_EQ(t, stop_one_cpu(1, see_rt_spinner, (void *)&saw_spinner), 0);
	KT_EXPECT(t, saw_spinner);
	rt_stop = true;
	KT_EXPECT(t, wait_until([] { return rt_done; }));
}

namespace {

/* A registered per-CPU thread that counts its hooks per CPU. */
struct hp_counts {
	volatile int setup, park, unpark, cleanup, work;
	volatile bool pending;
	volatile unsigned int ran_on;
};
hp_counts hp[NR_CPUS];
task_struct *hp_tasks[NR_CPUS];

int hp_should_run(unsigned int cpu) { return hp[cpu].pending; }
void hp_fn(unsigned int cpu)
{
	hp[cpu].pending = false;
	hp[cpu].ran_on = smp_processor_id();
	hp[cpu].work = hp[cpu].work + 1;
}
void hp_setup(unsigned int cpu) { hp[cpu].setup = hp[cpu].setup + 1; }
void hp_park(unsigned int cpu) { hp[cpu].park = hp[cpu].park + 1; }
void hp_unpark(unsigned int cpu) { hp[cpu].unpark = hp[cpu].unpark + 1; }
void hp_cleanup(unsigned int cpu, bool online) { hp[cpu].cleanup = hp[cpu].cleanup + 1; }

constinit smp_hotplug_thread hp_threads = {
	.store = hp_tasks,
	.list = {},
	.thread_should_run = hp_should_run,
	.thread_fn = hp_fn,
	.setup = hp_setup,
	.cleanup = hp_cleanup,
	.park = hp_park,
	.unpark = hp_unpark,
	.thread_comm = "kt_hp/%u",
};

bool hp_runs_on(unsigned int cpu)
{
	unsigned int before = (unsigned int)hp[cpu].work;
	hp[cpu].ran_on = 99;
	hp[cpu].pending = true;
	wake_up_process(hp_tasks[cpu]);
	return wait_until([cpu, before] { return (unsigned int)hp[cpu].work == before + 1; }) &&
	       hp[cpu].ran_on == cpu;
}

volatile unsigned int timer_cpu;
volatile bool timer_fired;

void note_timer(unsigned long)
{
	timer_cpu = smp_processor_id();
	timer_fired = true;
}

volatile unsigned int tasklet_cpu;
volatile bool tasklet_ran;

void note_tasklet(unsigned long)
{
	tasklet_cpu = smp_processor_id();
	tasklet_ran = true;
}

tasklet probe_tasklet;

/* Scheduled from the stopper, outside interrupts: ksoftirqd of that CPU is woken for it. */
int schedule_probe_tasklet(void *)
{
	tasklet_schedule(&probe_tasklet);
	return 0;
}

bool parked(const char *comm)
{
	struct task_struct *p = find_task(comm);
	return p && p->state == TASK_PARKED;
}

} // namespace

/*
 * The hotplug tests take CPU 1 down and bring it back; they run in a boot
 * of their own (named in tests/CMakeLists.txt), so that the rest of the
 * suite runs on CPUs that never went down.
 */
KTEST_MANUAL(hotplug, cpu1_down_and_up_parks_and_unparks_its_threads, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, both_cpus_online());
	memset((void *)hp, 0, sizeof(hp));
	KT_ASSERT(t, smpboot_register_percpu_thread(&hp_threads) == 0);
	KT_EXPECT(t, hp_tasks[0] && hp_tasks[1]);
	KT_EXPECT(t, hp_runs_on(0));
	KT_EXPECT(t, hp_runs_on(1));
	KT_EXPECT_EQ(t, hp[1].setup, 1);

	/* A timer left on CPU 1 moves with its CPU's death and still fires. */
	static timer_list left;
	timer_fired = false;
	setup_timer(&left, note_timer, 0);
	left.expires = jiffies + HZ;
	add_timer_on(&left, 1);

	KT_EXPECT_EQ(t, cpu_down(1), 0);
	bool fired_before_down = timer_fired;
	KT_EXPECT(t, !cpu_online(1));
	KT_EXPECT_EQ(t, hp[1].park, 1);
	KT_EXPECT(t, parked("kt_hp/1"));
	KT_EXPECT(t, parked("ksoftirqd/1"));
	KT_EXPECT(t, parked("migration/1"));
	KT_EXPECT(t, !parked("migration/0"));

	/* A parked stopper refuses work; the down/up errors. */
	observation o = {};
	KT_EXPECT_EQ(t, stop_one_cpu(1, observe, &o), -ENOENT);
	KT_EXPECT_EQ(t, o.calls, 0);
	KT_EXPECT_EQ(t, stop_two_cpus(0, 1, observe, &o), -ENOENT);
	/* The last online CPU is refused before an offline one is looked at. */
	KT_EXPECT_EQ(t, cpu_down(1), -EBUSY);
	KT_EXPECT_EQ(t, cpu_down(0), -EBUSY);
	KT_EXPECT(t, wait_until([] { return timer_fired; }));
	if (!fired_before_down)
		KT_EXPECT_EQ(t, timer_cpu, 0u);

	KT_EXPECT_EQ(t, cpu_up(1), 0);
	KT_EXPECT(t, cpu_online(1));
	KT_EXPECT_EQ(t, cpu_up(1), -EINVAL);
	KT_EXPECT(t, wait_until([] { return hp[1].unpark == 1; }));
	KT_EXPECT_EQ(t, hp[1].setup, 1);
	KT_EXPECT(t, !parked("ksoftirqd/1"));
	KT_EXPECT(t, !parked("migration/1"));

	/* Back at work: the stopper, the per-CPU thread, a timer and a tasklet on CPU 1. */
	KT_EXPECT_EQ(t, stop_one_cpu(1, observe, &o), 0);
	KT_EXPECT_EQ(t, o.cpu, 1u);
	KT_EXPECT(t, hp_runs_on(1));
	timer_fired = false;
	static timer_list back;
	setup_timer(&back, note_timer, 0);
	back.expires = jiffies + 2;
	add_timer_on(&back, 1);
	KT_EXPECT(t, wait_until([] { return timer_fired; }));
	KT_EXPECT_EQ(t, timer_cpu, 1u);
	tasklet_ran = false;
	tasklet_init(&probe_tasklet, note_tasklet, 0);
	KT_EXPECT_EQ(t, stop_one_cpu(1, schedule_probe_tasklet, nullptr), 0);
	KT_EXPECT(t, wait_until([] { return tasklet_ran; }));
	KT_EXPECT_EQ(t, tasklet_cpu, 1u);
	KT_EXPECT(t, stop_machine_initialized);
	observation all = {};
	KT_EXPECT_EQ(t, stop_machine(observe, &all, nullptr), 0);
	KT_EXPECT_EQ(t, all.calls, 1);

	/* Unregistration stops every thread, through its cleanup hook. */
	smpboot_unregister_percpu_thread(&hp_threads);
	KT_EXPECT_EQ(t, hp[0].cleanup, 1);
	KT_EXPECT_EQ(t, hp[1].cleanup, 1);
	KT_EXPECT(t, !hp_tasks[0] && !hp_tasks[1]);
	KT_EXPECT(t, wait_until([] { return !find_task("kt_hp/0") && !find_task("kt_hp/1"); }));
}

KTEST_MANUAL(hotplug, registration_while_cpu1_is_down_creates_its_thread_at_up, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, both_cpus_online());
	memset((void *)hp, 0, sizeof(hp));
	KT_ASSERT(t, cpu_down(1) == 0);
	KT_ASSERT(t, smpboot_register_percpu_thread(&hp_threads) == 0);
	KT_EXPECT(t, hp_tasks[0] != nullptr);
	KT_EXPECT(t, hp_tasks[1] == nullptr);
	KT_EXPECT_EQ(t, cpu_up(1), 0);
	KT_EXPECT(t, hp_tasks[1] != nullptr);
	KT_EXPECT(t, hp_tasks[1] && hp_runs_on(1));
	KT_EXPECT_EQ(t, hp[1].setup, 1);
	KT_EXPECT_EQ(t, hp[1].park, 0);
	smpboot_unregister_percpu_thread(&hp_threads);
	KT_EXPECT_EQ(t, hp[1].cleanup, 1);
}

namespace {

/* What each of three notifiers saw of CPU 1's events. */
/* The chain is called from the task doing the hotplug: no other writer. */
struct seen_events {
	int down_prepare, down_failed, dead;
};
seen_events seen[3];

int note_event(int which, unsigned long action, void *hcpu)
{
	if ((unsigned long)hcpu != 1)
		return NOTIFY_DONE;
	switch (action & ~CPU_TASKS_FROZEN) {
	case CPU_DOWN_PREPARE:
		seen[which].down_prepare++;
		/* The middle one refuses. */
		return which == 1 ? notifier_from_errno(-EBUSY) : NOTIFY_OK;
	case CPU_DOWN_FAILED:
		seen[which].down_failed++;
		return NOTIFY_OK;
	case CPU_DEAD:
		seen[which].dead++;
		return NOTIFY_OK;
	default:
		return NOTIFY_DONE;
	}
}

int note_high(struct notifier *, unsigned long action, void *hcpu) { return note_event(0, action, hcpu); }
int note_middle(struct notifier *, unsigned long action, void *hcpu) { return note_event(1, action, hcpu); }
int note_low(struct notifier *, unsigned long action, void *hcpu) { return note_event(2, action, hcpu); }

constinit struct notifier high_nb = { .callback = note_high, .next = nullptr, .priority = 1000 };
constinit struct notifier middle_nb = { .callback = note_middle, .next = nullptr, .priority = 999 };
constinit struct notifier low_nb = { .callback = note_low, .next = nullptr, .priority = -1000 };

volatile bool churn_stop;
unsigned long churn_rounds;   /* __atomic */

/* Runs wherever it may while CPU 1 comes and goes. */
int churn(void *)
{
	while (!__atomic_load_n(&churn_stop, __ATOMIC_ACQUIRE)) {
		__atomic_fetch_add(&churn_rounds, 1ul, __ATOMIC_RELAXED);
		cond_resched();
	}
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * A notifier that refuses down prepare: the CPU stays online, and only the
 * notifiers before it (higher priority), which had accepted, hear that the
 * down failed; the ones after it heard nothing.
 */
KTEST_MANUAL(hotplug, refused_down_prepare_rolls_back_only_earlier_notifiers, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, both_cpus_online());
	memset((void *)seen, 0, sizeof(seen));
	KT_ASSERT(t, register_cpu_notifier(&high_nb) == 0);
	KT_ASSERT(t, register_cpu_notifier(&middle_nb) == 0);
	KT_ASSERT(t, register_cpu_notifier(&low_nb) == 0);

	KT_EXPECT_EQ(t, cpu_down(1), -EBUSY);
	KT_EXPECT(t, cpu_online(1));
	KT_EXPECT_EQ(t, seen[0].down_prepare, 1);
	KT_EXPECT_EQ(t, seen[0].down_failed, 1);
	KT_EXPECT_EQ(t, seen[1].down_prepare, 1);
	KT_EXPECT_EQ(t, seen[1].down_failed, 0);
	KT_EXPECT_EQ(t, seen[2].down_prepare, 0);
	KT_EXPECT_EQ(t, seen[2].down_failed, 0);
	KT_EXPECT(t, ktest_log_contains("_cpu_down: attempt to take down CPU 1 failed"));
	/* Still fully at work: its stopper runs. */
	observation o = {};
	KT_EXPECT_EQ(t, stop_one_cpu(1, observe, &o), 0);
	KT_EXPECT_EQ(t, o.cpu, 1u);

	/* Without the refusal the same chain lets it go, and everyone hears of the death. */
	unregister_cpu_notifier(&middle_nb);
	KT_EXPECT_EQ(t, cpu_down(1), 0);
	KT_EXPECT_EQ(t, seen[0].dead, 1);
	KT_EXPECT_EQ(t, seen[2].dead, 1);
	KT_EXPECT_EQ(t, seen[2].down_prepare, 1);
	KT_EXPECT_EQ(t, cpu_up(1), 0);
	unregister_cpu_notifier(&high_nb);
	unregister_cpu_notifier(&low_nb);
	KT_EXPECT(t, cpu_online(1));
}

/*
 * CPU 1 goes down and comes back several times while a test thread keeps
 * running: its per-CPU threads are parked while it is down and unparked
 * each time it is back, and the thread goes on throughout.
 */
KTEST_MANUAL(hotplug, cpu1_down_and_up_in_a_loop_while_a_thread_runs, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, both_cpus_online());
	churn_stop = false;
	__atomic_store_n(&churn_rounds, 0ul, __ATOMIC_RELAXED);
	struct task_struct *k = kthread_run(churn, nullptr, "kt-churn");
	KT_ASSERT(t, !IS_ERR(k));
	for (int round = 0; round < 5 && !t->failures; round++) {
		const unsigned long before = __atomic_load_n(&churn_rounds, __ATOMIC_RELAXED);
		KT_EXPECT_EQ(t, cpu_down(1), 0);
		KT_EXPECT(t, !cpu_online(1));
		KT_EXPECT(t, parked("ksoftirqd/1") && parked("migration/1"));
		KT_EXPECT(t, task_cpu(k) == 0);
		KT_EXPECT_EQ(t, cpu_up(1), 0);
		KT_EXPECT(t, cpu_online(1));
		KT_EXPECT(t, wait_until([] { return !parked("ksoftirqd/1") && !parked("migration/1"); }));
		KT_EXPECT(t, wait_until([before] { return __atomic_load_n(&churn_rounds, __ATOMIC_RELAXED) != before; }));
	}
	observation o = {};
	KT_EXPECT_EQ(t, stop_one_cpu(1, observe, &o), 0);
	KT_EXPECT_EQ(t, o.cpu, 1u);
	__atomic_store_n(&churn_stop, true, __ATOMIC_RELEASE);
	(void)kthread_stop(k);
	/* An idle task made afresh while the dying CPU still ran on it would carry a stale preemption count. */
	KT_EXPECT(t, !ktest_log_contains("BUG: scheduling while atomic"));
}

namespace {

struct mm_struct *lent_space;
bool space_borrowed;

/* Borrows the space and lets go of it: the next kernel task on CPU 1 (its idle task at last) keeps it lazily. */
int borrow_space(void *)
{
	use_mm(lent_space);
	unuse_mm(lent_space);
	__atomic_store_n(&space_borrowed, true, __ATOMIC_RELEASE);
	ktest_wait_for_stop();
	return 0;
}

} // namespace

/*
 * A CPU whose idle task still borrows the space of the last task that ran
 * there goes down: the space leaves the dead CPU's mask and gets its
 * reference back.  This once stopped the kernel as soon as a user program
 * had run on CPU 1.
 */
KTEST_MANUAL(hotplug, cpu1_down_with_a_borrowed_space_gives_it_back, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, both_cpus_online());
	lent_space = mm_alloc();
	KT_ASSERT(t, lent_space);
	space_borrowed = false;
	struct task_struct *k = ktest_kthread_on(borrow_space, nullptr, 1, "kt-borrow");
	KT_ASSERT(t, !IS_ERR(k));
	KT_EXPECT(t, wait_until([] { return __atomic_load_n(&space_borrowed, __ATOMIC_ACQUIRE); }));
	(void)kthread_stop(k);
	/* Some task on CPU 1 holds the space lazily now. */
	KT_EXPECT(t, wait_until([] { return atomic_read(&lent_space->mm_count) == 2; }));
	KT_EXPECT_EQ(t, cpu_down(1), 0);
	KT_EXPECT_EQ(t, atomic_read(&lent_space->mm_count), 1);
	KT_EXPECT(t, !cpumask_test_cpu(1, mm_cpumask(lent_space)));
	KT_EXPECT(t, !cpumask_test_cpu(1, mm_cpumask(&init_mm)));
	KT_EXPECT_EQ(t, cpu_up(1), 0);
	KT_EXPECT(t, cpu_online(1));
	mmput(lent_space);
}
