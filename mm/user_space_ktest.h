/*
 * A fixture of the in-kernel tests of the calls on mappings: a fresh user
 * space with the processor's layout that the testing thread takes as its
 * own while the fixture lives, with look-ups of its mappings and entries.
 * Pages are touched through the kernel's user copies, so the real fault
 * path runs.
 */
#pragma once

#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/mmzone.h>
#include <vexor/sched.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

namespace user_space_ktest {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long RW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;

struct space {
	mm_struct *mm = mm_alloc();

	space()
	{
		if (!mm)
			return;
		arch_pick_mmap_layout(mm);
		use_mm(mm);
	}

	~space()
	{
		if (!mm)
			return;
		unuse_mm(mm);
		mmput(mm);
	}

	long mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags = ANON)
	{
		return sys_mips_mmap(addr, len, prot, flags, ~0UL, 0);
	}

	/* The mapping that holds addr, or null. */
	vm_area_struct *at(unsigned long addr) __no_thread_safety_because("the test's own space, no other user")
	{
		vm_area_struct *vma = find_vma(mm, addr);
		return vma && vma->vm_start <= addr ? vma : nullptr;
	}

	int map_count() __no_thread_safety_because("the test's own space, no other user") { return mm->map_count; }

	bool poke(unsigned long addr, u32 v) { return copy_to_user(user_ptr<u32>(addr), &v, 4) == 0; }

	bool peek(unsigned long addr, u32 *v) { return copy_from_user(v, user_ptr<const u32>(addr), 4) == 0; }

	pte_t entry(unsigned long addr)
	{
		pgd_t *pgd = &mm->pgd[addr >> PGDIR_SHIFT];
		return pgd_none(*pgd) ? 0 : *pte_offset_kernel(pgd, addr);
	}

	/* The page a present entry maps, or null. */
	struct page *page(unsigned long addr)
	{
		pte_t pte = entry(addr);
		return pte_present(pte) ? pfn_to_page(pte_pfn(pte)) : nullptr;
	}
};

inline bool is_err(long v) { return (unsigned long)v >= (unsigned long)-4095; }

} // namespace user_space_ktest
