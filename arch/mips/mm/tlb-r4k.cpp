/*
 * TLB management of the joint TLB (entries map pairs of 4 KiB pages, refilled
 * in software) on the calling CPU: flushing everything, an address space,
 * a user or kernel range, one page pair; the ASID generations kept in
 * cpu_data's ASID counter; and the per-CPU TLB set-up with the boot option
 * "ntlb=".  A flushed entry is rewritten with an EntryHi that never
 * matches.  Relies on cpu_data (TLB sizes, options) and on the address
 * spaces' per-CPU context words.
 */
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/thread_info.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>
#include <vexor/cmdline.h>
#include <vexor/cpumask.h>
#include <vexor/init.h>
#include <vexor/irqflags.h>
#include <vexor/mm_types.h>
#include <vexor/printk.h>

extern "C" {
int temp_tlb_entry;
int ntlb;
}

namespace {

constexpr unsigned long pair_size = 0x2000;
constexpr unsigned int pwctl_pwen = 1u << 31;
constexpr unsigned int pagegrain_rie_xie = 3u << 30;

unsigned int this_cpu()
{
	return current_thread_info()->cpu;
}

cpuinfo_mips &this_cpu_data()
{
	unsigned int cpu = this_cpu();
	return cpu_data[cpu < NR_CPU_DATA ? cpu : 0];
}

} // namespace

extern "C" {

/* The hardware page-table walker must not refill while an entry is rewritten. */
void htw_stop(void)
{
	cpuinfo_mips &c = this_cpu_data();
	if (!(c.options & MIPS_CPU_HTW))
		return;
	unsigned long flags = arch_local_irq_save();
	if (!c.htw_seq++) {
		write_c0_pwctl(read_c0_pwctl() & ~pwctl_pwen);
		ehb();
	}
	arch_local_irq_restore(flags);
}

void htw_start(void)
{
	cpuinfo_mips &c = this_cpu_data();
	if (!(c.options & MIPS_CPU_HTW))
		return;
	unsigned long flags = arch_local_irq_save();
	if (!--c.htw_seq) {
		write_c0_pwctl(read_c0_pwctl() | pwctl_pwen);
		ehb();
	}
	arch_local_irq_restore(flags);
}

} // extern "C"

namespace {

unsigned int unique_entryhi(unsigned int idx)
{
	unsigned int hi = UNIQUE_ENTRYHI(idx);
	if (this_cpu_data().options & MIPS_CPU_TLBINV)
		hi |= MIPS_ENTRYHI_EHINV;
	return hi;
}

/* Pairs up to this many are flushed one by one; more cost a new ASID or a full flush. */
unsigned long probe_limit()
{
	const cpuinfo_mips &c = this_cpu_data();
	return c.tlbsizeftlbsets ? c.tlbsize / 8 : c.tlbsize / 2;
}

/*
 * Invalidates the pairs of [start, end) (pair-aligned) that match with asid.
 * A hit on a wired entry stays, as in the full flush: the upper-memory
 * entry's pair spans 0xC0000000-0xDFFFFFFF and a kernel flush there must
 * not unmap upper memory.
 */
void flush_pairs(unsigned long start, unsigned long end, unsigned long asid)
{
	const int wired = (int)read_c0_wired();
	for (unsigned long a = start; a < end; a += pair_size) {
		write_c0_entryhi((unsigned int)(a | asid));
		ehb();
		tlb_probe();
		ehb();
		int idx = (int)read_c0_index();
		write_c0_entrylo0(0);
		write_c0_entrylo1(0);
		if (idx < wired)   /* a miss reads negative */
			continue;
		write_c0_entryhi(unique_entryhi((unsigned int)idx));
		ehb();
		tlb_write_indexed();
		ehb();
	}
}

} // namespace

