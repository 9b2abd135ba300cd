/*
 * TLB management on the calling CPU: flushing everything, an address space,
 * a user or kernel range, one page pair; the address-space identifiers
 * (ASIDs) handed out per CPU; the per-CPU TLB set-up and the wired entry
 * that maps upper memory.  All operations run with interrupts disabled and
 * leave EntryHi (the current ASID) as they found it.
 */
#pragma once

#include <vexor/types.h>

struct mm_struct;
struct vm_area_struct;

/* ASID layout of the context words and the per-CPU ASID counter. */
#define ASID_MASK        0xffUL
#define ASID_INC         0x1UL
#define ASID_FIRST_VERSION 0x100UL

#ifdef __cplusplus
extern "C" {
#endif

extern int temp_tlb_entry;
extern int ntlb;
/* EntryLo0, EntryLo1, EntryHi, PageMask of the upper-memory wired entry. */
extern const u32 uppermem_mappings[4];

void local_flush_tlb_all(void);
void local_flush_tlb_mm(struct mm_struct *mm);
void local_flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void local_flush_tlb_kernel_range(unsigned long start, unsigned long end);
void local_flush_tlb_page(struct vm_area_struct *vma, unsigned long page);
void local_flush_tlb_one(unsigned long page);
/* Loads the pair of a freshly installed page-table entry of the live address space. */
void __update_tlb(struct vm_area_struct *vma, unsigned long address, unsigned long pte);

/* Gives mm a fresh ASID on cpu; a wrap of the 8-bit space flushes this CPU's TLB. */
void get_new_mmu_context(struct mm_struct *mm, unsigned long cpu);
/* Makes mm's ASID on cpu stale: a new one when live there, else none until next switched to. */
void drop_mmu_context(struct mm_struct *mm, unsigned int cpu);

/* Pause and resume the hardware page-table walker (nested; no-ops without one). */
void htw_stop(void);
void htw_start(void);

void tlb_init(void);
void vtrl_tlb_init(void);
void plat_wired_tlb_setup(void);
int set_ntlb(char *str);
int r4k_tlb_init_pm(void);

/* Generates the TLB handlers (tlbex.cpp): refill on every call, fast paths once. */
void build_tlb_refill_handler(void);

#ifdef __cplusplus
}
#endif
