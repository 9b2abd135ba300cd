/*
 * The kernel's own address space: no mappings, the kernel page
 * directory; kernel threads borrow whatever space ran last instead.
 */
#include <vexor/mm.h>
#include <asm/pgtable.h>

extern "C" {

constinit struct mm_struct init_mm = {
	.mm_rb = RB_ROOT,
	.pgd = swapper_pg_dir,
	.mm_users = ATOMIC_INIT(2),
	.mm_count = ATOMIC_INIT(1),
	.page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
	.mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
	.mmlist = LIST_HEAD_INIT(init_mm.mmlist),
};

} // extern "C"