extern "C" {

void local_flush_tlb_all(void)
{
	const cpuinfo_mips &c = this_cpu_data();
	unsigned long flags = arch_local_irq_save();
	htw_stop();
	unsigned int old_hi = read_c0_entryhi();
	write_c0_entrylo0(0);
	write_c0_entrylo1(0);

	if (c.options & MIPS_CPU_TLBINV) {
		if (c.tlbsizevtlb) {
			write_c0_index(0);
			ehb();
			tlbinvf();
		}
		for (unsigned int i = c.tlbsizevtlb; i < c.tlbsizevtlb + c.tlbsizeftlbsets; i++) {
			write_c0_index(i);
			ehb();
			tlbinvf();
		}
	} else {
		for (unsigned int i = read_c0_wired(); i < c.tlbsize; i++) {
			write_c0_entryhi(unique_entryhi(i));
			write_c0_index(i);
			ehb();
			tlb_write_indexed();
		}
	}
	ehb();
	write_c0_entryhi(old_hi);
	ehb();
	htw_start();
	arch_local_irq_restore(flags);
}

void get_new_mmu_context(mm_struct *mm, unsigned long cpu)
{
	u32 &counter = cpu_data[cpu < NR_CPU_DATA ? cpu : 0].asid_cache;
	u32 asid = counter + ASID_INC;
	if (!(asid & ASID_MASK)) {
		local_flush_tlb_all();
		if (!asid)   /* the generation wrapped too: never hand out ASID 0 of generation 0 */
			asid = ASID_FIRST_VERSION;
	}
	counter = asid;
	cpu_context(cpu, mm) = asid;
}

void drop_mmu_context(mm_struct *mm, unsigned int cpu)
{
	unsigned long flags = arch_local_irq_save();
	if (cpumask_test_cpu(cpu, mm_cpumask(mm))) {
		get_new_mmu_context(mm, cpu);
		write_c0_entryhi((unsigned int)cpu_asid(cpu, mm));
		ehb();
	} else {
		cpu_context(cpu, mm) = 0;
	}
	arch_local_irq_restore(flags);
}

void local_flush_tlb_mm(mm_struct *mm)
{
	unsigned int cpu = this_cpu();
	if (cpu_context(cpu, mm))
		drop_mmu_context(mm, cpu);
}

void local_flush_tlb_range(vm_area_struct *vma, unsigned long start, unsigned long end)
{
	mm_struct *mm = vma->vm_mm;
	unsigned int cpu = this_cpu();
	if (!cpu_context(cpu, mm))
		return;

	start &= ~(pair_size - 1);
	end = (end + pair_size - 1) & ~(pair_size - 1);
	if ((end - start) / pair_size > probe_limit()) {
		drop_mmu_context(mm, cpu);
		return;
	}
	unsigned long flags = arch_local_irq_save();
	htw_stop();
	unsigned int old_hi = read_c0_entryhi();
	flush_pairs(start, end, cpu_asid(cpu, mm));
	write_c0_entryhi(old_hi);
	ehb();
	htw_start();
	arch_local_irq_restore(flags);
}

void local_flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	unsigned long pages = (end - start + 0xfff) >> 12;
	if ((pages + 1) >> 1 > probe_limit()) {
		local_flush_tlb_all();
		return;
	}
	unsigned long flags = arch_local_irq_save();
	htw_stop();
	unsigned int old_hi = read_c0_entryhi();
	flush_pairs(start & ~(pair_size - 1), (end + pair_size - 1) & ~(pair_size - 1), 0);
	write_c0_entryhi(old_hi);
	ehb();
	htw_start();
	arch_local_irq_restore(flags);
}

void local_flush_tlb_page(vm_area_struct *vma, unsigned long page)
{
	unsigned int cpu = this_cpu();
	if (!cpu_context(cpu, vma->vm_mm))
		return;
	unsigned long flags = arch_local_irq_save();
	htw_stop();
	unsigned int old_hi = read_c0_entryhi();
	page &= ~(pair_size - 1);
	flush_pairs(page, page + pair_size, cpu_asid(cpu, vma->vm_mm));
	write_c0_entryhi(old_hi);
	ehb();
	htw_start();
	arch_local_irq_restore(flags);
}

void local_flush_tlb_one(unsigned long page)
{
	unsigned long flags = arch_local_irq_save();
	htw_stop();
	unsigned int old_hi = read_c0_entryhi();
	page &= ~(pair_size - 1);
	flush_pairs(page, page + pair_size, 0);
	write_c0_entryhi(old_hi);
	ehb();
	htw_start();
	arch_local_irq_restore(flags);
}

void tlb_init(void)
{
	const cpuinfo_mips &c = this_cpu_data();
	write_c0_pagemask(0);
	write_c0_wired(0);
	if ((c.options & MIPS_CPU_RIXI) && !(c.isa_level & MIPS_CPU_ISA_64BIT))
		write_c0_pagegrain(read_c0_pagegrain() | pagegrain_rie_xie);
	ehb();
	temp_tlb_entry = (int)c.tlbsize - 1;
	local_flush_tlb_all();

	if (ntlb) {
		if (ntlb > 1 && ntlb <= (int)c.tlbsize) {
			unsigned int wired = c.tlbsize - (unsigned int)ntlb;
			write_c0_wired(wired);
			write_c0_index(wired - 1);
			ehb();
			printk("Restricting TLB to %d entries\n", ntlb);
		} else {
			printk("Ignoring invalid argument ntlb=%d\n", ntlb);
		}
	}
	build_tlb_refill_handler();
}

int __init set_ntlb(char *str)
{
	get_option(&str, &ntlb);
	return 1;
}

int __init r4k_tlb_init_pm(void)
{
	return 0;
}

} // extern "C"

__setup("ntlb=", set_ntlb);
arch_initcall(r4k_tlb_init_pm);
