/*
 * The kernel page directory and the processor-side memory set-up: the
 * directory swapper_pg_dir whose unused entries all point at the empty
 * table invalid_pte_table, paging_init and mem_init of the start-up, the
 * zero page, the end of low memory and the RAM test.
 */
#pragma once

#include <vexor/types.h>

#define PGDIR_SHIFT 22			/* 4 MiB per directory entry */
#define PTRS_PER_PGD 1024
#define PTRS_PER_PTE 1024
#define USER_PTRS_PER_PGD (0x80000000UL >> PGDIR_SHIFT)

typedef unsigned long pgd_t;
typedef unsigned long pte_t;

#ifdef __cplusplus
extern "C" {
#endif

extern pgd_t swapper_pg_dir[PTRS_PER_PGD];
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

#ifdef __cplusplus
}
#endif
