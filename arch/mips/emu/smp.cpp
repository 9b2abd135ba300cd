/*
 * The emulator board's part of the two-thread core: QEMU's 34Kf has two
 * virtual processors instead of the core's threads.  Releasing thread 1
 * from reset asks the firmware stand-in to start the second one straight
 * at the core's reset path, with the stack and thread_info the bring-up
 * left; the cross-thread software interrupt is a write into the other
 * processor's Cause through mttc0, and the idle loop's entry looks for one
 * QEMU lost.
 */
#include <asm/mipsmt.h>
#include <asm/qfw.h>
#include <asm/smp.h>
#include <asm/mipsregs.h>
#include <asm/time.h>
#include <asm/vmips.h>
#include <vexor/cpumask.h>
#include <vexor/irqflags.h>
#include <vexor/jiffies.h>
#include <vexor/printk.h>
#include <vexor/panic.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include "emu.h"

extern "C" {
extern u32 vmips_smp_boot_sp;
extern u32 vmips_smp_boot_gp;
void vmips_smp_entry(void);
}

namespace {

unsigned int this_thread()
{
	return read_c0_ebase() & 1;
}

/* Each CPU's last programmed timer event, written by that CPU alone. */
struct timer_watch {
	u32 compare;          /* its Count at the event */
	u32 due;              /* the event as an unwritten count (emu_unwritten_count), for the other CPU */
	bool armed;           /* programmed, and no timer interrupt taken since */
	u32 nudged;           /* unwritten count of the other CPU's last nudge, written by that CPU */
	u32 ipi_sent;         /* unwritten count when its action word was last set from empty */
	bool looking;         /* Compare holds an early wake to look at the other CPU (emu_idle_look) */
};
constinit timer_watch timer_watches[NR_CPUS] = {};
constinit unsigned int lost_timer_events;
constinit bool lost_timer_warned;

/*
 * Overdue by this much with no interrupt pending, an event counts as lost
 * (QEMU's own delay is mostly below it; writing Compare near again costs a
 * delayed event nothing).  The other CPU nudges later still, so that the
 * nudged CPU finds it lost rather than in flight.
 */
u32 lost_after_ticks()
{
	return mips_hpt_frequency / 500;   /* 2 ms */
}
u32 nudge_after_ticks()
{
	return mips_hpt_frequency / 200;   /* 5 ms */
}

} // namespace

extern "C" void emu_release_thread1(void)
{
	if (qfw_cpu_start(1, vmips_smp_entry, (long)(s32)vmips_smp_boot_sp, (long)(s32)vmips_smp_boot_gp, 0))
		panic("emu: the firmware did not start the second thread");
}

extern "C" void emu_raise_sw_irq(unsigned int cpu)
{
	unsigned int bit = (1u << 8) << cpu;   /* Cause.IP0 for CPU 0, IP1 for CPU 1 */
	unsigned int thread = (unsigned int)cpu_logical_map(cpu);
	if (thread == this_thread()) {
		write_c0_cause(read_c0_cause() | bit);
		return;
	}
	unsigned long flags;
	local_irq_save(flags);
	unsigned int vpflags = mips_mt_stop_other_vpes();
	unsigned int vpecontrol;
	__asm__ __volatile__("mfc0 %0, $1, 1" : "=r"(vpecontrol));
	__asm__ __volatile__("mtc0 %0, $1, 1\n\tehb" : : "r"((vpecontrol & ~0xffu) | thread) : "memory");
	unsigned int cause;
	__asm__ __volatile__(".set push\n\t.set mt\n\tmftc0 %0, $13\n\t.set pop" : "=r"(cause));
	__asm__ __volatile__(".set push\n\t.set mt\n\tmttc0 %0, $13\n\tehb\n\t.set pop" : : "r"(cause | bit) : "memory");
	__asm__ __volatile__("mtc0 %0, $1, 1\n\tehb" : : "r"(vpecontrol) : "memory");
	mips_mt_restart_vpes(vpflags);
	local_irq_restore(flags);
}

