/*
 * Weak stand-ins for the services the page allocator and page reclaim
 * call whose owners are not in the tree yet: write congestion, dirty
 * limits and write-out, swap slots, thawing one
 * task and the module list; the one
 * vmalloc calls, the insertion of a page into a user mapping.  Each one
 * that would sleep or free memory
 * warns once and fails its request (no progress, no memory, no sleep);
 * none pretends to have done its work.  With no user address spaces, a
 * page insertion cannot fail plainly either, so it reports and stops.
 * The services the fault path calls (memory_pending.h) do what is true
 * while their layers are missing: no writer is throttled, a file's
 * modification time changes without the mount's write access, and they
 * stop where a call proves memory locking or swap exists.  The swap slots tmpfs asks
 * for (swap_pending.h) are never there.
 * The owners' definitions replace these at link time.
 */
#include <vexor/bug.h>
#include <vexor/errno.h>
#include <vexor/file.h>
#include <vexor/fs.h>
#include <vexor/mm.h>
#include <vexor/mman.h>
#include <vexor/mmzone.h>
#include <vexor/mutex.h>
#include <vexor/printk.h>
#include <vexor/rmap.h>
#include <vexor/sched.h>
#include <vexor/standin.h>
#include <vexor/swap.h>

#include <vexor/gfp.h>
#include <vexor/page-flags.h>

#include "buddy_pending.h"
#include "memory_pending.h"
#include "page_alloc_pending.h"
#include "reclaim_pending.h"
#include "swap_pending.h"

extern "C" {

/*
 * The write-back and VFS side of faults: a call proves a dirty file page
 * or an open file exists, which nothing can make yet.
 */

/*
 * Swap: there is no swap space, so no page is in the swap cache and none
 * can be read in.  A swap entry in a page table is reported once.
 */
__attribute__((weak)) struct page *lookup_swap_cache(unsigned long entry) { return nullptr; }
STANDIN(lookup_swap_cache);

__attribute__((weak)) struct page *swapin_readahead(unsigned long entry, gfp_t gfp_mask, struct vm_area_struct *vma,
						  unsigned long addr)
{
	WARN_ONCE(true, "swap entry %#lx at %#lx, but there is no swap\n", entry, addr);
	return nullptr;
}
STANDIN(swapin_readahead);

/* No page is in the swap cache: a page is this mapping's alone when it is mapped once. */
__attribute__((weak)) int reuse_swap_page(struct page *page)
{
	BUG_ON(PageSwapCache(page));
	return page_mapcount(page) <= 1;
}
STANDIN(reuse_swap_page);

__attribute__((weak)) void swap_free(unsigned long entry)
{
	pr_emerg("swap_free: entry %#lx, but there is no swap\n", entry);
	BUG();
}
STANDIN(swap_free);

__attribute__((weak)) int try_to_free_swap(struct page *page)
{
	pr_emerg("try_to_free_swap: page %p, but there is no swap\n", page);
	BUG();
}
STANDIN(try_to_free_swap);

__attribute__((weak)) bool vm_swap_full(void) { return false; }
STANDIN(vm_swap_full);

__attribute__((weak)) struct address_space *swap_address_space(unsigned long entry)
{
	pr_emerg("swap_address_space: entry %#lx, but there is no swap\n", entry);
	BUG();
}
STANDIN(swap_address_space);

__attribute__((weak)) struct page *read_swap_cache_async(unsigned long entry, gfp_t gfp_mask,
							 struct vm_area_struct *vma, unsigned long addr)
{
	pr_emerg("read_swap_cache_async: entry %#lx at %#lx, but there is no swap\n", entry, addr);
	BUG();
}
STANDIN(read_swap_cache_async);

/* No swap area exists: no slot is handed out, so tmpfs keeps every page in memory. */
__attribute__((weak)) long total_swap_pages = 0;
STANDIN(total_swap_pages);

__attribute__((weak)) unsigned long get_swap_page(void) { return 0; }
STANDIN(get_swap_page);

__attribute__((weak)) void swapcache_free(unsigned long entry)
{
	pr_emerg("swapcache_free: entry %#lx, but there is no swap\n", entry);
	BUG();
}
STANDIN(swapcache_free);

__attribute__((weak)) void swap_shmem_alloc(unsigned long entry)
{
	pr_emerg("swap_shmem_alloc: entry %#lx, but there is no swap\n", entry);
	BUG();
}
STANDIN(swap_shmem_alloc);

__attribute__((weak)) int add_to_swap_cache(struct page *page, unsigned long entry, gfp_t)
{
	pr_emerg("add_to_swap_cache: page %p entry %#lx, but there is no swap\n", page, entry);
	BUG();
}
STANDIN(add_to_swap_cache);

__attribute__((weak)) void delete_from_swap_cache(struct page *page)
{
	pr_emerg("delete_from_swap_cache: page %p, but there is no swap\n", page);
	BUG();
}
STANDIN(delete_from_swap_cache);

__attribute__((weak)) void free_swap_and_cache(unsigned long entry)
{
	pr_emerg("free_swap_and_cache: entry %#lx, but there is no swap\n", entry);
	BUG();
}
STANDIN(free_swap_and_cache);

__attribute__((weak)) int page_swapcount(struct page *page)
{
	pr_emerg("page_swapcount: page %p, but there is no swap\n", page);
	BUG();
}
STANDIN(page_swapcount);

__attribute__((weak)) int swap_writepage(struct page *page, struct writeback_control *)
{
	pr_emerg("swap_writepage: page %p, but there is no swap\n", page);
	BUG();
}
STANDIN(swap_writepage);


/* Buffer heads do not exist, so they never take more than their limit. */
__attribute__((weak)) int buffer_heads_over_limit = 0;

/* No swap slot is ever free, so no anonymous page enters the swap cache. */
__attribute__((weak)) long get_nr_swap_pages(void) { return 0; }
STANDIN(get_nr_swap_pages);

__attribute__((weak)) int add_to_swap(struct page *) { return 0; }
STANDIN(add_to_swap);

/*
 * The freezer cannot thaw one task yet; only a frozen task needs it, and
 * none is frozen while the killer is enabled.
 */
__attribute__((weak)) bool __thaw_task(struct task_struct *p)
{
	if (!(p->flags & PF_FROZEN))
		return false;
	pr_emerg("__thaw_task: task %p, but the freezer cannot thaw one task\n", p);
	BUG();
}
STANDIN(__thaw_task);

} // extern "C"
