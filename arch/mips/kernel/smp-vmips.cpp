/*
 * The two-thread core's SMP operations: core set-up on the boot CPU,
 * releasing the second hardware thread from reset, the software-interrupt
 * IPIs with their per-CPU action words, the start-up steps of a starting
 * CPU and taking it offline.  vmips_enable_xks01 runs from the kernel
 * entry before the zero-initialised data is cleared, on the firmware's
 * stack: it must touch nothing but the coprocessor.  Relies on the core's
 * CP0 22 accessors (asm/vmips.h), the interrupt layer for lines 129/130,
 * the scheduler's IPI hook and the cross-CPU call queue.
 */
#include <asm/vmips.h>

#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <asm/smp.h>
#include <asm/stackframe.h>
#include <asm/time.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#include <asm/vtrlstb.h>
#include <vexor/cpu.h>
#include <vexor/cpumask.h>
#include <vexor/errno.h>
#include <vexor/interrupt.h>
#include <vexor/panic.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/smp.h>
#include <vexor/spinlock.h>

extern "C" {

u32 vmips_smp_boot_sp;
u32 vmips_smp_boot_gp;
struct cpumask vmips_booted_mask;
u32 vmips_tp1_irqs = 0x800;
int vmips_cpu_offset;
/* IPI actions not yet taken by each CPU's handler; changed under ipi_lock together with its Cause bit. */
constinit u32 vmips_ipi_action_mask[NR_CPUS];

/* Assembly (smp-vmips-entry.S): the reset path of a starting thread and its re-entry. */
void vmips_smp_entry(void);
__noreturn void vmips_secondary_reentry(void);
extern const u32 vmips_reset_nmi_vec[], vmips_reset_nmi_vec_end[];
extern const u32 vmips_smp_int_vec[], vmips_smp_int_vec_end[];

} // extern "C"

namespace {

constexpr unsigned int ipi_irq0 = MIPS_CPU_IRQ_BASE + 0;   /* software interrupt 0 */
constexpr unsigned int ipi_irq1 = MIPS_CPU_IRQ_BASE + 1;
constexpr u32 reloc_cached = 0x80080800u;
constexpr u32 reloc_uncached = 0xa0080800u;

constexpr unsigned int causef_ip0 = 1u << 8, causef_ip1 = 1u << 9, causef_iv = 1u << 23;
constexpr unsigned int statusf_ip0 = 1u << 8, statusf_ip1 = 1u << 9, statusf_ip7 = 1u << 15;

void set_c0_status(unsigned int set) { write_c0_status(read_c0_status() | set); }
void clear_c0_status(unsigned int clear) { write_c0_status(read_c0_status() & ~clear); }
[[maybe_unused]] void set_c0_cause(unsigned int set) { write_c0_cause(read_c0_cause() | set); }
void clear_c0_cause(unsigned int clear) { write_c0_cause(read_c0_cause() & ~clear); }

/* Clears the instruction hazards of code just written: jump through jr.hb. */
void instruction_hazard()
{
	__asm__ __volatile__(".set push\n\t.set noreorder\n\t"
			     "bal 1f\n\t nop\n"
			     "1:\taddiu $31, $31, 12\n\t"
			     "jr.hb $31\n\t nop\n\t"
			     ".set pop" ::: "$31", "memory");
}

/* Set by a dead CPU in play_dead once it holds nothing and is about to wait. */
constinit bool dead_waiting[NR_CPUS];
DEFINE_RAW_SPINLOCK(ipi_lock);

unsigned int sw_bit(unsigned int cpu)
{
	return cpu == 0 ? causef_ip0 : causef_ip1;
}

void vmips_set_reset_vec(unsigned int cpu, u32 value)
{
	unsigned long base = (read_c0_vmips(6) & 0xfffc0000u) | 0x80000000u;
	iowrite32(value, (void *)(base + (cpu == 0 ? 0x30000 : 0x38000)));
	__asm__ __volatile__("sync" ::: "memory");
	ehb();
}

void vmips_wr_vec(unsigned long dst, const u32 *start, const u32 *end)
{
	unsigned long len = (unsigned long)((const char *)end - (const char *)start);
	__builtin_memcpy((void *)dst, start, len);
	if (_dma_cache_wback)
		_dma_cache_wback(dst, len);
	local_flush_icache_range(dst, dst + len);
	instruction_hazard();
}

[[maybe_unused]] void vmips_nmi_handler_setup()
{
	vmips_wr_vec(0x80000000u, vmips_reset_nmi_vec, vmips_reset_nmi_vec_end);
	vmips_wr_vec(0x80000380u, vmips_smp_int_vec, vmips_smp_int_vec_end);
}

[[maybe_unused]] void vmips_ebase_setup()
{
	if (ebase != 0x80000000u)
		panic("vmips: exception base %#lx is not 0x80000000", ebase);
	vmips_set_reset_vec(0, reloc_cached);
	board_nmi_handler_setup = vmips_nmi_handler_setup;
	ebase = 0x80000400u;
}

/* Software interrupt n reaches CPU n, whichever thread sets it (routing set up in vmips_smp_setup). */
void raise_sw_irq(unsigned int cpu)
{
#ifdef CONFIG_BOARD_EMU
	emu_raise_sw_irq(cpu);
#else
	set_c0_cause(sw_bit(cpu));
#endif
}

#ifdef CONFIG_BOARD_EMU
/* Lost software interrupts found and raised again (emu_ipi_rescue), for the tests. */
constinit unsigned int lost_ipis;
constinit bool lost_ipi_warned;
#endif

void vmips21xx_send_ipi_single(int cpu, unsigned int action)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ipi_lock, flags);
#ifdef CONFIG_BOARD_EMU
	if (action && !vmips_ipi_action_mask[cpu])
		emu_ipi_sent((unsigned int)cpu);
