/*
 * The emulator board's watch for software interrupts QEMU lost: a call is
 * queued to a CPU and that CPU then clears its own software-interrupt bit
 * with interrupts off, which leaves the state a lost mttc0 leaves (action
 * word set, call queue non-empty, bit clear).  The call must still arrive,
 * whether the CPU spins (only its timer interrupt sees it) or sleeps in
 * idle, and the board warns once however many it finds.
 */
#include <vexor/completion.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/kthread.h>
#include <vexor/ktest.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/string.h>
#include <vexor/jiffies.h>
#include <vexor/timekeeping.h>
#include <vexor/clockchips.h>
#include <vexor/timer.h>
#include <vexor/math64.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/time.h>
#include <asm/vmips.h>

namespace {

constexpr s64 give_up_ns = 10 * (s64)NSEC_PER_SEC;
constexpr const char *warning = "emu: lost IPI to CPU";

struct planted {
	unsigned int target;
	bool sleeps;             /* the target sleeps until the call wakes it instead of spinning */
	bool ready, sent, arrived;
	/* What the two sides saw before giving up (later, stopping them sends IPIs that carry the call). */
	bool target_saw_sent, target_saw_arrival, sender_saw_arrival;
	call_single_data csd;
	struct completion arrival, target_done, sender_done;
};

/* The clock read rarely: with interrupts off, a loop of clock reads starved the other CPU. */
bool wait_set(bool *flag)
{
	const ktime_t give_up = ktime_get() + give_up_ns;
	for (unsigned int polls = 0; !__atomic_load_n(flag, __ATOMIC_ACQUIRE);) {
		if (ktest_deadline_passed(&polls, give_up))
			break;
		cpu_relax();
	}
	return __atomic_load_n(flag, __ATOMIC_ACQUIRE);
}

void arrive(void *info)
{
	auto *p = static_cast<planted *>(info);
	__atomic_store_n(&p->arrived, true, __ATOMIC_RELEASE);
	complete(&p->arrival);
}

int target_side(void *data)
{
	auto *p = static_cast<planted *>(data);
	local_irq_disable();
	__atomic_store_n(&p->ready, true, __ATOMIC_RELEASE);
	p->target_saw_sent = wait_set(&p->sent);
	/* What a lost mttc0 leaves: the call queued, its action word set, the bit clear. */
	write_c0_cause(read_c0_cause() & ~((1u << 8) << p->target));
	ehb();
	local_irq_enable();
	/*
	 * Spinning, only the timer interrupt looks; asleep, the CPU goes idle
	 * with its tick stopped and the call as the only thing to wake it for.
	 */
	if (p->sleeps)
		(void)wait_for_completion_timeout(&p->arrival, (unsigned long)(give_up_ns / (s64)NSEC_PER_SEC) * HZ);
	p->target_saw_arrival = p->sleeps ? __atomic_load_n(&p->arrived, __ATOMIC_ACQUIRE) : wait_set(&p->arrived);
	complete(&p->target_done);
	ktest_wait_for_stop();
	return 0;
}

/* On the other CPU: queues the call once the target has interrupts off, then waits for it as a caller would. */
int sender_side(void *data)
{
	auto *p = static_cast<planted *>(data);
	if (wait_set(&p->ready) && !smp_call_function_single_async((int)p->target, &p->csd))
		__atomic_store_n(&p->sent, true, __ATOMIC_RELEASE);
	p->sender_saw_arrival = wait_set(&p->arrived);
	complete(&p->sender_done);
	ktest_wait_for_stop();
	return 0;
}

/* One planted loss; false if the threads could not be made. */
bool plant(struct ktest *t, planted *p)
{
	p->ready = p->sent = p->arrived = false;
	p->target_saw_sent = p->target_saw_arrival = p->sender_saw_arrival = false;
	memset(&p->csd, 0, sizeof(p->csd));
	p->csd.func = arrive;
	p->csd.info = p;
	init_completion(&p->arrival);
	init_completion(&p->target_done);
	init_completion(&p->sender_done);
	/* Both made before either runs: the target's window with interrupts off must not hold up a fork. */
	struct task_struct *target = ktest_kthread_create_on(target_side, p, p->target, SCHED_NORMAL, 0, "kt-ipi-target");
	struct task_struct *sender =
		ktest_kthread_create_on(sender_side, p, 1 - p->target, SCHED_NORMAL, 0, "kt-ipi-sender");
	KT_EXPECT(t, !IS_ERR(target) && !IS_ERR(sender));
	if (IS_ERR(target) || IS_ERR(sender)) {
		if (!IS_ERR(target))
			(void)kthread_stop(target);
		if (!IS_ERR(sender))
			(void)kthread_stop(sender);
		return false;
	}
	wake_up_process(sender);
	wake_up_process(target);
	wait_for_completion(&p->target_done);
	wait_for_completion(&p->sender_done);
	KT_EXPECT_EQ(t, kthread_stop(target), 0);
	KT_EXPECT_EQ(t, kthread_stop(sender), 0);
	return true;
}

planted the_case;

unsigned int log_count(const char *text)
{
	const char *log = log_buf_addr_get();
	u32 len = log_buf_len_get();
	u32 n = strlen(text), count = 0;
	for (u32 i = 0; log && i + n <= len; i++)
		if (!memcmp(log + i, text, n))
			count++;
	return count;
}

} // namespace

