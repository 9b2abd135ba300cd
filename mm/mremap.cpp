/*
 * Remapping: mremap shrinks a mapping, grows it in place when the range
 * after it is free, or moves it.  A move never copies data: the page-table
 * entries themselves go to the new place, a bounded step at a time, under
 * the locks the reverse map walks with, so that a walker sees each entry
 * either at its old or at its new place.  Exec moves the new program's
 * stack with move_page_tables as well.
 */
#include <vexor/bug.h>
#include <vexor/capability.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/rmap.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/signal.h>
#include <vexor/spinlock.h>
#include <asm/cacheflush.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include <asm/tlbflush.h>

namespace {

constexpr unsigned long MREMAP_MAYMOVE = 1;
constexpr unsigned long MREMAP_FIXED = 2;

/* The most entries moved under one hold of the locks, for latency. */
constexpr unsigned long LATENCY_LIMIT = 64 * PAGE_SIZE;

constexpr unsigned long PGDIR_SIZE = 1UL << PGDIR_SHIFT;
constexpr unsigned long PGDIR_MASK = ~(PGDIR_SIZE - 1);

inline unsigned long page_align_up(unsigned long len) { return (len + PAGE_SIZE - 1) & PAGE_MASK; }

inline bool is_err_addr(unsigned long addr) { return (addr & ~PAGE_MASK) != 0; }

/*
 * Moves the entries of [old_addr, old_end), all in one page table, to the
 * table at new_pgd.  The rmap locks, when needed, keep a walker from
 * missing an entry that is between its two places.
 */
void move_ptes(struct vm_area_struct *vma, pgd_t *old_pgd, unsigned long old_addr, unsigned long old_end,
	       struct vm_area_struct *new_vma, pgd_t *new_pgd, unsigned long new_addr, bool need_rmap_locks)
	__no_thread_safety_because("the file and anon_vma locks are taken only when the caller asks for them")
{
	struct mm_struct *mm = vma->vm_mm;
	struct address_space *mapping = nullptr;
	struct anon_vma *anon_vma = nullptr;
	if (need_rmap_locks) {
		if (vma->vm_file) {
			mapping = vma->vm_file->f_mapping;
			down_write(&mapping->i_mmap_rwsem);
		}
		if (vma->anon_vma) {
			anon_vma = vma->anon_vma;
			anon_vma_lock_write(anon_vma);
		}
	}
	/* One page-table lock guards the whole space: both tables are under it. */
	spin_lock(&mm->page_table_lock);
	pte_t *old_pte = pte_offset_kernel(old_pgd, old_addr);
	pte_t *new_pte = pte_offset_kernel(new_pgd, new_addr);
	for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
		if (pte_none(*old_pte))
			continue;
		pte_t pte = *old_pte & ~_PAGE_GLOBAL;
		pte_clear(old_pte);
		htw_stop();
		set_pte(new_pte, pte);
		htw_start();
	}
	spin_unlock(&mm->page_table_lock);
	if (anon_vma)
		anon_vma_unlock_write(anon_vma);
	if (mapping)
		up_write(&mapping->i_mmap_rwsem);
	(void)new_vma;
}

/*
 * The checks of a resize of [addr, addr + old_len) to new_len, and the
 * commit charge of the growth (reported in *charged).  The mapping, or an
 * error pointer.
 */
