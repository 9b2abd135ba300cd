/*
 * Pinning user pages: kernel code that works on user memory directly
 * walks a range of an address space, faults in what is missing and takes
 * a reference on each page.  The walk holds mmap_sem for reading and never
 * lets a fault drop it (no caller here gives a lock flag), so a result is
 * final.  Populating mappings (mmap with populate, locked mappings, the
 * heap) is the same walk without pages.  Relies on the fault handler and
 * follow_page_mask.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/gup.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/page-flags.h>
#include <vexor/printk.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <asm/cacheflush.h>
#include <asm/cacheflush-page.h>

#include "../lib/iov_iter_pending.h"

namespace {


/* The first page of a stack that could still grow into the one below it. */
bool stack_guard_page(struct vm_area_struct *vma, unsigned long addr)
{
	if (!(vma->vm_flags & VM_GROWSDOWN) || addr != vma->vm_start)
		return false;
	struct vm_area_struct *prev = vma->vm_prev;
	return !(prev && prev->vm_end == addr && (prev->vm_flags & VM_GROWSDOWN));
}

/* 0 when the walk may touch vma as gup_flags ask, else -EFAULT. */
int check_vma_flags(struct vm_area_struct *vma, unsigned int gup_flags)
{
	unsigned long vm_flags = vma->vm_flags;
	if (vm_flags & (VM_IO | VM_PFNMAP))
		return -EFAULT;
	if (gup_flags & FOLL_WRITE) {
		if (!(vm_flags & VM_WRITE)) {
			if (!(gup_flags & FOLL_FORCE))
				return -EFAULT;
			/* A forced write only ever goes into a private copy. */
			if (vm_flags & VM_SHARED || !(vm_flags & VM_MAYWRITE)) {
				WARN_ONCE(vm_flags & VM_MAYWRITE, "forced write into a shared mapping refused\n");
				return -EFAULT;
			}
		}
	} else if (!(vm_flags & VM_READ)) {
		if (!(gup_flags & FOLL_FORCE) || !(vm_flags & VM_MAYREAD))
			return -EFAULT;
	}
	return 0;
}

/* Faults the page in for the walk; 0 to look again, or a negative error. */
int faultin_page(struct task_struct *tsk, struct vm_area_struct *vma, unsigned long address, unsigned int *flags)
	__no_thread_safety_because("the walk's caller holds vma's space's mmap_sem for reading")
{
	unsigned int fault_flags = 0;
	if (*flags & FOLL_WRITE)
		fault_flags |= FAULT_FLAG_WRITE;
	if (*flags & FOLL_TRIED)
		fault_flags |= FAULT_FLAG_TRIED;
	int ret = handle_mm_fault(vma->vm_mm, vma, address, fault_flags);
	if (ret & VM_FAULT_ERROR) {
		if (ret & VM_FAULT_OOM)
			return -ENOMEM;
		if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
			return (*flags & FOLL_HWPOISON) ? -EHWPOISON : -EFAULT;
		if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
			return -EFAULT;
		BUG();
	}
	if (tsk) {
		if (ret & VM_FAULT_MAJOR)
			tsk->maj_flt++;
		else
			tsk->min_flt++;
	}
	/* A forced write into a read-only private mapping got its copy: look it up without the write flag. */
	if ((ret & VM_FAULT_WRITE) && !(vma->vm_flags & VM_WRITE))
		*flags &= ~FOLL_WRITE;
	return 0;
}

} // namespace

extern "C" {

long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
		      unsigned int gup_flags, struct page **pages, struct vm_area_struct **vmas)
{
	if (!nr_pages)
		return 0;
	BUG_ON(!!pages != !!(gup_flags & FOLL_GET));
	if (!(gup_flags & FOLL_FORCE))
		gup_flags |= FOLL_NUMA;
	long i = 0;
	struct vm_area_struct *vma = nullptr;
	do {
		if (!vma || start >= vma->vm_end) {
			vma = find_extend_vma(mm, start);
			if (!vma || check_vma_flags(vma, gup_flags))
				return i ? i : -EFAULT;
		}
		unsigned int foll_flags = gup_flags;
		struct page *page;
		for (;;) {
			if (fatal_signal_pending(current))
				return i ? i : -ERESTARTSYS;
			cond_resched();
			unsigned int page_mask;
			page = follow_page_mask(vma, start, foll_flags, &page_mask);
			if (page)
				break;
			/* A populate leaves the guard page of a stack untouched. */
			if ((foll_flags & FOLL_POPULATE) && stack_guard_page(vma, start))
				goto next_page;
			int ret = faultin_page(tsk, vma, start, &foll_flags);
			if (ret)
				return i ? i : ret;
		}
		if (IS_ERR(page))
			return i ? i : PTR_ERR(page);
		if (pages) {
			pages[i] = page;
			if (PageAnon(page))
				__flush_anon_page(page, start);
		}
	next_page:
		if (vmas)
			vmas[i] = vma;
		i++;
		start += PAGE_SIZE;
	} while (--nr_pages);
	return i;
}

