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
#include <asm/vmips.h>
#include <vexor/irqflags.h>
#include <vexor/panic.h>
#include <vexor/sched.h>
#include <vexor/smp.h>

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

/*
 * Before each wait of the idle loop, interrupts off: a software interrupt
 * QEMU lost is raised again here rather than slept on until the next timer
 * event (emu_ipi_watch).
 */
extern "C" void arch_cpu_idle_enter(void)
{
	emu_ipi_watch(smp_processor_id());
}