struct vm_area_struct *vma_to_resize(unsigned long addr, unsigned long old_len, unsigned long new_len,
				     unsigned long *charged)
	__no_thread_safety_because("the current space's mmap_sem is held for writing by mremap")
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || vma->vm_start > addr)
		return ERR_PTR<struct vm_area_struct>(-EFAULT);
	if (old_len > vma->vm_end - addr)
		return ERR_PTR<struct vm_area_struct>(-EFAULT);
	if (new_len > old_len) {
		if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
			return ERR_PTR<struct vm_area_struct>(-EFAULT);
		unsigned long pgoff = ((addr - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
		if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
			return ERR_PTR<struct vm_area_struct>(-EINVAL);
	}
	if (vma->vm_flags & VM_LOCKED) {
		unsigned long locked = (mm->locked_vm << PAGE_SHIFT) + new_len - old_len;
		if (locked > task_rlimit(current, RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
			return ERR_PTR<struct vm_area_struct>(-EAGAIN);
	}
	if (!may_expand_vm(mm, (new_len - old_len) >> PAGE_SHIFT))
		return ERR_PTR<struct vm_area_struct>(-ENOMEM);
	if (vma->vm_flags & VM_ACCOUNT) {
		unsigned long pages = (new_len - old_len) >> PAGE_SHIFT;
		if (security_vm_enough_memory_mm(mm, (long)pages))
			return ERR_PTR<struct vm_area_struct>(-ENOMEM);
		*charged = pages;
	}
	return vma;
}

/*
 * Moves [old_addr, old_addr + old_len) of vma to a new mapping at
 * new_addr of new_len, then unmaps the old range.  The new address or an
 * error; *locked says the caller should populate the growth.
 */
unsigned long move_vma(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
		       unsigned long new_len, unsigned long new_addr, bool *locked)
	__no_thread_safety_because("the current space's mmap_sem is held for writing by mremap")
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long vm_flags = vma->vm_flags;
	unsigned long excess = 0;
	int split = 0;
	int err = 0;
	bool need_rmap_locks;
	/* Unmapping the old range afterwards may turn one mapping into three. */
	if (mm->map_count >= sysctl_max_map_count - 3)
		return (unsigned long)-ENOMEM;
	unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
	struct vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff, &need_rmap_locks);
	if (!new_vma)
		return (unsigned long)-ENOMEM;
	unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len, need_rmap_locks);
	if (moved_len < old_len)
		err = -ENOMEM;
	else if (vma->vm_file && vma->vm_file->f_op->mremap)
		err = vma->vm_file->f_op->mremap(vma->vm_file, new_vma);
	if (unlikely(err)) {
		/*
		 * The entries go back and the destination is the range to
		 * remove: the old mapping survives whole, and no mapping is
		 * left behind at the new place.
		 */
		move_page_tables(new_vma, new_addr, vma, old_addr, moved_len, true);
		vma = new_vma;
		old_len = new_len;
		old_addr = new_addr;
		new_addr = (unsigned long)err;
	}
	/* The unmap below must not return the charge the moved pages keep. */
	if (vm_flags & VM_ACCOUNT) {
		vma->vm_flags &= ~VM_ACCOUNT;
		excess = vma->vm_end - vma->vm_start - old_len;
		if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
			split = 1;
	}
	unsigned long hiwater_vm = mm->hiwater_vm;
	vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)(new_len >> PAGE_SHIFT));
	if (do_munmap(mm, old_addr, old_len) < 0) {
		/* The old range stays mapped: only its excess is returned. */
		vm_unacct_memory((long)(excess >> PAGE_SHIFT));
		excess = 0;
	}
	mm->hiwater_vm = hiwater_vm;
	if (excess) {
		vma->vm_flags |= VM_ACCOUNT;
		if (split)
			vma->vm_next->vm_flags |= VM_ACCOUNT;
	}
	if (vm_flags & VM_LOCKED) {
		mm->locked_vm += new_len >> PAGE_SHIFT;
		*locked = true;
	}
	return new_addr;
}

unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr, unsigned long new_len,
			bool *locked) __no_thread_safety_because("the current space's mmap_sem is held for writing by mremap")
{
	struct mm_struct *mm = current->mm;
	unsigned long charged = 0;
	unsigned long ret = (unsigned long)-EINVAL;
	if (new_addr & ~PAGE_MASK)
		return ret;
	if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
		return ret;
	/* The two ranges may not overlap. */
	if (addr + old_len > new_addr && new_addr + new_len > addr)
		return ret;
	int err = do_munmap(mm, new_addr, new_len);
	if (err)
		return (unsigned long)err;
	if (old_len >= new_len) {
		err = do_munmap(mm, addr + new_len, old_len - new_len);
		if (err && old_len != new_len)
			return (unsigned long)err;
		old_len = new_len;
	}
	struct vm_area_struct *vma = vma_to_resize(addr, old_len, new_len, &charged);
	if (IS_ERR(vma))
		return (unsigned long)PTR_ERR(vma);
	unsigned long map_flags = MAP_FIXED;
	if (vma->vm_flags & VM_MAYSHARE)
		map_flags |= MAP_SHARED;
	ret = get_unmapped_area(vma->vm_file, new_addr, new_len,
				vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
	if (!is_err_addr(ret)) {
		ret = move_vma(vma, addr, old_len, new_len, new_addr, locked);
		if (!is_err_addr(ret))
			return ret;
	}
	vm_unacct_memory((long)charged);
	return ret;
}

/* Whether vma can grow by delta bytes where it is. */
bool vma_expandable(struct vm_area_struct *vma, unsigned long delta)
{
	unsigned long end = vma->vm_end + delta;
	if (end < vma->vm_end)
		return false;
	if (vma->vm_next && vma->vm_next->vm_start < end)
		return false;
	if (is_err_addr(get_unmapped_area(nullptr, vma->vm_start, end - vma->vm_start, 0, MAP_FIXED)))
		return false;
	return true;
}

} // namespace

