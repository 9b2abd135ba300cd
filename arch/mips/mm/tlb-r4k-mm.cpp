/*
 * Loading the TLB pair for a page-table entry the fault path has just
 * installed, when the faulting address space is the live one.  Relies on
 * the page-table layout (entries shifted right by 5 give EntryLo) and on
 * the current task's address space.
 */
#include <asm/pgtable.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>
#include <vexor/irqflags.h>
#include <vexor/mm_types.h>
#include <vexor/sched.h>

extern "C" void __update_tlb(vm_area_struct *vma, unsigned long address, unsigned long)
{
	mm_struct *mm = vma->vm_mm;
	if (mm != current->active_mm)   /* e.g. a debugger touching another process */
		return;

	unsigned long flags = arch_local_irq_save();
	htw_stop();
	address &= ~0x1fffUL;
	write_c0_entryhi((unsigned int)address | (read_c0_entryhi() & 0xff));
	ehb();
	tlb_probe();
	ehb();
	int idx = (int)read_c0_index();
	pgd_t *pgd = &mm->pgd[address >> PGDIR_SHIFT];
	const pte_t *even = *pgd ? pte_offset_kernel(pgd, address) : nullptr;
	write_c0_entrylo0(even ? (unsigned int)(even[0] >> 5) : 0);
	write_c0_entrylo1(even ? (unsigned int)(even[1] >> 5) : 0);
	ehb();
	if (idx < 0)
		tlb_write_random();
	else
		tlb_write_indexed();
	ehb();
	htw_start();
	arch_local_irq_restore(flags);
}
