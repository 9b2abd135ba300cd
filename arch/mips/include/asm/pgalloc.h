/*
 * Page directories of user address spaces: one page, the user half on the
 * shared empty page table, the kernel half copied from swapper_pg_dir so
 * that kernel addresses refill from the same tables in every space.
 */
#pragma once

#include <asm/pgtable.h>
#include <vexor/gfp.h>
#include <vexor/string.h>

static inline pgd_t *pgd_alloc(void)
{
	auto *pgd = reinterpret_cast<pgd_t *>(__get_free_page(GFP_KERNEL));
	if (pgd) {
		pgd_init(reinterpret_cast<unsigned long>(pgd));
		memcpy(pgd + USER_PTRS_PER_PGD, swapper_pg_dir + USER_PTRS_PER_PGD,
		       (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
	}
	return pgd;
}

static inline void pgd_free(pgd_t *pgd)
{
	free_page(reinterpret_cast<unsigned long>(pgd));
}
