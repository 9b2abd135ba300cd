/*
 * The processor side of SMP: the operation table through which the
 * generic code starts CPUs and sends inter-processor interrupts, the CPU
 * topology masks, the bring-up hooks that the start-up and hotplug code
 * call, and the TLB flushes that reach every CPU concerned.
 */
#pragma once

#include <vexor/cpumask.h>
#include <vexor/types.h>

struct task_struct;
struct mm_struct;
struct vm_area_struct;

/* IPI actions (a bit mask; 0 is a bare wake-up). */
#define SMP_RESCHEDULE_YOURSELF 0x1u
#define SMP_CALL_FUNCTION       0x2u

/*
 * A platform's SMP operations, installed once with register_smp_ops before
 * plat_smp_setup.  Every slot is called without a test and must be
 * filled; with no table registered (one CPU) only the boot-time slots are
 * skipped.
 *	send_ipi_single, send_ipi_mask: raise action on the CPUs named; called
 *	    from any context, interrupts on or off, with any spinlock held;
 *	    must not sleep.
 *	init_secondary: on the new CPU, interrupts off, before it is online.
 *	smp_finish: on the new CPU, interrupts off, after it called in; the
 *	    CPU then enters its idle loop.
 *	boot_secondary: on the boot CPU, from the CPU-up path (may sleep);
 *	    starts cpu on idle's stack and returns without waiting for it.
 *	smp_setup: once at boot on CPU 0, before the allocators; marks the
 *	    possible CPUs.
 *	prepare_cpus: once in process 1 before any other CPU starts; may sleep.
 *	cpu_disable: on the dying CPU, interrupts off, inside stop-machine;
 *	    0, or a negative error that keeps it online.
 *	cpu_die: on a surviving CPU after the dying one went through
 *	    cpu_disable; may sleep.
 */
struct smp_ops {
	void (*send_ipi_single)(int cpu, unsigned int action);
	void (*send_ipi_mask)(const struct cpumask *mask, unsigned int action);
	void (*init_secondary)(void);
	void (*smp_finish)(void);
	int (*boot_secondary)(int cpu, struct task_struct *idle);
	void (*smp_setup)(void);
	void (*prepare_cpus)(unsigned int max_cpus);
	int (*cpu_disable)(void);
	void (*cpu_die)(unsigned int cpu);
};

#ifdef __cplusplus
extern "C" {
#endif

extern const struct smp_ops *mp_ops;
extern const struct smp_ops vmips21xx_smp_ops;
extern const struct smp_ops vmips3000_smp_ops;

extern struct cpumask cpu_callin_map;
extern struct cpumask cpu_coherent_mask;
extern struct cpumask cpu_sibling_map[NR_CPUS];
extern struct cpumask cpu_core_map[NR_CPUS];
extern struct cpumask cpu_foreign_map;
extern int smp_num_siblings;
extern int __cpu_number_map[NR_CPUS];
extern int __cpu_logical_map[NR_CPUS];

#define cpu_number_map(cpu)  __cpu_number_map[cpu]
#define cpu_logical_map(cpu) __cpu_logical_map[cpu]

void register_smp_ops(const struct smp_ops *ops);
/* The board's SMP set-up hook, run by setup_arch. */
void plat_smp_setup(void);

void smp_prepare_boot_cpu(void);
void smp_prepare_cpus(unsigned int max_cpus);
[[nodiscard]] int __cpu_up(unsigned int cpu, struct task_struct *idle);
void smp_cpus_done(unsigned int max_cpus);
int setup_profiling_timer(unsigned int multiplier);
void smp_send_stop(void);
void smp_send_reschedule(int cpu);
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const struct cpumask *mask);
[[nodiscard]] int __cpu_disable(void);
void __cpu_die(unsigned int cpu);
void play_dead(void);
__noreturn void arch_cpu_idle_dead(void);
/* C entry of a starting CPU, with its idle task's stack and thread_info. */
__noreturn void start_secondary(void);
/* Recomputes cpu_foreign_map: one online CPU per core. */
void calculate_cpu_foreign_map(void);

void flush_tlb_all(void);
void flush_tlb_mm(struct mm_struct *mm);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long page);
void flush_tlb_one(unsigned long vaddr);

#ifdef __cplusplus
}
#endif