#endif
	raise_sw_irq((unsigned int)cpu);
	vmips_ipi_action_mask[cpu] |= action;
	ehb();
	raw_spin_unlock_irqrestore(&ipi_lock, flags);
}

void vmips21xx_send_ipi_mask(const struct cpumask *mask, unsigned int action)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask)
		vmips21xx_send_ipi_single((int)cpu, action);
}

irqreturn_t vmips21xx_ipi_interrupt(int irq, void *)
{
	unsigned int cpu = (unsigned int)irq - ipi_irq0;
	unsigned long flags;
	raw_spin_lock_irqsave(&ipi_lock, flags);
	u32 action = vmips_ipi_action_mask[cpu];
	vmips_ipi_action_mask[cpu] = 0;
	clear_c0_cause(sw_bit(cpu));
	raw_spin_unlock_irqrestore(&ipi_lock, flags);
#ifdef CONFIG_BOARD_EMU
	emu_timer_check(cpu);   /* a nudge from the other CPU (emu_timer_watch) carries no action */
#endif

	if (action & SMP_RESCHEDULE_YOURSELF)
		scheduler_ipi();
	if (action & SMP_CALL_FUNCTION)
		generic_smp_call_function_single_interrupt();
	return IRQ_CLAIMED;
}

void vmips3000_send_ipi_single(int cpu, unsigned int action)
{
	write_c0_vmips(2, 0x3000u | ((unsigned int)(cpu + vmips_cpu_offset) << 9) |
				  (action == SMP_CALL_FUNCTION ? 0x100u : 0u));
	ehb();
}

void vmips3000_send_ipi_mask(const struct cpumask *mask, unsigned int action)
{
	unsigned int cpu;
	for_each_cpu(cpu, mask)
		vmips3000_send_ipi_single((int)cpu, action);
}

void vmips_prepare_cpus(unsigned int)
{
	if (request_irq(ipi_irq0, vmips21xx_ipi_interrupt, IRQ_REQ_PERCPU, "smp_ipi0", nullptr))
		panic("Can't request IPI0 interrupt");
	if (request_irq(ipi_irq1, vmips21xx_ipi_interrupt, IRQ_REQ_PERCPU, "smp_ipi1", nullptr))
		panic("Can't request IPI1 interrupt");
}

int vmips_boot_secondary(int cpu, struct task_struct *idle)
{
	vmips_smp_boot_sp = (u32)((unsigned long)task_stack_page(idle) + THREAD_SIZE - 32 - sizeof(struct pt_regs));
	vmips_smp_boot_gp = (u32)(unsigned long)task_thread_info(idle);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);

	pr_info("SMP: Booting CPU%d...\n", cpu);

	if (cpumask_test_cpu((unsigned int)cpu, &vmips_booted_mask)) {
#ifdef CONFIG_BOARD_EMU
		/*
		 * A restart after hot-unplug.  The emulator's core would take the
		 * wake-up interrupt at the boot ROM's vector (Status.BEV), so the
		 * board restarts the thread at the reset path instead, once it
		 * waits in play_dead holding nothing.
		 */
		while (!__atomic_load_n(&dead_waiting[cpu], __ATOMIC_ACQUIRE))
			cpu_relax();
		dead_waiting[cpu] = false;
		emu_release_thread1();
#else
		/* A restart after hot-unplug: wake it from the WAIT in play_dead. */
		dead_waiting[cpu] = false;
		vmips_set_reset_vec((unsigned int)cpu, reloc_cached);
		mp_ops->send_ipi_single(cpu, 0);
#endif
	} else {
		vmips_set_reset_vec((unsigned int)cpu, reloc_uncached);
		if (cpu_logical_map(cpu) == 1)
			write_c0_vmips(2, read_c0_vmips(2) | 1u);
		cpumask_set_cpu((unsigned int)cpu, &vmips_booted_mask);
	}
	return 0;
}

