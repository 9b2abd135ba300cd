/*
 * Page tables of the kernel's own address space.  The directory
 * swapper_pg_dir starts with every slot on the shared empty table; a slot
 * gets a table of its own the first time something is mapped there, and
 * keeps it.  A user space's directory slot gets its table the same way,
 * under the space's page-table lock, and loses it when the space goes.
 * Relies on the page allocator.
 */
#include <asm/pgtable.h>

#include <vexor/mm.h>

#include <vexor/errno.h>
#include <vexor/gfp.h>
#include <vexor/spinlock.h>
#include <asm/barrier.h>

namespace {

/* Guards the installation of tables in swapper_pg_dir. */
DEFINE_SPINLOCK(kernel_pt_lock);

} // namespace

extern "C" int __pte_alloc_kernel(pgd_t *pgd, unsigned long address)
{
	unsigned long table = __get_free_page(GFP_KERNEL | __GFP_ZERO);
	if (!table)
		return -ENOMEM;
	/* The zeroed table is complete before a refill on another CPU can see it. */
	smp_wmb();
	spin_lock(&kernel_pt_lock);
	if (pgd_none(*pgd)) {
		*pgd = table;
		table = 0;
	}
	spin_unlock(&kernel_pt_lock);
	if (table)
		free_page(table);
	return 0;
}

extern "C" int __pte_alloc(struct mm_struct *mm, pgd_t *pgd, unsigned long address)
{
	unsigned long table = __get_free_page(GFP_KERNEL | __GFP_ZERO);
	if (!table)
		return -ENOMEM;
	/* The zeroed table is complete before a refill can see it. */
	smp_wmb();
	spin_lock(&mm->page_table_lock);
	if (pgd_none(*pgd)) {
		atomic_inc(&mm->nr_ptes);
		*pgd = table;
		table = 0;
	}
	spin_unlock(&mm->page_table_lock);
	if (table)
		free_page(table);
	return 0;
}

extern "C" void free_user_pgtables(struct mm_struct *mm)
{
	for (unsigned long i = 0; i < USER_PTRS_PER_PGD; i++) {
		pgd_t *pgd = &mm->pgd[i];
		if (pgd_none(*pgd))
			continue;
		free_page(*pgd);
		*pgd = reinterpret_cast<unsigned long>(invalid_pte_table);
		atomic_dec(&mm->nr_ptes);
	}
}
