/*
 * Helpers of the late RCU tests: run a function on a kernel thread bound
 * to one CPU and wait for it, and hold a CPU in a read-side section for a
 * number of ticks.  Records handed to start_on_cpu must outlive the
 * thread (the tests keep them static).
 */
#pragma once

#include <vexor/bottom_half.h>
#include <vexor/completion.h>
#include <vexor/delay.h>
#include <vexor/errno.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/ktest.h>
#include <vexor/kthread.h>
#include <vexor/printk.h>
#include <vexor/tick.h>
#include <vexor/time.h>
#include <vexor/timekeeping.h>
#include <asm/processor.h>
#include <vexor/smp.h>

namespace rcu_test {

struct cpu_thread {
	int (*fn)(void *arg);
	void *arg;
	unsigned int ran_on;
	int ret;
	struct completion done;
};

inline int cpu_thread_main(void *data)
{
	auto *ct = static_cast<cpu_thread *>(data);
	ct->ran_on = smp_processor_id();
	ct->ret = ct->fn(ct->arg);
	complete(&ct->done);
	return 0;
}

/* Starts fn(arg) on a new thread bound to cpu; false if no thread could be made. */
inline bool start_on_cpu(cpu_thread *ct, unsigned int cpu, int (*fn)(void *), void *arg)
{
	ct->fn = fn;
	ct->arg = arg;
	ct->ran_on = ~0u;
	ct->ret = 0;
	init_completion(&ct->done);
	struct task_struct *k = kthread_create_on_cpu(cpu_thread_main, ct, cpu, "rcutest/%u");
	if (IS_ERR(k))
		return false;
	kthread_unpark(k);
	return true;
}

inline int finish(cpu_thread *ct)
{
	wait_for_completion(&ct->done);
	return ct->ret;
}

/* Kinds of read-side section a holder keeps its CPU in. */
enum class section { sched, bh, irqs_off };

/* A CPU held in a read-side section: inside is set for the whole stretch. */
struct holder {
	section kind;
	unsigned long ticks;
	volatile bool inside;
	volatile bool ended;   /* hold_cpu returned, with or without a stretch */
	volatile bool release; /* ends the stretch early */
	struct completion go;  /* the stretch starts once this completes */
	/*
	 * Opt-in: the stretch lasts its ticks from the moment waiter_started
	 * is set (at most 10 s after it began without it), so that a host that
	 * stops the waiting CPU cannot let the stretch end before the wait.
	 */
	bool hold_for_waiter;
	volatile bool waiter_started;
};

inline void init_holder(holder *h, section kind, unsigned long ticks)
{
	h->kind = kind;
	h->ticks = ticks;
	h->inside = false;
	h->ended = false;
	h->release = false;
	h->hold_for_waiter = false;
	h->waiter_started = false;
	init_completion(&h->go);
}

/*
 * Turns interrupts off on a CPU that does not hold the jiffies duty.  A
 * CPU with interrupts off takes no tick: with the duty it would stop
 * jiffies for every other CPU whose tick runs (only a CPU waking with its
 * tick stopped catches them up), and whatever waits for jiffies there
 * would wait for good.  The duty leaves a CPU only when its tick stops in
 * idle, and is taken only in a tick, so it is looked at with interrupts
 * already off and, while here, shed by sleeping a little: a CPU whose
 * tick runs (the waiter, kept busy meanwhile) takes it over.
 * False, with interrupts on, when the duty stayed here.
 */
inline bool irqs_off_without_jiffies_duty(unsigned long *flags)
{
	for (int tries = 0; tries < 500; tries++) {
		local_irq_save(*flags);
		if (tick_do_timer_cpu != (int)smp_processor_id())
			return true;
		local_irq_restore(*flags);
		msleep(10);
	}
	return false;
}

/*
 * Sleeps until told to go (so that threads still to be made for the test
 * can run on this CPU), then spins without a quiescent state of the
 * holder's kind for its ticks or until released.  -EBUSY when an
 * interrupts-off holder could not shed the jiffies duty.
 */
inline int hold_cpu(void *data)
{
	auto *h = static_cast<holder *>(data);
	wait_for_completion(&h->go);
	unsigned long flags = 0;
	if (h->kind == section::bh) {
		local_bh_disable();
	} else if (h->kind == section::irqs_off && !irqs_off_without_jiffies_duty(&flags)) {
		h->ended = true;
		return -EBUSY;
	}
	/*
	 * Timed by the clock source, not by jiffies (which local_clock()
	 * counts here): however jiffies fare, the stretch ends.
	 */
	const ktime_t span = (ktime_t)h->ticks * (ktime_t)(NSEC_PER_SEC / HZ);
	ktime_t end = ktime_get() + span;
	if (h->hold_for_waiter)
		end = ktime_get() + 10 * (ktime_t)NSEC_PER_SEC;
	h->inside = true;
	bool waiting_for_waiter = h->hold_for_waiter;
	/* The clock read rarely: with interrupts off, a loop of clock reads starves the other CPU. */
	unsigned int polls = 0;
	while (!h->release && !ktest_deadline_passed(&polls, end)) {
		if (waiting_for_waiter && h->waiter_started) {
			waiting_for_waiter = false;
			end = ktime_get() + span;
		}
		cpu_relax();
	}
	h->inside = false;
	if (h->kind == section::bh)
		local_bh_enable();
	else if (h->kind == section::irqs_off)
		local_irq_restore(flags);
	h->ended = true;
	return 0;
}

/* Until the holder is inside, or has returned without (or after) its stretch. */
inline void wait_until_inside(const holder *h)
{
	while (!h->inside && !h->ended)
		cpu_relax();
}

/* Occurrences of text in the kernel log buffer. */
inline int log_count(const char *text)
{
	const char *buf = log_buf_addr_get();
	u32 len = log_buf_len_get();
	u32 n = 0;
	while (text[n])
		n++;
	int count = 0;
	for (u32 i = 0; i + n <= len; i++) {
		u32 k = 0;
		while (k < n && buf[i + k] == text[k])
			k++;
		count += k == n;
	}
	return count;
}

} // namespace rcu_test