void vmips_init_secondary()
{
	clear_c0_cause(sw_bit(smp_processor_id()));
}

void vmips_smp_finish()
{
	pr_info("SMP: CPU%d is running\n", smp_processor_id());
	/* A thread held up past the new Compare (a loaded emulator host) writes it again. */
	while (c0_compare_set_ahead(mips_hpt_frequency / 1000))
		;
	set_c0_status(ST0_IE | statusf_ip0 | statusf_ip1 | statusf_ip7 | vmips_tp1_irqs);
	ehb();
}

int vmips_cpu_disable()
{
	unsigned int cpu = smp_processor_id();
	if (cpu == 0)
		return -EBUSY;
	pr_info("SMP: CPU%d is offline\n", cpu);
	set_cpu_online(cpu, false);
	calculate_cpu_foreign_map();
	cpumask_clear_cpu(cpu, &cpu_callin_map);
	clear_c0_status(statusf_ip7);
#ifdef CONFIG_BOARD_EMU
	emu_timer_answered();   /* its last event is no longer awaited */
#endif
	local_flush_tlb_all();
	flush_icache_all();
	return 0;
}

/*
 * Returns once the dying CPU has left the kernel's code and data for its
 * final wait.  Until then it still runs on its idle task (its cache flush
 * takes and drops a preemption count there), and a quick cpu_up would
 * reset that task under it.
 */
void vmips_cpu_die(unsigned int cpu)
{
	while (!__atomic_load_n(&dead_waiting[cpu], __ATOMIC_ACQUIRE))
		cpu_relax();
}

void vmips_smp_setup()
{
	write_c0_vmips(2, read_c0_vmips(2) & ~0x30u);
	write_c0_vmips(0, read_c0_vmips(0) | 0x30000u);

	unsigned int boot_thread = read_c0_vmips(3) >> 31;
	write_c0_vmips(1, (read_c0_vmips(1) & ~0xf8018000u) | (boot_thread == 0 ? 0x10018000u : 0xe8018000u));

	unsigned int max_cpus = vmips_smp_enabled ? 2 : 1;

#ifndef CONFIG_BOARD_EMU
	/*
	 * The emulator's core cannot put its vectors at 0x80000400 (its EBase
	 * is page-aligned) and keeps the refill vector at 0x80000000, where
	 * the reset vector would go; its second thread is started by the
	 * board's model straight at the reset path instead.
	 */
	if (!board_ebase_setup)
		board_ebase_setup = vmips_ebase_setup;
#endif

	__cpu_number_map[boot_thread] = 0;
	__cpu_logical_map[0] = (int)boot_thread;
	__cpu_number_map[!boot_thread] = 1;
	__cpu_logical_map[1] = (int)!boot_thread;

	for (unsigned int i = 0; i < max_cpus; i++) {
		cpumask_set_cpu(i, &cpu_possible_bits);
		cpumask_set_cpu(i, &cpu_present_bits);
	}
}

} // namespace

extern "C" {

#ifdef CONFIG_BOARD_EMU
/*
 * QEMU's malta runs each virtual processor in its own host thread.  The
 * sender's mttc0 into the other processor's Cause is not atomic against
 * that processor's own Cause updates (exception entry, a Compare write,
 * its timer and interrupt lines), and QEMU's DVPE would not stop it (the
 * board uses none, see mips_mt_stop_other_vpes): the software-interrupt
 * bit can be lost while the action word stays set.
 * Then the call queue never empties and later senders raise nothing.  The
 * CPU itself finds that state here (its timer interrupt and idle entry
 * call it through emu_ipi_watch) and raises its own bit again from its own
 * thread, where the write is ordered with the processor's own updates;
 * should that too be lost, the next check raises it once more.
 */
void emu_ipi_rescue(unsigned int cpu)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ipi_lock, flags);
	bool lost = vmips_ipi_action_mask[cpu] && !(read_c0_cause() & sw_bit(cpu));
	if (lost) {
		set_c0_cause(sw_bit(cpu));
		ehb();
		lost_ipis++;
	}
	raw_spin_unlock_irqrestore(&ipi_lock, flags);
	if (lost && !__atomic_exchange_n(&lost_ipi_warned, true, __ATOMIC_RELAXED))
		pr_warn("emu: lost IPI to CPU%u re-raised\n", cpu);
}

