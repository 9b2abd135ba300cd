/*
 * msync: writes the dirty pages of the shared file mappings of a range
 * back to their files and waits for them.  The write-back runs without
 * mmap_sem, so the mappings are looked up again after each file.
 */
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/sched.h>
#include <vexor/sync.h>

namespace {

constexpr int MS_ASYNC = 1;
constexpr int MS_INVALIDATE = 2;
constexpr int MS_SYNC = 4;

} // namespace

extern "C" long sys_msync(unsigned long start, size_t len, int flags)
{
	struct mm_struct *mm = current->mm;
	int unmapped_error = 0;
	int error = -EINVAL;
	if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
		return error;
	if (start & ~PAGE_MASK)
		return error;
	if ((flags & MS_ASYNC) && (flags & MS_SYNC))
		return error;
	len = (len + PAGE_SIZE - 1) & PAGE_MASK;
	unsigned long end = start + len;
	if (end < start)
		return -ENOMEM;
	if (end == start)
		return 0;

	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, start);
	for (;;) {
		error = -ENOMEM;
		if (!vma)
			break;
		/* A hole: what is mapped is still synced, and the call reports the hole. */
		if (start < vma->vm_start) {
			start = vma->vm_start;
			if (start >= end)
				break;
			unmapped_error = -ENOMEM;
		}
		error = -EBUSY;
		if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED))
			break;
		struct file *file = vma->vm_file;
		loff_t fstart = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
		loff_t fend = fstart + (loff_t)((end < vma->vm_end ? end : vma->vm_end) - start) - 1;
		start = vma->vm_end;
		if ((flags & MS_SYNC) && file && (vma->vm_flags & VM_SHARED)) {
			get_file(file);
			up_read(&mm->mmap_sem);
			error = vfs_fsync_range(file, fstart, fend, 1);
			fput(file);
			if (error || start >= end)
				return error ? error : unmapped_error;
			down_read(&mm->mmap_sem);
			vma = find_vma(mm, start);
		} else {
			if (start >= end) {
				error = 0;
				break;
			}
			vma = vma->vm_next;
		}
	}
	up_read(&mm->mmap_sem);
	return error ? error : unmapped_error;
}
