/*
 * Single page-table entries changed in a TLB-safe way for the fault,
 * reclaim and protection code, and the reports of corrupt directory
 * entries.  The upper levels are folded into the directory here.
 */
#include <vexor/bug.h>
#include <vexor/mm.h>
#include <vexor/printk.h>
#include <asm/pgtable.h>
#include <asm/smp.h>

extern "C" {

void pgd_clear_bad(pgd_t *pgd)
{
	printk("%s:%d: bad pgd %08lx.\n", __FILE__, 21, *pgd);
}

void pud_clear_bad(pgd_t *pud)
{
	printk("%s:%d: bad pgd %08lx.\n", __FILE__, 27, *pud);
}

void pmd_clear_bad(pgd_t *pmd)
{
	printk("%s:%d: bad pgd %08lx.\n", __FILE__, 33, *pmd);
	*pmd = reinterpret_cast<unsigned long>(invalid_pte_table);
}

int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, int dirty)
{
	int changed = *ptep != entry;
	if (changed) {
		set_pte(ptep, entry);
		flush_tlb_page(vma, address);
	}
	return changed;
}

int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	pte_t pte = *ptep;
	if (!(pte & _PAGE_ACCESSED))
		return 0;
	set_pte(ptep, pte & ~(_PAGE_ACCESSED | _PAGE_VALID));
	flush_tlb_page(vma, address);
	return 1;
}

pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
	pte_t pte = *ptep;
	pte_clear(ptep);
	flush_tlb_page(vma, address);
	return pte;
}

/* Huge directory entries do not exist in this configuration. */
int pmdp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pgd_t *pmdp, pgd_t entry, int dirty)
{
	BUG();
}

int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pgd_t *pmdp)
{
	BUG();
}

} // extern "C"
