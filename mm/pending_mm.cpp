/*
 * Weak stand-ins for the services the page allocator calls whose owners
 * are not in the tree yet: page reclaim and its thread, the out-of-memory
 * killer, write congestion and dirty limits and the module list; the one
 * vmalloc calls, the insertion of a page into a user mapping; and the
 * file side of mappings, which the page cache owns.  Each one that would sleep or free memory
 * warns once and fails its request (no progress, no memory, no sleep);
 * none pretends to have done its work.  With no user address spaces, a
 * page insertion cannot fail plainly either, so it reports and stops.
 * The owners' definitions replace these at link time.
 */
#include <vexor/bug.h>
#include <vexor/mm.h>
#include <vexor/mmzone.h>
#include <vexor/mutex.h>
#include <vexor/oom.h>
#include <vexor/printk.h>
#include <vexor/sched.h>
#include <vexor/standin.h>
#include <vexor/swap.h>

#include "buddy_pending.h"
#include "page_alloc_pending.h"
#include "vm_pending.h"

extern "C" {

/* Stands in for the out-of-memory killer's lock, which the allocator takes before calling it. */
__attribute__((weak)) DEFINE_MUTEX(oom_lock);

/* Direct reclaim: nothing can be reclaimed yet, so no progress. */
__attribute__((weak)) unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
						      void *nodemask)
{
	WARN_ONCE(true, "page reclaim requested (order %d, mode 0x%x), but there is none\n", order, gfp_mask);
	return 0;
}

/* A wake-up is only a hint; direct reclaim above reports the missing reclaim. */
__attribute__((weak)) void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx) {}

/* The killer is absent: reported as disabled, so the request fails. */
__attribute__((weak)) bool out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, void *nodemask,
					 bool force_kill)
{
	WARN_ONCE(true, "out of memory (order %d, mode 0x%x), and no killer to call\n", order, gfp_mask);
	return false;
}

/* No write-back exists: nothing waited for, the whole timeout is left. */
__attribute__((weak)) long wait_iff_congested(struct zone *zone, int sync, long timeout)
{
	WARN_ONCE(true, "congestion wait requested, but there is no write-back\n");
	return timeout;
}

/* Without a page cache no page is dirty, so every zone is within its limit. */
__attribute__((weak)) bool zone_dirty_ok(struct zone *zone) { return true; }

/*
 * The file side of mappings belongs to the page cache: without it no
 * mapping can have a file, so reaching these is a fault of the caller.
 */
__attribute__((weak)) void vma_file_link(struct vm_area_struct *vma)
{
	pr_emerg("vma_file_link: a file mapping at %#lx, but there is no page cache\n", vma->vm_start);
	BUG();
}
STANDIN(vma_file_link);

__attribute__((weak)) void vma_file_unlink(struct vm_area_struct *vma)
{
	pr_emerg("vma_file_unlink: a file mapping at %#lx, but there is no page cache\n", vma->vm_start);
	BUG();
}
STANDIN(vma_file_unlink);

__attribute__((weak)) void vma_file_get(struct vm_area_struct *vma)
{
	pr_emerg("vma_file_get: a file mapping at %#lx, but there are no files\n", vma->vm_start);
	BUG();
}
STANDIN(vma_file_get);

__attribute__((weak)) void vma_file_put(struct vm_area_struct *vma)
{
	pr_emerg("vma_file_put: a file mapping at %#lx, but there are no files\n", vma->vm_start);
	BUG();
}
STANDIN(vma_file_put);

#ifdef CONFIG_KTEST
int (*pending_vm_insert_page_hook)(struct vm_area_struct *vma, unsigned long addr, struct page *page);
#endif

/* No user address space exists that a page could be put into. */
__attribute__((weak)) int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
#ifdef CONFIG_KTEST
	if (pending_vm_insert_page_hook)
		return pending_vm_insert_page_hook(vma, addr, page);
#endif
	pr_emerg("vm_insert_page: page %p at user address %#lx, but there are no user address spaces\n", page,
		 addr);
	BUG();
}
STANDIN(vm_insert_page);

} // extern "C"
