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
#include <asm/mipsregs.h>
#include <asm/processor.h>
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

/*
 * The clock is read once per 4096 polls: with interrupts off and one
 * waiting, each clock read takes QEMU's global lock, and a loop of them
 * starved the other CPU of it until the wait gave up.
 */
bool wait_set(bool *flag)
{
	const ktime_t give_up = ktime_get() + give_up_ns;
	for (unsigned int polls = 1; !__atomic_load_n(flag, __ATOMIC_ACQUIRE); polls++) {
		if (polls % 4096 == 0 && ktime_get() >= give_up)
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
