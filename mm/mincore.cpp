/*
 * mincore: one byte per page of a range of the current space, 1 when the
 * page is resident (mapped, in the page cache, or in the swap cache).
 * Works through one kernel page of results per round and drops mmap_sem
 * between rounds; each round covers at most one mapping.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/gfp.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/page-flags.h>
#include <vexor/pagemap.h>
#include <vexor/radix-tree.h>
#include <vexor/sched.h>
#include <vexor/spinlock.h>
#include <vexor/swap.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

#include "memory_pending.h"

namespace {

/* Exceptional page-cache entries keep their value above these bits. */
constexpr unsigned int RADIX_TREE_EXCEPTIONAL_SHIFT = 2;

/* A non-present, non-empty entry as the swap layer's value: type << 25 | offset. */
inline unsigned long pte_to_swp_entry(pte_t pte) { return ((pte & 0x1f00UL) << 17) | (pte >> 13); }

inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + (1UL << PGDIR_SHIFT)) & ~((1UL << PGDIR_SHIFT) - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}

/*
 * Whether the page at pgoff of a page cache is there and up to date.  A
 * tmpfs file keeps swap entries in its index for pages that went to swap:
 * those are looked up in the swap cache.  Any other exceptional entry is
 * the shadow of an evicted page.
 */
unsigned char mincore_page(struct address_space *mapping, pgoff_t pgoff)
{
	unsigned char present = 0;
	struct page *page = find_get_entry(mapping, pgoff);
	if (page && radix_tree_exceptional_entry(page)) {
		if (shmem_mapping(mapping)) {
			unsigned long swp = reinterpret_cast<unsigned long>(page) >> RADIX_TREE_EXCEPTIONAL_SHIFT;
			page = find_get_page(swap_address_space(swp), swp);
		} else {
			page = nullptr;
		}
	}
	if (page) {
		present = PageUptodate(page) ? 1 : 0;
		put_page(page);
	}
	return present;
}

/* A range without entries: a file mapping asks its page cache, anonymous memory is not resident. */
void __mincore_unmapped_range(unsigned long addr, unsigned long end, struct vm_area_struct *vma,
			      unsigned char *vec)
{
	unsigned long nr = (end - addr) >> PAGE_SHIFT;
	if (vma->vm_file) {
		pgoff_t pgoff = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
		for (unsigned long i = 0; i < nr; i++, pgoff++)
			vec[i] = mincore_page(vma->vm_file->f_mapping, pgoff);
	} else {
		for (unsigned long i = 0; i < nr; i++)
			vec[i] = 0;
	}
}

/* The walk's hole callback; returns the bytes produced. */
unsigned long mincore_unmapped_range(unsigned long addr, unsigned long end, struct vm_area_struct *vma,
				     unsigned char *vec)
{
	__mincore_unmapped_range(addr, end, vma, vec);
	return (end - addr) >> PAGE_SHIFT;
}

/* The walk's per-table callback over [addr, end) of one page table. */
unsigned long mincore_pte_range(pgd_t *pgd, unsigned long addr, unsigned long end, struct vm_area_struct *vma,
				unsigned char *vec)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long nr = (end - addr) >> PAGE_SHIFT;
	spin_lock(&mm->page_table_lock);
	pte_t *ptep = pte_offset_kernel(pgd, addr);
	for (; addr != end; ptep++, addr += PAGE_SIZE) {
		pte_t pte = *ptep;
		if (pte_none(pte)) {
			__mincore_unmapped_range(addr, addr + PAGE_SIZE, vma, vec);
		} else if (pte_present(pte)) {
			*vec = 1;
		} else {
			/* A swap entry: resident when its page is still in the swap cache. */
			unsigned long entry = pte_to_swp_entry(pte);
			*vec = mincore_page(swap_address_space(entry), entry);
		}
		vec++;
	}
	spin_unlock(&mm->page_table_lock);
	cond_resched();
	return nr;
}

/*
 * The bytes of [addr, addr + pages) that the mapping holding addr
 * covers, into vec; the number produced or -ENOMEM when addr is in a hole.
 */
long do_mincore(unsigned long addr, unsigned long pages, unsigned char *vec)
	__no_thread_safety_because("the current space's mmap_sem is held for reading by the caller")
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || addr < vma->vm_start)
		return -ENOMEM;
	unsigned long end = addr + (pages << PAGE_SHIFT);
	if (vma->vm_end < end)
		end = vma->vm_end;
	unsigned long start = addr;
	while (addr != end) {
		unsigned long next = pgd_addr_end(addr, end);
		pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
		if (pgd_none(*pgd))
			vec += mincore_unmapped_range(addr, next, vma, vec);
		else
			vec += mincore_pte_range(pgd, addr, next, vma, vec);
		addr = next;
	}
	return (long)((end - start) >> PAGE_SHIFT);
}

} // namespace

extern "C" long sys_mincore(unsigned long start, size_t len, unsigned long vec_addr)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!access_ok(user_ptr<const void>(start), len))
		return -ENOMEM;
	unsigned long pages = len >> PAGE_SHIFT;
	pages += (len & ~PAGE_MASK) != 0;
	user_ptr<unsigned char> vec(vec_addr);
	if (!access_ok(vec, pages))
		return -EFAULT;
	auto *tmp = reinterpret_cast<unsigned char *>(__get_free_page(GFP_USER));
	if (!tmp)
		return -EAGAIN;
	struct mm_struct *mm = current->mm;
	long retval = 0;
	while (pages) {
		down_read(&mm->mmap_sem);
		retval = do_mincore(start, pages < PAGE_SIZE ? pages : PAGE_SIZE, tmp);
		up_read(&mm->mmap_sem);
		if (retval <= 0)
			break;
		if (copy_to_user(vec, tmp, (unsigned long)retval)) {
			retval = -EFAULT;
			break;
		}
		pages -= (unsigned long)retval;
		vec = vec + (unsigned long)retval;
		start += (unsigned long)retval << PAGE_SHIFT;
		retval = 0;
	}
	free_page(reinterpret_cast<unsigned long>(tmp));
	return retval;
}
