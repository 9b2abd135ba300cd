/*
 * madvise: usage hints for a range of the current space.  Some change the
 * mappings' flags (read-ahead pattern, copying on fork, core dumps) and
 * split or merge mappings at the range's ends; will-need starts
 * read-ahead or swap-in; don't-need drops the pages at once; remove
 * punches a hole into the file behind a shared writable mapping.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/mmu_gather.h>
#include <vexor/namei.h>
#include <vexor/pagemap.h>
#include <vexor/radix-tree.h>
#include <vexor/sched.h>
#include <vexor/spinlock.h>
#include <vexor/swap.h>
#include <asm/pgtable.h>

#include "memory_pending.h"

namespace {

enum : int {
	MADV_NORMAL = 0,
	MADV_RANDOM = 1,
	MADV_SEQUENTIAL = 2,
	MADV_WILLNEED = 3,
	MADV_DONTNEED = 4,
	MADV_REMOVE = 9,
	MADV_DONTFORK = 10,
	MADV_DOFORK = 11,
	MADV_DONTDUMP = 16,
	MADV_DODUMP = 17,
};

constexpr int FALLOC_FL_KEEP_SIZE = 0x1;
constexpr int FALLOC_FL_PUNCH_HOLE = 0x2;
/* Huge-page mappings: never created here. */
constexpr unsigned long VM_HUGETLB = 0x00400000;
constexpr unsigned int RADIX_TREE_EXCEPTIONAL_SHIFT = 2;

inline unsigned long pte_to_swp_entry(pte_t pte) { return ((pte & 0x1f00UL) << 17) | (pte >> 13); }

inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
	unsigned long boundary = (addr + (1UL << PGDIR_SHIFT)) & ~((1UL << PGDIR_SHIFT) - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}

bool madvise_behavior_valid(int behavior)
{
	switch (behavior) {
	case MADV_NORMAL:
	case MADV_RANDOM:
	case MADV_SEQUENTIAL:
	case MADV_WILLNEED:
	case MADV_DONTNEED:
	case MADV_REMOVE:
	case MADV_DONTFORK:
	case MADV_DOFORK:
	case MADV_DONTDUMP:
	case MADV_DODUMP:
		return true;
	default:
		return false;
	}
}

/* Will-need, don't-need and remove leave the mapping set alone: the read hold is enough. */
bool madvise_need_mmap_write(int behavior)
{
	return behavior != MADV_REMOVE && behavior != MADV_WILLNEED && behavior != MADV_DONTNEED;
}

/* The flag advice: new flags for [start, end) of vma, merging or splitting as needed. */
int madvise_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		     unsigned long end, int behavior)
	__no_thread_safety_because("the current space's mmap_sem is held for writing by sys_madvise")
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long new_flags = vma->vm_flags;
	int error = 0;
	switch (behavior) {
	case MADV_NORMAL:
		new_flags &= ~(VM_RAND_READ | VM_SEQ_READ);
		break;
	case MADV_SEQUENTIAL:
		new_flags = (new_flags & ~VM_RAND_READ) | VM_SEQ_READ;
		break;
	case MADV_RANDOM:
		new_flags = (new_flags & ~VM_SEQ_READ) | VM_RAND_READ;
		break;
	case MADV_DONTFORK:
		new_flags |= VM_DONTCOPY;
		break;
	case MADV_DOFORK:
		/* Device memory must not be copied into a child. */
		if (vma->vm_flags & VM_IO)
			return -EINVAL;
		new_flags &= ~VM_DONTCOPY;
		break;
	case MADV_DONTDUMP:
		new_flags |= VM_DONTDUMP;
		break;
	case MADV_DODUMP:
		if (new_flags & VM_SPECIAL)
			return -EINVAL;
		new_flags &= ~VM_DONTDUMP;
		break;
	}
	if (new_flags == vma->vm_flags) {
		*prev = vma;
		return 0;
	}
	{
		unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
		*prev = vma_merge(mm, *prev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff);
	}
	if (*prev) {
		vma = *prev;
	} else {
		*prev = vma;
		if (start != vma->vm_start) {
			error = split_vma(mm, vma, start, 1);
			if (error)
				goto out;
		}
		if (end != vma->vm_end) {
			error = split_vma(mm, vma, end, 0);
			if (error)
				goto out;
		}
	}
	vma->vm_flags = new_flags;
out:
	/* No room for one more mapping is a passing condition to the caller. */
	if (error == -ENOMEM)
		error = -EAGAIN;
	return error;
}

/* Starts the swap-in of every swap entry of [start, end) within one page table. */
void swapin_walk_pmd_entry(struct vm_area_struct *vma, pgd_t *pgd, unsigned long start, unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	for (unsigned long index = start; index != end; index += PAGE_SIZE) {
		spin_lock(&mm->page_table_lock);
		pte_t pte = *pte_offset_kernel(pgd, index);
		spin_unlock(&mm->page_table_lock);
		if (pte_present(pte) || pte_none(pte))
			continue;
		struct page *page = read_swap_cache_async(pte_to_swp_entry(pte), GFP_HIGHUSER_MOVABLE, vma, index);
		if (page)
			put_page(page);
	}
}

