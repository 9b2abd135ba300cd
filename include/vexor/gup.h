/*
 * Pinning user pages (mm/gup.cpp).  Every walk runs with the space's
 * mmap_sem held for reading (the unlocked and fast forms take it
 * themselves) and returns the number of pages handled, or a negative
 * error when not even the first page could be; a short count means the
 * walk stopped at a page it could not handle.
 */
#pragma once

#include <vexor/types.h>
#include <vexor/mm.h>

struct mm_struct;
struct page;
struct task_struct;
struct vm_area_struct;

#ifdef __cplusplus
extern "C" {
#endif

/* pages is given exactly when gup_flags has FOLL_GET; tsk (or null) is charged the faults. */
long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
		      unsigned int gup_flags, struct page **pages, struct vm_area_struct **vmas)
	__requires_shared(mm->mmap_sem);
long get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
		    int write, int force, struct page **pages, struct vm_area_struct **vmas)
	__requires_shared(mm->mmap_sem);
long get_user_pages_unlocked(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
			     unsigned long nr_pages, int write, int force, struct page **pages);
int get_user_pages_fast(unsigned long start, int nr_pages, int write, struct page **pages);
/* Resolves one fault for a kernel accessor: 0, -ENOMEM, -EFAULT or -EHWPOISON. */
int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
		     unsigned int fault_flags) __requires_shared(mm->mmap_sem);
/* The current space's mmap_sem held for reading. */
/*
 * Copies len bytes between buf and another space's memory at addr, a page
 * at a time, faulting in (and for writes, copying privately) as needed;
 * the bytes transferred, short at the first page that cannot be pinned.
 * mmap_sem not held; access_process_vm answers 0 for a task without a space.
 */
int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr, void *buf, int len,
		       int write);
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, int write);
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, int write);
long populate_vma_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);

#ifdef __cplusplus
}
#endif
