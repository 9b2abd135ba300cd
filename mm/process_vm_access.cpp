/*
 * process_vm_readv and process_vm_writev: copies between the caller's
 * buffers and another process's memory without a trip through ptrace.
 * The remote pages are pinned a batch at a time (faulting them in, and
 * for writes making private copies, as the owner's own access would);
 * neither space's mmap_sem is held across a copy, so a local fault can
 * be served while remote pages are pinned.
 */
#include <vexor/errno.h>
#include <vexor/gup.h>
#include <vexor/kernel.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/pid.h>
#include <vexor/ptrace.h>
#include <vexor/rcupdate.h>
#include <vexor/sched.h>
#include <vexor/slab.h>
#include <vexor/swap.h>
#include <vexor/uio.h>
#include <vexor/writeback.h>
#include <asm/uaccess.h>

namespace {

/* Page pointers on the stack before an allocation is needed. */
constexpr unsigned long PVM_MAX_PP_ARRAY_COUNT = 16;
/* The allocated page-pointer array never takes more than two pages. */
constexpr unsigned long PVM_MAX_KMALLOC_PAGES = PAGE_SIZE * 2;

/* Copies len bytes from offset in the pinned pages to or from the local iterator; 0 or -EFAULT. */
int process_vm_rw_pages(struct page **pages, unsigned long offset, size_t len, struct iov_iter *iter, int vm_write)
{
	while (len && iov_iter_count(iter)) {
		struct page *page = *pages++;
		size_t copy = PAGE_SIZE - offset;
		if (copy > len)
			copy = len;
		size_t copied;
		if (vm_write) {
			copied = copy_page_from_iter(page, offset, copy, iter);
			set_page_dirty_lock(page);
		} else {
			copied = copy_page_to_iter(page, offset, copy, iter);
		}
		len -= copied;
		/* A short copy with local room left is a local fault. */
		if (copied < copy && iov_iter_count(iter))
			return -EFAULT;
		offset = 0;
	}
	return 0;
}

/* One remote range, in batches of at most max_pages pinned pages; 0 or an error. */
int process_vm_rw_single_vec(unsigned long addr, unsigned long len, struct iov_iter *iter, struct page **pages,
			     unsigned long max_pages, struct mm_struct *mm, struct task_struct *task, int vm_write)
{
	if (len == 0)
		return 0;
	unsigned long pa = addr & PAGE_MASK;
	unsigned long start_offset = addr - pa;
	unsigned long nr_pages = (addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1;
	int rc = 0;
	while (!rc && nr_pages && iov_iter_count(iter)) {
		unsigned long n = min(nr_pages, max_pages);
		long pinned = get_user_pages_unlocked(task, mm, pa, n, vm_write, 0, pages);
		if (pinned <= 0)
			return -EFAULT;
		unsigned long bytes = (unsigned long)pinned * PAGE_SIZE - start_offset;
		if (bytes > len)
			bytes = len;
		rc = process_vm_rw_pages(pages, start_offset, bytes, iter, vm_write);
		len -= bytes;
		start_offset = 0;
		nr_pages -= (unsigned long)pinned;
		pa += (unsigned long)pinned * PAGE_SIZE;
		while (pinned)
			put_page(pages[--pinned]);
	}
	return rc;
}

ssize_t process_vm_rw_core(pid_t pid, struct iov_iter *iter, const struct iovec *rvec, unsigned long riovcnt,
			   unsigned long flags, int vm_write)
{
	struct page *pp_stack[PVM_MAX_PP_ARRAY_COUNT];
	struct page **process_pages = pp_stack;
	unsigned long max_pages = PVM_MAX_PP_ARRAY_COUNT;
	const size_t total_len = iov_iter_count(iter);
	ssize_t rc = 0;
	(void)flags;

	/* The largest remote entry sizes the page-pointer array. */
	unsigned long nr_pages = 0;
	for (unsigned long i = 0; i < riovcnt; i++) {
		const unsigned long base = rvec[i].iov_base.uaddr();
		const unsigned long len = rvec[i].iov_len;
		if (len) {
			unsigned long n = (base + len) / PAGE_SIZE - base / PAGE_SIZE + 1;
			nr_pages = max(nr_pages, n);
		}
	}
	if (nr_pages == 0)
		return 0;
	if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
		size_t bytes = min(PVM_MAX_KMALLOC_PAGES, sizeof(struct page *) * nr_pages);
		process_pages = static_cast<struct page **>(kmalloc(bytes, GFP_KERNEL));
		if (!process_pages)
			return -ENOMEM;
		max_pages = bytes / sizeof(struct page *);
	}

	rcu_read_lock();
	struct task_struct *task = find_task_by_vpid(pid);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task) {
		rc = -ESRCH;
		goto free_pages;
	}

	{
		struct mm_struct *mm = mm_access(task, PTRACE_MODE_ATTACH);
		if (!mm || IS_ERR(mm)) {
			rc = !mm ? -ESRCH : PTR_ERR(mm);
			/* A refused access is a permission error to the caller, as for ptrace. */
			if (rc == -EACCES)
				rc = -EPERM;
			goto put_task;
		}
		for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++)
			rc = process_vm_rw_single_vec(rvec[i].iov_base.uaddr(), rvec[i].iov_len, iter,
						      process_pages, max_pages, mm, task, vm_write);
		/* What was copied counts even when a later range failed. */
		if (total_len - iov_iter_count(iter))
			rc = (ssize_t)(total_len - iov_iter_count(iter));
		mmput(mm);
	}

put_task:
	put_task_struct(task);
free_pages:
	if (process_pages != pp_stack)
		kfree(process_pages);
	return rc;
}

ssize_t process_vm_rw(pid_t pid, unsigned long lvec, unsigned long liovcnt, unsigned long rvec,
		      unsigned long riovcnt, unsigned long flags, int vm_write)
{
	struct iovec iovstack_l[UIO_FASTIOV];
	struct iovec iovstack_r[UIO_FASTIOV];
	struct iovec *iov_l = iovstack_l;
	struct iovec *iov_r = iovstack_r;
	struct iov_iter iter;

	if (flags != 0)
		return -EINVAL;

	ssize_t rc = import_iovec(vm_write ? WRITE : READ, user_ptr<const struct iovec>(lvec), (unsigned)liovcnt,
				  UIO_FASTIOV, &iov_l, &iter);
	if (rc < 0)
		return rc;
	if (!iov_iter_count(&iter))
		goto free_iov_l;

	/* The remote ranges are checked for shape only: they are not ours to touch. */
	rc = rw_copy_check_uvector(CHECK_IOVEC_ONLY, user_ptr<const struct iovec>(rvec), riovcnt, UIO_FASTIOV,
				   iovstack_r, &iov_r);
	if (rc <= 0)
		goto free_iov_r;

	rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, flags, vm_write);

free_iov_r:
	if (iov_r != iovstack_r)
		kfree(iov_r);
free_iov_l:
	kfree(iov_l);
	return rc;
}

} // namespace

extern "C" {

long sys_process_vm_readv(pid_t pid, unsigned long lvec, unsigned long liovcnt, unsigned long rvec,
			  unsigned long riovcnt, unsigned long flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 0);
}

long sys_process_vm_writev(pid_t pid, unsigned long lvec, unsigned long liovcnt, unsigned long rvec,
			   unsigned long riovcnt, unsigned long flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 1);
}

} // extern "C"
