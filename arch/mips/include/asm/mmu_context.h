/*
 * The address-space switch of a CPU: switch_mm when a task with an address
 * space of its own (or a kernel thread borrowing one) runs, activate_mm
 * for the new address space of an exec.  The space gets a fresh ASID on
 * this CPU when its context word is from an older ASID generation (or 0);
 * the refill handler learns the new page directory.  Relies on the TLB
 * layer (asm/tlbflush.h) and the generated TLB handlers.
 */
#pragma once

#include <vexor/mm_types.h>
#include <vexor/irqflags.h>
#include <vexor/cpumask.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>

struct task_struct;

#ifdef __cplusplus
extern "C" {
#endif

/* Generated at start-up (asm/tlbex.h): publishes pgd to this CPU's refill handler. */
void tlbmiss_handler_setup_pgd(unsigned long pgd);

#ifdef __cplusplus
}
#endif

static inline void __switch_mm(struct mm_struct *prev, struct mm_struct *next, bool new_asid)
{
	unsigned int cpu = current_thread_info()->cpu;
	const cpuinfo_mips &c = cpu_data[cpu < NR_CPU_DATA ? cpu : 0];
	unsigned long flags;
	local_irq_save(flags);
	htw_stop();
	if (new_asid || ((cpu_context(cpu, next) ^ c.asid_cache) & ~ASID_MASK))
		get_new_mmu_context(next, cpu);
	write_c0_entryhi((unsigned int)cpu_asid(cpu, next));
	tlbmiss_handler_setup_pgd((unsigned long)next->pgd);
	if (c.options & MIPS_CPU_HTW) {
		__write_32bit_c0_register(5, 5, (unsigned long)next->pgd);	/* PWBase */
		ehb();
	}
	/* TLB-flush requests go only to the CPUs in a space's mask. */
	if (prev)
		cpumask_clear_cpu(cpu, mm_cpumask(prev));
	cpumask_set_cpu(cpu, mm_cpumask(next));
	htw_start();
	local_irq_restore(flags);
}

static inline void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk)
{
	__switch_mm(prev, next, false);
}

/* The exec's new address space: always a new ASID. */
static inline void activate_mm(struct mm_struct *prev, struct mm_struct *next)
{
	__switch_mm(prev, next, true);
}