extern "C" bool emu_sw_irq_pending(unsigned int cpu)
{
	unsigned int bit = (1u << 8) << cpu;
	unsigned int thread = (unsigned int)cpu_logical_map(cpu);
	if (thread == this_thread())
		return read_c0_cause() & bit;
	unsigned long flags;
	local_irq_save(flags);
	unsigned int vpecontrol;
	__asm__ __volatile__("mfc0 %0, $1, 1" : "=r"(vpecontrol));
	__asm__ __volatile__("mtc0 %0, $1, 1\n\tehb" : : "r"((vpecontrol & ~0xffu) | thread) : "memory");
	unsigned int cause;
	__asm__ __volatile__(".set push\n\t.set mt\n\tmftc0 %0, $13\n\t.set pop" : "=r"(cause));
	__asm__ __volatile__("mtc0 %0, $1, 1\n\tehb" : : "r"(vpecontrol) : "memory");
	local_irq_restore(flags);
	return cause & bit;
}

/*
 * Before each wait of the idle loop, interrupts off: a software interrupt
 * QEMU lost is raised again here rather than slept on until the next timer
 * event (emu_ipi_watch).
 */
extern "C" void arch_cpu_idle_enter(void)
{
	emu_ipi_watch(smp_processor_id());
	emu_idle_look(smp_processor_id());
}

/*
 * A timer event QEMU lost.  QEMU's timer callback sets Cause.TI and IP7 in
 * its main thread while the CPU's own thread, or the other CPU's mttc0,
 * rewrites the whole Cause without the global lock: the bits can be lost,
 * and QEMU's timer is then re-armed a Count wrap (25.7 s) away.  The CPU
 * itself cannot see it while it waits, so the other CPU looks at its
 * deadline (each timer interrupt and idle entry), in Count as if nobody
 * had written it, which both CPUs read alike (jiffies would not do: the
 * CPU that lost its tick may be the one that keeps them), and nudges it
 * with an empty software interrupt; the CPU then compares its own Count
 * and Compare and writes Compare again near, which re-arms QEMU's timer.
 * Should the nudge be lost too, the next look sends another.
 */
extern "C" void emu_timer_armed(u32 compare, u32)
{
	timer_watch &w = timer_watches[smp_processor_id()];
	w.looking = false;   /* this programming replaced an early look */
	__atomic_store_n(&w.compare, compare, __ATOMIC_RELAXED);
	__atomic_store_n(&w.due, compare + emu_count_skew(), __ATOMIC_RELAXED);
	__atomic_store_n(&w.armed, true, __ATOMIC_RELEASE);
}

extern "C" void emu_timer_answered(void)
{
	__atomic_store_n(&timer_watches[smp_processor_id()].armed, false, __ATOMIC_RELAXED);
}

extern "C" void emu_timer_check(unsigned int cpu)
{
	timer_watch &w = timer_watches[cpu];
	if (!__atomic_load_n(&w.armed, __ATOMIC_ACQUIRE))
		return;
	unsigned long flags;
	local_irq_save(flags);
	bool lost = (s32)(read_c0_count() - w.compare) > (s32)lost_after_ticks() && !(read_c0_cause() & CAUSEF_TI);
	if (lost) {
		u32 target = read_c0_count() + 0x300;
		write_c0_compare(target);
		ehb();
		w.compare = target;
		lost_timer_events++;
	}
	local_irq_restore(flags);
	if (lost && !__atomic_exchange_n(&lost_timer_warned, true, __ATOMIC_RELAXED))
		pr_warn("emu: lost timer event on CPU%u re-raised\n", cpu);
}