long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
		    int write, int force, struct page **pages, struct vm_area_struct **vmas)
{
	unsigned int flags = FOLL_TOUCH;
	if (pages)
		flags |= FOLL_GET;
	if (write)
		flags |= FOLL_WRITE;
	if (force)
		flags |= FOLL_FORCE;
	return __get_user_pages(tsk, mm, start, nr_pages, flags, pages, vmas);
}

long get_user_pages_unlocked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			     unsigned long nr_pages, int write, int force, struct page **pages)
{
	down_read(&mm->mmap_sem);
	long ret = get_user_pages(tsk, mm, start, nr_pages, write, force, pages, nullptr);
	up_read(&mm->mmap_sem);
	return ret;
}

int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages)
{
	struct mm_struct *mm = current->mm;
	if (nr_pages <= 0)
		return 0;
	start &= PAGE_MASK;
	return (int)get_user_pages_unlocked(current, mm, start, (unsigned long)nr_pages, write, 0, pages);
}

int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
		     unsigned int fault_flags)
{
	struct vm_area_struct *vma = find_extend_vma(mm, address);
	if (!vma || address < vma->vm_start)
		return -EFAULT;
	unsigned long need = (fault_flags & FAULT_FLAG_WRITE) ? VM_WRITE : VM_READ;
	if (!(vma->vm_flags & need))
		return -EFAULT;
	int ret = handle_mm_fault(mm, vma, address, fault_flags);
	if (ret & VM_FAULT_ERROR) {
		if (ret & VM_FAULT_OOM)
			return -ENOMEM;
		if (ret & (VM_FAULT_HWPOISON | VM_FAULT_HWPOISON_LARGE))
			return -EHWPOISON;
		if (ret & (VM_FAULT_SIGBUS | VM_FAULT_SIGSEGV))
			return -EFAULT;
		BUG();
	}
	if (tsk) {
		if (ret & VM_FAULT_MAJOR)
			tsk->maj_flt++;
		else
			tsk->min_flt++;
	}
	return 0;
}

long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
	__no_thread_safety_because("the caller holds vma's space's mmap_sem for reading; the analysis does not follow vm_mm")
{
	unsigned int gup_flags = FOLL_TOUCH;
	/* The pages of a locked mapping are marked mlocked as they are found. */
	if (vma->vm_flags & VM_LOCKED)
		gup_flags |= FOLL_POPULATE;
	/* Copy-on-write is broken now rather than at the first write. */
	if ((vma->vm_flags & (VM_WRITE | VM_SHARED)) == VM_WRITE)
		gup_flags |= FOLL_WRITE;
	if (vma->vm_flags & (VM_READ | VM_WRITE | VM_EXEC))
		gup_flags |= FOLL_FORCE;
	return __get_user_pages(current, vma->vm_mm, start, (end - start) >> PAGE_SHIFT, gup_flags, nullptr,
				nullptr);
}

int __mm_populate(unsigned long start, unsigned long len, int ignore_errors)
{
	struct mm_struct *mm = current->mm;
	unsigned long end = start + len;
	int ret = 0;
	down_read(&mm->mmap_sem);
	for (unsigned long nstart = start; nstart < end;) {
		struct vm_area_struct *vma = find_vma(mm, nstart);
		if (!vma || vma->vm_start >= end)
			break;
		unsigned long nend = vma->vm_end < end ? vma->vm_end : end;
		if (vma->vm_flags & (VM_IO | VM_PFNMAP)) {
			nstart = nend;
			continue;
		}
		if (nstart < vma->vm_start)
			nstart = vma->vm_start;
		long r = populate_vma_page_range(vma, nstart, nend);
		if (r < 0) {
			if (!ignore_errors) {
				ret = (int)r;
				break;
			}
			nstart = nend;
			continue;
		}
		/* A short walk stopped at a page it could not handle; the next piece meets it again and moves on. */
		nstart += (unsigned long)r << PAGE_SHIFT;
	}
	up_read(&mm->mmap_sem);
	return ret;
}

} // extern "C"
