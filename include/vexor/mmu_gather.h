/*
 * One unmap in progress: the pages whose entries were cleared wait in
 * batches until the TLB has forgotten them, then go back together.  A
 * gather lives on its caller's stack from tlb_gather_mmu to
 * tlb_finish_mmu.  The first batch is inside the record; further ones are
 * whole pages taken without sleeping, and when none can be had the
 * gather flushes and frees what it holds and goes on, so unmapping never
 * fails.
 */
#pragma once

#include <vexor/types.h>

struct mm_struct;
struct page;
struct vm_area_struct;

#define MMU_GATHER_BUNDLE 8
#define MAX_GATHER_BATCH_COUNT 9

struct mmu_gather_batch {
	struct mmu_gather_batch *next;
	unsigned int nr;
	unsigned int max;
	struct page **pages;	/* the slots: the record's own for the first batch, the rest of the page otherwise */
};

struct mmu_gather {
	struct mm_struct *mm;
	unsigned long start, end;	/* TLB range still to flush; start > end when nothing is pending */
	unsigned int fullmm : 1;	/* the whole space goes */
	struct mmu_gather_batch *active;
	struct mmu_gather_batch local;
	struct page *__pages[MMU_GATHER_BUNDLE];
	unsigned int batch_count;	/* extra batch pages */
};

/* Filters an unmap to the pages of one file mapping (null: every page) and a range of its offsets. */
struct zap_details {
	struct address_space *check_mapping;
	unsigned long first_index;
	unsigned long last_index;
};

#ifdef __cplusplus
extern "C" {
#endif

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end);
void tlb_flush_mmu(struct mmu_gather *tlb);
void tlb_flush_mmu_free(struct mmu_gather *tlb);
/* Slots left in the active batch; 0 when no room is left (flush before the next page). */
int __tlb_remove_page(struct mmu_gather *tlb, struct page *page);
void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end);

/*
 * Clears the entries of [start, end) in vma and each following mapping
 * that starts below end; mmap_sem held (for writing, or the space has no
 * users left).
 */
void unmap_vmas(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start, unsigned long end);
void unmap_single_vma(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
		      unsigned long end, struct zap_details *details);
void zap_page_range(struct vm_area_struct *vma, unsigned long start, unsigned long size,
		    struct zap_details *details);
void zap_page_range_single(struct vm_area_struct *vma, unsigned long start, unsigned long size,
			   struct zap_details *details);
/* 0, or -1 when the range is not inside vma or vma is not a raw frame mapping. */
int zap_vma_ptes(struct vm_area_struct *vma, unsigned long address, unsigned long size);

/*
 * Frees the page tables that only the mappings from vma on used, between
 * floor and ceiling (0: the top), unlinking those mappings from their
 * reverse maps and file trees on the way.
 */
void free_pgtables(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long floor,
		   unsigned long ceiling);
void free_pgd_range(struct mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
		    unsigned long ceiling);

/* Fork: copies vma's entries from src into dst, sharing pages copy-on-write; 0 or -ENOMEM. */
[[nodiscard]] int copy_page_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *vma);

#ifdef __cplusplus
}
#endif