extern "C" {

unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr, struct vm_area_struct *new_vma,
			       unsigned long new_addr, unsigned long len, bool need_rmap_locks)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_end = old_addr + len;
	bool need_flush = false;
	unsigned long extent;
	flush_cache_range(vma, old_addr, old_end);
	for (; old_addr < old_end; old_addr += extent, new_addr += extent) {
		cond_resched();
		unsigned long next = (old_addr + PGDIR_SIZE) & PGDIR_MASK;
		extent = next - old_addr;
		if (extent > old_end - old_addr)
			extent = old_end - old_addr;
		pgd_t *old_pgd = &mm->pgd[old_addr >> PGDIR_SHIFT];
		if (pgd_none(*old_pgd))
			continue;
		pgd_t *new_pgd = &mm->pgd[new_addr >> PGDIR_SHIFT];
		if (pgd_none(*new_pgd) && __pte_alloc(mm, new_pgd, new_addr))
			break;
		next = (new_addr + PGDIR_SIZE) & PGDIR_MASK;
		if (extent > next - new_addr)
			extent = next - new_addr;
		if (extent > LATENCY_LIMIT)
			extent = LATENCY_LIMIT;
		move_ptes(vma, old_pgd, old_addr, old_addr + extent, new_vma, new_pgd, new_addr, need_rmap_locks);
		need_flush = true;
	}
	if (need_flush)
		flush_tlb_range(vma, old_end - len, old_addr);
	return len + old_addr - old_end;
}

long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
		unsigned long new_addr)
{
	struct mm_struct *mm = current->mm;
	unsigned long ret = (unsigned long)-EINVAL;
	unsigned long charged = 0;
	bool locked = false;
	if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE))
		return (long)ret;
	if ((flags & MREMAP_FIXED) && !(flags & MREMAP_MAYMOVE))
		return (long)ret;
	if (addr & ~PAGE_MASK)
		return (long)ret;
	old_len = page_align_up(old_len);
	new_len = page_align_up(new_len);
	if (!new_len)
		return (long)ret;

	down_write(&mm->mmap_sem);
	struct vm_area_struct *vma;
	if (flags & MREMAP_FIXED) {
		ret = mremap_to(addr, old_len, new_addr, new_len, &locked);
		goto out;
	}
	/* Shrinking (or no change) always works in place. */
	if (old_len >= new_len) {
		int err = do_munmap(mm, addr + new_len, old_len - new_len);
		ret = (err && old_len != new_len) ? (unsigned long)err : addr;
		goto out;
	}
	vma = vma_to_resize(addr, old_len, new_len, &charged);
	if (IS_ERR(vma)) {
		ret = (unsigned long)PTR_ERR(vma);
		goto out;
	}
	if (old_len == vma->vm_end - addr && vma_expandable(vma, new_len - old_len)) {
		long pages = (long)((new_len - old_len) >> PAGE_SHIFT);
		if (vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr)) {
			ret = (unsigned long)-ENOMEM;
			goto out;
		}
		vm_stat_account(mm, vma->vm_flags, vma->vm_file, pages);
		if (vma->vm_flags & VM_LOCKED) {
			mm->locked_vm += (unsigned long)pages;
			locked = true;
		}
		ret = addr;
		goto out;
	}
	ret = (unsigned long)-ENOMEM;
	if (flags & MREMAP_MAYMOVE) {
		unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
		new_addr = get_unmapped_area(vma->vm_file, 0, new_len,
					     vma->vm_pgoff + ((addr - vma->vm_start) >> PAGE_SHIFT), map_flags);
		if (is_err_addr(new_addr)) {
			ret = new_addr;
			goto out;
		}
		ret = move_vma(vma, addr, old_len, new_len, new_addr, &locked);
	}
out:
	if (is_err_addr(ret))
		vm_unacct_memory((long)charged);
	up_write(&mm->mmap_sem);
	/* The growth of a locked mapping is brought in now; a failed call has nothing to bring in. */
	if (locked && new_len > old_len && !is_err_addr(ret))
		mm_populate(ret + old_len, new_len - old_len);
	return (long)ret;
}

} // extern "C"
