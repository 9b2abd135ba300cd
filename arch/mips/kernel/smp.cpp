/*
 * The processor's SMP hooks for the generic code: the registered operation
 * table, the topology masks, starting a secondary CPU and waiting for it
 * to call in, the C entry of a starting CPU, IPI senders for the scheduler
 * and the cross-CPU calls, stopping the other CPUs, and the TLB flushes
 * that reach every CPU.  Relies on the core's operation table
 * (smp-vmips.cpp), the trap, timer and delay set-up, the idle loop and the
 * cross-CPU call queue.
 */
#include <asm/smp.h>

#include <asm/cpu-info.h>
#include <asm/delay.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/time.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>
#ifdef CONFIG_BOARD_EMU
#include <asm/vmips.h>
#endif
#include <vexor/bug.h>
#include <vexor/cpu.h>
#include <vexor/irqflags.h>
#include <vexor/mm_types.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/smp.h>

extern "C" {

const struct smp_ops *mp_ops;
struct cpumask cpu_callin_map;
struct cpumask cpu_coherent_mask;
struct cpumask cpu_sibling_map[NR_CPUS];
struct cpumask cpu_core_map[NR_CPUS];
struct cpumask cpu_foreign_map;
int smp_num_siblings = 1;
int __cpu_number_map[NR_CPUS];
int __cpu_logical_map[NR_CPUS];

} // extern "C"

namespace {

constinit cpumask cpu_sibling_setup_map = {};
constinit cpumask cpu_core_setup_map = {};

void set_cpu_sibling_map(unsigned int cpu)
{
	cpumask_set_cpu(cpu, &cpu_sibling_setup_map);
	if (smp_num_siblings > 1) {
		unsigned int i;
		for_each_cpu(i, &cpu_sibling_setup_map) {
			if (cpu_data[cpu].package == cpu_data[i].package && cpu_data[cpu].core == cpu_data[i].core) {
				cpumask_set_cpu(i, &cpu_sibling_map[cpu]);
				cpumask_set_cpu(cpu, &cpu_sibling_map[i]);
			}
		}
	} else {
		cpumask_set_cpu(cpu, &cpu_sibling_map[cpu]);
	}
}

void set_cpu_core_map(unsigned int cpu)
{
	cpumask_set_cpu(cpu, &cpu_core_setup_map);
	unsigned int i;
	for_each_cpu(i, &cpu_core_setup_map) {
		if (cpu_data[cpu].package == cpu_data[i].package) {
			cpumask_set_cpu(i, &cpu_core_map[cpu]);
			cpumask_set_cpu(cpu, &cpu_core_map[i]);
		}
	}
}

__noreturn void stop_this_cpu(void *)
{
	/* Other CPUs' cache maintenance must still reach every core while this one leaves. */
	cpu_foreign_map = cpu_online_bits;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	set_cpu_online(smp_processor_id(), false);
	calculate_cpu_foreign_map();
	local_irq_disable();
	for (;;)
		;
}

void flush_tlb_all_ipi(void *) { local_flush_tlb_all(); }
void flush_tlb_mm_ipi(void *mm) { local_flush_tlb_mm(static_cast<mm_struct *>(mm)); }

struct flush_tlb_data {
	vm_area_struct *vma;
	unsigned long addr1;
	unsigned long addr2;
};

void flush_tlb_range_ipi(void *info)
{
	auto *fd = static_cast<flush_tlb_data *>(info);
	local_flush_tlb_range(fd->vma, fd->addr1, fd->addr2);
}

void flush_tlb_kernel_range_ipi(void *info)
{
	auto *fd = static_cast<flush_tlb_data *>(info);
	local_flush_tlb_kernel_range(fd->addr1, fd->addr2);
}

void flush_tlb_page_ipi(void *info)
{
	auto *fd = static_cast<flush_tlb_data *>(info);
	local_flush_tlb_page(fd->vma, fd->addr1);
}

void flush_tlb_one_ipi(void *info)
{
	local_flush_tlb_one(reinterpret_cast<unsigned long>(info));
}

} // namespace