KTEST(emu, lost_ipi_is_raised_again_and_the_call_arrives, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, cpu_online(0) && cpu_online(1));
	const bool warned_before = emu_lost_ipis() != 0;
	static const struct {
		unsigned int target;
		bool sleeps;
	} cases[] = { { 1, false }, { 1, true }, { 0, false }, { 0, true } };

	planted &p = the_case;
	for (const auto &c : cases) {
		p.target = c.target;
		p.sleeps = c.sleeps;
		/*
		 * Another IPI to the target before its watch looks would carry the
		 * call too (no loss found): plant again, a few times at most.
		 */
		bool found = false;
		for (int attempt = 0; attempt < 3 && !found; attempt++) {
			unsigned int before = emu_lost_ipis();
			if (!plant(t, &p))
				return;
			KT_EXPECT(t, p.target_saw_sent);
			KT_EXPECT(t, p.target_saw_arrival && p.sender_saw_arrival);
			if (!p.target_saw_sent || !p.target_saw_arrival || !p.sender_saw_arrival) {
				ktest_printf("lost IPI to CPU%u (%s) never arrived\n", c.target,
					     c.sleeps ? "sleeping" : "spinning");
				return;
			}
			found = emu_lost_ipis() != before;
		}
		KT_EXPECT(t, found);
	}

	/* Once, whichever CPU and however many; the first one names its CPU. */
	if (!warned_before) {
		KT_EXPECT_EQ(t, log_count(warning), 1u);
		KT_EXPECT(t, ktest_log_contains("emu: lost IPI to CPU1 re-raised"));
	} else {
		KT_EXPECT(t, log_count(warning) <= 1u);
	}
}

/*
 * The board's watch for timer events QEMU lost: CPU 1's next programming
 * of its timer is made to leave Compare just behind Count, as a lost
 * event leaves it (QEMU's timer a Count wrap away), while the board
 * believes the near deadline.  A timer on CPU 1 must still run, whether
 * CPU 1 spins (the lost event is its tick) or sleeps tickless in idle,
 * found by CPU 0's ticks; without the watch it runs only after the wrap,
 * about 25 s, and nothing is counted.
 */
namespace {

struct lost_timer {
	bool spins;              /* CPU 1 runs a spinning task instead of idling */
	bool fired, stop_spinning;
	bool lose_next, lost;    /* the next programming is to be lost; it was */
	int (*set_next_event)(unsigned long delta, struct clock_event_device *dev);
	timer_list timer;
};
constinit lost_timer the_lost_timer = {};

int losing_next_event(unsigned long delta, struct clock_event_device *dev)
{
	lost_timer &p = the_lost_timer;
	int r = p.set_next_event(delta, dev);
	if (r == 0 && p.lose_next) {
		p.lose_next = false;
		write_c0_compare(read_c0_count() - 1);
		ehb();
		__atomic_store_n(&p.lost, true, __ATOMIC_RELEASE);
	}
	return r;
}

void lost_timer_fired(unsigned long)
{
	__atomic_store_n(&the_lost_timer.fired, true, __ATOMIC_RELEASE);
}

/* On CPU 1, interrupts off: the device's programming is its own. */
void plant_lost_timer(void *)
{
	lost_timer &p = the_lost_timer;
	struct clock_event_device *dev = &mips_clockevent_device[1];
	p.set_next_event = dev->set_next_event;
	p.lose_next = true;
	dev->set_next_event = losing_next_event;
}

void unplant_lost_timer(void *)
{
	lost_timer &p = the_lost_timer;
	p.lose_next = false;
	mips_clockevent_device[1].set_next_event = p.set_next_event;
}

int lost_timer_spinner(void *)
{
	while (!__atomic_load_n(&the_lost_timer.stop_spinning, __ATOMIC_ACQUIRE))
		cpu_relax();
	ktest_wait_for_stop();
	return 0;
}

} // namespace

