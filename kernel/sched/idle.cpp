/*
 * The idle loop every CPU's idle task runs: with the tick allowed to stop
 * and RCU told the CPU is idle, it waits in the processor's wait routine
 * until a reschedule is due, then activates tasks woken for this CPU and
 * schedules.  Also the forced-polling control, the hooks the platform may
 * fill, and the address-space hand-back of a CPU going offline.  Relies on
 * asm/idle.h for the wait, on the tickless tick and on RCU's idle hooks.
 */
#include "sched.h"

#include <vexor/bug.h>
#include <vexor/irqflags.h>
#include <vexor/mm.h>
#include <vexor/rcupdate.h>
#include <vexor/tick.h>
#include <asm/idle.h>
#include <asm/mmu_context.h>

/* The notifier action of a CPU dying in its idle loop. */
#define CPU_DYING_IDLE 11

extern "C" {

int cpu_idle_force_poll;

DEFINE_PER_CPU(bool, cpu_dead_idle);

/* The platform may replace these empty steps of the loop. */
__weak void arch_cpu_idle_prepare(void) {}
__weak void arch_cpu_idle_enter(void) {}
__weak void arch_cpu_idle_exit(void) {}

void cpu_idle_poll_ctrl(bool enable)
{
	if (enable) {
		++cpu_idle_force_poll;
	} else {
		--cpu_idle_force_poll;
		WARN_ON_ONCE(cpu_idle_force_poll < 0);
	}
}

/* No idle-state governor exists. */
void sched_idle_set_state(void *state) {}

/* Entered with interrupts off; returns with them on. */
void default_idle_call(void)
{
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	arch_cpu_idle();
}

/*
 * The idle task of a CPU going offline may still borrow the space of the
 * last user task that ran there: it moves to the kernel's own space, so
 * the borrowed one leaves this CPU's mask (no TLB flush is sent to a dead
 * CPU) and its lazy reference is given back.
 */
void idle_task_exit(void)
{
	BUG_ON(cpu_online(smp_processor_id()));
	struct mm_struct *mm = current->active_mm;
	if (!mm)
		return;
	switch_mm(mm, &init_mm, current);
	/* The kernel's space is never flushed by a space's mask: this CPU leaves it too. */
	cpumask_clear_cpu(smp_processor_id(), mm_cpumask(&init_mm));
	current->active_mm = nullptr;
	mmdrop(mm);
}

} // extern "C"

namespace {

void cpu_idle_poll()
{
	rcu_idle_enter();
	local_irq_enable();
	while (!need_resched() && cpu_idle_force_poll)
		cpu_relax();
	rcu_idle_exit();
}

/* The CPU's last act before it stops for good. */
__noreturn void die_in_idle()
{
	unsigned int cpu = smp_processor_id();
	rcu_cpu_notify(nullptr, CPU_DYING_IDLE, reinterpret_cast<void *>((unsigned long)cpu));
	smp_mb();
	/*
	 * Interrupts stay off from here: once the flag is seen the survivor
	 * migrates this CPU's timers and may restart it at any moment.
	 */
	local_irq_disable();
	per_cpu(cpu_dead_idle, cpu) = true;
	arch_cpu_idle_dead();
}

__noreturn void cpu_idle_loop()
{
	for (;;) {
		tick_nohz_idle_enter();

		while (!need_resched()) {
			smp_rmb();
			if (!cpu_online(smp_processor_id()))
				die_in_idle();

			local_irq_disable();
			arch_cpu_idle_enter();
			if (cpu_idle_force_poll) {
				cpu_idle_poll();
			} else if (need_resched()) {
				/* Tested with interrupts off: a wake-up IPI cannot slip in between. */
				local_irq_enable();
			} else {
				rcu_idle_enter();
				default_idle_call();
				if (WARN_ON_ONCE(irqs_disabled()))
					local_irq_enable();
				rcu_idle_exit();
			}
			arch_cpu_idle_exit();
		}

		tick_nohz_idle_exit();
		/* Tasks woken for this CPU whose IPI found nothing to do yet. */
		sched_ttwu_pending();
		schedule_preempt_disabled();
	}
}

} // namespace

extern "C" void cpu_startup_entry(int state)
{
	arch_cpu_idle_prepare();
	cpu_idle_loop();
}