void force_swapin_readahead(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	struct mm_struct *mm = vma->vm_mm;
	while (start != end) {
		unsigned long next = pgd_addr_end(start, end);
		pgd_t *pgd = &mm->pgd[start >> PGDIR_SHIFT];
		if (!pgd_none(*pgd))
			swapin_walk_pmd_entry(vma, pgd, start, next);
		start = next;
		cond_resched();
	}
}

/* A tmpfs file keeps swap entries in its index: those pages are read into the swap cache. */
void force_shm_swapin_readahead(struct vm_area_struct *vma, unsigned long start, unsigned long end,
				struct address_space *mapping)
{
	for (unsigned long index = start; index < end; index += PAGE_SIZE) {
		pgoff_t pgoff = ((index - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
		struct page *page = find_get_entry(mapping, pgoff);
		if (!radix_tree_exceptional_entry(page)) {
			if (page)
				put_page(page);
			continue;
		}
		unsigned long swap = reinterpret_cast<unsigned long>(page) >> RADIX_TREE_EXCEPTIONAL_SHIFT;
		page = read_swap_cache_async(swap, GFP_HIGHUSER_MOVABLE, nullptr, 0);
		if (page)
			put_page(page);
	}
	lru_add_drain();
}

/* Read-ahead hints: their failures are not the caller's to see. */
int madvise_willneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		     unsigned long end)
{
	struct file *file = vma->vm_file;
	*prev = vma;
	if (!file) {
		force_swapin_readahead(vma, start, end);
		lru_add_drain();
		return 0;
	}
	if (shmem_mapping(file->f_mapping)) {
		force_shm_swapin_readahead(vma, start, end, file->f_mapping);
		return 0;
	}
	pgoff_t first = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	if (end > vma->vm_end)
		end = vma->vm_end;
	pgoff_t last = ((end - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	(void)force_page_cache_readahead(file->f_mapping, file, first, last - first);
	return 0;
}

int madvise_dontneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		     unsigned long end)
{
	*prev = vma;
	if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
		return -EINVAL;
	zap_page_range(vma, start, end - start, nullptr);
	return 0;
}

/* Drops mmap_sem around the hole punch: *prev is null, so the caller looks the next mapping up again. */
int madvise_remove(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		   unsigned long end) __no_thread_safety_because("drops and retakes the read hold sys_madvise took")
{
	*prev = nullptr;
	if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB))
		return -EINVAL;
	struct file *f = vma->vm_file;
	if (!f || !f->f_mapping || !f->f_mapping->host)
		return -EINVAL;
	if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
		return -EACCES;
	loff_t offset = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
	struct mm_struct *mm = current->mm;
	get_file(f);
	up_read(&mm->mmap_sem);
	int error = vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, (loff_t)(end - start));
	fput(f);
	down_read(&mm->mmap_sem);
	return error;
}

int madvise_vma(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
		unsigned long end, int behavior)
{
	switch (behavior) {
	case MADV_REMOVE:
		return madvise_remove(vma, prev, start, end);
	case MADV_WILLNEED:
		return madvise_willneed(vma, prev, start, end);
	case MADV_DONTNEED:
		return madvise_dontneed(vma, prev, start, end);
	default:
		return madvise_behavior(vma, prev, start, end, behavior);
	}
}

} // namespace

extern "C" long sys_madvise(unsigned long start, size_t len_in, int behavior)
	__no_thread_safety_because("the hold taken, read or write, depends on the advice")
{
	if (!madvise_behavior_valid(behavior))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	size_t len = (len_in + PAGE_SIZE - 1) & PAGE_MASK;
	/* A length that rounds to nothing wrapped. */
	if (len_in && !len)
		return -EINVAL;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;

	struct mm_struct *mm = current->mm;
	const bool write = madvise_need_mmap_write(behavior);
	if (write)
		down_write(&mm->mmap_sem);
	else
		down_read(&mm->mmap_sem);
	struct vm_area_struct *prev;
	struct vm_area_struct *vma = find_vma_prev(mm, start, &prev);
	if (vma && start > vma->vm_start)
		prev = vma;
	/* FIXME: a block-I/O plug batches the read-ahead requests here once the block layer has one. */
	int unmapped_error = 0;
	int error;
	for (;;) {
		error = -ENOMEM;
		if (!vma)
			break;
		if (start < vma->vm_start) {
			unmapped_error = -ENOMEM;
			start = vma->vm_start;
			if (start >= end)
				break;
		}
		unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
		error = madvise_vma(vma, &prev, start, tmp, behavior);
		if (error)
			break;
		start = tmp;
		if (prev && start < prev->vm_end)
			start = prev->vm_end;
		error = unmapped_error;
		if (start >= end)
			break;
		if (prev)
			vma = prev->vm_next;
		else
			vma = find_vma(mm, start);
	}
	if (write)
		up_write(&mm->mmap_sem);
	else
		up_read(&mm->mmap_sem);
	return error;
}