extern "C" void emu_timer_watch(unsigned int cpu)
{
	emu_timer_check(cpu);
	unsigned int other = cpu ^ 1;
	if (other >= NR_CPUS || !cpu_online(other))
		return;
	timer_watch &w = timer_watches[other];
	bool timer_armed = __atomic_load_n(&w.armed, __ATOMIC_ACQUIRE);
	bool ipi_waits = __atomic_load_n(&vmips_ipi_action_mask[other], __ATOMIC_ACQUIRE) != 0;
	if (!timer_armed && !ipi_waits)
		return;
	/* Once a millisecond at most, until its timer interrupt or IPI handler answers. */
	u32 now = emu_unwritten_count();
	bool timer_late = timer_armed && (s32)(now - __atomic_load_n(&w.due, __ATOMIC_RELAXED)) > (s32)nudge_after_ticks();
	bool ipi_late = ipi_waits && (s32)(now - __atomic_load_n(&w.ipi_sent, __ATOMIC_RELAXED)) > (s32)nudge_after_ticks();
	if ((!timer_late && !ipi_late) || now - __atomic_load_n(&w.nudged, __ATOMIC_RELAXED) < mips_hpt_frequency / 1000)
		return;
	__atomic_store_n(&w.nudged, now, __ATOMIC_RELAXED);
	if (ipi_late)
		emu_ipi_rescue_other(other);   /* raised, the IPI carries the nudge too */
	else
		emu_ipi_nudge(other);
}

/*
 * The watch above has a hole: the other CPU's lost event is found only at
 * this CPU's timer interrupts and idle entries, and a tickless idle CPU
 * may sleep for seconds, to the wrap (25.7 s) when nothing is due; the
 * other CPU, spinning or idle, meanwhile takes no interrupt at all.  So
 * before it waits (interrupts off), a CPU that would sleep past the
 * other's deadline writes Compare for an early wake 50 ms after it (a
 * busy neighbour's ticks move the deadline on, and each look costs an
 * interrupt); that interrupt looks (emu_ipi_watch), puts this CPU's own
 * deadline back and is no event for the clock-event layer.  Should the
 * look itself be lost, it is found as a lost event of this CPU's own.
 */
extern "C" void emu_idle_look(unsigned int cpu)
{
	unsigned int other = cpu ^ 1;
	if (other >= NR_CPUS || !cpu_online(other))
		return;
	const timer_watch &o = timer_watches[other];
	if (!__atomic_load_n(&o.armed, __ATOMIC_ACQUIRE))
		return;
	timer_watch &w = timer_watches[cpu];
	const u32 ms = mips_hpt_frequency / 1000;
	/* Never sooner than a millisecond from now. */
	u32 look = __atomic_load_n(&o.due, __ATOMIC_RELAXED) + 50 * ms;
	const u32 now = emu_unwritten_count();
	if ((s32)(look - now) < (s32)ms)
		look = now + ms;
	const u32 target = look - emu_count_skew();
	if (w.armed && (s32)(w.compare - target) <= 0)
		return;   /* its own event comes first (or is already due) */
	write_c0_compare(target);
	ehb();
	w.looking = true;
}

extern "C" bool emu_idle_look_taken(unsigned int cpu)
{
	timer_watch &w = timer_watches[cpu];
	if (!w.looking)
		return false;
	w.looking = false;
	if (w.armed) {
		/* Its own deadline again; one that has come meanwhile is taken as the event it is. */
		if ((s32)(read_c0_count() - w.compare) >= 0)
			return false;
		write_c0_compare(w.compare);
		ehb();
		if ((s32)(read_c0_count() - w.compare) >= 0)
			return false;
	} else {
		/* Nothing due: Compare just behind Count acknowledges, and matches a wrap away. */
		write_c0_compare(read_c0_count() - 1);
		ehb();
	}
	return true;
}

/*
 * A lost IPI to a CPU that neither takes a timer interrupt nor goes idle
 * (tickless and waiting, or spinning with its tick lost too) would wait
 * there: the other CPU's look raises it again as well.
 */
extern "C" void emu_ipi_sent(unsigned int cpu)
{
	__atomic_store_n(&timer_watches[cpu].ipi_sent, emu_unwritten_count(), __ATOMIC_RELAXED);
}

extern "C" unsigned int emu_lost_timer_events(void)
{
	return __atomic_load_n(&lost_timer_events, __ATOMIC_RELAXED);
}