unsigned int emu_lost_ipis(void)
{
	return __atomic_load_n(&lost_ipis, __ATOMIC_RELAXED);
}

/*
 * The other CPU's look at an IPI that has waited long (emu_timer_watch): a
 * CPU that neither takes a timer interrupt nor goes idle, or sleeps with
 * its tick stopped, would not look itself for a long time.  Its bit is
 * read through mftc0, which writes nothing.
 */
void emu_ipi_rescue_other(unsigned int cpu)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&ipi_lock, flags);
	bool lost = vmips_ipi_action_mask[cpu] && !emu_sw_irq_pending(cpu);
	if (lost) {
		raise_sw_irq(cpu);
		lost_ipis++;
	}
	raw_spin_unlock_irqrestore(&ipi_lock, flags);
	if (lost && !__atomic_exchange_n(&lost_ipi_warned, true, __ATOMIC_RELAXED))
		pr_warn("emu: lost IPI to CPU%u re-raised\n", cpu);
}

void emu_ipi_nudge(unsigned int cpu)
{
	vmips21xx_send_ipi_single((int)cpu, 0);
}
#endif

constexpr struct smp_ops vmips21xx_smp_ops = {
	.send_ipi_single = vmips21xx_send_ipi_single,
	.send_ipi_mask = vmips21xx_send_ipi_mask,
	.init_secondary = vmips_init_secondary,
	.smp_finish = vmips_smp_finish,
	.boot_secondary = vmips_boot_secondary,
	.smp_setup = vmips_smp_setup,
	.prepare_cpus = vmips_prepare_cpus,
	.cpu_disable = vmips_cpu_disable,
	.cpu_die = vmips_cpu_die,
};

constexpr struct smp_ops vmips3000_smp_ops = {
	.send_ipi_single = vmips3000_send_ipi_single,
	.send_ipi_mask = vmips3000_send_ipi_mask,
	.init_secondary = vmips_init_secondary,
	.smp_finish = vmips_smp_finish,
	.boot_secondary = vmips_boot_secondary,
	.smp_setup = vmips_smp_setup,
	.prepare_cpus = vmips_prepare_cpus,
	.cpu_disable = vmips_cpu_disable,
	.cpu_die = vmips_cpu_die,
};

void vmips_enable_xks01(void)
{
	unsigned int prid = read_c0_prid();
	unsigned int rev = prid & 0xff;
	if (((prid >> 8) & 0xff) != 0xa0 || rev < 0x40 || rev > 0x6f)
		return;
	write_c0_vmips(3, (read_c0_vmips(3) & ~0x1ff0u) | 0x1200u);
	ehb();
}

void play_dead(void)
{
	idle_task_exit();
	if (__flush_cache_all)
		__flush_cache_all();
	clear_c0_cause(causef_iv | causef_ip0 | causef_ip1);
#ifdef CONFIG_BOARD_EMU
	/*
	 * Waits with every interrupt off until the board restarts this thread
	 * at the reset path (vmips_boot_secondary); a stray wake-up of the WAIT
	 * waits again.
	 */
	write_c0_status(read_c0_status() & ~(0xff00u | ST0_IE));
	ehb();
	__atomic_store_n(&dead_waiting[smp_processor_id()], true, __ATOMIC_RELEASE);
	for (;;)
		__asm__ __volatile__("wait" ::: "memory");
#endif
	unsigned int mask = 0x408301u | vmips_tp1_irqs;
	unsigned int set = ST0_BEV | statusf_ip0 | statusf_ip1 | ST0_IE;
	write_c0_status((read_c0_status() & ~mask) | set);
	ehb();
	__atomic_store_n(&dead_waiting[smp_processor_id()], true, __ATOMIC_RELEASE);
	__asm__ __volatile__("wait" ::: "memory");
	vmips_secondary_reentry();
}

} // extern "C"
