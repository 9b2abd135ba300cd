/*
 * The page-table walker: visits a range of a user space mapping by
 * mapping, directory slot by slot and entry by entry, handing each to
 * the caller's callbacks.  Pieces outside any mapping, and slots without
 * a page table, go to the hole callback.  Raw frame mappings are not
 * walked unless the caller's test says so: their entries name no pages.
 * The caller holds mmap_sem; entries are visited without the page-table
 * lock, which the callbacks take as they need.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/kernel.h>
#include <vexor/mm.h>
#include <vexor/rwsem.h>
#include <asm/pgtable.h>

namespace {

inline unsigned long slot_end(unsigned long addr, unsigned long end)
{
	const unsigned long boundary = (addr + (1UL << PGDIR_SHIFT)) & ~((1UL << PGDIR_SHIFT) - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}

int walk_pte_range(pgd_t *pgd, unsigned long addr, unsigned long end, struct page_walk *walk)
{
	pte_t *pte = pte_offset_kernel(pgd, addr);
	for (;;) {
		int err = walk->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
		if (err)
			return err;
		addr += PAGE_SIZE;
		if (addr == end)
			return 0;
		pte++;
	}
}

int walk_pgd_range(unsigned long addr, unsigned long end, struct page_walk *walk)
{
	int err = 0;
	pgd_t *pgd = &walk->mm->pgd[addr >> PGDIR_SHIFT];
	do {
		const unsigned long next = slot_end(addr, end);
		if (unlikely(!pgd_none(*pgd) && (*pgd & ~PAGE_MASK))) {
			/* A corrupt slot is reported and emptied, then counts as a hole. */
			pmd_clear_bad(pgd);
		}
		if (pgd_none(*pgd) || !walk->vma) {
			if (walk->pte_hole)
				err = walk->pte_hole(addr, next, walk);
		} else {
			if (walk->pmd_entry)
				err = walk->pmd_entry(pgd, addr, next, walk);
			if (!err && walk->pte_entry)
				err = walk_pte_range(pgd, addr, next, walk);
		}
		if (err)
			break;
		addr = next;
		pgd++;
	} while (addr != end);
	return err;
}

/* Whether to walk the current mapping's piece: 0 walk, 1 skip, negative stop. */
int walk_page_test(unsigned long start, unsigned long end, struct page_walk *walk)
{
	if (walk->test_walk)
		return walk->test_walk(start, end, walk);
	if (walk->vma->vm_flags & VM_PFNMAP) {
		int err = 1;
		if (walk->pte_hole)
			err = walk->pte_hole(start, end, walk);
		return err ? err : 1;
	}
	return 0;
}

int __walk_page_range(unsigned long start, unsigned long end, struct page_walk *walk)
{
	if (walk->pmd_entry || walk->pte_entry)
		return walk_pgd_range(start, end, walk);
	return 0;
}

} // namespace

extern "C" {

int walk_page_range(unsigned long start, unsigned long end, struct page_walk *walk)
	__no_thread_safety_because("the caller holds the walked space's mmap_sem")
{
	if (start >= end)
		return -EINVAL;
	if (!walk->mm)
		return -EINVAL;
	BUG_ON(!rwsem_is_locked(&walk->mm->mmap_sem));

	int err = 0;
	struct vm_area_struct *vma = find_vma(walk->mm, start);
	do {
		unsigned long next;
		if (!vma) {
			/* After the last mapping. */
			walk->vma = nullptr;
			next = end;
		} else if (start < vma->vm_start) {
			/* Before a mapping. */
			walk->vma = nullptr;
			next = min(end, vma->vm_start);
		} else {
			walk->vma = vma;
			next = min(end, vma->vm_end);
			vma = vma->vm_next;
			err = walk_page_test(start, next, walk);
			if (err > 0) {
				err = 0;
				start = next;
				continue;
			}
			if (err < 0)
				break;
		}
		if (walk->vma || walk->pte_hole)
			err = __walk_page_range(start, next, walk);
		if (err)
			break;
		start = next;
	} while (start < end);
	return err;
}

int walk_page_vma(struct vm_area_struct *vma, struct page_walk *walk)
	__no_thread_safety_because("the caller holds the walked space's mmap_sem")
{
	if (!walk->mm)
		return -EINVAL;
	BUG_ON(!rwsem_is_locked(&walk->mm->mmap_sem));
	BUG_ON(!vma);
	walk->vma = vma;
	int err = walk_page_test(vma->vm_start, vma->vm_end, walk);
	if (err > 0)
		return 0;
	if (err < 0)
		return err;
	return __walk_page_range(vma->vm_start, vma->vm_end, walk);
}

} // extern "C"
