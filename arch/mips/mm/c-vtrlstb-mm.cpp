/*
 * The cache operations of the vmips cores that walk an address space: the
 * flush of one user page (through the user address when the space is the
 * live one, else through a kernel alias of the page) and the back end of
 * the cacheflush system call with the call itself.  Relies on the blasts
 * of c-vtrlstb.cpp, the page tables of the address space and the
 * colour-matched mappings (asm/highmem.h).
 */
#include <asm/cacheflush.h>
#include <asm/cacheflush-page.h>
#include <asm/highmem.h>
#include <asm/pgtable.h>
#include <asm/thread_info.h>
#include <vexor/errno.h>
#include <vexor/mm_types.h>
#include <vexor/mmzone.h>
#include <vexor/rwsem.h>
#include <vexor/sched.h>
#include <vexor/uaccess.h>
#include "c-vtrlstb.h"

namespace {

constexpr unsigned long page_mask = ~0xfffUL;
constexpr unsigned int cache_icache = 0x1, cache_dcache = 0x2;
constexpr unsigned int cache_prefetch = 0x80000000u;

struct page_args {
	vm_area_struct *vma;
	unsigned long addr, pfn;
};

void sync()
{
	__asm__ __volatile__("sync" ::: "memory");
}

/* The entry of addr in mm's tables, or null when its directory slot has no table. */
pte_t *lookup_pte(mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
	if (!*pgd || pgd_none(*pgd))
		return nullptr;
	return pte_offset_kernel(pgd, addr);
}

void local_flush_cache_page(void *info)
{
	const page_args *a = static_cast<const page_args *>(info);
	mm_struct *mm = a->vma->vm_mm;
	const bool exec = a->vma->vm_flags & VM_EXEC;
	const unsigned long addr = a->addr & page_mask;

	if (!cpu_context(current_thread_info()->cpu, mm))
		return;
	pte_t *pte = lookup_pte(mm, addr);
	if (!pte || !pte_present(*pte))
		return;

	if (mm == current->active_mm && (*pte & _PAGE_VALID)) {
		r4k_blast_dcache_page(addr);
		if (exec)
			r4k_blast_icache_page(addr);
		return;
	}

	/* Another space's page, or not loaded: go through a kernel alias of it. */
	struct page *page = pfn_to_page(a->pfn);
	bool coherent = page_mapcount(page) >= 1 && !Page_dcache_dirty(page);
	unsigned long vaddr;
	if (coherent) {
		vaddr = (unsigned long)kmap_coherent(page, addr);
	} else {
		pagefault_disable();
		vaddr = (unsigned long)page_address(page);
	}
	r4k_blast_dcache_page(vaddr);
	if (exec)
		r4k_blast_icache_page(vaddr);
	if (coherent)
		kunmap_coherent();
	else
		pagefault_enable();
}

} // namespace

extern "C" {

void r4k_flush_cache_page(vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	page_args a = { vma, addr, pfn };
	r4k_on_each_cpu(local_flush_cache_page, &a);
}

int vtrl_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache)
{
	if (cache == cache_prefetch) {
		vtrl_inv_prefetch(addr, bytes);
		return 0;
	}
	if (cache & cache_icache) {
		flush_icache_range(addr, addr + bytes);
		return 0;
	}
	if (cache & cache_dcache) {
		if (bytes == 0 || bytes >= dcache_size) {
			r4k_blast_dcache();
			r4k_blast_scache();
			sync();
			return 0;
		}
		/* A kernel thread has no user pages to walk. */
		mm_struct *mm = current->mm;
		if (!mm)
			return -EFAULT;
		down_read(&mm->mmap_sem);
		for (unsigned long a = addr & page_mask; a < addr + bytes; a += 0x1000) {
			pte_t *pte = lookup_pte(mm, a);
			if (!pte || !pte_present(*pte)) {
				up_read(&mm->mmap_sem);
				return -EFAULT;
			}
			r4k_blast_dcache_page(a);
			r4k_blast_scache_page(a);
		}
		up_read(&mm->mmap_sem);
	}
	if (cache & cache_prefetch)
		vtrl_inv_prefetch(addr, bytes);
	sync();
	return 0;
}

long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache)
{
	if (bytes == 0)
		return 0;
	unsigned long limit = current_thread_info()->addr_limit;
	if ((addr | bytes | (addr + bytes)) & limit)
		return -EFAULT;
	return vtrl_cacheflush(addr, bytes, cache);
}

} // extern "C"
