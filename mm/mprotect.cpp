/*
 * Protection changes: mprotect rewrites the access rights of a range of
 * the current space, splitting mappings at the range's ends or merging
 * them with equal neighbours, and rewrites the present page-table
 * entries in place (frame, accessed and dirty state kept).  Making a
 * private mapping writable charges it to the committed total once.
 * Exec also uses mprotect_fixup for the new program's stack.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/gup.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/sched.h>
#include <vexor/spinlock.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include <asm/tlbflush.h>

namespace {

/* Extend a change to the start of a grows-down mapping, or to the end of a grows-up one. */
constexpr unsigned long PROT_SEM = 0x10;
constexpr unsigned long PROT_GROWSDOWN = 0x01000000;
constexpr unsigned long PROT_GROWSUP = 0x02000000;
/* Huge-page mappings: never created here, but a flag that keeps them uncharged. */
constexpr unsigned long VM_HUGETLB = 0x00400000;

/* What an entry keeps across a protection change: its frame and its accessed and dirty state. */
constexpr pte_t PTE_CHG_MASK = ~((1UL << PFN_SHIFT) - 1) | _PAGE_ACCESSED | _PAGE_MODIFIED;

/* The entry with newprot's bits; the hardware bits follow the software ones they stand for. */
inline pte_t pte_modify(pte_t pte, unsigned long newprot)
{
	pte = (pte & PTE_CHG_MASK) | (newprot & ~PTE_CHG_MASK & ~(_PAGE_VALID | _PAGE_DIRTY));
	if ((pte & _PAGE_ACCESSED) && (pte & _PAGE_READ))
		pte |= _PAGE_VALID;
	if ((pte & _PAGE_MODIFIED) && (pte & _PAGE_WRITE))
		pte |= _PAGE_DIRTY;
	return pte;
}

inline pte_t pte_mkwrite(pte_t pte)
{
	pte |= _PAGE_WRITE;
	if (pte & _PAGE_MODIFIED)
		pte |= _PAGE_DIRTY;
	return pte;
}

inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + (1UL << PGDIR_SHIFT)) & ~((1UL << PGDIR_SHIFT) - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}

inline bool pgd_bad(pgd_t pgd) { return (pgd & ~PAGE_MASK) != 0; }

unsigned long change_pte_range(struct vm_area_struct *vma, pgd_t *pgd, unsigned long addr, unsigned long end,
			       unsigned long newprot, int dirty_accountable)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long pages = 0;
	spin_lock(&mm->page_table_lock);
	pte_t *pte = pte_offset_kernel(pgd, addr);
	for (; addr != end; pte++, addr += PAGE_SIZE) {
		pte_t oldpte = *pte;
		/* Swap entries and empty slots carry no protection. */
		if (!pte_present(oldpte))
			continue;
		pte_t ptent = pte_modify(oldpte, newprot);
		/* A page known to be dirty needs no write fault to say so. */
		if (dirty_accountable && pte_dirty(ptent))
			ptent = pte_mkwrite(ptent);
		htw_stop();
		set_pte(pte, ptent);
		htw_start();
		pages++;
	}
	spin_unlock(&mm->page_table_lock);
	return pages;
}

} // namespace

extern "C" {

unsigned long change_protection(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				unsigned long newprot, int dirty_accountable, int prot_numa)
{
	(void)prot_numa;
	struct mm_struct *mm = vma->vm_mm;
	BUG_ON(start >= end);
	unsigned long pages = 0;
	flush_cache_range(vma, start, end);
	for (unsigned long addr = start; addr != end;) {
		unsigned long next = pgd_addr_end(addr, end);
		pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
		if (pgd_none(*pgd)) {
			addr = next;
			continue;
		}
		if (unlikely(pgd_bad(*pgd))) {
			pmd_clear_bad(pgd);
			addr = next;
			continue;
		}
		pages += change_pte_range(vma, pgd, addr, next, newprot, dirty_accountable);
		addr = next;
	}
	if (pages)
		flush_tlb_range(vma, start, end);
	return pages;
}

int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
		   unsigned long end, unsigned long newflags)
	__no_thread_safety_because("the space's mmap_sem is held for writing by every caller")
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long oldflags = vma->vm_flags;
	long nrpages = (long)((end - start) >> PAGE_SHIFT);
	long charged = 0;
	int error;
	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}
	/*
	 * A private mapping that becomes writable is charged now, as if it
	 * had been writable from the start; becoming read-only never
	 * uncharges, so a later write cannot overcommit.
	 */
	if ((newflags & VM_WRITE) && !(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
		charged = nrpages;
		if (security_vm_enough_memory_mm(mm, charged))
			return -ENOMEM;
		newflags |= VM_ACCOUNT;
	}
	{
		unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
		*pprev = vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff);
	}
	if (*pprev) {
		vma = *pprev;
	} else {
		*pprev = vma;
		if (start != vma->vm_start) {
			error = split_vma(mm, vma, start, 1);
			if (error)
				goto fail;
		}
		if (end != vma->vm_end) {
			error = split_vma(mm, vma, end, 0);
			if (error)
				goto fail;
		}
	}
	vma->vm_flags = newflags;
	{
		int dirty_accountable = vma_wants_writenotify(vma);
		vma_set_page_prot(vma);
		change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable, 0);
	}
	/* Copy-on-write of a locked private mapping happens now, not at later faults. */
	if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
		(void)populate_vma_page_range(vma, start, end);
	vm_stat_account(mm, oldflags, vma->vm_file, -nrpages);
	vm_stat_account(mm, newflags, vma->vm_file, nrpages);
	return 0;

fail:
	vm_unacct_memory(charged);
	return error;
}

long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
	const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	len = (len + PAGE_SIZE - 1) & PAGE_MASK;
	unsigned long end = start + len;
	if (end <= start)
		return -ENOMEM;
	prot &= ~(PROT_GROWSDOWN | PROT_GROWSUP);
	if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
		return -EINVAL;
	if ((prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC))
		prot |= PROT_EXEC;
	const unsigned long vm_flags = prot & (VM_READ | VM_WRITE | VM_EXEC);

	struct mm_struct *mm = current->mm;
	long error = -ENOMEM;
	down_write(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, start);
	struct vm_area_struct *prev;
	if (!vma)
		goto out;
	prev = vma->vm_prev;
	if (unlikely(grows & PROT_GROWSDOWN)) {
		if (vma->vm_start >= end)
			goto out;
		start = vma->vm_start;
		error = -EINVAL;
		if (!(vma->vm_flags & VM_GROWSDOWN))
			goto out;
	} else {
		if (vma->vm_start > start)
			goto out;
		/* No mapping grows up here. */
		if (unlikely(grows & PROT_GROWSUP)) {
			error = -EINVAL;
			goto out;
		}
	}
	if (start > vma->vm_start)
		prev = vma;
	for (unsigned long nstart = start;;) {
		unsigned long newflags = vm_flags | (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC));
		/* Each right asked for must be among the mapping's may-rights. */
		if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) {
			error = -EACCES;
			goto out;
		}
		unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
		error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
		if (error)
			goto out;
		nstart = tmp;
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			goto out;
		vma = prev->vm_next;
		if (!vma || vma->vm_start != nstart) {
			error = -ENOMEM;
			goto out;
		}
	}
out:
	up_write(&mm->mmap_sem);
	return error;
}

} // extern "C"
