/*
 * The kernel page directory and the processor-side memory set-up: the
 * directory swapper_pg_dir whose unused entries all point at the empty
 * table invalid_pte_table, paging_init and mem_init of the start-up, the
 * zero page, the end of low memory and the RAM test.
 */
#pragma once

#include <vexor/types.h>
#include <asm/page.h>

#define PGDIR_SHIFT 22			/* 4 MiB per directory entry */
#define PTRS_PER_PGD 1024
#define PTRS_PER_PTE 1024
#define USER_PTRS_PER_PGD (0x80000000UL >> PGDIR_SHIFT)

typedef unsigned long pgd_t;
typedef unsigned long pte_t;
typedef unsigned long pgprot_t;

/*
 * Page-table entry bits: software bits 0-4, then the hardware EntryLo
 * bits G, V, D and the cache attribute (bits 8-10); the frame number
 * starts at bit 11.  An entry of an even/odd pair is global only when
 * both are, so kernel mappings keep G in an unused buddy.
 */
#define _PAGE_PRESENT  0x1UL
#define _PAGE_READ     0x2UL
#define _PAGE_WRITE    0x4UL
#define _PAGE_ACCESSED 0x8UL
#define _PAGE_MODIFIED 0x10UL
#define _PAGE_GLOBAL   0x20UL
#define _PAGE_VALID    0x40UL
#define _PAGE_DIRTY    0x80UL
#define _CACHE_MASK    0x700UL
#define PFN_SHIFT     11

#define __PAGE_KERNEL_BITS                                                                     \
	(_PAGE_PRESENT | _PAGE_READ | _PAGE_WRITE | _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_GLOBAL | \
	 _PAGE_VALID | _PAGE_DIRTY)
/* Cached kernel read-write pages; the cache attribute is the one probed at start-up. */
#define PAGE_KERNEL (__PAGE_KERNEL_BITS | _page_cachable_default)
#define PAGE_KERNEL_NOCACHE (__PAGE_KERNEL_BITS | 0x200UL)

#ifdef __cplusplus
extern "C" {
#endif

extern pgd_t swapper_pg_dir[PTRS_PER_PGD];
extern unsigned long _page_cachable_default;
extern pte_t invalid_pte_table[PTRS_PER_PTE];
extern unsigned long empty_zero_page;
extern unsigned long zero_page_mask;
extern void *high_memory;
extern unsigned long max_mapnr;

void pgd_init(unsigned long page);
void pagetable_init(void);
void paging_init(void);
void mem_init(void);
/* Returns the start-up memory to the page allocator (process 1, at the end of start-up). */
void free_initmem(void);
void setup_zero_pages(void);
int platform_maar_init(unsigned int num_pairs);
int page_is_ram(unsigned long pfn);
struct file;
/* 1 when a mapping of physical address phys through file (/dev/mem) must be uncached. */
int __uncached_access(struct file *file, unsigned long phys);

/*
 * Gives the kernel directory slot pgd its own zeroed page table (the slot
 * held invalid_pte_table); 0, or -ENOMEM.  Kernel tables are never freed.
 */
[[nodiscard]] int __pte_alloc_kernel(pgd_t *pgd, unsigned long address);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <vexor/compiler.h>
#include <asm/tlbflush.h>

static inline pgd_t *pgd_offset_k(unsigned long addr) { return &swapper_pg_dir[addr >> PGDIR_SHIFT]; }
static inline bool pgd_none(pgd_t pgd) { return pgd == reinterpret_cast<unsigned long>(invalid_pte_table); }
static inline pte_t *pte_offset_kernel(pgd_t *pgd, unsigned long addr)
{
	return reinterpret_cast<pte_t *>(*pgd) + ((addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1));
}
static inline pte_t *pte_alloc_kernel(pgd_t *pgd, unsigned long addr)
{
	if (pgd_none(*pgd) && __pte_alloc_kernel(pgd, addr))
		return nullptr;
	return pte_offset_kernel(pgd, addr);
}

/* Empty apart from the global bit. */
static inline bool pte_none(pte_t pte) { return !(pte & ~_PAGE_GLOBAL); }
static inline bool pte_present(pte_t pte) { return pte & _PAGE_PRESENT; }
static inline pte_t *ptep_buddy(pte_t *ptep)
{
	return reinterpret_cast<pte_t *>(reinterpret_cast<unsigned long>(ptep) ^ sizeof(pte_t));
}

/* Writes an entry; a global entry makes its empty buddy global too. */
static inline void set_pte(pte_t *ptep, pte_t pte)
{
	*ptep = pte;
	if (pte & _PAGE_GLOBAL) {
		pte_t *buddy = ptep_buddy(ptep);
		if (pte_none(*buddy))
			*buddy |= _PAGE_GLOBAL;
	}
}

/* Clears an entry, keeping the pair global if the buddy is; the page walker is held off. */
static inline void pte_clear(pte_t *ptep)
{
	htw_stop();
	if (*ptep_buddy(ptep) & _PAGE_GLOBAL)
		set_pte(ptep, _PAGE_GLOBAL);
	else
		set_pte(ptep, 0);
	htw_start();
}
#endif

/* User page tables and TLB-safe changes of single entries. */
struct mm_struct;
struct vm_area_struct;

static inline unsigned long pte_pfn(pte_t pte) { return pte >> PFN_SHIFT; }
static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot) { return (pfn << PFN_SHIFT) | prot; }
static inline bool pte_young(pte_t pte) { return pte & _PAGE_ACCESSED; }
static inline bool pte_dirty(pte_t pte) { return pte & _PAGE_MODIFIED; }
static inline bool pte_write(pte_t pte) { return pte & _PAGE_WRITE; }

#ifdef __cplusplus
extern "C" {
#endif
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, int dirty);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
pte_t ptep_clear_flush(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
void pgd_clear_bad(pgd_t *pgd);
void pud_clear_bad(pgd_t *pud);
void pmd_clear_bad(pgd_t *pmd);
int pmdp_set_access_flags(struct vm_area_struct *vma, unsigned long address, pgd_t *pmdp, pgd_t entry, int dirty);
int pmdp_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pgd_t *pmdp);
/* Gives the user directory slot pgd of mm a zeroed table; 0 or -ENOMEM. */
[[nodiscard]] int __pte_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address);
/* Frees the tables of mm's user half (the space has no users left). */
void free_user_pgtables(struct mm_struct *mm);
#ifdef __cplusplus
}
#endif