KTEST(emu, lost_timer_event_is_raised_again_and_the_timer_runs, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, cpu_online(0) && cpu_online(1));
	const bool warned_before = emu_lost_timer_events() != 0;
	lost_timer &p = the_lost_timer;

	static const bool spin_cases[] = { true, false };
	for (bool spins : spin_cases) {
		p.spins = spins;
		task_struct *spinner = nullptr;
		if (spins) {
			p.stop_spinning = false;
			spinner = ktest_kthread_on(lost_timer_spinner, nullptr, 1, "kt-lost-timer");
			KT_ASSERT(t, !IS_ERR(spinner));
		}
		/* Should CPU 1 program nothing before the timer runs, nothing was lost: plant again. */
		bool found = false;
		for (int attempt = 0; attempt < 3 && !found; attempt++) {
			unsigned int before = emu_lost_timer_events();
			p.fired = false;
			p.lost = false;
			setup_timer(&p.timer, lost_timer_fired, 0);
			p.timer.expires = jiffies + 20;
			add_timer_on(&p.timer, 1);
			KT_ASSERT(t, smp_call_function_single(1, plant_lost_timer, nullptr, 1) == 0);
			/* CPU 0 keeps its tick, which is what finds CPU 1's loss: no idle here, no clock reads. */
			while (!__atomic_load_n(&p.fired, __ATOMIC_ACQUIRE))
				cpu_relax();
			KT_ASSERT(t, smp_call_function_single(1, unplant_lost_timer, nullptr, 1) == 0);
			(void)del_timer_sync(&p.timer);
			found = __atomic_load_n(&p.lost, __ATOMIC_ACQUIRE);
			if (found)
				KT_EXPECT(t, emu_lost_timer_events() != before);
		}
		KT_EXPECT(t, found);
		if (spinner) {
			__atomic_store_n(&p.stop_spinning, true, __ATOMIC_RELEASE);
			(void)kthread_stop(spinner);
		}
	}

	if (!warned_before) {
		KT_EXPECT_EQ(t, log_count("emu: lost timer event on CPU"), 1u);
		KT_EXPECT(t, ktest_log_contains("emu: lost timer event on CPU1 re-raised"));
	}
}

/*
 * The same loss while CPU 0 idles: no tick of CPU 0 finds it, only the
 * early look CPU 0 takes before its wait (or whatever else wakes CPU 0).
 * CPU 0 sleeps on the timer's completion, its own wait 30 s long, past
 * the 25 s wrap that alone would end the loss otherwise.
 */
namespace {

DECLARE_COMPLETION(idle_lost_timer_done);

void idle_lost_timer_fired(unsigned long)
{
	__atomic_store_n(&the_lost_timer.fired, true, __ATOMIC_RELEASE);
	complete(&idle_lost_timer_done);
}

} // namespace

KTEST(emu, lost_timer_event_is_found_while_the_other_cpu_idles, KTEST_STAGE_LATE)
{
	KT_ASSERT(t, cpu_online(0) && cpu_online(1));
	lost_timer &p = the_lost_timer;
	p.spins = true;
	p.stop_spinning = false;
	task_struct *spinner = ktest_kthread_on(lost_timer_spinner, nullptr, 1, "kt-lost-timer");
	KT_ASSERT(t, !IS_ERR(spinner));
	bool found = false;
	for (int attempt = 0; attempt < 3 && !found; attempt++) {
		unsigned int before = emu_lost_timer_events();
		p.fired = false;
		p.lost = false;
		reinit_completion(&idle_lost_timer_done);
		setup_timer(&p.timer, idle_lost_timer_fired, 0);
		p.timer.expires = jiffies + 20;
		add_timer_on(&p.timer, 1);
		KT_ASSERT(t, smp_call_function_single(1, plant_lost_timer, nullptr, 1) == 0);
		const ktime_t armed = ktime_get();
		const long left = wait_for_completion_timeout(&idle_lost_timer_done, 30 * HZ);
		const u64 waited = (u64)(ktime_get() - armed);
		KT_ASSERT(t, smp_call_function_single(1, unplant_lost_timer, nullptr, 1) == 0);
		(void)del_timer_sync(&p.timer);
		KT_EXPECT(t, left > 0);
		found = __atomic_load_n(&p.lost, __ATOMIC_ACQUIRE);
		if (found) {
			KT_EXPECT(t, emu_lost_timer_events() != before);
			/* Found by a look, not by the wrap. */
			if (waited >= 10ull * NSEC_PER_SEC)
				ktest_fail(t, __FILE__, __LINE__, "the timer ran %llu ms after it was set",
					   (unsigned long long)div_u64(waited, NSEC_PER_MSEC));
		}
	}
	KT_EXPECT(t, found);
	__atomic_store_n(&p.stop_spinning, true, __ATOMIC_RELEASE);
	(void)kthread_stop(spinner);
}