extern "C" {

void register_smp_ops(const struct smp_ops *ops)
{
	if (mp_ops)
		pr_warn("Overriding previously set SMP ops\n");
	mp_ops = ops;
}

void plat_smp_setup(void)
{
	if (mp_ops)
		mp_ops->smp_setup();

	/* Possible CPUs are the first n of those the core set-up marked, within nr_cpu_ids. */
	unsigned int possible = 0;
	for (unsigned int i = 0; i < NR_CPUS; i++)
		if (cpu_possible(i))
			possible++;
	if (possible > nr_cpu_ids)
		possible = nr_cpu_ids;
	for (unsigned int i = 0; i < NR_CPUS; i++) {
		if (i < possible)
			cpumask_set_cpu(i, &cpu_possible_bits);
		else
			cpumask_clear_cpu(i, &cpu_possible_bits);
	}
	nr_cpu_ids = possible;
}

void calculate_cpu_foreign_map(void)
{
	cpumask temp = {};
	unsigned int i;
	for_each_online_cpu(i) {
		bool core_present = false;
		unsigned int k;
		for_each_cpu(k, &temp) {
			if (cpu_data[i].package == cpu_data[k].package && cpu_data[i].core == cpu_data[k].core) {
				core_present = true;
				break;
			}
		}
		if (!core_present)
			cpumask_set_cpu(i, &temp);
	}
	cpu_foreign_map = temp;
}

void smp_prepare_boot_cpu(void)
{
	set_cpu_possible(0, true);
	set_cpu_online(0, true);
	cpumask_set_cpu(0, &cpu_callin_map);
}

void smp_prepare_cpus(unsigned int max_cpus)
{
	/* The initial address space has no record of its own yet: no ASIDs to reset. */
	current_thread_info()->cpu = 0;
	if (mp_ops)
		mp_ops->prepare_cpus(max_cpus);
	set_cpu_sibling_map(0);
	set_cpu_core_map(0);
	calculate_cpu_foreign_map();
	cpu_coherent_mask = cpu_possible_bits;
}

int __cpu_up(unsigned int cpu, struct task_struct *idle)
{
	mp_ops->boot_secondary((int)cpu, idle);
	/* No time limit: a CPU that never calls in keeps us here. */
	while (!cpumask_test_cpu(cpu, &cpu_callin_map)) {
#ifdef CONFIG_BOARD_EMU
		/*
		 * The starting CPU calibrates its delay loop against our tick
		 * with its interrupts off, so it cannot look after a timer
		 * event QEMU lost here, and we neither idle nor take the lost
		 * tick: look ourselves, or jiffies stand still and its delay
		 * loop comes out a thousand times too long.
		 */
		unsigned long flags;
		local_irq_save(flags);
		emu_ipi_watch(smp_processor_id());
		local_irq_restore(flags);
#endif
		__udelay(100);
		schedule();
	}
	return 0;
}

void smp_cpus_done(unsigned int) {}

int setup_profiling_timer(unsigned int) { return 0; }

void smp_send_stop(void)
{
	smp_call_function(stop_this_cpu, nullptr, 0);
}

void smp_send_reschedule(int cpu)
{
	mp_ops->send_ipi_single(cpu, SMP_RESCHEDULE_YOURSELF);
}

void arch_send_call_function_single_ipi(int cpu)
{
	mp_ops->send_ipi_mask(cpumask_of(cpu), SMP_CALL_FUNCTION);
}

void arch_send_call_function_ipi_mask(const struct cpumask *mask)
{
	mp_ops->send_ipi_mask(mask, SMP_CALL_FUNCTION);
}

int __cpu_disable(void)
{
	return mp_ops->cpu_disable();
}

void __cpu_die(unsigned int cpu)
{
	mp_ops->cpu_die(cpu);
}

void arch_cpu_idle_dead(void)
{
	/* Only a CPU that went through cpu_disable (and so left the call-in map) parks itself. */
	WARN_ON_ONCE(cpumask_test_cpu(smp_processor_id(), &cpu_callin_map));
	play_dead();
	BUG();
}

void start_secondary(void)
{
	unsigned int cpu = smp_processor_id();

	cpu_probe();
	per_cpu_trap_init(false);
	int err = r4k_clockevent_init();
	if (err)
		pr_err("CPU%u: no timer for its tick: %d\n", cpu, err);
	mp_ops->init_secondary();
	cpu_report();

	calibrate_delay();
	cpu_data[cpu].udelay_val = (u32)loops_per_jiffy;

	cpumask_set_cpu(cpu, &cpu_coherent_mask);
	notify_cpu_starting(cpu);
	/* Online and active: the scheduler places woken tasks bound here only on active CPUs. */
	set_cpu_online(cpu, true);

	set_cpu_sibling_map(cpu);
	set_cpu_core_map(cpu);
	calculate_cpu_foreign_map();

	/* This releases __cpu_up on the boot CPU. */
	cpumask_set_cpu(cpu, &cpu_callin_map);

	WARN_ON_ONCE(!irqs_disabled());

	mp_ops->smp_finish();
	cpu_startup_entry(CPUHP_ONLINE);
}

void flush_tlb_all(void)
{
	on_each_cpu(flush_tlb_all_ipi, nullptr, 1);
}

/*
 * With the current task the address space's only user, no other CPU runs
 * it now: instead of interrupting them, their contexts for it are
 * dropped, so each takes a fresh ASID when it next switches to it.
 * Called with preemption disabled.
 */
static bool drop_other_contexts(struct mm_struct *mm)
{
	if (atomic_read(&mm->mm_users) != 1 || current->mm != mm)
		return false;
	unsigned int self = smp_processor_id();
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (cpu != self && cpu_context(cpu, mm))
			cpu_context(cpu, mm) = 0;
	return true;
}

void flush_tlb_mm(struct mm_struct *mm)
{
	preempt_disable();
	if (!drop_other_contexts(mm))
		smp_call_function(flush_tlb_mm_ipi, mm, 1);
	local_flush_tlb_mm(mm);
	preempt_enable();
}

void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	preempt_disable();
	if (!drop_other_contexts(vma->vm_mm)) {
		flush_tlb_data fd = { .vma = vma, .addr1 = start, .addr2 = end };
		smp_call_function(flush_tlb_range_ipi, &fd, 1);
	}
	local_flush_tlb_range(vma, start, end);
	preempt_enable();
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	flush_tlb_data fd = { .vma = nullptr, .addr1 = start, .addr2 = end };
	on_each_cpu(flush_tlb_kernel_range_ipi, &fd, 1);
}

void flush_tlb_page(struct vm_area_struct *vma, unsigned long page)
{
	preempt_disable();
	if (!drop_other_contexts(vma->vm_mm)) {
		flush_tlb_data fd = { .vma = vma, .addr1 = page, .addr2 = 0 };
		smp_call_function(flush_tlb_page_ipi, &fd, 1);
	}
	local_flush_tlb_page(vma, page);
	preempt_enable();
}

void flush_tlb_one(unsigned long vaddr)
{
	smp_call_function(flush_tlb_one_ipi, reinterpret_cast<void *>(vaddr), 1);
	local_flush_tlb_one(vaddr);
}

} // extern "C"
